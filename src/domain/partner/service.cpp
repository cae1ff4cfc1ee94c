/*
 * Manages an establishment's partners and customer categories, the payments received from
 * partners, and the checks that a customer meets a requirement. Writing methods open a
 * transaction, authorize inside it, validate, write the row and then add the audit entry through
 * the same transaction, so these stand or fall together. Partner and category changes also put an
 * event in the outbox, while payments and verifications are audited alone. Updates are guarded by
 * a row version, and payments and verifications look up a stored idempotency effect before they
 * insert. Reads authorize first and then enrich the rows with counts and, where permitted,
 * balances.
 */
#include "domain/partner/service.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "core/freetext.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "domain/auth/authorize.h"
#include "domain/configerr/configerr.h"
#include "domain/establishment/access.h"
#include "domain/event/records.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/ids.h"
#include "store/idempotency.h"
#include "store/pricing_rules.h"
#include "store/users.h"

namespace velmora::partner {

using nlohmann::json;

namespace {

// These limits count characters through RuneCount, not bytes.
constexpr std::size_t kCategoryNameMax = 200;
constexpr std::size_t kCategoryDescriptionMax = 2000;
constexpr std::size_t kRequirementMax = 200;

// The store's conflict on a category write is the taken code.
template <class F>
auto CategoryWrite(std::string_view prefix, F&& fn) -> decltype(fn()) {
  try {
    // Works for calls that return nothing as well as for those that return a value. A false from a
    // conditional update is no exception, so it passes through to the caller's own version check.
    return fn();
  } catch (...) {
    auto e = std::current_exception();
    if (errors::Is(e, store::ErrConflict)) throw ErrCategoryCodeTaken;
    throw errors::Prefix(prefix, e);
  }
}

// A full snapshot of the row for the audit diff, with the times written as RFC 3339 text. A new
// column has to be added here to show up in the audit trail.
json RowJSON(const store::CustomerCategory& c) {
  return json{{"ID", c.ID},
              {"EstablishmentID", c.EstablishmentID},
              {"Code", c.Code},
              {"Name", c.Name},
              {"Description", c.Description},
              {"Requirement", c.Requirement},
              {"RegisterCategory", c.RegisterCategory},
              {"Active", c.Active},
              {"Version", c.Version},
              {"CreatedAt", FormatRFC3339(c.CreatedAt)},
              {"UpdatedAt", FormatRFC3339(c.UpdatedAt)}};
}

std::string MaxChars(std::size_t n) { return fmt::format("Massimo {} caratteri.", n); }

// Copies the editable fields and leaves ID, establishment, version and times to the caller. It
// checks nothing, so validateCategory must have run on the input first.
void CopyInput(store::CustomerCategory& row, const CategoryInput& in) {
  row.Code = in.Code;
  row.Name = in.Name;
  row.Description = in.Description;
  row.Requirement = in.Requirement;
  row.RegisterCategory = in.RegisterCategory;
  row.Active = in.Active;
}

// Shared by the name and the five short text fields checked in the loop of validatePartner.
constexpr std::size_t kPartnerTextMax = 200;
constexpr std::size_t kPartnerNotesMax = 2000;

// Puts validated input into a row that is new or a copy of the stored one. ID, establishment,
// version and times are left to the caller, and the search text is rebuilt on each call so that it
// follows the names.
void applyPartner(store::Partner& row, const Input& in) {
  row.Name = in.Name;
  row.Kind = in.Kind;
  row.AccommodationType = in.AccommodationType;
  row.Municipality = in.Municipality;
  row.Address = in.Address;
  row.ContactName = in.ContactName;
  row.VATNumber = in.VATNumber;
  row.TaxCode = in.TaxCode;
  row.Notes = in.Notes;
  row.Active = in.Active;
  // An absent email or phone is stored as no value rather than as an empty string.
  row.Email = in.Email.empty() ? std::nullopt : std::optional(in.Email);
  row.Phone = in.Phone.empty() ? std::nullopt : std::optional(in.Phone);
  std::string search;
  // Joins the folded name, municipality and contact name with single spaces, skipping empty ones:
  // "hotel lago", "" and "anna" give "hotel lago anna". List folds its query with the same
  // function, so the two must stay in step or searches stop matching.
  for (const auto& part : {customer::Fold(in.Name), customer::Fold(in.Municipality), customer::Fold(in.ContactName)}) {
    if (part.empty()) continue;
    if (!search.empty()) search += ' ';
    search += part;
  }
  row.SearchText = std::move(search);
}

json FieldsDiff(const std::vector<std::string>& fields) { return json{{"fields", fields}}; }

}  // namespace

// Cleans the input in place, so the caller stores exactly what was checked. Errors are collected
// and thrown together at the end, with at most one per text field because each check is an else of
// the one before. On a throw the input is already partly rewritten.
void validatePartner(Input& in) {
  configerr::ValidationError errs;
  in.Name = std::string(TrimSpace(in.Name));
  if (in.Name.empty())
    errs.Add("name", "Campo obbligatorio.");
  else if (RuneCount(in.Name) > kPartnerTextMax)
    errs.Add("name", MaxChars(kPartnerTextMax));
  else if (HasControlChars(in.Name))
    errs.Add("name", kControlCharsMessage);
  if (std::ranges::find(kKinds, in.Kind) == std::end(kKinds)) errs.Add("kind", "Tipo di partner sconosciuto.");
  // A blank type is treated as absent and raises no error whatever the kind. A type that remains
  // is first checked against the kind, so a known type on another kind of partner is still
  // refused.
  if (in.AccommodationType) {
    std::string t(TrimSpace(*in.AccommodationType));
    if (t.empty()) {
      in.AccommodationType.reset();
    } else {
      in.AccommodationType = t;
      if (in.Kind != "struttura_ricettiva")
        errs.Add("accommodation_type", "Solo per le strutture ricettive.");
      else if (std::ranges::find(kAccommodationTypes, t) == std::end(kAccommodationTypes))
        errs.Add("accommodation_type", "Tipo di struttura sconosciuto.");
    }
  }
  // The pairs hold pointers into the input, so the trimmed text is written back to the field
  // itself. All five may be empty.
  for (auto [field, value] : {std::pair{"municipality", &in.Municipality}, std::pair{"address", &in.Address},
                              std::pair{"contact_name", &in.ContactName}, std::pair{"vat_number", &in.VATNumber},
                              std::pair{"tax_code", &in.TaxCode}}) {
    *value = std::string(TrimSpace(*value));
    if (RuneCount(*value) > kPartnerTextMax)
      errs.Add(field, MaxChars(kPartnerTextMax));
    else if (HasControlChars(*value))
      errs.Add(field, kControlCharsMessage);
  }
  in.Notes = std::string(TrimSpace(in.Notes));
  if (RuneCount(in.Notes) > kPartnerNotesMax)
    errs.Add("notes", MaxChars(kPartnerNotesMax));
  else if (HasControlChars(in.Notes, true))
    errs.Add("notes", kControlCharsMessage);
  // Normalized before it is checked, so validation and storage see the same text. An empty address
  // is allowed.
  in.Email = customer::NormalizeEmail(in.Email);
  if (!in.Email.empty() && !customer::ValidEmail(in.Email)) errs.Add("email", "Indirizzo email non valido.");
  if (TrimSpace(in.Phone).empty()) {
    in.Phone.clear();
  } else {
    // The returned text replaces the input before ok is looked at; when ok is false, the error
    // added here makes the call throw at the end.
    auto [phone, ok] = customer::NormalizePhone(in.Phone);
    in.Phone = phone;
    if (!ok) errs.Add("phone", "Numero di telefono non valido.");
  }
  errs.ThrowIfAny();
}

// Names the editable fields that differ, in a fixed order. Update relies on the list to decide
// whether to write at all, so an editable field missing here would be lost when it is the sole
// change. Search text, version and times are left out because they follow from the other fields or
// from the write.
std::vector<std::string> changedPartnerFields(const store::Partner& a, const store::Partner& b) {
  std::vector<std::string> out;
  auto cmp = [&](const char* name, const auto& x, const auto& y) {
    if (x != y) out.emplace_back(name);
  };
  cmp("name", a.Name, b.Name);
  cmp("kind", a.Kind, b.Kind);
  // No value and an empty string count as equal, so moving between them is not reported as a
  // change.
  cmp("accommodation_type", a.AccommodationType.value_or(""), b.AccommodationType.value_or(""));
  cmp("municipality", a.Municipality, b.Municipality);
  cmp("address", a.Address, b.Address);
  cmp("contact_name", a.ContactName, b.ContactName);
  cmp("email", a.Email.value_or(""), b.Email.value_or(""));
  cmp("phone", a.Phone.value_or(""), b.Phone.value_or(""));
  cmp("vat_number", a.VATNumber, b.VATNumber);
  cmp("tax_code", a.TaxCode, b.TaxCode);
  cmp("notes", a.Notes, b.Notes);
  cmp("active", a.Active, b.Active);
  return out;
}

// Cleans the category in place and throws the collected errors together, as validatePartner does
// for partners. Both callers run it before CopyInput.
void validateCategory(CategoryInput& in) {
  // One letter or digit followed by up to 39 more characters gives the 40 that the message names.
  // The pattern is static, so it is compiled once.
  static const RE2 code_pattern("^[a-z0-9][a-z0-9_-]{0,39}$");
  configerr::ValidationError errs;
  // Lower-cased and trimmed before matching, so " VIP-1 " is accepted and stored as "vip-1".
  in.Code = ToLowerASCII(TrimSpace(in.Code));
  if (!RE2::FullMatch(in.Code, code_pattern))
    errs.Add("code", "Da 1 a 40 caratteri tra lettere minuscole, cifre, trattino e trattino basso.");
  in.Name = std::string(TrimSpace(in.Name));
  if (in.Name.empty())
    errs.Add("name", "Campo obbligatorio.");
  else if (RuneCount(in.Name) > kCategoryNameMax)
    errs.Add("name", MaxChars(kCategoryNameMax));
  else if (HasControlChars(in.Name))
    errs.Add("name", kControlCharsMessage);
  in.Description = std::string(TrimSpace(in.Description));
  in.Requirement = std::string(TrimSpace(in.Requirement));
  if (RuneCount(in.Description) > kCategoryDescriptionMax)
    errs.Add("description", MaxChars(kCategoryDescriptionMax));
  else if (HasControlChars(in.Description, true))
    errs.Add("description", kControlCharsMessage);
  if (RuneCount(in.Requirement) > kRequirementMax)
    errs.Add("requirement", MaxChars(kRequirementMax));
  else if (HasControlChars(in.Requirement, true))
    errs.Add("requirement", kControlCharsMessage);
  // The default is set before the lookup, so leaving the category out is not an error while an
  // unknown one is.
  if (in.RegisterCategory.empty()) in.RegisterCategory = "other";
  if (std::ranges::find(kRegisterCategories, in.RegisterCategory) == std::end(kRegisterCategories))
    errs.Add("register_category", "Categoria del registro sconosciuta.");
  errs.ThrowIfAny();
}

// Fills in a discarding logger and the standard audit writer and outbox when the caller gives
// none. The two writers are built on the Clock passed in. DB and Clock have no fallback here and
// are dereferenced later, so the caller must supply them.
Service::Service(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.Log) deps_.Log = DiscardLogger();
  if (!deps_.Audit) deps_.Audit = std::make_shared<audit::Writer>(deps_.Clock);
  if (!deps_.Outbox) deps_.Outbox = std::make_shared<event::Outbox>(deps_.Clock);
}

// Runs on the given querier, which lets writing methods check the permission inside their own
// transaction. A missing principal is refused before any lookup, and that error goes out without
// the prefix. The returned scope is what the store calls are then limited by.
store::EstablishmentScope Service::authorize(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                             std::string_view establishment, std::string_view permission) const {
  if (p == nullptr) throw auth::ErrUnauthenticated;
  return errors::Prefixed("partner", [&] { return auth::Authorize(ctx, q, p, establishment, permission); });
}

// Writes the audit entry and then the outbox event, both through q. Inside a transaction they
// therefore commit or roll back with the change they describe. It is used where partners or
// categories change; payments and verifications call audit directly and raise no event.
void Service::record(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view ip,
                     const store::EstablishmentScope& scope, std::string_view entity, std::string_view change,
                     const std::string& id, json diff) const {
  audit(ctx, q, p, ip, scope, entity, change, id, std::move(diff));
  errors::Prefixed("partner", [&] {
    event::ConfigChange data;
    data.Entity = std::string(entity);
    data.EntityID = id;
    data.Change = std::string(change);
    deps_.Outbox->Write(ctx, q, establishment::EventPricingChanged, scope.ID(), 1, data);
  });
}

// The action is the entity and the change joined by a dot, so "partner" and "created" become
// "partner.created".
void Service::audit(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view ip,
                    const store::EstablishmentScope& scope, std::string_view entity, std::string_view change,
                    const std::string& id, json diff) const {
  errors::Prefixed("partner", [&] {
    deps_.Audit->Record(ctx, q,
                        audit::Entry{scope.ID(), auth::AuditActor(p, ip), fmt::format("{}.{}", entity, change),
                                     std::string(entity), id, std::move(diff)});
  });
}

// Turns rows into views, keeping their order. Counts and balances are fetched for all IDs at once
// instead of per row, so a long page needs no more store calls than a single partner.
std::vector<View> Service::views(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                 const store::EstablishmentScope& scope, std::vector<store::Partner> rows) const {
  std::vector<View> out;
  // Avoids asking the store for counts over an empty list of IDs.
  if (rows.empty()) return out;
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.ID);
  auto counts = errors::Prefixed("partner", [&] { return store::CountBy(ctx, q, scope, store::CountKey::AgreementsByPartner, ids); });
  // Stays unset when the caller lacks reports.read, which keeps "not permitted" apart from
  // "nothing owed".
  std::optional<std::map<std::string, store::PartnerBalance>> balances;
  if (auth::Can(p, scope.ID(), scope.OrganizationID(), "reports.read"))
    balances = errors::Prefixed("partner", [&] { return store::PartnerBalances(ctx, q, scope, ids); });
  for (auto& r : rows) {
    View v;
    auto c = counts.find(r.ID);
    v.AgreementCount = c == counts.end() ? 0 : c->second;
    if (balances) {
      // A partner with no balance entry owes 0. Otherwise the balance is charged less paid: 5000
      // charged and 2000 paid give 3000.
      auto b = balances->find(r.ID);
      v.Balance = b == balances->end() ? 0 : b->second.Charged - b->second.Paid;
    }
    // The row is moved last, because the lookups above still need its ID.
    v.Partner = std::move(r);
    out.push_back(std::move(v));
  }
  return out;
}

store::Page<View> Service::List(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                std::string_view cursor, int limit, const Filter& filter) const {
  auto scope = authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  store::PartnerFilter f{{}, filter.Kind, filter.Active};
  auto folded = customer::Fold(filter.Q);
  // Splits the folded query at spaces. For "hotel lago" the first pass takes "hotel" and sets
  // start to 6, the second finds no space, takes "lago" and sets start to 11, past the length of
  // 10, which ends the loop. An empty query adds no terms.
  for (std::size_t start = 0; start < folded.size();) {
    auto end = folded.find(' ', start);
    if (end == std::string::npos) end = folded.size();
    f.Terms.push_back(folded.substr(start, end - start));
    start = end + 1;
  }
  auto page =
      errors::Prefixed("partner: list", [&] { return store::ListPartners(ctx, *deps_.DB, scope, limit, f, cursor); });
  store::Page<View> out;
  // The items and the cursor are moved out of the page separately; the cursor passes through
  // unchanged.
  out.Items = views(ctx, *deps_.DB, p, scope, std::move(page.Items));
  out.NextCursor = std::move(page.NextCursor);
  return out;
}

View Service::Get(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                  std::string_view id) const {
  auto scope = authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  auto row = store::NotFoundAs(ErrNotFound, "partner", [&] { return store::GetPartner(ctx, *deps_.DB, scope, id); });
  // One row in gives one view out, so front() has an element to return.
  return views(ctx, *deps_.DB, p, scope, {std::move(row)}).front();
}

View Service::Create(const Context& ctx, const auth::Principal* p, std::string_view ip,
                     std::string_view establishment, Input in) const {
  View view;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    // The permission is checked before the input, so a caller without it gets that refusal and no
    // field errors.
    auto scope = authorize(ctx, tx, p, establishment, "establishment.configure");
    validatePartner(in);
    auto at = deps_.Clock->Now();
    store::Partner row{.ID = store::NewID(), .EstablishmentID = scope.ID(), .Version = 1, .CreatedAt = at,
                       .UpdatedAt = at};
    applyPartner(row, in);
    errors::Prefixed("partner: create", [&] { store::InsertPartner(ctx, tx, scope, row); });
    // Comparing with a blank, inactive partner makes the diff list the fields that were filled in.
    // "active" appears there when the partner was created active.
    record(ctx, tx, p, ip, scope, "partner", "created", row.ID,
           FieldsDiff(changedPartnerFields(store::Partner{.Active = false}, row)));
    store::RecordCreatedResource(ctx, tx, store::effect::kPartners, row.ID);
    // Moved last, since the audit entry and the created-resource record still need the ID. The
    // count and balance keep their defaults, because nothing can refer to a partner created in
    // this transaction.
    view.Partner = std::move(row);
  });
  return view;
}

// Guards against lost changes twice: the version the caller expects is compared with the row just
// read, and the write itself is conditional on that row's version.
View Service::Update(const Context& ctx, const auth::Principal* p, std::string_view ip,
                     std::string_view establishment, std::string_view id, std::optional<std::int64_t> expected,
                     Input in) const {
  View view;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto scope = authorize(ctx, tx, p, establishment, "establishment.configure");
    auto stored = store::NotFoundAs(ErrNotFound, "partner", [&] { return store::GetPartner(ctx, tx, scope, id); });
    // Comes before validation, so a caller working from an old copy learns of the conflict first.
    configerr::CheckVersion(expected, stored.Version);
    validatePartner(in);
    auto next = stored;
    applyPartner(next, in);
    auto fields = changedPartnerFields(stored, next);
    // An update that changes nothing returns the stored row as it is, without a new version, an
    // audit entry or an event.
    if (fields.empty()) {
      view = views(ctx, tx, p, scope, {stored}).front();
      return;
    }
    next.Version = stored.Version + 1;
    next.UpdatedAt = deps_.Clock->Now();
    bool ok = errors::Prefixed("partner: update", [&] { return store::UpdatePartnerIfVersion(ctx, tx, scope, next, stored.Version); });
    if (!ok) {
      // The write matched no row, so another writer came between the read and the write. Reading
      // again gives the version to report, or a not-found error if the partner has been deleted
      // meanwhile.
      auto again = store::NotFoundAs(ErrNotFound, "partner", [&] { return store::GetPartner(ctx, tx, scope, id); });
      throw configerr::VersionConflictError(again.Version);
    }
    view = views(ctx, tx, p, scope, {next}).front();
    record(ctx, tx, p, ip, scope, "partner", "updated", next.ID, FieldsDiff(fields));
  });
  return view;
}

void Service::Delete(const Context& ctx, const auth::Principal* p, std::string_view ip,
                     std::string_view establishment, std::string_view id,
                     std::optional<std::int64_t> expected) const {
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto scope = authorize(ctx, tx, p, establishment, "establishment.configure");
    auto stored = store::NotFoundAs(ErrNotFound, "partner", [&] { return store::GetPartner(ctx, tx, scope, id); });
    configerr::CheckVersion(expected, stored.Version);
    // Checked ahead of the delete so that the caller gets a specific in-use error and the row
    // stays.
    if (errors::Prefixed("partner: delete", [&] { return store::PartnerInUse(ctx, tx, scope, stored.ID); }))
      throw ErrInUse;
    // A row that disappeared after it was read is reported as not found, the same answer as for an
    // unknown ID.
    store::NotFoundAs(ErrNotFound, "partner", [&] { store::DeletePartner(ctx, tx, scope, stored.ID); });
    // The name is kept in the diff because the row can no longer be looked up by its ID.
    record(ctx, tx, p, ip, scope, "partner", "deleted", stored.ID, json{{"name", stored.Name}});
  });
}

// The counterpart of views for categories: member counts are fetched in one call for all IDs, and
// a category missing from the result counts 0.
std::vector<CategoryView> Service::categoryViews(const Context& ctx, store::Querier& q,
                                                 const store::EstablishmentScope& scope,
                                                 std::vector<store::CustomerCategory> rows) const {
  std::vector<CategoryView> out;
  if (rows.empty()) return out;
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.ID);
  auto counts = errors::Prefixed("partner", [&] { return store::CountBy(ctx, q, scope, store::CountKey::MembersByCategory, ids); });
  for (auto& r : rows) {
    // Looked up before the row is moved into the view, because the key is the row's own ID.
    auto it = counts.find(r.ID);
    out.push_back({std::move(r), it == counts.end() ? 0 : it->second});
  }
  return out;
}

std::vector<CategoryView> Service::ListCategories(const Context& ctx, const auth::Principal* p,
                                                  std::string_view establishment, std::optional<bool> active) const {
  auto scope = authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  auto rows = errors::Prefixed("partner", [&] { return store::ListCustomerCategories(ctx, *deps_.DB, scope, active); });
  return categoryViews(ctx, *deps_.DB, scope, std::move(rows));
}

CategoryView Service::GetCategory(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                  std::string_view id) const {
  auto scope = authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  auto row =
      store::NotFoundAs(ErrNotFound, "partner", [&] { return store::GetCustomerCategory(ctx, *deps_.DB, scope, id); });
  return categoryViews(ctx, *deps_.DB, scope, {std::move(row)}).front();
}

// Differs from Create for partners in two ways: a taken code is turned into its own error, and the
// audit diff holds the whole row instead of field names.
CategoryView Service::CreateCategory(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                     std::string_view establishment, CategoryInput in) const {
  CategoryView view;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto scope = authorize(ctx, tx, p, establishment, "establishment.configure");
    validateCategory(in);
    auto at = deps_.Clock->Now();
    store::CustomerCategory row{.ID = store::NewID(), .EstablishmentID = scope.ID(), .Version = 1, .CreatedAt = at,
                                .UpdatedAt = at};
    CopyInput(row, in);
    CategoryWrite("partner: create category", [&] { store::InsertCustomerCategory(ctx, tx, scope, row); });
    record(ctx, tx, p, ip, scope, "customer_category", "created", row.ID, RowJSON(row));
    store::RecordCreatedResource(ctx, tx, store::effect::kCustomerCategories, row.ID);
    // The member count is set to 0 without a query, as the category has only just been made.
    view = {std::move(row), 0};
  });
  return view;
}

// Unlike the partner update, this one writes even when the input equals the stored row, so each
// successful call raises the version and leaves an audit entry and an event.
CategoryView Service::UpdateCategory(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                     std::string_view establishment, std::string_view id,
                                     std::optional<std::int64_t> expected, CategoryInput in) const {
  CategoryView view;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto scope = authorize(ctx, tx, p, establishment, "establishment.configure");
    auto stored =
        store::NotFoundAs(ErrNotFound, "partner", [&] { return store::GetCustomerCategory(ctx, tx, scope, id); });
    configerr::CheckVersion(expected, stored.Version);
    validateCategory(in);
    auto next = stored;
    CopyInput(next, in);
    next.Version = stored.Version + 1;
    next.UpdatedAt = deps_.Clock->Now();
    // Two failures are kept apart here: a store conflict throws as a taken code, while false means
    // that the version no longer matches.
    bool ok = CategoryWrite("partner: update category",
                            [&] { return store::UpdateCustomerCategoryIfVersion(ctx, tx, scope, next, stored.Version); });
    if (!ok) {
      auto again =
          store::NotFoundAs(ErrNotFound, "partner", [&] { return store::GetCustomerCategory(ctx, tx, scope, id); });
      throw configerr::VersionConflictError(again.Version);
    }
    // Uses a copy of next, which the audit entry below still needs.
    view = categoryViews(ctx, tx, scope, {next}).front();
    record(ctx, tx, p, ip, scope, "customer_category", "updated", next.ID,
           json{{"before", RowJSON(stored)}, {"after", RowJSON(next)}});
  });
  return view;
}

void Service::DeleteCategory(const Context& ctx, const auth::Principal* p, std::string_view ip,
                             std::string_view establishment, std::string_view id,
                             std::optional<std::int64_t> expected) const {
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto scope = authorize(ctx, tx, p, establishment, "establishment.configure");
    auto stored =
        store::NotFoundAs(ErrNotFound, "partner", [&] { return store::GetCustomerCategory(ctx, tx, scope, id); });
    configerr::CheckVersion(expected, stored.Version);
    // A category in use is refused before anything is deleted, so its members keep a valid
    // reference.
    if (errors::Prefixed("partner: delete category", [&] { return store::CustomerCategoryInUse(ctx, tx, scope, stored.ID); }))
      throw ErrCategoryInUse;
    store::NotFoundAs(ErrNotFound, "partner", [&] { store::DeleteCustomerCategory(ctx, tx, scope, stored.ID); });
    // The full row goes into the audit entry, since this is the last point at which its contents
    // are at hand.
    record(ctx, tx, p, ip, scope, "customer_category", "deleted", stored.ID, RowJSON(stored));
  });
}

}  // namespace velmora::partner

namespace velmora::partner {

namespace {

// Amounts are in cents, so the highest accepted payment is 1,000,000.00, the limit itself
// included.
constexpr money::Cents kPaymentMax = 100'000'000;
constexpr std::size_t kPaymentReferenceMax = 200;
constexpr std::size_t kPaymentNoteMax = 2000;
constexpr std::size_t kVoidReasonMax = 200;
constexpr std::size_t kVerificationNoteMax = 200;

// The recording user when the caller is a user whose row still exists; nobody otherwise.
std::optional<std::string> Attributed(const Context& ctx, store::Querier& q, const auth::Principal* p) {
  if (p == nullptr || p->Kind != auth::KindUser || p->UserID.empty()) return std::nullopt;
  return store::ExistingUser(ctx, q, p->UserID);
}

// The canonical lower-case form of the text forms a UUID parser reads: 36 characters, 32 hex
// digits, either in braces, or after "urn:uuid:". Stored ids are compared as text on SQLite.
std::optional<std::string> CanonicalUUID(std::string_view s) {
  // Removes one wrapper, the prefix or the braces but not both. The prefix is compared in lower
  // case, so "URN:UUID:" is accepted as well.
  if (s.size() > 9 && ToLowerASCII(s.substr(0, 9)) == "urn:uuid:") s.remove_prefix(9);
  else if (s.size() > 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
  std::string hex;
  // Both accepted lengths are reduced to bare digits here: the dashed form loses its dashes and a
  // form of 32 characters is taken as it is. Anything else has no canonical form.
  if (IsUUID(s)) {
    for (char c : s)
      if (c != '-') hex += c;
  } else if (s.size() == 32) {
    hex = s;
  } else {
    return std::nullopt;
  }
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  // Checks each digit, which matters for the 32-character form because only its length has been
  // tested so far. Dashes go in before digits 8, 12, 16 and 20, which gives groups of 8, 4, 4, 4
  // and 12.
  for (std::size_t i = 0; i < hex.size(); ++i) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(hex[i])));
    if (kHex.find(c) == std::string_view::npos) return std::nullopt;
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += c;
  }
  return out;
}

// The audit diff of a new payment; its reference and note are left out.
json PaymentDiff(const store::PartnerPayment& row) {
  return json{{"partner_id", row.PartnerID},
              {"amount", row.Amount},
              {"received_on", row.ReceivedOn.String()},
              {"method", row.Method}};
}

// Keeps the key in the audit diff with a null when there is no ID, so the diff has the same shape
// either way.
json IDOrNull(const std::optional<std::string>& id) { return id ? json(*id) : json(nullptr); }

}  // namespace

// Trims the reference and note in place and throws the collected errors together. Amounts from 1
// cent up to the limit pass, both ends included; reference and note may be empty.
void validatePayment(PaymentInput& in) {
  configerr::ValidationError errs;
  if (in.Amount < 1 || in.Amount > kPaymentMax) errs.Add("amount", "Importo maggiore di zero (in centesimi).");
  if (in.ReceivedOn.IsZero()) errs.Add("received_on", "Campo obbligatorio.");
  if (std::ranges::find(kPaymentMethods, in.Method) == std::end(kPaymentMethods))
    errs.Add("method", "Metodo sconosciuto.");
  in.Reference = std::string(TrimSpace(in.Reference));
  in.Note = std::string(TrimSpace(in.Note));
  if (RuneCount(in.Reference) > kPaymentReferenceMax) errs.Add("reference", MaxChars(kPaymentReferenceMax));
  if (RuneCount(in.Note) > kPaymentNoteMax) errs.Add("note", MaxChars(kPaymentNoteMax));
  errs.ThrowIfAny();
}

store::Page<store::PartnerPayment> Service::ListPayments(const Context& ctx, const auth::Principal* p,
                                                         std::string_view establishment, std::string_view partner_id,
                                                         std::string_view cursor, int limit) const {
  auto scope = authorize(ctx, *deps_.DB, p, establishment, "reports.read");
  // The row itself is not used. Reading it makes an unknown partner a not-found error instead of
  // an empty page.
  store::NotFoundAs(ErrNotFound, "partner", [&] { return store::GetPartner(ctx, *deps_.DB, scope, partner_id); });
  return errors::Prefixed("partner",
                          [&] { return store::ListPartnerPayments(ctx, *deps_.DB, scope, limit, partner_id, cursor); });
}

store::PartnerPayment Service::RecordPayment(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                             std::string_view establishment, std::string_view partner_id,
                                             PaymentInput in) const {
  store::PartnerPayment row;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto scope = authorize(ctx, tx, p, establishment, "cash.operate");
    // Looked up before the partner and the input are checked, so a repeated request returns the
    // payment already stored and does not record the money twice. The payment is read under this
    // request's partner ID, so it must belong to that partner.
    if (auto id = store::StoredIdempotentEffect(ctx, store::effect::kPartnerPayment)) {
      row = store::NotFoundAs(ErrNotFound, "partner", [&] { return store::GetPartnerPayment(ctx, tx, scope, partner_id, *id); });
      return;
    }
    auto partner =
        store::NotFoundAs(ErrNotFound, "partner", [&] { return store::GetPartner(ctx, tx, scope, partner_id); });
    validatePayment(in);
    auto at = deps_.Clock->Now();
    row = store::PartnerPayment{.ID = store::NewID(),
                                .EstablishmentID = scope.ID(),
                                .PartnerID = partner.ID,
                                .Amount = in.Amount,
                                .ReceivedOn = in.ReceivedOn,
                                .Method = in.Method,
                                .Reference = in.Reference,
                                .Note = in.Note,
                                .RecordedByUserID = Attributed(ctx, tx, p),
                                .CreatedAt = at,
                                .UpdatedAt = at};
    errors::Prefixed("partner: record payment", [&] { store::InsertPartnerPayment(ctx, tx, scope, row); });
    // Calls audit rather than record, so a payment raises no pricing event.
    audit(ctx, tx, p, ip, scope, "partner_payment", "created", row.ID, PaymentDiff(row));
    // Stored in the same transaction as the payment; if either fails, a retry starts afresh.
    store::RecordIdempotentEffect(ctx, tx, store::effect::kPartnerPayment, row.ID);
  });
  return row;
}

// Marks a payment as void instead of deleting it, so the row stays readable with its reason. A
// second void is refused rather than repeated silently.
store::PartnerPayment Service::VoidPayment(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                           std::string_view establishment, std::string_view partner_id,
                                           std::string_view payment_id, std::string_view reason) const {
  store::PartnerPayment result;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto scope = authorize(ctx, tx, p, establishment, "cash.operate");
    // The trimmed copy is what gets measured, stored and audited, so a reason of whitespace is
    // refused as empty.
    std::string why(TrimSpace(reason));
    if (why.empty() || RuneCount(why) > kVoidReasonMax)
      throw configerr::Invalid("reason", fmt::format("Motivo obbligatorio (massimo {} caratteri).", kVoidReasonMax));
    auto stored = store::NotFoundAs(ErrNotFound, "partner",
                                    [&] { return store::GetPartnerPayment(ctx, tx, scope, partner_id, payment_id); });
    // Catches the ordinary repeat. The test of the update's result below covers a void by someone
    // else after this read.
    if (stored.VoidedAt) throw ErrPaymentAlreadyVoided;
    auto by = Attributed(ctx, tx, p);
    bool voided = errors::Prefixed("partner: void payment", [&] {
      return store::VoidPartnerPayment(ctx, tx, scope, stored.ID, why, by, deps_.Clock->Now());
    });
    if (!voided) throw ErrPaymentAlreadyVoided;
    // Read back so that the caller sees the void details as they were stored, not the row from
    // before the change.
    result = store::NotFoundAs(ErrNotFound, "partner",
                               [&] { return store::GetPartnerPayment(ctx, tx, scope, partner_id, stored.ID); });
    audit(ctx, tx, p, ip, scope, "partner_payment", "voided", stored.ID,
          json{{"partner_id", stored.PartnerID}, {"amount", stored.Amount}, {"reason", why}});
  });
  return result;
}

// Does not look the partner up first, in contrast to ListPayments.
std::vector<store::PartnerPayment> Service::PaymentsBetween(const Context& ctx, const auth::Principal* p,
                                                            std::string_view establishment,
                                                            std::string_view partner_id, calendar::Date first,
                                                            calendar::Date last) const {
  auto scope = authorize(ctx, *deps_.DB, p, establishment, "reports.read");
  return errors::Prefixed("partner", [&] {
    return store::PartnerPaymentsBetween(ctx, *deps_.DB, scope, {std::string(partner_id)}, first, last);
  });
}

// Works in two stages: the note and IDs are cleaned in place and their errors thrown together,
// then the named records are read and their requirement texts joined. Callers must copy the IDs
// and the note from the input after this call, not before.
std::string ResolveRequirement(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                               VerifyInput& in) {
  configerr::ValidationError errs;
  in.Note = std::string(TrimSpace(in.Note));
  if (RuneCount(in.Note) > kVerificationNoteMax) errs.Add("note", MaxChars(kVerificationNoteMax));
  // Blank IDs become absent here, before the test below that at least one was given; otherwise a
  // blank would count as an answer.
  for (auto* id : {&in.AgreementID, &in.CustomerCategoryID}) {
    if (!*id) continue;
    std::string t(TrimSpace(**id));
    if (t.empty()) id->reset();
    else *id = std::move(t);
  }
  if (!in.AgreementID && !in.CustomerCategoryID)
    errs.Add("agreement_id", "Indica la convenzione o la categoria del requisito.");
  for (auto [field, id] : {std::pair{"agreement_id", &in.AgreementID},
                           std::pair{"customer_category_id", &in.CustomerCategoryID}}) {
    if (!*id) continue;
    // Rewrites the ID in the form that stored IDs have, so an upper-case or braced ID still finds
    // its record.
    if (auto canonical = CanonicalUUID(**id)) *id = std::move(*canonical);
    else errs.Add(field, "Identificativo non valido.");
  }
  errs.ThrowIfAny();

  std::vector<std::string> parts;
  // Reports a missing record as an error on the input field that named it. The first one missing
  // throws at once, so an unknown agreement is reported before the category is looked up.
  auto missing = [&](std::string_view field, std::string_view message, auto&& read) {
    return store::NotFoundAs(configerr::Invalid(std::string(field), std::string(message)), "partner", read);
  };
  if (in.AgreementID) {
    auto a = missing("agreement_id", "Convenzione inesistente.",
                     [&] { return store::GetAgreement(ctx, q, scope, *in.AgreementID); });
    if (!a.Requirement.empty()) parts.push_back(a.Requirement);
  }
  if (in.CustomerCategoryID) {
    auto c = missing("customer_category_id", "Categoria inesistente.",
                     [&] { return store::GetCustomerCategory(ctx, q, scope, *in.CustomerCategoryID); });
    if (!c.Requirement.empty()) parts.push_back(c.Requirement);
  }
  // Puts a middle dot between two requirements, giving "A · B". Records without a requirement text
  // are skipped, so one text stands alone and none gives an empty label.
  std::string label;
  for (const auto& part : parts) {
    if (!label.empty()) label += " \u00b7 ";
    label += part;
  }
  return label;
}

// Collects the users behind the given checks so that their names can be shown. Checks without a
// recorded user are skipped, and a user who made several appears several times in the list. With
// no users at all the store is not asked.
std::map<std::string, std::string> Service::verifierNames(const Context& ctx, store::Querier& q,
                                                          const std::vector<store::RequirementVerification>& rows) const {
  std::vector<std::string> ids;
  for (const auto& r : rows)
    if (r.VerifiedByUserID) ids.push_back(*r.VerifiedByUserID);
  if (ids.empty()) return {};
  return errors::Prefixed("partner", [&] { return store::UserNames(ctx, q, ids); });
}

Verifications Service::ListCustomerVerifications(const Context& ctx, const auth::Principal* p,
                                                 std::string_view establishment,
                                                 std::string_view customer_id) const {
  auto scope = authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  // Read for its failure alone, so that an unknown customer gives not found rather than an empty
  // list.
  store::NotFoundAs(ErrNotFound, "partner", [&] { return store::GetCustomer(ctx, *deps_.DB, scope, customer_id); });
  Verifications out;
  out.Items = errors::Prefixed(
      "partner", [&] { return store::CustomerRequirementVerifications(ctx, *deps_.DB, scope, customer_id); });
  out.UserNames = verifierNames(ctx, *deps_.DB, out.Items);
  return out;
}

Verified Service::VerifyCustomer(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                 std::string_view establishment, std::string_view customer_id,
                                 VerifyInput in) const {
  Verified out;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto scope = authorize(ctx, tx, p, establishment, "bookings.write");
    auto c = store::NotFoundAs(ErrNotFound, "partner", [&] { return store::GetCustomer(ctx, tx, scope, customer_id); });
    // A check recorded by an earlier run of the request whose answer was lost, before the checks
    // of the customer's state.
    if (auto made = store::StoredIdempotentEffect(ctx, store::effect::kRequirementVerification)) {
      // Finds the earlier check among this customer's own, so a repeat naming another customer
      // does not return it.
      for (auto& v : store::CustomerRequirementVerifications(ctx, tx, scope, c.ID)) {
        if (v.ID != *made) continue;
        // The names are fetched from a copy of the row before it is moved into the result.
        out.UserNames = verifierNames(ctx, tx, {v});
        out.Verification = std::move(v);
        return;
      }
      // Reached when the effect is recorded but its check is not among this customer's. Going on
      // from here would store a second check for the same request.
      store::ThrowEffectNotReadable(store::effect::kRequirementVerification, *made);
    }
    if (c.AnonymizedAt) throw configerr::Invalid("customer_id", "Cliente anonimizzato.");
    // Has to run before the row is built, because it rewrites the IDs and the note that the row
    // copies. The label is stored as text, so later edits to the agreement or category do not
    // alter what was verified.
    auto label = ResolveRequirement(ctx, tx, scope, in);
    store::RequirementVerification row{.ID = store::NewID(),
                                       .EstablishmentID = scope.ID(),
                                       .Subject = "customer",
                                       .CustomerID = c.ID,
                                       .AgreementID = in.AgreementID,
                                       .CustomerCategoryID = in.CustomerCategoryID,
                                       .Requirement = std::move(label),
                                       .Note = in.Note,
                                       .VerifiedByUserID = Attributed(ctx, tx, p),
                                       .VerifiedAt = deps_.Clock->Now()};
    errors::Prefixed("partner: verify", [&] { store::InsertRequirementVerification(ctx, tx, scope, row); });
    // Needs the row's user ID, as the audit entry and the effect need its other fields, so the
    // move into the result comes last.
    out.UserNames = verifierNames(ctx, tx, {row});
    audit(ctx, tx, p, ip, scope, "requirement_verification", "created", row.ID,
          json{{"subject", "customer"},
               {"customer_id", row.CustomerID.value_or("")},
               {"agreement_id", IDOrNull(row.AgreementID)},
               {"customer_category_id", IDOrNull(row.CustomerCategoryID)}});
    store::RecordIdempotentEffect(ctx, tx, store::effect::kRequirementVerification, row.ID);
    out.Verification = std::move(row);
  });
  return out;
}

}  // namespace velmora::partner
