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

class ImportJobsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = seed::MigratedTestDB(GetParam());
    w_.q = t_->db.get();
    est_ = w_.Establishment("sole");
    other_ = w_.Establishment("luna");
  }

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
  errors::ExpectIs([&] { GetImportJob(ctx_, db(), other_, a.ID); }, ErrNotFound);

  auto b = Job("bb");
  InsertImportJob(ctx_, db(), est_, b);
  auto page = ListImportJobs(ctx_, db(), est_, 1, "");
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Items[0].ID, b.ID);
  EXPECT_FALSE(page.Items[0].Content) << "the list leaves the file out";
  auto next = ListImportJobs(ctx_, db(), est_, 1, page.NextCursor);
  ASSERT_EQ(next.Items.size(), 1u);
  EXPECT_EQ(next.Items[0].ID, a.ID);
  EXPECT_TRUE(next.NextCursor.empty());
  errors::ExpectIs([&] { ListImportJobs(ctx_, db(), est_, 10, "nonsense"); }, ErrInvalidCursor);

  got.Status = "applied";
  got.Content.reset();
  got.AppliedAt = kT0 + 1h;
  got.Version = 2;
  got.UpdatedAt = kT0 + 1h;
  EXPECT_TRUE(UpdateImportJob(ctx_, db(), est_, got, 1));
  EXPECT_FALSE(UpdateImportJob(ctx_, db(), est_, got, 1)) << "a stale version matches nothing";
  EXPECT_EQ(AppliedImportJobID(ctx_, db(), est_, "customers", "aa"), a.ID);
  EXPECT_FALSE(AppliedImportJobID(ctx_, db(), est_, "season_passes", "aa"));
  EXPECT_FALSE(AppliedImportJobID(ctx_, db(), other_, "customers", "aa"));

  // The same file applied twice in one establishment and kind is refused by the store.
  auto again = Job("aa");
  InsertImportJob(ctx_, db(), est_, again);
  again.Status = "applied";
  again.AppliedAt = kT0;
  again.Version = 2;
  errors::ExpectIs([&] { UpdateImportJob(ctx_, db(), est_, again, 1); }, ErrConflict);
}

TEST_P(ImportJobsTest, RetentionDropsOldFilesAndDiscardsUnfinishedJobs) {
  struct Case {
    std::string status;
    Instant created;
    bool has_content;
    std::string want_status;
    bool want_content;
  };
  const auto cutoff = kT0 + 7 * 24h;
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
    InsertImportJob(ctx_, db(), n % 2 ? est_ : other_, j);
    ids.push_back(j.ID);
  }
  EXPECT_EQ(ClearExpiredImportContent(ctx_, db(), cutoff, cutoff + 1h), 4);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = db().QueryOne(ctx_, "SELECT status, content IS NOT NULL, version FROM import_jobs WHERE id = $1", {ids[i]});
    EXPECT_EQ(r.Get<std::string>(0), cases[i].want_status) << i;
    EXPECT_EQ(r.Get<bool>(1), cases[i].want_content) << i;
    EXPECT_EQ(r.Get<std::int64_t>(2), cases[i].want_status != cases[i].status ? 2 : 1) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, ImportJobsTest, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
