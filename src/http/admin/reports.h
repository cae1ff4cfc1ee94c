#pragma once
// The reports' API forms: every member of the service's report copied one to one.
#include "domain/report/service.h"
#include "http/api/contract/customers_types.h"
#include "http/api/contract/reports_types.h"

namespace velmora::http::admin {

api::ReportPeriod ReportPeriodToAPI(const report::Period& p);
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
