/*
 * Builds the gateway service and holds the steps its operations share. An operation first
 * authorizes the caller for an establishment, then loads the provider's settings together with the
 * driver that serves them. Errors from a driver are sorted into temporary, cancelled and refused,
 * which decides whether work can be tried again. Changes to an intent are recorded through the
 * caller's querier, as an audit entry and, where asked, an outbox event.
 */
#include <fmt/format.h>

#include "domain/auth/authorize.h"
#include "domain/gateway/webhook.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/found.h"

namespace velmora::gateway {

namespace {

// Used when the dependencies give no positive value, as is the interval below.
constexpr Duration kPendingAfter = std::chrono::minutes(10);
constexpr Duration kReconcileInterval = std::chrono::minutes(15);

}  // namespace

Service::Service(Deps deps) : deps_(std::move(deps)) {
  // Fills the gaps once, so the rest of the service can use the logger and both durations without
  // checking them.
  if (!deps_.Log) deps_.Log = DiscardLogger();
  if (deps_.PendingAfter <= Duration::zero()) deps_.PendingAfter = kPendingAfter;
  if (deps_.ReconcileInterval <= Duration::zero()) deps_.ReconcileInterval = kReconcileInterval;
}

std::shared_ptr<Service> NewService(Deps deps) { return std::make_shared<Service>(std::move(deps)); }

store::EstablishmentScope Service::authorize(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment, std::string_view permission) const {
  return auth::AuthorizeOr(ErrEstablishmentNotFound, ctx, *deps_.DB, p, establishment, permission);
}

Service::providerFound Service::provider(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                         std::string_view code, std::string_view mode) const {
  providerFound out;
  // Reads through the caller's querier. Missing settings and a missing driver both end as
  // ErrNoProvider, so callers have one case to handle.
  out.config = store::NotFoundAs(ErrNoProvider, "gateway: provider settings",
                                 [&] { return deps_.Settings->ProviderConfig(ctx, q, scope, code, mode); });
  out.driver = deps_.Providers ? deps_.Providers->PaymentProvider(out.config.Code) : nullptr;
  if (!out.driver) throw ErrNoProvider;
  return out;
}

// ErrProviderUnavailable is included so that an error already translated by providerError is still
// seen as temporary when it is classified again.
bool Service::isTemporary(const std::exception_ptr& err) {
  return ext::IsTemporary(err) || errors::Is(err, ErrDeadlineExceeded) || errors::Is(err, ErrProviderUnavailable);
}

bool Service::isIdempotencyConflict(const std::exception_ptr& err) { return ext::IsIdempotencyConflict(err); }

std::string Service::providerCode(const std::exception_ptr& err) { return ext::ProviderCodeOf(err); }

std::exception_ptr Service::providerError(std::string_view operation, const std::exception_ptr& err) {
  if (!err) return nullptr;
  // The driver's own text stays out: it may carry what the provider echoed back.
  if (isTemporary(err)) {
    return std::make_exception_ptr(errors::Prefix(fmt::format("gateway: {}", operation),
                                                  std::make_exception_ptr(ErrProviderUnavailable)));
  }
  // Kept as a cancellation: the caller gave up, which says nothing about the provider and must not
  // end up as a refusal.
  if (errors::Is(err, ErrCanceled)) {
    return std::make_exception_ptr(errors::Prefix(fmt::format("gateway: {}", operation), err));
  }
  // The code is all that is passed on of the provider's answer: "charge_disputed" gives a text
  // ending in "(charge_disputed)", and no code gives "(error)".
  auto code = providerCode(err);
  if (code.empty()) code = "error";
  return std::make_exception_ptr(errors::Wrap(std::make_exception_ptr(ErrProviderRefused),
                                              fmt::format("{} ({})", ErrProviderRefused.Text(), code)));
}

// PaymentID is the intent's ID here, not that of a ledger row. The status is passed in separately
// and need not match the intent's.
event::PaymentChange cardChange(const store::PaymentIntent& intent, std::string_view direction,
                                std::string_view status) {
  event::PaymentChange c;
  c.PaymentID = intent.ID;
  c.BookingID = intent.BookingID.value_or("");
  c.Provider = intent.Provider;
  c.Direction = std::string(direction);
  c.Amount = intent.Amount;
  c.Status = std::string(status);
  return c;
}

void Service::record(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                     intentAudit a) const {
  // Anything but a JSON object is dropped. The intent's own values are set afterwards and replace
  // entries of the same name.
  nlohmann::json changes = a.Changes && a.Changes->is_object() ? *a.Changes : nlohmann::json::object();
  changes["provider"] = a.Intent.Provider;
  changes["kind"] = a.Intent.Kind;
  changes["status"] = a.Intent.Status;
  changes["amount"] = a.Intent.Amount;
  if (a.Intent.BookingID) changes["booking_id"] = *a.Intent.BookingID;
  auto actor = a.Actor.Type.empty() ? audit::SystemActor() : a.Actor;
  errors::Prefixed("gateway", [&] {
    deps_.Audit->Record(ctx, q,
                        audit::Entry{scope.ID(), actor, a.Action, "payment_intent", a.Intent.ID, std::move(changes)});
  });
  // Without an event type the change is audited but not published.
  if (a.EventType.empty()) return;
  a.Change.Method = "card";
  a.Change.CashSessionID.clear();
  errors::Prefixed("gateway", [&] { deps_.Outbox->Write(ctx, q, a.EventType, scope.ID(), 1, a.Change); });
}

}  // namespace velmora::gateway
