// Signing in and out, the caller's identity, TOTP, the establishments and the live stream: the
// handlers driven through the generated router over the real services on every test dialect,
// and the cookie flow through the whole assembled server.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "domain/auth/testing.h"
#include "domain/auth/tokens.h"
#include "domain/establishment/service.h"
#include "domain/establishment/validate.h"
#include "domain/event/bus.h"
#include "http/admin/access_handlers.h"
#include "http/admin/kit_testing.h"
#include "http/httpserver/httpserver.h"
#include "http/middleware/testing.h"
#include "http/server/testing.h"
#include "http/sse/sse.h"
#include "reqctx/reqctx.h"
#include "store/establishments.h"

namespace velmora::http::admin {
namespace {

using namespace std::chrono_literals;
using auth::testing::kT0;
using nlohmann::json;

// SignedIn logs in with this password for every user, also for those that AddUser creates without
// being given one, so it has to equal that default. It is pasted into JSON bodies unescaped and
// must hold no quote or backslash.
const std::string kPassword = "correct horse battery";

// Keeps the order in which the handler added the lines; the login tests read the session cookie at
// index 0 and the CSRF cookie at index 1.
std::vector<std::string> SetCookies(const kittest::Answer& a) {
  std::vector<std::string> out;
  for (auto v : a.headers.Values("Set-Cookie")) out.emplace_back(v);
  return out;
}

// The leading separator keeps the search away from the cookie's own name and value. It matches a
// prefix of the attribute, which is why "Expires=" alone can show that no expiry date was sent.
bool Has(const std::string& cookie, const std::string& attribute) {
  return cookie.find("; " + attribute) != std::string::npos;
}

// The value of name=value at the start of a Set-Cookie line.
std::string CookieValue(const std::string& cookie) {
  // For "velmora_session=abc; Path=/" the equals sign is at 15 and the semicolon at 19, so three
  // characters are taken from 16. Without a semicolon the count becomes huge and substr stops at
  // the end of the line.
  auto eq = cookie.find('=');
  auto semi = cookie.find(';');
  return cookie.substr(eq + 1, semi - eq - 1);
}

// Runs the handlers over real services and a real database, but with no server and no middleware:
// each test supplies the request information and the principal that the middleware would have put
// in the context. World contributes the database, the fake clock, the audit service and the
// helpers that create rows.
class SessionHandlers : public auth::testing::World {
 protected:
  void SetUp() override {
    World::SetUp();
    // A skip inside World::SetUp returns only from that function, so without this check the setup
    // would go on with a database that may not be there.
    if (IsSkipped()) return;
    keys_ = std::make_shared<crypto::KeyRing>(crypto::NewKeyRing({std::string(32, 'k')}));
    // The service reads the fake clock, which lets the tests expect exact expiry dates and move
    // from one TOTP step to the next without waiting. The cheap Argon2 settings matter because
    // every test here hashes at least one password.
    auth_ = std::make_shared<auth::Service>(db(), clock_, keys_, audit_, nullptr,
                                            auth::Options{.Argon2 = auth::testing::kCheapArgon2});
    h_.Auth = auth_;
    h_.Establishments = std::make_shared<establishment::Service>(db());
    h_.Log = DiscardLogger();
    org_ = Org();
    sole_ = Est(org_, "sole");
    anna_ = AddUser("anna@example.com", kPassword);
    // No establishment in the grant makes anna an owner over the whole organisation, so
    // establishments added later by a test are in her scope too.
    Grant(anna_, org_.ID, std::nullopt, "owner");
  }

  // One request through the route table, as the middleware would have left it: the request
  // information and the principal in its context.
  kittest::Answer Do(const std::string& method, const std::string& target, std::string body = "",
                     std::shared_ptr<const auth::Principal> p = nullptr, reqctx::Info info = {},
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The router is built anew for each request, so a change a test makes to h_ between two calls,
    // such as SecureCookies, is in force for the next one.
    api::RouterOptions options;
    options.ErrorHandlerFunc = problem::BindError;
    api::Handler handler = api::HandlerWithOptions(h_, options);
    api::Request r = api::Request::FromTarget(method, target);
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    r.body = std::move(body);
    // The principal is taken as given and nothing authenticates it: a null one stands for an
    // anonymous caller, and a session cookie in the headers does not sign anyone in. A test that
    // needs a session token must put it in info itself.
    r.ctx = auth::WithPrincipal(reqctx::With(r.ctx, std::move(info)), std::move(p));
    api::ResponseRecorder w;
    handler(w, r);
    return {w.Status(), w.Body(), w.Sent()};
  }

  // Goes in without a principal, as a client that is not yet signed in. info carries what the
  // middleware would have found out, such as the client address and whether the request came over
  // HTTPS.
  kittest::Answer Login(const std::string& body, reqctx::Info info = {},
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Do("POST", "/api/admin/v1/auth/login", body, nullptr, std::move(info), std::move(headers));
  }

  // Signs in through the service and not through the handler, so tests of other handlers do not
  // depend on Login. The principal is a snapshot: a later change to the account shows only after
  // another AuthenticateSession. Each call also overwrites token_, which then belongs to the
  // latest user.
  std::shared_ptr<const auth::Principal> SignedIn(const store::User& u) {
    // The fields go by position: email, password, TOTP code, address, user agent, previous token.
    // The empty code means that this helper cannot sign in a user who has TOTP switched on.
    auto res = auth_->Login(ctx_, {u.Email, kPassword, "", "10.0.0.1", "test", ""});
    token_ = res.Token;
    return std::make_shared<auth::Principal>(auth_->AuthenticateSession(ctx_, res.Token));
  }

  // Asks the service itself and not the cookie, so the tests can tell an ended session from a
  // cookie that was merely deleted. Any standard exception counts as not alive.
  bool SessionAlive(const std::string& token) {
    try {
      auth_->AuthenticateSession(ctx_, token);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // TOTP codes change every 30 seconds, and the integer division gives the number of the current
  // step. At the fake clock's start, 2026-06-01 08:00:00 UTC, this is 1780300800 / 30 = 59343360.
  std::uint64_t Step() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          clock_->Now().time_since_epoch()).count() / 30);
  }

  AccessHandlers h_;
  std::shared_ptr<crypto::KeyRing> keys_;
  std::shared_ptr<auth::Service> auth_;
  store::Organization org_;
  // Both ids are empty until SetUp assigns the real establishment.
  store::EstablishmentScope sole_{"", ""};
  store::User anna_;
  // The token of the latest SignedIn call, needed for logout and for reading an account's
  // principal again.
  std::string token_;
};

// ---- Login --------------------------------------------------------------------------------

TEST_P(SessionHandlers, LoginSetsTheSessionThenTheCSRFCookie) {
  // Either the request's HTTPS flag or the setting is enough to mark the cookies Secure; only when
  // both are off is the attribute left out.
  struct Case {
    const char* name;
    bool secure_cookies;
    bool https;
    bool want_secure;
  } cases[] = {
      {"plain http", false, false, false},
      {"https", false, true, true},
      {"configured secure", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h_.SecureCookies = c.secure_cookies;
    // The first raw string ends right after the quote that opens the password, and the last one
    // adds the closing quote and brace, so the body is one JSON object.
    auto a = Login(R"({"email":"anna@example.com","password":")" + kPassword + R"("})",
                   {.ClientIP = "192.0.2.1", .HTTPS = c.https});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Header("ETag"), "-");
    auto me = json::parse(a.body);
    EXPECT_EQ(me["principal_type"], "user");
    EXPECT_EQ(me["user"]["email"], "anna@example.com");

    auto cookies = SetCookies(a);
    // Exactly two lines, in the order in which setSignInCookies adds them. The count is an
    // assertion because the indexing below needs both.
    ASSERT_EQ(cookies.size(), 2u);
    const auto& session = cookies[0];
    const auto& csrf = cookies[1];
    EXPECT_TRUE(session.starts_with("velmora_session=")) << session;
    // The cookie's value has to be a token the service accepts, not just any text.
    EXPECT_TRUE(SessionAlive(CookieValue(session)));
    EXPECT_TRUE(Has(session, "Path=/"));
    EXPECT_TRUE(Has(session, "HttpOnly"));
    EXPECT_TRUE(Has(session, "SameSite=Lax"));
    // Seven days of 86400 seconds; the same lifetime counted from the fake clock gives the Expires
    // date below.
    EXPECT_TRUE(Has(session, "Max-Age=604800"));
    EXPECT_TRUE(Has(session, "Expires=Mon, 08 Jun 2026 08:00:00 GMT")) << session;  // the fake clock + 7 days
    EXPECT_EQ(Has(session, "Secure"), c.want_secure) << session;

    EXPECT_TRUE(csrf.starts_with("velmora_csrf=")) << csrf;
    EXPECT_GE(CookieValue(csrf).size(), 32u);
    EXPECT_TRUE(Has(csrf, "Path=/"));
    EXPECT_FALSE(Has(csrf, "HttpOnly"));  // the panel reads it to echo it
    EXPECT_TRUE(Has(csrf, "SameSite=Lax"));
    EXPECT_TRUE(Has(csrf, "Max-Age=604800"));
    // SetCSRFCookie is handed a lifetime but no expiry moment, so this cookie carries Max-Age
    // alone.
    EXPECT_FALSE(Has(csrf, "Expires="));
    EXPECT_EQ(Has(csrf, "Secure"), c.want_secure) << csrf;
  }
}

TEST_P(SessionHandlers, LoginAnswersTheLastLoginAsStored) {
  // The clock is given nanoseconds on purpose: the store keeps microseconds, so .123456789 has to
  // come back as .123456. Rounding instead of cutting would give .123457.
  clock_->Set(kT0 + 123456789ns);
  auto a = Login(R"({"email":"anna@example.com","password":")" + kPassword + R"("})", {.ClientIP = "192.0.2.1"});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::parse(a.body)["user"]["last_login_at"], "2026-06-01T08:00:00.123456Z");

  // The second reading goes through the database by way of a new principal. It must equal the
  // login's answer, which would differ if Login reported the clock's value instead of the stored
  // one.
  const auto token = CookieValue(SetCookies(a)[0]);
  auto p = std::make_shared<auth::Principal>(auth_->AuthenticateSession(ctx_, token));
  auto me = Do("GET", "/api/admin/v1/auth/me", "", p);
  EXPECT_EQ(json::parse(me.body)["user"]["last_login_at"], "2026-06-01T08:00:00.123456Z");
}

TEST_P(SessionHandlers, LoginReadsTheAddressOutOfTheEmailMember) {
  // The email member may hold a display name with the address in angle brackets. A missing member
  // is a validation_failed, while an empty or malformed address already fails when the body is
  // decoded and gives the same bad_request as a body that is not JSON.
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* type;
  } cases[] = {
      {"display name", R"({"email":"Anna Rossi <anna@example.com>","password":")" + kPassword + R"("})", 200, ""},
      {"wrong password", R"({"email":"anna@example.com","password":"not the one"})", 401, "invalid_credentials"},
      {"no email member", R"({"password":")" + kPassword + R"("})", 400, "validation_failed"},
      {"empty email", R"({"email":"","password":")" + kPassword + R"("})", 400, "bad_request"},
      {"not an address", R"({"email":"anna at example","password":")" + kPassword + R"("})", 400, "bad_request"},
      {"empty body", "", 400, "bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Login(c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      // The id shows that the address inside the brackets led to the right account.
      EXPECT_EQ(json::parse(a.body)["user"]["id"], anna_.ID);
      // The checks below read a problem document, which a successful login does not send.
      continue;
    }
    EXPECT_TRUE(SetCookies(a).empty()) << "a refused login writes no cookie";
    auto p = json::parse(a.body);
    EXPECT_EQ(p["type"], c.type);
    // The decoder has one general text for all malformed bodies, so a bad address is not tied to a
    // field here.
    if (std::string(c.type) == "bad_request") {
      EXPECT_EQ(p["detail"], "JSON non valido o campi con formato errato.");
    }
  }
}

TEST_P(SessionHandlers, LoginWithTheSessionCookieOfAnEarlierLoginEndsThatSession) {
  const std::string body = R"({"email":"anna@example.com","password":")" + kPassword + R"("})";
  auto first = Login(body);
  ASSERT_EQ(first.status, 200) << first.body;
  const auto old_token = CookieValue(SetCookies(first)[0]);
  // The handler passes the session cookie on as PreviousToken. The second cookie in the same
  // header shows that the right one is picked out by name.
  auto second = Login(body, {}, {{"Cookie", "velmora_session=" + old_token + "; velmora_csrf=x"}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_FALSE(SessionAlive(old_token));
  // Only the old session may end; the one just opened has to survive.
  EXPECT_TRUE(SessionAlive(CookieValue(SetCookies(second)[0])));
}

TEST_P(SessionHandlers, LoginWithTOTPEnabledAsksForTheCode) {
  auto p = SignedIn(anna_);
  auto en = auth_->BeginTOTPEnrolment(ctx_, p.get(), "");
  // Enrolment counts only once a code has been confirmed, so both calls are needed before login
  // starts to ask for one.
  auth_->ConfirmTOTP(ctx_, p.get(), auth::TOTPCode(en.Secret, Step()), "");
  // Moves the clock exactly one step on, from 59343360 to 59343361, so that the login below uses a
  // different code from the one already spent on the confirmation.
  clock_->Advance(30s);
  // Holds the members without the braces, so that the same credentials can be sent alone or with a
  // code after them.
  const std::string creds = R"("email":"anna@example.com","password":")" + kPassword + R"(")";
  auto without = Login("{" + creds + "}");
  // The password is right, but without the code the answer is still 401 and no cookie. The
  // separate type tells the client to ask for the code rather than for the password again.
  EXPECT_EQ(without.status, 401) << without.body;
  EXPECT_EQ(json::parse(without.body)["type"], "totp_required");
  EXPECT_TRUE(SetCookies(without).empty());
  auto with = Login("{" + creds + R"(,"totp_code":")" + auth::TOTPCode(en.Secret, Step()) + R"("})");
  EXPECT_EQ(with.status, 200) << with.body;
  EXPECT_EQ(json::parse(with.body)["user"]["totp_enabled"], true);
}

// ---- Logout -------------------------------------------------------------------------------

TEST_P(SessionHandlers, LogoutEndsTheSessionAndDeletesItsCookie) {
  auto p = SignedIn(anna_);
  // Logout takes the token from the request information, not from the Cookie header, so it has to
  // be filled in by hand here.
  auto a = Do("POST", "/api/admin/v1/auth/logout", "", p,
              {.ClientIP = "192.0.2.1", .AuthMethod = "cookie", .SessionToken = token_});
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_EQ(a.body, "");
  // Deleting the cookie alone would leave a copied token usable; the session itself has to end in
  // the service.
  EXPECT_FALSE(SessionAlive(token_));
  auto cookies = SetCookies(a);
  ASSERT_EQ(cookies.size(), 1u) << "the CSRF cookie is left as it is";
  // Compared as a whole, since the name and path must match those of the sign-in cookie. Neither
  // HTTPS nor the setting is on, so there is no Secure.
  EXPECT_EQ(cookies[0], "velmora_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

TEST_P(SessionHandlers, LogoutOfAnAPIKeyCallerDeletesNoSessionButStillTheCookie) {
  // Opens a session next to the key caller, to show that a logout without a session token leaves
  // it alone.
  auto user = SignedIn(anna_);
  auto key = std::make_shared<auth::Principal>();
  key->Kind = auth::KindAPIKey;
  key->APIKeyID = "key-1";
  // With the setting on, Secure appears even though the request did not come over HTTPS, and it
  // stands between HttpOnly and SameSite.
  h_.SecureCookies = true;
  auto a = Do("POST", "/api/admin/v1/auth/logout", "", key, {.ClientIP = "192.0.2.1", .AuthMethod = "bearer"});
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_TRUE(SessionAlive(token_));
  auto cookies = SetCookies(a);
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0], "velmora_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

// ---- Me -----------------------------------------------------------------------------------

TEST_P(SessionHandlers, MeDescribesEachKindOfCaller) {
  // Bruno's grant names one establishment, unlike anna's, so his membership must carry
  // establishment_id.
  auto sole_only = AddUser("bruno@example.com");
  Grant(sole_only, org_.ID, sole_.ID(), "cashier");
  auto bruno = SignedIn(sole_only);

  // A copy of bruno's principal with only the device fields added, so the expected answer is
  // likewise his own answer plus the device member.
  auto device = std::make_shared<auth::Principal>(*bruno);
  device->DeviceID = "dev-1";
  device->DeviceName = "Cassa 1";
  device->DeviceEstablishmentID = sole_.ID();

  auto key = std::make_shared<auth::Principal>();
  key->Kind = auth::KindAPIKey;
  key->APIKeyID = "key-1";
  key->APIKeyName = "Gestionale";
  key->APIKeyPrefix = "vk_abc";
  key->APIKeyEstablishmentID = sole_.ID();
  key->Scopes = {"reports.read", "bookings.read"};
  // The key is given a grant on purpose: the expected memberships below are still empty, because a
  // key is described by its scopes and its establishment.
  key->Grants = {auth::Grant{org_.ID, sole_.ID(), "viewer"}};

  // Built by hand to reach cases the service would not readily produce: a role without
  // permissions, empty texts, and no last login, which must be left out and not sent as null. It
  // also carries the flag that TOTP enrolment is required.
  auto unknown_role = std::make_shared<auth::Principal>();
  unknown_role->Kind = auth::KindUser;
  unknown_role->UserID = "u-9";
  unknown_role->TOTPEnrolmentRequired = true;
  unknown_role->Grants = {auth::Grant{"org-9", "", "nobody"}};

  json bruno_user = {{"id", sole_only.ID},       {"email", "bruno@example.com"}, {"name", sole_only.Name},
                     {"locale", "it"},            {"totp_enabled", false}};
  ASSERT_TRUE(bruno->LastLoginAt);
  // Taken from the principal and not from the clock, so this test checks how the moment is written
  // and not how it is stored.
  bruno_user["last_login_at"] = FormatRFC3339Nano(*bruno->LastLoginAt);
  // The doubled braces around the membership matter: they make a list holding one object, where a
  // single pair would make the object itself.
  json bruno_me = {{"principal_type", "user"},
                   {"totp_enrolment_required", false},
                   {"user", bruno_user},
                   {"memberships",
                    {{{"organization_id", org_.ID},
                      {"establishment_id", sole_.ID()},
                      {"role", "cashier"},
                      {"permissions", auth::RolePermissions("cashier")}}}}};
  json bruno_device_me = bruno_me;
  bruno_device_me["device"] = {{"id", "dev-1"}, {"name", "Cassa 1"}, {"establishment_id", sole_.ID()}};

  struct Case {
    const char* name;
    std::shared_ptr<const auth::Principal> p;
    json want;
  } cases[] = {
      {"user over one establishment", bruno, bruno_me},
      {"paired device", device, bruno_device_me},
      {"api key",
       key,
       {{"principal_type", "api_key"},
        {"totp_enrolment_required", false},
        {"api_key",
         {{"id", "key-1"},
          {"name", "Gestionale"},
          {"prefix", "vk_abc"},
          {"establishment_id", sole_.ID()},
          {"scopes", {"reports.read", "bookings.read"}}}},
        {"memberships", json::array()}}},
      {"organisation grant of a role outside the table, never signed in",
       unknown_role,
       {{"principal_type", "user"},
        {"totp_enrolment_required", true},
        {"user", {{"id", "u-9"}, {"email", ""}, {"name", ""}, {"locale", ""}, {"totp_enabled", false}}},
        {"memberships", {{{"organization_id", "org-9"}, {"role", "nobody"}, {"permissions", json::array()}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Do("GET", "/api/admin/v1/auth/me", "", c.p);
    EXPECT_EQ(a.status, 200) << a.body;
    // The whole documents are compared, so an unexpected extra member fails the test as well.
    EXPECT_EQ(json::parse(a.body), c.want);
  }

  // Without a principal the handler answers the problem itself; no service is involved.
  auto anonymous = Do("GET", "/api/admin/v1/auth/me");
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  auto p = json::parse(anonymous.body);
  EXPECT_EQ(p["type"], "unauthorized");
  EXPECT_FALSE(p.contains("detail"));
}

// ---- TOTP ---------------------------------------------------------------------------------

TEST_P(SessionHandlers, TOTPEnrolmentThenConfirmation) {
  auto p = SignedIn(anna_);
  // The code has the right shape and passes the handler's check, so the 409 comes from the
  // service, which finds no enrolment to confirm.
  auto early = Do("POST", "/api/admin/v1/auth/totp/confirm", R"({"code":"123456"})", p);
  EXPECT_EQ(early.status, 409) << early.body;
  EXPECT_EQ(json::parse(early.body)["detail"], "Avvia prima l'attivazione della verifica in due passaggi.");

  auto en = Do("POST", "/api/admin/v1/auth/totp/enroll", "", p);
  ASSERT_EQ(en.status, 200) << en.body;
  EXPECT_EQ(en.Header("Cache-Control"), "-");
  auto enrolment = json::parse(en.body);
  const std::string secret = enrolment["secret"];
  EXPECT_FALSE(secret.empty());
  EXPECT_TRUE(enrolment["otpauth_url"].get<std::string>().starts_with("otpauth://totp/")) << enrolment;
  // The URL and the secret have to describe the same enrolment, since a user may scan the one or
  // type in the other.
  EXPECT_NE(enrolment["otpauth_url"].get<std::string>().find(secret), std::string::npos);

  // The code is computed from the secret in the answer, as an authenticator app would do, so the
  // test also shows that the secret sent is the one stored.
  auto ok = Do("POST", "/api/admin/v1/auth/totp/confirm", R"({"code":")" + auth::TOTPCode(secret, Step()) + R"("})",
               p);
  EXPECT_EQ(ok.status, 204) << ok.body;
  EXPECT_EQ(ok.body, "");
  // p was taken before the enrolment and still says that TOTP is off, so the session is
  // authenticated again to get a current principal.
  auto me = Do("GET", "/api/admin/v1/auth/me", "", std::make_shared<auth::Principal>(
                                                       auth_->AuthenticateSession(ctx_, token_)));
  EXPECT_EQ(json::parse(me.body)["user"]["totp_enabled"], true);

  // The old snapshot p is used again: the refusal therefore has to come from the stored account
  // and not from the principal's own flag.
  auto again = Do("POST", "/api/admin/v1/auth/totp/enroll", "", p);
  EXPECT_EQ(json::parse(again.body)["type"], "totp_already_enabled") << again.body;

  auto key = std::make_shared<auth::Principal>();
  key->Kind = auth::KindAPIKey;
  key->APIKeyID = "key-1";
  // An API key has no user account to enrol, hence 403 and not a 401: the caller is known but may
  // not do this.
  auto refused = Do("POST", "/api/admin/v1/auth/totp/enroll", "", key);
  EXPECT_EQ(refused.status, 403) << refused.body;
}

TEST_P(SessionHandlers, TOTPConfirmationWantsExactlySixDigits) {
  auto p = SignedIn(anna_);
  // Opens an enrolment first, so that the last case can reach the comparison of codes. Without it
  // a well-formed code would get the 409 of a missing enrolment.
  auth_->BeginTOTPEnrolment(ctx_, p.get(), "");
  // The Arabic-Indic case is three digits of two bytes each, so it has the right length in bytes
  // and only the check of each character refuses it. The cases with a space show that the code is
  // not trimmed before it is checked.
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* type;
  } cases[] = {
      {"five digits", R"({"code":"12345"})", 400, "validation_failed"},
      {"seven digits", R"({"code":"1234567"})", 400, "validation_failed"},
      {"a letter", R"({"code":"12a456"})", 400, "validation_failed"},
      {"a space before", R"({"code":" 123456"})", 400, "validation_failed"},
      {"a space after", R"({"code":"123456 "})", 400, "validation_failed"},
      {"no code", R"({"code":null})", 400, "validation_failed"},
      {"arabic-indic digits", "{\"code\":\"\xD9\xA1\xD9\xA2\xD9\xA3\"}", 400, "validation_failed"},
      {"not JSON", "code=123456", 400, "bad_request"},
      // Reaches the service, which refuses a code that is not the current one.
      {"leading zero", R"({"code":"000000"})", 401, "invalid_totp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Do("POST", "/api/admin/v1/auth/totp/confirm", c.body, p);
    EXPECT_EQ(a.status, c.status) << a.body;
    auto problem = json::parse(a.body);
    EXPECT_EQ(problem["type"], c.type);
    if (std::string(c.type) == "validation_failed") {
      // A null code is refused as a missing member while the body is decoded and does not reach
      // the check for six digits, so its text differs from the others.
      const char* message = c.body == R"({"code":null})" ? "Campo obbligatorio." : "Inserisci le 6 cifre del codice.";
      EXPECT_EQ(problem["errors"], (json::array({{{"field", "code"}, {"message", message}}})));
    }
  }
}

// ---- Establishments -----------------------------------------------------------------------

TEST_P(SessionHandlers, EstablishmentsOfTheCallersOrganisationOnly) {
  auto mare = Est(org_, "mare");
  // A second organisation with an establishment of its own, on which anna holds no grant.
  auto other = Org("Altri Lidi");
  auto far = Est(other, "lontano");
  auto p = SignedIn(anna_);

  auto all = json::parse(Do("GET", "/api/admin/v1/establishments", "", p).body);
  ASSERT_EQ(all["items"].size(), 2u) << all;
  // The next_cursor member is present only when more rows follow, so a client can stop as soon as
  // it is missing.
  EXPECT_FALSE(all.contains("next_cursor"));
  std::vector<std::string> ids = {all["items"][0]["id"], all["items"][1]["id"]};
  std::vector<std::string> want = {sole_.ID(), mare.ID()};
  // The ids are not known in advance, so the expected order is found by sorting them and not by
  // the order of creation.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);  // the service's order: by id

  // One item per page over two establishments forces a second request; together the two pages must
  // give every id once and in order.
  auto first = json::parse(Do("GET", "/api/admin/v1/establishments?limit=1", "", p).body);
  ASSERT_EQ(first["items"].size(), 1u);
  // Has to stop the test when it fails, because the next request is built from this member.
  ASSERT_TRUE(first.contains("next_cursor")) << first;
  auto second = json::parse(
      Do("GET", "/api/admin/v1/establishments?limit=1&cursor=" + first["next_cursor"].get<std::string>(), "", p).body);
  ASSERT_EQ(second["items"].size(), 1u) << second;
  EXPECT_EQ(second["items"][0]["id"], want[1]);

  auto got = Do("GET", "/api/admin/v1/establishments/" + sole_.ID(), "", p);
  EXPECT_EQ(got.status, 200) << got.body;
  // A new row has version 1, and the quotes are part of the ETag.
  EXPECT_EQ(got.Header("ETag"), "\"1\"");
  // Another organisation's establishment does not exist for this caller.
  auto hidden = Do("GET", "/api/admin/v1/establishments/" + far.ID(), "", p);
  // Answered with 404 and not 403, so the caller cannot learn that the id exists. The check
  // further down makes sure that the name does not slip out in the text either.
  EXPECT_EQ(hidden.status, 404) << hidden.body;
  EXPECT_EQ(json::parse(hidden.body)["type"], "not_found");
  EXPECT_EQ(hidden.body.find("lontano"), std::string::npos) << hidden.body;

  // The other side of the same check: an owner of the second organisation does see this
  // establishment, so it was anna's scope that hid it and not a fault in the row.
  auto stranger = AddUser("carla@example.com");
  Grant(stranger, other.ID, std::nullopt, "owner");
  auto theirs = json::parse(Do("GET", "/api/admin/v1/establishments", "", SignedIn(stranger)).body);
  ASSERT_EQ(theirs["items"].size(), 1u);
  EXPECT_EQ(theirs["items"][0]["id"], far.ID());
}

TEST_P(SessionHandlers, EstablishmentListRules) {
  auto p = SignedIn(anna_);
  // The limit may run from 1 to 200, both included: 0 and 201 lie just outside and are refused,
  // not quietly moved to the nearest allowed value.
  struct Case {
    const char* query;
    int status;
    const char* field;
    const char* detail;
  } cases[] = {
      {"?limit=0", 400, "limit", ""},
      {"?limit=201", 400, "limit", ""},
      {"?limit=1", 200, "", ""},
      {"?limit=200", 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = Do("GET", std::string("/api/admin/v1/establishments") + c.query, "", p);
    EXPECT_EQ(a.status, c.status) << a.body;
    auto j = json::parse(a.body);
    // An empty field name marks a case that must succeed and so has no errors to compare.
    if (*c.field) {
      EXPECT_EQ(j["errors"], json::parse(R"([{"field":"limit","message":"Deve essere tra 1 e 200."}])"));
    }
    if (*c.detail) {
      EXPECT_EQ(j["detail"], c.detail);
    }
  }
  // A cursor that cannot be read is refused; starting again from the first page would make a
  // client loop over the same rows.
  auto bad_cursor = Do("GET", "/api/admin/v1/establishments?cursor=not-a-cursor", "", p);
  EXPECT_EQ(bad_cursor.status, 400) << bad_cursor.body;
  EXPECT_EQ(json::parse(bad_cursor.body)["detail"], "Cursore di paginazione non valido.");

  // A user without a membership is signed in but has nothing in scope, which is an empty list and
  // not a refusal. The full comparison also shows that no cursor is sent.
  auto nobody = SignedIn(AddUser("dino@example.com"));  // no membership at all
  auto none = Do("GET", "/api/admin/v1/establishments", "", nobody);
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(json::parse(none.body), json::parse(R"({"items":[]})")) << none.body;
}

TEST_P(SessionHandlers, EstablishmentRecordOfAStoredRow) {
  auto p = SignedIn(anna_);
  // Starts from the defaults and then changes single fields. The row goes straight into the store,
  // so the test controls the version and the creation time and checks only how a row is turned
  // into an answer.
  auto e = store::NewEstablishmentDefaults(org_.ID, "onda", "Bagno Onda", kT0);
  // Emptied on purpose: a list with no entries has to come out as [] and not be left out or sent
  // as null.
  e.EnabledLocales.clear();
  e.AllowedEmbedOrigins.clear();
  // Only two parts of the address are set, and the comparison below expects just these two, so the
  // empty parts must be left out.
  e.Address.Street = "Lungomare 1";
  e.Address.Country = "IT";
  e.Geo = store::Geo{44.1, 12.4};
  e.ConcessionRef = "C-42";
  e.BookingEnabled = true;
  e.Theme.PrimaryColor = "#0077aa";
  // A false set on purpose has to be sent, unlike a value that was not set: the plain row further
  // down expects an empty theme.
  e.Theme.ShowPricesOnMap = false;
  e.Theme.CustomTexts = {{"it", {{"welcome", "Benvenuti"}}}};
  auto settings = establishment::DefaultSettings();
  settings.Pricing.DefaultVATRateBP = 2200;
  settings.Pricing.RecurringLocalHolidays = {calendar::MonthDay::Parse("08-15")};
  e.Settings = establishment::SettingsJSON(settings);
  // Any number other than 1 would do; it shows that the ETag and the version member come from the
  // row and are not fixed.
  e.Version = 7;
  store::InsertEstablishment(ctx_, db(), e);

  auto a = Do("GET", "/api/admin/v1/establishments/" + e.ID, "", p);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("ETag"), "\"7\"");
  auto j = json::parse(a.body);
  EXPECT_EQ(j["enabled_locales"], json::array());
  EXPECT_EQ(j["allowed_embed_origins"], json::array());
  EXPECT_EQ(j["address"], json::parse(R"({"street":"Lungomare 1","country":"IT"})"));
  EXPECT_EQ(j["geo"], json::parse(R"({"lat":44.1,"lon":12.4})"));
  EXPECT_EQ(j["concession_ref"], "C-42");
  EXPECT_EQ(j["booking_enabled"], true);
  EXPECT_EQ(j["theme"],
            json::parse(R"({"primary_color":"#0077aa","show_prices_on_map":false,"custom_texts":{"it":{"welcome":"Benvenuti"}}})"));
  // Two members were set above and two are defaults. The factor is sent as a string, so no client
  // reads it as a binary fraction.
  EXPECT_EQ(j["settings"]["pricing"],
            json::parse(R"({"default_vat_rate_bp":2200,"half_day_factor":"0.5","rounding":"none",
                            "recurring_local_holidays":["08-15"]})"));
  EXPECT_TRUE(j["settings"]["default_policy"].is_object());
  // The currency must appear neither at the top of the settings nor under pricing, which is why
  // both places are checked.
  EXPECT_FALSE(j["settings"].contains("currency"));
  EXPECT_FALSE(j["settings"]["pricing"].contains("currency"));
  EXPECT_EQ(j["version"], 7);
  // A moment on a whole second is written without a fraction, unlike the last login with its
  // microseconds.
  EXPECT_EQ(j["created_at"], "2026-06-01T08:00:00Z");
  EXPECT_FALSE(j.contains("archived_at"));

  // A plain row: defaults, optional members left out, and an unreadable settings document
  // answered with the default settings.
  auto plain = store::NewEstablishmentDefaults(org_.ID, "piana", "Bagno Piana", kT0);
  // This is valid JSON, but "half" is not a number. The answer must still be 200 in substance: the
  // default factor 0.5 appears below, so one bad value does not make the establishment unreadable.
  plain.Settings = store::JSON(R"({"pricing":{"half_day_factor":"half"}})");
  store::InsertEstablishment(ctx_, db(), plain);
  auto b = json::parse(Do("GET", "/api/admin/v1/establishments/" + plain.ID, "", p).body);
  EXPECT_EQ(b["enabled_locales"], json::parse(R"(["it"])"));
  EXPECT_EQ(b["address"], json::object());
  EXPECT_EQ(b["theme"], json::object());
  EXPECT_FALSE(b.contains("geo"));
  EXPECT_FALSE(b.contains("concession_ref"));
  // Exactly three members: with no recurring holidays the list is left out here, although the
  // enabled locales above are sent even when empty.
  EXPECT_EQ(b["settings"]["pricing"], json::parse(R"({"default_vat_rate_bp":0,"half_day_factor":"0.5","rounding":"none"})"));
}

// Runs each test once for every database dialect the test environment offers.
INSTANTIATE_TEST_SUITE_P(Dialects, SessionHandlers, ::testing::ValuesIn(store::TestDialects()));

// ---- The whole server ---------------------------------------------------------------------

// Login, the signed-in calls, CSRF and logout through the assembled server and its middleware.
class SignedInServer : public auth::testing::World {
 protected:
  void SetUp() override {
    World::SetUp();
    if (IsSkipped()) return;
    // This service runs on the system clock, so the tests on this fixture check no dates. It gets
    // no key ring, and none of these tests enrols a user in TOTP.
    identity_ = std::make_shared<auth::Service>(db(), clock::System(), nullptr, audit_, nullptr,
                                                auth::Options{.Argon2 = auth::testing::kCheapArgon2});
    org_ = Org();
    sole_ = Est(org_, "sole");
    Grant(AddUser("anna@example.com", kPassword), org_.ID, std::nullopt, "owner");
    auto other = Org("Altri Lidi");
    // Belongs to another organisation, so it lies outside anna's scope and serves for the refused
    // stream.
    far_ = Est(other, "lontano");

    deps_.DB = &db();
    deps_.Auth = identity_;
    deps_.Establishments = std::make_shared<establishment::Service>(db());
    deps_.Bus = std::make_shared<sse::ReplayBus>(std::make_shared<event::Broker>());
    // The test client connects over loopback, so this entry makes it a trusted proxy whose
    // X-Forwarded-Proto header is believed.
    deps_.TrustedProxies = {*config::ParseIPPrefix("127.0.0.1/32")};
    // Comes last because the handler is built from deps_, which has to be complete by then.
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }

  // The client's answer has a type of its own, with header names in lower case, so the function of
  // the same name above cannot be used here.
  static std::vector<std::string> SetCookies(const http::testing::Answer& a) {
    std::vector<std::string> out;
    auto [from, to] = a.headers.equal_range("set-cookie");
    for (auto it = from; it != to; ++it) out.push_back(it->second);
    return out;
  }

  std::shared_ptr<auth::Service> identity_;
  store::Organization org_;
  store::EstablishmentScope sole_{"", ""}, far_{"", ""};
  httpserver::Deps deps_;
  // Declared last so that it is destroyed first: the server is gone before the dependencies it was
  // built from.
  std::unique_ptr<http::testing::TestServer> srv_;
};

TEST_P(SignedInServer, LoginMeCSRFAndLogout) {
  const std::string json_type = "Content-Type: application/json\r\n";
  // Extra headers are passed as raw lines, so each one has to end with a carriage return and a
  // line feed.
  auto login = srv_->Do("POST", "/api/admin/v1/auth/login", json_type + "X-Forwarded-Proto: https\r\n",
                        R"({"email":"anna@example.com","password":")" + kPassword + R"("})");
  ASSERT_EQ(login.status, 200) << login.body;
  // The CSRF middleware also hands a cookie to a client without one: the login's own stays alone.
  auto cookies_set = SetCookies(login);
  ASSERT_EQ(cookies_set.size(), 2u);
  for (const auto& c : cookies_set) EXPECT_TRUE(Has(c, "Secure")) << c;  // HTTPS as the trusted proxy says
  ASSERT_TRUE(cookies_set[0].starts_with("velmora_session=")) << cookies_set[0];
  ASSERT_TRUE(cookies_set[1].starts_with("velmora_csrf=")) << cookies_set[1];
  const std::string session = CookieValue(cookies_set[0]);
  const std::string csrf = CookieValue(cookies_set[1]);
  // The test client keeps no cookies, so the header is put together by hand and sent with every
  // call.
  const std::string cookies = "Cookie: velmora_session=" + session + "; velmora_csrf=" + csrf + "\r\n";

  auto me = srv_->Do("GET", "/api/admin/v1/auth/me", cookies);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(json::parse(me.body)["user"]["email"], "anna@example.com");

  // The session cookie alone is not enough for a POST: another site could make the browser send
  // it. The refusal must also leave the session alive, since the real logout below still needs it.
  auto no_token = srv_->Do("POST", "/api/admin/v1/auth/logout", cookies);
  EXPECT_EQ(no_token.status, 403) << no_token.body;
  EXPECT_EQ(json::parse(no_token.body)["type"], "csrf_failed");

  // The header repeats the value of the CSRF cookie, which only a page able to read that cookie
  // can do.
  auto logout = srv_->Do("POST", "/api/admin/v1/auth/logout", cookies + "X-CSRF-Token: " + csrf + "\r\n");
  EXPECT_EQ(logout.status, 204) << logout.body;
  // This request has no X-Forwarded-Proto line, so it counts as plain HTTP and the deleting cookie
  // has no Secure.
  EXPECT_EQ(logout.Header("Set-Cookie"), "velmora_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // The same cookies are sent again as if the browser had ignored the deletion; the 401 shows that
  // the session has ended on the server.
  EXPECT_EQ(srv_->Do("GET", "/api/admin/v1/auth/me", cookies).status, 401);
}

TEST_P(SignedInServer, TheLiveStreamOfAnEstablishmentInScope) {
  // Logs in through the service, since only the session cookie is needed: the calls below are GET
  // requests and carry no CSRF token.
  auto login = identity_->Login(ctx_, {"anna@example.com", kPassword, "", "127.0.0.1", "test", ""});
  const std::string cookie = "Cookie: velmora_session=" + login.Token + "\r\n";

  // Outside the caller's scope: a problem, not a stream.
  auto hidden = srv_->Do("GET", "/api/admin/v1/stream?establishment=" + far_.ID(), cookie);
  // Only the range is checked, not the exact status; what matters is that a problem document comes
  // back and no stream is opened.
  EXPECT_GE(hidden.status, 400) << hidden.body;
  EXPECT_EQ(hidden.Header("Content-Type"), "application/problem+json");
  auto missing = srv_->Do("GET", "/api/admin/v1/stream", cookie);
  EXPECT_EQ(missing.status, 400) << missing.body;

  // A stream stays open: read its head only, on a server of one worker.
  server::Options o;
  // Port 0 lets the system choose a free port, so tests can run side by side. The client asks
  // live.Addr() for the one chosen.
  o.Addr = "127.0.0.1:0";
  o.Workers = 1;
  // A second server over the same dependencies, so the login made above is valid here as well.
  server::Server live(o, httpserver::New(deps_), nullptr);
  // Listen has to come before Start and before Addr is read, because the port is known only once
  // the socket is bound.
  live.Listen();
  live.Start();
  {
    // The inner block closes this connection before Shutdown is called; otherwise the open stream
    // would still occupy the only worker.
    server::testing::Client c(live.Addr());
    c.Request("GET", "/api/admin/v1/stream?establishment=" + sole_.ID(), cookie);
    // Reads no further than the headers, because the body of a live stream has no end to wait for.
    auto head = c.ReadHead();
    EXPECT_NE(head.find("200"), std::string::npos) << head;
    EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
  }
  // The deadline of five seconds limits how long the shutdown may wait for work still running.
  live.Shutdown(WithTimeout(ctx_, std::chrono::seconds(5)).first);
}

INSTANTIATE_TEST_SUITE_P(Dialects, SignedInServer, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
