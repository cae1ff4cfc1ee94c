// Whether a booking needs a manager's approval, the decision that follows, and the move to
// "awaiting_approval" with its long hold.
#include "domain/auth/auth.h"
#include "domain/booking/catalog_steps.h"
#include "domain/booking/service.h"
#include "domain/policy/resolve.h"

namespace velmora::booking {

// Decides from its arguments alone, without reading the booking or the user. "await" can result
// only from a confirmation, and an action other than confirm or modify is refused once approval is
// required.
approvalVerdict decideApproval(std::string_view action, std::string_view status, bool required_now,
                               bool required_before, bool can_approve) {
  const bool confirm = action == kApproveConfirm;
  const bool modify = action == kApproveModify;
  // Comes before the required_now test on purpose: a booking already waiting must be approved by
  // someone who may do so, even if its rules no longer ask for approval.
  if (confirm && status == Status::kAwaitingApproval) {
    return can_approve ? approvalVerdict::proceedApproved : approvalVerdict::refuse;
  }
  if (!required_now) return approvalVerdict::proceed;
  if (modify) {
    // Bookings not yet firm are asked for approval when they are confirmed.
    if (status != Status::kConfirmed && status != Status::kCheckedIn) return approvalVerdict::proceed;
    // The booking needed approval before the change too, so the change adds no new need for it.
    if (required_before) return approvalVerdict::proceed;
    return can_approve ? approvalVerdict::proceedApproved : approvalVerdict::refuse;
  }
  // Even someone who may approve gets "await" here: the first confirmation moves the booking to
  // waiting, and a second one approves it.
  return confirm ? approvalVerdict::await : approvalVerdict::refuse;
}

// A snapshot that cannot be parsed gives default rules, which leaves the decision to the packs.
// Other errors are passed on.
policy::Rules snapshotRules(const store::Booking& b) {
  try {
    return policy::ParseSnapshot(b.PolicySnapshot.Text()).Rules;
  } catch (const errors::Error& e) {
    if (!errors::Is(e, policy::ErrInvalidSnapshot)) throw;
    return {};
  }
}

// Either source is enough: the policy snapshot or one pack among the lines. The snapshot goes
// first because it spares loading the lines. A line whose pack is not in the catalogue is skipped.
bool Service::needsApproval(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                            const store::Booking& b) const {
  if (policy::RequiresApproval(snapshotRules(b))) return true;
  auto cur = currentLines(ctx, q, scope, b);
  for (const auto& l : cur.lines) {
    if (const auto* pack = cur.cat.pack(l.PackID); pack && pack->RequiresApproval) return true;
  }
  return false;
}

void Service::checkModifyApproval(const Context& ctx, store::Tx& tx, const auth::Principal* p, const store::Booking& b,
                                  bool needed_after, bool /*force: never bypasses approval*/,
                                  const store::EstablishmentScope& scope, nlohmann::json* diff) const {
  if (!needed_after) return;
  // b must still be the booking as it was before the change, or a newly arising need would look
  // like an old one and pass unasked.
  const bool before = needsApproval(ctx, tx, scope, b);
  // Without a principal nobody can approve, so a new need is refused.
  const bool can = p != nullptr && auth::Can(p, scope.ID(), scope.OrganizationID(), "establishment.configure");
  switch (decideApproval(kApproveModify, b.Status, true, before, can)) {
    case approvalVerdict::refuse:
      throw ErrApprovalRequired;
    case approvalVerdict::proceedApproved:
      if (diff != nullptr) (*diff)["approved"] = true;
      break;
    case approvalVerdict::proceed:
    case approvalVerdict::await:
      break;
  }
}

outcome Service::awaitApprovalLocked(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                                     store::Booking& b, std::string_view reason) const {
  const Instant at = deps_.Clock->Now();
  const Instant expires = at + deps_.ApprovalTTL;
  // Copied before b.Status is overwritten below, because the event reports the old status.
  const std::string from = b.Status;
  std::optional<Allocation> alloc;
  if (b.Status == Status::kDraft) {
    // A draft holds nothing yet: its lines are taken as a hold lasting the approval time.
    checkTransition(Status::kDraft, Status::kHeld);
    checkTransition(Status::kHeld, Status::kAwaitingApproval);
    auto cur = currentLines(ctx, tx, scope, b);
    alloc = deps_.Inventory->Allocate(ctx, tx, scope,
                                  allocRequest(b, AllocationHold, expires, cur.lines, cur.cat, cur.extras));
    applyAllocation(ctx, tx, scope, b, cur.lines, alloc, AllocationHold, at);
  } else {
    checkTransition(b.Status, Status::kAwaitingApproval);
    // The booking already has its hold, so only the end moves and alloc stays empty in the
    // outcome.
    deps_.Inventory->ExtendHold(ctx, tx, scope, b.ID, expires);
  }
  b.Status = std::string(Status::kAwaitingApproval);
  // The same instant given to the inventory, so the booking and its hold run out together.
  b.HoldExpiresAt = expires;
  return outcome{std::string(EventBookingApprovalRequested), "", {{"from", from}, {"reason", reason}},
                 std::move(alloc), {}};
}

}  // namespace velmora::booking
