// The pooled handle, transactions and savepoints, shared by both engines.
#include "store/db.h"

#include <array>
#include <filesystem>
#include <shared_mutex>
#include <unordered_map>

#include "core/uuid.h"
#include "store/conn.h"
#include "store/errors.h"
#include "store/flush_wait.h"
#include "store/reference.h"

namespace velmora::store {

namespace internal {

// A writing query outside a transaction: its text holds the word "returning", in any case.
// Every query's text is looked at, so the bytes are compared as ASCII, without the locale, and
// the search skips ahead by the word's last letters (Horspool) rather than trying every byte.
bool HasReturning(std::string_view sql) {
  static constexpr std::string_view kWord = "returning";
  static constexpr std::size_t kLast = kWord.size() - 1;
  static constexpr auto kSkip = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(static_cast<std::uint8_t>(kWord.size()));
    for (std::size_t k = 0; k < kLast; ++k) {
      auto c = static_cast<unsigned char>(kWord[k]);
      t[c] = t[c & ~0x20u] = static_cast<std::uint8_t>(kLast - k);
    }
    return t;
  }();
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::size_t i = 0; i + kWord.size() <= sql.size(); i += kSkip[static_cast<unsigned char>(sql[i + kLast])]) {
    bool match = true;
    for (std::size_t k = kLast + 1; k-- > 0 && match;) match = (sql[i + k] | 0x20) == kWord[k];
    if (match && (i == 0 || !word(sql[i - 1])) && (i + kWord.size() == sql.size() || !word(sql[i + kWord.size()]))) {
      return true;
    }
  }
  return false;
}

}  // namespace internal

namespace {

using internal::Conn;
using internal::Gate;
using internal::HasReturning;
using internal::Pool;

// As many as the server's handler threads, so a read never waits for a connection.
constexpr std::size_t kSQLitePool = 16;
constexpr std::size_t kPostgresPool = 16;

// Rows that keep their connection (and the gate) until they are done.
class OwningRows : public RowSource {
 public:
  OwningRows(Gate::Lease gate, Pool::Lease conn, std::unique_ptr<RowSource> inner)
      : gate_(std::move(gate)), conn_(std::move(conn)), inner_(std::move(inner)) {}
  std::optional<Row> Next() override { return inner_->Next(); }
  const std::vector<std::string>& Columns() const override { return inner_->Columns(); }

 private:
  // Destroyed in reverse: the statement, then the connection, then the gate.
  Gate::Lease gate_;
  Pool::Lease conn_;
  std::unique_ptr<RowSource> inner_;
};

class PooledDB;

class TxImpl : public Tx {
 public:
  // The outermost transaction: owns its connection and the gate.
  TxImpl(PooledDB& db, Gate::Lease gate, Pool::Lease conn)
      : db_(db), gate_(std::move(gate)), lease_(std::move(conn)), conn_(&*lease_) {}
  // A savepoint inside parent.
  TxImpl(PooledDB& db, TxImpl& parent, std::string savepoint)
      : db_(db), conn_(parent.conn_), parent_(&parent), savepoint_(std::move(savepoint)) {}
  ~TxImpl() override {
    if (!done_) {
      try {
        Rollback(Context::Background());
      } catch (...) {  // NOLINT(bugprone-empty-catch): the connection is dropped below
      }
    }
  }

  std::string_view Dialect() const override;
  std::int64_t Exec(const Context& ctx, std::string_view sql, const Args& args) override {
    Usable();
    return conn_->Exec(ctx, sql, args);
  }
  Rows Query(const Context& ctx, std::string_view sql, const Args& args) override {
    Usable();
    return Rows(conn_->Query(ctx, sql, args));
  }
  void ExecScript(const Context& ctx, std::string_view sql) override {
    Usable();
    conn_->ExecScript(ctx, sql);
  }
  void ExecLater(const Context& ctx, std::string_view sql, const Args& args) override {
    Usable();
    conn_->ExecLater(ctx, sql, args);
  }
  DB& Database() override;

  std::unique_ptr<Tx> BeginTx(const Context& ctx) override {
    Usable();
    auto name = fmt::format("velmora_sp_{}", ++Root().savepoints_);
    conn_->Exec(ctx, "SAVEPOINT " + name, {});
    return std::make_unique<TxImpl>(db_, *this, std::move(name));
  }

  void Commit(const Context& ctx) override {
    Usable();
    if (ctx.Done()) {
      auto err = ctx.Err();
      Rollback(ctx);
      std::rethrow_exception(err);
    }
    // PostgreSQL would answer COMMIT of a failed transaction by rolling it back without an
    // error: a body that swallowed a failed statement must not read as committed.
    if (conn_->Failed()) {
      Rollback(ctx);
      throw errors::Error("store: commit: the transaction failed earlier and was rolled back");
    }
    done_ = true;
    // A commit once begun is not interrupted half way.
    auto steady = WithoutCancel(ctx);
    if (parent_ != nullptr) {
      conn_->Exec(steady, "RELEASE SAVEPOINT " + savepoint_, {});
      return;
    }
    try {
      conn_->Exec(steady, "COMMIT", {});
    } catch (...) {
      // A write sent with the commit failed, and the transaction with it: ending it here keeps
      // the connection for the pool.
      if (conn_->Failed()) {
        try {
          conn_->ExecScript(steady, "ROLLBACK");
        } catch (...) {  // NOLINT(bugprone-empty-catch): the connection is dropped below
        }
      }
      End();
      throw;
    }
    End();
  }

  void Rollback(const Context& ctx) override {
    if (done_) return;
    done_ = true;
    // A savepoint sends what waits before it, so all that waits now is undone work.
    conn_->DropLater();
    auto steady = WithoutCancel(ctx);
    if (parent_ != nullptr) {
      conn_->ExecScript(steady, "ROLLBACK TO SAVEPOINT " + savepoint_ + "; RELEASE SAVEPOINT " + savepoint_);
      return;
    }
    try {
      conn_->ExecScript(steady, "ROLLBACK");
    } catch (...) {
      End();
      throw;
    }
    End();
  }

 private:
  void Usable() const {
    if (done_) throw errors::Error("store: the transaction is already committed or rolled back");
  }
  TxImpl& Root() { return parent_ != nullptr ? parent_->Root() : *this; }
  void End() {
    lease_.Release();  // a connection still in a transaction is closed, not reused
    gate_.Release();
  }

  PooledDB& db_;
  Gate::Lease gate_;
  Pool::Lease lease_;
  Conn* conn_;
  TxImpl* parent_ = nullptr;
  std::string savepoint_;
  int savepoints_ = 0;
  bool done_ = false;
};

// One connection held for a caller (the migration runner).
class ConnQuerier : public Querier {
 public:
  ConnQuerier(DB& db, Conn& c) : db_(db), c_(c) {}
  std::string_view Dialect() const override { return db_.Dialect(); }
  std::int64_t Exec(const Context& ctx, std::string_view sql, const Args& args) override {
    return c_.Exec(ctx, sql, args);
  }
  Rows Query(const Context& ctx, std::string_view sql, const Args& args) override {
    return Rows(c_.Query(ctx, sql, args));
  }
  void ExecScript(const Context& ctx, std::string_view sql) override { c_.ExecScript(ctx, sql); }
  DB& Database() override { return db_; }

 private:
  DB& db_;
  Conn& c_;
};

class PooledDB : public DB {
 public:
  PooledDB(std::string_view dialect, std::shared_ptr<Pool> pool, std::string tempPath,
           std::shared_ptr<internal::Counters> counters, std::shared_ptr<internal::Checkpointer> checkpointer = nullptr,
           std::chrono::microseconds sharedFor = {})
      : dialect_(dialect),
        pool_(std::move(pool)),
        temp_(std::move(tempPath)),
        counters_(std::move(counters)),
        checkpointer_(std::move(checkpointer)),
        sharedFor_(sharedFor) {}
  ~PooledDB() override { Close(); }

  std::string_view Dialect() const override { return dialect_; }
  bool SQLite() const { return dialect_ == "sqlite"; }

  std::int64_t Exec(const Context& ctx, std::string_view sql, const Args& args) override {
    if (!SQLite()) return Connection(ctx, false)->Exec(ctx, sql, args);
    if (!Joinable(sql)) {
      auto gate = gate_.Take(ctx);
      return Connection(ctx, true)->Exec(ctx, sql, args);
    }
    Gate::Job job{&ctx, sql, &args};
    auto gate = gate_.Take(ctx, job);
    if (!gate) {
      if (job.error) std::rethrow_exception(job.error);
      return job.changes;
    }
    auto c = Connection(ctx, true);
    std::vector<Gate::Job*> jobs;
    jobs.reserve(kJoined + 1);
    jobs.push_back(&job);
    for (auto* j : gate_.Claim(kJoined)) jobs.push_back(j);
    if (jobs.size() == 1) return c->Exec(ctx, sql, args);
    RunJoined(*c, jobs);
    gate_.Served({jobs.begin() + 1, jobs.end()});
    if (job.error) std::rethrow_exception(job.error);
    return job.changes;
  }
  Rows Query(const Context& ctx, std::string_view sql, const Args& args) override {
    const bool write = SQLite() && HasReturning(sql);
    auto gate = write ? gate_.Take(ctx) : Gate::Lease();
    auto c = Connection(ctx, write);
    auto inner = c->Query(ctx, sql, args);
    return Rows(std::make_unique<OwningRows>(std::move(gate), std::move(c), std::move(inner)));
  }
  void ExecScript(const Context& ctx, std::string_view sql) override {
    auto gate = WriteGate(ctx);
    auto c = Connection(ctx, SQLite());
    c->ExecScript(ctx, sql);
  }

  std::unique_ptr<Tx> BeginTx(const Context& ctx) override {
    auto gate = WriteGate(ctx);
    auto c = Connection(ctx, SQLite());
    // PostgreSQL sends BEGIN with the transaction's first statement.
    if (SQLite()) {
      c->Exec(ctx, "BEGIN IMMEDIATE", {});
    } else {
      c->ExecLater(ctx, "BEGIN", {});
    }
    return std::make_unique<TxImpl>(*this, std::move(gate), std::move(c));
  }

  void WithConnection(const Context& ctx, bool write, const std::function<void(Querier&)>& fn) override {
    auto gate = write ? WriteGate(ctx) : Gate::Lease();
    auto c = Connection(ctx, write && SQLite());
    ConnQuerier q(*this, *c);
    fn(q);
  }

  void Ping(const Context& ctx) override {
    auto c = pool_->Acquire(ctx);
    c->Query(ctx, "SELECT 1", {})->Next();
  }

  Traffic Counted() const override {
    return Traffic{counters_->statements.load(std::memory_order_relaxed),
                   counters_->roundTrips.load(std::memory_order_relaxed),
                   counters_->prepares.load(std::memory_order_relaxed)};
  }

  Gate::Use GateUse() const { return gate_.Used(); }
  std::size_t GateWaiting() const { return gate_.Waiting(); }
  internal::Checkpointer* Checkpointer() const { return checkpointer_.get(); }

  void Close() override {
    // Before the pool's connections: the last of them to close still checkpoints the log itself.
    if (checkpointer_) checkpointer_->Stop();
    pool_->Close();
    if (!temp_.empty()) {
      std::error_code ec;
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(temp_ + suffix, ec);
      std::filesystem::remove(std::filesystem::path(temp_).parent_path(), ec);
      temp_.clear();
    }
  }

 private:
  Gate::Lease WriteGate(const Context& ctx) { return SQLite() ? gate_.Take(ctx) : Gate::Lease(); }

  // Single writes waiting for SQLite's writer share one commit: its cost, the log frames of the
  // pages they share, and the gate's hand-overs. A failing statement undoes only itself, as it
  // would alone; should the transaction itself be lost, each runs again on its own.
  static constexpr std::size_t kJoined = 16;
  static bool Joinable(std::string_view sql) {
    const auto start = sql.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return false;
    const auto word = sql.substr(start, 6);
    auto is = [&](std::string_view w) {
      return word.size() >= w.size() && std::equal(w.begin(), w.end(), word.begin(), [](char a, char b) {
               return a == (b >= 'a' && b <= 'z' ? static_cast<char>(b - 'a' + 'A') : b);
             });
    };
    return is("INSERT") || is("UPDATE") || is("DELETE");
  }
  static void RunJoined(Conn& c, const std::vector<Gate::Job*>& jobs) {
    const Context steady = WithoutCancel(*jobs.front()->ctx);
    bool lost = false;
    try {
      c.Exec(steady, "BEGIN IMMEDIATE", {});
      for (auto* j : jobs) {
        lost = !RunStatement(c, steady, *j);
        if (lost) break;
      }
      if (!lost) c.Exec(steady, "COMMIT", {});
    } catch (...) {
      lost = true;
    }
    if (!lost) return;
    try {
      if (!c.Reusable()) c.ExecScript(steady, "ROLLBACK");
    } catch (...) {  // NOLINT(bugprone-empty-catch): each statement below reports its own failure
    }
    for (auto* j : jobs) {
      *j = Gate::Job{j->ctx, j->sql, j->args};
      RunStatement(c, steady, *j);
    }
  }

 public:
  // A transaction whose body may share its commit (SQLite): run by a holder of the gate, or, once
  // it holds the gate itself, run with the single writes and shared bodies waiting behind it, each
  // on a savepoint of its own, in one commit. The commit is what the transactions spare: its log
  // frames for the pages they share, and the gate's hand-overs.
  void RunShared(const Context& ctx, const std::function<void(Tx&)>& fn) {
    Gate::Job job{&ctx, {}, nullptr, &fn};
    auto gate = gate_.Take(ctx, job);
    if (!gate) {
      if (job.error) std::rethrow_exception(job.error);
      return;
    }
    auto lease = Connection(ctx, true);
    Conn& c = *lease;
    c.Exec(ctx, "BEGIN IMMEDIATE", {});
    TxImpl tx(*this, Gate::Lease(), std::move(lease));  // the gate stays with this frame
    fn(tx);
    ctx.Check();  // before others join: past this point the commit is everybody's
    const Context steady = WithoutCancel(ctx);
    std::vector<Gate::Job*> jobs;
    bool lost = false;
    const auto start = std::chrono::steady_clock::now();
    // One at a time, so that none starts after the time is up.
    while (!lost && jobs.size() < kJoined && std::chrono::steady_clock::now() - start < sharedFor_) {
      auto next = gate_.Claim(1, true);
      if (next.empty()) break;
      jobs.push_back(next.front());
      lost = !RunMember(tx, c, steady, *jobs.back());
    }
    std::exception_ptr failed;
    if (!lost) {
      try {
        tx.Commit(steady);
      } catch (...) {
        failed = std::current_exception();
      }
    }
    if (failed) {
      for (auto* j : jobs) j->error = failed;
    } else if (lost) {
      // A member's failure rolled the whole transaction back: each runs again on its own, in turn.
      try {
        tx.Rollback(steady);
      } catch (...) {  // NOLINT(bugprone-empty-catch): nothing is left to roll back
      }
      job = Gate::Job{&ctx, {}, nullptr, &fn};
      RunAlone(job);
      failed = job.error;
      for (auto* j : jobs) {
        *j = Gate::Job{j->ctx, j->sql, j->args, j->body};
        RunAlone(*j);
      }
    }
    gate_.Served(jobs);
    if (failed) std::rethrow_exception(failed);
  }

 private:
  // A claimed job whose caller gave up before its turn never runs, and says so.
  static bool CancelledBeforeItsTurn(Gate::Job& j) {
    if (!j.ctx->Done()) return false;
    j.error = j.ctx->Err();
    return true;
  }

  // One claimed single write inside the transaction on c; false when the transaction was lost
  // with it (the library rolls a transaction back on some errors, an interrupted write among them).
  static bool RunStatement(Conn& c, const Context& steady, Gate::Job& j) {
    return RunGuarded(c, j, [&] { j.changes = c.Exec(steady, j.sql, *j.args); });
  }

  // One claimed job inside the holder's transaction: a single write, or a body on a savepoint of
  // its own.
  static bool RunMember(TxImpl& tx, Conn& c, const Context& steady, Gate::Job& j) {
    if (j.body == nullptr) return RunStatement(c, steady, j);
    return RunGuarded(c, j, [&] {
      auto sp = tx.BeginTx(steady);
      (*j.body)(*sp);
      sp->Commit(*j.ctx);
    });
  }

  // Its own deadline does not interrupt a member half way (a statement's, but for its savepoint),
  // as that could roll back everybody's writes.
  template <class F>
  static bool RunGuarded(Conn& c, Gate::Job& j, F&& run) {
    if (CancelledBeforeItsTurn(j)) return true;
    try {
      run();
    } catch (...) {
      j.error = std::current_exception();
    }
    return !(j.error && c.Reusable());
  }

  // A claimed job on its own, the gate held: its statement, or its body in a transaction.
  void RunAlone(Gate::Job& j) {
    if (CancelledBeforeItsTurn(j)) return;
    try {
      auto lease = Connection(*j.ctx, true);
      if (j.body == nullptr) {
        j.changes = lease->Exec(WithoutCancel(*j.ctx), j.sql, *j.args);
        return;
      }
      lease->Exec(*j.ctx, "BEGIN IMMEDIATE", {});
      TxImpl tx(*this, Gate::Lease(), std::move(lease));
      (*j.body)(tx);
      tx.Commit(*j.ctx);
    } catch (...) {
      j.error = std::current_exception();
    }
  }

  // Under SQLite's writer gate, the kept writer connection: its page cache stays warm, as no other
  // connection writes.
  Pool::Lease Connection(const Context& ctx, bool gated) {
    return gated ? pool_->AcquireWriter(ctx) : pool_->Acquire(ctx);
  }

  std::string dialect_;
  std::shared_ptr<Pool> pool_;
  Gate gate_;
  std::string temp_;
  std::shared_ptr<internal::Counters> counters_;
  std::shared_ptr<internal::Checkpointer> checkpointer_;
  std::chrono::microseconds sharedFor_;

 public:
  const std::shared_ptr<internal::ReferenceStore> references = internal::NewReferenceStore();
};

std::string_view TxImpl::Dialect() const { return db_.Dialect(); }

}  // namespace

// PooledDB is the only handle there is.
internal::ReferenceStore& internal::ReferencesOf(DB& db) { return *static_cast<PooledDB&>(db).references; }
internal::Gate::Use internal::WriterGateUse(const DB& db) { return static_cast<const PooledDB&>(db).GateUse(); }
std::size_t internal::WriterGateWaiting(const DB& db) { return static_cast<const PooledDB&>(db).GateWaiting(); }
internal::Checkpointer* internal::CheckpointerOf(DB& db) { return static_cast<PooledDB&>(db).Checkpointer(); }

namespace {
DB& TxImpl::Database() { return db_; }

// A private database for tests: a fresh file on the memory-backed file system when there is
// one, with the same settings as a real file (so readers go on beside a writer, as in WAL).
std::string TempDatabasePath() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                   ? std::filesystem::path("/dev/shm")
                                   : std::filesystem::temp_directory_path();
  auto dir = base / ("velmora-db-" + NewUUIDv7());
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  return (dir / "memory.db").string();
}

}  // namespace

struct DB::Known {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  static constexpr std::size_t kCap = 50'000;
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, Organization, Hash, std::equal_to<>> organizations;
};

DB::DB() : known_(std::make_unique<Known>()) {}
DB::~DB() = default;

std::optional<DB::Organization> DB::KnownOrganization(std::string_view establishmentID) const {
  std::shared_lock lock(known_->mu);
  auto it = known_->organizations.find(establishmentID);
  if (it == known_->organizations.end()) return std::nullopt;
  return it->second;
}

void DB::RememberOrganization(std::string_view establishmentID, Organization o) {
  std::unique_lock lock(known_->mu);
  if (known_->organizations.size() < Known::kCap) known_->organizations.try_emplace(std::string(establishmentID), std::move(o));
}

namespace {
struct NoFlushWait {};
}  // namespace

Context WithoutFlushWait(const Context& ctx) {
  return SkipsFlushWait(ctx) ? ctx : WithValue(ctx, std::make_shared<NoFlushWait>());
}

bool SkipsFlushWait(const Context& ctx) { return ctx.Value<NoFlushWait>() != nullptr; }

void RunWithoutFlushWait(const Context& ctx, Querier& q, const std::function<void(Querier&)>& fn) {
  if (!q.IsPostgres() || q.AsTx() != nullptr) {
    fn(q);
    return;
  }
  RunInTx(WithoutFlushWait(ctx), q, [&](Tx& tx) { fn(tx); });
}

std::unique_ptr<DB> Open(const Context& ctx, std::string_view postgresURL, std::string_view sqlitePath,
                         bool inMemory, const OpenOptions& options) {
  internal::ConnSettings settings{options.statementCache, std::make_shared<internal::Counters>()};
  settings.outage = std::make_shared<internal::Outage>(ctx.Log());
  if (!postgresURL.empty()) {
    std::string url(postgresURL);
    auto pool = std::make_shared<Pool>(
        options.postgresPool > 0 ? options.postgresPool : kPostgresPool, [url, settings](const Context& c) { return internal::OpenPostgres(c, url, settings); });
    auto db = std::make_unique<PooledDB>("postgres", pool, "", settings.counters);
    db->Ping(ctx);
    return db;
  }
  std::string path = inMemory ? TempDatabasePath() : std::string(sqlitePath);
  if (path.empty()) throw errors::Error("store: open: no database given");
  settings.checkpointer = internal::NewCheckpointer(path);
  auto pool = std::make_shared<Pool>(
      kSQLitePool, [path, settings](const Context& c) { return internal::OpenSQLite(c, path, true, settings); });
  auto db = std::make_unique<PooledDB>("sqlite", pool, inMemory ? path : "", settings.counters, settings.checkpointer,
                                       options.sharedCommitFor);
  db->Ping(ctx);  // the first connection puts the file in WAL mode
  settings.checkpointer->Start(ctx);
  return db;
}

namespace {
std::exception_ptr Classified(std::exception_ptr e) {
  if (!IsConcurrentAbort(e)) return e;
  return std::make_exception_ptr(errors::Error(
      "store: conflict: store: busy: transaction aborted by a concurrent one: " + errors::Text(e),
      {std::make_exception_ptr(ErrConflict), std::make_exception_ptr(ErrBusy), e}));
}
}  // namespace

void RunInSharedTx(const Context& ctx, Querier& q, const std::function<void(Tx&)>& fn) {
  auto& db = static_cast<PooledDB&>(q.Database());
  if (q.AsTx() != nullptr || !db.SQLite()) return RunInTx(ctx, q, fn);
  try {
    db.RunShared(ctx, fn);
  } catch (...) {
    std::rethrow_exception(Classified(std::current_exception()));
  }
}

void RunInTx(const Context& ctx, Querier& q, const std::function<void(Tx&)>& fn) {
  // A statement the server refused as prepared before a migration has aborted the transaction
  // and is prepared afresh: the outermost transaction starts again, once.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Tx> tx = q.AsTx() != nullptr ? q.AsTx()->BeginTx(ctx) : q.Database().BeginTx(ctx);
    try {
      if (q.AsTx() == nullptr && q.IsPostgres() && SkipsFlushWait(ctx)) {
        tx->ExecLater(ctx, "SET LOCAL synchronous_commit = off");
      }
      fn(*tx);
    } catch (...) {
      auto e = std::current_exception();
      try {
        tx->Rollback(ctx);
      } catch (...) {  // NOLINT(bugprone-empty-catch): the body's error is the one to report
      }
      if (attempt == 0 && q.AsTx() == nullptr && IsPlanChanged(e)) continue;
      std::rethrow_exception(Classified(e));
    }
    try {
      tx->Commit(ctx);
    } catch (...) {
      std::rethrow_exception(Classified(std::current_exception()));
    }
    return;
  }
}

}  // namespace velmora::store
