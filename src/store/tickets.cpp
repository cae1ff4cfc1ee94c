/*
 * Stores tickets and serves the reads behind their views. A sale takes its number from
 * NextTicketNumber, puts it in the row and calls InsertTicket, all in one transaction.
 * UpdateTicketVersioned then writes only over the version its caller read, while MarkTicketEntered
 * and IncrementTicketPrints raise the version themselves, so a versioned write based on an earlier
 * read fails. Whole tickets are read through one column list and one scanner, and every statement
 * is limited to the establishment of the scope.
 */
#include "store/tickets.h"

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/row_reads.h"
#include "store/types.h"

namespace velmora::store {
namespace {

// The order matters in three places: ScanTicket reads by position, from 0 for id to 26 for
// updated_at, and InsertTicket binds its 27 values in the same sequence. A new column must take
// the same position in all three.
constexpr std::string_view kTicketColumns =
    "id, establishment_id, booking_id, ticket_date, ticket_number, kind, status, zone_id, needs_assignment, "
    "provisional_spot_id, holder_name, total_amount, payment_method, payment_id, cash_session_id, print_count, "
    "created_by_user_id, voided_at, voided_by_user_id, void_reason, refund_payment_id, entered_at, "
    "entered_by_user_id, gate_token, version, created_at, updated_at";

using OptText = std::optional<std::string>;

// The columns a versioned update writes, after the id and establishment it matches on.
constexpr std::string_view kTicketUpdateColumns =
    "id, establishment_id, status, needs_assignment, provisional_spot_id, holder_name, print_count, voided_at, "
    "voided_by_user_id, void_reason, refund_payment_id, entered_at, entered_by_user_id, version, updated_at";

// An unset time becomes an empty Value, that is NULL; MarkTicketEntered depends on this when it
// tests entered_at IS NULL.
Value OptInstant(const std::optional<Instant>& t) { return t ? Value(*t) : Value(); }

// `where` is pasted into the SQL as text, so callers pass constant clauses and bind the values
// through args. It follows directly after the alias tk, which leaves room for a JOIN before the
// WHERE, as GetTicketByBookingCode needs.
Ticket ReadTicket(const Context& ctx, Querier& q, std::string_view op, std::string_view where, const Args& args) {
  return ReadOneRow<Ticket>(ctx, q, op, "SELECT " + TicketColumns("tk") + " FROM tickets AS tk " + std::string(where),
                            args, ScanTicket);
}

}  // namespace

std::string TicketColumns(std::string_view alias) { return QualifiedColumns(alias, kTicketColumns); }

Ticket ScanTicket(const Row& r) {
  Ticket t;
  t.ID = r.Get<std::string>(0);
  t.EstablishmentID = r.Get<std::string>(1);
  t.BookingID = r.Get<std::string>(2);
  t.TicketDate = r.Get<calendar::Date>(3);
  t.TicketNumber = r.Get<std::int64_t>(4);
  t.Kind = r.Get<std::string>(5);
  t.Status = r.Get<std::string>(6);
  t.ZoneID = r.Get<std::string>(7);
  t.NeedsAssignment = r.Get<bool>(8);
  t.ProvisionalSpotID = r.Get<OptText>(9);
  t.HolderName = r.Get<std::string>(10);
  t.TotalAmount = r.Get<money::Cents>(11);
  t.PaymentMethod = r.Get<std::string>(12);
  t.PaymentID = r.Get<OptText>(13);
  t.CashSessionID = r.Get<OptText>(14);
  t.PrintCount = r.Get<int>(15);
  t.CreatedByUserID = r.Get<OptText>(16);
  t.VoidedAt = r.Get<std::optional<Instant>>(17);
  t.VoidedByUserID = r.Get<OptText>(18);
  t.VoidReason = r.Get<std::string>(19);
  t.RefundPaymentID = r.Get<OptText>(20);
  t.EnteredAt = r.Get<std::optional<Instant>>(21);
  t.EnteredByUserID = r.Get<OptText>(22);
  t.GateToken = r.Get<std::string>(23);
  t.Version = r.Get<std::int64_t>(24);
  t.CreatedAt = r.Get<Instant>(25);
  t.UpdatedAt = r.Get<Instant>(26);
  return t;
}

// Apart from the establishment, the fields are written as the caller filled them in: the id, the
// version and both times are not generated here.
void InsertTicket(const Context& ctx, Querier& q, const EstablishmentScope& scope, Ticket& row) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  Args args{row.ID,
            row.EstablishmentID,
            row.BookingID,
            row.TicketDate,
            row.TicketNumber,
            row.Kind,
            row.Status,
            row.ZoneID,
            row.NeedsAssignment,
            row.ProvisionalSpotID,
            row.HolderName,
            row.TotalAmount,
            row.PaymentMethod,
            row.PaymentID,
            row.CashSessionID,
            row.PrintCount,
            row.CreatedByUserID,
            row.VoidedAt ? Value(*row.VoidedAt) : Value(),
            row.VoidedByUserID,
            row.VoidReason,
            row.RefundPaymentID,
            row.EnteredAt ? Value(*row.EnteredAt) : Value(),
            row.EnteredByUserID,
            row.GateToken,
            row.Version,
            row.CreatedAt,
            row.UpdatedAt};
  try {
    // The placeholders are counted from args, here $1 to $27, so a value left out of args makes
    // the statement fail for having fewer values than columns.
    q.Exec(ctx, "INSERT INTO tickets (" + std::string(kTicketColumns) + ") VALUES (" + Placeholders(1, args.size()) + ")",
           args);
  } catch (...) {
    auto cause = std::current_exception();
    // The callers test for both the conflict and the unique violation, so both stay reachable.
    if (IsUniqueViolation(cause))
      throw errors::Join({std::make_exception_ptr(ErrConflict), cause},
                         "store: insert ticket: store: conflict: " + errors::Text(cause));
    std::rethrow_exception(WrapWrite("insert ticket", cause));
  }
}

// The first call for a day inserts the counter at 1 and returns 1. The next one conflicts on
// establishment and date, raises the stored 1 to 2 and returns 2. Reading and raising happen in
// one statement, so two sales cannot draw the same number. In the conflict branch,
// excluded.updated_at is the `now` of the current call.
std::int64_t NextTicketNumber(const Context& ctx, Querier& q, const EstablishmentScope& scope, calendar::Date day,
                              Instant now) {
  scope.MustBeValid();
  return errors::Prefixed("store: next ticket number", [&] {
    return q
        .QueryOne(ctx,
                  "INSERT INTO daily_ticket_counters (establishment_id, ticket_date, last_number, updated_at) "
                  "VALUES ($1, $2, 1, $3) ON CONFLICT (establishment_id, ticket_date) DO UPDATE SET last_number = "
                  "daily_ticket_counters.last_number + 1, updated_at = excluded.updated_at RETURNING last_number",
                  {scope.ID(), day, now})
        .Get<std::int64_t>(0);
  });
}

Ticket GetTicket(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  return ReadTicket(ctx, q, "get ticket", "WHERE tk.id = $1 AND tk.establishment_id = $2", {id, scope.ID()});
}

// Setting version to itself changes no value but makes the database take its write lock, and it
// works on both dialects, whereas SQLite has no SELECT ... FOR UPDATE. The caller must have a
// transaction open; otherwise the lock ends with the UPDATE, before the read below.
Ticket LockTicket(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  std::int64_t changed = 0;
  errors::Prefixed("store: lock ticket", [&] {
    changed = q.Exec(ctx, "UPDATE tickets SET version = version WHERE id = $1 AND establishment_id = $2",
                     {id, scope.ID()});
  });
  if (changed == 0) throw ErrNotFound;
  // Reading after the lock matters: the fields and version returned here can't be changed by
  // another transaction until this one ends.
  return GetTicket(ctx, q, scope, id);
}

Ticket GetTicketByGateToken(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view token) {
  scope.MustBeValid();
  return ReadTicket(ctx, q, "get ticket by gate token", "WHERE tk.gate_token = $1 AND tk.establishment_id = $2",
                    {token, scope.ID()});
}

// Numbers start again at 1 for each day, so the date is part of the key.
Ticket GetTicketByNumber(const Context& ctx, Querier& q, const EstablishmentScope& scope, calendar::Date day,
                         std::int64_t number) {
  scope.MustBeValid();
  return ReadTicket(ctx, q, "get ticket by number",
                    "WHERE tk.establishment_id = $1 AND tk.ticket_date = $2 AND tk.ticket_number = $3",
                    {scope.ID(), day, number});
}

// The code belongs to the booking, so the ticket is reached through a join. $2 appears twice to
// hold both rows to the establishment with a single bound value.
Ticket GetTicketByBookingCode(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view code) {
  scope.MustBeValid();
  return ReadTicket(ctx, q, "get ticket by code",
                    "JOIN bookings AS bk ON bk.id = tk.booking_id WHERE bk.code = $1 AND bk.establishment_id = $2 "
                    "AND tk.establishment_id = $2",
                    {code, scope.ID()});
}

std::vector<Ticket> ListDayTickets(const Context& ctx, Querier& q, const EstablishmentScope& scope, calendar::Date day,
                                   std::string_view kind, std::string_view zone_id, bool only_unassigned) {
  scope.MustBeValid();
  if (!zone_id.empty() && !PlausibleID(zone_id)) return {};
  Args args{scope.ID(), day};
  auto sql = "SELECT " + TicketColumns("tk") + " FROM tickets AS tk WHERE tk.establishment_id = $1 AND tk.ticket_date = $2";
  // Each filter takes the next free placeholder: with a kind and a zone these are $3 and $4, with
  // a zone alone the zone is $3.
  if (!kind.empty()) AndBound(sql, args, "tk.kind =", kind);
  if (!zone_id.empty()) AndBound(sql, args, "tk.zone_id =", zone_id);
  // Only this branch looks at the status; without it voided tickets are listed too.
  if (only_unassigned) {
    AndBound(sql, args, "tk.needs_assignment =", true);
    sql += " AND tk.status = 'valid'";
  }
  sql += " ORDER BY tk.ticket_number ASC";
  return errors::Prefixed("store: list day tickets", [&] { return Collect<Ticket>(ctx, q, sql, args, ScanTicket); });
}

// The row is written only while its stored version equals `expected`. Read at version 3, it is
// saved as version 4; if another writer has already made it 4, nothing matches and the result is
// false. UpdatedAt is saved as given, so the caller sets it beforehand. Fields outside
// kTicketUpdateColumns, such as ZoneID or TotalAmount, are not saved by this call.
bool UpdateTicketVersioned(const Context& ctx, Querier& q, const EstablishmentScope& scope, Ticket& row,
                           std::int64_t expected) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  if (!PlausibleID(row.ID)) return false;
  // The new version has to be in the record before the call because it is one of the bound values.
  // Both failure paths below put `expected` back.
  row.Version = expected + 1;
  bool changed = false;
  try {
    // The values match kTicketUpdateColumns one for one, fifteen of each; a swap would write a
    // value into the wrong column.
    changed = UpdateIfVersion(ctx, q, "update ticket", "tickets", kTicketUpdateColumns,
                              {row.ID, row.EstablishmentID, row.Status, row.NeedsAssignment, row.ProvisionalSpotID,
                               row.HolderName, row.PrintCount, OptInstant(row.VoidedAt), row.VoidedByUserID,
                               row.VoidReason, row.RefundPaymentID, OptInstant(row.EnteredAt), row.EnteredByUserID,
                               row.Version, row.UpdatedAt},
                              expected);
  } catch (...) {
    row.Version = expected;
    throw;
  }
  if (!changed) row.Version = expected;
  return changed;
}

// Check and write are one statement: the first call fills entered_at, so a second finds no row
// where it is NULL. False does not say why, since a missing, voided or already entered ticket all
// look alike; a caller that needs the reason has to read the ticket.
bool MarkTicketEntered(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                       const std::optional<std::string>& user_id, Instant now) {
  scope.MustBeValid();
  if (!PlausibleID(id)) return false;
  return errors::Prefixed("store: mark ticket entered", [&] {
    return q.Exec(ctx,
                  "UPDATE tickets SET entered_at = $1, entered_by_user_id = $2, updated_at = $1, version = version + 1 "
                  "WHERE id = $3 AND establishment_id = $4 AND entered_at IS NULL AND status = 'valid'",
                  {now, user_id, id, scope.ID()}) == 1;
  });
}

// Adding in SQL rather than from a value read earlier keeps concurrent prints from overwriting
// each other. The count comes from a second read, so outside a transaction it may already include
// somebody else's print.
int IncrementTicketPrints(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                          Instant now) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  std::int64_t changed = 0;
  errors::Prefixed("store: ticket prints", [&] {
    changed = q.Exec(ctx,
                     "UPDATE tickets SET print_count = print_count + 1, updated_at = $1, version = version + 1 "
                     "WHERE id = $2 AND establishment_id = $3",
                     {now, id, scope.ID()});
  });
  if (changed == 0) throw ErrNotFound;
  return GetTicket(ctx, q, scope, id).PrintCount;
}

// Bookings come back in no set order, and unknown ids are left out, so callers must match the
// results by booking id and not by position in `ids`.
std::vector<Booking> BookingsByIDs(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   const std::vector<std::string>& ids) {
  scope.MustBeValid();
  Args args{scope.ID()};
  auto in = BindIn(args, DistinctRowIDs(ids));
  if (in.empty()) return {};
  return errors::Prefixed("store: bookings by ids", [&] {
    return Collect<Booking>(
        ctx, q,
        fmt::format("SELECT {} FROM bookings AS bk WHERE bk.establishment_id = $1 AND bk.id IN ({})",
                    BookingColumns("bk"), in),
        args, ScanBooking);
  });
}

// Extras of different bookings come back mixed in one list, so a caller groups them by booking.
// The id in the ORDER BY settles equal creation times and keeps the order stable.
std::vector<BookingLineExtra> BookingLineExtrasOf(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                  const std::vector<std::string>& booking_ids) {
  scope.MustBeValid();
  Args args{scope.ID()};
  auto in = BindIn(args, DistinctRowIDs(booking_ids));
  if (in.empty()) return {};
  return errors::Prefixed("store: booking line extras", [&] {
    return Collect<BookingLineExtra>(
        ctx, q,
        fmt::format("SELECT {} FROM booking_line_extras AS ble WHERE ble.establishment_id = $1 AND ble.booking_id IN "
                    "({}) ORDER BY ble.created_at, ble.id",
                    BookingLineExtraColumns("ble"), in),
        args, ScanBookingLineExtra);
  });
}

// The name is decoded from a JSON column for each row; an establishment without entry types gets
// an empty map.
std::map<std::string, EntryTypeName> EntryTypeNamesByPack(const Context& ctx, Querier& q,
                                                          const EstablishmentScope& scope) {
  scope.MustBeValid();
  std::map<std::string, EntryTypeName> out;
  errors::Prefixed("store: entry ticket types", [&] {
    auto rs = q.Query(ctx, "SELECT et.pack_id, et.id, et.name FROM entry_ticket_types AS et WHERE et.establishment_id = $1",
                      {scope.ID()});
    while (auto r = rs.Next())
      out[r->Get<std::string>(0)] = EntryTypeName{r->Get<std::string>(1), FromJSONColumn<I18nText>(r->At(2))};
  });
  return out;
}

std::optional<std::string> WalkInCustomerID(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  // No value has two causes that look the same to the caller: no settings row, or a row whose
  // customer is NULL. The lambda spells out its return type because nullopt and the optional read
  // from the row would otherwise deduce to different types.
  return errors::Prefixed("store: day-sale settings", [&] -> std::optional<std::string> {
    auto r =
        q.QueryRow(ctx, "SELECT ds.walk_in_customer_id FROM daily_sale_settings AS ds WHERE ds.establishment_id = $1",
                   {scope.ID()});
    if (!r) return std::nullopt;
    return r->Get<std::optional<std::string>>(0);
  });
}

}  // namespace velmora::store
