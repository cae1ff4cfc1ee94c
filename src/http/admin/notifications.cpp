// The panel's notices: one page with the caller's unread count, one marked read, all marked read.
#include <string>

#include "domain/notify/service.h"
#include "http/admin/system_handlers.h"
#include "http/api/contract/system_types.h"

namespace velmora::http::admin {

namespace {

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

}  // namespace

void SystemHandlers::ListNotifications(ResponseWriter& w, Request& r, std::string establishmentId,
                                       api::ListNotificationsParams params) {
  if (!Notify) return notImplemented(w, r);
  run(w, r, [&] {
    const int limit = listLimit(params.Limit);
    auto page = Notify->ListPanel(r.ctx, principalOf(r).get(), establishmentId, params.Unread.value_or(false),
                                  listCursor(params.Cursor), limit);
    api::NotificationList out;
    out.items.reserve(page.Items.size());
    for (const auto& n : page.Items) out.items.push_back(noticeToAPI(n));
    if (!page.NextCursor.empty()) out.next_cursor = page.NextCursor;
    out.unread_count = page.UnreadCount;
    noStore(w);
    writeJSON(w, 200, out);
  });
}

void SystemHandlers::MarkNotificationRead(ResponseWriter& w, Request& r, std::string establishmentId,
                                          std::string notificationId, api::MarkNotificationReadParams) {
  if (!Notify) return notImplemented(w, r);
  run(w, r, [&] {
    Notify->MarkPanelRead(r.ctx, principalOf(r).get(), establishmentId, notificationId);
    w.WriteHeader(204);
  });
}

void SystemHandlers::MarkAllNotificationsRead(ResponseWriter& w, Request& r, std::string establishmentId,
                                              api::MarkAllNotificationsReadParams) {
  if (!Notify) return notImplemented(w, r);
  run(w, r, [&] {
    Notify->MarkAllPanelRead(r.ctx, principalOf(r).get(), establishmentId);
    w.WriteHeader(204);
  });
}

}  // namespace velmora::http::admin
