/*
 * Starts the assembled server in-process on a throwaway data folder and checks it from outside:
 * over loopback HTTP, through its captured log lines, and by reading its store and files. A test
 * that serves requests builds a configuration with TestConfig, lets App::New bind, migrate and
 * wire, runs App::Run on a second thread and waits for WaitReady before it uses Addr. The end goes
 * the other way round: the context is stopped, the thread joined and the App destroyed, by hand or
 * through the guard from Running. Tests that start more than once on one folder need the earlier
 * App gone first. The parameterised fixture repeats device pairing and card payments on each
 * database dialect.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_testing.h"
#include "http/server/testing.h"
#include "http/middleware/testing.h"
#include "core/uuid.h"
#include "domain/auth/tokens.h"
#include "store/establishments.h"
#include "store/payment_intents.h"
#include "store/testing.h"
#include "store/users.h"
#include "app/fake_control_testing.h"
#include "app/served_testing.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using namespace apptest;

// The suite's name goes into the folder name that SetUp builds, so tests do not share data. SetUp
// only clears dir_ and does not create it; a start has to cope with a missing folder.
class AppTest : public DataFolderTest {};

// Two starts on one folder: the first has to migrate and create the owner, the second has to find
// both done.
TEST_F(AppTest, StartsMigratesCreatesTheOwnerOnceAndStopsInOrder) {
  Options opts;
  opts.Signals = false;
  opts.Log = std::make_shared<Logger>(std::make_shared<MemorySink>(), LogLevel::Debug);
  {
    // The inner scope destroys this App before the second start, since an SQLite database is
    // locked for as long as one App serves it.
    auto a = App::New(TestConfig(dir_), opts);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "velmora.db"));
    EXPECT_EQ(store::GetUserByEmail(Context::Background(), a->DB(), "owner@example.com").Name, "Anna");
    auto [ctx, stop] = WithCancel(Context::Background());
    // The context is copied into the thread's closure by an init capture, so the thread holds its
    // own handle to it while stop stays with the test.
    std::thread run([&, ctx = ctx] { a->Run(ctx); });
    ASSERT_TRUE(a->WaitReady(WithTimeout(Context::Background(), 10s).first));
    // Port 0 means "any free port", so a client could not connect to an address still ending in
    // it; Addr has to give the port really bound.
    EXPECT_NE(a->Addr(), "127.0.0.1:0");
    // Comparing whole vectors pins the order as well as the names, so a job added, dropped or
    // moved has to be changed here too. There is no "printing.deliver" because these options carry
    // no desktop control.
    EXPECT_EQ(a->JobNames(), (std::vector<std::string>{"outbox.dispatch", "webhooks.deliver", "sessions.cleanup",
                                                      "idempotency.cleanup", "inventory.sweep_expired_holds",
                                                      "bookings.expire_holds", "bookings.complete",
                                                      "fiscal.issue_pending", "payments.reconcile", "notify.deliver",
                                                      "notify.reminders", "device.cleanup_pairing_codes",
                                                      "fiscalbridge.requeue_expired_leases",
                                                      "webhooks.retention", "renewals.sync", "credits.expire",
                                                      "waitlist.expire", "refunds.send", "imports.retention",
                                                      "updates.check"}));
    // With Signals off only the context ends Run, so stop has to come before join or the join
    // would wait for good.
    stop();
    run.join();
  }
  // A second start on the same data finds the owner and the schema in place.
  auto sink = std::make_shared<MemorySink>();
  // A fresh sink holds the second start's lines only; with the first sink, the absence of
  // "migrations applied" could not be checked.
  opts.Log = std::make_shared<Logger>(sink, LogLevel::Debug);
  // New alone migrates and creates the owner, so this App is never run.
  auto again = App::New(TestConfig(dir_), opts);
  EXPECT_TRUE(sink->Has("bootstrap owner skipped: users already exist"));
  EXPECT_FALSE(sink->Has("migrations applied"));
}

// Started in-process under a lax umask (the desktop program's way), the data is still the
// owner's alone, and a folder an older start left wider is narrowed with a line saying so.
TEST_F(AppTest, TheDataFolderAndItsFilesAreTheOwnersAlone) {
  namespace fs = std::filesystem;
  // The umask belongs to the whole process, so the old value is kept and put back at the end.
  // Under 022 a file asked for as 0666 comes out as 0644, so private modes must come from the app
  // and not from the environment.
  const auto mask = ::umask(022);
  fs::create_directories(dir_);
  std::ofstream(dir_ / "secret.key") << "key\n";
  // The folder starts at 0750 and the key file at 0604: one is open to the group, the other to
  // everybody else, so both kinds of excess access have to be removed.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::permissions(dir_ / "secret.key", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  auto sink = std::make_shared<MemorySink>();
  Options opts;
  opts.Signals = false;
  opts.Log = std::make_shared<Logger>(sink, LogLevel::Debug);
  {
    // The modes are read while the App is alive because SQLite's -wal and -shm files normally
    // exist only while the database is open.
    auto a = App::New(TestConfig(dir_), opts);
    // Masking with perms::all keeps the nine read, write and execute bits and drops set-id and
    // sticky bits; the folder must come out as exactly 0700.
    EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const char* name : {"velmora.db", "velmora.db-wal", "velmora.db-shm", "secret.key"}) {
      // Exactly 0600, for the files SQLite creates as well as for the key file that was there
      // before the start.
      EXPECT_EQ(fs::status(dir_ / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
          << name;
    }
  }
  ::umask(mask);
  EXPECT_TRUE(sink->Has("data files made private"));
}

// Runs the server once with the check off and once with it on, against a local feed that offers a
// newer version.
TEST_F(AppTest, TheUpdateCheckRunsAtStartWhenSwitchedOnWithAFeed) {
  // Raised by the feed's handler while the test thread waits or reads it, hence atomic.
  std::atomic<int> hits{0};
  http::testing::TestServer feed([&](http::api::ResponseWriter& w, http::api::Request&) {
    ++hits;
    w.Write(R"({"version":"1.4.2"})");
  });
  std::promise<std::string> found;
  // A promise may be fulfilled only once and throws on a second set_value; the exchange lets the
  // first notification through and drops later ones.
  std::atomic<bool> once{false};
  Options opts;
  opts.Signals = false;
  // Older than the feed's 1.4.2, so a check that runs has something to report.
  opts.Version = "1.4.0";
  opts.Log = std::make_shared<Logger>(std::make_shared<MemorySink>(), LogLevel::Debug);
  opts.UpdateNotifier = [&](const std::string& v) {
    if (!once.exchange(true)) found.set_value(v);
  };
  // Off has to come first: hits is not reset between passes, so it must still be 0 after the first
  // and reach 1 in the second. It also means get_future is called once, as a promise allows.
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    auto cfg = TestConfig(dir_);
    cfg.UpdateCheck = on;
    cfg.UpdateURL = "http://" + feed.Addr() + "/feed.json";
    auto a = App::New(cfg, opts);
    auto [ctx, stop] = WithCancel(Context::Background());
    std::thread run([&, ctx = ctx] { a->Run(ctx); });
    ASSERT_TRUE(a->WaitReady(WithTimeout(Context::Background(), 10s).first));
    if (on) {
      auto f = found.get_future();
      // Waits for the notification before stopping; otherwise the run could end before the check
      // had fetched the feed.
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(f.get(), "1.4.2");
    }
    stop();
    run.join();
    // Read after the join, when Run has returned and its jobs have ended, so no late fetch can
    // change the count.
    EXPECT_EQ(hits.load(), on ? 1 : 0);
  }
}

using testing::FakeControl;

// The update check needs two consents, the desktop's own setting and the configuration's switch.
// The cases show that either one alone leads to no fetch, and that a setting that cannot be read
// counts as off.
TEST_F(AppTest, TheDesktopControlDrivesMetadataPrintingAndTheUpdateCheck) {
  std::atomic<int> hits{0};
  http::testing::TestServer feed([&](http::api::ResponseWriter& w, http::api::Request&) {
    ++hits;
    w.Write(R"({"version":"1.4.2"})");
  });
  auto control = std::make_shared<FakeControl>();
  Options opts;
  opts.Signals = false;
  opts.Version = "1.4.0";
  opts.Log = std::make_shared<Logger>(std::make_shared<MemorySink>(), LogLevel::Debug);
  opts.WithDesktop(control);
  struct Case {
    FakeControl::Check check;
    bool env_on;
    // Feed requests expected during one run.
    int fetches;
  } cases[] = {{FakeControl::Check::Off, true, 0},
               {FakeControl::Check::Unreadable, true, 0},
               {FakeControl::Check::On, false, 0},
               {FakeControl::Check::On, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.check));
    // Reset for each case; the previous run was joined, so nothing of it can still add to the
    // count.
    hits = 0;
    control->check = c.check;
    auto cfg = TestConfig(dir_);
    cfg.UpdateCheck = c.env_on;
    cfg.UpdateURL = "http://" + feed.Addr() + "/feed.json";
    auto a = App::New(cfg, opts);
    const auto jobs = a->JobNames();
    // This job is registered only when a desktop control is given; the first test's list is
    // without it.
    EXPECT_NE(std::find(jobs.begin(), jobs.end(), "printing.deliver"), jobs.end());
    auto [ctx, stop] = WithCancel(Context::Background());
    std::thread run([&, ctx = ctx] { a->Run(ctx); });
    ASSERT_TRUE(a->WaitReady(WithTimeout(Context::Background(), 10s).first));
    // Asked without signing in: the metadata is open to a client that has no session yet.
    auto [head, body] = http::server::testing::Client(a->Addr()).Exchange("GET", "/api/admin/v1/meta");
    auto meta = nlohmann::json::parse(body);
    EXPECT_EQ(meta.value("edition", ""), "desktop") << body;
    // The lookup by JSON pointer falls back to "" when the path is missing, so a wrong answer
    // fails the comparison and prints the body instead of throwing.
    EXPECT_EQ(meta.value("/desktop/mode"_json_pointer, ""), "local") << body;
    // Waits at most 40 × 50 ms = 2 s for the expected fetch and leaves as soon as it is counted.
    // With 0 expected, the loop ends at once.
    for (int i = 0; i < 40 && hits.load() < c.fetches; ++i) std::this_thread::sleep_for(50ms);
    // Leaves time for a fetch that should not happen; in the cases expecting 0 this is the main
    // wait before the stop.
    std::this_thread::sleep_for(200ms);
    stop();
    run.join();
    EXPECT_EQ(hits.load(), c.fetches);
  }
}

TEST_F(AppTest, RefusesABadConfigurationAndAnUnusableAddress) {
  auto cfg = TestConfig(dir_);
  // Without a secret key no key ring can be built, so New must throw rather than start.
  cfg.SecretKeys.clear();
  EXPECT_THROW(App::New(cfg, Options{}), errors::Error);

  // Built afresh to get the secret keys back, so that the address is the only thing wrong in the
  // second half.
  cfg = TestConfig(dir_);
  // 256 does not fit in an octet, so this can never be bound, whatever the machine.
  cfg.Addr = "256.0.0.1:80";
  Options opts;
  opts.Signals = false;
  try {
    App::New(cfg, opts);
    // Reached only when New returned, which means the address was accepted.
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    // rfind from position 0 matches only at the start, so this compares the prefix; the cause
    // behind it comes from the system and may differ.
    EXPECT_EQ(std::string(e.what()).rfind("app: listen 256.0.0.1:80: ", 0), 0u) << e.what();
  }
  // Refused before the database was touched.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "velmora.db"));
}

TEST_F(AppTest, AutomaticTLSFailsWhenPort80CannotBeOpened) {
  // Held here, or by someone else already: either way the server cannot have it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address means all interfaces, so the port is taken on each of them.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  // A failed bind is fine here, as the port is then out of reach anyway. Listening matters too: on
  // Linux a port that is merely bound can still be shared through SO_REUSEADDR, one with a
  // listener cannot.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) ::listen(fd, 1);
  auto cfg = TestConfig(dir_);
  // Naming a domain switches New from the configured address to automatic TLS on ":443" and ":80".
  cfg.TLSAutocertDomains = {"shop.example.test"};
  Options opts;
  opts.Signals = false;
  auto sink = std::make_shared<MemorySink>();
  opts.Log = std::make_shared<Logger>(sink, LogLevel::Debug);
  // Stays empty if New succeeds, and the prefix check below then fails.
  std::string error;
  try {
    App::New(cfg, opts);
  } catch (const errors::Error& e) {
    error = e.what();
  }
  ::close(fd);
  // An error about :443 says nothing about port 80, so the test is skipped, as happens where low
  // ports need privileges.
  if (error.starts_with("app: listen :443: ")) GTEST_SKIP() << "port 443 cannot be opened here: " << error;
  EXPECT_TRUE(error.starts_with("app: listen :80: ")) << error;
  // Neither the listening line nor a database file may exist: the start has to give up before
  // both.
  EXPECT_FALSE(sink->Has("velmora listening"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "velmora.db"));
}

// The id of a new establishment "sole"; empty when it was refused.
std::string CreateEstablishment(http::server::testing::Client& c, const std::string& signed_in) {
  auto [head, body] = Call(c, "POST", "/api/admin/v1/establishments", signed_in, R"({"slug":"sole","name":"Bagno Sole"})");
  // EXPECT and an explicit return stand in for ASSERT, which works only in functions returning
  // void. Callers therefore have to check for the empty id themselves.
  EXPECT_NE(head.find(" 201 "), std::string::npos) << head << body;
  if (head.find(" 201 ") == std::string::npos) return "";
  return nlohmann::json::parse(body)["id"];
}

// The season service is wired through to the administrative API.
TEST_F(AppTest, AnOwnerCreatesAnEstablishmentAndItsSeason) {
  Options opts;
  opts.Signals = false;
  opts.Log = DiscardLogger();
  {
    auto a = App::New(TestConfig(dir_), opts);
    std::thread run;
    // Declared after the App and the thread, so it is destroyed before them: also when an ASSERT
    // leaves the test early, the run is stopped and joined while the App still exists.
    auto joined = Running(*a, run);
    ASSERT_TRUE(a->WaitReady(WithTimeout(Context::Background(), 10s).first));

    http::server::testing::Client c(a->Addr());
    const std::string signed_in = SignInOwner(c);
    auto [est_head, est_body] = Call(c, "POST", "/api/admin/v1/establishments", signed_in,
                                     R"({"slug":"sole","name":"Bagno Sole"})");
    ASSERT_NE(est_head.find(" 201 "), std::string::npos) << est_head << est_body;
    const std::string est = nlohmann::json::parse(est_body)["id"];
    auto [season_head, season_body] = Call(c, "POST", "/api/admin/v1/establishments/" + est + "/seasons", signed_in,
                                           R"({"year":2026,"opens_on":"2026-05-01","closes_on":"2026-09-30"})");
    EXPECT_NE(season_head.find(" 201 "), std::string::npos) << season_head << season_body;
    // A season just created is a draft.
    EXPECT_EQ(nlohmann::json::parse(season_body)["status"], "draft");
  }
}

// The owner's TOTP requirement reaches sign-in: held to the sign-in area until an authenticator
// is confirmed, and free at once when the setting is off.
TEST_F(AppTest, AnOwnerWithoutTOTPIsMadeToEnrolWhenTheSettingAsks) {
  for (bool required : {false, true}) {
    SCOPED_TRACE(required);
    // Each pass needs a new owner without an authenticator; the App of the previous pass was
    // destroyed at the end of its loop body, so the folder is free to go.
    std::filesystem::remove_all(dir_);
    Options opts;
    opts.Signals = false;
    opts.Log = DiscardLogger();
    auto a = App::New(TestConfig(dir_, {{"VELMORA_REQUIRE_TOTP_FOR_OWNERS", required ? "true" : "false"}}), opts);
    std::thread run;
    auto joined = Running(*a, run);
    ASSERT_TRUE(a->WaitReady(WithTimeout(Context::Background(), 10s).first));

    http::server::testing::Client c(a->Addr());
    const std::string signed_in = SignInOwner(c);
    // This route answers 200 in both passes, so a held owner's client can still learn that
    // enrolment is required.
    auto [me_head, me_body] = Call(c, "GET", "/api/admin/v1/auth/me", signed_in);
    ASSERT_NE(me_head.find(" 200 "), std::string::npos) << me_head << me_body;
    EXPECT_EQ(nlohmann::json::parse(me_body)["totp_enrolment_required"], required);
    auto [list_head, list_body] = Call(c, "GET", "/api/admin/v1/establishments", signed_in);
    if (!required) {
      EXPECT_NE(list_head.find(" 200 "), std::string::npos) << list_head << list_body;
      // Leaving the pass here still runs the guard, which ends this server before the next one
      // starts.
      continue;
    }
    ASSERT_NE(list_head.find(" 403 "), std::string::npos) << list_head << list_body;
    // The type tells this refusal apart from a plain lack of rights, so a client knows to offer
    // enrolment.
    EXPECT_EQ(nlohmann::json::parse(list_body)["type"], "totp_enrolment_required");

    auto [enrol_head, enrol_body] = Call(c, "POST", "/api/admin/v1/auth/totp/enroll", signed_in);
    ASSERT_NE(enrol_head.find(" 200 "), std::string::npos) << enrol_head << enrol_body;
    const std::string secret = nlohmann::json::parse(enrol_body)["secret"];
    // TOTP counts 30-second steps since the Unix epoch: second 59 gives 59 / 30 = step 1, second
    // 60 step 2. The system clock is the right source because no Clock is set in the options, so
    // the server uses it too.
    const auto step = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock::System()->Now().time_since_epoch()).count() / 30);
    auto [confirm_head, confirm_body] = Call(c, "POST", "/api/admin/v1/auth/totp/confirm", signed_in,
                                             nlohmann::json{{"code", auth::TOTPCode(secret, step)}}.dump());
    ASSERT_NE(confirm_head.find(" 204 "), std::string::npos) << confirm_head << confirm_body;
    // The same session is used again: confirming lifts the hold without a new sign-in.
    auto [after_head, after_body] = Call(c, "GET", "/api/admin/v1/establishments", signed_in);
    EXPECT_NE(after_head.find(" 200 "), std::string::npos) << after_head << after_body;
  }
}

// Session cookies are Secure except where the server is meant to be reached over plain HTTP.
TEST_F(AppTest, SessionCookiesAreSecureUnlessDevelopmentOrDesktopOverHTTP) {
  struct Case {
    const char* dev;
    const char* edition;
    const char* base_url;
    bool secure;
  };
  // Development mode alone does not decide: with an https base URL the cookie is Secure, with an
  // empty one it is not. The last case shows the desktop edition on plain http without development
  // mode.
  for (const auto& c : std::vector<Case>{{"false", "server", "http://spiaggia.example", true},
                                         {"true", "server", "", false},
                                         {"true", "server", "https://spiaggia.example", true},
                                         {"false", "desktop", "http://127.0.0.1:8080", false}}) {
    SCOPED_TRACE(std::string(c.dev) + " " + c.edition + " " + c.base_url);
    std::filesystem::remove_all(dir_);
    Options opts;
    opts.Signals = false;
    opts.Log = DiscardLogger();
    auto a = App::New(TestConfig(dir_, {{"VELMORA_DEV", c.dev}, {"VELMORA_EDITION", c.edition},
                                        {"VELMORA_BASE_URL", c.base_url}}),
                      opts);
    std::thread run;
    auto joined = Running(*a, run);
    ASSERT_TRUE(a->WaitReady(WithTimeout(Context::Background(), 10s).first));
    http::server::testing::Client client(a->Addr());
    // Signs in with a direct call because SignInOwner returns only the cookie values and drops the
    // attributes checked here.
    auto [head, body] = Call(client, "POST", "/api/admin/v1/auth/login", "",
                             R"({"email":"owner@example.com","password":"a very long password"})");
    ASSERT_NE(head.find(" 200 "), std::string::npos) << head << body;
    const auto at = head.find("Set-Cookie: velmora_session=");
    ASSERT_NE(at, std::string::npos) << head;
    // Cuts out this one header line, up to its CRLF, so that "; Secure" on another cookie cannot
    // satisfy the check.
    const auto line = head.substr(at, head.find("\r\n", at) - at);
    EXPECT_EQ(line.find("; Secure") != std::string::npos, c.secure) << line;
  }
}

// A demo install hands out pairing codes for its one staff account, and only then: the owner is
// no such account, so the wired service refuses the code as misconfigured and says why.
TEST_F(AppTest, DemoPairingIsWiredOnlyWhenConfigured) {
  for (bool demo : {false, true}) {
    SCOPED_TRACE(demo);
    std::filesystem::remove_all(dir_);
    Options opts;
    opts.Signals = false;
    auto sink = std::make_shared<MemorySink>();
    opts.Log = std::make_shared<Logger>(sink, LogLevel::Debug);
    std::map<std::string, std::string> extra;
    // The slug is that of the establishment created below, so both names lead to something that
    // exists and only the kind of account is wrong.
    if (demo) extra = {{"VELMORA_DEMO_PAIRING_USER", "owner@example.com"}, {"VELMORA_DEMO_PAIRING_ESTABLISHMENT", "sole"}};
    auto a = App::New(TestConfig(dir_, extra), opts);
    std::thread run;
    auto joined = Running(*a, run);
    ASSERT_TRUE(a->WaitReady(WithTimeout(Context::Background(), 10s).first));
    http::server::testing::Client c(a->Addr());
    // Created in both passes, so that a missing establishment is not what causes the refusal.
    ASSERT_FALSE(CreateEstablishment(c, SignInOwner(c)).empty());
    auto [head, body] = Call(c, "POST", "/api/device/v1/demo-pairing", "");
    // The caller gets the same 404 with demo pairing off and with it misconfigured; only the log
    // line below tells the two apart.
    EXPECT_NE(head.find(" 404 "), std::string::npos) << head << body;
    EXPECT_EQ(sink->Has("device: demo pairing misconfigured"), demo);
  }
}

// Opens a listening socket on 127.0.0.1. The port is left at 0 so the system picks a free one,
// which getsockname reads back into port. The caller owns the descriptor until it hands it to
// ServeListener.
int ListenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd, 16);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // The port comes back in network byte order and has to be converted before it is put into an
  // address.
  port = ntohs(sa.sin_port);
  return fd;
}

// Opens a new connection on each call, so the peer check is asked again each time. A refused or
// dropped connection surfaces as an exception and counts as no answer.
bool Answers(int port) {
  try {
    http::server::testing::Client c("127.0.0.1:" + std::to_string(port));
    return c.Exchange("GET", "/healthz").first.find(" 200 ") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

// One more listener the caller opened serves the same handler, after the peer check, until its
// stop; one left running ends with the run.
TEST_F(AppTest, ServesListenersTheCallerOpenedUntilStoppedOrTheRunEnds) {
  Options opts;
  opts.Signals = false;
  auto a = App::New(TestConfig(dir_), opts);
  std::thread run;
  auto joined = Running(*a, run);
  ASSERT_TRUE(a->WaitReady(WithTimeout(Context::Background(), 10s).first));
  // Changed by the test while the server may ask the callback from its own thread, hence atomic.
  std::atomic<bool> allow{false};
  std::string peer;
  int stopped_port = 0, kept_port = 0;
  // Null tls means plain HTTP on this listener, which is what Answers speaks.
  auto stop = a->ServeListener(ListenLoopback(stopped_port), nullptr, [&](const std::string& p) {
    peer = p;
    return allow.load();
  });
  EXPECT_FALSE(Answers(stopped_port));
  // The callback gets the bare IP address, without the port.
  EXPECT_EQ(peer, "127.0.0.1");
  // The same listener now lets the peer in: the decision is made per connection and not kept from
  // the refusal.
  allow = true;
  EXPECT_TRUE(Answers(stopped_port));
  stop(WithTimeout(Context::Background(), 2s).first);
  stop(WithTimeout(Context::Background(), 2s).first);  // twice is harmless
  EXPECT_FALSE(Answers(stopped_port));

  // The returned stop is dropped on purpose, leaving the listener to the end of the run. With no
  // callback, peers are let in unasked.
  a->ServeListener(ListenLoopback(kept_port), nullptr, nullptr);
  EXPECT_TRUE(Answers(kept_port));
  // Resetting the guard stops the context and joins the run. The App still exists at the next
  // check, so it is Run's drain that closed the listener, not the destructor.
  joined.reset();
  EXPECT_FALSE(Answers(kept_port));
}

// The online settings service is wired through: its page address is the configured base URL's,
// and a change through the API raises the shared version.
TEST_F(AppTest, TheOnlineSettingsAnswerOnTheBaseURL) {
  Options opts;
  opts.Signals = false;
  opts.Log = DiscardLogger();
  // The base URL ends in a slash, yet the page address checked below has a single one before
  // "b/sole".
  auto a = App::New(TestConfig(dir_, {{"VELMORA_BASE_URL", "https://spiaggia.example/"}}), opts);
  std::thread run;
  auto joined = Running(*a, run);
  ASSERT_TRUE(a->WaitReady(WithTimeout(Context::Background(), 10s).first));

  http::server::testing::Client c(a->Addr());
  const std::string signed_in = SignInOwner(c);
  const std::string est = CreateEstablishment(c, signed_in);
  ASSERT_FALSE(est.empty());
  const std::string path = "/api/admin/v1/establishments/" + est + "/online-settings";
  auto [get_head, get_body] = Call(c, "GET", path, signed_in);
  ASSERT_NE(get_head.find(" 200 "), std::string::npos) << get_head << get_body;
  EXPECT_EQ(nlohmann::json::parse(get_body)["embed"]["page_url"], "https://spiaggia.example/b/sole");
  // If-Match names the version the change is based on: new settings are at 1, and the accepted
  // change moves them to 2.
  auto [put_head, put_body] = Call(c, "PUT", path, signed_in + "If-Match: \"1\"\r\n",
                                   R"({"booking_enabled":true,"allowed_embed_origins":[],"theme":{},
                                       "flow":{"formulas":[],"slots":[],"promo_codes_enabled":true,
                                               "require_phone":false,"show_rate_periods":false}})");
  ASSERT_NE(put_head.find(" 200 "), std::string::npos) << put_head << put_body;
  EXPECT_EQ(nlohmann::json::parse(put_body)["version"], 2);
}

// The assembled server on each database: the app opens it from DATABASE_URL like a real start.
class AppOnDialect : public AppTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // The base comes first because it sets dir_. The skip comes before the PostgreSQL database is
  // created, so a machine without that server skips instead of failing.
  void SetUp() override {
    AppTest::SetUp();
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    if (GetParam() == "postgres") t_ = std::make_unique<store::TestDB>("postgres");
  }
  // Adds the test database's URL on PostgreSQL; without one the app falls back to the SQLite file
  // in dir_.
  config::Config Config(std::map<std::string, std::string> extra) const {
    if (t_) extra["DATABASE_URL"] = t_->url;
    return TestConfig(dir_, extra);
  }
  // Null on SQLite. As a member it outlives the App, a local of the test body, so the server
  // closes its connections before this goes.
  std::unique_ptr<store::TestDB> t_;
};

// A server pairs phones and tablets on its public address.
TEST_P(AppOnDialect, AnOwnerPairsADeviceThatReadsItsOwnPairing) {
  Options opts;
  opts.Signals = false;
  opts.Log = DiscardLogger();
  auto a = App::New(Config({{"VELMORA_BASE_URL", "https://lido.example.com"}}), opts);
  std::thread run;
  auto joined = Running(*a, run);
  ASSERT_TRUE(a->WaitReady(WithTimeout(Context::Background(), 10s).first));

  http::server::testing::Client c(a->Addr());
  const std::string signed_in = SignInOwner(c);
  const std::string est = CreateEstablishment(c, signed_in);
  ASSERT_FALSE(est.empty());

  auto [code_head, code_body] =
      Call(c, "POST", "/api/admin/v1/establishments/" + est + "/devices/pairing-codes", signed_in, R"({"kind":"mobile"})");
  ASSERT_NE(code_head.find(" 201 "), std::string::npos) << code_head << code_body;
  auto code = nlohmann::json::parse(code_body);
  // The QR code carries the configured public address, not the loopback one the test connects to,
  // since a phone has to reach the server from elsewhere.
  EXPECT_EQ(code["qr_payload"]["url"], "https://lido.example.com");
  EXPECT_FALSE(code["qr_payload"].contains("fingerprint"));

  // A second connection without the owner's session: the device has nothing but the code, and
  // later its token.
  http::server::testing::Client phone(a->Addr());
  auto [pair_head, pair_body] =
      Call(phone, "POST", "/api/device/v1/pair", "",
           nlohmann::json{{"code", code["code"]}, {"name", "Tablet"}, {"platform", "android"}, {"kind", "mobile"}}.dump());
  ASSERT_NE(pair_head.find(" 201 "), std::string::npos) << pair_head << pair_body;
  auto paired = nlohmann::json::parse(pair_body);
  const std::string token = paired["token"];

  // The bearer token is the only credential sent, so the server has to derive the device and its
  // establishment from it.
  auto [self_head, self_body] = Call(phone, "GET", "/api/device/v1/self", "Authorization: Bearer " + token + "\r\n");
  ASSERT_NE(self_head.find(" 200 "), std::string::npos) << self_head << self_body;
  auto self = nlohmann::json::parse(self_body);
  EXPECT_EQ(self["id"], paired["device"]["id"]);
  // The phone never sent an establishment; it follows from the code the owner made for this one.
  EXPECT_EQ(self["establishment_id"], est);
  EXPECT_EQ(self["name"], "Tablet");
  EXPECT_EQ(self["current"], true);
}

// Card payments: the gateway answers the webhook route and the reconciliation operations. No
// establishment has provider settings yet, so every notification misses its target and counts
// against the caller's address.
TEST_P(AppOnDialect, TheGatewayAnswersWebhooksAndReconciliation) {
  Options opts;
  opts.Signals = false;
  opts.Log = DiscardLogger();
  auto a = App::New(Config({}), opts);
  std::thread run;
  auto joined = Running(*a, run);
  ASSERT_TRUE(a->WaitReady(WithTimeout(Context::Background(), 10s).first));

  http::server::testing::Client c(a->Addr());
  const std::string signed_in = SignInOwner(c);
  const std::string est = CreateEstablishment(c, signed_in);
  ASSERT_FALSE(est.empty());

  // An open attempt written as the online start would; too young to be pending too long.
  auto ctx = Context::Background();
  // Ties the store calls below to this one establishment.
  const auto scope = store::SystemEstablishmentScope(ctx, a->DB(), est);
  store::PaymentIntent pi;
  pi.ID = NewUUIDv7();
  pi.Provider = "stripe";
  pi.Mode = "live";
  pi.Kind = "payment";
  pi.ExternalID = "cs_open";
  pi.Status = "pending";
  pi.Amount = 4200;
  // Cut to microseconds, the finest PostgreSQL timestamps keep, so that the stored value equals
  // this one on both databases.
  pi.CreatedAt = pi.UpdatedAt = TruncateMicros(clock::System()->Now());
  store::InsertPaymentIntent(ctx, a->DB(), scope, pi);

  const std::string reconciliation = "/api/admin/v1/establishments/" + est + "/payments/reconciliation";
  // GET only reports: the young pending attempt is listed and counted, with no issue.
  auto [rep_head, rep_body] = Call(c, "GET", reconciliation, signed_in);
  ASSERT_NE(rep_head.find(" 200 "), std::string::npos) << rep_head << rep_body;
  auto rep = nlohmann::json::parse(rep_body);
  EXPECT_EQ(rep["checked"], 1);
  ASSERT_EQ(rep["items"].size(), 1u);
  EXPECT_EQ(rep["items"][0]["payment_intent_id"], pi.ID);
  EXPECT_EQ(rep["items"][0]["issue"], "none");

  // POST does the reconciling. Without provider settings the attempt cannot be looked up, so it
  // counts as failed and must stay pending, as the store read below confirms.
  auto [run_head, run_body] = Call(c, "POST", reconciliation, signed_in);
  ASSERT_NE(run_head.find(" 200 "), std::string::npos) << run_head << run_body;
  auto st = nlohmann::json::parse(run_body);
  EXPECT_EQ(st["checked"], 1);
  EXPECT_EQ(st["failed"], 1);  // its provider is not set up
  EXPECT_EQ(st["updated"], 0);
  EXPECT_EQ(store::GetPaymentIntent(ctx, a->DB(), scope, pi.ID).Status, "pending");

  // One target for each way to miss: a malformed id, an unknown id, an establishment without
  // settings, and two other provider names on a real establishment. They have to answer alike, so
  // the reply does not tell which part was wrong.
  const std::vector<std::string> targets = {"stripe/not-an-id", "stripe/" + NewUUIDv7(), "stripe/" + est,
                                            "manual/" + est, "nobody/" + est};
  const std::string event = R"({"id":"evt_1","type":"checkout.session.completed"})";
  // 30 requests go through the five targets six times: i = 0 takes the malformed id, i = 29 takes
  // 29 % 5 = 4, the last. Together they use up what the address is allowed.
  for (int i = 0; i < 30; ++i) {
    const auto& target = targets[static_cast<std::size_t>(i) % targets.size()];
    auto [head, body] = Call(c, "POST", "/webhooks/payments/" + target, "Stripe-Signature: t=1,v1=00\r\n", event);
    ASSERT_NE(head.find(" 404 "), std::string::npos) << target << "\n" << head << body;
    EXPECT_EQ(nlohmann::json::parse(body)["type"], "not_found") << body;
  }
  // The 31st request from this address is turned away with 429, and Retry-After tells the sender
  // when to come back.
  auto [limited_head, limited_body] = Call(c, "POST", "/webhooks/payments/stripe/" + est, "", event);
  EXPECT_NE(limited_head.find(" 429 "), std::string::npos) << limited_head << limited_body;
  EXPECT_NE(limited_head.find("Retry-After: "), std::string::npos) << limited_head;
}

// Parameterised names contain slashes, which SetUp turns into underscores; the index at the end
// gives each dialect its own data folder.
INSTANTIATE_TEST_SUITE_P(Dialects, AppOnDialect, ::testing::ValuesIn(store::TestDialects()));

// The warning comes from New, so the App is not run. The folder is kept between the passes, and
// the second start finds the first one's data.
TEST_F(AppTest, AReplacedCardAPIAddressIsWarnedAboutOnce) {
  for (const std::string url : {"", "http://127.0.0.1:9/"}) {
    SCOPED_TRACE(url);
    auto sink = std::make_shared<MemorySink>();
    Options opts;
    opts.Signals = false;
    opts.Log = std::make_shared<Logger>(sink, LogLevel::Debug);
    auto cfg = TestConfig(dir_);
    cfg.StripeAPIURL = url;
    auto a = App::New(cfg, opts);
    // Counted rather than looked up with Has, which could not tell one warning from two.
    int warnings = 0;
    for (const auto& r : sink->Records()) {
      if (r.message != "VELMORA_STRIPE_API_URL is set: Stripe calls go to a test double, never use in production") continue;
      ++warnings;
      EXPECT_EQ(r.level, LogLevel::Warn);
      // Asserted before fields[0] is read, which would be out of bounds on an empty list.
      ASSERT_EQ(r.fields.size(), 1u);
      EXPECT_EQ(r.fields[0].key, "url");
      EXPECT_EQ(std::get<std::string>(r.fields[0].value), url);
    }
    EXPECT_EQ(warnings, url.empty() ? 0 : 1);
  }
}

}  // namespace
}  // namespace velmora::app
