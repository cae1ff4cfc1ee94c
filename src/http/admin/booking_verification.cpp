// Staff record on a booking that they checked the requirement of its agreement or of a customer
// category; the answer is the whole booking at its new version.
#include "domain/booking/service.h"
#include "http/admin/bookings.h"
#include "http/admin/bookings_handlers.h"

namespace velmora::http::admin {

void BookingsHandlers::VerifyBookingRequirement(ResponseWriter& w, Request& r, std::string establishmentId,
                                                std::string bookingId, api::VerifyBookingRequirementParams params) {
  run(w, r, [&] {
    auto expected = ParseIfMatch(params.IfMatch);
    api::RequirementVerificationInput body;
    if (!decode(w, r, body)) return;
    booking::VerifyInput in{expected, body.agreement_id, body.customer_category_id, body.note.value_or("")};
    auto d = Bookings->VerifyRequirement(r.ctx, principalOf(r).get(), establishmentId, bookingId, std::move(in));
    writeVersioned(w, 200, d.Booking.Version, BookingDetailToAPI(d));
  });
}

}  // namespace velmora::http::admin
