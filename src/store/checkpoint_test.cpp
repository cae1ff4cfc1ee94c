// SQLite's write-ahead log is copied back by the handle's own checkpointer, not by commits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "store/conn.h"
#include "store/db.h"
#include "store/file_fixture_testing.h"

namespace velmora::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using internal::Checkpointer;

constexpr int kMiB = 1 << 20;
// Pages of the log one MiB row takes: 257 overflow pages of 4 KiB and its leaf.
constexpr int kPagesPerRow = 258;

class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = Open(ctx, "", path_, false);
    db_->Exec(ctx, "CREATE TABLE t (n INTEGER PRIMARY KEY, b BLOB NOT NULL)");
  }

  // Rows n .. n+count-1, one commit of a MiB each.
  void Write(DB& db, int n, int count) {
    for (int i = n; i < n + count; ++i) db.Exec(ctx, "INSERT INTO t (n, b) VALUES ($1, randomblob($2))", {i, kMiB});
  }
  std::uintmax_t FileSize() { return fs::file_size(path_); }
  Checkpointer::Use Used() { return internal::CheckpointerOf(*db_)->Used(); }
  static bool WaitUntil(const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // What another handle on the file reads: rows, their numbers summed, their bytes summed.
  std::tuple<int, std::int64_t, std::int64_t> ReadBack() {
    auto other = Open(ctx, "", path_, false);
    auto r = other->QueryOne(ctx, "SELECT count(*), COALESCE(sum(n), 0), COALESCE(sum(length(b)), 0) FROM t");
    return {r.Get<int>(0), r.Get<std::int64_t>(1), r.Get<std::int64_t>(2)};
  }

  Context ctx = Context::Background();
  ScratchFile file_{"ckpt"};  // before db_: the file goes once its handle is closed
  const std::string& path_ = file_.path;
  std::unique_ptr<DB> db_;
};

TEST_F(CheckpointTest, TheBackgroundCopiesTheLogBackAndCommitsDoNot) {
  auto before = FileSize();
  Write(*db_, 0, 5);  // past the threshold
  ASSERT_TRUE(WaitUntil([&] { return Used().background >= 1 && FileSize() >= before + 3 * kMiB; }))
      << "background checkpoints " << Used().background << ", file " << FileSize();
  Write(*db_, 5, 3);  // after the checkpoint, in the log again
  EXPECT_EQ(Used().byWriter, 0u);
  EXPECT_EQ(ReadBack(), std::make_tuple(8, std::int64_t{28}, std::int64_t{8} * kMiB));
  EXPECT_EQ(db_->QueryOne(ctx, "SELECT count(*) FROM t").Get<int>(0), 8);
}

TEST_F(CheckpointTest, PastTheBoundTheWriterCheckpointsItself) {
  internal::CheckpointerOf(*db_)->Stop();
  auto before = FileSize();
  // Well past the threshold and short of the bound: nobody copies, the commits least of all.
  constexpr int kBelow = (Checkpointer::kBound - 2000) / kPagesPerRow;
  Write(*db_, 0, kBelow);
  EXPECT_EQ(FileSize(), before);
  EXPECT_EQ(Used().byWriter, 0u);
  constexpr int kPast = Checkpointer::kBound / kPagesPerRow - kBelow + 4;
  Write(*db_, kBelow, kPast);
  EXPECT_GE(Used().byWriter, 1u);
  EXPECT_GE(FileSize(), before + std::uintmax_t{kBelow} * kMiB);
  EXPECT_EQ(Used().background, 0u);
  EXPECT_EQ(std::get<0>(ReadBack()), kBelow + kPast);
}

TEST_F(CheckpointTest, ClosingWhileItCopiesJoinsAndTheLastCloseCheckpoints) {
  int rows = 0;
  for (int round = 0; round < 3; ++round) {
    Write(*db_, rows, 8);
    rows += 8;
    db_->Close();  // most likely while the checkpointer is copying
    db_.reset();
    EXPECT_FALSE(fs::exists(path_ + "-wal")) << "the last connection to close checkpoints and removes the log";
    db_ = Open(ctx, "", path_, false);
    EXPECT_EQ(db_->QueryOne(ctx, "SELECT count(*) FROM t").Get<int>(0), rows);
  }
  EXPECT_EQ(std::get<2>(ReadBack()), std::int64_t{rows} * kMiB);
}

}  // namespace
}  // namespace velmora::store
