#include "migrations/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "store/errors.h"
#include "store/testing.h"

namespace velmora::migrations {
namespace {

// Turns a throw into its text and a normal return into "", so one comparison covers both the
// refusal and its wording. Only std::exception is caught; anything else still escapes.
std::string Err(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ParseMigration, Sections) {
  // The no-transaction line is honoured before the first section, the plain comment beside it is
  // dropped, and the down marker is recognised despite the blanks around it.
  auto m = ParseMigration(4, "00004_spots",
                          "-- a comment before the sections\n-- migrate:no-transaction\n-- migrate:up\n"
                          "CREATE TABLE a (x INTEGER);\n  -- migrate:down  \nDROP TABLE a;\n");
  EXPECT_EQ(m.version, 4);
  EXPECT_TRUE(m.noTransaction);
  // A section starts after its marker line and ends before the next one, with its own newline
  // kept.
  EXPECT_EQ(m.up, "CREATE TABLE a (x INTEGER);\n");
  EXPECT_EQ(m.down, "DROP TABLE a;\n");
  EXPECT_FALSE(ParseMigration(1, "00001_x", "-- migrate:up\nSELECT 1;").noTransaction);
  EXPECT_EQ(Err([] { ParseMigration(2, "00002_x", "CREATE TABLE a (x INTEGER);"); }),
            "00002_x: no \"-- migrate:up\" line");
}

class RunnerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = std::make_unique<store::TestDB>(GetParam());
  }
  store::DB& db() { return *t_->db; }
  bool pg() { return GetParam() == "postgres"; }
  std::int64_t Count(const std::string& sql) { return db().QueryOne(ctx, sql).Get<std::int64_t>(0); }

  // The name is derived from the version, so M(3, ...) is "00003_m", the prefix that the error
  // checks below look for.
  Migration M(std::int64_t v, std::string up, bool noTx = false) {
    return Migration{v, fmt::format("{:05}_m", v), std::move(up), "", noTx};
  }
  // Two tables, and on SQLite a trigger whose body holds semicolons.
  std::vector<Migration> Base() {
    // Splitting the script at semicolons would cut this trigger in two, both inside the quoted
    // message and between the body's statements. PostgreSQL gets no trigger, so its second
    // migration is the table alone.
    std::string trigger =
        pg() ? ""
             : "CREATE TRIGGER child_check BEFORE INSERT ON child WHEN NEW.n < 0 BEGIN "
               "SELECT RAISE(ABORT, 'negative; refused'); SELECT 1; END;\n";
    return {M(1, "CREATE TABLE parent (id TEXT PRIMARY KEY);\n"),
            M(2, "CREATE TABLE child (id TEXT PRIMARY KEY, parent_id TEXT NOT NULL REFERENCES parent (id), "
                 "n INTEGER NOT NULL);\n" + trigger)};
  }

  Context ctx = Context::Background();
  std::unique_ptr<store::TestDB> t_;
};

TEST_P(RunnerTest, AppliesOnceAndReportsStatus) {
  Runner runner(db(), Base());
  EXPECT_FALSE(runner.Aligned(ctx));
  auto before = runner.List(ctx);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_FALSE(before[0].appliedAt.has_value());

  EXPECT_EQ(runner.Up(ctx), (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(runner.Aligned(ctx));
  EXPECT_EQ(runner.Up(ctx), std::vector<std::int64_t>{});
  EXPECT_EQ(Count("SELECT count(*) FROM schema_migrations"), 2);
  if (!pg()) {
    db().Exec(ctx, "INSERT INTO parent (id) VALUES ('p')");
    // Getting the trigger's full message back, semicolon included, shows that its body reached
    // SQLite in one piece.
    EXPECT_NE(Err([&] { db().Exec(ctx, "INSERT INTO child (id, parent_id, n) VALUES ('c', 'p', -1)"); })
                  .find("negative; refused"),
              std::string::npos);
  }

  // A program with one more migration sees it pending, then applies only it.
  auto more = Base();
  more.push_back(M(3, "CREATE TABLE third (id TEXT PRIMARY KEY);"));
  Runner newer(db(), more);
  EXPECT_FALSE(newer.Aligned(ctx));
  auto status = newer.List(ctx);
  ASSERT_EQ(status.size(), 3u);
  EXPECT_TRUE(status[1].appliedAt.has_value());
  EXPECT_FALSE(status[2].appliedAt.has_value());
  EXPECT_EQ(newer.Up(ctx), std::vector<std::int64_t>{3});

  // The older program refuses the newer database.
  auto want = "migrations: database schema version 3 is newer than this program (2)";
  // The older runner was built before version 3 was applied and still notices it, so the applied
  // versions are read from the database on each call, not remembered. Its own set ends at 2, hence
  // the "(2)".
  EXPECT_EQ(Err([&] { runner.Up(ctx); }), want);
  EXPECT_EQ(Err([&] { runner.Aligned(ctx); }), want);
}

TEST_P(RunnerTest, AFailingMigrationLeavesNoTrace) {
  auto set = Base();
  // The first statement succeeds and the second fails on the existing name, so finding no table
  // "half" afterwards proves a rollback and not merely an early stop.
  set.push_back(M(3, "CREATE TABLE half (id TEXT PRIMARY KEY);\nCREATE TABLE half (id TEXT);\n"));
  Runner runner(db(), set);
  auto text = Err([&] { runner.Up(ctx); });
  EXPECT_EQ(text.rfind("migrations: up: 00003_m: ", 0), 0u) << text;
  // Versions 1 and 2 stay because each migration commits on its own; only the failing one is
  // undone.
  EXPECT_EQ(Count("SELECT count(*) FROM schema_migrations"), 2);
  EXPECT_EQ(Count(pg() ? "SELECT count(*) FROM pg_tables WHERE tablename = 'half'"
                       : "SELECT count(*) FROM sqlite_master WHERE name = 'half'"),
            0);
}

TEST_P(RunnerTest, NoTransactionMigrations) {
  // The rows go in first so that the rebuild has something to lose: child 'c' points at parent 'p'
  // while parent is dropped and replaced.
  Runner(db(), Base()).Up(ctx);
  db().ExecScript(ctx, "INSERT INTO parent (id) VALUES ('p'); INSERT INTO child (id, parent_id, n) VALUES ('c', 'p', 1)");
  // A table rebuild as SQLite needs it, written with its own pragmas and transaction.
  std::string rebuild = pg() ? "ALTER TABLE parent ADD COLUMN name TEXT NOT NULL DEFAULT '';"
                             : "PRAGMA foreign_keys = OFF;\nBEGIN IMMEDIATE;\n"
                               "CREATE TABLE parent_new (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '');\n"
                               "INSERT INTO parent_new (id) SELECT id FROM parent;\n"
                               "DROP TABLE parent;\nALTER TABLE parent_new RENAME TO parent;\n"
                               "COMMIT;\nPRAGMA foreign_keys = ON;\n";
  auto set = Base();
  set.push_back(M(3, rebuild, true));
  Runner runner(db(), set);
  EXPECT_EQ(runner.Up(ctx), std::vector<std::int64_t>{3});
  EXPECT_EQ(Count("SELECT count(*) FROM child"), 1);
  if (pg()) return;

  // A rebuild that loses referenced rows fails the check, is undone, and foreign keys are on again.
  set.push_back(M(4,
                  "CREATE TABLE parent_new (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '');\n"
                  "DROP TABLE parent;\nALTER TABLE parent_new RENAME TO parent;\n",
                  true));
  Runner broken(db(), set);
  auto text = Err([&] { broken.Up(ctx); });
  // parent_new is never filled here, so after the rename child 'c' names a parent 'p' that no
  // longer exists, and the check reports it before the commit.
  EXPECT_EQ(text.rfind("migrations: up: 00004_m: foreign key check: a row of child", 0), 0u) << text;
  EXPECT_EQ(Count("SELECT count(*) FROM parent"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM schema_migrations"), 3);
  EXPECT_EQ(Count("PRAGMA foreign_keys"), 1);
  EXPECT_NE(Err([&] { db().Exec(ctx, "INSERT INTO child (id, parent_id, n) VALUES ('d', 'nope', 1)"); }), "");

  // A statement that fails half way also leaves foreign keys on.
  set.back() = M(4, "DROP TABLE parent;\nSELECT nope FROM nowhere;\n", true);
  // DROP TABLE has already succeeded when the SELECT fails, so the parent row counted below is
  // there only if the drop was rolled back.
  EXPECT_NE(Err([&] { Runner(db(), set).Up(ctx); }), "");
  EXPECT_EQ(Count("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM parent"), 1);
}

// The embedded sets apply to an empty database, and both dialects know the same versions.
TEST_P(RunnerTest, EmbeddedSetApplies) {
  auto runner = NewRunner(db(), GetParam());
  runner.Up(ctx);
  EXPECT_TRUE(runner.Aligned(ctx));
  std::vector<std::int64_t> sqlite, postgres;
  for (const auto& m : Embedded("sqlite")) sqlite.push_back(m.version);
  for (const auto& m : Embedded("postgres")) postgres.push_back(m.version);
  EXPECT_EQ(sqlite, postgres);
}

// Both embedded sets give the same tables with the same columns.
TEST(EmbeddedSets, SameTablesAndColumns) {
  if (!store::TestDialectAvailable("postgres")) GTEST_SKIP() << "VELMORA_TEST_DATABASE_URL is not set";
  auto ctx = Context::Background();
  // Maps each table to its column names. Both queries sort by table and column, so differences in
  // declaration order do not matter; types are not compared. SQLite's internal sqlite_ tables are
  // left out.
  auto shape = [&](const std::string& dialect) {
    store::TestDB t(dialect);
    NewRunner(*t.db, dialect).Up(ctx);
    std::map<std::string, std::vector<std::string>> out;
    auto rows = t.db->Query(
        ctx, dialect == "postgres"
                 ? "SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = "
                   "current_schema() ORDER BY table_name, column_name"
                 : "SELECT m.name, c.name FROM sqlite_master m JOIN pragma_table_info(m.name) c "
                   "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.name, c.name");
    while (auto r = rows.Next()) out[r->Get<std::string>(0)].push_back(r->Get<std::string>(1));
    return out;
  };
  EXPECT_EQ(shape("sqlite"), shape("postgres"));
}

// Servers started together on one empty database: one applies each migration, none fails.
TEST(EmbeddedSets, ServersStartingTogetherApplyEachMigrationOnce) {
  if (!store::TestDialectAvailable("postgres")) GTEST_SKIP() << "VELMORA_TEST_DATABASE_URL is not set";
  auto ctx = Context::Background();
  store::TestDB t("postgres");
  constexpr int kServers = 4;
  std::vector<std::unique_ptr<store::DB>> dbs;
  // Each simulated server has its own DB on the same URL, so they can meet only in the database
  // and not through shared state in the process.
  for (int i = 0; i < kServers; ++i) dbs.push_back(store::Open(ctx, t.url, "", false));
  // Both vectors are sized before the threads start, so each thread writes only its own element
  // and no lock is needed.
  std::vector<std::vector<std::int64_t>> applied(kServers);
  std::vector<std::string> failures(kServers);
  {
    // The jthreads join when this block closes, which must happen before applied and failures are
    // read below.
    std::vector<std::jthread> servers;
    for (int i = 0; i < kServers; ++i) {
      // The index is captured by value because the loop moves on while the thread runs. Err also
      // keeps an exception from leaving the thread, which would end the whole program.
      servers.emplace_back([&, i] { failures[i] = Err([&] { applied[i] = NewRunner(*dbs[i], "postgres").Up(ctx); }); });
    }
  }
  std::vector<std::int64_t> all;
  for (int i = 0; i < kServers; ++i) {
    EXPECT_EQ(failures[i], "") << "server " << i;
    all.insert(all.end(), applied[i].begin(), applied[i].end());
  }
  // Which server applies which version is left to timing, so the lists are merged and sorted. A
  // version applied twice would remain as a duplicate and break the equality.
  std::sort(all.begin(), all.end());
  std::vector<std::int64_t> want;
  for (const auto& m : Embedded("postgres")) want.push_back(m.version);
  EXPECT_EQ(all, want);
}

TEST(NewRunner, RefusesAnotherDialect) {
  store::TestDB t("sqlite");
  EXPECT_EQ(Err([&] { NewRunner(*t.db, "postgres"); }),
            "migrations: new provider: dialect \"postgres\" for a \"sqlite\" database");
}

INSTANTIATE_TEST_SUITE_P(Dialects, RunnerTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::migrations
