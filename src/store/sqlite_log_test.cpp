// A SQLite commit's log frames are held back only until the commit is complete: another
// connection, or a process that starts after this one died, reads exactly what was committed.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "store/db.h"
#include "store/file_fixture_testing.h"

namespace velmora::store {
namespace {

class BufferedLog : public ::testing::Test {
 protected:
  std::unique_ptr<DB> OpenDB() { return Open(ctx, "", path_, false); }

  // Rows n .. n+count-1 of `bytes` bytes each, indexed, in one transaction, committed or not.
  void Write(DB& db, int n, int count, int bytes, bool commit, int cache_pages = 0) {
    try {
      RunInTx(ctx, db, [&](Tx& tx) {
        // A small page cache makes the library write pages to the log before the commit.
        if (cache_pages > 0) tx.ExecScript(ctx, "PRAGMA cache_size = " + std::to_string(cache_pages));
        for (int i = n; i < n + count; ++i) tx.Exec(ctx, "INSERT INTO t (n, b) VALUES ($1, randomblob($2))", {i, bytes});
        if (!commit) throw std::runtime_error("rolled back");
      });
    } catch (const std::runtime_error&) {
      if (commit) throw;
    }
  }

  // What the platform's own file layer reads: rows, their numbers summed, the file's soundness.
  std::tuple<int, std::int64_t, std::string> ReadPlain() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::tuple<int, std::int64_t, std::string> out{-1, -1, ""};
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*), COALESCE(sum(n), 0) FROM t", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      std::get<0>(out) = sqlite3_column_int(st, 0);
      std::get<1>(out) = sqlite3_column_int64(st, 1);
    }
    sqlite3_finalize(st);
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      std::get<2>(out) = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  Context ctx = Context::Background();
  ScratchFile file_{"log"};
  const std::string& path_ = file_.path;
};

TEST_F(BufferedLog, WhatACommitWroteOutlivesItsProcess) {
  {
    auto db = OpenDB();
    db->Exec(ctx, "CREATE TABLE t (n INTEGER PRIMARY KEY, b BLOB NOT NULL)");
  }
  // The child commits a write larger than the frames held back at once, one that spills to the log
  // before its commit and a small one, then dies without closing anything.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 0;
    auto db = OpenDB();
    try {
      Write(*db, 1, 1, 3 << 20, true);
      Write(*db, 2, 2000, 1000, true, 16);
      Write(*db, 2002, 1, 10, true);
    } catch (...) {
      status = 1;
    }
    _exit(status);  // the handle still open
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto [rows, sum, check] = ReadPlain();
  EXPECT_EQ(rows, 2002);
  EXPECT_EQ(sum, 2002LL * 2003 / 2);
  EXPECT_EQ(check, "ok");
}

TEST_F(BufferedLog, ReadersSeeWholeCommitsOnly) {
  auto db = OpenDB();
  db->Exec(ctx, "CREATE TABLE t (n INTEGER PRIMARY KEY, b BLOB NOT NULL)");
  db->Exec(ctx, "CREATE INDEX t_b ON t (b)");
  // Another handle reads all along: every count it sees is one the writer committed.
  std::atomic<bool> done{false};
  std::atomic<int> odd{0}, reads{0};
  std::thread reader([&] {
    auto other = OpenDB();
    while (!done.load()) {
      try {
        const int n = other->QueryOne(ctx, "SELECT count(*) FROM t").Get<int>(0);
        if (n % 300 != 0) odd.fetch_add(1);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        odd.fetch_add(1);
      }
      reads.fetch_add(1);
    }
  });
  // Commits held back whole, and transactions that spill to the log, committed or rolled back:
  // a rolled-back one's frames never show, and the next commit overwrites them soundly.
  for (int round = 0; round < 12; ++round) {
    const bool commit = round % 3 != 1;
    Write(*db, round * 300 + 1, 300, 700, commit, round % 3 == 0 ? 0 : 16);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Write(*db, 5000, 300, 10, true);
  done = true;
  reader.join();
  EXPECT_EQ(odd.load(), 0) << reads.load() << " reads";
  const auto [rows, sum, check] = ReadPlain();
  std::int64_t want = 0;
  for (int round = 0; round < 12; ++round) {
    for (int i = 1; round % 3 != 1 && i <= 300; ++i) want += round * 300 + i;
  }
  for (int i = 5000; i < 5300; ++i) want += i;
  EXPECT_EQ(rows, 8 * 300 + 300);
  EXPECT_EQ(sum, want);
  EXPECT_EQ(check, "ok");
}

}  // namespace
}  // namespace velmora::store
