// The public browsing operations over a real store, on both dialects.
#include "domain/checkout/fixture_testing.h"

#include "store/seasons.h"

namespace velmora::checkout::testing {
namespace {

using configerr::FieldError;
using Fields = std::vector<FieldError>;

// Base of every suite here, with helpers that change the store by direct SQL, without the checks
// of any service.
class Browse : public Fixture {
 protected:
  // A stay of one day with every other field left at its default.
  CatalogQuery Day(std::string day = "2026-07-10") {
    CatalogQuery q;
    q.From = q.To = D(day);
    return q;
  }
  // A pack that is not listed fails the test by itself. Without that, an expectation of no price
  // would also pass for a missing pack.
  std::optional<Cents> FromPrice(const checkout::Catalog& c, const std::string& pack) {
    for (const auto& p : c.Packs) {
      if (p.Pack.ID == pack) return p.FromPrice;
    }
    ADD_FAILURE() << "pack not listed";
    return std::nullopt;
  }
  // The default booking rules' advance limit; none: unlimited.
  void LeadDays(std::optional<int> days) {
    // Both branches are wrapped because the conditional operator needs one common type. The update
    // replaces the whole settings column, not just this key.
    nlohmann::json s;
    s["default_policy"]["max_lead_time_days"] = days ? nlohmann::json(*days) : nlohmann::json(nullptr);
    db().Exec(ctx_, "UPDATE establishments SET settings = $1 WHERE id = $2", {s.dump(), a_.ID()});
  }
  // The column is joined into the SQL text, since a name cannot be a bound parameter; pass fixed
  // names only.
  void SetSpot(const std::string& id, const std::string& column, const store::Value& v) {
    db().Exec(ctx_, "UPDATE spots SET " + column + " = $1 WHERE id = $2", {v, id});
  }
};

TEST_P(Browse, CatalogListsOnlinePacksWithTheirLowestPrices) {
  const auto towel = OnlineExtra("towel", 2);
  const auto bag = OnlineExtra("bag", 1);
  // Its sort order of 0 would put it first, so the checks on size and order below would both catch
  // it.
  OnlineExtra("only_std", 0, {pack_.ID});  // for a pack not sold online
  // The bag gets no rule on purpose: it must be listed without a price, not dropped.
  ExtraRule(towel.ID, 300);

  const auto c = checkout_->Catalog(ctx_, "sole", Day());
  ASSERT_EQ(c.Packs.size(), 1u) << "the desk pack is not online";
  const auto& p = c.Packs[0];
  EXPECT_EQ(p.Pack.ID, online_pack_.ID);
  EXPECT_EQ(p.FromPrice, 2000);
  ASSERT_EQ(p.Components.size(), 2u);
  EXPECT_EQ(p.Components[0].Code, "bed");
  EXPECT_EQ(p.Components[0].Quantity, 2);
  EXPECT_EQ(p.Components[0].Name, (I18nText{{"it", "bed"}}));
  ASSERT_EQ(c.Extras.size(), 2u);
  EXPECT_EQ(c.Extras[0].Extra.ID, bag.ID) << "by sort order";
  EXPECT_FALSE(c.Extras[0].UnitPrice) << "an extra the engine cannot price has none";
  EXPECT_EQ(c.Extras[1].Extra.ID, towel.ID);
  EXPECT_EQ(c.Extras[1].UnitPrice, 300);

  // The spot's category in its zone.
  auto q = Day();
  // The spot decides the zone. The ZoneID beside it matches nothing, and the query must still be
  // priced.
  q.SpotID = spot_;
  q.ZoneID = "another zone";
  EXPECT_EQ(FromPrice(checkout_->Catalog(ctx_, "sole", q), online_pack_.ID), 2000);
}

// Four stays that cannot be priced: no dates, an end before the start, 120 days between first and
// last, and a year without a season. None is an error here; the pack stays listed and just lacks
// its price.
TEST_P(Browse, CatalogWithoutAPricedStayHasNoPrices) {
  auto none = CatalogQuery{};
  auto reversed = Day();
  reversed.To = D("2026-07-09");
  auto too_long = Day("2026-05-01");
  too_long.To = D("2026-08-29");  // 120 days on
  auto no_season = Day("2027-07-10");
  for (const auto& q : {none, reversed, too_long, no_season}) {
    const auto c = checkout_->Catalog(ctx_, "sole", q);
    ASSERT_EQ(c.Packs.size(), 1u);
    EXPECT_FALSE(c.Packs[0].FromPrice);
  }
}

// No case gives dates, so these refusals do not depend on a stay. In the query the fourth value is
// the formula, the fifth the zone and the sixth the spot.
TEST_P(Browse, CatalogRefusesSpotsZonesAndFormulasNotOnline) {
  const auto back = CategoryZone("back", "B");
  db().Exec(ctx_, "UPDATE zones SET online_visible = $1 WHERE id = $2", {false, back.ID});
  // An active spot in a hidden zone. Its case names the visible zone as well, and the refusal on
  // zone_id shows that the spot's own zone is the one checked.
  const auto hidden_spot = AddSpot("B1", back.ID);
  const auto off_spot = AddSpot("A9", zone_.ID);
  SetSpot(off_spot, "active", false);
  struct Case {
    std::string what;
    CatalogQuery q;
    Fields want;
  } cases[] = {
      {"inactive spot", {{}, {}, "", "", "", off_spot}, {{"spot_id", "Postazione non disponibile online."}}},
      {"unknown spot", {{}, {}, "", "", "", "nope"}, {{"spot_id", "Postazione non disponibile online."}}},
      {"spot of a hidden zone", {{}, {}, "", "", zone_.ID, hidden_spot}, {{"zone_id", "Zona non prenotabile online."}}},
      {"hidden zone", {{}, {}, "", "", back.ID, ""}, {{"zone_id", "Zona non prenotabile online."}}},
      {"unknown formula", {{}, {}, "", "weekly", "", ""}, {{"formula", "Formula sconosciuta."}}},
  };
  for (const auto& c : cases) EXPECT_EQ(FieldsOf([&] { checkout_->Catalog(ctx_, "sole", c.q); }), c.want) << c.what;
}

// The zones, packs and extras are kept per reference version: a committed change shows at once,
// a rolled-back one never.
TEST_P(Browse, CatalogFollowsCommittedChangesOnly) {
  auto zone_query = Day();
  zone_query.ZoneID = zone_.ID;
  // The first read fills whatever is kept, so the later reads can show stale data if there is any.
  ASSERT_EQ(checkout_->Catalog(ctx_, "sole", zone_query).Packs.size(), 1u);
  try {
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
      tx.Exec(ctx_, "UPDATE packs SET active = $1 WHERE id = $2", {false, online_pack_.ID});
      // Leaving the lambda by an exception is what rolls the update back; the catch below only
      // keeps it from ending the test.
      throw std::runtime_error("roll back");
    });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(checkout_->Catalog(ctx_, "sole", zone_query).Packs.size(), 1u) << "a rolled-back change";
  // The same update as before, now committed, must empty the list on the very next read.
  db().Exec(ctx_, "UPDATE packs SET active = $1 WHERE id = $2", {false, online_pack_.ID});
  EXPECT_TRUE(checkout_->Catalog(ctx_, "sole", Day()).Packs.empty());
  db().Exec(ctx_, "UPDATE zones SET online_visible = $1 WHERE id = $2", {false, zone_.ID});
  EXPECT_EQ(FieldsOf([&] { checkout_->Catalog(ctx_, "sole", zone_query); }),
            (Fields{{"zone_id", "Zona non prenotabile online."}}));
}

TEST_P(Browse, PriceTablesAreCachedForTheirLifetime) {
  // A negative lifetime switches the price cache off, as a control for the cached service.
  const auto uncached = NewService(std::chrono::nanoseconds(-1));
  // Fills the price table before the new pack exists; without this read there would be nothing
  // stale to see.
  checkout_->Catalog(ctx_, "sole", Day());
  const auto late = OnlinePack("late", 5);
  BaseRule(late.ID, 1000);

  // The pack is listed at once, because the catalogue follows committed changes, but its price
  // comes from the older table. FromPrice would fail the test if the pack itself were missing.
  EXPECT_FALSE(FromPrice(checkout_->Catalog(ctx_, "sole", Day()), late.ID)) << "the cached table";
  EXPECT_EQ(FromPrice(uncached->Catalog(ctx_, "sole", Day()), late.ID), 1000) << "no cache";
  // The test clock moves, so the table expires without any real waiting.
  clock_->Advance(std::chrono::seconds(60));
  EXPECT_EQ(FromPrice(checkout_->Catalog(ctx_, "sole", Day()), late.ID), 1000) << "expired";
}

TEST_P(Browse, SwitchedOffOrUnknownSitesAreNotFound) {
  // The second argument switches online booking off; the site exists but answers with its own
  // error, unlike the unknown slug below.
  SetFlow({}, false);
  errors::ExpectIs([&] { checkout_->Catalog(ctx_, "sole", {}); }, online::ErrBookingDisabled);
  errors::ExpectIs([&] { checkout_->Profile(ctx_, "sole"); }, online::ErrBookingDisabled);
  errors::ExpectIs([&] { checkout_->Calendar(ctx_, "nowhere", {"2026-07", "", ""}); },
                   online::ErrEstablishmentNotFound);
}

TEST_P(Browse, MapShowsActiveSpotsOfOnlineZones) {
  const auto vip = AddSpot("A2", zone_.ID);
  SetSpot(vip, "price_category_override", std::string("VIP"));
  SetSpot(AddSpot("A3", zone_.ID), "active", false);
  // Excluded from online sale yet expected in the list: the map still shows it.
  const auto excluded = AddSpot("A4", zone_.ID);
  SetSpot(excluded, "online_excluded", true);
  const auto back = CategoryZone("back", "B");
  // The hidden zone is put on the same map, so B1 can be missing only because its zone is not
  // online.
  db().Exec(ctx_, "UPDATE zones SET online_visible = $1, map_id = $2 WHERE id = $3", {false, map_, back.ID});
  AddSpot("B1", back.ID);

  const auto m = checkout_->Map(ctx_, "sole", map_);
  std::vector<std::string> ids;
  for (const auto& s : m.Spots) ids.push_back(s.ID);
  std::vector<std::string> want{spot_, vip, excluded};
  // Both lists are sorted because the order of the spots is not part of this test.
  std::sort(ids.begin(), ids.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  EXPECT_EQ(m.PriceCategory.at(spot_), "A");
  EXPECT_EQ(m.PriceCategory.at(vip), "VIP");

  // With its last online zone hidden, an existing map must give the same error as an id that was
  // never stored.
  db().Exec(ctx_, "UPDATE zones SET online_visible = $1 WHERE id = $2", {false, zone_.ID});
  errors::ExpectIs([&] { checkout_->Map(ctx_, "sole", map_); }, store::ErrNotFound);
  errors::ExpectIs([&] { checkout_->Map(ctx_, "sole", store::NewID()); }, store::ErrNotFound);
}

// Adds a prepared inventory answer to the base fixture, so these tests check how counts are read
// and joined, not how they are made.
class Availability : public Browse {
 protected:
  AvailabilityQuery Q(std::string from = "2026-07-10", std::string to = "2026-07-10") {
    return {D(from), D(to), "FULL", "", ""};
  }
  // Zone front: 30 seats, 7 free; zone "sand" by quantity.
  void Answer() {
    // A zone sold by quantity next to the seat zone, to show which parts of the answer depend on
    // the mode.
    sand_ = CategoryZone("sand", "B", 1);
    db().Exec(ctx_, "UPDATE zones SET assignment_mode = $1 WHERE id = $2", {std::string("zone"), sand_.ID});
    vip_ = AddSpot("A2", zone_.ID);
    SetSpot(vip_, "price_category_override", std::string("VIP"));
    inventory::ZoneAvailability front;
    front.ZoneID = zone_.ID;
    front.Mode = "seat";
    // 30 / 5 is 6, so 7 free is the smallest count that reads as plenty. The 2 free in sand read
    // as last despite its capacity of 100.
    front.Capacity = 30;
    front.Available = 7;
    front.Spots = std::vector<inventory::SpotAvailability>{{spot_, "A1", true, {}, {}}, {vip_, "A2", false, {}, {}}};
    inventory::ZoneAvailability sand;
    sand.ZoneID = sand_.ID;
    sand.Mode = "zone";
    sand.Capacity = 100;
    sand.Available = 2;
    inventory_->Result.Zones = {front, sand};
    // One day after the stay that Q() asks for, so finding it in the result shows that the dates
    // are passed on as inventory gave them.
    inventory_->Result.ClosedDates = {D("2026-07-11")};
  }
  store::Zone sand_;
  std::string vip_;
};

TEST_P(Availability, ChecksTheQueryInOrder) {
  auto lower = Q();
  lower.Slots = "am";
  // A missing first day is reported on the field "to", just like a reversed range.
  auto missing = Q();
  missing.From = {};
  auto reversed = Q("2026-07-10", "2026-07-09");
  // 1 June to 29 September is 120 days on, the first length refused; 28 September below is the
  // last one accepted.
  auto too_long = Q("2026-06-01", "2026-09-29");
  auto formula = Q();
  formula.Formula = "weekly";
  auto zone = Q();
  zone.ZoneID = "nope";
  struct Case {
    std::string what;
    AvailabilityQuery q;
    Fields want;
  } cases[] = {
      {"lower-case slots", lower, {{"slots", "Usa AM, PM o FULL."}}},
      {"no first day", missing, {{"to", "La data finale non può precedere quella iniziale."}}},
      {"reversed", reversed, {{"to", "La data finale non può precedere quella iniziale."}}},
      {"120 days on", too_long, {{"to", "Intervallo troppo lungo."}}},
      {"unknown formula", formula, {{"formula", "Formula sconosciuta."}}},
      {"unknown zone", zone, {{"zone_id", "Zona non prenotabile online."}}},
  };
  for (const auto& c : cases) EXPECT_EQ(FieldsOf([&] { checkout_->Availability(ctx_, "sole", c.q); }), c.want) << c.what;
  // No refused query may have reached the inventory.
  EXPECT_EQ(inventory_->Calls, 0);
  checkout_->Availability(ctx_, "sole", Q("2026-06-01", "2026-09-28"));  // 119 days on
  EXPECT_EQ(inventory_->Calls, 1);
}

TEST_P(Availability, ZonesSpotsAndTheLegend) {
  Answer();
  const auto a = checkout_->Availability(ctx_, "sole", Q());
  // The query leaves the formula empty; a single FULL day fills in "day".
  EXPECT_EQ(a.Query.Formula, "day");
  EXPECT_EQ(inventory_->Last.Slots.String(), "FULL");
  EXPECT_EQ(a.ClosedDates, std::vector<Date>{D("2026-07-11")});
  ASSERT_EQ(a.Zones.size(), 2u);
  const auto& front = a.Zones[0];
  EXPECT_EQ(front.ZoneID, zone_.ID);
  EXPECT_EQ(front.Indicator, "plenty");
  EXPECT_EQ(front.FromPrice, 2000);
  ASSERT_EQ(front.Spots.size(), 2u);
  EXPECT_EQ(front.Spots[1].SpotID, vip_);
  // The VIP spot is taken, yet its category must still appear in the legend below.
  EXPECT_FALSE(front.Spots[1].Available);
  EXPECT_EQ(front.Spots[1].PriceCategory, "VIP");
  const auto& sand = a.Zones[1];
  EXPECT_EQ(sand.Indicator, "last");
  // The quantity zone has a price of its own even though it lists no spots.
  EXPECT_EQ(sand.FromPrice, 2000);
  EXPECT_TRUE(sand.Spots.empty());
  ASSERT_EQ(a.PriceLegend.size(), 2u) << "the quantity zone's category is not in the legend";
  EXPECT_EQ(a.PriceLegend[0].PriceCategory, "A");
  EXPECT_EQ(a.PriceLegend[1].PriceCategory, "VIP");
  // The tone is the position in the sorted legend, counted from 0.
  EXPECT_EQ(a.PriceLegend[1].Tone, 1);

  // The third argument turns off prices on the map. That empties the legend but must leave the
  // zones' prices alone.
  SetFlow({}, true, false);
  const auto hidden = checkout_->Availability(ctx_, "sole", Q());
  EXPECT_TRUE(hidden.PriceLegend.empty());
  EXPECT_EQ(hidden.Zones[0].FromPrice, 2000);
}

TEST_P(Availability, NoOnlineZoneAsksNoInventory) {
  // Without a WHERE clause, every zone is hidden. As the query names no zone, the result is an
  // empty answer and not a refusal.
  db().Exec(ctx_, "UPDATE zones SET online_visible = $1", {false});
  const auto a = checkout_->Availability(ctx_, "sole", Q());
  EXPECT_TRUE(a.Zones.empty() && a.ClosedDates.empty() && a.PriceLegend.empty());
  EXPECT_EQ(inventory_->Calls, 0);
}

// Gives the month view a fixed inventory answer and reads the day states back by date.
class CalendarTest : public Browse {
 protected:
  // 50 seats over the month; the first three days 6, 5 and 0 free.
  void Answer() {
    inventory::ZoneAvailability z;
    z.ZoneID = zone_.ID;
    z.Capacity = 50;
    // From the fourth day on 9 are free, above the threshold of 50 / 10 = 5, so any other state
    // there must come from a different rule.
    for (int i = 0; i < 31; ++i) z.Daily.push_back({D("2026-07-01").AddDays(i), i < 3 ? std::array{6, 5, 0}[i] : 9});
    inventory_->Result.Zones = {z};
  }
  // Looking up a day that is not in the result gives an empty text, which fails the comparison
  // instead of passing unseen.
  std::map<std::string, std::string> Status(const checkout::Calendar& c) {
    std::map<std::string, std::string> out;
    for (const auto& d : c.Days) out[d.Date.String()] = d.Status;
    return out;
  }
};

TEST_P(CalendarTest, MonthTextsAndSlots) {
  // "07-2025" has the right length and is refused by the date parser; the other three fail on
  // their length.
  for (auto m : {"2025-7", "2025-07-01", "07-2025", ""}) {
    EXPECT_EQ(FieldsOf([&] { checkout_->Calendar(ctx_, "sole", {m, "", ""}); }),
              (Fields{{"month", "Usa il formato AAAA-MM."}}))
        << m;
  }
  // Well formed but out of range, with the months just outside each end, 1899-12 and 2201-01,
  // among them.
  for (auto m : {"0000-01", "1899-12", "2201-01", "9999-12"}) {
    EXPECT_EQ(FieldsOf([&] { checkout_->Calendar(ctx_, "sole", {m, "", ""}); }),
              (Fields{{"month", "Mese fuori dall'intervallo ammesso, dal 1900-01 al 2200-12."}}))
        << m;
  }
  // Both ends of the range are accepted. The last month matters most, because its final day is
  // worked out from 1 January 2201, which lies outside the range.
  EXPECT_EQ(checkout_->Calendar(ctx_, "sole", {"1900-01", "", ""}).Days.size(), 31u);
  EXPECT_EQ(checkout_->Calendar(ctx_, "sole", {"2200-12", "", ""}).Days.back().Date, D("2200-12-31"));
  EXPECT_EQ(FieldsOf([&] { checkout_->Calendar(ctx_, "sole", {"2026-07", "pm", ""}); }),
            (Fields{{"slots", "Usa AM, PM o FULL."}}));
  // Spaces around the month are trimmed, and the trimmed text is what comes back.
  const auto c = checkout_->Calendar(ctx_, "sole", {" 2026-02 ", "", ""});
  EXPECT_EQ(c.Month, "2026-02");
  EXPECT_EQ(c.Days.size(), 28u);
  EXPECT_EQ(Status(c)["2026-02-10"], "unavailable") << "out of season";
  // The count runs over the whole test, so it covers the months in 1900 and 2200 as well.
  EXPECT_EQ(inventory_->Calls, 0) << "no season touches the month";
}

TEST_P(CalendarTest, DayStates) {
  Answer();
  // Closes only the morning of 4 July: the full-day view must keep the day open, and the AM view
  // must close it.
  store::InsertClosureDay(ctx_, db(), a_, {store::NewID(), a_.ID(), D("2026-07-04"), {"AM"}, "", 1, created_, created_});
  // The empty slots mean FULL, so a closure needs both halves to count.
  auto full = Status(checkout_->Calendar(ctx_, "sole", {"2026-07", "", ""}));
  EXPECT_EQ(full["2026-07-01"], "available") << "6 over the threshold of 5";
  EXPECT_EQ(full["2026-07-02"], "limited");
  EXPECT_EQ(full["2026-07-03"], "full");
  EXPECT_EQ(full["2026-07-04"], "available") << "closed in the morning only";
  // The whole month is asked for in one query, from its first to its last day.
  EXPECT_EQ(inventory_->Last.From, D("2026-07-01"));
  EXPECT_EQ(inventory_->Last.To, D("2026-07-31"));
  EXPECT_EQ(Status(checkout_->Calendar(ctx_, "sole", {"2026-07", "AM", ""}))["2026-07-04"], "closed");

  online::Config ahead;
  // Thirty days from 1 June is 1 July, which is still open; 2 July is the first day beyond the
  // limit.
  ahead.MaxDaysAhead = 30;  // today is 2026-06-01
  SetFlow(ahead);
  auto limited = Status(checkout_->Calendar(ctx_, "sole", {"2026-07", "", ""}));
  EXPECT_EQ(limited["2026-07-01"], "available");
  EXPECT_EQ(limited["2026-07-02"], "unavailable");

  auto may = Status(checkout_->Calendar(ctx_, "sole", {"2026-05", "", ""}));
  EXPECT_EQ(may["2026-05-31"], "unavailable") << "past";
}

TEST_P(CalendarTest, RatePeriodsOnlyWhenShown) {
  Answer();
  // The default flow hides rate periods, so both the list and the codes on the days stay empty.
  const auto hidden = checkout_->Calendar(ctx_, "sole", {"2026-07", "", ""});
  EXPECT_FALSE(hidden.RatePeriods);
  EXPECT_EQ(hidden.Days[0].RatePeriodCode, "");

  online::Config show;
  show.ShowRatePeriods = true;
  SetFlow(show);
  const auto june = checkout_->Calendar(ctx_, "sole", {"2026-06", "", ""});
  // Shown but with none in the month, the list is unset, not empty.
  EXPECT_FALSE(june.RatePeriods) << "none met in June";
  const auto july = checkout_->Calendar(ctx_, "sole", {"2026-07", "", ""});
  ASSERT_TRUE(july.RatePeriods);
  ASSERT_EQ(july.RatePeriods->size(), 1u);
  EXPECT_EQ((*july.RatePeriods)[0].EndsOn, D("2026-08-31")) << "whole, not cut to the month";
  // Index 30 is 31 July: the period runs on into August and so covers the last day of the month.
  EXPECT_EQ(july.Days[30].RatePeriodCode, "alta");
}

TEST_P(Browse, ProfileOfTheOnlineSite) {
  // The three packs overlap in their formulas and differ in channel. The profile must give each
  // formula once, not in pack order, and without "season", which only the desk pack has.
  OnlinePack("week", 1, {"week", "day"});
  OnlinePack("month", 2, {"day", "month"});
  OnlinePack("desk", 3, {"season"}, {"desk"});
  // Lifts the advance limit, so the last bookable day comes from the season.
  LeadDays(std::nullopt);
  auto p = checkout_->Profile(ctx_, "sole");
  EXPECT_EQ(p.Formulas, (std::vector<std::string>{"day", "month", "week"}));
  EXPECT_EQ(p.Slots, (std::vector<std::string>{"FULL", "AM", "PM"}));
  EXPECT_EQ(p.HoldMinutes, 10);
  ASSERT_EQ(p.Zones.size(), 1u);
  ASSERT_EQ(p.Maps.size(), 1u);
  EXPECT_EQ(p.Maps[0].ID, map_);
  EXPECT_EQ(p.MinDate, D("2026-06-01"));
  EXPECT_EQ(p.MaxDate, D("2026-09-30")) << "the season's last day";

  online::Config flow;
  // Configured formulas replace those gathered from the packs and keep their own order; month is
  // gone though a pack offers it.
  flow.Formulas = {"week", "day"};
  flow.MaxDaysAhead = 60;
  SetFlow(flow);
  p = checkout_->Profile(ctx_, "sole");
  EXPECT_EQ(p.Formulas, (std::vector<std::string>{"week", "day"}));
  // 60 days from 1 June, which is earlier than the end of the season.
  EXPECT_EQ(p.MaxDate, D("2026-07-31"));
}

TEST_P(Browse, ProfileLeadLimitForTheOnlineChannel) {
  policy::Rules far;
  far.MaxLeadTimeDays = 90;
  policy::Scope desk;
  desk.Channels = {"desk"};
  // The id is kept so that the policy can be opened to all channels further down.
  const auto id = AddPolicy("desk only", 1, true, far, desk);

  LeadDays(std::nullopt);
  // A shorter limit for online must not bring one back when the default has none.
  far.MaxLeadTimeDays = 10;
  AddPolicy("online short", 2, true, far);
  EXPECT_EQ(checkout_->Profile(ctx_, "sole").MaxDate, D("2026-09-30")) << "no default limit: none at all";

  // Of the default 20 days and the online policy's 10, the longer counts: 1 June plus 20 is 21
  // June. The 90 days for the desk stay out.
  LeadDays(20);
  EXPECT_EQ(checkout_->Profile(ctx_, "sole").MaxDate, D("2026-06-21")) << "the desk policy does not count";
  // An empty scope takes in the online channel too, so the 90 days now count and give 30 August.
  db().Exec(ctx_, "UPDATE booking_policies SET scope = $1 WHERE id = $2", {std::string("{}"), id});
  EXPECT_EQ(checkout_->Profile(ctx_, "sole").MaxDate, D("2026-08-30")) << "every channel";
}

// Runs each test once per dialect. A suite derived from Browse does not inherit its instantiation,
// so a new fixture needs a line of its own here.
INSTANTIATE_TEST_SUITE_P(Dialects, Browse, ::testing::ValuesIn(store::TestDialects()));
INSTANTIATE_TEST_SUITE_P(Dialects, Availability, ::testing::ValuesIn(store::TestDialects()));
INSTANTIATE_TEST_SUITE_P(Dialects, CalendarTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::checkout::testing
