// Provider notifications: verified against the establishment's provider settings, then applied
// once per provider event to the payment intent they are about.
#include <fmt/format.h>

#include <charconv>

#include "core/text.h"
#include "core/uuid.h"
#include "domain/gateway/apply.h"
#include "domain/gateway/webhook_steps.h"
#include "errors/prefixed.h"
#include "store/bookings.h"
#include "store/errors.h"
#include "store/establishments.h"
#include "store/found.h"
#include "store/webhook_events.h"

namespace velmora::gateway {
namespace {

// close and onRefund act only on an intent in one of these two statuses, so a failure notice that
// arrives after a success or an earlier close leaves the outcome as it was.
bool isOpen(const store::PaymentIntent& pi) { return pi.Status == "created" || pi.Status == "pending"; }

// Turns an empty reason into null, so that a missing failure reason is not stored as an empty
// string.
std::optional<std::string> nonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Keeps a driver together with the configuration it verifies with. The configuration that passes
// goes on to apply, where its mode is compared with the mode of the intent.
struct candidate {
  ProviderConfig config;
  std::shared_ptr<ext::PaymentProvider> driver;
};

// Collects the live and the test configuration of a provider, live first, because the notification
// has not yet been matched to either. A mode without a provider is skipped, any other error goes
// to the caller, and having neither mode means there is no webhook target.
std::vector<candidate> webhookCandidates(const Service& s, const Context& ctx, const store::EstablishmentScope& scope,
                                         std::string_view code) {
  std::vector<candidate> out;
  for (const char* mode : {"live", "test"}) {
    try {
      auto found = s.provider(ctx, *s.Dependencies().DB, scope, code, mode);
      out.push_back({std::move(found.config), std::move(found.driver)});
    } catch (...) {
      if (!errors::Is(std::current_exception(), ErrNoProvider)) throw;
    }
  }
  if (out.empty()) throw ErrWebhookTarget;
  return out;
}

// Locks the refunded payment before its refund, as every writer of the pair does.
store::PaymentIntent resolve(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                             std::string_view code, const ext::PaymentEvent& ev) {
  // Looks up by the provider's reference first and falls back to the intent_id in the event's
  // metadata. Finding neither ends as ErrNotFound, which run turns into a retry or an ignored
  // event.
  const auto pi = store::NotFoundAs(store::ErrNotFound, "gateway", [&] {
    if (auto byRef = store::IfFound([&] { return store::FindPaymentIntentByRef(ctx, tx, scope, code, ev.ProviderRef); })) {
      return *byRef;
    }
    auto id = metaOf(ev, "intent_id");
    // The metadata comes from outside, so a missing or malformed id counts as not found before it
    // reaches the query.
    if (!IsUUID(id)) throw store::ErrNotFound;
    auto byID = store::GetPaymentIntent(ctx, tx, scope, id);
    // An id belonging to another provider's intent is treated as unknown, so one provider's event
    // cannot settle an attempt made through another.
    if (byID.Provider != code) throw store::ErrNotFound;
    return byID;
  });
  return errors::Prefixed
("gateway", [&] {
    // The lookup above took no lock. The original payment is locked first and the refund second;
    // taking them the other way round could deadlock with a writer that follows the usual order.
    // The caller works on the row returned by the lock, not on the earlier read.
    if (pi.Kind == "refund" && pi.RefundOfIntentID) store::LockPaymentIntent(ctx, tx, scope, *pi.RefundOfIntentID);
    return store::LockPaymentIntent(ctx, tx, scope, pi.ID);
  });
}

// One event inside its transaction.
class eventTx {
 public:
  eventTx(const Service& s, const Context& ctx, txn& t, std::string_view code) : s_(s), ctx_(ctx), t_(t), code_(code) {}

  // Stores the event row, finds and locks the intent, rules out events that must not be applied,
  // then passes the rest to onPayment or onRefund and saves the intent. Returning through ignore
  // commits the event row; throwing rolls it back with everything else, so the same event can be
  // delivered again.
  void run() {
    // The txn outlives the transaction body, so the result is cleared here: if the body were run
    // again, refunds listed by a rolled back run would otherwise remain in it.
    t_.out = applied{};
    const Instant at = s_.Dependencies().Clock->Now();
    // Written as processed from the start; ignore later changes the status, and an exception
    // removes the row with the transaction.
    row_ = store::WebhookEvent{NewUUIDv7(), t_.scope.ID(), std::string(code_), t_.eventID, storedEventType(t_.event),
                               std::nullopt, "processed", std::nullopt, at, at};
    try {
      // Inserted before any other work, so a second delivery of the same event stops here and
      // changes neither intent nor ledger.
      store::InsertWebhookEvent(ctx_, *t_.tx, t_.scope, row_);
    } catch (...) {
      if (errors::Is(std::current_exception(), store::ErrConflict)) throw ErrDuplicateEvent;
      errors::Rethrow("gateway");
    }

    auto found = store::IfFound([&] { return resolve(ctx_, *t_.tx, t_.scope, code_, t_.event); });
    if (!found) {
      // Throwing undoes the insert above, which keeps the retry from being taken for a duplicate.
      // Once the reference is no longer expected, the event is kept as ignored instead.
      if (mayArriveLater(t_.scope.ID(), t_.event, at)) throw ErrReferenceNotKnownYet;
      return ignore("unknown_reference");
    }
    store::PaymentIntent& pi = *found;
    // Compared only when both modes are known. An event verified with test credentials must not
    // move a live intent, nor the reverse.
    if (t_.config && !t_.config->Mode.empty() && !pi.Mode.empty() && t_.config->Mode != pi.Mode) {
      log().Warn("gateway: event mode does not match the intent",
                 {{"provider", code_}, {"establishment_id", t_.scope.ID()}, {"event_id", t_.eventID},
                  {"event_mode", t_.config->Mode}, {"intent_mode", pi.Mode}});
      return ignore("mode_mismatch");
    }
    const std::string before = pi.Status;
    if (testKeysOnRealBooking(pi)) {
      log().Warn("gateway: test-mode payment of a real booking not applied",
                 {{"provider", code_}, {"establishment_id", t_.scope.ID()}, {"event_id", t_.eventID},
                  {"intent_id", pi.ID}});
      // An intent that is already closed keeps its status and only the event is marked ignored. An
      // open one is closed as failed and goes on to the common update below.
      if (!isOpen(pi)) return ignore("test_keys_real_booking");
      close(pi, "failed", "test_keys_real_booking");
    } else if (pi.Kind == "payment") {
      // Checked before onPayment, because once succeed has run the money is in the ledger and may
      // have confirmed the booking.
      if (auto why = unexpectedMoney(pi)) return leaveUnbooked(pi, *why, at);
      onPayment(pi);
    } else if (pi.Kind == "refund") {
      onRefund(pi);
    }
    addEventID(pi.RawEventIDs, t_.eventID);
    pi.UpdatedAt = s_.Dependencies().Clock->Now();
    if (t_.source == "reconciliation") pi.LastCheckedAt = at;
    errors::Prefixed("gateway", [&] {
      store::UpdatePaymentIntent(
          ctx_, *t_.tx, t_.scope, pi,
          {"status", "external_ref", "payment_id", "raw_event_ids", "failure_reason", "last_checked_at"});
    });
    // Compares with the status read under the lock, so an event that adds only a reason or an
    // event id does not count as a change.
    t_.out.changed = pi.Status != before;
    row_.PaymentIntentID = pi.ID;
    errors::Prefixed("gateway: webhook event",
                     [&] { store::UpdateWebhookEvent(ctx_, *t_.tx, t_.scope, row_, {"payment_intent_id"}); });
  }

 private:
  const Logger& log() const { return *s_.Dependencies().Log; }

  // Ends the event without an error: the row stays with its reason and the transaction commits, so
  // a repeated delivery is reported as a duplicate.
  void ignore(std::string reason) {
    t_.out.ignored = true;
    row_.Status = "ignored";
    row_.Error = std::move(reason);
    errors::Prefixed("gateway: webhook event",
                     [&] { store::UpdateWebhookEvent(ctx_, *t_.tx, t_.scope, row_, {"status", "error"}); });
  }

  // A success must name the attempt's own money, to the cent and in its currency: the signature
  // only says who sent it. What the provider reports is taken as it comes only for the attempt's
  // amount; anything else is left for someone to look at.
  std::optional<std::string> unexpectedMoney(const store::PaymentIntent& pi) const {
    if (pi.Status == "succeeded" && pi.PaymentID) return std::nullopt;  // applied before: nothing to book
    const auto& type = t_.event.Type;
    Cents received = 0;
    if (type == "payment.succeeded") {
      received = t_.event.Amount;
    } else if (type == "payment.refunded" && metaOf(t_.event, "outcome") == "refund_total") {
      // For a refund total the event's own amount is what was given back, so the captured amount
      // is compared instead. With 5000 captured and 2000 refunded, it is 5000 that must equal the
      // attempt's amount.
      received = decimalCents(metaOf(t_.event, "amount_captured"));
    } else {
      return std::nullopt;
    }
    if (ToLowerASCII(t_.event.Currency) != ToLowerASCII(pi.Currency)) return "currency_mismatch";
    if (received != pi.Amount) return "amount_mismatch";
    return std::nullopt;
  }

  // Nothing is booked and nothing confirmed; the attempt stays open with the reason, so the
  // reconciliation report shows it against what the provider says.
  void leaveUnbooked(store::PaymentIntent& pi, const std::string& why, Instant at) {
    log().Warn("gateway: provider payment does not match its attempt, not recorded",
               {{"provider", code_},
                {"establishment_id", t_.scope.ID()},
                {"event_id", t_.eventID},
                {"intent_id", pi.ID},
                {"booking_id", pi.BookingID.value_or("")},
                {"provider_ref", pi.ExternalID},
                {"reason", why},
                {"expected", fmt::format("{} {}", pi.Amount, pi.Currency)},
                {"received", fmt::format("{} {}", t_.event.Amount, t_.event.Currency)}});
    // Only an open attempt takes the mismatch as its reason; a closed one keeps the reason it was
    // closed with.
    if (isOpen(pi)) pi.FailureReason = why;
    addEventID(pi.RawEventIDs, t_.eventID);
    pi.UpdatedAt = s_.Dependencies().Clock->Now();
    if (t_.source == "reconciliation") pi.LastCheckedAt = at;
    errors::Prefixed("gateway", [&] {
      store::UpdatePaymentIntent(ctx_, *t_.tx, t_.scope, pi, {"failure_reason", "raw_event_ids", "last_checked_at"});
    });
    ignore(why);
  }

  // True when a test-mode success would pay for a booking not marked as test. The booking is read
  // only after the cheaper conditions hold, and an intent that already succeeded is not judged
  // again.
  bool testKeysOnRealBooking(const store::PaymentIntent& pi) {
    if (t_.event.Type != "payment.succeeded" || pi.Kind != "payment" || pi.Mode != "test" ||
        pi.Status == "succeeded" || !pi.BookingID) {
      return false;
    }
    auto b = errors::Prefixed("gateway", [&] { return store::GetBooking(ctx_, *t_.tx, t_.scope, *pi.BookingID); });
    return !b.Test;
  }

  // Closes an open intent and records it. The audit action follows the status, payment.expired or
  // payment.failed, while the outgoing event type is payment.failed for both.
  void close(store::PaymentIntent& pi, std::string status, const std::string& reason) {
    if (!isOpen(pi)) return;
    pi.Status = std::move(status);
    pi.FailureReason = nonEmpty(reason);
    s_.record(ctx_, *t_.tx, t_.scope,
              intentAudit{.Action = "payment." + pi.Status,
                          .Intent = pi,
                          .Changes = nlohmann::json{{"provider_event_id", t_.eventID},
                                                    {"source", t_.source},
                                                    {"failure_reason", reason}},
                          .EventType = "payment.failed",
                          .Change = cardChange(pi, "in", "failed")});
  }

  void onPayment(store::PaymentIntent& pi) {
    auto behind = metaOf(t_.event, "payment_intent");
    // Filled once, and only when it differs from the reference already held, so later events do
    // not replace it.
    if (!behind.empty() && behind != pi.ExternalID && !pi.ExternalRef) pi.ExternalRef = behind;
    const auto& type = t_.event.Type;
    const auto outcome = metaOf(t_.event, "outcome");
    if (type == "payment.failed") {
      if (outcome == "expired") return close(pi, "expired", t_.event.FailureReason);
      // One failed try does not end the attempt: the customer may still pay, so the status stays
      // open and only the reason is noted.
      if (outcome == "attempt_failed") {
        if (isOpen(pi)) pi.FailureReason = nonEmpty(t_.event.FailureReason);
        return;
      }
      return close(pi, "failed", t_.event.FailureReason);
    }
    if (type == "payment.pending") {
      // Moves forward from created only; a pending notice that arrives late must not reopen a
      // finished attempt.
      if (pi.Status == "created") pi.Status = "pending";
      return;
    }
    if (type == "payment.refunded") {
      if (outcome != "refund_total") return;
      // A refund total can arrive before the success it follows. The payment is booked first, from
      // the captured amount, because settleRefunds needs a ledger payment to refund against.
      if (pi.Status != "succeeded") s_.succeed(ctx_, t_, pi, decimalCents(metaOf(t_.event, "amount_captured")));
      return settleRefunds(pi, t_.event.Amount);
    }
    if (type == "payment.succeeded") s_.succeed(ctx_, t_, pi, t_.event.Amount);
  }

  // Reads a whole string as one number and gives 0 when it is empty, out of range or has anything
  // left over: "5000" gives 5000, "5000x" gives 0. That 0 then fails the amount check for an
  // attempt with a real amount.
  static Cents decimalCents(const std::string& text) {
    Cents v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return v;
  }

  // Settles one refund intent from its own event. A refund that is no longer open is left alone,
  // so a repeated notice under another event id does not record the money twice. The new state is
  // saved by run.
  void onRefund(store::PaymentIntent& refund) {
    if (!isOpen(refund) || !refund.RefundOfIntentID) return;
    const auto& type = t_.event.Type;
    if (type == "payment.refunded" && metaOf(t_.event, "outcome") == "refund_single") {
      auto payment = errors::Prefixed(
          "gateway", [&] { return store::GetPaymentIntent(ctx_, *t_.tx, t_.scope, *refund.RefundOfIntentID); });
      return completeRefund(s_, ctx_, t_, payment, refund);
    }
    if (type == "payment.failed") {
      refund.Status = "failed";
      refund.FailureReason = nonEmpty(t_.event.FailureReason);
      s_.record(ctx_, *t_.tx, t_.scope,
                intentAudit{.Action = "payment.refund_failed",
                            .Intent = refund,
                            .Changes = nlohmann::json{{"provider_event_id", t_.eventID},
                                                      {"source", t_.source},
                                                      {"failure_reason", t_.event.FailureReason}}});
    }
  }

  // Brings the ledger up to the provider's cumulative refunded total. With a total of 5000, 1000
  // already recorded and open refunds of 3000 and 2000, the first is completed (4000), the second
  // would make 6000 and stops the loop, and the remaining 1000 is recorded as a refund made at the
  // provider.
  void settleRefunds(const store::PaymentIntent& pi, Cents total) {
    if (!pi.PaymentID || total <= 0) return;
    Cents sum = errors::Prefixed("gateway",
                                 [&] { return store::RefundedOfPayment(ctx_, *t_.tx, t_.scope, *pi.PaymentID); });
    auto open = errors::Prefixed("gateway", [&] { return store::ListRefundIntents(ctx_, *t_.tx, t_.scope, pi.ID, true); });
    for (auto& refund : open) {
      if (sum + refund.Amount > total) break;
      completeRefund(s_, ctx_, t_, pi, refund);
      // Saved here because run updates only the payment intent the event was resolved to, not its
      // refunds.
      errors::Prefixed("gateway", [&] {
        store::UpdatePaymentIntent(ctx_, *t_.tx, t_.scope, refund,
                                   {"status", "payment_id", "raw_event_ids", "failure_reason"});
      });
      sum += refund.Amount;
    }
    // The ledger already covers this total, as when an older notice with a smaller total arrives
    // late.
    if (total <= sum) return;
    ProviderRefund r;
    r.BookingID = pi.BookingID.value_or("");
    r.PaymentID = *pi.PaymentID;
    r.Provider = pi.Provider;
    // Built from the cumulative total, so a notice repeating the same total under another event id
    // carries the same reference.
    r.ProviderRef = fmt::format("{}:refunded:{}", pi.ExternalID, total);
    r.Amount = total - sum;
    r.Reason = "Rimborso eseguito dal pannello del provider";
    r.IntentID = pi.ID;
    r.EventID = t_.eventID;
    errors::Prefixed("gateway: record provider refund",
                     [&] { s_.Dependencies().Ledger->RecordProviderRefund(ctx_, *t_.tx, t_.scope, r); });
  }

  const Service& s_;
  const Context& ctx_;
  txn& t_;
  std::string_view code_;
  store::WebhookEvent row_;
};

}  // namespace

// Records the refund in the ledger against the original payment, then marks the refund intent
// succeeded in memory only; the caller must save it. It throws when the payment has no ledger row
// or the refund no booking, before anything is written.
void completeRefund(const Service& s, const Context& ctx, txn& t, const store::PaymentIntent& payment,
                    store::PaymentIntent& refund) {
  if (!payment.PaymentID || !refund.BookingID) {
    throw errors::Error(fmt::format("gateway: refund intent {} without payment", refund.ID));
  }
  ProviderRefund r;
  r.BookingID = *refund.BookingID;
  r.PaymentID = *payment.PaymentID;
  r.Provider = refund.Provider;
  // The reference is our own refund intent id, so each refund intent has one fixed ledger
  // reference, whichever event completes it.
  r.ProviderRef = refund.ID;
  r.Amount = refund.Amount;
  r.Reason = "Rimborso tramite " + refund.Provider;
  r.IntentID = refund.ID;
  r.EventID = t.eventID;
  auto row = errors::Prefixed("gateway: record provider refund",
                              [&] { return s.Dependencies().Ledger->RecordProviderRefund(ctx, *t.tx, t.scope, r); });
  refund.Status = "succeeded";
  refund.FailureReason.reset();
  // Points to the refund's own ledger row, not to the payment it gives back.
  refund.PaymentID = row.ID;
  addEventID(refund.RawEventIDs, t.eventID);
}

// Applies one event in its own transaction and turns a repeated event into a duplicate result
// instead of an error. Refunds scheduled on the way are only listed in the result; the caller
// sends them after the commit.
applied apply(const Service& s, const Context& ctx, const store::EstablishmentScope& scope, std::string_view code,
              const std::optional<ProviderConfig>& config, ext::PaymentEvent ev, std::string_view source) {
  auto& db = *s.Dependencies().DB;
  // An event without a provider id gets one derived from its reference and content, since the
  // duplicate check depends on an id.
  std::string event_id = ev.ProviderEventID.empty() ? syntheticEventID(ev.ProviderRef, ev) : ev.ProviderEventID;
  if (!ev.EstablishmentID.empty() && ev.EstablishmentID != scope.ID()) {
    s.Dependencies().Log->Info("gateway: event of another establishment ignored",
                               {{"provider", code}, {"establishment_id", scope.ID()}, {"event_id", event_id}});
    return applied{.ignored = true};
  }
  txn t{.svc = &s, .scope = scope, .config = config, .event = std::move(ev), .eventID = event_id,
        .source = std::string(source)};
  try {
    store::RunInTx(ctx, db, [&](store::Tx& tx) {
      t.tx = &tx;
      eventTx(s, ctx, t, code).run();
    });
  } catch (...) {
    auto err = std::current_exception();
    if (errors::Is(err, ErrDuplicateEvent)) return applied{.duplicate = true};
    // Two deliveries at once can collide on a unique key, but so can other writes in the
    // transaction. Only when the event row is found is this a duplicate; if that lookup fails too,
    // the original error is the one reported.
    if (store::IsUniqueViolation(err)) {
      bool exists = false;
      try {
        exists = store::WebhookEventExists(ctx, db, scope, code, event_id);
      } catch (...) {
        std::rethrow_exception(err);
      }
      if (exists) return applied{.duplicate = true};
    }
    throw;
  }
  // The transaction is over, so the pointer must not outlive it.
  t.tx = nullptr;
  return t.out;
}

// Finds the establishment, tries its configurations until one verifies the notification, applies
// the event and then sends the refunds it scheduled. An unknown target and a failed verification
// are separate errors, while ignored and duplicate events return normally.
WebhookOutcome Service::HandleWebhook(const Context& ctx, std::string_view provider, std::string_view establishment_id,
                                      const HTTPRequestView& req) {
  if (!IsUUID(establishment_id)) throw ErrWebhookTarget;
  store::EstablishmentScope scope = store::NotFoundAs(
      ErrWebhookTarget, "gateway", [&] { return store::SystemEstablishmentScope(ctx, *deps_.DB, establishment_id); });
  auto candidates = webhookCandidates(*this, ctx, scope, provider);
  const LogFields where = {{"provider", provider}, {"establishment_id", establishment_id}};
  // Checked before a driver parses the body, and answered with the same error as a bad signature.
  // A body of exactly the limit is accepted.
  if (req.body.size() > kWebhookBodyLimit) {
    deps_.Log->Debug("gateway: webhook body rejected", where);
    throw ErrWebhookSignature;
  }
  ext::PaymentEvent ev;
  const candidate* verified = nullptr;
  for (const auto& c : candidates) {
    // Each driver gets its own copy of the view, so what one attempt does to it does not reach the
    // next.
    HTTPRequestView fresh = req;
    try {
      ev = c.driver->ParseWebhook(ctx, fresh, c.config.Credentials);
      // Points into candidates, which must stay unchanged until apply has returned.
      verified = &c;
      break;
    } catch (...) {
      auto err = std::current_exception();
      // Only a bad signature moves on to the next configuration; every other error settles the
      // outcome at once.
      if (errors::Is(err, ext::ErrInvalidWebhookSignature)) continue;
      if (errors::Is(err, ext::ErrIgnoredWebhookEvent)) return WebhookOutcome{.Ignored = true};
      // A provider that takes no notifications (the desk's "manual") has no webhook here.
      if (errors::Is(err, ext::ErrNotSupported)) throw ErrWebhookTarget;
      throw errors::Prefix("gateway: parse webhook", err);
    }
  }
  if (!verified) {
    deps_.Log->Debug("gateway: webhook signature rejected", where);
    throw ErrWebhookSignature;
  }
  if (ev.ProviderEventID.empty()) return WebhookOutcome{.Ignored = true};
  // Copied before ev is moved into apply, because the log line below still needs it.
  const std::string event_id = ev.ProviderEventID;
  applied out;
  try {
    out = apply(*this, ctx, scope, verified->driver->Code(), verified->config, std::move(ev), "webhook");
  } catch (...) {
    // Logged and then thrown again: the caller must see a failure, since a normal return would
    // tell the provider that the event was taken.
    if (errors::Is(std::current_exception(), ErrReferenceNotKnownYet)) {
      deps_.Log->Info("gateway: webhook for a reference not known yet, provider will retry",
                      {{"provider", provider}, {"establishment_id", establishment_id}, {"event_id", event_id}});
    }
    throw;
  }
  // Runs after the transaction has committed, so no row lock is held during the provider calls and
  // no money is sent for a refund that was rolled back. A duplicate carries an empty list.
  executeRefunds(*this, ctx, scope, out.refunds);
  return WebhookOutcome{.Duplicate = out.duplicate, .Ignored = out.ignored};
}

}  // namespace velmora::gateway
