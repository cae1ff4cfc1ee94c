#pragma once
// Store errors: the sentinels callers test with errors::Is, the database's own error type,
// and the wrappers every store function uses.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace velmora::store {

inline const errors::Sentinel ErrNotFound("store: not found");
inline const errors::Sentinel ErrConflict("store: conflict");
inline const errors::Sentinel ErrBusy("store: busy");
inline const errors::Sentinel ErrInvalidCursor("store: invalid cursor");
// The database cannot do what it was asked, through no fault of the request, and the same request
// may pass later: it is away (PostgreSQL stopped, starting, shutting down, a connection lost; a
// SQLite file that cannot be opened), out of connection slots, read-only, out of disk, out of time
// (a statement time-out), or its storage failed (an I/O error). See Unavailability.
inline const errors::Sentinel ErrUnavailable("store: database unavailable");
inline const errors::Sentinel ErrNotBackup("store: not an Velmora SQLite backup");
// A single-row read that found nothing (QueryOne); WrapRead turns it into ErrNotFound.
inline const errors::Sentinel ErrNoRows("store: no rows in result set");

// A failure reported by the database. SQLite: the (extended) result code, its name in the text
// ("UNIQUE constraint failed: t.c (SQLITE_CONSTRAINT_UNIQUE)"). PostgreSQL: the error fields
// of the server (Field('C') is the SQLSTATE), text "<message> (SQLSTATE 23505)".
// SQLITE_BUSY / SQLITE_LOCKED (after the busy time-out) match ErrBusy; the failures that
// UnavailabilityOf names match ErrUnavailable.
class DatabaseError : public errors::Error {
 public:
  struct SQLiteCode {
    int code = 0;           // primary result code
    int extended_code = 0;  // extended result code
  };

  static DatabaseError SQLite(int extendedCode, std::string_view message);
  // fields: PostgreSQL error field codes (PG_DIAG_*) and their values.
  static DatabaseError Postgres(std::string message, std::vector<std::pair<char, std::string>> fields);

  bool IsSQLite() const { return sqlite_.has_value(); }
  bool IsPostgres() const { return !sqlite_.has_value(); }
  // SQLite result codes (zero on PostgreSQL).
  int SQLiteResultCode() const { return sqlite_ ? sqlite_->code : 0; }
  int SQLiteExtendedCode() const { return sqlite_ ? sqlite_->extended_code : 0; }
  // The PostgreSQL SQLSTATE, empty on SQLite.
  std::string SQLState() const { return Field('C'); }
  // A PostgreSQL error field by its code ('C' SQLSTATE, 'M' message, 'D' detail, 'n' constraint...).
  std::string Field(char code) const;

  bool Matches(const errors::Sentinel& s) const noexcept override;

 private:
  DatabaseError(std::string text, std::optional<SQLiteCode> sqlite, std::vector<std::pair<char, std::string>> fields)
      : errors::Error(std::move(text)), sqlite_(sqlite), fields_(std::move(fields)) {}
  std::optional<SQLiteCode> sqlite_;
  std::vector<std::pair<char, std::string>> fields_;
};

// A unique-key violation: SQLSTATE 23505 through any wrapping; on SQLite the extended codes
// SQLITE_CONSTRAINT_UNIQUE / _PRIMARYKEY, or a text holding "UNIQUE constraint failed",
// "SQLITE_CONSTRAINT_UNIQUE" or "SQLITE_CONSTRAINT_PRIMARYKEY". A foreign-key or check failure is not.
bool IsUniqueViolation(const std::exception_ptr& e);
bool IsUniqueViolation(const std::exception& e);
// A row still referenced (or referring to a missing row): SQLSTATE 23503, SQLITE_CONSTRAINT_FOREIGNKEY.
bool IsForeignKeyViolation(const std::exception_ptr& e);
// True for the no-rows outcome of a single-row read.
bool IsNoRows(const std::exception_ptr& e);
// The database is unavailable (ErrUnavailable anywhere in the chain).
bool IsUnavailable(const std::exception_ptr& e);
bool IsUnavailable(const std::exception& e);

// Why the database is unavailable, each told apart in the log.
enum class Unavailability {
  kAway,              // SQLSTATE class 08, 57P01-57P03; a connection refused; SQLITE_CANTOPEN
  kOutOfConnections,  // 53300, "too many clients"
  kReadOnly,          // 25006 (a standby, default_transaction_read_only); SQLITE_READONLY
  kDiskFull,          // 53100; SQLITE_FULL
  kTimedOut,          // 57014 (statement_timeout, or cancelled by an administrator)
  kIOError,           // class 58; SQLITE_IOERR
};
inline constexpr std::size_t kUnavailabilities = 6;
// "away", "out of connections", "read-only", "disk full", "statement timeout", "I/O error".
std::string_view Name(Unavailability u);
// The first unavailability in e's chain; none when e is no such failure.
std::optional<Unavailability> UnavailabilityOf(const std::exception& e);
// A PostgreSQL serialisation failure (40001), deadlock (40P01) or lock not available (55P03).
bool IsConcurrentAbort(const std::exception_ptr& e);
// A PostgreSQL statement prepared before a migration changed the rows it reads (0A000 "cached
// plan must not change result type"): prepared again, it runs.
bool IsPlanChanged(const std::exception_ptr& e);

// A read's failure: nullptr stays nullptr; no rows -> ErrNotFound itself; otherwise
// "store: <op>: <cause>".
std::exception_ptr WrapRead(std::string_view op, std::exception_ptr e);
// A write's failure: a unique violation -> "store: <op>: store: conflict" (the database's own
// error dropped); anything else (foreign key, not null, check, trigger) -> "store: <op>: <cause>".
std::exception_ptr WrapWrite(std::string_view op, std::exception_ptr e);

// Runs fn and throws its failure through WrapRead / WrapWrite:
//   return store::Read("get booking", [&] { ... });
template <class F>
auto Read(std::string_view op, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    std::rethrow_exception(WrapRead(op, std::current_exception()));
  }
}
template <class F>
auto Write(std::string_view op, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    std::rethrow_exception(WrapWrite(op, std::current_exception()));
  }
}

}  // namespace velmora::store
