/*
 * Sets money aside for refunds as rows in the store and has them paid out through the payment
 * provider. Reserve writes pending rows inside the caller's transaction; once that has committed,
 * SendNow tries them at once and RunDue, run by the job, picks up what is still due. Both hand
 * each id to Process, so a failed immediate send leaves the work to the job. Retry puts a failed
 * row back to pending with a fresh cycle of attempts and sends it along the same path. The rows
 * carry the state between these calls; the service itself holds just its dependencies.
 */
#include "domain/refund/service.h"

#include <map>

#include "domain/auth/authorize.h"
#include "domain/configerr/configerr.h"
#include "domain/payment/service.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/establishments.h"
#include "store/ids.h"
#include "store/payment_intents.h"
#include "store/payments.h"

namespace velmora::refund {
namespace {

using namespace std::chrono_literals;

constexpr int kDefaultMaxAttempts = 10;
constexpr int kDueBatch = 100;

// The gateway reaches the booking service, which reaches this service for its cancellations: held
// weakly, so the three never keep each other alive. A gateway gone (only while the assembly is torn
// down) fails the send, which leaves the request due.
class gatewaySender final : public Sender {
 public:
  explicit gatewaySender(std::weak_ptr<const gateway::Service> gw) : gw_(std::move(gw)) {}
  store::PaymentIntent RefundViaProvider(const Context& ctx, const store::EstablishmentScope& scope,
                                         gateway::RefundRequest req) const override {
    // The locked pointer keeps the gateway alive until the call returns, even if its owner lets go
    // of it meanwhile.
    auto gw = gw_.lock();
    if (!gw) throw configerr::ErrNotImplemented;
    return gw->RefundViaProvider(ctx, scope, std::move(req));
  }
  std::optional<store::PaymentIntent> SettleUnansweredRefund(const Context& ctx, const store::EstablishmentScope& scope,
                                                             std::string_view refund_intent_id) const override {
    auto gw = gw_.lock();
    if (!gw) throw configerr::ErrNotImplemented;
    return gw->SettleUnansweredRefund(ctx, scope, refund_intent_id);
  }

 private:
  std::weak_ptr<const gateway::Service> gw_;
};

// Exact, case-sensitive match. Empty passes because a list request may leave the status out.
bool validStatus(std::string_view s) {
  return s.empty() || s == "pending" || s == "processing" || s == "succeeded" || s == "failed" || s == "cancelled";
}

}  // namespace

std::shared_ptr<const Sender> GatewaySender(std::weak_ptr<const gateway::Service> gw) {
  return std::make_shared<gatewaySender>(std::move(gw));
}

// With ten attempts there are nine waits, 56h36min in total. A position outside 1 to 5, zero
// included, waits 12h.
std::chrono::nanoseconds Backoff(int position) {
  switch (position) {
    case 1: return 1min;
    case 2: return 5min;
    case 3: return 30min;
    case 4: return 2h;
    case 5: return 6h;
    default: return 12h;
  }
}

// The attempt number keeps counting across cycles, so the first attempt of a second cycle of ten
// gets ":a11" and cannot repeat a key of the first cycle.
std::string IntentKey(std::string_view base, int attempt) {
  if (attempt <= 1) return std::string(base);
  return std::string(base) + ":a" + std::to_string(attempt);
}

// Checks run from specific to general, and the first match wins. Prefixes added on the way up do
// not hide an error from them.
std::string ErrorCode(const std::exception_ptr& e) {
  if (errors::Is(e, gateway::ErrProviderUnavailable)) return "provider_unavailable";
  if (errors::Is(e, gateway::ErrProviderRefused)) return "provider_refused";
  if (errors::Is(e, gateway::ErrNoProvider)) return "provider_not_configured";
  if (errors::Is(e, gateway::ErrRefundsUnsupported)) return "refund_not_supported";
  // The not-online error is itself a validation error, told apart by its fields. It has to be
  // tested before the general validation check below, which would report it as exceeds_refundable.
  if (const auto* v = errors::As<configerr::ValidationError>(e)) {
    if (v->Fields() == gateway::ErrNotOnlinePayment.Fields()) return "not_online_payment";
  }
  if (errors::Is(e, gateway::ErrRefundKeyReused)) return "idempotency_mismatch";
  // A validation error that gets this far is read as an amount above what the payment has left.
  if (errors::Is(e, configerr::ErrConfigValidation)) return "exceeds_refundable";
  if (errors::Is(e, ErrCanceled) || errors::Is(e, ErrDeadlineExceeded)) return "interrupted";
  return "internal_error";
}

// True for failures that sending the same request again would not cure. A code not listed counts
// as temporary. payment_missing and idempotency_window_elapsed do not come from ErrorCode but are
// judged here too.
bool Permanent(std::string_view code) {
  return code == "refund_not_supported" || code == "not_online_payment" || code == "idempotency_mismatch" ||
         code == "exceeds_refundable" || code == "payment_missing" || code == "idempotency_window_elapsed";
}

Service::Service(Deps deps) : deps_(std::move(deps)) {
  // cycleAttempt and exhausted take a remainder by MaxAttempts, so it must be at least 1.
  if (deps_.MaxAttempts < 1) deps_.MaxAttempts = kDefaultMaxAttempts;
}

// Narrows Reserve's result to what the booking side needs. Covered can be lower than the amount
// asked for, and the ids are what SendReserved takes after the commit.
booking::ReservedRefund Service::ReserveCancellationRefund(const Context& ctx, store::Querier& q,
                                                           const store::EstablishmentScope& scope,
                                                           const store::Booking& b, Cents amount,
                                                           std::string_view reason,
                                                           const std::optional<std::string>& user_id) const {
  auto r = Reserve(ctx, q, scope, ReserveInput{b, amount, std::string(reason), user_id});
  booking::ReservedRefund out;
  out.Covered = r.Amount;
  for (const auto& row : r.Requests) out.RequestIDs.push_back(row.ID);
  return out;
}

// Spreads the amount over the booking's online payments, one row per payment used. With 6000 paid
// first and 4000 later, 7000 becomes 4000 from the later payment and 3000 from the earlier. The
// sum reserved may fall short of the request, so callers must read Amount. An exception has to
// leave the transaction, or rows already inserted for other payments would stay.
Reservation Service::Reserve(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                             const ReserveInput& in) const {
  Reservation res;
  if (in.Booking.ID.empty() || in.Amount <= 0) return res;
  auto online =
      errors::Prefixed("refund", [&] { return store::ListOnlinePayments(ctx, q, scope, in.Booking.ID); });
  Cents left = in.Amount;
  // Newest first: the latest payment is the one the customer remembers.
  for (auto it = online.rbegin(); it != online.rend() && left > 0; ++it) {
    const auto& pi = it->Intent;
    // Open requests have not reduced Left() yet, so their sum is subtracted to avoid promising the
    // same money twice: 5000 paid with 5000 already held gives 0.
    const Cents refundable = errors::Prefixed("refund", [&] {
      return it->Left() - store::SumOpenRefundRequests(ctx, q, scope, in.Booking.ID, pi.ID);
    });
    const Cents take = std::min(refundable, left);
    if (take <= 0) continue;

    store::RefundRequest row;
    row.ID = store::NewID();
    row.EstablishmentID = scope.ID();
    row.BookingID = in.Booking.ID;
    row.PaymentIntentID = pi.ID;
    row.Provider = pi.Provider;
    row.Amount = take;
    row.Currency = pi.Currency.empty() ? "EUR" : pi.Currency;
    row.Reason = in.Reason;
    row.Status = "pending";
    // The base key depends on booking and payment alone; IntentKey derives the later attempts'
    // keys from it.
    row.IdempotencyKey = "refund:" + in.Booking.ID + ":" + pi.ID;
    row.Attempts = 0;
    // Due from the start, so the job finds the row even if no immediate send follows.
    row.NextAttemptAt = deps_.Clock->Now();
    row.Test = in.Booking.Test || it->Test;
    row.CreatedByUserID = in.CreatedBy;
    row.Version = 1;
    row.CreatedAt = row.UpdatedAt = deps_.Clock->Now();
    try {
      store::InsertRefundRequest(ctx, q, scope, row);
    } catch (...) {
      auto e = std::current_exception();
      // Reached when the payment still has money left but a live request exists for it. Callers
      // get the payment error they can tell apart, not a bare store conflict.
      if (errors::Is(e, store::ErrConflict) || store::IsUniqueViolation(e)) throw payment::ErrRefundInProgress;
      throw errors::Prefix("refund", e);
    }
    errors::Prefixed("refund", [&] {
      // Written through q, so the audit entry commits or rolls back together with the row.
      deps_.Audit->Record(
          ctx, q,
          audit::Entry{scope.ID(), audit::SystemActor(), "booking.refund_reserved", "booking", in.Booking.ID,
                       nlohmann::json{{"refund_request_id", row.ID},
                                      {"payment_intent_id", pi.ID},
                                      {"amount", take},
                                      {"reason", in.Reason}}});
    });
    res.Amount += take;
    left -= take;
    // The move comes last because the audit entry still reads the row's id.
    res.Requests.push_back(std::move(row));
  }
  return res;
}

// Each id has its own try block, so one failure does not stop those after it.
void Service::SendNow(const Context& ctx, const store::EstablishmentScope& scope,
                      const std::vector<std::string>& ids) const {
  for (const auto& id : ids) {
    try {
      Process(ctx, scope, id);
    } catch (...) {
      if (deps_.Log) {
        deps_.Log->Warn(
            "refund: immediate send failed, the job will retry",
            {{"establishment_id", scope.ID()}, {"refund_request_id", id}, {"error", std::current_exception()}});
      }
    }
  }
}

// Nothing is thrown when the scope lookup fails: the cancellation is already committed, and the
// rows stay due for the job.
void Service::SendReserved(const Context& ctx, std::string_view establishment_id,
                           const std::vector<std::string>& ids) const {
  if (ids.empty()) return;
  std::optional<store::EstablishmentScope> scope;
  try {
    scope = store::SystemEstablishmentScope(ctx, *deps_.DB, establishment_id);
  } catch (...) {
    if (deps_.Log) {
      deps_.Log->Warn("refund: immediate send failed, the job will retry",
                      {{"establishment_id", establishment_id}, {"error", std::current_exception()}});
    }
    return;
  }
  SendNow(ctx, *scope, ids);
}

std::vector<jobs::Job> Service::Jobs() const {
  // The job captures this, so the service must outlive whatever runs the job.
  return {jobs::Job{"refunds.send", 30s, true, 5min, nullptr, [this](const Context& ctx) { RunDue(ctx); }}};
}

int Service::RunDue(const Context& ctx) const {
  auto refs = errors::Prefixed(
      "refund", [&] { return store::ListDueRefundRequests(ctx, *deps_.DB, deps_.Clock->Now(), kDueBatch); });
  // One scope lookup serves all of an establishment's requests in this run. A failed lookup is not
  // stored, so its next request tries again.
  std::map<std::string, store::EstablishmentScope, std::less<>> scopes;
  int done = 0;
  for (const auto& ref : refs) {
    // Checked between requests, so one in progress is not cut off here; those left stay due.
    if (ctx.Done()) break;
    auto it = scopes.find(ref.EstablishmentID);
    if (it == scopes.end()) {
      try {
        it = scopes.emplace(ref.EstablishmentID, store::SystemEstablishmentScope(ctx, *deps_.DB, ref.EstablishmentID))
                 .first;
      } catch (...) {
        continue;
      }
    }
    try {
      Process(ctx, it->second, ref.ID);
      ++done;
    } catch (...) {
      if (deps_.Log) {
        deps_.Log->Warn("refund: request not processed", {{"establishment_id", ref.EstablishmentID},
                                                          {"refund_request_id", ref.ID},
                                                          {"error", std::current_exception()}});
      }
    }
  }
  return done;
}

store::Page<store::RefundRequestWithBooking> Service::List(const Context& ctx, const auth::Principal* p,
                                                           std::string_view establishment,
                                                           store::RefundRequestFilter filter) const {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  if (!validStatus(filter.Status)) throw configerr::Invalid("status", "Stato non valido.");
  // The client's cursor is replaced by its decoded form, which the store query works with.
  filter.Cursor = store::DecodeCursor(filter.Cursor);
  return store::ListRefundRequests(ctx, *deps_.DB, scope, filter);
}

// Reopens the row and writes the audit entry in one transaction, then sends after the commit. A
// failed send does not throw; it shows in the row returned.
store::RefundRequest Service::Retry(const Context& ctx, const auth::Principal* p, std::string_view client_ip,
                                    std::string_view establishment, std::string_view id) const {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "refunds.issue");
  store::RefundRequest row;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    row = store::GetRefundRequest(ctx, tx, scope, id);
    if (row.Status != "failed") throw ErrNotRetryable;
    // Taken from the row as read, so the update can detect a change made in between.
    const auto expected = row.Version;
    row.Status = "pending";
    row.NextAttemptAt = deps_.Clock->Now();
    // A new cycle: full attempts, first backoff.
    if (!exhausted(row.Attempts)) row.Attempts += deps_.MaxAttempts - cycleAttempt(row.Attempts);
    row.UpdatedAt = deps_.Clock->Now();
    store::UpdateRefundRequest(ctx, tx, scope, row, expected, {"status", "next_attempt_at", "attempts"});
    deps_.Audit->Record(
        ctx, tx,
        audit::Entry{scope.ID(), auth::AuditActor(p, client_ip), "booking.refund_retried", "booking", row.BookingID,
                     nlohmann::json{{"refund_request_id", row.ID}, {"amount", row.Amount}}});
  });
  SendNow(ctx, scope, {row.ID});
  try {
    return store::GetRefundRequest(ctx, *deps_.DB, scope, row.ID);
  } catch (...) {
    // The retry is committed by now, so a failed read must not look like a failed retry. This copy
    // does not show the outcome of the send.
    return row;
  }
}

}  // namespace velmora::refund
