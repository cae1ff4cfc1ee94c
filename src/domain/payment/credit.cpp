/*
 * Pays for a booking out of the customer's credit, with no signed-in user behind the payment. Both
 * public methods fill a creditPayment and leave the work to payCredit; they differ in which
 * booking statuses they accept and in how they report that nothing was paid. One idempotent
 * transaction checks the booking, works out the amount, and writes the payment, the negative
 * credit entry and the booking's new paid amount together.
 */
#include <fmt/format.h>

#include "domain/payment/service.h"
#include "domain/payment/vat.h"
#include "store/booking_status.h"

namespace velmora::payment {

store::Payment Service::PayWithCredit(const Context& ctx, const store::EstablishmentScope& scope,
                                      std::string_view booking_id, Cents amount,
                                      std::string_view idempotency_key) const {
  auto paid = payCredit(ctx, scope, booking_id, {amount, 0, false, std::string(idempotency_key)});
  if (!paid) throw ErrNoCredit;
  return *paid;
}

// The amount stays 0, so max can only lower what is taken; nothing due or no credit gives an empty
// result.
std::optional<store::Payment> Service::PayHeldWithCredit(const Context& ctx, const store::EstablishmentScope& scope,
                                                         std::string_view booking_id, Cents max,
                                                         std::string_view idempotency_key) const {
  return payCredit(ctx, scope, booking_id, {0, max, true, std::string(idempotency_key)});
}

std::optional<store::Payment> Service::payCredit(const Context& ctx, const store::EstablishmentScope& scope,
                                                 std::string_view booking_id, creditPayment cp) const {
  configerr::ValidationError v;
  if (cp.Amount < 0 || cp.Max < 0) v.Add("amount", "L'importo non può essere negativo.");
  validateKey(v, cp.IdempotencyKey);
  v.ThrowIfAny();

  // An open amount is left out of the match, so a repeated key replays whatever sum was paid the
  // first time.
  const match m{std::string(booking_id), "in", "credit", cp.Amount > 0 ? std::optional(cp.Amount) : std::nullopt};
  // A result without a payment id: nothing was paid.
  auto res = runIdempotent(ctx, scope, cp.IdempotencyKey, m, [&](store::Tx& tx) {
    auto b = loadBooking(ctx, tx, scope, booking_id);
    // Checked before status and balance, so repeating a payment that settled the booking returns
    // it instead of an error.
    if (auto r = replay(ctx, tx, scope, cp.IdempotencyKey, m)) return *r;
    const store::BookingStatus st(b.Status);
    if (!(st.IsConfirmedOrCheckedIn() || (st.AwaitsPayment() && cp.AllowHeld))) throw ErrBookingNotPayable;
    const Cents due = b.BalanceDue();
    if (due <= 0) {
      if (cp.AllowHeld) return Result{};
      throw configerr::Invalid("amount", "La prenotazione è già saldata.");
    }
    auto est = this->establishment(ctx, tx, scope);
    const Cents balance = lockedBalance(ctx, tx, scope, est, b.CustomerID);
    Cents pay = cp.Amount;
    // Due 4000, balance 5000 and a maximum of 1000 pay 1000. A fixed amount skips this step, and
    // grantCredit refuses it if the balance is too small.
    if (pay == 0) {
      pay = std::min(due, balance);
      if (cp.Max > 0 && cp.Max < pay) pay = cp.Max;
    }
    if (pay < 1) return Result{};
    if (pay > due) throw configerr::Invalid("amount", fmt::format("L'importo supera il saldo dovuto ({}).", euro(due)));

    auto row = incoming(ctx, scope, est, "credit", pay, cp.IdempotencyKey, &b, "");
    row.VATBreakdown = SplitBySnapshot(b.CurrentPrice(), pay, est.defaultVAT);
    row.Metadata = {{"by", "customer_link"}};
    insert(ctx, tx, scope, row);
    // Follows the insert because the credit entry refers to the payment.
    grantCredit(ctx, tx, nullptr, scope, row, b.CustomerID, -pay, "redemption", "", std::nullopt);
    Result out;
    out.Booking = applyPayment(ctx, tx, scope, b.ID, pay);
    record(ctx, tx, nullptr, "", scope, est, row, "payment.recorded", "payment.succeeded", {{"by", "customer_link"}});
    if (cp.AllowHeld) out.Confirmed = maybeConfirm(ctx, tx, nullptr, scope, *out.Booking, row).has_value();
    out.Payment = std::move(row);
    return out;
  });
  if (res.Payment.ID.empty()) return std::nullopt;
  return std::move(res.Payment);
}

}  // namespace velmora::payment
