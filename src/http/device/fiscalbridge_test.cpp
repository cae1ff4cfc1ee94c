// The fiscal-bridge routes through the whole HTTP assembly over a bridge service kept in memory.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "domain/configerr/configerr.h"
#include "http/device/handlers.h"
#include "http/device/testing.h"
#include "http/server/testing.h"
#include "store/errors.h"

namespace velmora::http::device {
namespace {

using namespace std::chrono_literals;
using testing::Json;

// The service's rules as far as the routes show them: callers, the active bridge, leases.
class FakeBridge final : public fiscalbridge::Bridge {
 public:
  // The last device to register becomes the active bridge, with no check on who held it before.
  // Polls already waiting are woken so that a displaced device looks again and meets the conflict.
  // The pending count is the queue length, so leased jobs are not in it.
  fiscalbridge::Status Register(const Context&, const auth::Principal* p, std::string_view driver,
                                const std::optional<fiscalbridge::DeviceStatus>& status) override {
    Caller(p);
    // One lower-case letter or digit, then up to 63 more characters that may also be dot,
    // underscore or hyphen: "epson.fp81" passes, while "Epson FP" fails on its capitals and its
    // space.
    if (!std::regex_match(std::string(driver), std::regex("^[a-z0-9][a-z0-9_.-]{0,63}$"))) {
      throw configerr::ValidationError(std::vector<configerr::FieldError>{{"driver", "codice driver non valido"}});
    }
    {
      // Held only for this block: WakeAll locks mu_ itself, and a std::mutex must not be locked
      // twice by one thread.
      std::lock_guard lock(mu_);
      active_ = p->DeviceID;
      driver_ = driver;
      status_ = status;
    }
    WakeAll();
    std::lock_guard lock(mu_);
    return {true, p->DeviceID, p->DeviceName, driver_, true, std::nullopt, status_,
            static_cast<std::int64_t>(queue_.size()), 0};
  }

  void Unregister(const Context&, const auth::Principal* p) override {
    Caller(p);
    {
      std::lock_guard lock(mu_);
      // Only the active device clears the registration; a withdrawal by another device changes
      // nothing but still wakes the polls.
      if (active_ == p->DeviceID) active_.clear();
    }
    WakeAll();
  }

  // Leases up to max jobs by moving them from the front of queue_ into leased_, so no later poll
  // gets them again. The route's first look and LongPoll both pass a wait of zero, which makes
  // this a single look that returns empty when nothing is queued.
  std::vector<fiscalbridge::Job> Poll(const Context& ctx, const auth::Principal* p, std::chrono::nanoseconds wait,
                                      int max) override {
    Caller(p);
    std::unique_lock lock(mu_);
    // Counted once the caller is accepted but before the active-bridge check, so polls that end in
    // a conflict count too.
    ++polls_;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // Checked again on each turn of the loop, because cv_ gives up the mutex while waiting and
      // the active device may change in that time.
      if (active_ != p->DeviceID) {
        throw errors::WithDetail(configerr::ErrConfigConflict, "il dispositivo non è il ponte fiscale attivo");
      }
      std::vector<fiscalbridge::Job> out;
      while (!queue_.empty() && static_cast<int>(out.size()) < max) {
        out.push_back(queue_.front());
        leased_[out.back().ID] = p->DeviceID;
        queue_.erase(queue_.begin());
      }
      // Returns with jobs, with a cancelled request, or empty at the time limit. If the wait ends
      // because a job came in, the loop goes round to lease it.
      if (!out.empty() || ctx.Done() || !cv_.wait_until(lock, until, [&] { return !queue_.empty(); })) return out;
    }
  }

  // Only a leased job can be reported: an unknown or still queued id is not found, and another
  // device's job is a conflict. The lease entry stays after a result, so a repeat overwrites the
  // stored result and other devices keep getting the conflict.
  void Submit(const Context&, const auth::Principal* p, std::string_view job_id,
              const fiscalbridge::Result& result) override {
    Caller(p);
    std::lock_guard lock(mu_);
    auto it = leased_.find(std::string(job_id));
    if (it == leased_.end()) throw store::ErrNotFound;
    if (it->second != p->DeviceID) {
      throw errors::WithDetail(configerr::ErrConfigConflict, "il lavoro fiscale non è più assegnato a questo dispositivo");
    }
    results_[std::string(job_id)] = result;
  }

  fiscalbridge::Watch WatchPolls(std::string_view establishment_id, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    const int id = ++next_watch_;
    watches_[id] = {std::string(establishment_id), std::move(fn)};
    // The handle carries no object, only a deleter: a shared_ptr built with a deleter runs it when
    // the last copy goes, even for a null pointer. Dropping the handle therefore removes the
    // watch. The deleter uses `this`, so the bridge must outlive its handles.
    return std::shared_ptr<void>(nullptr, [this, id](void*) {
      std::lock_guard lock(mu_);
      watches_.erase(id);
    });
  }

  std::chrono::nanoseconds Recheck() const override { return recheck_; }

  // Queues a job and wakes the polls of its establishment.
  void Enqueue(fiscalbridge::Job j, const std::string& establishment_id) {
    // The callbacks are copied under the lock and called after it is released. A callback may drop
    // the last reference to its poll, whose watch handle then locks mu_ to remove itself; under
    // the lock that would deadlock.
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(j));
      for (auto& [id, w] : watches_) {
        if (w.first == establishment_id) wake.push_back(w.second);
      }
    }
    // Wakes callers blocked inside Poll, whereas the callbacks wake the detached polls, which
    // block no thread here.
    cv_.notify_all();
    for (auto& fn : wake) fn();
  }

  // Tests use this count to see from outside whether a detached poll has begun waiting, and
  // whether it has cleaned up after itself.
  std::size_t Watches() {
    std::lock_guard lock(mu_);
    return watches_.size();
  }
  int Polls() {
    std::lock_guard lock(mu_);
    return polls_;
  }
  std::optional<fiscalbridge::DeviceStatus> LastStatus() {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::optional<fiscalbridge::Result> ResultOf(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = results_.find(id);
    if (it == results_.end()) return std::nullopt;
    return it->second;
  }

  std::chrono::nanoseconds recheck_ = 1h;  // wake-ups only, unless a test asks otherwise

 private:
  // Shared entry check: no principal is unauthenticated, and a principal without a device id is
  // forbidden. The methods that take a principal run it before they touch any state.
  static void Caller(const auth::Principal* p) {
    if (p == nullptr) throw auth::ErrUnauthenticated;
    if (p->DeviceID.empty()) throw errors::WithDetail(auth::ErrForbidden, "fiscal bridge operations need a device token");
  }

  // Unlike Enqueue, this calls the watches of all establishments, since a change of the active
  // bridge matters to any waiting poll. Callers must not hold mu_.
  void WakeAll() {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, w] : watches_) wake.push_back(w.second);
    }
    cv_.notify_all();
    for (auto& fn : wake) fn();
  }

  // Guards the fields below it. The recheck_ interval above is outside it, so a test must set that
  // before a poll starts.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string active_;
  std::string driver_;
  std::optional<fiscalbridge::DeviceStatus> status_;
  // Jobs not leased yet, oldest first.
  std::vector<fiscalbridge::Job> queue_;
  std::map<std::string, std::string> leased_;  // job id -> device id
  std::map<std::string, fiscalbridge::Result> results_;
  // Watch id to establishment id and callback; Enqueue selects by the establishment.
  std::map<int, std::pair<std::string, std::function<void()>>> watches_;
  int next_watch_ = 0;
  int polls_ = 0;
};

// One fixed expiry for the jobs built here. The fake does not compare it with a clock, so its
// leases do not run out.
const Instant kLease = *ParseRFC3339("2026-06-01T08:01:00Z");

// A first attempt with one line of 1 x 2500, paid in full in cash. BookingID is left empty so that
// a test can check that the API omits it, and the issue time 09:30+02:00 should come back as
// 07:30Z.
fiscalbridge::Job IssueJob(const std::string& id, const std::string& est) {
  fiscalbridge::Document d;
  d.EstablishmentID = est;
  d.PaymentID = "pay-1";
  d.Currency = "EUR";
  d.Total = 2500;
  d.IssuedAt = *ParseRFC3339("2026-06-01T09:30:00+02:00");
  d.IdempotencyKey = "idem-1";
  d.Lines = {{"Ombrellone", 1, 2500, 2500, 2200}};
  d.Payments = {{"cash", 2500}};
  return {id, "issue", 1, kLease, d, ""};
}

// Fixture with one paired device and a FakeBridge of its own for each test. The fake is created
// with the fixture, before SetUp, so Start can already pass it to the server; tests drive it
// directly through bridge_ while requests go over HTTP.
class Bridge : public testing::DeviceWorld {
 protected:
  void SetUp() override {
    DeviceWorld::SetUp();
    if (IsSkipped()) return;
    Start(std::nullopt, bridge_);
    token_ = PairedToken();
    auth_ = Bearer(token_);
  }

  testing::Answer Register(const std::string& body) {
    return Do("PUT", "/api/device/v1/fiscal-bridge", auth_ + "Content-Type: application/json\r\n", body);
  }

  // A server of the test's own, to watch its workers and its shutdown.
  std::unique_ptr<server::Server> OwnServer(int workers) {
    server::Options o;
    // Port 0 lets the system pick a free port; clients read the real one from Addr().
    o.Addr = "127.0.0.1:0";
    o.Workers = workers;
    // Shares bridge_ with the server behind Do, so a registration made there affects a poll that
    // waits here.
    auto srv = std::make_unique<server::Server>(o, httpserver::New(ServerDeps(bridge_)), nullptr);
    srv->Listen();
    srv->Start();
    return srv;
  }

  std::shared_ptr<FakeBridge> bridge_ = std::make_shared<FakeBridge>();
  std::string token_;
  std::string auth_;
};

TEST_P(Bridge, RegisterHandsTheStatusOverInUTC) {
  auto a = Register(R"({"driver":"epson.fp81","device_status":{"online":true,"message":"pronto",
                       "checked_at":"2026-06-01T10:00:00+02:00"}})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = Json::parse(a.body);
  EXPECT_EQ(j["registered"], true);
  EXPECT_EQ(j["driver"], "epson.fp81");
  // 10:00+02:00 must come out as 08:00Z, both in the answer and, below, in what the service was
  // given.
  EXPECT_EQ(j["device_status"]["checked_at"], "2026-06-01T08:00:00Z");
  EXPECT_EQ(j["pending_jobs"], 0);
  auto s = bridge_->LastStatus();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->CheckedAt, *ParseRFC3339("2026-06-01T08:00:00Z"));
  EXPECT_EQ(s->Message, "pronto");

  struct Case {
    const char* name;
    std::string body;
    std::string type;
    std::string detail;
  };
  // The oversized body has 70 x 1024 = 71680 filler bytes, above the limit of 65536, and is
  // otherwise valid JSON, so only its size can cause the refusal. An empty detail means that the
  // text is not compared.
  const Case cases[] = {
      {"bad driver", R"({"driver":"Epson FP"})", "validation_failed", ""},
      {"not JSON", R"({"driver":)", "bad_request", "JSON non valido o campi con formato errato."},
      {"bad instant", R"({"driver":"noop","device_status":{"online":true,"checked_at":"ieri"}})", "bad_request",
       "JSON non valido o campi con formato errato."},
      {"past 64 KiB", R"({"driver":"noop","x":")" + std::string(70u << 10, 'a') + "\"}", "bad_request",
       "Corpo della richiesta troppo grande."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Register(c.body);
    ASSERT_EQ(r.status, 400) << r.body;
    auto p = Json::parse(r.body);
    EXPECT_EQ(p["type"], c.type);
    if (!c.detail.empty()) {
      EXPECT_EQ(p["detail"], c.detail);
    }
  }
  EXPECT_EQ(Json::parse(Register(R"({"driver":"Epson FP"})").body)["errors"][0]["field"], "driver");

  EXPECT_EQ(Do("DELETE", "/api/device/v1/fiscal-bridge", auth_).status, 204);
  // After the withdrawal the same device is no longer the active bridge, so its poll is a conflict
  // and not an empty batch.
  auto gone = Do("GET", "/api/device/v1/fiscal-bridge/jobs?wait=0", auth_);
  EXPECT_EQ(gone.status, 409) << gone.body;
}

TEST_P(Bridge, PollParametersAreChecked) {
  ASSERT_EQ(Register(R"({"driver":"noop"})").status, 200);
  struct Case {
    std::string query;
    std::string field;
  };
  // Values just outside the accepted ranges, 0 to 25 for wait and 1 to 50 for max. In the last
  // case both are wrong, but the handler throws at the first, so a single error naming wait comes
  // back.
  const Case cases[] = {{"wait=26", "wait"}, {"wait=-1", "wait"}, {"max=0", "max"},
                        {"max=51", "max"},   {"wait=99&max=0", "wait"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = Do("GET", "/api/device/v1/fiscal-bridge/jobs?" + c.query, auth_);
    ASSERT_EQ(a.status, 400) << a.body;
    auto j = Json::parse(a.body);
    EXPECT_EQ(j["type"], "validation_failed");
    ASSERT_EQ(j["errors"].size(), 1u);
    EXPECT_EQ(j["errors"][0]["field"], c.field);
  }
  EXPECT_EQ(bridge_->Polls(), 0);  // refused before the service is asked
}

TEST_P(Bridge, PollWithoutWaitingAnswersAtOnce) {
  // Not the active bridge yet: a conflict, whatever the wait.
  auto early = Do("GET", "/api/device/v1/fiscal-bridge/jobs?wait=25", auth_);
  // The handler looks once before it detaches, so this conflict arrives at once and not after 25
  // seconds.
  ASSERT_EQ(early.status, 409) << early.body;
  EXPECT_NE(Json::parse(early.body)["detail"].get<std::string>().find("ponte fiscale attivo"), std::string::npos);
  ASSERT_EQ(Register(R"({"driver":"noop"})").status, 200);

  auto none = Do("GET", "/api/device/v1/fiscal-bridge/jobs?wait=0", auth_);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.Header("Cache-Control"), "no-store");
  // An empty batch still carries the jobs array, and the body ends in a newline.
  EXPECT_EQ(none.body, "{\"jobs\":[]}\n");

  bridge_->Enqueue(IssueJob("job-1", est_.ID()), est_.ID());
  bridge_->Enqueue({"job-2", "void", 2, kLease, std::nullopt, "0001-0042"}, est_.ID());
  bridge_->Enqueue({"job-3", "void", 1, kLease, std::nullopt, "0001-0043"}, est_.ID());
  // Three jobs are queued and max is 2, so the batch holds job-1 and job-2 in queue order and
  // job-3 stays behind. The 25 seconds are not used, as the first look already finds jobs.
  auto a = Do("GET", "/api/device/v1/fiscal-bridge/jobs?wait=25&max=2", auth_);
  ASSERT_EQ(a.status, 200) << a.body;
  auto jobs = Json::parse(a.body)["jobs"];
  ASSERT_EQ(jobs.size(), 2u) << a.body;
  const auto& issue = jobs[0];
  EXPECT_EQ(issue["kind"], "issue");
  EXPECT_EQ(issue["lease_expires_at"], "2026-06-01T08:01:00Z");
  EXPECT_FALSE(issue.contains("ref"));
  EXPECT_EQ(issue["document"]["issued_at"], "2026-06-01T07:30:00Z");
  EXPECT_EQ(issue["document"]["payment_id"], "pay-1");
  EXPECT_FALSE(issue["document"].contains("booking_id"));
  EXPECT_EQ(issue["document"]["lines"][0],
            (Json{{"description", "Ombrellone"}, {"quantity", 1}, {"unit_gross", 2500}, {"gross", 2500}, {"vat_rate_bp", 2200}}));
  EXPECT_EQ(issue["document"]["payments"][0], (Json{{"method", "cash"}, {"amount", 2500}}));
  // A void job carries the reference of the document and no document body, the reverse of the
  // issue job checked above.
  EXPECT_EQ(jobs[1]["ref"], "0001-0042");
  EXPECT_EQ(jobs[1]["attempt"], 2);
  EXPECT_FALSE(jobs[1].contains("document"));
}

TEST_P(Bridge, SubmitResults) {
  ASSERT_EQ(Register(R"({"driver":"noop"})").status, 200);
  bridge_->Enqueue(IssueJob("job-1", est_.ID()), est_.ID());
  // The poll is needed to lease job-1; without it the submission below would end in a 404.
  ASSERT_EQ(Do("GET", "/api/device/v1/fiscal-bridge/jobs?wait=0", auth_).status, 200);
  const std::string headers = auth_ + "Content-Type: application/json\r\n";
  const std::string path = "/api/device/v1/fiscal-bridge/jobs/";
  const std::string job = "/result";

  auto ok = Do("POST", path + "job-1" + job, headers,
               R"({"outcome":"succeeded","number":"0001-0044","issued_at":"2026-06-01T11:00:00+02:00",
                   "raw":{"b": [1, 2], "a": "x"}})");
  ASSERT_EQ(ok.status, 204) << ok.body;
  auto r = bridge_->ResultOf("job-1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Outcome, "succeeded");
  EXPECT_EQ(r->Number, "0001-0044");
  EXPECT_EQ(r->IssuedAt, *ParseRFC3339("2026-06-01T09:00:00Z"));
  // Compared as parsed JSON, because the raw object is written out anew on its way to the service
  // and need not keep its spacing.
  EXPECT_EQ(Json::parse(r->Raw), (Json{{"a", "x"}, {"b", {1, 2}}}));
  // Fields left out of the body reach the service as false and as an empty string.
  EXPECT_FALSE(r->Retryable);
  EXPECT_EQ(r->Ref, "");

  struct Case {
    const char* name;
    std::string job_id;
    std::string body;
    int status;
    std::string detail;
  };
  const std::string invalid = "JSON non valido o campi con formato errato.";
  // The 400 cases fail while the body is read, so they do not reach Submit. An array or a string
  // is refused as raw, and 2026-13-01 has no month 13. The unknown job does reach the service,
  // which answers not found.
  const Case cases[] = {
      {"raw array", "job-1", R"({"outcome":"failed","raw":[1]})", 400, invalid},
      {"raw text", "job-1", R"({"outcome":"failed","raw":"x"})", 400, invalid},
      {"bad instant", "job-1", R"({"outcome":"succeeded","issued_at":"2026-13-01"})", 400, invalid},
      {"past 64 KiB", "job-1", R"({"outcome":"failed","error":")" + std::string(70u << 10, 'e') + "\"}", 400,
       "Corpo della richiesta troppo grande."},
      {"unknown job", "job-9", R"({"outcome":"failed"})", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Do("POST", path + c.job_id + job, headers, c.body);
    ASSERT_EQ(a.status, c.status) << a.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(Json::parse(a.body)["detail"], c.detail);
    }
  }

  // A job leased to another device is not this one's to report.
  auto other = Bearer(PairedToken());
  // job-1 was reported above but is still recorded as leased to the first device, so this is a
  // conflict and not a 404.
  auto foreign = Do("POST", path + "job-1" + job, other + "Content-Type: application/json\r\n", R"({"outcome":"failed"})");
  EXPECT_EQ(foreign.status, 409) << foreign.body;
}

TEST_P(Bridge, WithoutAServiceEveryRouteIsNotImplemented) {
  Start();  // no bridge service
  const std::string headers = auth_ + "Content-Type: application/json\r\n";
  // The body is broken JSON and wait=99 is out of range, so a 501 on each route shows that the
  // missing service is noticed before the body or the parameters are looked at.
  const std::pair<const char*, const char*> routes[] = {
      {"PUT", "/api/device/v1/fiscal-bridge"},
      {"DELETE", "/api/device/v1/fiscal-bridge"},
      {"GET", "/api/device/v1/fiscal-bridge/jobs?wait=99"},
      {"POST", "/api/device/v1/fiscal-bridge/jobs/job-1/result"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(path);
    auto a = Do(method, path, headers, "{not json");
    EXPECT_EQ(a.status, 501) << a.body;
    EXPECT_EQ(Json::parse(a.body)["type"], "not_implemented");
  }
}

// Until the wait began the poll's watch is not there; the guard only keeps a broken poll from
// holding the test for ever.
void AwaitWatch(FakeBridge& bridge) {
  // At least 20 seconds in 1 ms steps before giving up.
  for (int i = 0; i < 20000 && bridge.Watches() == 0; ++i) std::this_thread::sleep_for(1ms);
  // Exactly one, so a watch left over from an earlier poll would also fail here. ASSERT returns
  // only from this helper, not from the test that called it.
  ASSERT_EQ(bridge.Watches(), 1u);
}

// A waiting poll holds no worker: with a single one, other requests are answered meanwhile, and
// an enqueued job ends the wait at once.
TEST_P(Bridge, LongPollWaitsWithoutAWorkerAndWakesOnAJob) {
  ASSERT_EQ(Register(R"({"driver":"noop"})").status, 200);
  auto srv_ptr = OwnServer(1);
  auto& srv = *srv_ptr;
  {
    server::testing::Client poll(srv.Addr());
    poll.Request("GET", "/api/device/v1/fiscal-bridge/jobs?wait=25", auth_);
    // Enqueuing before the watch exists could let the first look answer the poll, and the wake-up
    // would go untested.
    AwaitWatch(*bridge_);

    server::testing::Client other(srv.Addr());
    other.Request("GET", "/api/device/v1/self", auth_);
    EXPECT_NE(other.ReadAnswer().find("\"current\":true"), std::string::npos);

    bridge_->Enqueue(IssueJob("job-7", est_.ID()), est_.ID());
    auto head = poll.ReadHead();
    ASSERT_NE(head.find(" 200 "), std::string::npos) << head;
    // The handler sets this header before it detaches, and it must survive in the held head that
    // is sent with the jobs.
    EXPECT_NE(head.find("no-store"), std::string::npos) << head;
    std::string body;
    ASSERT_TRUE(poll.ReadUntil(body, "\"id\":\"job-7\"")) << body;
    EXPECT_TRUE(poll.ReadToEnd(body));
  }
  srv.Shutdown(WithTimeout(Context::Background(), 10s).first);
  // A finished poll has to drop its watch; one left behind would keep its callback in the bridge.
  EXPECT_EQ(bridge_->Watches(), 0u);
}

// The recheck finds jobs that came without a wake-up; shutdown ends a waiting poll at once.
TEST_P(Bridge, LongPollRechecksAndEndsAtShutdown) {
  ASSERT_EQ(Register(R"({"driver":"noop"})").status, 200);
  // Set before the server starts, since the field has no lock. LongPoll waits at least 1 ms
  // between looks, so this is the shortest interval it uses.
  bridge_->recheck_ = 1ms;
  auto srv_ptr = OwnServer(4);
  auto& srv = *srv_ptr;
  server::testing::Client poll(srv.Addr());
  poll.Request("GET", "/api/device/v1/fiscal-bridge/jobs?wait=25", auth_);
  AwaitWatch(*bridge_);
  // It looks again by itself (the guard only keeps a broken recheck from spinning for ever).
  const int before = bridge_->Polls();
  // Nothing is enqueued, so no wake-up arrives. LongPoll looks once more right after setting its
  // watch, which may be one of the three; the others must come from the recheck timer.
  for (int i = 0; i < 20000 && bridge_->Polls() < before + 3; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(bridge_->Polls(), before + 3);

  // Generous: a poll that kept the server waiting would hold it here for its 25 s and more,
  // until the deadline of the shutdown cut it off.
  auto done = std::async(std::launch::async, [&] { srv.Shutdown(WithTimeout(Context::Background(), 60s).first); });
  // The 20 seconds are shorter than the poll's wait of 25, so a shutdown that sat out the full
  // wait would fail here.
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  std::string rest = poll.ReadHead();
  EXPECT_NE(rest.find(" 200 "), std::string::npos) << rest;
  poll.ReadToEnd(rest);
  // The key "jobs" itself contains "job", so this also rules out an empty batch: the poll was cut
  // short, not answered.
  EXPECT_EQ(rest.find("job"), std::string::npos) << rest;
  EXPECT_EQ(bridge_->Watches(), 0u);
}

// A bridge replaced by another device, or withdrawn, while its poll waits: the wake-up ends the
// poll at once (nothing else would before the client's read time-out) with the conflict.
TEST_P(Bridge, LongPollIsToldWhenItsBridgeIsReplacedOrWithdrawn) {
  auto srv_ptr = OwnServer(4);
  auto& srv = *srv_ptr;
  const std::string other = Bearer(PairedToken());
  // Both changes go through Do, to the other server, while the poll waits on srv; they meet in the
  // shared bridge_.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"replaced",
       [&] {
         ASSERT_EQ(Do("PUT", "/api/device/v1/fiscal-bridge", other + "Content-Type: application/json\r\n",
                      R"({"driver":"noop"})").status, 200);
       }},
      {"withdrawn", [&] { ASSERT_EQ(Do("DELETE", "/api/device/v1/fiscal-bridge", auth_).status, 204); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // Registers the first device again in each round, because the "replaced" case leaves the other
    // device as the active bridge.
    ASSERT_EQ(Register(R"({"driver":"noop"})").status, 200);
    server::testing::Client poll(srv.Addr());
    poll.Request("GET", "/api/device/v1/fiscal-bridge/jobs?wait=25", auth_);
    AwaitWatch(*bridge_);
    change();
    auto head = poll.ReadHead();
    ASSERT_NE(head.find(" 409 "), std::string::npos) << head;
    // The handler had already set application/json for a batch, so this checks that the failed
    // look replaced the headers along with the status.
    EXPECT_NE(server::testing::Client::Lower(head).find("application/problem+json"), std::string::npos) << head;
    std::string body;
    ASSERT_TRUE(poll.ReadToEnd(body));
    auto p = Json::parse(body);
    EXPECT_EQ(p["status"], 409);
    EXPECT_EQ(p["detail"], "config: conflict: il dispositivo non è il ponte fiscale attivo");
    // The next round's AwaitWatch must not mistake this poll's watch for the new one, so the loop
    // waits until it is gone.
    for (int i = 0; i < 20000 && bridge_->Watches() > 0; ++i) std::this_thread::sleep_for(1ms);
  }
  srv.Shutdown(WithTimeout(Context::Background(), 10s).first);
}

// The bridge's own state is in memory, but the fixture around it still runs once per dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, Bridge, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::device
