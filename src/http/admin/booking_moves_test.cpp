#include <gtest/gtest.h>

#include "http/admin/bookings_fixture_test.h"

namespace velmora::http::admin {
namespace {

using nlohmann::json;

class BookingMovesOverHTTP : public paneltest::BookingPanel {
 protected:
  static json DryRun(json body) {
    body["dry_run"] = true;
    return body;
  }
  std::string Path(const std::string& rest) const { return "/api/admin/v1/establishments/" + sole_.ID() + rest; }

  // A zone sold by zone (ten umbrellas of stock) with spots S1 and S2; a booking there waits for a spot.
  void SandZone() {
    store::Zone z;
    z.ID = store::NewID();
    z.Code = "sand";
    z.AssignmentMode = "zone";
    z.PriceCategory = "A";
    z.CreatedAt = z.UpdatedAt = paneltest::kT0;
    store::InsertZone(ctx_, db(), sole_, z);
    sand_ = z.ID;
    db().Exec(ctx_,
              "INSERT INTO pools (id, establishment_id, zone_id, component_code, capacity, capacity_overrides, "
              "system_managed, created_at, updated_at) VALUES ($1, $2, $3, 'umbrella', 10, '[]', $4, $5, $5)",
              {store::NewID(), sole_.ID(), sand_, true, paneltest::kT0});
    for (const char* label : {"S1", "S2"}) {
      auto id = store::NewID();
      db().Exec(ctx_,
                "INSERT INTO spots (id, establishment_id, map_id, zone_id, label, active, created_at, updated_at) "
                "VALUES ($1, $2, $3, $4, $5, $6, $7, $7)",
                {id, sole_.ID(), map_, sand_, label, true, paneltest::kT0});
      sand_spots_.push_back(id);
    }
  }
  json Waiting(const std::string& day) {
    auto body = Body("", day);
    body["lines"] = {{{"pack_id", pack_}, {"zone_id", sand_}}};
    return Create(body);
  }

  std::string sand_;
  std::vector<std::string> sand_spots_;
};

TEST_P(BookingMovesOverHTTP, DuplicateQuotesThenCreates) {
  const std::string id = Create(Body(spots_[0]))["id"];
  const json onto = {{"starts_on", "2026-07-20"}, {"ends_on", "2026-07-21"}};

  auto dry = Do("POST", Bookings("/" + id + "/duplicate"), operator_, DryRun(onto).dump());
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(dry.Header("ETag"), "");
  auto quoted = JSON(dry);
  EXPECT_EQ(quoted["applied"], false);
  EXPECT_EQ(quoted["total"], 5000);
  EXPECT_EQ(quoted["price"]["total"], 5000);
  EXPECT_EQ(quoted["conflicts"], json::array());
  EXPECT_FALSE(quoted.contains("booking"));

  auto made = Do("POST", Bookings("/" + id + "/duplicate"), operator_, onto.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  auto copy = JSON(made);
  EXPECT_EQ(copy["applied"], true);
  EXPECT_EQ(copy["total"], 5000);
  EXPECT_EQ(copy["conflicts"], json::array());
  EXPECT_FALSE(copy.contains("price"));
  EXPECT_EQ(made.Header("ETag"), "\"" + std::to_string(copy["booking"]["version"].get<int>()) + "\"");
  EXPECT_EQ(copy["booking"]["status"], "confirmed");
  EXPECT_EQ(copy["booking"]["formula"], "multi_day");
  EXPECT_EQ(copy["booking"]["lines"][0]["spot_label"], "A1");
  EXPECT_NE(copy["booking"]["id"], id);

  // Onto its own day: refused as a creation is, or listed by a dry run.
  const json same = {{"starts_on", "2026-07-10"}, {"ends_on", "2026-07-10"}};
  auto taken = Do("POST", Bookings("/" + id + "/duplicate"), operator_, same.dump());
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(JSON(taken)["type"], "spot_unavailable");
  auto listed = JSON(Do("POST", Bookings("/" + id + "/duplicate"), operator_, DryRun(same).dump()));
  EXPECT_EQ(listed["conflicts"].size(), 2u);

  struct Case {
    std::string path, body;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"/" + id + "/duplicate", "", 400},  // a body is required
           {"/" + id + "/duplicate", R"({"starts_on":"2026-07-22","ends_on":"2026-07-21"})", 400},
           {"/" + store::NewID() + "/duplicate", onto.dump(), 404},
       }) {
    auto a = Do("POST", Bookings(c.path), operator_, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body << " " << a.body;
  }
  EXPECT_EQ(Do("POST", Bookings("/" + id + "/duplicate"), viewer_, onto.dump()).status, 403);
}

TEST_P(BookingMovesOverHTTP, AutoAssignDryRunListsThePlan) {
  SandZone();
  auto waiting = Waiting("2026-07-15");
  ASSERT_EQ(waiting["lines"][0]["assignment_status"], "pending") << waiting;
  auto a = Do("POST", Path("/assignments/auto"), operator_,
              json{{"from", "2026-07-15"}, {"to", "2026-07-15"}, {"dry_run", true}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("ETag"), "");
  EXPECT_EQ(JSON(a), (json{{"applied", false},
                           {"assigned",
                            {{{"booking_id", waiting["id"]},
                              {"line_id", waiting["lines"][0]["id"]},
                              {"spot_id", sand_spots_[0]},
                              {"spot_label", "S1"}}}},
                           {"unassigned", json::array()}}));

  auto none = Do("POST", Path("/assignments/auto"), operator_, json{{"from", "2026-08-01"}, {"to", "2026-08-02"}}.dump());
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(JSON(none), (json{{"applied", true}, {"assigned", json::array()}, {"unassigned", json::array()}}));

  auto wide = Do("POST", Path("/assignments/auto"), operator_, json{{"from", "2026-07-01"}, {"to", "2026-09-01"}}.dump());
  EXPECT_EQ(JSON(wide)["errors"], json({{{"field", "to"}, {"message", "Intervallo massimo 62 giorni."}}})) << wide.body;
  EXPECT_EQ(Do("POST", Path("/assignments/auto"), operator_, "").status, 400);
}

TEST_P(BookingMovesOverHTTP, ShareSummaryWaitsForNotifications) {
  const std::string id = Create(Body(spots_[0]))["id"];
  auto share = Do("POST", Bookings("/" + id + "/share-summary"), operator_);
  EXPECT_EQ(share.status, 501) << share.body;
  EXPECT_EQ(share.Header("Cache-Control"), "no-store");
  EXPECT_EQ(Do("GET", Bookings("/" + id + "/summary-print"), operator_).status, 501);
}

INSTANTIATE_TEST_SUITE_P(Dialects, BookingMovesOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
