#pragma once
// Booking statuses (the store's vocabulary), the refused-transition error, the error values the
// booking service shares, and the first status of a new booking.
#include <string>
#include <string_view>
#include <utility>

#include "calendar/date.h"
#include "core/time.h"
#include "domain/booking/errors.h"
#include "domain/configerr/configerr.h"
#include "domain/establishment/access.h"
#include "domain/pricingcfg/service.h"
#include "errors/errors.h"
#include "store/booking_status.h"

namespace velmora::booking {

// The statuses and what they mean, shared with the store, the payments and the messages.
using Status = store::BookingStatus;

// "booking: invalid status transition <from> -> <to>"; matches ErrInvalidTransition.
class TransitionError : public errors::Error {
 public:
  TransitionError(Status from, Status to);
  bool Matches(const errors::Sentinel& s) const noexcept override;

  Status From;
  Status To;
};

// Nothing when to follows from in the table; otherwise throws TransitionError{from, to}. An
// unknown or terminal from refuses everything.
void checkTransition(const Status& from, const Status& to);

// ---- errors of the booking service ----

inline const errors::Sentinel ErrInvalidInitialStatus("booking: invalid initial status");
inline const errors::Sentinel ErrInvalidTransition("booking: invalid status transition");
inline const errors::Sentinel ErrOutsideStay("booking: outside the stay period");
inline const errors::Sentinel ErrTicketOwned("booking: owned by a ticket, use the ticket endpoints");
// A job's per-booking step found nothing to do: rolled back, neither counted nor logged.
inline const errors::Sentinel ErrSkip("booking: skip");
inline const errors::Sentinel ErrSwapNotPossible("booking: swap not possible");
inline const errors::Sentinel ErrMoveUndoExpired("booking: move undo expired");
inline const errors::Sentinel ErrMoveNotUndoable("booking: move cannot be undone");
// Ends a dry-run change so its transaction rolls back; never reaches a caller of the service.
inline const errors::Sentinel ErrDryRun("booking: dry run");
inline const errors::Sentinel ErrNoOnlineCustomers("booking: customers port does not support the public channel");
// The same values under the names the approval, change and online steps use.
inline const errors::Sentinel& ErrUndoExpired = ErrMoveUndoExpired;
inline const errors::Sentinel& ErrNotUndoable = ErrMoveNotUndoable;
inline const errors::Sentinel& ErrPublicChannelUnsupported = ErrNoOnlineCustomers;

inline const establishment::ConflictError ErrApprovalRequired(
    "serve l'approvazione del gestore (pacchetto o zona con approvazione obbligatoria)");
inline const establishment::NotFoundError ErrBookingNotFound("booking");
inline const establishment::NotFoundError ErrLineNotFound("booking line");
inline const establishment::ConflictError ErrNotModifiable("booking not modifiable in its status");
inline const establishment::ConflictError ErrCodeContention("booking code contention, retry");
// The pricing configuration's own value, so a quote's refusal passes through unchanged; held by
// its own type, so throwing it keeps its match with the validation failure.
inline const auto& ErrAgreementNotApplicable = pricingcfg::ErrAgreementNotApplicable;

// "booking: <action> on <today> outside the stay <starts>..<ends>"; matches ErrOutsideStay.
class OutsidePeriodError : public errors::Error {
 public:
  OutsidePeriodError(std::string action, calendar::Date today, calendar::Date starts_on, calendar::Date ends_on);
  bool Matches(const errors::Sentinel& s) const noexcept override { return ErrOutsideStay.Matches(s); }

  std::string Action;
  calendar::Date Today, StartsOn, EndsOn;
};

// ---- the first status of a new booking ----

// Inventory allocation kinds.
inline constexpr std::string_view AllocationHold = "hold";
inline constexpr std::string_view AllocationBooking = "booking";
inline constexpr std::string_view AllocationSeason = "season";

inline constexpr std::string_view EventBookingHeld = "booking.held";
inline constexpr std::string_view EventBookingApprovalRequested = "booking.approval_requested";
inline constexpr std::string_view EventBookingConfirmed = "booking.confirmed";

struct InitialState {
  booking::Status Status;
  std::string AllocationKind;  // empty: reserve nothing
  Duration HoldTTL{};          // zero: no hold expiry
  std::string Event;           // empty: no status event
  friend bool operator==(const InitialState&, const InitialState&) = default;
};

// The status, reservation and event of a new booking. hold_ttl and approval_ttl are already
// resolved (the request's own or the service's). A status other than "", "draft", "held" or
// "confirmed" throws "booking: invalid initial status: initial status \"<requested>\"".
InitialState DecideInitialState(std::string_view requested, bool approval_needed, bool season_pass,
                                std::string_view requested_kind, Duration hold_ttl, Duration approval_ttl);

}  // namespace velmora::booking
