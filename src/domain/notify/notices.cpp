// Panel notices: recorded once per dedupe key, read by audience, marked read once for everyone;
// a webhook endpoint switched off after its failures tells the owners, on the panel and by e-mail.
#include <cctype>

#include "core/text.h"
#include "domain/auth/auth.h"
#include "domain/notify/internal.h"
#include "domain/notify/service.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/ids.h"
#include "store/users.h"

namespace velmora::notify {

namespace {

// What the reader may see beyond the basic permission. Listing, counting and marking all use this
// result, so a reader marks by the same rule by which the notices are shown.
store::NoticeAudiences audiences(const auth::Principal* p, const store::EstablishmentScope& scope) {
  return {auth::Can(p, scope.ID(), scope.OrganizationID(), "users.manage"),
          auth::Can(p, scope.ID(), scope.OrganizationID(), "refunds.issue")};
}

// Empty for a null principal or one that is not a user, so no other kind of id is recorded as the
// reader.
std::string readerOf(const auth::Principal* p) { return p && p->Kind == "user" ? p->UserID : std::string(); }

bool schemeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

}  // namespace

std::string endpointHost(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return "?";
  for (char c : url.substr(0, sep)) {
    if (!schemeChar(c)) return "?";
  }
  auto authority = url.substr(sep + 3);
  // Cut before looking for '@', since one in the path or query would otherwise be taken for the
  // end of the credentials.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last '@' counts, so a password that contains one unescaped is still removed whole.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return "?";
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '%' || c == '\\') return "?";
  }
  return std::string(authority);
}

// Writes through the caller's q, so the notice can belong to the caller's transaction. The result
// tells whether a row was added; false means the dedupe key was already recorded.
bool Service::Notify(const Context& ctx, store::Querier& q, std::string_view establishment_id,
                     std::string_view organization_id, const PanelNotice& n) const {
  if (n.Kind.empty() || n.DedupeKey.empty()) {
    throw errors::Error("notify: panel notice: kind and dedupe key are required");
  }
  store::AdminNotification row;
  row.ID = store::NewID();
  row.Kind = n.Kind;
  row.Severity = n.Severity.empty() ? "info" : n.Severity;
  row.Audience = n.Owner ? "owner" : "staff";
  row.Params = n.Params;
  // Without a resource the fields stay unset instead of holding empty strings.
  if (!n.ResourceType.empty()) row.ResourceType = n.ResourceType;
  if (!n.ResourceID.empty()) row.ResourceID = n.ResourceID;
  row.DedupeKey = n.DedupeKey;
  row.CreatedAt = deps_.Clock->Now();
  return errors::Prefixed("notify: panel notice", [&] {
    return store::InsertAdminNotification(
        ctx, q, store::EstablishmentScope(std::string(establishment_id), std::string(organization_id)), row);
  });
}

PanelList Service::ListPanel(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                             bool unread_only, std::string_view cursor, int limit) const {
  const auto scope = authorize(ctx, p, establishment, "bookings.read");
  const auto aud = audiences(p, scope);
  auto page = store::ListAdminNotifications(ctx, *deps_.DB, scope, unread_only, aud, cursor, limit);
  PanelList out;
  out.Items = std::move(page.Items);
  out.NextCursor = std::move(page.NextCursor);
  // Counts every unread notice this reader may see; the filter, cursor and limit of the page do
  // not affect it.
  out.UnreadCount = store::CountUnreadAdminNotifications(ctx, *deps_.DB, scope, aud);
  return out;
}

void Service::MarkPanelRead(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                            std::string_view notice_id) const {
  // The permission is checked before a transaction is opened. The read permission is enough for
  // marking too.
  const auto scope = authorize(ctx, p, establishment, "bookings.read");
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    store::MarkAdminNotificationRead(ctx, tx, scope, notice_id, readerOf(p), audiences(p, scope), deps_.Clock->Now());
  });
}

void Service::MarkAllPanelRead(const Context& ctx, const auth::Principal* p, std::string_view establishment) const {
  const auto scope = authorize(ctx, p, establishment, "bookings.read");
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    store::MarkAllAdminNotificationsRead(ctx, tx, scope, readerOf(p), audiences(p, scope), deps_.Clock->Now());
  });
}

// Records the panel notice first, then queues one e-mail per owner. Everything goes through the
// caller's tx, so the notice and the e-mails share its outcome.
void Service::WebhookEndpointDisabled(const Context& ctx, store::Querier& tx, const store::WebhookEndpoint& endpoint,
                                      std::int64_t failures, Instant at) const {
  const auto found = errors::Prefixed("notify: webhook disabled", [&] {
    return store::IfFound([&] { return store::SystemEstablishmentScope(ctx, tx, endpoint.EstablishmentID); });
  });
  // The endpoint's establishment is gone, so there is nobody to tell; this is not an error.
  if (!found) return;
  const store::EstablishmentScope& scope = *found;
  const auto host = endpointHost(endpoint.URL);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  PanelNotice n;
  n.Kind = "webhook_endpoint_disabled";
  n.Severity = "error";
  n.Owner = true;
  n.Params = {{"endpoint_id", endpoint.ID}, {"host", host}, {"failures", std::to_string(failures)}};
  n.ResourceType = "webhook_endpoint";
  n.ResourceID = endpoint.ID;
  // The time in whole seconds tells one disabling from the next: the same report repeats the key,
  // while a later one gets a new key and is announced again.
  n.DedupeKey = "webhook_endpoint_disabled:" + endpoint.ID + ":" + std::to_string(seconds);
  // The same disabling reported again records nothing and sends nothing.
  if (!Notify(ctx, tx, scope.ID(), scope.OrganizationID(), n)) return;
  // This setting governs the e-mails only; the panel notice has been recorded by now.
  if (!emailConfig(ctx, tx, scope).ToManager.WebhookError) return;
  std::vector<store::User> owners =
      errors::Prefixed("notify: webhook disabled", [&] { return store::OwnerRecipients(ctx, tx, scope); });
  for (const auto& owner : owners) {
    notify::Enqueue req;
    req.Template = "manager_webhook_disabled";
    req.Recipient = owner.Email;
    req.Locale = owner.Locale;
    // The owner's id makes the key distinct for each owner; with a shared key the second owner's
    // message would look like a repeat of the first.
    req.DedupeKey = n.DedupeKey + ":" + owner.ID;
    req.Payload = nlohmann::json{{"webhook_host", host}, {"webhook_failures", failures}, {"endpoint_id", endpoint.ID}};
    try {
      enqueue(ctx, tx, scope, req);
    } catch (...) {
      // An unusable address skips that owner alone and the loop goes on; any other error leaves
      // the function. The log line carries the user id, not the address.
      if (!errors::Is(std::current_exception(), ErrRecipient)) throw;
      deps_.Log->Warn("owner without a valid email", {{"user_id", owner.ID}});
    }
  }
}

// Values for a notice's text, taken from the stored payload. A field that is missing or of the
// wrong type leaves its variable out instead of failing.
std::map<std::string, std::string> panelVars(const store::Message& m, const store::Establishment& est) {
  std::map<std::string, std::string> vars{{"establishment.name", est.Name}};
  const auto payload = internal::payloadOf(m);
  if (auto it = payload.find("webhook_host"); it != payload.end() && it->is_string()) vars["webhook.host"] = *it;
  if (auto it = payload.find("webhook_failures"); it != payload.end()) {
    if (auto n = payloadInt(*it)) vars["webhook.failures"] = std::to_string(*n);
  }
  return vars;
}

}  // namespace velmora::notify
