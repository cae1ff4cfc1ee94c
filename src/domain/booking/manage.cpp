// What a customer does to a confirmed booking from the manage link: change it within the policy's
// deadline, or cancel it for what the policy gives back.
#include "core/text.h"
#include "domain/booking/service.h"
#include "domain/configerr/configerr.h"
#include "domain/policy/validate.h"
#include "errors/errors.h"

namespace velmora::booking {

namespace {

// Counted in characters; a longer reason is cut, not refused.
constexpr std::size_t kMaxCancelReason = 1000;
// The reason given for the refund itself; the customer's own words go to the booking's cancel
// reason instead.
constexpr std::string_view kCustomerCancellation = "customer_cancellation";

// The first n characters (not bytes) of s.
std::string firstChars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length of a UTF-8 character, so "è" (0xC3 0xA8) moves i by two bytes
    // but counts once, and a cut never falls inside it.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  // A character broken off at the end of s can push i past its size, hence the min.
  return std::string(s.substr(0, std::min(i, s.size())));
}

}  // namespace

// Copies the permitted fields into a fresh patch and hands it to modifyLocked once status and
// deadline allow the change. A field added to PatchInput later stays out of a customer's reach
// until it is copied here.
ChangeResult Service::ModifyAsCustomer(const Context& ctx, const audit::Actor& actor,
                                       const store::EstablishmentScope& scope, std::string_view booking_id,
                                       std::optional<std::int64_t> expected, const PatchInput& in) const {
  // Only what the customer may change passes: never the customer, internal notes, a forced change,
  // an agreement or the partner and group fields.
  PatchInput patch;
  patch.StartsOn = in.StartsOn;
  patch.EndsOn = in.EndsOn;
  patch.Slots = in.Slots;
  patch.Formula = in.Formula;
  patch.Lines = in.Lines;
  patch.LinesSet = in.LinesSet;
  patch.Extras = in.Extras;
  patch.ExtrasSet = in.ExtrasSet;
  patch.NotesCustomer = in.NotesCustomer;
  patch.DryRun = in.DryRun;
  return changeAs(ctx, actor, scope, booking_id, expected, patch.DryRun,
                  [&](const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b,
                      ChangeResult& res) {
                    if (b.Status != Status::kConfirmed || b.IsSeasonPass) throw ErrNotModifiable;
                    const auto zone = location(ctx, tx, scope);
                    const auto rules = snapshotRules(b);
                    const Instant at = deps_.Clock->Now();
                    const Date first = patch.StartsOn.value_or(b.StartsOn);
                    // The present first day and the requested one must both respect the deadline.
                    // With a three-day rule, on 1 July a booking for 20 July cannot move to 3
                    // July; checking the present day as well stops a booking already past its
                    // deadline from being pushed to a later date.
                    if (!policy::ModificationAllowed(b.StartsOn, at, zone, rules).first ||
                        !policy::ModificationAllowed(first, at, zone, rules).first) {
                      throw policy::ViolationError({policy::Violation{std::string(policy::CodeModificationNotAllowed), {}}});
                    }
                    outcome o = modifyLocked(ctx, tx, nullptr, b, res, scope, patch);
                    if (!o.diff.is_object()) o.diff = nlohmann::json::object();
                    o.diff["by"] = "customer";
                    return o;
                  });
}

// Works out the refund without recording it. Preview and real cancellation both call it, so they
// follow the same rules and refuse the same bookings.
RefundPreview Service::customerRefundPlan(const Context& ctx, store::Querier& q,
                                          const store::EstablishmentScope& scope, const store::Booking& b,
                                          bool credit) const {
  if (b.Status != Status::kConfirmed && b.Status != Status::kAwaitingApproval) {
    throw TransitionError(b.Status, Status::kCancelled);
  }
  const std::int64_t days_before = today(ctx, q, scope).DaysUntil(b.StartsOn);
  // The first day itself gives 0 and still passes. For a stay from 20 July, 21 July gives -1 and
  // is refused.
  if (days_before < 0) {
    throw policy::ViolationError({policy::Violation{std::string(policy::CodeCancellationClosed), {}}});
  }
  return ComputeRefund(refundablePaid(ctx, q, scope, b), days_before, credit ? SettlementCredit : SettlementPolicy,
                       false, std::nullopt, snapshotRules(b));
}

// A dry run only plans the refund; a real run cancels and gives the money back wholly as credit,
// or split between credit and a reserved refund. Any settlement other than credit counts as the
// policy, so a customer asking for "refund" gets what the policy gives.
CancelResult Service::CancelAsCustomer(const Context& ctx, const audit::Actor& actor,
                                       const store::EstablishmentScope& scope, std::string_view booking_id,
                                       const CancelInput& in) const {
  // A customer picks credit or the policy; amount, method and the weather flag are staff's.
  const bool credit = in.Settlement == SettlementCredit;
  if (in.DryRun) {
    // The plan is read through the plain database handle here and worked out again inside the
    // transaction of a real run, so a payment arriving in between can change the amount.
    return previewCancel(ctx, scope, booking_id, in.ExpectedVersion,
                         [&](const store::Booking& b) { return customerRefundPlan(ctx, *deps_.DB, scope, b, credit); });
  }

  CancelResult res;
  // Trimmed before it is cut, so leading blanks do not use up the limit.
  const std::string reason = firstChars(TrimSpace(in.Reason), kMaxCancelReason);
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    res.Detail = mutateInTx(
        ctx, tx, scope, actor, booking_id, in.ExpectedVersion,
        [&](const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b) {
          res.Refund = customerRefundPlan(ctx, tx, scope, b, credit);
          const RefundPreview& plan = res.Refund;
          auto o = cancelLocked(ctx, tx, scope, b, reason, plan,
                                {{"settlement", credit ? SettlementCredit : SettlementPolicy}, {"by", "customer"}});
          if (plan.Amount <= 0 || plan.As == SettlementNone) return o;

          if (plan.As == SettlementCredit) {
            RefundRequest req;
            req.BookingID = b.ID;
            req.Amount = plan.Amount;
            req.Method = req.As = "credit";
            req.Reason = kCustomerCancellation;
            req.CreditSource = "cancellation";
            o.diff["refund_recorded"] = true;
            // The step outlives this lambda, so it owns scope and req; res belongs to the
            // enclosing method and is still alive when the transaction runs the step.
            o.after = [this, scope, &res, req = std::move(req)](const Context& ctx, store::Tx& tx,
                                                                const store::Booking&) {
              res.Recorded = deps_.Payments->RecordRefund(ctx, tx, nullptr, scope, req);
            };
            return o;
          }

          // The part of the plan that must go back as credit. With 4000 paid by card and 6000 by
          // credit, a refund of 5000 gives a part of 1000 and leaves 4000 as money.
          const Cents part = creditRefundPart(ctx, tx, scope, b.ID, plan);
          if (part > 0) {
            o.diff["refund_credit_part"] = part;
            o.after = [this, scope, &res, part](const Context& ctx, store::Tx& tx, const store::Booking& b) {
              res.Recorded = recordCreditRefund(ctx, tx, nullptr, b.ID, part, scope, false);
            };
          }
          if (plan.Amount - part > 0) {
            // Called now, not in the after step, because it adds its outcome to o.diff, which is
            // returned just below.
            reserveRefund(ctx, tx, scope, b, plan.Amount - part, kCustomerCancellation, std::nullopt, o.diff, res);
          }
          return o;
        });
  });
  // Reached only when the transaction did not throw.
  res.Applied = true;
  return res;
}

}  // namespace velmora::booking
