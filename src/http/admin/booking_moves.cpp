// The desk's work on bookings already made: moving lines, the automatic assignment of waiting
// lines, copying a booking onto new dates, and the summaries to share or print.
#include "domain/booking/service.h"
#include "http/admin/bookings.h"
#include "http/admin/breakdown.h"
#include "http/admin/handlers.h"

namespace velmora::http::admin {

namespace {

api::AutoAssignResult AutoAssignToAPI(const booking::AutoAssignResult& res) {
  api::AutoAssignResult out;
  out.applied = res.Applied;
  for (const auto& a : res.Assigned) out.assigned.push_back({a.BookingID, a.LineID, a.SpotID, NonEmpty(a.SpotLabel)});
  for (const auto& u : res.Unassigned) out.unassigned.push_back({u.BookingID, u.LineID, u.Reason});
  return out;
}

}  // namespace

void Handlers::MoveBooking(ResponseWriter& w, Request& r, std::string, std::string, api::MoveBookingParams) {
  notImplemented(w, r);
}

void Handlers::AutoAssign(ResponseWriter& w, Request& r, std::string establishmentId, api::AutoAssignParams) {
  run(w, r, [&] {
    api::AutoAssignRequest body;
    if (!decode(w, r, body)) return;
    booking::AutoAssignInput in{body.from, body.to, body.zone_id.value_or(""), body.dry_run.value_or(false)};
    writeJSON(w, 200, AutoAssignToAPI(Bookings->AutoAssign(r.ctx, principalOf(r).get(), establishmentId, in)));
  });
}

void Handlers::DuplicateBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                                api::DuplicateBookingParams) {
  run(w, r, [&] {
    api::BookingDuplicateRequest body;
    if (!decode(w, r, body)) return;
    booking::DuplicateInput in;
    in.StartsOn = body.starts_on;
    in.EndsOn = body.ends_on;
    if (body.slots) in.Slots = calendar::Slots(body.slots->Value());
    if (body.formula) in.Formula = std::string(body.formula->Value());
    if (body.status) in.Status = std::string(body.status->Value());
    in.DryRun = body.dry_run.value_or(false);
    auto res = Bookings->Duplicate(r.ctx, principalOf(r).get(), establishmentId, bookingId, in);
    api::BookingDuplicateResult out;
    out.applied = res.Applied;
    out.total = res.Total;
    out.conflicts = ConflictsToAPI(res.Conflicts);
    if (res.Price) out.price = BreakdownToAPI(res.Price->Breakdown);
    if (!res.Detail) {
      writeJSON(w, 200, out);
      return;
    }
    out.booking = BookingDetailToAPI(*res.Detail);
    writeVersioned(w, 201, res.Detail->Booking.Version, out);
  });
}

// No notification service yet; the answer is never cached all the same.
void Handlers::CreateBookingShareSummary(ResponseWriter& w, Request& r, std::string, std::string) {
  noStore(w);
  notImplemented(w, r);
}

}  // namespace velmora::http::admin
