/*
 * Runs each registered job in a loop on its own thread and builds the list of core jobs. A turn
 * starts from a due interval, a tick or a raised wake; Loop decides this under the worker's mutex,
 * releases it for RunOnce, then records the result and the next due time. RunOnce puts the lease
 * and the time-out around the job's body and keeps its exceptions from the loop. Jobs and settings
 * must be in place before Start, because the workers read them without a lock.
 */
#include "jobs/jobs.h"

#include <algorithm>
#include <condition_variable>

#include "core/text.h"
#include "errors/errors.h"

namespace velmora::jobs {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

WakeSignal NewWakeSignal() { return std::make_shared<Channel<std::monostate>>(1); }

// A null signal is ignored. When the slot is full the send adds nothing, and the run still to come
// covers both wakes.
void Wake(const WakeSignal& signal) {
  if (signal) signal->TrySend(std::monostate{});
}

// Without a time-out of its own, a job with an interval of 5 s gets 30 s and one with 1 h gets the
// full hour.
std::chrono::nanoseconds EffectiveTimeout(const Job& job) {
  if (job.Timeout > 0ns) return job.Timeout;
  return std::max<std::chrono::nanoseconds>(job.Interval, 30s);
}

// mu guards the flags and the run count; job is written only by Register, before the thread
// exists, and is read without the lock.
struct Runner::Worker {
  Job job;
  mutable std::mutex mu;
  std::condition_variable_any cv;       // wakes the loop
  std::condition_variable_any idle_cv;  // wakes WaitIdle
  bool tick = false;                    // a tick is waiting
  bool poke = true;                     // the wake signal may hold a value
  bool running = false;
  bool stopped = false;
  std::uint64_t runs = 0;

  // Call with mu held. The slot is checked besides poke because a wake can be in the channel
  // before the listener has set poke.
  bool Idle() const {
    return stopped || (!running && !tick && !poke && (!job.Wake || job.Wake->Len() == 0));
  }
};

Runner::Runner(std::shared_ptr<Logger> log) : log_(std::move(log)) {}

Runner::~Runner() {
  // Must come before Wait: the loops run until their context ends, so joining first would block
  // while it is live.
  cancel_();
  Wait();
}

void Runner::Register(Job job) {
  if (started_) errors::Fatal("jobs: Register after Start");
  // Loop divides by the interval, so zero must not get through.
  if (job.Name.empty() || job.Interval <= 0ns || !job.Run) {
    throw errors::Error("jobs: invalid job " + Quote(job.Name));
  }
  for (const auto& w : workers_) {
    if (w->job.Name == job.Name) throw errors::Error("jobs: duplicate job " + Quote(job.Name));
  }
  auto w = std::make_unique<Worker>();
  w->job = std::move(job);
  workers_.push_back(std::move(w));
}

std::vector<Job> Runner::Jobs() const {
  std::vector<Job> jobs;
  jobs.reserve(workers_.size());
  for (const auto& w : workers_) jobs.push_back(w->job);
  return jobs;
}

std::vector<std::string> Runner::Names() const {
  std::vector<std::string> names;
  names.reserve(workers_.size());
  for (const auto& w : workers_) names.push_back(w->job.Name);
  return names;
}

void Runner::UseLeases(std::shared_ptr<LeasePort> leases) {
  if (started_) errors::Fatal("jobs: UseLeases after Start");
  leases_ = std::move(leases);
}

void Runner::QuietWhen(std::function<bool(const std::exception_ptr&)> told) {
  if (started_) errors::Fatal("jobs: QuietWhen after Start");
  told_ = std::move(told);
}

void Runner::UseManualTicks() {
  if (started_) errors::Fatal("jobs: UseManualTicks after Start");
  manual_ticks_ = true;
}

void Runner::Start(const Context& ctx) {
  if (started_) errors::Fatal("jobs: Start called twice");
  started_ = true;
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  // Points at the context's logger without owning it, so this has to follow the assignment of
  // ctx_.
  if (!log_) log_ = std::shared_ptr<Logger>(std::shared_ptr<Logger>{}, &ctx_.Log());
  threads_.reserve(workers_.size());
  for (auto& w : workers_) {
    // Set before the thread exists, so WaitIdle right after Start sees the first run coming.
    w->tick = w->job.RunOnStart;
    // The reference stays valid because each Worker is held by pointer and Register is refused
    // from here on.
    threads_.emplace_back([this, &w = *w] { Loop(w); });
  }
}

void Runner::Wait() {
  std::lock_guard lock(wait_mu_);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

Runner::Worker& Runner::Find(std::string_view name) const {
  for (const auto& w : workers_) {
    if (w->job.Name == name) return *w;
  }
  errors::Fatal("jobs: no job " + Quote(name));
}

bool Runner::Tick(std::string_view name) {
  auto& w = Find(name);
  {
    std::lock_guard lock(w.mu);
    if (w.running) return false;
    w.tick = true;
  }
  w.cv.notify_all();
  return true;
}

void Runner::WaitIdle(std::string_view name) {
  auto& w = Find(name);
  std::unique_lock lock(w.mu);
  w.idle_cv.wait(lock, [&] { return w.Idle(); });
}

std::uint64_t Runner::Runs(std::string_view name) const {
  auto& w = Find(name);
  std::lock_guard lock(w.mu);
  return w.runs;
}

void Runner::Loop(Worker& w) {
  const auto interval = std::chrono::duration_cast<SteadyClock::duration>(w.job.Interval);
  // Due times stay whole intervals apart from this start. With 10 s, a run due at 10 s that ends
  // at 35 s moves next by (25 / 10 + 1) * 10 = 30 s, to 40 s.
  auto next = SteadyClock::now() + interval;
  // poke starts true, so the first pass looks at the slot even if the wake was raised before this
  // listener was set.
  if (w.job.Wake) {
    w.job.Wake->SetListener([&w] {
      {
        std::lock_guard lock(w.mu);
        w.poke = true;
      }
      w.cv.notify_all();
    });
  }

  const auto token = ctx_.StopToken();
  const auto deadline = ctx_.Deadline();
  std::unique_lock lock(w.mu);
  while (!ctx_.Done()) {
    auto pending = [&] { return w.tick || w.poke; };
    std::optional<SteadyClock::time_point> until;
    if (!manual_ticks_) until = next;
    if (deadline && (!until || *deadline < *until)) until = deadline;
    if (until) {
      w.cv.wait_until(lock, token, *until, pending);
    } else {
      w.cv.wait(lock, token, pending);
    }
    if (ctx_.Done()) break;

    const bool due = w.tick || (!manual_ticks_ && SteadyClock::now() >= next);
    // poke is only a hint; the slot decides. A listener call that comes after its wake was
    // received sets poke again, and the next pass finds the slot empty and goes back to waiting.
    w.poke = false;
    const bool woken = w.job.Wake && w.job.Wake->TryReceive().has_value();
    if (!due && !woken) {
      // WaitIdle may be waiting on poke alone, which has just been cleared without a run.
      w.idle_cv.notify_all();
      continue;
    }
    w.tick = false;
    w.running = true;
    // Released so that Tick, Runs and the wake listener do not block for the length of the job.
    lock.unlock();
    const bool ran = RunOnce(w);
    lock.lock();
    w.running = false;
    if (ran) ++w.runs;
    // Ticks that fell during the run are skipped: the next one is the first still ahead.
    if (const auto now = SteadyClock::now(); next <= now) next += ((now - next) / interval + 1) * interval;
    w.idle_cv.notify_all();
  }
  w.stopped = true;
  lock.unlock();
  w.idle_cv.notify_all();
  if (w.job.Wake) w.job.Wake->SetListener({});
}

bool Runner::Told(const std::exception_ptr& e) const { return told_ && told_(e); }

bool Runner::RunOnce(Worker& w) {
  const bool leased = leases_ && !w.job.EveryProcess;
  const auto started = SteadyClock::now();
  if (leased) {
    try {
      auto [take_ctx, done] = WithTimeout(ctx_, 10s);
      // The hold covers the whole time a run may take: an interval of 1 min with a time-out of 5
      // min is held for 5 min.
      const bool taken = leases_->Take(take_ctx, w.job.Name, std::max(w.job.Interval, EffectiveTimeout(w.job)));
      done();
      if (!taken) return false;
    } catch (...) {
      if (!Told(std::current_exception())) {
        log_->Error("job lease not taken", {{"job", w.job.Name}, {"error", std::current_exception()}});
      }
      return false;
    }
  }
  auto [run_ctx, cancel] = WithTimeout(ctx_, EffectiveTimeout(w.job));
  try {
    w.job.Run(run_ctx);
  } catch (...) {
    // A failed run still counts: the lease is kept for the rest of the interval and RunOnce
    // returns true, so there is no early retry.
    if (!Told(std::current_exception())) {
      log_->Error("job failed", {{"job", w.job.Name}, {"error", std::current_exception()}});
    }
  }
  cancel();
  if (leased) {
    // Held to one interval after the run began, so that no other server runs it sooner; on the
    // way out too, which is why the stop of the runner does not cancel this write.
    const auto rest = std::max<std::chrono::nanoseconds>(w.job.Interval - (SteadyClock::now() - started), 0ns);
    try {
      auto [keep_ctx, done] = WithTimeout(WithoutCancel(ctx_), 10s);
      // An interval of 1 h and a run of 2 min leave 58 min; a run longer than the interval leaves
      // zero, which gives the lease back.
      leases_->Keep(keep_ctx, w.job.Name, rest);
      done();
    } catch (...) {
      if (!Told(std::current_exception())) {
        log_->Warn("job lease not kept", {{"job", w.job.Name}, {"error", std::current_exception()}});
      }
    }
  }
  return true;
}

std::vector<Job> CoreJobs(std::shared_ptr<DispatchPort> dispatch, std::shared_ptr<DeliveryPort> delivery,
                          CleanupFunc sessions_cleanup, CleanupFunc idempotency_cleanup,
                          std::shared_ptr<Logger> log) {
  if (!log) log = DiscardLogger();
  std::vector<Job> out;
  if (dispatch) {
    out.push_back(Job{.Name = "outbox.dispatch",
                      .Interval = 1s,
                      .RunOnStart = true,
                      .Timeout = 60s,
                      .Run = [dispatch](const Context& ctx) {
                        // Batch after batch until the outbox is drained.
                        while (!ctx.Done() && dispatch->DispatchPending(ctx) > 0) {
                        }
                      },
                      // Every server drains; each event is won by one of them.
                      .EveryProcess = true});
  }
  if (delivery) {
    out.push_back(Job{.Name = "webhooks.deliver",
                      .Interval = 5s,
                      .Timeout = 120s,
                      .Run = [delivery](const Context& ctx) { delivery->DeliverDue(ctx, 100); },
                      .EveryProcess = true});  // each delivery is claimed before it is sent
  }
  // Sets no time-out, so a clean-up may take its full hour, and leaves EveryProcess false, so it
  // runs under a lease when leases are used. The job copies name and log, since the references
  // captured here end with this function.
  auto cleanup = [&](std::string name, CleanupFunc fn) {
    if (!fn) return;
    out.push_back(Job{.Name = name,
                      .Interval = 1h,
                      .RunOnStart = true,
                      .Run = [name, fn = std::move(fn), log](const Context& ctx) {
                        if (auto deleted = fn(ctx); deleted >= 1) {
                          log->Info("cleanup", {{"job", name}, {"deleted", deleted}});
                        }
                      }});
  };
  cleanup("sessions.cleanup", std::move(sessions_cleanup));
  cleanup("idempotency.cleanup", std::move(idempotency_cleanup));
  return out;
}

}  // namespace velmora::jobs
