#include "domain/customer/service.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "calendar/zone.h"
#include "core/text.h"
#include "core/uuid.h"
#include "domain/auth/authorize.h"
#include "domain/event/records.h"
#include "store/errors.h"
#include "store/establishments.h"
#include "store/ids.h"
#include "store/partners.h"

namespace velmora::customer {

namespace {

template <class F>
auto Wrapped(std::string_view prefix, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    throw errors::Prefix(prefix, std::current_exception());
  }
}

// A store "not found" is the customer's; anything else "customer: ...".
template <class F>
auto notFound(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    auto e = std::current_exception();
    if (errors::Is(e, store::ErrNotFound)) throw errCustomerNotFound;
    throw errors::Prefix("customer", e);
  }
}

std::pair<normalized, std::optional<configerr::ValidationError>> Validated(const Input& in,
                                                                           const store::Establishment& est,
                                                                           Instant now) {
  return validate(in, est.DefaultLocale, now);
}

void apply(store::Customer& c, const normalized& n) {
  c.FirstName = n.FirstName;
  c.LastName = n.LastName;
  c.Email = n.Email;
  c.Phone = n.Phone;
  c.Locale = n.Locale;
  c.Notes = n.Notes;
  c.Tags = n.Tags;
  c.AgreementID = n.AgreementID;
  c.MarketingConsent = n.MarketingConsent;
  c.SearchText = searchText(n);
}

const configerr::ValidationError kUnknownCategory =
    configerr::Invalid("category_ids", "Categoria inesistente.");

}  // namespace

DuplicateError::DuplicateError(std::string existing_id, std::string field)
    : errors::Error(fmt::format("{}: esiste già un cliente con {} (existing_customer_id={})",
                                configerr::ErrConfigConflict.Text(),
                                field == "email" ? "la stessa email" : "lo stesso telefono", existing_id)),
      existing_id_(std::move(existing_id)),
      field_(std::move(field)) {}

std::exception_ptr prefixFields(std::exception_ptr e, std::string_view prefix) {
  try {
    std::rethrow_exception(e);
  } catch (const configerr::ValidationError& v) {
    std::vector<configerr::FieldError> fields;
    for (const auto& f : v.Fields())
      fields.push_back({f.Field.starts_with(prefix) ? f.Field : std::string(prefix) + f.Field, f.Message});
    return std::make_exception_ptr(configerr::ValidationError(std::move(fields)));
  } catch (...) {
    return e;
  }
}

Service::Service(Deps deps) : d_(std::move(deps)) {
  if (!d_.Log) d_.Log = DiscardLogger();
  if (!d_.Audit) d_.Audit = std::make_shared<audit::Writer>(d_.Clock);
  if (!d_.Outbox) d_.Outbox = std::make_shared<event::Outbox>(d_.Clock);
}

Instant Service::now() const { return d_.Clock->Now(); }

calendar::Date Service::today(const store::Establishment& est) const {
  auto zone = calendar::LoadZone(est.Timezone);
  return calendar::In(now(), zone ? *zone : calendar::RequireZone("UTC"));
}

store::EstablishmentScope Service::authorize(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment, std::string_view permission) const {
  try {
    return auth::Authorize(ctx, *d_.DB, p, establishment, permission);
  } catch (...) {
    if (errors::Is(std::current_exception(), store::ErrNotFound)) throw errEstablishmentNotFound;
    throw;
  }
}

void Service::checkAgreement(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                             const normalized& n) const {
  if (!n.AgreementID) return;
  bool ok = IsUUID(*n.AgreementID) &&
            Wrapped("customer", [&] { return store::CustomerAgreementExists(ctx, q, scope, *n.AgreementID); });
  if (!ok) throw configerr::Invalid("agreement_id", "Convenzione inesistente in questo stabilimento.");
}

void Service::checkDuplicates(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                              const normalized& n) const {
  if (!n.Email && !n.Phone) return;
  auto found = Wrapped("customer", [&] {
    return store::FindCustomerDuplicates(ctx, q, scope, n.Email.value_or(""), n.Phone.value_or(""), "");
  });
  if (n.Email)
    for (const auto& c : found)
      if (c.Email == n.Email) throw DuplicateError(c.ID, "email");
  if (n.Phone)
    for (const auto& c : found)
      if (c.Phone == n.Phone) throw DuplicateError(c.ID, "phone");
}

void Service::fillCategories(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                             std::vector<store::Customer*> customers) const {
  if (customers.empty()) return;
  std::vector<std::string> ids;
  for (auto* c : customers) ids.push_back(c->ID);
  auto by = Wrapped("customer: categories", [&] { return store::CustomerCategoryIDs(ctx, q, scope, ids); });
  for (auto* c : customers) {
    auto it = by.find(c->ID);
    c->CategoryIDs = it == by.end() ? std::vector<std::string>{} : it->second;
  }
}

bool Service::setCategories(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                            store::Customer& c, const std::optional<std::vector<std::string>>& ids) const {
  bool changed = false;
  if (ids) {
    std::vector<std::string> distinct;
    for (const auto& raw : *ids) {
      std::string id(TrimSpace(raw));
      if (id.empty()) continue;
      if (!IsUUID(id)) throw kUnknownCategory;
      if (std::ranges::find(distinct, id) == distinct.end()) distinct.push_back(std::move(id));
    }
    if (!distinct.empty()) {
      auto n = Wrapped("customer: categories", [&] { return store::CountCustomerCategories(ctx, q, scope, distinct); });
      if (n < static_cast<std::int64_t>(distinct.size())) throw kUnknownCategory;
    }
    changed = Wrapped("customer: categories",
                      [&] { return store::SetCustomerCategories(ctx, q, scope, c.ID, distinct, now()); });
  }
  fillCategories(ctx, q, scope, {&c});
  return changed;
}

void Service::record(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view ip,
                     const store::Customer& c, const store::EstablishmentScope& scope, std::string_view action,
                     const std::vector<std::string>& fields) const {
  Wrapped("customer", [&] {
    d_.Audit->Record(ctx, q,
                     audit::Entry{scope.ID(), auth::AuditActor(p, ip), std::string(action), "customer", c.ID,
                                  nlohmann::json{{"fields", fields}}});
    d_.Outbox->Write(ctx, q, action, scope.ID(), 1, event::CustomerChange{c.ID, c.Version});
  });
}

store::Customer Service::insert(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view ip,
                                const store::EstablishmentScope& scope, const normalized& n, Instant at,
                                std::string_view prefix) const {
  store::Customer c{.ID = store::NewID(), .EstablishmentID = scope.ID(), .Version = 1, .CreatedAt = at,
                    .UpdatedAt = at};
  apply(c, n);
  Wrapped(prefix, [&] { store::InsertCustomer(ctx, q, scope, c); });
  record(ctx, q, p, ip, c, scope, "customer.created", changedFields(store::Customer{}, c));
  return c;
}

void Service::lostRace(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       std::string_view id) const {
  auto stored = notFound([&] { return store::GetCustomer(ctx, q, scope, id); });
  throw configerr::VersionConflictError(stored.Version);
}

store::Page<store::Customer> Service::List(const Context& ctx, const auth::Principal* p,
                                           std::string_view establishment, const ListFilter& filter,
                                           std::string_view cursor, int limit) const {
  auto scope = authorize(ctx, p, establishment, "bookings.read");
  store::CustomerFilter f{SearchTerms(filter.Q), Fold(filter.Tag), filter.IncludeAnonymized,
                          std::string(TrimSpace(filter.CategoryID))};
  store::Page<store::Customer> page;
  try {
    page = store::ListCustomers(ctx, *d_.DB, scope, limit, f, cursor);
  } catch (...) {
    auto e = std::current_exception();
    if (errors::Is(e, store::ErrInvalidCursor)) throw;
    throw errors::Prefix("customer: list", e);
  }
  std::vector<store::Customer*> rows;
  for (auto& c : page.Items) rows.push_back(&c);
  fillCategories(ctx, *d_.DB, scope, rows);
  return page;
}

Detail Service::Get(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                    std::string_view id) const {
  auto scope = authorize(ctx, p, establishment, "bookings.read");
  Detail d;
  d.Customer = notFound([&] { return store::GetCustomer(ctx, *d_.DB, scope, id); });
  auto est = Wrapped("customer: get", [&] { return store::GetEstablishment(ctx, *d_.DB, scope); });
  fillCategories(ctx, *d_.DB, scope, {&d.Customer});
  d.Credits = Wrapped("customer: get", [&] { return store::ListCustomerCredits(ctx, *d_.DB, scope, d.Customer.ID); });
  d.CreditBalance = CreditBalance(ctx, *d_.DB, scope, d.Customer.ID, today(est));
  d.Stats = Wrapped("customer: get", [&] { return store::GetCustomerBookingStats(ctx, *d_.DB, scope, d.Customer.ID); });
  return d;
}

store::Customer Service::Create(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                std::string_view establishment, const Input& in, bool force) const {
  auto scope = authorize(ctx, p, establishment, "bookings.write");
  store::Customer c;
  store::RunInTx(ctx, *d_.DB, [&](store::Tx& tx) {
    auto est = Wrapped("customer: create", [&] { return store::GetEstablishment(ctx, tx, scope); });
    auto at = now();
    auto [n, err] = Validated(in, est, at);
    if (err) throw *err;
    checkAgreement(ctx, tx, scope, n);
    if (!force) checkDuplicates(ctx, tx, scope, n);
    c = insert(ctx, tx, p, ip, scope, n, at, "customer: create");
    setCategories(ctx, tx, scope, c, in.CategoryIDs);
  });
  return c;
}

store::Customer Service::Update(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                std::string_view establishment, std::string_view id,
                                std::optional<std::int64_t> expected, const Input& in) const {
  auto scope = authorize(ctx, p, establishment, "bookings.write");
  store::Customer result;
  store::RunInTx(ctx, *d_.DB, [&](store::Tx& tx) {
    auto stored = notFound([&] { return store::GetCustomer(ctx, tx, scope, id); });
    if (stored.AnonymizedAt) throw errCustomerAnonymized;
    configerr::CheckVersion(expected, stored.Version);
    auto est = Wrapped("customer: update", [&] { return store::GetEstablishment(ctx, tx, scope); });
    auto at = now();
    auto [n, err] = Validated(in, est, at);
    if (err) throw *err;
    checkAgreement(ctx, tx, scope, n);
    // Saving the form again keeps the date the consent was given.
    if (in.MarketingConsent && in.MarketingConsent->GivenAt == Instant{} && stored.MarketingConsent &&
        n.MarketingConsent->Source == stored.MarketingConsent->Source &&
        n.MarketingConsent->TextVersion == stored.MarketingConsent->TextVersion)
      n.MarketingConsent->GivenAt = stored.MarketingConsent->GivenAt;
    auto next = stored;
    apply(next, n);
    auto fields = changedFields(stored, next);
    fillCategories(ctx, tx, scope, {&stored});
    if (setCategories(ctx, tx, scope, next, in.CategoryIDs)) fields.emplace_back("category_ids");
    if (fields.empty()) {
      result = std::move(stored);
      return;
    }
    next.Version = stored.Version + 1;
    next.UpdatedAt = at;
    bool ok = Wrapped("customer: update", [&] { return store::UpdateCustomer(ctx, tx, scope, next, stored.Version); });
    if (!ok) lostRace(ctx, tx, scope, id);
    record(ctx, tx, p, ip, next, scope, "customer.updated", fields);
    result = std::move(next);
  });
  return result;
}

store::Customer Service::Resolve(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                 const store::EstablishmentScope& scope, std::string_view customer_id,
                                 const std::optional<Input>& in) const {
  if (!customer_id.empty() && in)
    throw configerr::Invalid("customer",
                             "Indica un cliente esistente oppure i dati di un nuovo cliente, non entrambi.");
  if (!customer_id.empty()) {
    auto c = notFound([&] { return store::GetCustomer(ctx, q, scope, customer_id); });
    if (c.AnonymizedAt) throw errCustomerAnonymized;
    return c;
  }
  if (!in) throw configerr::Invalid("customer_id", "Il cliente è obbligatorio.");
  if (!auth::Can(p, scope.ID(), scope.OrganizationID(), "bookings.write")) throw auth::ErrForbidden;
  try {
    auto est = Wrapped("customer: resolve", [&] { return store::GetEstablishment(ctx, q, scope); });
    auto at = now();
    auto [n, err] = Validated(*in, est, at);
    if (err) throw *err;
    checkAgreement(ctx, q, scope, n);
    auto c = insert(ctx, q, p, "", scope, n, at, "customer: resolve");
    setCategories(ctx, q, scope, c, in->CategoryIDs);
    return c;
  } catch (const configerr::ValidationError&) {
    std::rethrow_exception(prefixFields(std::current_exception(), "customer."));
  }
}

money::Cents Service::CreditBalance(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                    std::string_view customer_id, calendar::Date day) const {
  // Until the credit service is attached, the stored running balance.
  if (!ledger_) return Wrapped("customer", [&] { return store::GetCustomerCreditBalance(ctx, q, scope, customer_id); });
  return ledger_->CreditBalance(ctx, q, scope, customer_id, day);
}

void Service::GrantCredit(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          store::CustomerCredit row) const {
  if (!ledger_) throw configerr::ErrNotImplemented;
  ledger_->GrantCredit(ctx, q, scope, std::move(row));
}

}  // namespace velmora::customer
