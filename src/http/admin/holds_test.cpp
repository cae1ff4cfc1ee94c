// Holds and spot blocks over HTTP through the assembled server, on every test dialect.
#include <gtest/gtest.h>

#include "http/admin/panel_testing.h"
#include "store/ids.h"
#include "store/seed_testing.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;
using std::chrono::minutes;
using std::chrono::seconds;

// Gives each test one map with a zone A holding two free spots, s1_ and s2_, and est_ as the
// common URL prefix of the establishment the owner works in.
class HoldsOverHTTP : public paneltest::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so this one must stop by
    // itself before it touches the database.
    if (IsSkipped()) return;
    // The seeder needs its database before the first row is made. The zone then needs the map, and
    // the spots need both.
    seed_.q = &db();
    auto map = seed_.Map(sole_);
    auto zone = seed_.Zone(sole_, map, "A");
    s1_ = seed_.Spot(sole_, map, zone, "1");
    s2_ = seed_.Spot(sole_, map, zone, "2");
    est_ = "/api/admin/v1/establishments/" + sole_.ID();
  }

  // Holds one spot for the full day on 1 and 2 July. The extra text is spliced in after the items
  // array, so it must bring its own leading comma, as in ,"ttl_seconds":60.
  std::string HoldBody(const std::string& spot, const std::string& extra = "") {
    return R"({"starts_on":"2026-07-01","ends_on":"2026-07-02","slots":"FULL","items":[{"spot_id":")" + spot +
           R"("}])" + extra + "}";
  }

  store::seed::World seed_;
  std::string s1_, s2_, est_;
};

TEST_P(HoldsOverHTTP, CreateReadAndRelease) {
  // The note is sent with spaces around it to show that they are trimmed before it is stored.
  auto created = Do("POST", est_ + "/holds", owner_, HoldBody(s1_, R"(,"ttl_seconds":60,"note":" per Rossi ")"));
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.Header("ETag"), "");
  auto h = JSON(created);
  EXPECT_EQ(h["status"], "active");
  EXPECT_EQ(h["channel"], "desk");
  EXPECT_EQ(h["note"], "per Rossi");
  EXPECT_EQ(h["items"], json::parse(R"([{"spot_id":")" + s1_ + R"("}])")) << "no quantity member for 0";
  // Comparing the two stamps with each other keeps the check free of the clock's start: 60 seconds
  // sent, one minute apart.
  EXPECT_EQ(*ParseRFC3339(h["expires_at"].get<std::string>()) - *ParseRFC3339(h["created_at"].get<std::string>()),
            minutes(1));
  EXPECT_FALSE(h.contains("converted_booking_id"));
  const std::string path = est_ + "/holds/" + h["id"].get<std::string>();

  auto got = Do("GET", path, viewer_);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(JSON(got), h);
  EXPECT_EQ(Do("GET", path, stranger_).status, 404) << "another organisation sees nothing";
  // The owner asks for an existing hold under another establishment's path. The 404 shows that the
  // establishment in the URL takes part in the lookup.
  EXPECT_EQ(Do("GET", "/api/admin/v1/establishments/" + far_.ID() + "/holds/" + h["id"].get<std::string>(), owner_)
                .status,
            404);
  EXPECT_EQ(Do("POST", est_ + "/holds", viewer_, HoldBody(s2_)).status, 403) << "reading is not holding";

  auto taken = Do("POST", est_ + "/holds", manager_, HoldBody(s1_));
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(TypeOf(taken), "spot_unavailable");
  // Two days of a FULL hold, each counted as a morning and an afternoon, give 2 x 2 = 4 conflicts.
  EXPECT_EQ(JSON(taken)["conflicts"].size(), 4u);

  // s2_ is still free, so the 20 second lifetime is the one thing wrong with this request.
  auto short_ttl = Do("POST", est_ + "/holds", owner_, HoldBody(s2_, R"(,"ttl_seconds":20)"));
  EXPECT_EQ(short_ttl.status, 400);
  EXPECT_EQ(Fields(short_ttl), std::vector<std::string>{"ttl_seconds: Durata dell'hold non valida."});

  auto released = Do("DELETE", path, manager_);
  EXPECT_EQ(released.status, 204);
  EXPECT_TRUE(released.body.empty());
  // A release keeps the record: the hold can still be read, with a new status.
  EXPECT_EQ(JSON(Do("GET", path, owner_))["status"], "released");
  EXPECT_EQ(Do("DELETE", path, owner_).status, 204) << "releasing again changes nothing";
  EXPECT_EQ(Do("DELETE", path, stranger_).status, 404);
}

TEST_P(HoldsOverHTTP, AHoldReadAfterItsExpiryIsExpired) {
  // No ttl_seconds is sent, so the configured lifetime applies. The quantity of 1 is the
  // counterpart of the omitted 0 in the test above.
  auto h = JSON(Do("POST", est_ + "/holds", owner_,
                   R"({"starts_on":"2026-07-01","ends_on":"2026-07-01","slots":"AM","items":[{"spot_id":")" + s1_ +
                       R"(","quantity":1}]})"));
  ASSERT_TRUE(h.contains("id")) << h.dump();
  EXPECT_EQ(h["items"][0]["quantity"], 1);
  // Advances by exactly the lifetime, so a hold counts as expired at the very instant of its
  // expiry, not one tick later.
  clock_->Advance(minutes(10));
  EXPECT_EQ(JSON(Do("GET", est_ + "/holds/" + h["id"].get<std::string>(), owner_))["status"], "expired")
      << "the configured ten minutes have passed";
}

TEST_P(HoldsOverHTTP, SpotBlocksAreCreatedListedAndDeleted) {
  // The spots are sent out of order and with s2_ twice, to show that duplicates collapse and that
  // the answer is sorted.
  auto created = Do("POST", est_ + "/spot-blocks", owner_,
                    R"({"spot_ids":[")" + s2_ + R"(",")" + s1_ + R"(",")" + s2_ +
                        R"("],"starts_on":"2026-07-01","ends_on":"2026-07-03","slots":"PM"})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto list = JSON(created);
  ASSERT_EQ(list["items"].size(), 2u) << "one block per distinct spot";
  EXPECT_FALSE(list.contains("next_cursor"));
  // The ids are generated, so the test works out which spot comes first instead of assuming it.
  EXPECT_EQ(list["items"][0]["spot_id"], std::min(s1_, s2_));
  EXPECT_EQ(list["items"][0]["reason"], "") << "written even when empty";
  EXPECT_EQ(Do("POST", est_ + "/spot-blocks", viewer_,
               R"({"spot_ids":[")" + s1_ + R"("],"starts_on":"2026-08-01","ends_on":"2026-08-01","slots":"AM"})")
                .status,
            403);
  // The hold asks for full days on 1 and 2 July and the block covers the afternoons of 1 to 3
  // July, so a partial overlap is enough to refuse it.
  auto taken = Do("POST", est_ + "/holds", owner_, HoldBody(s1_));
  EXPECT_EQ(TypeOf(taken), "spot_unavailable") << "a blocked afternoon cannot be held";

  auto first = Do("GET", est_ + "/spot-blocks?limit=1", viewer_);
  ASSERT_EQ(first.status, 200) << first.body;
  auto page = JSON(first);
  ASSERT_EQ(page["items"].size(), 1u);
  ASSERT_TRUE(page.contains("next_cursor"));
  // Two blocks read one at a time: the second page is full, yet it carries no cursor because
  // nothing follows it.
  auto last = JSON(Do("GET", est_ + "/spot-blocks?limit=1&cursor=" + page["next_cursor"].get<std::string>(), viewer_));
  ASSERT_EQ(last["items"].size(), 1u);
  EXPECT_FALSE(last.contains("next_cursor"));
  // 200 is the highest limit accepted, and 4 July is the day after the blocks end, so the filter
  // leaves nothing.
  EXPECT_EQ(JSON(Do("GET", est_ + "/spot-blocks?limit=200&from=2026-07-04", viewer_))["items"].size(), 0u);
  for (const char* bad : {"0", "201"}) {
    auto a = Do("GET", est_ + "/spot-blocks?limit=" + bad, viewer_);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(Fields(a), std::vector<std::string>{"limit: Deve essere tra 1 e 200."}) << bad;
  }
  auto cursor = Do("GET", est_ + "/spot-blocks?cursor=nope", viewer_);
  EXPECT_EQ(cursor.status, 400);
  EXPECT_EQ(JSON(cursor)["detail"], "Cursore di paginazione non valido.");
  EXPECT_EQ(Do("GET", est_ + "/spot-blocks", stranger_).status, 404);

  const std::string path = est_ + "/spot-blocks/" + list["items"][0]["id"].get<std::string>();
  // A stranger gets 404 rather than 403, and the block survives for the owner's delete below.
  EXPECT_EQ(Do("DELETE", path, stranger_).status, 404);
  auto deleted = Do("DELETE", path, owner_);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.body.empty());
  EXPECT_EQ(Do("DELETE", path, owner_).status, 404);
  EXPECT_EQ(Do("POST", est_ + "/holds", owner_, HoldBody(s1_)).status, 201) << "the spot is free again";
}

// Runs every test of the fixture once for each database dialect that TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, HoldsOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
