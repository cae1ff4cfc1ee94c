#pragma once
// The reports' API forms: every member of the service's report copied one to one.
#include <sstream>

#include "domain/report/service.h"
#include "http/admin/kit.h"
#include "http/api/contract/customers_types.h"
#include "http/api/contract/reports_types.h"

namespace velmora::http::admin {

api::ReportPeriod ReportPeriodToAPI(const report::Period& p);

// The format and then the period of a statement or register; none when a problem was written.
std::optional<report::Period> documentRequest(ResponseWriter& w, Request& r, const Logger* log,
                                              const std::optional<std::string>& format, calendar::Date from,
                                              calendar::Date to, std::string& chosen);

// The CSV producer of writeExport over one report and its CSV writer.
template <class R>
CSVProducer csvOf(void (*write_csv)(std::ostream&, const R&), const R& rep) {
  return [write_csv, &rep](std::string& out) {
    std::ostringstream s;
    write_csv(s, rep);
    out = std::move(s).str();
  };
}
api::ReportSummary ReportSummaryToAPI(const report::Summary& s);
api::OccupancyReport OccupancyReportToAPI(const report::Occupancy& o);
api::TopCustomersReport TopCustomersReportToAPI(const report::TopCustomers& t);
api::OpenBalancesReport OpenBalancesReportToAPI(const report::OpenBalances& o);
api::YearComparisonReport YearComparisonReportToAPI(const report::Comparison& c);
api::RevenueReport RevenueReportToAPI(const report::Revenue& r);
api::PartnersReport PartnersReportToAPI(const report::PartnersReport& r);
api::BookingsReport BookingsReportToAPI(const report::Bookings& b);
api::CancellationsReport CancellationsReportToAPI(const report::Cancellations& c);
api::SeasonPassesReport SeasonPassesReportToAPI(const report::SeasonPasses& s);

}  // namespace velmora::http::admin
