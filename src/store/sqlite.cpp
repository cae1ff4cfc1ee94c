// The SQLite engine: one connection with the store's settings.
#include <sqlite3.h>

#include <pthread.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <unordered_map>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

#include "core/time.h"
#include "store/conn.h"
#include "store/errors.h"

namespace velmora::store::internal {

namespace {

constexpr auto kBusyTimeout = std::chrono::milliseconds(10000);
// Virtual-machine steps between two looks at the context of a running statement.
constexpr int kProgressSteps = 1000;

class SQLiteConn;

// Marks the statement of conn as running under ctx for the life of the scope.
class Running {
 public:
  Running(SQLiteConn& c, const Context& ctx);
  ~Running();

 private:
  SQLiteConn& c_;
};

class SQLiteConn : public Conn {
 public:
  SQLiteConn(sqlite3* db, ConnSettings settings) : db_(db), settings_(std::move(settings)) {
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_handler(db_, &SQLiteConn::Busy, this);
    sqlite3_progress_handler(db_, kProgressSteps, &SQLiteConn::Progress, this);
  }
  ~SQLiteConn() override {
    for (auto& c : lru_) sqlite3_finalize(c.st);
    sqlite3_close_v2(db_);
  }

  std::int64_t Exec(const Context& ctx, std::string_view sql, const Args& args) override;
  std::unique_ptr<RowSource> Query(const Context& ctx, std::string_view sql, const Args& args) override;
  void ExecScript(const Context& ctx, std::string_view sql) override;
  bool Reusable() override { return sqlite3_get_autocommit(db_) != 0; }

  // A statement ready to step with args bound; give it back with Release.
  sqlite3_stmt* Prepare(const Context& ctx, std::string_view sql, const Args& args);
  void Release(sqlite3_stmt* st);
  // Room in the cache for one more, made by finalizing the least recently used idle statement;
  // false when every kept statement is in use.
  bool MakeRoom();
  // Throws the context's error when it ended the statement, else the database's error.
  [[noreturn]] void Fail(const Context& ctx, int rc);
  // A statement ran to its end: tells the handle's outage what that shows. before: the total
  // changes when it began; commit: it was a COMMIT.
  void Passed(std::int64_t before, bool commit = false);

  sqlite3* db_;
  const Context* ctx_ = nullptr;
  ConnSettings settings_;
  // Prepared statements by text, most recently used first, reused while not in use (an open
  // Rows keeps its own); past the cap the least recently used idle one is finalized.
  struct Cached {
    std::string text;
    sqlite3_stmt* st;
    bool busy;
  };
  std::list<Cached> lru_;
  // Looked up by the caller's text as it is: no copy of a long statement on every query.
  std::unordered_map<std::string_view, std::list<Cached>::iterator> cache_;
  std::unordered_map<sqlite3_stmt*, std::list<Cached>::iterator> cachedStmt_;
  std::chrono::steady_clock::time_point busySince_;
  std::int64_t txBegan_ = 0;  // sqlite3_total_changes64 at the open transaction's BEGIN

 private:
  static int Progress(void* p) {
    auto* c = static_cast<SQLiteConn*>(p);
    return c->ctx_ != nullptr && c->ctx_->Done() ? 1 : 0;
  }
  static int Busy(void* p, int count) {
    auto* c = static_cast<SQLiteConn*>(p);
    auto now = std::chrono::steady_clock::now();
    if (count == 0) c->busySince_ = now;
    if (c->ctx_ != nullptr && c->ctx_->Done()) return 0;
    if (now - c->busySince_ >= kBusyTimeout) return 0;
    auto wait = std::chrono::milliseconds(std::min(1 << std::min(count, 5), 20));
    std::this_thread::sleep_for(wait);
    return 1;
  }
};

Running::Running(SQLiteConn& c, const Context& ctx) : c_(c) { c_.ctx_ = &ctx; }
Running::~Running() { c_.ctx_ = nullptr; }

void SQLiteConn::Fail(const Context& ctx, int rc) {
  if (ctx.Done() && (rc == SQLITE_INTERRUPT || (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED)) {
    ctx.Check();
  }
  int code = sqlite3_extended_errcode(db_);
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  auto e = DatabaseError::SQLite(code, sqlite3_errmsg(db_));
  settings_.Down(e);
  throw e;
}

bool OnlySpaceOrSemicolons(const char* tail) {
  for (; *tail != '\0'; ++tail) {
    if (*tail != ';' && *tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r') return false;
  }
  return true;
}

void SQLiteConn::Release(sqlite3_stmt* st) {
  if (st == nullptr) return;
  auto it = cachedStmt_.find(st);
  if (it == cachedStmt_.end()) {
    sqlite3_finalize(st);
    return;
  }
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  it->second->busy = false;
}

sqlite3_stmt* SQLiteConn::Prepare(const Context& ctx, std::string_view sql, const Args& args) {
  ctx.Check();
  settings_.counters->Statement();
  settings_.counters->RoundTrip();
  sqlite3_stmt* st = nullptr;
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second->busy) {
    lru_.splice(lru_.begin(), lru_, it->second);
    it->second->busy = true;
    st = it->second->st;
  } else {
    bool keep = it == cache_.end() && MakeRoom();
    auto text = SQLitePlaceholders(sql);
    const char* tail = nullptr;
    settings_.counters->Prepare();
    int rc = sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size() + 1),
                                keep ? SQLITE_PREPARE_PERSISTENT : 0, &st, &tail);
    if (rc != SQLITE_OK) Fail(ctx, rc);
    if (tail != nullptr && !OnlySpaceOrSemicolons(tail)) {
      sqlite3_finalize(st);
      throw errors::Error("store: a statement text holds more than one statement");
    }
    if (keep && st != nullptr) {
      lru_.push_front(Cached{std::string(sql), st, true});
      cache_.emplace(lru_.front().text, lru_.begin());
      cachedStmt_.emplace(st, lru_.begin());
    }
  }
  int want = st != nullptr ? sqlite3_bind_parameter_count(st) : 0;
  int rc = SQLITE_OK;
  if (static_cast<std::size_t>(want) != args.size()) {
    Release(st);
    throw errors::Error(fmt::format("store: the statement takes {} arguments, {} given", want, args.size()));
  }
  for (int i = 0; i < want; ++i) {
    const Value& v = args[static_cast<std::size_t>(i)];
    int n = i + 1;
    switch (v.kind()) {
      case Value::Kind::Null: rc = sqlite3_bind_null(st, n); break;
      case Value::Kind::Bool: rc = sqlite3_bind_int64(st, n, v.Bool() ? 1 : 0); break;
      case Value::Kind::Int: rc = sqlite3_bind_int64(st, n, v.Int()); break;
      case Value::Kind::Real: rc = sqlite3_bind_double(st, n, v.Real()); break;
      case Value::Kind::Text:
        rc = sqlite3_bind_text64(st, n, v.Text().data(), v.Text().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Value::Kind::Blob: {
        auto b = v.Blob();
        rc = b.data.empty() ? sqlite3_bind_zeroblob(st, n, 0)
                            : sqlite3_bind_blob64(st, n, b.data.data(), b.data.size(), SQLITE_TRANSIENT);
        break;
      }
      case Value::Kind::Instant: {
        auto s = FormatRFC3339Micros(v.Time());
        rc = sqlite3_bind_text64(st, n, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
    }
    if (rc != SQLITE_OK) {
      auto err = DatabaseError::SQLite(rc, sqlite3_errmsg(db_));
      Release(st);
      throw err;
    }
  }
  return st;
}

std::int64_t SQLiteConn::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  sqlite3_stmt* st = Prepare(ctx, sql, args);
  if (st == nullptr) return 0;
  Running running(*this, ctx);
  // sqlite3_changes keeps the count of the last INSERT, UPDATE or DELETE, so a statement of
  // another kind would report that one's rows.
  auto before = sqlite3_total_changes64(db_);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    // The message is read before the reset that gives the statement back.
    try {
      Fail(ctx, rc);
    } catch (...) {
      Release(st);
      throw;
    }
  }
  Release(st);
  const auto after = sqlite3_total_changes64(db_);
  const bool changed = after != before;
  if (sqlite3_get_autocommit(db_) == 0 && sql.starts_with("BEGIN")) txBegan_ = before;
  Passed(before, sql == "COMMIT");
  return changed ? sqlite3_changes64(db_) : 0;
}

void SQLiteConn::Passed(std::int64_t before, bool commit) {
  if (!settings_.Watched()) return;
  const auto after = sqlite3_total_changes64(db_);
  // A write that reached the file: a statement committing on its own, or the commit of a
  // transaction that changed rows. One that changed nothing (a claim that found nothing) gets
  // through a full disk too, and says nothing of it.
  const bool wrote = sqlite3_get_autocommit(db_) != 0 && (after != before || (commit && after != txBegan_));
  settings_.Up(wrote ? Outage::Passed::kWrote : Outage::Passed::kAnswered);
}

bool SQLiteConn::MakeRoom() {
  if (settings_.statementCache == 0) return false;
  if (lru_.size() < settings_.statementCache) return true;
  for (auto it = lru_.end(); it != lru_.begin();) {
    --it;
    if (it->busy) continue;
    cache_.erase(it->text);
    cachedStmt_.erase(it->st);
    sqlite3_finalize(it->st);
    lru_.erase(it);
    return true;
  }
  return false;
}

Value Column(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return Value(static_cast<std::int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return Value(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
      auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
      return Value(Bytes{std::vector<std::uint8_t>(p, p + n)});
    }
    default: return Value();
  }
}

class SQLiteRows : public RowSource {
 public:
  SQLiteRows(SQLiteConn& c, sqlite3_stmt* st, const Context& ctx) : c_(c), st_(st), ctx_(ctx) {}
  ~SQLiteRows() override { c_.Release(st_); }

  std::optional<Row> Next() override {
    if (first_) return std::exchange(first_, std::nullopt);
    return Step();
  }
  // A kept statement is prepared again by its first step when the schema changed since (a
  // column added to a table it reads whole): the columns are those known after that step.
  const std::vector<std::string>& Columns() const override {
    if (!stepped_) first_ = Step();
    if (columns_.empty()) {
      for (int i = 0; i < sqlite3_column_count(st_); ++i) columns_.emplace_back(sqlite3_column_name(st_, i));
    }
    return columns_;
  }

 private:
  std::optional<Row> Step() const {
    if (st_ == nullptr || done_) return std::nullopt;
    stepped_ = true;
    int rc;
    {
      Running running(c_, ctx_);
      rc = sqlite3_step(st_);
    }
    if (rc == SQLITE_DONE) {
      done_ = true;
      return std::nullopt;
    }
    if (rc != SQLITE_ROW) {
      done_ = true;
      c_.Fail(ctx_, rc);
    }
    int count = sqlite3_column_count(st_);
    std::vector<Value> cells;
    cells.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) cells.push_back(Column(st_, i));
    return Row(std::move(cells));
  }

  SQLiteConn& c_;
  sqlite3_stmt* st_;
  Context ctx_;
  mutable std::vector<std::string> columns_;
  mutable std::optional<Row> first_;  // stepped to by Columns, not yet handed out
  mutable bool stepped_ = false;
  mutable bool done_ = false;
};

// The rows of a statement already run to its end.
class RunRows : public RowSource {
 public:
  RunRows(std::vector<std::string> columns, std::deque<Row> rows) : columns_(std::move(columns)), rows_(std::move(rows)) {}
  std::optional<Row> Next() override {
    if (rows_.empty()) return std::nullopt;
    auto row = std::move(rows_.front());
    rows_.pop_front();
    return row;
  }
  const std::vector<std::string>& Columns() const override { return columns_; }

 private:
  std::vector<std::string> columns_;
  std::deque<Row> rows_;
};

std::unique_ptr<RowSource> SQLiteConn::Query(const Context& ctx, std::string_view sql, const Args& args) {
  sqlite3_stmt* st = Prepare(ctx, sql, args);
  if (st == nullptr || sqlite3_stmt_readonly(st) != 0) return std::make_unique<SQLiteRows>(*this, st, ctx);
  // A statement that writes (INSERT ... RETURNING) is run to its end here, whoever reads how many
  // of its rows: outside a transaction it commits at its end, and a commit that fails there (a full
  // disk) must fail the query rather than vanish in the reset of a statement read in part. Its rows
  // are held by the library until then anyway.
  SQLiteRows rows(*this, st, ctx);
  const auto before = sqlite3_total_changes64(db_);
  std::deque<Row> out;
  while (auto row = rows.Next()) out.push_back(std::move(*row));
  auto columns = rows.Columns();
  Passed(before);
  return std::make_unique<RunRows>(std::move(columns), std::move(out));
}

void SQLiteConn::ExecScript(const Context& ctx, std::string_view sql) {
  ctx.Check();
  std::string text(sql);
  settings_.counters->Statement();
  settings_.counters->RoundTrip();
  Running running(*this, ctx);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return;
  std::string message = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  if (ctx.Done() && (rc & 0xff) == SQLITE_INTERRUPT) ctx.Check();
  auto e = DatabaseError::SQLite(sqlite3_extended_errcode(db_), message);
  settings_.Down(e);
  throw e;
}

}  // namespace

std::string SQLitePlaceholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  std::size_t i = 0;
  auto copyUntil = [&](std::string_view end) {
    auto j = sql.find(end, i);
    j = j == std::string_view::npos ? sql.size() : j + end.size();
    out.append(sql.substr(i, j - i));
    i = j;
  };
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      out += c;
      ++i;
      copyUntil(std::string_view(&sql[i - 1], 1));
    } else if (c == '[') {
      copyUntil("]");
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      copyUntil("\n");
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      out += "/*";
      i += 2;
      copyUntil("*/");
    } else if (c == '$' && i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
      out += '?';
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// The library's locks, spinning a moment before they sleep. The one taken most is each database
// file's shared-memory index lock, twice for every statement's read transaction on every
// connection; it is held for well under a microsecond, so under load a sleep and its wake-up cost
// far more than the wait, and a thread asleep there also holds up its event loop.
namespace spinlocks {

struct Lock {
  pthread_mutex_t m;
};

void Init(Lock& l, bool recursive) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&l.m, &a);
  pthread_mutexattr_destroy(&a);
}

constexpr int kFirstStatic = SQLITE_MUTEX_STATIC_MAIN;
constexpr int kLastStatic = SQLITE_MUTEX_STATIC_VFS3;

std::array<Lock, kLastStatic - kFirstStatic + 1>& Statics() {
  static auto* locks = [] {
    auto* all = new std::array<Lock, kLastStatic - kFirstStatic + 1>;  // never freed: used until exit
    for (auto& l : *all) Init(l, false);
    return all;
  }();
  return *locks;
}

Lock* Of(sqlite3_mutex* m) { return reinterpret_cast<Lock*>(m); }

bool IsStatic(const Lock* l) {
  auto& all = Statics();
  return l >= all.data() && l < all.data() + all.size();
}

const sqlite3_mutex_methods kMethods = {
    [] {
      Statics();
      return SQLITE_OK;
    },
    [] { return SQLITE_OK; },
    [](int type) -> sqlite3_mutex* {
      if (type == SQLITE_MUTEX_FAST || type == SQLITE_MUTEX_RECURSIVE) {
        auto* l = new (std::nothrow) Lock;
        if (l == nullptr) return nullptr;
        Init(*l, type == SQLITE_MUTEX_RECURSIVE);
        return reinterpret_cast<sqlite3_mutex*>(l);
      }
      if (type < kFirstStatic || type > kLastStatic) return nullptr;
      return reinterpret_cast<sqlite3_mutex*>(&Statics()[static_cast<std::size_t>(type - kFirstStatic)]);
    },
    [](sqlite3_mutex* m) {
      if (IsStatic(Of(m))) return;
      pthread_mutex_destroy(&Of(m)->m);
      delete Of(m);
    },
    [](sqlite3_mutex* m) { pthread_mutex_lock(&Of(m)->m); },
    [](sqlite3_mutex* m) { return pthread_mutex_trylock(&Of(m)->m) == 0 ? SQLITE_OK : SQLITE_BUSY; },
    [](sqlite3_mutex* m) { pthread_mutex_unlock(&Of(m)->m); },
    // Asked only by a library built for debugging, in its assertions.
    [](sqlite3_mutex*) { return 1; },
    [](sqlite3_mutex*) { return 1; },
};

}  // namespace spinlocks

// Before the library starts: each connection is used by one thread at a time (the pool hands it
// out), so the library's own locks are not needed, and its memory statistics, kept under one
// process-wide lock on every allocation, are never read. A library started earlier by someone
// else refuses the settings and keeps its own.
void ConfigureSQLite() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // Statement and savepoint journals spill to a temporary file past 64 KiB by default, and one
    // booking's inserts across its tables' indexes already pass that: every write transaction
    // created, wrote and deleted a file. 8 MiB keeps them in memory and still bounds a bulk write.
    sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, 8 << 20);
    sqlite3_config(SQLITE_CONFIG_MUTEX, &spinlocks::kMethods);
    sqlite3_initialize();
  });
}

namespace {

class SQLiteCheckpointer : public Checkpointer {
 public:
  explicit SQLiteCheckpointer(std::string path) : path_(std::move(path)) {}
  ~SQLiteCheckpointer() override { Stop(); }

  void Start(const Context& ctx) override {
    ctx.Check();
    std::lock_guard life(life_);
    if (db_ != nullptr || stopped_) return;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, BufferedLogVFS());
    // Reading the header opens the log: a checkpoint on a connection that has not read yet does nothing.
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      throw DatabaseError::SQLite(rc, "checkpointer: " + message);
    }
    db_ = db;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (...) {
      sqlite3_close_v2(std::exchange(db_, nullptr));
      throw;
    }
  }

  void Stop() override {
    std::lock_guard life(life_);
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (db_ == nullptr) return;
    sqlite3_interrupt(db_);  // a long checkpoint gives up; closing the last connection finishes the job
    if (thread_.joinable()) thread_.join();
    sqlite3_close_v2(std::exchange(db_, nullptr));
  }

  Use Used() const override {
    return Use{background_.load(std::memory_order_relaxed), byWriter_.load(std::memory_order_relaxed)};
  }

  // From a pooled connection after each of its commits, with the log's size in pages.
  void Committed(sqlite3* db, const char* name, int pages) {
    if (pages < kThreshold) return;
    if (pages >= kBound) {
      int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      if (rc == SQLITE_OK) byWriter_.fetch_add(1, std::memory_order_relaxed);
    }
    if (!signalled_.exchange(true, std::memory_order_acq_rel)) {
      std::lock_guard lock(mu_);  // so the thread cannot miss it between its look and its wait
      cv_.notify_one();
    }
  }

  static int Hook(void* self, sqlite3* db, const char* name, int pages) {
    static_cast<SQLiteCheckpointer*>(self)->Committed(db, name, pages);
    return SQLITE_OK;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopped_ || signalled_.load(std::memory_order_acquire); });
      if (stopped_) return;
      signalled_.store(false, std::memory_order_release);
      lock.unlock();
      // Busy (a reader keeps an old snapshot, or a writer past the bound is at it) is normal:
      // the next commit past the threshold asks again.
      int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      if (rc == SQLITE_OK) background_.fetch_add(1, std::memory_order_relaxed);
      lock.lock();
    }
  }

  const std::string path_;
  std::mutex life_;  // Start and Stop
  sqlite3* db_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::atomic<bool> signalled_{false};
  std::atomic<std::uint64_t> background_{0}, byWriter_{0};
};

}  // namespace

std::shared_ptr<Checkpointer> NewCheckpointer(std::string path) {
  return std::make_shared<SQLiteCheckpointer>(std::move(path));
}

std::unique_ptr<Conn> OpenSQLite(const Context& ctx, const std::string& path, bool wal, ConnSettings settings) {
  ctx.Check();
  ConfigureSQLite();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           BufferedLogVFS());
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    auto e = DatabaseError::SQLite(rc, message);
    settings.Down(e);
    throw e;
  }
  if (settings.checkpointer) {
    sqlite3_wal_autocheckpoint(db, 0);
    sqlite3_wal_hook(db, &SQLiteCheckpointer::Hook, static_cast<SQLiteCheckpointer*>(settings.checkpointer.get()));
  }
  auto conn = std::make_unique<SQLiteConn>(db, std::move(settings));
  if (wal) {
    auto mode = conn->Query(ctx, "PRAGMA journal_mode = WAL", {})->Next();
    if (!mode || mode->Get<std::string>(0) != "wal") {
      throw errors::Error("store: open sqlite: the database refuses write-ahead logging");
    }
  }
  conn->ExecScript(ctx, "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
  auto fk = conn->Query(ctx, "PRAGMA foreign_keys", {})->Next();
  if (!fk || fk->Get<std::int64_t>(0) != 1) {
    throw errors::Error("store: open sqlite: foreign keys cannot be switched on");
  }
  conn->settings_.Up(Outage::Passed::kOpened);
  return conn;
}

}  // namespace velmora::store::internal
