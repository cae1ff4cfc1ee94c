#pragma once
// The database handle: one interface over SQLite and PostgreSQL.
//
// Statements are written once with $1..$n placeholders and every value is bound
// (SQLite binds $n as ?n). Store functions take a `Querier&`: the DB itself (each
// statement commits on its own) or an open transaction (`Tx`), and behave alike.
//
//   store::RunInTx(ctx, db, [&](store::Tx& tx) {
//     tx.Exec(ctx, "UPDATE t SET name = $1 WHERE id = $2", {name, id});
//   });
//   auto rows = db.Query(ctx, "SELECT id, at FROM t WHERE id > $1 ORDER BY id LIMIT $2", {after, 51});
//   while (auto row = rows.Next()) { row->Get<std::string>(0); row->Get<std::optional<Instant>>(1); }
//
// Types of other areas bind and scan through `SQLValue<T>`, specialised by the type's owner:
//
//   template <> struct store::SQLValue<Date> {
//     static store::Value ToSQL(const Date& d) { return store::Value(d.String()); }
//     static Date FromSQL(const store::Value& v) { return Date::Parse(v.Text()); }
//   };
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/time.h"

namespace velmora::store {

// Raw bytes of a BLOB / bytea value.
struct Bytes {
  std::vector<std::uint8_t> data;
  bool operator==(const Bytes&) const = default;
};

// The conversion point for types the store does not know. Specialise with
//   static Value ToSQL(const T&);   and   static T FromSQL(const Value&);
template <class T>
struct SQLValue;

class Value;

template <class T>
concept SQLConvertible = requires(const T& t, const Value& v) {
  { SQLValue<T>::ToSQL(t) } -> std::same_as<Value>;
  { SQLValue<T>::FromSQL(v) } -> std::same_as<T>;
};

// One bound argument or one scanned column value.
// On SQLite an Instant is the fixed-width UTC text "YYYY-MM-DDTHH:MM:SS.ffffffZ" (text order is
// time order) and a bool is 0/1; on PostgreSQL they are timestamptz (session TimeZone UTC) and boolean.
class Value {
 public:
  enum class Kind { Null, Bool, Int, Real, Text, Blob, Instant };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Instant t) : v_(t) {}
  template <SQLConvertible T>
  Value(const T& t) : Value(SQLValue<T>::ToSQL(t)) {}
  template <class T>
    requires std::constructible_from<Value, const T&>
  Value(const std::optional<T>& o) : Value(o ? Value(*o) : Value()) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }

  // Typed access; a value of another kind throws "store: cannot scan <kind> into <type>".
  // Conversions that lose nothing are allowed: Bool<->Int, Int->Real, Text->Instant (both SQLite
  // forms), Text<->Blob.
  bool Bool() const;
  std::int64_t Int() const;
  double Real() const;
  const std::string& Text() const;
  Bytes Blob() const;
  Instant Time() const;

  // "null", "integer", "real", "text", "blob", "boolean", "timestamp": for error texts.
  std::string_view KindName() const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, Instant> v_;
};

using Args = std::vector<Value>;

namespace detail {
[[noreturn]] void ThrowOutOfRange(std::int64_t i);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
T FromValue(const Value& v) {
  if constexpr (IsOptional<T>::value) {
    if (v.IsNull()) return std::nullopt;
    return FromValue<typename T::value_type>(v);
  } else if constexpr (std::same_as<T, bool>) {
    return v.Bool();
  } else if constexpr (std::integral<T>) {
    auto i = v.Int();
    if (!std::in_range<T>(i)) ThrowOutOfRange(i);
    return static_cast<T>(i);
  } else if constexpr (std::floating_point<T>) {
    return static_cast<T>(v.Real());
  } else if constexpr (std::same_as<T, std::string>) {
    return v.Text();
  } else if constexpr (std::same_as<T, Bytes>) {
    return v.Blob();
  } else if constexpr (std::same_as<T, Instant>) {
    return v.Time();
  } else if constexpr (std::same_as<T, Value>) {
    return v;
  } else {
    static_assert(SQLConvertible<T>, "specialise store::SQLValue<T> to scan this type");
    return SQLValue<T>::FromSQL(v);
  }
}
}  // namespace detail

// One result row; columns by position.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Value> cells) : cells_(std::move(cells)) {}

  // A NULL column into a non-optional T throws "store: cannot scan null into ...".
  template <class T>
  T Get(std::size_t i) const {
    return detail::FromValue<T>(At(i));
  }
  const Value& At(std::size_t i) const;
  std::size_t Size() const { return cells_.size(); }

 private:
  std::vector<Value> cells_;
};

// The cursor behind Rows; one implementation per dialect.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual std::optional<Row> Next() = 0;
  virtual const std::vector<std::string>& Columns() const = 0;
};

// The rows of a query, read one at a time from the database (never loaded whole). Holds its
// connection (and, for a writing query outside a transaction, the writer gate) until it is
// exhausted or destroyed. Rows of a transaction must be done with before the transaction ends.
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::unique_ptr<RowSource> src) : src_(std::move(src)) {}
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;
  ~Rows() = default;

  // The next row, or nullopt at the end (which also releases the connection).
  std::optional<Row> Next();
  const std::vector<std::string>& Columns() const;
  // Releases the connection early; later Next() answers nullopt.
  void Close() { src_.reset(); }

 private:
  std::unique_ptr<RowSource> src_;
};

class Tx;
class DB;

// What store functions take: the DB or an open transaction.
class Querier {
 public:
  virtual ~Querier() = default;

  // "sqlite" or "postgres".
  virtual std::string_view Dialect() const = 0;
  bool IsPostgres() const { return Dialect() == "postgres"; }

  // Runs one statement; answers the rows it changed.
  virtual std::int64_t Exec(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  // Runs one query; its rows stream.
  virtual Rows Query(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  // The first row, or nullopt when the query gives none (the rest is discarded).
  std::optional<Row> QueryRow(const Context& ctx, std::string_view sql, const Args& args = {});
  // The first row; none throws ErrNoRows (which WrapRead turns into ErrNotFound).
  Row QueryOne(const Context& ctx, std::string_view sql, const Args& args = {});

  // Runs a text of several statements without arguments, whole (SQLite: sqlite3_exec, so
  // trigger bodies stay intact; PostgreSQL: one simple query). For migrations and tests.
  virtual void ExecScript(const Context& ctx, std::string_view sql) = 0;

  // The open transaction behind this handle, or nullptr for the DB.
  virtual Tx* AsTx() { return nullptr; }
  virtual DB& Database() = 0;
};

// An open transaction (or, from BeginTx on a transaction, a savepoint inside it).
// Destroyed without Commit, it rolls back.
class Tx : public Querier {
 public:
  // A nested transaction on a savepoint: Commit releases it, Rollback rolls back to it; the
  // outer transaction stays usable either way.
  virtual std::unique_ptr<Tx> BeginTx(const Context& ctx) = 0;
  // Commit of the outermost transaction gives the writer gate back.
  virtual void Commit(const Context& ctx) = 0;
  virtual void Rollback(const Context& ctx) = 0;
  Tx* AsTx() override { return this; }

  // A write whose answer nobody waits for (an audit row, an outbox event): on PostgreSQL it goes
  // to the server with the transaction's next statement or its commit, in the same exchange, and
  // its failure fails that statement; SQLite runs it at once. Whatever runs after it sees it.
  virtual void ExecLater(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;
};

// The transaction's writes through this handle wait for its next statement (Tx::ExecLater), so
// that writers which only insert (audit, outbox) share an exchange with what follows them. Exec
// answers 0: the rows a write changes are not known when it returns. Queries run at once, after
// the writes queued before them.
class Later : public Querier {
 public:
  explicit Later(Tx& tx) : tx_(tx) {}
  std::string_view Dialect() const override { return tx_.Dialect(); }
  std::int64_t Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override {
    tx_.ExecLater(ctx, sql, args);
    return 0;
  }
  Rows Query(const Context& ctx, std::string_view sql, const Args& args = {}) override {
    return tx_.Query(ctx, sql, args);
  }
  void ExecScript(const Context& ctx, std::string_view sql) override { tx_.ExecScript(ctx, sql); }
  Tx* AsTx() override { return &tx_; }
  DB& Database() override { return tx_.Database(); }

 private:
  Tx& tx_;
};

// The handle over a connection pool. Built once at start, shared by every service.
class DB : public Querier {
 public:
  // A read-write transaction. On SQLite it first waits for the single-writer gate (a cancelled
  // wait throws the context's error), then BEGIN IMMEDIATE.
  virtual std::unique_ptr<Tx> BeginTx(const Context& ctx) = 0;

  // One connection of the pool held for the whole of fn, with the writer gate when write is
  // true. Statements on it commit on their own unless fn opens a transaction itself. For the
  // migration runner's statements that must run outside a transaction. The gate is not
  // re-entrant: fn must not write through the DB (or RunInTx) while holding it.
  virtual void WithConnection(const Context& ctx, bool write, const std::function<void(Querier&)>& fn) = 0;

  // Checks that the database answers.
  virtual void Ping(const Context& ctx) = 0;

  // What this handle has sent so far: statements run, exchanges with the server (a PostgreSQL
  // statement, preparation or deallocation; on SQLite, one per statement) and statements
  // prepared. Tests and benchmarks take the difference over an operation.
  struct Traffic {
    std::uint64_t statements = 0;
    std::uint64_t roundTrips = 0;
    std::uint64_t prepares = 0;
  };
  virtual Traffic Counted() const = 0;
  // Closes every connection; statements already running finish first.
  virtual void Close() = 0;

  DB& Database() override { return *this; }

  // Facts that never change once committed, kept for the life of the handle so that the lookups
  // made by every request skip a statement. Only what a read outside a transaction saw may be
  // remembered (a rolled-back row must never be). Bounded: past the cap nothing more is kept.
  struct Organization {
    std::string establishment;  // the stored id
    std::string organization;
  };
  std::optional<Organization> KnownOrganization(std::string_view establishmentID) const;
  void RememberOrganization(std::string_view establishmentID, Organization o);

  DB();
  ~DB() override;

 private:
  struct Known;
  std::unique_ptr<Known> known_;
};

struct OpenOptions {
  // Prepared statements kept by each pooled connection, keyed by text, the least recently used
  // dropped first; 0 keeps none (every statement prepared per call).
  std::size_t statementCache = 256;
  // SQLite: how long the holder of a shared transaction goes on taking in the bodies waiting
  // behind it (the first of them waits for the last before its commit).
  std::chrono::microseconds sharedCommitFor{1000};
  // PostgreSQL: the connections the pool keeps at most; 0: 16.
  std::size_t postgresPool = 0;
};

// Opens PostgreSQL when postgresURL is not empty ("postgres://" or "postgresql://"; pool of 16 unless given,
// connect time-out 10 s, TimeZone UTC); else the SQLite file at sqlitePath (pool of 16, WAL,
// busy timeout 10 s, foreign keys on, synchronous NORMAL); or, with inMemory, a private
// in-memory SQLite database (the memdb VFS under a unique name, so every pooled connection sees
// the same data without shared-cache table locks) that lives as long as the DB.
std::unique_ptr<DB> Open(const Context& ctx, std::string_view postgresURL, std::string_view sqlitePath,
                         bool inMemory, const OpenOptions& options = {});

// Runs fn in a read-write transaction on q: committed when fn returns, rolled back when it
// throws, and fn's own exception is rethrown unchanged. On an open transaction fn runs on a
// savepoint (its failure undoes only its own work). Nothing is retried. A PostgreSQL
// serialisation failure, deadlock or lock time-out becomes
// "store: conflict: store: busy: transaction aborted by a concurrent one: <cause>".
void RunInTx(const Context& ctx, Querier& q, const std::function<void(Tx&)>& fn);

// For writes whose loss in a crash of the database server costs nothing or is covered by a later
// commit: on PostgreSQL, outside a transaction, fn runs in a transaction of its own that commits
// without waiting for its WAL flush (what other sessions see is unchanged); otherwise fn runs on q.
void RunWithoutFlushWait(const Context& ctx, Querier& q, const std::function<void(Querier&)>& fn);

// RunInTx for a body that does only database and in-memory work and locks nothing that its
// caller or another writer may hold. On SQLite, while it waits for the writer gate, the gate's
// holder may run it on its own thread, on a savepoint of its own transaction, and commit it with
// its own: a failure still undoes only this body's work, and the caller returns (or throws) once
// the shared commit is done, even past its deadline.
void RunInSharedTx(const Context& ctx, Querier& q, const std::function<void(Tx&)>& fn);

}  // namespace velmora::store
