#pragma once
// The records of a change of one locked booking: what a body reports to the frame, the inputs of
// the staff status operations and of a cancellation, and the approval decision.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "calendar/zone.h"
#include "core/context.h"
#include "domain/inventory/service.h"
#include "domain/policy/rules.h"
#include "money/money.h"
#include "store/bookings.h"
#include "store/db.h"
#include "store/scope.h"

namespace velmora::booking {

// Runs after the booking row was written, in the same transaction. A step that replaces an
// earlier one calls it itself, so the steps chain.
using afterStep = std::function<void(const Context& ctx, store::Tx& tx, const store::Booking& b)>;

// What a body reports to the frame.
struct outcome {
  std::string action;  // the audit action
  std::string event;   // empty: the action; kNoEvent: none
  nlohmann::json diff;  // object, or null for none
  std::optional<inventory::Allocation> alloc;  // its spot ids and dates go into the event
  afterStep after;      // may be empty
};

inline constexpr std::string_view kNoEvent = "-";

// A body changes the locked row in memory; the frame writes it.
using lockedStep = std::function<outcome(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                                         store::Booking& b)>;

// Confirm, approve, reject, check in, no-show.
struct ActionInput {
  std::optional<std::int64_t> ExpectedVersion;  // absent: not compared
  std::string Note;                             // already trimmed; never stored
};

struct NoteInput {
  std::string Text;
  std::string Visibility;  // "internal" or "customer"; empty: "internal"
};

struct CancelInput {
  std::optional<std::int64_t> ExpectedVersion;
  std::string Reason;
  std::string Settlement;  // "policy", "refund", "credit" or "none"; empty: "policy"
  std::optional<money::Cents> RefundAmount;  // replaces the computed amount
  std::string RefundMethod;  // a refund paid back at once; empty: to the online payments
  bool Weather = false;
  bool DryRun = false;
  bool FromTicket = false;  // the ticket operations may cancel a ticket's booking
};

// The booking under its row lock; ErrBookingNotFound when there is none.
store::Booking lockBooking(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                           std::string_view booking_id);
// The booking as stored, unlocked; ErrBookingNotFound when there is none.
store::Booking getBooking(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          std::string_view booking_id);

// ---- approval ----

enum class approvalVerdict { proceed, proceedApproved, await, refuse };

inline constexpr std::string_view kApproveConfirm = "confirm";
inline constexpr std::string_view kApproveModify = "modify";

// action "confirm" or "modify"; required_before only matters to "modify"; can_approve: the caller
// holds "establishment.configure" for the booking's establishment.
approvalVerdict decideApproval(std::string_view action, std::string_view status, bool required_now,
                               bool required_before, bool can_approve);

// The rules of the booking's policy snapshot; none when it cannot be read.
policy::Rules snapshotRules(const store::Booking& b);

// ErrTicketOwned when a day ticket owns the booking.
void refuseTicketOwned(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       const store::Booking& b);

// Of a refund of amount, the part that goes back as credit: what exceeds the money still
// refundable, at most the net credit the booking used. "payment: <cause>".
money::Cents creditRefundSplit(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                               money::Cents amount, std::string_view booking_id);
// The net credit the booking used, never below 0. "payment: <cause>".
money::Cents creditToReturn(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                            std::string_view booking_id);

}  // namespace velmora::booking
