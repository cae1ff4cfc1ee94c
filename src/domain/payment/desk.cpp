/*
 * Takes money at the desk, for a booking or for a sale without one, and lists what was taken. Both
 * recording methods authorize, gather the field errors and throw them together, then write inside
 * the callback given to runIdempotent, so a throw midway undoes the row with its credit, booking
 * and audit traces. In that callback a repeated key is answered before anything is inserted. The
 * reading methods ask for bookings.read instead and open no transaction.
 */
#include <fmt/format.h>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/payment/service.h"
#include "domain/payment/vat.h"
#include "errors/prefixed.h"
#include "store/booking_status.h"
#include "store/errors.h"
#include "store/ids.h"

namespace velmora::payment {

namespace {

// Both limits are compared with RuneCount, so they count characters: 500 times "è" fits although
// it takes 1000 bytes.
constexpr std::size_t kMaxNote = 500;
constexpr std::size_t kMaxDescription = 200;

// Refuses just the void statuses, such as cancelled or expired; a completed or no_show booking can
// still be paid.
bool payable(std::string_view status) { return !store::BookingStatus(status).IsVoid(); }

// Anything but a user with an ID gives nullopt, so the row's receiver stays unset instead of
// holding an empty string.
std::optional<std::string> userOf(const auth::Principal* p) {
  if (p != nullptr && p->Kind == auth::KindUser && !p->UserID.empty()) return p->UserID;
  return std::nullopt;
}

}  // namespace

Result Service::RecordPayment(const Context& ctx, const auth::Principal* p, std::string_view client_ip,
                              std::string_view establishment, std::string_view booking_id, Input in) const {
  auto scope = authorize(ctx, p, establishment, "cash.operate");
  // Trimmed before it is measured, so blanks at the ends do not count and a note of blanks becomes
  // an empty, valid one.
  in.Note = std::string(TrimSpace(in.Note));
  configerr::ValidationError v;
  validateAmount(v, in.Amount);
  if (!validMethod(in.Method)) v.Add("method", "Metodo di pagamento non valido.");
  if (RuneCount(in.Note) > kMaxNote)
    v.Add("note", fmt::format("Massimo {} caratteri.", kMaxNote));
  else if (HasControlChars(in.Note, true))
    v.Add("note", kControlCharsMessage);
  validateKey(v, in.IdempotencyKey);
  v.ThrowIfAny();

  // What a repeated key must agree on. The note and the cash session are left out, so a repeat
  // that differs in those still gets the first row.
  const match m{std::string(booking_id), "in", in.Method, in.Amount};
  return runIdempotent(ctx, scope, in.IdempotencyKey, m, [&](store::Tx& tx) {
    auto b = loadBooking(ctx, tx, scope, booking_id);
    // Comes before the status and balance checks because the first payment may have settled the
    // booking, or it may have been cancelled since, and the repeat must still get its answer.
    if (auto r = replay(ctx, tx, scope, in.IdempotencyKey, m)) return *r;
    if (!payable(b.Status)) throw ErrBookingNotPayable;
    // The guest's balance: the partner's share is the partner's to pay, not the desk's to take.
    const Cents due = b.BalanceDue();
    // Negative for a part payment, zero for an exact one; with 2000 due, 2500 gives 500.
    const Cents excess = in.Amount - due;
    if (excess > 0 && !in.OverpaymentAsCredit) {
      throw configerr::Invalid("amount", due > 0 ? fmt::format("L'importo supera il saldo dovuto ({}).", euro(due))
                                                 : "La prenotazione è già saldata.");
    }
    auto est = this->establishment(ctx, tx, scope);

    auto session = sessionFor(ctx, tx, scope, in.CashSessionID, in.Method);
    auto row = incoming(ctx, scope, est, in.Method, in.Amount, in.IdempotencyKey, &b, "");
    row.CashSessionID = std::move(session);
    row.ReceivedByUserID = userOf(p);
    row.Note = in.Note;
    // Splits the amount in the proportions of the booking's price: 5000 on a price that is 61 % at
    // 22 % and 39 % at 10 % gives 3050 and 1950.
    row.VATBreakdown = SplitBySnapshot(b.CurrentPrice(), in.Amount, est.defaultVAT);
    // The answer, its repeat and the receipt tell the guest how much of the money became credit.
    if (excess > 0) row.Metadata[std::string(store::Payment::kCreditedAmount)] = excess;
    insert(ctx, tx, scope, row, /*test_known=*/true);

    // Too little credit throws here, after the row is inserted, and the rollback removes that row.
    if (row.Method == "credit") redeemCredit(ctx, tx, p, scope, est, row, b.CustomerID);
    Result res;
    // Applies the whole amount, excess included; the refund below takes the excess off again. With
    // 8000 paid of 10000, 2500 makes 10500, then 10000.
    res.Booking = applyPayment(ctx, tx, scope, b.ID, row.Amount);
    record(ctx, tx, p, client_ip, scope, est, row, "payment.recorded", "payment.succeeded", nullptr);
    if (excess > 0) {
      RefundRequest back;
      back.BookingID = b.ID;
      back.Amount = excess;
      back.Method = "credit";
      back.As = "credit";
      back.PaymentID = row.ID;
      back.Reason = "Eccedenza del pagamento accreditata al cliente";
      back.CreditSource = "manual";
      auto refunded = refundInTx(ctx, tx, p, client_ip, scope, *res.Booking, est, std::move(back));
      res.Excess = std::move(refunded.Payment);
      res.Booking = std::move(refunded.Booking);
    }
    // Runs after the refund, so it judges the booking's net paid amount, and before row is moved
    // away.
    if (res.Booking) res.Confirmed = maybeConfirm(ctx, tx, p, scope, *res.Booking, row).has_value();
    res.Payment = std::move(row);
    return res;
  });
}

Result Service::RecordCounterSale(const Context& ctx, const auth::Principal* p, std::string_view client_ip,
                                  std::string_view establishment, CounterSaleInput in) const {
  auto scope = authorize(ctx, p, establishment, "cash.operate");
  in.Description = std::string(TrimSpace(in.Description));
  configerr::ValidationError v;
  validateAmount(v, in.Amount);
  if (!validMethod(in.Method)) v.Add("method", "Metodo di pagamento non valido.");
  if (in.Description.empty()) {
    v.Add("description", "Indica cosa è stato venduto.");
  } else if (RuneCount(in.Description) > kMaxDescription) {
    v.Add("description", fmt::format("Massimo {} caratteri.", kMaxDescription));
  } else if (HasControlChars(in.Description)) {
    v.Add("description", kControlCharsMessage);
  }
  // Zero is a valid rate and differs from an unset one, which takes the establishment's default
  // further down.
  if (in.VATRateBP && (*in.VATRateBP < 0 || *in.VATRateBP > money::kWholeBP)) {
    v.Add("vat_rate_bp", "Aliquota in punti base tra 0 e 10000.");
  }
  if (in.Method == "credit" && in.CustomerID.empty()) {
    v.Add("customer_id", "Il pagamento con credito richiede il cliente.");
  }
  validateKey(v, in.IdempotencyKey);
  v.ThrowIfAny();

  // The absent booking is part of the comparison, so a sale's key cannot answer for a booking
  // payment.
  const match m{std::nullopt, "in", in.Method, in.Amount};
  return runIdempotent(ctx, scope, in.IdempotencyKey, m, [&](store::Tx& tx) {
    if (auto r = replay(ctx, tx, scope, in.IdempotencyKey, m)) return *r;
    if (!in.CustomerID.empty() &&
        !errors::Prefixed("payment", [&] { return store::PaymentCustomerExists(ctx, tx, scope, in.CustomerID); })) {
      throw ErrCustomerNotFound;
    }
    auto est = this->establishment(ctx, tx, scope);
    const auto rate = in.VATRateBP.value_or(est.defaultVAT);

    auto session = sessionFor(ctx, tx, scope, in.CashSessionID, in.Method);
    auto row = incoming(ctx, scope, est, in.Method, in.Amount, in.IdempotencyKey, nullptr, in.Description);
    if (!in.CustomerID.empty()) row.CustomerID = in.CustomerID;
    row.CashSessionID = std::move(session);
    row.ReceivedByUserID = userOf(p);
    row.Description = in.Description;
    // The whole amount carries one rate: 800 at 2200 gives 656 net and 144 VAT.
    row.VATBreakdown = FlatSplit(in.Amount, rate);
    row.Metadata = {{"counter_sale", true}};
    insert(ctx, tx, scope, row);

    if (row.Method == "credit") redeemCredit(ctx, tx, p, scope, est, row, in.CustomerID);
    record(ctx, tx, p, client_ip, scope, est, row, "payment.counter_sale", "payment.succeeded", nullptr);
    Result res;
    res.Payment = std::move(row);
    return res;
  });
}

store::Page<store::PaymentWithBooking> Service::List(const Context& ctx, const auth::Principal* p,
                                                     std::string_view establishment, std::string_view cursor,
                                                     int limit, const store::PaymentFilter& filter) const {
  auto scope = authorize(ctx, p, establishment, "bookings.read");
  configerr::ValidationError v;
  // An empty method or direction means no filter, so it is not an error.
  if (!filter.Method.empty() && !validMethod(filter.Method)) v.Add("method", "Metodo di pagamento non valido.");
  if (!filter.Direction.empty() && filter.Direction != "in" && filter.Direction != "refund") {
    v.Add("direction", "Valori ammessi: in, refund.");
  }
  if (filter.From && filter.To && *filter.To < *filter.From) {
    v.Add("to", "La data finale non può precedere quella iniziale.");
  }
  v.ThrowIfAny();
  return errors::Prefixed("payment", [&] { return store::ListPayments(ctx, *deps_.DB, scope, filter, cursor, limit); });
}

std::vector<store::Payment> Service::BookingPayments(const Context& ctx, const auth::Principal* p,
                                                     std::string_view establishment,
                                                     std::string_view booking_id) const {
  auto scope = authorize(ctx, p, establishment, "bookings.read");
  // Without this check an unknown booking, or one of another establishment, would look like a
  // booking with no payments.
  if (!errors::Prefixed("payment", [&] { return store::PaymentBookingExists(ctx, *deps_.DB, scope, booking_id); })) {
    throw ErrBookingNotFound;
  }
  return ListByBooking(ctx, *deps_.DB, scope, booking_id);
}

// Makes no permission check, so the caller must have authorized the scope. Taking a Querier lets
// it read inside a caller's transaction.
std::vector<store::Payment> Service::ListByBooking(const Context& ctx, store::Querier& q,
                                                   const store::EstablishmentScope& scope,
                                                   std::string_view booking_id) const {
  return errors::Prefixed("payment", [&] { return store::ListBookingPayments(ctx, q, scope, booking_id); });
}

}  // namespace velmora::payment
