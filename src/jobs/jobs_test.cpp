/*
 * Tests the job runner and the list of core jobs against in-memory fakes. Most tests switch the
 * runner to manual ticks, register jobs, start it, cause a run by Tick or Wake, and call WaitIdle
 * before they read Runs, because bodies run apart from the test's own thread. Gate holds a body in
 * mid-run so that a test can act while the job is busy. FakeLeases plays a store shared by two
 * runners, with a clock that the test moves, and MemorySink collects the log records to check.
 */
#include "jobs/jobs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>

#include "core/log.h"

namespace velmora::jobs {
namespace {

using namespace std::chrono_literals;

// A gate a job body waits at until the test opens it; it also reports that a body arrived.
class Gate {
 public:
  // Counts the arrival before it blocks, so WaitArrived can return while the body is still held
  // here. Once open_ is set it stays set, and later arrivals pass straight through; the second run
  // in the busy test relies on that.
  void Arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Takes the total since the gate was made, not the number waiting now: arrived_ never goes down.
  void WaitArrived(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// The one-hour interval keeps real ticks out of a test, and with no Timeout set the effective one
// is an hour as well.
Job Simple(std::string name, std::function<void(const Context&)> run = [](const Context&) {}) {
  return Job{.Name = std::move(name), .Interval = 1h, .Run = std::move(run)};
}

// The first four cases each break one rule: an empty name, a zero interval, a negative one, no
// body. The last is valid by itself and fails only because its name was registered before the
// loop.
TEST(Runner, RefusesInvalidAndDuplicateJobs) {
  struct Case {
    Job job;
    std::string want;
  } cases[] = {
      {Job{.Name = "", .Interval = 1s, .Run = [](const Context&) {}}, "jobs: invalid job \"\""},
      {Job{.Name = "a.b", .Interval = 0s, .Run = [](const Context&) {}}, "jobs: invalid job \"a.b\""},
      {Job{.Name = "a.b", .Interval = -1s, .Run = [](const Context&) {}}, "jobs: invalid job \"a.b\""},
      {Job{.Name = "a.b", .Interval = 1s}, "jobs: invalid job \"a.b\""},
      {Simple("first"), "jobs: duplicate job \"first\""},
  };
  Runner r;
  r.Register(Simple("first"));
  for (auto& c : cases) {
    try {
      r.Register(c.job);
      ADD_FAILURE() << "accepted " << c.want;
    } catch (const errors::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
  // A refused job must leave nothing behind in the list.
  EXPECT_EQ(r.Names(), std::vector<std::string>{"first"});
}

TEST(Runner, EffectiveTimeoutIsLargerOfIntervalAnd30s) {
  EXPECT_EQ(EffectiveTimeout(Job{.Interval = 1s}), 30s);
  EXPECT_EQ(EffectiveTimeout(Job{.Interval = 1h}), 1h);
  // The interval alone would give 30s here, so the 60s shows that the job's own Timeout counts.
  EXPECT_EQ(EffectiveTimeout(Job{.Interval = 1s, .Timeout = 60s}), 60s);
}

TEST(Runner, RunsAtStartOnlyWhenAsked) {
  Runner r;
  r.UseManualTicks();
  auto at_start = Simple("at.start");
  at_start.RunOnStart = true;
  r.Register(at_start);
  r.Register(Simple("on.tick"));
  r.Start(Context::Background());
  r.WaitIdle("at.start");
  // Waiting for the job that should not run as well shows that the zero below is not just a run
  // still under way.
  r.WaitIdle("on.tick");
  EXPECT_EQ(r.Runs("at.start"), 1u);
  EXPECT_EQ(r.Runs("on.tick"), 0u);
  EXPECT_TRUE(r.Tick("on.tick"));
  r.WaitIdle("on.tick");
  EXPECT_EQ(r.Runs("on.tick"), 1u);
}

TEST(Runner, SkipsATickWhileTheRunIsBusy) {
  Gate gate;
  Runner r;
  r.UseManualTicks();
  r.Register(Simple("busy", [&](const Context&) { gate.Arrive(); }));
  r.Start(Context::Background());
  ASSERT_TRUE(r.Tick("busy"));
  // The body is surely inside its run after this, so the refusal below comes from a busy job and
  // not from timing.
  gate.WaitArrived(1);
  EXPECT_FALSE(r.Tick("busy"));  // skipped, not queued
  gate.Open();
  r.WaitIdle("busy");
  EXPECT_EQ(r.Runs("busy"), 1u);
  ASSERT_TRUE(r.Tick("busy"));
  r.WaitIdle("busy");
  EXPECT_EQ(r.Runs("busy"), 2u);
}

TEST(Runner, TimeoutCancelsTheRunContext) {
  // Declared before the runner, and so destroyed after it, since the body writes to it.
  std::promise<bool> deadline_seen;
  Runner r;
  r.UseManualTicks();
  auto job = Simple("slow", [&](const Context& ctx) {
    // Ends early when the context does: the hour is cut to about the 10ms time-out, and Err then
    // tells a deadline from a cancel.
    ctx.SleepFor(1h);
    deadline_seen.set_value(errors::Is(ctx.Err(), ErrDeadlineExceeded));
  });
  job.Timeout = 10ms;
  r.Register(job);
  r.Start(Context::Background());
  r.Tick("slow");
  EXPECT_TRUE(deadline_seen.get_future().get());
}

TEST(Runner, WakeRunsAtOnceAndAWakeDuringARunGivesOneMoreRun) {
  Gate gate;
  auto wake = NewWakeSignal();
  std::atomic<int> entered = 0;
  Runner r;
  r.UseManualTicks();
  auto job = Simple("woken", [&](const Context&) {
    // Only the first run stops at the gate, since entered++ gives 0 just once.
    if (entered++ == 0) gate.Arrive();
  });
  job.Wake = wake;
  r.Register(job);
  r.Start(Context::Background());
  r.WaitIdle("woken");
  EXPECT_EQ(r.Runs("woken"), 0u);

  Wake(wake);
  gate.WaitArrived(1);
  Wake(wake);  // during the run: remembered once
  Wake(wake);
  Wake(wake);
  gate.Open();
  r.WaitIdle("woken");
  // One run for the first wake and one for the three that came during it: 1 + 1 = 2, not 4.
  EXPECT_EQ(r.Runs("woken"), 2u);

  Wake(wake);
  r.WaitIdle("woken");
  EXPECT_EQ(r.Runs("woken"), 3u);
}

TEST(Runner, RealIntervalTicksRepeatedly) {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  Runner r;
  // The one test that starts a runner on real ticks. It waits for at least three runs, not an
  // exact count, as the number of 1ms ticks that pass depends on the machine.
  r.Register(Job{.Name = "fast", .Interval = 1ms, .Run = [&](const Context&) {
                   std::lock_guard lock(mu);
                   ++runs;
                   cv.notify_all();
                 }});
  auto [ctx, cancel] = WithCancel(Context::Background());
  r.Start(ctx);
  {
    // The block drops the lock before Wait: a body still running needs mu to finish, so waiting
    // for it with mu held would hang.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return runs >= 3; });
  }
  cancel();
  r.Wait();
}

TEST(Runner, WaitReturnsOnceCancelledJobsEnded) {
  Gate gate;
  std::atomic<bool> saw_cancel = false;
  Runner r;
  r.UseManualTicks();
  auto job = Simple("long", [&](const Context& ctx) {
    // Opened first so that Arrive only counts and does not block; the gate serves here as a signal
    // that the body has started.
    gate.Open();
    gate.Arrive();
    ctx.SleepFor(1h);
    saw_cancel = errors::Is(ctx.Err(), ErrCanceled);
  });
  job.RunOnStart = true;
  r.Register(job);
  r.Register(Simple("idle"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  r.Start(ctx);
  gate.WaitArrived(1);
  cancel();
  r.Wait();
  EXPECT_TRUE(saw_cancel);
  r.Wait();  // a second Wait returns at once
}

TEST(Runner, LogsAFailedRun) {
  auto sink = std::make_shared<MemorySink>();
  Runner r(std::make_shared<Logger>(sink, LogLevel::Debug));
  r.UseManualTicks();
  auto job = Simple("broken", [](const Context&) { throw errors::Error("store: busy"); });
  job.RunOnStart = true;
  r.Register(job);
  r.Start(Context::Background());
  r.WaitIdle("broken");
  auto records = sink->Records();
  // With the logger at Debug, a single record means that a failing run logs nothing else, such as
  // its start or end.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "job failed");
  EXPECT_EQ(records[0].level, LogLevel::Error);
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(records[0].fields[0].key, "job");
  EXPECT_EQ(std::get<std::string>(records[0].fields[0].value), "broken");
  EXPECT_EQ(records[0].fields[1].key, "error");
  EXPECT_EQ(std::get<std::string>(records[0].fields[1].value), "store: busy");
}

// Two processes' leases in one store: a lease is the holder's until its end.
class FakeLeases {
 public:
  // One process's view of the store: ports with different holders over the same FakeLeases compete
  // for the same leases.
  class Port : public LeasePort {
   public:
    Port(FakeLeases& store, std::string holder) : s_(store), holder_(std::move(holder)) {}
    bool Take(const Context&, std::string_view job, std::chrono::nanoseconds hold) override {
      std::lock_guard lock(s_.mu);
      // Recorded before the failure and the refusal below, so holds shows each attempt and not
      // just the leases won.
      s_.holds.push_back(hold);
      if (s_.fail) throw errors::Error("store: closed");
      auto& l = s_.leases[std::string(job)];
      // Refuses only while another holder's lease still runs. At its very end it is free: with
      // until and now both 1h, 1h > 1h is false and the caller takes it.
      if (!l.holder.empty() && l.holder != holder_ && l.until > s_.now) return false;
      l = {holder_, s_.now + hold};
      return true;
    }
    void Keep(const Context&, std::string_view job, std::chrono::nanoseconds rest) override {
      std::lock_guard lock(s_.mu);
      s_.rests.push_back(rest);
      if (s_.fail) throw errors::Error("store: closed");
      auto& l = s_.leases[std::string(job)];
      // A lease that has passed to another holder is left as it is, so a late Keep cannot change
      // its end.
      if (l.holder == holder_) l.until = s_.now + rest;
    }

   private:
    FakeLeases& s_;
    std::string holder_;
  };
  struct Lease {
    std::string holder;
    std::chrono::nanoseconds until{0};
  };
  // Guards the fields below, as the runners call the ports from job runs while the test reads and
  // changes the same state.
  std::mutex mu;
  std::map<std::string, Lease> leases;
  std::chrono::nanoseconds now{0};  // moved by the test
  std::vector<std::chrono::nanoseconds> holds, rests;
  bool fail = false;
};

TEST(Runner, ALeasedJobRunsInOneProcessUntilItsLeaseEnds) {
  FakeLeases store;
  auto sink = std::make_shared<MemorySink>();
  Runner a(std::make_shared<Logger>(sink, LogLevel::Debug)), b;
  for (auto* r : {&a, &b}) {
    r->UseManualTicks();
    r->UseLeases(std::make_shared<FakeLeases::Port>(store, r == &a ? "a" : "b"));
    auto once = Simple("once");
    // Longer than the interval, so that the check on holds can tell the time-out from the
    // interval.
    once.Timeout = 2h;
    r->Register(once);
    auto every = Simple("every");
    every.EveryProcess = true;
    r->Register(every);
    r->Start(Context::Background());
  }
  // Tick is true even where the lease is then refused: it tells that the tick was accepted, not
  // that the body ran. Only Runs shows that.
  auto tick = [](Runner& r, const char* job) {
    ASSERT_TRUE(r.Tick(job));
    r.WaitIdle(job);
  };
  tick(a, "once");
  tick(b, "once");
  tick(a, "every");
  tick(b, "every");
  EXPECT_EQ(a.Runs("once"), 1u);
  EXPECT_EQ(b.Runs("once"), 0u) << "the lease is a's";
  EXPECT_EQ(a.Runs("every"), 1u);
  EXPECT_EQ(b.Runs("every"), 1u);
  {
    std::lock_guard lock(store.mu);
    // Taken for the longer of the interval and the time-out, kept to one interval after the start.
    EXPECT_EQ(store.holds, (std::vector<std::chrono::nanoseconds>{2h, 2h}));
    // Two takes but one keep: b was refused and had nothing to keep, and the job for every process
    // asks for no lease.
    ASSERT_EQ(store.rests.size(), 1u);
    EXPECT_GT(store.rests[0], 59min);
    EXPECT_LE(store.rests[0], 1h);
    // The lease was kept to at most 0 + 1h, so at 1h it is over and b can take it; a is then the
    // one refused.
    store.now = 1h;
  }
  tick(b, "once");
  EXPECT_EQ(b.Runs("once"), 1u) << "the lease's time is over";
  tick(a, "once");
  EXPECT_EQ(a.Runs("once"), 1u);

  // A lease that cannot be asked for is no run, and says so.
  {
    std::lock_guard lock(store.mu);
    store.fail = true;
  }
  tick(a, "once");
  EXPECT_EQ(a.Runs("once"), 1u);
  EXPECT_TRUE(sink->Has("job lease not taken"));
}

// A failure the runner is told is reported elsewhere (the database away, which its pool logs once
// an episode) is logged at no step of a leased run: not the lease's taking, the run or its keeping.
TEST(Runner, FailuresReportedElsewhereAreNotLoggedAgain) {
  FakeLeases store;
  auto sink = std::make_shared<MemorySink>();
  Runner r(std::make_shared<Logger>(sink, LogLevel::Debug));
  r.UseManualTicks();
  r.UseLeases(std::make_shared<FakeLeases::Port>(store, "a"));
  r.QuietWhen([](const std::exception_ptr& e) {
    try {
      // An exception_ptr can be looked into only by rethrowing it. The text matches what the body
      // and both port calls throw.
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return std::string_view(x.what()) == "store: closed";
    }
  });
  // The outage begins while the job runs: the run fails, and so does the keeping of its lease.
  r.Register(Simple("cut", [&](const Context&) {
    std::lock_guard lock(store.mu);
    store.fail = true;
    throw errors::Error("store: closed");
  }));
  r.Start(Context::Background());
  // On the first tick the lease is taken, then the body and Keep fail; on the second Take fails
  // and the body is not entered.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(r.Tick("cut"));
    r.WaitIdle("cut");
  }
  EXPECT_EQ(r.Runs("cut"), 1u) << "the second tick found no lease";
  EXPECT_TRUE(sink->Records().empty()) << sink->Records().front().message;
}

class FakeDispatch : public DispatchPort {
 public:
  std::vector<int> batches;
  int DispatchPending(const Context&) override {
    // Hands out the scripted sizes in turn and then 0, which tells the job's body to stop.
    int n = batches.empty() ? 0 : batches.front();
    if (!batches.empty()) batches.erase(batches.begin());
    ++calls;
    return n;
  }
  int calls = 0;
};

class FakeDelivery : public DeliveryPort {
 public:
  int DeliverDue(const Context&, int max) override {
    last_max = max;
    return 0;
  }
  int last_max = 0;
};

TEST(CoreJobs, NamesScheduleAndBodies) {
  auto dispatch = std::make_shared<FakeDispatch>();
  dispatch->batches = {100, 100, 3};
  auto delivery = std::make_shared<FakeDelivery>();
  auto sink = std::make_shared<MemorySink>();
  auto log = std::make_shared<Logger>(sink, LogLevel::Debug);
  std::int64_t deleted = 0;
  // The third argument reads deleted by reference at each call, so the test can change the count
  // between two runs.
  auto jobs = CoreJobs(dispatch, delivery, [&](const Context&) { return deleted; },
                       [](const Context&) -> std::int64_t { throw errors::Error("store: closed"); }, log);

  struct Want {
    std::string name;
    std::chrono::nanoseconds interval;
    bool at_start;
    std::chrono::nanoseconds timeout;
  } want[] = {
      {"outbox.dispatch", 1s, true, 60s},
      {"webhooks.deliver", 5s, false, 120s},
      {"sessions.cleanup", 1h, true, 0s},
      {"idempotency.cleanup", 1h, true, 0s},
  };
  // Must stop the test on a mismatch, as the loop below indexes want by the size of jobs.
  ASSERT_EQ(jobs.size(), std::size(want));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].Name, want[i].name);
    EXPECT_EQ(jobs[i].Interval, want[i].interval);
    EXPECT_EQ(jobs[i].RunOnStart, want[i].at_start);
    EXPECT_EQ(jobs[i].Timeout, want[i].timeout);
    // The outbox and the deliveries claim their rows; the clean-ups run once across servers.
    EXPECT_EQ(jobs[i].EveryProcess, i < 2) << want[i].name;
  }

  auto ctx = Context::Background();
  // The short batch of 3 does not end the loop, only a 0 does, hence the fourth call.
  jobs[0].Run(ctx);
  EXPECT_EQ(dispatch->calls, 4);  // three batches, then one that found nothing
  jobs[1].Run(ctx);
  EXPECT_EQ(delivery->last_max, 100);

  jobs[2].Run(ctx);
  EXPECT_FALSE(sink->Has("cleanup"));  // nothing removed, nothing logged
  deleted = 7;
  jobs[2].Run(ctx);
  ASSERT_TRUE(sink->Has("cleanup"));
  auto rec = sink->Records().back();
  EXPECT_EQ(std::get<std::string>(rec.fields[0].value), "sessions.cleanup");
  EXPECT_EQ(std::get<std::int64_t>(rec.fields[1].value), 7);
  EXPECT_THROW(jobs[3].Run(ctx), errors::Error);

  // Clean-ups passed as null get no job: 4 - 2 = 2.
  EXPECT_EQ(CoreJobs(dispatch, delivery, nullptr, nullptr, log).size(), 2u);
}

}  // namespace
}  // namespace velmora::jobs
