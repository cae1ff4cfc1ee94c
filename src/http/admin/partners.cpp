// Partners from the panel; answers carry contact and tax data, so none is kept by caches.
#include <optional>
#include <sstream>
#include <string>

#include "domain/partner/service.h"
#include "domain/report/service.h"
#include "http/admin/customers_handlers.h"
#include "http/admin/reports.h"
#include "http/api/contract/customers_types.h"

namespace velmora::http::admin {

namespace {

// Serves an establishment's partners, the payments received from them and their account statement,
// translating between the contract types and the domain services. A handler checks that the
// partner service is present, reads the request, calls the service as the signed-in principal and
// converts the result back. Updating and deleting a partner also pass on the version from
// If-Match, while payments are recorded and then voided, not edited. The statement joins a report
// with the partner's own view and can leave as a page, a spreadsheet or JSON.
std::optional<std::string> UnlessEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Used for both creating and updating, so it always builds a complete input: a member left out of
// the body does not mean "keep the old value". An update without phone hands the service an empty
// phone.
partner::Input partnerInputFromAPI(const api::PartnerInput& b) {
  partner::Input in;
  in.Name = b.name;
  in.Kind = std::string(b.kind.Value());
  // Stays unset when it is left out, unlike the text members below, which become empty strings.
  if (b.accommodation_type) in.AccommodationType = std::string(b.accommodation_type->Value());
  in.Municipality = b.municipality.value_or("");
  in.Address = b.address.value_or("");
  in.ContactName = b.contact_name.value_or("");
  in.Email = b.email.value_or("");
  in.Phone = b.phone.value_or("");
  in.VATNumber = b.vat_number.value_or("");
  in.TaxCode = b.tax_code.value_or("");
  in.Notes = b.notes.value_or("");
  // A partner is active unless the body says otherwise, on an update as well.
  in.Active = b.active.value_or(true);
  return in;
}

// Takes the view and not just the row, because the agreement count and the balance are kept beside
// the partner in it.
api::Partner PartnerToAPI(const partner::View& v) {
  const auto& p = v.Partner;
  api::Partner out;
  out.id = p.ID;
  out.name = p.Name;
  out.kind = api::PartnerKind(p.Kind);
  out.active = p.Active;
  out.version = p.Version;
  out.created_at = p.CreatedAt;
  out.updated_at = p.UpdatedAt;
  out.notes = p.Notes;
  // From here to the tax code, an empty stored text is left out of the answer instead of being
  // sent as "".
  out.municipality = UnlessEmpty(p.Municipality);
  out.address = UnlessEmpty(p.Address);
  out.contact_name = UnlessEmpty(p.ContactName);
  out.vat_number = UnlessEmpty(p.VATNumber);
  out.tax_code = UnlessEmpty(p.TaxCode);
  out.email = p.Email;
  out.phone = p.Phone;
  // The stored value is optional and may be dereferenced only when it is set.
  if (p.AccommodationType) out.accommodation_type = api::AccommodationType(*p.AccommodationType);
  out.agreement_count = static_cast<int>(v.AgreementCount);
  out.balance = v.Balance;
  return out;
}

}  // namespace

void CustomersHandlers::ListPartners(ResponseWriter& w, Request& r, std::string establishmentId,
                                     api::ListPartnersParams params) {
  // Checked before run because the code inside uses the pointer without asking again; the same
  // guard opens the other handlers here.
  if (!Partners) return notImplemented(w, r);
  run(w, r, [&] {
    const int limit = listLimit(params.Limit);
    // A missing search text or kind becomes an empty string, but active is passed on as it came,
    // so that "not given" stays distinct from false.
    partner::Filter f{params.Q.value_or(""), params.Kind ? std::string(params.Kind->Value()) : "", params.Active};
    auto page = Partners->List(r.ctx, principalOf(r).get(), establishmentId, listCursor(params.Cursor), limit, f);
    noStore(w);
    writeJSON(w, 200, listPage<api::PartnerList>(page, PartnerToAPI));
  });
}

void CustomersHandlers::CreatePartner(ResponseWriter& w, Request& r, std::string establishmentId,
                                      api::CreatePartnerParams) {
  if (!Partners) return notImplemented(w, r);
  run(w, r, [&] {
    api::PartnerInput body;
    // When decode returns false the answer has already been written, so the handler must leave
    // without writing another.
    if (!decode(w, r, body)) return;
    // The client's address goes along with the principal on calls that change something; the reads
    // pass only the principal.
    auto v = Partners->Create(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                              partnerInputFromAPI(body));
    noStore(w);
    // The version accompanies the answer so that the client can name it in the If-Match of its
    // next update or delete.
    writeVersioned(w, 201, v.Partner.Version, PartnerToAPI(v));
  });
}

void CustomersHandlers::GetPartner(ResponseWriter& w, Request& r, std::string establishmentId, std::string partnerId) {
  if (!Partners) return notImplemented(w, r);
  run(w, r, [&] {
    auto v = Partners->Get(r.ctx, principalOf(r).get(), establishmentId, partnerId);
    noStore(w);
    writeVersioned(w, 200, v.Partner.Version, PartnerToAPI(v));
  });
}

void CustomersHandlers::UpdatePartner(ResponseWriter& w, Request& r, std::string establishmentId, std::string partnerId,
                                      api::UpdatePartnerParams params) {
  if (!Partners) return notImplemented(w, r);
  run(w, r, [&] {
    // Nothing is compared here: the header is only parsed, ahead of the body, and the service
    // receives the result together with the change.
    auto if_match = ParseIfMatch(params.IfMatch);
    api::PartnerInput body;
    if (!decode(w, r, body)) return;
    auto v = Partners->Update(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, partnerId,
                              if_match, partnerInputFromAPI(body));
    noStore(w);
    // Carries the version after the change, so the client can go on editing without reading the
    // partner again.
    writeVersioned(w, 200, v.Partner.Version, PartnerToAPI(v));
  });
}

void CustomersHandlers::DeletePartner(ResponseWriter& w, Request& r, std::string establishmentId, std::string partnerId,
                                      api::DeletePartnerParams params) {
  if (!Partners) return notImplemented(w, r);
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    Partners->Delete(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, partnerId, if_match);
    // A 204 has no body, and there is no version left to report.
    w.WriteHeader(204);
  });
}

}  // namespace velmora::http::admin

namespace velmora::http::admin {

namespace {

// Voided payments are converted like the others; void_reason and voided_at are what tells them
// apart for the reader.
api::PartnerPayment PartnerPaymentToAPI(const store::PartnerPayment& p) {
  api::PartnerPayment out;
  out.id = p.ID;
  out.partner_id = p.PartnerID;
  out.amount = p.Amount;
  out.received_on = p.ReceivedOn;
  out.method = api::PartnerPaymentMethod(p.Method);
  // Reference and note are left out when empty, in line with the partner's own texts.
  out.reference = NonEmpty(p.Reference);
  out.note = NonEmpty(p.Note);
  out.recorded_by_user_id = p.RecordedByUserID;
  out.void_reason = p.VoidReason;
  out.voided_at = p.VoidedAt;
  out.created_at = p.CreatedAt;
  return out;
}

}  // namespace

void CustomersHandlers::ListPartnerPayments(ResponseWriter& w, Request& r, std::string establishmentId,
                                            std::string partnerId, api::ListPartnerPaymentsParams params) {
  if (!Partners) return notImplemented(w, r);
  run(w, r, [&] {
    const int limit = listLimit(params.Limit);
    // The partner's id goes in beside the establishment's, so the page is limited to one partner's
    // payments.
    auto page = Partners->ListPayments(r.ctx, principalOf(r).get(), establishmentId, partnerId,
                                       listCursor(params.Cursor), limit);
    writeJSON(w, 200, listPage<api::PartnerPaymentList>(page, PartnerPaymentToAPI));
  });
}

void CustomersHandlers::RecordPartnerPayment(ResponseWriter& w, Request& r, std::string establishmentId,
                                             std::string partnerId, api::RecordPartnerPaymentParams) {
  if (!Partners) return notImplemented(w, r);
  run(w, r, [&] {
    api::PartnerPaymentInput body;
    if (!decode(w, r, body)) return;
    // Filled by position: amount, date, method, reference, note. The last three are all text, so
    // swapping them would still compile and store them in the wrong place.
    partner::PaymentInput in{body.amount, body.received_on, std::string(body.method.Value()),
                             body.reference.value_or(""), body.note.value_or("")};
    auto row = Partners->RecordPayment(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                       partnerId, std::move(in));
    writeJSON(w, 201, PartnerPaymentToAPI(row));
  });
}

void CustomersHandlers::VoidPartnerPayment(ResponseWriter& w, Request& r, std::string establishmentId,
                                           std::string partnerId, std::string partnerPaymentId,
                                           api::VoidPartnerPaymentParams) {
  if (!Partners) return notImplemented(w, r);
  run(w, r, [&] {
    api::PartnerPaymentVoid body;
    if (!decode(w, r, body)) return;
    // The service gets the partner as well as the payment, not the payment id alone.
    auto row = Partners->VoidPayment(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                     partnerId, partnerPaymentId, body.reason);
    // Answers 200 with the row and not an empty 204, so the caller sees the reason and the time of
    // the voiding at once.
    writeJSON(w, 200, PartnerPaymentToAPI(row));
  });
}

}  // namespace velmora::http::admin

namespace velmora::http::admin {

namespace {

// Only converts: no sum is worked out here. The balance inside partner comes from the view, while
// opening_balance and closing_balance belong to the statement's period, so the partner's balance
// need not equal the closing one.
api::PartnerStatement PartnerStatementToAPI(const partner::View& v, const report::Statement& s) {
  api::PartnerStatement out;
  out.partner = PartnerToAPI(v);
  out.period = ReportPeriodToAPI(s.Period);
  for (const auto& b : s.Bookings) {
    api::PartnerStatementBooking x;
    x.booking_id = b.BookingID;
    x.code = b.Code;
    x.status = api::BookingStatus(b.Status);
    x.customer_display_name = b.CustomerDisplayName;
    // A booking without a group or an agreement leaves these members out.
    x.group_name = NonEmpty(b.GroupName);
    x.agreement_name = NonEmpty(b.AgreementName);
    x.starts_on = b.StartsOn;
    x.ends_on = b.EndsOn;
    x.spot_days = static_cast<int>(b.SpotDays);
    x.people = static_cast<int>(b.People);
    x.total_amount = b.Total;
    x.discount_amount = b.Discount;
    x.partner_amount = b.PartnerAmount;
    out.bookings.push_back(std::move(x));
  }
  for (const auto& p : s.Payments) out.payments.push_back(PartnerPaymentToAPI(p));
  const auto& t = s.Totals;
  out.totals.bookings = static_cast<int>(t.Bookings);
  out.totals.people = static_cast<int>(t.People);
  out.totals.spot_days = static_cast<int>(t.SpotDays);
  out.totals.total_amount = t.Total;
  out.totals.discount_amount = t.Discount;
  // Charged, paid and the two balances sit on the statement itself, not in its Totals like the
  // figures above.
  out.totals.charged = s.Charged;
  out.totals.paid = s.Paid;
  out.totals.opening_balance = s.OpeningBalance;
  out.totals.closing_balance = s.ClosingBalance;
  return out;
}

}  // namespace

void CustomersHandlers::GetPartnerStatement(ResponseWriter& w, Request& r, std::string establishmentId,
                                            std::string partnerId, api::GetPartnerStatementParams params) {
  if (!Partners) return notImplemented(w, r);
  std::string format;
  // Fills format through its last argument and returns the period. An empty result means the
  // request has already been answered, hence the plain return on the next line.
  auto period = documentRequest(w, r, Log.get(), params.Format, params.From, params.To, format);
  if (!period) return;
  run(w, r, [&] {
    auto st = Reports->PartnerStatement(r.ctx, principalOf(r).get(), establishmentId, partnerId, period->From,
                                        period->To);
    // A second read, needed for the partner block of the answer and for the name in the file name;
    // the report does not supply them here.
    auto v = Partners->Get(r.ctx, principalOf(r).get(), establishmentId, partnerId);
    // Shared by the page and the spreadsheet. Both dates are part of it, so statements of one
    // partner for different periods get different names.
    auto base = "estratto-conto_" + fileSlug(v.Partner.Name) + "_" + period->From.String() + "_" + period->To.String();
    // Each document branch writes the whole answer and returns; a format that is neither html nor
    // xlsx goes on to the JSON below.
    if (format == "html") return writePartnerStatementHTML(w, r, establishmentId, v, st, base);
    if (format == "xlsx") {
      // The spreadsheet is fed by the statement's CSV writer, so a change to those columns changes
      // the sheet too.
      return writeExport(w, r, Log.get(), "xlsx", base, csvOf(report::WriteStatementCSV, st));
    }
    noStore(w);
    writeJSON(w, 200, PartnerStatementToAPI(v, st));
  });
}

}  // namespace velmora::http::admin
