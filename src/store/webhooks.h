#pragma once
// Webhook endpoints, their deliveries and the record of every attempt.
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/page.h"
#include "store/scope.h"

namespace velmora::store {

struct WebhookEndpoint {
  std::string ID;
  std::string EstablishmentID;
  std::string URL;
  std::string Secret;  // sealed, associated data = ID
  std::vector<std::string> Events;
  bool Active = true;
  std::int64_t ConsecutiveFailures = 0;
  std::optional<Instant> DisabledAt;
  std::string DisabledReason;
  std::string Description;
  std::optional<std::string> PreviousSecret;  // sealed, associated data = ID + ":previous"
  std::optional<Instant> PreviousSecretExpiresAt;
  std::optional<Instant> LastDeliveryAt;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

void InsertWebhookEndpoint(const Context& ctx, Querier& q, const EstablishmentScope& scope, const WebhookEndpoint& row);
WebhookEndpoint GetWebhookEndpoint(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// By id alone, in whatever establishment: for the deliverer, which knows only the delivery.
WebhookEndpoint GetWebhookEndpointByID(const Context& ctx, Querier& q, std::string_view id);
std::vector<WebhookEndpoint> ListWebhookEndpoints(const Context& ctx, Querier& q, const EstablishmentScope& scope);
// Active endpoints of an establishment (the dispatcher's fan-out), id ascending.
std::vector<WebhookEndpoint> ListActiveWebhookEndpoints(const Context& ctx, Querier& q, std::string_view establishment_id);
// Writes the named columns and updated_at. Column names outside the endpoint's own are refused.
void UpdateWebhookEndpoint(const Context& ctx, Querier& q, const EstablishmentScope& scope, const WebhookEndpoint& row,
                           const std::vector<std::string>& columns);
// Deletes the endpoint with its deliveries (and their attempts).
void DeleteWebhookEndpoint(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// A successful post: failures back to zero, last_delivery_at = at.
void WebhookEndpointSucceeded(const Context& ctx, Querier& q, std::string_view id, Instant at);
// A failed post: the failure count after it.
std::int64_t WebhookEndpointFailed(const Context& ctx, Querier& q, std::string_view id, Instant at);
// Active off with the time and reason; false when it was already inactive.
bool DisableWebhookEndpoint(const Context& ctx, Querier& q, std::string_view id, std::string_view reason, Instant at);

struct WebhookDelivery {
  std::string ID;
  std::string EndpointID;
  std::string EventID;
  std::int64_t Attempt = 0;
  std::optional<std::int64_t> StatusCode;
  std::optional<std::string> ResponseExcerpt;
  std::optional<std::string> LastError;
  std::optional<Instant> NextAttemptAt;
  std::optional<Instant> DeliveredAt;
  std::optional<Instant> FailedAt;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

void InsertWebhookDelivery(const Context& ctx, Querier& q, const WebhookDelivery& row);
WebhookDelivery GetWebhookDelivery(const Context& ctx, Querier& q, std::string_view id);
WebhookDelivery GetEndpointWebhookDelivery(const Context& ctx, Querier& q, std::string_view endpoint_id,
                                           std::string_view delivery_id);
// Newest first; status "pending", "delivered", "failed" or anything else for all.
Page<WebhookDelivery> ListEndpointWebhookDeliveries(const Context& ctx, Querier& q, std::string_view endpoint_id,
                                                    std::string_view status, int limit, std::string_view cursor);
bool RequeueWebhookDelivery(const Context& ctx, Querier& q, std::string_view endpoint_id, std::string_view delivery_id,
                            Instant now);
std::int64_t FailAbandonedWebhookDeliveries(const Context& ctx, Querier& q, Instant created_before,
                                            std::string_view reason, Instant now);
std::int64_t PurgeWebhookDeliveries(const Context& ctx, Querier& q, Instant before);
// Deliveries due at now (neither delivered nor failed), earliest first.
std::vector<WebhookDelivery> ListDueWebhookDeliveries(const Context& ctx, Querier& q, Instant now, int limit);
// Takes the attempt lease of a due delivery: next_attempt_at moves to lease_until. False when
// someone else holds it or it is no longer due.
bool ClaimDueWebhookDelivery(const Context& ctx, Querier& q, std::string_view id, Instant now, Instant lease_until);
// Takes the lease of any pending delivery not held by a running attempt (never-claimed test
// deliveries included).
bool ClaimPendingWebhookDelivery(const Context& ctx, Querier& q, std::string_view id, Instant now, Instant lease_until);

// The outcome of one attempt; exactly one of delivered_at, failed_at or next_attempt_at is set.
struct DeliveryOutcome {
  std::int64_t Attempt = 0;
  std::optional<std::int64_t> StatusCode;
  std::optional<std::string> ResponseExcerpt;
  std::optional<std::string> LastError;
  std::optional<Instant> NextAttemptAt;
  std::optional<Instant> DeliveredAt;
  std::optional<Instant> FailedAt;
};
void FinishWebhookDelivery(const Context& ctx, Querier& q, std::string_view id, const DeliveryOutcome& outcome,
                           Instant now);

struct WebhookDeliveryAttempt {
  std::string ID;
  std::string EstablishmentID;
  std::string EndpointID;
  std::string DeliveryID;
  std::int64_t Attempt = 0;
  std::optional<std::int64_t> StatusCode;
  std::optional<std::string> Error;
  std::optional<std::string> ResponseExcerpt;
  std::int64_t DurationMS = 0;
  Instant AttemptedAt{};
};

void InsertWebhookDeliveryAttempt(const Context& ctx, Querier& q, const WebhookDeliveryAttempt& row);
// The delivery's attempts in the establishment, newest first; a limit outside 1..200 reads 50.
Page<WebhookDeliveryAttempt> ListWebhookDeliveryAttempts(const Context& ctx, Querier& q,
                                                         const EstablishmentScope& scope, int limit,
                                                         std::string_view delivery_id, std::string_view cursor);
std::int64_t PurgeWebhookDeliveryAttempts(const Context& ctx, Querier& q, Instant before);

}  // namespace velmora::store
