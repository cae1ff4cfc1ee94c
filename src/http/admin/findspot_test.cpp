/*
 * Drives the search for free spots and the booking of a proposal over HTTP, on each test dialect,
 * with the real search service on a seeded map and a fake quoter for prices. The fixture puts that
 * service among the panel's dependencies and then builds the server again, so that requests reach
 * it. Tests add the spots and blocks they need, post JSON and check the answer, including the
 * fields that must be absent. No booking service is wired in, so a valid booking request ends in
 * the not-implemented answer.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "domain/findspot/findspot_testing.h"
#include "domain/findspot/service.h"
#include "http/admin/panel_testing.h"
#include "store/ids.h"
#include "store/seed_testing.h"

namespace velmora::http::admin {
namespace {

using nlohmann::json;

class FindSpotAPI : public paneltest::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    if (IsSkipped()) return;
    // Kept by the fixture as well as by the service, so a test can read what was asked of it or
    // make one spot fail.
    quoter_ = std::make_shared<findspot::testing::FakeQuoter>();
    deps_.SpotFinder =
        std::make_shared<findspot::Service>(findspot::Deps{&db(), clock_, nullptr, quoter_, nullptr, nullptr});
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
    // The desk operator of one establishment.
    operator_ = SignIn("desk@example.com", org_.ID, sole_.ID(), "cashier");

    seed_.q = &db();
    seed_.org = org_.ID;
    map_ = seed_.Map(sole_);
    zone_ = seed_.Zone(sole_, map_, "front");
    db().Exec(ctx_, "UPDATE zones SET price_category = 'prima' WHERE id = $1", {zone_});
  }

  // The number is also the position x on the map, and the row label is A whatever the label says:
  // "B1" with number 5 stands in row A at x 5.
  std::string Spot(const std::string& label, int number) {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO spots (id, establishment_id, map_id, zone_id, label, row_label, number, x, created_at, "
              "updated_at) VALUES ($1, $2, $3, $4, $5, 'A', $6, $7, $8, $8)",
              {id, sole_.ID(), map_, zone_, label, number, static_cast<double>(number), store::seed::kT0});
    return id;
  }
  // The spot taken by a block on every day of July from..to.
  void Take(const std::string& spot, unsigned from, unsigned to) {
    for (unsigned d = from; d <= to; ++d) {
      auto day = findspot::testing::Day(d);
      auto block = seed_.Block(sole_, spot, day);
      // Both halves of the day are taken, which leaves nothing for a FULL stay on that day.
      for (const char* slot : {"AM", "PM"})
        seed_.Allocation(sole_, spot, day, slot, "block", std::nullopt, std::nullopt, std::nullopt, block);
    }
  }

  std::string Path(const std::string& est = "") const {
    return "/api/admin/v1/establishments/" + (est.empty() ? sole_.ID() : est) + "/find-spot";
  }
  http::testing::Answer Search(const json& body, const std::string& who) {
    return Do("POST", Path(), who, body.dump());
  }

  std::shared_ptr<findspot::testing::FakeQuoter> quoter_;
  store::seed::World seed_;
  std::string operator_, map_, zone_;
};

// Seven days with both ends included, and no optional field, so a search with it alone shows the
// defaults.
const json kStay = {{"starts_on", "2026-07-01"}, {"ends_on", "2026-07-07"}, {"slots", "FULL"}};

TEST_P(FindSpotAPI, SearchesWithDefaultsForEveryReader) {
  // Two spots more than the default limit of 10, so the answer has to be shortened and marked as
  // truncated.
  for (int i = 1; i <= 12; ++i) Spot(fmt::format("A{}", i), i);

  auto a = Search(kStay, owner_);
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = JSON(a);
  ASSERT_EQ(j["proposals"].size(), 10u) << "one spot, ten proposals";
  EXPECT_EQ(j["truncated"], true);
  for (std::size_t i = 0; i < 10; ++i) {
    const auto& p = j["proposals"][i];
    EXPECT_EQ(p["rank"], i + 1);
    EXPECT_EQ(p["id"].get<std::string>().size(), 16u);
    EXPECT_EQ(p["spot_changes"], 0);
    EXPECT_FALSE(p.contains("adjacent"));
    for (const char* k : {"total", "agreement_applied", "price", "violations"}) EXPECT_FALSE(p.contains(k)) << k;
    ASSERT_EQ(p["lines"].size(), 1u);
    ASSERT_EQ(p["lines"][0]["segments"].size(), 1u);
    const auto& s = p["lines"][0]["segments"][0];
    EXPECT_EQ(p["spot_ids"], json::array({s["spot_id"]}));
    EXPECT_EQ(s["zone_id"], zone_);
    EXPECT_EQ(s["price_category"], "prima");
    EXPECT_EQ(s["starts_on"], "2026-07-01");
    EXPECT_EQ(s["ends_on"], "2026-07-07");
  }
  EXPECT_EQ(j["proposals"][0]["lines"][0]["segments"][0]["spot_label"], "A1");

  auto body = kStay;
  // A limit or count of 0 has to act like an absent one: ten proposals again, for each of the
  // three other roles.
  body["limit"] = 0;
  body["count"] = 0;
  for (const auto& who : {operator_, viewer_, manager_}) {
    auto b = Search(body, who);
    ASSERT_EQ(b.status, 200) << b.body;
    EXPECT_EQ(JSON(b)["proposals"].size(), 10u);
  }

  // All 12 spots fit, so nothing is left out and the mark must be absent, not false.
  body["limit"] = 12;
  auto exact = JSON(Search(body, owner_));
  EXPECT_EQ(exact["proposals"].size(), 12u);
  EXPECT_FALSE(exact.contains("truncated")) << "exactly the limit";

  // An establishment the owner has no access to answers 404, not 403, just as this one does for a
  // stranger.
  auto far = Do("POST", Path(far_.ID()), owner_, kStay.dump());
  EXPECT_EQ(far.status, 404) << far.body;
  auto stranger = Search(kStay, stranger_);
  EXPECT_EQ(stranger.status, 404) << stranger.body;
  EXPECT_EQ(TypeOf(stranger), "not_found");
}

TEST_P(FindSpotAPI, RefusesABadSearchWithEveryField) {
  Spot("A1", 1);
  // The three numbers are each one above their limit: 21 over 20, 4 over 3 and 51 over 50. All the
  // errors are expected in one answer, and the blank attribute is named by its index.
  json body = {{"starts_on", "2026-07-10"}, {"ends_on", "2026-07-01"}, {"slots", "FULL"}, {"count", 21},
               {"max_spot_changes", 4},      {"limit", 51},             {"attributes", {"ok", "  "}}};
  auto a = Search(body, owner_);
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(Fields(a), (std::vector<std::string>{"ends_on: Deve essere successiva o uguale a starts_on.",
                                                 "count: Tra 1 e 20.", "max_spot_changes: Tra 0 e 3.",
                                                 "limit: Tra 1 e 50.", "attributes[1]: Caratteristica non valida."}));
  // With a valid body the same stranger gets 404, so the 400 here shows which check comes first.
  auto stranger = Search(body, stranger_);
  EXPECT_EQ(stranger.status, 400) << "checked before the permission";

  // A kind no spot can have is refused, not a search that finds nothing.
  json kinds = {{"starts_on", "2026-07-01"}, {"ends_on", "2026-07-01"}, {"slots", "FULL"},
                {"spot_kinds", {"umbrella", "yacht"}}};
  EXPECT_EQ(Fields(Search(kinds, owner_)),
            std::vector<std::string>{"spot_kinds[1]: Valore non ammesso: usa uno tra umbrella, sunbed, daybed, gazebo, "
                                     "cabana, tent, hammock, palm, custom."});
}

TEST_P(FindSpotAPI, ChangesOfSpotAndPricedProposals) {
  auto a1 = Spot("A1", 1);
  auto b1 = Spot("B1", 5);
  // A1 is free on days 1 to 4 and B1 on days 5 to 7, so neither covers the week alone. The one way
  // through is A1 and then B1, a single change of spot.
  Take(a1, 5, 7);
  Take(b1, 1, 4);

  auto body = kStay;
  body["max_spot_changes"] = 1;
  // With a pack the proposals are priced; the searches without one above carry no price fields.
  body["pack_id"] = seed_.Pack(sole_, "day");
  auto a = Search(body, operator_);
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = JSON(a);
  ASSERT_EQ(j["proposals"].size(), 1u);
  const auto& p = j["proposals"][0];
  EXPECT_EQ(p["spot_changes"], 1);
  EXPECT_EQ(p["spot_ids"], json::array({a1, b1}));
  const auto& segs = p["lines"][0]["segments"];
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0]["spot_label"], "A1");
  EXPECT_EQ(segs[0]["ends_on"], "2026-07-04");
  EXPECT_EQ(segs[1]["spot_label"], "B1");
  EXPECT_EQ(segs[1]["starts_on"], "2026-07-05");
  EXPECT_EQ(p["total"], 1000);
  EXPECT_EQ(p["agreement_applied"], false) << "priced without an agreement: false, not absent";
  EXPECT_EQ(p["price"]["total"], 1000);
  EXPECT_EQ(p["price"]["discounts"][0]["source"], "promo:x");
  EXPECT_FALSE(p.contains("violations"));
  // One proposal means one quote, asked for with both segments in the same line. The body names no
  // formula, and the quoter still receives multi_day for the week.
  ASSERT_EQ(quoter_->seen.size(), 1u);
  EXPECT_EQ(quoter_->seen[0].Lines[0].Segments.size(), 2u);
  EXPECT_EQ(quoter_->seen[0].Formula, "multi_day");

  // A spot that cannot be priced does not lose its proposal: it is still returned, only without
  // the price fields.
  quoter_->fail_spot = a1;
  auto unpriced = JSON(Search(body, owner_));
  ASSERT_EQ(unpriced["proposals"].size(), 1u);
  for (const char* k : {"total", "agreement_applied", "price"}) EXPECT_FALSE(unpriced["proposals"][0].contains(k)) << k;
}

TEST_P(FindSpotAPI, BookingAProposalChecksItsLinesThenNeedsTheBookingService) {
  json body = {{"booking", {{"starts_on", "2026-07-01"}, {"ends_on", "2026-07-01"}, {"slots", "FULL"},
                            {"formula", "day"}, {"lines", json::array()}}},
               {"expected_total", 1000}};
  // Each request mends what the one before was refused for and so reaches the next check: no
  // lines, a line without a spot, an incomplete partner share, and finally the service itself.
  auto a = Do("POST", Path() + "/book", owner_, body.dump(), "Idempotency-Key: book-0001\r\n");
  EXPECT_EQ(Fields(a), std::vector<std::string>{"booking.lines: Almeno una riga."});
  body["booking"]["lines"] = {{{"pack_id", "p"}}};
  EXPECT_EQ(Fields(Do("POST", Path() + "/book", owner_, body.dump())),
            std::vector<std::string>{"booking.lines[0].segments: Ogni riga della proposta ha una postazione."});
  body["booking"]["lines"] = {{{"pack_id", "p"}, {"spot_id", "s"}}};
  body["booking"]["partner_share"] = {{"type", "amount"}};
  EXPECT_EQ(Fields(Do("POST", Path() + "/book", owner_, body.dump())),
            std::vector<std::string>{"partner_share.amount: Campo obbligatorio."})
      << "the desk's own conversion, before the service";
  body["booking"].erase("partner_share");
  EXPECT_EQ(TypeOf(Do("POST", Path() + "/book", owner_, body.dump())), "not_implemented") << "no booker";
}

INSTANTIATE_TEST_SUITE_P(Dialects, FindSpotAPI, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
