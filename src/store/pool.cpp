/*
 * Controls who may use the database and when. Gate admits one holder at a time and queues the rest
 * in order of arrival; a holder may also claim the jobs of queued callers, run them and report
 * them served, which lets those callers return without ever holding the gate. Pool lends
 * connections up to a limit and keeps a writer connection apart from that count. Outage logs the
 * start and end of database trouble once per cause. Blocking waits of Gate and Pool go through
 * WaitFor, which ends them when the context does.
 */
#include "store/conn.h"

#include <algorithm>

#include "core/blocking.h"
#include "store/errors.h"

namespace velmora::store::internal {

// Returns with pred true and the lock held, or throws with the lock held again. A predicate that
// is already true wins over an ended context, so callers that care check ctx themselves.
void WaitFor(const Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
             const std::function<bool()>& pred) {
  if (pred()) return;  // the common case: no stop callback to register and remove
  WillBlock();
  auto token = ctx.StopToken();
  auto deadline = ctx.Deadline();
  bool ok = deadline ? cv.wait_until(lock, token, *deadline, pred) : cv.wait(lock, token, pred);
  if (!ok) {
    ctx.Check();
    throw ErrCanceled;
  }
}

Gate::Lease Gate::Take(const Context& ctx) {
  ctx.Check();
  std::unique_lock lock(mu_);
  // Lives on this stack frame while the queue holds its address, so Wait may not return before the
  // waiter is off both waiters_ and claimed_.
  Waiter me;
  return Wait(ctx, lock, me);
}

Gate::Lease Gate::Take(const Context& ctx, Job& job) {
  ctx.Check();
  std::unique_lock lock(mu_);
  Waiter me;
  me.job = &job;
  return Wait(ctx, lock, me);
}

// Call with mu_ held. A lease on this gate means the caller now holds it; an empty lease means
// another holder ran the caller's job and there is nothing left to run.
Gate::Lease Gate::Wait(const Context& ctx, std::unique_lock<std::mutex>& lock, Waiter& me) {
  if (!held_) {
    held_ = true;
    ++used_.takes;
    heldSince_ = std::chrono::steady_clock::now();
    return Lease(this);
  }
  const auto asked = std::chrono::steady_clock::now();
  waiters_.push_back(&me);
  try {
    WaitFor(ctx, lock, me.cv, [&] { return me.handed || me.served; });
    if (me.served) return Lease();
    ctx.Check();  // handed the gate just as ctx ended
  } catch (...) {
    // The job may have been served while the wait was ending. The work is done, so the
    // cancellation is dropped.
    if (me.served) return Lease();
    if (me.handed) {
      // The gate already belongs to this waiter. Leaving without passing it on would keep held_
      // true with no holder and block the queue.
      HandOn();
    } else if (me.claimed) {
      // Its statement is being run: its outcome is what the caller gets.
      me.cv.wait(lock, [&] { return me.served; });
      return Lease();
    } else {
      // Neither handed nor claimed means still queued, so the find succeeds; the address must go
      // before this frame does.
      waiters_.erase(std::ranges::find(waiters_, &me));
    }
    throw;
  }
  ++used_.takes;
  // HandOn set heldSince_ at the handover, so the wait runs from asking to being handed the gate,
  // not to waking up. Asked at 10 ms and handed at 25 ms counts 15 ms.
  used_.waitedNanos += static_cast<std::uint64_t>(std::chrono::nanoseconds(heldSince_ - asked).count());
  return Lease(this);
}

// Takes up to max jobs in queue order, passing over waiters without a job and, unless bodies is
// set, jobs with a body. Claimed waiters leave the queue, so HandOn cannot pick them. Jobs
// returned here must later go to Served: a claimed caller waits for that even after its context
// ends.
std::vector<Gate::Job*> Gate::Claim(std::size_t max, bool bodies) {
  std::lock_guard lock(mu_);
  std::vector<Job*> jobs;
  for (auto it = waiters_.begin(); it != waiters_.end() && jobs.size() < max;) {
    Waiter* w = *it;
    if (w->job == nullptr || (w->job->body != nullptr && !bodies)) {
      ++it;
      continue;
    }
    w->claimed = true;
    claimed_.push_back(w);
    jobs.push_back(w->job);
    it = waiters_.erase(it);
  }
  return jobs;
}

void Gate::Served(const std::vector<Job*>& jobs) {
  std::lock_guard lock(mu_);
  std::erase_if(claimed_, [&](Waiter* w) {
    if (std::ranges::find(jobs, w->job) == jobs.end()) return false;
    w->served = true;
    // Under the lock: once it is released the waiter may return and its cv be gone.
    w->cv.notify_one();
    return true;
  });
}

std::size_t Gate::Waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

Gate::Use Gate::Used() const {
  std::lock_guard lock(mu_);
  return used_;
}

void Gate::Give() {
  std::lock_guard lock(mu_);
  HandOn();
}

// Call with mu_ held. While someone is queued held_ stays true across the handover, so a newcomer
// cannot slip in before the waiter wakes.
void Gate::HandOn() {
  const auto now = std::chrono::steady_clock::now();
  used_.heldNanos += static_cast<std::uint64_t>(std::chrono::nanoseconds(now - heldSince_).count());
  heldSince_ = now;
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->handed = true;
  // Under the lock: once it is released the waiter may return and its cv be gone.
  next->cv.notify_one();
}

Outage::Outage(Logger log, Now now) : log_(std::move(log)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

void Outage::Down(const std::exception& e) {
  const auto cause = UnavailabilityOf(e);
  if (!cause) return;
  const auto i = static_cast<std::size_t>(*cause);
  const unsigned bit = 1u << i;
  std::lock_guard lock(mu_);
  // Refreshed on repeated failures too, which restarts the quiet period; only the first failure of
  // a cause is logged.
  last_[i] = now_();
  if ((down_.fetch_or(bit) & bit) != 0) return;
  log_.Warn("database unavailable", {{"cause", Name(*cause)}, {"error", e.what()}});
}

// Clears the causes that the given success disproves: any success for connection shortage and
// timeouts, a write for read-only, full disk and I/O errors, and more than a bare answer for
// kAway.
void Outage::Recovered(Passed what) {
  std::lock_guard lock(mu_);
  const unsigned down = down_.load();
  const auto now = now_();
  for (std::size_t i = 0; i < kUnavailabilities; ++i) {
    if ((down & (1u << i)) == 0) continue;
    const auto cause = static_cast<Unavailability>(i);
    bool passed = false;
    switch (cause) {
      case Unavailability::kAway: passed = what != Passed::kAnswered; break;
      case Unavailability::kOutOfConnections:
      case Unavailability::kTimedOut: passed = true; break;
      case Unavailability::kReadOnly:
      case Unavailability::kDiskFull:
      case Unavailability::kIOError: passed = what == Passed::kWrote; break;
    }
    // Causes other than kAway must also have been silent for kQuiet, so alternating failures and
    // successes do not flood the log.
    if (cause != Unavailability::kAway) passed = passed && now - last_[i] >= kQuiet;
    if (!passed) continue;
    down_.fetch_and(~(1u << i));
    log_.Info("database answers again", {{"cause", Name(cause)}});
  }
}

void Pool::Lease::Release() {
  if (conn_) pool_->Put(std::move(conn_), writer_);
  pool_.reset();
}

Pool::Lease Pool::Acquire(const Context& ctx) {
  ctx.Check();
  std::unique_lock lock(mu_);
  // open_ counts idle and lent connections, not the writer. Closing also ends the wait, so that
  // waiters get the error below.
  WaitFor(ctx, lock, cv_, [&] { return closed_ || !idle_.empty() || open_ < max_; });
  if (closed_) throw errors::Error("store: database is closed");
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return Lease(shared_from_this(), std::move(c));
  }
  // Reserves the slot before unlocking, because connecting is slow and others may acquire
  // meanwhile. With max_ 4 and open_ 3, a second caller now sees 4 and waits. A failed connect
  // gives the slot back and wakes one waiter.
  ++open_;
  lock.unlock();
  try {
    return Lease(shared_from_this(), factory_(ctx));
  } catch (...) {
    lock.lock();
    --open_;
    lock.unlock();
    cv_.notify_one();
    throw;
  }
}

// Does not wait for a slot: it takes the kept writer, or opens a new connection when that one is
// absent or lent out.
Pool::Lease Pool::AcquireWriter(const Context& ctx) {
  ctx.Check();
  {
    std::lock_guard lock(mu_);
    if (closed_) throw errors::Error("store: database is closed");
    if (writer_) return Lease(shared_from_this(), std::move(writer_), true);
  }
  return Lease(shared_from_this(), factory_(ctx), true);
}

void Pool::Put(std::unique_ptr<Conn> c, bool writer) {
  bool keep = c->Reusable();
  // A server that went away took the idle connections with it: each would fail one more request.
  std::vector<std::unique_ptr<Conn>> stale;
  {
    std::lock_guard lock(mu_);
    if (!keep && c->Lost()) {
      // Idle connections are part of open_, the writer is not. With open_ 5, three idle and a lost
      // reader coming back, this leaves 2 and the decrement below leaves 1.
      open_ -= idle_.size();
      stale.swap(idle_);
      if (writer_) stale.push_back(std::move(writer_));
    }
    if (writer) {
      if (keep && !closed_) writer_ = std::move(c);
    } else if (keep && !closed_) {
      idle_.push_back(std::move(c));
    } else {
      --open_;
    }
  }
  c.reset();  // a connection that is not kept closes outside the lock
  if (!stale.empty()) {
    stale.clear();
    // Several slots may have come free at once, so one wake-up would not be enough.
    cv_.notify_all();
  } else if (!writer) {
    cv_.notify_one();
  }
}

// Lent connections are not touched; Put closes them when they return, since it keeps none once
// closed_ is set. The locals close the idle ones after the lock is released.
void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  std::unique_ptr<Conn> writer;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= idle_.size();
    idle.swap(idle_);
    writer.swap(writer_);
  }
  cv_.notify_all();
}

}  // namespace velmora::store::internal
