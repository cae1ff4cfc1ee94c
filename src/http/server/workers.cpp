// The loops' threads: handlers run on the thread that read their request, and a monitor calls
// a waiting thread when a loop's running ones are all held in handlers.
#include "http/server/internal.h"

#include "core/blocking.h"

namespace velmora::http::server {

void Workers::Serve() {
  Park();
  io_.run();
}

// A thread serving the network waits when another does; it has left nothing queued on itself.
void Workers::Park() {
  std::unique_lock lock(mu_);
  ++free_;
  if (free_ < 2 || stopping_) return;
  --free_;
  ++parked_;
  cv_.wait(lock, [&] { return calls_ > 0 || stopping_; });
  if (calls_ > 0) --calls_;
  --parked_;
  ++free_;
}

void Workers::Run(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (running_ >= cap_) {
      queue_.push_back(std::move(job));
      return;
    }
    ++running_;
    --free_;
    ++started_;
  }
  monitor_.Wake();
  auto outer = SetBlockingHook({[](void* w) { static_cast<Workers*>(w)->Blocking(); }, this,
                                [](void* w, bool begin) { static_cast<Workers*>(w)->Aside(begin); }});
  for (;;) {
    job();
    std::unique_lock lock(mu_);
    if (queue_.empty()) {
      SetBlockingHook(outer);
      --running_;
      // Another thread took the network over meanwhile: this one waits, but only once the
      // handler returned, so the work it deferred onto its thread is not held by a waiting one.
      if (free_ >= 1 && !stopping_) {
        lock.unlock();
        net::defer(io_, [this] { Park(); });
      } else {
        ++free_;
      }
      return;
    }
    job = std::move(queue_.front());
    queue_.pop_front();
  }
}

void Workers::Blocking() {
  std::lock_guard lock(mu_);
  if (free_ <= 0) CallLocked();
}

void Workers::Aside(bool begin) {
  std::function<void()> next;
  bool spawn = false;
  {
    std::lock_guard lock(mu_);
    if (!begin) {
      --aside_;
      ++running_;  // back in its slot, above the cap for a moment at most
      return;
    }
    --running_;
    ++aside_;
    if (!queue_.empty()) {
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!stopping_ && threads_ < cap_ + 1 + aside_) {
      ++threads_;
      spawn = true;
    } else if (free_ <= 0) {
      CallLocked();
    }
    if (spawn) extra_.emplace_back([this] { Serve(); });
  }
  if (next) net::post(io_, [this, job = std::move(next)]() mutable { Run(std::move(job)); });
}

void Workers::JoinExtra() {
  std::vector<std::thread> extra;
  {
    std::lock_guard lock(mu_);
    extra.swap(extra_);
  }
  for (auto& t : extra) t.join();
}

bool Workers::Check() {
  std::lock_guard lock(mu_);
  bool active = running_ > 0 || started_ != seen_;
  if (free_ <= 0 && running_ > 0 && started_ == seen_) CallLocked();
  seen_ = started_;
  return active;
}

void Workers::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void Workers::CallLocked() {
  if (parked_ > calls_) {
    ++calls_;
    cv_.notify_one();
  }
}

void Monitor::Wake() {
  if (!resting_.load(std::memory_order_relaxed) || !resting_.exchange(false)) return;
  std::lock_guard lock(mu_);
  cv_.notify_one();
}

void Monitor::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

}  // namespace velmora::http::server
