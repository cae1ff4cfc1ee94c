#include "domain/booking/status.h"

#include <array>
#include <span>

#include <fmt/format.h>

#include "core/text.h"

namespace velmora::booking {

namespace {

struct Entry {
  std::string_view from;
  std::span<const std::string_view> next;  // empty: terminal
};

using S = Status;
constexpr std::array<std::string_view, 2> kFromDraft{S::kHeld, S::kCancelled};
constexpr std::array<std::string_view, 5> kFromHeld{S::kPendingPayment, S::kConfirmed, S::kAwaitingApproval,
                                                    S::kExpired, S::kCancelled};
constexpr std::array<std::string_view, 3> kFromPendingPayment{S::kConfirmed, S::kAwaitingApproval, S::kExpired};
constexpr std::array<std::string_view, 4> kFromAwaitingApproval{S::kConfirmed, S::kRejected, S::kExpired,
                                                                S::kCancelled};
constexpr std::array<std::string_view, 4> kFromConfirmed{S::kCheckedIn, S::kCancelled, S::kNoShow, S::kCompleted};
constexpr std::array<std::string_view, 1> kFromCheckedIn{S::kCompleted};

// Every status once; the ones without successors are the terminal ones.
constexpr std::array<Entry, 11> kTable{{
    {S::kDraft, kFromDraft},
    {S::kHeld, kFromHeld},
    {S::kPendingPayment, kFromPendingPayment},
    {S::kAwaitingApproval, kFromAwaitingApproval},
    {S::kConfirmed, kFromConfirmed},
    {S::kCheckedIn, kFromCheckedIn},
    {S::kCompleted, {}},
    {S::kCancelled, {}},
    {S::kNoShow, {}},
    {S::kExpired, {}},
    {S::kRejected, {}},
}};

const Entry* Find(std::string_view s) {
  for (const auto& e : kTable) {
    if (e.from == s) return &e;
  }
  return nullptr;
}

}  // namespace

bool Status::Valid() const { return Find(text_) != nullptr; }

bool Status::IsTerminal() const {
  const Entry* e = Find(text_);
  return e != nullptr && e->next.empty();
}

bool Status::OccupiesResources() const { return IsHold() || text_ == kConfirmed || text_ == kCheckedIn; }

bool Status::IsHold() const { return text_ == kHeld || text_ == kPendingPayment || text_ == kAwaitingApproval; }

std::vector<Status> Status::NextStatuses() const {
  std::vector<Status> out;
  if (const Entry* e = Find(text_)) out.assign(e->next.begin(), e->next.end());
  return out;
}

TransitionError::TransitionError(Status from, Status to)
    : errors::Error(fmt::format("booking: invalid status transition {} -> {}", from.String(), to.String())),
      From(std::move(from)),
      To(std::move(to)) {}

bool TransitionError::Matches(const errors::Sentinel& s) const noexcept { return ErrInvalidTransition.Matches(s); }

void checkTransition(const Status& from, const Status& to) {
  if (const Entry* e = Find(from.String())) {
    for (auto next : e->next) {
      if (next == to.String()) return;
    }
  }
  throw TransitionError(from, to);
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
  if (requested.empty() || requested == Status::kConfirmed) {
    if (approval_needed) {
      return {Status::kAwaitingApproval, std::string(AllocationHold), approval_ttl,
              std::string(EventBookingApprovalRequested)};
    }
    std::string_view kind = season_pass ? AllocationSeason : AllocationBooking;
    if (requested_kind == AllocationSeason || requested_kind == AllocationBooking) kind = requested_kind;
    return {Status::kConfirmed, std::string(kind), Duration{}, std::string(EventBookingConfirmed)};
  }
  throw errors::WithDetail(ErrInvalidInitialStatus, "initial status " + Quote(requested));
}

}  // namespace velmora::booking
