// Webhook endpoints of an establishment and their deliveries: bind, call the webhook service,
// convert its records. The signing secret appears only in creation and rotation answers.
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "domain/webhook/service.h"
#include "http/admin/system_handlers.h"
#include "http/api/contract/system_types.h"

namespace velmora::http::admin {

namespace {

// Serves the webhook endpoints of an establishment, their deliveries and the attempts made for
// them. A handler answers notImplemented when the Webhooks pointer is null; otherwise it binds the
// input inside run, calls the service with the principal and the ids from the path, and converts
// the result with one of the ToAPI functions. Changes also pass the client's address. Exceptions
// from the service or a conversion leave the lambda for run to deal with, so a reply is written as
// the last step, once all its data is ready.
inline constexpr char kRotateBodyUnreadable[] = "Corpo della richiesta non leggibile o troppo grande.";

std::string ClientIP(const Request& r) { return requestInfo(r)->ClientIP; }

// Copies no secret: the handlers that may reveal one add it beside this record. An empty
// disabled_reason is left out, and the failure count is narrowed to the int of the API type.
api::WebhookEndpoint WebhookEndpointToAPI(const webhook::Endpoint& e) {
  api::WebhookEndpoint out;
  out.id = e.ID;
  out.url = e.URL;
  out.description = e.Description;
  out.events = e.Events;
  out.active = e.Active;
  out.status = api::WebhookEndpointStatus(e.Status);
  out.consecutive_failures = static_cast<int>(e.ConsecutiveFailures);
  out.disabled_at = e.DisabledAt;
  out.disabled_reason = NonEmpty(e.DisabledReason);
  out.previous_secret_expires_at = e.PreviousSecretExpiresAt;
  out.last_delivery_at = e.LastDeliveryAt;
  out.created_at = e.CreatedAt;
  out.updated_at = e.UpdatedAt;
  return out;
}

// The short form used in lists and after a test or redelivery. Request body and response excerpt
// are not part of it; GetWebhookDelivery adds them to the detail.
api::WebhookDelivery WebhookDeliveryToAPI(const webhook::Delivery& d) {
  api::WebhookDelivery out;
  out.id = d.ID;
  out.endpoint_id = d.EndpointID;
  out.event_id = d.EventID;
  out.event_type = d.EventType;
  out.status = api::WebhookDeliveryStatus(d.Status);
  out.attempts = static_cast<int>(d.Attempts);
  // status_code stays absent when the delivery has no recorded status, so a client can tell that
  // from a real code.
  if (d.StatusCode) out.status_code = static_cast<int>(*d.StatusCode);
  out.last_error = NonEmpty(d.LastError);
  out.next_attempt_at = d.NextAttemptAt;
  out.delivered_at = d.DeliveredAt;
  out.failed_at = d.FailedAt;
  out.created_at = d.CreatedAt;
  out.updated_at = d.UpdatedAt;
  return out;
}

// Converts the store's own record, where the other converters take types of the webhook service.
// Error and excerpt are copied directly, without the NonEmpty step used for deliveries.
api::WebhookDeliveryAttempt AttemptToAPI(const store::WebhookDeliveryAttempt& a) {
  api::WebhookDeliveryAttempt out;
  out.id = a.ID;
  out.delivery_id = a.DeliveryID;
  out.attempt = static_cast<int>(a.Attempt);
  out.duration_ms = a.DurationMS;
  out.attempted_at = a.AttemptedAt;
  if (a.StatusCode) out.status_code = static_cast<int>(*a.StatusCode);
  out.error = a.Error;
  out.response_excerpt = a.ResponseExcerpt;
  return out;
}

// 24 hours when not given; an overflowing count becomes a period the service refuses.
std::chrono::nanoseconds GracePeriod(const std::optional<int>& hours) {
  if (!hours) return std::chrono::hours{24};
  // An hour is 3.6 × 10^12 nanoseconds, so a signed 64-bit count holds at most 2562047 whole
  // hours. An int can be larger than that: 2562048 would overflow in the conversion below and is
  // turned into -1 nanosecond instead. Smaller negative counts need no such step and pass through
  // as negative periods.
  constexpr std::int64_t kMaxHours = std::numeric_limits<std::int64_t>::max() / 3'600'000'000'000;
  if (*hours > kMaxHours || *hours < -kMaxHours) return std::chrono::nanoseconds{-1};
  return std::chrono::hours{*hours};
}

}  // namespace

void SystemHandlers::ListWebhookEndpoints(ResponseWriter& w, Request& r, std::string establishmentId) {
  if (!Webhooks) return notImplemented(w, r);
  run(w, r, [&] {
    api::WebhookEndpointList out;
    // The list has no cursor or limit; it holds all the endpoints the service returns for the
    // establishment.
    for (const auto& e : Webhooks->List(r.ctx, principalOf(r).get(), establishmentId))
      out.items.push_back(WebhookEndpointToAPI(e));
    writeJSON(w, 200, out);
  });
}

void SystemHandlers::CreateWebhookEndpoint(ResponseWriter& w, Request& r, std::string establishmentId,
                                           api::CreateWebhookEndpointParams) {
  if (!Webhooks) return notImplemented(w, r);
  run(w, r, [&] {
    api::WebhookEndpointCreate body;
    if (!decode(w, r, body)) return;
    // Filled by position, with the address last. An endpoint created without active starts out
    // active, and a missing description becomes empty.
    webhook::CreateInput in{body.url, body.description.value_or(""), body.events, body.active.value_or(true),
                            ClientIP(r)};
    auto [endpoint, secret] = Webhooks->Create(r.ctx, principalOf(r).get(), establishmentId, in);
    // Comes after Create, so a failed creation leaves the headers alone, and before writeJSON,
    // which sends them.
    showOnce(w);
    writeJSON(w, 201, api::WebhookEndpointCreated{WebhookEndpointToAPI(endpoint), std::move(secret)});
  });
}

void SystemHandlers::GetWebhookEndpoint(ResponseWriter& w, Request& r, std::string establishmentId,
                                        std::string endpointId) {
  if (!Webhooks) return notImplemented(w, r);
  run(w, r, [&] {
    writeJSON(w, 200, WebhookEndpointToAPI(Webhooks->Get(r.ctx, principalOf(r).get(), establishmentId, endpointId)));
  });
}

void SystemHandlers::UpdateWebhookEndpoint(ResponseWriter& w, Request& r, std::string establishmentId,
                                           std::string endpointId, api::UpdateWebhookEndpointParams) {
  if (!Webhooks) return notImplemented(w, r);
  run(w, r, [&] {
    api::WebhookEndpointUpdate body;
    if (!decode(w, r, body)) return;
    // The optionals are handed over as they are, in contrast to creation: a default such as true
    // for active would switch a disabled endpoint back on when a client changes just its URL.
    webhook::UpdateInput in{body.url, body.description, body.events, body.active, ClientIP(r)};
    writeJSON(w, 200,
              WebhookEndpointToAPI(Webhooks->Update(r.ctx, principalOf(r).get(), establishmentId, endpointId, in)));
  });
}

void SystemHandlers::DeleteWebhookEndpoint(ResponseWriter& w, Request& r, std::string establishmentId,
                                           std::string endpointId, api::DeleteWebhookEndpointParams) {
  if (!Webhooks) return notImplemented(w, r);
  run(w, r, [&] {
    Webhooks->Delete(r.ctx, principalOf(r).get(), establishmentId, endpointId, ClientIP(r));
    w.WriteHeader(204);
  });
}

void SystemHandlers::RotateWebhookSecret(ResponseWriter& w, Request& r, std::string establishmentId,
                                         std::string endpointId, api::RotateWebhookSecretParams) {
  if (!Webhooks) return notImplemented(w, r);
  run(w, r, [&] {
    api::WebhookSecretRotate body;
    // The size is tested first, so an oversized body made up of blanks is not taken for an empty
    // one but goes to DecodeOrRefuse. A blank body within the limit skips decoding and leaves
    // grace_hours unset, which GracePeriod turns into 24 hours.
    const bool blank = r.body.size() <= kMaxBody && TrimSpace(r.body).empty();
    if (!blank && !DecodeOrRefuse(w, r, body, kRotateBodyUnreadable, kBodyInvalid)) return;
    // The grace period goes along with the rotation; the endpoint's previous_secret_expires_at
    // tells the client when the old secret ends.
    auto [endpoint, secret] = Webhooks->RotateSecret(r.ctx, principalOf(r).get(), establishmentId, endpointId,
                                                     GracePeriod(body.grace_hours), ClientIP(r));
    showOnce(w);
    writeJSON(w, 200, api::WebhookSecretRotated{WebhookEndpointToAPI(endpoint), std::move(secret)});
  });
}

void SystemHandlers::SendWebhookTest(ResponseWriter& w, Request& r, std::string establishmentId, std::string endpointId,
                                     api::SendWebhookTestParams) {
  if (!Webhooks) return notImplemented(w, r);
  run(w, r, [&] {
    // Answers with the delivery record of the test, so the client has an id with which to look up
    // its outcome and attempts.
    writeJSON(w, 200,
              WebhookDeliveryToAPI(
                  Webhooks->SendTest(r.ctx, principalOf(r).get(), establishmentId, endpointId, ClientIP(r))));
  });
}

void SystemHandlers::ListWebhookDeliveries(ResponseWriter& w, Request& r, std::string establishmentId,
                                           std::string endpointId, api::ListWebhookDeliveriesParams params) {
  if (!Webhooks) return notImplemented(w, r);
  run(w, r, [&] {
    webhook::DeliveryFilter f;
    f.Limit = listLimit(params.Limit);
    f.Cursor = listCursor(params.Cursor);
    // No status in the query means an empty string in the filter.
    f.Status = params.Status ? params.Status->Value() : "";
    auto [rows, next] = Webhooks->ListDeliveries(r.ctx, principalOf(r).get(), establishmentId, endpointId, f);
    api::WebhookDeliveryList out;
    out.items.reserve(rows.size());
    for (const auto& d : rows) out.items.push_back(WebhookDeliveryToAPI(d));
    // An empty cursor from the service marks the last page and is left out of the reply, so
    // clients stop when next_cursor is missing.
    if (!next.empty()) out.next_cursor = next;
    writeJSON(w, 200, out);
  });
}

void SystemHandlers::GetWebhookDelivery(ResponseWriter& w, Request& r, std::string establishmentId,
                                        std::string endpointId, std::string deliveryId) {
  if (!Webhooks) return notImplemented(w, r);
  run(w, r, [&] {
    auto d = Webhooks->GetDelivery(r.ctx, principalOf(r).get(), establishmentId, endpointId, deliveryId);
    api::WebhookDeliveryDetail out;
    // The detail type repeats the fields of the short form, so they are carried over through JSON
    // and not assigned again one by one. ConvertJSON returns its failure as an exception pointer,
    // which has to be rethrown here to reach run. The conversion comes first because the two extra
    // fields are then set on the filled record.
    if (auto e = ConvertJSON(WebhookDeliveryToAPI(d.Delivery), out)) std::rethrow_exception(e);
    out.request_body = Json::parse(d.RequestBody);
    // Valid JSON is not enough, as the reply promises an object: a stored body of [1] parses but
    // ends here as an error.
    if (!out.request_body.is_object()) throw std::runtime_error("admin: webhook delivery: request body is no object");
    out.response_excerpt = NonEmpty(d.ResponseExcerpt);
    writeJSON(w, 200, out);
  });
}

void SystemHandlers::RedeliverWebhook(ResponseWriter& w, Request& r, std::string establishmentId,
                                      std::string endpointId, std::string deliveryId, api::RedeliverWebhookParams) {
  if (!Webhooks) return notImplemented(w, r);
  run(w, r, [&] {
    // 202 where the test delivery answers 200: the redelivery is accepted, and the record shows
    // its state as the service returned it.
    writeJSON(w, 202,
              WebhookDeliveryToAPI(Webhooks->Redeliver(r.ctx, principalOf(r).get(), establishmentId, endpointId,
                                                       deliveryId, ClientIP(r))));
  });
}

void SystemHandlers::ListWebhookDeliveryAttempts(ResponseWriter& w, Request& r, std::string establishmentId,
                                                 std::string endpointId, std::string deliveryId,
                                                 api::ListWebhookDeliveryAttemptsParams params) {
  if (!Webhooks) return notImplemented(w, r);
  run(w, r, [&] {
    int limit = listLimit(params.Limit);
    // All three ids are passed on, so the service can check that the delivery belongs to that
    // endpoint and establishment. listPage then builds the items and cursor that
    // ListWebhookDeliveries puts together by hand.
    auto page = Webhooks->ListAttempts(r.ctx, principalOf(r).get(), establishmentId, endpointId, deliveryId,
                                       listCursor(params.Cursor), limit);
    writeJSON(w, 200, listPage<api::WebhookDeliveryAttemptList>(page, AttemptToAPI));
  });
}

}  // namespace velmora::http::admin
