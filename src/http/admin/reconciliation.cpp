/*
 * Serves the comparison of payment intents with provider and ledger, and the run that checks them
 * on demand. A report request hands its dates to the gateway service, whose result is mapped item
 * by item into the API's shape; a run returns just the gateway's counters and times.
 */
#include "http/admin/reconciliation.h"

#include "http/admin/payments_handlers.h"

namespace velmora::http::admin {
namespace {

// Turns an empty string into no value, which drops the field from the JSON instead of sending "".
std::optional<std::string> unlessEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

api::ReconciliationItem itemToAPI(const gateway::ReportItem& it) {
  const auto& pi = it.Intent;
  api::ReconciliationItem out;
  out.payment_intent_id = pi.ID;
  out.kind = api::ReconciliationItemKind(pi.Kind);
  out.local_status = api::ReconciliationItemLocalStatus(pi.Status);
  out.provider_status = unlessEmpty(it.ProviderStatus);
  out.issue = api::ReconciliationIssue(it.Issue);
  out.provider = pi.Provider;
  out.external_id = pi.ExternalID;
  out.amount = pi.Amount;
  out.booking_id = pi.BookingID;
  out.booking_code = unlessEmpty(it.BookingCode);
  out.created_at = pi.CreatedAt;
  out.last_checked_at = pi.LastCheckedAt;
  return out;
}

}  // namespace

api::ReconciliationReport ReconciliationReportToAPI(const gateway::Report& rep) {
  api::ReconciliationReport out;
  out.checked = rep.Checked;
  out.issues = rep.Issues;
  out.from = rep.From;
  out.to = rep.To;
  out.generated_at = rep.GeneratedAt;
  out.items.reserve(rep.Items.size());
  for (const auto& it : rep.Items) out.items.push_back(itemToAPI(it));
  return out;
}

void PaymentsHandlers::GetReconciliationReport(ResponseWriter& w, Request& r, std::string establishmentId,
                                               api::GetReconciliationReportParams params) {
  if (!Gateway) return notImplemented(w, r);
  run(w, r, [&] {
    // issues_only defaults to false when left out; absent dates are passed on as absent.
    gateway::ReportQuery q{params.From, params.To, params.IssuesOnly.value_or(false)};
    writeJSON(w, 200, ReconciliationReportToAPI(Gateway->BuildReport(r.ctx, principalOf(r).get(), establishmentId, q)));
  });
}

void PaymentsHandlers::RunReconciliation(ResponseWriter& w, Request& r, std::string establishmentId,
                                         api::RunReconciliationParams) {
  if (!Gateway) return notImplemented(w, r);
  run(w, r, [&] {
    auto st = Gateway->ReconcileEstablishment(r.ctx, principalOf(r).get(), establishmentId);
    // Filled by position, so the order must match the contract's fields: swapping two counters
    // would still compile and report wrong numbers.
    writeJSON(w, 200, api::ReconciliationRunResult{st.Checked, st.Failed, st.FinishedAt, st.StartedAt, st.Updated});
  });
}

}  // namespace velmora::http::admin
