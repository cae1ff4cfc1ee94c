/*
 * Checks the price matrix and the coverage report at two levels. The cutting of gaps by closed
 * days is tested on hand-built values, with no service or database involved. The other tests call
 * the service on a season that the fixture has already priced, add the zones, packs and closures
 * they need, and compare whole results or the exact list of refused fields. Those run once for
 * each store dialect.
 */
#include "domain/pricingcfg/quote_fixture_testing.h"

namespace velmora::pricingcfg {
namespace {

using calendar::Date;

// Pack, category and channel are fixed, so the expected gaps differ in their dates alone.
pricing::CoverageGap Gap(const char* from, const char* to) {
  return {"p", "A", "desk", Date::Parse(from), Date::Parse(to)};
}

store::ClosureDay Closed(const char* day, std::vector<store::Slot> slots) {
  store::ClosureDay c;
  c.Date = Date::Parse(day);
  c.Slots = std::move(slots);
  return c;
}

TEST(CoverageClosures, ClosedDaysCutGaps) {
  const std::vector<store::ClosureDay> morning{Closed("2026-07-12", {"AM"})};
  const std::vector<store::ClosureDay> whole{Closed("2026-07-12", {"AM", "PM"})};
  struct Case {
    std::string name;
    const std::vector<store::ClosureDay>* closures;
    std::string slots;
    std::vector<pricing::CoverageGap> want;
  };
  // The same gap of 10 to 15 July each time. The 12th is cut out only when every half the slots
  // ask for is closed: a closed morning is enough for "AM", but not for "FULL" or "PM".
  const Case cases[] = {
      {"closed all day, FULL", &whole, "FULL", {Gap("2026-07-10", "2026-07-11"), Gap("2026-07-13", "2026-07-15")}},
      {"morning closed, FULL", &morning, "FULL", {Gap("2026-07-10", "2026-07-15")}},
      {"morning closed, PM", &morning, "PM", {Gap("2026-07-10", "2026-07-15")}},
      {"morning closed, AM", &morning, "AM", {Gap("2026-07-10", "2026-07-11"), Gap("2026-07-13", "2026-07-15")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithoutClosedDays({Gap("2026-07-10", "2026-07-15")}, ClosedDays(*c.closures, c.slots)), c.want);
  }
  // A gap made only of closed days goes; the others stay in order.
  EXPECT_EQ(WithoutClosedDays({Gap("2026-07-12", "2026-07-12"), Gap("2026-07-14", "2026-07-14")},
                              ClosedDays(whole, "FULL")),
            std::vector<pricing::CoverageGap>{Gap("2026-07-14", "2026-07-14")});
}

class PriceReports : public PricedSeason {};

TEST_P(PriceReports, MatrixDefaultsCategoriesAndPeriods) {
  CategoryZone("back", "B", 1);
  // A second zone of category "A" must not add a second "A" to the categories.
  CategoryZone("side", "A", 2);
  // Inactive, so the default choice of packs leaves it out.
  Pack("old", false);
  RatePeriod(season_, "empty");  // no ranges: not shown
  auto m = svc_->Matrix(ctx_, &owner_, est(), MatrixInput{season_, {}, "", "", ""});
  EXPECT_EQ(m.Channel, "desk");
  EXPECT_EQ(m.Slots, "FULL");
  EXPECT_EQ(m.Formula, "day");
  EXPECT_EQ(m.PackIDs, std::vector<std::string>{pack_.ID});
  EXPECT_EQ(m.Categories, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(m.RatePeriods, std::vector<std::string>{"alta"});
  // One pack, two categories and one rate period make two cells.
  ASSERT_EQ(m.Cells.size(), 2u);
  EXPECT_EQ(m.Cells[1].PriceCategory, "B");
  EXPECT_TRUE(m.Cells[1].Priced);
  EXPECT_EQ(m.Cells[1].Price, 2500);

  // With the formula left empty, "AM" selects half_day, and the cell costs 1250, half of the 2500
  // above.
  auto half = svc_->Matrix(ctx_, &owner_, est(), MatrixInput{season_, {}, "", "AM", ""});
  EXPECT_EQ(half.Formula, "half_day");
  EXPECT_EQ(half.Cells.at(0).Price, 1250);

  // Without rate periods there is nothing to price, and no error.
  auto bare = svc_->Matrix(ctx_, &owner_, est(), MatrixInput{Season(a_, 2027), {}, "", "", ""});
  EXPECT_TRUE(bare.RatePeriods.empty());
  EXPECT_TRUE(bare.Cells.empty());
  // Categories come from the establishment's zones, not from the season, so a new season still
  // shows both.
  EXPECT_EQ(bare.Categories.size(), 2u);
}

// The refusals come in steps: the request's own fields first, all together, then the season, then
// the packs. In the last case the blank id is dropped and p1 moves to index 0, which puts the
// unknown "px" at index 1.
TEST_P(PriceReports, MatrixRefusals) {
  struct Case {
    std::string name;
    MatrixInput in;
    Fields want;
  };
  const auto p1 = Pack("p1").ID;
  const Case cases[] = {
      {"request fields together",
       {season_, {}, "fax", "ALL", "week"},
       {{"channel", "Canale sconosciuto."},
        {"slots", "Usa AM, PM o FULL."},
        {"formula", "La matrice mostra prezzi giornalieri: usa day o half_day."}}},
      {"half day of a full day", {season_, {}, "", "FULL", "half_day"}, {{"slots", "La formula half_day richiede AM o PM."}}},
      {"no season", {"", {}, "", "", ""}, {{"season_id", "Campo obbligatorio."}}},
      {"unknown season", {store::NewID(), {}, "", "", ""}, {{"season_id", "Stagione inesistente."}}},
      {"pack index in the cleaned list", {season_, {"", " " + p1, "px"}, "", "", ""}, {{"pack_ids[1]", "Pack inesistente."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FieldsOf([&] { svc_->Matrix(ctx_, &owner_, est(), c.in); }), c.want);
  }
  // The viewer lacks establishment.configure, which both reports require.
  ExpectIs([&] { svc_->Matrix(ctx_, &viewer_, est(), MatrixInput{season_}); }, auth::ErrForbidden);
}

TEST_P(PriceReports, CoverageGapsWithoutClosedDays) {
  // The fixture's own pack has a price for each day of the season, so any gap found below comes
  // from the second pack.
  EXPECT_TRUE(svc_->Coverage(ctx_, &owner_, est(), CoverageInput{season_}).Complete());

  // A second pack priced on every day but 10 to 15 July, the 12th closed all day.
  auto gappy = Pack("gappy");
  // Two ranges with a hole between them: 9 July is the last priced day before it and 16 July the
  // first after it.
  BaseRule(gappy.ID, 1000,
           {{Date::Parse("2026-05-01"), Date::Parse("2026-07-09")}, {Date::Parse("2026-07-16"), Date::Parse("2026-09-30")}});
  store::ClosureDay closed{store::NewID(), "", Date::Parse("2026-07-12"), {"AM", "PM"}, "", 1, created_, created_};
  store::InsertClosureDay(ctx_, db(), a_, closed);

  // No channels given means desk and online. Each has the same hole, split in two by the closed
  // 12th, hence four gaps.
  auto c = svc_->Coverage(ctx_, &owner_, est(), CoverageInput{season_, {gappy.ID}, {}, ""});
  EXPECT_EQ(c.SeasonID, season_);
  EXPECT_EQ(c.From, Date::Parse("2026-05-01"));
  EXPECT_EQ(c.To, Date::Parse("2026-09-30"));
  const std::vector<pricing::CoverageGap> want{
      {gappy.ID, "A", "desk", Date::Parse("2026-07-10"), Date::Parse("2026-07-11")},
      {gappy.ID, "A", "desk", Date::Parse("2026-07-13"), Date::Parse("2026-07-15")},
      {gappy.ID, "A", "online", Date::Parse("2026-07-10"), Date::Parse("2026-07-11")},
      {gappy.ID, "A", "online", Date::Parse("2026-07-13"), Date::Parse("2026-07-15")},
  };
  auto got = c.Gaps;
  // Sorted by channel and first day, so the comparison does not depend on the order in which the
  // engine lists gaps.
  std::ranges::sort(got, {}, [](const pricing::CoverageGap& g) { return std::tie(g.Channel, g.From); });
  EXPECT_EQ(got, want);
  EXPECT_FALSE(c.Complete());

  // Channels and slots are checked before the season is read, and both errors arrive together; the
  // index points at "fax", the second channel.
  EXPECT_EQ(FieldsOf([&] { svc_->Coverage(ctx_, &owner_, est(), CoverageInput{season_, {}, {"desk", "fax"}, "X"}); }),
            (Fields{{"channels[1]", "Canale sconosciuto."}, {"slots", "Usa AM, PM o FULL."}}));
  // An establishment without zones and packs is complete.
  EXPECT_TRUE(svc_->Coverage(ctx_, &owner_, b_.ID(), CoverageInput{Season(b_)}).Complete());
}

INSTANTIATE_TEST_SUITE_P(Dialects, PriceReports, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::pricingcfg
