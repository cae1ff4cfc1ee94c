/*
 * Keeps customer credit as signed ledger rows beside a cached balance, and changes both together.
 * Staff grants and movements from other services are validated by different rules, then meet in
 * move, which locks the balance, expires lapsed grants before a debit, caps reversals and passes
 * the row to insert. There the row, the balance, the audit entry and the outbox event go through
 * one Querier, so they hold together only inside a transaction. Reads rebuild what is left of each
 * grant from the ledger rows through allocate. Paying a booking is handed to the payment service,
 * if one is attached.
 */
#include "domain/credit/service.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/auth/authorize.h"
#include "domain/configerr/configerr.h"
#include "domain/policy/resolve.h"
#include "errors/prefixed.h"
#include "store/customers.h"
#include "store/errors.h"
#include "store/establishments.h"
#include "store/found.h"
#include "store/ids.h"
#include "store/idempotency.h"

namespace velmora::credit {

namespace {

// In cents, so 100,000.00. The bound is inclusive and holds for both signs: 10'000'000 passes,
// 10'000'001 does not. Only staff grants are held to it, not movements through GrantCredit.
constexpr money::Cents kGrantMax = 10'000'000;
constexpr std::size_t kNoteMax = 500;

// These sources get two special treatments in move: a negative row is capped at the balance
// instead of failing, and a positive one may take its expiry from the booking's policy.
bool IsReversible(std::string_view source) {
  return source == "weather" || source == "cancellation" || source == "season_release";
}

// The source is tested before the sign, because an expiry row is negative too and would otherwise
// be reported as consumed. A negative adjustment of -500 does count as consumed.
std::string EventType(const store::CustomerCredit& row) {
  if (row.Source == "expiry") return "credit.expired";
  return row.Amount < 0 ? "credit.consumed" : "credit.issued";
}

Change changeOf(const store::CustomerCredit& r) {
  return Change{r.ID, r.CustomerID, r.Amount, r.Source, r.ExpiresOn, r.BookingID.value_or(""),
                r.PaymentID.value_or(""), r.ReferenceCreditID.value_or("")};
}

// Lapsed grants stay in the total until an expiry row is written, so their remainders are taken
// off here. With a total of 1800 and a lapsed remainder of 800, 1000 is available. The result is
// never below zero.
money::Cents Available(const allocation& a, calendar::Date day) {
  money::Cents due = 0;
  for (const auto& g : a.dueExpiries(day)) due += g.Remaining;
  return std::max<money::Cents>(0, a.Total - due);
}

// Gathers the errors of all fields and throws once at the end, so the caller sees them together.
// Sources such as redemption or weather are refused here, since staff may not enter them by hand.
void validateGrant(const GrantInput& in, calendar::Date today) {
  configerr::ValidationError errs;
  if (in.Source == "manual" || in.Source == "goodwill") {
    if (in.Amount < 1) errs.Add("amount", "L'importo del credito deve essere positivo.");
  } else if (in.Source == "adjustment") {
    if (in.Amount == 0) errs.Add("amount", "L'importo della rettifica non può essere zero.");
  } else {
    errs.Add("source", "Valori ammessi: goodwill, manual, adjustment.");
  }
  if (in.Amount > kGrantMax || in.Amount < -kGrantMax) errs.Add("amount", "Importo troppo alto.");
  if (in.ExpiresOn) {
    // A negative amount is reported before the date is looked at, so one grant never gets both
    // messages. A grant that expires today is accepted, because it can still be used for the rest
    // of the day.
    if (in.Amount < 0)
      errs.Add("expires_on", "Una rettifica negativa non ha scadenza.");
    else if (*in.ExpiresOn < today)
      errs.Add("expires_on", "La scadenza non può essere nel passato.");
  }
  if (RuneCount(in.Note) > kNoteMax)
    errs.Add("note", fmt::format("Massimo {} caratteri.", kNoteMax));
  else if (HasControlChars(in.Note, true))
    errs.Add("note", kControlCharsMessage);
  errs.ThrowIfAny();
}

// Checks movements that come through GrantCredit and, unlike validateGrant, stops at the first
// fault. Goodwill may not be negative and redemption may not be positive; the other listed sources
// may have either sign.
void validateMovement(const store::CustomerCredit& row) {
  if (row.Amount == 0) throw configerr::Invalid("amount", "L'importo del credito non può essere zero.");
  if (row.Source == "goodwill" && row.Amount < 0)
    throw configerr::Invalid("amount", "Un credito di cortesia è sempre positivo.");
  if (row.Source == "redemption" && row.Amount > 0)
    throw configerr::Invalid("amount", "L'uso del credito ha importo negativo.");
  static constexpr std::string_view kSources[] = {"manual",     "weather",      "goodwill",      "adjustment",
                                                  "redemption", "cancellation", "season_release"};
  // "expiry" is left out of the list on purpose: such rows are written by expireDueLocked alone,
  // which ties each to the grant it closes.
  if (std::ranges::find(kSources, row.Source) == std::end(kSources))
    throw configerr::Invalid("source", "Origine del credito non valida.");
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Change& c) {
  j = nlohmann::ordered_json{{"credit_id", c.CreditID},
                             {"customer_id", c.CustomerID},
                             {"amount", c.Amount},
                             {"source", c.Source}};
  // Optional members are left out when unset, so a reader finds a missing key, not an empty
  // string. changeOf turns absent ids into empty strings to fit this.
  if (c.ExpiresOn) j["expires_on"] = c.ExpiresOn->String();
  if (!c.BookingID.empty()) j["booking_id"] = c.BookingID;
  if (!c.PaymentID.empty()) j["payment_id"] = c.PaymentID;
  if (!c.ReferenceCreditID.empty()) j["reference_credit_id"] = c.ReferenceCreditID;
}

// The default audit writer and outbox are built on the given clock, so Clock has to be set
// beforehand. Payments may stay null: the two paying methods then throw ErrNotImplemented.
Service::Service(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.Log) deps_.Log = DiscardLogger();
  if (!deps_.Audit) deps_.Audit = std::make_shared<audit::Writer>(deps_.Clock);
  if (!deps_.Outbox) deps_.Outbox = std::make_shared<event::Outbox>(deps_.Clock);
}

calendar::Zone Service::location(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const {
  auto est = errors::Prefixed("credit: establishment", [&] { return store::GetEstablishment(ctx, q, scope); });
  auto zone = calendar::LoadZone(est.Timezone);
  // A timezone that cannot be loaded falls back to UTC, so credit still works, with days that turn
  // at UTC midnight.
  return zone ? *zone : calendar::RequireZone("UTC");
}

// Expiry goes by the establishment's local date: at 23:30 UTC it is already tomorrow in Rome.
calendar::Date Service::today(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const {
  return calendar::In(deps_.Clock->Now(), location(ctx, q, scope));
}

void Service::customerExists(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                             std::string_view customer_id) const {
  store::NotFoundAs(ErrCustomerNotFound, "credit", [&] { store::GetCustomer(ctx, q, scope, customer_id); });
}

store::CustomerCredit Service::Grant(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                     std::string_view customer_id, GrantInput in) const {
  auto scope = auth::AuthorizeOr(ErrEstablishmentNotFound, ctx, *deps_.DB, p, establishment, "refunds.issue");
  // Before the checks of the date: a grant whose answer was lost may be repeated on another day.
  if (auto id = store::StoredIdempotentEffect(ctx, store::effect::kCustomerCredit)) {
    // The stored id is looked for only among this customer's credits. If it is not there, the call
    // ends in an error; it never makes a second credit.
    for (auto& c : errors::Prefixed("credit", [&] { return store::ListCustomerCredits(ctx, *deps_.DB, scope, customer_id); }))
      if (c.ID == *id) return c;
    store::ThrowEffectNotReadable(store::effect::kCustomerCredit, *id);
  }
  // Trimmed before validation, so surrounding blanks neither count towards the limit nor get
  // stored.
  in.Note = std::string(TrimSpace(in.Note));
  validateGrant(in, today(ctx, *deps_.DB, scope));
  store::CustomerCredit row{.CustomerID = std::string(customer_id), .Amount = in.Amount, .Source = in.Source,
                            .Note = in.Note, .ExpiresOn = in.ExpiresOn};
  if (p && p->Kind == auth::KindUser && !p->UserID.empty()) row.CreatedByUserID = p->UserID;
  if (!in.BookingID.empty()) row.BookingID = in.BookingID;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    // The customer row is locked before move locks the balance. Code that needs both locks should
    // keep this order, or two transactions can block each other.
    store::NotFoundAs(ErrCustomerNotFound, "credit", [&] { store::LockCustomer(ctx, tx, scope, customer_id); });
    if (row.BookingID) {
      // The policy itself is not used; the read only proves that the booking exists in this scope.
      // Staff sources are not reversible, so move derives no expiry from it.
      store::NotFoundAs(ErrBookingNotFound, "credit",
                        [&] { store::CreditBookingPolicy(ctx, tx, scope, *row.BookingID); });
    }
    move(ctx, tx, scope, row, auth::AuditActor(p, in.IP), "credit.granted");
    // Recorded in the same transaction, so a credit and the answer for its repeat are committed
    // together or not at all. The id is set by now: move skips insert only for reversible sources,
    // which validateGrant refuses.
    store::RecordIdempotentEffect(ctx, tx, store::effect::kCustomerCredit, row.ID);
  });
  return row;
}

// Runs on the caller's Querier, so the caller owns the transaction and must roll back when this
// throws. The row is a copy: a reversal that was capped or skipped is not reported back.
void Service::GrantCredit(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          store::CustomerCredit row) const {
  validateMovement(row);
  customerExists(ctx, q, scope, row.CustomerID);
  auto actor = audit::SystemActor();
  if (row.CreatedByUserID) actor = audit::Actor{"user", *row.CreatedByUserID, ""};
  move(ctx, q, scope, row, actor, row.Amount < 0 ? "credit.consumed" : "credit.issued");
}

// The row is changed in place: the amount may be reduced and the expiry, id and creation time
// filled in.
void Service::move(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                   store::CustomerCredit& row, const audit::Actor& actor, std::string_view action) const {
  auto at = deps_.Clock->Now();
  errors::Prefixed("credit", [&] { store::LockCustomerCreditBalance(ctx, q, scope, row.CustomerID, at); });
  // The day is read once the lock is held, so a wait past midnight expires by the new date.
  auto day = today(ctx, q, scope);
  // Without this step a debit could spend lapsed credit. With grants of 800 (lapsed) and 1000, a
  // use of 300 writes -800, then -300, and leaves 700.
  if (row.Amount < 0) expireDueLocked(ctx, q, scope, row.CustomerID, day);
  if (row.Amount < 0 && IsReversible(row.Source)) {
    // Read after the expiry above, so the cap counts only credit that is still good.
    auto balance = errors::Prefixed("credit", [&] { return store::GetCustomerCreditBalance(ctx, q, scope, row.CustomerID); });
    if (balance <= 0) {
      deps_.Log->Info("credit reversal skipped: nothing left",
                      {{"customer_id", row.CustomerID}, {"amount", row.Amount}});
      // Nothing is written at all: no ledger row, audit entry or event.
      return;
    }
    if (balance < -row.Amount) {
      deps_.Log->Info("credit reversal capped at the balance",
                      {{"customer_id", row.CustomerID}, {"amount", row.Amount}, {"balance", balance}});
      // With 1200 left, a reversal of -3000 becomes -1200 and the balance ends at exactly zero. A
      // redemption never gets here and fails in insert instead.
      row.Amount = -balance;
    }
  }
  // An expiry given by the caller wins. Without one, and without a booking to take a policy from,
  // the credit does not lapse.
  if (row.Amount > 0 && !row.ExpiresOn && row.BookingID && IsReversible(row.Source))
    row.ExpiresOn = policyExpiry(ctx, q, scope, *row.BookingID, day);
  insert(ctx, q, scope, row, actor, action, at);
}

// Expects the balance lock to be held already, which both callers see to.
void Service::insert(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                     store::CustomerCredit& row, const audit::Actor& actor, std::string_view action,
                     Instant at) const {
  // An id or creation time already set is kept; expireDueLocked passes its own time.
  if (row.ID.empty()) row.ID = store::NewID();
  if (row.CreatedAt == Instant{}) row.CreatedAt = at;
  row.EstablishmentID = scope.ID();
  errors::Prefixed("credit: insert", [&] { store::InsertCustomerCredit(ctx, q, scope, row); });
  bool ok = errors::Prefixed("credit", [&] { return store::AddCustomerCreditBalance(ctx, q, scope, row.Amount, row.CustomerID, at); });
  // The ledger row has been inserted by now, so only the rollback of the surrounding transaction
  // removes it. A debit of 2000 against 1500 ends here.
  if (!ok) throw ErrInsufficientBalance;
  // Built after the id is assigned, so the audit entry and the event name the stored row.
  nlohmann::ordered_json change = changeOf(row);
  errors::Prefixed("credit: audit", [&] {
    deps_.Audit->Record(ctx, q,
                        audit::Entry{scope.ID(), actor, std::string(action), "customer_credit", row.ID,
                                     nlohmann::json::parse(change.dump())});
  });
  errors::Prefixed("credit: outbox", [&] { deps_.Outbox->Write(ctx, q, EventType(row), scope.ID(), 1, change); });
}

// The caller must hold the balance lock, or two runs could expire the same remainder twice. A
// repeat finds nothing due, because the expiry rows are part of the ledger it reads.
money::Cents Service::expireDueLocked(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                      std::string_view customer_id, calendar::Date day) const {
  auto rows = errors::Prefixed("credit: expire", [&] { return store::LedgerCustomerCredits(ctx, q, scope, customer_id); });
  auto zone = location(ctx, q, scope);
  money::Cents expired = 0;
  for (const auto& g : allocate(rows, &zone).dueExpiries(day)) {
    // Takes back only what is left of the grant, and refers to the grant so that allocate can
    // match the two.
    store::CustomerCredit row{.CustomerID = std::string(customer_id), .Amount = -g.Remaining, .Source = "expiry",
                              .CreatedAt = deps_.Clock->Now(), .ReferenceCreditID = g.ID};
    insert(ctx, q, scope, row, audit::SystemActor(), "credit.expired", row.CreatedAt);
    expired += g.Remaining;
  }
  return expired;
}

money::Cents Service::ExpireDue(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                std::string_view customer_id, calendar::Date day) const {
  errors::Prefixed("credit", [&] { store::LockCustomerCreditBalance(ctx, q, scope, customer_id, deps_.Clock->Now()); });
  return expireDueLocked(ctx, q, scope, customer_id, day);
}

std::optional<calendar::Date> Service::policyExpiry(const Context& ctx, store::Querier& q,
                                                    const store::EstablishmentScope& scope,
                                                    std::string_view booking_id, calendar::Date day) const {
  // A missing booking gives no expiry, but other store errors pass through, as the read stands
  // outside the try.
  const auto snapshot = errors::Prefixed(
      "credit", [&] { return store::IfFound([&] { return store::CreditBookingPolicy(ctx, q, scope, booking_id); }); });
  if (!snapshot) return std::nullopt;
  try {
    return policy::CreditExpiry(policy::ParseSnapshot(snapshot->Text()).Rules, day);
  } catch (...) {
    return std::nullopt;  // a snapshot that cannot be read sets no expiry
  }
}

int Service::ExpireAll(const Context& ctx) const {
  constexpr int kBatch = 1000;
  // A day ahead of UTC, so that zones east of it are covered too.
  auto cutoff = calendar::In(deps_.Clock->Now(), calendar::RequireZone("UTC")).AddDays(1);
  std::map<std::string, store::EstablishmentScope> scopes;
  std::vector<std::exception_ptr> failures;
  std::optional<store::CreditExpiryCandidate> after;
  int count = 0;
  // Pages by the last customer seen. Starting from the top each time would fetch the same failed
  // or not yet due customers again and never end.
  for (;;) {
    auto batch = errors::Prefixed(
        "credit: expire all", [&] { return store::CustomersWithExpiredCredit(ctx, *deps_.DB, cutoff, after, kBatch); });
    for (const auto& c : batch) {
      // Outside the try below, so a cancelled context stops the run instead of counting as one
      // customer's failure.
      ctx.Check();
      auto it = scopes.find(c.EstablishmentID);
      if (it == scopes.end()) {
        auto scope = errors::Prefixed(
            "credit: expire all", [&] { return store::SystemEstablishmentScope(ctx, *deps_.DB, c.EstablishmentID); });
        it = scopes.emplace(c.EstablishmentID, scope).first;
      }
      try {
        money::Cents expired = 0;
        store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
          // The cutoff only picks candidates; the local date decides. On 10 March UTC the cutoff
          // is 11 March, yet a grant expiring on 10 March stays untouched where it is still that
          // day.
          expired = ExpireDue(ctx, tx, it->second, c.CustomerID, today(ctx, tx, it->second));
        });
        if (expired > 0) ++count;
      } catch (...) {
        // One customer's failure rolls back that customer alone. The rest go on, and the errors
        // are thrown together at the end.
        auto e = std::current_exception();
        deps_.Log->Error("credit expiry failed", {{"customer_id", c.CustomerID}, {"error", e}});
        failures.push_back(std::make_exception_ptr(errors::Prefix(fmt::format("customer {}", c.CustomerID), e)));
      }
    }
    // A short batch is the last one. When the count is an exact multiple of 1000, one more query
    // returns an empty batch and ends the loop.
    if (static_cast<int>(batch.size()) < kBatch) break;
    after = batch.back();
  }
  if (count > 0) deps_.Log->Info("expired customer credit", {{"customers", count}});
  if (!failures.empty()) {
    auto n = failures.size();
    auto joined = std::make_exception_ptr(errors::Join(std::move(failures)));
    throw errors::Wrap(joined, fmt::format("credit: expire all: {} customers failed: {}", n, errors::Text(joined)));
  }
  return count;
}

std::vector<jobs::Job> Service::Jobs() const {
  jobs::Job job;
  job.Name = "credits.expire";
  job.Interval = std::chrono::hours(1);
  job.RunOnStart = true;
  job.Timeout = std::chrono::minutes(5);
  // The job holds a bare this, so the service has to outlive whatever runs it.
  job.Run = [this](const Context& ctx) { ExpireAll(ctx); };
  return {std::move(job)};
}

// Gives the available amount on the given day, which may lie ahead, not the ledger total. It takes
// no lock, so a later debit can still fail.
money::Cents Service::CreditBalance(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                    std::string_view customer_id, calendar::Date day) const {
  auto rows = errors::Prefixed("credit: balance", [&] { return store::LedgerCustomerCredits(ctx, q, scope, customer_id); });
  auto zone = location(ctx, q, scope);
  return Available(allocate(rows, &zone), day);
}

Ledger Service::LedgerOf(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                         std::string_view customer_id, int limit, std::string_view cursor) const {
  auto scope = auth::AuthorizeOr(ErrEstablishmentNotFound, ctx, *deps_.DB, p, establishment, "bookings.read");
  customerExists(ctx, *deps_.DB, scope, customer_id);
  auto zone = location(ctx, *deps_.DB, scope);
  // The sums cover the whole ledger, while Items holds a single page.
  auto s = summary(ctx, *deps_.DB, scope, customer_id, zone, calendar::In(deps_.Clock->Now(), zone));
  Ledger out{std::string(customer_id), s.Balance, s.Available, std::move(s.Expiring), {}};
  try {
    out.Items = store::PageCustomerCredits(ctx, *deps_.DB, scope, limit, customer_id, cursor);
  } catch (...) {
    auto e = std::current_exception();
    // A malformed cursor is the caller's mistake and becomes a field error; other failures keep
    // their cause.
    if (errors::Is(e, store::ErrInvalidCursor)) throw configerr::Invalid("cursor", "Cursore non valido.");
    throw errors::Prefix("credit: ledger", e);
  }
  return out;
}

credit::Summary Service::summary(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                 std::string_view customer_id, const calendar::Zone& zone, calendar::Date day) const {
  auto rows = errors::Prefixed("credit: summary", [&] { return store::LedgerCustomerCredits(ctx, q, scope, customer_id); });
  auto cached = errors::Prefixed("credit: summary", [&] { return store::GetCustomerCreditBalance(ctx, q, scope, customer_id); });
  auto a = allocate(rows, &zone);
  // The ledger rows are the authority: a differing cached balance is logged, and the ledger total
  // is returned.
  if (cached != a.Total)
    deps_.Log->Warn("credit balance differs from the ledger",
                    {{"customer_id", std::string(customer_id)}, {"balance", cached}, {"ledger", a.Total}});
  return credit::Summary{a.Total, Available(a, day), a.expiring(day)};
}

store::EstablishmentScope Service::systemScope(const Context& ctx, std::string_view establishment_id) const {
  return store::NotFoundAs(ErrEstablishmentNotFound, "credit",
                           [&] { return store::SystemEstablishmentScope(ctx, *deps_.DB, establishment_id); });
}

// Does not check the customer, so an unknown id gives a zero balance, where LedgerOf throws
// ErrCustomerNotFound.
credit::Summary Service::Summary(const Context& ctx, std::string_view establishment_id,
                                 std::string_view customer_id) const {
  auto scope = systemScope(ctx, establishment_id);
  auto zone = location(ctx, *deps_.DB, scope);
  return summary(ctx, *deps_.DB, scope, customer_id, zone, calendar::In(deps_.Clock->Now(), zone));
}

store::Payment Service::ApplyFromLink(const Context& ctx, std::string_view establishment_id,
                                      std::string_view booking_id, money::Cents amount,
                                      std::string_view idempotency_key) const {
  if (!deps_.Payments) throw configerr::ErrNotImplemented;
  // Zero passes, since it asks for as much as possible. Negative amounts are refused before any
  // lookup.
  if (amount < 0) throw configerr::Invalid("amount", "L'importo non può essere negativo.");
  auto scope = systemScope(ctx, establishment_id);
  return deps_.Payments->PayWithCredit(ctx, scope, booking_id, amount, idempotency_key);
}

money::Cents Service::ApplyCreditToBooking(const Context& ctx, const store::EstablishmentScope& scope,
                                           std::string_view booking_id, money::Cents amount,
                                           std::string_view idempotency_key) const {
  if (!deps_.Payments) throw configerr::ErrNotImplemented;
  auto paid = deps_.Payments->PayHeldWithCredit(ctx, scope, booking_id, amount, idempotency_key);
  // Nothing paid is a normal outcome here and becomes 0.
  return paid ? paid->Amount : 0;
}

}  // namespace velmora::credit
