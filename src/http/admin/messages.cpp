// Notifications from the panel: the message log, a booking's confirmation sent again and its
// manage link replaced.
#include <string>

#include "domain/notify/service.h"
#include "http/admin/bookings_handlers.h"
#include "http/admin/system_handlers.h"
#include "http/api/contract/access_types.h"
#include "http/api/contract/bookings_types.h"
#include "http/api/contract/printing_types.h"
#include "http/api/contract/system_types.h"

namespace velmora::http::admin {

namespace {

api::MessageLogEntry messageToAPI(const notify::MessageView& v) {
  const auto& m = v.Row;
  api::MessageLogEntry out;
  out.id = m.ID;
  out.channel = m.Channel;
  out.template_ = m.Template;
  out.locale = m.Locale;
  out.status = api::MessageStatus(m.Status);
  out.attempts = static_cast<int>(m.Attempts);
  out.created_at = m.CreatedAt;
  out.sent_at = m.SentAt;
  out.last_error = m.LastError;
  out.recipient_masked = v.RecipientMasked;
  out.booking_id = m.BookingID;
  if (!v.BookingCode.empty()) out.booking_code = v.BookingCode;
  return out;
}

}  // namespace

void SystemHandlers::ListMessages(ResponseWriter& w, Request& r, std::string establishmentId,
                                  api::ListMessagesParams params) {
  if (!Notify) return notImplemented(w, r);
  run(w, r, [&] {
    const int limit = listLimit(params.Limit);
    // The binding refused every other value; an empty one is no filter.
    notify::MessageFilter f;
    f.BookingID = params.BookingId.value_or("");
    if (params.Status) f.Status = params.Status->Value();
    auto page =
        Notify->ListMessages(r.ctx, principalOf(r).get(), establishmentId, listCursor(params.Cursor), limit, f);
    api::MessageLogList out;
    out.items.reserve(page.Items.size());
    for (const auto& v : page.Items) out.items.push_back(messageToAPI(v));
    if (!page.NextCursor.empty()) out.next_cursor = page.NextCursor;
    noStore(w);
    writeJSON(w, 200, out);
  });
}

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
