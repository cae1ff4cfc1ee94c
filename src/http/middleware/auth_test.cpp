/*
 * Runs the auth middlewares as one chain against a fake authenticator and checks status, problem
 * type and cookies. The AdminArea fixture ends the chain in Whoami, which echoes the identity it
 * finds in the context, so a test can see what the middlewares passed on. Some tests go through a
 * TestServer with raw header lines; others call the handler directly with a recorder.
 */
#include "http/middleware/auth.h"

#include <gtest/gtest.h>

#include <map>

#include "http/middleware/testing.h"
#include "reqctx/reqctx.h"

namespace velmora::http::middleware {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::Chain;
using testing::TestServer;

// Answers from two maps that the tests fill. The fixture's chain shares this object, so a key
// added after the chain was built is still found.
class FakeAuthenticator : public Authenticator {
 public:
  auth::Principal AuthenticateAPIKey(const Context&, std::string_view token) override { return Find(keys, token); }
  auth::Principal AuthenticateSession(const Context&, std::string_view token) override { return Find(sessions, token); }

  std::map<std::string, auth::Principal, std::less<>> keys, sessions;

 private:
  static auth::Principal Find(const std::map<std::string, auth::Principal, std::less<>>& m, std::string_view token) {
    // Stands for an error of the service's own, as opposed to a refused token.
    if (token == "explode") throw std::runtime_error("identity: database down");
    auto it = m.find(token);
    // The prefix wraps the error, so these tests also prove that Authenticate recognises
    // ErrUnauthenticated inside a wrapper.
    if (it == m.end()) throw errors::Prefix("identity", std::make_exception_ptr(auth::ErrUnauthenticated));
    return it->second;
  }
};

auth::Principal User(std::string id, bool must_enrol = false) {
  auth::Principal p;
  p.Kind = std::string(auth::KindUser);
  p.UserID = std::move(id);
  p.TOTPEnrolmentRequired = must_enrol;
  return p;
}

auth::Principal Key(std::string id) {
  auth::Principal p;
  p.Kind = std::string(auth::KindAPIKey);
  p.APIKeyID = std::move(id);
  return p;
}

void Whoami(api::ResponseWriter& w, api::Request& r) {
  auto p = auth::PrincipalFrom(r.ctx);
  w.Write(Json{{"who", p ? p->ID() : "anonymous"}, {"method", reqctx::From(r.ctx)->AuthMethod},
               {"session", reqctx::From(r.ctx)->SessionToken}}
              .dump());
}

// As long as a real token, 43 characters, and so above the minimum of 32.
const std::string kCSRF(43, 'c');

class AdminArea : public ::testing::Test {
 protected:
  AdminArea() {
    fake_->keys["key-1"] = Key("k1");
    fake_->sessions["sess-1"] = User("u1");
    fake_->sessions["sess-enrol"] = User("u2", true);
    auto limiter = std::make_shared<auth::RateLimiter>(clock_, 300, 1min);
    // The order matters: Authenticate fills in the info that RequestContext creates, the limiter
    // and RequireAuth need the principal, and CSRF needs AuthMethod.
    handler_ = Chain({RequestContext({}), Authenticate(fake_, nullptr), APIKeyRateLimit(limiter, nullptr),
                      RequireAuth({"/api/admin/v1/auth/login", "/api/admin/v1/meta"}, "/api/admin/v1/auth/"),
                      CSRF(false, 168h)},
                     Whoami);
  }
  // Time moves only when a test advances it, so the limiter's window cannot run out in the middle
  // of a test.
  std::shared_ptr<clock::FakeClock> clock_ = std::make_shared<clock::FakeClock>(Instant{});
  std::shared_ptr<FakeAuthenticator> fake_ = std::make_shared<FakeAuthenticator>();
  Handler handler_;
};

TEST_F(AdminArea, BearerWinsAndNeverFallsBackToTheCookie) {
  TestServer s(handler_);
  const std::string hint = "Usa Authorization: Bearer <chiave API>.";
  struct Case {
    std::string headers;
    int status;
    std::string who;     // when 200
    std::string detail;  // when 401
  };
  // The fourth case sends a valid session beside the wrong key and must still get 401. The last
  // one is refused by RequireAuth, since Authenticate lets an expired session through as
  // anonymous.
  for (const Case& c : {
           Case{"Authorization: bearer   key-1  \r\n", 200, "api_key:k1", ""},
           Case{"Authorization: Basic dXNlcjpwdw==\r\n", 401, "", hint},
           Case{"Authorization: Bearer\r\n", 401, "", hint},
           Case{"Authorization: Bearer wrong\r\nCookie: velmora_session=sess-1\r\n", 401, "", ""},
           Case{"Cookie: theme=dark; velmora_session=sess-1\r\n", 200, "user:u1", ""},
           Case{"Cookie: velmora_session=expired\r\n", 401, "", ""},
       }) {
    auto a = s.Do("GET", "/api/admin/v1/bookings", c.headers);
    EXPECT_EQ(a.status, c.status) << c.headers;
    if (c.status == 200) {
      EXPECT_EQ(Json::parse(a.body)["who"], c.who) << c.headers;
    }
    if (c.status == 401) {
      auto j = Json::parse(a.body);
      EXPECT_EQ(j["type"], "unauthorized");
      EXPECT_EQ(j.value("detail", ""), c.detail) << c.headers;
    }
  }
  // SessionToken must hold the raw cookie value, and AuthMethod the word the CSRF check compares
  // with.
  auto cookie = Json::parse(s.Do("GET", "/api/admin/v1/x", "Cookie: velmora_session=sess-1\r\n").body);
  EXPECT_EQ(cookie["method"], "cookie");
  EXPECT_EQ(cookie["session"], "sess-1");
}

TEST_F(AdminArea, AnonymousOnlyOnSkipPathsAndEnrolmentOnlyUnderAuth) {
  TestServer s(handler_);
  EXPECT_EQ(Json::parse(s.Do("GET", "/api/admin/v1/meta", "Cookie: velmora_session=expired\r\n").body)["who"],
            "anonymous");
  // Skip paths match exactly, so a longer path below one is guarded.
  EXPECT_EQ(s.Do("GET", "/api/admin/v1/meta/x").status, 401);
  EXPECT_EQ(s.Do("GET", "/api/admin/v1/auth/totp", "Cookie: velmora_session=sess-enrol\r\n").status, 200);
  auto refused = s.Do("GET", "/api/admin/v1/bookings", "Cookie: velmora_session=sess-enrol\r\n");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Json::parse(refused.body)["type"], "totp_enrolment_required");

  // A device route has no enrolment prefix: never refused for that reason.
  auto device = Chain({RequestContext({}), Authenticate(fake_, nullptr), RequireAuth({}, "")}, Whoami);
  api::Request r = api::Request::FromTarget("GET", "/api/device/v1/me");
  r.headers.Add("Cookie", "velmora_session=sess-enrol");
  api::ResponseRecorder w;
  device(w, r);
  EXPECT_EQ(w.Status(), 200);
}

// An error other than ErrUnauthenticated gives 500 for both kinds of credential, even though a
// refused session would go on anonymously.
TEST_F(AdminArea, AuthenticatorFailureIsAnInternalError) {
  TestServer s(handler_);
  for (const std::string h : {"Authorization: Bearer explode\r\n", "Cookie: velmora_session=explode\r\n"}) {
    auto a = s.Do("GET", "/api/admin/v1/x", h);
    EXPECT_EQ(a.status, 500) << h;
    // The exception's text must not reach the client.
    EXPECT_EQ(a.body.find("database"), std::string::npos);
  }
}

// Sends POST requests, as the check applies only to unsafe methods, and looks at both the status
// and whether a new cookie was handed out.
TEST_F(AdminArea, DoubleSubmitCSRF) {
  TestServer s(handler_);
  const std::string session = "Cookie: velmora_session=sess-1; velmora_csrf=" + kCSRF + "\r\n";
  std::string changed = kCSRF;
  // Same length and one character different, so the comparison itself has to fail and not just a
  // length test.
  changed[20] = 'd';
  struct Case {
    std::string headers;
    int status;
    bool new_cookie;
  };
  // In the fifth case header and cookie agree, but 31 characters are one too few: the request is
  // refused and a new cookie comes with the refusal. The bearer case has no CSRF cookie, so it
  // receives one, yet passes without the check.
  for (const Case& c : {
           Case{session + "X-CSRF-Token: " + kCSRF + "\r\n", 200, false},
           Case{session + "X-CSRF-Token: " + changed + "\r\n", 403, false},
           Case{session + "X-CSRF-Token: " + kCSRF.substr(1) + "\r\n", 403, false},
           Case{session, 403, false},
           Case{"Cookie: velmora_session=sess-1; velmora_csrf=" + std::string(31, 'c') + "\r\nX-CSRF-Token: " +
                    std::string(31, 'c') + "\r\n",
                403, true},
           Case{"Authorization: Bearer key-1\r\n", 200, true},
       }) {
    auto a = s.Do("POST", "/api/admin/v1/bookings", c.headers + "Content-Type: application/json\r\n", "{}");
    EXPECT_EQ(a.status, c.status) << c.headers;
    if (c.status == 403) {
      EXPECT_EQ(Json::parse(a.body)["type"], "csrf_failed");
    }
    EXPECT_EQ(a.Has("Set-Cookie"), c.new_cookie) << c.headers;
  }

  // A GET is not checked, but it is how a client without the cookie gets its first token.
  auto get = s.Do("GET", "/api/admin/v1/bookings", "Cookie: velmora_session=sess-1\r\n");
  EXPECT_EQ(get.status, 200);
  const auto cookie = get.Header("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("velmora_csrf=")) << cookie;
  // 13 is the length of "velmora_csrf=", so this cuts out the value up to the first semicolon.
  const auto value = cookie.substr(13, cookie.find(';') - 13);
  EXPECT_EQ(value.size(), 43u);
  // 168h is 604800 seconds. Secure is missing because the setting is false and the request did not
  // come over HTTPS.
  EXPECT_EQ(cookie.substr(cookie.find(';')), "; Path=/; Max-Age=604800; SameSite=Lax");
}

TEST(CSRFCookie, SecureFromSettingOrHTTPS) {
  api::Request r = api::Request::FromTarget("GET", "/");
  EXPECT_FALSE(CookieSecure(r, false));
  EXPECT_TRUE(CookieSecure(r, true));
  reqctx::Info info;
  info.HTTPS = true;
  r.ctx = reqctx::With(r.ctx, info);
  EXPECT_TRUE(CookieSecure(r, false));

  api::ResponseRecorder w;
  // 1500ms is rounded down to one second.
  SetCSRFCookie(w, "tok", true, 1500ms);
  EXPECT_EQ(w.Header().Get("Set-Cookie"), "velmora_csrf=tok; Path=/; Max-Age=1; Secure; SameSite=Lax");
  EXPECT_NE(NewCSRFToken(), NewCSRFToken());

  // A later token replaces the earlier one; other cookies stay, in order.
  w.Header().Add("Set-Cookie", "velmora_session=s; Path=/");
  // A lifetime of zero leaves out Max-Age, and secure=false leaves out Secure.
  SetCSRFCookie(w, "newer", false, 0ns);
  auto lines = w.Header().Values("Set-Cookie");
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()),
            (std::vector<std::string>{"velmora_session=s; Path=/", "velmora_csrf=newer; Path=/; SameSite=Lax"}));
}

// Uses up the fixture's limit of 300 for one key, then shows that cookie users and other keys are
// unaffected and that the key works again a minute later.
TEST_F(AdminArea, ThreeHundredRequestsPerMinutePerAPIKey) {
  fake_->keys["key-2"] = Key("k2");
  auto call = [&](const std::string& auth) {
    api::Request r = api::Request::FromTarget("GET", "/api/admin/v1/x");
    r.remote_addr = "127.0.0.1:1";
    r.headers.Add("Authorization", auth);
    api::ResponseRecorder w;
    handler_(w, r);
    return w;
  };
  for (int i = 0; i < 300; ++i) ASSERT_EQ(call("Bearer key-1").Status(), 200) << i;
  // 400 is more than the limit, so the loop would fail if session requests were counted.
  for (int i = 0; i < 400; ++i) {
    api::Request r = api::Request::FromTarget("GET", "/api/admin/v1/x");
    r.headers.Add("Cookie", "velmora_session=sess-1");
    api::ResponseRecorder w;
    handler_(w, r);
    ASSERT_EQ(w.Status(), 200) << "users are not counted";
  }
  // The 301st request of key-1 while the clock stands still.
  auto refused = call("Bearer key-1");
  EXPECT_EQ(refused.Status(), 429);
  EXPECT_GE(std::stoi(std::string(refused.Sent().Get("Retry-After").value_or("0"))), 1);
  EXPECT_EQ(Json::parse(refused.Body())["type"], "rate_limited");
  EXPECT_EQ(call("Bearer key-2").Status(), 200);
  clock_->Advance(1min);
  EXPECT_EQ(call("Bearer key-1").Status(), 200);
}

}  // namespace
}  // namespace velmora::http::middleware
