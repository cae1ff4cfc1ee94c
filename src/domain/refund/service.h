#pragma once
// Guaranteed refunds: what a cancellation gives back through the card provider is reserved as
// refund requests inside the cancellation's transaction, then sent (at once and by the job) until
// the provider confirms or a cycle of attempts runs out.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/booking/ports.h"
#include "domain/booking/status.h"
#include "domain/gateway/webhook.h"
#include "jobs/jobs.h"
#include "money/money.h"
#include "store/bookings.h"
#include "store/db.h"
#include "store/page.h"
#include "store/refund_requests.h"
#include "store/scope.h"

namespace velmora::refund {

using money::Cents;

inline const pricingcfg::WrappingError ErrNotRetryable(booking::ErrInvalidTransition,
                                                       "solo un rimborso fallito può essere riprovato");

// The provider refund (the gateway).
class Sender {
 public:
  virtual ~Sender() = default;
  virtual store::PaymentIntent RefundViaProvider(const Context& ctx, const store::EstablishmentScope& scope,
                                                 gateway::RefundRequest req) const = 0;
  // The refund intent given up unanswered, settled when the provider did refund it; nullopt: send.
  virtual std::optional<store::PaymentIntent> SettleUnansweredRefund(const Context& ctx,
                                                                     const store::EstablishmentScope& scope,
                                                                     std::string_view refund_intent_id) const = 0;
};
std::shared_ptr<const Sender> GatewaySender(std::weak_ptr<const gateway::Service> gw);

// Told after a request became failed.
class Alerter {
 public:
  virtual ~Alerter() = default;
  virtual void RefundFailed(const Context& ctx, const store::EstablishmentScope& scope,
                            const store::RefundRequest& row) const = 0;
};

struct Deps {
  store::DB* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<Logger> Log;
  std::shared_ptr<const refund::Sender> Sender;
  std::shared_ptr<const refund::Alerter> Alerter;  // may be absent
  int MaxAttempts = 0;                               // attempts per cycle; below 1: 10
};

struct ReserveInput {
  store::Booking Booking;
  Cents Amount = 0;
  std::string Reason;
  std::optional<std::string> CreatedBy;
};

struct Reservation {
  Cents Amount = 0;
  std::vector<store::RefundRequest> Requests;
};

// The wait after an attempt by its position in the cycle (1-based).
std::chrono::nanoseconds Backoff(int position);
// The provider key of attempt n of a request with the base key.
std::string IntentKey(std::string_view base, int attempt);
// The code stored in last_error for a failed provider refund, and whether it ends the cycle.
std::string ErrorCode(const std::exception_ptr& e);
bool Permanent(std::string_view code);

class Service final : public booking::CancelRefunds {
 public:
  explicit Service(Deps deps);

  booking::ReservedRefund ReserveCancellationRefund(const Context& ctx, store::Querier& q,
                                                    const store::EstablishmentScope& scope, const store::Booking& b,
                                                    Cents amount, std::string_view reason,
                                                    const std::optional<std::string>& user_id) const override;
  // Inside the caller's transaction.
  Reservation Reserve(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                      const ReserveInput& in) const;

  // Failures are logged; the job sends again.
  void SendNow(const Context& ctx, const store::EstablishmentScope& scope, const std::vector<std::string>& ids) const;
  // SendNow for a caller that holds only the establishment id (a committed panel cancellation).
  void SendReserved(const Context& ctx, std::string_view establishment_id, const std::vector<std::string>& ids) const;
  std::vector<jobs::Job> Jobs() const;
  // The requests processed without error.
  int RunDue(const Context& ctx) const;
  void Process(const Context& ctx, const store::EstablishmentScope& scope, std::string_view id) const;

  // "bookings.read".
  store::Page<store::RefundRequestWithBooking> List(const Context& ctx, const auth::Principal* p,
                                                    std::string_view establishment,
                                                    store::RefundRequestFilter filter) const;
  // "refunds.issue": a failed request starts a new cycle and is sent once at once.
  store::RefundRequest Retry(const Context& ctx, const auth::Principal* p, std::string_view client_ip,
                             std::string_view establishment, std::string_view id) const;

  void SetAlerter(std::shared_ptr<const refund::Alerter> a) { deps_.Alerter = std::move(a); }
  int MaxAttempts() const { return deps_.MaxAttempts; }

 private:
  struct workRow;
  using change = std::function<std::vector<std::string>(workRow&)>;

  int cycleAttempt(int n) const { return ((n - 1) % deps_.MaxAttempts) + 1; }
  bool exhausted(int n) const { return n > 0 && n % deps_.MaxAttempts == 0; }

  void send(const Context& ctx, const store::EstablishmentScope& scope, const store::RefundRequest& r) const;
  void observe(const Context& ctx, const store::EstablishmentScope& scope, const store::RefundRequest& r,
               const store::PaymentIntent& intent, const std::optional<std::string>& code) const;
  void fail(const Context& ctx, const store::EstablishmentScope& scope, const store::RefundRequest& r,
            std::string code, std::optional<std::string> intent, bool permanent) const;
  void markFailed(workRow& w, std::vector<std::string>& cols) const;
  void update(const Context& ctx, const store::EstablishmentScope& scope, const store::RefundRequest& r,
              const change& fn) const;
  void notifyFailed(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                    const store::RefundRequest& r) const;
  std::string keyFor(const store::RefundRequest& r, const std::vector<store::PaymentIntent>& intents) const;
  // True when the key's intent outlived the provider's idempotency window (and is now failed).
  bool staleIntent(const Context& ctx, const store::EstablishmentScope& scope, const store::RefundRequest& r,
                   std::string_view key) const;

  Deps deps_;
};

}  // namespace velmora::refund
