// The PostgreSQL engine over libpq: statements prepared once per connection and kept by text,
// parameters sent separately, results streamed in single-row mode, a running statement
// cancelled when its context ends.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <list>
#include <unordered_map>

#include "core/blocking.h"
#include "core/time.h"
#include "store/conn.h"
#include "store/errors.h"

namespace velmora::store::internal {

namespace {

// Type oids of pg_type.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kTimestamp = 1114, kTimestamptz = 1184, kNumeric = 1700;

DatabaseError ResultError(const PGresult* r, PGconn* c) {
  std::vector<std::pair<char, std::string>> fields;
  for (char code : {PG_DIAG_SEVERITY, PG_DIAG_SQLSTATE, PG_DIAG_MESSAGE_PRIMARY, PG_DIAG_MESSAGE_DETAIL,
                    PG_DIAG_MESSAGE_HINT, PG_DIAG_SCHEMA_NAME, PG_DIAG_TABLE_NAME, PG_DIAG_COLUMN_NAME,
                    PG_DIAG_CONSTRAINT_NAME}) {
    if (const char* v = r != nullptr ? PQresultErrorField(r, code) : nullptr) fields.emplace_back(code, v);
  }
  std::string message;
  const char* severity = r != nullptr ? PQresultErrorField(r, PG_DIAG_SEVERITY) : nullptr;
  const char* primary = r != nullptr ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary != nullptr) {
    message = fmt::format("{}: {}", severity != nullptr ? severity : "ERROR", primary);
  } else {
    message = c != nullptr ? PQerrorMessage(c) : "postgres: unknown error";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  }
  // libpq reports a connection it lost without a SQLSTATE: it gets the server's own code for one.
  if (c != nullptr && PQstatus(c) == CONNECTION_BAD &&
      std::ranges::none_of(fields, [](const auto& f) { return f.first == PG_DIAG_SQLSTATE; })) {
    fields.emplace_back(PG_DIAG_SQLSTATE, "08006");
  }
  return DatabaseError::Postgres(std::move(message), std::move(fields));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Value Cell(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return Value();
  std::string_view text(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
  switch (PQftype(r, col)) {
    case kBool: return Value(text == "t");
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: return Value(static_cast<std::int64_t>(std::stoll(std::string(text))));
    case kFloat4:
    case kFloat8: return Value(std::stod(std::string(text)));
    case kNumeric:
      // Sums of bigint columns come back as numeric: whole numbers stay integers.
      if (text.find_first_of(".eEN") == std::string_view::npos) {
        return Value(static_cast<std::int64_t>(std::stoll(std::string(text))));
      }
      return Value(std::stod(std::string(text)));
    case kBytea: {
      Bytes b;
      if (text.starts_with("\\x")) {
        for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
          b.data.push_back(static_cast<std::uint8_t>(HexDigit(text[i]) * 16 + HexDigit(text[i + 1])));
        }
      }
      return Value(std::move(b));
    }
    case kTimestamptz:
    case kTimestamp: {
      std::string s(text);
      auto t = ParseRFC3339(s);
      if (!t) t = ParseRFC3339(s + "Z");
      if (!t) throw errors::Error("store: cannot read timestamp " + s);
      return Value(*t);
    }
    default: return Value(std::string(text));
  }
}

// The parameter types a statement is prepared with: text and null go untyped, so the server
// reads them as the column's type.
char TypeCode(Oid t) {
  switch (t) {
    case kBool: return 'b';
    case kBytea: return 'y';
    case kInt8: return 'i';
    case kFloat8: return 'r';
    case kTimestamptz: return 't';
    default: return 'u';
  }
}

// Transaction control and settings have no plan to keep, and a savepoint's name changes from
// one to the next: they are sent as they are rather than filling the cache.
bool Unprepared(std::string_view sql) {
  for (std::string_view word : {"BEGIN", "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE", "SET "}) {
    if (sql.starts_with(word)) return true;
  }
  return false;
}

// One statement's arguments as libpq takes them: text (bytea binary), untyped text and null so
// that the server reads them as the column's type.
struct Bound {
  std::vector<std::string> store;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  std::vector<Oid> types;

  explicit Bound(const Args& args)
      : store(args.size()), values(args.size()), lengths(args.size()), formats(args.size()), types(args.size()) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const Value& v = args[i];
      switch (v.kind()) {
        case Value::Kind::Null: break;
        case Value::Kind::Bool: store[i] = v.Bool() ? "true" : "false"; types[i] = kBool; break;
        case Value::Kind::Int: store[i] = std::to_string(v.Int()); types[i] = kInt8; break;
        case Value::Kind::Real: store[i] = fmt::format("{}", v.Real()); types[i] = kFloat8; break;
        case Value::Kind::Text: store[i] = v.Text(); break;
        case Value::Kind::Blob: {
          auto b = v.Blob();
          store[i].assign(b.data.begin(), b.data.end());
          types[i] = kBytea;
          formats[i] = 1;
          break;
        }
        case Value::Kind::Instant: store[i] = FormatRFC3339Micros(v.Time()); types[i] = kTimestamptz; break;
      }
      if (!v.IsNull()) {
        values[i] = store[i].data();
        lengths[i] = static_cast<int>(store[i].size());
      }
    }
  }
  int Count() const { return static_cast<int>(values.size()); }
};

class PGRows;

class PGConn : public Conn {
 public:
  PGConn(PGconn* c, ConnSettings settings) : c_(c), settings_(std::move(settings)) {}
  ~PGConn() override { PQfinish(c_); }

  std::int64_t Exec(const Context& ctx, std::string_view sql, const Args& args) override;
  std::unique_ptr<RowSource> Query(const Context& ctx, std::string_view sql, const Args& args) override;
  std::int64_t ExecOnce(const Context& ctx, std::string_view sql, const Args& args);
  void ExecScript(const Context& ctx, std::string_view sql) override;
  bool Reusable() override {
    return active_ == nullptr && later_.empty() && PQstatus(c_) == CONNECTION_OK &&
           PQpipelineStatus(c_) == PQ_PIPELINE_OFF && PQtransactionStatus(c_) == PQTRANS_IDLE;
  }
  void ExecLater(const Context& /*ctx*/, std::string_view sql, const Args& args) override {
    if (!later_.empty() && Joined(later_.back(), sql, args)) return;
    later_.push_back(Waiting{std::string(sql), args, std::string(sql)});
  }

  void DropLater() override { later_.clear(); }
  // In a transaction, or about to be with the BEGIN that waits to be sent.
  bool InTx() { return PQtransactionStatus(c_) != PQTRANS_IDLE || !later_.empty(); }

  bool Failed() override { return PQtransactionStatus(c_) == PQTRANS_INERROR; }
  bool Lost() override { return PQstatus(c_) == CONNECTION_BAD; }

  // The error of r (or of the connection), noted by the handle's outage when it says the database
  // is unavailable; not a statement this side cancelled (its context ended, its rest not wanted).
  DatabaseError Failure(const PGresult* r) {
    auto e = ResultError(r, c_);
    if (!cancelled_) settings_.Down(e);
    return e;
  }
  // What a statement's successful result r shows the handle's outage.
  void Passed(const PGresult* r) {
    std::string_view tag = PQcmdStatus(const_cast<PGresult*>(r));
    const std::string_view rows = PQcmdTuples(const_cast<PGresult*>(r));
    const bool wrote = (tag.starts_with("INSERT") || tag.starts_with("UPDATE") || tag.starts_with("DELETE") ||
                        tag.starts_with("MERGE")) &&
                       !rows.empty() && rows != "0";
    settings_.Up(wrote ? Outage::Passed::kWrote : Outage::Passed::kAnswered);
  }

  void Send(const Context& ctx, std::string_view sql, const Args& args);
  // Sends the waiting writes and then the statement, if any, in one exchange, and reads the
  // writes' answers; the statement's are left to its reader (whose last Next ends the exchange).
  // The first failure among the writes is thrown, once the exchange is over.
  void SendWithWaiting(const Context& ctx, std::string_view sql, const Args* args);
  // The name to send the statement under, "" to send it unprepared; sets key_.
  std::string NameFor(const Context& ctx, std::string_view sql, const Bound& b, bool prepare);
  void SendOne(const std::string& name, std::string_view sql, const Bound& b);
  // Reads the pipeline's closing result and leaves pipeline mode.
  void EndPipeline(const Context& ctx);
  PGresult* NextResult(const Context& ctx);
  // Runs attempt, and once more when the server refused a statement prepared before a
  // migration: outside a transaction only, since inside one the failure has already aborted it
  // (RunInTx starts such a transaction again).
  template <class F>
  auto Retrying(const Context& ctx, F&& attempt) -> decltype(attempt()) {
    bool idle = !InTx();
    try {
      return attempt();
    } catch (...) {
      if (!IsPlanChanged(std::current_exception())) throw;
      Forget(ctx);
      if (!idle) throw;
    }
    return attempt();
  }
  // The next result of the running statement, nullptr at its end. Cancels the statement on the
  // server when ctx ends; the caller then throws ctx's error once the results are drained.
  PGresult* Next(const Context& ctx);
  // Reads and drops the rest of the running statement's results; the first error among them.
  std::exception_ptr Drain(const Context& ctx);
  void BufferActive();
  // Drops the running statement's results that can be read without waiting; true when that
  // reached their end.
  bool DropArrived();

  // The name of the statement prepared for key_, preparing it (and making room) when needed.
  const std::string& Prepared(const Context& ctx, std::string_view sql, int nargs, const Oid* types);
  // Drops the statement of key_, which the server refuses to run as prepared.
  void Forget(const Context& ctx);
  void Deallocate(const Context& ctx, std::string name);
  // Sends the deallocations put off while the transaction had failed.
  void DeallocatePending(const Context& ctx);
  // Reads the results of a statement sent on its own; throws its error.
  void Await(const Context& ctx);

  PGconn* c_;
  PGRows* active_ = nullptr;  // a query whose rows are still being read
  bool cancelled_ = false;
  ConnSettings settings_;

  // The prepared statements, most recently used first. A statement is keyed by its parameter
  // types as well as its text: the server fixes the types when it prepares it.
  struct Statement {
    std::string key;
    std::string name;
  };
  std::list<Statement> lru_;
  std::unordered_map<std::string_view, std::list<Statement>::iterator> statements_;
  std::string key_;  // of the statement being sent, built in place to spare an allocation
  std::uint64_t named_ = 0;
  std::vector<std::string> pending_;  // names to deallocate once the transaction has ended
  struct Waiting {
    std::string sql;
    Args args;
    std::string single;  // the one-row statement its rows came with
  };
  // Two rows inserted one after the other by the same statement (an audit row's events) go to
  // the server as one statement of two rows.
  static bool Joined(Waiting& last, std::string_view sql, const Args& args);
  std::vector<Waiting> later_;  // writes to send with the next statement
  bool syncing_ = false;        // the running statement ends a pipeline
};

class PGRows : public RowSource {
 public:
  PGRows(PGConn& c, const Context& ctx, bool inTx) : c_(c), ctx_(ctx), inTx_(inTx) { c_.active_ = this; }
  ~PGRows() override {
    if (c_.active_ != this) return;
    // Outside a transaction the rest is not wanted: stop the server sending it. Inside one a
    // cancel would abort the transaction, so the rest is read and dropped. A rest that has
    // already arrived (a single-row read) is only dropped: a cancel opens a connection of its own.
    const bool cancelled = c_.cancelled_;
    if (!inTx_ && !c_.cancelled_ && !c_.DropArrived()) {
      if (PGcancel* cancel = PQgetCancel(c_.c_)) {
        char buf[256];
        PQcancel(cancel, buf, sizeof buf);
        PQfreeCancel(cancel);
      }
      c_.cancelled_ = true;
    }
    c_.active_ = nullptr;
    (void)c_.Drain(WithoutCancel(ctx_));
    c_.cancelled_ = cancelled;
  }

  std::optional<Row> Next() override {
    if (!buffer_.empty()) {
      auto row = std::move(buffer_.front());
      buffer_.pop_front();
      return row;
    }
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    if (c_.active_ != this) return std::nullopt;
    return Read();
  }
  const std::vector<std::string>& Columns() const override { return columns_; }

  // Another statement needs the connection: keep the rest of the rows here.
  void Buffer() {
    try {
      while (auto row = Read()) buffer_.push_back(std::move(*row));
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  // The first result, so that a failing query fails at Query.
  void Start() {
    if (auto row = Read()) buffer_.push_back(std::move(*row));
  }
  // Every result, so that a failure at the statement's end fails at Query.
  void ReadAll() {
    while (c_.active_ == this) {
      if (auto row = Read()) buffer_.push_back(std::move(*row));
    }
  }

 private:
  std::optional<Row> Read() {
    if (!whole_.empty()) {
      auto row = std::move(whole_.front());
      whole_.pop_front();
      return row;
    }
    PGresult* r = c_.Next(ctx_);
    if (r == nullptr) return Finish(nullptr);
    auto status = PQresultStatus(r);
    if (columns_.empty()) {
      for (int i = 0; i < PQnfields(r); ++i) columns_.emplace_back(PQfname(r, i));
    }
    if (status == PGRES_SINGLE_TUPLE) {
      std::vector<Value> cells;
      try {
        for (int i = 0; i < PQnfields(r); ++i) cells.push_back(Cell(r, 0, i));
      } catch (...) {
        PQclear(r);
        Finish(std::current_exception());
      }
      PQclear(r);
      return Row(std::move(cells));
    }
    if (status == PGRES_TUPLES_OK && PQntuples(r) > 0) {
      try {
        for (int row = 0; row < PQntuples(r); ++row) {
          std::vector<Value> cells;
          for (int i = 0; i < PQnfields(r); ++i) cells.push_back(Cell(r, row, i));
          whole_.emplace_back(std::move(cells));
        }
      } catch (...) {
        PQclear(r);
        whole_.clear();
        Finish(std::current_exception());
      }
      PQclear(r);
      return Read();
    }
    std::exception_ptr err;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) err = std::make_exception_ptr(c_.Failure(r));
    PQclear(r);
    return Finish(err);
  }

  std::optional<Row> Finish(std::exception_ptr err) {
    c_.active_ = nullptr;
    auto rest = c_.Drain(ctx_);
    if (c_.cancelled_) {
      c_.cancelled_ = false;
      ctx_.Check();
    }
    if (!err) err = rest;
    if (err) std::rethrow_exception(err);
    return std::nullopt;
  }

  PGConn& c_;
  Context ctx_;
  bool inTx_;
  std::vector<std::string> columns_;
  std::deque<Row> buffer_;
  std::deque<Row> whole_;  // the rest of a result that came whole
  std::exception_ptr error_;
};

bool PGConn::DropArrived() {
  if (PQconsumeInput(c_) == 0) return false;
  while (!PQisBusy(c_)) {
    PGresult* r = PQgetResult(c_);
    if (r == nullptr) return true;
    PQclear(r);
  }
  return false;
}

void PGConn::BufferActive() {
  if (active_ != nullptr) {
    auto* a = active_;
    a->Buffer();
    active_ = nullptr;
  }
}

void PGConn::Send(const Context& ctx, std::string_view sql, const Args& args) {
  ctx.Check();
  BufferActive();
  cancelled_ = false;
  if (!later_.empty()) {
    SendWithWaiting(ctx, sql, &args);
    return;
  }
  Bound b(args);
  settings_.counters->Statement();
  settings_.counters->RoundTrip();
  SendOne(NameFor(ctx, sql, b, settings_.statementCache > 0), sql, b);
}

std::string PGConn::NameFor(const Context& ctx, std::string_view sql, const Bound& b, bool prepare) {
  key_.clear();  // names no kept statement until this one is looked up
  // A failed transaction refuses the statement either way: nothing is prepared for it.
  if (!prepare || Unprepared(sql) || PQtransactionStatus(c_) == PQTRANS_INERROR) return {};
  for (Oid t : b.types) key_ += TypeCode(t);
  key_ += '|';
  key_ += sql;
  return Prepared(ctx, sql, b.Count(), b.types.data());
}

void PGConn::SendOne(const std::string& name, std::string_view sql, const Bound& b) {
  int sent = 0;
  if (name.empty()) {
    std::string text(sql);
    sent = PQsendQueryParams(c_, text.c_str(), b.Count(), b.types.data(), b.values.data(), b.lengths.data(),
                             b.formats.data(), 0);
  } else {
    sent = PQsendQueryPrepared(c_, name.c_str(), b.Count(), b.values.data(), b.lengths.data(), b.formats.data(), 0);
  }
  if (sent == 0) throw Failure(nullptr);
}

namespace {

// The parenthesised row at the end of "INSERT INTO t (...) VALUES (...)", or "" when the statement
// is anything else (several rows, ON CONFLICT, RETURNING, a quoted text that might hold a "$"), or
// when the row reads its own table: in one statement the second row would not see the first.
std::string_view SingleRow(std::string_view sql) {
  constexpr std::string_view kInsert = "INSERT INTO ";
  if (!sql.starts_with(kInsert) || sql.find('\'') != std::string_view::npos) return {};
  const auto at = sql.find(" VALUES (");
  if (at == std::string_view::npos) return {};
  auto row = sql.substr(at + 8);
  const auto table = sql.substr(kInsert.size(), sql.find_first_of(" (", kInsert.size()) - kInsert.size());
  if (table.empty() || row.find(table) != std::string_view::npos) return {};
  int depth = 0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i] == '(') ++depth;
    if (row[i] == ')' && --depth == 0) return i + 1 == row.size() ? row : std::string_view{};
  }
  return {};
}

constexpr std::size_t kJoinedArgs = 4096;  // well under the protocol's 65535 parameters

}  // namespace

bool PGConn::Joined(Waiting& last, std::string_view sql, const Args& args) {
  if (sql != last.single || last.args.size() + args.size() > kJoinedArgs) return false;
  const auto row = SingleRow(sql);
  if (row.empty()) return false;
  // The row again, its parameters numbered after those already there.
  std::string more = ", ";
  const std::size_t offset = last.args.size();
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i] != '$' || i + 1 >= row.size() || !std::isdigit(static_cast<unsigned char>(row[i + 1]))) {
      more += row[i];
      continue;
    }
    std::size_t n = 0, j = i + 1;
    for (; j < row.size() && std::isdigit(static_cast<unsigned char>(row[j])); ++j) n = n * 10 + (row[j] - '0');
    if (n < 1 || n > args.size()) return false;
    more += '$';
    more += std::to_string(n + offset);
    i = j - 1;
  }
  last.sql += more;
  last.args.insert(last.args.end(), args.begin(), args.end());
  return true;
}

void PGConn::SendWithWaiting(const Context& ctx, std::string_view sql, const Args* args) {
  auto batch = std::exchange(later_, {});
  if (args != nullptr) batch.push_back(Waiting{std::string(sql), *args, {}});
  std::vector<Bound> bound;
  std::vector<std::string> names;
  bound.reserve(batch.size());
  names.reserve(batch.size());
  // Statements are prepared before the pipeline starts, which takes no other command. A cache
  // too small for the whole batch would drop one prepared statement to prepare the next.
  const bool prepare = settings_.statementCache >= batch.size();
  for (const auto& w : batch) {
    bound.emplace_back(w.args);
    names.push_back(NameFor(ctx, w.sql, bound.back(), prepare));
  }
  if (args == nullptr) key_.clear();
  if (PQenterPipelineMode(c_) == 0) throw Failure(nullptr);
  syncing_ = true;
  for (std::size_t i = 0; i < batch.size(); ++i) SendOne(names[i], batch[i].sql, bound[i]);
  if (PQpipelineSync(c_) == 0) throw Failure(nullptr);
  for (std::size_t i = 0; i < batch.size(); ++i) settings_.counters->Statement();
  settings_.counters->RoundTrip();

  std::exception_ptr err;
  const std::size_t waiting = args != nullptr ? batch.size() - 1 : batch.size();
  for (std::size_t i = 0; i < waiting; ++i) {
    while (PGresult* r = NextResult(ctx)) {
      auto status = PQresultStatus(r);
      // Rows of a waiting write are not wanted, whole or one at a time.
      if (!err && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_SINGLE_TUPLE &&
          status != PGRES_EMPTY_QUERY && status != PGRES_PIPELINE_ABORTED) {
        err = std::make_exception_ptr(Failure(r));
      }
      PQclear(r);
    }
  }
  // After a failed write the statement was not run: its answer is dropped.
  if (err && args != nullptr) {
    while (PGresult* r = NextResult(ctx)) PQclear(r);
  }
  if (err || args == nullptr) {
    EndPipeline(ctx);
    if (cancelled_) {
      cancelled_ = false;
      ctx.Check();
    }
    if (err) std::rethrow_exception(err);
  }
}

void PGConn::EndPipeline(const Context& ctx) {
  syncing_ = false;
  while (PGresult* r = NextResult(ctx)) {
    bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
    PQclear(r);
    if (sync) break;
  }
  if (PQexitPipelineMode(c_) == 0) throw Failure(nullptr);
}

const std::string& PGConn::Prepared(const Context& ctx, std::string_view sql, int nargs, const Oid* types) {
  if (auto it = statements_.find(key_); it != statements_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->name;
  }
  if (!pending_.empty()) DeallocatePending(ctx);
  while (statements_.size() >= settings_.statementCache) {
    auto last = std::prev(lru_.end());
    statements_.erase(last->key);
    auto name = std::move(last->name);
    lru_.erase(last);
    Deallocate(ctx, std::move(name));
  }
  auto name = fmt::format("velmora_{}", ++named_);
  std::string text(sql);
  settings_.counters->RoundTrip();
  settings_.counters->Prepare();
  if (PQsendPrepare(c_, name.c_str(), text.c_str(), nargs, types) == 0) throw Failure(nullptr);
  Await(ctx);
  lru_.push_front(Statement{key_, std::move(name)});
  statements_.emplace(lru_.front().key, lru_.begin());
  return lru_.front().name;
}

void PGConn::Forget(const Context& ctx) {
  if (key_.empty()) return;
  auto it = statements_.find(key_);
  if (it == statements_.end()) return;
  auto name = std::move(it->second->name);
  lru_.erase(it->second);
  statements_.erase(it);
  Deallocate(ctx, std::move(name));
}

void PGConn::Deallocate(const Context& ctx, std::string name) {
  // A failed transaction refuses every command until it ends.
  if (PQtransactionStatus(c_) == PQTRANS_INERROR) {
    pending_.push_back(std::move(name));
    return;
  }
  settings_.counters->RoundTrip();
  if (PQsendQuery(c_, ("DEALLOCATE " + name).c_str()) == 0) throw Failure(nullptr);
  Await(WithoutCancel(ctx));
}

void PGConn::DeallocatePending(const Context& ctx) {
  if (PQtransactionStatus(c_) == PQTRANS_INERROR) return;
  std::string script;
  for (const auto& name : pending_) script += "DEALLOCATE " + name + ";";
  pending_.clear();
  settings_.counters->RoundTrip();
  if (PQsendQuery(c_, script.c_str()) == 0) throw Failure(nullptr);
  Await(WithoutCancel(ctx));
}

void PGConn::Await(const Context& ctx) {
  auto err = Drain(ctx);
  if (cancelled_) {
    cancelled_ = false;
    ctx.Check();
  }
  if (err) std::rethrow_exception(err);
}

PGresult* PGConn::Next(const Context& ctx) {
  PGresult* r = NextResult(ctx);
  if (r == nullptr && syncing_) EndPipeline(ctx);
  return r;
}

PGresult* PGConn::NextResult(const Context& ctx) {
  if (PQisBusy(c_)) WillBlock();
  while (PQisBusy(c_)) {
    if (!cancelled_ && ctx.Done()) {
      cancelled_ = true;
      if (PGcancel* cancel = PQgetCancel(c_)) {
        char buf[256];
        PQcancel(cancel, buf, sizeof buf);
        PQfreeCancel(cancel);
      }
    }
    pollfd fd{PQsocket(c_), POLLIN, 0};
    int wait = 20;
    if (auto left = ctx.Remaining(); left && !cancelled_) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1;
      wait = static_cast<int>(std::clamp<long long>(ms, 0, 20));
    }
    if (poll(&fd, 1, wait) < 0 && errno != EINTR) throw errors::Error("store: postgres: poll failed");
    if (PQconsumeInput(c_) == 0) throw Failure(nullptr);
  }
  PGresult* r = PQgetResult(c_);
  if (r != nullptr && settings_.Watched()) {
    const auto status = PQresultStatus(r);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) Passed(r);
  }
  return r;
}

std::exception_ptr PGConn::Drain(const Context& ctx) {
  std::exception_ptr err;
  try {
    while (PGresult* r = Next(ctx)) {
      auto status = PQresultStatus(r);
      if (!err && status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_SINGLE_TUPLE &&
          status != PGRES_EMPTY_QUERY) {
        err = std::make_exception_ptr(Failure(r));
      }
      PQclear(r);
    }
  } catch (...) {
    if (!err) err = std::current_exception();
  }
  return err;
}

std::int64_t PGConn::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  return Retrying(ctx, [&] { return ExecOnce(ctx, sql, args); });
}

std::int64_t PGConn::ExecOnce(const Context& ctx, std::string_view sql, const Args& args) {
  Send(ctx, sql, args);
  std::int64_t n = 0;
  std::exception_ptr err;
  if (PGresult* r = Next(ctx)) {
    auto status = PQresultStatus(r);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
      const char* tuples = PQcmdTuples(r);
      n = tuples != nullptr && *tuples != '\0' ? std::stoll(tuples) : 0;
    } else {
      err = std::make_exception_ptr(Failure(r));
    }
    PQclear(r);
  }
  auto rest = Drain(ctx);
  if (cancelled_) {
    cancelled_ = false;
    ctx.Check();
  }
  if (!err) err = rest;
  if (err) std::rethrow_exception(err);
  return n;
}

std::unique_ptr<RowSource> PGConn::Query(const Context& ctx, std::string_view sql, const Args& args) {
  return Retrying(ctx, [&]() -> std::unique_ptr<RowSource> {
    bool inTx = InTx();
    Send(ctx, sql, args);
    // A statement sent in a pipeline comes whole.
    if (!syncing_) PQsetSingleRowMode(c_);
    auto rows = std::make_unique<PGRows>(*this, ctx, inTx);
    rows->Start();
    // A write outside a transaction commits at its end: read to there, so that a reader that stops
    // at its first row never cancels it, nor misses how it ended.
    if (!inTx && HasReturning(sql)) rows->ReadAll();
    return rows;
  });
}

void PGConn::ExecScript(const Context& ctx, std::string_view sql) {
  ctx.Check();
  BufferActive();
  cancelled_ = false;
  // A script is no statement a pipeline takes: what waits goes first, on its own.
  if (!later_.empty()) SendWithWaiting(ctx, "", nullptr);
  std::string text(sql);
  settings_.counters->Statement();
  settings_.counters->RoundTrip();
  if (PQsendQuery(c_, text.c_str()) == 0) throw Failure(nullptr);
  Await(ctx);
}

}  // namespace

std::unique_ptr<Conn> OpenPostgres(const Context& ctx, const std::string& url, ConnSettings settings) {
  ctx.Check();
  const char* keys[] = {"dbname", "connect_timeout", "client_encoding", nullptr};
  const char* values[] = {url.c_str(), "10", "UTF8", nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 1);
  if (c == nullptr) throw errors::Error("store: open postgres: out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    std::string message = PQerrorMessage(c);
    PQfinish(c);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    // Refused, out of slots, starting or stopping, or refusing these credentials: whichever, the
    // server takes no connection now, and a later one may pass.
    errors::Error e("store: open postgres: " + message, {std::make_exception_ptr(ErrUnavailable)});
    settings.Down(e);
    throw e;
  }
  // Server notices (DROP ... CASCADE and the like) are not errors; they are not printed.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  auto conn = std::make_unique<PGConn>(c, std::move(settings));
  conn->ExecScript(ctx, "SET TimeZone = 'UTC'");
  conn->settings_.Up(Outage::Passed::kOpened);
  return conn;
}

}  // namespace velmora::store::internal
