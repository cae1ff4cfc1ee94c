// The agent against a scripted transport (requests, back-off, job handling) and, over loopback
// HTTP, against the device routes of a whole server with a paired device token.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "domain/fiscal/service.h"
#include "domain/fiscalbridge/driver.h"
#include "domain/fiscalbridge/service.h"
#include "fiscalagent/agent.h"
#include "http/device/testing.h"
#include "store/errors.h"
#include "store/fiscal_documents.h"
#include "store/ids.h"
#include "store/payments.h"

namespace velmora::fiscalagent {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Carries Retryable beside errors::Error. That marks the failure as one to try again: the result
// is posted with "retryable": true and isn't stored, while a plain errors::Error ends as a stored,
// final failure.
struct RetryLater : errors::Error, Retryable {
  RetryLater() : errors::Error("stampante occupata") {}
  bool IsRetryable() const noexcept override { return true; }
};

// A local driver whose answer is chosen per idempotency key; counts its calls.
class ScriptedDriver final : public ext::FiscalDriver {
 public:
  // Final throws an errors::Error, Throw a std::logic_error from outside that family. The agent
  // has to survive both, and it puts its own prefix before the text of the second.
  enum class Mode { Number, Retryable, Final, Throw, Hang };
  struct Script {
    Mode mode = Mode::Number;
    std::string number;
    std::string raw;
    std::function<void()> after;  // runs once the driver has answered
  };

  std::string Code() const override { return "ext.scripted"; }

  // The script is copied under the lock and played after it is released, because Hang sleeps and
  // `after` runs test code. The lock is needed since some tests read the counters while the agent
  // runs on another thread.
  ext::FiscalDocumentResult Issue(const Context& ctx, const ext::FiscalDocumentRequest& req) override {
    Script s;
    {
      std::lock_guard lock(mu_);
      ++issues_[req.IdempotencyKey];
      // A key without a script keeps the default one: Number mode, so a success, with an empty
      // number.
      if (auto it = scripts_.find(req.IdempotencyKey); it != scripts_.end()) s = it->second;
      remaining_ = ctx.Remaining();
    }
    // The destructor runs `after` once the return value is built or the exception is on its way,
    // so a test can end the agent's context at the moment the document is printed but the agent
    // has not yet seen the answer. It refers to s.after, so it must be declared after s.
    struct After {
      std::function<void()>& f;
      ~After() {
        if (f) f();
      }
    } after{s.after};
    switch (s.mode) {
      case Mode::Number:
        return {"r-" + req.IdempotencyKey, s.number, *ParseRFC3339("2026-07-01T08:00:00Z"), s.raw};
      case Mode::Retryable:
        throw RetryLater();
      case Mode::Final:
        throw errors::Error("carta inceppata");
      case Mode::Throw:
        throw std::logic_error("indice fuori intervallo");
      // The full 45 s are not waited: after 50 ms the same kind of error is thrown as if they had
      // run out. If the context ends first, its own error is passed on instead.
      case Mode::Hang:
        // Stands for a printer that never answers: the call's 45 s run out.
        if (!ctx.SleepFor(50ms)) std::rethrow_exception(ctx.Err());
        throw errors::Prefix("ext.scripted", std::make_exception_ptr(ErrDeadlineExceeded));
    }
    return {};
  }

  // The 2020 time differs from the fake clock on purpose. The registration is expected to carry
  // 2026-07-01T08:00:00Z as checked_at, which shows that the agent puts in its own time and not
  // the driver's.
  ext::DeviceStatus Status(const Context&) override { return {true, "pronta", *ParseRFC3339("2020-01-01T00:00:00Z")}; }

  void Void(const Context&, const std::string& ref) override {
    std::lock_guard lock(mu_);
    voids_.push_back(ref);
  }

  void Set(const std::string& key, Script s) {
    std::lock_guard lock(mu_);
    scripts_[key] = std::move(s);
  }
  // A key that was never issued gives 0. The lookup also adds it to the map with that 0, which
  // leaves the sum in AllIssues unchanged.
  int Issues(const std::string& key) {
    std::lock_guard lock(mu_);
    return issues_[key];
  }
  int AllIssues() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [k, v] : issues_) n += v;
    return n;
  }
  std::vector<std::string> Voids() {
    std::lock_guard lock(mu_);
    return voids_;
  }
  // What the context had left at the latest Issue call, before the script was played; empty before
  // the first call or when that context had no deadline.
  std::optional<Context::Clock::duration> Remaining() {
    std::lock_guard lock(mu_);
    return remaining_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, int> issues_;
  std::vector<std::string> voids_;
  std::optional<Context::Clock::duration> remaining_;
};

// Answers each request through a function of the test's; records them.
class ScriptedTransport final : public HTTPTransport {
 public:
  // Must be set before the agent runs, since calling an empty std::function throws. Neither it nor
  // the list of requests has a lock, so both suit tests that run the agent on their own thread, as
  // RunAgent does.
  std::function<HTTPAnswer(const HTTPRequest&)> answer;
  std::vector<HTTPRequest> requests;

  // The request is recorded before it is answered, so `requests` already holds the current one
  // when the answer function looks at it. If the context check throws, the request is neither
  // recorded nor answered.
  HTTPAnswer Do(const Context& ctx, const HTTPRequest& req) override {
    ctx.Check();
    requests.push_back(req);
    return answer(req);
  }
  std::vector<HTTPRequest> Of(const std::string& method) const {
    std::vector<HTTPRequest> out;
    for (const auto& r : requests) {
      if (r.Method == method) out.push_back(r);
    }
    return out;
  }
};

// The name is compared exactly, case included. A missing header and an empty one both give "",
// which is how the poll's lack of a Content-Type is checked.
std::string Header(const HTTPRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.Headers) {
    if (k == name) return v;
  }
  return "";
}

// An empty detail leaves the key out of the body instead of sending an empty string, so both
// shapes of a problem answer can be scripted.
HTTPAnswer Problem(int status, const std::string& type, const std::string& detail = "") {
  Json j{{"type", type}};
  if (!detail.empty()) j["detail"] = detail;
  return {status, j.dump(), false};
}

// The idempotency key is separate from the job id because it names the stored result: key k1 is
// kept as "issue:k1" whatever job brings it. The amounts agree, with 1 x 2500 on the line, 2500 in
// total and 2500 in cash, and issued_at is 08:00 UTC written with a +02:00 offset.
Json IssueJob(const std::string& id, const std::string& key) {
  return {{"id", id},
          {"kind", "issue"},
          {"attempt", 1},
          {"lease_expires_at", "2026-07-01T08:01:00Z"},
          {"document",
           {{"establishment_id", "e1"},
            {"payment_id", "p-" + id},
            {"currency", "EUR"},
            {"total", 2500},
            {"issued_at", "2026-07-01T10:00:00+02:00"},
            {"idempotency_key", key},
            {"lines", {{{"description", "Ombrellone"}, {"quantity", 1}, {"unit_gross", 2500}, {"gross", 2500}, {"vat_rate_bp", 2200}}}},
            {"payments", {{{"method", "cash"}, {"amount", 2500}}}}}}};
}

class AgentTest : public ::testing::Test {
 protected:
  // Runs the agent until the transport cancels it; answers what Run threw.
  std::exception_ptr RunAgent(AgentDeps deps) {
    // The transport, clock, token and sleep of the fixture replace whatever the test gave, while
    // Driver, Results and BaseURL are filled in only when left empty.
    deps.HTTPClient = transport_;
    if (!deps.Driver) deps.Driver = driver_;
    if (!deps.Results) deps.Results = results_;
    deps.Clock = clock_;
    if (deps.BaseURL.empty()) deps.BaseURL = "http://instance:8443";
    deps.Token = "tok-secret";
    // Records the wait instead of waiting, so back-off is checked exactly and takes no time. The
    // fake clock isn't moved by it. The 51st wait cancels the context, which keeps an agent that
    // never stops retrying from hanging the test.
    deps.Sleep = [this](const Context& ctx, std::chrono::nanoseconds d) {
      sleeps_.push_back(d);
      if (sleeps_.size() > 50) cancel_();
      return !ctx.Done();
    };
    // Kept in the fixture before Run starts, so that an answer function can read the agent's state
    // in the middle of a run and the test can read it afterwards.
    agent_ = std::make_unique<Agent>(deps);
    try {
      agent_->Run(ctx_);
    } catch (...) {
      return std::current_exception();
    }
    // A null pointer means that Run returned normally, so EXPECT_FALSE(RunAgent(...)) checks that
    // a cancelled context ends Run without an exception.
    return nullptr;
  }

  std::vector<Json> Submitted() const {
    std::vector<Json> out;
    for (const auto& r : transport_->Of("POST")) out.push_back(Json::parse(r.Body));
    return out;
  }

  // Tests that loop over cases call this again for each one, because a context stays cancelled and
  // the next Run would end before doing its work.
  void SetUp() override { std::tie(ctx_, cancel_) = WithCancel(Context::Background()); }

  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::shared_ptr<ScriptedTransport> transport_ = std::make_shared<ScriptedTransport>();
  std::shared_ptr<ScriptedDriver> driver_ = std::make_shared<ScriptedDriver>();
  std::shared_ptr<MemoryResults> results_ = std::make_shared<MemoryResults>();
  // Stands still unless a test advances it, so times taken from it can be compared exactly.
  std::shared_ptr<clock::FakeClock> clock_ = std::make_shared<clock::FakeClock>(*ParseRFC3339("2026-07-01T08:00:00Z"));
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(AgentTest, RequestsFollowTheDeviceRoutes) {
  struct Case {
    int poll_wait;
    std::string base;
    int wait;
  };
  // A poll wait of 0 or 30 lies outside 1 to 25 and becomes 25, while 10 is kept. The base address
  // comes with and without its trailing slash and must give the same URLs.
  const Case cases[] = {{0, "http://instance:8443", 25}, {30, "http://instance:8443/", 25}, {10, "http://instance:8443/", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.poll_wait);
    transport_->requests.clear();
    SetUp();
    transport_->answer = [&](const HTTPRequest& r) -> HTTPAnswer {
      // Cancelling inside the first poll ends the run after one registration and one poll, the two
      // requests expected below.
      if (r.Method == "GET") cancel_();
      return {200, R"({"jobs":[]})", false};
    };
    AgentDeps d;
    d.BaseURL = c.base;
    d.PollWait = c.poll_wait;
    d.UserAgent = "velmora-desktop/1.2.3";
    EXPECT_FALSE(RunAgent(d));
    ASSERT_EQ(transport_->requests.size(), 2u);
    const auto& reg = transport_->requests[0];
    EXPECT_EQ(reg.Method, "PUT");
    EXPECT_EQ(reg.URL, "http://instance:8443/api/device/v1/fiscal-bridge");
    EXPECT_EQ(reg.Timeout, 20s);
    EXPECT_EQ(Header(reg, "Authorization"), "Bearer tok-secret");
    EXPECT_EQ(Header(reg, "Content-Type"), "application/json");
    EXPECT_EQ(Header(reg, "Accept"), "application/json");
    EXPECT_EQ(Header(reg, "User-Agent"), "velmora-desktop/1.2.3");
    auto body = Json::parse(reg.Body);
    EXPECT_EQ(body["driver"], "ext.scripted");
    EXPECT_EQ(body["device_status"],
              (Json{{"online", true}, {"message", "pronta"}, {"checked_at", "2026-07-01T08:00:00Z"}}));
    const auto& poll = transport_->requests[1];
    EXPECT_EQ(poll.URL, "http://instance:8443/api/device/v1/fiscal-bridge/jobs?max=10&wait=" + std::to_string(c.wait));
    // The request may last 15 s longer than the wait asked of the instance, so an empty long poll
    // is answered before the client gives up: 25 gives 40 s and 10 gives 25 s.
    EXPECT_EQ(poll.Timeout, std::chrono::seconds(c.wait + 15));
    EXPECT_EQ(Header(poll, "Content-Type"), "");
  }
}

TEST_F(AgentTest, RefusedTokenEndsRunAtOnce) {
  // The body is long and isn't JSON, so the status alone has to decide. The first registration
  // gets this answer, and Run must throw without a poll, a retry or a wait.
  transport_->answer = [](const HTTPRequest&) { return HTTPAnswer{401, std::string(10000, 'x'), false}; };
  auto e = RunAgent({});
  ASSERT_TRUE(e);
  EXPECT_TRUE(errors::Is(e, ErrDeviceTokenRefused));
  EXPECT_EQ(transport_->requests.size(), 1u);
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(AgentTest, FailuresBackOffAndA409RegistersAgain) {
  // Polls: three failures, a success, a failure, a 409, then (after registering) two successes.
  std::vector<HTTPAnswer> polls = {Problem(500, "internal", "guasto"), {502, "<html>", false}, Problem(503, "busy"),
                                   {200, R"({"jobs":[]})", false},     Problem(500, "internal"),
                                   Problem(409, "conflict", "il dispositivo non è il ponte fiscale attivo"),
                                   {200, R"({"jobs":[]})", false}, {200, R"({"jobs":[]})", false}};
  std::size_t next = 0;
  std::vector<AgentState> seen;
  transport_->answer = [&](const HTTPRequest& r) -> HTTPAnswer {
    if (r.Method == "PUT") return {200, "{}", false};
    // Taken before the answer is given, so seen[n] is the state that poll n - 1 left behind:
    // seen[1] follows the 500 and seen[2] the 502.
    if (agent_) seen.push_back(agent_->State());
    // Cancels while handing out the last scripted answer; one more poll would index past the end
    // of `polls`.
    if (next + 1 == polls.size()) cancel_();
    return polls[next++];
  };
  EXPECT_FALSE(RunAgent({}));
  // The first three failures wait 1, 2 and 4 s. The good poll starts the row again, so the next
  // 500 waits 1 s and the 409, which counts as a failure too, waits 2 s. The last two polls add no
  // wait.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 1s, 2s}));
  ASSERT_EQ(transport_->requests.size(), 10u);
  EXPECT_EQ(transport_->requests[6].Method, "GET");  // the 409
  EXPECT_EQ(transport_->requests[7].Method, "PUT");  // registers before polling again
  EXPECT_EQ(transport_->Of("PUT").size(), 2u);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_FALSE(seen[1].Connected);
  EXPECT_EQ(seen[1].LastError, "instance answered 500 internal: guasto");
  // The 502 came with HTML, so there is no type or detail to add and the message ends at the
  // status.
  EXPECT_EQ(seen[2].LastError, "instance answered 502");
  EXPECT_TRUE(agent_->State().Connected);
  EXPECT_EQ(agent_->State().LastError, "");
  EXPECT_EQ(agent_->State().LastPollAt, clock_->Now());
}

TEST_F(AgentTest, RegistersAgainAfterTwoMinutes) {
  int polls = 0;
  transport_->answer = [&](const HTTPRequest& r) -> HTTPAnswer {
    if (r.Method == "GET") {
      // Each poll takes 70 s on the fake clock. After two of them 140 s have passed since the
      // registration, more than two minutes, so the agent registers before the third. The fourth
      // poll reaches 140 s again but cancels, so no third PUT follows.
      clock_->Advance(70s);
      if (++polls == 4) cancel_();
    }
    return {200, R"({"jobs":[]})", false};
  };
  EXPECT_FALSE(RunAgent({}));
  std::vector<std::string> methods;
  for (const auto& r : transport_->requests) methods.push_back(r.Method);
  EXPECT_EQ(methods, (std::vector<std::string>{"PUT", "GET", "GET", "PUT", "GET", "GET"}));
}

TEST_F(AgentTest, JobsAreRunStoredAndPosted) {
  // Raw data is posted only if it is a JSON object of acceptable size. This one passes despite the
  // leading spaces, the array of k-array is left out, and so are the roughly 20,000 characters of
  // k-big. The result itself succeeds in all three cases.
  driver_->Set("k-num", {ScriptedDriver::Mode::Number, "0001", R"(  {"printer":"ok"})", nullptr});
  driver_->Set("k-array", {ScriptedDriver::Mode::Number, "0002", "[1,2]", nullptr});
  driver_->Set("k-big", {ScriptedDriver::Mode::Number, "0003", R"({"x":")" + std::string(20000, 'a') + "\"}", nullptr});
  driver_->Set("k-retry", {ScriptedDriver::Mode::Retryable, "", "", nullptr});
  driver_->Set("k-final", {ScriptedDriver::Mode::Final, "", "", nullptr});
  driver_->Set("k-throw", {ScriptedDriver::Mode::Throw, "", "", nullptr});
  driver_->Set("k-hang", {ScriptedDriver::Mode::Hang, "", "", nullptr});
  // A result from an earlier run, without issue time or raw data. Job j8 must post just these
  // fields, with no time made up for it, and the driver must not be called.
  fiscalbridge::Result stored;
  stored.Outcome = "succeeded";
  stored.Ref = "r-earlier";
  stored.Number = "0099";
  results_->Put("issue:k-stored", stored);

  // One batch with every kind of outcome: the scripted issues, a void without a reference, a valid
  // void, an unknown kind and an issue without a document. The id "j/11" holds a slash to check
  // the escaping. The scripted instance hands out twelve jobs although the poll asks for ten, and
  // the agent works through them all.
  Json jobs = Json::array({IssueJob("j1", "k-num"), IssueJob("j2", "k-array"), IssueJob("j3", "k-big"),
                           IssueJob("j4", "k-retry"), IssueJob("j5", "k-final"), IssueJob("j6", "k-throw"),
                           IssueJob("j7", "k-hang"), IssueJob("j8", "k-stored"),
                           {{"id", "j9"}, {"kind", "void"}, {"attempt", 1}, {"lease_expires_at", "2026-07-01T08:01:00Z"}},
                           {{"id", "j10"}, {"kind", "void"}, {"ref", "r-old"}, {"attempt", 1},
                            {"lease_expires_at", "2026-07-01T08:01:00Z"}},
                           {{"id", "j/11"}, {"kind", "reprint"}, {"attempt", 1}, {"lease_expires_at", "2026-07-01T08:01:00Z"}},
                           {{"id", "j12"}, {"kind", "issue"}, {"attempt", 1}, {"lease_expires_at", "2026-07-01T08:01:00Z"}}});
  // The second poll comes after the batch is finished, so cancelling there cuts off none of the
  // posts.
  bool served = false;
  transport_->answer = [&](const HTTPRequest& r) -> HTTPAnswer {
    if (r.Method == "GET") {
      if (served) {
        cancel_();
        return {200, R"({"jobs":[]})", false};
      }
      served = true;
      return {200, Json{{"jobs", jobs}}.dump(), false};
    }
    return {r.Method == "POST" ? 204 : 200, "", false};
  };
  EXPECT_FALSE(RunAgent({}));

  auto posts = transport_->Of("POST");
  ASSERT_EQ(posts.size(), 12u);
  std::map<std::string, Json> by_path;
  // The key is what follows "/jobs/", six characters long. An id's own slash has to arrive as %2F,
  // otherwise "j/11" would be split into two path segments.
  for (const auto& p : posts) by_path[p.URL.substr(p.URL.find("/jobs/") + 6)] = Json::parse(p.Body);
  const Json issued_at = "2026-07-01T08:00:00Z";
  EXPECT_EQ(by_path["j1/result"], (Json{{"outcome", "succeeded"}, {"issued_at", issued_at}, {"ref", "r-k-num"},
                                       {"number", "0001"}, {"raw", {{"printer", "ok"}}}}));
  EXPECT_FALSE(by_path["j2/result"].contains("raw"));
  EXPECT_EQ(by_path["j2/result"]["number"], "0002");
  EXPECT_FALSE(by_path["j3/result"].contains("raw"));
  EXPECT_EQ(by_path["j4/result"], (Json{{"outcome", "failed"}, {"error", "stampante occupata"}, {"retryable", true}}));
  // Compared as a whole object, so this also checks that "retryable" is left out, not sent as
  // false, for a final failure.
  EXPECT_EQ(by_path["j5/result"], (Json{{"outcome", "failed"}, {"error", "carta inceppata"}}));
  EXPECT_EQ(by_path["j6/result"],
            (Json{{"outcome", "failed"}, {"error", "errore interno del driver fiscale: indice fuori intervallo"}}));
  EXPECT_EQ(by_path["j7/result"]["retryable"], true);
  EXPECT_EQ(by_path["j8/result"], (Json{{"outcome", "succeeded"}, {"ref", "r-earlier"}, {"number", "0099"}}));
  EXPECT_EQ(by_path["j9/result"], (Json{{"outcome", "failed"}, {"error", "annullo senza riferimento"}}));
  EXPECT_EQ(by_path["j10/result"], (Json{{"outcome", "succeeded"}, {"ref", "r-old"}}));
  EXPECT_EQ(by_path["j%2F11/result"], (Json{{"outcome", "failed"}, {"error", "tipo di lavoro sconosciuto: reprint"}}));
  EXPECT_EQ(by_path["j12/result"], (Json{{"outcome", "failed"}, {"error", "lavoro senza documento"}}));

  EXPECT_EQ(driver_->Issues("k-stored"), 0);
  EXPECT_EQ(driver_->Voids(), std::vector<std::string>{"r-old"});
  // The jobs after j7 don't reach Issue: j8 is answered from the store, j9 to j11 aren't issues
  // and j12 has no document. The lower bound allows a second for the time between setting the
  // deadline and reading it.
  auto left = driver_->Remaining();  // of the last driver call, the hanging one
  ASSERT_TRUE(left);
  EXPECT_GT(*left, 44s);
  EXPECT_LE(*left, 45s);
  // Final results are stored, retryable ones are not.
  EXPECT_EQ(results_->Get("issue:k-num")->Number, "0001");
  EXPECT_TRUE(results_->Get("issue:k-final"));
  EXPECT_TRUE(results_->Get("issue:k-throw"));
  // Storing a retryable failure would make the next delivery of the same document post the old
  // failure instead of trying the printer again.
  EXPECT_FALSE(results_->Get("issue:k-retry"));
  EXPECT_FALSE(results_->Get("issue:k-hang"));
  EXPECT_TRUE(results_->Get("void:r-old"));
  // A void without a reference has nothing to be named by, so its key falls back to the job id.
  EXPECT_TRUE(results_->Get("job:j9"));
  // Counts the posts the instance accepted, so failed outcomes and the stored result of j8 are
  // included.
  EXPECT_EQ(agent_->State().Processed, 12);
}

TEST_F(AgentTest, PostingGivesUp) {
  struct Case {
    const char* name;
    HTTPAnswer answer;
    std::vector<std::chrono::nanoseconds> sleeps;
  };
  // A 503 is posted five times with a wait after each, the last one included; the waits double and
  // stop at 10 s where 16 would follow. A 409, 404 or 400 won't change by asking again, so there
  // is one post and no wait.
  const Case cases[] = {
      {"503 five times", Problem(503, "unavailable"), {1s, 2s, 4s, 8s, 10s}},
      {"409", Problem(409, "conflict"), {}},
      {"404", Problem(404, "not_found"), {}},
      {"400", Problem(400, "validation_failed"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the context, requests and waits start afresh. The result store is kept, so the driver
    // prints k1 in the first case and the later cases post the stored result.
    SetUp();
    transport_->requests.clear();
    sleeps_.clear();
    bool served = false;
    transport_->answer = [&](const HTTPRequest& r) -> HTTPAnswer {
      if (r.Method == "POST") return c.answer;
      if (r.Method == "GET") {
        if (served) cancel_();
        auto body = served ? R"({"jobs":[]})" : Json{{"jobs", {IssueJob("j1", "k1")}}}.dump();
        served = true;
        return {200, body, false};
      }
      return {200, "", false};
    };
    EXPECT_FALSE(RunAgent({}));
    EXPECT_EQ(transport_->Of("POST").size(), c.sleeps.empty() ? 1u : 5u);
    EXPECT_EQ(sleeps_, c.sleeps);
    EXPECT_EQ(agent_->State().Processed, 0);
    EXPECT_TRUE(results_->Get("issue:k1"));  // it stays stored
  }
}

// The device routes of a whole server over loopback, on a bridge kept in memory: jobs queued by
// the test, leased to the device that polls, results kept.
class QueueBridge final : public fiscalbridge::Bridge {
 public:
  fiscalbridge::Status Register(const Context&, const auth::Principal* p, std::string_view driver,
                                const std::optional<fiscalbridge::DeviceStatus>&) override {
    Caller(p);
    {
      std::lock_guard lock(mu_);
      // The device that registered last is the active one. Another device that polls after this
      // gets a conflict until it registers again.
      active_ = p->DeviceID;
      driver_ = driver;
    }
    Wake();
    return {true, p->DeviceID, p->DeviceName, std::string(driver), true, std::nullopt, std::nullopt, 0, 0};
  }
  void Unregister(const Context&, const auth::Principal* p) override { Caller(p); }
  // Returns at once whatever wait is asked for, with an empty list when nothing is queued; a
  // caller that wants to wait has WatchPolls and Recheck. Jobs leave in the order they were queued
  // and stay leased until Submit or ExpireLeases.
  std::vector<fiscalbridge::Job> Poll(const Context&, const auth::Principal* p, std::chrono::nanoseconds, int max) override {
    Caller(p);
    std::lock_guard lock(mu_);
    if (active_ != p->DeviceID) throw store::ErrConflict;
    std::vector<fiscalbridge::Job> out;
    while (!queue_.empty() && static_cast<int>(out.size()) < max) {
      out.push_back(queue_.front());
      leased_[out.back().ID] = out.back();
      queue_.erase(queue_.begin());
    }
    return out;
  }
  void Submit(const Context&, const auth::Principal* p, std::string_view job_id, const fiscalbridge::Result& r) override {
    Caller(p);
    std::lock_guard lock(mu_);
    // A result is taken only for a job that is leased now, so posting the same one twice gives
    // "not found" the second time. A job that was queued and leased again may replace its earlier
    // result.
    if (!leased_.erase(std::string(job_id))) throw store::ErrNotFound;
    results_[std::string(job_id)] = r;
  }
  fiscalbridge::Watch WatchPolls(std::string_view, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    const int id = ++next_;
    watches_[id] = std::move(fn);
    // The pointer holds nothing; its deleter does the work and removes the watch when the last
    // copy goes. It uses `this` and locks mu_, so the bridge must outlive its watches and none may
    // be dropped while mu_ is held.
    return std::shared_ptr<void>(nullptr, [this, id](void*) {
      std::lock_guard lock(mu_);
      watches_.erase(id);
    });
  }
  std::chrono::nanoseconds Recheck() const override { return 200ms; }

  void Enqueue(fiscalbridge::Job j) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(j));
    }
    Wake();
  }
  // The leases run out: leased jobs go back to the queue.
  void ExpireLeases() {
    {
      // Jobs return behind those already queued, in order of id, and are no longer leased, so a
      // late Submit is refused until they are polled again.
      std::lock_guard lock(mu_);
      for (auto& [id, j] : leased_) queue_.push_back(j);
      leased_.clear();
    }
    Wake();
  }
  std::optional<fiscalbridge::Result> ResultOf(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = results_.find(id);
    if (it == results_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t Leased() {
    std::lock_guard lock(mu_);
    return leased_.size();
  }
  std::string Driver() {
    std::lock_guard lock(mu_);
    return driver_;
  }

 private:
  static void Caller(const auth::Principal* p) {
    if (p == nullptr) throw auth::ErrUnauthenticated;
    if (p->DeviceID.empty()) throw auth::ErrForbidden;
  }
  // The functions are copied and called without the lock, because one that polls the bridge or
  // drops its watch takes mu_ itself. For the same reason, callers must have released mu_ before
  // they come here.
  void Wake() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, fn] : watches_) fns.push_back(fn);
    }
    for (auto& fn : fns) fn();
  }

  std::mutex mu_;
  std::string active_;
  std::string driver_;
  std::vector<fiscalbridge::Job> queue_;
  std::map<std::string, fiscalbridge::Job> leased_;
  std::map<std::string, fiscalbridge::Result> results_;
  std::map<int, std::function<void()>> watches_;
  int next_ = 0;
};

// The same sale as IssueJob, as typed values for the in-memory queue. The last field, the
// reference, stays empty because only a void needs it.
fiscalbridge::Job BridgeJob(const std::string& id, const std::string& key) {
  fiscalbridge::Document d;
  d.EstablishmentID = "e1";
  d.PaymentID = "p-" + id;
  d.Currency = "EUR";
  d.Total = 2500;
  d.IssuedAt = *ParseRFC3339("2026-07-01T08:00:00Z");
  d.IdempotencyKey = key;
  d.Lines = {{"Ombrellone", 1, 2500, 2500, 2200}};
  d.Payments = {{"cash", 2500}};
  return {id, "issue", 1, *ParseRFC3339("2026-07-01T08:01:00Z"), d, ""};
}

class StandIn : public http::device::testing::DeviceWorld {
 protected:
  void SetUp() override {
    DeviceWorld::SetUp();
    // A skip in the base's SetUp returns only from that function, so it has to be checked here
    // before anything is started.
    if (IsSkipped()) return;
    Start(std::nullopt, bridge_);
    token_ = PairedToken();
    // The process id and the fixture's address keep tests that run at the same time apart.
    // Anything left under the same name is removed, so the first agent finds no stored results.
    dir_ = fs::temp_directory_path() /
           ("velmora-agent-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::remove_all(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    DeviceWorld::TearDown();
  }

  // A fresh agent process: the results file opened again, a new agent over the same driver.
  std::unique_ptr<Agent> NewAgentProcess(std::string token = "") {
    // The results file is the only thing one agent hands on to the next, as after a real restart.
    // The driver is shared so that prints are counted across both. Transport and clock are left
    // unset, so the agent uses curl and the system clock.
    AgentDeps d;
    d.BaseURL = "http://" + server_->Addr() + "/";
    d.Token = token.empty() ? token_ : token;
    d.Driver = driver_;
    d.Results = std::shared_ptr<ResultStore>(FileResults::Open(dir_ / "bridge" / "results.json"));
    d.PollWait = 1;
    // Ignores the back-off asked for and waits 10 ms, still giving false when the context ends
    // first.
    d.Sleep = [](const Context& ctx, std::chrono::nanoseconds) { return ctx.SleepFor(10ms); };
    return std::make_unique<Agent>(d);
  }

  // Waits (a bounded time) for cond while the agent runs.
  static bool Eventually(const std::function<bool()>& cond) {
    // Up to 1000 checks with 10 ms between them, so about 10 s, and one last check after that.
    for (int i = 0; i < 1000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  std::shared_ptr<QueueBridge> bridge_ = std::make_shared<QueueBridge>();
  std::shared_ptr<ScriptedDriver> driver_ = std::make_shared<ScriptedDriver>();
  std::string token_;
  fs::path dir_;
};

TEST_P(StandIn, KilledBeforeThePostTheRestartedAgentPostsTheStoredResult) {
  auto [ctx1, kill] = WithCancel(Context::Background());
  // The process dies right after the printer answered, before anything is posted.
  driver_->Set("fiscal_p1", {ScriptedDriver::Mode::Number, "0007", "", [kill = kill] { kill(); }});
  driver_->Set("fiscal_p2", {ScriptedDriver::Mode::Retryable, "", "", nullptr});
  bridge_->Enqueue(BridgeJob("j1", "fiscal_p1"));

  auto first = NewAgentProcess();
  // Runs on the test's own thread and returns because the driver's script ends the context. The
  // result must have been stored although the context was already over.
  first->Run(ctx1);
  EXPECT_EQ(driver_->Issues("fiscal_p1"), 1);
  EXPECT_FALSE(bridge_->ResultOf("j1"));
  EXPECT_EQ(bridge_->Driver(), "ext.scripted");

  // j1 is handed out again with the same key, so the second agent finds it in the reopened file
  // and posts it without printing.
  bridge_->ExpireLeases();
  bridge_->Enqueue(BridgeJob("j2", "fiscal_p2"));
  auto [ctx2, stop] = WithCancel(Context::Background());
  auto second = NewAgentProcess();
  std::thread run([&, ctx = ctx2] { second->Run(ctx); });
  EXPECT_TRUE(Eventually([&] { return bridge_->ResultOf("j1") && bridge_->ResultOf("j2"); }));
  // The retryable failure comes back and is run again; the printed one never is.
  bridge_->Enqueue(BridgeJob("j2", "fiscal_p2"));
  bridge_->Enqueue(BridgeJob("j1", "fiscal_p1"));
  EXPECT_TRUE(Eventually([&] { return driver_->Issues("fiscal_p2") >= 2; }));
  stop();
  run.join();

  EXPECT_EQ(driver_->Issues("fiscal_p1"), 1);
  auto r1 = bridge_->ResultOf("j1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->Outcome, "succeeded");
  EXPECT_EQ(r1->Number, "0007");
  EXPECT_EQ(r1->IssuedAt, *ParseRFC3339("2026-07-01T08:00:00Z"));
  EXPECT_TRUE(bridge_->ResultOf("j2")->Retryable);
  EXPECT_TRUE(second->State().Connected);
  // Not an exact count: the stop may come before the results of the jobs queued a second time are
  // posted.
  EXPECT_GE(second->State().Processed, 2);
}

TEST_P(StandIn, ARevokedTokenEndsTheAgent) {
  auto agent = NewAgentProcess("not-a-device-token");
  try {
    // This context is never cancelled, so only the refused token can end Run.
    agent->Run(Context::Background());
    FAIL() << "Run went on with a refused token";
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::Is(e, ErrDeviceTokenRefused));
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, StandIn, ::testing::ValuesIn(store::TestDialects()));

// The whole way with the real bridge server: a payment's pending document goes through the bridge
// driver to the queue, the agent prints it on its local driver and the document ends "issued".
class EndToEnd : public StandIn {
 protected:
  class BridgeDrivers : public fiscal::Drivers {
   public:
    // Only the code "bridge" has a driver, the one that the establishment's settings name in
    // SetUp.
    std::shared_ptr<ext::FiscalDriver> FiscalDriver(std::string_view code) const override {
      return code == "bridge" ? Bridge : nullptr;
    }
    std::shared_ptr<ext::FiscalDriver> Bridge;
  };

  void SetUp() override {
    // Calls the base of StandIn, not StandIn itself, which would start the server on the in-memory
    // bridge.
    DeviceWorld::SetUp();
    if (IsSkipped()) return;
    server_bridge_ =
        std::make_shared<fiscalbridge::Service>(fiscalbridge::Deps{&db(), clock_, audit_, DiscardLogger(), 100ms});
    devices_ = std::make_shared<velmora::device::Service>(velmora::device::Deps{
        &db(), clock_, audit_, DiscardLogger(), ports_.get(), &instance_, server_bridge_.get(), std::nullopt});
    Start(std::nullopt, server_bridge_, /*with_devices=*/false);
    token_ = PairedToken();
    dir_ = fs::temp_directory_path() /
           ("velmora-agent-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::remove_all(dir_);
    auto drivers = std::make_shared<BridgeDrivers>();
    // Wraps the same service that the server's device routes use, so a job queued by IssuePending
    // is the one the agent polls.
    drivers->Bridge = std::make_shared<fiscalbridge::Driver>(server_bridge_);
    fiscal_ = std::make_shared<fiscal::Service>(
        fiscal::Deps{&db(), clock_, audit_, std::make_shared<event::Outbox>(clock_), DiscardLogger(), drivers});
    db().Exec(ctx_, "UPDATE establishments SET settings = $1 WHERE id = $2",
              {std::string(R"({"fiscal":{"driver":"bridge"}})"), est_.ID()});
  }

  store::Payment Pay() {
    store::Payment p;
    p.ID = store::NewID();
    p.Provider = "manual";
    p.Method = "cash";
    p.Direction = "in";
    p.Amount = 2500;
    p.Status = "succeeded";
    // 22% VAT contained in 2500: 2500 / 1.22 gives 2049 net, and the remaining 451 is the tax.
    p.VATBreakdown = {{2200, 2500, 2049, 451}};
    p.BusinessDate = calendar::Date::Parse("2026-06-01");
    p.CreatedAt = p.UpdatedAt = clock_->Now();
    // The payment and its fiscal document are written in one transaction, so neither can exist
    // without the other.
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
      store::InsertPayment(ctx_, tx, est_, p);
      fiscal_->RecordPayment(ctx_, tx, est_, store::GetEstablishment(ctx_, tx, est_), p);
    });
    return p;
  }

  // Throws when there is no document yet, so call it after Pay.
  store::FiscalDocument Doc() { return store::ListFiscalDocuments(ctx_, db(), est_, 10, {}, "").Items.at(0); }

  std::shared_ptr<fiscalbridge::Service> server_bridge_;
  std::shared_ptr<fiscal::Service> fiscal_;
};

TEST_P(EndToEnd, APaymentIsPrintedOnceThroughTheAgentEvenWhenItDiesBeforePosting) {
  auto p = Pay();
  const auto key = "fiscal_" + p.ID;
  auto [ctx1, kill] = WithCancel(Context::Background());
  driver_->Set(key, {ScriptedDriver::Mode::Number, "0042", R"({"z":"ok"})", [kill = kill] { kill(); }});
  fiscal_->IssuePending(ctx_);  // queues the job; the driver answers deferred
  EXPECT_EQ(Doc().Status, "pending");

  NewAgentProcess()->Run(ctx1);
  EXPECT_EQ(driver_->Issues(key), 1);
  fiscal_->IssuePending(ctx_);
  EXPECT_EQ(Doc().Status, "pending") << "nothing was posted";

  // The lease runs out and the job is handed out again, to a restarted agent.
  clock_->Advance(61s);
  server_bridge_->RequeueExpiredLeases(ctx_);
  clock_->Advance(10min);
  auto [ctx2, stop] = WithCancel(Context::Background());
  auto second = NewAgentProcess();
  std::thread run([&, ctx = ctx2] { second->Run(ctx); });
  // Waits for the instance to accept the result, not for the document to change: that happens only
  // in the IssuePending call below, which collects the result.
  EXPECT_TRUE(Eventually([&] { return second->State().Processed >= 1; }));
  stop();
  run.join();

  fiscal_->IssuePending(ctx_);
  auto doc = Doc();
  EXPECT_EQ(doc.Status, "issued");
  EXPECT_EQ(doc.DocumentNumber, "0042");
  EXPECT_EQ(driver_->Issues(key), 1) << "printed once";
  // The total over all keys shows that nothing was printed under another key either.
  EXPECT_EQ(driver_->AllIssues(), 1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, EndToEnd, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::fiscalagent
