/*
 * Finds, creates, changes, exports and anonymizes the customers of one establishment, and supplies
 * the customer for a booking. The public calls that receive an establishment id first turn it into
 * a scope through authorize; the others are handed a scope by their caller. Input is validated
 * into a normalized value, which is copied onto the row, while category ids are cleaned and stored
 * apart from it. An existing row is written against the version it was read at, and a mismatch
 * ends in a conflict. Audit rows and outbox events use the same querier as the change they
 * describe, so they commit or roll back with it.
 */
#include "domain/customer/service.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "calendar/zone.h"
#include "core/text.h"
#include "core/uuid.h"
#include "crypto/hash.h"
#include "domain/auth/authorize.h"
#include "domain/event/records.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/establishments.h"
#include "store/found.h"
#include "store/ids.h"
#include "store/idempotency.h"
#include "store/partners.h"

namespace velmora::customer {

namespace {

// The error comes back as a value, not as an exception, so a caller has to throw it before using
// the normalized half. The establishment supplies the default locale.
std::pair<normalized, std::optional<configerr::ValidationError>> Validated(const Input& in,
                                                                           const store::Establishment& est,
                                                                           Instant now) {
  return validate(in, est.DefaultLocale, now);
}

// Copies only what validation produces. Id, version, timestamps, AnonymizedAt and category
// memberships stay as they are in the row, so callers set those themselves.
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
  // Derived from the same values just copied, so it has to be refreshed with them; otherwise a
  // search would go on matching the old details.
  c.SearchText = searchText(n);
}

constexpr int kRecentBookings = 10;

// One error for a malformed id and for an id that does not exist, so the caller gets the same
// answer in both cases.
const configerr::ValidationError kUnknownCategory =
    configerr::Invalid("category_ids", "Categoria inesistente.");

}  // namespace

// The base class is initialized before the members, so the message is formatted while both strings
// are still intact and only then are they moved. A field other than "email" is worded as the
// phone.
DuplicateError::DuplicateError(std::string existing_id, std::string field)
    : errors::Error(fmt::format("{}: esiste già un cliente con {} (existing_customer_id={})",
                                configerr::ErrConfigConflict.Text(),
                                field == "email" ? "la stessa email" : "lo stesso telefono", existing_id)),
      existing_id_(std::move(existing_id)),
      field_(std::move(field)) {}

// Rebuilds a validation error with each field name prefixed: with "customer.", the field
// "agreement_id" becomes "customer.agreement_id". A name that already starts with the prefix is
// kept, so applying this twice does not double it. The result is returned, not thrown; the caller
// rethrows it.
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

// Log, Audit and Outbox get defaults when left out. Clock and DB do not: both are dereferenced
// later, so they have to be set by the time they are used, and the default Audit and Outbox
// receive the Clock as it is here.
Service::Service(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.Log) deps_.Log = DiscardLogger();
  if (!deps_.Audit) deps_.Audit = std::make_shared<audit::Writer>(deps_.Clock);
  if (!deps_.Outbox) deps_.Outbox = std::make_shared<event::Outbox>(deps_.Clock);
}

// The calendar day depends on the zone: at 23:30 UTC it is already the next day in a zone one hour
// ahead. A time zone that cannot be loaded falls back to UTC instead of failing the request.
calendar::Date Service::today(const store::Establishment& est) const {
  auto zone = calendar::LoadZone(est.Timezone);
  return calendar::In(deps_.Clock->Now(), zone ? *zone : calendar::RequireZone("UTC"));
}

// Only the querier differs in the copy; clock, audit writer, outbox, logger and ledger are shared.
// The pointer is not owned, so the copy must not be used after the transaction has ended. A ledger
// attached to the original later does not reach copies already made.
Service Service::WithDB(store::Querier* db) const {
  Service s = *this;
  s.deps_.DB = db;
  return s;
}

store::EstablishmentScope Service::authorize(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment, std::string_view permission) const {
  return auth::AuthorizeOr(errEstablishmentNotFound, ctx, *deps_.DB, p, establishment, permission);
}

// No agreement is valid input. The UUID test comes first so that malformed text never reaches the
// query, and it gives the same error as an agreement that is not found in this scope.
void Service::checkAgreement(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                             const normalized& n) const {
  if (!n.AgreementID) return;
  bool ok = IsUUID(*n.AgreementID) &&
            errors::Prefixed("customer", [&] { return store::CustomerAgreementExists(ctx, q, scope, *n.AgreementID); });
  if (!ok) throw configerr::Invalid("agreement_id", "Convenzione inesistente in questo stabilimento.");
}

// Throws on the first clash, with e-mail taking precedence: if one customer shares the phone and
// another the e-mail, the second is reported, whatever order the rows come in. Create calls this
// unless forced; Resolve and ResolveOnline do not call it.
void Service::checkDuplicates(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                              const normalized& n) const {
  if (!n.Email && !n.Phone) return;
  auto found = errors::Prefixed("customer", [&] {
    return store::FindCustomerDuplicates(ctx, q, scope, n.Email.value_or(""), n.Phone.value_or(""), "");
  });
  // This guard and the one for the phone matter because two empty optionals compare equal. Without
  // them, input lacking an e-mail would clash with a found customer that has none either.
  if (n.Email)
    for (const auto& c : found)
      if (c.Email == n.Email) throw DuplicateError(c.ID, "email");
  if (n.Phone)
    for (const auto& c : found)
      if (c.Phone == n.Phone) throw DuplicateError(c.ID, "phone");
}

// Loads the memberships of all the given rows with one query instead of one per customer, and
// writes them through the pointers. The pointers must stay valid for the whole call.
void Service::fillCategories(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                             std::vector<store::Customer*> customers) const {
  if (customers.empty()) return;
  std::vector<std::string> ids;
  for (auto* c : customers) ids.push_back(c->ID);
  auto by = errors::Prefixed("customer: categories", [&] { return store::CustomerCategoryIDs(ctx, q, scope, ids); });
  for (auto* c : customers) {
    auto it = by.find(c->ID);
    // A customer missing from the result has no categories. The assignment also replaces any list
    // the row held before.
    c->CategoryIDs = it == by.end() ? std::vector<std::string>{} : it->second;
  }
}

// An absent list leaves the memberships alone, while a list that is present but empty is passed on
// as the complete new set. Either way the row's CategoryIDs are read back at the end, so c shows
// what is stored. The result tells whether the store reported a change; Update relies on it to
// decide if there is anything to save.
bool Service::setCategories(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                            store::Customer& c, const std::optional<std::vector<std::string>>& ids) const {
  bool changed = false;
  if (ids) {
    std::vector<std::string> distinct;
    for (const auto& raw : *ids) {
      std::string id(TrimSpace(raw));
      if (id.empty()) continue;
      if (!IsUUID(id)) throw kUnknownCategory;
      // Repeats are dropped because the size is compared with a count of categories below. For A,
      // A, B the list holds 2 entries and the count is 2; with the repeat kept it would be 2
      // against 3, and valid input would be rejected.
      if (std::ranges::find(distinct, id) == distinct.end()) distinct.push_back(std::move(id));
    }
    if (!distinct.empty()) {
      auto n = errors::Prefixed("customer: categories", [&] { return store::CountCustomerCategories(ctx, q, scope, distinct); });
      // A smaller count means that at least one id is unknown in this scope. The whole list is
      // refused before anything is written.
      if (n < static_cast<std::int64_t>(distinct.size())) throw kUnknownCategory;
    }
    changed = errors::Prefixed("customer: categories", [&] {
      return store::SetCustomerCategories(ctx, q, scope, c.ID, distinct, deps_.Clock->Now());
    });
  }
  fillCategories(ctx, q, scope, {&c});
  return changed;
}

// Shorthand for a change made by a principal: the audit data holds the names of the changed
// fields, and an event is always written.
void Service::record(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view ip,
                     const store::Customer& c, const store::EstablishmentScope& scope, std::string_view action,
                     const std::vector<std::string>& fields) const {
  recordAs(ctx, q, auth::AuditActor(p, ip), scope, action, c, nlohmann::json{{"fields", fields}}, true);
}

// Both writes go through the querier given, so pass the one that made the change; another would
// separate the record from its change. The event carries just the customer's id and version, which
// means c must already hold the new version.
void Service::recordAs(const Context& ctx, store::Querier& q, const audit::Actor& actor,
                       const store::EstablishmentScope& scope, std::string_view action, const store::Customer& c,
                       nlohmann::json data, bool event) const {
  errors::Prefixed("customer", [&] {
    deps_.Audit->Record(ctx, q,
                        audit::Entry{scope.ID(), actor, std::string(action), "customer", c.ID, std::move(data)});
    if (event) deps_.Outbox->Write(ctx, q, action, scope.ID(), 1, event::CustomerChange{c.ID, c.Version});
  });
}

// Used by Create and Resolve, with prefix naming the operation in store errors. It writes the row
// and its audit entry but no categories; callers add those afterwards with setCategories, which
// needs the id assigned here.
store::Customer Service::insert(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view ip,
                                const store::EstablishmentScope& scope, const normalized& n, Instant at,
                                std::string_view prefix) const {
  store::Customer c{.ID = store::NewID(), .EstablishmentID = scope.ID(), .Version = 1, .CreatedAt = at,
                    .UpdatedAt = at};
  apply(c, n);
  errors::Prefixed(prefix, [&] { store::InsertCustomer(ctx, q, scope, c); });
  // Comparing with an empty customer lists the fields that were filled in at creation.
  record(ctx, q, p, ip, c, scope, "customer.created", changedFields(store::Customer{}, c));
  return c;
}

// Called when a versioned update matched no row. Reading again tells the two causes apart: a
// customer that is gone gives not found, and one still there gives a conflict carrying the version
// read now. It never returns, so callers need no branch after it.
void Service::lostRace(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       std::string_view id) const {
  auto stored =
      store::NotFoundAs(errCustomerNotFound, "customer", [&] { return store::GetCustomer(ctx, q, scope, id); });
  throw configerr::VersionConflictError(stored.Version);
}

// The filter is brought into search form first: the query is split into terms, the tag is folded
// and the category id is trimmed. Categories are then loaded for the whole page at once.
store::Page<store::Customer> Service::List(const Context& ctx, const auth::Principal* p,
                                           std::string_view establishment, const ListFilter& filter,
                                           std::string_view cursor, int limit) const {
  auto scope = authorize(ctx, p, establishment, "bookings.read");
  store::CustomerFilter f{SearchTerms(filter.Q), Fold(filter.Tag), filter.IncludeAnonymized,
                          std::string(TrimSpace(filter.CategoryID))};
  store::Page<store::Customer> page;
  try {
    page = store::ListCustomers(ctx, *deps_.DB, scope, limit, f, cursor);
  } catch (...) {
    auto e = std::current_exception();
    // An invalid cursor goes out unprefixed, as the caller's mistake; other failures are marked
    // with the operation.
    if (errors::Is(e, store::ErrInvalidCursor)) throw;
    throw errors::Prefix("customer: list", e);
  }
  std::vector<store::Customer*> rows;
  // These pointers refer into page.Items, so the vector must not grow or be moved until
  // fillCategories is done.
  for (auto& c : page.Items) rows.push_back(&c);
  fillCategories(ctx, *deps_.DB, scope, rows);
  return page;
}

// The reads run one after another on deps_.DB, without a transaction of their own. An unknown id
// stops at the first read, and later queries use the id of the row found, not the text passed in.
Detail Service::Get(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                    std::string_view id) const {
  auto scope = authorize(ctx, p, establishment, "bookings.read");
  Detail d;
  d.Customer =
      store::NotFoundAs(errCustomerNotFound, "customer", [&] { return store::GetCustomer(ctx, *deps_.DB, scope, id); });
  auto est = errors::Prefixed("customer: get", [&] { return store::GetEstablishment(ctx, *deps_.DB, scope); });
  fillCategories(ctx, *deps_.DB, scope, {&d.Customer});
  d.Credits = errors::Prefixed("customer: get",
                               [&] { return store::ListCustomerCredits(ctx, *deps_.DB, scope, d.Customer.ID); });
  // The balance is taken as of today in the establishment's own time zone, so the day changes at
  // its local midnight.
  d.CreditBalance = CreditBalance(ctx, *deps_.DB, scope, d.Customer.ID, today(est));
  errors::Prefixed("customer: get", [&] {
    d.RecentBookings = store::CustomerBookings(ctx, *deps_.DB, scope, kRecentBookings, d.Customer.ID);
    std::vector<std::string> ids;
    for (const auto& b : d.RecentBookings) ids.push_back(b.ID);
    d.SpotLabels = store::CustomerBookingSpotLabels(ctx, *deps_.DB, scope, ids);
    d.SeasonPasses = store::SeasonPassesOfCustomer(ctx, *deps_.DB, scope, d.Customer.ID);
  });
  d.Stats = errors::Prefixed("customer: get",
                             [&] { return store::GetCustomerBookingStats(ctx, *deps_.DB, scope, d.Customer.ID); });
  return d;
}

// The whole creation is one transaction: a failure in the categories or in the idempotency record
// also undoes the customer. force skips only the duplicate check; validation and the agreement
// check still apply.
store::Customer Service::Create(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                std::string_view establishment, const Input& in, bool force) const {
  auto scope = authorize(ctx, p, establishment, "bookings.write");
  store::Customer c;
  // A repeated request returns the customer that the first one created, without validating the
  // input again. The row is read as it is now, so later changes show up in it. Authorization has
  // already run by this point and applies to repeats too.
  if (auto id = store::StoredIdempotentEffect(ctx, store::effect::kCustomer)) {
    c = store::NotFoundAs(errCustomerNotFound, "customer", [&] { return store::GetCustomer(ctx, *deps_.DB, scope, *id); });
    fillCategories(ctx, *deps_.DB, scope, {&c});
    return c;
  }
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto est = errors::Prefixed("customer: create", [&] { return store::GetEstablishment(ctx, tx, scope); });
    auto at = deps_.Clock->Now();
    auto [n, err] = Validated(in, est, at);
    if (err) throw *err;
    checkAgreement(ctx, tx, scope, n);
    if (!force) checkDuplicates(ctx, tx, scope, n);
    c = insert(ctx, tx, p, ip, scope, n, at, "customer: create");
    setCategories(ctx, tx, scope, c, in.CategoryIDs);
    // Recorded in the same transaction as the customer, so a repeat can never find an id whose
    // customer was rolled back, nor miss one that was committed.
    store::RecordIdempotentEffect(ctx, tx, store::effect::kCustomer, c.ID);
  });
  return c;
}

// Replaces the editable fields with the input as a whole; only an absent category list means
// "leave as is". An anonymized customer is refused before the version is compared, so that answer
// does not depend on the version sent. The duplicate check is not part of an update.
store::Customer Service::Update(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                std::string_view establishment, std::string_view id,
                                std::optional<std::int64_t> expected, const Input& in) const {
  auto scope = authorize(ctx, p, establishment, "bookings.write");
  store::Customer result;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto stored =
        store::NotFoundAs(errCustomerNotFound, "customer", [&] { return store::GetCustomer(ctx, tx, scope, id); });
    if (stored.AnonymizedAt) throw errCustomerAnonymized;
    configerr::CheckVersion(expected, stored.Version);
    auto est = errors::Prefixed("customer: update", [&] { return store::GetEstablishment(ctx, tx, scope); });
    auto at = deps_.Clock->Now();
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
    // The stored copy needs its categories as well, because it is what the caller gets when
    // nothing has changed.
    fillCategories(ctx, tx, scope, {&stored});
    // A change of categories alone counts as a change of the customer: fields then holds just
    // "category_ids", and the version still goes up by one.
    if (setCategories(ctx, tx, scope, next, in.CategoryIDs)) fields.emplace_back("category_ids");
    // Saving identical data keeps the version and UpdatedAt and leaves no audit row or event.
    if (fields.empty()) {
      result = std::move(stored);
      return;
    }
    next.Version = stored.Version + 1;
    next.UpdatedAt = at;
    // The version read earlier is the condition for the write. With stored version 4 the row
    // becomes 5 only if it is still at 4; if another writer got there first, the result is false
    // and lostRace throws, which also undoes the categories set above.
    bool ok = errors::Prefixed("customer: update", [&] { return store::UpdateCustomer(ctx, tx, scope, next, stored.Version); });
    if (!ok) lostRace(ctx, tx, scope, id);
    record(ctx, tx, p, ip, next, scope, "customer.updated", fields);
    result = std::move(next);
  });
  return result;
}

// Takes either an id or new details: both together, or neither, is a validation error. An existing
// customer is returned as read, with no permission check here and without filling its categories.
// Creating one runs in the caller's transaction, so an exception from here has to abort that
// transaction.
store::Customer Service::Resolve(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                 const store::EstablishmentScope& scope, std::string_view customer_id,
                                 const std::optional<Input>& in) const {
  if (!customer_id.empty() && in)
    throw configerr::Invalid("customer",
                             "Indica un cliente esistente oppure i dati di un nuovo cliente, non entrambi.");
  if (!customer_id.empty()) {
    auto c = store::NotFoundAs(errCustomerNotFound, "customer",
                               [&] { return store::GetCustomer(ctx, q, scope, customer_id); });
    if (c.AnonymizedAt) throw errCustomerAnonymized;
    return c;
  }
  if (!in) throw configerr::Invalid("customer_id", "Il cliente è obbligatorio.");
  if (!auth::Can(p, scope.ID(), scope.OrganizationID(), "bookings.write")) throw auth::ErrForbidden;
  try {
    auto est = errors::Prefixed("customer: resolve", [&] { return store::GetEstablishment(ctx, q, scope); });
    auto at = deps_.Clock->Now();
    auto [n, err] = Validated(*in, est, at);
    if (err) throw *err;
    checkAgreement(ctx, q, scope, n);
    auto c = insert(ctx, q, p, "", scope, n, at, "customer: resolve");
    setCategories(ctx, q, scope, c, in->CategoryIDs);
    // Only validation errors get the "customer." prefix, since the input is nested under that name
    // in the booking; other errors pass through unchanged.
    return c;
  } catch (const configerr::ValidationError&) {
    std::rethrow_exception(prefixFields(std::current_exception(), "customer."));
  }
}

// With a ledger attached, the balance is the one it computes for the given day. Without one, day
// has no effect.
money::Cents Service::CreditBalance(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                    std::string_view customer_id, calendar::Date day) const {
  // Until the credit service is attached, the stored running balance.
  if (!ledger_) return errors::Prefixed("customer", [&] { return store::GetCustomerCreditBalance(ctx, q, scope, customer_id); });
  return ledger_->CreditBalance(ctx, q, scope, customer_id, day);
}

// Unlike the balance, granting has no fallback: without a ledger it throws and writes nothing.
void Service::GrantCredit(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          store::CustomerCredit row) const {
  if (!ledger_) throw configerr::ErrNotImplemented;
  ledger_->GrantCredit(ctx, q, scope, std::move(row));
}

}  // namespace velmora::customer

namespace velmora::customer {

namespace {

// Fixed in the program: placeholder ids must agree across installations.
constexpr std::string_view kPlaceholderNamespace = "6f1c2a52-6d3e-4d0e-9a51-2f6b2c0e7a10";
// Stored as the placeholder's tag and in its search text. IsPlaceholder does not look at it; the
// id alone decides.
constexpr std::string_view kPlaceholderTag = "_online_placeholder";

// Turns the text form into raw bytes, two hex digits at a time: "6f1c-4d" gives 0x6f, 0x1c, 0x4d.
// Dashes may stand only between pairs, and text that is not hex makes std::stoi throw. It is meant
// for the constant above, not for input.
std::string UUIDBytes(std::string_view canonical) {
  std::string out;
  for (std::size_t i = 0; i < canonical.size();) {
    if (canonical[i] == '-') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(canonical.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// Uses the first 16 bytes, so the last 4 of a 20-byte SHA-1 digest are dropped. The 32 hex digits
// are split 8-4-4-4-12, which makes 36 characters with the dashes.
std::string FormatUUID(std::string_view bytes) {
  auto hex = crypto::HexEncode(bytes.substr(0, 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace

// Hashes the namespace bytes followed by the establishment id as text, so the same id in another
// letter case gives a different result. Changing the namespace or this layout would leave
// placeholders already stored unrecognized.
std::string PlaceholderID(std::string_view establishment_id) {
  std::string digest = crypto::Sha1(UUIDBytes(kPlaceholderNamespace) + std::string(establishment_id));
  // The high half of byte 6 becomes version 5 and the top two bits of byte 8 become the variant
  // 10: 0xa7 turns into 0x57, and 0xff into 0xbf. The remaining bits keep the hash.
  digest[6] = static_cast<char>((static_cast<unsigned char>(digest[6]) & 0x0f) | 0x50);
  digest[8] = static_cast<char>((static_cast<unsigned char>(digest[8]) & 0x3f) | 0x80);
  return FormatUUID(digest);
}

bool IsPlaceholder(const store::Customer& c) { return c.ID == PlaceholderID(c.EstablishmentID); }

// Needs "bookings.write", where Get asks for "bookings.read", and it writes an audit row itself.
// An anonymized customer can still be exported.
customer::Export Service::Export(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                 std::string_view establishment, std::string_view id) const {
  auto scope = authorize(ctx, p, establishment, "bookings.write");
  customer::Export out;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    out.Customer =
        store::NotFoundAs(errCustomerNotFound, "customer", [&] { return store::GetCustomer(ctx, tx, scope, id); });
    out.ExportedAt = deps_.Clock->Now();
    errors::Prefixed("customer: export", [&] {
      const auto& cid = out.Customer.ID;
      out.Bookings = store::CustomerBookings(ctx, tx, scope, 0, cid);
      std::vector<std::string> booking_ids;
      for (const auto& b : out.Bookings) booking_ids.push_back(b.ID);
      out.SpotLabels = store::CustomerBookingSpotLabels(ctx, tx, scope, booking_ids);
      out.Payments = store::CustomerPayments(ctx, tx, scope, cid);
      // Booking codes are looked up from the payments, not from the bookings above. Payments
      // without a booking are skipped and each id is kept once: B1, none, B1, B2 gives B1, B2.
      std::vector<std::string> paid;
      for (const auto& pay : out.Payments)
        if (pay.BookingID && !pay.BookingID->empty() && std::ranges::find(paid, *pay.BookingID) == paid.end())
          paid.push_back(*pay.BookingID);
      out.BookingCodes = store::CustomerBookingCodes(ctx, tx, scope, paid);
      out.Credits = store::ListCustomerCredits(ctx, tx, scope, cid);
      auto affiliation = store::CustomerAffiliationData(ctx, tx, scope, cid);
      out.Customer.CategoryIDs = std::move(affiliation.CategoryIDs);
      out.RequirementVerifications = std::move(affiliation.Verifications);
    });
    // The audit row holds only counts, so the exported data is not copied into the log. No event
    // is sent, because the customer has not changed.
    recordAs(ctx, tx, auth::AuditActor(p, ip), scope, "customer.exported", out.Customer,
             nlohmann::json{{"bookings", out.Bookings.size()},
                            {"payments", out.Payments.size()},
                            {"credits", out.Credits.size()}},
             false);
  });
  return out;
}

// Starts from a copy of the stored row, so what is not reset here, such as the id, locale and
// creation date, carries over. Setting AnonymizedAt makes it final: Update, Resolve and a second
// Anonymize refuse the customer from then on. The row, the wipes and the audit entry share one
// transaction, so it is never left half done.
store::Customer Service::Anonymize(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                   std::string_view establishment, std::string_view id,
                                   std::optional<std::int64_t> expected) const {
  auto scope = authorize(ctx, p, establishment, "bookings.write");
  store::Customer anon;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto stored =
        store::NotFoundAs(errCustomerNotFound, "customer", [&] { return store::GetCustomer(ctx, tx, scope, id); });
    if (stored.AnonymizedAt) throw errCustomerAnonymized;
    configerr::CheckVersion(expected, stored.Version);
    auto at = deps_.Clock->Now();
    anon = stored;
    anon.FirstName.clear();
    anon.LastName = "Anonimizzato";
    anon.Email.reset();
    anon.Phone.reset();
    anon.Notes.clear();
    anon.Tags.clear();
    anon.MarketingConsent.reset();
    // The search text was built from the details being removed and would otherwise keep them.
    anon.SearchText.clear();
    anon.AnonymizedAt = at;
    anon.Version = stored.Version + 1;
    anon.UpdatedAt = at;
    // The versioned write comes before the wipes, so a lost race ends the call before other tables
    // are touched.
    bool ok = errors::Prefixed("customer: anonymize", [&] { return store::UpdateCustomer(ctx, tx, scope, anon, stored.Version); });
    if (!ok) lostRace(ctx, tx, scope, id);
    auto text = errors::Prefixed("customer: anonymize", [&] { return store::CustomerWipeFreeText(ctx, tx, scope, anon.ID, at); });
    auto affiliation = errors::Prefixed("customer: anonymize", [&] { return store::WipeCustomerAffiliationData(ctx, tx, scope, anon.ID, at); });
    // Matches the memberships just removed from the store, so the returned customer does not show
    // the old ones.
    anon.CategoryIDs.clear();
    // The entry names the changed fields and counts the wiped rows, but repeats none of the
    // removed values.
    recordAs(ctx, tx, auth::AuditActor(p, ip), scope, "customer.anonymized", anon,
             nlohmann::json{{"fields", changedFields(stored, anon)},
                            {"bookings_notes_wiped", text.Bookings},
                            {"payment_notes_wiped", text.Payments},
                            {"credit_notes_wiped", text.Credits},
                            {"renewal_reasons_wiped", text.RenewalProposals},
                            {"categories_removed", affiliation.CategoriesRemoved},
                            {"verifications_removed", affiliation.VerificationsRemoved},
                            {"booking_guests_wiped", affiliation.BookingGuestsWiped}},
             true);
  });
  return anon;
}

// Reads first and inserts only when the row is missing, which makes repeated calls return the same
// customer. It writes no audit row or event.
store::Customer Service::OnlinePlaceholder(const Context& ctx, store::Querier& q,
                                           const store::EstablishmentScope& scope) const {
  auto id = PlaceholderID(scope.ID());
  auto read = [&] {
    return errors::Prefixed("customer: placeholder",
                            [&] { return store::IfFound([&] { return store::GetCustomer(ctx, q, scope, id); }); });
  };
  if (auto c = read()) return *c;
  auto at = deps_.Clock->Now();
  // AnonymizedAt is set from the start, so Update, Anonymize and Resolve refuse this shared row
  // just as they refuse an anonymized customer.
  store::Customer c{.ID = id, .EstablishmentID = scope.ID(), .FirstName = "Prenotazione online",
                    .LastName = "in corso", .Locale = "it", .Tags = {std::string(kPlaceholderTag)},
                    .SearchText = "|" + std::string(kPlaceholderTag) + "|", .AnonymizedAt = at, .Version = 1,
                    .CreatedAt = at, .UpdatedAt = at};
  // Two first online bookings at once both insert; the later one leaves the row alone.
  errors::Prefixed("customer: placeholder", [&] { store::InsertCustomerIfAbsent(ctx, q, scope, c); });
  // Read back instead of returning c: when another booking inserted first, the stored row has that
  // one's timestamps.
  return errors::Prefixed("customer: placeholder", [&] { return store::GetCustomer(ctx, q, scope, id); });
}

// Returns the customer only if this booking may edit it in place. The placeholder is shared, an
// anonymized row is final, and a customer with other bookings would have its details changed for
// those too. With bookings B1 and B2, resolving B1 finds one other and returns nothing. A customer
// that no longer exists also gives nothing, not an error.
std::optional<store::Customer> Service::ownCustomer(const Context& ctx, store::Querier& q,
                                                    const store::EstablishmentScope& scope,
                                                    std::string_view booking_id,
                                                    std::string_view current_customer_id) const {
  if (current_customer_id.empty() || current_customer_id == PlaceholderID(scope.ID())) return std::nullopt;
  auto c = errors::Prefixed("customer: resolve online", [&] {
    return store::IfFound([&] { return store::GetCustomer(ctx, q, scope, current_customer_id); });
  });
  if (!c || c->AnonymizedAt) return std::nullopt;
  auto others = errors::Prefixed("customer: resolve online",
                        [&] { return store::CountCustomerBookings(ctx, q, scope, c->ID, booking_id); });
  if (others > 0) return std::nullopt;
  return c;
}

// Validates first, so bad details leave everything untouched, and then either creates a customer
// or updates the booking's own one. The actor comes from the caller, since there is no principal
// here, and the audit data is marked with the source "online".
store::Customer Service::ResolveOnline(const Context& ctx, store::Querier& q, const audit::Actor& actor,
                                       const store::EstablishmentScope& scope, std::string_view booking_id,
                                       std::string_view current_customer_id, Input in) const {
  auto est = errors::Prefixed("customer: resolve online", [&] { return store::GetEstablishment(ctx, q, scope); });
  auto at = deps_.Clock->Now();
  // Online details never set staff-only fields.
  in.Notes.clear();
  in.Tags.clear();
  in.AgreementID.clear();
  in.CategoryIDs.reset();
  auto [n, err] = Validated(in, est, at);
  if (err) throw *err;
  auto own = ownCustomer(ctx, q, scope, booking_id, current_customer_id);
  if (!own) {
    store::Customer c{.ID = store::NewID(), .EstablishmentID = scope.ID(), .Version = 1, .CreatedAt = at,
                      .UpdatedAt = at};
    apply(c, n);
    errors::Prefixed("customer: create", [&] { store::InsertCustomer(ctx, q, scope, c); });
    recordAs(ctx, q, actor, scope, "customer.created", c,
             nlohmann::json{{"fields", changedFields(store::Customer{}, c)}, {"source", "online"}}, true);
    return c;
  }
  auto next = *own;
  // Online details without a consent keep the one given earlier; it is put into n because apply
  // would otherwise erase it.
  if (!n.MarketingConsent) n.MarketingConsent = own->MarketingConsent;
  apply(next, n);
  auto fields = changedFields(*own, next);
  // Sending the same details again writes nothing and keeps the version.
  if (fields.empty()) return *own;
  next.Version = own->Version + 1;
  next.UpdatedAt = at;
  bool ok = errors::Prefixed("customer: resolve online", [&] { return store::UpdateCustomer(ctx, q, scope, next, own->Version); });
  if (!ok) lostRace(ctx, q, scope, own->ID);
  recordAs(ctx, q, actor, scope, "customer.updated", next,
           nlohmann::json{{"fields", std::move(fields)}, {"source", "online"}}, true);
  return next;
}

}  // namespace velmora::customer
