#pragma once
// The panel's notices (admin_notifications): recorded once per establishment and dedupe key,
// read by audience, marked read once for everyone.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "store/db.h"
#include "store/page.h"
#include "store/scope.h"

namespace velmora::store {

struct AdminNotification {
  std::string ID;
  std::string EstablishmentID;
  std::string Kind;
  std::string Severity;  // "info", "warning" or "error"
  std::string Audience;  // "staff", "owner" or "manager"
  std::map<std::string, std::string> Params;
  std::optional<std::string> ResourceType;
  std::optional<std::string> ResourceID;
  std::string DedupeKey;  // unique per establishment
  std::optional<Instant> ReadAt;
  std::optional<std::string> ReadByUserID;
  Instant CreatedAt{};
};

// Which audiences beyond "staff" a reader belongs to.
struct NoticeAudiences {
  bool Owner = false;
  bool Manager = false;
};

// False when the establishment already has a notice with the dedupe key (left untouched).
bool InsertAdminNotification(const Context& ctx, Querier& q, const EstablishmentScope& scope, AdminNotification row);
// Newest first (id descending); a limit outside 1..200 is 50. A malformed cursor: ErrInvalidCursor.
Page<AdminNotification> ListAdminNotifications(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               bool unread_only, NoticeAudiences aud, std::string_view cursor,
                                               int limit);
std::int64_t CountUnreadAdminNotifications(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                           NoticeAudiences aud);
// ErrNotFound when the notice is not the establishment's or not in the audiences; a notice read
// already keeps its first reader.
void MarkAdminNotificationRead(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                               std::string_view user_id, NoticeAudiences aud, Instant at);
std::int64_t MarkAllAdminNotificationsRead(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                           std::string_view user_id, NoticeAudiences aud, Instant at);

}  // namespace velmora::store
