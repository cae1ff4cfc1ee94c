// A SQLite database on a file system of its own that fills up: a statement committing on its own
// that returns rows fails when its commit does, whoever reads how many of its rows, and leaves
// nothing behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "migrations/runner.h"
#include "store/credentials.h"
#include "store/errors.h"
#include "store/fiscal_bridges.h"
#include "store/idempotency.h"
#include "store/seed_testing.h"
#include "store/small_disk_testing.h"
#include "store/users.h"
#include "store/waitlist.h"

namespace velmora::store {
namespace {

using namespace std::chrono_literals;
using seed::kT0;

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<testing::SmallDisk>(32);
    if (!disk_->Ok()) GTEST_SKIP() << "no file system of the test's own: " << disk_->Why();
    db_ = Open(ctx_, "", (disk_->Dir() / "velmora.db").string(), false);
    migrations::Runner(*db_, migrations::Embedded(db_->Dialect())).Up(ctx_);
    w_.q = db_.get();
    scope_ = w_.Establishment("sole");
  }
  void TearDown() override {
    if (disk_ && disk_->Ok()) disk_->Free();
    db_.reset();
  }

  // The log emptied into the database, then the disk filled: the next commit has to grow the log
  // and cannot.
  void Fill() {
    const auto wal = disk_->Dir() / "velmora.db-wal";
    for (int i = 0; i < 100 && std::filesystem::file_size(wal) > 0; ++i) {
      db_->QueryOne(ctx_, "PRAGMA wal_checkpoint(TRUNCATE)");
      if (std::filesystem::file_size(wal) > 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(std::filesystem::file_size(wal), 0u);
    ASSERT_TRUE(disk_->Fill());
  }

  std::int64_t Count(const std::string& sql) { return db_->QueryOne(ctx_, sql).Get<std::int64_t>(0); }

  Context ctx_ = Context::Background();
  std::unique_ptr<testing::SmallDisk> disk_;
  std::unique_ptr<DB> db_;
  seed::World w_;
  EstablishmentScope scope_;
};

// Every statement shape that writes and returns rows, read as the store reads them: each fails as
// the database unavailable (its disk full), and the table is as it was.
TEST_F(FullDisk, AWritingStatementThatReturnsRowsFailsWithItsCommitHoweverItIsRead) {
  db_->ExecScript(ctx_, "CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER NOT NULL)");
  db_->Exec(ctx_, "INSERT INTO t (k, n) VALUES ('a', 1), ('b', 1)");
  const std::vector<std::pair<std::string, std::string>> statements = {
      {"insert", "INSERT INTO t (k, n) VALUES ('c', 1) RETURNING k"},
      {"insert or nothing", "INSERT INTO t (k, n) VALUES ('d', 1) ON CONFLICT (k) DO NOTHING RETURNING k"},
      {"upsert", "INSERT INTO t (k, n) VALUES ('a', 1) ON CONFLICT (k) DO UPDATE SET n = t.n + 1 RETURNING n"},
      {"update", "UPDATE t SET n = n + 1 RETURNING k, n"},
      {"delete", "DELETE FROM t WHERE k = 'b' RETURNING k"},
  };
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> readers = {
      {"QueryRow", [&](const std::string& sql) { db_->QueryRow(ctx_, sql); }},
      {"QueryOne", [&](const std::string& sql) { db_->QueryOne(ctx_, sql); }},
      {"first row", [&](const std::string& sql) { db_->Query(ctx_, sql).Next(); }},
      {"columns only", [&](const std::string& sql) { db_->Query(ctx_, sql).Columns(); }},
      {"every row", [&](const std::string& sql) {
         auto rows = db_->Query(ctx_, sql);
         while (rows.Next()) {
         }
       }},
  };
  Fill();
  for (const auto& [what, sql] : statements) {
    for (const auto& [how, read] : readers) {
      SCOPED_TRACE(what + ", " + how);
      std::exception_ptr err;
      try {
        read(sql);
      } catch (...) {
        err = std::current_exception();
      }
      ASSERT_TRUE(err) << "the write was answered as made";
      EXPECT_TRUE(IsUnavailable(err)) << errors::Text(err);
      EXPECT_EQ(UnavailabilityOf(*errors::As<DatabaseError>(err)), Unavailability::kDiskFull) << errors::Text(err);
    }
  }
  disk_->Free();
  EXPECT_EQ(Count("SELECT count(*) FROM t"), 2);
  EXPECT_EQ(Count("SELECT sum(n) FROM t"), 2);
  // With room again, the same statement is made and answered.
  EXPECT_EQ(db_->QueryOne(ctx_, statements.front().second).Get<std::string>(0), "c");
}

// The store's statements that write and return rows outside a transaction, each on a full disk:
// it fails as unavailable, and what it would have changed is unchanged.
TEST_F(FullDisk, TheStoresStatementsCommittingOnTheirOwnFailWithTheirCommit) {
  // The data the statements find.
  User u{NewID(), "ponte@example.com", "", "Cassa", "it"};
  u.CreatedAt = u.UpdatedAt = kT0;
  InsertUser(ctx_, *db_, u);
  const Device device{NewID(), "", u.ID, "Cassa", "windows", "desktop", std::nullopt, "abcdefgh", NewID() + NewID(),
                      std::nullopt, kT0, kT0, std::nullopt, std::nullopt};
  InsertDevice(ctx_, *db_, scope_, device);
  FiscalBridgeJob job;
  job.ID = NewID();
  job.Kind = "issue";
  job.IdempotencyKey = "fiscal_p1";
  job.Status = "queued";
  job.Payload = JSON(R"({"key":"fiscal_p1"})");
  job.NextAttemptAt = job.CreatedAt = job.UpdatedAt = kT0;
  EnqueueFiscalBridgeJob(ctx_, *db_, scope_, job);
  WaitlistEntry entry;
  entry.ID = NewID();
  entry.CustomerID = w_.Customer(scope_, "Rossi");
  entry.StartsOn = calendar::Date::Parse("2026-06-01");
  entry.EndsOn = calendar::Date::Parse("2026-06-03");
  entry.Slots = "FULL";
  entry.PackID = w_.Pack(scope_, "P1");
  entry.CreatedAt = entry.UpdatedAt = kT0;
  InsertWaitlistEntry(ctx_, *db_, scope_, entry);
  const IdempotencyKey key{"user:" + u.ID, "key-0001", "hash", std::nullopt, std::nullopt, std::nullopt, kT0,
                           kT0 + 24h};
  const Instant now = kT0 + 1h;

  struct Statement {
    std::string name;
    std::function<void()> run;
    std::string unchanged;  // a count that must still be 1
  };
  const std::vector<Statement> statements = {
      {"claim idempotency key", [&] { ClaimIdempotencyKey(ctx_, *db_, key); },
       "SELECT count(*) + 1 FROM idempotency_keys"},
      {"lease fiscal bridge job",
       [&] { LeaseFiscalBridgeJobs(ctx_, *db_, scope_, 1, device.ID, now, now + 1min, 5); },
       "SELECT count(*) FROM fiscal_bridge_jobs WHERE status = 'queued' AND attempts = 0"},
      {"expire waitlist entries",
       [&] { ExpireEndedWaitlistEntries(ctx_, *db_, scope_, calendar::Date::Parse("2026-06-10"), now); },
       "SELECT count(*) FROM waitlist_entries WHERE status = 'waiting'"},
  };
  Fill();
  for (const auto& s : statements) {
    SCOPED_TRACE(s.name);
    std::exception_ptr err;
    try {
      s.run();
    } catch (...) {
      err = std::current_exception();
    }
    ASSERT_TRUE(err) << "answered as made";
    EXPECT_TRUE(IsUnavailable(err)) << errors::Text(err);
  }
  disk_->Free();
  for (const auto& s : statements) EXPECT_EQ(Count(s.unchanged), 1) << s.name;
  // The claim was never taken: made now, it is the request's own.
  EXPECT_TRUE(ClaimIdempotencyKey(ctx_, *db_, key).claimed);
}

}  // namespace
}  // namespace velmora::store
