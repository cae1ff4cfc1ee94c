/*
 * Runs backup, validation and restore on real files in a temporary folder made for each test. The
 * fixture creates the two tables validation looks for and one establishment named "Lido", and that
 * name later tells which contents a database file holds. Failures are caught as text, and where
 * needed as exception pointers, so that both wording and error identity can be compared.
 */
#include "store/backup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/uuid.h"
#include "store/db.h"
#include "store/errors.h"

namespace velmora::store {
namespace {

namespace fs = std::filesystem;

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmora-backup-" + NewUUIDv7());
    fs::create_directories(dir_);
    dbPath_ = (dir_ / "velmora.db").string();
    db_ = Open(ctx, "", dbPath_, false);
    // schema_migrations stays empty here, which is why the version test starts from 0.
    db_->ExecScript(ctx,
                    "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TIMESTAMP NOT NULL);"
                    "CREATE TABLE establishments (id TEXT PRIMARY KEY, name TEXT NOT NULL);");
    db_->Exec(ctx, "INSERT INTO establishments (id, name) VALUES ($1, $2)", {"e1", "Lido"});
  }
  void TearDown() override {
    // The connection is closed before its files are deleted.
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Returns "" when fn does not throw, so comparing with "" tells success from failure. The
  // pointer keeps the exception itself for errors::Is, which the text alone could not serve.
  std::string Err(const std::function<void()>& fn, std::exception_ptr* out = nullptr) {
    try {
      fn();
    } catch (const std::exception& e) {
      if (out) *out = std::current_exception();
      return e.what();
    }
    return "";
  }
  // Opens a connection of its own, so it reads what is in the file now and works after db_ has
  // been closed.
  std::string Name(const std::string& db) {
    auto d = Open(ctx, "", db, false);
    return d->QueryOne(ctx, "SELECT name FROM establishments WHERE id = 'e1'").Get<std::string>(0);
  }

  Context ctx = Context::Background();
  fs::path dir_;
  std::string dbPath_;
  std::unique_ptr<DB> db_;
};

TEST_F(BackupTest, BackupValidateRestore) {
  // A path with characters that mean something in a URI.
  auto target = (dir_ / "backups" / "a ?#%b.db").string();
  BackupSQLite(ctx, dbPath_, target);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Err([&] { ValidateSQLiteBackup(ctx, target); }), "");
  // The refusal must also leave the first copy in place, since the restore below reads it.
  EXPECT_EQ(Err([&] { BackupSQLite(ctx, dbPath_, target); }), "store: backup: " + target + " already exists");

  // The live database changes; restoring brings back the copy.
  db_->Exec(ctx, "UPDATE establishments SET name = 'Changed'");
  // The restore replaces the file under this path, so the live connection has to be closed first.
  db_->Close();
  RestoreSQLiteFile(ctx, target, dbPath_);
  EXPECT_FALSE(fs::exists(dbPath_ + "-wal"));
  EXPECT_FALSE(fs::exists(dbPath_ + ".tmp"));
  EXPECT_EQ(Name(dbPath_), "Lido");
}

TEST_F(BackupTest, ADanglingLinkAtTheTargetIsNeverWrittenThrough) {
  const auto outside = dir_ / "elsewhere.db";
  const auto target = dir_ / "link.db";
  fs::create_symlink(outside, target);
  EXPECT_EQ(Err([&] { BackupSQLite(ctx, dbPath_, target.string()); }),
            "store: backup: " + target.string() + " already exists");
  // A check that follows links would report the target as missing, because "elsewhere.db" does not
  // exist; the file appearing here would mean the copy went through the link.
  EXPECT_FALSE(fs::exists(outside));
}

TEST_F(BackupTest, SchemaVersionOfAFile) {
  EXPECT_EQ(SQLiteSchemaVersion(ctx, dbPath_), 0);
  // The higher version goes in first, so 41 can come from the maximum but not from the last row
  // inserted.
  db_->Exec(ctx, "INSERT INTO schema_migrations (version, applied_at) VALUES (41, '2026-01-01T00:00:00Z')");
  db_->Exec(ctx, "INSERT INTO schema_migrations (version, applied_at) VALUES (7, '2026-01-01T00:00:00Z')");
  EXPECT_EQ(SQLiteSchemaVersion(ctx, dbPath_), 41);
  EXPECT_NE(Err([&] { SQLiteSchemaVersion(ctx, (dir_ / "missing.db").string()); }), "");
}

TEST_F(BackupTest, FailedBackupLeavesNoFile) {
  auto target = (dir_ / "b.db").string();
  db_->Close();
  fs::remove(dbPath_);
  EXPECT_NE(Err([&] { BackupSQLite(ctx, dbPath_, target); }), "");
  EXPECT_FALSE(fs::exists(target));
  // The failed backup must not create an empty database at the source path either.
  EXPECT_FALSE(fs::exists(dbPath_));
}

TEST_F(BackupTest, ValidationRefusals) {
  auto write = [&](const std::string& name, const std::string& bytes) {
    auto p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  };
  // The text is longer than 16 bytes, so the refusal comes from comparing the header and not from
  // a short read.
  auto garbage = write("garbage.db", "this is not a database at all, not at all");
  // The explicit length 16 keeps the NUL in the string. The header test passes, and the 4000
  // filler bytes are left for SQLite to reject.
  auto corrupt = write("corrupt.db", std::string("SQLite format 3\0", 16) + std::string(4000, 'x'));
  auto other = (dir_ / "other.db").string();
  {
    // The inner scope closes this connection before the file is validated. With one of the two
    // tables present, the count is 1.
    auto d = Open(ctx, "", other, false);
    d->ExecScript(ctx, "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY)");
  }
  struct Case {
    std::string path;
    std::string text;  // prefix
  };
  std::vector<Case> cases = {
      {garbage, "store: not an Velmora SQLite backup: garbage.db is not a SQLite database"},
      {corrupt, "store: not an Velmora SQLite backup: integrity check: "},
      {other, "store: not an Velmora SQLite backup: missing Velmora tables"},
  };
  for (const auto& c : cases) {
    std::exception_ptr e;
    auto text = Err([&] { ValidateSQLiteBackup(ctx, c.path); }, &e);
    // rfind from position 0 finds the text just at the start, making this a prefix test; SQLite's
    // own wording after it is left open.
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    EXPECT_TRUE(errors::Is(e, ErrNotBackup)) << text;
    // A refused source never replaces the database.
    EXPECT_NE(Err([&] { RestoreSQLiteFile(ctx, c.path, dbPath_); }), "");
  }
  std::exception_ptr e;
  EXPECT_NE(Err([&] { ValidateSQLiteBackup(ctx, (dir_ / "missing.db").string()); }, &e), "");
  // A file that cannot be opened is an opening error, not a judgement on its contents.
  EXPECT_FALSE(errors::Is(e, ErrNotBackup));
  EXPECT_EQ(Name(dbPath_), "Lido");
}

}  // namespace
}  // namespace velmora::store
