/*
 * Stores and loads cash sessions, the movements booked on them and the cash registers they belong
 * to, as rows of three SQL tables. Public functions check the establishment scope first and put
 * its ID into the statement, so a caller works only inside its own establishment. Reads turn rows
 * into structs by column position, which ties the column lists, the scan functions and the insert
 * arguments to one shared order. Changes that may lose a race report it through a bool: the
 * condition sits in the WHERE clause, and one affected row means success. The lock functions are
 * meant to run in the same transaction as the work they protect.
 */
#include "store/cash.h"

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/row_reads.h"
#include "store/types.h"

namespace velmora::store {
namespace {

using OptText = std::optional<std::string>;

// Used for the INSERT. The arguments built in InsertCashSession follow this order, so a new column
// has to go into both places and into kCS and ScanSession.
constexpr std::string_view kSessionColumns =
    "id, establishment_id, register, register_id, opened_by, closed_by, opened_at, closed_at, opening_float, "
    "expected_totals, counted_totals, difference, notes, version, created_at, updated_at";
// The same columns in the same order as kSessionColumns, qualified for queries that alias the
// table as cs. ScanSession reads them by index.
constexpr std::string_view kCS =
    "cs.id, cs.establishment_id, cs.register, cs.register_id, cs.opened_by, cs.closed_by, cs.opened_at, cs.closed_at, "
    "cs.opening_float, cs.expected_totals, cs.counted_totals, cs.difference, cs.notes, cs.version, cs.created_at, "
    "cs.updated_at";
// ListCashMovements spells out the same list with a cm prefix; both must keep the order that
// ScanMovement expects.
constexpr std::string_view kMovementColumns =
    "id, establishment_id, cash_session_id, kind, amount, reason, created_by_user_id, created_at";
// Serves both INSERT and SELECT. The names can stay unqualified in the SELECTs because those read
// from cash_registers alone.
constexpr std::string_view kRegisterColumns =
    "id, establishment_id, code, name, active, is_default, sort_order, version, created_at, updated_at";

// Indexes follow kCS: for example, 8 is opening_float and 11 is difference. Reordering that list
// without changing the numbers here would put values into the wrong fields.
CashSession ScanSession(const Row& r) {
  CashSession s;
  s.ID = r.Get<std::string>(0);
  s.EstablishmentID = r.Get<std::string>(1);
  s.Register = r.Get<std::string>(2);
  s.RegisterID = r.Get<OptText>(3);
  s.OpenedBy = r.Get<OptText>(4);
  s.ClosedBy = r.Get<OptText>(5);
  s.OpenedAt = r.Get<Instant>(6);
  s.ClosedAt = r.Get<std::optional<Instant>>(7);
  s.OpeningFloat = r.Get<money::Cents>(8);
  s.ExpectedTotals = FromJSONColumn<MethodTotals>(r.At(9));
  // A NULL count leaves the optional unset, which keeps "not counted yet" distinct from a count
  // whose totals are empty.
  if (!r.At(10).IsNull()) s.CountedTotals = FromJSONColumn<MethodTotals>(r.At(10));
  s.Difference = r.Get<std::optional<money::Cents>>(11);
  s.Notes = r.Get<std::string>(12);
  s.Version = r.Get<std::int64_t>(13);
  s.CreatedAt = r.Get<Instant>(14);
  s.UpdatedAt = r.Get<Instant>(15);
  return s;
}

// Fills the struct by position, so the field order of CashMovement must equal the column order.
// Several neighbours are strings, and swapping two of them would still compile.
CashMovement ScanMovement(const Row& r) {
  return CashMovement{r.Get<std::string>(0), r.Get<std::string>(1), r.Get<std::string>(2),
                      r.Get<std::string>(3), r.Get<money::Cents>(4), r.Get<std::string>(5),
                      r.Get<OptText>(6),     r.Get<Instant>(7)};
}

// Positional as in ScanMovement. The adjacent bools are active, then is_default, another pair the
// compiler cannot tell apart.
CashRegister ScanRegister(const Row& r) {
  return CashRegister{r.Get<std::string>(0), r.Get<std::string>(1), r.Get<std::string>(2),  r.Get<std::string>(3),
                      r.Get<bool>(4),        r.Get<bool>(5),        r.Get<int>(6),          r.Get<std::int64_t>(7),
                      r.Get<Instant>(8),     r.Get<Instant>(9)};
}

// Counterpart of the IsNull check in ScanSession: an absent count is bound as a default Value, not
// as JSON text.
Value OptTotals(const std::optional<MethodTotals>& t) { return t ? JSONText(*t) : Value(); }

// The where text is spliced into the SQL as it stands, so pass constant conditions only and send
// values through args. $1 is taken by the establishment, which must come first in args; conditions
// number from $2.
CashSession OneSession(const Context& ctx, Querier& q, std::string_view op, std::string_view where,
                       const Args& args) {
  return ReadOneRow<CashSession>(
      ctx, q, op, fmt::format("SELECT {} FROM cash_sessions AS cs WHERE cs.establishment_id = $1 AND {}", kCS, where),
      args, ScanSession);
}

CashRegister OneRegister(const Context& ctx, Querier& q, std::string_view op, std::string_view where,
                         const Args& args) {
  return ReadOneRow<CashRegister>(
      ctx, q, op,
      fmt::format("SELECT {} FROM cash_registers AS cr WHERE cr.establishment_id = $1 AND {}", kRegisterColumns, where),
      args, ScanRegister);
}

// Returns the result of Exec, which callers compare with 1 to learn whether their row matched.
// Here op already carries the "store: " prefix, unlike the names given to Write and ReadOneRow.
std::int64_t ExecOr(const Context& ctx, Querier& q, std::string_view sql, const Args& args, std::string_view op) {
  return errors::Prefixed(op, [&] { return q.Exec(ctx, sql, args); });
}

// Order and count match kRegisterColumns; the inserts pair these ten values with Placeholders(1,
// 10).
Args RegisterArgs(const CashRegister& r) {
  return {r.ID, r.EstablishmentID, r.Code, r.Name, r.Active, r.IsDefault, r.SortOrder, r.Version, r.CreatedAt,
          r.UpdatedAt};
}

}  // namespace

void InsertCashSession(const Context& ctx, Querier& q, const EstablishmentScope& scope, CashSession row) {
  scope.MustBeValid();
  // The scope overrides whatever establishment the caller put in the row. It has to happen before
  // args is built, since args takes the value from row.
  row.EstablishmentID = scope.ID();
  Args args{row.ID,         row.EstablishmentID,           row.Register,         row.RegisterID,
            row.OpenedBy,   row.ClosedBy,                  row.OpenedAt,         row.ClosedAt,
            row.OpeningFloat, JSONText(row.ExpectedTotals), OptTotals(row.CountedTotals), row.Difference,
            row.Notes,      row.Version,                   row.CreatedAt,        row.UpdatedAt};
  Write("insert cash session", [&] {
    q.Exec(ctx, fmt::format("INSERT INTO cash_sessions ({}) VALUES ({})", kSessionColumns, Placeholders(1, args.size())),
           args);
  });
}

CashSession GetCashSession(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  // An ID that cannot be genuine gets the same answer as an unknown one, without a query.
  if (!PlausibleID(id)) throw ErrNotFound;
  return OneSession(ctx, q, "get cash session", "cs.id = $2", {scope.ID(), id});
}

// Matches on the register's code text, so there is no PlausibleID check. A session counts as open
// while closed_at is NULL.
CashSession GetOpenCashSession(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::string_view register_code) {
  scope.MustBeValid();
  return OneSession(ctx, q, "get open cash session", "cs.register = $2 AND cs.closed_at IS NULL",
                    {scope.ID(), register_code});
}

// Matches the register_id column, which may be NULL; a session stored without one is not found
// here, though GetOpenCashSession can find it by code.
CashSession GetOpenCashSessionOfRegister(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                         std::string_view register_id) {
  scope.MustBeValid();
  if (!PlausibleID(register_id)) throw ErrNotFound;
  return OneSession(ctx, q, "get open cash session of register", "cs.register_id = $2 AND cs.closed_at IS NULL",
                    {scope.ID(), register_id});
}

// Setting version to itself changes no data but makes the database take the row's write lock, held
// until the surrounding transaction ends. The version stays as it was: a session at version 3 is
// still at 3, so a later CloseCashSession expecting 3 matches. False means implausible, unknown or
// already closed.
bool LockOpenCashSession(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) return false;
  return ExecOr(ctx, q,
                "UPDATE cash_sessions SET version = version WHERE id = $1 AND establishment_id = $2 AND closed_at IS "
                "NULL",
                {id, scope.ID()}, "store: lock cash session") == 1;
}

// Lighter variant of LockOpenCashSession. On Postgres, several transactions can hold the shared
// lock at once, while an UPDATE of the row, such as closing it, waits for them.
bool ShareOpenCashSession(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) return false;
  // Postgres does not allow FOR SHARE together with an aggregate, hence the inner query that locks
  // the row and the outer one that counts it. The other branch is a plain count that names no
  // lock.
  const std::string_view sql =
      q.IsPostgres() ? "SELECT COUNT(*) FROM (SELECT 1 FROM cash_sessions WHERE id = $1 AND establishment_id = $2 AND "
                       "closed_at IS NULL FOR SHARE) AS open_session"
                     : "SELECT COUNT(*) FROM cash_sessions WHERE id = $1 AND establishment_id = $2 AND closed_at IS NULL";
  return errors::Prefixed("store: lock cash session", [&] {
    return q.QueryOne(ctx, sql, {id, scope.ID()}).Get<std::int64_t>(0) == 1;
  });
}

// Closes the session only if it is still open and still at the expected version. row.Version is
// the new number, which the caller must have raised already: with expected 4 and row.Version 5,
// the first closer stores 5, and a second one expecting 4 matches nothing and gets false. ClosedAt
// must be set in row too.
bool CloseCashSession(const Context& ctx, Querier& q, const EstablishmentScope& scope, const CashSession& row,
                      std::int64_t expected) {
  scope.MustBeValid();
  if (!PlausibleID(row.ID)) return false;
  return ExecOr(ctx, q,
                "UPDATE cash_sessions SET closed_at = $1, closed_by = $2, expected_totals = $3, counted_totals = $4, "
                "difference = $5, notes = $6, version = $7, updated_at = $8 WHERE id = $9 AND establishment_id = $10 "
                "AND closed_at IS NULL AND version = $11",
                {row.ClosedAt, row.ClosedBy, JSONText(row.ExpectedTotals), OptTotals(row.CountedTotals),
                 row.Difference, row.Notes, row.Version, row.UpdatedAt, row.ID, scope.ID(), expected},
                "store: close cash session") == 1;
}

Page<CashSession> ListCashSessions(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                                   const CashSessionFilter& filter, std::string_view cursor) {
  scope.MustBeValid();
  auto page = StartDescPage(cursor, limit);
  // An empty RegisterID means no filter, while an implausible one can match nothing and yields an
  // empty page.
  if (!filter.RegisterID.empty() && !PlausibleID(filter.RegisterID)) return {};
  Args args{scope.ID()};
  std::string sql = fmt::format("SELECT {} FROM cash_sessions AS cs WHERE cs.establishment_id = $1", kCS);
  auto add = [&](std::string_view cond, Value v) { AndBound(sql, args, cond, std::move(v)); };
  // Three states: unset lists open and closed sessions, true only open ones, false only closed
  // ones.
  if (filter.Open) sql += *filter.Open ? " AND cs.closed_at IS NULL" : " AND cs.closed_at IS NOT NULL";
  if (!filter.Register.empty()) add("cs.register =", filter.Register);
  if (!filter.RegisterID.empty()) add("cs.register_id =", filter.RegisterID);
  // The range includes its start and excludes its end, so adjacent ranges do not overlap: a
  // session opened at exactly 16:00 falls into 16:00–24:00, not 08:00–16:00.
  if (filter.OpenedFrom) add("cs.opened_at >=", *filter.OpenedFrom);
  if (filter.OpenedBefore) add("cs.opened_at <", *filter.OpenedBefore);
  // The pager is handed the session ID as each row's key, not the opening time.
  return ReadDescPage<CashSession>(
      ctx, q, std::move(sql), std::move(args), "cs", page, ScanSession, [](const CashSession& s) { return s.ID; },
      "store: list cash sessions");
}

// Does not look at the session's state. A caller that may book only on an open session has to
// establish that first, with ShareOpenCashSession or LockOpenCashSession in the same transaction.
void InsertCashMovement(const Context& ctx, Querier& q, const EstablishmentScope& scope, CashMovement row) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  Write("insert cash movement", [&] {
    q.Exec(ctx, fmt::format("INSERT INTO cash_movements ({}) VALUES ({})", kMovementColumns, Placeholders(1, 8)),
           {row.ID, row.EstablishmentID, row.CashSessionID, row.Kind, row.Amount, row.Reason, row.CreatedByUserID,
            row.CreatedAt});
  });
}

std::vector<CashMovement> ListCashMovements(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            std::string_view session_id) {
  scope.MustBeValid();
  // Looks the same to the caller as a session without movements.
  if (!PlausibleID(session_id)) return {};
  return errors::Prefixed("store: list cash movements", [&] {
    return Collect<CashMovement>(
        ctx, q,
        "SELECT cm.id, cm.establishment_id, cm.cash_session_id, cm.kind, cm.amount, cm.reason, "
        "cm.created_by_user_id, cm.created_at FROM cash_movements AS cm WHERE cm.establishment_id = $1 AND "
        "cm.cash_session_id = $2 ORDER BY cm.id",
        {scope.ID(), session_id}, ScanMovement);
  });
}

std::vector<CashRegister> ListCashRegisters(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            bool include_inactive) {
  scope.MustBeValid();
  return errors::Prefixed("store: list cash registers", [&] {
    // The $2 condition and its argument appear together or not at all, so both choices on
    // include_inactive must change in step. DESC puts the default register first, and the final id
    // settles ties so the order is repeatable.
    return Collect<CashRegister>(
        ctx, q,
        fmt::format("SELECT {} FROM cash_registers AS cr WHERE cr.establishment_id = $1{} ORDER BY cr.is_default DESC, "
                    "cr.sort_order, cr.name, cr.id",
                    kRegisterColumns, include_inactive ? "" : " AND cr.active = $2"),
        include_inactive ? Args{scope.ID()} : Args{scope.ID(), true}, ScanRegister);
  });
}

CashRegister GetCashRegister(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  return OneRegister(ctx, q, "get cash register", "cr.id = $2", {scope.ID(), id});
}

// Like GetCashRegister, this also returns inactive registers; callers that need an active one must
// check the field.
CashRegister GetCashRegisterByCode(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::string_view code) {
  scope.MustBeValid();
  return OneRegister(ctx, q, "get cash register by code", "cr.code = $2", {scope.ID(), code});
}

void InsertCashRegister(const Context& ctx, Querier& q, const EstablishmentScope& scope, CashRegister row) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  Write("insert cash register", [&] {
    q.Exec(ctx, fmt::format("INSERT INTO cash_registers ({}) VALUES ({})", kRegisterColumns, Placeholders(1, 10)),
           RegisterArgs(row));
  });
}

// ON CONFLICT without a target skips the insert on any uniqueness clash and leaves the existing
// row untouched. The affected-row count is dropped, so a caller who needs the stored register must
// read it back; its ID may differ from row.ID.
void InsertCashRegisterIfAbsent(const Context& ctx, Querier& q, const EstablishmentScope& scope, CashRegister row) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  ExecOr(ctx, q,
         fmt::format("INSERT INTO cash_registers ({}) VALUES ({}) ON CONFLICT DO NOTHING", kRegisterColumns,
                     Placeholders(1, 10)),
         RegisterArgs(row), "store: insert cash register");
}

// Code and is_default are not among the columns passed on, so changes to them in row are ignored.
// As in CloseCashSession, row.Version holds the new version and expected the one read earlier.
bool UpdateCashRegister(const Context& ctx, Querier& q, const EstablishmentScope& scope, const CashRegister& row,
                        std::int64_t expected) {
  scope.MustBeValid();
  if (!PlausibleID(row.ID)) return false;
  return UpdateIfVersion(ctx, q, "update cash register", "cash_registers",
                         "id, establishment_id, name, active, sort_order, version, updated_at",
                         {row.ID, scope.ID(), row.Name, row.Active, row.SortOrder, row.Version, row.UpdatedAt},
                         expected);
}

// Uses the same no-change update as LockOpenCashSession. While the transaction holds the lock, no
// other one can deactivate or delete the register.
bool LockActiveCashRegister(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) return false;
  return ExecOr(ctx, q,
                "UPDATE cash_registers SET version = version WHERE id = $1 AND establishment_id = $2 AND active = $3",
                {id, scope.ID(), true}, "store: lock cash register") == 1;
}

// The bound false for is_default keeps the default register from being deleted through this
// function. False as a result does not tell whether the register is unknown, is the default or has
// moved to another version. The statement does not consult sessions; CountCashRegisterSessions
// answers that.
bool DeleteCashRegister(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                        std::int64_t expected) {
  scope.MustBeValid();
  if (!PlausibleID(id)) return false;
  return ExecOr(ctx, q,
                "DELETE FROM cash_registers WHERE id = $1 AND establishment_id = $2 AND is_default = $3 AND version "
                "= $4",
                {id, scope.ID(), false, expected}, "store: delete cash register") == 1;
}

// Counts open and closed sessions alike, but only those linked by register_id, not those carrying
// just the register's code.
std::int64_t CountCashRegisterSessions(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                       std::string_view register_id) {
  scope.MustBeValid();
  if (!PlausibleID(register_id)) return 0;
  return errors::Prefixed("store: count register sessions", [&] {
    return q
        .QueryOne(ctx, "SELECT COUNT(*) FROM cash_sessions AS cs WHERE cs.establishment_id = $1 AND cs.register_id = $2",
                  {scope.ID(), register_id})
        .Get<std::int64_t>(0);
  });
}

// Maps register ID to the ID of its open session; a register without an entry has no open session
// linked to it.
std::map<std::string, std::string> OpenCashSessionsByRegister(const Context& ctx, Querier& q,
                                                              const EstablishmentScope& scope) {
  scope.MustBeValid();
  std::map<std::string, std::string> out;
  errors::Prefixed("store: open sessions by register", [&] {
    auto rs = q.Query(ctx,
                      "SELECT cs.id, cs.register_id FROM cash_sessions AS cs WHERE cs.establishment_id = $1 AND "
                      "cs.closed_at IS NULL",
                      {scope.ID()});
    // Fetching stays inside Prefixed so that an error while reading rows carries the prefix as
    // well as one from starting the query.
    while (auto r = rs.Next()) {
      // Sessions with no register_id have no key and are left out. If two rows share a register,
      // the later one read replaces the earlier.
      if (auto reg = r->Get<OptText>(1)) out[*reg] = r->Get<std::string>(0);
    }
  });
  return out;
}

// Includes closed sessions. The query sets no ORDER BY, so callers must not rely on the order of
// the IDs.
std::vector<std::string> CashSessionIDsOfRegister(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                  std::string_view register_id) {
  scope.MustBeValid();
  if (!PlausibleID(register_id)) return {};
  return errors::Prefixed("store: register sessions", [&] {
    return Collect<std::string>(
        ctx, q, "SELECT cs.id FROM cash_sessions AS cs WHERE cs.establishment_id = $1 AND cs.register_id = $2",
        {scope.ID(), register_id}, [](const Row& r) { return r.Get<std::string>(0); });
  });
}

}  // namespace velmora::store
