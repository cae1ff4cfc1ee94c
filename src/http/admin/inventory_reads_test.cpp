// Availability, the day board, planning, the spot calendar and the lifeguard list over HTTP
// through the assembled server, on every test dialect.
#include <gtest/gtest.h>

#include "http/admin/panel_testing.h"
#include "store/ids.h"
#include "store/seed_testing.h"

namespace velmora::http::admin {
namespace {

using calendar::Date;
using paneltest::json;

// Fixture in which each test starts with one establishment holding a map, zone "A" with spots "1"
// and "2", one pack, one customer and one season. Nothing is booked until a test calls BookMorning
// or seeds allocations itself, so a test can also look at an empty grid. The callers other than
// staff_ come from the Panel base.
class InventoryReadsOverHTTP : public paneltest::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    // A skip raised in the base SetUp leaves just that function, so this one has to return by
    // itself before it signs in or seeds anything.
    if (IsSkipped()) return;
    base_ = "/api/admin/v1/establishments/" + sole_.ID();
    staff_ = SignIn("staff@example.com", org_.ID, sole_.ID(), "beach_staff");
    // The seeding helper needs its connection and organisation before the first call that creates
    // a row. After that the order follows the ids: the map before its zone, the zone before its
    // spots.
    w_.q = &db();
    w_.org = org_.ID;
    map_ = w_.Map(sole_);
    zone_ = w_.Zone(sole_, map_, "A");
    pack_ = w_.Pack(sole_, "P1");
    customer_ = w_.Customer(sole_, "Rossi");
    spot1_ = w_.Spot(sole_, map_, zone_, "1");
    spot2_ = w_.Spot(sole_, map_, zone_, "2");
    // The season's bounds are what several tests count on: 1 October falls just outside it, and
    // the spot calendar spans exactly its days.
    w_.Exec("INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, created_at, updated_at) "
            "VALUES ($1, $2, 2026, '2026-05-01', '2026-09-30', $3, $3)",
            {store::NewID(), sole_.ID(), store::seed::kT0});
  }

  // A one-day confirmed booking on spot1 in the morning of day.
  std::string BookMorning(const char* day) {
    // Start and end are the same date and both count, which is why the views later report this
    // booking as arriving and departing on one day.
    auto b = w_.AddBooking(sole_, {.customer = customer_, .starts = Date::Parse(day), .ends = Date::Parse(day)});
    // The allocation takes the AM half alone, so the PM half of spot1 stays free. It needs the id
    // of the booking and of a booking line, hence the nested call.
    w_.Allocation(sole_, spot1_, Date::Parse(day), "AM", "booking", b, w_.Line(sole_, b, pack_, zone_));
    return b;
  }

  // Checks the status and returns the parsed body, or a null value when the status is not 200. A
  // mismatch is recorded without ending the test, and the path and body are printed to show which
  // request failed.
  json Get(const std::string& path, const std::string& who, int status = 200) {
    auto a = Do("GET", base_ + path, who);
    EXPECT_EQ(a.status, status) << path << ": " << a.body;
    return a.status == 200 ? JSON(a) : json();
  }

  std::string base_, staff_, map_, zone_, pack_, customer_, spot1_, spot2_;
  store::seed::World w_;
};

// Covers the default slots and channel, the three shapes a zone can take, and the limits on range,
// slots and caller.
TEST_P(InventoryReadsOverHTTP, AvailabilityDefaultsListsAndRefusals) {
  BookMorning("2026-07-01");
  w_.Zone(sole_, map_, "VUOTA");
  auto quantity = w_.Zone(sole_, map_, "QT");
  w_.Exec("UPDATE zones SET assignment_mode = 'quantity' WHERE id = $1", {quantity});

  auto j = Get("/availability?from=2026-07-01&to=2026-07-02", viewer_);
  EXPECT_EQ(j["slots"], "FULL");
  EXPECT_EQ(j["channel"], "desk");
  EXPECT_FALSE(j.contains("closed_dates"));
  // Zones are indexed by code so that the checks do not depend on the order in which the answer
  // lists them.
  std::map<std::string, json> zones;
  for (const auto& z : j["zones"]) zones[z["code"]] = z;
  // A zone assigned by quantity has no "spots" member at all, while a zone that merely has no
  // spots yet has an empty list. Clients can tell the two apart.
  EXPECT_FALSE(zones["QT"].contains("spots"));
  EXPECT_EQ(zones["VUOTA"]["spots"], json::array());
  const auto& spots = zones["A"]["spots"];
  ASSERT_EQ(spots.size(), 2u);
  // The request is for full days, so the taken morning rules out the whole of 1 July even though
  // its afternoon is free. That leaves 2 July: one free day out of two, and the spot as a whole is
  // unavailable.
  EXPECT_EQ(spots[0]["status"], "unavailable");
  EXPECT_EQ(spots[0]["free_dates"], json::array({"2026-07-02"}));
  EXPECT_EQ(spots[0]["free_days"], 1);
  EXPECT_EQ(spots[0]["total_days"], 2);
  // The conflict names the half that is taken, not the FULL slot that was asked for.
  EXPECT_EQ(spots[0]["conflicts"], json::parse(R"([{"date":"2026-07-01","slot":"AM","reason":"spot_unavailable",
                                                    "spot_id":")" + spot1_ + R"("}])"));
  EXPECT_EQ(spots[1]["status"], "available");
  EXPECT_FALSE(spots[1].contains("conflicts"));

  auto closed = Get("/availability?from=2026-10-01&to=2026-10-01&slots=AM", owner_);
  EXPECT_EQ(closed["closed_dates"], json::array({"2026-10-01"}));

  // Counting both ends, 1 June to 17 December is 200 days and is accepted. One more day makes 201
  // and is refused on "to".
  Get("/availability?from=2026-06-01&to=2026-12-17", staff_);  // 199 days after
  auto far = Do("GET", base_ + "/availability?from=2026-06-01&to=2026-12-18", owner_);
  EXPECT_EQ(far.status, 400);
  EXPECT_EQ(Fields(far), std::vector<std::string>{"to: Intervallo troppo lungo."});
  // Slot names are case-sensitive: "full" is refused where "FULL" is the default.
  auto slots = Do("GET", base_ + "/availability?from=2026-06-01&to=2026-06-01&slots=full", owner_);
  EXPECT_EQ(Fields(slots), std::vector<std::string>{"slots: Fasce non valide."});
  EXPECT_EQ(Do("GET", base_ + "/availability?from=2026-06-01", owner_).status, 400);
  EXPECT_EQ(Do("GET", base_ + "/availability?from=2026-06-01&to=2026-06-01", stranger_).status, 404);
}

// Puts a booked morning on one spot and a blocked afternoon on the other, then reads the day as a
// whole and by half.
TEST_P(InventoryReadsOverHTTP, OperationsDayMembersAndHalves) {
  auto booking = BookMorning("2026-07-01");
  auto block = w_.Block(sole_, spot2_, Date::Parse("2026-07-01"));
  w_.Allocation(sole_, spot2_, Date::Parse("2026-07-01"), "PM", "block", std::nullopt, std::nullopt, std::nullopt,
                block);

  auto day = Get("/operations/day?date=2026-07-01", staff_);
  EXPECT_EQ(day["slot"], "FULL");
  ASSERT_EQ(day["spots"].size(), 2u);
  const auto& s1 = day["spots"][0];
  EXPECT_EQ(s1["status"], "booked");
  EXPECT_EQ(s1["am_status"], "booked");
  EXPECT_EQ(s1["pm_status"], "free");
  EXPECT_FALSE(s1.contains("block_id"));
  const auto& b = s1["booking"];
  EXPECT_EQ(b["booking_id"], booking);
  // An empty list is still written as a list, whereas the members test, setup and agreement are
  // left out when they do not apply.
  EXPECT_EQ(b["customer_tags"], json::array());
  EXPECT_EQ(b["pack_codes"], json::array({"P1"}));
  EXPECT_EQ(b["is_first_day"], true);
  EXPECT_EQ(b["is_last_day"], true);
  EXPECT_FALSE(b.contains("test"));
  EXPECT_FALSE(b.contains("setup"));
  EXPECT_FALSE(b.contains("agreement"));
  const auto& s2 = day["spots"][1];
  EXPECT_EQ(s2["status"], "blocked");
  EXPECT_EQ(s2["block_id"], block);
  EXPECT_EQ(s2["block_reason"], "");
  // The total counts the blocked spot as well as the booked one, although each is taken for half a
  // day.
  EXPECT_EQ(day["totals"]["occupied"], 2);
  EXPECT_EQ(day["pending_assignments"], json::array());

  // The separate half statuses belong to the FULL view; asking for one half leaves them out.
  auto am = Get("/operations/day?date=2026-07-01&slot=AM", viewer_);
  EXPECT_FALSE(am["spots"][0].contains("am_status"));
  EXPECT_FALSE(am["spots"][0].contains("pm_status"));
  auto bad = Do("GET", base_ + "/operations/day?date=2026-07-01&slot=full", owner_);
  EXPECT_EQ(Fields(bad), std::vector<std::string>{"slot: Fascia non valida."});
  EXPECT_EQ(Do("GET", base_ + "/operations/day", owner_).status, 400);
  EXPECT_EQ(Do("GET", base_ + "/operations/day?date=2026-07-01", stranger_).status, 404);
}

TEST_P(InventoryReadsOverHTTP, PlanningRangeAndEmptyGrid) {
  // 30 days of June, 31 of July and 1 August make 62 days, the longest range accepted here; the
  // request ending on 2 August below is refused.
  auto empty = Get("/planning?from=2026-06-01&to=2026-08-01", manager_);
  EXPECT_EQ(empty["days"].size(), 62u);
  // Both spots are listed even with nothing on them, while "rows" holds an item only for a spot
  // that has something to draw.
  EXPECT_EQ(empty["spots"].size(), 2u);
  EXPECT_EQ(empty["rows"], json::array());
  EXPECT_EQ(empty["entries"], json::array());
  EXPECT_EQ(empty["closed_days"], json::array());
  EXPECT_EQ(empty["spots"][0]["row_label"], "A");

  BookMorning("2026-07-01");
  auto p = Get("/planning?from=2026-07-01&to=2026-07-03", owner_);
  ASSERT_EQ(p["rows"].size(), 1u);
  // The grid refers to things by position: spot 0, entry 0, and day 0 to day 0, which is 1 July,
  // the first day asked for.
  EXPECT_EQ(p["rows"][0], json::parse(R"({"spot":0,"segments":[{"entry":0,"from":0,"to":0,"slots":"AM"}]})"));
  EXPECT_EQ(p["entries"][0]["kind"], "booking");
  EXPECT_EQ(p["entries"][0]["label"], "Rossi A.");
  EXPECT_EQ(p["entries"][0]["balance_due"], false);
  EXPECT_FALSE(p["entries"][0].contains("hold_id"));

  auto far = Do("GET", base_ + "/planning?from=2026-06-01&to=2026-08-02", owner_);
  EXPECT_EQ(far.status, 400);
  EXPECT_EQ(Fields(far), std::vector<std::string>{"to: Intervallo troppo lungo."});
  EXPECT_EQ(Do("GET", base_ + "/planning?from=2026-06-01&to=2026-06-02", stranger_).status, 404);
}

TEST_P(InventoryReadsOverHTTP, SpotCalendarCellsAndBookings) {
  auto booking = BookMorning("2026-07-01");
  // Without a season_id the calendar covers the seeded season from its opening to its closing day.
  auto j = Get("/spots/" + spot1_ + "/calendar", staff_);
  EXPECT_EQ(j["from"], "2026-05-01");
  EXPECT_EQ(j["to"], "2026-09-30");
  // May to September is 31 + 30 + 31 + 31 + 30 = 153 days. 1 July comes after the 61 days of May
  // and June, so it sits at index 61.
  ASSERT_EQ(j["days"].size(), 153u);
  const auto& day = j["days"][61];
  EXPECT_EQ(day["date"], "2026-07-01");
  EXPECT_EQ(day["am"], json::parse(R"({"status":"booked","booking_id":")" + booking + R"("})"));
  // The whole object is compared, which also proves that a free half carries no booking_id.
  EXPECT_EQ(day["pm"], json::parse(R"({"status":"free"})"));
  ASSERT_EQ(j["bookings"].size(), 1u);
  EXPECT_EQ(j["bookings"][0]["occupant_label"], "Rossi");
  EXPECT_EQ(j["bookings"][0]["balance_due"], 0);

  // An unknown spot, an unknown season and a caller from elsewhere all get the same 404.
  Get("/spots/" + store::NewID() + "/calendar", owner_, 404);
  Get("/spots/" + spot1_ + "/calendar?season_id=" + store::NewID(), owner_, 404);
  Get("/spots/" + spot1_ + "/calendar", stranger_, 404);
}

TEST_P(InventoryReadsOverHTTP, LifeguardListFormats) {
  BookMorning("2026-07-01");
  // A missing format, an empty one and "json" must give the same answer.
  for (const char* format : {"", "&format=", "&format=json"}) {
    auto j = Get(std::string("/operations/lifeguard-list?date=2026-07-01") + format, staff_);
    EXPECT_EQ(j["slot"], "FULL");
    ASSERT_EQ(j["rows"].size(), 1u) << format;
    const auto& row = j["rows"][0];
    EXPECT_EQ(row["spot_id"], spot1_);
    EXPECT_EQ(row["row_label"], "A");
    EXPECT_EQ(row["occupant_label"], "Rossi");
    EXPECT_EQ(row["arriving"], true);
    EXPECT_EQ(row["departing"], true);
    EXPECT_FALSE(row.contains("setup_label"));
    EXPECT_FALSE(row.contains("group_name"));
    EXPECT_EQ(j["totals"]["occupied"], 1);
  }
  // Format names are case-sensitive too, so "HTML" is refused just like an unknown format.
  for (const char* format : {"HTML", "pdf"}) {
    auto a = Do("GET", base_ + "/operations/lifeguard-list?date=2026-07-01&format=" + format, owner_);
    EXPECT_EQ(a.status, 400) << format;
    EXPECT_EQ(Fields(a), std::vector<std::string>{"format: Valori ammessi: json, html."});
  }
  // The printable page keeps the ISO date in its file name but shows the Italian day/month/year
  // form in its text.
  auto html = Do("GET", base_ + "/operations/lifeguard-list?date=2026-07-01&format=html", owner_);
  ASSERT_EQ(html.status, 200) << html.body;
  EXPECT_EQ(html.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(html.Header("Cache-Control"), "no-store");
  EXPECT_EQ(html.Header("Content-Disposition"), "inline; filename=\"bagnini-2026-07-01.html\"");
  EXPECT_NE(html.body.find("data-testid=\"rows\""), std::string::npos);
  EXPECT_NE(html.body.find("Rossi"), std::string::npos);
  EXPECT_NE(html.body.find("01/07/2026"), std::string::npos);
  EXPECT_EQ(Do("GET", base_ + "/operations/lifeguard-list?date=2026-07-01", stranger_).status, 404);
}

// A partner's share is the partner's to pay: the printed lifeguard list marks only the row whose
// guest still owes something after it.
TEST_P(InventoryReadsOverHTTP, APartnersShareIsNotMarkedAsTheGuestsBalance) {
  const auto hotel = w_.Partner(sole_, "Hotel Sole");
  const auto spot3 = w_.Spot(sole_, map_, zone_, "3");
  const auto day = Date::Parse("2026-07-01");
  struct Case {
    std::string spot;
    std::int64_t paid, partner;
  };
  // Every total is 2179. The first two are covered in full (0 + 2179 and 1000 + 1179), while the
  // third reaches only 2000 and leaves the guest owing 179.
  const std::vector<Case> cases = {{spot1_, 0, 2179}, {spot2_, 1000, 1179}, {spot3, 1000, 1000}};
  for (const auto& c : cases) {
    auto b = w_.AddBooking(sole_, {.customer = customer_, .starts = day, .ends = day, .total = 2179,
                                   .paid = c.paid, .partner = hotel, .partner_amount = c.partner});
    w_.Allocation(sole_, c.spot, day, "AM", "booking", b, w_.Line(sole_, b, pack_, zone_));
  }
  // The printed list: one row marked, the one whose guest owes.
  auto html = Do("GET", base_ + "/operations/lifeguard-list?date=2026-07-01&format=html", staff_).body;
  std::vector<std::string> marked;
  // Cuts the page into table rows, from each "<tr" to the next "</tr>", and keeps those that carry
  // the "due" class.
  for (auto at = html.find("<tr"); at != std::string::npos; at = html.find("<tr", at + 1)) {
    const auto row = html.substr(at, html.find("</tr>", at) - at);
    if (row.find("class=\"due\"") != std::string::npos) marked.push_back(row);
  }
  ASSERT_EQ(marked.size(), 1u) << html;
  // The surrounding angle brackets make this match a cell whose whole text is 3, the code of the
  // third spot, and not a 3 inside an amount.
  EXPECT_NE(marked[0].find(">3<"), std::string::npos) << marked[0];
}

// Each TEST_P above runs once for every dialect the store offers for testing.
INSTANTIATE_TEST_SUITE_P(Dialects, InventoryReadsOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
