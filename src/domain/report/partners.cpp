// The partners' figures of a period, and one partner's account with its opening and closing
// balances.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/uuid.h"
#include "domain/report/csv.h"
#include "domain/report/service.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/found.h"

namespace velmora::report {
namespace {

// An unset adults or children figure counts as zero, so 2 adults with children unset make 2
// people.
std::int64_t peopleOf(const store::AffiliationReportBooking& b) { return b.PartyAdults.value_or(0) + b.PartyChildren.value_or(0); }

// Only the days inside from..to count, each multiplied by the booked units. A booking from 3 to 10
// July with 2 units, reported from 5 to 31 July, overlaps on 6 days and gives 12. Units below one
// count as one, so a booking with 0 units still gives its 6 days.
std::int64_t spotDaysOf(const store::AffiliationReportBooking& b, calendar::Date from, calendar::Date to) {
  return overlapDays(b.StartsOn, b.EndsOn, from, to) * std::max<std::int64_t>(1, b.Units);
}

}  // namespace

// Sums field by field. BuildPartnersReport passes whole rows here to build the totals, so a new
// figure must be added in this operator too or its total stays at the initial value.
PartnerTotals& PartnerTotals::operator+=(const PartnerTotals& o) {
  Bookings += o.Bookings;
  People += o.People;
  SpotDays += o.SpotDays;
  Revenue += o.Revenue;
  Discount += o.Discount;
  Charged += o.Charged;
  Paid += o.Paid;
  return *this;
}

// Adds up the amounts of the discounts whose source begins with "agreement:" and flips the sign,
// since reductions are stored as negatives: -500 and -250 give 750. A sum above zero gives 0. An
// empty price, text that does not parse, or a document without a discounts array also gives 0,
// because the parse is told not to throw.
money::Cents AgreementDiscount(const store::JSON& price) {
  if (price.Empty()) return 0;
  auto doc = nlohmann::json::parse(price.Text(), nullptr, false);
  if (!doc.is_object() || !doc.contains("discounts") || !doc["discounts"].is_array()) return 0;
  money::Cents sum = 0;
  for (const auto& d : doc["discounts"]) {
    if (!d.is_object()) continue;
    // A missing source reads as null, which is not a string, so it becomes the empty string and
    // fails the prefix test below.
    auto source = d.value("source", nlohmann::json()).is_string() ? d["source"].get<std::string>() : std::string();
    // The amount must be a JSON integer; one written as -5.0 is skipped, not rounded.
    if (source.rfind("agreement:", 0) != 0 || !d.contains("amount") || !d["amount"].is_number_integer()) continue;
    sum += d["amount"].get<std::int64_t>();
  }
  return std::max<money::Cents>(0, -sum);
}

// Cuts the first range to the second and counts both end days, hence the + 1: 3 to 10 July within
// 5 to 31 July becomes 5 to 10 July, a distance of 5 and so 6 days. Ranges that do not meet give 0
// instead of a negative count.
std::int64_t overlapDays(calendar::Date starts, calendar::Date ends, calendar::Date from, calendar::Date to) {
  auto start = std::max(starts, from);
  auto end = std::min(ends, to);
  return end.Before(start) ? 0 : start.DaysUntil(end) + 1;
}

// Works only on the rows it is given, without reading the store. Figures are first gathered by
// partner id, then joined with the partner list, so an id that is not in that list reaches neither
// the rows nor the totals.
PartnersReport BuildPartnersReport(calendar::Date from, calendar::Date to, const std::vector<store::Partner>& partners,
                                   const std::vector<store::AffiliationReportBooking>& bookings,
                                   const std::vector<store::PartnerPayment>& payments, std::string_view partner_id) {
  const Period period{from, to};
  std::map<std::string, PartnerRow> rows;
  // Creates the row on first use, so a partner with payments but no bookings in the period still
  // appears.
  auto row = [&](const std::string& id) -> PartnerRow& {
    auto& r = rows[id];
    r.PartnerID = id;
    return r;
  };
  for (const auto& b : bookings) {
    if (!b.PartnerID) continue;
    auto& r = row(*b.PartnerID);
    r.Bookings += 1;
    r.People += peopleOf(b);
    r.SpotDays += spotDaysOf(b, from, to);
    r.Revenue += b.TotalAmount;
    r.Discount += AgreementDiscount(b.Price());
    r.Charged += b.PartnerAmount;
  }
  for (const auto& p : payments) {
    // Voided payments add nothing to Paid, and the receipt date decides the period.
    if (p.VoidedAt || !period.Contains(p.ReceivedOn)) continue;
    row(p.PartnerID).Paid += p.Amount;
  }
  // A partner asked for by id gets a row of zeros even with no bookings or payments, where the
  // full report leaves such partners out.
  if (!partner_id.empty()) row(std::string(partner_id));
  PartnersReport out;
  out.Period = period;
  for (const auto& p : partners) {
    auto it = rows.find(p.ID);
    if (it == rows.end() || (!partner_id.empty() && p.ID != partner_id)) continue;
    it->second.PartnerName = p.Name;
    it->second.Kind = p.Kind;
    // Totals grow only with rows that are output, so the total line matches the lines above it.
    out.Totals += it->second;
    out.Rows.push_back(it->second);
  }
  // Partners with the same name keep the order of the incoming list.
  std::stable_sort(out.Rows.begin(), out.Rows.end(),
                   [](const PartnerRow& a, const PartnerRow& b) { return a.PartnerName < b.PartnerName; });
  return out;
}

// Builds one partner's account from bookings and payments already chosen by the caller; it does
// not check whose they are. Charged and Paid cover the period, while the two "before" sums carry
// everything earlier into the balances.
Statement BuildStatement(calendar::Date from, calendar::Date to, const std::vector<store::AffiliationReportBooking>& bookings,
                         const std::map<std::string, std::string>& agreement_names, money::Cents charged_before,
                         money::Cents paid_before, const std::vector<store::PartnerPayment>& payments) {
  Statement s;
  s.Period = {from, to};
  for (const auto& b : bookings) {
    StatementBooking sb;
    sb.BookingID = b.ID;
    sb.Code = b.Code;
    sb.Status = b.Status;
    sb.GroupName = b.GroupName;
    sb.StartsOn = b.StartsOn;
    sb.EndsOn = b.EndsOn;
    // Trimming removes the joining blank when the last or first name is empty.
    sb.CustomerDisplayName = std::string(TrimSpace(b.LastName + " " + b.FirstName));
    sb.SpotDays = spotDaysOf(b, from, to);
    sb.People = peopleOf(b);
    sb.Total = b.TotalAmount;
    sb.Discount = AgreementDiscount(b.Price());
    sb.PartnerAmount = b.PartnerAmount;
    if (b.AgreementID) {
      // An agreement id without a known name leaves AgreementName unset; the booking is still
      // listed and charged.
      if (auto it = agreement_names.find(*b.AgreementID); it != agreement_names.end()) sb.AgreementName = it->second;
    }
    s.Charged += sb.PartnerAmount;
    s.Totals.Bookings += 1;
    s.Totals.People += sb.People;
    s.Totals.SpotDays += sb.SpotDays;
    s.Totals.Total += sb.Total;
    s.Totals.Discount += sb.Discount;
    s.Bookings.push_back(std::move(sb));
  }
  for (const auto& p : payments) {
    if (!s.Period.Contains(p.ReceivedOn)) continue;
    s.Payments.push_back(p);
    // A voided payment stays in the list but is not summed, so the listed amounts can exceed Paid.
    if (!p.VoidedAt) s.Paid += p.Amount;
  }
  s.OpeningBalance = charged_before - paid_before;
  // Equals the opening balance plus Charged minus Paid. With 1000 charged and 600 paid before,
  // then 500 charged and 300 paid, the account opens at 400 and closes at 600; a positive balance
  // is what the partner still owes.
  s.ClosingBalance = charged_before + s.Charged - paid_before - s.Paid;
  return s;
}

// An id that is not a UUID gets the same error as an unknown partner, before the store is queried.
store::Partner Service::partnerOf(const Context& ctx, const env& e, std::string_view id) const {
  if (!IsUUID(id)) throw errSubjectNotFound;
  // Not one of the establishment's partners: answered like a missing one.
  return store::NotFoundAs(errSubjectNotFound, "report", [&] { return store::GetPartner(ctx, *deps_.DB, e.es, id); });
}

std::map<std::string, std::string> Service::agreementNames(const Context& ctx, const env& e) const {
  std::map<std::string, std::string> names;
  for (const auto& a : errors::Prefixed("report", [&] { return store::ListAllAgreements(ctx, *deps_.DB, e.es); })) {
    names[a.ID] = a.Name;
  }
  return names;
}

report::PartnersReport Service::Partners(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                         std::string partner_id, calendar::Date from, calendar::Date to) const {
  auto e = open(ctx, p, establishment);
  auto period = NewPeriod(from, to);
  // Called only for its exception: an unknown partner ends in not found instead of an empty
  // report.
  if (!partner_id.empty()) partnerOf(ctx, e, partner_id);
  return errors::Prefixed("report", [&] {
    store::AffiliationReportFilter f;
    f.From = period.From;
    f.To = period.To;
    if (!partner_id.empty()) f.PartnerIDs = {partner_id};
    f.WithPartner = true;
    auto bookings = store::ReportAffiliationBookings(ctx, *deps_.DB, e.es, f);
    std::vector<std::string> ids;
    if (!partner_id.empty()) ids.push_back(partner_id);
    auto payments = store::PartnerPaymentsBetween(ctx, *deps_.DB, e.es, ids, period.From, period.To);
    auto partners = store::ListAllPartners(ctx, *deps_.DB, e.es);
    return BuildPartnersReport(period.From, period.To, partners, bookings, payments, partner_id);
  });
}

// Unlike Partners, this always checks the partner, since a statement is about exactly one account.
report::Statement Service::PartnerStatement(const Context& ctx, const auth::Principal* p,
                                            std::string_view establishment, std::string partner_id,
                                            calendar::Date from, calendar::Date to) const {
  auto e = open(ctx, p, establishment);
  auto period = NewPeriod(from, to);
  partnerOf(ctx, e, partner_id);
  auto s = errors::Prefixed("report", [&] {
    store::AffiliationReportFilter f;
    f.From = period.From;
    f.To = period.To;
    f.PartnerIDs = {partner_id};
    f.WithPartner = true;
    auto bookings = store::ReportAffiliationBookings(ctx, *deps_.DB, e.es, f);
    // The cut-off must be the same From that the booking and payment queries use; otherwise
    // amounts near the boundary would be counted twice or lost from the balances.
    auto before = store::PartnerAccountBefore(ctx, *deps_.DB, e.es, partner_id, period.From);
    auto payments = store::PartnerPaymentsBetween(ctx, *deps_.DB, e.es, {partner_id}, period.From, period.To);
    return BuildStatement(period.From, period.To, bookings, agreementNames(ctx, e), before.Charged, before.Paid,
                          payments);
  });
  // Set here because BuildStatement takes no clock and so depends on its arguments alone.
  s.GeneratedAt = deps_.Clock->Now();
  return s;
}

void WritePartnersCSV(std::ostream& out, const report::PartnersReport& r) {
  CSVWriter w(out);
  w.Row({"Partner", "Tipo", "Prenotazioni", "Presenze", "Giorni-postazione", "Incasso", "Sconto concesso", "Addebitato",
         "Pagato"});
  // The order must follow the last seven header columns; rows and the total line share it.
  auto figures = [](const PartnerTotals& t) {
    return std::vector<std::string>{count(t.Bookings),    count(t.People),      count(t.SpotDays),
                                    FormatEuro(t.Revenue), FormatEuro(t.Discount), FormatEuro(t.Charged),
                                    FormatEuro(t.Paid)};
  };
  for (const auto& row : r.Rows) {
    std::vector<std::string> cells{text(row.PartnerName), partnerKindLabels(row.Kind)};
    for (auto& f : figures(row)) cells.push_back(std::move(f));
    w.Row(cells);
  }
  // The blank cell stands under "Tipo" so the figures stay below their headers.
  std::vector<std::string> total{"Totale", ""};
  for (auto& f : figures(r.Totals)) total.push_back(std::move(f));
  w.Row(total);
  w.Flush();
}

// Writes three tables of different widths into one CSV, bookings, payments and balances, parted by
// rows with a single empty cell.
void WriteStatementCSV(std::ostream& out, const report::Statement& s) {
  CSVWriter w(out);
  w.Row({"Codice", "Cliente", "Gruppo", "Convenzione", "Stato", "Dal", "Al", "Giorni-postazione", "Persone", "Totale",
         "Sconto", "A carico del partner"});
  for (const auto& b : s.Bookings) {
    w.Row({text(b.Code), text(b.CustomerDisplayName), text(b.GroupName), text(b.AgreementName),
           bookedStatusLabels(b.Status), dayLabel(b.StartsOn), dayLabel(b.EndsOn), count(b.SpotDays), count(b.People),
           FormatEuro(b.Total), FormatEuro(b.Discount), FormatEuro(b.PartnerAmount)});
  }
  // The label and six blanks fill the seven columns up to "Al". The last figure comes from
  // Charged, as the booking totals hold no partner amount.
  w.Row({"Totale", "", "", "", "", "", "", count(s.Totals.SpotDays), count(s.Totals.People), FormatEuro(s.Totals.Total),
         FormatEuro(s.Totals.Discount), FormatEuro(s.Charged)});
  w.Row({""});
  w.Row({"Pagamento ricevuto il", "Metodo", "Riferimento", "Importo", "Annullato"});
  for (const auto& p : s.Payments) {
    // Voided payments are printed with their full amount and marked in the last column, though
    // "Pagato" below excludes them.
    w.Row({dayLabel(p.ReceivedOn), partnerMethodLabels(p.Method), text(p.Reference), FormatEuro(p.Amount),
           p.VoidedAt ? "sì" : ""});
  }
  w.Row({""});
  w.Row({"Saldo iniziale", FormatEuro(s.OpeningBalance)});
  w.Row({"Addebitato", FormatEuro(s.Charged)});
  w.Row({"Pagato", FormatEuro(s.Paid)});
  w.Row({"Saldo finale", FormatEuro(s.ClosingBalance)});
  w.Flush();
}

}  // namespace velmora::report
