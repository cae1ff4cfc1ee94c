/*
 * Drives the service with a fake clock, an in-memory log sink and a fetcher that counts its calls,
 * so each timing rule can be checked one second before and exactly at its limit. The fetcher and
 * callbacks built by New read the fixture's fields at call time: a test changes fail_, latest_ or
 * enabled_ between calls and a service built earlier follows. The last test runs callers on
 * several threads and uses hook_ to hold a fetch open.
 */
#include "domain/update/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "domain/auth/auth.h"

namespace velmora::update {
namespace {

using namespace std::chrono_literals;

const Instant kT0 = *ParseRFC3339("2026-06-01T08:00:00Z");

// Has a server file for linux and a desktop file for windows, both amd64; any other pairing must
// end at a download page.
releasefeed::Release Release(std::string version) {
  releasefeed::Release r;
  r.Version = std::move(version);
  r.PublishedAt = kT0 - 24h;
  r.ReleaseNotesURL = "https://example.com/notes";
  r.Files = {{"server", "linux", "amd64", "https://example.com/server-linux-amd64.tar.gz"},
             {"desktop", "windows", "amd64", "https://example.com/desktop.msi"}};
  return r;
}

auth::Principal Person(std::string role) {
  auth::Principal p;
  p.Kind = std::string(auth::KindUser);
  p.UserID = "u1";
  p.Grants = {{"org1", "", std::move(role)}};
  return p;
}

class UpdateServiceTest : public ::testing::Test {
 protected:
  // Without a feed the Fetcher stays empty, which is the state the service treats as having
  // nothing to read.
  std::shared_ptr<Service> New(std::string current = "1.4.0", std::string kind = "binary", bool with_feed = true) {
    Fetcher fetch;
    if (with_feed) {
      fetch = [this](const Context& ctx) {
        ++fetches_;
        if (hook_) hook_(ctx);
        if (fail_) throw errors::Error("updates: fetch: status 503");
        return Release(latest_);
      };
    }
    return NewService(fetch, std::move(current), std::move(kind), "linux", "amd64", clock_,
                      [this](const Context&) { return enabled_.load(); },
                      [this](const std::string& v) { announced_.push_back(v); },
                      std::make_shared<Logger>(sink_, LogLevel::Debug));
  }

  std::shared_ptr<clock::FakeClock> clock_ = std::make_shared<clock::FakeClock>(kT0);
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  // Atomic because the fetcher also runs on std::async threads; the plain fields below are set
  // while no fetch is running.
  std::atomic<int> fetches_{0};
  std::atomic<bool> enabled_{true};
  bool fail_ = false;
  std::string latest_ = "1.4.2";
  std::function<void(const Context&)> hook_;
  std::vector<std::string> announced_;
  Context ctx_ = Context::Background();
};

TEST_F(UpdateServiceTest, DisabledWithoutAFetch) {
  struct Case {
    const char* name;
    std::string current;
    bool enabled;
    bool feed;
    bool want_check_enabled;
  } cases[] = {
      {"not a release", "dev", true, true, true},
      {"a pre-release", "1.5.0-rc.1", true, true, true},
      {"switched off", "1.4.0", false, true, false},
      {"no feed", "1.4.0", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enabled_ = c.enabled;
    auto svc = New(c.current, "binary", c.feed);
    // Refresh and Check each test for an active service on their own, so both are called before
    // the count is read.
    svc->Refresh(ctx_);
    auto s = svc->Check(ctx_);
    EXPECT_EQ(fetches_, 0);
    EXPECT_EQ(s.State, "disabled");
    EXPECT_EQ(s.CheckEnabled, c.want_check_enabled);
    EXPECT_FALSE(s.Pending);
    EXPECT_EQ(s.Latest, "");
    EXPECT_FALSE(s.LastAttemptAt);
    EXPECT_EQ(s.Current, c.current);
  }
}

TEST_F(UpdateServiceTest, CheckFetchesAtMostOnceAMinuteAndAnnouncesOnce) {
  auto svc = New();
  auto s = svc->Check(ctx_);
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(s.State, "ok");
  EXPECT_FALSE(s.Pending);
  EXPECT_EQ(s.Latest, "1.4.2");
  EXPECT_TRUE(s.UpdateAvailable);
  EXPECT_EQ(s.PublishedAt, kT0 - 24h);
  EXPECT_EQ(s.CheckedAt, kT0);
  EXPECT_EQ(s.LastAttemptAt, kT0);
  EXPECT_EQ(s.ReleaseNotesURL, "https://example.com/notes");
  EXPECT_EQ(s.DownloadURL, "https://example.com/server-linux-amd64.tar.gz");
  EXPECT_EQ(s.HowToUpdate, "binary");
  EXPECT_EQ(s.OS, "linux");
  EXPECT_EQ(s.Arch, "amd64");

  // Stops at 59 s, where the attempt is still too recent; one more second reaches the 60 s limit,
  // which counts as due.
  clock_->Advance(59s);
  svc->Check(ctx_);
  EXPECT_EQ(fetches_, 1);
  clock_->Advance(1s);
  svc->Check(ctx_);
  EXPECT_EQ(fetches_, 2);
  // The second fetch read 1.4.2 again, and it was already announced.
  EXPECT_EQ(announced_, std::vector<std::string>{"1.4.2"});

  latest_ = "1.5.0";
  clock_->Advance(60s);
  svc->Check(ctx_);
  EXPECT_EQ(announced_, (std::vector<std::string>{"1.4.2", "1.5.0"}));
  int logged = 0;
  // Adds the comparison's result as 0 or 1, which counts the matching records.
  for (const auto& r : sink_->Records()) logged += r.message == "a new Velmora version is available";
  EXPECT_EQ(logged, 2);
}

TEST_F(UpdateServiceTest, NoAnnouncementForTheRunningVersionOrAnOlderOne) {
  // A new service for each version, since the clock stands still and a second Check on the same
  // one would not fetch.
  for (const char* latest : {"1.4.0", "1.3.9"}) {
    latest_ = latest;
    auto svc = New();
    auto s = svc->Check(ctx_);
    EXPECT_EQ(s.Latest, latest);
    EXPECT_FALSE(s.UpdateAvailable);
  }
  EXPECT_TRUE(announced_.empty());
}

TEST_F(UpdateServiceTest, FailuresAndTheSevenDayLimit) {
  auto svc = New();
  const auto owner = Person("owner");
  // Status does not fetch, so the service is seen here before its first attempt.
  EXPECT_TRUE(svc->Status(ctx_, &owner).Pending);
  svc->Check(ctx_);
  fail_ = true;
  clock_->Advance(24h * 6);
  auto s = svc->Check(ctx_);
  EXPECT_EQ(s.State, "unavailable");
  EXPECT_EQ(s.LastAttemptAt, clock_->Now());
  EXPECT_EQ(s.Latest, "1.4.2");  // still the release read six days ago
  EXPECT_TRUE(sink_->Has("update check failed"));

  // The last good read was at kT0: 6 days plus 24 h and 1 s is one second past the seven days, and
  // the failed attempt in between did not renew it.
  clock_->Advance(24h + 1s);
  s = svc->Check(ctx_);
  EXPECT_EQ(s.State, "unavailable");
  EXPECT_EQ(s.Latest, "");
  EXPECT_FALSE(s.CheckedAt);
  EXPECT_FALSE(s.UpdateAvailable);
  EXPECT_EQ(s.DownloadURL, "");
  EXPECT_FALSE(s.Pending);  // a release is known, if stale

  // fail_ is still set, so this service has no release at all; the failed attempt alone is what
  // makes Pending false.
  auto fresh = New();
  auto f = fresh->Check(ctx_);
  EXPECT_EQ(f.State, "unavailable");
  EXPECT_FALSE(f.Pending);
}

TEST_F(UpdateServiceTest, RefreshIsDueADayAfterASuccessAndAnHourAfterAFailure) {
  auto svc = New();
  svc->Refresh(ctx_);
  EXPECT_EQ(fetches_, 1);
  clock_->Advance(24h - 1s);
  svc->Refresh(ctx_);
  EXPECT_EQ(fetches_, 1);
  clock_->Advance(1s);
  // Set just before the fetch due at 24 h, so the next wait is the one-hour rule, counted from
  // this attempt.
  fail_ = true;
  svc->Refresh(ctx_);
  EXPECT_EQ(fetches_, 2);
  clock_->Advance(1h - 1s);
  svc->Refresh(ctx_);
  EXPECT_EQ(fetches_, 2);
  clock_->Advance(1s);
  svc->Refresh(ctx_);
  EXPECT_EQ(fetches_, 3);

  auto jobs = svc->Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Name, "updates.check");
  EXPECT_EQ(jobs[0].Interval, 60s);
  EXPECT_TRUE(jobs[0].RunOnStart);
  EXPECT_EQ(jobs[0].Timeout, 30s);
}

TEST_F(UpdateServiceTest, DownloadAddressByInstallation) {
  struct Case {
    const char* kind;
    const char* os;
    std::string download_page;
    std::string want;
    const char* want_how;
  } cases[] = {
      {"desktop", "windows", "", "https://example.com/desktop.msi", "desktop"},
      {"", "linux", "", "https://example.com/server-linux-amd64.tar.gz", "binary"},
      {"binary", "windows", "", std::string(kDownloadPage), "binary"},  // no server build for windows
      {"binary", "freebsd", "https://example.com/all", "https://example.com/all", "binary"},
      {"docker", "linux", "", "", "docker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.os);
    auto release = Release("2.0.0");
    release.DownloadPage = c.download_page;
    // The null callbacks and logger also exercise the constructor's defaults. The lambda refers to
    // the loop's own release, which outlives svc.
    auto svc = NewService([&](const Context&) { return release; }, "1.0.0", c.kind, c.os, "amd64", clock_, nullptr,
                          nullptr, nullptr);
    auto s = svc->Check(ctx_);
    EXPECT_EQ(s.HowToUpdate, c.want_how);
    EXPECT_EQ(s.DownloadURL, c.want);
  }
}

TEST_F(UpdateServiceTest, OnlyAPersonWhoMayConfigure) {
  auto svc = New();
  auto key = Person("owner");
  key.Kind = std::string(auth::KindAPIKey);
  auto enrolling = Person("owner");
  enrolling.TOTPEnrolmentRequired = true;
  struct Case {
    const char* name;
    std::optional<auth::Principal> who;
    // Null means the caller is admitted.
    const errors::Sentinel* want;
  } cases[] = {
      {"nobody", std::nullopt, &auth::ErrUnauthenticated},
      {"api key", key, &auth::ErrForbidden},
      {"must enrol first", enrolling, &auth::ErrForbidden},
      {"cashier", Person("cashier"), &auth::ErrForbidden},
      {"no grant", Person(""), &auth::ErrForbidden},
      {"manager", Person("manager"), nullptr},
      {"owner", Person("owner"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auth::Principal* p = c.who ? &*c.who : nullptr;
    for (int call = 0; call < 2; ++call) {
      try {
        call == 0 ? svc->Status(ctx_, p) : svc->CheckNow(ctx_, p);
        // Reached only when the call did not throw.
        EXPECT_EQ(c.want, nullptr);
      } catch (const std::exception& e) {
        ASSERT_NE(c.want, nullptr) << e.what();
        EXPECT_TRUE(errors::Is(e, *c.want)) << e.what();
      }
    }
  }
  // Status does not fetch and refused callers stop before any fetch, so the manager's CheckNow
  // makes the one call; the owner's comes at the same clock time.
  EXPECT_EQ(fetches_, 1);  // the admitted callers, once within the minute
}

TEST_F(UpdateServiceTest, CheckNowWaitsForTheFetchInFlightAndItOutlivesItsCaller) {
  auto svc = New();
  auto owner = Person("owner");
  std::promise<void> started, go_on;
  auto go = go_on.get_future().share();
  std::atomic<bool> fetch_saw_cancel{false};
  hook_ = [&](const Context& ctx) {
    // A promise can be set only once, so a second fetch would throw here, besides raising
    // fetches_.
    started.set_value();
    go.wait();
    fetch_saw_cancel = ctx.Done();
  };

  // The first caller starts the fetch and goes away while it runs.
  auto [first_ctx, cancel_first] = WithCancel(ctx_);
  auto first = std::async(std::launch::async, [&, c = first_ctx] { return svc->CheckNow(c, &owner); });
  // Once the hook has run, in_flight_ is set, so the callers below find a fetch to wait for.
  started.get_future().wait();

  // A caller that goes away while waiting returns at once, before the fetch ends.
  auto [gone_ctx, cancel_gone] = WithCancel(ctx_);
  cancel_gone();
  // Runs on the test's own thread while the fetch is held; if this call waited for it, go_on would
  // not be reached and the test would hang.
  auto gone = svc->CheckNow(gone_ctx, &owner);
  EXPECT_EQ(gone.Latest, "");

  auto waiting = std::async(std::launch::async, [&] { return svc->CheckNow(ctx_, &owner); });
  // Cancelled before the fetch is let go, so the hook reads ctx.Done() after the cancellation.
  // Only a fetch context cut off from the caller's then still reads false.
  cancel_first();
  go_on.set_value();
  EXPECT_EQ(first.get().Latest, "1.4.2");
  // Holds whether this caller joined the running fetch or came after it: then the attempt is under
  // 60 s old and the kept release is returned.
  EXPECT_EQ(waiting.get().Latest, "1.4.2");
  EXPECT_FALSE(fetch_saw_cancel);
  EXPECT_EQ(fetches_, 1);
}

}  // namespace
}  // namespace velmora::update
