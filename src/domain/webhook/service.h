#pragma once
// Administration of an establishment's webhook endpoints: endpoints and their signing secrets,
// test sends, the delivery history with the posted request and its attempts, redelivery, and
// the job that trims the history. Only users who manage users, never keys or paired devices.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock/clock.h"
#include "core/log.h"
#include "crypto/keyring.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/auth/conflict.h"
#include "domain/event/egress.h"
#include "errors/errors.h"
#include "jobs/jobs.h"
#include "store/db.h"
#include "store/page.h"
#include "store/webhooks.h"

namespace velmora::event {
class Deliverer;
}

namespace velmora::webhook {

inline const errors::Sentinel ErrNoSecretKey("webhook: secret key not configured");
// Both also match the configuration conflict error.
inline const auth::ConflictSentinel ErrEndpointInactive("endpoint non attivo, riattivalo prima di reinviare");
inline const auth::ConflictSentinel ErrDeliveryInProgress("consegna ancora in corso");

inline constexpr std::string_view kTestEventType = "webhook.test";
inline constexpr std::string_view kRetentionJob = "webhooks.retention";
inline constexpr int kMaxGraceHours = 168;

// A history purge that failed after deleting deliveries: the count, and the cause it wraps.
class PurgeError : public errors::Error {
 public:
  PurgeError(std::int64_t deleted, std::exception_ptr cause)
      : errors::Error(errors::Text(cause), {cause}), deleted_(deleted) {}
  std::int64_t Deleted() const noexcept { return deleted_; }

 private:
  std::int64_t deleted_;
};

// Attempts one delivery at once; answered by the webhook deliverer.
class DeliveryAttempter {
 public:
  virtual ~DeliveryAttempter() = default;
  virtual void AttemptNow(const Context& ctx, std::string_view delivery_id) = 0;
};

// The port over the real deliverer.
std::shared_ptr<DeliveryAttempter> AttempterOf(std::shared_ptr<event::Deliverer> deliverer);

struct Endpoint {
  std::string ID;
  std::string URL;
  std::string Description;
  std::vector<std::string> Events;
  bool Active = false;
  std::string Status;  // "active", "paused", "disabled"
  std::int64_t ConsecutiveFailures = 0;
  std::optional<Instant> DisabledAt;
  std::string DisabledReason;
  std::optional<Instant> PreviousSecretExpiresAt;  // only while in the future
  std::optional<Instant> LastDeliveryAt;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

struct Delivery {
  std::string ID;
  std::string EndpointID;
  std::string EventID;    // "evt_" + outbox id
  std::string EventType;  // empty when the event row is gone
  std::string Status;     // "pending", "delivered", "failed"
  std::int64_t Attempts = 0;
  std::optional<std::int64_t> StatusCode;
  std::string LastError;
  std::optional<Instant> NextAttemptAt;  // only while pending
  std::optional<Instant> DeliveredAt;
  std::optional<Instant> FailedAt;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

struct DeliveryDetail {
  webhook::Delivery Delivery;
  std::string RequestBody;
  std::string ResponseExcerpt;
};

struct CreateInput {
  std::string URL;
  std::string Description;
  std::vector<std::string> Events;
  bool Active = true;
  std::string IP;
};

struct UpdateInput {
  std::optional<std::string> URL;
  std::optional<std::string> Description;
  std::optional<std::vector<std::string>> Events;  // present and empty is refused
  std::optional<bool> Active;
  std::string IP;
};

struct DeliveryFilter {
  std::string Status;  // "", "pending", "delivered", "failed"
  std::string Cursor;
  int Limit = 0;
};

struct Deps {
  store::DB* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<const audit::Writer> Audit;
  std::optional<crypto::KeyRing> Keys;              // absent: no secrets can be issued
  std::shared_ptr<DeliveryAttempter> Deliverer;     // absent: no test sends
  event::EgressPolicy Egress;
  std::string HostsFile = "/etc/hosts";             // the names an endpoint's host is judged by at save
  // 30 days when zero or negative, so a missing setting never empties the history.
  std::chrono::nanoseconds Retention{};             // finished deliveries and test events
  std::chrono::nanoseconds AttemptRetention{};      // attempt rows
  std::shared_ptr<Logger> Log;
};

class Service {
 public:
  explicit Service(Deps d);

  std::vector<Endpoint> List(const Context& ctx, const auth::Principal* p, std::string_view establishment_id);
  Endpoint Get(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
               std::string_view id);
  // The view and the signing secret, which exists in clear only in this answer.
  std::pair<Endpoint, std::string> Create(const Context& ctx, const auth::Principal* p,
                                          std::string_view establishment_id, const CreateInput& in);
  Endpoint Update(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                  std::string_view id, const UpdateInput& in);
  void Delete(const Context& ctx, const auth::Principal* p, std::string_view establishment_id, std::string_view id,
              std::string_view ip);
  // A new secret; the old one keeps signing for the grace (0 to 168 hours).
  std::pair<Endpoint, std::string> RotateSecret(const Context& ctx, const auth::Principal* p,
                                                std::string_view establishment_id, std::string_view id,
                                                std::chrono::nanoseconds grace, std::string_view ip);
  // Posts a test event at once; the delivery as it stands after the attempt.
  Delivery SendTest(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                    std::string_view id, std::string_view ip);
  std::pair<std::vector<Delivery>, std::string> ListDeliveries(const Context& ctx, const auth::Principal* p,
                                                               std::string_view establishment_id,
                                                               std::string_view endpoint_id,
                                                               const DeliveryFilter& filter);
  DeliveryDetail GetDelivery(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                             std::string_view endpoint_id, std::string_view delivery_id);
  // Queues a finished delivery again for the deliverer's next run.
  Delivery Redeliver(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                     std::string_view endpoint_id, std::string_view delivery_id, std::string_view ip);
  store::Page<store::WebhookDeliveryAttempt> ListAttempts(const Context& ctx, const auth::Principal* p,
                                                          std::string_view establishment_id,
                                                          std::string_view endpoint_id,
                                                          std::string_view delivery_id, std::string_view cursor,
                                                          int limit);

  // Fails abandoned test deliveries, then deletes old finished deliveries, unreferenced test
  // events and old attempts. Answers the deliveries deleted.
  std::int64_t PurgeHistory(const Context& ctx);
  std::vector<jobs::Job> Jobs();

 private:
  store::EstablishmentScope Authorize(const Context& ctx, const auth::Principal* p,
                                      std::string_view establishment_id);
  Endpoint View(const store::WebhookEndpoint& row) const;
  std::vector<Delivery> Views(const Context& ctx, store::Querier& q,
                              const std::vector<store::WebhookDelivery>& rows) const;
  void Record(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
              const auth::Principal* p, std::string_view ip, std::string_view action, std::string_view endpoint_id,
              nlohmann::json changes) const;

  Deps deps_;
};

}  // namespace velmora::webhook
