// Cancellation by staff or an API key: the refund plan, the release of everything the booking
// holds and the settlement of the money, all in the booking's own locked change.
#include "core/text.h"
#include "domain/auth/auth.h"
#include "domain/auth/authorize.h"
#include "domain/booking/catalog_steps.h"
#include "domain/booking/service.h"
#include "domain/configerr/configerr.h"

namespace velmora::booking {

namespace {

// Asked for by the preview and the real cancellation alike; handing money back needs
// "refunds.issue" on top of it.
constexpr std::string_view kWrite = "bookings.write";

// The match is exact, so "Policy" is refused. An empty settlement is refused as well, which is why
// Cancel fills in the default before it asks.
bool validSettlement(std::string_view s) {
  return s == SettlementPolicy || s == SettlementRefund || s == SettlementCredit || s == SettlementNone;
}

// The user who asks for the refunds; none for an API key.
std::optional<std::string> requesterOf(const auth::Principal* p) {
  if (p == nullptr || p->Kind != auth::KindUser || p->UserID.empty()) return std::nullopt;
  return p->UserID;
}

}  // namespace

// Shared by the preview, which reads through the plain database, and the locked change, which
// reads through its transaction. A status that may not move to cancelled throws before the paid
// amount is read.
RefundPreview Service::refundPlan(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                  const store::Booking& b, const CancelInput& in) const {
  checkTransition(b.Status, Status::kCancelled);
  const std::int64_t days_before = today(ctx, q, scope).DaysUntil(b.StartsOn);
  return ComputeRefund(refundablePaid(ctx, q, scope, b), days_before, in.Settlement, in.Weather, in.RefundAmount,
                       snapshotRules(b));
}

// Reads and computes but saves nothing, and Applied keeps its default. A stale expected version
// throws before the plan is worked out.
CancelResult Service::previewCancel(const Context& ctx, const store::EstablishmentScope& scope,
                                    std::string_view booking_id, std::optional<std::int64_t> expected_version,
                                    const std::function<RefundPreview(const store::Booking&)>& plan) const {
  CancelResult res;
  auto b = getBooking(ctx, *deps_.DB, scope, booking_id);
  configerr::CheckVersion(expected_version, b.Version);
  res.Refund = plan(b);
  res.Detail = loadDetail(ctx, *deps_.DB, scope, b);
  return res;
}

// Edits the booking in memory and returns the outcome for the surrounding change to save; the
// refund figures join whatever the caller put in extra. The release runs while the booking still
// shows its old status.
outcome Service::cancelLocked(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                              store::Booking& b, const std::string& reason, const RefundPreview& plan,
                              nlohmann::json extra) const {
  auto released = releaseAll(ctx, tx, scope, b);
  b.Status = std::string(Status::kCancelled);
  b.CancelledAt = deps_.Clock->Now();
  b.HoldExpiresAt.reset();
  if (!reason.empty()) b.CancelReason = reason;
  extra["refund_amount"] = plan.Amount;
  extra["refund_as"] = plan.As;
  extra["refund_percent"] = plan.RefundPercent;
  extra["paid_amount"] = plan.PaidAmount;
  return {"booking.cancelled", "", std::move(extra), std::move(released), {}};
}

CancelResult Service::Cancel(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                             std::string_view booking_id, CancelInput in) const {
  if (in.Settlement.empty()) in.Settlement = SettlementPolicy;
  if (!validSettlement(in.Settlement)) throw configerr::Invalid("settlement", "Usa policy, refund, credit o none.");
  if (in.RefundAmount && *in.RefundAmount < 0) throw configerr::Invalid("refund_amount", "Importo non valido.");

  // Returns before mutate and its ticket check, so a booking owned by a ticket can be previewed
  // even though cancelling it needs FromTicket.
  if (in.DryRun) {
    auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, kWrite);
    return previewCancel(ctx, scope, booking_id, in.ExpectedVersion,
                         [&](const store::Booking& b) { return refundPlan(ctx, *deps_.DB, scope, b, in); });
  }

  CancelResult res;
  const std::string reason(TrimSpace(in.Reason));
  res.Detail = mutate(
      ctx, p, establishment, booking_id, in.ExpectedVersion, kWrite,
      [&](const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b) {
        if (!in.FromTicket) refuseTicketOwned(ctx, tx, scope, b);
        // Worked out inside the transaction, not taken from an earlier preview, so a payment that
        // came in since then is counted.
        res.Refund = refundPlan(ctx, tx, scope, b, in);
        const RefundPreview& plan = res.Refund;
        auto o = cancelLocked(ctx, tx, scope, b, reason, plan, {{"weather", in.Weather}, {"settlement", in.Settlement}});
        // With nothing to give back, no refund step, reservation or refund_due entry is added.
        if (plan.Amount <= 0 || plan.As == SettlementNone) return o;

        const bool can_refund = auth::Can(p, scope.ID(), scope.OrganizationID(), "refunds.issue");
        // A plan of 10000 with a credit part of 3000 leaves 7000 for the branches below.
        Cents remaining = plan.Amount;
        if (plan.As == SettlementRefund && can_refund) {
          const Cents part = creditRefundPart(ctx, tx, scope, b.ID, plan);
          if (part > 0) {
            remaining -= part;
            o.diff["refund_credit_part"] = part;
            // Runs after this lambda has returned, so the part, scope and weather are captured by
            // value.
            o.after = [this, p, scope, part, weather = in.Weather](const Context& ctx, store::Tx& tx,
                                                                    const store::Booking& b) {
              recordCreditRefund(ctx, tx, p, b.ID, part, scope, weather);
            };
            if (remaining <= 0) return o;
          }
        }

        if (can_refund && (plan.As == SettlementCredit || !in.RefundMethod.empty())) {
          RefundPreview rest = plan;
          rest.Amount = remaining;
          auto req = refundRequest(b.ID, rest, in.Reason, in.Weather, in.RefundMethod);
          o.diff["refund_recorded"] = true;
          // The init capture takes over the credit step before the assignment replaces it;
          // otherwise that part would not be recorded. res is held by reference, so this step has
          // to run before Cancel returns.
          o.after = [this, p, scope, &res, req = std::move(req), earlier = std::move(o.after)](
                        const Context& ctx, store::Tx& tx, const store::Booking& b) {
            if (earlier) earlier(ctx, tx, b);
            res.Recorded = deps_.Payments->RecordRefund(ctx, tx, p, scope, req);
          };
        } else if (can_refund && plan.As == SettlementRefund) {
          reserveRefund(ctx, tx, scope, b, remaining, "panel_cancellation", requesterOf(p), o.diff, res);
        } else {
          // Without the refund permission the cancellation still goes through and the sum is
          // reported as owed.
          res.RefundDue = remaining;
          o.diff["refund_due"] = remaining;
        }
        return o;
      });
  res.Applied = true;
  return res;
}

}  // namespace velmora::booking
