// Notifications from the panel: a booking's confirmation sent again and its manage link replaced.
#include <string>

#include "domain/notify/service.h"
#include "http/admin/bookings_handlers.h"
#include "http/api/contract/access_types.h"
#include "http/api/contract/bookings_types.h"

namespace velmora::http::admin {

void BookingsHandlers::ResendBookingConfirmation(ResponseWriter& w, Request& r, std::string establishmentId,
                                                 std::string bookingId, api::ResendBookingConfirmationParams) {
  if (!Notify) return notImplemented(w, r);
  run(w, r, [&] {
    auto m = Notify->ResendConfirmation(r.ctx, principalOf(r).get(), establishmentId, bookingId);
    writeJSON(w, 202, api::MessageQueued{m.ID});
  });
}

// The link is the caller's only copy, so even a refusal is neither cached nor replayed.
void BookingsHandlers::RegenerateMagicLink(ResponseWriter& w, Request& r, std::string establishmentId,
                                           std::string bookingId, api::RegenerateMagicLinkParams) {
  showOnce(w);
  if (!Notify) return notImplemented(w, r);
  run(w, r, [&] {
    api::MagicLinkRequest body;
    if (!decodeOptional(w, r, body)) return;
    auto got = Notify->RegenerateLink(r.ctx, principalOf(r).get(), establishmentId, bookingId,
                                      body.send_email.value_or(true));
    api::MagicLinkResult out;
    out.expires_at = got.Link.ExpiresAt;
    if (!got.Link.URL.empty()) out.manage_url = got.Link.URL;
    out.sent = got.Sent;
    writeJSON(w, 201, out);
  });
}

}  // namespace velmora::http::admin
