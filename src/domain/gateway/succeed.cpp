// Recording what a provider took: the ledger row, the booking confirmed only while it still
// wants the money, and the automatic refunds of money that came too late, for an ended booking
// or beyond its total.
#include <algorithm>

#include <fmt/format.h>

#include "domain/availability/availability.h"
#include "domain/booking/guest_part.h"
#include "domain/gateway/apply.h"
#include "errors/prefixed.h"
#include "store/booking_status.h"
#include "store/bookings.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/ids.h"

namespace velmora::gateway {

namespace {

using Status = store::BookingStatus;

// The Italian note kept in the audit entry for a refund reason. The last text is the fallback and
// serves "expired_unpaid", the reason RefundExpiredBooking gives for a lapsed booking.
std::string noteFor(std::string_view reason) {
  if (reason == "late_payment") {
    return "Pagamento arrivato dopo la scadenza della prenotazione: risorse non più disponibili";
  }
  if (reason == "booking_closed") return "Pagamento di una prenotazione non più attiva";
  if (reason == "overpayment") return "Pagamento eccedente il totale della prenotazione";
  return "Prenotazione scaduta con un pagamento parziale: importo rimborsato";
}

}  // namespace

void Service::succeed(const Context& ctx, txn& t, store::PaymentIntent& intent, Cents received) const {
  // A repeated event stops here. A succeeded intent without a payment ID goes on, so that the link
  // is filled in.
  if (intent.Status == "succeeded" && intent.PaymentID) return;
  if (!intent.BookingID) throw errors::Error(fmt::format("gateway: payment intent {} without booking", intent.ID));
  const auto booking_id = *intent.BookingID;
  auto b = errors::Prefixed("gateway", [&] { return store::LockBooking(ctx, *t.tx, t.scope, booking_id); });

  Status status = b.Status;
  bool active = status.AwaitsPayment();
  const bool expirer = deps_.HoldExpirer != nullptr;
  const store::Booking* locked = &b;  // the booking as it stands, handed to the payment; null once changed
  // Expires the booking and brings the local state in line: the row read above is now out of date,
  // so it is no longer handed to the ledger.
  auto expire = [&] {
    errors::Prefixed("gateway: expire elapsed hold",
                     [&] { deps_.HoldExpirer->ExpireHold(ctx, *t.tx, t.scope, booking_id); });
    status = Status::kExpired;
    active = false;
    locked = nullptr;
  };
  // A hold that ends exactly now has elapsed. It is expired before the money is recorded, so that
  // the payment is not taken as confirming it in time.
  if (active && b.HoldExpiresAt && *b.HoldExpiresAt <= deps_.Clock->Now() && expirer) expire();
  bool closed = status.IsClosed();

  ProviderPayment pp;
  pp.BookingID = booking_id;
  pp.Provider = intent.Provider;
  pp.ProviderRef = intent.ExternalID;
  pp.Amount = received;
  pp.Method = "card";
  pp.IntentID = intent.ID;
  pp.EventID = t.eventID;
  // Money for a closed booking is still recorded, but must not confirm it.
  pp.NoConfirm = closed;
  pp.Test = intent.Mode == "test";
  pp.Booking = locked;
  payment::Result res;
  try {
    // The savepoint is used just in the case the catch below can retry: the failed attempt's
    // writes must be undone before the payment is recorded again in the same transaction.
    inSavepoint(ctx, t, active && expirer, [&] { res = deps_.Ledger->RecordProviderPayment(ctx, *t.tx, t.scope, pp); });
  } catch (...) {
    auto e = std::current_exception();
    if (!(errors::Is(e, availability::ErrHoldExpired) && active && expirer)) {
      throw errors::Prefix("gateway: record provider payment", e);
    }
    // The hold lapsed between the look and the confirmation: the money is kept unconfirmed.
    expire();
    closed = true;
    pp.NoConfirm = true;
    pp.Booking = locked;
    res = errors::Prefixed("gateway: record provider payment",
                           [&] { return deps_.Ledger->RecordProviderPayment(ctx, *t.tx, t.scope, pp); });
  }

  // Read before the status is overwritten, so changed reports a real move to succeeded and not a
  // repeat.
  const bool was = intent.Status != "succeeded";
  intent.Status = "succeeded";
  intent.FailureReason.reset();
  intent.PaymentID = res.Payment.ID;
  intent.UpdatedAt = deps_.Clock->Now();
  errors::Prefixed("gateway", [&] {
    store::UpdatePaymentIntent(ctx, *t.tx, t.scope, intent, {"status", "failure_reason", "payment_id"});
  });
  t.out.changed = t.out.changed || was;
  // The ledger already had this payment. The intent has been linked to it above, and the audit
  // entry and refunds are not made a second time.
  if (res.Replayed) return;
  if (res.Booking) status = res.Booking->Status;

  nlohmann::json changes = {{"provider_event_id", t.eventID},
                            {"source", t.source},
                            {"payment_id", res.Payment.ID},
                            {"booking_status", status.String()}};
  // With 3000 asked and 2500 taken, both figures go into the audit entry.
  if (received != intent.Amount) {
    changes["expected_amount"] = intent.Amount;
    changes["received_amount"] = received;
  }
  intentAudit a;
  a.Action = "payment.provider_succeeded";
  a.Intent = intent;
  a.Changes = std::move(changes);
  record(ctx, *t.tx, t.scope, std::move(a));

  // The booking as it stands now; read again only after a late confirmation changed it.
  auto current = [&] {
    return errors::Prefixed("gateway", [&] { return store::GetBooking(ctx, *t.tx, t.scope, booking_id); });
  };
  // A lapsed booking may still be confirmed late, and then only the excess goes back; if not, or
  // if it closed in another way, the whole received amount does.
  if (status == Status::kExpired) {
    if (lateConfirm(ctx, t, booking_id, res.Payment)) {
      refundExcess(ctx, t, intent, res.Payment, current(), received);
    } else {
      schedule(ctx, t, intent, res.Payment.ID, received, "late_payment", noteFor("late_payment"));
    }
  } else if (status.IsClosed()) {
    schedule(ctx, t, intent, res.Payment.ID, received, "booking_closed", noteFor("booking_closed"));
  } else {
    refundExcess(ctx, t, intent, res.Payment, res.Booking ? *res.Booking : current(), received);
  }
}

// Runs step with t.tx pointing at a nested transaction, so the step's writes can be undone alone.
// t.tx is set back before the rollback or commit, as it must not go on pointing at a transaction
// that has ended.
void Service::inSavepoint(const Context& ctx, txn& t, bool use, const std::function<void()>& step) const {
  if (!use) {
    step();
    return;
  }
  store::Tx* outer = t.tx;
  auto sp = errors::Prefixed("gateway: savepoint", [&] { return outer->BeginTx(ctx); });
  t.tx = sp.get();
  try {
    step();
  } catch (...) {
    t.tx = outer;
    try {
      sp->Rollback(ctx);
    } catch (...) {
      // The step's failure is the one to report; the outer transaction rolls back anyway.
    }
    throw;
  }
  t.tx = outer;
  errors::Prefixed("gateway: release savepoint", [&] { sp->Commit(ctx); });
}

// True only when the confirmation and its savepoint both went through. False sends the money back,
// and the nested transaction keeps a failed confirmation from undoing the payment already
// recorded.
bool Service::lateConfirm(const Context& ctx, txn& t, std::string_view booking_id,
                          const store::Payment& payment) const {
  if (!deps_.LateConfirmer) return false;
  std::unique_ptr<store::Tx> sp;
  try {
    sp = t.tx->BeginTx(ctx);
  } catch (const std::exception& e) {
    deps_.Log->Warn("gateway: savepoint for late payment", {{"err", e.what()}});
    return false;
  }
  try {
    deps_.LateConfirmer->ConfirmLatePayment(ctx, *sp, t.scope, booking_id, payment);
  } catch (const std::exception& e) {
    try {
      sp->Rollback(ctx);
    } catch (...) {
      // Rolled back with the transaction at worst.
    }
    deps_.Log->Info(
        "gateway: late payment cannot confirm the booking, refunding",
        {{"establishment_id", t.scope.ID()}, {"booking_id", std::string(booking_id)}, {"reason", e.what()}});
    return false;
  }
  try {
    sp->Commit(ctx);
  } catch (const std::exception& e) {
    deps_.Log->Warn("gateway: release savepoint", {{"err", e.what()}});
    return false;
  }
  return true;
}

// Refunds what exceeds the guest's part, but not more than this payment brought. With a part of
// 10000 and 12000 paid, a payment of 3000 gives back 2000 and one of 1500 just 1500. A negative
// difference schedules nothing.
void Service::refundExcess(const Context& ctx, txn& t, const store::PaymentIntent& intent,
                           const store::Payment& payment, const store::Booking& b, Cents amount) const {
  // Beyond the guest's own part: a partner's share is the partner's to pay.
  const Cents refund = std::min(amount, b.PaidAmount - booking::GuestPartOf(b).Total);
  if (refund > 0) schedule(ctx, t, intent, payment.ID, refund, "overpayment", noteFor("overpayment"));
}

// Only stores the refund as an intent and lists its ID in t.out; the provider is not called here.
void Service::schedule(const Context& ctx, txn& t, const store::PaymentIntent& intent, std::string_view payment_id,
                       Cents amount, std::string_view reason, std::string_view note) const {
  // One refund per intent and reason: a repeated event finds this key stored and adds nothing.
  const auto key = fmt::format("auto-refund:{}:{}", intent.ID, reason);
  const auto before = errors::Prefixed("gateway", [&] {
    return store::IfFound([&] { return store::GetPaymentIntentByIdempotencyKey(ctx, *t.tx, t.scope, key); });
  });
  if (before) return;
  auto r = newRefundIntent(intent, amount, key, deps_.Clock->Now());
  errors::Prefixed("gateway", [&] { store::InsertPaymentIntent(ctx, *t.tx, t.scope, r); });
  t.out.refunds.push_back(r.ID);

  intentAudit a;
  a.Action = "payment.refund_scheduled";
  a.Intent = r;
  a.Changes = nlohmann::json{{"reason", reason},
                             {"note", note},
                             {"payment_id", payment_id},
                             {"refund_of_intent_id", intent.ID}};
  a.EventType = "payment.refund_scheduled";
  a.Change = cardChange(r, "refund", "pending");
  if (!payment_id.empty()) a.Change.PaymentID = std::string(payment_id);
  record(ctx, *t.tx, t.scope, std::move(a));
}

// Schedules the return of what is left of each online payment of a booking, all in one
// transaction. Calling it again with the booking in the same state adds nothing, since schedule
// finds its keys.
void Service::RefundExpiredBooking(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                   std::string_view booking_id) const {
  store::RunInTx(ctx, q, [&](store::Tx& tx) {
    txn t;
    t.svc = this;
    t.tx = &tx;
    t.scope = scope;
    // A lapse says so; a request refused or any other ending is a booking no longer active.
    const bool expired = errors::Prefixed("gateway", [&] {
      return store::GetBooking(ctx, tx, scope, booking_id).Status == Status::kExpired;
    });
    const std::string_view reason = expired ? "expired_unpaid" : "booking_closed";
    for (const auto& pm :
         errors::Prefixed("gateway", [&] { return store::ListOnlinePayments(ctx, tx, scope, booking_id); })) {
      if (pm.Left() > 0) schedule(ctx, t, pm.Intent, pm.PaymentID, pm.Left(), reason, noteFor(reason));
    }
  });
}

}  // namespace velmora::gateway
