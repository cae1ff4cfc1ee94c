/*
 * Declares the set of handlers that answers the report and import operations of the admin API by
 * overriding the contract's interface. A report request goes from the typed parameters to the
 * report service, and the result is written as JSON or as a download. The two services are shared
 * pointers that must be set before requests arrive, since the handlers read them without a lock.
 * The agreements register takes a separate path, with an HTML page among its formats.
 */
#pragma once
// The reports area under /api/admin/v1: reports, exports, the agreements register and import jobs;
// built at start and only read afterwards.
#include <memory>
#include <string>

#include "http/admin/kit.h"
#include "http/api/contract/reports_operations.h"

namespace velmora {
namespace report { class Service; struct AgreementsRegister; }
namespace importer { class Service; }
}  // namespace velmora

namespace velmora::http::admin {

// Each service may be absent where the installation does not provide it; a handler that needs
// an absent one answers "not_implemented".
class ReportsHandlers : public HandlerSet, public api::ReportsOperations {
 public:
  // Reports; absent: "not_implemented".
  std::shared_ptr<report::Service> Reports;
  // Import jobs; absent: "not_implemented".
  std::shared_ptr<importer::Service> Imports;

  // Reports.
  void GetReportSummary(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::GetReportSummaryParams params) override;
  // Zone and map are optional filters; when absent they reach the service as empty strings, as
  // does the grouping.
  void GetOccupancyReport(ResponseWriter& w, Request& r, std::string establishmentId,
                          api::GetOccupancyReportParams params) override;
  // An explicit limit of 0 is refused, while a missing one leaves the choice to the service.
  void GetTopCustomersReport(ResponseWriter& w, Request& r, std::string establishmentId,
                             api::GetTopCustomersReportParams params) override;
  void GetOpenBalancesReport(ResponseWriter& w, Request& r, std::string establishmentId,
                             api::GetOpenBalancesReportParams params) override;
  // The year to compare with must lie before the year of the period's start; the service checks
  // this and names compare_year in its answer.
  void GetYearComparisonReport(ResponseWriter& w, Request& r, std::string establishmentId,
                               api::GetYearComparisonReportParams params) override;
  // Grouping by pack or extra needs basis=booked, so the two parameters are judged together.
  void GetRevenueReport(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::GetRevenueReportParams params) override;
  // A malformed partner id gives a validation error, a well-formed unknown one "not_found".
  void GetPartnersReport(ResponseWriter& w, Request& r, std::string establishmentId,
                         api::GetPartnersReportParams params) override;
  void GetBookingsReport(ResponseWriter& w, Request& r, std::string establishmentId,
                         api::GetBookingsReportParams params) override;
  void GetCancellationsReport(ResponseWriter& w, Request& r, std::string establishmentId,
                              api::GetCancellationsReportParams params) override;
  void GetSeasonPassesReport(ResponseWriter& w, Request& r, std::string establishmentId,
                             api::GetSeasonPassesReportParams params) override;
  void ExportList(ResponseWriter& w, Request& r, std::string establishmentId, api::ExportListKind list,
                  api::ExportListParams params) override;
  // Unlike the reports above, an unknown format is refused here instead of falling back to JSON,
  // and the Accept header is not consulted.
  void GetAgreementsRegister(ResponseWriter& w, Request& r, std::string establishmentId,
                             api::GetAgreementsRegisterParams params) override;
  // Import jobs.
  void ListImportJobs(ResponseWriter& w, Request& r, std::string establishmentId,
                      api::ListImportJobsParams params) override;
  void CreateImportJob(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::CreateImportJobParams params) override;
  void GetImportTemplate(ResponseWriter& w, Request& r, std::string establishmentId, api::ImportKind kind) override;
  void GetImportJob(ResponseWriter& w, Request& r, std::string establishmentId, std::string importId) override;
  void PreviewImportJob(ResponseWriter& w, Request& r, std::string establishmentId, std::string importId,
                        api::PreviewImportJobParams params) override;
  void ApplyImportJob(ResponseWriter& w, Request& r, std::string establishmentId, std::string importId,
                      api::ApplyImportJobParams params) override;
  void DiscardImportJob(ResponseWriter& w, Request& r, std::string establishmentId, std::string importId,
                        api::DiscardImportJobParams params) override;

 protected:
  // The printable register, built whole before the answer starts.
  void writeRegisterHTML(ResponseWriter& w, Request& r, const std::string& establishmentId,
                         const report::AgreementsRegister& reg, const std::string& base) const;
};

}  // namespace velmora::http::admin
