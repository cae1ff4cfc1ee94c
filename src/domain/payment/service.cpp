/*
 * Holds the steps that recording a payment is made of: checking input, answering a repeated key,
 * building the row, storing it and writing what follows from it. runIdempotent runs the work in a
 * transaction and turns a lost race over a key into a replay of the winner's row. A new payment
 * goes from incoming, which only builds the row, to insert, which stores it, and then to record,
 * which writes the audit entry, the event and the fiscal document. Paying with credit locks the
 * customer before the balance is read.
 */
#include "domain/payment/service.h"

#include <algorithm>

#include <fmt/format.h>

#include "calendar/zone.h"
#include "domain/auth/authorize.h"
#include "domain/establishment/validate.h"
#include "domain/event/records.h"
#include "errors/prefixed.h"
#include "store/booking_core.h"
#include "store/customers.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/idempotency.h"
#include "store/ids.h"
#include "store/outbox.h"

namespace velmora::payment {

namespace {

using money::kMaxAmount;
// Exclusive: 255 bytes pass, 256 are refused.
constexpr std::size_t kKeyLimit = 256;  // bytes
// "credit" is a method like the others here, although a refund asked for as money refuses it.
constexpr std::string_view kMethods[] = {"cash", "card", "bank_transfer", "wallet", "credit", "other"};

}  // namespace

// Compares whole strings with case, so "Cash" and an empty method are not valid.
bool validMethod(std::string_view method) { return std::ranges::find(kMethods, method) != std::end(kMethods); }

// Decides whether a repeated key means the same request. The amount counts only if the match
// carries one. The note, the session and the refunded payment are not compared, so a repeat that
// differs only in them is still a replay.
bool samePayment(const store::Payment& row, const match& m) {
  return row.BookingID == m.BookingID && row.Direction == m.Direction && row.Method == m.Method &&
         (!m.Amount || row.Amount == *m.Amount);
}

// Writes cents with a decimal comma and no thousands separator: -1234 gives "-12,34 €" and 5 gives
// "0,05 €".
std::string euro(Cents amount) {
  // The magnitude as unsigned, so the most negative amount does not overflow.
  auto mag = amount < 0 ? 0 - static_cast<std::uint64_t>(amount) : static_cast<std::uint64_t>(amount);
  return fmt::format("{}{},{:02} €", amount < 0 ? "-" : "", mag / 100, mag % 100);
}

// Adds to v instead of throwing, so the caller can report it together with other bad fields. Zero
// and negative amounts are refused, kMaxAmount itself passes.
void validateAmount(configerr::ValidationError& v, Cents amount) {
  if (amount < 1 || amount > kMaxAmount) v.Add("amount", "L'importo deve essere positivo (massimo 1.000.000,00).");
}

void validateKey(configerr::ValidationError& v, std::string_view key) {
  if (key.size() >= kKeyLimit) v.Add("Idempotency-Key", "Chiave di idempotenza troppo lunga.");
}

Service::Service(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.Log) deps_.Log = DiscardLogger();
  // Unless a confirmer was given, a booking port that can also confirm is used for it. If the cast
  // fails the pointer stays null and maybeConfirm does nothing.
  if (!deps_.Confirmer) deps_.Confirmer = std::dynamic_pointer_cast<const BookingConfirmer>(deps_.Bookings);
}

std::shared_ptr<Service> NewService(Deps deps) { return std::make_shared<Service>(std::move(deps)); }

// The copy shares the other dependencies with the original and differs only in db. The pointer is
// not owned, so db must outlive the copy.
Service Service::WithDB(store::Querier* db) const {
  Service s = *this;
  s.deps_.DB = db;
  return s;
}

store::EstablishmentScope Service::authorize(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment, std::string_view permission) const {
  return auth::AuthorizeOr(ErrEstablishmentNotFound, ctx, *deps_.DB, p, establishment, permission);
}

estInfo Service::establishment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const {
  estInfo out;
  out.Establishment =
      errors::Prefixed("payment: load establishment", [&] { return store::GetEstablishment(ctx, q, scope); });
  const auto& name = out.Establishment.Timezone;
  auto zone = errors::Prefixed(fmt::format("payment: timezone \"{}\"", name), [&] { return calendar::RequireZone(name); });
  establishment::Settings settings;
  // Settings that cannot be read fall back to the defaults the error carries, so they do not stop
  // a payment. Other exceptions still pass through.
  try {
    settings = establishment::ParseSettings(out.Establishment.Settings, out.Establishment.Currency);
  } catch (const establishment::SettingsReadError& e) {
    settings = e.Defaults();
  }
  // The day is the establishment's local one: at 22:30 UTC on 30 June it is already 1 July in
  // Rome.
  out.today = calendar::In(deps_.Clock->Now(), zone);
  out.defaultVAT = settings.Pricing.DefaultVATRateBP;
  return out;
}

store::Booking Service::loadBooking(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                    std::string_view booking_id) const {
  return store::NotFoundAs(ErrBookingNotFound, "payment: load booking",
                           [&] { return deps_.Bookings->LoadForPayment(ctx, q, scope, booking_id); });
}

store::Booking Service::applyPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                     std::string_view booking_id, Cents amount) const {
  return errors::Prefixed("payment: apply to booking",
                          [&] { return deps_.Bookings->ApplyPayment(ctx, q, scope, booking_id, amount); });
}

// Returns nothing when there is no key or no row under it, which tells the caller to go on with
// the work. A row that fits comes back as a result without a booking.
std::optional<Result> Service::replay(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                      std::string_view key, const match& m) const {
  if (key.empty()) return std::nullopt;
  auto row = errors::Prefixed(
      "payment", [&] { return store::IfFound([&] { return store::GetPaymentByIdempotencyKey(ctx, q, scope, key); }); });
  if (!row) return std::nullopt;
  // The key belongs to a different payment, and returning that row would pass it off as the answer
  // to this request.
  if (!samePayment(*row, m)) throw ErrIdempotencyKeyReused;
  store::AnswerKeyedEffect(ctx, key);
  Result r;
  r.Payment = std::move(*row);
  r.Replayed = true;
  return r;
}

Result Service::runIdempotent(const Context& ctx, const store::EstablishmentScope& scope, std::string_view key,
                              const match& m, const std::function<Result(store::Tx&)>& fn) const {
  Result out;
  try {
    // The result leaves through out, which is returned only once the transaction has ended without
    // an error.
    store::RunInSharedTx(ctx, *deps_.DB, [&](store::Tx& tx) { out = fn(tx); });
    return out;
  } catch (...) {
    auto e = std::current_exception();
    // Without a key there is nothing to look up, and other errors say nothing about a competing
    // request, so both go up unchanged.
    if (key.empty() || !(errors::Is(e, store::ErrConflict) || store::IsUniqueViolation(e))) throw;
    // A concurrent request with the key committed first: its row is the answer.
    if (auto r = replay(ctx, *deps_.DB, scope, key, m)) return *r;
    // No row under the key means the conflict came from something else, so the original error goes
    // on.
    throw;
  }
}

std::optional<std::string> Service::sessionFor(const Context& ctx, store::Querier& q,
                                               const store::EstablishmentScope& scope,
                                               const std::optional<std::string>& requested,
                                               std::string_view method) const {
  // The port is not asked for credit, and even a requested session is ignored. For the other
  // methods, card included, the port decides.
  if (method == "credit") return std::nullopt;
  return deps_.Cash->SessionForPayment(ctx, q, scope, requested, method);
}

std::shared_ptr<ext::PaymentProvider> Service::manual() const {
  // A missing registry and a registry without the driver end in the same error, so callers always
  // get a non-null provider.
  auto p = deps_.Providers ? deps_.Providers->PaymentProvider("manual") : nullptr;
  if (!p) throw ErrNoManualProvider;
  return p;
}

// Asks the manual driver first and then builds the row. Nothing is stored here, and the session,
// VAT shares and refund link stay unset. b is null for a sale without a booking, and the row then
// has no description or customer.
store::Payment Service::incoming(const Context& ctx, const store::EstablishmentScope& scope, const estInfo& est,
                                 std::string_view method, Cents amount, std::string_view key, const store::Booking* b,
                                 std::string_view sale) const {
  auto provider = manual();
  ext::CreatePaymentRequest req;
  req.EstablishmentID = scope.ID();
  if (b != nullptr) {
    req.BookingID = b->ID;
    req.BookingCode = b->Code;
  }
  req.Amount = amount;
  req.Currency = est.Establishment.Currency;
  req.Description = std::string(sale);
  req.PreferredMode = "none";
  req.IdempotencyKey = std::string(key);
  auto res = errors::Prefixed("payment: manual driver", [&] { return provider->CreatePayment(ctx, req); });

  store::Payment row;
  row.ID = store::NewID();
  row.EstablishmentID = scope.ID();
  if (b != nullptr) {
    row.BookingID = b->ID;
    if (!b->CustomerID.empty()) row.CustomerID = b->CustomerID;
    row.Description = "Prenotazione " + b->Code;
    row.Test = b->Test;
  }
  row.Provider = provider->Code();
  row.Method = std::string(method);
  row.Direction = "in";
  row.Amount = amount;
  row.Status = "succeeded";
  // The reference and the key stay unset when empty, so insert does not take an empty key for a
  // real one.
  if (!res.ProviderRef.empty()) row.ProviderRef = res.ProviderRef;
  if (!key.empty()) row.IdempotencyKey = std::string(key);
  row.BusinessDate = est.today;
  row.CreatedAt = row.UpdatedAt = deps_.Clock->Now();
  return row;
}

void Service::insert(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                     store::Payment& row, bool test_known) const {
  // A row already marked as test stays so. Otherwise the flag follows the booking or, without one,
  // the establishment's test mode. test_known skips the lookup.
  if (!row.Test && !test_known) {
    row.Test = errors::Prefixed("payment", [&] {
      return row.BookingID ? store::BookingIsTest(ctx, q, *row.BookingID) : store::TestModeEnabled(ctx, q, scope);
    });
  }
  errors::Prefixed("payment", [&] { store::InsertPayment(ctx, q, scope, row); });
  // A row under the request's own key answers the request's repeat.
  if (auto* tx = q.AsTx(); tx != nullptr && row.IdempotencyKey) {
    store::RecordKeyedEffect(ctx, *tx, store::effect::kPayment, *row.IdempotencyKey, row.ID);
  }
}

// The row must have its final id, session and refund link by now, because they are copied into the
// audit entry and the event.
void Service::record(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view client_ip,
                     const store::EstablishmentScope& scope, const estInfo& est, const store::Payment& row,
                     std::string_view action, std::string_view event_type, const nlohmann::json& extra) const {
  nlohmann::json changes = {{"amount", row.Amount},
                            {"method", row.Method},
                            {"direction", row.Direction},
                            {"provider", row.Provider},
                            {"business_date", row.BusinessDate.String()}};
  if (row.BookingID) changes["booking_id"] = *row.BookingID;
  if (row.CashSessionID) changes["cash_session_id"] = *row.CashSessionID;
  if (row.RefundOfPaymentID) changes["refund_of_payment_id"] = *row.RefundOfPaymentID;
  // Applied last, so an extra field replaces one of the same name set above. A null extra adds
  // nothing.
  if (extra.is_object()) {
    for (const auto& [k, v] : extra.items()) changes[k] = v;
  }
  event::PaymentChange c;
  c.PaymentID = row.ID;
  c.BookingID = row.BookingID.value_or("");
  c.CashSessionID = row.CashSessionID.value_or("");
  c.Provider = row.Provider;
  c.Method = row.Method;
  c.Direction = row.Direction;
  c.Amount = row.Amount;
  c.Status = row.Status;
  // In a transaction the audit row and the event only insert: they travel with its next statement.
  std::optional<store::Later> later;
  if (auto* tx = q.AsTx()) later.emplace(*tx);
  // The audit writer, the outbox and the fiscal port all get w; outside a transaction it is plain
  // q.
  store::Querier& w = later ? static_cast<store::Querier&>(*later) : q;
  errors::Prefixed("payment", [&] {
    deps_.Audit->Record(ctx, w,
                        audit::Entry{scope.ID(), auth::AuditActor(p, client_ip), std::string(action), "payment", row.ID,
                                     std::move(changes)});
    deps_.Outbox->Write(ctx, w, event_type, scope.ID(), 1, c);
  });
  // Last of the row's writes: its number comes from the day's counter row, which every payment of
  // the day waits on until the holder commits. The document and its event wait for the commit too.
  errors::Prefixed("payment: fiscal", [&] { deps_.Fiscal->RecordPayment(ctx, w, scope, est.Establishment, row); });
}

// The amount is signed: positive gives credit, negative spends it, as in redeemCredit. The entry
// refers to row, so row needs its id before the call.
void Service::grantCredit(const Context& ctx, store::Querier& q, const auth::Principal* p,
                          const store::EstablishmentScope& scope, const store::Payment& row,
                          std::string_view customer_id, Cents amount, std::string_view source, std::string_view note,
                          std::optional<Date> expires_on) const {
  store::CustomerCredit c;
  c.ID = store::NewID();
  c.EstablishmentID = scope.ID();
  c.CustomerID = std::string(customer_id);
  c.Amount = amount;
  c.Source = std::string(source);
  c.BookingID = row.BookingID;
  c.PaymentID = row.ID;
  c.Note = std::string(note);
  c.ExpiresOn = expires_on;
  // Principals of another kind, or none at all, leave the creator unset.
  if (p != nullptr && p->Kind == auth::KindUser && !p->UserID.empty()) c.CreatedByUserID = p->UserID;
  c.CreatedAt = deps_.Clock->Now();
  errors::Prefixed("payment: credit", [&] { deps_.Credits->GrantCredit(ctx, q, scope, std::move(c)); });
}

// Locks before reading, so two redemptions cannot spend one balance twice: with 1,000 available
// and two payments of 800, the second waits and then sees 200. The lock has to last until the
// entry is written, so q must be a transaction.
Cents Service::lockedBalance(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                             const estInfo& est, std::string_view customer_id) const {
  store::NotFoundAs(ErrCustomerNotFound, "payment", [&] { store::LockCustomer(ctx, q, scope, customer_id); });
  return errors::Prefixed("payment: credit balance",
                          [&] { return deps_.Credits->CreditBalance(ctx, q, scope, customer_id, est.today); });
}

void Service::redeemCredit(const Context& ctx, store::Querier& q, const auth::Principal* p,
                           const store::EstablishmentScope& scope, const estInfo& est, const store::Payment& row,
                           std::string_view customer_id) const {
  auto balance = lockedBalance(ctx, q, scope, est, customer_id);
  // Spending the whole balance is allowed: with 3,000 available, 3,000 passes and 3,001 is
  // refused.
  if (balance < row.Amount) {
    throw configerr::Invalid("amount", fmt::format("Credito del cliente insufficiente (disponibile {}).", euro(balance)));
  }
  // This negative entry is what lowers the balance; without it the same credit could be spent
  // again.
  grantCredit(ctx, q, p, scope, row, customer_id, -row.Amount, "redemption", "", std::nullopt);
}

std::optional<store::Booking> Service::maybeConfirm(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                                    const store::EstablishmentScope& scope, const store::Booking& b,
                                                    const store::Payment& row) const {
  // Running without a confirmer is a valid setup: the payment stands and the booking is left as it
  // is.
  if (!deps_.Confirmer) return std::nullopt;
  return errors::Prefixed("payment: confirm booking",
                          [&] { return deps_.Confirmer->ConfirmFromPayment(ctx, q, p, scope, b, row); });
}

}  // namespace velmora::payment
