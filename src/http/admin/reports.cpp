// The reports page: each report as JSON, or as the CSV or workbook download of the same report.
#include "http/admin/reports.h"

#include <algorithm>
#include <sstream>

#include "core/uuid.h"
#include "domain/configerr/configerr.h"
#include "http/admin/reports_handlers.h"

namespace velmora::http::admin {

// The braces fill api::ReportPeriod by position, so days, from and to must stay in that order.
// Days counts both ends: 2025-06-01 to 2025-06-30 gives 30.
api::ReportPeriod ReportPeriodToAPI(const report::Period& p) {
  return {static_cast<int>(p.Days()), p.From, p.To};
}

// Fields are set by name here, so their order is free, unlike the positional rows further down.
// Money stays in cents and the occupancy in hundredths of a percent: 123456 is 1234,56 and 166 is
// 1,66 %. Counts are narrowed to int for the contract.
api::ReportSummary ReportSummaryToAPI(const report::Summary& s) {
  api::ReportSummary out;
  out.average_booking_value = s.AverageBookingValue;
  out.bookings = static_cast<int>(s.Bookings);
  out.cancellations = static_cast<int>(s.Cancellations);
  out.capacity_units = s.CapacityUnits;
  out.generated_at = s.GeneratedAt;
  out.no_shows = static_cast<int>(s.NoShows);
  out.occupancy_bp = s.OccupancyBP;
  out.occupied_units = s.OccupiedUnits;
  out.open_balance_bookings = static_cast<int>(s.OpenBalanceBookings);
  out.open_balance_total = s.OpenBalanceTotal;
  out.period = ReportPeriodToAPI(s.Period);
  out.revenue_booked = s.RevenueBooked;
  out.revenue_collected = s.RevenueCollected;
  out.season_passes_sold = static_cast<int>(s.SeasonPassesSold);
  return out;
}

namespace {

// Used for the rows and the totals alike, so both keep the same shape. The zone passes through
// NonEmpty because only some groupings have one: a row per day carries no zone_id in the JSON, a
// row per zone does.
api::OccupancyRow occupancyRow(const report::OccupancyRow& r) {
  return {r.BlockedUnits, r.CapacityUnits, r.Key,          r.Label,        r.OccupancyBP,
          r.OccupiedUnits, r.ReleasedUnits, r.SeasonUnits, NonEmpty(r.ZoneID)};
}

// The download asked for: an explicit format wins ("csv" or "xlsx" exactly; anything else is
// JSON), else what Accept names.
std::string downloadFormat(const Request& r, const std::optional<api::ReportFormat>& format) {
  // A format that is present settles the matter, even when its value is unknown: format=pdf with
  // Accept text/csv gives JSON, because Accept is not looked at any more.
  if (format) {
    auto f = format->Value();
    // The comparison is case-sensitive, so "CSV" falls through to the empty string, which
    // writeReport reads as JSON.
    return f == "csv" || f == "xlsx" ? std::string(f) : std::string();
  }
  // Reached only without a format parameter. An empty result again means JSON.
  return acceptedExport(r);
}

// The last step shared by the period reports. R is deduced from both the report and the CSV
// writer, so a writer for another report type does not compile. The mapper runs only for JSON; the
// CSV and the workbook both start from write_csv, so a column added there shows up in both
// downloads but not in the JSON.
template <class R, class Mapper>
void writeReport(ResponseWriter& w, Request& r, const Logger* log, const std::optional<api::ReportFormat>& format,
                 std::string_view base, const R& rep, const report::Period& period, Mapper&& to_api,
                 void (*write_csv)(std::ostream&, const R&)) {
  // The format is chosen only after the service has answered, so a refused request gets its error
  // answer whatever download it asked for.
  auto download = downloadFormat(r, format);
  if (download.empty()) return writeJSON(w, 200, to_api(rep));
  // The file name joins the base and both dates, as in riepilogo_2025-06-01_2025-06-30; the
  // extension is not part of it. The producer from csvOf keeps a reference to rep, so rep must
  // live until the export has been written.
  writeExport(w, r, log, download, std::string(base) + "_" + period.From.String() + "_" + period.To.String(),
              csvOf(write_csv, rep));
}

// Turns an optional contract enum into the plain text the service takes. An absent parameter
// becomes "", which leaves the default to the service; an unknown value goes through unchanged, so
// that the service can refuse it by field name.
std::string textOf(const auto& param) { return param ? std::string(param->Value()) : std::string(); }

}  // namespace

// Rows keep the order the service gave them; nothing is sorted or summed here, and the totals are
// the service's own.
api::OccupancyReport OccupancyReportToAPI(const report::Occupancy& o) {
  api::OccupancyReport out;
  // The grouping comes from the report, not from the request, so the client sees the one really
  // applied even when it sent none.
  out.group_by = api::OccupancyGroupBy(o.GroupBy);
  out.period = ReportPeriodToAPI(o.Period);
  for (const auto& r : o.Rows) out.rows.push_back(occupancyRow(r));
  out.totals = occupancyRow(o.Totals);
  return out;
}

// As with the other reports, the sort shown is the one in the report: a request without sort gets
// "revenue" back.
api::TopCustomersReport TopCustomersReportToAPI(const report::TopCustomers& t) {
  api::TopCustomersReport out;
  out.period = ReportPeriodToAPI(t.Period);
  out.sort = api::TopCustomersSort(t.Sort);
  for (const auto& r : t.Rows) {
    // The braces go by the contract's field order, not the service's. Two neighbours of the same
    // type, such as the id and the name, could be swapped without a compile error, so check the
    // contract type when changing this list.
    out.rows.push_back({static_cast<int>(r.Bookings), r.CustomerID, r.DisplayName, r.LastBookingOn, r.Rank, r.Revenue,
                        static_cast<int>(r.SpotDays)});
  }
  return out;
}

// The total balance is copied from the service rather than added up from the rows, so this
// function holds no rule about what counts as open.
api::OpenBalancesReport OpenBalancesReportToAPI(const report::OpenBalances& o) {
  api::OpenBalancesReport out;
  out.period = ReportPeriodToAPI(o.Period);
  out.total_balance = o.TotalBalance;
  for (const auto& r : o.Rows) {
    // Balance is passed on as computed by the service. It is not always total minus paid: a
    // partner's share is taken off too, as in 1800 - 500 - 450 = 850.
    out.rows.push_back({r.Balance, r.BookingID, r.Code, r.CustomerID, r.DisplayName, r.EndsOn, r.Paid, r.StartsOn,
                        api::BookingStatus(r.Status), r.Total});
  }
  return out;
}

// Carries two lists of different shape: one entry per metric for the whole period, and one entry
// per step of the granularity for the series.
api::YearComparisonReport YearComparisonReportToAPI(const report::Comparison& c) {
  api::YearComparisonReport out;
  out.align = api::ComparisonAlign(c.Align);
  out.current = ReportPeriodToAPI(c.Current);
  out.previous = ReportPeriodToAPI(c.Previous);
  out.granularity = api::ComparisonGranularity(c.Granularity);
  for (const auto& m : c.Metrics) {
    // The unit travels with each metric, since the list mixes kinds of value. The delta in basis
    // points can be missing: with nothing in the previous year there is no base to divide by.
    out.metrics.push_back(
        {m.Current, m.Delta, m.DeltaBP, api::ComparisonMetricKey(m.Metric), m.Previous, api::ComparisonUnit(m.Unit)});
  }
  for (const auto& p : c.Series) {
    // Each point holds both years side by side with their own start dates, so the client need not
    // match two series itself.
    out.series.push_back({static_cast<int>(p.CurrentBookings), p.CurrentFrom, p.CurrentOccupancyBP, p.CurrentRevenue,
                          p.Key, p.Label, static_cast<int>(p.PreviousBookings), p.PreviousFrom, p.PreviousOccupancyBP,
                          p.PreviousRevenue});
  }
  return out;
}

namespace {

// Serves the rows and the totals of the bookings report, so a new field has to make sense for
// both.
api::BookingsReportRow bookingsRow(const report::BookingsRow& r) {
  return {static_cast<int>(r.AverageLeadDays), r.AverageValue, static_cast<int>(r.Bookings), r.Key, r.Label,
          r.ShareBP, r.Value};
}

// Positional as well: the cancelled and no-show figures are each a count plus a share in basis
// points, and the contract does not keep the pairs together.
api::CancellationsRow cancellationsRow(const report::CancellationsRow& r) {
  return {static_cast<int>(r.Bookings), static_cast<int>(r.Cancelled), r.CancelledBP, r.Key, r.Label, r.LostValue,
          r.NoShowBP, static_cast<int>(r.NoShows), r.Refunded};
}

// The row has no counts to narrow; the passes sold and the renewals belong to the whole report and
// are set in SeasonPassesReportToAPI.
api::SeasonPassesRow seasonPassesRow(const report::SeasonPassesRow& r) {
  return {r.CreditsIssued, r.Key, r.Label, r.ReleasedUnits, r.ResaleBP, r.ResaleRevenue, r.ResoldUnits};
}

}  // namespace

api::RevenueReport RevenueReportToAPI(const report::Revenue& r) {
  // The return type must be spelled out, because a lambda cannot deduce one from a braced list.
  auto row = [](const report::RevenueRow& x) -> api::RevenueRow {
    return {static_cast<int>(x.Count), x.Gross, x.Key, x.Label, x.Refunds, x.Tax, x.Taxable};
  };
  api::RevenueReport out;
  // Basis and grouping are both echoed from the report, so a bare request shows the defaults,
  // "collected" and "day".
  out.basis = api::RevenueBasis(r.Basis);
  out.group_by = api::RevenueGroupBy(r.GroupBy);
  out.period = ReportPeriodToAPI(r.Period);
  for (const auto& x : r.Rows) out.rows.push_back(row(x));
  out.totals = row(r.Totals);
  return out;
}

api::PartnersReport PartnersReportToAPI(const report::PartnersReport& r) {
  api::PartnersReport out;
  out.period = ReportPeriodToAPI(r.Period);
  for (const auto& x : r.Rows) {
    out.rows.push_back({static_cast<int>(x.Bookings), x.Charged, x.Discount, api::PartnerKind(x.Kind), x.Paid,
                        x.PartnerID, x.PartnerName, static_cast<int>(x.People), x.Revenue,
                        static_cast<int>(x.SpotDays)});
  }
  const auto& t = r.Totals;
  // The totals have a type of their own without partner id, name and kind, so they cannot share
  // the row's list; a new figure must be added in both places.
  out.totals = {static_cast<int>(t.Bookings), t.Charged, t.Discount, t.Paid, static_cast<int>(t.People), t.Revenue,
                static_cast<int>(t.SpotDays)};
  return out;
}

api::BookingsReport BookingsReportToAPI(const report::Bookings& b) {
  api::BookingsReport out;
  out.group_by = api::BookingsReportGroupBy(b.GroupBy);
  out.period = ReportPeriodToAPI(b.Period);
  for (const auto& r : b.Rows) out.rows.push_back(bookingsRow(r));
  out.totals = bookingsRow(b.Totals);
  return out;
}

api::CancellationsReport CancellationsReportToAPI(const report::Cancellations& c) {
  api::CancellationsReport out;
  out.group_by = api::CancellationsGroupBy(c.GroupBy);
  out.period = ReportPeriodToAPI(c.Period);
  for (const auto& r : c.Rows) out.rows.push_back(cancellationsRow(r));
  out.totals = cancellationsRow(c.Totals);
  return out;
}

api::SeasonPassesReport SeasonPassesReportToAPI(const report::SeasonPasses& s) {
  api::SeasonPassesReport out;
  out.group_by = api::SeasonPassesGroupBy(s.GroupBy);
  out.passes_sold = static_cast<int>(s.PassesSold);
  out.passes_value = s.PassesValue;
  out.period = ReportPeriodToAPI(s.Period);
  out.renewals = static_cast<int>(s.Renewals);
  for (const auto& r : s.Rows) out.rows.push_back(seasonPassesRow(r));
  out.totals = seasonPassesRow(s.Totals);
  return out;
}

// The pattern the period reports follow: refuse when the service is absent, read the period, then
// query and write inside run. The establishment id is handed to the service together with the
// caller, whose rights are not checked in this function.
void ReportsHandlers::GetReportSummary(ResponseWriter& w, Request& r, std::string establishmentId,
                                       api::GetReportSummaryParams params) {
  if (!Reports) return notImplemented(w, r);
  // When the period is refused, reportPeriod has already written the answer, so the handler must
  // return without writing a second one. Since this comes before the service call, a bad range
  // gives 400 even to a caller who would otherwise get 403.
  auto period = reportPeriod(w, r, Log.get(), params.From, params.To);
  if (!period) return;
  run(w, r, [&] {
    auto s = Reports->Summary(r.ctx, principalOf(r).get(), establishmentId, period->From, period->To);
    writeReport(w, r, Log.get(), params.Format, "riepilogo", s, *period, ReportSummaryToAPI, report::WriteSummaryCSV);
  });
}

void ReportsHandlers::GetOccupancyReport(ResponseWriter& w, Request& r, std::string establishmentId,
                                         api::GetOccupancyReportParams params) {
  if (!Reports) return notImplemented(w, r);
  auto period = reportPeriod(w, r, Log.get(), params.From, params.To);
  if (!period) return;
  run(w, r, [&] {
    // The query takes a copy of the period, because *period is needed again for the file name
    // after q has been moved away. Absent zone and map filters become empty strings.
    report::OccupancyQuery q{*period, textOf(params.GroupBy), params.ZoneId.value_or(""), params.MapId.value_or("")};
    auto o = Reports->Occupancy(r.ctx, principalOf(r).get(), establishmentId, std::move(q));
    writeReport(w, r, Log.get(), params.Format, "occupazione", o, *period, OccupancyReportToAPI,
                report::WriteOccupancyCSV);
  });
}

void ReportsHandlers::GetTopCustomersReport(ResponseWriter& w, Request& r, std::string establishmentId,
                                            api::GetTopCustomersReportParams params) {
  if (!Reports) return notImplemented(w, r);
  auto period = reportPeriod(w, r, Log.get(), params.From, params.To);
  if (!period) return;
  run(w, r, [&] {
    // An explicit 0 must be refused, not taken for "absent"; out-of-range values stay out of range.
    int limit = 0;
    if (params.Limit) {
      auto l = *params.Limit;
      // Clamping comes before the cast, or 4294967306 would wrap to 10 and pass as a valid limit.
      // So -3 becomes -1, 101 stays 101 and a huge value becomes 1000, all outside the 1 to 100
      // the service accepts. An absent limit stays 0.
      limit = l == 0 ? -1 : static_cast<int>(std::clamp<std::int64_t>(l, -1, 1000));
    }
    auto t = Reports->TopCustomers(r.ctx, principalOf(r).get(), establishmentId, textOf(params.Sort), limit,
                                   period->From, period->To);
    writeReport(w, r, Log.get(), params.Format, "clienti", t, *period, TopCustomersReportToAPI,
                report::WriteTopCustomersCSV);
  });
}

void ReportsHandlers::GetOpenBalancesReport(ResponseWriter& w, Request& r, std::string establishmentId,
                                            api::GetOpenBalancesReportParams params) {
  if (!Reports) return notImplemented(w, r);
  auto period = reportPeriod(w, r, Log.get(), params.From, params.To);
  if (!period) return;
  run(w, r, [&] {
    auto o = Reports->OpenBalances(r.ctx, principalOf(r).get(), establishmentId, period->From, period->To);
    writeReport(w, r, Log.get(), params.Format, "saldi-aperti", o, *period, OpenBalancesReportToAPI,
                report::WriteOpenBalancesCSV);
  });
}

void ReportsHandlers::GetYearComparisonReport(ResponseWriter& w, Request& r, std::string establishmentId,
                                              api::GetYearComparisonReportParams params) {
  if (!Reports) return notImplemented(w, r);
  auto period = reportPeriod(w, r, Log.get(), params.From, params.To);
  if (!period) return;
  // An absent compare_year is passed on as 0. The clamp keeps a number such as 4294969320 at
  // 100000 instead of letting the cast turn it into 2024.
  run(w, r, [&] {
    // A year far outside int is still "not a valid year", never a wrapped-around one.
    int year = params.CompareYear ? static_cast<int>(std::clamp<std::int64_t>(*params.CompareYear, -1, 100000)) : 0;
    report::ComparisonQuery q{*period, year, textOf(params.Granularity), textOf(params.Align)};
    auto c = Reports->Comparison(r.ctx, principalOf(r).get(), establishmentId, std::move(q));
    writeReport(w, r, Log.get(), params.Format, "confronto", c, *period, YearComparisonReportToAPI,
                report::WriteComparisonCSV);
  });
}

void ReportsHandlers::GetRevenueReport(ResponseWriter& w, Request& r, std::string establishmentId,
                                       api::GetRevenueReportParams params) {
  if (!Reports) return notImplemented(w, r);
  auto period = reportPeriod(w, r, Log.get(), params.From, params.To);
  if (!period) return;
  run(w, r, [&] {
    // Grouping and basis go to the service together because they depend on each other: grouping by
    // pack is refused on collected revenue and accepted with basis=booked.
    report::RevenueQuery q{*period, textOf(params.GroupBy), textOf(params.Basis)};
    auto rev = Reports->Revenue(r.ctx, principalOf(r).get(), establishmentId, std::move(q));
    writeReport(w, r, Log.get(), params.Format, "ricavi", rev, *period, RevenueReportToAPI, report::WriteRevenueCSV);
  });
}

void ReportsHandlers::GetPartnersReport(ResponseWriter& w, Request& r, std::string establishmentId,
                                        api::GetPartnersReportParams params) {
  if (!Reports) return notImplemented(w, r);
  auto period = reportPeriod(w, r, Log.get(), params.From, params.To);
  if (!period) return;
  run(w, r, [&] {
    auto partner = params.PartnerId.value_or("");
    // Only the form of the id is checked here; a well-formed id that does not exist is left to the
    // service, which answers "not_found". An absent or empty id skips the check. The throw has to
    // stay inside run, which turns it into the 400 answer.
    if (!partner.empty() && !IsUUID(partner)) throw configerr::Invalid("partner_id", "Identificativo non valido.");
    auto rep = Reports->Partners(r.ctx, principalOf(r).get(), establishmentId, partner, period->From, period->To);
    writeReport(w, r, Log.get(), params.Format, "partner", rep, *period, PartnersReportToAPI,
                report::WritePartnersCSV);
  });
}

void ReportsHandlers::GetBookingsReport(ResponseWriter& w, Request& r, std::string establishmentId,
                                        api::GetBookingsReportParams params) {
  if (!Reports) return notImplemented(w, r);
  auto period = reportPeriod(w, r, Log.get(), params.From, params.To);
  if (!period) return;
  run(w, r, [&] {
    // Here the grouping is an argument of its own ahead of the two dates, not a member of a query
    // object as for occupancy and revenue.
    auto b = Reports->Bookings(r.ctx, principalOf(r).get(), establishmentId, textOf(params.GroupBy), period->From,
                               period->To);
    writeReport(w, r, Log.get(), params.Format, "prenotazioni", b, *period, BookingsReportToAPI,
                report::WriteBookingsCSV);
  });
}

void ReportsHandlers::GetCancellationsReport(ResponseWriter& w, Request& r, std::string establishmentId,
                                             api::GetCancellationsReportParams params) {
  if (!Reports) return notImplemented(w, r);
  auto period = reportPeriod(w, r, Log.get(), params.From, params.To);
  if (!period) return;
  run(w, r, [&] {
    auto c = Reports->Cancellations(r.ctx, principalOf(r).get(), establishmentId, textOf(params.GroupBy),
                                    period->From, period->To);
    writeReport(w, r, Log.get(), params.Format, "cancellazioni", c, *period, CancellationsReportToAPI,
                report::WriteCancellationsCSV);
  });
}

void ReportsHandlers::GetSeasonPassesReport(ResponseWriter& w, Request& r, std::string establishmentId,
                                            api::GetSeasonPassesReportParams params) {
  if (!Reports) return notImplemented(w, r);
  auto period = reportPeriod(w, r, Log.get(), params.From, params.To);
  if (!period) return;
  run(w, r, [&] {
    auto s = Reports->SeasonPasses(r.ctx, principalOf(r).get(), establishmentId, textOf(params.GroupBy),
                                   period->From, period->To);
    writeReport(w, r, Log.get(), params.Format, "abbonamenti", s, *period, SeasonPassesReportToAPI,
                report::WriteSeasonPassesCSV);
  });
}

}  // namespace velmora::http::admin

namespace velmora::http::admin {

namespace {

// Builds both the lines by category and the grand total from the same counters. The category is a
// separate argument because the plain counters have none.
api::AgreementsRegisterCategoryTotal registerTotal(const report::RegisterCounters& c,
                                                   std::optional<std::string> category) {
  api::AgreementsRegisterCategoryTotal out;
  out.agreements = static_cast<int>(c.Agreements);
  out.bookings = static_cast<int>(c.Bookings);
  out.discount = c.Discount;
  out.people = static_cast<int>(c.People);
  // The category stays unset for the grand total and for an empty text, rather than wrapping "" as
  // if it were a category.
  if (category && !category->empty()) out.register_category = api::RegisterCategory(*category);
  out.revenue = c.Revenue;
  out.spot_days = static_cast<int>(c.SpotDays);
  return out;
}

}  // namespace

// Stricter than downloadFormat: an unknown or upper-case value is an error instead of JSON, and
// Accept plays no part. It never returns an empty string, which documentRequest relies on.
std::string documentFormat(const std::optional<std::string>& format) {
  if (!format || format->empty()) return "json";
  if (*format == "json" || *format == "xlsx" || *format == "html") return *format;
  throw configerr::Invalid("format", "Valori ammessi: json, xlsx, html.");
}

// The caller must pass chosen empty, since its emptiness is what tells a refused format from an
// accepted one.
std::optional<report::Period> documentRequest(ResponseWriter& w, Request& r, const Logger* log,
                                              const std::optional<std::string>& format, calendar::Date from,
                                              calendar::Date to, std::string& chosen) {
  // A throw from documentFormat leaves chosen untouched, and Run writes the answer for it. The
  // format goes first, so a request with both a bad format and a bad period hears only about the
  // format.
  Run(w, r, log, [&] { chosen = documentFormat(format); });
  if (chosen.empty()) return std::nullopt;
  return reportPeriod(w, r, log, from, to);
}

api::AgreementsRegister AgreementsRegisterToAPI(const report::AgreementsRegister& r) {
  api::AgreementsRegister out;
  out.establishment_name = r.EstablishmentName;
  // Texts that may be missing go through NonEmpty, while the establishment name is set as it
  // stands.
  out.establishment_legal_name = NonEmpty(r.EstablishmentLegalName);
  out.establishment_vat_number = NonEmpty(r.EstablishmentVATNumber);
  out.season_id = NonEmpty(r.SeasonID);
  // Year 0 means that the register has no season year, so the field is left out instead of showing
  // 0.
  if (r.SeasonYear != 0) out.season_year = r.SeasonYear;
  out.period = ReportPeriodToAPI(r.Period);
  out.generated_at = r.GeneratedAt;
  for (const auto& e : r.Entries) {
    api::AgreementsRegisterEntry x;
    x.agreement_id = e.AgreementID;
    x.name = e.Name;
    x.code = NonEmpty(e.Code);
    x.partner_name = NonEmpty(e.PartnerName);
    x.customer_category_name = NonEmpty(e.CustomerCategoryName);
    // An agreement without a target is for individual customers.
    x.target = api::AgreementTarget(e.Target.empty() ? std::string("individual_customers") : e.Target);
    x.register_category = api::RegisterCategory(e.RegisterCategory);
    x.conditions_text = e.ConditionsText;
    x.valid_from = e.ValidFrom;
    x.valid_to = e.ValidTo;
    x.bookings = static_cast<int>(e.Bookings);
    x.spot_days = static_cast<int>(e.SpotDays);
    x.people = static_cast<int>(e.People);
    x.revenue = e.Revenue;
    x.discount = e.Discount;
    out.entries.push_back(std::move(x));
  }
  // Each category line is passed twice: once as its counters and once for its category text.
  for (const auto& t : r.ByCategory) out.by_category.push_back(registerTotal(t, t.RegisterCategory));
  out.totals = registerTotal(r.Totals, std::nullopt);
  return out;
}

void ReportsHandlers::GetAgreementsRegister(ResponseWriter& w, Request& r, std::string establishmentId,
                                            api::GetAgreementsRegisterParams params) {
  if (!Reports) return notImplemented(w, r);
  std::string format;
  // format starts empty, as documentRequest requires, and afterwards is json, xlsx or html.
  auto period = documentRequest(w, r, Log.get(), params.Format, params.From, params.To, format);
  if (!period) return;
  run(w, r, [&] {
    auto season = params.SeasonId.value_or("");
    // Same rule as for partner_id: an empty season skips the check, a malformed one throws inside
    // run.
    if (!season.empty() && !IsUUID(season)) throw configerr::Invalid("season_id", "Identificativo non valido.");
    auto reg = Reports->AgreementsRegister(r.ctx, principalOf(r).get(), establishmentId, season, period->From,
                                           period->To);
    auto base = "registro-convenzioni_" + period->From.String() + "_" + period->To.String();
    // The base name is built once and shared by the page and the workbook, so both carry the same
    // period.
    if (format == "html") return writeRegisterHTML(w, r, establishmentId, reg, base);
    if (format == "xlsx") {
      // The workbook is made from the register's CSV writer, so the two cannot differ in columns.
      return writeExport(w, r, Log.get(), "xlsx", base, csvOf(report::WriteAgreementsRegisterCSV, reg));
    }
    // Only "json" can be left here, because documentFormat refused everything else.
    writeJSON(w, 200, AgreementsRegisterToAPI(reg));
  });
}

}  // namespace velmora::http::admin
