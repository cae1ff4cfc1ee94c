/*
 * Refuses status changes the table lacks and works out how a new booking starts. Both error types
 * carry their values as fields beside the text, so a handler can read them without parsing. The
 * initial state depends only on the arguments, and nothing is stored here.
 */
#include "domain/booking/status.h"

#include <fmt/format.h>

#include "core/text.h"

namespace velmora::booking {

// The base is built before the members, so the text is formatted before the moves can empty the
// parameters.
TransitionError::TransitionError(Status from, Status to)
    : errors::Error(fmt::format("booking: invalid status transition {} -> {}", from.String(), to.String())),
      From(std::move(from)),
      To(std::move(to)) {}

bool TransitionError::Matches(const errors::Sentinel& s) const noexcept { return ErrInvalidTransition.Matches(s); }

void checkTransition(const Status& from, const Status& to) {
  if (!from.CanBecome(to)) throw TransitionError(from, to);
}

OutsidePeriodError::OutsidePeriodError(std::string action, calendar::Date today, calendar::Date starts_on,
                                       calendar::Date ends_on)
    : errors::Error(fmt::format("booking: {} on {} outside the stay {}..{}", action, today, starts_on, ends_on)),
      Action(std::move(action)),
      Today(today),
      StartsOn(starts_on),
      EndsOn(ends_on) {}

InitialState DecideInitialState(std::string_view requested, bool approval_needed, bool season_pass,
                                std::string_view requested_kind, Duration hold_ttl, Duration approval_ttl) {
  if (requested == Status::kDraft) return {Status::kDraft, "", Duration{}, ""};
  // Held stays held even when approval is needed: the question comes back at confirmation.
  if (requested == Status::kHeld) {
    return {Status::kHeld, std::string(AllocationHold), hold_ttl, std::string(EventBookingHeld)};
  }
  // An empty request counts as confirmed. Approval turns either into a hold with the approval's
  // expiry, whatever the pass or kind.
  if (requested.empty() || requested == Status::kConfirmed) {
    if (approval_needed) {
      return {Status::kAwaitingApproval, std::string(AllocationHold), approval_ttl,
              std::string(EventBookingApprovalRequested)};
    }
    // The pass only sets the default: "booking" asked for with a pass stays "booking", while
    // "block" is ignored.
    std::string_view kind = season_pass ? AllocationSeason : AllocationBooking;
    if (requested_kind == AllocationSeason || requested_kind == AllocationBooking) kind = requested_kind;
    return {Status::kConfirmed, std::string(kind), Duration{}, std::string(EventBookingConfirmed)};
  }
  throw errors::WithDetail(ErrInvalidInitialStatus, "initial status " + Quote(requested));
}

}  // namespace velmora::booking
