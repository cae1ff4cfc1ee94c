/*
 * Reads and marks for tickets that are sold before their spot is chosen. Each public function
 * validates the scope first and binds the establishment into its statement, so an id of another
 * establishment matches no row. A ticket goes from waiting to placed through MarkTicketAssigned,
 * and later changes of zone go through MarkTicketMoved; both share one guarded UPDATE whose row
 * count tells the caller whether it took effect.
 */
#include "store/ticket_assignments.h"

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/row_reads.h"
#include "store/types.h"

namespace velmora::store {
namespace {

// The ids asked for, bound after the scope; empty when none can name a row.
std::string BookingIn(Args& args, const std::vector<std::string>& ids) { return BindIn(args, DistinctRowIDs(ids)); }

// `sets` is pasted into the SQL as text, so it must be a constant fragment that is empty or ends
// in a comma. `waiting` is the needs_assignment value the row must hold now. Of two calls
// assigning the same ticket, the first clears the flag and the second matches nothing and returns
// false. A missing or voided ticket also gives false.
bool Mark(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view sets,
          bool waiting, std::string_view ticket_id, std::string_view zone_id, Instant now,
          std::string_view op) {
  scope.MustBeValid();
  if (!PlausibleID(ticket_id)) return false;
  return errors::Prefixed(op, [&] {
    return q.Exec(ctx,
                  fmt::format("UPDATE tickets SET {}zone_id = $1, version = version + 1, updated_at = $2 WHERE id = $3 "
                              "AND establishment_id = $4 AND status = 'valid' AND needs_assignment = $5",
                              sets),
                  {zone_id, now, ticket_id, scope.ID(), waiting}) == 1;
  });
}

}  // namespace

std::vector<TicketMapMark> TicketMapMarks(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                          const std::vector<std::string>& booking_ids) {
  scope.MustBeValid();
  // The scope has to be bound before the ids, since the statement text names it as $1.
  Args args{scope.ID()};
  auto in = BookingIn(args, booking_ids);
  // Without this exit the statement would contain IN (), which PostgreSQL rejects.
  if (in.empty()) return {};
  return errors::Prefixed("store: ticket map marks", [&] {
    return Collect<TicketMapMark>(
        ctx, q,
        fmt::format("SELECT tk.id, tk.booking_id, tk.ticket_number, tk.holder_name, tk.needs_assignment, tk.version "
                    "FROM tickets AS tk WHERE tk.establishment_id = $1 AND tk.status = 'valid' AND tk.booking_id IN "
                    "({})",
                    in),
        args, [](const Row& r) {
          return TicketMapMark{r.Get<std::string>(0), r.Get<std::string>(1), r.Get<std::int64_t>(2),
                               r.Get<std::string>(3), r.Get<bool>(4),        r.Get<std::int64_t>(5)};
        });
  });
}

bool TicketOwnsBooking(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view booking_id) {
  scope.MustBeValid();
  if (!PlausibleID(booking_id)) return false;
  return errors::Prefixed("store: ticket owns booking", [&] {
    return q
        .QueryRow(ctx, "SELECT 1 FROM tickets AS tk WHERE tk.establishment_id = $1 AND tk.booking_id = $2",
                  {scope.ID(), booking_id})
        .has_value();
  });
}

// Bulk form of TicketOwnsBooking: the result is the subset of booking_ids that have a ticket, and
// an id without one is simply absent.
std::set<std::string> TicketOwnedBookingIDs(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            const std::vector<std::string>& booking_ids) {
  scope.MustBeValid();
  std::set<std::string> out;
  Args args{scope.ID()};
  auto in = BookingIn(args, booking_ids);
  if (in.empty()) return out;
  errors::Prefixed("store: ticket owned bookings", [&] {
    auto rs = q.Query(
        ctx, fmt::format("SELECT tk.booking_id FROM tickets AS tk WHERE tk.establishment_id = $1 AND tk.booking_id IN ({})", in),
        args);
    while (auto r = rs.Next()) out.insert(r->Get<std::string>(0));
  });
  return out;
}

bool MarkTicketAssigned(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view ticket_id,
                        std::string_view zone_id, Instant now) {
  // Passing true requires a ticket that still waits, so a repeated call returns false instead of
  // overwriting the zone.
  return Mark(ctx, q, scope, "needs_assignment = false, provisional_spot_id = NULL, ", true, ticket_id, zone_id, now,
              "store: mark ticket assigned");
}

bool MarkTicketMoved(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view ticket_id,
                     std::string_view zone_id, Instant now) {
  // Passing false excludes tickets that still wait; those need MarkTicketAssigned, which also
  // clears the flag and the provisional spot.
  return Mark(ctx, q, scope, "", false, ticket_id, zone_id, now, "store: mark ticket moved");
}

std::vector<Ticket> ListUnassignedTicketRows(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                             calendar::Date day, std::string_view zone_id) {
  scope.MustBeValid();
  // An empty zone lifts the filter, whereas a non-empty one that cannot be an id gives an empty
  // list without running a statement.
  if (!zone_id.empty() && !PlausibleID(zone_id)) return {};
  Args args{scope.ID(), day, true};
  auto sql = "SELECT " + TicketColumns("tk") +
             " FROM tickets AS tk WHERE tk.establishment_id = $1 AND tk.ticket_date = $2 AND tk.status = 'valid' AND "
             "tk.needs_assignment = $3";
  // Args already holds $1 to $3, so the zone, when given, takes $4.
  if (!zone_id.empty()) AndBound(sql, args, "tk.zone_id =", zone_id);
  sql += " ORDER BY tk.ticket_number ASC";
  return errors::Prefixed("store: unassigned tickets", [&] { return Collect<Ticket>(ctx, q, sql, args, ScanTicket); });
}

Ticket GetTicketForAssignment(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                              std::string_view ticket_id) {
  scope.MustBeValid();
  // An id that cannot name a row ends in the same error as an unknown one, without a query.
  if (!PlausibleID(ticket_id)) throw ErrNotFound;
  return ReadOneRow<Ticket>(
      ctx, q, "ticket",
      "SELECT " + TicketColumns("tk") + " FROM tickets AS tk WHERE tk.id = $1 AND tk.establishment_id = $2",
      Args{ticket_id, scope.ID()}, ScanTicket);
}

Spot GetSpotForAssignment(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view spot_id) {
  scope.MustBeValid();
  if (!PlausibleID(spot_id)) throw ErrNotFound;
  return ReadOneRow<Spot>(ctx, q, "spot",
                          "SELECT " + SpotColumns("sp") + " FROM spots AS sp WHERE sp.id = $1 AND sp.establishment_id = $2",
                          Args{spot_id, scope.ID()}, ScanSpot);
}

}  // namespace velmora::store
