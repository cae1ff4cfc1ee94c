// Reconciliation: asks the provider about open intents whose notification never came and
// applies the answer as a notification would; the report compares intents with the ledger.
#include <fmt/format.h>

#include <map>

#include "calendar/zone.h"
#include "domain/gateway/apply.h"
#include "domain/gateway/webhook_steps.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/establishments.h"

namespace velmora::gateway {
namespace {

constexpr int kReconcileBatch = 200;
constexpr int kReportLimit = 500;
// Caps the provider calls one report makes. Late intents beyond the first 25 keep
// "pending_too_long" with an empty ProviderStatus.
constexpr int kReportLookups = 25;
constexpr auto kJobTimeout = std::chrono::minutes(5);

bool isOpen(const store::PaymentIntent& pi) { return pi.Status == "created" || pi.Status == "pending"; }
// newRefundIntent stores "pending:" plus the intent's own ID until executeRefund has the
// provider's reference; such a value means nothing to the provider.
bool isPlaceholder(std::string_view external_id) { return external_id.starts_with("pending:"); }

// An empty state with no exception means there was no provider reference to ask about. The config
// is kept because apply needs it afterwards.
struct lookedUp {
  std::optional<ext::PaymentEvent> state;
  std::optional<ProviderConfig> config;
};

// Throws ErrProviderCannotLookUp when the driver does not implement PaymentStatusChecker. That
// test comes before the placeholder test, so with such a driver a placeholder intent fails too
// instead of returning an empty state.
lookedUp lookup(const Service& s, const Context& ctx, const store::EstablishmentScope& scope,
                const store::PaymentIntent& pi) {
  auto found = s.provider(ctx, *s.Dependencies().DB, scope, pi.Provider, pi.Mode);
  lookedUp out{std::nullopt, found.config};
  auto* checker = dynamic_cast<PaymentStatusChecker*>(found.driver.get());
  if (!checker) throw ErrProviderCannotLookUp;
  if (isPlaceholder(pi.ExternalID)) return out;
  try {
    out.state = checker->PaymentStatus(ctx, pi.ExternalID, found.config.Credentials);
  } catch (...) {
    std::rethrow_exception(Service::providerError("payment status", std::current_exception()));
  }
  return out;
}

// An intent can be checked and still carry an err; changed is set only when the run moved it.
struct intentResult {
  bool checked = false;
  bool changed = false;
  std::exception_ptr err;
};

intentResult reconcileIntent(const Service& s, const Context& ctx, const store::EstablishmentScope& scope,
                             const std::string& id, bool on_demand) {
  auto& db = *s.Dependencies().DB;
  store::PaymentIntent pi;
  try {
    pi = store::GetPaymentIntent(ctx, db, scope, id);
  } catch (...) {
    return {false, false, std::make_exception_ptr(errors::Prefix("gateway", std::current_exception()))};
  }
  // The listing may be stale by the time this intent's turn comes, so the status is read again and
  // a closed intent is skipped without being counted.
  if (!isOpen(pi)) return {};
  // A refund still "created" has no recorded answer, so it is sent again under its stored key
  // instead of being looked up. executeRefund returns nothing, hence the second read to see
  // whether the status moved.
  if (pi.Kind == "refund" && pi.Status == "created") {
    try {
      executeRefund(s, ctx, scope, pi.ID);
      auto after = store::GetPaymentIntent(ctx, db, scope, pi.ID);
      return {true, after.Status != pi.Status, nullptr};
    } catch (...) {
      return {true, false, std::current_exception()};
    }
  }
  // The scheduled run leaves young payment intents to their notification. With a PendingAfter of
  // ten minutes, one aged 5:30 is skipped and one aged 11:30 is looked up. Refund intents and
  // on-demand runs do not wait.
  if (!on_demand && pi.Kind == "payment" &&
      s.Dependencies().Clock->Now() - pi.CreatedAt < s.Dependencies().PendingAfter)
    return {};

  lookedUp found;
  std::exception_ptr lookup_err;
  try {
    found = lookup(s, ctx, scope, pi);
  } catch (...) {
    lookup_err = std::current_exception();
  }
  // Reached after a failed look-up or for a placeholder. Both get the check time stamped; a
  // failure of the stamp itself is reported only if the look-up had not already failed.
  if (!found.state) {
    pi.LastCheckedAt = s.Dependencies().Clock->Now();
    pi.UpdatedAt = *pi.LastCheckedAt;
    try {
      store::UpdatePaymentIntent(ctx, db, scope, pi, {"last_checked_at"});
    } catch (...) {
      if (!lookup_err) lookup_err = std::make_exception_ptr(errors::Prefix("gateway", std::current_exception()));
    }
    return {true, false, lookup_err};
  }
  auto ev = std::move(*found.state);
  if (ev.ProviderRef.empty()) ev.ProviderRef = pi.ExternalID;
  // The ID is built from the reference and the answer, e.g.
  // "reconcile:cs_1:payment.failed:expired". The same answer on a later run gives the same ID and
  // so counts as an event already seen.
  ev.ProviderEventID = syntheticEventID(ev.ProviderRef, ev);
  try {
    auto out = apply(s, ctx, scope, pi.Provider, found.config, std::move(ev), "reconciliation");
    // Sent after apply has returned. executeRefunds logs its failures and does not throw, so an
    // unsent refund does not mark this intent as failed.
    executeRefunds(s, ctx, scope, out.refunds);
    return {true, out.changed, nullptr};
  } catch (...) {
    return {true, false, std::current_exception()};
  }
}

ReconcileStats reconcile(const Service& s, const Context& ctx, std::string_view establishment_id, bool on_demand) {
  ReconcileStats st;
  st.StartedAt = s.Dependencies().Clock->Now();
  // On demand the cutoff lies one second ahead, so intents created at this very moment are listed.
  // The scheduled run looks 60 seconds back: a 30-second-old intent is not listed at all.
  const Instant cutoff = on_demand ? st.StartedAt + std::chrono::seconds(1) : st.StartedAt - std::chrono::seconds(60);
  auto& db = *s.Dependencies().DB;
  auto refs = errors::Prefixed(
      "gateway", [&] { return store::ListReconcilableIntents(ctx, db, establishment_id, cutoff, kReconcileBatch); });
  // One scope per establishment, reused for its other intents. A scope that fails to load is not
  // remembered: it is tried again, and counted as Failed again, for the next intent of that
  // establishment.
  std::map<std::string, store::EstablishmentScope, std::less<>> scopes;
  for (const auto& ref : refs) {
    // A cancelled run stops between intents and still returns the counts gathered so far.
    if (ctx.Done()) break;
    auto it = scopes.find(ref.EstablishmentID);
    if (it == scopes.end()) {
      try {
        it = scopes.emplace(ref.EstablishmentID, store::SystemEstablishmentScope(ctx, db, ref.EstablishmentID)).first;
      } catch (...) {
        ++st.Failed;
        continue;
      }
    }
    auto r = reconcileIntent(s, ctx, it->second, ref.ID, on_demand);
    if (r.checked) ++st.Checked;
    if (r.err) {
      ++st.Failed;
      s.Dependencies().Log->Warn("gateway: reconcile intent", {{"establishment_id", ref.EstablishmentID},
                                                               {"intent_id", ref.ID},
                                                               {"err", r.err}});
    } else if (r.changed) {
      ++st.Updated;
    }
  }
  st.FinishedAt = s.Dependencies().Clock->Now();
  return st;
}

}  // namespace

std::vector<jobs::Job> Service::Jobs() const {
  jobs::Job job;
  job.Name = "payments.reconcile";
  job.Interval = deps_.ReconcileInterval;
  job.Timeout = kJobTimeout;
  // The job captures this, so the service must outlive whatever runs the job.
  job.Run = [this](const Context& ctx) { Reconcile(ctx); };
  return {std::move(job)};
}

ReconcileStats Service::Reconcile(const Context& ctx) const { return reconcile(*this, ctx, "", false); }

ReconcileStats Service::ReconcileEstablishment(const Context& ctx, const auth::Principal* p,
                                               std::string_view establishment) const {
  auto scope = authorize(ctx, p, establishment, "payments.configure");
  return reconcile(*this, ctx, scope.ID(), true);
}

gateway::Report Service::BuildReport(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                     const ReportQuery& q) const {
  auto scope = authorize(ctx, p, establishment, "bookings.read");
  auto est = errors::Prefixed("gateway", [&] { return store::GetEstablishment(ctx, *deps_.DB, scope); });
  // A time zone that cannot be loaded falls back to UTC, which then decides where the report's
  // days begin.
  auto zone = calendar::LoadZone(est.Timezone).value_or(calendar::Zone::UTC());
  gateway::Report rep;
  rep.GeneratedAt = deps_.Clock->Now();
  const auto today = calendar::In(rep.GeneratedAt, zone);
  // The default start counts back from today, not from To. Giving only a To that lies 31 days back
  // therefore puts the end before the start and is refused below.
  rep.From = q.From.value_or(today.AddDays(-30));
  rep.To = q.To.value_or(today);
  if (rep.To < rep.From) {
    configerr::ValidationError errs;
    errs.Add("to", "La data finale non può precedere quella iniziale.");
    errs.ThrowIfAny();
  }
  // The upper bound is the start of the day after To in the establishment's zone, so To's day is
  // included: From and To both today cover one local day.
  auto rows = errors::Prefixed("gateway", [&] {
    return store::ListPaymentIntents(ctx, *deps_.DB, scope, kReportLimit, calendar::StartOfDay(rep.From, zone),
                                     calendar::StartOfDay(rep.To.AddDays(1), zone));
  });
  rep.Checked = static_cast<int>(rows.size());
  const Instant late_before = rep.GeneratedAt - deps_.PendingAfter;
  int looked_up = 0;
  for (auto& row : rows) {
    ReportItem item;
    item.BookingCode = row.BookingCode.value_or("");
    const auto& pi = row.Intent;
    item.Issue = "none";
    // The order matters: without a ledger row there is no amount to compare. Amounts are compared
    // for payments only; a refund whose ledger amount differs is not reported.
    if (pi.Status == "succeeded" && !row.LedgerPayment) {
      item.Issue = "missing_ledger_row";
    } else if (pi.Status == "succeeded" && pi.Kind == "payment" && row.LedgerAmount && *row.LedgerAmount != pi.Amount) {
      item.Issue = "amount_mismatch";
    } else if (isOpen(pi) && pi.CreatedAt < late_before) {
      item.Issue = "pending_too_long";
      if (looked_up < kReportLookups) {
        // Counted before the call, so a look-up that fails uses up the allowance as well.
        ++looked_up;
        try {
          auto found = lookup(*this, ctx, scope, pi);
          // Whatever state the provider gives marks the late intent "status_mismatch", next to the
          // provider's own word. A placeholder yields no state and stays "pending_too_long".
          // Nothing is applied here.
          if (found.state) {
            item.Issue = "status_mismatch";
            item.ProviderStatus = providerStatus(*found.state);
          } else {
            item.ProviderStatus = "pending";
          }
        } catch (...) {
          // Covers whatever lookup throws, including a driver that has no status check.
          item.Issue = "provider_unreachable";
          item.ProviderStatus = "unknown";
        }
      }
    }
    // pi refers into row.Intent, so the move has to come after its last use.
    item.Intent = std::move(row.Intent);
    // Counted before the filter, so Issues and Checked are the same with and without IssuesOnly.
    if (item.Issue != "none") ++rep.Issues;
    if (q.IssuesOnly && item.Issue == "none") continue;
    rep.Items.push_back(std::move(item));
  }
  return rep;
}

}  // namespace velmora::gateway
