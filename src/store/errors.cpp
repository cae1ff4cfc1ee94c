/*
 * Gives failures from SQLite and PostgreSQL one error type and sorts them into the few outcomes
 * callers act on. The two factories build a DatabaseError holding either SQLite result codes or
 * PostgreSQL error fields; Matches then ties that object to the ErrBusy and ErrUnavailable
 * sentinels when errors::Is looks for them. The predicates search an exception's chain, so they
 * still work after a prefix has been added. WrapRead and WrapWrite use them to replace a missing
 * row or a duplicate key with a sentinel and to prefix other failures with the operation.
 */
#include "store/errors.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace velmora::store {

namespace {

// Constraint kinds are looked up by the full extended code first, because the primary code alone
// cannot tell a duplicate key from a missing reference.
std::string_view SQLiteCodeName(int extended) {
  switch (extended) {
    case SQLITE_CONSTRAINT_UNIQUE: return "SQLITE_CONSTRAINT_UNIQUE";
    case SQLITE_CONSTRAINT_PRIMARYKEY: return "SQLITE_CONSTRAINT_PRIMARYKEY";
    case SQLITE_CONSTRAINT_FOREIGNKEY: return "SQLITE_CONSTRAINT_FOREIGNKEY";
    case SQLITE_CONSTRAINT_NOTNULL: return "SQLITE_CONSTRAINT_NOTNULL";
    case SQLITE_CONSTRAINT_CHECK: return "SQLITE_CONSTRAINT_CHECK";
    case SQLITE_CONSTRAINT_TRIGGER: return "SQLITE_CONSTRAINT_TRIGGER";
    default: break;
  }
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY. Constraint kinds not listed above end here as plain SQLITE_CONSTRAINT.
  switch (extended & 0xff) {
    case SQLITE_ERROR: return "SQLITE_ERROR";
    case SQLITE_BUSY: return "SQLITE_BUSY";
    case SQLITE_LOCKED: return "SQLITE_LOCKED";
    case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
    case SQLITE_INTERRUPT: return "SQLITE_INTERRUPT";
    case SQLITE_READONLY: return "SQLITE_READONLY";
    case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
    case SQLITE_CORRUPT: return "SQLITE_CORRUPT";
    case SQLITE_NOTADB: return "SQLITE_NOTADB";
    case SQLITE_IOERR: return "SQLITE_IOERR";
    case SQLITE_FULL: return "SQLITE_FULL";
    case SQLITE_MISUSE: return "SQLITE_MISUSE";
    case SQLITE_RANGE: return "SQLITE_RANGE";
    case SQLITE_MISMATCH: return "SQLITE_MISMATCH";
    default: return "SQLITE";
  }
}

bool HasSQLState(const std::exception_ptr& e, std::initializer_list<std::string_view> states) {
  const auto* db = errors::As<DatabaseError>(e);
  if (db == nullptr || !db->IsPostgres()) return false;
  auto state = db->SQLState();
  for (auto s : states) {
    if (state == s) return true;
  }
  return false;
}

}  // namespace

DatabaseError DatabaseError::SQLite(int extendedCode, std::string_view message) {
  // The code's name goes into the text as well as the struct, so IsUniqueViolation can still
  // recognise the failure from what() alone.
  return DatabaseError(fmt::format("{} ({})", message, SQLiteCodeName(extendedCode)),
                       SQLiteCode{extendedCode & 0xff, extendedCode}, {});
}

DatabaseError DatabaseError::Postgres(std::string message, std::vector<std::pair<char, std::string>> fields) {
  std::string state;
  for (const auto& [code, value] : fields) {
    if (code == 'C') state = value;
  }
  // Only one branch runs, so message is moved only when format does not need it. Without a 'C'
  // field the text stays as the server sent it.
  auto text = state.empty() ? std::move(message) : fmt::format("{} (SQLSTATE {})", message, state);
  return DatabaseError(std::move(text), std::nullopt, std::move(fields));
}

std::string DatabaseError::Field(char code) const {
  for (const auto& [c, value] : fields_) {
    if (c == code) return value;
  }
  return {};
}

namespace {

// Busy and locked SQLite codes fall to the default, which keeps ErrBusy and ErrUnavailable apart
// for one error.
std::optional<Unavailability> Classify(const DatabaseError& e) {
  if (e.IsSQLite()) {
    switch (e.SQLiteResultCode()) {
      case SQLITE_CANTOPEN: return Unavailability::kAway;
      case SQLITE_READONLY: return Unavailability::kReadOnly;
      case SQLITE_FULL: return Unavailability::kDiskFull;
      case SQLITE_IOERR: return Unavailability::kIOError;
      default: return std::nullopt;
    }
  }
  const auto state = e.SQLState();
  // Class 08 is tested by prefix, so 08006 counts as away, while class 57 is matched code by code
  // because 57014 below is a cancelled statement and not a lost server.
  if (state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03") return Unavailability::kAway;
  if (state == "53300") return Unavailability::kOutOfConnections;
  if (state == "25006") return Unavailability::kReadOnly;
  if (state == "53100") return Unavailability::kDiskFull;
  if (state == "57014") return Unavailability::kTimedOut;
  if (state.starts_with("58")) return Unavailability::kIOError;
  return std::nullopt;
}

}  // namespace

// ErrBusy compares the primary code, so extended forms such as 517 match too. A PostgreSQL error
// has no sqlite_ value and so never matches ErrBusy; its lock failures are told by
// IsConcurrentAbort.
bool DatabaseError::Matches(const errors::Sentinel& s) const noexcept {
  if (&s == &ErrBusy || s.Matches(ErrBusy)) {
    return sqlite_ && (sqlite_->code == SQLITE_BUSY || sqlite_->code == SQLITE_LOCKED);
  }
  if (&s == &ErrUnavailable || s.Matches(ErrUnavailable)) return Classify(*this).has_value();
  return false;
}

bool IsUnavailable(const std::exception& e) { return errors::Is(e, ErrUnavailable); }
bool IsUnavailable(const std::exception_ptr& e) { return e && errors::Is(e, ErrUnavailable); }

std::string_view Name(Unavailability u) {
  switch (u) {
    case Unavailability::kAway: return "away";
    case Unavailability::kOutOfConnections: return "out of connections";
    case Unavailability::kReadOnly: return "read-only";
    case Unavailability::kDiskFull: return "disk full";
    case Unavailability::kTimedOut: return "statement timeout";
    case Unavailability::kIOError: return "I/O error";
  }
  // Reached only by a value outside the enum.
  return "away";
}

std::optional<Unavailability> UnavailabilityOf(const std::exception& e) {
  std::optional<Unavailability> found;
  errors::Walk(e, [&](const std::exception& x) {
    // A DatabaseError that Classify does not recognise leaves found empty, so the walk goes on to
    // the next exception in the chain.
    if (const auto* db = dynamic_cast<const DatabaseError*>(&x)) found = Classify(*db);
    return found.has_value();
  });
  // Past this point the chain matches ErrUnavailable but no DatabaseError in it gave a reason, so
  // only the text is left to tell the cases apart.
  if (found || !IsUnavailable(e)) return found;
  // A connection refused, which libpq tells in words only (the server's own, in English unless
  // its lc_messages says otherwise): out of slots, or else away.
  std::string_view text = e.what();
  if (text.find("too many clients") != std::string_view::npos ||
      text.find("connection slots are reserved") != std::string_view::npos) {
    return Unavailability::kOutOfConnections;
  }
  return Unavailability::kAway;
}

bool IsUniqueViolation(const std::exception& e) {
  if (const auto* db = errors::As<DatabaseError>(e)) {
    // For PostgreSQL the SQLSTATE is final; the text search below is never reached.
    if (db->IsPostgres()) return db->SQLState() == "23505";
    int x = db->SQLiteExtendedCode();
    if (x == SQLITE_CONSTRAINT_UNIQUE || x == SQLITE_CONSTRAINT_PRIMARYKEY) return true;
  }
  bool found = false;
  // Covers errors that carry no matching code, such as one known only by its text, by searching
  // the message at each level of the chain.
  errors::Walk(e, [&](const std::exception& x) {
    std::string_view text = x.what();
    found = text.find("UNIQUE constraint failed") != std::string_view::npos ||
            text.find("SQLITE_CONSTRAINT_UNIQUE") != std::string_view::npos ||
            text.find("SQLITE_CONSTRAINT_PRIMARYKEY") != std::string_view::npos;
    return found;
  });
  return found;
}

bool IsUniqueViolation(const std::exception_ptr& e) {
  // Rethrowing a null exception_ptr is undefined, so it is answered first. The rethrow is how the
  // pointer becomes a reference for the other overload; a thrown value not derived from
  // std::exception counts as no violation.
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return IsUniqueViolation(x);
  } catch (...) {
    return false;
  }
}

bool IsNoRows(const std::exception_ptr& e) { return e && errors::Is(e, ErrNoRows); }

bool IsForeignKeyViolation(const std::exception_ptr& e) {
  const auto* db = errors::As<DatabaseError>(e);
  if (db == nullptr) return false;
  // 19 (SQLITE_CONSTRAINT) | 3 << 8 = 787.
  constexpr int kSQLiteConstraintForeignKey = 787;
  return db->IsPostgres() ? db->SQLState() == "23503" : db->SQLiteExtendedCode() == kSQLiteConstraintForeignKey;
}

bool IsConcurrentAbort(const std::exception_ptr& e) { return HasSQLState(e, {"40001", "40P01", "55P03"}); }

bool IsPlanChanged(const std::exception_ptr& e) {
  // 0A000 covers many unsupported features, so the server's message field must match as well
  // before the statement is taken for a stale plan.
  const auto* db = errors::As<DatabaseError>(e);
  return db != nullptr && db->IsPostgres() && db->SQLState() == "0A000" &&
         db->Field('M').find("cached plan must not change result type") != std::string::npos;
}

std::exception_ptr WrapRead(std::string_view op, std::exception_ptr e) {
  if (!e) return nullptr;
  // Thrown without the operation prefix, unlike the conflict in WrapWrite.
  if (IsNoRows(e)) return std::make_exception_ptr(ErrNotFound);
  return std::make_exception_ptr(errors::Prefix(fmt::format("store: {}", op), e));
}

std::exception_ptr WrapWrite(std::string_view op, std::exception_ptr e) {
  if (!e) return nullptr;
  if (IsUniqueViolation(e)) {
    return std::make_exception_ptr(
        errors::Prefix(fmt::format("store: {}", op), std::make_exception_ptr(ErrConflict)));
  }
  return std::make_exception_ptr(errors::Prefix(fmt::format("store: {}", op), e));
}

}  // namespace velmora::store
