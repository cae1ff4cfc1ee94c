#pragma once
// Background jobs: each registered job runs on its own worker thread, at its interval, at
// once when it asks to run at start, and whenever its wake signal is raised.
//
// A job never runs twice at once: ticks that fall while it runs are skipped, not queued.
// A wake is a one-slot signal: wakes raised during a run coalesce into one more run
// afterwards. Every run is bounded by its time-out, which cancels the run's context.
//
// With a lease port (several servers on one database), a job not marked EveryProcess runs only
// while this process holds its lease: taken before each run for the longer of the interval and
// the time-out, then kept until one interval after the run began. So it runs once per interval
// across all servers, and a server that dies loses the lease when that time ends.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/log.h"

namespace velmora::jobs {

// The wake signal of a job: a channel of one slot. Raise it with Wake(signal).
using WakeSignal = std::shared_ptr<Channel<std::monostate>>;
WakeSignal NewWakeSignal();
// Raises the signal; a signal already raised stays raised once.
void Wake(const WakeSignal& signal);

struct Job {
  std::string Name;
  std::chrono::nanoseconds Interval{0};
  bool RunOnStart = false;
  // Zero: the larger of the interval and 30 s.
  std::chrono::nanoseconds Timeout{0};
  WakeSignal Wake;  // optional
  // Throws on failure; the runner logs the failure and goes on.
  std::function<void(const Context&)> Run;
  // Runs in every process, without a lease: its work is claimed row by row, or is the
  // process's own.
  bool EveryProcess = false;
};

// Where the leases of the jobs that run once across all servers are kept.
class LeasePort {
 public:
  virtual ~LeasePort() = default;
  // Takes the job's lease for hold from now; false when another process holds it.
  virtual bool Take(const Context& ctx, std::string_view job, std::chrono::nanoseconds hold) = 0;
  // Keeps the lease this process holds for rest more from now (zero: gives it back).
  virtual void Keep(const Context& ctx, std::string_view job, std::chrono::nanoseconds rest) = 0;
};

// The time-out a run of job gets.
std::chrono::nanoseconds EffectiveTimeout(const Job& job);

class Runner {
 public:
  explicit Runner(std::shared_ptr<Logger> log = nullptr);
  ~Runner();  // stops and joins the workers still running
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Throws "jobs: invalid job %q" for an empty name, a non-positive interval or no body,
  // and "jobs: duplicate job %q" for a name registered before. Only before Start.
  void Register(Job job);

  // Starts one worker per registered job; they run until ctx ends. Only once.
  void Start(const Context& ctx);

  // Returns once every worker started by Start has returned (at once without Start).
  void Wait();

  // The names of the registered jobs, in registration order.
  std::vector<std::string> Names() const;
  // The registered jobs as they were registered, in registration order.
  std::vector<Job> Jobs() const;

  // Runs the jobs not marked EveryProcess only under their lease. Only before Start.
  void UseLeases(std::shared_ptr<LeasePort> leases);
  // Failures this names as told elsewhere (the database away, which its pool logs once an
  // episode) are not logged at every run. Only before Start.
  void QuietWhen(std::function<bool(const std::exception_ptr&)> told);

  // Test hooks. In manual mode (set before Start) the interval never ticks by itself;
  // Tick delivers one tick and returns false when the job was busy and the tick skipped.
  void UseManualTicks();
  bool Tick(std::string_view name);
  // Blocks until the job is not running and has no tick or wake waiting to be handled.
  void WaitIdle(std::string_view name);
  // Finished runs of the job so far (a turn skipped for want of the lease is no run).
  std::uint64_t Runs(std::string_view name) const;

  struct Worker;

 private:
  Worker& Find(std::string_view name) const;
  void Loop(Worker& w);
  bool RunOnce(Worker& w);
  bool Told(const std::exception_ptr& e) const;

  std::shared_ptr<Logger> log_;
  std::shared_ptr<LeasePort> leases_;
  std::function<bool(const std::exception_ptr&)> told_;
  bool manual_ticks_ = false;
  bool started_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;  // the per-job state, busy flag included
  std::vector<std::thread> threads_;
  std::mutex wait_mu_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
};

// The job ports of the core jobs.
class DispatchPort {
 public:
  virtual ~DispatchPort() = default;
  // Dispatches one batch of pending events; returns how many it handled.
  virtual int DispatchPending(const Context& ctx) = 0;
};

class DeliveryPort {
 public:
  virtual ~DeliveryPort() = default;
  // Attempts at most max due webhook deliveries; returns how many it handled.
  virtual int DeliverDue(const Context& ctx, int max) = 0;
};

// A clean-up: removes expired rows and returns how many.
using CleanupFunc = std::function<std::int64_t(const Context&)>;

// "outbox.dispatch", "webhooks.deliver", then "sessions.cleanup" and "idempotency.cleanup"
// (each only when its function is given).
std::vector<Job> CoreJobs(std::shared_ptr<DispatchPort> dispatch, std::shared_ptr<DeliveryPort> delivery,
                          CleanupFunc sessions_cleanup, CleanupFunc idempotency_cleanup,
                          std::shared_ptr<Logger> log);

}  // namespace velmora::jobs
