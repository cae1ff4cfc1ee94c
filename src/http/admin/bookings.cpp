// The desk's booking operations: list, quote, create, read, change, the status actions, cancel
// and notes. Each binds, calls one operation of the booking service and maps its answer.
#include "core/text.h"
#include "http/admin/bookings.h"
#include "http/admin/breakdown.h"
#include "http/admin/handlers.h"

namespace velmora::http::admin {


void Handlers::ListBookings(ResponseWriter& w, Request& r, std::string establishmentId, api::ListBookingsParams params) {
  run(w, r, [&] {
    booking::ListInput in;
    in.Limit = listLimit(params.Limit);
    in.Cursor = listCursor(params.Cursor);
    auto& f = in.Filter;
    f.From = params.From;
    f.To = params.To;
    if (params.Status) f.Statuses = Texts(*params.Status);
    f.CustomerID = params.CustomerId.value_or("");
    f.SpotID = params.SpotId.value_or("");
    if (params.Channel) f.Channel = std::string(params.Channel->Value());
    f.SeasonPass = params.SeasonPass;
    f.BalanceDue = params.BalanceDue;
    f.Test = params.Test;
    f.Q = params.Q.value_or("");
    f.AgreementID = params.AgreementId.value_or("");
    f.PartnerID = params.PartnerId.value_or("");
    f.GroupName = params.GroupName.value_or("");
    uuidParams({{"agreement_id", params.AgreementId}, {"partner_id", params.PartnerId}});
    auto page = Bookings->List(r.ctx, principalOf(r).get(), establishmentId, in);
    writeJSON(w, 200, listPage<api::BookingList>(page, BookingSummaryToAPI));
  });
}

void Handlers::CreateBooking(ResponseWriter& w, Request& r, std::string establishmentId, api::CreateBookingParams) {
  run(w, r, [&] {
    api::BookingCreate body;
    if (!decode(w, r, body)) return;
    auto in = bkCreateFromAPI(body);
    bkCreateM8(in, body);
    auto d = Bookings->Create(r.ctx, principalOf(r).get(), establishmentId, std::move(in));
    writeVersioned(w, 201, d.Booking.Version, BookingDetailToAPI(d));
  });
}

void Handlers::GetBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId) {
  run(w, r, [&] {
    auto d = Bookings->Get(r.ctx, principalOf(r).get(), establishmentId, bookingId);
    writeVersioned(w, 200, d.Booking.Version, BookingDetailToAPI(d));
  });
}

}  // namespace velmora::http::admin
