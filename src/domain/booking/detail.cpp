/*
 * Reads bookings back for callers, either one with everything attached to it or a filtered page of
 * rows. Get and List authorize the principal first and query with the scope that yields, while
 * DetailInTx takes a scope and querier its caller already holds. Both single-booking paths end in
 * loadDetail, whose later steps feed on earlier ones: payments supply IDs for the history, and
 * lines and allocations supply the spots to label.
 */
#include <algorithm>

#include "domain/auth/authorize.h"
#include "domain/booking/groups.h"
#include "domain/booking/service.h"
#include "errors/prefixed.h"
#include "store/booking_core.h"
#include "store/errors.h"
#include "store/move_undo.h"
#include "store/reference.h"

namespace velmora::booking {

namespace {

// Used when the caller gives zero or a negative limit.
constexpr int kDefaultListLimit = 50;
// A larger limit is refused with a validation error, not cut down to this.
constexpr int kMaxListLimit = 200;

}  // namespace

// The first entry that names the booking wins, so the result is the latest move only as long as
// the store lists newest first. The returned BookingIDs cover the whole move, not just the booking
// asked about.
std::optional<UndoInfo> lastMoveOf(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                   std::string_view booking_id, Instant now) {
  for (auto& e : store::ListActiveMoveUndos(ctx, q, scope, now)) {
    if (std::find(e.BookingIDs.begin(), e.BookingIDs.end(), booking_id) == e.BookingIDs.end()) continue;
    return UndoInfo{e.ID, e.Kind, e.ExpiresAt, e.BookingIDs};
  }
  return std::nullopt;
}

Detail Service::Get(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                    std::string_view booking_id) const {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  return loadDetail(ctx, *deps_.DB, scope, getBooking(ctx, *deps_.DB, scope, booking_id));
}

// Does no authorization of its own: the caller must have obtained the scope. The reads go through
// q, so inside a transaction they see its uncommitted writes.
Detail Service::DetailInTx(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                           std::string_view booking_id) const {
  return loadDetail(ctx, q, scope, getBooking(ctx, q, scope, booking_id));
}

store::Page<store::BookingRow> Service::List(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment, const ListInput& in) const {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  int limit = in.Limit <= 0 ? kDefaultListLimit : in.Limit;
  configerr::ValidationError v;
  // The two checks are exclusive, so limit 500 with an unknown status reports only the limit.
  // Status matching is case-sensitive: "Confirmed" fails where "confirmed" passes.
  if (limit > kMaxListLimit) {
    v.Add("limit", "Deve essere tra 1 e 200.");
  } else if (std::any_of(in.Filter.Statuses.begin(), in.Filter.Statuses.end(),
                         [](const std::string& s) { return !Status(s).Valid(); })) {
    v.Add("status", "Stato sconosciuto.");
  }
  v.ThrowIfAny();
  return store::ListBookings(ctx, *deps_.DB, scope, in.Filter, in.Cursor, limit);
}

void Service::keptCodes(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, Detail& out) {
  struct codes {
    std::map<std::string, std::string> packs, extras;
  };
  // The value is requested by establishment and a fixed key, with no booking ID, so the callback
  // must load only what is the same for every booking of the establishment.
  auto kept = store::Referenced<codes>(ctx, q, scope.ID(), "booking.codes", [&] {
    codes c;
    errors::Prefixed("booking: packs", [&] { c.packs = store::PackCodes(ctx, q, scope); });
    errors::Prefixed("booking: extras", [&] { c.extras = store::ExtraCodes(ctx, q, scope); });
    return c;
  });
  out.PackCodes = kept->packs;
  out.ExtraCodes = kept->extras;
}

Detail Service::loadDetail(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                           const store::Booking& b) const {
  Detail out;
  out.Booking = b;
  errors::Prefixed("booking: customer", [&] { out.Customer = store::GetCustomer(ctx, q, scope, b.CustomerID); });
  out.Lines = store::ListBookingLines(ctx, q, scope, {b.ID});
  out.Extras = store::ListBookingLineExtras(ctx, q, scope, b.ID);
  out.SpotAllocations = store::ListBookingSpotAllocations(ctx, q, scope, b.ID);
  out.PoolAllocations = store::ListBookingPoolAllocations(ctx, q, scope, b.ID);
  out.Payments = deps_.Payments->ListByBooking(ctx, q, scope, b.ID);
  // The history lookup takes payment IDs besides the booking's, so payments have to be loaded
  // before it.
  std::vector<std::string> payment_ids;
  payment_ids.reserve(out.Payments.size());
  for (const auto& pm : out.Payments) payment_ids.push_back(pm.ID);
  out.History = store::ListBookingHistory(ctx, q, scope, b.ID, payment_ids);
  out.RefundRequests = store::ListBookingRefundRequests(ctx, q, scope, b.ID);

  std::vector<std::string> spot_ids;
  for (const auto& l : out.Lines) {
    if (l.SpotID && !l.SpotID->empty()) spot_ids.push_back(*l.SpotID);
  }
  // An allocation can name a spot that no line does. Lines on {A, A, none} plus an allocation on C
  // give {A, A, C}; the repeat is harmless because labels are keyed by spot ID.
  for (const auto& a : out.SpotAllocations) {
    if (std::find(spot_ids.begin(), spot_ids.end(), a.SpotID) == spot_ids.end()) spot_ids.push_back(a.SpotID);
  }
  out.LastMove = lastMoveOf(ctx, q, scope, b.ID, deps_.Clock->Now());
  if (!spot_ids.empty()) out.SpotLabels = store::SpotLabels(ctx, q, scope, spot_ids);
  keptCodes(ctx, q, scope, out);
  loadAffiliationDetail(ctx, q, scope, out);
  return out;
}

}  // namespace velmora::booking
