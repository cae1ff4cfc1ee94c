// The printable register and partner statement: the establishment block, the reader's language,
// and the page rendered whole into memory before the first byte of the answer.
#include <sstream>

#include "domain/partner/service.h"
#include "domain/report/service.h"
#include "http/admin/customers_handlers.h"
#include "http/admin/reports_handlers.h"
#include "http/admin/printables.h"

namespace velmora::http::admin {
namespace {

// The street; then the postal code and city with the province in brackets; empty parts skipped.
std::vector<std::string> addressLines(const store::Address& a) {
  std::vector<std::string> out;
  if (!a.Street.empty()) out.push_back(a.Street);
  // The separators depend on what is already in place, so no part leaves a stray space. Postal
  // code 47921, city Rimini and province RN give "47921 Rimini (RN)"; without the postal code the
  // line is "Rimini (RN)", and a province alone gives "(RN)".
  std::string place = a.PostalCode;
  if (!a.City.empty()) place += (place.empty() ? "" : " ") + a.City;
  if (!a.Province.empty()) place += (place.empty() ? "(" : " (") + a.Province + ")";
  if (!place.empty()) out.push_back(place);
  return out;
}

// What both pages take from the print context: language, currency, zone and header.
template <class Doc>
void frame(Doc& doc, const Request& r, const report::PrintContext& pc) {
  doc.Locale = pageLocale(r, pc.Establishment);
  doc.Currency = pc.Establishment.Currency;
  doc.Location = pc.Location;
  doc.Header = pageHeader(pc.Establishment, pc.Organization);
}

// The six values are matched by position, so their order must follow the page struct's fields.
// Category rows and single entries are passed here as well as the grand totals, so both must stay
// convertible to report::RegisterCounters.
printout::pages::RegisterCounters pageCounters(const report::RegisterCounters& c) {
  return {c.Agreements, c.Bookings, c.SpotDays, c.People, c.Revenue, c.Discount};
}

}  // namespace

printout::pages::Header pageHeader(const store::Establishment& e, const std::optional<store::Organization>& org) {
  printout::pages::Header h;
  h.Name = e.Name;
  h.AddressLines = addressLines(e.Address);
  h.ConcessionRef = e.ConcessionRef.value_or("");
  // Without an organisation the legal name, VAT number and fiscal code keep the defaults of a
  // fresh Header.
  if (org) {
    if (org->Name != e.Name) h.LegalName = org->Name;
    h.VATNumber = org->VATNumber.value_or("");
    h.FiscalCode = org->FiscalCode.value_or("");
  }
  return h;
}

std::string pageLocale(const Request& r, const store::Establishment& e) {
  auto p = principalOf(r);
  // A principal with an empty locale is treated like no principal at all.
  if (p && !p->Locale.empty()) return p->Locale;
  return e.DefaultLocale;
}

void ReportsHandlers::writeRegisterHTML(ResponseWriter& w, Request& r, const std::string& establishmentId,
                                        const report::AgreementsRegister& reg, const std::string& base) const {
  auto pc = Reports->PrintContext(r.ctx, principalOf(r).get(), establishmentId);
  printout::pages::RegisterDoc doc;
  frame(doc, r, pc);
  doc.From = reg.Period.From;
  doc.To = reg.Period.To;
  doc.SeasonYear = reg.SeasonYear;
  doc.GeneratedAt = reg.GeneratedAt;
  doc.Total = pageCounters(reg.Totals);
  // Maps a category to its position in doc.Categories. Positions stay valid while the vector
  // grows, which pointers or references to its elements would not.
  std::map<std::string, std::size_t> at;
  for (const auto& t : reg.ByCategory) {
    // The size is read before the push, so it is the index the new section is about to get: 0 for
    // the first category, 1 for the second.
    at.emplace(t.RegisterCategory, doc.Categories.size());
    doc.Categories.push_back({t.RegisterCategory, {}, pageCounters(t)});
  }
  for (const auto& e : reg.Entries) {
    auto it = at.find(e.RegisterCategory);
    // An entry whose category has no row in ByCategory is left off the page. The totals are copied
    // from the register, not summed from the entries listed here.
    if (it == at.end()) continue;
    doc.Categories[it->second].Entries.push_back(
        {e.Name, e.Code, report::registerRecipients(e.Target, e.PartnerName, e.CustomerCategoryName),
         e.ConditionsText, e.ValidFrom, e.ValidTo, pageCounters(e)});
  }
  // If rendering throws, the function leaves before writePrintable is called, so no half page has
  // been sent.
  std::ostringstream page;
  printout::pages::RenderAgreementsRegister(page, doc);
  writePrintable(w, base + ".html", page.str());
}

void CustomersHandlers::writePartnerStatementHTML(ResponseWriter& w, Request& r, const std::string& establishmentId,
                                                  const partner::View& partner, const report::Statement& st,
                                                  const std::string& base) const {
  auto pc = Reports->PrintContext(r.ctx, principalOf(r).get(), establishmentId);
  printout::pages::StatementDoc doc;
  frame(doc, r, pc);
  const auto& p = partner.Partner;
  doc.Partner = {p.Name, p.Address, p.Municipality, p.VATNumber, p.TaxCode};
  doc.From = st.Period.From;
  doc.To = st.Period.To;
  doc.GeneratedAt = st.GeneratedAt;
  for (const auto& b : st.Bookings) {
    doc.Bookings.push_back({b.Code, b.CustomerDisplayName, b.GroupName, b.AgreementName, b.StartsOn, b.EndsOn,
                            b.SpotDays, b.People, b.Total, b.Discount, b.PartnerAmount});
  }
  for (const auto& x : st.Payments) {
    // A voided payment stays in the list; its void time is reduced to a yes or no flag for the
    // page.
    doc.Payments.push_back({x.ReceivedOn, x.Method, x.Reference, x.Amount, x.VoidedAt.has_value()});
  }
  // Totals and balances are taken from the statement as they are. Nothing is added up again from
  // the rows above, so the page shows the statement's own figures.
  doc.SpotDays = st.Totals.SpotDays;
  doc.People = st.Totals.People;
  doc.Total = st.Totals.Total;
  doc.Discount = st.Totals.Discount;
  doc.Opening = st.OpeningBalance;
  doc.Charged = st.Charged;
  doc.Paid = st.Paid;
  doc.Closing = st.ClosingBalance;
  std::ostringstream page;
  printout::pages::RenderPartnerStatement(page, doc);
  writePrintable(w, base + ".html", page.str());
}

}  // namespace velmora::http::admin
