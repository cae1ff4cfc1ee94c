// The panel's notices (one page with the caller's unread count, one marked read, all marked read)
// and the log of the messages sent.
#include <string>

#include "domain/notify/service.h"
#include "http/admin/system_handlers.h"
#include "http/api/contract/system_types.h"

namespace velmora::http::admin {

namespace {

// Copies only what the panel may show: the audience and dedupe_key columns of the table are left
// out on purpose of the contract, and a notice not yet read has no read_at.
api::Notification noticeToAPI(const store::AdminNotification& n) {
  api::Notification out;
  out.id = n.ID;
  out.kind = api::NotificationKind(n.Kind);
  out.severity = api::NotificationSeverity(n.Severity);
  out.params = n.Params;
  out.resource_type = n.ResourceType;
  out.resource_id = n.ResourceID;
  out.read_at = n.ReadAt;
  out.created_at = n.CreatedAt;
  return out;
}

// The recipient is taken from the view in its masked form; the row's own members are copied one by
// one, so a new column stays private until it is added here.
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
  // An empty code leaves the member unset, so the answer omits it, as for a test e-mail that has
  // no booking.
  if (!v.BookingCode.empty()) out.booking_code = v.BookingCode;
  return out;
}

}  // namespace

void SystemHandlers::ListNotifications(ResponseWriter& w, Request& r, std::string establishmentId,
                                       api::ListNotificationsParams params) {
  if (!Notify) return notImplemented(w, r);
  run(w, r, [&] {
    // Checked before the service is called, so a limit outside 1 to 200 costs no query.
    const int limit = listLimit(params.Limit);
    // Without the unread parameter, read and unread notices are both listed.
    auto page = Notify->ListPanel(r.ctx, principalOf(r).get(), establishmentId, params.Unread.value_or(false),
                                  listCursor(params.Cursor), limit);
    api::NotificationList out;
    out.items.reserve(page.Items.size());
    for (const auto& n : page.Items) out.items.push_back(noticeToAPI(n));
    if (!page.NextCursor.empty()) out.next_cursor = page.NextCursor;
    // Counts beyond this page: with three unread notices and limit=1 the page has one item and the
    // count is 3.
    out.unread_count = page.UnreadCount;
    noStore(w);
    writeJSON(w, 200, out);
  });
}

void SystemHandlers::MarkNotificationRead(ResponseWriter& w, Request& r, std::string establishmentId,
                                          std::string notificationId, api::MarkNotificationReadParams) {
  if (!Notify) return notImplemented(w, r);
  run(w, r, [&] {
    // A notice outside the caller's audience ends in a 404 through run, so the 204 is reached only
    // when the call returns.
    Notify->MarkPanelRead(r.ctx, principalOf(r).get(), establishmentId, notificationId);
    w.WriteHeader(204);
  });
}

void SystemHandlers::MarkAllNotificationsRead(ResponseWriter& w, Request& r, std::string establishmentId,
                                              api::MarkAllNotificationsReadParams) {
  if (!Notify) return notImplemented(w, r);
  run(w, r, [&] {
    // Covers just the notices the caller can see; a manager leaves the owner's unread.
    Notify->MarkAllPanelRead(r.ctx, principalOf(r).get(), establishmentId);
    w.WriteHeader(204);
  });
}

void SystemHandlers::ListMessages(ResponseWriter& w, Request& r, std::string establishmentId,
                                  api::ListMessagesParams params) {
  if (!Notify) return notImplemented(w, r);
  run(w, r, [&] {
    // Read before the cursor, so when both are bad the limit is the one reported.
    const int limit = listLimit(params.Limit);
    // The binding refused every other value; an empty one is no filter.
    notify::MessageFilter f;
    // An absent booking id becomes empty text, which lists the messages of all bookings.
    f.BookingID = params.BookingId.value_or("");
    if (params.Status) f.Status = params.Status->Value();
    auto page =
        Notify->ListMessages(r.ctx, principalOf(r).get(), establishmentId, listCursor(params.Cursor), limit, f);
    api::MessageLogList out;
    out.items.reserve(page.Items.size());
    for (const auto& v : page.Items) out.items.push_back(messageToAPI(v));
    // An empty cursor means the last page, and the member is then omitted.
    if (!page.NextCursor.empty()) out.next_cursor = page.NextCursor;
    noStore(w);
    writeJSON(w, 200, out);
  });
}

}  // namespace velmora::http::admin
