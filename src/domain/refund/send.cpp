// Sending one request: each attempt is claimed on the row's version, the provider is called
// outside any transaction, and the outcome is stored against the version the change was read at.
#include <algorithm>

#include "domain/refund/service.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/ids.h"
#include "store/payment_intents.h"

namespace velmora::refund {
namespace {

using namespace std::chrono_literals;

// The wait before Process reads an accepted but unconfirmed intent again. These checks do not
// raise Attempts, so waiting on a slow confirmation never uses up the retries.
constexpr auto kProcessingCheck = 2min;
// How long the provider recognises an idempotency key.
constexpr auto kKeyWindow = 24h;

// An empty result means no intent exists under that key. The callers read it fresh, because the
// intent may have been created or changed since the list in send was loaded.
std::optional<store::PaymentIntent> byKey(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                          std::string_view key) {
  return errors::Prefixed("refund", [&] {
    return store::IfFound([&] { return store::GetPaymentIntentByIdempotencyKey(ctx, q, scope, key); });
  });
}

// The request's newest refund intent given up without the provider's answer.
std::optional<store::PaymentIntent> unanswered(const store::RefundRequest& r,
                                               const std::vector<store::PaymentIntent>& intents) {
  // The colon in the prefix keeps other requests' keys out: with base "k1", "k1:a2" matches and
  // "k12" does not.
  const std::string base = r.IdempotencyKey, retry = base + ":a";
  // Walks from the back, so "newest" holds only while the list is ordered oldest first.
  for (auto it = intents.rbegin(); it != intents.rend(); ++it) {
    const auto& k = it->IdempotencyKey;
    if (it->Status == "failed" && it->FailureReason == gateway::Service::kUnanswered && k &&
        (*k == base || k->starts_with(retry))) {
      return *it;
    }
  }
  return std::nullopt;
}

}  // namespace

// Carries the changed row from a change callback back to update, along with what must happen if
// the write succeeds: an audit entry, and the notice and alert for a request that has finally
// failed.
struct Service::workRow {
  store::RefundRequest row;
  std::optional<audit::Entry> postAudit;
  bool deadLetter = false;
};

// Sends when the provider may not have the refund yet: the request is pending, has no linked
// intent, or its intent is still "created". Any other intent of a processing request is only read
// and passed to observe, with no provider call.
void Service::Process(const Context& ctx, const store::EstablishmentScope& scope, std::string_view id) const {
  auto r = errors::Prefixed("refund", [&] { return store::GetRefundRequest(ctx, *deps_.DB, scope, id); });
  // Finished requests have their next attempt time cleared, so this test also skips them.
  if (!r.NextAttemptAt || *r.NextAttemptAt > deps_.Clock->Now()) return;
  if (r.Status == "pending") return send(ctx, scope, r);
  if (r.Status != "processing") return;
  if (!r.RefundIntentID) return send(ctx, scope, r);
  auto intent =
      errors::Prefixed("refund", [&] { return store::GetPaymentIntent(ctx, *deps_.DB, scope, *r.RefundIntentID); });
  if (intent.Status == "created") return send(ctx, scope, r);
  observe(ctx, scope, r, intent, std::nullopt);
}

void Service::send(const Context& ctx, const store::EstablishmentScope& scope, const store::RefundRequest& read) const {
  store::RefundRequest r = read;
  r.Attempts += 1;
  // The next attempt is scheduled before the provider is called. If the worker dies midway, the
  // row becomes due again after the backoff instead of being stuck.
  r.NextAttemptAt = deps_.Clock->Now() + Backoff(cycleAttempt(r.Attempts));
  r.UpdatedAt = deps_.Clock->Now();
  try {
    store::UpdateRefundRequest(ctx, *deps_.DB, scope, r, read.Version, {"attempts", "next_attempt_at"});
  } catch (...) {
    auto e = std::current_exception();
    if (errors::Is(e, store::ErrConflict)) return;  // another worker has this attempt
    throw errors::Prefix("refund: claim", e);
  }

  auto paid =
      errors::Prefixed("refund", [&] { return store::GetPaymentIntent(ctx, *deps_.DB, scope, r.PaymentIntentID); });
  if (!paid.PaymentID) return fail(ctx, scope, r, "payment_missing", std::nullopt, true);
  // One read: every refund intent of the payment, the request's own among them.
  const auto intents = errors::Prefixed(
      "refund", [&] { return store::ListRefundIntents(ctx, *deps_.DB, scope, r.PaymentIntentID, false); });
  const std::string key = keyFor(r, intents);
  // True means the request has already been failed there, so nothing may be sent.
  if (staleIntent(ctx, scope, r, key)) return;
  // A key the provider has not seen, after one of ours was given up unanswered: that one may have
  // gone through, and a new key would refund twice.
  const bool fresh = std::ranges::find(intents, key, &store::PaymentIntent::IdempotencyKey) == intents.end();
  // If the key is already on an intent, this is a resend under the same key and needs no settling
  // first.
  if (auto lost = unanswered(r, intents); lost && fresh) {
    std::optional<store::PaymentIntent> settled;
    try {
      settled = deps_.Sender->SettleUnansweredRefund(ctx, scope, lost->ID);
    } catch (...) {
      const auto code = ErrorCode(std::current_exception());
      return fail(ctx, scope, r, code, std::nullopt, Permanent(code));
    }
    // An empty result lets the send below go ahead with the new key.
    if (settled) return observe(ctx, scope, r, *settled, std::nullopt);
  }

  gateway::RefundRequest req;
  req.BookingID = r.BookingID;
  req.PaymentID = *paid.PaymentID;
  req.Amount = r.Amount;
  req.Reason = r.Reason;
  req.IdempotencyKey = key;
  req.Actor = audit::SystemActor();
  req.RefuseOpenRequests = false;
  store::PaymentIntent sent;
  try {
    sent = deps_.Sender->RefundViaProvider(ctx, scope, std::move(req));
  } catch (...) {
    const auto code = ErrorCode(std::current_exception());
    // An exception does not prove that no refund was made. The intent under this key decides:
    // missing or failed means the attempt failed, while any other status goes to observe with the
    // error code kept for last_error.
    auto made = byKey(ctx, *deps_.DB, scope, key);
    if (!made || made->Status == "failed") {
      return fail(ctx, scope, r, code, made ? std::optional(made->ID) : std::nullopt, Permanent(code));
    }
    return observe(ctx, scope, r, *made, code);
  }
  observe(ctx, scope, r, sent, std::nullopt);
}

// Reuses the key of an earlier intent that has not failed, so a retry repeats the same refund
// instead of starting another. Expects Attempts to be already raised by the claim. With Attempts 3
// and no linked intent, keys 1 and 2 are tried; if intent 1 failed and intent 2 is "created", key
// 2 is returned, and if both failed, key 3.
std::string Service::keyFor(const store::RefundRequest& r, const std::vector<store::PaymentIntent>& intents) const {
  auto usable = [](const store::PaymentIntent& i) { return i.Status != "failed" && i.IdempotencyKey; };
  if (r.RefundIntentID) {
    auto it = std::ranges::find(intents, *r.RefundIntentID, &store::PaymentIntent::ID);
    if (it != intents.end() && usable(*it)) return *it->IdempotencyKey;
  }
  // Finds intents that were created but never linked to the row, as when a worker stopped before
  // storing the outcome.
  for (int i = 1; i < r.Attempts; ++i) {
    const auto k = IntentKey(r.IdempotencyKey, i);
    auto it = std::ranges::find_if(intents, [&](const store::PaymentIntent& x) { return x.IdempotencyKey == k; });
    if (it != intents.end() && usable(*it)) return k;
  }
  return IntentKey(r.IdempotencyKey, r.Attempts);
}

bool Service::staleIntent(const Context& ctx, const store::EstablishmentScope& scope, const store::RefundRequest& r,
                          std::string_view key) const {
  auto found = byKey(ctx, *deps_.DB, scope, key);
  // An intent created 25 hours ago is stale; one exactly 24 hours old still passes.
  if (!found || found->Status != "created" || found->CreatedAt >= deps_.Clock->Now() - kKeyWindow) return false;
  try {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      auto locked = store::LockPaymentIntent(ctx, tx, scope, found->ID);
      if (locked.Status != "created") return;
      locked.Status = "failed";
      // unanswered() matches this reason, so a later send under a new key first tries to settle
      // this intent.
      locked.FailureReason = std::string(gateway::Service::kUnanswered);
      locked.UpdatedAt = deps_.Clock->Now();
      store::UpdatePaymentIntent(ctx, tx, scope, locked, {"status", "failure_reason"});
      deps_.Audit->Record(
          ctx, tx,
          audit::Entry{
              scope.ID(), audit::SystemActor(), "payment.refund_failed", "payment_intent", locked.ID,
              nlohmann::json{{"failure_reason", "idempotency_window_elapsed"}, {"idempotency_window_hours", 24}}});
    });
  } catch (...) {
    throw errors::Prefix("refund: stale intent", std::current_exception());
  }
  fail(ctx, scope, r, "idempotency_window_elapsed", found->ID, true);
  return true;
}

// Maps the intent's status onto the request. The code is the error from the provider call, if
// there was one, and takes the place of the default last_error.
void Service::observe(const Context& ctx, const store::EstablishmentScope& scope, const store::RefundRequest& r,
                      const store::PaymentIntent& intent, const std::optional<std::string>& code) const {
  if (intent.Status == "created") {
    // No answer yet: the request returns to pending and keeps the time set by the claim, so the
    // backoff still applies.
    return update(ctx, scope, r, [&](workRow& w) {
      w.row.RefundIntentID = intent.ID;
      w.row.LastError = code.value_or("provider_unavailable");
      std::vector<std::string> cols{"refund_intent_id", "last_error", "status"};
      if (exhausted(w.row.Attempts)) {
        markFailed(w, cols);
      } else {
        w.row.Status = "pending";
      }
      return cols;
    });
  }
  // A succeeded intent without a payment ID falls through to the last case and is checked again
  // later.
  if (intent.Status == "succeeded" && intent.PaymentID) {
    return update(ctx, scope, r, [&](workRow& w) {
      w.row.Status = "succeeded";
      w.row.RefundIntentID = intent.ID;
      w.row.PaymentID = intent.PaymentID;
      w.row.CompletedAt = deps_.Clock->Now();
      w.row.NextAttemptAt.reset();
      w.row.LastError.reset();
      w.postAudit = audit::Entry{scope.ID(), audit::SystemActor(), "booking.refund_succeeded", "booking",
                                 w.row.BookingID,
                                 nlohmann::json{{"refund_request_id", w.row.ID},
                                                {"amount", w.row.Amount},
                                                {"payment_id", *intent.PaymentID}}};
      return std::vector<std::string>{"status", "refund_intent_id", "payment_id", "completed_at", "next_attempt_at",
                                      "last_error"};
    });
  }
  // Not permanent, so the request is retried until its attempts run out. When reached from Process
  // no new claim was made, so the stored time is already due.
  if (intent.Status == "failed") return fail(ctx, scope, r, code.value_or("provider_refused"), intent.ID, false);
  // Accepted, not confirmed yet: the webhook or reconciliation settles the intent; only read it.
  update(ctx, scope, r, [&](workRow& w) {
    w.row.RefundIntentID = intent.ID;
    w.row.Status = "processing";
    w.row.NextAttemptAt = deps_.Clock->Now() + kProcessingCheck;
    w.row.LastError.reset();
    return std::vector<std::string>{"refund_intent_id", "status", "next_attempt_at", "last_error"};
  });
}

// Without an intent, the link already on the row is left alone.
void Service::fail(const Context& ctx, const store::EstablishmentScope& scope, const store::RefundRequest& r,
                   std::string code, std::optional<std::string> intent, bool permanent) const {
  update(ctx, scope, r, [&](workRow& w) {
    // Must be set before markFailed, which copies it into the audit entry.
    w.row.LastError = code;
    std::vector<std::string> cols{"last_error"};
    if (intent) {
      w.row.RefundIntentID = intent;
      cols.emplace_back("refund_intent_id");
    }
    cols.emplace_back("status");
    if (permanent || exhausted(w.row.Attempts)) {
      markFailed(w, cols);
    } else {
      w.row.Status = "pending";
    }
    return cols;
  });
}

// Callers must already have "status" in cols; only the next_attempt_at column is added here.
void Service::markFailed(workRow& w, std::vector<std::string>& cols) const {
  w.row.Status = "failed";
  w.row.NextAttemptAt.reset();
  w.deadLetter = true;
  if (std::ranges::find(cols, "next_attempt_at") == cols.end()) cols.emplace_back("next_attempt_at");
  w.postAudit = audit::Entry{w.row.EstablishmentID, audit::SystemActor(), "booking.refund_failed", "booking",
                             w.row.BookingID,
                             nlohmann::json{{"refund_request_id", w.row.ID},
                                            {"amount", w.row.Amount},
                                            {"attempts", w.row.Attempts},
                                            {"last_error", w.row.LastError.value_or("")}}};
}

// Applies fn to a freshly read row and writes the columns it returns, with audit entry and notice
// in the same transaction. If the version has moved on since r was read, the outcome is dropped
// silently, before fn runs.
void Service::update(const Context& ctx, const store::EstablishmentScope& scope, const store::RefundRequest& r,
                     const change& fn) const {
  std::optional<store::RefundRequest> dead;
  errors::Prefixed("refund", [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      auto cur = store::GetRefundRequest(ctx, tx, scope, r.ID);
      if (cur.Version != r.Version) return;
      workRow w{std::move(cur), std::nullopt, false};
      auto cols = fn(w);
      w.row.UpdatedAt = deps_.Clock->Now();
      try {
        store::UpdateRefundRequest(ctx, tx, scope, w.row, r.Version, cols);
      } catch (...) {
        // The row changed between the read and the write; returning here also skips the audit
        // entry and the notice.
        if (errors::Is(std::current_exception(), store::ErrConflict)) return;
        throw;
      }
      if (w.postAudit) {
        w.postAudit->EstablishmentID = scope.ID();
        deps_.Audit->Record(ctx, tx, *w.postAudit);
      }
      if (w.deadLetter) {
        notifyFailed(ctx, tx, scope, w.row);
        dead = w.row;
      }
    });
  });
  // The alert goes out only after the transaction has returned without error, so a rolled-back
  // failure alerts nobody.
  if (!dead || !deps_.Alerter) return;
  try {
    deps_.Alerter->RefundFailed(ctx, scope, *dead);
  } catch (...) {
    // The failure is already stored, so an alert error is logged and not thrown.
    if (deps_.Log) {
      deps_.Log->Warn(
          "refund: owner alert not sent",
          {{"establishment_id", scope.ID()}, {"refund_request_id", dead->ID}, {"error", std::current_exception()}});
    }
  }
}

void Service::notifyFailed(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                           const store::RefundRequest& r) const {
  std::string code;
  try {
    code = store::GetBooking(ctx, tx, scope, r.BookingID).Code;
  } catch (...) {
    // The notice goes out without the code.
  }
  store::AdminNotification n;
  n.ID = store::NewID();
  n.Kind = "refund_failed";
  n.Severity = "error";
  n.Audience = "manager";
  n.ResourceType = "booking";
  n.ResourceID = r.BookingID;
  n.Params = {{"refund_request_id", r.ID},
              {"booking_id", r.BookingID},
              {"booking_code", code},
              {"amount", std::to_string(r.Amount)},
              {"attempts", std::to_string(r.Attempts)}};
  // Attempts is part of the key, so the same request failing again after more attempts gets its
  // own notice: "refund_failed:r1:5", then "refund_failed:r1:10".
  n.DedupeKey = "refund_failed:" + r.ID + ":" + std::to_string(r.Attempts);
  n.CreatedAt = deps_.Clock->Now();
  store::InsertRefundFailedNotification(ctx, tx, scope, std::move(n));
}

}  // namespace velmora::refund
