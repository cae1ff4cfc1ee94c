#include "store/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <optional>
#include <latch>
#include <thread>
#include <vector>

#include "store/conn.h"
#include "store/errors.h"
#include "store/flush_wait.h"
#include "store/json.h"
#include "store/page.h"
#include "store/scope.h"
#include "store/testing.h"

namespace velmora::store {
namespace {

using namespace std::chrono_literals;

class DBTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = std::make_unique<TestDB>(GetParam());
  }
  DB& db() { return *t_->db; }
  bool pg() { return GetParam() == "postgres"; }
  Context ctx = Context::Background();
  std::unique_ptr<TestDB> t_;
};

std::string Catch(const std::function<void()>& fn, std::exception_ptr* out = nullptr) {
  try {
    fn();
  } catch (const std::exception& e) {
    if (out != nullptr) *out = std::current_exception();
    return e.what();
  }
  return "";
}

TEST_P(DBTest, ValuesRoundTrip) {
  db().ExecScript(ctx, pg() ? "CREATE TABLE v (b boolean, i bigint, r double precision, s text, x bytea, "
                              "t timestamptz, n text)"
                            : "CREATE TABLE v (b INTEGER, i INTEGER, r REAL, s TEXT, x BLOB, t TIMESTAMP, n TEXT)");
  Instant at = std::chrono::sys_days(std::chrono::year(2026) / 7 / 1) + 10h + 2min + 3s + 123456us + 789ns;
  Bytes blob{{0, 1, 0xfe, 0xff}};
  std::optional<std::string> none;
  EXPECT_EQ(db().Exec(ctx, "INSERT INTO v (b, i, r, s, x, t, n) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                      {true, std::int64_t{1} << 40, 2.5, "it's ünïcode", blob, at, none}),
            1);
  // Rows affected: those of the statement itself, never of an earlier one.
  EXPECT_EQ(db().Exec(ctx, "CREATE INDEX v_i ON v (i)"), 0);
  EXPECT_EQ(db().Exec(ctx, "UPDATE v SET i = i WHERE i = $1", {-1}), 0);
  auto row = db().QueryOne(ctx, "SELECT b, i, r, s, x, t, n FROM v");
  EXPECT_TRUE(row.Get<bool>(0));
  EXPECT_EQ(row.Get<std::int64_t>(1), std::int64_t{1} << 40);
  EXPECT_EQ(row.Get<double>(2), 2.5);
  EXPECT_EQ(row.Get<std::string>(3), "it's ünïcode");
  EXPECT_EQ(row.Get<Bytes>(4), blob);
  EXPECT_EQ(row.Get<Instant>(5), TruncateMicros(at));
  EXPECT_EQ(row.Get<std::optional<std::string>>(6), std::nullopt);
  EXPECT_EQ(row.Get<std::optional<Instant>>(5), TruncateMicros(at));
  EXPECT_EQ(Catch([&] { row.Get<std::string>(6); }), "store: cannot scan null into text");
  EXPECT_EQ(Catch([&] { row.Get<int>(1); }), "store: cannot scan integer 1099511627776 into a narrower integer");
  // Instants compare in SQL in time order on both dialects.
  auto later = db().QueryOne(ctx, "SELECT count(*) FROM v WHERE t < $1", {at + 1us});
  EXPECT_EQ(later.Get<int>(0), 1);
  auto equal = db().QueryOne(ctx, "SELECT count(*) FROM v WHERE t < $1", {TruncateMicros(at)});
  EXPECT_EQ(equal.Get<int>(0), 0);
}

TEST_P(DBTest, PlaceholdersByNumberNotPosition) {
  auto row = db().QueryOne(ctx, "SELECT $2 || '$1' || $1 /* $1 */ -- $2\n", {"a", "b"});
  EXPECT_EQ(row.Get<std::string>(0), "b$1a");
  EXPECT_NE(Catch([&] { db().Exec(ctx, "SELECT $1", {}); }), "");
}

TEST_P(DBTest, ErrorMapping) {
  db().ExecScript(ctx, "CREATE TABLE p (id TEXT PRIMARY KEY);"
                       "CREATE TABLE c (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, "
                       "p TEXT REFERENCES p (id), n INTEGER CHECK (n > 0));"
                       "INSERT INTO p (id) VALUES ('p1');"
                       "INSERT INTO c (id, name, p, n) VALUES ('c1', 'one', 'p1', 1);");
  struct Case {
    std::string name;
    std::string sql;
    Args args;
    bool unique;
  };
  std::vector<Case> cases = {
      {"unique", "INSERT INTO c (id, name) VALUES ($1, $2)", {"c2", "one"}, true},
      {"primary key", "INSERT INTO c (id, name) VALUES ($1, $2)", {"c1", "two"}, true},
      {"foreign key", "INSERT INTO c (id, name, p) VALUES ($1, $2, $3)", {"c3", "three", "nope"}, false},
      {"not null", "INSERT INTO c (id, name) VALUES ($1, $2)", {"c4", nullptr}, false},
      {"check", "INSERT INTO c (id, name, n) VALUES ($1, $2, $3)", {"c5", "five", 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::exception_ptr raw;
    Catch([&] { db().Exec(ctx, c.sql, c.args); }, &raw);
    ASSERT_TRUE(raw);
    EXPECT_EQ(IsUniqueViolation(raw), c.unique);
    ASSERT_NE(errors::As<DatabaseError>(raw), nullptr);
    std::exception_ptr wrapped;
    auto text = Catch([&] { Write("insert c", [&] { return db().Exec(ctx, c.sql, c.args); }); }, &wrapped);
    EXPECT_EQ(errors::Is(wrapped, ErrConflict), c.unique);
    EXPECT_FALSE(errors::Is(wrapped, ErrBusy));
    if (c.unique) {
      EXPECT_EQ(text, "store: insert c: store: conflict");
    } else {
      EXPECT_EQ(text, "store: insert c: " + errors::Text(raw));
    }
  }
  // The database's own fields stay readable through the wrapping.
  std::exception_ptr e;
  Catch([&] { Write("x", [&] { return db().Exec(ctx, cases[2].sql, cases[2].args); }); }, &e);
  const auto* dbe = errors::As<DatabaseError>(e);
  ASSERT_NE(dbe, nullptr);
  if (pg()) {
    EXPECT_EQ(dbe->SQLState(), "23503");
  } else {
    EXPECT_EQ(dbe->SQLiteExtendedCode(), SQLITE_CONSTRAINT_FOREIGNKEY);
  }
}

TEST_P(DBTest, ReadsMapNoRows) {
  db().ExecScript(ctx, "CREATE TABLE r (id TEXT PRIMARY KEY)");
  std::exception_ptr e;
  Catch([&] { Read("get r", [&] { return db().QueryOne(ctx, "SELECT id FROM r WHERE id = $1", {"x"}); }); }, &e);
  ASSERT_TRUE(e);
  EXPECT_EQ(errors::Text(e), "store: not found");
  EXPECT_TRUE(errors::Is(e, ErrNotFound));
  EXPECT_FALSE(db().QueryRow(ctx, "SELECT id FROM r").has_value());
  EXPECT_EQ(Catch([&] { Read("list r", [&] { return db().QueryOne(ctx, "SELECT nope FROM r"); }); })
                .rfind("store: list r: ", 0),
            0u);
}

TEST_P(DBTest, TransactionsAndSavepoints) {
  db().ExecScript(ctx, "CREATE TABLE s (id TEXT PRIMARY KEY)");
  auto ids = [&] {
    std::vector<std::string> out;
    auto rows = db().Query(ctx, "SELECT id FROM s ORDER BY id");
    while (auto r = rows.Next()) out.push_back(r->Get<std::string>(0));
    return out;
  };
  static const errors::Sentinel ErrPreview("pass: preview");
  // A body's error comes back unchanged and undoes everything.
  std::exception_ptr e;
  Catch([&] {
    RunInTx(ctx, db(), [&](Tx& tx) {
      tx.Exec(ctx, "INSERT INTO s (id) VALUES ($1)", {"gone"});
      throw ErrPreview;
    });
  }, &e);
  EXPECT_TRUE(errors::Is(e, ErrPreview));
  EXPECT_EQ(errors::Text(e), "pass: preview");
  // A failing nested transaction undoes only its own work, even after a failed statement.
  RunInTx(ctx, db(), [&](Tx& tx) {
    tx.Exec(ctx, "INSERT INTO s (id) VALUES ($1)", {"a"});
    EXPECT_NE(Catch([&] {
      RunInTx(ctx, tx, [&](Tx& inner) {
        inner.Exec(ctx, "INSERT INTO s (id) VALUES ($1)", {"b"});
        inner.Exec(ctx, "INSERT INTO s (id) VALUES ($1)", {"a"});  // duplicate
      });
    }), "");
    RunInTx(ctx, tx, [&](Tx& inner) { inner.Exec(ctx, "INSERT INTO s (id) VALUES ($1)", {"c"}); });
    auto sp = tx.BeginTx(ctx);
    sp->Exec(ctx, "INSERT INTO s (id) VALUES ($1)", {"d"});
    sp->Rollback(ctx);
    auto kept = tx.BeginTx(ctx);
    kept->Exec(ctx, "INSERT INTO s (id) VALUES ($1)", {"e"});
    kept->Commit(ctx);
  });
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "c", "e"}));
}

// On PostgreSQL a transaction opened under WithoutFlushWait commits without waiting for its flush
// (savepoints inside it and RunWithoutFlushWait too); others keep waiting, even on a connection
// that ran such a transaction before.
TEST_P(DBTest, CommitsSkipTheFlushWaitOnlyUnderTheirContext) {
  if (!pg()) GTEST_SKIP() << "SQLite has no flush to wait for";
  // Set by the transaction itself, whatever the server's own setting (the tests' server may turn it
  // off for all).
  auto setting = [&](Querier& q) {
    auto r = q.QueryOne(ctx, "SELECT setting, source FROM pg_settings WHERE name = 'synchronous_commit'");
    return r.Get<std::string>(1) == "session" ? r.Get<std::string>(0) : "server's";
  };
  const Context quick = WithoutFlushWait(ctx);
  EXPECT_TRUE(SkipsFlushWait(quick));
  EXPECT_FALSE(SkipsFlushWait(ctx));
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    RunInTx(quick, db(), [&](Tx& tx) {
      seen.push_back(setting(tx));
      RunInTx(quick, tx, [&](Tx& inner) { seen.push_back(setting(inner)); });
    });
    RunWithoutFlushWait(ctx, db(), [&](Querier& q) { seen.push_back(setting(q)); });
    RunInTx(ctx, db(), [&](Tx& tx) { seen.push_back(setting(tx)); });
    seen.push_back(setting(db()));
  }
  const std::vector<std::string> once{"off", "off", "off", "server's", "server's"};
  std::vector<std::string> want;
  for (int i = 0; i < 3; ++i) want.insert(want.end(), once.begin(), once.end());
  EXPECT_EQ(seen, want);
}

TEST_P(DBTest, StreamingRowsLeaveTheConnectionUsable) {
  db().ExecScript(ctx, "CREATE TABLE m (n INTEGER)");
  RunInTx(ctx, db(), [&](Tx& tx) {
    for (int i = 0; i < 50; ++i) tx.Exec(ctx, "INSERT INTO m (n) VALUES ($1)", {i});
    auto rows = tx.Query(ctx, "SELECT n FROM m ORDER BY n");
    EXPECT_EQ(rows.Next()->Get<int>(0), 0);
    // Other statements while rows are open, the same text too; the rest of the rows stay readable.
    EXPECT_EQ(tx.QueryOne(ctx, "SELECT count(*) FROM m").Get<int>(0), 50);
    EXPECT_EQ(tx.QueryOne(ctx, "SELECT n FROM m ORDER BY n").Get<int>(0), 0);
    int n = 1;
    while (auto r = rows.Next()) EXPECT_EQ(r->Get<int>(0), n++);
    EXPECT_EQ(n, 50);
  });
  auto rows = db().Query(ctx, "SELECT n FROM m ORDER BY n");
  rows.Next();
  rows.Close();  // abandoned half way
  EXPECT_EQ(db().QueryOne(ctx, "SELECT count(*) FROM m").Get<int>(0), 50);
  // Outside a transaction too: a rest that has all arrived, and one still being sent.
  for (int upto : {3, 200000}) {
    SCOPED_TRACE(upto);
    auto more = db().Query(
        ctx, "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < $1) SELECT n FROM s", {upto});
    EXPECT_EQ(more.Next()->Get<int>(0), 1);
    more.Close();
    EXPECT_EQ(db().QueryOne(ctx, "SELECT count(*) FROM m").Get<int>(0), 50);
  }
}

TEST_P(DBTest, CancelsARunningStatement) {
  std::string slow = pg() ? "SELECT pg_sleep(30)"
                          : "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r";
  {
    auto [tctx, cancel] = WithTimeout(ctx, 100ms);
    std::exception_ptr e;
    Catch([&] { db().QueryRow(tctx, slow); }, &e);
    EXPECT_TRUE(errors::Is(e, ErrDeadlineExceeded)) << errors::Text(e);
  }
  {
    auto [cctx, cancel] = WithCancel(ctx);
    std::thread canceller([&, c = cancel] {
      std::this_thread::sleep_for(50ms);
      c();
    });
    std::exception_ptr e;
    Catch([&] { db().Exec(cctx, slow); }, &e);
    canceller.join();
    EXPECT_TRUE(errors::Is(e, ErrCanceled)) << errors::Text(e);
  }
  {
    // Inside a transaction: the statement ends, the transaction rolls back, the gate is free.
    db().ExecScript(ctx, "CREATE TABLE k (n INTEGER)");
    auto [tctx, cancel] = WithTimeout(ctx, 100ms);
    std::exception_ptr e;
    Catch([&] {
      RunInTx(tctx, db(), [&](Tx& tx) {
        tx.Exec(tctx, "INSERT INTO k (n) VALUES (1)");
        tx.QueryRow(tctx, slow);
      });
    }, &e);
    EXPECT_TRUE(errors::Is(e, ErrDeadlineExceeded)) << errors::Text(e);
    RunInTx(ctx, db(), [&](Tx& tx) { tx.Exec(ctx, "INSERT INTO k (n) VALUES (2)"); });
    EXPECT_EQ(db().QueryOne(ctx, "SELECT sum(n) FROM k").Get<int>(0), 2);
  }
  // The connections are fine afterwards.
  EXPECT_EQ(db().QueryOne(ctx, "SELECT 7").Get<int>(0), 7);
}

TEST_P(DBTest, CommitOfAFailedTransactionIsNoSuccess) {
  db().ExecScript(ctx, "CREATE TABLE f (id TEXT PRIMARY KEY)");
  auto text = Catch([&] {
    RunInTx(ctx, db(), [&](Tx& tx) {
      tx.Exec(ctx, "INSERT INTO f (id) VALUES ($1)", {"a"});
      Catch([&] { tx.Exec(ctx, "INSERT INTO f (id) VALUES ($1)", {"a"}); });  // swallowed
    });
  });
  if (pg()) {
    EXPECT_EQ(text, "store: commit: the transaction failed earlier and was rolled back");
    EXPECT_EQ(db().QueryOne(ctx, "SELECT count(*) FROM f").Get<int>(0), 0);
  } else {
    // SQLite keeps the transaction after a failed statement.
    EXPECT_EQ(text, "");
    EXPECT_EQ(db().QueryOne(ctx, "SELECT count(*) FROM f").Get<int>(0), 1);
  }
}

TEST_P(DBTest, ConcurrentAbortIsConflictAndBusy) {
  if (!pg()) GTEST_SKIP() << "PostgreSQL row locks only";
  db().ExecScript(ctx, "CREATE TABLE l (id TEXT PRIMARY KEY); INSERT INTO l (id) VALUES ('x')");
  auto holder = db().BeginTx(ctx);
  holder->QueryOne(ctx, "SELECT id FROM l WHERE id = $1 FOR UPDATE", {"x"});
  std::exception_ptr e;
  auto text = Catch([&] {
    RunInTx(ctx, db(), [&](Tx& tx) {
      tx.Exec(ctx, "SET LOCAL lock_timeout = '20ms'");
      tx.QueryOne(ctx, "SELECT id FROM l WHERE id = $1 FOR UPDATE", {"x"});
    });
  }, &e);
  holder->Rollback(ctx);
  EXPECT_TRUE(errors::Is(e, ErrConflict));
  EXPECT_TRUE(errors::Is(e, ErrBusy));
  EXPECT_EQ(text.rfind("store: conflict: store: busy: transaction aborted by a concurrent one: ", 0), 0u) << text;
  EXPECT_NE(text.find("55P03"), std::string::npos);
}

// The statement cache on every path a statement takes: repeated texts, the same text while its
// rows are open, the same text with other argument types, a failed transaction, and a cache so
// small that every new statement evicts the last. A kept statement is prepared once.
TEST_P(DBTest, StatementCacheKeepsResultsRightAtAnySize) {
  for (std::size_t cache : {std::size_t{1}, std::size_t{2}, OpenOptions{}.statementCache}) {
    SCOPED_TRACE(cache);
    TestDB t(GetParam(), OpenOptions{cache});
    DB& d = *t.db;
    d.ExecScript(ctx, "CREATE TABLE c (id TEXT PRIMARY KEY, n INTEGER, at TIMESTAMP)");
    auto round = [&](int r) {
      RunInTx(ctx, d, [&](Tx& tx) {
        tx.Exec(ctx, "INSERT INTO c (id, n, at) VALUES ($1, $2, $3)", {fmt::format("r{}", r), r, std::nullopt});
        auto rows = tx.Query(ctx, "SELECT n FROM c WHERE n <= $1 ORDER BY n", {r});
        EXPECT_EQ(rows.Next()->Get<int>(0), 0);
        // The same text while its rows are open, and with a timestamp where a null was.
        EXPECT_EQ(tx.QueryOne(ctx, "SELECT count(*) FROM c WHERE n <= $1", {r}).Get<int>(0), r + 1);
        tx.Exec(ctx, "UPDATE c SET at = $1 WHERE id = $2", {Instant(std::chrono::sys_days(std::chrono::year(2026) / 7 / 1)), fmt::format("r{}", r)});
        tx.Exec(ctx, "UPDATE c SET at = $1 WHERE id = $2", {std::nullopt, fmt::format("r{}", r)});
        int n = 1;
        while (auto row = rows.Next()) EXPECT_EQ(row->Get<int>(0), n++);
        EXPECT_EQ(n, r + 1);
      });
      // A failed statement, then others in the failed transaction, then the transaction gone.
      auto text = Catch([&] {
        RunInTx(ctx, d, [&](Tx& tx) {
          Catch([&] { tx.Exec(ctx, "INSERT INTO c (id, n) VALUES ($1, $2)", {"r0", 0}); });
          tx.QueryRow(ctx, "SELECT id FROM c WHERE n = $1", {r});
        });
      });
      // PostgreSQL refuses the rest of a failed transaction; SQLite carries on.
      EXPECT_EQ(text.empty(), !pg()) << text;
      EXPECT_EQ(d.QueryOne(ctx, "SELECT count(*) FROM c WHERE n <= $1", {r}).Get<int>(0), r + 1);
    };
    round(0);
    auto warm = d.Counted();
    for (int r = 1; r < 4; ++r) round(r);
    auto after = d.Counted();
    EXPECT_GT(after.statements, warm.statements);
    if (cache >= 16) {
      EXPECT_EQ(after.prepares, warm.prepares) << "a kept statement was prepared again";
    } else {
      EXPECT_GT(after.prepares, warm.prepares);
    }
  }
}

// A waiting statement that answers rows (a lock taken with SELECT) travels with a query as any
// other: its rows are dropped, whatever the query before it left behind.
TEST_P(DBTest, AWaitingStatementsRowsAreDropped) {
  for (std::size_t cache : {std::size_t{0}, std::size_t{1}, std::size_t{2}, OpenOptions{}.statementCache}) {
    SCOPED_TRACE(cache);
    TestDB t(GetParam(), OpenOptions{cache});
    DB& d = *t.db;
    d.ExecScript(ctx, "CREATE TABLE l (n INTEGER); INSERT INTO l (n) VALUES (1); INSERT INTO l (n) VALUES (2)");
    const std::string lock = pg() ? "SELECT pg_advisory_xact_lock($1)" : "SELECT $1";
    RunInTx(ctx, d, [&](Tx& tx) {
      for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(tx.QueryOne(ctx, "SELECT count(*) FROM l WHERE n > $1", {round}).Get<int>(0), std::max(0, 2 - round));
        tx.ExecLater(ctx, lock, {round});
        EXPECT_EQ(tx.QueryOne(ctx, "SELECT max(n) FROM l WHERE n >= $1", {0}).Get<int>(0), 2);
        auto open = tx.Query(ctx, "SELECT n FROM l ORDER BY n", {});
        EXPECT_EQ(open.Next()->Get<int>(0), 1);
        tx.ExecLater(ctx, lock, {round + 10});
        EXPECT_EQ(tx.QueryOne(ctx, "SELECT min(n) FROM l WHERE n >= $1", {0}).Get<int>(0), 1);
        EXPECT_EQ(open.Next()->Get<int>(0), 2);
      }
    });
  }
}

// Writes nobody waits for travel with their transaction's next statement: what follows them
// sees them, their savepoint or transaction undoes them, and a failing one fails the statement it
// travels with and leaves nothing of its transaction. On PostgreSQL they share its exchange.
TEST_P(DBTest, WritesLaterTravelWithTheNextStatement) {
  for (std::size_t cache : {std::size_t{0}, std::size_t{1}, OpenOptions{}.statementCache}) {
    SCOPED_TRACE(cache);
    TestDB t(GetParam(), OpenOptions{cache});
    DB& d = *t.db;
    d.ExecScript(ctx, "CREATE TABLE w (id TEXT PRIMARY KEY, n INTEGER)");
    auto ids = [&] {
      std::string out;
      auto rows = d.Query(ctx, "SELECT id, n FROM w ORDER BY id");
      while (auto r = rows.Next()) out += fmt::format("{}{} ", r->Get<std::string>(0), r->Get<int>(1));
      return out;
    };
    auto insert = [&](Querier& q, const char* id) { return q.Exec(ctx, "INSERT INTO w (id, n) VALUES ($1, 1)", {id}); };
    const char* bump = "UPDATE w SET n = n + 1 WHERE id = $1";

    RunInTx(ctx, d, [&](Tx& tx) {
      Later later(tx);
      EXPECT_EQ(insert(later, "a"), 0);
      tx.ExecLater(ctx, bump, {"a"});
      EXPECT_EQ(tx.QueryOne(ctx, "SELECT n FROM w WHERE id = $1", {"a"}).Get<int>(0), 2);
      EXPECT_EQ(tx.Exec(ctx, bump, {"a"}), 1);
      insert(later, "b");
    });
    EXPECT_EQ(ids(), "a3 b1 ");

    RunInTx(ctx, d, [&](Tx& tx) {
      tx.ExecLater(ctx, "INSERT INTO w (id, n) VALUES ($1, 1)", {"c"});
      auto sp = tx.BeginTx(ctx);
      sp->ExecLater(ctx, "INSERT INTO w (id, n) VALUES ($1, 1)", {"gone"});
      sp->Rollback(ctx);
      auto kept = tx.BeginTx(ctx);
      kept->ExecLater(ctx, bump, {"c"});
      kept->Commit(ctx);
    });
    {
      auto tx = d.BeginTx(ctx);
      tx->ExecLater(ctx, "INSERT INTO w (id, n) VALUES ($1, 1)", {"gone"});
      tx->Rollback(ctx);
    }
    EXPECT_EQ(ids(), "a3 b1 c2 ");

    struct Failing {
      const char* name;
      std::function<void(Tx&)> next;
    } failing[] = {
        {"a statement", [&](Tx& tx) { tx.Exec(ctx, bump, {"b"}); }},
        {"a query", [&](Tx& tx) { tx.QueryOne(ctx, "SELECT n FROM w WHERE id = $1", {"b"}); }},
        {"the commit", [](Tx&) {}},
    };
    for (const auto& f : failing) {
      SCOPED_TRACE(f.name);
      auto text = Catch([&] {
        RunInTx(ctx, d, [&](Tx& tx) {
          tx.ExecLater(ctx, "INSERT INTO w (id, n) VALUES ($1, 1)", {"d"});
          tx.ExecLater(ctx, "INSERT INTO w (id, n) VALUES ($1, 1)", {"a"});  // taken
          tx.ExecLater(ctx, bump, {"c"});
          f.next(tx);
        });
      });
      EXPECT_NE(text, "");
      EXPECT_EQ(ids(), "a3 b1 c2 ");
    }

    // BEGIN, the waiting writes and the statement in one exchange; the last write and COMMIT in another.
    auto write = [&](const char* id) {
      RunInTx(ctx, d, [&](Tx& tx) {
        Later later(tx);
        insert(later, id);
        tx.Exec(ctx, bump, {id});
        tx.ExecLater(ctx, bump, {id});
      });
    };
    write("e");
    auto before = d.Counted();
    write("f");
    auto after = d.Counted();
    EXPECT_EQ(ids(), "a3 b1 c2 e3 f3 ");
    if (pg() && cache >= 16) {
      EXPECT_EQ(after.statements - before.statements, 5u);
      EXPECT_EQ(after.roundTrips - before.roundTrips, 2u);
      EXPECT_EQ(after.prepares, before.prepares);
    }

    // Rows inserted one after another by the same statement go as one statement of many rows
    // (their parameters numbered on past $9); a row that reads its own table still sees the one
    // before it, and rows of another statement in between keep their order.
    d.ExecScript(ctx, "CREATE TABLE j (id TEXT PRIMARY KEY, a TEXT, b INTEGER)");
    const char* row = "INSERT INTO j (id, a, b) VALUES ($1, $2, COALESCE((SELECT n FROM w WHERE id = $3), 0))";
    const char* counted = "INSERT INTO j (id, a, b) VALUES ($1, $2, (SELECT COUNT(*) FROM j))";
    before = d.Counted();
    RunInTx(ctx, d, [&](Tx& tx) {
      Later later(tx);
      for (int i = 0; i < 6; ++i) later.Exec(ctx, row, {fmt::format("r{}", i), "x", i % 2 ? "a" : "c"});
      insert(later, "g");
      later.Exec(ctx, row, {"r6", "y", "b"});
      for (int i = 0; i < 3; ++i) later.Exec(ctx, counted, {fmt::format("s{}", i), "z"});
    });
    after = d.Counted();
    std::string got;
    auto rows = d.Query(ctx, "SELECT id, a, b FROM j ORDER BY id");
    while (auto r = rows.Next()) got += fmt::format("{}{}{} ", r->Get<std::string>(0), r->Get<std::string>(1), r->Get<int>(2));
    EXPECT_EQ(got, "r0x2 r1x3 r2x2 r3x3 r4x2 r5x3 r6y1 s0z7 s1z8 s2z9 ");
    EXPECT_EQ(ids(), "a3 b1 c2 e3 f3 g1 ");
    // BEGIN, the six rows, g, r6, the three counting rows one by one, COMMIT.
    if (pg()) {
      EXPECT_EQ(after.statements - before.statements, 8u);
    }
  }
}

// A migration that changes a table's columns leaves statements prepared on its rows unusable
// until they are prepared again: outside a transaction the statement runs again, inside one the
// transaction starts again.
TEST_P(DBTest, AStatementPreparedBeforeAMigrationRunsAfterIt) {
  db().ExecScript(ctx, "CREATE TABLE g (a INTEGER); INSERT INTO g (a) VALUES (1)");
  auto columns = [&](Querier& q) {
    auto rows = q.Query(ctx, "SELECT * FROM g");
    auto n = rows.Columns().size();
    rows.Next();
    return n;
  };
  EXPECT_EQ(columns(db()), 1u);
  db().ExecScript(ctx, "ALTER TABLE g ADD COLUMN b INTEGER");
  EXPECT_EQ(columns(db()), 2u);
  db().ExecScript(ctx, "ALTER TABLE g ADD COLUMN c INTEGER");
  int runs = 0;
  RunInTx(ctx, db(), [&](Tx& tx) {
    ++runs;
    tx.Exec(ctx, "UPDATE g SET a = a + 1");
    EXPECT_EQ(columns(tx), 3u);
  });
  EXPECT_EQ(db().QueryOne(ctx, "SELECT a FROM g").Get<int>(0), 2) << "the first run was not undone";
  EXPECT_LE(runs, 2);
  // A statement that fails on its own is not run twice.
  db().ExecScript(ctx, "CREATE TABLE h (id TEXT PRIMARY KEY)");
  runs = 0;
  Catch([&] {
    RunInTx(ctx, db(), [&](Tx& tx) {
      ++runs;
      tx.Exec(ctx, "INSERT INTO h (id) VALUES ($1), ($1)", {"x"});
    });
  });
  EXPECT_EQ(runs, 1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, DBTest, ::testing::ValuesIn(TestDialects()));

// The single-writer gate of SQLite.
class GateTest : public ::testing::Test {
 protected:
  TestDB t_{"sqlite"};
  DB& db() { return *t_.db; }
  Context ctx = Context::Background();
};

TEST_F(GateTest, WritersNeverOverlap) {
  db().ExecScript(ctx, "CREATE TABLE g (n INTEGER)");
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        RunInTx(ctx, db(), [&](Tx& tx) {
          int now = ++inside;
          most = std::max(most.load(), now);
          tx.Exec(ctx, "INSERT INTO g (n) VALUES ($1)", {i * 10 + k});
          std::this_thread::yield();
          --inside;
        });
        db().Exec(ctx, "UPDATE g SET n = n WHERE n = $1", {i});
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(db().QueryOne(ctx, "SELECT count(*) FROM g").Get<int>(0), 30);
}

TEST_F(GateTest, ReadersGoOnAndACancelledWaiterLeaves) {
  db().ExecScript(ctx, "CREATE TABLE g (n INTEGER); INSERT INTO g (n) VALUES (1)");
  auto writer = db().BeginTx(ctx);
  writer->Exec(ctx, "INSERT INTO g (n) VALUES (2)");
  // Readers are not held up by the writer (and see only committed rows).
  EXPECT_EQ(db().QueryOne(ctx, "SELECT count(*) FROM g").Get<int>(0), 1);
  // A waiting writer whose context ends gives up with its context's error.
  auto [wctx, cancel] = WithTimeout(ctx, 50ms);
  std::exception_ptr e;
  Catch([&] { RunInTx(wctx, db(), [](Tx&) {}); }, &e);
  EXPECT_TRUE(errors::Is(e, ErrDeadlineExceeded));
  Catch([&] { db().Exec(wctx, "INSERT INTO g (n) VALUES (3)"); }, &e);
  EXPECT_TRUE(errors::Is(e, ErrDeadlineExceeded));
  // A query that writes (RETURNING) waits for the gate too; a plain SELECT does not.
  Catch([&] { db().Query(wctx, "INSERT INTO g (n) VALUES (4) RETURNING n"); }, &e);
  EXPECT_TRUE(errors::Is(e, ErrDeadlineExceeded));
  writer->Commit(ctx);
  // The gate is free again: the cancelled waiters did not keep it.
  RunInTx(ctx, db(), [&](Tx& tx) { tx.Exec(ctx, "INSERT INTO g (n) VALUES (5)"); });
  {
    auto rows = db().Query(ctx, "INSERT INTO g (n) VALUES (6) RETURNING n");
    EXPECT_EQ(rows.Next()->Get<int>(0), 6);
    auto [qctx, qcancel] = WithTimeout(ctx, 30ms);
    Catch([&] { RunInTx(qctx, db(), [](Tx&) {}); }, &e);
    EXPECT_TRUE(errors::Is(e, ErrDeadlineExceeded)) << "the RETURNING rows hold the gate";
  }
  EXPECT_EQ(db().QueryOne(ctx, "SELECT group_concat(n) FROM (SELECT n FROM g ORDER BY n)").Get<std::string>(0),
            "1,2,5,6");
}

// Every write runs on one kept connection, whose page cache no other connection's write discards;
// one left inside a transaction is not kept, and reads go on elsewhere.
TEST_F(GateTest, WritesKeepOneConnection) {
  db().ExecScript(ctx, "CREATE TEMP TABLE writer_mark (n INTEGER)");  // visible on its own connection only
  db().Exec(ctx, "INSERT INTO writer_mark (n) VALUES (1)");
  RunInTx(ctx, db(), [&](Tx& tx) { tx.Exec(ctx, "INSERT INTO writer_mark (n) VALUES (2)"); });
  db().WithConnection(ctx, true, [&](Querier& q) { q.Exec(ctx, "INSERT INTO writer_mark (n) VALUES (3)"); });
  EXPECT_EQ(db().Query(ctx, "INSERT INTO writer_mark (n) VALUES (4) RETURNING n").Next()->Get<int>(0), 4);
  std::exception_ptr e;
  Catch([&] { db().QueryOne(ctx, "SELECT count(*) FROM writer_mark"); }, &e);
  EXPECT_TRUE(e) << "a read ran on the writer's connection";
  db().WithConnection(ctx, true, [&](Querier& q) {
    EXPECT_EQ(q.QueryOne(ctx, "SELECT group_concat(n) FROM writer_mark").Get<std::string>(0), "1,2,3,4");
    q.Exec(ctx, "BEGIN");  // left open: the connection cannot be kept
  });
  Catch([&] { db().Exec(ctx, "INSERT INTO writer_mark (n) VALUES (5)"); }, &e);
  EXPECT_TRUE(e) << "a fresh writer has no such table";
  db().ExecScript(ctx, "CREATE TABLE after_reopen (n INTEGER)");
  RunInTx(ctx, db(), [&](Tx& tx) { tx.Exec(ctx, "INSERT INTO after_reopen (n) VALUES (1)"); });
  EXPECT_EQ(db().QueryOne(ctx, "SELECT count(*) FROM after_reopen").Get<int>(0), 1);
}

// Single writes that wait for the writer together share one commit, and each still gets its own
// outcome: a statement that fails undoes only itself; one that loses the whole transaction makes
// the others run again on their own; what cannot run inside a transaction runs alone.
TEST_F(GateTest, WaitingSingleWritesShareACommit) {
  for (const bool lose : {false, true}) {
    SCOPED_TRACE(lose ? "one loses the transaction" : "plain");
    db().ExecScript(ctx,
                    "DROP TABLE IF EXISTS j; DROP TABLE IF EXISTS j2;"
                    "CREATE TABLE j (k INTEGER PRIMARY KEY, v TEXT NOT NULL); INSERT INTO j VALUES (1, 'taken');"
                    "CREATE TRIGGER j_lost BEFORE INSERT ON j WHEN NEW.v = 'lost' BEGIN SELECT RAISE(ROLLBACK, 'lost'); END;");
    struct Case {
      std::string sql;
      Args args;
      bool fails;
    };
    const std::string insert = "INSERT INTO j (k, v) VALUES ($1, $2)";
    std::vector<Case> cases = {
        {insert, {2, "a"}, false},
        {insert, {1, "again"}, true},  // the key is taken
        {"  update j SET v = $2 WHERE k = $1", {1, "updated"}, false},
        {"CREATE TABLE j2 (k INTEGER)", {}, false},
        {insert, {3, lose ? "lost" : "b"}, lose},
        {"DELETE FROM j WHERE k = $1", {2}, false},
        {insert, {4, "c"}, false},
    };
    auto held = db().BeginTx(ctx);
    const auto before = internal::WriterGateUse(db());
    std::vector<std::exception_ptr> errs(cases.size());
    std::vector<std::int64_t> changed(cases.size(), -1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          changed[i] = db().Exec(ctx, cases[i].sql, cases[i].args);
        } catch (...) {
          errs[i] = std::current_exception();
        }
      });
      while (internal::WriterGateWaiting(db()) != i + 1) std::this_thread::yield();
    }
    held->Commit(ctx);
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(errs[i] != nullptr, cases[i].fails) << cases[i].sql;
      if (!cases[i].fails) {
        EXPECT_EQ(changed[i], cases[i].sql.starts_with("CREATE") ? 0 : 1) << cases[i].sql;
      }
    }
    EXPECT_EQ(db().QueryOne(ctx, "SELECT group_concat(k || v) FROM (SELECT k, v FROM j ORDER BY k)").Get<std::string>(0),
              lose ? "1updated,4c" : "1updated,3b,4c");
    EXPECT_EQ(db().QueryOne(ctx, "SELECT count(*) FROM j2").Get<int>(0), 0);
    // The first waiter ran every joinable write; the table came on its own.
    if (!lose) {
      EXPECT_EQ(internal::WriterGateUse(db()).takes - before.takes, 2u);
    }
  }
}

// Transactions waiting for the writer with a shareable body run inside the holder's transaction,
// each on a savepoint, and commit with it: a body that fails undoes only its own rows, a plain
// transaction waits its turn, and a member that loses the whole transaction makes everyone run
// again on their own.
TEST_F(GateTest, WaitingSharedTransactionsShareACommit) {
  auto options = TestDB::TestOptions();
  options.sharedCommitFor = std::chrono::hours(1);  // every waiter joins, however slow the build
  TestDB t{"sqlite", options};
  DB& db = *t.db;
  for (const bool lose : {false, true}) {
    SCOPED_TRACE(lose ? "one loses the transaction" : "plain");
    db.ExecScript(ctx,
                    "DROP TABLE IF EXISTS s;"
                    "CREATE TABLE s (k INTEGER PRIMARY KEY, v TEXT NOT NULL);"
                    "CREATE TRIGGER s_lost BEFORE INSERT ON s WHEN NEW.v = 'lost' BEGIN SELECT RAISE(ROLLBACK, 'lost'); END;");
    const std::string insert = "INSERT INTO s (k, v) VALUES ($1, $2)";
    std::thread::id leader_thread;
    std::vector<std::thread::id> ran_on(4);
    auto body = [&](int k, const char* v, bool fails, int member) {
      return [&, k, v, fails, member](Tx& tx) {
        ran_on[member] = std::this_thread::get_id();
        tx.Exec(ctx, insert, {k, v});
        if (fails) throw errors::Error("refused");
      };
    };
    struct Member {
      std::function<void()> run;
      bool fails;
    };
    std::vector<Member> members = {
        {[&] { RunInSharedTx(ctx, db, body(1, "a", false, 0)); }, false},
        {[&] { RunInSharedTx(ctx, db, body(2, "b", true, 1)); }, true},
        {[&] { db.Exec(ctx, insert, {3, "c"}); }, false},
        {[&] { RunInTx(ctx, db, [&](Tx& tx) { tx.Exec(ctx, insert, {4, "d"}); }); }, false},  // not shareable
        {[&] { RunInSharedTx(ctx, db, body(5, lose ? "lost" : "e", lose, 2)); }, lose},
        {[&] { RunInSharedTx(ctx, db, body(6, "f", false, 3)); }, false},
    };
    const auto before = internal::WriterGateUse(db);
    std::atomic<bool> queued{false};
    bool first = true;
    std::string leader_error;
    std::thread leader([&] {
      leader_error = Catch([&] {
        RunInSharedTx(ctx, db, [&](Tx& tx) {
          leader_thread = std::this_thread::get_id();
          tx.Exec(ctx, insert, {0, "leader"});
          if (std::exchange(first, false)) {
            while (!queued) std::this_thread::yield();
          }
        });
      });
    });
    while (internal::WriterGateUse(db).takes == before.takes) std::this_thread::yield();
    std::vector<std::exception_ptr> errs(members.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < members.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          members[i].run();
        } catch (...) {
          errs[i] = std::current_exception();
        }
      });
      while (internal::WriterGateWaiting(db) != i + 1) std::this_thread::yield();
    }
    queued = true;
    leader.join();
    for (auto& t : threads) t.join();
    EXPECT_EQ(leader_error, "");
    for (std::size_t i = 0; i < members.size(); ++i) EXPECT_EQ(errs[i] != nullptr, members[i].fails) << i;
    EXPECT_EQ(db.QueryOne(ctx, "SELECT group_concat(k || v) FROM (SELECT k, v FROM s ORDER BY k)").Get<std::string>(0),
              lose ? "0leader,1a,3c,4d,6f" : "0leader,1a,3c,4d,5e,6f");
    // The shared bodies ran on the holder's thread; besides it only the plain transaction took the
    // gate. (Once the transaction is lost, those still waiting take it in turn.)
    if (!lose) {
      for (auto id : ran_on) EXPECT_EQ(id, leader_thread);
      EXPECT_EQ(internal::WriterGateUse(db).takes - before.takes, 2u);
    }
  }
}

TEST(StoreSQLite, TheLibraryLocksAreSound) {
  TestDB t{"sqlite"};  // the library is configured and started by the first open
  sqlite3_mutex* fast = sqlite3_mutex_alloc(SQLITE_MUTEX_FAST);
  sqlite3_mutex* recursive = sqlite3_mutex_alloc(SQLITE_MUTEX_RECURSIVE);
  ASSERT_NE(fast, nullptr);
  ASSERT_NE(recursive, nullptr);
  sqlite3_mutex* other = sqlite3_mutex_alloc(SQLITE_MUTEX_FAST);
  EXPECT_NE(other, fast);
  sqlite3_mutex_free(other);
  EXPECT_EQ(sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_VFS1), sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_VFS1));
  EXPECT_NE(sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_VFS1), sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_MAIN));

  sqlite3_mutex_enter(fast);
  sqlite3_mutex_enter(recursive);
  EXPECT_EQ(sqlite3_mutex_try(recursive), SQLITE_OK);  // the holder enters again
  std::thread([&] {
    EXPECT_EQ(sqlite3_mutex_try(fast), SQLITE_BUSY);
    EXPECT_EQ(sqlite3_mutex_try(recursive), SQLITE_BUSY);
  }).join();
  sqlite3_mutex_leave(recursive);
  sqlite3_mutex_leave(recursive);
  sqlite3_mutex_leave(fast);
  std::thread([&] {
    EXPECT_EQ(sqlite3_mutex_try(fast), SQLITE_OK);
    sqlite3_mutex_leave(fast);
  }).join();
  sqlite3_mutex_free(fast);
  sqlite3_mutex_free(recursive);

  // Many connections reading and one writing at once, through those locks.
  Context ctx = Context::Background();
  t.db->Exec(ctx, "CREATE TABLE n (v INTEGER)");
  std::atomic<bool> failed{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      try {
        for (int k = 0; k < 200; ++k) t.db->QueryRow(ctx, "SELECT count(*) FROM n");
      } catch (...) {
        failed = true;
      }
    });
  }
  for (int k = 0; k < 50; ++k) t.db->Exec(ctx, "INSERT INTO n (v) VALUES ($1)", {k});
  for (auto& r : readers) r.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(t.db->QueryOne(ctx, "SELECT count(*) FROM n").Get<std::int64_t>(0), 50);
}

TEST(StoreQueries, ReturningIsFoundAsAWordInAnyCase) {
  struct Case {
    std::string_view sql;
    bool want;
  };
  for (const auto& [sql, want] : std::initializer_list<Case>{
           {"INSERT INTO g (n) VALUES (1) RETURNING n", true},
           {"update g set n = 2\nreturning *", true},
           {"RETURNING", true},
           {"SELECT areturning, returning FROM g", true},
           {"DELETE FROM g RETURNINg(n)", true},
           {"SELECT returning_count, n_returning FROM g", false},
           {"SELECT n FROM g WHERE note = 'returnin'", false},
           {"SELECT 1", false},
           {"", false},
       }) {
    EXPECT_EQ(internal::HasReturning(sql), want) << sql;
  }
}

TEST(StoreErrors, SQLiteBusyAndLockedAreBusy) {
  for (int code : {SQLITE_BUSY, SQLITE_LOCKED, SQLITE_BUSY_SNAPSHOT}) {
    auto e = std::make_exception_ptr(errors::Prefix("store: x", std::make_exception_ptr(
                                                                   DatabaseError::SQLite(code, "database is locked"))));
    EXPECT_TRUE(errors::Is(e, ErrBusy)) << code;
    EXPECT_FALSE(errors::Is(e, ErrConflict));
  }
  EXPECT_FALSE(errors::Is(DatabaseError::SQLite(SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: t.x"), ErrBusy));
  EXPECT_TRUE(IsUniqueViolation(std::make_exception_ptr(errors::Error("UNIQUE constraint failed: t.x"))));
  EXPECT_FALSE(IsUniqueViolation(std::exception_ptr()));
  EXPECT_FALSE(IsUniqueViolation(std::make_exception_ptr(
      DatabaseError::Postgres("ERROR: fk", {{'C', "23503"}}))));
}

// What the database refuses through no fault of the request is unavailable, with its cause;
// what the request or a concurrent one caused is not.
TEST(StoreErrors, WhatTheDatabaseRefusesThroughNoFaultOfTheRequestIsUnavailable) {
  using U = Unavailability;
  struct Case {
    DatabaseError err;
    std::optional<Unavailability> cause;
  };
  const std::vector<Case> cases = {
      {DatabaseError::SQLite(SQLITE_FULL, "database or disk is full"), U::kDiskFull},
      {DatabaseError::SQLite(SQLITE_CANTOPEN, "unable to open database file"), U::kAway},
      {DatabaseError::SQLite(SQLITE_IOERR_READ, "disk I/O error"), U::kIOError},
      {DatabaseError::SQLite(SQLITE_IOERR_FSYNC, "disk I/O error"), U::kIOError},
      {DatabaseError::SQLite(SQLITE_READONLY, "attempt to write a readonly database"), U::kReadOnly},
      {DatabaseError::SQLite(SQLITE_READONLY_DBMOVED, "attempt to write a readonly database"), U::kReadOnly},
      {DatabaseError::SQLite(SQLITE_BUSY, "database is locked"), std::nullopt},
      {DatabaseError::SQLite(SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: t.x"), std::nullopt},
      {DatabaseError::SQLite(SQLITE_CORRUPT, "database disk image is malformed"), std::nullopt},
      {DatabaseError::Postgres("server closed the connection unexpectedly", {{'C', "08006"}}), U::kAway},
      {DatabaseError::Postgres("could not connect", {{'C', "08001"}}), U::kAway},
      {DatabaseError::Postgres("FATAL: terminating connection due to administrator command", {{'C', "57P01"}}), U::kAway},
      {DatabaseError::Postgres("FATAL: terminating connection due to crash of another server process", {{'C', "57P02"}}),
       U::kAway},
      {DatabaseError::Postgres("FATAL: the database system is starting up", {{'C', "57P03"}}), U::kAway},
      {DatabaseError::Postgres("FATAL: remaining connection slots are reserved", {{'C', "53300"}}), U::kOutOfConnections},
      {DatabaseError::Postgres("ERROR: could not extend file: No space left on device", {{'C', "53100"}}), U::kDiskFull},
      {DatabaseError::Postgres("ERROR: cannot execute INSERT in a read-only transaction", {{'C', "25006"}}), U::kReadOnly},
      {DatabaseError::Postgres("ERROR: canceling statement due to statement timeout", {{'C', "57014"}}), U::kTimedOut},
      {DatabaseError::Postgres("ERROR: could not read block 0: I/O error", {{'C', "58030"}}), U::kIOError},
      {DatabaseError::Postgres("ERROR: could not open file", {{'C', "58P01"}}), U::kIOError},
      {DatabaseError::Postgres("ERROR: canceling statement due to lock timeout", {{'C', "55P03"}}), std::nullopt},
      {DatabaseError::Postgres("ERROR: could not serialize access", {{'C', "40001"}}), std::nullopt},
      {DatabaseError::Postgres("ERROR: duplicate key", {{'C', "23505"}}), std::nullopt},
      {DatabaseError::Postgres("ERROR: value too long", {{'C', "22001"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto wrapped = std::make_exception_ptr(errors::Prefix("store: get booking", std::make_exception_ptr(c.err)));
    EXPECT_EQ(IsUnavailable(wrapped), c.cause.has_value()) << c.err.what();
    EXPECT_FALSE(errors::Is(wrapped, ErrConflict)) << c.err.what();
    try {
      std::rethrow_exception(wrapped);
    } catch (const std::exception& e) {
      EXPECT_EQ(UnavailabilityOf(e), c.cause) << c.err.what();
    }
  }
  EXPECT_FALSE(IsUnavailable(std::exception_ptr()));
  // A connection refused comes in words; its slots taken is told apart from the server away.
  const errors::Error refused("store: open postgres: connection refused", {std::make_exception_ptr(ErrUnavailable)});
  const errors::Error full("store: open postgres: FATAL:  sorry, too many clients already",
                           {std::make_exception_ptr(ErrUnavailable)});
  EXPECT_EQ(UnavailabilityOf(refused), U::kAway);
  EXPECT_EQ(UnavailabilityOf(full), U::kOutOfConnections);
  EXPECT_EQ(UnavailabilityOf(errors::Error("store: conflict")), std::nullopt);
}

// Each cause is told once an episode, however many failures and of how many causes; the database
// away has passed at the first connection opened, any other once its failures have stopped for the
// quiet time and a statement of the kind it failed passes.
TEST(StoreOutage, EachCauseIsToldOnceAnEpisodeAndPassesOnItsOwnSign) {
  using P = internal::Outage::Passed;
  struct Case {
    std::string name;
    DatabaseError err;
    std::string cause;
    P not_enough;  // a success that does not show it passed
    P shows;       // one that does, past the quiet time
  };
  const std::vector<Case> cases = {
      {"read-only", DatabaseError::Postgres("ERROR: read-only", {{'C', "25006"}}), "read-only", P::kAnswered, P::kWrote},
      {"disk full", DatabaseError::SQLite(SQLITE_FULL, "database or disk is full"), "disk full", P::kAnswered, P::kWrote},
      {"I/O error", DatabaseError::SQLite(SQLITE_IOERR_WRITE, "disk I/O error"), "I/O error", P::kOpened, P::kWrote},
      {"time-out", DatabaseError::Postgres("ERROR: timeout", {{'C', "57014"}}), "statement timeout", P::kAnswered,
       P::kAnswered},
      {"no slots", DatabaseError::Postgres("FATAL: too many", {{'C', "53300"}}), "out of connections", P::kOpened,
       P::kOpened},
  };
  const auto away = DatabaseError::Postgres("server closed the connection unexpectedly", {{'C', "08006"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<MemorySink>();
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    internal::Outage outage(Logger(sink, LogLevel::Debug), [&] { return now; });
    auto told = [&](std::string_view message, const std::string& cause) {
      std::size_t n = 0;
      for (const auto& r : sink->Records()) {
        if (r.message != message) continue;
        for (const auto& f : r.fields) n += f.key == "cause" && std::get<std::string>(f.value) == cause;
      }
      return n;
    };
    for (int i = 0; i < 3; ++i) outage.Down(c.err);
    outage.Down(away);
    outage.Down(errors::Error("store: something else"));
    EXPECT_EQ(told("database unavailable", c.cause), 1u);
    EXPECT_EQ(told("database unavailable", "away"), 1u);
    EXPECT_EQ(sink->Records().size(), 2u);
    // Another statement the cause lets through, within the quiet time or not, does not end it.
    outage.Up(c.not_enough);
    EXPECT_EQ(told("database answers again", "away"), c.not_enough == P::kOpened ? 1u : 0u);
    now += internal::Outage::kQuiet;
    if (c.not_enough != c.shows) outage.Up(c.not_enough);
    // A statement that passes while its failures still come does not end it either.
    outage.Down(c.err);
    now += internal::Outage::kQuiet - 1ms;
    outage.Up(c.shows);
    EXPECT_EQ(told("database answers again", c.cause), 0u);
    outage.Up(P::kOpened);
    EXPECT_EQ(told("database answers again", "away"), 1u);
    now += 1ms;
    outage.Up(c.shows);
    outage.Up(c.shows);
    EXPECT_EQ(told("database answers again", c.cause), 1u);
    EXPECT_FALSE(outage.Any());
    // The next failure begins another episode.
    outage.Down(c.err);
    EXPECT_EQ(told("database unavailable", c.cause), 2u);
  }
}

// A write past the file's room fails as unavailable, which its handle logs once an episode; the
// reads and the transactions that change nothing go on meanwhile.
TEST(StoreSQLite, AFullDatabaseIsUnavailableAndLoggedOncePerEpisode) {
  auto sink = std::make_shared<MemorySink>();
  auto ctx = WithLogger(Context::Background(), std::make_shared<Logger>(sink, LogLevel::Debug));
  auto db = Open(ctx, "", "", true);
  db->ExecScript(ctx, "CREATE TABLE t (b BLOB NOT NULL)");
  const auto pages = db->QueryOne(ctx, "PRAGMA page_count").Get<std::int64_t>(0);
  // Writes go through the one writer connection, whose limit this is.
  db->ExecScript(ctx, "PRAGMA max_page_count = " + std::to_string(pages + 2));
  auto count = [&](LogLevel level, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : sink->Records()) n += r.level == level && r.message.starts_with(prefix);
    return n;
  };
  auto insert = [&] {
    std::exception_ptr err;
    Catch([&] { db->Exec(ctx, "INSERT INTO t (b) VALUES (zeroblob(200000))"); }, &err);
    if (err) Catch([&] { std::rethrow_exception(WrapWrite("add blob", err)); }, &err);
    return err;
  };
  // Between the failures, transactions that change nothing commit, as a job's claim that finds
  // nothing does every second: no sign that the disk has room again.
  auto change_nothing = [&] { RunInTx(ctx, *db, [&](Tx& tx) { tx.Exec(ctx, "DELETE FROM t WHERE 0", {}); }); };
  for (int i = 0; i < 3; ++i) {
    auto err = insert();
    ASSERT_TRUE(err);
    EXPECT_TRUE(IsUnavailable(err)) << errors::Text(err);
    EXPECT_NE(errors::Text(err).find("database or disk is full"), std::string::npos);
    change_nothing();
  }
  EXPECT_EQ(db->QueryOne(ctx, "SELECT count(*) FROM t").Get<std::int64_t>(0), 0);
  EXPECT_EQ(count(LogLevel::Warn, "database unavailable"), 1u);
  EXPECT_EQ(count(LogLevel::Info, "database answers again"), 0u);

  db->ExecScript(ctx, "PRAGMA max_page_count = 1000000");
  EXPECT_FALSE(insert());
  std::this_thread::sleep_for(internal::Outage::kQuiet);
  // A transaction's commit of what it changed ends the episode as a single write does.
  change_nothing();
  EXPECT_EQ(count(LogLevel::Info, "database answers again"), 0u);
  RunInTx(ctx, *db, [&](Tx& tx) { tx.Exec(ctx, "INSERT INTO t (b) VALUES (x'00')", {}); });
  EXPECT_EQ(count(LogLevel::Info, "database answers again"), 1u);
  EXPECT_FALSE(insert());
  EXPECT_EQ(count(LogLevel::Info, "database answers again"), 1u);

  db->ExecScript(ctx, "PRAGMA max_page_count = " +
                          std::to_string(db->QueryOne(ctx, "PRAGMA page_count").Get<std::int64_t>(0) + 2));
  EXPECT_TRUE(IsUnavailable(insert()));
  EXPECT_EQ(count(LogLevel::Warn, "database unavailable"), 2u);
}

TEST(Cursors, RoundTripAndTampering) {
  for (const std::string& id : std::vector<std::string>{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "x", std::string(61, 'z')}) {
    auto c = EncodeCursor(id);
    EXPECT_EQ(c.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(DecodeCursor(c), id);
  }
  EXPECT_EQ(DecodeCursor(""), "");
  auto good = EncodeCursor("abc");
  std::vector<std::string> bad = {
      "!!!!", good + "=",                         // not the alphabet, padded
      EncodeCursor("") ,                          // "id:" alone is 3 bytes
      EncodeCursor(std::string(62, 'z')),         // 65 bytes
      "aWQ",                                      // "id" only
      "eHg6YWJj",                                 // "xx:abc"
      "aWQ6YWJ",                                  // "id:ab" with a trailing bit set
      "a",
  };
  for (const auto& c : bad) {
    std::exception_ptr e;
    Catch([&] { DecodeCursor(c); }, &e);
    ASSERT_TRUE(e) << c;
    EXPECT_EQ(errors::Text(e), "store: invalid cursor") << c;
  }
  auto page = MakePage(std::vector<std::string>{"a", "b", "c"}, 2, [](const std::string& s) { return s; });
  EXPECT_EQ(page.Items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(DecodeCursor(page.NextCursor), "b");
  EXPECT_EQ(MakePage(std::vector<std::string>{"a"}, 2, [](const std::string& s) { return s; }).NextCursor, "");
}

TEST(Scopes, RefusalAndNewScope) {
  EXPECT_EQ(Catch([] { EstablishmentScope("", "org").MustBeValid(); }), "store: invalid establishment scope");
  EXPECT_EQ(Catch([] { EstablishmentScope("est", "").MustBeValid(); }), "");
  auto s = NewScope({"o1", "", "o2", "o1"}, {"", "e1", "e1"});
  EXPECT_EQ(s.OrganizationIDs, (std::vector<std::string>{"o1", "o2"}));
  EXPECT_EQ(s.EstablishmentIDs, (std::vector<std::string>{"e1"}));
  EXPECT_TRUE(NewScope({""}, {}).Empty());
}

// A write committing on its own commits at its end, after the rows it returns: whoever reads
// only some of them, or none, gets the failure of that commit (here a foreign key checked at the
// commit) and no row is kept; and a write that succeeds is made whole, however little of it is read.
TEST_P(DBTest, AWriteThatReturnsRowsCommitsWholeOrFailsHoweverLittleIsRead) {
  db().ExecScript(ctx, "CREATE TABLE p (id INTEGER PRIMARY KEY)");
  db().ExecScript(ctx, "CREATE TABLE c (id INTEGER PRIMARY KEY, p INTEGER REFERENCES p (id) DEFERRABLE INITIALLY "
                       "DEFERRED)");
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> readers = {
      {"QueryRow", [&](const std::string& sql) { db().QueryRow(ctx, sql); }},
      {"QueryOne", [&](const std::string& sql) { db().QueryOne(ctx, sql); }},
      {"first row", [&](const std::string& sql) { db().Query(ctx, sql).Next(); }},
      {"columns only", [&](const std::string& sql) { db().Query(ctx, sql).Columns(); }},
  };
  for (const auto& [how, read] : readers) {
    SCOPED_TRACE(how);
    std::exception_ptr err;
    Catch([&] { read("INSERT INTO c (id, p) VALUES (1, 7), (2, 7) RETURNING id"); }, &err);
    ASSERT_TRUE(err) << "a commit that failed was taken as made";
    EXPECT_TRUE(IsForeignKeyViolation(err)) << errors::Text(err);
    EXPECT_EQ(db().QueryOne(ctx, "SELECT count(*) FROM c").Get<std::int64_t>(0), 0);
  }
  db().Exec(ctx, "INSERT INTO p (id) VALUES (1)");
  const std::string many = pg() ? "INSERT INTO c (id, p) SELECT g, 1 FROM generate_series(1, 20000) AS g RETURNING id"
                                : "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 20000) "
                                  "INSERT INTO c (id, p) SELECT n, 1 FROM g RETURNING id";
  EXPECT_EQ(db().QueryRow(ctx, many)->Get<std::int64_t>(0), 1);
  EXPECT_EQ(db().QueryOne(ctx, "SELECT count(*) FROM c").Get<std::int64_t>(0), 20000);
}

TEST_P(DBTest, JSONColumns) {
  db().ExecScript(ctx, pg() ? "CREATE TABLE j (id INTEGER, v jsonb)" : "CREATE TABLE j (id INTEGER, v TEXT)");
  db().Exec(ctx, "INSERT INTO j (id, v) VALUES (1, $1), (2, $2), (3, $3)",
            {JSON(), MarshalJSONValue(nlohmann::json{{"a", 1}, {"o", {{"x", 2}}}}), JSON("null")});
  auto read = [&](int id) { return db().QueryOne(ctx, "SELECT v FROM j WHERE id = $1", {id}).Get<JSON>(0); };
  EXPECT_TRUE(read(1).Empty());
  nlohmann::json target = {{"a", 0}, {"b", true}, {"o", {{"x", 0}, {"y", 3}}}};
  read(2).Unmarshal(target);
  EXPECT_EQ(target, (nlohmann::json{{"a", 1}, {"b", true}, {"o", {{"x", 2}, {"y", 3}}}}));
  read(3).Unmarshal(target);  // null leaves the defaults
  read(1).Unmarshal(target);
  EXPECT_EQ(target["a"], 1);
  EXPECT_EQ(Catch([&] { JSON("{").Unmarshal(target); }).rfind("store: unmarshal json: ", 0), 0u);
  EXPECT_EQ(Catch([] { SQLValue<JSON>::FromSQL(Value(5)); }), "store: cannot scan integer into JSON");
  EXPECT_TRUE(MarshalJSONValue(std::optional<int>()).Empty());
}

}  // namespace
}  // namespace velmora::store
