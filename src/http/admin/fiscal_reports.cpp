// The daily takings (JSON or a download for the accountant) and the fiscal bridge's status.
#include <sstream>

#include "domain/fiscal/service.h"
#include "domain/fiscalbridge/service.h"
#include "http/admin/fiscal.h"
#include "http/admin/payments_handlers.h"

namespace velmora::http::admin {

// The rows and totals are filled by position, so the values here must keep the member order of the
// contract structs; swapping two amounts would still compile and misreport money. Amounts are
// cents (10980 is 109,80) and rates are hundredths of a percent (2200 is 22%).
api::CorrispettiviReport CorrispettiviToAPI(const fiscal::Report& r) {
  api::CorrispettiviReport out;
  out.from = r.From;
  out.to = r.To;
  out.group_by = api::CorrispettiviReportGroupBy(r.GroupBy.Value);
  out.currency = r.Currency;
  out.grand_total = r.GrandTotal;
  out.rows.reserve(r.Rows.size());
  for (const auto& row : r.Rows) {
    out.rows.push_back({static_cast<int>(row.Count), row.Gross, api::PaymentMethod(row.Method), row.Period, row.Tax,
                        row.Taxable, row.RateBP});
  }
  out.totals.reserve(r.Totals.size());
  for (const auto& t : r.Totals) out.totals.push_back({t.Gross, t.Tax, t.Taxable, t.RateBP});
  return out;
}

api::FiscalBridgeStatus FiscalBridgeStatusToAPI(const fiscalbridge::Status& s) {
  api::FiscalBridgeStatus out;
  out.registered = s.Registered;
  // Empty strings leave the field unset, so the JSON omits it rather than carrying "".
  if (!s.DeviceID.empty()) out.device_id = s.DeviceID;
  if (!s.DeviceName.empty()) out.device_name = s.DeviceName;
  if (!s.Driver.empty()) out.driver = s.Driver;
  out.online = s.Online;
  out.last_seen_at = s.LastSeenAt;
  if (s.DeviceStatus) {
    api::FiscalDeviceStatus ds;
    ds.online = s.DeviceStatus->Online;
    if (!s.DeviceStatus->Message.empty()) ds.message = s.DeviceStatus->Message;
    // A default Instant stands for "never checked" and is left out instead of being sent as a
    // date.
    if (s.DeviceStatus->CheckedAt != Instant{}) ds.checked_at = s.DeviceStatus->CheckedAt;
    out.device_status = std::move(ds);
  }
  out.pending_jobs = static_cast<int>(s.PendingJobs);
  out.failed_jobs = static_cast<int>(s.FailedJobs);
  return out;
}

void PaymentsHandlers::GetCorrispettivi(ResponseWriter& w, Request& r, std::string establishmentId,
                                        api::GetCorrispettiviParams params) {
  if (!Fiscal) return notImplemented(w, r);
  run(w, r, [&] {
    // An absent group_by or register goes in as an empty string. The service then picks the
    // grouping: with no group_by the report comes back by "day".
    fiscal::CorrispettiviQuery q{params.From, params.To, {params.GroupBy ? params.GroupBy->Value() : ""},
                                 params.RegisterId.value_or("")};
    // A date equal to the default value counts as not given, so the bound is cleared. A bound that
    // is already unset compares unequal and stays as it is.
    if (q.From == calendar::Date{}) q.From.reset();
    if (q.To == calendar::Date{}) q.To.reset();
    // The report is complete before any output starts, so a refused range or permission can still
    // be answered as a JSON problem, even when a CSV was asked for.
    auto report = Fiscal->Corrispettivi(r.ctx, principalOf(r).get(), establishmentId, q);

    // An explicit format wins over Accept; any format but csv and xlsx is JSON.
    std::string format = params.Format ? params.Format->Value() : acceptedExport(r);
    if (format == "csv" || format == "xlsx") {
      // The name uses the report's own dates, not the query's, so it has both even if a bound was
      // left out.
      const auto base = "corrispettivi_" + report.From.String() + "_" + report.To.String();
      // The callback produces CSV text for xlsx as well; the format passed to writeExport decides
      // whether that table goes out as text or as a workbook.
      writeExport(w, r, Log.get(), format, base, [&](std::string& out) {
        std::ostringstream s;
        fiscal::WriteCSV(s, report);
        out = std::move(s).str();
      });
      return;
    }
    writeJSON(w, 200, CorrispettiviToAPI(report));
  });
}

void PaymentsHandlers::GetFiscalBridgeStatus(ResponseWriter& w, Request& r, std::string establishmentId) {
  if (!FiscalBridge) return notImplemented(w, r);
  run(w, r, [&] {
    auto s = FiscalBridge->Status(r.ctx, principalOf(r).get(), establishmentId);
    // The status changes with each contact and job, so a cached copy would mislead.
    w.Header().Set("Cache-Control", "no-store");
    writeJSON(w, 200, FiscalBridgeStatusToAPI(s));
  });
}

}  // namespace velmora::http::admin
