/*
 * Tests the desktop area mostly through a running test server, with a migrated database and the
 * actual identity service behind it and a control faked in memory. Each fixture test starts
 * without users, so those that need an owner complete the first run and carry its cookies along.
 * They then check the answers and, for refusals, that the control was left unchanged. Three tests
 * at the end go without the fixture: a server that has no control, the owner check called directly
 * on the handlers, and the form's validation as a plain function.
 */
#include "http/desktop/handlers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>

#include "desktop/control/control.h"
#include "desktop/control/setup_token.h"
#include "desktop/errors.h"
#include "domain/audit/audit.h"
#include "domain/auth/service.h"
#include "http/httpserver/httpserver.h"
#include "http/middleware/testing.h"
#include "migrations/runner.h"
#include "store/testing.h"
#include "store/users.h"

namespace velmora::http::desktop {
namespace {

namespace control = velmora::desktop::control;
using Json = nlohmann::json;

// The token FakeControl accepts. The wrong one used below has the same length and differs in its
// last character only, so a comparison that stops early would be noticed.
constexpr char kToken[] = "Zm9yLXRlc3RzLW9ubHktbm90LWEtcmVhbC10b2tlbi0x";
constexpr char kPassword[] = "a long enough password";

// The desktop runtime as far as the endpoints can tell: the real token rule, settings kept in
// memory, a backup folder with a restore that waits to be taken up.
class FakeControl : public control::Control {
 public:
  FakeControl() {
    token.Set(kToken);
    // The second name contains spaces, so restoring it also shows that the path is percent-decoded
    // before the names are compared.
    backups = {{"velmora-2026-07-01.db", 4096, Instant{} + std::chrono::hours(24 * 20635), "daily"},
               {"velmora 2026-07-02 manual.db", 8192, Instant{} + std::chrono::hours(24 * 20636), "manual"}};
  }

  control::Backup BackupNow(const Context&, std::string_view reason) override {
    std::lock_guard lock(mu);
    backups.push_back({"velmora-new.db", 100, Instant{} + std::chrono::hours(24 * 20640), std::string(reason)});
    // Returned by value while the lock is held, so the caller's copy does not depend on the
    // vector, which a later backup may reallocate.
    return backups.back();
  }
  control::BackupList Backups(const Context&) override {
    std::lock_guard lock(mu);
    return {"/home/anna/Velmora/backups", backups};
  }
  void ConsumeSetupToken(std::string_view given, const std::function<void()>& create) override {
    token.Consume(given, create);
  }
  meta::Runtime Runtime() override { return {.Edition = "desktop"}; }
  control::Backup ScheduleRestore(const Context&, std::string_view name) override {
    std::lock_guard lock(mu);
    // Recorded before any check, so that an empty list proves no name got this far, not even one
    // that was then refused.
    restores_asked.emplace_back(name);
    // Checked before the name is looked up, and nothing here clears it: after one accepted
    // restore, every further one is refused as in progress.
    if (pending_restore) throw velmora::desktop::ErrBackupInProgress;
    for (const auto& b : backups) {
      if (b.Name == name) {
        pending_restore = b.Name;
        return b;
      }
    }
    throw velmora::desktop::ErrBackupNotFound;
  }
  control::Settings Settings(const Context&) override {
    std::lock_guard lock(mu);
    return settings;
  }
  control::Settings UpdateSettings(const Context&, const control::Settings& s) override {
    std::lock_guard lock(mu);
    // Stands for a folder that cannot be written. It throws before the assignment, so a refused
    // update leaves the old settings in place.
    if (s.BackupDir == "/read-only") throw errors::WithDetail(velmora::desktop::ErrInvalidSettings, "backup_dir is not writable");
    settings = s;
    // 0 means that no port was given. The returned record already holds the default, which lets
    // the tests see that the handler answers with the control's version.
    if (settings.LANPort == 0) settings.LANPort = control::kDefaultLANPort;
    return settings;
  }

  // Guards the backups, the settings and the restore state, since the server may call from other
  // threads than the test's.
  std::mutex mu;
  control::SetupToken token;
  std::vector<control::Backup> backups;
  // The port differs on purpose from the default 8443, so that falling back to the default can be
  // told apart from keeping the old value.
  control::Settings settings{.BackupDir = "/home/anna/Velmora/backups",
                             .BackupRetention = 14,
                             .BackupDaily = true,
                             .BackupOnExit = true,
                             .UpdateCheck = true,
                             .Autostart = false,
                             .LANEnabled = false,
                             .LANPort = 9443,
                             .KeepRunningInTray = true};
  std::optional<std::string> pending_restore;
  std::vector<std::string> restores_asked;
};

class StoreUsers : public UsersCounter {
 public:
  // Keeps only a reference, so the database must outlive the counter and the server that holds it.
  explicit StoreUsers(store::DB& db) : db_(db) {}
  bool AnyUser(const Context& ctx) override { return store::HasUsers(ctx, db_); }

 private:
  store::DB& db_;
};

// A counter that has not seen the owner another request just created.
class NeverAnyUser : public UsersCounter {
 public:
  bool AnyUser(const Context&) override { return false; }
};

struct Cookies {
  std::string session;
  std::string csrf;
  std::string Header() const {
    return testing::SignedInHeaders(session, csrf);
  }
};

// The value of the last Set-Cookie of that name.
std::string CookieValue(const testing::Answer& a, const std::string& name) {
  std::string value;
  // An answer can carry several Set-Cookie headers, so all of them are walked and a later one for
  // the same name replaces an earlier one.
  auto [from, to] = a.headers.equal_range("set-cookie");
  for (auto it = from; it != to; ++it) {
    if (it->second.rfind(name + "=", 0) != 0) continue;
    // Takes what lies between "name=" and the first semicolon: for "velmora_csrf=abc; Path=/" it
    // starts at 13 and takes 16 - 12 - 1 = 3 characters. Without a semicolon the count becomes
    // huge and substr stops at the end of the text. A cookie that was not set gives an empty
    // string.
    value = it->second.substr(name.size() + 1, it->second.find(';') - name.size() - 1);
  }
  return value;
}

// A form that passes validation; only the token and the address vary, so a refusal in the tests
// comes from one of these or from the state of the installation.
std::string FirstRunBody(const std::string& token, const std::string& email = "anna@example.com") {
  return Json{{"email", email},
              {"name", "Anna"},
              {"organization_name", "Lido Sole"},
              {"password", kPassword},
              {"setup_token", token}}
      .dump();
}

// Runs each test once per database dialect, with a new database, control and server every time, so
// no user or used token carries over.
class DesktopArea : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = std::make_unique<store::TestDB>(GetParam());
    // The tables must exist before the first request, as even the first-run status asks the
    // database for users.
    migrations::Runner(*t_->db, migrations::Embedded(t_->db->Dialect())).Up(Context::Background());
    auto clk = clock::System();
    auth::Options ao;
    ao.Argon2 = auth::Argon2Params{64, 1, 1, 16, 32};
    auth_ = std::make_shared<auth::Service>(*t_->db, clk, nullptr, std::make_shared<audit::Writer>(clk), nullptr, ao);
    control_ = std::make_shared<FakeControl>();
    // Comes last, since it hands the database, the identity service and the control to the server.
    Serve(std::make_shared<StoreUsers>(*t_->db));
  }
  // Can be called again within a test to swap the user counter: the database, the accounts and the
  // control stay, only the server is replaced.
  void Serve(std::shared_ptr<UsersCounter> users) {
    httpserver::Deps d;
    d.DB = t_->db.get();
    d.Auth = auth_;
    d.Desktop = control_;
    d.DesktopUsers = std::move(users);
    // Ends the old server before the new one is built; the assignment alone would have both alive
    // at once over the same database and control.
    srv_.reset();
    srv_ = std::make_unique<testing::TestServer>(httpserver::New(d));
  }
  // Paths are given relative to the area. The JSON content type is added only when there is a
  // body, and the host defaults to localhost because other names are refused.
  testing::Answer Do(const std::string& method, const std::string& path, const std::string& headers = "",
                     const std::string& body = "", const std::string& host = "localhost") {
    std::string h = headers;
    if (!body.empty()) h += "Content-Type: application/json\r\n";
    return srv_->Do(method, "/api/desktop/v1" + path, h, body, host);
  }
  // Completes the first run and returns the owner's cookies.
  Cookies SignedInOwner() {
    // Uses up kToken, so a second first run in the same test needs the token set again. EXPECT is
    // used because ASSERT can only leave functions that return void; after a failure the cookies
    // are simply empty.
    auto a = Do("POST", "/first-run", "", FirstRunBody(kToken));
    EXPECT_EQ(a.status, 201) << a.body;
    return {CookieValue(a, "velmora_session"), CookieValue(a, "velmora_csrf")};
  }

  // Members are destroyed in reverse order, so the database, declared first, goes last, after the
  // server and the service that refer to it.
  std::unique_ptr<store::TestDB> t_;
  std::shared_ptr<auth::Service> auth_;
  std::shared_ptr<FakeControl> control_;
  std::unique_ptr<testing::TestServer> srv_;
};

// Follows one installation from empty to set up: a wrong token changes nothing, the right one
// creates the owner and signs them in, and from then on the first run is closed.
TEST_P(DesktopArea, FirstRunCreatesTheOwnerOnceWithTheSetupToken) {
  EXPECT_EQ(Json::parse(Do("GET", "/first-run").body), Json({{"required", true}}));

  auto wrong = Do("POST", "/first-run", "", FirstRunBody("Zm9yLXRlc3RzLW9ubHktbm90LWEtcmVhbC10b2tlbi0y"));
  EXPECT_EQ(wrong.status, 403) << wrong.body;
  EXPECT_EQ(Json::parse(wrong.body)["type"], "setup_token_invalid");
  EXPECT_EQ(Json::parse(Do("GET", "/first-run").body)["required"], true);  // nothing was created

  auto ok = Do("POST", "/first-run", "User-Agent: desktop-test\r\n", FirstRunBody(kToken));
  ASSERT_EQ(ok.status, 201) << ok.body;
  auto me = Json::parse(ok.body);
  EXPECT_EQ(me["principal_type"], "user");
  EXPECT_EQ(me["user"]["email"], "anna@example.com");
  EXPECT_EQ(me["memberships"][0]["role"], "owner");
  const std::string session = CookieValue(ok, "velmora_session");
  EXPECT_FALSE(session.empty());
  EXPECT_EQ(CookieValue(ok, "velmora_csrf").size(), 43u);
  // Starts as false, so a missing session cookie fails the test just as one without these
  // attributes does. The Max-Age of 604800 seconds is seven days.
  bool http_only = false;
  auto [from, to] = ok.headers.equal_range("set-cookie");
  for (auto it = from; it != to; ++it) {
    if (it->second.rfind("velmora_session=", 0) == 0) {
      http_only = it->second.find("; HttpOnly") != std::string::npos &&
                  it->second.find("; SameSite=Lax") != std::string::npos &&
                  it->second.find("; Max-Age=604800") != std::string::npos;
    }
  }
  EXPECT_TRUE(http_only);
  // The session works in the desktop area.
  EXPECT_EQ(Do("GET", "/settings", "Cookie: velmora_session=" + session + "\r\n").status, 200);

  EXPECT_EQ(Json::parse(Do("GET", "/first-run").body), Json({{"required", false}}));
  // Both the used token and one that was never valid get 409, not 403, because the handler looks
  // for existing users before it looks at the token.
  for (const auto& token : {std::string(kToken), std::string("Zm9yLXRlc3RzLW9ubHktbm90LWEtcmVhbC10b2tlbi0y")}) {
    auto again = Do("POST", "/first-run", "", FirstRunBody(token, "bruno@example.com"));
    EXPECT_EQ(again.status, 409) << again.body;
    EXPECT_EQ(Json::parse(again.body)["type"], "setup_completed");
  }
}

TEST_P(DesktopArea, FirstRunThatLosesTheRaceAnswersSetupCompleted) {
  SignedInOwner();
  control_->token.Set(kToken);  // even with a fresh token, the identity service refuses a second owner
  // This counter lets the request past the handler's early check, as in a race, so the refusal has
  // to come from CreateOwner inside the token callback. The other address keeps it from being
  // about a duplicate account.
  Serve(std::make_shared<NeverAnyUser>());
  auto late = Do("POST", "/first-run", "", FirstRunBody(kToken, "bruno@example.com"));
  EXPECT_EQ(late.status, 409) << late.body;
  EXPECT_EQ(Json::parse(late.body)["type"], "setup_completed");
  // The refused creation left the token usable.
  bool usable = false;
  // The callback runs only if the token is still accepted, so the flag shows that it was not used
  // up.
  control_->token.Consume(kToken, [&] { usable = true; });
  EXPECT_TRUE(usable);
}

TEST_P(DesktopArea, FirstRunRefusesBadFormsAndBodies) {
  // The organization and the token are left out and read as empty, the name is blank once trimmed,
  // and the address carries a display name: all five fields fail in one request.
  auto a = Do("POST", "/first-run", "",
              Json{{"email", "Anna <anna@example.com>"}, {"name", " "}, {"password", "short"}}.dump());
  ASSERT_EQ(a.status, 400) << a.body;
  auto j = Json::parse(a.body);
  EXPECT_EQ(j["type"], "validation_failed");
  // Compared as a whole array, so the order of the fields and the absence of further entries are
  // checked too.
  EXPECT_EQ(j["errors"], Json::parse(R"([
      {"field":"setup_token","message":"Collegamento di configurazione mancante."},
      {"field":"email","message":"Inserisci un indirizzo email valido."},
      {"field":"name","message":"Inserisci il tuo nome."},
      {"field":"organization_name","message":"Inserisci il nome dell'azienda."},
      {"field":"password","message":"La password deve avere almeno 10 caratteri."}])"));

  // A member of the wrong type is refused while decoding, before the form's own checks, so the
  // answer has a general detail instead of the form's sentences.
  auto bad = Do("POST", "/first-run", "", R"({"email": 5})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Json::parse(bad.body)["detail"], "JSON non valido o campi con formato errato.");
  EXPECT_EQ(Json::parse(Do("GET", "/first-run").body)["required"], true);
}

TEST_P(DesktopArea, OnlyTheMachineItselfReachesTheArea) {
  struct Case {
    std::string host;
    int status;
  };
  // The first-run status needs no session, so the host alone decides the result. A port does not
  // matter, the IPv6 form comes in brackets, and localhost.example.com shows that the name must
  // match whole and not just at its start.
  for (const auto& c : std::vector<Case>{{"localhost", 200},
                                         {"localhost:8080", 200},
                                         {"127.0.0.1:8080", 200},
                                         {"[::1]:8080", 200},
                                         {"beach.example.com", 403},
                                         {"192.168.1.20:8443", 403},
                                         {"localhost.example.com", 403}}) {
    auto a = Do("GET", "/first-run", "", "", c.host);
    EXPECT_EQ(a.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(Json::parse(a.body)["type"], "loopback_required") << c.host;
    }
  }
}

TEST_P(DesktopArea, SettingsNeedTheOwnerAndAreReplacedWhole) {
  EXPECT_EQ(Do("GET", "/settings").status, 401);
  auto owner = SignedInOwner();

  auto got = Do("GET", "/settings", owner.Header());
  ASSERT_EQ(got.status, 200) << got.body;
  // Compares the whole record, so a member added to or dropped from the answer fails here as well.
  EXPECT_EQ(Json::parse(got.body), Json::parse(R"({"autostart":false,"backup_daily":true,
      "backup_dir":"/home/anna/Velmora/backups","backup_on_exit":true,"backup_retention":14,
      "keep_running_in_tray":true,"lan_enabled":false,"lan_port":9443,"update_check":true})"));

  // Without CSRF token the change is refused before it reaches the control.
  auto no_csrf = Do("PUT", "/settings", "Cookie: velmora_session=" + owner.session + "\r\n", R"({"backup_dir":"/x"})");
  // The body also lacks the retention, which alone would give 400; the 403 shows that the token is
  // checked first.
  EXPECT_EQ(no_csrf.status, 403);
  EXPECT_EQ(control_->Settings(Context::Background()).BackupDir, "/home/anna/Velmora/backups");

  // Left out: tray keeps its value, the port falls back to the default, the rest is off.
  auto put = Do("PUT", "/settings", owner.Header(), R"({"backup_dir":"/media/usb","backup_retention":3,"autostart":true})");
  ASSERT_EQ(put.status, 200) << put.body;
  // The switches for backups and updates were on and are now off because they were not sent. The
  // port went from 9443 to 8443 by way of 0, and the tray switch kept its stored value.
  EXPECT_EQ(Json::parse(put.body), Json::parse(R"({"autostart":true,"backup_daily":false,
      "backup_dir":"/media/usb","backup_on_exit":false,"backup_retention":3,
      "keep_running_in_tray":true,"lan_enabled":false,"lan_port":8443,"update_check":false})"));

  // Holds both required members, so it passes the handler's checks and the refusal comes from the
  // control, whose extra text must reach the detail.
  auto refused = Do("PUT", "/settings", owner.Header(), R"({"backup_dir":"/read-only","backup_retention":3})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body)["type"], "validation_failed");
  EXPECT_EQ(Json::parse(refused.body)["detail"], "desktop: invalid settings: backup_dir is not writable");
  EXPECT_EQ(Do("PUT", "/settings", owner.Header(), "{not json").status, 400);

  // A body without the folder or the retention names what it lacks, and only that (a switch left
  // out is no fault), and changes nothing, instead of a refusal of a folder it never sent. The
  // API description requires the same members of the body, so a generated client sends them.
  std::ifstream in(VELMORA_OPENAPI);
  ASSERT_TRUE(in) << VELMORA_OPENAPI;
  const auto doc = Json::parse(in);
  const std::string ref =
      doc["paths"]["/api/desktop/v1/settings"]["put"]["requestBody"]["content"]["application/json"]["schema"]["$ref"];
  // Takes the part after the last slash, so "#/components/schemas/X" looks up X.
  const auto& schema = doc["components"]["schemas"][ref.substr(ref.rfind('/') + 1)];
  EXPECT_EQ(schema["required"], Json::parse(R"(["backup_dir","backup_retention"])")) << schema.dump();
  // Taken after the accepted change above, so that the comparison at the end covers only the
  // refused bodies.
  const auto before = control_->Settings(Context::Background());
  // Each body is paired with the members the refusal must name, in the order the handler reports
  // them. The body null counts as a record with nothing in it and so lacks both.
  struct Partial {
    const char* body;
    std::vector<std::string> missing;
  } partials[] = {
      {R"({"backup_retention":7})", {"backup_dir"}},
      {R"({"lan_enabled":true,"lan_port":18444})", {"backup_dir", "backup_retention"}},
      {R"({"backup_dir":"/media/usb","autostart":true,"backup_daily":true,"backup_on_exit":true,"lan_enabled":false,
          "update_check":true})",
       {"backup_retention"}},
      {"null", {"backup_dir", "backup_retention"}},
  };
  for (const auto& c : partials) {
    auto a = Do("PUT", "/settings", owner.Header(), c.body);
    ASSERT_EQ(a.status, 400) << c.body;
    auto j = Json::parse(a.body);
    EXPECT_EQ(j["type"], "validation_failed") << a.body;
    std::vector<std::string> named;
    for (const auto& f : j["errors"]) named.push_back(f.value("field", ""));
    // Equality and not mere presence: a switch that was left out must not show up among the
    // faults.
    EXPECT_EQ(named, c.missing) << a.body;
    for (const auto& m : c.missing) EXPECT_NE(j.value("detail", "").find(m), std::string::npos) << a.body;
  }
  EXPECT_EQ(control_->Settings(Context::Background()), before);
}

// The restore calls depend on each other: the first leaves a restore pending in the fake, which
// the second one then runs into.
TEST_P(DesktopArea, BackupsAreListedTakenAndRestoredOnce) {
  auto owner = SignedInOwner();
  auto list = Do("GET", "/backups", owner.Header());
  ASSERT_EQ(list.status, 200) << list.body;
  auto j = Json::parse(list.body);
  EXPECT_EQ(j["directory"], "/home/anna/Velmora/backups");
  ASSERT_EQ(j["items"].size(), 2u);
  // The fake dates this backup 20635 days after the epoch, which is midnight UTC on 1 July 2026.
  EXPECT_EQ(j["items"][0], Json::parse(R"({"created_at":"2026-07-01T00:00:00Z","name":"velmora-2026-07-01.db",
      "reason":"daily","size_bytes":4096})"));

  auto made = Do("POST", "/backups", owner.Header());
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(Json::parse(made.body)["reason"], "manual");

  // "%20" has to become a space before the lookup, as the listed name contains spaces. The 202
  // matches a restore that still waits for a restart.
  auto restore = Do("POST", "/backups/velmora%202026-07-02%20manual.db/restore", owner.Header());
  ASSERT_EQ(restore.status, 202) << restore.body;
  EXPECT_EQ(Json::parse(restore.body)["restart_required"], true);
  EXPECT_EQ(Json::parse(restore.body)["backup"]["name"], "velmora 2026-07-02 manual.db");

  // The name is a listed one, so the 409 can only come from the restore already pending.
  auto second = Do("POST", "/backups/velmora-2026-07-01.db/restore", owner.Header());
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(Json::parse(second.body)["detail"], "Un backup o un ripristino è già in corso.");
}

TEST_P(DesktopArea, BackupNamesAreMatchedExactlyNeverUsedAsPaths) {
  auto owner = SignedInOwner();
  // Names with a slash, a backslash or a NUL once decoded are what pathLike turns away, as are the
  // dot names. "C:velmora.db", the trailing space, the capitals and the missing extension pass
  // that check and fail the exact comparison with the list. All give the same answer, so it does
  // not tell which rule refused them.
  for (const std::string name : {"..%2Fvelmora-2026-07-01.db", "..%2F..%2Fetc%2Fpasswd", "%2Fetc%2Fpasswd",
                                 "backups%2Fvelmora-2026-07-01.db", "..%5Cvelmora-2026-07-01.db", "C:velmora.db",
                                 "%2E%2E", ".", "velmora-2026-07-01.db%00", "velmora-2026-07-01.db%20",
                                 "VELMORA-2026-07-01.DB", "velmora-2026-07-01", "nothing.db"}) {
    auto a = Do("POST", "/backups/" + name + "/restore", owner.Header());
    EXPECT_EQ(a.status, 404) << name << " " << a.body;
    EXPECT_EQ(Json::parse(a.body)["type"], "not_found") << name;
  }
  EXPECT_TRUE(control_->restores_asked.empty());  // none of them reached the control
}

TEST_P(DesktopArea, OwnerOperationsNeedASession) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/settings"}, {"PUT", "/settings"}, {"GET", "/backups"}, {"POST", "/backups"},
           {"POST", "/backups/velmora-2026-07-01.db/restore"}}) {
    // "{}" lacks the required members, so 401 instead of 400 shows that the missing session is
    // noticed before the body is judged.
    auto a = Do(method, path, "", method == "PUT" ? "{}" : "");
    EXPECT_EQ(a.status, 401) << method << " " << path;
  }
}

// Makes one set of the fixture's tests for each dialect that TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, DesktopArea, ::testing::ValuesIn(store::TestDialects()));

// A server: no control, no guard; every operation answers not_found, from any peer and host.
TEST(DesktopAreaOnAServer, EveryOperationAnswersNotFound) {
  // Empty Deps leave the desktop control absent. The host used below gets 403 in the desktop
  // edition; here the same host must get 404, so the answer does not hint at a guarded area.
  testing::TestServer srv(httpserver::New(httpserver::Deps{}));
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/first-run"}, {"POST", "/first-run"}, {"GET", "/settings"}, {"PUT", "/settings"},
           {"GET", "/backups"}, {"POST", "/backups"}, {"POST", "/backups/b.db/restore"}}) {
    auto a = srv.Do(method, "/api/desktop/v1" + path, method == "GET" ? "" : "Content-Type: application/json\r\n",
                    method == "GET" ? "" : "{}", "beach.example.com");
    EXPECT_EQ(a.status, 404) << method << " " << path << " " << a.body;
    EXPECT_EQ(Json::parse(a.body)["type"], "not_found") << method << " " << path;
  }
}

// The owner check on its own: the middleware never lets an API key or a stranger this far, but
// the handlers do not rely on it.
TEST(DesktopOwnerCheck, OnlyUsersHoldingTheOwnerRolePass) {
  Handlers h;
  // Only the control is set, as the settings endpoint uses neither the user counter nor the
  // identity service, and an absent log is passed on as null.
  h.Control = std::make_shared<FakeControl>();
  auth::Principal key{.Kind = std::string(auth::KindAPIKey), .APIKeyID = "k1"};
  // Every permission there is, so that the refusal can only be due to the principal being a key
  // and holding no role.
  for (auto p : auth::AllPermissions) key.Scopes.emplace_back(p);
  auth::Principal manager{.Kind = std::string(auth::KindUser), .UserID = "u1"};
  manager.Grants = {{"o1", "", "manager"}, {"o1", "e1", "cashier"}};
  auth::Principal est_owner{.Kind = std::string(auth::KindUser), .UserID = "u2"};
  // The owner role is held in one of two grants only, beside a viewer role; one is enough for the
  // check.
  est_owner.Grants = {{"o1", "e1", "viewer"}, {"o1", "e2", "owner"}};
  struct Case {
    std::string name;
    std::optional<auth::Principal> who;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"nobody", std::nullopt, 401},
                                         {"api key with every permission", key, 403},
                                         {"manager", manager, 403},
                                         {"owner of one establishment", est_owner, 200}}) {
    auto r = api::Request::FromTarget("GET", "/api/desktop/v1/settings");
    // Puts the principal straight into the request's context, which bypasses sign-in. Without one
    // the context stays bare and the check answers 401.
    if (c.who) r.ctx = auth::WithPrincipal(r.ctx, std::make_shared<auth::Principal>(*c.who));
    api::ResponseRecorder w;
    h.GetDesktopSettings(w, r);
    EXPECT_EQ(w.Status(), c.status) << c.name << " " << w.Body();
  }
}

TEST(ValidateFirstRun, NamesAreCountedInBytesAndTheAddressMustBeBare) {
  const std::string a200(200, 'a');
  std::string e100, e101;
  // "è" takes two bytes in UTF-8, so e100 has exactly 200 bytes and e101 has 202: the second is
  // refused although it has far fewer than 200 characters.
  for (int i = 0; i < 100; ++i) e100 += "è";
  e101 = e100 + "è";
  struct Case {
    std::string email;
    std::string name;
    std::vector<std::string> fields;
  };
  for (const auto& c : std::vector<Case>{
           {"anna@example.com", a200, {}},
           {"  anna@example.com ", e100, {}},
           {"anna@example.com", a200 + "a", {"name"}},
           {"anna@example.com", e101, {"name"}},
           {"anna@example.com", "  " + a200 + "  ", {}},
           {"Anna <anna@example.com>", "Anna", {"email"}},
           {"<anna@example.com>", "Anna", {"email"}},
           {"anna@localhost", "Anna", {"email"}},
           {"anna@example.com, bruno@example.com", "Anna", {"email"}},
           {"not an address", "Anna", {"email"}},
       }) {
    std::vector<std::string> got;
    // The other arguments are valid, so only the address and the name can add entries. "token" is
    // enough because validation merely asks for text that is not blank.
    for (const auto& f : validateFirstRun(c.email, c.name, "Lido", kPassword, "token")) got.push_back(f.field);
    EXPECT_EQ(got, c.fields) << c.email << " / " << c.name.size();
  }
}

}  // namespace
}  // namespace velmora::http::desktop
