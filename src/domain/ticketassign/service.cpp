/*
 * Puts a single ticket on a chosen spot, for the first time or as a later move, and lists the
 * tickets still waiting. Both kinds of placement share one path: check the request, load the
 * ticket with its booking and lines, test the spot's half days, then hand the move to the booking
 * port. The ticket is updated by a hook that runs within that move, so both succeed or fail
 * together. The earlier checks can be outdated by then, so the hook and the error mapping turn
 * late changes into ticket errors.
 */
#include "domain/ticketassign/service.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/uuid.h"
#include "domain/auth/authorize.h"
#include "domain/availability/availability.h"
#include "domain/configerr/configerr.h"
#include "domain/ticketassign/target.h"
#include "domain/ticketing/errors.h"
#include "errors/prefixed.h"
#include "store/bookings.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/ticket_assignments.h"

namespace velmora::ticketassign {
namespace {

// Holds its own booking service and forwards to it, so placements depend on the interface and a
// test can put its own step in front of the move.
class BookingServicePort final : public Bookings {
 public:
  explicit BookingServicePort(booking::Service svc) : svc_(std::move(svc)) {}
  booking::ChangeResult MoveThen(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                 std::string_view booking_id, booking::MoveInput in,
                                 const booking::MoveHook& hook) override {
    return svc_.MoveThen(ctx, p, establishment, booking_id, std::move(in), hook);
  }

 private:
  booking::Service svc_;
};

// The cause stays reachable under the ticket's error, so callers test either.
[[noreturn]] void throwAs(const errors::Sentinel& as, std::exception_ptr cause) {
  // The joined error answers to both the ticket's sentinel and the cause, and its text reads as
  // the sentinel's text, a colon, then the cause's text.
  throw errors::Join({std::make_exception_ptr(as), cause}, fmt::format("{}: {}", as.Text(), errors::Text(cause)));
}

// A spot lost between the free test and the move is the ticket's conflict; a booking that no
// longer changes is a voided ticket.
[[noreturn]] void classify(std::exception_ptr e) {
  // A lost spot can arrive as a typed conflict or under the unavailable sentinel, so both forms
  // are tested. What matches no branch is rethrown unchanged, which lets the hook's own ticket
  // errors and a busy store reach the caller as they are.
  if (errors::As<availability::ConflictError>(e) || errors::Is(e, availability::ErrSpotUnavailable)) {
    throwAs(ticketing::ErrAssignmentConflict, e);
  }
  if (errors::Is(e, booking::ErrNotModifiable)) throwAs(ticketing::ErrTicketVoided, e);
  std::rethrow_exception(e);
}

void validateDay(calendar::Date day, std::string_view zone_id) {
  configerr::ValidationError v;
  // Both fields are collected before throwing, so one refusal can name both. An empty zone passes
  // because it stands for every zone.
  if (day.IsZero()) v.Add("date", "Campo obbligatorio.");
  if (!zone_id.empty() && !IsUUID(zone_id)) v.Add("zone_id", "Zona non valida.");
  v.ThrowIfAny();
}

store::Ticket ticketOf(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       std::string_view id) {
  // A malformed id gets the same answer as an unknown ticket and does not reach the store.
  if (!IsUUID(id)) throw ticketing::ErrTicketNotFound;
  return store::NotFoundAs(ticketing::ErrTicketNotFound,
                           [&] { return store::GetTicketForAssignment(ctx, q, scope, id); });
}

}  // namespace

std::shared_ptr<Bookings> BookingPort(booking::Service svc) {
  return std::make_shared<BookingServicePort>(std::move(svc));
}

void RequirePlaceable(const store::Ticket& t) {
  // The status is tested before the kind, so a voided entry ticket is refused as voided.
  if (t.Status == "voided") throw ticketing::ErrTicketVoided;
  if (t.Kind != "sale") throw configerr::Invalid("ticket_id", "Un biglietto d'ingresso non occupa una postazione.");
}

Service::target TargetOf(store::Ticket ticket, store::Booking bk, const std::vector<store::BookingLine>& lines) {
  // The fallback below takes the first line, which needs a list that is not empty.
  if (lines.empty()) throw errors::Error(fmt::format("ticketassign: ticket {}: booking without lines", ticket.ID));
  // The first line in the ticket's zone wins. With lines in "back" then "front", a "front" ticket
  // gets the second; a ticket of a third zone falls back to the first. The search must finish
  // before the ticket is moved into the result, since it reads the ticket's zone.
  auto it = std::find_if(lines.begin(), lines.end(),
                         [&](const store::BookingLine& l) { return l.ZoneID == ticket.ZoneID; });
  const auto& line = it == lines.end() ? lines.front() : *it;
  return Service::target{std::move(ticket), std::move(bk), line};
}

Service::Service(Deps deps) : deps_(std::move(deps)) {}

std::vector<store::Ticket> Service::waiting(const Context& ctx, const store::EstablishmentScope& scope,
                                            calendar::Date day, std::string_view zone_id) const {
  return store::ListUnassignedTicketRows(ctx, *deps_.DB, scope, day, zone_id);
}

std::vector<ticketing::View> Service::ListUnassigned(const Context& ctx, const auth::Principal* p,
                                                     std::string_view establishment, calendar::Date day,
                                                     std::string_view zone_id) const {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  validateDay(day, zone_id);
  return ticketing::LoadViews(ctx, *deps_.DB, scope, waiting(ctx, scope, day, zone_id));
}

ticketing::View Service::Assign(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                std::string_view ticket_id, const Input& in) const {
  // The flag turns on two extra checks: the ticket must still be waiting and the spot must lie in
  // its zone. Move passes false and skips both.
  return place(ctx, p, establishment, ticket_id, in, true);
}

ticketing::View Service::Move(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                              std::string_view ticket_id, const Input& in) const {
  return place(ctx, p, establishment, ticket_id, in, false);
}

ticketing::View Service::place(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                               std::string_view ticket_id, const Input& in, bool assign) const {
  // The shape of the spot id is tested ahead of authorisation, so a malformed id gets this field
  // refusal whoever calls.
  if (!IsUUID(in.SpotID)) throw configerr::Invalid("spot_id", "Postazione non valida.");
  auto& q = *deps_.DB;
  auto scope = auth::Authorize(ctx, q, p, establishment, "bookings.write");
  if (!deps_.Bookings) throw configerr::ErrNotImplemented;

  auto ticket = ticketOf(ctx, q, scope, ticket_id);
  RequirePlaceable(ticket);
  store::Booking bk =
      errors::Prefixed("ticketassign: booking", [&] { return store::GetBooking(ctx, q, scope, ticket.BookingID); });
  std::vector<store::BookingLine> lines =
      errors::Prefixed("ticketassign: lines", [&] { return store::ListBookingLines(ctx, q, scope, {bk.ID}); });
  // The ticket and booking are moved from here, so the code below reads them through the target.
  const auto t = TargetOf(std::move(ticket), std::move(bk), lines);

  // The version goes before the waiting check: a caller holding version 1 of a ticket assigned
  // since, now at 2, hears of the version conflict. Without an expected version the same caller
  // gets "already assigned".
  configerr::CheckVersion(in.ExpectedVersion, t.ticket.Version);
  if (assign && !t.ticket.NeedsAssignment) {
    throw errors::WithDetail(ticketing::ErrAssignmentConflict, "ticket already assigned");
  }
  const auto spot = store::NotFoundAs(configerr::Invalid("spot_id", "Postazione inesistente."),
                                      [&] { return store::GetSpotForAssignment(ctx, q, scope, in.SpotID); });
  if (!spot.Active) throw configerr::Invalid("spot_id", "Postazione non attiva.");
  // A first assignment keeps to the zone that was sold. A move may leave it, and the hook then
  // writes the spot's zone on the ticket.
  if (assign && spot.ZoneID != t.ticket.ZoneID) {
    throw configerr::Invalid("spot_id", "La postazione non appartiene alla zona del biglietto.");
  }
  // Testing first gives a refusal that lists the taken half days without starting a move. It
  // reserves nothing, so the move can still fail on a spot sold in between.
  checkFree(ctx, scope, t, spot);
  apply(ctx, p, establishment, t, spot);

  // The target still holds the ticket as it was before the move, so it is read again to return the
  // new version and zone.
  return ticketing::LoadViews(ctx, q, scope, {ticketOf(ctx, q, scope, t.ticket.ID)}).front();
}

void Service::checkFree(const Context& ctx, const store::EstablishmentScope& scope, const target& t,
                        const store::Spot& spot) const {
  // The stay is broken into half days: 10 to 11 July on "FULL" gives four. A booking of the spot
  // for the afternoon of the 10th then leaves one conflict, that PM half.
  const availability::Interval stay{t.bk.StartsOn, t.bk.EndsOn, t.bk.Slots};
  const auto halves = stay.DateSlots();
  const std::set<availability::DateSlot> wanted(halves.begin(), halves.end());
  // A set keeps a half day occupied by several rows to one entry and hands the conflicts over in
  // order.
  std::set<availability::DateSlot> taken;
  for (const auto& a :
       store::OccupiedHalfDays(ctx, *deps_.DB, scope, {spot.ID}, t.bk.StartsOn, t.bk.EndsOn, deps_.Clock->Now())) {
    // The booking's own occupation does not count against it, so a ticket can be confirmed on its
    // provisional spot. Rows with no booking go on to the test below and can block the spot.
    if (a.BookingID && *a.BookingID == t.bk.ID) continue;
    auto slot = calendar::ParseSlot(a.Slot);
    if (!slot) continue;
    // The query is bounded by dates, not halves, so a morning stay must drop the afternoon rows
    // here.
    if (availability::DateSlot ds{a.Date, *slot}; wanted.contains(ds)) taken.insert(ds);
  }
  if (!taken.empty()) throw availability::SpotUnavailableError(spot.ID, {taken.begin(), taken.end()});
}

void Service::apply(const Context& ctx, const auth::Principal* p, std::string_view establishment, const target& t,
                    const store::Spot& spot) const {
  // Taken from the ticket as it was checked. If another desk assigns it meanwhile, the hook still
  // asks for the waiting-to-assigned update, which then marks nothing and leads to a conflict.
  const bool waited = t.ticket.NeedsAssignment;
  booking::MoveInput in;
  in.LineID = t.line.ID;
  in.SpotID = spot.ID;
  // The customer has already paid for the zone, so the new spot must not reprice the booking.
  in.KeepPrice = true;
  const std::string ticket_id = t.ticket.ID, zone_id = spot.ZoneID;
  // The hook works on the querier and scope it is given, not on the service's own connection, so
  // that its update belongs to the move's transaction. Throwing from it undoes the move as well.
  booking::MoveHook hook = [this, waited, ticket_id, zone_id](const Context& hc, store::Querier& q,
                                                              const store::EstablishmentScope& scope,
                                                              const store::Booking&) {
    const bool marked = waited ? store::MarkTicketAssigned(hc, q, scope, ticket_id, zone_id, deps_.Clock->Now())
                               : store::MarkTicketMoved(hc, q, scope, ticket_id, zone_id, deps_.Clock->Now());
    if (marked) return;
    // Nothing was marked, so the ticket is read again to tell a voided one from one changed by
    // another desk.
    if (ticketOf(hc, q, scope, ticket_id).Status == "voided") throw ticketing::ErrTicketVoided;
    throw errors::WithDetail(ticketing::ErrAssignmentConflict, "ticket changed meanwhile");
  };
  try {
    deps_.Bookings->MoveThen(ctx, p, establishment, t.bk.ID, std::move(in), hook);
  } catch (...) {
    classify(std::current_exception());
  }
}

}  // namespace velmora::ticketassign
