#pragma once
// The webhook deliverer: posts queued deliveries signed, records every attempt, retries with a
// growing delay, gives up after the maximum age and disables an endpoint that keeps failing.
//
// Retry after the n-th failed attempt: 30 s x 2^(n-1), at most 6 h. A delivery whose attempt
// fails MaxAge or more after its created_at is failed for good; "webhook.test" deliveries are
// never retried. A claim holds the delivery for 2 x Timeout + 30 s (next_attempt_at is the
// lease), so a crashed attempt is picked up again once the lease runs out.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "crypto/keyring.h"
#include "domain/audit/audit.h"
#include "domain/event/egress.h"
#include "domain/event/http_client.h"
#include "jobs/jobs.h"
#include "store/db.h"
#include "store/outbox.h"
#include "store/webhooks.h"

namespace velmora::event {

inline const errors::Sentinel ErrDeliveryNotPending("event: webhook delivery is not pending");

inline constexpr std::string_view kWebhookTestEvent = "webhook.test";

struct DelivererOptions {
  std::chrono::nanoseconds MaxAge{};  // 24 h when zero
  int MaxFailures = 0;                // consecutive failed posts before disabling; 20 when zero
  std::chrono::nanoseconds Timeout{};  // per request; 10 s when zero
  std::string UserAgent;               // "Velmora-Webhooks/1" when empty
  std::size_t MaxPayload = 0;          // bytes of the posted document; 256 KiB when zero
  EgressPolicy Egress;                 // for the built-in client
};

// Called inside the transaction that disables an endpoint, after the disabling is written,
// with the endpoint as read before the attempt, the failure count that reached the limit and
// the time of the failure. Throwing rolls the disabling back (the endpoint stays enabled).
using EndpointDisabledFunc = std::function<void(const Context& ctx, store::Querier& tx,
                                                const store::WebhookEndpoint& endpoint,
                                                std::int64_t consecutive_failures, Instant at)>;

class Deliverer : public jobs::DeliveryPort {
 public:
  // Claims up to max due deliveries, earliest first, and attempts each once. Answers how many
  // were attempted. A failed post is recorded, not thrown; store errors pass through.
  int DeliverDue(const Context& ctx, int max) override;

  // Attempts the delivery now: it must be neither delivered nor failed and not held by a
  // running attempt, else ErrDeliveryNotPending. Test events are posted also to endpoints
  // whose active flag is off; they fail at once and are never retried. A failed post is
  // recorded, not thrown; store errors pass through.
  void AttemptNow(const Context& ctx, std::string_view delivery_id);

  // Set once by the wiring, before the jobs start.
  void OnEndpointDisabled(EndpointDisabledFunc fn) { on_disabled_ = std::move(fn); }

 private:
  friend std::shared_ptr<Deliverer> NewDeliverer(store::DB& db, std::shared_ptr<clock::Clock> clock,
                                                 std::optional<crypto::KeyRing> keys,
                                                 std::shared_ptr<HTTPClient> client,
                                                 std::shared_ptr<audit::Writer> audit, std::shared_ptr<Logger> log,
                                                 DelivererOptions options);
  Deliverer(store::DB& db, std::shared_ptr<clock::Clock> clock, std::optional<crypto::KeyRing> keys,
            std::shared_ptr<HTTPClient> client, std::shared_ptr<audit::Writer> audit, std::shared_ptr<Logger> log,
            DelivererOptions options);

  struct Try;
  Instant LeaseUntil(Instant now) const;
  // The attempt of a delivery this process has just claimed.
  void Attempt(const Context& ctx, std::string_view delivery_id);
  void Post(const Context& ctx, const store::OutboxEvent& row, Try& t) const;
  void Record(const Context& ctx, const Try& t);
  void Disable(const Context& ctx, const store::WebhookEndpoint& endpoint, std::int64_t failures, Instant at);

  store::DB& db_;
  std::shared_ptr<clock::Clock> clock_;
  std::optional<crypto::KeyRing> keys_;
  std::shared_ptr<HTTPClient> client_;
  std::shared_ptr<audit::Writer> audit_;
  std::shared_ptr<Logger> log_;
  DelivererOptions opts_;
  EndpointDisabledFunc on_disabled_;
};

// Never fails. Options left at zero take their defaults. Without a client it builds its own
// (CurlClient) that checks every connected address against options.Egress. keys may be absent
// (no secret key configured): attempts then fail as their secret cannot be opened. audit and
// log may be null.
std::shared_ptr<Deliverer> NewDeliverer(store::DB& db, std::shared_ptr<clock::Clock> clock,
                                        std::optional<crypto::KeyRing> keys, std::shared_ptr<HTTPClient> client,
                                        std::shared_ptr<audit::Writer> audit, std::shared_ptr<Logger> log,
                                        DelivererOptions options = {});

// The delay before the attempt after the n-th failed one (n >= 1).
std::chrono::seconds RetryDelay(std::int64_t failed_attempts);

}  // namespace velmora::event
