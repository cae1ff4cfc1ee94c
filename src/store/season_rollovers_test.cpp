/*
 * Tests the rollover store against each dialect that TestDialects() returns, with two
 * establishments, a_ and b_, to show that rows do not cross between them. The fixture's helpers
 * create seasons and records through the store's own insert functions, and the tests read them
 * back. They cover the uniqueness rules, JSON storage, paging, closure day ranges and the count of
 * renewable passes.
 */
#include "store/season_rollovers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "errors/testing.h"
#include "store/errors.h"
#include "store/sales_fixture_testing.h"

namespace velmora::store {
namespace {

using calendar::Date;
using errors::ExpectIs;

class SeasonRolloverRows : public salestest::Fixture {
 protected:
  // Adds a draft season running from 1 May to 30 September of the year and returns its id, which
  // the rollover rows need as source or target.
  std::string AddSeason(const EstablishmentScope& s, int year) {
    auto y = std::to_string(year);
    Season row{NewID(), "", year, Date::Parse(y + "-05-01"), Date::Parse(y + "-09-30"), "draft", 1, t0_, t0_};
    InsertSeason(ctx_, db(), s, row);
    return row.ID;
  }
  // Builds a record without storing it. The establishment is left blank because the insert takes
  // it from the scope, and the empty JSON values exercise the "{}" default.
  SeasonRollover Record(const std::string& source, const std::string& target, int year) {
    return SeasonRollover{NewID(), "", source, target, year, JSON(), JSON(), std::nullopt, t0_};
  }
  // Creates a new target season each time, since a season can be the target of only one record.
  std::string Rollover(const EstablishmentScope& s, const std::string& source, int year) {
    auto r = Record(source, AddSeason(s, year), year);
    InsertSeasonRollover(ctx_, db(), s, r);
    return r.ID;
  }
  static std::vector<std::string> IDs(const Page<SeasonRollover>& p) {
    std::vector<std::string> out;
    for (const auto& r : p.Items) out.push_back(r.ID);
    return out;
  }
};

// Stores one record, reads it back, then varies one part at a time to show which lookups miss and
// which inserts conflict.
TEST_P(SeasonRolloverRows, OneRecordPerSourceAndYearAndPerTarget) {
  auto source = AddSeason(a_, 2026), target = AddSeason(a_, 2027);
  auto row = Record(source, target, 2027);
  row.CreatedByUserID = std::nullopt;
  InsertSeasonRollover(ctx_, db(), a_, row);

  auto got = GetSeasonRollover(ctx_, db(), a_, source, 2027);
  EXPECT_EQ(got.ID, row.ID);
  EXPECT_EQ(got.EstablishmentID, a_.ID());
  EXPECT_EQ(got.TargetSeasonID, target);
  EXPECT_EQ(nlohmann::json::parse(got.Options.Text()), nlohmann::json::object());
  EXPECT_EQ(nlohmann::json::parse(got.Result.Text()), nlohmann::json::object());
  EXPECT_FALSE(got.CreatedByUserID);
  EXPECT_EQ(got.CreatedAt, t0_);

  // Each lookup differs from the stored record in one respect only, so a miss can be put down to
  // that part of the key.
  ExpectIs([&] { GetSeasonRollover(ctx_, db(), a_, source, 2028); }, ErrNotFound, "another year");
  ExpectIs([&] { GetSeasonRollover(ctx_, db(), b_, source, 2027); }, ErrNotFound, "another establishment");
  ExpectIs([&] { GetSeasonRollover(ctx_, db(), a_, "not-an-id", 2027); }, ErrNotFound, "implausible id");

  // The same source and year into another season, and another source into the same target.
  ExpectIs([&] { InsertSeasonRollover(ctx_, db(), a_, Record(source, AddSeason(a_, 2028), 2027)); }, ErrConflict,
           "same source and year");
  ExpectIs([&] { InsertSeasonRollover(ctx_, db(), a_, Record(AddSeason(a_, 2025), target, 2027)); }, ErrConflict,
           "same target");
  // A season rolled into itself breaks the table's check, which is no key conflict.
  try {
    // The year 2030 is unused for this source, and the source has not been a target before, so
    // neither unique rule can be what rejects the row.
    InsertSeasonRollover(ctx_, db(), a_, Record(source, source, 2030));
    ADD_FAILURE() << "a season rolled into itself was stored";
  } catch (const std::exception& e) {
    EXPECT_FALSE(errors::Is(e, ErrConflict)) << e.what();
    EXPECT_TRUE(std::string_view(e.what()).starts_with("store: insert season rollover: ")) << e.what();
  }
}

TEST_P(SeasonRolloverRows, StoresTheJSONItIsGiven) {
  auto row = Record(AddSeason(a_, 2026), AddSeason(a_, 2027), 2027);
  row.Options = JSON(R"({"include_policies":false})");
  row.Result = JSON(R"({"rate_periods":3,"warnings":[]})");
  row.CreatedByUserID = std::nullopt;
  InsertSeasonRollover(ctx_, db(), a_, row);
  auto got = GetSeasonRollover(ctx_, db(), a_, row.SourceSeasonID, 2027);
  // Comparing parsed values makes the test independent of spacing and key order in the stored
  // text.
  EXPECT_EQ(nlohmann::json::parse(got.Options.Text()), nlohmann::json::parse(row.Options.Text()));
  EXPECT_EQ(nlohmann::json::parse(got.Result.Text()), nlohmann::json::parse(row.Result.Text()));
}

TEST_P(SeasonRolloverRows, ListsNewestFirstInKeysetPages) {
  auto source = AddSeason(a_, 2026);
  std::vector<std::string> made;  // oldest first
  // The years 2027 to 2077 give 51 records, one more than the default page of 50. All carry the
  // same CreatedAt, so creation time cannot tell newer from older.
  for (int year = 2027; year <= 2077; ++year) made.push_back(Rollover(a_, source, year));
  std::vector<std::string> newest(made.rbegin(), made.rend());
  Rollover(b_, AddSeason(b_, 2026), 2027);  // never on a_'s pages

  struct Case {
    int limit;
    std::size_t size;
    bool more;
  };
  // Limits 0 and -3 fall back to 50 and leave one record for a next page. A limit of 500 is not
  // capped, and 51 fits exactly, so both return all records and no cursor.
  for (auto c : {Case{0, 50, true}, Case{-3, 50, true}, Case{500, 51, false}, Case{51, 51, false}}) {
    auto page = ListSeasonRollovers(ctx_, db(), a_, "", c.limit);
    EXPECT_EQ(page.Items.size(), c.size) << c.limit;
    EXPECT_EQ(!page.NextCursor.empty(), c.more) << c.limit;
    EXPECT_EQ(IDs(page), std::vector<std::string>(newest.begin(), newest.begin() + c.size)) << c.limit;
  }

  // Three records in pages of two.
  auto other = AddSeason(b_, 2030);
  std::vector<std::string> three = {Rollover(b_, other, 2031), Rollover(b_, other, 2032), Rollover(b_, other, 2033)};
  // b_ holds four now: the oldest comes from the setup above.
  auto first = ListSeasonRollovers(ctx_, db(), b_, "", 2);
  EXPECT_EQ(IDs(first), (std::vector<std::string>{three[2], three[1]}));
  // The four records split into 2033 and 2032, then 2031 and 2027. The second page is full, yet
  // its cursor must be empty, so a full page alone does not mean that more follows.
  auto second = ListSeasonRollovers(ctx_, db(), b_, first.NextCursor, 2);
  ASSERT_EQ(second.Items.size(), 2u);
  EXPECT_EQ(second.Items[0].ID, three[0]);
  EXPECT_TRUE(second.NextCursor.empty());

  ExpectIs([&] { ListSeasonRollovers(ctx_, db(), a_, "garbage!", 10); }, ErrInvalidCursor, "bad cursor");
  // A new establishment id under the same organization has no records: the result is an empty
  // page, not an error.
  auto none = ListSeasonRollovers(ctx_, db(), EstablishmentScope(NewID(), a_.OrganizationID()), "", 10);
  EXPECT_TRUE(none.Items.empty());
  EXPECT_TRUE(none.NextCursor.empty());
}

TEST_P(SeasonRolloverRows, ClosureDaysOfARangeIncludeBothBoundsInDateOrder) {
  // Inserted out of order, with a day on each bound and one just outside each, so that sorting and
  // both inclusive comparisons are put to the test.
  for (auto d : {"2026-09-30", "2026-05-01", "2026-04-30", "2026-08-15", "2026-10-01"})
    InsertClosureDay(ctx_, db(), a_, ClosureDay{NewID(), "", Date::Parse(d), {"AM", "PM"}, "festa", 0, t0_, t0_});
  // This day lies inside the range queried for a_, so it would show up there if the establishment
  // filter were lost.
  InsertClosureDay(ctx_, db(), b_, ClosureDay{NewID(), "", Date::Parse("2026-06-01"), {"PM"}, "", 0, t0_, t0_});

  auto days = RolloverClosureDays(ctx_, db(), a_, Date::Parse("2026-05-01"), Date::Parse("2026-09-30"));
  std::vector<std::string> dates;
  for (const auto& d : days) dates.push_back(d.Date.String());
  EXPECT_EQ(dates, (std::vector<std::string>{"2026-05-01", "2026-08-15", "2026-09-30"}));
  EXPECT_EQ(days[0].Slots, (std::vector<Slot>{"AM", "PM"}));
  EXPECT_EQ(days[0].Reason, "festa");
  // b_ has a closure day, but on 1 June, so a July range has to come back empty.
  EXPECT_TRUE(RolloverClosureDays(ctx_, db(), b_, Date::Parse("2026-07-01"), Date::Parse("2026-07-31")).empty());
}

TEST_P(SeasonRolloverRows, CountsOnlyTheSeasonsRenewablePasses) {
  auto season = AddSeason(a_, 2026), other = AddSeason(a_, 2025);
  auto c = Customer(a_);
  // Eleven passes of one season, one per status; only the first three statuses count, hence the 3
  // expected below.
  for (auto status : {"confirmed", "checked_in", "completed", "cancelled", "held", "draft", "pending_payment",
                      "awaiting_approval", "no_show", "expired", "rejected"})
    Booking(a_, c, {.Status = status, .SeasonID = season, .SeasonPass = true});
  // Each of these has a status that counts but fails another condition for the season: an ordinary
  // booking, a pass of another season and a pass without a season. The second is the single pass
  // counted for other.
  Booking(a_, c, {.Status = "confirmed", .SeasonID = season, .SeasonPass = false});
  Booking(a_, c, {.Status = "confirmed", .SeasonID = other, .SeasonPass = true});
  Booking(a_, c, {.Status = "completed", .SeasonPass = true});

  EXPECT_EQ(CountRenewableSeasonPasses(ctx_, db(), a_, season), 3);
  EXPECT_EQ(CountRenewableSeasonPasses(ctx_, db(), a_, other), 1);
  EXPECT_EQ(CountRenewableSeasonPasses(ctx_, db(), b_, season), 0);
}

// Runs each test above once per dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, SeasonRolloverRows, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
