// Seasons, rate periods and closure days on the fully migrated schema, on every test dialect.
#include "store/seasons.h"

#include <gtest/gtest.h>

#include "errors/testing.h"

#include "crypto/base64.h"
#include "migrations/runner.h"
#include "store/errors.h"
#include "store/establishments.h"
#include "store/ids.h"
#include "store/testing.h"

namespace velmora::store {
namespace {

using errors::ExpectIs;

using calendar::Date;

// Two instants a day apart let a test tell an updated_at written by an update from the one set at
// insertion.
const Instant kT0 = *ParseRFC3339("2026-06-01T08:00:00Z");
const Instant kT1 = *ParseRFC3339("2026-06-02T08:00:00Z");

Date D(const char* s) { return Date::Parse(s); }

// Each test gets its own migrated database with two establishments, a_ and b_, of the same
// organization. Most rows go under a_; b_ shows that the scope keeps its rows apart.
class SeasonTables : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The dialect check comes first, before a database is created for it.
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = std::make_unique<TestDB>(GetParam());
    // The migrations must run before the inserts below, which need the tables.
    migrations::Runner(*t_->db, migrations::Embedded(t_->db->Dialect())).Up(ctx_);
    Organization o{NewID(), "Lidi", std::nullopt, std::nullopt, JSON(), kT0, kT0};
    InsertOrganization(ctx_, db(), o);
    a_ = Est(o, "sole");
    b_ = Est(o, "mare");
  }

  EstablishmentScope Est(const Organization& o, std::string slug) {
    auto e = NewEstablishmentDefaults(o.ID, slug, "Bagno", kT0);
    InsertEstablishment(ctx_, db(), e);
    return EstablishmentScope(e.ID, o.ID);
  }

  DB& db() { return *t_->db; }

  // Passes an empty establishment and version 0 on purpose and returns the row as read back, so
  // callers hold the stored values, with version 1, rather than the ones passed in. The season
  // runs from 1 May to 30 September of its year.
  Season AddSeason(const EstablishmentScope& s, int year, std::string status = "draft") {
    Season row{NewID(), "", year, Date::FromYMD(year, 5, 1), Date::FromYMD(year, 9, 30), status, 0, kT0, kT0};
    InsertSeason(ctx_, db(), s, row);
    return GetSeason(ctx_, db(), s, row.ID);
  }

  // Writes under a_ whatever season is given, so s has to be one of a_'s. The single range covers
  // just the opening day.
  RatePeriod AddPeriod(const Season& s, std::string code, int order) {
    RatePeriod r{NewID(), "", s.ID, code, {}, "", {{s.OpensOn, s.OpensOn}}, order, 0, kT0, kT0};
    InsertRatePeriod(ctx_, db(), a_, r);
    return GetRatePeriod(ctx_, db(), a_, r.ID);
  }

    Context ctx_ = Context::Background();
  std::unique_ptr<TestDB> t_;
  EstablishmentScope a_, b_;
};

TEST_P(SeasonTables, SeasonRowsVersionsAndScope) {
  // The record names b_ but is inserted under a_, and its version of 3 is not 0, so it must be
  // stored unchanged.
  Season row{NewID(), b_.ID(), 2026, D("2026-05-01"), D("2026-09-30"), "draft", 3, kT0, kT0};
  InsertSeason(ctx_, db(), a_, row);
  auto got = GetSeason(ctx_, db(), a_, row.ID);
  EXPECT_EQ(got.EstablishmentID, a_.ID());  // written under the scope, whatever the record said
  EXPECT_EQ(got.Version, 3);
  EXPECT_EQ(got.OpensOn, D("2026-05-01"));
  EXPECT_EQ(GetSeasonByYear(ctx_, db(), a_, 2026).ID, row.ID);
  ExpectIs([&] { GetSeason(ctx_, db(), b_, row.ID); }, ErrNotFound, "other establishment");
  ExpectIs([&] { GetSeasonByYear(ctx_, db(), a_, 2027); }, ErrNotFound, "no such year");
  EXPECT_EQ(AddSeason(a_, 2027).Version, 1);

  try {
    // A new id with the same establishment and year still collides. The expected text shows both
    // layers: the operation's prefix, then ErrConflict's own message.
    InsertSeason(ctx_, db(), a_, Season{NewID(), "", 2026, D("2026-05-01"), D("2026-09-30"), "draft", 1, kT0, kT0});
    ADD_FAILURE() << "second season of a year";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrConflict));
    EXPECT_EQ(std::string(e.what()), "store: insert season: store: conflict");
  }
  AddSeason(b_, 2026);  // the same year elsewhere is fine

  auto upd = got;
  upd.Status = "active";
  // The caller raises the version itself: the row carries 4 while the update looks for 3.
  upd.Version = got.Version + 1;
  upd.UpdatedAt = kT1;
  EXPECT_TRUE(UpdateSeasonIfVersion(ctx_, db(), a_, upd, got.Version));
  // The row is now at version 4. The first attempt below fails on the old version 3; the second
  // names the right version but the wrong scope. Neither may leave "closed" behind, which the read
  // after them checks.
  auto again = upd;
  again.Status = "closed";
  EXPECT_FALSE(UpdateSeasonIfVersion(ctx_, db(), a_, again, got.Version));  // stale
  EXPECT_FALSE(UpdateSeasonIfVersion(ctx_, db(), b_, again, upd.Version));  // other establishment
  auto now = GetSeason(ctx_, db(), a_, row.ID);
  EXPECT_EQ(now.Status, "active");
  EXPECT_EQ(now.Version, 4);
  EXPECT_EQ(now.UpdatedAt, kT1);
  EXPECT_EQ(now.CreatedAt, kT0);

  // Locking must leave no trace in the row, so version and updated_at are compared with the values
  // read before it.
  LockSeason(ctx_, db(), a_, row.ID);
  auto locked = GetSeason(ctx_, db(), a_, row.ID);
  EXPECT_EQ(locked.Version, now.Version);
  EXPECT_EQ(locked.UpdatedAt, now.UpdatedAt);
  ExpectIs([&] { LockSeason(ctx_, db(), b_, row.ID); }, ErrNotFound, "lock in other establishment");
  ExpectIs([&] { LockSeason(ctx_, db(), a_, NewID()); }, ErrNotFound, "lock unknown");
}

TEST_P(SeasonTables, InvalidScopeRefusedBeforeAnyStatement) {
  try {
    // A default-constructed scope is invalid, and MustBeValid throws before the list builds its
    // statement.
    ListSeasons(ctx_, db(), EstablishmentScope(), 10, "");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "store: invalid establishment scope");
  }
}

TEST_P(SeasonTables, SeasonPagesByYearDescending) {
  for (int y : {2024, 2025, 2026}) AddSeason(a_, y);
  // 2023 sorts right after 2024, so if the scope leaked, this row would show up on the second
  // page.
  AddSeason(b_, 2023);
  auto p1 = ListSeasons(ctx_, db(), a_, 2, "");
  ASSERT_EQ(p1.Items.size(), 2u);
  EXPECT_EQ(p1.Items[0].Year, 2026);
  EXPECT_EQ(p1.Items[1].Year, 2025);
  ASSERT_FALSE(p1.NextCursor.empty());
  // The cursor holds 2025, so this page reads the years below it: 2024 alone, with no surplus row
  // and so no further cursor.
  auto p2 = ListSeasons(ctx_, db(), a_, 2, p1.NextCursor);
  ASSERT_EQ(p2.Items.size(), 1u);
  EXPECT_EQ(p2.Items[0].Year, 2024);
  EXPECT_TRUE(p2.NextCursor.empty());
  // Exactly full: no cursor.
  auto full = ListSeasons(ctx_, db(), a_, 3, "");
  EXPECT_EQ(full.Items.size(), 3u);
  EXPECT_TRUE(full.NextCursor.empty());
  EXPECT_EQ(ListSeasons(ctx_, db(), a_, 0, "").Items.size(), 3u);
  // An establishment that does not exist is no error for a list; it just has no rows.
  EXPECT_TRUE(ListSeasons(ctx_, db(), EstablishmentScope(NewID(), ""), 5, "").Items.empty());

  auto b64 = [](std::string s) { return crypto::EncodeBase64(s, crypto::Alphabet::URL, crypto::Padding::Without); };
  // Each text breaks a different check. "k:202" is five bytes, a length that needs a fill
  // character, so the padded form really differs from the unpadded one. The last text has an
  // allowed length but its 190 digits overflow the 64-bit year.
  const std::string bad[] = {
      EncodeCursor(NewID()),                                                  // id cursor
      SeasonEncodeCursor({"2026", "1", NewID()}),                             // three parts
      SeasonEncodeCursor({"x26"}),                                            // not an integer
      crypto::EncodeBase64("k:202", crypto::Alphabet::URL, crypto::Padding::With),   // "=" fill
      b64("k:2026") + "+",                                                    // standard alphabet
      "k:2026",                                                                // not base64 of "k:"
      b64("k:" + std::string(190, '1')),                                      // 256 < 258 characters
  };
  for (const auto& c : bad) {
    ExpectIs([&] { ListSeasons(ctx_, db(), a_, 2, c); }, ErrInvalidCursor, c.c_str());
  }
  // 256 characters decode (192 bytes): "k:" and 190 digits would not fit an int, so check the decoder alone.
  auto at256 = b64("k:" + std::string(190, '1'));
  // 192 bytes make 64 groups of three, each encoded as four characters: 256, the longest text the
  // decoder takes.
  ASSERT_EQ(at256.size(), 256u);
  EXPECT_EQ(SeasonDecodeCursor(at256, 1).size(), 1u);
  // Here 192 digits follow "k:", which makes 194 bytes; encoded they exceed 256 characters and are
  // refused on length, before decoding.
  ExpectIs([&] { SeasonDecodeCursor(b64("k:" + std::string(191, '1') + "1"), 1); }, ErrInvalidCursor, "258");
}

TEST_P(SeasonTables, RatePeriodPagesAndNormalisation) {
  auto s1 = AddSeason(a_, 2025);
  auto s2 = AddSeason(a_, 2026);
  // A row written with no names and no ranges reads back empty, not null.
  RatePeriod bare{NewID(), "", s1.ID, "bare", {}, "", {}, 5, 0, kT0, kT0};
  InsertRatePeriod(ctx_, db(), a_, bare);
  auto got = GetRatePeriod(ctx_, db(), a_, bare.ID);
  EXPECT_TRUE(got.Name.empty());
  EXPECT_TRUE(got.Ranges.empty());
  EXPECT_EQ(got.Version, 1);
  // Sort orders 0 to 2 place these before "bare", which has 5 although it was inserted first.
  for (int i = 0; i < 3; ++i) AddPeriod(s1, "p" + std::to_string(i), i);
  AddPeriod(s2, "q", 0);

  std::vector<std::string> seen;
  std::string cursor;
  int pages = 0;
  // Five rows at two a page come as p0 and p1, p2 and bare, then q. The last step goes from sort
  // order 5 in the first season to 0 in the second, so it works only if the season is compared
  // before the sort order. The bound of 10 ends the loop should a cursor fail to advance.
  do {
    auto p = ListRatePeriods(ctx_, db(), a_, 2, "", cursor);
    for (auto& r : p.Items) seen.push_back(r.Code);
    cursor = p.NextCursor;
    ++pages;
  } while (!cursor.empty() && pages < 10);
  std::vector<std::string> want_s1 = {"p0", "p1", "p2", "bare"};
  std::vector<std::string> want;
  // season ids are v7 UUIDs in creation order: s1 < s2.
  want = want_s1;
  want.push_back("q");
  EXPECT_EQ(seen, want);
  EXPECT_EQ(pages, 3);

  // The limit equals the number of rate periods in s1, so a cursor would appear if the season
  // filter let "q" through.
  auto only = ListRatePeriods(ctx_, db(), a_, 4, s1.ID, "");
  EXPECT_EQ(only.Items.size(), 4u);
  EXPECT_TRUE(only.NextCursor.empty());
  auto bySort = ListSeasonRatePeriods(ctx_, db(), a_, s1.ID);
  ASSERT_EQ(bySort.size(), 4u);
  EXPECT_EQ(bySort.back().Code, "bare");

  ExpectIs([&] { ListRatePeriods(ctx_, db(), a_, 2, "", SeasonEncodeCursor({"2026"})); }, ErrInvalidCursor,
           "one part");
  ExpectIs([&] { ListRatePeriods(ctx_, db(), a_, 2, "", SeasonEncodeCursor({s1.ID, "x", NewID()})); },
           ErrInvalidCursor, "sort order not a number");
  // Three parts and a valid number pass the first checks, so it is the ids that cause the refusal.
  ExpectIs([&] { ListRatePeriods(ctx_, db(), a_, 2, "", SeasonEncodeCursor({"'", "1", "'"})); }, ErrInvalidCursor,
           "ids that name nothing");

  // A duplicate code in one season is a conflict; a rate period of a missing season is not.
  try {
    // The sort order 9 is free; only the code "p1" is taken.
    AddPeriod(s1, "p1", 9);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrConflict)) << e.what();
  }
  try {
    // The season id is new and names no row. The insert has to fail with the operation's prefix
    // but without being reported as a conflict.
    RatePeriod orphan{NewID(), "", NewID(), "x", {}, "", {}, 0, 1, kT0, kT0};
    InsertRatePeriod(ctx_, db(), a_, orphan);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_FALSE(errors::Is(e, ErrConflict)) << e.what();
    EXPECT_TRUE(std::string(e.what()).starts_with("store: insert rate period: ")) << e.what();
  }

  auto p = GetRatePeriod(ctx_, db(), a_, bare.ID);
  p.Ranges = {{D("2025-06-01"), D("2025-06-10")}};
  p.Version = 2;
  EXPECT_TRUE(UpdateRatePeriodIfVersion(ctx_, db(), a_, p, 1));
  EXPECT_EQ(GetRatePeriod(ctx_, db(), a_, bare.ID).Ranges, p.Ranges);
  // Order matters: the wrong establishment and the stale version must both leave the row in place,
  // or the last delete would find nothing and return false.
  EXPECT_FALSE(DeleteRatePeriodIfVersion(ctx_, db(), b_, bare.ID, 2));
  EXPECT_FALSE(DeleteRatePeriodIfVersion(ctx_, db(), a_, bare.ID, 1));
  EXPECT_TRUE(DeleteRatePeriodIfVersion(ctx_, db(), a_, bare.ID, 2));
}

TEST_P(SeasonTables, SeasonDeleteCascadesAndRestrictedByCampaign) {
  auto s = AddSeason(a_, 2025);
  auto t = AddSeason(a_, 2026);
  AddPeriod(s, "alta", 0);
  // The campaign refers to both seasons, which keeps either from being deleted. $5 supplies the
  // deadline and both timestamps.
  db().Exec(ctx_,
            "INSERT INTO renewal_campaigns (id, establishment_id, name, source_season_id, target_season_id, "
            "deadline_at, created_at, updated_at) VALUES ($1, $2, 'r', $3, $4, $5, $5, $5)",
            {NewID(), a_.ID(), s.ID, t.ID, kT0});
  try {
    DeleteSeasonIfVersion(ctx_, db(), a_, s.ID, s.Version);
    ADD_FAILURE() << "campaign should refuse";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("store: delete season: ")) << e.what();
    EXPECT_FALSE(errors::Is(e, ErrConflict));
  }
  // The refused delete must not have removed the rate period either.
  EXPECT_EQ(ListSeasonRatePeriods(ctx_, db(), a_, s.ID).size(), 1u);
  db().Exec(ctx_, "DELETE FROM renewal_campaigns");
  // With the campaign gone the version decides: one too high deletes nothing, the stored one
  // deletes the season and its rate periods with it.
  EXPECT_FALSE(DeleteSeasonIfVersion(ctx_, db(), a_, s.ID, s.Version + 1));
  EXPECT_TRUE(DeleteSeasonIfVersion(ctx_, db(), a_, s.ID, s.Version));
  EXPECT_TRUE(ListSeasonRatePeriods(ctx_, db(), a_, s.ID).empty());
}

TEST_P(SeasonTables, CoveringSeasonsAndClosureDays) {
  auto s25 = AddSeason(a_, 2025);
  // Opens in September 2025 although its year is 2026, so it overlaps the 2025 season from 1 to 30
  // September.
  Season wide{NewID(), "", 2026, D("2025-09-01"), D("2026-09-30"), "draft", 1, kT0, kT0};
  InsertSeason(ctx_, db(), a_, wide);
  auto on = [&](const char* d) {
    std::vector<int> years;
    for (auto& s : SeasonsCovering(ctx_, db(), a_, D(d))) years.push_back(s.Year);
    return years;
  };
  // The three days test an opening day, which counts as covered, a day in the overlap, which gives
  // both seasons by year, and the day after the last closing.
  EXPECT_EQ(on("2025-05-01"), std::vector<int>{2025});
  EXPECT_EQ(on("2025-09-15"), (std::vector<int>{2025, 2026}));
  EXPECT_EQ(on("2026-10-01"), std::vector<int>{});
  (void)s25;

  // Inserted out of order, so the ascending dates below can only come from the query.
  for (const char* d : {"2025-06-03", "2025-06-01", "2025-06-02"}) {
    InsertClosureDay(ctx_, db(), a_, ClosureDay{NewID(), "", D(d), {"AM", "PM"}, "", 0, kT0, kT0});
  }
  InsertClosureDay(ctx_, db(), b_, ClosureDay{NewID(), "", D("2025-06-01"), {"PM"}, "", 0, kT0, kT0});
  try {
    // The slots differ from the stored closure, yet the date alone makes it a conflict; the row
    // for b_ just above shows that the rule applies per establishment.
    InsertClosureDay(ctx_, db(), a_, ClosureDay{NewID(), "", D("2025-06-01"), {"PM"}, "", 0, kT0, kT0});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrConflict));
  }
  auto p1 = ListClosureDays(ctx_, db(), a_, 2, Date(), Date(), "");
  ASSERT_EQ(p1.Items.size(), 2u);
  EXPECT_EQ(p1.Items[0].Date, D("2025-06-01"));
  EXPECT_EQ(p1.Items[0].Slots, (std::vector<Slot>{"AM", "PM"}));
  auto p2 = ListClosureDays(ctx_, db(), a_, 2, Date(), Date(), p1.NextCursor);
  ASSERT_EQ(p2.Items.size(), 1u);
  EXPECT_EQ(p2.Items[0].Date, D("2025-06-03"));
  EXPECT_TRUE(p2.NextCursor.empty());
  // Equal bounds pick exactly one day, which proves that both ends are included. With only the
  // lower bound, further down, 2 and 3 June remain.
  auto one = ListClosureDays(ctx_, db(), a_, 10, D("2025-06-02"), D("2025-06-02"), "");
  ASSERT_EQ(one.Items.size(), 1u);
  auto c = one.Items[0];
  EXPECT_EQ(ListClosureDays(ctx_, db(), a_, 10, D("2025-06-02"), Date(), "").Items.size(), 2u);
  ExpectIs([&] { ListClosureDays(ctx_, db(), a_, 2, Date(), Date(), SeasonEncodeCursor({"2025-13-01"})); },
           ErrInvalidCursor, "bad date");

  // c is the closure of 2 June, moved here onto the date of another row. A taken date throws
  // ErrConflict; false is kept for a version or row that does not match.
  c.Date = D("2025-06-01");
  c.Version = 2;
  try {
    UpdateClosureDayIfVersion(ctx_, db(), a_, c, 1);
    ADD_FAILURE() << "date taken";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrConflict));
  }
  // The failed update left the stored version at 1, so 1 is still the expected one, and c keeps
  // the version 2 set above.
  c.Date = D("2025-06-09");
  c.Slots = {"PM"};
  EXPECT_TRUE(UpdateClosureDayIfVersion(ctx_, db(), a_, c, 1));
  EXPECT_EQ(GetClosureDay(ctx_, db(), a_, c.ID).Slots, std::vector<Slot>{"PM"});
  EXPECT_FALSE(DeleteClosureDayIfVersion(ctx_, db(), b_, c.ID, 2));
  EXPECT_TRUE(DeleteClosureDayIfVersion(ctx_, db(), a_, c.ID, 2));
}

TEST_P(SeasonTables, IDKeysetPageOfAList) {
  std::vector<std::string> ids;
  // The pages below are compared in this order, which relies on ids that ascend as they are
  // created.
  for (int y : {2021, 2022, 2023}) ids.push_back(AddSeason(a_, y).ID);
  AddSeason(b_, 2021);
  auto page = [&](std::string_view cursor, int limit) {
    // The statement stops after its WHERE condition because the helper appends the rest. With a_'s
    // id as $1, the first page adds LIMIT $2; a later one adds s.id > $2 and LIMIT $3.
    return CatalogKeysetPage<std::string>(
        ctx_, db(), "SELECT s.id FROM seasons s WHERE s.establishment_id = $1", {a_.ID()}, "s", cursor, limit,
        [](const Row& r) { return r.Get<std::string>(0); }, [](const std::string& id) { return id; }, "list things");
  };
  auto p1 = page("", 2);
  EXPECT_EQ(p1.Items, (std::vector<std::string>{ids[0], ids[1]}));
  // The cursor is the last id kept on the page, not the surplus third one.
  EXPECT_EQ(p1.NextCursor, EncodeCursor(ids[1]));
  auto p2 = page(p1.NextCursor, 2);
  EXPECT_EQ(p2.Items, std::vector<std::string>{ids[2]});
  EXPECT_TRUE(p2.NextCursor.empty());
  EXPECT_TRUE(page("", 3).NextCursor.empty());
  EXPECT_EQ(page("", 0).Items.size(), 3u);
  ExpectIs([&] { page(SeasonEncodeCursor({"2021"}), 2); }, ErrInvalidCursor, "multi-part cursor on an id list");
  try {
    // The column does not exist, so the failure comes from the database and must carry the name of
    // the operation. The condition 1 = 1 provides the WHERE that the helper builds on, and with no
    // arguments the limit becomes $1.
    PricingKeysetPage<std::string>(
        ctx_, db(), "SELECT s.nope FROM seasons s WHERE 1 = 1", {}, "s", "", 2,
        [](const Row& r) { return r.Get<std::string>(0); }, [](const std::string& id) { return id; }, "list things");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("store: list things: ")) << e.what();
  }
}

// Runs each test of the fixture once per name that TestDialects() returns; SetUp receives the name
// through GetParam().
INSTANTIATE_TEST_SUITE_P(Dialects, SeasonTables, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
