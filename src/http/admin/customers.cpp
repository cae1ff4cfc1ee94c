// The customer register from the panel.
#include "http/admin/customers.h"

#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "core/uuid.h"
#include "domain/configerr/configerr.h"
#include "domain/credit/service.h"
#include "domain/customer/service.h"
#include "http/admin/bookings.h"
#include "http/admin/customers_handlers.h"
#include "http/admin/payments.h"

namespace velmora::http::admin {

namespace {

// Optional text members that are absent become empty strings, so the service sees no difference
// between left out and blank. Create and update both go through here, which makes an update a full
// replacement: a PUT with only last_name arrives with an empty FirstName and no tags, and does not
// keep the stored ones.
customer::Input customerInputFromAPI(const api::CustomerInput& b) {
  customer::Input in;
  in.FirstName = b.first_name.value_or("");
  in.LastName = b.last_name;
  in.Email = b.email.value_or("");
  in.Phone = b.phone.value_or("");
  // Without a locale in the body, Input keeps its own default; an empty string is not forced in
  // here as it is for the other text members.
  if (b.locale) in.Locale = std::string(b.locale->Value());
  in.Notes = b.notes.value_or("");
  if (b.tags) in.Tags = *b.tags;
  in.AgreementID = b.agreement_id.value_or("");
  // Consent is set as a whole or stays unset, so a customer who gave none is not turned into one
  // with a blank source and time.
  if (b.marketing_consent)
    in.MarketingConsent =
        customer::MarketingConsent{b.marketing_consent->given_at, b.marketing_consent->source,
                                   b.marketing_consent->text_version};
  in.CategoryIDs = b.category_ids;
  return in;
}

// Last name first, then first name. The trim removes the joining space when one part is empty:
// "Rossi" with no first name gives "Rossi", and with "Anna" it gives "Rossi Anna". The returned
// string owns its text and does not depend on the joined temporary.
std::string DisplayName(const store::Customer& c) {
  return std::string(TrimSpace(c.LastName + " " + c.FirstName));
}

// The name comes from the caller because these bookings belong to one customer: GetCustomer and
// ExportCustomer work it out once and pass it for each booking.
api::BookingSummary customerBookingSummary(const store::Booking& b, const std::string& display_name,
                                           const std::map<std::string, std::vector<std::string>>& labels) {
  api::BookingSummary out = BookingSummaryOf(b);
  out.customer_display_name = display_name;
  // The lookup uses find, since the map is const and may hold no entry for a booking; such a
  // booking keeps the labels BookingSummaryOf gave it.
  if (auto it = labels.find(b.ID); it != labels.end()) out.spot_labels = it->second;
  return out;
}

// Adds the booking code to a payment. A payment without a booking, or whose booking is not in the
// map, is passed on with no code and is not treated as an error.
api::Payment customerPaymentToAPI(const store::Payment& p, const std::map<std::string, std::string>& codes) {
  std::optional<std::string> code;
  if (p.BookingID)
    if (auto it = codes.find(*p.BookingID); it != codes.end()) code = it->second;
  return PaymentToAPI(p, code);
}

// Completes the export with what only the export shows: guest names, group origins and the
// verifications, which name no verifier.
void customerExportAffiliation(const customer::Export& e, api::CustomerExport& out) {
  // Pairs the two lists by index, so out.bookings must already be filled from e.Bookings in the
  // same order. The second bound keeps the loop inside the output if it is shorter; called before
  // the bookings are filled, it would add no guests at all.
  for (std::size_t i = 0; i < e.Bookings.size() && i < out.bookings.size(); ++i) {
    const auto& b = e.Bookings[i];
    // An empty guest list is handled like a missing one: the member stays out of the export.
    if (b.GuestNames && !b.GuestNames->empty()) out.bookings[i].guest_names = *b.GuestNames;
    out.bookings[i].group_origin = NonEmpty(b.GroupOrigin);
  }
  // The list is created before the loop so that a customer with no verifications exports an empty
  // array and not a missing member.
  out.requirement_verifications.emplace();
  for (const auto& v : e.RequirementVerifications)
    out.requirement_verifications->push_back(RequirementVerificationToAPI(v, nullptr));
}

}  // namespace

// The display name is derived on each conversion, so it follows a renaming or an anonymization at
// once. The list, the detail, the export and the answers to changes share this function, and a
// member added here shows in all of them.
api::Customer CustomerToAPI(const store::Customer& c) {
  api::Customer out;
  out.id = c.ID;
  out.first_name = c.FirstName;
  out.last_name = c.LastName;
  out.display_name = DisplayName(c);
  out.email = c.Email;
  out.phone = c.Phone;
  out.locale = c.Locale;
  out.notes = c.Notes;
  out.tags = c.Tags;
  out.agreement_id = c.AgreementID;
  out.category_ids = c.CategoryIDs;
  if (c.MarketingConsent)
    out.marketing_consent =
        api::MarketingConsent{c.MarketingConsent->GivenAt, c.MarketingConsent->Source, c.MarketingConsent->TextVersion};
  out.anonymized_at = c.AnonymizedAt;
  out.created_at = c.CreatedAt;
  out.updated_at = c.UpdatedAt;
  out.version = c.Version;
  return out;
}

api::CustomerCredit CustomerCreditToAPI(const store::CustomerCredit& c) {
  api::CustomerCredit out;
  out.id = c.ID;
  out.amount = c.Amount;
  out.source = api::CustomerCreditSource(c.Source);
  out.booking_id = c.BookingID;
  out.expires_on = c.ExpiresOn;
  out.reference_credit_id = c.ReferenceCreditID;
  // An empty note is left out of the answer and not sent as an empty string.
  if (!c.Note.empty()) out.note = c.Note;
  out.created_at = c.CreatedAt;
  return out;
}

// The checks sit inside run because they report bad input by throwing; the page is then converted
// row by row with CustomerToAPI.
void CustomersHandlers::ListCustomers(ResponseWriter& w, Request& r, std::string establishmentId,
                                      api::ListCustomersParams params) {
  if (!Customers) return notImplemented(w, r);
  run(w, r, [&] {
    const int limit = listLimit(params.Limit);
    auto category = params.CategoryId.value_or("");
    // An empty category means no filter, so "?category_id=" lists the same customers as no
    // parameter. A malformed id such as "abc" is refused here, while a well-formed but unknown one
    // reaches the service and gives an empty page.
    if (!category.empty() && !IsUUID(category)) throw configerr::Invalid("category_id", "Identificativo non valido.");
    customer::ListFilter f{params.Q.value_or(""), params.Tag.value_or(""), params.IncludeAnonymized.value_or(false),
                           category};
    auto page = Customers->List(r.ctx, principalOf(r).get(), establishmentId, f, listCursor(params.Cursor), limit);
    noStore(w);
    writeJSON(w, 200, listPage<api::CustomerList>(page, CustomerToAPI));
  });
}

void CustomersHandlers::CreateCustomer(ResponseWriter& w, Request& r, std::string establishmentId,
                                       api::CreateCustomerParams params) {
  if (!Customers) return notImplemented(w, r);
  run(w, r, [&] {
    api::CustomerInput body;
    // When decode fails the handler stops before the service is called, so nothing is created from
    // a body that was read in part.
    if (!decode(w, r, body)) return;
    // Without force the service refuses an e-mail that another customer already has; absent counts
    // as false, so a caller must ask for the duplicate openly.
    auto c = Customers->Create(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                               customerInputFromAPI(body), params.Force.value_or(false));
    noStore(w);
    writeVersioned(w, 201, c.Version, CustomerToAPI(c));
  });
}

void CustomersHandlers::GetCustomer(ResponseWriter& w, Request& r, std::string establishmentId,
                                    std::string customerId) {
  if (!Customers) return notImplemented(w, r);
  run(w, r, [&] {
    auto d = Customers->Get(r.ctx, principalOf(r).get(), establishmentId, customerId);
    api::CustomerDetail out;
    out.customer = CustomerToAPI(d.Customer);
    out.credit_balance = d.CreditBalance;
    for (const auto& c : d.Credits) out.credits.push_back(CustomerCreditToAPI(c));
    const auto name = DisplayName(d.Customer);
    for (const auto& b : d.RecentBookings) out.recent_bookings.push_back(customerBookingSummary(b, name, d.SpotLabels));
    for (const auto& sp : d.SeasonPasses) out.season_passes.push_back(SeasonPassToAPI(sp));
    out.stats.bookings_count = static_cast<int>(d.Stats.BookingsCount);
    out.stats.total_spent = d.Stats.TotalSpent;
    out.stats.balance_due = d.Stats.BalanceDue;
    out.stats.last_booking_on = d.Stats.LastBookingOn;
    noStore(w);
    // The ETag carries the version of the customer row alone; the credits, bookings and passes in
    // the same answer do not enter into it.
    writeVersioned(w, 200, d.Customer.Version, out);
  });
}

void CustomersHandlers::UpdateCustomer(ResponseWriter& w, Request& r, std::string establishmentId,
                                       std::string customerId, api::UpdateCustomerParams params) {
  if (!Customers) return notImplemented(w, r);
  run(w, r, [&] {
    // The header is parsed before the body is read, so a malformed If-Match ends the request
    // first. The parsed value goes to the service, which compares it with the stored version.
    auto if_match = ParseIfMatch(params.IfMatch);
    api::CustomerInput body;
    if (!decode(w, r, body)) return;
    auto c = Customers->Update(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, customerId,
                               if_match, customerInputFromAPI(body));
    noStore(w);
    writeVersioned(w, 200, c.Version, CustomerToAPI(c));
  });
}

void CustomersHandlers::GetCustomerCredits(ResponseWriter& w, Request& r, std::string establishmentId,
                                           std::string customerId, api::GetCustomerCreditsParams params) {
  if (!Credits) return notImplemented(w, r);
  run(w, r, [&] {
    const int limit = listLimit(params.Limit);
    auto l = Credits->LedgerOf(r.ctx, principalOf(r).get(), establishmentId, customerId, limit,
                               listCursor(params.Cursor));
    api::CustomerCreditLedger out;
    out.customer_id = customerId;
    out.balance = l.Balance;
    out.available = l.Available;
    for (const auto& e : l.Expiring) out.expiring.push_back({e.Amount, e.ExpiresOn});
    for (const auto& c : l.Items.Items) out.items.push_back(CustomerCreditToAPI(c));
    // The cursor is sent just when the service returned one; its absence tells the client that
    // this was the last page.
    if (!l.Items.NextCursor.empty()) out.next_cursor = l.Items.NextCursor;
    noStore(w);
    writeJSON(w, 200, out);
  });
}

void CustomersHandlers::CreateCustomerCredit(ResponseWriter& w, Request& r, std::string establishmentId,
                                             std::string customerId, api::CreateCustomerCreditParams) {
  if (!Credits) return notImplemented(w, r);
  run(w, r, [&] {
    api::CustomerCreditCreate body;
    if (!decode(w, r, body)) return;
    // The members are filled by position, so their order must follow the declaration of
    // GrantInput: the booking id and the note are both text, and swapping them would still
    // compile.
    credit::GrantInput in{body.amount, std::string(body.source.Value()), body.expires_on, body.booking_id.value_or(""),
                          body.note.value_or(""), requestInfo(r)->ClientIP};
    auto row = Credits->Grant(r.ctx, principalOf(r).get(), establishmentId, customerId, std::move(in));
    noStore(w);
    writeJSON(w, 201, CustomerCreditToAPI(row));
  });
}

void CustomersHandlers::AnonymizeCustomer(ResponseWriter& w, Request& r, std::string establishmentId,
                                          std::string customerId, api::AnonymizeCustomerParams params) {
  if (!Customers) return notImplemented(w, r);
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    auto c = Customers->Anonymize(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, customerId,
                                  if_match);
    writeVersioned(w, 200, c.Version, CustomerToAPI(c));
  });
}

void CustomersHandlers::ExportCustomer(ResponseWriter& w, Request& r, std::string establishmentId,
                                       std::string customerId) {
  if (!Customers) return notImplemented(w, r);
  run(w, r, [&] {
    auto e = Customers->Export(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, customerId);
    api::CustomerExport out;
    out.customer = CustomerToAPI(e.Customer);
    out.exported_at = e.ExportedAt;
    const auto name = DisplayName(e.Customer);
    for (const auto& b : e.Bookings) out.bookings.push_back(customerBookingSummary(b, name, e.SpotLabels));
    for (const auto& p : e.Payments) out.payments.push_back(customerPaymentToAPI(p, e.BookingCodes));
    for (const auto& c : e.Credits) out.credits.push_back(CustomerCreditToAPI(c));
    // Must follow the loop over the bookings, because it completes entries that are already in
    // out.bookings.
    customerExportAffiliation(e, out);
    // The whole document is encoded before a header is set, so a failure while encoding does not
    // leave an error answer marked as a download.
    auto text = Encode(out);
    setDownloadHeaders(w, "application/json", "cliente-" + e.Customer.ID + ".json");
    writeJSONText(w, 200, text);
  });
}

}  // namespace velmora::http::admin
