// Import jobs in the store, on every test dialect.
#include "store/import_jobs.h"

#include <gtest/gtest.h>

#include "errors/testing.h"
#include "store/errors.h"
#include "store/ids.h"
#include "store/seed_testing.h"

namespace velmora::store {
namespace {

using namespace std::chrono_literals;
using seed::kT0;

// Gives each test a freshly migrated database of one dialect with two establishments. est_ owns
// most of the rows, and other_ is there to show that reads under one scope don't see the rows of
// another.
class ImportJobsTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The seeder writes through w_.q, so that pointer has to be set before the first establishment
  // is created.
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = seed::MigratedTestDB(GetParam());
    w_.q = t_->db.get();
    est_ = w_.Establishment("sole");
    other_ = w_.Establishment("luna");
  }

  // Leaves EstablishmentID empty, since the scope given to the insert supplies it, and keeps the
  // defaults for status, options and version. The fingerprint is a parameter because the lookup of
  // applied jobs and the refusal of duplicates both depend on it.
  ImportJob Job(std::string sha, Instant created = kT0, std::string kind = "customers") {
    ImportJob j;
    j.ID = NewID();
    j.Kind = std::move(kind);
    j.Filename = "clienti.csv";
    j.SizeBytes = 12;
    j.SHA256 = std::move(sha);
    j.Content = "cognome\nRossi\n";
    j.Report = JSON(R"({"rows":1})");
    j.CreatedAt = j.UpdatedAt = created;
    return j;
  }
  DB& db() { return *t_->db; }

  Context ctx_ = Context::Background();
  std::unique_ptr<TestDB> t_;
  seed::World w_;
  // Placeholders without ids until SetUp assigns the seeded scopes.
  EstablishmentScope est_{"", ""}, other_{"", ""};
};

TEST_P(ImportJobsTest, JobsAreStoredReadListedAndUpdatedUnderTheirVersion) {
  auto a = Job("aa");
  InsertImportJob(ctx_, db(), est_, a);
  auto got = GetImportJob(ctx_, db(), est_, a.ID);
  EXPECT_EQ(got.EstablishmentID, est_.ID());
  EXPECT_EQ(got.Content, a.Content);
  EXPECT_EQ(got.Status, "uploaded");
  EXPECT_EQ(got.Version, 1);
  EXPECT_FALSE(got.Options.Empty()) << "options are never null";
  EXPECT_FALSE(got.AppliedAt);
  // The id exists, but under the wrong scope the answer is the same as for an unknown job.
  errors::ExpectIs([&] { GetImportJob(ctx_, db(), other_, a.ID); }, ErrNotFound);

  auto b = Job("bb");
  InsertImportJob(ctx_, db(), est_, b);
  // Both jobs carry kT0 as created time, so b coming first rests on the tie-break between equal
  // times.
  auto page = ListImportJobs(ctx_, db(), est_, 1, "");
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Items[0].ID, b.ID);
  EXPECT_FALSE(page.Items[0].Content) << "the list leaves the file out";
  auto next = ListImportJobs(ctx_, db(), est_, 1, page.NextCursor);
  ASSERT_EQ(next.Items.size(), 1u);
  EXPECT_EQ(next.Items[0].ID, a.ID);
  EXPECT_TRUE(next.NextCursor.empty());
  errors::ExpectIs([&] { ListImportJobs(ctx_, db(), est_, 10, "nonsense"); }, ErrInvalidCursor);

  // The caller raises the version itself: the job goes in with 2 and the call names 1 as the
  // version it had read.
  got.Status = "applied";
  got.Content.reset();
  got.AppliedAt = kT0 + 1h;
  got.Version = 2;
  got.UpdatedAt = kT0 + 1h;
  EXPECT_TRUE(UpdateImportJob(ctx_, db(), est_, got, 1));
  // The row now stands at version 2, so a condition on version 1 finds no row; the answer is
  // false, not an exception.
  EXPECT_FALSE(UpdateImportJob(ctx_, db(), est_, got, 1)) << "a stale version matches nothing";
  EXPECT_EQ(AppliedImportJobID(ctx_, db(), est_, "customers", "aa"), a.ID);
  EXPECT_FALSE(AppliedImportJobID(ctx_, db(), est_, "season_passes", "aa"));
  EXPECT_FALSE(AppliedImportJobID(ctx_, db(), other_, "customers", "aa"));

  // The same file applied twice in one establishment and kind is refused by the store.
  auto again = Job("aa");
  // A second upload with the fingerprint "aa" is accepted; only its change to applied is refused.
  InsertImportJob(ctx_, db(), est_, again);
  again.Status = "applied";
  again.AppliedAt = kT0;
  again.Version = 2;
  // Version 1 does match here, so the conflict comes from the job already applied, not from a
  // stale version.
  errors::ExpectIs([&] { UpdateImportJob(ctx_, db(), est_, again, 1); }, ErrConflict);
}

TEST_P(ImportJobsTest, RetentionDropsOldFilesAndDiscardsUnfinishedJobs) {
  // One job before the sweep and what must be left of it afterwards.
  struct Case {
    std::string status;
    Instant created;
    bool has_content;
    std::string want_status;
    bool want_content;
  };
  const auto cutoff = kT0 + 7 * 24h;
  // The job created exactly at the cutoff stays, because only earlier ones expire. The old failed
  // job without content also stays as it is, having no file to drop.
  const std::vector<Case> cases = {
      {"uploaded", kT0, true, "discarded", false},   {"validated", kT0, true, "discarded", false},
      {"failed", kT0, true, "discarded", false},     {"applying", kT0, true, "discarded", false},
      {"validated", cutoff, true, "validated", true}, {"failed", kT0, false, "failed", false},
  };
  std::vector<std::string> ids;
  int n = 0;
  for (const auto& c : cases) {
    auto j = Job("sha" + std::to_string(n++), c.created);
    j.Status = c.status;
    if (!c.has_content) j.Content.reset();
    // n has already been raised for this case, so the first, third and fifth jobs go to est_ and
    // the others to other_.
    InsertImportJob(ctx_, db(), n % 2 ? est_ : other_, j);
    ids.push_back(j.ID);
  }
  // Two of the four changed jobs lie in each establishment, which shows that the sweep isn't bound
  // to one scope.
  EXPECT_EQ(ClearExpiredImportContent(ctx_, db(), cutoff, cutoff + 1h), 4);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = db().QueryOne(ctx_, "SELECT status, content IS NOT NULL, version FROM import_jobs WHERE id = $1", {ids[i]});
    EXPECT_EQ(r.Get<std::string>(0), cases[i].want_status) << i;
    EXPECT_EQ(r.Get<bool>(1), cases[i].want_content) << i;
    // A discarded job moves from version 1 to 2, so an update based on the earlier read no longer
    // matches; untouched jobs keep 1.
    EXPECT_EQ(r.Get<std::int64_t>(2), cases[i].want_status != cases[i].status ? 2 : 1) << i;
  }
}

TEST_P(ImportJobsTest, TheCatalogAndLivePassesASeasonPassImportMatches) {
  const auto map = w_.Map(est_);
  const auto zone = w_.Zone(est_, map, "front");
  // B2 is created before A1, so the expected order can't come from insertion order.
  const auto b2 = w_.Spot(est_, map, zone, "B2");
  const auto a1 = w_.Spot(est_, map, zone, "A1");
  // This inactive spot would sort ahead of A1 if it were returned.
  w_.Spot(est_, map, zone, "A0", "A", false);
  w_.Spot(other_, w_.Map(other_), w_.Zone(other_, w_.Map(other_), "x"), "A2");
  auto spots = ImportActiveSpots(ctx_, db(), est_);
  ASSERT_EQ(spots.size(), 2u) << "active spots of the establishment only";
  EXPECT_EQ(spots[0].ID, a1);
  EXPECT_EQ(spots[0].ZoneID, zone);
  EXPECT_EQ(spots[0].MapID, map);
  EXPECT_EQ(spots[1].Label, "B2");

  const auto std_pack = w_.Pack(est_, "std");
  const auto vip = w_.Pack(est_, "vip");
  const auto old = w_.Pack(est_, "old");
  w_.Exec("UPDATE packs SET sort_order = 2 WHERE id = $1", {std_pack});
  w_.Exec("UPDATE packs SET requires_approval = $1, name = $2 WHERE id = $3", {true, R"({"it":"Vip"})", vip});
  w_.Exec("UPDATE packs SET active = $1 WHERE id = $2", {false, old});
  auto packs = ImportActivePacks(ctx_, db(), est_);
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(packs[0].ID, vip) << "by sort order";
  EXPECT_TRUE(packs[0].RequiresApproval);
  EXPECT_EQ(packs[0].Name.at("it"), "Vip");
  EXPECT_EQ(packs[1].Code, "std");

  const auto season = NewID();
  w_.Exec("INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, status, created_at, updated_at) "
          "VALUES ($1, $2, 2026, '2026-05-01', '2026-09-30', 'draft', $3, $3)",
          {season, est_.ID(), kT0});
  const auto holder = w_.Customer(est_, "Rossi");
  const auto d = calendar::Date::Parse("2026-06-01");
  // Adds a one-day season pass of the holder on the given spot. The line is created while the
  // arguments of its own update are being built, so it exists by the time the update runs.
  auto pass = [&](std::string status, const std::string& spot) {
    auto id = w_.AddBooking(est_, {.customer = holder, .status = std::move(status), .starts = d, .ends = d});
    w_.Exec("UPDATE bookings SET is_season_pass = $1, season_id = $2 WHERE id = $3", {true, season, id});
    w_.Exec("UPDATE booking_lines SET spot_id = $1 WHERE id = $2", {spot, w_.Line(est_, id, std_pack, zone)});
    return id;
  };
  // These four stay in place when the confirmed pass is added, so the later true answer is due to
  // that pass alone.
  for (const char* status : {"cancelled", "expired", "rejected", "no_show"}) pass(status, a1);
  EXPECT_FALSE(ImportSeasonPassExists(ctx_, db(), est_, holder, season, a1)) << "only live passes count";
  pass("confirmed", a1);
  EXPECT_TRUE(ImportSeasonPassExists(ctx_, db(), est_, holder, season, a1));
  EXPECT_FALSE(ImportSeasonPassExists(ctx_, db(), est_, holder, season, b2)) << "another spot";
  EXPECT_FALSE(ImportSeasonPassExists(ctx_, db(), est_, w_.Customer(est_, "Verdi"), season, a1)) << "another holder";
  EXPECT_FALSE(ImportSeasonPassExists(ctx_, db(), other_, holder, season, a1)) << "another establishment";
}

INSTANTIATE_TEST_SUITE_P(Dialects, ImportJobsTest, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
