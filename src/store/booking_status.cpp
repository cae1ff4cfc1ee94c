/*
 * Answers what a status text means and which statuses may follow it. Validity, end states and
 * successors come from one constant table, while the questions about holds, payment and occupied
 * resources compare the text with constants. Nothing here changes state, and checking a step with
 * CanBecome does not perform it.
 */
#include "store/booking_status.h"

#include <array>
#include <span>

namespace velmora::store {

namespace {

// Holds a view of a successor array, not a copy, so the arrays must live as long as the table.
struct Entry {
  std::string_view from;
  std::span<const std::string_view> next;  // empty: terminal
};

using S = BookingStatus;
constexpr std::array<std::string_view, 2> kFromDraft{S::kHeld, S::kCancelled};
constexpr std::array<std::string_view, 5> kFromHeld{S::kPendingPayment, S::kConfirmed, S::kAwaitingApproval,
                                                    S::kExpired, S::kCancelled};
// Unlike held, this status cannot become cancelled; without a payment it ends as expired.
constexpr std::array<std::string_view, 3> kFromPendingPayment{S::kConfirmed, S::kAwaitingApproval, S::kExpired};
constexpr std::array<std::string_view, 4> kFromAwaitingApproval{S::kConfirmed, S::kRejected, S::kExpired,
                                                                S::kCancelled};
// Completed may follow directly, so a booking can end without a check-in.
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

// The pointer leads into the static table and stays valid; an unknown text gives null, which
// callers must test.
const Entry* Find(std::string_view s) {
  for (const auto& e : kTable) {
    if (e.from == s) return &e;
  }
  return nullptr;
}

}  // namespace

bool BookingStatus::Valid() const { return Find(text_) != nullptr; }

bool BookingStatus::IsTerminal() const {
  const Entry* e = Find(text_);
  // Without the null test an unknown text would be dereferenced; it counts as not terminal.
  return e != nullptr && e->next.empty();
}

bool BookingStatus::IsClosed() const { return text_ == kDraft || IsTerminal(); }

bool BookingStatus::OccupiesResources() const { return IsHold() || IsConfirmedOrCheckedIn(); }

bool BookingStatus::IsHold() const { return AwaitsPayment() || text_ == kAwaitingApproval; }

bool BookingStatus::AwaitsPayment() const { return text_ == kHeld || text_ == kPendingPayment; }

bool BookingStatus::IsConfirmedOrCheckedIn() const { return text_ == kConfirmed || text_ == kCheckedIn; }

bool BookingStatus::IsVoid() const {
  for (auto s : kVoid) {
    if (text_ == s) return true;
  }
  return false;
}

bool BookingStatus::CanBecome(const BookingStatus& to) const {
  if (const Entry* e = Find(text_)) {
    for (auto next : e->next) {
      if (next == to.text_) return true;
    }
  }
  return false;
}

std::vector<BookingStatus> BookingStatus::NextStatuses() const {
  std::vector<BookingStatus> out;
  // Each text view in the table becomes a BookingStatus through the implicit constructor.
  if (const Entry* e = Find(text_)) out.assign(e->next.begin(), e->next.end());
  return out;
}

}  // namespace velmora::store
