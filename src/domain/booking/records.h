#pragma once
// The records of the booking service: what its operations take (creation, changes, moves, swaps,
// the online steps, assignment, duplication) and what they answer (the full detail of a booking,
// the results of changes, cancellations and moves).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "calendar/slots.h"
#include "core/context.h"
#include "core/time.h"
#include "domain/availability/availability.h"
#include "domain/booking/pricing_lines.h"
#include "domain/booking/refund.h"
#include "domain/booking/status.h"
#include "domain/customer/normalize.h"
#include "domain/pricingcfg/service.h"
#include "money/money.h"
#include "store/bookings.h"
#include "store/customers.h"
#include "store/db.h"
#include "store/inventory_rows.h"
#include "store/outbox.h"
#include "store/partners.h"
#include "store/payments.h"
#include "store/refund_requests.h"
#include "store/scope.h"

namespace velmora::booking {

using calendar::Date;
using money::Cents;

// ---- shared input records ----

struct PartnerShareInput {
  std::string Type;
  std::int64_t Value = 0;
  friend bool operator==(const PartnerShareInput&, const PartnerShareInput&) = default;
};

struct DateRange {
  Date From, To;
  friend bool operator==(const DateRange&, const DateRange&) = default;
};

// Absent: not given.
struct GroupInput {
  std::optional<std::string> PartnerID;
  std::optional<std::string> GroupName;
  std::optional<std::string> GroupOrigin;
  std::optional<std::int64_t> PartyAdults;
  std::optional<std::int64_t> PartyChildren;
  std::optional<std::vector<std::string>> GuestNames;
  std::optional<PartnerShareInput> PartnerShare;
  std::optional<DateRange> PartnerStay;
};

struct CreateInput {
  std::string CustomerID;                 // an existing customer, or
  std::optional<customer::Input> Customer;  // a new one (exactly one of the two)
  std::string Channel;                    // "desk", "online" or "api"; empty: "desk"
  Date StartsOn, EndsOn;                  // zero: missing
  calendar::Slots Slots;
  std::string Formula;
  std::vector<LineInput> Lines;
  std::vector<ExtraInput> Extras;  // of the booking as a whole
  std::string PromoCode;
  std::string AgreementID;  // empty: the customer's
  std::string AgreementCode;  // online creation only
  std::string NotesCustomer, NotesInternal;
  std::string HoldID;  // a panel hold to convert
  booking::Status Status;  // "", "draft", "held" or "confirmed"
  Duration HoldTTL{};      // 0..24 h; zero: the service's
  bool Force = false;
  std::optional<Cents> ExpectedTotal;
  GroupInput Group;
  bool RequirementVerified = false;
  std::string SeasonID;  // empty: pricing finds it
  bool IsSeasonPass = false;
  std::string AllocationKind;  // for a confirmed booking: "booking" or "season"
  std::string RenewalOfBookingID;
};

// Absent optional fields leave the value unchanged.
struct PatchInput {
  std::optional<std::string> CustomerID;
  std::optional<Date> StartsOn, EndsOn;
  std::optional<calendar::Slots> Slots;
  std::optional<std::string> Formula;
  std::vector<LineInput> Lines;
  bool LinesSet = false;  // the lines were given (an empty list is refused)
  std::vector<ExtraInput> Extras;
  bool ExtrasSet = false;  // the booking-level extras were given, possibly none
  std::optional<std::string> NotesCustomer, NotesInternal;
  bool Force = false;
  bool DryRun = false;
  std::optional<std::string> AgreementID;
  GroupInput Group;
};

struct ListInput {
  store::BookingFilter Filter;
  std::string Cursor;
  int Limit = 0;  // 0 or less: 50; at most 200
};

// ---- shared result records ----

// The booking's last move that can still be undone.
struct UndoInfo {
  std::string MoveID;
  std::string Kind;
  Instant ExpiresAt{};
  std::vector<std::string> BookingIDs;
};

struct AgreementRef {
  std::string ID;
  std::optional<std::string> Code;
  std::string Name;
  std::optional<std::string> PartnerID;
  std::string PartnerName;
  std::string Requirement;
};

struct PartnerRef {
  std::string ID;
  std::string Name;
  std::string Kind;
};

// Agreement, partner and requirement verification of a booking.
struct AffiliationDetail {
  std::optional<AgreementRef> Agreement;
  std::optional<PartnerRef> Partner;
  std::optional<store::RequirementVerification> Verification;
  std::string VerifiedByName;  // empty: unknown
};

// The full view of one booking, as the handle that assembled it sees it.
struct Detail {
  store::Booking Booking;
  store::Customer Customer;
  std::vector<store::BookingLine> Lines;
  std::vector<store::BookingLineExtra> Extras;
  std::vector<store::SpotAllocation> SpotAllocations;
  std::vector<store::PoolAllocation> PoolAllocations;
  std::vector<store::Payment> Payments;  // never absent, maybe empty
  std::vector<store::AuditEntry> History;  // of the booking and its payments, oldest first
  std::map<std::string, std::string> SpotLabels;  // spot id -> label
  std::map<std::string, std::string> PackCodes;   // every pack of the establishment
  std::map<std::string, std::string> ExtraCodes;  // every extra of the establishment
  std::vector<store::RefundRequest> RefundRequests;  // oldest first
  std::optional<UndoInfo> LastMove;
  AffiliationDetail Affiliation;
};

struct ChangeResult {
  bool Applied = false;  // false on a dry run
  booking::Detail Detail;
  Cents PreviousTotal = 0;
  Cents NewTotal = 0;
  std::vector<availability::Conflict> Conflicts;
  std::optional<UndoInfo> Undo;
  // Positive: to collect; negative: to give back.
  Cents PriceDifference() const { return NewTotal - PreviousTotal; }
};

struct CancelResult {
  bool Applied = false;  // false on a dry run
  booking::Detail Detail;
  RefundPreview Refund;
  std::optional<store::Payment> Recorded;
  Cents RefundReserved = 0;
  std::vector<std::string> RefundRequestIDs;
  Cents RefundDue = 0;
};

// Runs inside the transaction of a move.
using MoveHook = std::function<void(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                    const store::Booking& b)>;

// ---- moves, group moves, swaps and their undo ----

struct MoveInput {
  std::optional<std::int64_t> ExpectedVersion;  // absent: not compared
  std::string LineID;
  std::string SpotID;         // the target spot
  std::optional<Date> From;   // the first day on the target spot; absent: the whole stay (or from today)
  bool DryRun = false;
  bool KeepPrice = false;  // keep the booking's current total
};

struct GroupMoveItem {
  std::string BookingID;
  std::string LineID;
  std::string SpotID;
  std::optional<std::int64_t> ExpectedVersion;
};

struct GroupMoveResult {
  bool Applied = false;
  std::vector<ChangeResult> Results;  // one per booking, in the order the items first name them
  std::vector<availability::Conflict> Conflicts;
  std::optional<UndoInfo> Undo;
};

struct SwapSide {
  std::string BookingID;
  std::string LineID;
  std::optional<std::int64_t> ExpectedVersion;
};

struct SwapInput {
  SwapSide A, B;
  Date From;  // zero: missing
  bool DryRun = false;
};

struct SwapOutcome {
  booking::Detail Detail;
  std::string FromSpotID;  // the side's spot on the first swapped day, before
  std::string ToSpotID;    // and after
  Cents PreviousTotal = 0;
  Cents NewTotal = 0;
};

struct SwapResult {
  bool Applied = false;
  Date From, To;  // the swapped days
  SwapOutcome A, B;
  std::vector<availability::Conflict> Conflicts;
  std::optional<UndoInfo> Undo;
};

// ---- quote, catalog resolution, pricing and split stays ----

// What a booking request would cost and which of its places are taken now; nothing is held.
struct Quote {
  pricingcfg::SimulateResult Result;
  std::vector<availability::Conflict> Conflicts;  // empty when none or none looked for
};

// ---- online bookings, renewals, waitlist holds, requirement verification ----

// What the customer sends once the online hold exists.
struct OnlineCustomerInput {
  customer::Input Customer;
  std::string TermsVersion;
  std::string Locale;
  std::string NotesCustomer;
  std::vector<ExtraInput> Extras;
  bool ExtrasSet = false;  // the extras replace the booking's, also when none
  std::optional<std::string> PromoCode;
};

// A waitlist hold turned into a booking for one customer and one pack.
struct HoldBookingInput {
  std::string HoldID;
  std::string CustomerID;
  std::string PackID;
  std::string Formula;
  Duration HoldTTL{};  // below 1 ns: the service's
};

// Staff checked an agreement's or a category's requirement for a booking.
struct VerifyInput {
  std::optional<std::int64_t> ExpectedVersion;
  std::optional<std::string> AgreementID;
  std::optional<std::string> CustomerCategoryID;
  std::string Note;
};

// ---- automatic spot assignment by staff, duplication ----

struct AutoAssignInput {
  Date From, To;       // zero: missing
  std::string ZoneID;  // empty: every zone
  bool DryRun = false;
};

struct AutoAssignment {
  std::string BookingID, LineID, SpotID;
  std::string SpotLabel;  // empty: unknown
};

struct AutoUnassigned {
  std::string BookingID, LineID;
  std::string Reason;  // the placement's reason, or "conflict" when the move lost the spot
};

struct AutoAssignResult {
  bool Applied = false;  // false on a dry run
  std::vector<AutoAssignment> Assigned;
  std::vector<AutoUnassigned> Unassigned;
};

struct DuplicateInput {
  Date StartsOn, EndsOn;  // zero: missing
  std::optional<calendar::Slots> Slots;  // absent: the source's
  std::optional<std::string> Formula;    // absent or empty: derived
  std::optional<std::string> Status;     // absent: "confirmed"
  bool DryRun = false;
};

struct DuplicateResult {
  bool Applied = false;  // true when the copy was created
  std::optional<booking::Detail> Detail;  // the copy, when created
  Cents Total = 0;                        // the copy's, or the quoted total of a dry run
  std::vector<availability::Conflict> Conflicts;  // of a dry run
  std::optional<pricingcfg::SimulateResult> Price;  // the quote of a dry run
};

}  // namespace velmora::booking
