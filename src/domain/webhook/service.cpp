/*
 * Manages an establishment's webhook endpoints and the history of what was sent to them. Calls
 * made for a person begin with Authorize, and the scope it returns limits the endpoint lookup,
 * through which deliveries are then reached. Changes run in a transaction together with their
 * audit entry, written by Record. Signing secrets are stored sealed, and the plain text is handed
 * out just once, by Create or RotateSecret. View and Views turn stored rows into what callers see.
 * The retention job runs PurgeHistory without a principal, across establishments.
 */
#include "domain/webhook/service.h"

#include <fmt/format.h>

#include "domain/auth/authorize.h"
#include "domain/configerr/configerr.h"
#include "domain/event/deliverer.h"
#include "domain/event/event.h"
#include "domain/event/outbox.h"
#include "domain/event/webhook.h"
#include "domain/webhook/validate.h"
#include "errors/prefixed.h"
#include "store/ids.h"
#include "store/outbox.h"

namespace velmora::webhook {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEntityType = "webhook_endpoint";
// Added to the row ID when the previous secret is sealed, while the current one is sealed under
// the bare ID. Code that opens the previous secret must pass the same suffixed string.
constexpr std::string_view kPreviousSuffix = ":previous";
constexpr std::string_view kTestMessage = "Evento di prova da Velmora";
constexpr std::string_view kTestInterrupted = "test interrupted";
// A test delivery is attempted within its request; one still untouched after this never finished.
constexpr auto kAbandonedAfter = 1h;
// A limit outside 1 to this value is replaced by the default page size, not clamped: both 0 and
// 500 give 50 rows, while 200 is accepted.
constexpr int kMaxPage = 200;
constexpr auto kDefaultRetention = std::chrono::days(30);
constexpr int kDefaultPage = 50;

// A missing time becomes an explicit null, so the key is still present in the audit entry.
nlohmann::json InstantJSON(const std::optional<Instant>& t) {
  return t ? nlohmann::json(FormatRFC3339Nano(*t)) : nlohmann::json(nullptr);
}

// The value passed as ad must be given again to decrypt, as RotateSecret does with the row ID. The
// last argument just names the step in an error's text.
std::string Seal(const crypto::KeyRing& keys, std::string_view plain, std::string_view ad, std::string_view what) {
  return errors::Prefixed(fmt::format("webhook: {}", what), [&] { return keys.Encrypt(plain, ad); });
}

// Fits the concrete deliverer to the interface the service depends on. It shares ownership, so the
// deliverer lives at least as long as this port.
class DelivererPort : public DeliveryAttempter {
 public:
  explicit DelivererPort(std::shared_ptr<event::Deliverer> d) : deps_(std::move(d)) {}
  void AttemptNow(const Context& ctx, std::string_view delivery_id) override { deps_->AttemptNow(ctx, delivery_id); }

 private:
  std::shared_ptr<event::Deliverer> deps_;
};

}  // namespace

// A null deliverer gives a null port instead of a port around nothing, so that SendTest can detect
// it with a plain null check.
std::shared_ptr<DeliveryAttempter> AttempterOf(std::shared_ptr<event::Deliverer> deliverer) {
  if (!deliverer) return nullptr;
  return std::make_shared<DelivererPort>(std::move(deliverer));
}

// Fills the gaps once, so later methods can log without a null check. A retention of zero or less
// means the default of 30 days, so zero cannot be used to ask for immediate purging.
Service::Service(Deps d) : deps_(std::move(d)) {
  if (!deps_.Log) deps_.Log = DiscardLogger();
  if (deps_.Retention <= 0ns) deps_.Retention = kDefaultRetention;
  if (deps_.AttemptRetention <= 0ns) deps_.AttemptRetention = kDefaultRetention;
}

// Reading and changing endpoints need the same permission. The returned scope is what the store
// calls use to stay within the establishment.
store::EstablishmentScope Service::Authorize(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment_id) {
  return auth::AuthorizePerson(ctx, *deps_.DB, p, establishment_id, "users.manage");
}

// Copies the row without its secrets. An inactive endpoint counts as disabled when it carries a
// disabling time and as paused otherwise. The values are given by position, so their order must
// follow the fields of Endpoint.
Endpoint Service::View(const store::WebhookEndpoint& row) const {
  Endpoint e{row.ID,
             row.URL,
             row.Description,
             row.Events,
             row.Active,
             row.Active ? "active" : (row.DisabledAt ? "disabled" : "paused"),
             row.ConsecutiveFailures,
             row.DisabledAt,
             row.DisabledReason,
             std::nullopt,
             row.LastDeliveryAt,
             row.CreatedAt,
             row.UpdatedAt};
  // The row may still carry an end of grace that has passed. It is shown only while it lies in the
  // future, so at the exact moment of expiry it is already gone.
  if (row.PreviousSecretExpiresAt && *row.PreviousSecretExpiresAt > deps_.Clock->Now()) {
    e.PreviousSecretExpiresAt = row.PreviousSecretExpiresAt;
  }
  return e;
}

// Returns one view per row in the same order, so callers that pass a single row can take front().
// The event types are fetched together in one query instead of one per row.
std::vector<Delivery> Service::Views(const Context& ctx, store::Querier& q,
                                     const std::vector<store::WebhookDelivery>& rows) const {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.EventID);
  // With no rows there are no IDs to look up, and the query is skipped.
  auto types = ids.empty() ? std::map<std::string, std::string>{} : store::OutboxEventTypes(ctx, q, ids);
  std::vector<Delivery> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    Delivery d;
    d.ID = r.ID;
    d.EndpointID = r.EndpointID;
    // The prefix belongs to the ID shown to callers. The lookup below uses the bare stored ID.
    d.EventID = "evt_" + r.EventID;
    if (auto it = types.find(r.EventID); it != types.end()) d.EventType = it->second;
    // A delivery time outranks a failure time, and a row with neither is pending.
    d.Status = r.DeliveredAt ? "delivered" : (r.FailedAt ? "failed" : "pending");
    d.Attempts = r.Attempt;
    d.StatusCode = r.StatusCode;
    d.LastError = r.LastError.value_or("");
    // Shown for pending deliveries alone, since a settled one has no attempt ahead whatever its
    // row still holds.
    if (d.Status == "pending") d.NextAttemptAt = r.NextAttemptAt;
    d.DeliveredAt = r.DeliveredAt;
    d.FailedAt = r.FailedAt;
    d.CreatedAt = r.CreatedAt;
    d.UpdatedAt = r.UpdatedAt;
    out.push_back(std::move(d));
  }
  return out;
}

// Writes through the caller's querier. Given the transaction of a change, the audit entry is
// committed or rolled back together with it.
void Service::Record(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                     const auth::Principal* p, std::string_view ip, std::string_view action,
                     std::string_view endpoint_id, nlohmann::json changes) const {
  deps_.Audit->Record(ctx, q,
                   audit::Entry{scope.ID(), auth::AuditActor(p, ip), std::string(action), std::string(kEntityType),
                                std::string(endpoint_id), std::move(changes)});
}

std::vector<Endpoint> Service::List(const Context& ctx, const auth::Principal* p,
                                    std::string_view establishment_id) {
  auto scope = Authorize(ctx, p, establishment_id);
  std::vector<Endpoint> out;
  for (const auto& row : store::ListWebhookEndpoints(ctx, *deps_.DB, scope)) out.push_back(View(row));
  return out;
}

Endpoint Service::Get(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                      std::string_view id) {
  auto scope = Authorize(ctx, p, establishment_id);
  return View(store::GetWebhookEndpoint(ctx, *deps_.DB, scope, id));
}

std::pair<Endpoint, std::string> Service::Create(const Context& ctx, const auth::Principal* p,
                                                 std::string_view establishment_id, const CreateInput& in) {
  auto scope = Authorize(ctx, p, establishment_id);
  // Checked before anything is generated or stored, because a secret cannot be sealed without
  // keys.
  if (!deps_.Keys) throw ErrNoSecretKey;
  // The validators collect their complaints here, so the caller gets them together. ThrowIfAny has
  // to run before events is dereferenced below.
  configerr::ValidationError v;
  auto url = ValidateURL(v, in.URL, deps_.Egress.AllowPrivate, deps_.HostsFile);
  auto events = ValidateEvents(v, in.Events);
  auto description = ValidateDescription(v, in.Description);
  v.ThrowIfAny();

  auto secret = event::NewWebhookSecret();
  const auto now = deps_.Clock->Now();
  store::WebhookEndpoint row;
  // The ID has to exist before the secret is sealed, since it is the associated data that ties the
  // sealed text to this row.
  row.ID = store::NewID();
  row.EstablishmentID = scope.ID();
  row.URL = url;
  row.Secret = Seal(*deps_.Keys, secret, row.ID, "encrypt secret");
  row.Events = *events;
  row.Active = in.Active;
  row.Description = description;
  row.CreatedAt = row.UpdatedAt = now;
  errors::Prefixed("webhook: create", [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      store::InsertWebhookEndpoint(ctx, tx, scope, row);
      // The audit entry carries the redacted URL and leaves the secret out.
      Record(ctx, tx, scope, p, in.IP, "webhook.created", row.ID,
             nlohmann::json{{"url", RedactURL(row.URL)},
                            {"events", row.Events},
                            {"active", row.Active},
                            {"description", row.Description}});
    });
  });
  // The row holds just the sealed form, so this return value is the caller's one chance to keep
  // the plain secret.
  return {View(row), std::move(secret)};
}

// Reads the row, applies the fields that are present and really differ, and writes just those
// columns. An update that changes nothing writes no row, leaves UpdatedAt as it was and makes no
// audit entry.
Endpoint Service::Update(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                         std::string_view id, const UpdateInput& in) {
  auto scope = Authorize(ctx, p, establishment_id);
  Endpoint result;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto row = store::GetWebhookEndpoint(ctx, tx, scope, id);
    nlohmann::json changes = nlohmann::json::object();
    std::vector<std::string> columns;
    configerr::ValidationError v;
    if (in.URL) {
      auto url = ValidateURL(v, *in.URL, deps_.Egress.AllowPrivate, deps_.HostsFile);
      // An empty result is passed over here. Whatever the validator complained about is thrown
      // further down, before the write.
      if (!url.empty() && url != row.URL) {
        changes["url"] = {{"from", RedactURL(row.URL)}, {"to", RedactURL(url)}};
        row.URL = url;
        columns.push_back("url");
      }
    }
    if (in.Description) {
      auto description = ValidateDescription(v, *in.Description);
      if (description != row.Description) {
        changes["description"] = {{"from", row.Description}, {"to", description}};
        row.Description = description;
        columns.push_back("description");
      }
    }
    if (in.Events) {
      auto events = ValidateEvents(v, *in.Events);
      if (events && !events->empty() && *events != row.Events) {
        changes["events"] = {{"from", row.Events}, {"to", *events}};
        row.Events = *events;
        columns.push_back("events");
      }
    }
    // Asking for active also goes through when the row is already active but still carries a
    // disabling time, so that the leftover marks get cleared.
    if (in.Active && (*in.Active != row.Active || (*in.Active && row.DisabledAt))) {
      changes["active"] = {{"from", row.Active}, {"to", *in.Active}};
      row.Active = *in.Active;
      columns.push_back("active");
      // Switching on starts afresh, as the failure count would otherwise carry on from its old
      // value. Switching off changes the active flag alone.
      if (row.Active) {
        row.ConsecutiveFailures = 0;
        row.DisabledAt.reset();
        row.DisabledReason.clear();
        columns.insert(columns.end(), {"consecutive_failures", "disabled_at", "disabled_reason"});
      }
    }
    // Comes after the fields have been looked at but before the write, so one bad field rejects
    // the whole update.
    v.ThrowIfAny();
    if (!columns.empty()) {
      row.UpdatedAt = deps_.Clock->Now();
      store::UpdateWebhookEndpoint(ctx, tx, scope, row, columns);
      Record(ctx, tx, scope, p, in.IP, "webhook.updated", row.ID, std::move(changes));
    }
    result = View(row);
  });
  return result;
}

void Service::Delete(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                     std::string_view id, std::string_view ip) {
  auto scope = Authorize(ctx, p, establishment_id);
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    // Read before deleting, because the audit entry still needs the URL and the events.
    auto row = store::GetWebhookEndpoint(ctx, tx, scope, id);
    store::DeleteWebhookEndpoint(ctx, tx, scope, row.ID);
    Record(ctx, tx, scope, p, ip, "webhook.deleted", row.ID,
           nlohmann::json{{"url", RedactURL(row.URL)}, {"events", row.Events}});
  });
}

// Replaces the secret and returns the new one in plain text. With a positive grace the old secret
// is kept until now plus grace, and with zero it is dropped at once.
std::pair<Endpoint, std::string> Service::RotateSecret(const Context& ctx, const auth::Principal* p,
                                                       std::string_view establishment_id, std::string_view id,
                                                       std::chrono::nanoseconds grace, std::string_view ip) {
  auto scope = Authorize(ctx, p, establishment_id);
  // Both ends are allowed: zero and exactly kMaxGraceHours pass.
  if (grace < 0ns || grace > std::chrono::hours(kMaxGraceHours)) {
    throw configerr::Invalid("grace_hours", fmt::format("Deve essere tra 0 e {} ore.", kMaxGraceHours));
  }
  if (!deps_.Keys) throw ErrNoSecretKey;
  const auto& keys = *deps_.Keys;
  auto secret = event::NewWebhookSecret();
  Endpoint result;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto row = store::GetWebhookEndpoint(ctx, tx, scope, id);
    const auto now = deps_.Clock->Now();
    // An older previous secret goes in either case, so a row holds at most two. Rotating from A to
    // B to C within one grace period leaves C current and B previous, and A is gone.
    row.PreviousSecret.reset();
    row.PreviousSecretExpiresAt.reset();
    if (grace > 0ns) {
      // Must run before row.Secret is overwritten below. The secret is opened and sealed anew
      // because its associated data changes from the row ID to the suffixed one, so copying the
      // sealed text would not do.
      std::string current = errors::Prefixed("webhook: decrypt current secret", [&] { return keys.Decrypt(row.Secret, row.ID); });
      row.PreviousSecret = Seal(keys, current, row.ID + std::string(kPreviousSuffix), "encrypt previous secret");
      row.PreviousSecretExpiresAt = now + grace;
    }
    row.Secret = Seal(keys, secret, row.ID, "encrypt secret");
    row.UpdatedAt = now;
    // The previous-secret columns are listed even without a grace period, so that the cleared
    // values reach the database.
    store::UpdateWebhookEndpoint(ctx, tx, scope, row, {"secret", "previous_secret", "previous_secret_expires_at"});
    // Hours are cut to whole ones: a grace of 90 minutes is recorded as 1, while the expiry time
    // beside it stays exact.
    Record(ctx, tx, scope, p, ip, "webhook.secret_rotated", row.ID,
           nlohmann::json{{"grace_hours", std::chrono::duration_cast<std::chrono::hours>(grace).count()},
                          {"previous_secret_expires_at", InstantJSON(row.PreviousSecretExpiresAt)}});
    result = View(row);
  });
  return {std::move(result), std::move(secret)};
}

// Stores a test event with its delivery, attempts it at once and returns the outcome. Without a
// deliverer it refuses before anything is written.
Delivery Service::SendTest(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                           std::string_view id, std::string_view ip) {
  auto scope = Authorize(ctx, p, establishment_id);
  if (!deps_.Deliverer) throw configerr::ErrNotImplemented;
  const auto now = deps_.Clock->Now();
  // Born dispatched: the dispatcher never hands it to sinks, the live stream or other endpoints.
  store::OutboxEvent event{store::NewID(),
                           scope.ID(),
                           std::string(kTestEventType),
                           store::JSON(nlohmann::json{{"endpoint_id", id}, {"message", kTestMessage}}.dump()),
                           1,
                           now,
                           now,
                           now,
                           false};
  // No next attempt time: only the immediate attempt below posts it.
  store::WebhookDelivery delivery{.ID = store::NewID(), .EndpointID = std::string(id), .EventID = event.ID,
                                  .CreatedAt = now, .UpdatedAt = now};
  // Committed before the attempt, which is given just the delivery's ID and has to find the stored
  // row. It also keeps the transaction from staying open during the post.
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto endpoint = store::GetWebhookEndpoint(ctx, tx, scope, id);
    // Takes the ID from the row that was found in the scope, replacing the caller's text.
    delivery.EndpointID = endpoint.ID;
    store::InsertOutboxEvent(ctx, tx, event);
    store::InsertWebhookDelivery(ctx, tx, delivery);
    Record(ctx, tx, scope, p, ip, "webhook.tested", endpoint.ID, nlohmann::json{{"delivery_id", delivery.ID}});
  });
  // If this throws, the event and the delivery stay stored. PurgeHistory later marks a delivery
  // left untouched as failed.
  errors::Prefixed("webhook: test attempt", [&] { deps_.Deliverer->AttemptNow(ctx, delivery.ID); });
  // Read again, because the copy held here dates from before the attempt and knows nothing of its
  // result.
  return Views(ctx, *deps_.DB, {store::GetWebhookDelivery(ctx, *deps_.DB, delivery.ID)}).front();
}

std::pair<std::vector<Delivery>, std::string> Service::ListDeliveries(const Context& ctx, const auth::Principal* p,
                                                                      std::string_view establishment_id,
                                                                      std::string_view endpoint_id,
                                                                      const DeliveryFilter& filter) {
  auto scope = Authorize(ctx, p, establishment_id);
  // The delivery query below takes an endpoint ID but no scope. This lookup is what ties the
  // endpoint to the establishment, so it must come first.
  auto endpoint = store::GetWebhookEndpoint(ctx, *deps_.DB, scope, endpoint_id);
  const auto& s = filter.Status;
  // An empty status passes and goes to the store as it is. Other unknown words are refused instead
  // of giving an empty page.
  if (!s.empty() && s != "pending" && s != "delivered" && s != "failed") {
    throw configerr::Invalid("status", "Stato sconosciuto.");
  }
  // The same bounds as the attempts: a page never grows past 200 rows.
  const int limit = filter.Limit >= 1 && filter.Limit <= kMaxPage ? filter.Limit : kDefaultPage;
  auto page = store::ListEndpointWebhookDeliveries(ctx, *deps_.DB, endpoint.ID, s, limit, filter.Cursor);
  return {Views(ctx, *deps_.DB, page.Items), std::move(page.NextCursor)};
}

// Goes from scope to endpoint to delivery to event, each step using the ID found by the one
// before. A delivery of another endpoint is therefore not reachable by its ID.
DeliveryDetail Service::GetDelivery(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                                    std::string_view endpoint_id, std::string_view delivery_id) {
  auto scope = Authorize(ctx, p, establishment_id);
  auto endpoint = store::GetWebhookEndpoint(ctx, *deps_.DB, scope, endpoint_id);
  auto row = store::GetEndpointWebhookDelivery(ctx, *deps_.DB, endpoint.ID, delivery_id);
  auto event = store::GetOutboxEvent(ctx, *deps_.DB, row.EventID);
  // The envelope is built again from the stored event. A delivery without a stored response
  // excerpt gives an empty string.
  return DeliveryDetail{Views(ctx, *deps_.DB, {row}).front(), event::EnvelopeJSON(event::EventFromRow(event)),
                        row.ResponseExcerpt.value_or("")};
}

// Puts the existing delivery back in line instead of creating a new one. Nothing is posted during
// this call, so the returned view shows the requeued row.
Delivery Service::Redeliver(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                            std::string_view endpoint_id, std::string_view delivery_id, std::string_view ip) {
  auto scope = Authorize(ctx, p, establishment_id);
  Delivery result;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto endpoint = store::GetWebhookEndpoint(ctx, tx, scope, endpoint_id);
    if (!endpoint.Active) throw ErrEndpointInactive;
    auto row = store::GetEndpointWebhookDelivery(ctx, tx, endpoint.ID, delivery_id);
    // The store reports false when it did not requeue the row. Throwing here leaves the
    // transaction before the audit entry is written.
    if (!store::RequeueWebhookDelivery(ctx, tx, endpoint.ID, row.ID, deps_.Clock->Now())) throw ErrDeliveryInProgress;
    Record(ctx, tx, scope, p, ip, "webhook.redelivered", endpoint.ID, nlohmann::json{{"delivery_id", row.ID}});
    result = Views(ctx, tx, {store::GetWebhookDelivery(ctx, tx, row.ID)}).front();
  });
  return result;
}

// Walks the same path from scope to delivery as GetDelivery. The limit goes to the store as given,
// without the page rule of ListDeliveries.
store::Page<store::WebhookDeliveryAttempt> Service::ListAttempts(const Context& ctx, const auth::Principal* p,
                                                                 std::string_view establishment_id,
                                                                 std::string_view endpoint_id,
                                                                 std::string_view delivery_id,
                                                                 std::string_view cursor, int limit) {
  auto scope = Authorize(ctx, p, establishment_id);
  auto endpoint = store::GetWebhookEndpoint(ctx, *deps_.DB, scope, endpoint_id);
  auto row = store::GetEndpointWebhookDelivery(ctx, *deps_.DB, endpoint.ID, delivery_id);
  return store::ListWebhookDeliveryAttempts(ctx, *deps_.DB, scope, limit, row.ID, cursor);
}

// Settles abandoned tests, then deletes old deliveries, old test events and old attempts. Attempts
// have a retention of their own. The result counts the deleted deliveries and nothing else.
std::int64_t Service::PurgeHistory(const Context& ctx) {
  const auto now = deps_.Clock->Now();
  // At 12:00 this reaches back to 11:00. The time is passed in so that the cutoff and the failure
  // mark come from the same reading of the clock.
  store::FailAbandonedWebhookDeliveries(ctx, *deps_.DB, now - kAbandonedAfter, kTestInterrupted, now);
  const auto deleted = store::PurgeWebhookDeliveries(ctx, *deps_.DB, now - deps_.Retention);
  // The deliveries are already deleted at this point. Should a later step fail, the count travels
  // inside PurgeError along with the cause, so the job can still log it.
  try {
    store::DeleteDispatchedOutboxEventsOfType(ctx, *deps_.DB, kTestEventType, now - deps_.Retention);
    store::PurgeWebhookDeliveryAttempts(ctx, *deps_.DB, now - deps_.AttemptRetention);
  } catch (...) {
    throw PurgeError(deleted, std::current_exception());
  }
  return deleted;
}

std::vector<jobs::Job> Service::Jobs() {
  jobs::Job job;
  job.Name = std::string(kRetentionJob);
  job.Interval = 1h;
  job.RunOnStart = true;
  job.Timeout = 5min;
  // Captures this, so the service must outlive the job.
  job.Run = [this](const Context& ctx) {
    std::int64_t deleted = 0;
    try {
      deleted = PurgeHistory(ctx);
    } catch (const PurgeError& e) {
      // Logs what was deleted and rethrows the same exception, so the run still counts as failed.
      if (e.Deleted() > 0) deps_.Log->Info("webhook deliveries purged", {{"deleted", e.Deleted()}});
      throw;
    }
    // A run that deleted no deliveries stays silent, which keeps the hourly job out of the log.
    if (deleted > 0) deps_.Log->Info("webhook deliveries purged", {{"deleted", deleted}});
  };
  return {std::move(job)};
}

}  // namespace velmora::webhook
