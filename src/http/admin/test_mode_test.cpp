// Test mode over HTTP: the switch, the preview link and the purge after a test-mode day sale,
// on every test dialect.
#include <gtest/gtest.h>

#include "domain/dailysale/service.h"
#include "http/admin/daily_sale_testing.h"
#include "domain/testmode/service.h"
#include "http/admin/payments_fixture_testing.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;

// Adds the day sale and test mode services to the payment panel, so a test can make a real sale as
// operator and then purge it as owner.
class TestModeOverHTTP : public paneltest::PaymentPanel {
 protected:
  void SetUp() override {
    PaymentPanel::SetUp();
    if (IsSkipped()) return;
    deps_.DailySale = paneltest::DailySaleOf(deps_, db(), clock_, audit_);
    auto inventory = std::shared_ptr<const inventory::Service>(deps_.Inventory);
    deps_.TestMode = std::make_shared<testmode::Service>(
        &db(), clock_, audit_, outbox_, std::make_shared<crypto::KeyRing>(crypto::NewKeyRing({std::string(32, 'k')})),
        testmode::InventoryReleaser(inventory), "https://mare.example/", nullptr);
    // Built last, because the server is assembled from deps_ as it stands, and TestMode has to be
    // in it by then.
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }

  // If-Match is optional: without headers the update applies to whichever version is current.
  http::testing::Answer Put(const json& body, const std::string& headers = "") {
    return Do("PUT", Est("/test-mode"), owner_, body.dump(), headers);
  }
  // The idempotency key is a parameter because a repeated key could bring back a stored answer; a
  // new key forces a new sale attempt on the same spot.
  http::testing::Answer Sell(int spot, const std::string& key) {
    json body = {{"date", "2026-07-10"}, {"slots", "FULL"}, {"pack_id", pack_}, {"spot_id", spots_[spot]},
                 {"payment", {{"method", "cash"}}}};
    return Do("POST", Est("/daily-sales"), operator_, body.dump(), Key(key));
  }
  // Takes text instead of json so that a test can send no body at all.
  http::testing::Answer Purge(const std::string& body) {
    return Do("POST", Est("/test-bookings/purge"), owner_, body);
  }
};

TEST_P(TestModeOverHTTP, TheSwitchAnswersItsVersionAndStamp) {
  auto a = Do("GET", Est("/test-mode"), viewer_);
  ASSERT_EQ(a.status, 200) << a.body;
  // The quotes belong to the ETag, and the same quoted form goes into If-Match.
  EXPECT_EQ(a.Header("ETag"), "\"1\"");
  auto j = JSON(a);
  EXPECT_EQ(j["enabled"], false);
  EXPECT_EQ(j["public_enabled"], false);
  EXPECT_FALSE(j.contains("enabled_at"));
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["test_bookings_count"], 0);

  a = Put({{"enabled", true}}, IfMatch("\"1\""));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("ETag"), "\"2\"");
  j = JSON(a);
  EXPECT_EQ(j["enabled"], true);
  EXPECT_EQ(j["enabled_at"], "2026-06-01T08:00:00Z");
  EXPECT_TRUE(j.contains("enabled_by_user_id"));

  // If-Match is read before the body: a bad header is refused even with a bad body.
  struct Case {
    // type is only searched for in the answer's body, so it may be an error type or, as in the
    // malformed case, the name of the header.
    std::string name, if_match, body;
    int status;
    std::string type;
  };
  const std::vector<Case> refused = {
      {"stale version", IfMatch("\"1\""), R"({"enabled":false})", 412, "version_conflict"},
      {"malformed If-Match", IfMatch("x"), "{", 400, "If-Match"},
      {"no body", "", "", 400, "bad_request"},
      {"viewer", "", R"({"enabled":false})", 403, "forbidden"},
  };
  for (const auto& c : refused) {
    auto r = Do("PUT", Est("/test-mode"), c.name == "viewer" ? viewer_ : owner_, c.body, c.if_match);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find(c.type), std::string::npos) << c.name << ": " << r.body;
  }

  // Public test bookings only inside test mode; a body without "enabled" switches off.
  a = Put(json::object());
  ASSERT_EQ(a.status, 200) << a.body;
  j = JSON(a);
  EXPECT_EQ(j["enabled"], false);
  EXPECT_FALSE(j.contains("enabled_at"));
  EXPECT_FALSE(j.contains("enabled_by_user_id"));
  // The four refused requests left the version at 2, so this change makes it 3.
  EXPECT_EQ(j["version"], 3);
  // The contradictory pair is not kept as sent: public_enabled comes back false.
  j = JSON(Put({{"enabled", false}, {"public_enabled", true}}));
  EXPECT_EQ(j["public_enabled"], false);
}

TEST_P(TestModeOverHTTP, ThePreviewLinkIsAnsweredOnceAndOnlyWhileOn) {
  auto off = Do("POST", Est("/test-mode/preview-link"), owner_);
  EXPECT_EQ(off.status, 409) << off.body;
  EXPECT_NE(off.body.find("la modalità prova non è attiva"), std::string::npos) << off.body;

  ASSERT_EQ(Put({{"enabled", true}}).status, 200);
  auto a = Do("POST", Est("/test-mode/preview-link"), owner_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  auto j = JSON(a);
  // Two hours after 08:00, the fixture's clock time seen in enabled_at above.
  EXPECT_EQ(j["expires_at"], "2026-06-01T10:00:00Z");
  const std::string url = j["url"], token = j["token"];
  // rfind with position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(url.rfind("https://mare.example/b/sole?preview=", 0), 0u) << url;
  EXPECT_NE(url, "https://mare.example/b/sole?preview=" + token) << "the token must be escaped in the address";

  // With an idempotency key the answer is still not kept for a replay.
  auto first = Do("POST", Est("/test-mode/preview-link"), owner_, "", Key("preview-link-0001"));
  auto second = Do("POST", Est("/test-mode/preview-link"), owner_, "", Key("preview-link-0001"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(second.Header("Idempotent-Replayed"), "true");

  EXPECT_EQ(Do("POST", Est("/test-mode/preview-link"), viewer_).status, 403);
}

TEST_P(TestModeOverHTTP, APurgeAfterATestModeDaySaleFreesTheSpotAndCanBeRepeated) {
  ASSERT_EQ(Put({{"enabled", true}}).status, 200);
  auto sale = Sell(0, "test-sale-0001");
  ASSERT_EQ(sale.status, 201) << sale.body;
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM tickets", {}), 1);
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM bookings WHERE test = $1", {true}), 1);
  // The spot is taken while the test sale stands.
  EXPECT_NE(Sell(0, "test-sale-0002").status, 201);

  // A plain purge must send a body.
  EXPECT_EQ(Purge("").status, 400);

  auto dry = Purge(R"({"dry_run":true})");
  ASSERT_EQ(dry.status, 200) << dry.body;
  // The dry run reports what a real purge would remove, one booking and one payment; the ticket
  // count stays at 1 to show that nothing was deleted.
  EXPECT_EQ(JSON(dry), (json{{"bookings", 1}, {"payments", 1}, {"deleted", false}}));
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM tickets", {}), 1);

  auto done = Purge("{}");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(JSON(done), (json{{"bookings", 1}, {"payments", 1}, {"deleted", true}}));
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM tickets", {}), 0);
  // No filter on test is needed, since the one sale was made in test mode and the table must end
  // up empty. The allocation has to go too, or the spot would stay taken.
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM bookings", {}), 0);
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM spot_allocations", {}), 0);

  // The spot is free again, and the next purge after another test sale still succeeds.
  ASSERT_EQ(Sell(0, "test-sale-0003").status, 201);
  done = Purge("{}");
  ASSERT_EQ(done.status, 200) << done.body;
  // 1 again, not 2: the first sale is already gone, and only the one made after it is left to
  // purge.
  EXPECT_EQ(JSON(done)["bookings"], 1);
  EXPECT_EQ(JSON(Do("GET", Est("/test-mode"), owner_))["test_bookings_count"], 0);
}

// Each test runs once per dialect, with a new fixture object every time.
INSTANTIATE_TEST_SUITE_P(Dialects, TestModeOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
