// Pairing and a paired device's own record through the whole HTTP assembly, on every dialect.
#include <gtest/gtest.h>

#include "http/device/testing.h"

namespace velmora::http::device {
namespace {

using namespace std::chrono_literals;
using testing::Json;

// Gives the shared fixture a suite name of its own. SetUp starts no server, so each test calls
// Start itself, with the services it needs, before it asks for codes or sends requests.
class Pairing : public testing::DeviceWorld {};

TEST_P(Pairing, PairReadAndEndOwnPairing) {
  Start();
  // Member names match without regard to case; unknown members are ignored.
  auto body = Json{{"code", NewCode()}, {"Name", "Cassa 2"}, {"platform", "android"}, {"kind", "mobile"},
                   {"app_version", "2.1.0"}, {"colour", "blue"}};
  auto a = PostJSON("/api/device/v1/pair", body.dump());
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  auto j = Json::parse(a.body);
  const std::string token = j["token"];
  ASSERT_TRUE(token.starts_with("vm_dev_")) << token;
  EXPECT_EQ(j["establishment_id"], est_.ID());
  const auto& d = j["device"];
  EXPECT_EQ(d["current"], true);
  EXPECT_EQ(d["name"], "Cassa 2");
  EXPECT_EQ(d["app_version"], "2.1.0");
  EXPECT_EQ(d["user_id"], cashier_user_.ID);
  EXPECT_EQ(d["role"], "cashier");
  // The prefix shown is 15 characters: the seven of "vm_dev_" and the first eight of the token's
  // own part.
  EXPECT_EQ(d["token_prefix"], token.substr(0, 15));
  // Pairing does not count as a use of the token, so a fresh record has neither date.
  EXPECT_FALSE(d.contains("last_used_at"));
  EXPECT_FALSE(d.contains("revoked_at"));

  auto self = Do("GET", "/api/device/v1/self", Bearer(token));
  ASSERT_EQ(self.status, 200) << self.body;
  EXPECT_EQ(Json::parse(self.body)["id"], d["id"]);
  EXPECT_EQ(Json::parse(self.body)["current"], true);

  EXPECT_EQ(Do("DELETE", "/api/device/v1/self", Bearer(token)).status, 204);
  // The same token again: once the pairing has ended the answer is 401, not a 404 for a missing
  // record.
  auto after = Do("GET", "/api/device/v1/self", Bearer(token));
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(Json::parse(after.body)["type"], "unauthorized");
}

TEST_P(Pairing, RefusedPairings) {
  Start();
  const std::string used = NewCode();
  ASSERT_EQ(PostJSON("/api/device/v1/pair", PairBody(used)).status, 201);
  const std::string expired = NewCode();
  // Moves the test clock instead of waiting. The code made just above was never used, so age alone
  // must refuse it after 301 seconds.
  clock_->Advance(301s);

  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    int status;
    std::string type;
    std::string detail;  // checked when not empty
  };
  // The three bad codes share one type, so the answer does not tell a caller which codes ever
  // existed. Both the malformed and the oversized body give 400 bad_request, and the detail tells
  // them apart: 2u << 20 is 2,097,152 letters, too many for the body limit.
  const Case cases[] = {
      {"unknown code", "application/json", PairBody("ZZZZ-ZZZZ"), 400, "pairing_code_invalid", ""},
      {"used code", "application/json", PairBody(used), 400, "pairing_code_invalid", ""},
      {"expired code", "application/json", PairBody(expired), 400, "pairing_code_invalid", ""},
      {"not JSON", "application/json", "{code:", 400, "bad_request", "JSON non valido o campi con formato errato."},
      {"wrong member type", "application/json", R"({"code":5})", 400, "bad_request",
       "JSON non valido o campi con formato errato."},
      {"too large", "application/json", "\"" + std::string(2u << 20, 'a') + "\"", 400, "bad_request",
       "Corpo della richiesta troppo grande."},
      {"plain text", "text/plain", PairBody(used), 415, "unsupported_media_type", ""},
  };
  // All requests of this test come from one address. The seven cases and the bad platform below
  // make at most eight attempts after the clock moved; cases added beyond ten would meet the rate
  // limit and answer 429.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Do("POST", "/api/device/v1/pair", "Content-Type: " + c.content_type + "\r\n", c.body);
    ASSERT_EQ(a.status, c.status) << a.body;
    auto j = Json::parse(a.body);
    EXPECT_EQ(j["type"], c.type);
    if (!c.detail.empty()) {
      EXPECT_EQ(j["detail"], c.detail);
    }
  }

  // A valid code with a bad platform: the service judges the fields.
  auto bad = PostJSON("/api/device/v1/pair", Json{{"code", NewCode()}, {"name", "Cassa"}, {"platform", "amiga"},
                                                 {"kind", "desktop"}}.dump());
  ASSERT_EQ(bad.status, 400) << bad.body;
  auto j = Json::parse(bad.body);
  EXPECT_EQ(j["type"], "validation_failed");
  // Exactly one error: the code, name and kind are acceptable, so the platform must be the sole
  // complaint.
  ASSERT_EQ(j["errors"].size(), 1u) << bad.body;
  EXPECT_EQ(j["errors"][0]["field"], "platform");
}

TEST_P(Pairing, PairingAttemptsAreLimitedPerAddress) {
  Start();
  const std::string from_a = "X-Forwarded-For: 10.0.0.1\r\n";
  // Failed attempts count: ten unknown codes use up the allowance, though each is still answered
  // 400.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(PostJSON("/api/device/v1/pair", PairBody("ZZZZ-ZZZZ"), from_a).status, 400) << i;
  }
  // The eleventh is refused before the code is even looked at.
  auto refused = PostJSON("/api/device/v1/pair", PairBody(NewCode()), from_a);
  ASSERT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(Json::parse(refused.body)["type"], "rate_limited");
  EXPECT_GE(std::stoi(refused.Header("Retry-After")), 1);
  // Another address is still admitted at the same moment, so the count is kept per client and not
  // for the whole route.
  EXPECT_EQ(PostJSON("/api/device/v1/pair", PairBody(NewCode()), "X-Forwarded-For: 10.0.0.2\r\n").status, 201);
  // After 61 seconds the first address may pair again.
  clock_->Advance(61s);
  EXPECT_EQ(PostJSON("/api/device/v1/pair", PairBody(NewCode()), from_a).status, 201);
}

TEST_P(Pairing, DemoPairingOnlyWhenConfiguredAndLimited) {
  Start();
  // Eight calls are more than the five the limit admits below, so a counted call would show up as
  // 429.
  for (int i = 0; i < 8; ++i) {  // off: not found, and no limit counts the calls
    ASSERT_EQ(Do("POST", "/api/device/v1/demo-pairing").status, 404) << i;
  }

  // Starting again replaces the server and the device service but keeps the database. The address
  // and "sole" are those of the cashier and the establishment made in SetUp, which is why their
  // ids are expected in the answer.
  Start(velmora::device::DemoPairing{"cassa@example.com", "sole"});
  const std::string from = "X-Forwarded-For: 10.1.1.1\r\n";
  auto a = Do("POST", "/api/device/v1/demo-pairing", from);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  auto code = Json::parse(a.body);
  EXPECT_EQ(code["establishment_id"], est_.ID());
  EXPECT_EQ(code["user_id"], cashier_user_.ID);
  EXPECT_EQ(code["qr_payload"]["url"], "https://192.168.1.10:8443");
  // The demo code pairs like any other.
  EXPECT_EQ(PostJSON("/api/device/v1/pair", PairBody(code["code"])).status, 201);

  // Starts at 1 because the call above was the first: four more make five, and the sixth is
  // refused.
  for (int i = 1; i < 5; ++i) ASSERT_EQ(Do("POST", "/api/device/v1/demo-pairing", from).status, 201) << i;
  auto refused = Do("POST", "/api/device/v1/demo-pairing", from);
  ASSERT_EQ(refused.status, 429) << refused.body;
  EXPECT_FALSE(refused.Header("Retry-After").empty());
  EXPECT_EQ(Do("POST", "/api/device/v1/demo-pairing", "X-Forwarded-For: 10.1.1.2\r\n").status, 201);
}

TEST_P(Pairing, OnlyDeviceTokensAuthenticate) {
  Start();
  const std::string token = PairedToken();
  // A genuine login, so its token is refused below for being a session's and not for being
  // unknown.
  auto login = identity_->Login(ctx_, {"cassa@example.com", "correct horse battery", "", "127.0.0.1", "test", ""});
  const std::string cookie = "Cookie: velmora_session=" + login.Token + "\r\n";
  // No bridge was given to Start, so the jobs route has nothing to serve; the last check therefore
  // asks only that the status is not 401.
  for (const char* path : {"/api/device/v1/self", "/api/device/v1/fiscal-bridge/jobs?wait=0"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Do("GET", path).status, 401);
    EXPECT_EQ(Do("GET", path, cookie).status, 401);
    EXPECT_EQ(Do("GET", path, Bearer(login.Token)).status, 401);
    // The right prefix with no device behind it: the form of a token is not enough.
    EXPECT_EQ(Do("GET", path, Bearer("vm_dev_" + std::string(40, 'x'))).status, 401);
    // The cookie is ignored, not a reason to refuse a valid token.
    EXPECT_NE(Do("GET", path, cookie + Bearer(token)).status, 401);
  }
}

TEST_P(Pairing, WithoutADeviceService) {
  // Here devices_ stays null, as no earlier Start in this test made a service.
  Start(std::nullopt, nullptr, /*with_devices=*/false);
  auto pair = PostJSON("/api/device/v1/pair", PairBody("ABCD-EFGH"));
  EXPECT_EQ(pair.status, 501) << pair.body;
  EXPECT_EQ(Json::parse(pair.body)["type"], "not_implemented");
  EXPECT_EQ(Do("POST", "/api/device/v1/demo-pairing").status, 404);
  // Without a token the request is refused before the handler runs, which would have answered 501.
  EXPECT_EQ(Do("GET", "/api/device/v1/self").status, 401);
}

// Runs every test of the suite once for each dialect the store offers to tests.
INSTANTIATE_TEST_SUITE_P(Dialects, Pairing, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::device
