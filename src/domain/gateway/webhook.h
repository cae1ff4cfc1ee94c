#pragma once
// The payment gateway: online payments through a provider, kept as payment intents until the
// provider's outcome is written to the ledger. What it offers the payment-webhook route: the
// notification handed over as it arrived, and the outcome or the gateway's error.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "core/context.h"
#include "core/http_request.h"
#include "core/log.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/configerr/configerr.h"
#include "domain/establishment/access.h"
#include "domain/event/outbox.h"
#include "domain/event/records.h"
#include "domain/payment/service.h"
#include "domain/pricingcfg/frame.h"
#include "errors/errors.h"
#include "ext/errors.h"
#include "ext/payment.h"
#include "ext/payment_extras.h"
#include "jobs/jobs.h"
#include "money/money.h"
#include "store/db.h"
#include "store/payment_intents.h"
#include "store/payments.h"
#include "store/scope.h"

namespace velmora::gateway {

// The provider could not be reached or asked to retry.
inline const errors::Sentinel ErrProviderUnavailable("gateway: payment provider unavailable");

// "gateway: ext: invalid webhook signature": no provider setting verifies the notification, or
// its body was refused. Also matches ext::ErrInvalidWebhookSignature.
class WebhookSignatureError : public errors::Sentinel {
 public:
  WebhookSignatureError() : errors::Sentinel("gateway: " + ext::ErrInvalidWebhookSignature.Text()) {}
  bool Matches(const errors::Sentinel& s) const noexcept override {
    return errors::Sentinel::Matches(s) || ext::ErrInvalidWebhookSignature.Matches(s);
  }
};
inline const WebhookSignatureError ErrWebhookSignature;

// A notification body longer than this is refused as ErrWebhookSignature.
inline constexpr std::size_t kWebhookBodyLimit = 262144;

struct WebhookOutcome {
  bool Duplicate = false;  // the provider event was applied before
  bool Ignored = false;    // verified, but nothing to apply
};

class WebhookHandler {
 public:
  virtual ~WebhookHandler() = default;
  // Verifies the notification against the establishment's provider settings and applies it
  // once per provider event. An unknown target wraps configerr::ErrConfigNotFound; a bad
  // signature or body is ErrWebhookSignature; a payment not known yet wraps
  // ErrProviderUnavailable (the provider sends it again later).
  virtual WebhookOutcome HandleWebhook(const Context& ctx, std::string_view provider, std::string_view establishment_id,
                                       const HTTPRequestView& req) = 0;
};

// ---- the gateway's other errors ----

using pricingcfg::WrappingError;

inline const errors::Sentinel ErrProviderCannotLookUp("gateway: provider cannot look up payments");
inline const errors::Sentinel ErrDuplicateEvent("gateway: duplicate event");
inline const WrappingError ErrNoProvider(configerr::ErrConfigConflict, "nessun provider di pagamento impostato");
inline const WrappingError ErrTestModeRealBooking(
    configerr::ErrConfigConflict,
    "il provider di pagamento è in modalità test: i clienti reali non possono pagare online");
inline const WrappingError ErrWebhookTarget(configerr::ErrConfigNotFound, "webhook target");
inline const WrappingError ErrRefundsUnsupported(configerr::ErrConfigConflict, "il provider non supporta i rimborsi");
inline const WrappingError ErrRefundKeyReused(configerr::ErrConfigConflict,
                                             "chiave di idempotenza già usata per un altro rimborso");
inline const WrappingError ErrProviderRefused(configerr::ErrConfigConflict,
                                             "il provider di pagamento ha rifiutato la richiesta");
inline const WrappingError ErrReferenceNotKnownYet(ErrProviderUnavailable, "reference not known yet");
// Another start of the booking's payment is under way, or an attempt of it may still be paid.
inline const WrappingError ErrPaymentInProgress(configerr::ErrConfigConflict,
                                               "un pagamento è già in corso: completalo o attendi qualche minuto");
// The booking started more payment attempts than any customer needs.
inline const WrappingError ErrTooManyAttempts(configerr::ErrConfigConflict,
                                             "troppi tentativi di pagamento per questa prenotazione");
// Provider refunds: the payment named is no succeeded online payment of the establishment (or
// of the booking given). One value, so that callers can tell it from other field errors.
inline const configerr::ValidationError ErrNotOnlinePayment = configerr::Invalid(
    "payment_id", "Il pagamento scelto non è un pagamento online rimborsabile tramite il provider.");
using payment::ErrRefundInProgress;

using payment::ErrBookingNotFound;
using payment::ErrEstablishmentNotFound;
using payment::ErrPaymentNotFound;

// ---- records ----

using money::Cents;

// An establishment's provider setting, credentials decrypted.
struct ProviderConfig {
  std::string Code;
  std::string Mode;  // "test" or "live"
  ext::Credentials Credentials;
  bool Embedded = false;
  std::string PublishableKey;
  bool Online = false;
};

using payment::ProviderPayment;
using payment::ProviderRefund;

// ---- ports; every operation given a handle runs on it, inside the caller's transaction ----

class Providers {
 public:
  virtual ~Providers() = default;
  // Null when no driver is registered under the code.
  virtual std::shared_ptr<ext::PaymentProvider> PaymentProvider(std::string_view code) const = 0;
};

class ProviderSettings {
 public:
  virtual ~ProviderSettings() = default;
  // The provider the establishment takes online payments with; store::ErrNotFound for none.
  virtual gateway::ProviderConfig ActiveProvider(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                        bool test_booking) const = 0;
  // store::ErrNotFound when the establishment has no setting of that code and mode.
  virtual gateway::ProviderConfig ProviderConfig(const Context& ctx, store::Querier& q,
                                                 const store::EstablishmentScope& scope, std::string_view code,
                                                 std::string_view mode) const = 0;
};

class Ledger {
 public:
  virtual ~Ledger() = default;
  virtual payment::Result RecordProviderPayment(const Context& ctx, store::Querier& q,
                                               const store::EstablishmentScope& scope, const ProviderPayment& p) const = 0;
  virtual store::Payment RecordProviderRefund(const Context& ctx, store::Querier& q,
                                              const store::EstablishmentScope& scope, const ProviderRefund& r) const = 0;
};

class LateConfirmer {
 public:
  virtual ~LateConfirmer() = default;
  virtual void ConfirmLatePayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                  std::string_view booking_id, const store::Payment& payment) const = 0;
};

class HoldExpirer {
 public:
  virtual ~HoldExpirer() = default;
  virtual void ExpireHold(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                          std::string_view booking_id) const = 0;
};

// Optional capabilities of a driver, found with dynamic_cast: the extension ports' own, so the
// registered drivers offer them as they are.
using PaymentCanceller = ext::PaymentCanceller;
using PaymentStatusChecker = ext::PaymentStatusReader;
using RefundedTotalReader = ext::RefundedTotalReader;

// ---- dependencies ----

struct Deps {
  store::Querier* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<event::Outbox> Outbox;
  std::shared_ptr<Logger> Log;
  std::shared_ptr<const gateway::Providers> Providers;
  std::shared_ptr<const ProviderSettings> Settings;
  std::shared_ptr<const gateway::Ledger> Ledger;
  std::shared_ptr<const gateway::LateConfirmer> LateConfirmer;  // may be absent
  std::shared_ptr<const gateway::HoldExpirer> HoldExpirer;      // may be absent
  std::string BaseURL;
  Duration PendingAfter{};       // below 1 ns: 10 minutes
  Duration ReconcileInterval{};  // below 1 ns: 15 minutes
};

// ---- operation records ----

struct StartRequest {
  std::string BookingID;
  std::string BookingCode;  // not used: the code is read from the booking
  std::string Purpose;      // "full", "deposit" or "balance"; empty: "full"
  Cents Amount = 0;
  std::string Currency;  // empty: "EUR"
  std::string Description;
  std::string CustomerEmail;
  std::string Locale;
  std::string ReturnURL;  // empty: BaseURL
  std::string CancelURL;  // empty: BaseURL
};

struct StartResult {
  std::string Provider;
  std::string Mode;
  std::string RedirectURL;
  std::string ClientSecret;
  std::string PublishableKey;  // only for "embedded"
  std::string IntentID;
  Cents Amount = 0;
  std::optional<Instant> ExpiresAt;
};

// A refund through the provider.
struct RefundRequest {
  std::string BookingID;
  std::string PaymentID;
  Cents Amount = 0;
  std::string Reason;
  std::string IdempotencyKey;
  audit::Actor Actor;
  bool RefuseOpenRequests = false;
};

struct ReconcileStats {
  int Checked = 0;
  int Updated = 0;
  int Failed = 0;
  Instant StartedAt{};
  Instant FinishedAt{};
};

struct ReportQuery {
  std::optional<calendar::Date> From;
  std::optional<calendar::Date> To;
  bool IssuesOnly = false;
};

struct ReportItem {
  store::PaymentIntent Intent;
  std::string BookingCode;
  std::string ProviderStatus;
  std::string Issue;
};

struct Report {
  Instant GeneratedAt{};
  calendar::Date From;
  calendar::Date To;
  int Checked = 0;
  int Issues = 0;
  std::vector<ReportItem> Items;
};

// What one provider event did.
struct applied {
  bool duplicate = false;
  bool ignored = false;
  bool changed = false;
  std::vector<std::string> refunds;  // refund intents to send after the commit
};

class Service;

// One provider event being applied inside its transaction.
struct txn {
  const Service* svc = nullptr;
  store::Tx* tx = nullptr;
  store::EstablishmentScope scope;
  std::optional<ProviderConfig> config;
  ext::PaymentEvent event;
  std::string eventID;
  std::string source;  // "webhook", "reconciliation" or "refund"
  applied out;
};

// An intent change for the audit log, with its optional event.
struct intentAudit {
  audit::Actor Actor;  // empty type: the system
  std::string Action;
  store::PaymentIntent Intent;
  std::optional<nlohmann::json> Changes;
  std::string EventType;  // empty: none
  event::PaymentChange Change;
};

// The payment event's view of a card intent: its id, booking, provider and amount; record()
// adds the method.
event::PaymentChange cardChange(const store::PaymentIntent& intent, std::string_view direction,
                                std::string_view status);

class Service : public WebhookHandler {
 public:
  explicit Service(Deps deps);

  // Wiring only, before requests are served.
  void SetHoldExpirer(std::shared_ptr<const gateway::HoldExpirer> h) { deps_.HoldExpirer = std::move(h); }
  void SetLateConfirmer(std::shared_ptr<const gateway::LateConfirmer> c) { deps_.LateConfirmer = std::move(c); }
  const Deps& Dependencies() const { return deps_; }

  // ---- online payment start ----
  // On the given handle, outside any transaction: the provider is called.
  StartResult Start(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                    StartRequest req) const;
  // store::ErrNotFound itself when the booking has no attempt.
  store::PaymentIntent LatestForBooking(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                        std::string_view booking_id) const;

  // ---- provider notifications ----
  WebhookOutcome HandleWebhook(const Context& ctx, std::string_view provider, std::string_view establishment_id,
                               const HTTPRequestView& req) override;

  // ---- automatic refunds: the booking service's expired-refunder port ----
  // Refunds what each online payment of a booking that ended unsold still holds ("expired_unpaid"
  // for a lapse, "booking_closed" for any other ending), left to the reconciliation to send.
  void RefundExpiredBooking(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                            std::string_view booking_id) const;
  // Cancels the booking's open attempts at their provider; failures are logged. For the
  // booking's expiry, so that no hosted session outlives the hold.
  void CancelOpenAttempts(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          std::string_view booking_id) const;

  // ---- provider refunds ----
  // "refunds.issue".
  store::PaymentIntent RefundBooking(const Context& ctx, const auth::Principal* p, std::string_view client_ip,
                                     std::string_view establishment, RefundRequest req) const;
  store::PaymentIntent RefundViaProvider(const Context& ctx, const store::EstablishmentScope& scope,
                                         RefundRequest req) const;

  // ---- refunds whose answer was lost ----
  // The failure reason of a refund intent given up unanswered: it may have reached the provider.
  static constexpr std::string_view kUnanswered = "idempotency_window_elapsed";
  // A refund intent failed unanswered (its key outlived the provider's window) is settled as
  // succeeded, with its ledger row, when the provider's refunded total of the payment covers it
  // beyond what the ledger and the open refund intents account for; nullopt when it does not or
  // the driver cannot read that total (the refund is then to be sent again).
  std::optional<store::PaymentIntent> SettleUnansweredRefund(const Context& ctx, const store::EstablishmentScope& scope,
                                                             std::string_view refund_intent_id) const;

  // ---- reconciliation ----
  std::vector<jobs::Job> Jobs() const;
  ReconcileStats Reconcile(const Context& ctx) const;
  // "payments.configure".
  ReconcileStats ReconcileEstablishment(const Context& ctx, const auth::Principal* p,
                                        std::string_view establishment) const;
  // "bookings.read".
  gateway::Report BuildReport(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                              const ReportQuery& q) const;

  // ---- shared steps (also used by the gateway's own areas) ----
  // ErrEstablishmentNotFound for an establishment the store does not know.
  store::EstablishmentScope authorize(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::string_view permission) const;
  struct providerFound {
    ProviderConfig config;
    std::shared_ptr<ext::PaymentProvider> driver;
  };
  // ErrNoProvider when no setting or no driver.
  providerFound provider(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         std::string_view code, std::string_view mode) const;
  // The error to throw for a failed driver call of the operation; null for none.
  static std::exception_ptr providerError(std::string_view operation, const std::exception_ptr& err);
  static bool isTemporary(const std::exception_ptr& err);
  static bool isIdempotencyConflict(const std::exception_ptr& err);
  static std::string providerCode(const std::exception_ptr& err);
  void record(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, intentAudit a) const;

  // ---- recording provider payments (on the event's transaction) ----
  // Writes the ledger row, links it to the intent and stores the intent's status, failure
  // reason and payment; schedules the refund of money the booking no longer wants.
  void succeed(const Context& ctx, txn& t, store::PaymentIntent& intent, Cents received) const;
  void schedule(const Context& ctx, txn& t, const store::PaymentIntent& intent, std::string_view payment_id,
                Cents amount, std::string_view reason, std::string_view note) const;

 private:
  friend class ServiceTestPeer;

  // Cancels open attempts of the booking at the driver's provider; the ones left open.
  std::vector<store::PaymentIntent> cancelOpen(const Context& ctx, store::Querier& q,
                                               const store::EstablishmentScope& scope, const ext::Credentials& creds,
                                               ext::PaymentProvider& driver, std::string_view booking_id) const;
  // Runs step on t, in a savepoint when asked and possible.
  void inSavepoint(const Context& ctx, txn& t, bool use, const std::function<void()>& step) const;
  bool lateConfirm(const Context& ctx, txn& t, std::string_view booking_id, const store::Payment& payment) const;
  // Schedules the refund of what b, as it stands after the payment, holds beyond its total.
  void refundExcess(const Context& ctx, txn& t, const store::PaymentIntent& intent, const store::Payment& payment,
                    const store::Booking& b, Cents amount) const;

  // What the provider answered for an open attempt, and to which request: a click that asks
  // the same again is answered from here instead of withdrawing the attempt and opening another.
  struct openAnswer {
    std::string request;
    ext::CreatePaymentResult result;
  };
  struct startClaim {
    const Service* svc;
    std::string bookingID;
    ~startClaim();
  };
  // ErrPaymentInProgress while another start of the booking runs.
  startClaim claimStart(std::string_view booking_id) const;
  std::optional<ext::CreatePaymentResult> storedAnswer(const store::PaymentIntent& intent,
                                                       const std::string& request) const;
  void storeAnswer(const std::string& intent_id, std::string request, const ext::CreatePaymentResult& res) const;
  struct providerSlot {
    const Service* svc;
    ~providerSlot();
  };
  // ErrProviderUnavailable at once when every slot is taken.
  providerSlot takeProviderSlot() const;

  Deps deps_;
  mutable std::mutex startMu;
  // The bookings whose payment start is under way: a second start of one is refused at once, so
  // two tabs never leave two payable attempts and no click waits behind another.
  mutable std::set<std::string, std::less<>> starting;
  mutable int providerCalls = 0;  // starts waiting on the provider now
  mutable std::map<std::string, openAnswer, std::less<>> answers;  // by intent id
  mutable std::deque<std::string> answerOrder;                     // oldest first, for the bound
};

std::shared_ptr<Service> NewService(Deps deps);

}  // namespace velmora::gateway
