// The assembly as each edition starts it: its jobs and their schedules, the sinks every event
// reaches, and the settings the wiring reads, seen through the running server.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/app.h"
#include "app/fake_control_testing.h"
#include "app/served_testing.h"
#include "core/time.h"
#include "http/server/testing.h"
#include "store/testing.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using testing::Send;
using testing::SendJSON;

// One expected job, compared with the registered one field by field in ExpectJobs.
struct JobRow {
  std::string name;
  std::chrono::nanoseconds interval;
  bool at_start;
  std::chrono::nanoseconds timeout;  // zero: none given
  // Only whether the job has a Wake is compared, not what it does.
  bool wake;
  bool every = false;  // in every process, without a lease
};

// The jobs in registration order; the printing pair only where printing is available, the
// clean-up of the shared rate counters only on PostgreSQL.
std::vector<JobRow> ExpectedJobs(bool printing, bool postgres) {
  // Order counts, as ExpectJobs compares by position. These 19 and updates.check make 20 on SQLite
  // without printing; PostgreSQL adds one, printing two.
  std::vector<JobRow> rows = {
      {"outbox.dispatch", 1s, true, 60s, false, true},
      {"webhooks.deliver", 5s, false, 120s, false, true},
      {"sessions.cleanup", 1h, true, 0s, false},
      {"idempotency.cleanup", 1h, true, 0s, false},
      {"inventory.sweep_expired_holds", 30s, true, 0s, false},
      {"bookings.expire_holds", 30s, true, 120s, false},
      {"bookings.complete", 1h, true, 300s, false},
      {"fiscal.issue_pending", 60s, false, 0s, false},
      {"payments.reconcile", 15min, false, 300s, false},
      {"notify.deliver", 30s, true, 300s, true, true},
      {"notify.reminders", 5min, true, 300s, false},
      {"device.cleanup_pairing_codes", 1h, false, 0s, false},
      {"fiscalbridge.requeue_expired_leases", 30s, false, 0s, false},
      {"webhooks.retention", 1h, true, 300s, false},
      {"renewals.sync", 60s, true, 120s, false},
      {"credits.expire", 1h, true, 300s, false},
      {"waitlist.expire", 60s, true, 120s, false},
      {"refunds.send", 30s, true, 300s, false},
      {"imports.retention", 1h, true, 60s, false},
  };
  if (printing) {
    rows.push_back({"printing.deliver", 2s, true, 300s, true, true});
    rows.push_back({"printing.retention", 1h, true, 300s, false});
  }
  if (postgres) rows.push_back({"ratelimits.cleanup", 10min, true, 0s, false});
  // Stays last, after the optional rows; a new job goes where the app registers it, or every row
  // behind it fails too.
  rows.push_back({"updates.check", 60s, true, 30s, false, true});
  return rows;
}

void ExpectJobs(App& a, bool printing) {
  const auto want = ExpectedJobs(printing, a.DB().IsPostgres());
  const auto got = a.Jobs();
  // Ends the helper when the numbers differ, since the loop would index past the end of the
  // shorter list. The calling test goes on, as a fatal assertion returns only from its own
  // function.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& w = want[i];
    const auto& g = got[i];
    SCOPED_TRACE(std::to_string(i + 1) + " " + w.name);
    EXPECT_EQ(g.Name, w.name);
    EXPECT_EQ(g.Interval, w.interval);
    EXPECT_EQ(g.RunOnStart, w.at_start);
    // A job without a time-out of its own is bounded by the larger of its interval and 30 s.
    EXPECT_EQ(jobs::EffectiveTimeout(g), w.timeout > 0s ? w.timeout : std::max<std::chrono::nanoseconds>(w.interval, 30s));
    EXPECT_EQ(g.Wake != nullptr, w.wake);
    EXPECT_EQ(g.EveryProcess, w.every);
  }
}

// Runs the app inside the test program, with a log kept in memory that the tests can search.
class Wiring : public ::testing::Test {
 protected:
  // A start on new data unless kept says to start on what the last start left.
  std::unique_ptr<App> Start(const std::map<std::string, std::string>& extra, Options opts = {}, bool kept = false) {
    opts.Signals = false;
    // A logger given by the test stays; otherwise the records go to sink_, which Logged and the
    // sink test read.
    if (!opts.Log) opts.Log = log_;
    // Empties the folder of the test's last start, so the App of that start must be gone by now;
    // the tests that start more than one keep each in a scope of its own.
    if (!kept) std::filesystem::remove_all(dir_.path());
    return App::New(Config(extra), std::move(opts));
  }
  // Virtual so that Start, written once here, picks up the database WiringOnDialect adds.
  virtual config::Config Config(const std::map<std::string, std::string>& extra) const {
    return testing::ServedConfig(dir_.path(), extra);
  }
  // Counts records whose message is exactly this one; each comparison adds 0 or 1.
  std::size_t Logged(const std::string& message) const {
    std::size_t n = 0;
    for (const auto& r : sink_->Records()) n += r.message == message;
    return n;
  }
  testing::TempFolder dir_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  // Built from sink_, so it has to be declared after it.
  std::shared_ptr<Logger> log_ = std::make_shared<Logger>(sink_, LogLevel::Debug);
};

// Uses WithParamInterface because Wiring already derives from ::testing::Test; TestWithParam would
// bring in a second Test base.
class WiringOnDialect : public Wiring, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    if (GetParam() == "postgres") db_ = std::make_unique<store::TestDB>("postgres");
  }
  config::Config Config(const std::map<std::string, std::string>& extra) const override {
    // A copy, as extra is const; on PostgreSQL the test database's address replaces any given.
    auto with_db = extra;
    if (db_) with_db["DATABASE_URL"] = db_->url;
    return testing::ServedConfig(dir_.path(), with_db);
  }
  // Null on SQLite. Start clears only the folder, so on PostgreSQL the new data comes from this
  // database being made anew for each test.
  std::unique_ptr<store::TestDB> db_;
};

TEST_P(WiringOnDialect, AServerRegistersItsJobsAndTheThreeBuiltInSinks) {
  auto a = Start({});
  ExpectJobs(*a, false);
  // The list is compared in order, so a change in the order of registration fails here too.
  EXPECT_EQ(a->SinkNames(), (std::vector<std::string>{"notify", "waitlist", "renewal"}));
}

// An extension sink that counts what it sees, and fails every event when told to.
class CountingSink : public ext::EventSink {
 public:
  CountingSink(std::string name, bool fails) : name_(std::move(name)), fails_(fails) {}
  std::string Name() const override { return name_; }
  // Counts before it throws, so a failed event shows in Seen as well, and one handed out again
  // would show as 2. The lock covers the count alone, because the test polls Seen while the server
  // runs.
  void Handle(const Context&, const ext::Event& e) override {
    {
      std::lock_guard lock(mu_);
      ++seen_[e.Type];
    }
    if (fails_) throw errors::Error("broken sink");
  }
  int Seen(const std::string& type) {
    std::lock_guard lock(mu_);
    // Puts in a zero for a type not seen yet, which is why this isn't const; SeenInAll is not
    // changed by it.
    return seen_[type];
  }
  int SeenInAll() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [type, count] : seen_) n += count;
    return n;
  }

 private:
  std::string name_;
  bool fails_;
  std::mutex mu_;
  std::map<std::string, int> seen_;
};

// A failing extension sink is logged and skipped for that event: the next sink, the built-in
// ones and the webhook delivery all still get it, once.
TEST_P(WiringOnDialect, ExtensionSinksComeFirstAndAFailingOneHoldsUpNothing) {
  // Atomic because the receiver's handler counts while the test polls. Counter and receiver are
  // declared before the app, so they outlive it and a late delivery still finds them.
  std::atomic<int> hooks{0};
  http::testing::TestServer receiver([&](http::api::ResponseWriter& w, http::api::Request& r) {
    if (r.path == "/hook") ++hooks;
    w.WriteHeader(204);
  });
  auto broken = std::make_shared<CountingSink>("broken", true);
  auto tally = std::make_shared<CountingSink>("tally", false);
  Options opts;
  // The failing sink stands first, so whatever tally, the built-in sinks and the webhook get has
  // come past a failure.
  opts.Ext.EventSinks = {broken, tally};
  // The setting lets the webhook go to the receiver in this same process.
  auto a = Start({{"VELMORA_WEBHOOKS_ALLOW_PRIVATE", "true"}}, opts);
  EXPECT_EQ(a->SinkNames(), (std::vector<std::string>{"broken", "tally", "notify", "waitlist", "renewal"}));
  // Declared after the app it serves, so it is destroyed first.
  testing::Served served(*a);
  ASSERT_TRUE(served.Ready());
  const std::string staff = testing::SignIn(a->Addr());
  const std::string est = testing::CreateEstablishment(a->Addr(), staff);
  ASSERT_FALSE(est.empty());
  // The endpoint must exist before the season is made, whose creation raises the event. It
  // subscribes to that one type, so events of the set-up above don't add to hooks.
  auto endpoint = SendJSON(a->Addr(), "POST", "/api/admin/v1/establishments/" + est + "/webhook-endpoints", staff,
                           nlohmann::json{{"url", "http://" + receiver.Addr() + "/hook"},
                                          {"events", {"config.pricing_changed"}}}
                               .dump());
  ASSERT_EQ(endpoint.status, 201) << endpoint.body;
  auto season = SendJSON(a->Addr(), "POST", "/api/admin/v1/establishments/" + est + "/seasons", staff,
                         R"({"year":2026,"opens_on":"2026-05-01","closes_on":"2026-09-30"})");
  ASSERT_EQ(season.status, 201) << season.body;

  // The delivery job runs every 5 s; the dispatch every second meanwhile.
  for (int i = 0; i < 200 && (hooks.load() == 0 || tally->Seen("config.pricing_changed") == 0); ++i) {
    // At most 200 waits of 50 ms, 10 s in all, which leaves room for two rounds of the 5 s
    // delivery job.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(hooks.load(), 1);
  EXPECT_EQ(tally->Seen("config.pricing_changed"), 1);
  EXPECT_EQ(broken->Seen("config.pricing_changed"), 1) << "the failed event was handed out again";
  std::size_t failures = 0;
  for (const auto& r : sink_->Records()) {
    if (r.message != "event sink failed") continue;
    ++failures;
    EXPECT_EQ(r.level, LogLevel::Error);
    // The first field of the record has to be the sink's name as a string; std::get throws on
    // another type.
    EXPECT_EQ(std::get<std::string>(r.fields[0].value), "broken");
  }
  // Compared with all events broken saw, not just the pricing one, since the set-up raises events
  // of its own: one log record for each failure.
  EXPECT_EQ(failures, static_cast<std::size_t>(broken->SeenInAll()));
}

INSTANTIATE_TEST_SUITE_P(Dialects, WiringOnDialect, ::testing::ValuesIn(store::TestDialects()));

// The desktop program: the printing jobs, pairing only on its local-network address, and never
// a demo pairing whatever the settings say.
TEST_F(Wiring, TheDesktopProgramPrintsPairsOnlyOverItsLocalNetworkAndHasNoDemoPairing) {
  // Kept by the test as well as handed to the app, so that the local network can be switched on
  // below while the server runs.
  auto control = std::make_shared<testing::FakeControl>();
  Options opts;
  opts.WithDesktop(control);
  auto a = Start({{"VELMORA_DEMO_PAIRING_USER", "owner@example.com"}, {"VELMORA_DEMO_PAIRING_ESTABLISHMENT", "sole"}},
                 opts);
  ExpectJobs(*a, true);
  testing::Served served(*a);
  ASSERT_TRUE(served.Ready());
  const std::string staff = testing::SignIn(a->Addr());
  const std::string est = testing::CreateEstablishment(a->Addr(), staff);
  ASSERT_FALSE(est.empty());

  // The demo settings are given above, yet the route answers 404. The log check after it shows
  // they weren't even examined and found wrong.
  auto demo = Send(a->Addr(), "POST", "/api/device/v1/demo-pairing");
  EXPECT_EQ(demo.status, 404) << demo.body;
  EXPECT_EQ(Logged("device: demo pairing misconfigured"), 0u);

  const std::string codes = "/api/admin/v1/establishments/" + est + "/devices/pairing-codes";
  // The same request is sent before and after ServeLAN: 409 with lan_mode_required first, then
  // 201. Nothing else changes between them, so the refusal hangs on the network mode alone.
  auto off = SendJSON(a->Addr(), "POST", codes, staff, R"({"kind":"mobile"})");
  EXPECT_EQ(off.status, 409) << off.body;
  EXPECT_EQ(off.json().value("type", ""), "lan_mode_required");
  control->ServeLAN("https://192.168.1.20:8443", "AB:CD:EF");
  auto on = SendJSON(a->Addr(), "POST", codes, staff, R"({"kind":"mobile"})");
  ASSERT_EQ(on.status, 201) << on.body;
  // Address and fingerprint must come back just as ServeLAN was given them.
  EXPECT_EQ(on.json()["qr_payload"].value("url", ""), "https://192.168.1.20:8443");
  EXPECT_EQ(on.json()["qr_payload"].value("fingerprint", ""), "AB:CD:EF");

  auto update = Send(a->Addr(), "GET", "/api/admin/v1/system/update", staff);
  ASSERT_EQ(update.status, 200) << update.body;
  EXPECT_EQ(update.json().value("how_to_update", ""), "desktop");
}

TEST_F(Wiring, TheInstallationKindIsDockerOnlyWhenSaidExactly) {
  // "Docker" with a capital is in the list to show that the comparison minds case; it falls back
  // to "binary" as the empty value does.
  for (const auto& [install, want] : std::vector<std::pair<std::string, std::string>>{
           {"docker", "docker"}, {"Docker", "binary"}, {"", "binary"}}) {
    SCOPED_TRACE(install);
    // Each round starts on an emptied folder, so SignIn meets a new installation every time.
    auto a = Start({{"VELMORA_INSTALL", install}});
    testing::Served served(*a);
    ASSERT_TRUE(served.Ready());
    auto update = Send(a->Addr(), "GET", "/api/admin/v1/system/update", testing::SignIn(a->Addr()));
    ASSERT_EQ(update.status, 200) << update.body;
    EXPECT_EQ(update.json().value("how_to_update", ""), want);
  }
}

TEST_F(Wiring, TheMailTransportIsSMTPThenTheFolderThenTheLog) {
  // Beside the data folder and not in it, because each Start empties that one. The new UUID keeps
  // runs apart, and the test removes the folder itself at the end.
  const std::string folder = (dir_.path().parent_path() / ("velmora-mail-" + NewUUIDv7())).string();
  struct Case {
    std::string smtp, dir, kind;
    bool smtp_configured;
  };
  // Each case takes away the setting that won before. The first gives both an SMTP address and the
  // folder, so "smtp" there proves which goes first; the second leaves the folder, the third
  // neither.
  for (const auto& c : std::vector<Case>{{"smtp://127.0.0.1:2525", folder, "smtp", true},
                                         {"", folder, "file", false},
                                         {"", "", "log", false}}) {
    SCOPED_TRACE(c.kind);
    auto a = Start({{"VELMORA_SMTP_URL", c.smtp}, {"VELMORA_MAIL_DIR", c.dir}});
    testing::Served served(*a);
    ASSERT_TRUE(served.Ready());
    const std::string staff = testing::SignIn(a->Addr());
    const std::string est = testing::CreateEstablishment(a->Addr(), staff);
    auto settings = Send(a->Addr(), "GET", "/api/admin/v1/establishments/" + est + "/email-settings", staff);
    ASSERT_EQ(settings.status, 200) << settings.body;
    EXPECT_EQ(settings.json().value("transport", ""), c.kind) << settings.body;
    // The fallback is the opposite of what is expected, so an answer without the field fails
    // instead of passing by chance.
    EXPECT_EQ(settings.json().value("smtp_configured", !c.smtp_configured), c.smtp_configured) << settings.body;
  }
  std::filesystem::remove_all(folder);
}

// Delivery attempts are kept the configured number of days, 30 when that is not positive: a
// start eight days after a delivery keeps its attempt under 0 and drops it under 7.
TEST_F(Wiring, DeliveryAttemptsAreKeptTheConfiguredDays) {
  std::atomic<int> hooks{0};
  http::testing::TestServer receiver([&](http::api::ResponseWriter& w, http::api::Request&) {
    ++hooks;
    w.WriteHeader(204);
  });
  // A fixed day, so the ages below don't depend on when the test runs.
  const Instant delivered_on = *ParseRFC3339("2027-06-01T09:00:00Z");
  Options opts;
  // Start takes its options by value, so opts stays usable for the later starts; only the clock is
  // replaced.
  opts.Clock = std::make_shared<clock::FakeClock>(delivered_on);
  // Outlives the first server: the ids in this path stay valid because the later starts keep the
  // data.
  std::string attempts;
  {
    auto a = Start({{"VELMORA_WEBHOOKS_ALLOW_PRIVATE", "true"}}, opts);
    testing::Served served(*a);
    ASSERT_TRUE(served.Ready());
    const std::string staff = testing::SignIn(a->Addr());
    const std::string est = testing::CreateEstablishment(a->Addr(), staff);
    const std::string endpoints = "/api/admin/v1/establishments/" + est + "/webhook-endpoints";
    auto endpoint = SendJSON(a->Addr(), "POST", endpoints, staff,
                             nlohmann::json{{"url", "http://" + receiver.Addr() + "/hook"},
                                            {"events", {"config.pricing_changed"}}}
                                 .dump());
    ASSERT_EQ(endpoint.status, 201) << endpoint.body;
    const std::string deliveries = endpoints + "/" + endpoint.json()["endpoint"].value("id", "") + "/deliveries";
    ASSERT_EQ(SendJSON(a->Addr(), "POST", "/api/admin/v1/establishments/" + est + "/seasons", staff,
                       R"({"year":2027,"opens_on":"2027-05-01","closes_on":"2027-09-30"})")
                  .status,
              201);
    std::string delivery;
    // Waits in real time, up to 10 s, for the 5 s delivery job; the fake clock only sets what time
    // the app believes it is.
    for (int i = 0; i < 200 && delivery.empty(); ++i) {
      std::this_thread::sleep_for(50ms);
      // The list is const, and reading a missing key of a const JSON object is undefined, so
      // contains has to be asked before the items are looked at.
      const auto list = Send(a->Addr(), "GET", deliveries, staff).json();
      if (list.contains("items") && !list["items"].empty() && list["items"][0].value("status", "") == "delivered") {
        delivery = list["items"][0].value("id", "");
      }
    }
    ASSERT_FALSE(delivery.empty()) << "nothing delivered";
    attempts = deliveries + "/" + delivery + "/attempts";
    // The starting point for the counts below: one delivery, one attempt.
    ASSERT_EQ(Send(a->Addr(), "GET", attempts, staff).json()["items"].size(), 1u);
  }
  // Eight days lie between the two limits. On 9 June a limit of 30 days reaches back to 10 May and
  // keeps the attempt of 1 June; a limit of 7 reaches back to 2 June and drops it.
  opts.Clock = std::make_shared<clock::FakeClock>(delivered_on + std::chrono::hours(24 * 8));
  auto count = [&](App& a, const std::string& staff) {
    return Send(a.Addr(), "GET", attempts, staff).json()["items"].size();
  };
  {
    // This start has to come before the one with 7 days, which deletes the attempt for good. The
    // last argument keeps the data; without it the folder would be emptied.
    auto a = Start({{"VELMORA_WEBHOOK_ATTEMPT_RETENTION_DAYS", "0"}}, opts, true);
    testing::Served served(*a);
    ASSERT_TRUE(served.Ready());
    const std::string staff = testing::SignIn(a->Addr());
    // That something stays can't be polled for, so the test gives the clean-up a second and then
    // looks once. Its next run would be an hour later.
    std::this_thread::sleep_for(1s);  // the retention runs at start
    EXPECT_EQ(count(*a, staff), 1u);
  }
  {
    auto a = Start({{"VELMORA_WEBHOOK_ATTEMPT_RETENTION_DAYS", "7"}}, opts, true);
    testing::Served served(*a);
    ASSERT_TRUE(served.Ready());
    const std::string staff = testing::SignIn(a->Addr());
    // Begins at 1 so that the loop runs at all; it then polls for up to 5 s until the clean-up at
    // start has dropped the attempt.
    std::size_t left = 1;
    for (int i = 0; i < 100 && left != 0; ++i) {
      std::this_thread::sleep_for(50ms);
      left = count(*a, staff);
    }
    EXPECT_EQ(left, 0u);
  }
}

// Without a base URL, a listening address that is a port alone gives addresses on localhost.
TEST_F(Wiring, ABarePortWithoutABaseURLGivesLocalhostAddresses) {
  // Chosen beforehand, because the test needs the number both for the setting and for the
  // addresses it expects.
  const std::string port = std::to_string(http::server::testing::UnusedPort());
  auto a = Start({{"VELMORA_ADDR", ":" + port}, {"VELMORA_BASE_URL", ""}});
  testing::Served served(*a);
  ASSERT_TRUE(served.Ready());
  const std::string addr = "127.0.0.1:" + port;
  const std::string staff = testing::SignIn(addr);
  const std::string est = testing::CreateEstablishment(addr, staff);
  ASSERT_FALSE(est.empty());
  auto online = Send(addr, "GET", "/api/admin/v1/establishments/" + est + "/online-settings", staff);
  ASSERT_EQ(online.status, 200) << online.body;
  EXPECT_EQ(online.json()["embed"].value("page_url", ""), "http://localhost:" + port + "/b/sole");
  auto code = SendJSON(addr, "POST", "/api/admin/v1/establishments/" + est + "/devices/pairing-codes", staff,
                       R"({"kind":"mobile"})");
  ASSERT_EQ(code.status, 201) << code.body;
  // The same base address serves the pairing code. No desktop control is given here, so the code
  // is made without a local-network mode being on.
  EXPECT_EQ(code.json()["qr_payload"].value("url", ""), "http://localhost:" + port);
}

}  // namespace
}  // namespace velmora::app
