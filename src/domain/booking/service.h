#pragma once
// The booking service: the one object every operation on bookings passes through, from the panel
// and the API, from the subsystems that answer through its ports, and from its own jobs. Built
// once at start; no state per request. Each area adds its block of members to Service below and
// defines them in a .cpp of its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/date.h"
#include "calendar/slots.h"
#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "core/time.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/availability/availability.h"
#include "domain/booking/codes.h"
#include "domain/booking/errors.h"
#include "domain/booking/pricing_lines.h"
#include "domain/booking/refund.h"
#include "domain/booking/status.h"
#include "domain/booking/transitions.h"
#include "domain/customer/normalize.h"
#include "domain/event/outbox.h"
#include "domain/inventory/service.h"
#include "domain/pricingcfg/service.h"
#include "jobs/jobs.h"
#include "money/money.h"
#include "store/bookings.h"
#include "store/customers.h"
#include "store/db.h"
#include "store/outbox.h"
#include "store/partners.h"
#include "store/payments.h"
#include "store/refund_requests.h"
#include "store/scope.h"

namespace velmora::booking {

using calendar::Date;
using money::Cents;

inline constexpr Duration kDefaultHoldTTL = std::chrono::minutes(10);
inline constexpr Duration kDefaultApprovalTTL = std::chrono::hours(72);

// ---- ports: every operation runs on the caller's handle, inside its transaction ----

// The inventory's own records travel through the port unchanged.
using inventory::AllocateRequest;
using inventory::Allocation;
using inventory::ConvertHoldRequest;
using inventory::LineAllocation;
using inventory::LineRequest;
using inventory::ReleaseRequest;

class Inventory {
 public:
  virtual ~Inventory() = default;
  // Conflicts fail (availability::ConflictError).
  virtual Allocation Allocate(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                              const AllocateRequest& req) const = 0;
  virtual std::vector<availability::Conflict> Check(const Context& ctx, store::Querier& q,
                                                    const store::EstablishmentScope& scope,
                                                    const AllocateRequest& req) const = 0;
  virtual void Confirm(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       std::string_view booking_id) const = 0;
  virtual Allocation ConvertHold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                 const ConvertHoldRequest& req) const = 0;
  virtual void ExtendHold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          std::string_view booking_id, Instant expires_at) const = 0;
  virtual Allocation Release(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                             const ReleaseRequest& req) const = 0;
};

class Pricer {
 public:
  virtual ~Pricer() = default;
  virtual pricingcfg::SimulateResult Quote(const Context& ctx, store::Querier& q,
                                           const store::EstablishmentScope& scope,
                                           const pricingcfg::SimulateInput& in) const = 0;
};

class Customers {
 public:
  virtual ~Customers() = default;
  // An existing customer by id, or a new one created from the input.
  virtual store::Customer Resolve(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                  const store::EstablishmentScope& scope, std::string_view customer_id,
                                  const std::optional<customer::Input>& in) const = 0;
};

// Offered by a Customers value that also serves online bookings (found with dynamic_cast);
// without it the online operations fail with ErrNoOnlineCustomers.
class OnlineCustomers {
 public:
  virtual ~OnlineCustomers() = default;
  virtual store::Customer OnlinePlaceholder(const Context& ctx, store::Querier& q,
                                            const store::EstablishmentScope& scope) const = 0;
  virtual store::Customer ResolveOnline(const Context& ctx, store::Querier& q, const audit::Actor& actor,
                                        const store::EstablishmentScope& scope, std::string_view booking_id,
                                        std::string_view current_customer_id, customer::Input in) const = 0;
};

// What a cancellation hands the payments port to refund or credit.
struct RefundRequest {
  std::string BookingID;
  Cents Amount = 0;
  std::string Method;
  std::string As;  // "refund" or "credit"
  std::string PaymentID;
  std::string Reason;
  std::optional<std::string> CashSessionID;
  std::string IdempotencyKey;
  std::string CreditSource;
  std::optional<Date> CreditExpiresOn;
  bool RefuseOpenRequests = false;
};

class Payments {
 public:
  virtual ~Payments() = default;
  // Every payment and refund row of the booking.
  virtual std::vector<store::Payment> ListByBooking(const Context& ctx, store::Querier& q,
                                                    const store::EstablishmentScope& scope,
                                                    std::string_view booking_id) const = 0;
  virtual store::Payment RecordRefund(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                      const store::EstablishmentScope& scope, const RefundRequest& req) const = 0;
};

// Released days of season passes.
class Releases {
 public:
  virtual ~Releases() = default;
  // Links the released days of that spot to the reselling line and credits the pass holder.
  virtual void MarkResold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          std::string_view line_id, std::string_view spot_id, const std::vector<Date>& days,
                          const calendar::Slots& slots) const = 0;
  virtual void UnmarkResold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                            std::string_view line_id) const = 0;
};

class ExpiredRefunder {
 public:
  virtual ~ExpiredRefunder() = default;
  // Schedules provider refunds of what online payments of an expired booking still hold.
  virtual void RefundExpiredBooking(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                    std::string_view booking_id) const = 0;
  // Cancels the booking's payment attempts still open at the provider, so that none is paid
  // after the hold is gone; failures are the port's to log. Every expiry calls it.
  virtual void CancelOpenPayments(const Context& /*ctx*/, store::Querier& /*q*/,
                                  const store::EstablishmentScope& /*scope*/, std::string_view /*booking_id*/) const {}
};

struct ReservedRefund {
  Cents Covered = 0;
  std::vector<std::string> RequestIDs;
};

class CancelRefunds {
 public:
  virtual ~CancelRefunds() = default;
  // Reserves guaranteed provider refunds inside the cancellation transaction.
  virtual ReservedRefund ReserveCancellationRefund(const Context& ctx, store::Querier& q,
                                                   const store::EstablishmentScope& scope, const store::Booking& b,
                                                   Cents amount, std::string_view reason,
                                                   const std::optional<std::string>& user_id) const = 0;
};

// ---- dependencies and settings ----

struct Deps {
  store::Querier* DB = nullptr;  // the database, or a transaction (WithDB)
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<event::Outbox> Outbox;
  std::shared_ptr<Logger> Log;
  std::shared_ptr<const booking::Inventory> Inventory;
  std::shared_ptr<const booking::Pricer> Pricer;
  std::shared_ptr<const booking::Customers> Customers;  // may also be OnlineCustomers
  std::shared_ptr<const booking::Payments> Payments;
  std::shared_ptr<const booking::Releases> Releases;             // may be absent
  std::shared_ptr<const booking::ExpiredRefunder> ExpiredRefunds;  // may be absent
  std::shared_ptr<const booking::CancelRefunds> CancelRefunds;    // may be absent
  Duration HoldTTL{};      // below 1 ns: 10 minutes
  Duration ApprovalTTL{};  // below 1 ns: 72 hours
};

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
struct M8Detail {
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
  M8Detail M8;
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

// Both texts as row ids; "booking: id \"<text>\": <cause>" for the first that is not one.
std::pair<std::string, std::string> parseIDs(std::string_view first, std::string_view second);

// ---- quote, catalog resolution, pricing and split stays ----

// What a booking request would cost and which of its places are taken now; nothing is held.
struct Quote {
  pricingcfg::SimulateResult Result;
  std::vector<availability::Conflict> Conflicts;  // empty when none or none looked for
};

// In catalog_steps.h.
struct catalog;
struct priceRequest;
struct priced;
struct storedLines;

// ---- shared steps that need no service ----

// Absent with absent is absent; otherwise the later summary's line results with both summaries'
// row counts added and their ids and dates united (earlier first, each once).
std::optional<Allocation> mergeAlloc(const std::optional<Allocation>& earlier, const std::optional<Allocation>& later);

// The newest undoable move of any user that lists the booking.
std::optional<UndoInfo> lastMoveOf(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                   std::string_view booking_id, Instant now);

// The stay rules creation and changes share, each failure one field error appended to v.
void validateStay(configerr::ValidationError& v, Date starts_on, Date ends_on);

// changes (change.h, reassign.h, undo.h)
struct outcome;
struct catalog;
struct priced;
struct changeStay;
struct lineChange;
struct reassignSpec;
struct reassignOutcome;
struct undoLine;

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

struct preparedCreate;
struct writtenCreate;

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

// The plan of the panel's assignment: assignments without labels, in plan order.
struct autoAssignPlanned {
  std::vector<AutoAssignment> Assigned;
  std::vector<AutoUnassigned> Unassigned;
  std::map<std::string, std::string> Labels;  // spot id -> label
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

// The copy's formula: "day" or "half_day" for one day, the source's week, fortnight or month
// when the new stay is as long, else "multi_day".
std::string duplicateFormula(const store::Booking& src, Date first, Date last, const calendar::Slots& slots);
// Partner, group name and origin (each only when set) and the party of the source.
void copyGroup(const store::Booking& src, CreateInput& in);

class Service {
 public:
  explicit Service(Deps deps);

  // The same service on another handle (a caller's transaction); this one is unchanged.
  Service WithDB(store::Querier* db) const;
  // Wiring only, before requests are served.
  void SetExpiredRefunder(std::shared_ptr<const ExpiredRefunder> port) { d.ExpiredRefunds = std::move(port); }
  void SetCancelRefunds(std::shared_ptr<const booking::CancelRefunds> port) { d.CancelRefunds = std::move(port); }
  const Deps& Dependencies() const { return d; }

  // ---- creation ----
  // "bookings.write"; one transaction.
  Detail Create(const Context& ctx, const auth::Principal* p, std::string_view establishment, CreateInput in) const;
  // Inside the caller's transaction; the caller commits or rolls back.
  Detail CreateInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                    const store::EstablishmentScope& scope, CreateInput in) const;

  // ---- detail and listing ----
  // "bookings.read".
  Detail Get(const Context& ctx, const auth::Principal* p, std::string_view establishment,
             std::string_view booking_id) const;
  // "bookings.read"; ordered by first day, then id.
  store::Page<store::BookingRow> List(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      const ListInput& in) const;
  // The detail of one booking inside the caller's transaction (online checkout, passes).
  Detail DetailInTx(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                    std::string_view booking_id) const;

  // ---- quote ----
  // "bookings.read"; prices the request as creation would and checks its places without holding
  // them. Policy violations stay in the result; conflicts come back, not thrown.
  booking::Quote Quote(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                       CreateInput in) const;

  // ---- status changes, approval, cancellation ----
  // "bookings.write". A booking that needs approval goes to "awaiting_approval" first.
  Detail Confirm(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                 std::string_view booking_id, ActionInput in) const;
  // "establishment.configure"; only "awaiting_approval".
  Detail Approve(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                 std::string_view booking_id, ActionInput in) const;
  // "bookings.write".
  Detail Reject(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                std::string_view booking_id, ActionInput in) const;
  // "operations.run"; today must lie within the stay.
  Detail CheckIn(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                 std::string_view booking_id, ActionInput in) const;
  // "operations.run"; frees the lines from today on.
  Detail MarkNoShow(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                    std::string_view booking_id, ActionInput in) const;
  // "bookings.write"; validated before anything else; no version compared.
  Detail AddNote(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                 std::string_view booking_id, NoteInput in) const;
  // The payment service's confirmation, in its transaction; no permission. Only "held" and
  // "pending_payment" bookings change; any other status is left alone without error.
  void ConfirmFromPayment(const Context& ctx, store::Querier& q, const auth::Principal* p,
                          const store::EstablishmentScope& scope, std::string_view booking_id,
                          const store::Payment& payment) const;
  // "bookings.write"; a dry run only computes the plan.
  CancelResult Cancel(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                      std::string_view booking_id, CancelInput in) const;

  // ---- booking jobs ----
  // "bookings.expire_holds" (30 s) and "bookings.complete" (1 h), both at start.
  std::vector<jobs::Job> Jobs() const;
  // Expires the due holds of every establishment and renews those of paid bookings awaiting
  // approval; the number expired (renewals not counted). Only a listing failure is thrown.
  std::int64_t ExpireHolds(const Context& ctx) const;
  // Completes confirmed and checked-in bookings whose last day is before today in their
  // establishment's time zone; the number completed. A listing failure is a CompleteError.
  std::int64_t CompletePast(const Context& ctx) const;
  // The gateway's expiry of one held booking whose hold ran out, in its transaction; a
  // TransitionError for another status, ErrHoldNotExpired while the hold runs.
  void ExpireHold(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                  std::string_view booking_id) const;

 private:
  friend class ServiceTestPeer;

  // ---- frame: shared steps of every write ----
  // The clock's reading in UTC, without a monotonic part.
  Instant now() const;
  // The audit row (answered as written) and, for a non-empty event type, the event. changes: an
  // object or null.
  store::AuditEntry recordAs(const Context& ctx, store::Querier& q, const audit::Actor& actor,
                const store::EstablishmentScope& scope, const store::Booking& b, std::string_view action,
                std::string_view event_type, std::string_view prev_status, nlohmann::json changes,
                const std::optional<Allocation>& alloc) const;
  // One outbox event of the type; "booking: outbox <type>: <cause>".
  void emit(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, const store::Booking& b,
            std::string_view event_type, std::string_view prev_status, const std::optional<Allocation>& alloc) const;
  // The allocation's spots and assignment statuses onto the given lines (others ignored), then the
  // resale marks of assigned lines unless the kind is "season".
  void applyAllocation(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       const store::Booking& b, std::vector<store::BookingLine>& lines,
                       const std::optional<Allocation>& alloc, std::string_view kind, Instant at) const;
  void unmarkResold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                    const std::vector<std::string>& line_ids) const;
  // Both snapshots, or neither when one fails.
  void setSnapshots(store::Booking& b, const pricingcfg::SimulateResult& quote, std::string_view channel,
                    Instant at) const;
  // The audit actor of a principal with the request's client address.
  static audit::Actor actorOf(const Context& ctx, const auth::Principal* p);

  // ---- codes ----
  // Sets the test flag, numbers the booking and inserts it.
  void insertWithCode(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b,
                      std::string_view year_prefix) const;
  // Inserts the booking under a provisional code, to be numbered before the transaction ends.
  void insertUnnumbered(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                        store::Booking& b) const;
  // Sets the test flag and gives the booking the next code of its year prefix.
  void number(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b,
              std::string_view year_prefix) const;

  // ---- creation ----
  // The principal, the request rules and the customer choice; the creating user's id.
  static std::optional<std::string> checkCreate(const auth::Principal* p, CreateInput& in);
  preparedCreate prepareCreate(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                               const store::Customer& customer, const CreateInput& in) const;
  // Every write of a creation, inside tx; the stored rows.
  writtenCreate writeCreate(const Context& ctx, store::Tx& tx, const std::optional<std::string>& user_id,
                             const store::Customer& customer, const audit::Actor& actor,
                             const store::EstablishmentScope& scope, const CreateInput& in,
                             preparedCreate& prep) const;
  // Every pack's and extra's code, kept per reference version.
  static void keptCodes(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, Detail& out);
  // The detail of a booking just created, from what its creation wrote and read.
  Detail createdDetail(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       const store::Customer& customer, const preparedCreate& prep, writtenCreate w) const;
  // The common creation step (desk, online, waitlist).
  Detail createWith(const Context& ctx, store::Tx& tx, const std::optional<std::string>& user_id,
                    const store::Customer& customer, const audit::Actor& actor,
                    const store::EstablishmentScope& scope, const CreateInput& in) const;
  // Rewrites the channel (empty: "desk"); throws every field error at once.
  static void validateCreate(CreateInput& in);
  // Counts one use of the code and links it to the booking; an empty code does nothing.
  void consumePromo(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                    store::Booking& b, std::string_view code, Instant at) const;

  // ---- catalog resolution, pricing and split stays (catalog_steps.cpp, split.cpp) ----
  // The request's lines priced: the pricer's quote laid onto them, with the approval flag.
  priced price(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
               const priceRequest& req) const;
  // The booking's line and extra rows and a catalog for them.
  storedLines currentLines(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                           const store::Booking& b) const;
  // Allocates the lines, those with segments one request per segment (its days, spot and zone),
  // the others together with their results applied to their rows; resales are marked unless the
  // kind is "season". A season pass leaves out the half-days it released, and its open releases
  // follow the line to its spot. resolved is paired with lines by position.
  std::optional<Allocation> allocateSplit(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                          const store::Booking& b, std::string_view kind,
                                          std::optional<Instant> expires, std::vector<store::BookingLine>& lines,
                                          const std::vector<store::BookingLineExtra>& extras, const catalog& cat,
                                          const std::vector<PricedLine>& resolved, Instant at, bool by_desk) const;
  // Each segment's days of its spot to the Releases port; nothing without one.
  void markSegmentsResold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          std::string_view line_id, const std::vector<SegmentInput>& segments,
                          const calendar::Slots& slots) const;
  // The conflicts of the request, split as allocateSplit would split it, in that order.
  std::vector<availability::Conflict> checkSplit(const Context& ctx, store::Querier& q,
                                                 const store::EstablishmentScope& scope, const AllocateRequest& req,
                                                 const std::vector<PricedLine>& resolved, const catalog& cat) const;
  // For kind "season": the line's open releases of each segment's days onto the segment's spot.
  void moveSeasonReleases(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          const store::Booking& b, std::string_view kind, std::string_view line_id,
                          const std::vector<SegmentInput>& segments) const;

  // ---- detail ----
  Detail loadDetail(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                    const store::Booking& b) const;

  // ---- changes: Update, the change frame, re-pricing, reassignment and undo records ----
 public:
  // "bookings.write"; one transaction under the booking's row lock. expected: none for "*".
  ChangeResult Update(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                      std::string_view booking_id, std::optional<std::int64_t> expected, PatchInput in) const;

 private:
  // A change's body: the locked booking, changed in memory, and the result it fills.
  using changeStep = std::function<outcome(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                                           store::Booking& b, ChangeResult& res)>;
  ChangeResult changeInTx(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                          std::string_view booking_id, std::optional<std::int64_t> expected, bool dry_run,
                          const changeStep& step) const;
  ChangeResult changeAs(const Context& ctx, const audit::Actor& actor, const store::EstablishmentScope& scope,
                        std::string_view booking_id, std::optional<std::int64_t> expected, bool dry_run,
                        const changeStep& step) const;
  outcome modifyLocked(const Context& ctx, store::Tx& tx, const auth::Principal* p, store::Booking& b,
                       ChangeResult& res, const store::EstablishmentScope& scope, const PatchInput& in) const;
  // ErrTicketOwned for a booking an entry ticket owns.
  static void refuseTicketOwned(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                const store::Booking& b);
  // The pending lines whose booking no ticket owns, in their order.
  static std::vector<store::PendingLine> withoutTicketLines(const Context& ctx, store::Querier& q,
                                                            const store::EstablishmentScope& scope,
                                                            std::vector<store::PendingLine> lines);
  priced repriceAs(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                   const store::Booking& b, const changeStay& st, const std::vector<PricedLine>& lines,
                   const std::vector<ExtraInput>& extras, const catalog& cat) const;
  // The booking's lines after the rewrite; ids kept unless replace or the count changed.
  std::vector<store::BookingLine> rewriteRows(const Context& ctx, store::Querier& q,
                                              const store::EstablishmentScope& scope, const store::Booking& b,
                                              const std::vector<store::BookingLine>& current, const priced& pr,
                                              const catalog& cat, Instant at, bool replace) const;
  // Total, deposit, season, snapshots or current price, in memory only.
  void applyTotals(store::Booking& b, const priced& pr, Instant at, nlohmann::json* diff) const;
  // Gives back everything the booking holds; the resales of the kept lines stay linked.
  std::optional<Allocation> releaseForChange(const Context& ctx, store::Querier& q,
                                             const store::EstablishmentScope& scope, const store::Booking& b,
                                             const std::set<std::string>& keep_resale) const;
  // The lines among ids whose resales all hold on the segments they will have (same index).
  std::set<std::string> resalesKept(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                    const std::vector<std::string>& line_ids,
                                    const std::vector<std::vector<SegmentInput>>& segments, Date first, Date last,
                                    const calendar::Slots& slots) const;
  reassignOutcome reassignInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                               const store::EstablishmentScope& scope, const reassignSpec& spec) const;
  outcome reassignLocked(const Context& ctx, store::Tx& tx, const auth::Principal* p, store::Booking& b,
                         const std::map<std::string, std::vector<SegmentInput>>& before,
                         std::map<std::string, std::vector<SegmentInput>>& after,
                         const std::vector<lineChange>& changes, const std::optional<Allocation>& released,
                         ChangeResult& res, const reassignSpec& spec, const store::EstablishmentScope& scope) const;
  std::optional<UndoInfo> recordUndo(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                     std::string_view kind, const std::map<std::string, std::int64_t>& versions,
                                     const store::EstablishmentScope& scope, const std::vector<undoLine>& lines) const;
  // The body in its own transaction; a dry run rolls back and still reports the conflicts.
  std::vector<availability::Conflict> runChange(const Context& ctx, bool dry_run,
                                                const std::function<void(store::Tx& tx)>& body) const;

  // ---- moves, group moves, swaps and their undo ----
 public:
  // "bookings.write"; a user's applied move can be undone for 300 s.
  ChangeResult Move(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                    std::string_view booking_id, MoveInput in) const;
  // A move that also applies to a ticket's booking, then the hook in its transaction; never recorded.
  ChangeResult MoveThen(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                        std::string_view booking_id, MoveInput in, const MoveHook& hook) const;
  // The caller's newest undoable change; none for anyone but a user.
  std::optional<UndoInfo> LastMove(const Context& ctx, const auth::Principal* p, std::string_view establishment) const;
  // The details of the bookings the undo changed, ascending by id.
  std::vector<Detail> UndoMove(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                               std::string_view move_id) const;
  // All items or none; validated before the permission.
  GroupMoveResult GroupMove(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                            const std::vector<GroupMoveItem>& items, std::optional<Date> from, bool dry_run) const;
  // Exchanges the spots of two lines over the days their bookings share from in.From on.
  SwapResult Swap(const Context& ctx, const auth::Principal* p, std::string_view establishment, SwapInput in) const;

 private:
  ChangeResult move(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                    std::string_view booking_id, MoveInput in, bool record) const;
  // The move of one line of the locked booking; the outcome the change frame writes.
  outcome moveLocked(const Context& ctx, store::Tx& tx, const auth::Principal* p, store::Booking& b,
                     ChangeResult& res, const store::EstablishmentScope& scope, const MoveInput& in) const;
  // moveLocked, then the undo record once the row is written (only for a line that had a spot).
  outcome moveRecorded(const Context& ctx, store::Tx& tx, const auth::Principal* p, store::Booking& b,
                       ChangeResult& res, const store::EstablishmentScope& scope, const MoveInput& in) const;
  void groupMoveInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p, GroupMoveResult& res,
                     const store::EstablishmentScope& scope, const std::vector<GroupMoveItem>& items,
                     std::optional<Date> from) const;
  void swapInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p, SwapResult& res,
                const store::EstablishmentScope& scope, const SwapInput& in) const;
  // Both sides from the stored bookings when the transaction left a side without its detail.
  void fillSwapDetails(const Context& ctx, const store::EstablishmentScope& scope, const SwapInput& in,
                       SwapResult& res) const;

  // ---- automatic assignment of online bookings ----
  // Puts the booking's waiting lines of zones with automatic assignment on spots for the whole
  // stay, each try in a savepoint; lines that cannot be placed keep their zone stock. What was
  // released and allocated, none when nothing was assigned.
  std::optional<Allocation> assignOnline(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                         const store::Booking& b, Instant at) const;

  // ---- booking jobs ----
  // Releases everything, "expired" without hold; the refund of online payments and the credit
  // return follow the write. diff: an object or null.
  outcome expireLocked(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b,
                       nlohmann::json diff) const;
  // A new hold of ApprovalTTL from now for a paid booking awaiting approval.
  outcome renewApprovalHoldLocked(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                                  store::Booking& b) const;
  // One booking of a sweep in a transaction of its own as the system; false when skipped or failed
  // (a failure is logged with the message).
  bool sweepOne(const Context& ctx, const store::EstablishmentScope& scope, std::string_view booking_id,
                std::string_view failure, const lockedStep& body) const;

  // ---- status changes: the locked-change frame and its shared steps ----
  // Authorises, opens one transaction and runs mutateInTx in it with the principal's actor.
  Detail mutate(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                std::string_view booking_id, std::optional<std::int64_t> expected, std::string_view permission,
                const lockedStep& body) const;
  // Locks the booking, compares the version, runs the body, writes the row with a new version,
  // runs the outcome's follow-up step, then the audit row and the event; the detail after it.
  Detail mutateInTx(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                    const audit::Actor& actor, std::string_view booking_id, std::optional<std::int64_t> expected,
                    const lockedStep& body) const;
  // Confirms a locked booking: a draft is allocated, a hold made firm.
  outcome confirmLocked(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b,
                        std::string_view note, bool approved) const;
  // Frees everything a booking in a resource-holding status has, resales undone; none otherwise.
  std::optional<Allocation> releaseAll(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                                       const store::Booking& b) const;
  // The establishment's current day and time zone.
  Date today(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const;
  calendar::Zone location(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const;

  // ---- approval ----
  // The stored policy snapshot asks for approval, or a pack of a stored line does.
  bool needsApproval(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                     const store::Booking& b) const;
  // Guards a change of b (as stored) that needs approval after it: refused unless it needed approval
  // before, the booking is not yet firm, or the caller may approve ("approved" then goes into diff).
  void checkModifyApproval(const Context& ctx, store::Tx& tx, const auth::Principal* p, const store::Booking& b,
                           bool needed_after, bool force, const store::EstablishmentScope& scope,
                           nlohmann::json* diff) const;
  // "awaiting_approval" with a hold of ApprovalTTL; b must be locked by tx. reason: "confirm",
  // "payment" or "renewal".
  outcome awaitApprovalLocked(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                              store::Booking& b, std::string_view reason) const;

  // ---- cancellation and refund steps ----
  RefundPreview refundPlan(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                           const store::Booking& b, const CancelInput& in) const;
  // A cancellation's dry run: the booking read without a lock, its version checked, plan's
  // answer and the detail; the plan applied later may differ.
  CancelResult previewCancel(const Context& ctx, const store::EstablishmentScope& scope, std::string_view booking_id,
                             std::optional<std::int64_t> expected_version,
                             const std::function<RefundPreview(const store::Booking&)>& plan) const;
  // Frees everything the locked booking holds and marks it cancelled (reason kept when not empty):
  // "booking.cancelled" with the plan's figures and extra in its diff and what was freed.
  outcome cancelLocked(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b,
                       const std::string& reason, const RefundPreview& plan, nlohmann::json extra) const;
  // The paid amount less the open provider refunds; may be negative.
  Cents refundablePaid(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       const store::Booking& b) const;
  // The part of a money refund that goes back as credit because it was paid with credit.
  Cents creditRefundPart(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         std::string_view booking_id, const RefundPreview& plan) const;
  store::Payment recordCreditRefund(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                    std::string_view booking_id, Cents amount, const store::EstablishmentScope& scope,
                                    bool weather) const;
  // Reserves provider refunds for amount (when the port is wired); fills res and diff with what was
  // reserved and what is still due.
  void reserveRefund(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                     const store::Booking& b, Cents amount, std::string_view reason,
                     const std::optional<std::string>& requester, nlohmann::json& diff, CancelResult& res) const;
  // A paid booking that ends unused gives back the credit that paid it, in a follow-up step that
  // runs before the outcome's earlier one.
  void returnCreditOnEnd(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         const store::Booking& b, outcome& o) const;

  // ---- online bookings, renewals, waitlist holds, requirement verification ----
 public:
  // No permission is checked: the calling subsystem recognised the customer and hands in its
  // actor. All but ModifyAsCustomer and CancelAsCustomer run in the caller's transaction.
  Detail CreateOnline(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                      const store::EstablishmentScope& scope, CreateInput in) const;
  Detail AttachCustomer(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                        const store::EstablishmentScope& scope, std::string_view booking_id,
                        OnlineCustomerInput in) const;
  // The hold runs until until, at most 30 minutes from now and never shorter than it was.
  Detail StartPayment(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                      const store::EstablishmentScope& scope, std::string_view booking_id, Instant until) const;
  Detail ConfirmWithoutPayment(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                               const store::EstablishmentScope& scope, std::string_view booking_id) const;
  // An expired booking is left alone, so abandoning twice is harmless.
  void Abandon(const Context& ctx, store::Tx& tx, const audit::Actor& actor, const store::EstablishmentScope& scope,
               std::string_view booking_id) const;
  // Only stay, slots, formula, lines, extras and the customer's notes pass; own transaction.
  ChangeResult ModifyAsCustomer(const Context& ctx, const audit::Actor& actor, const store::EstablishmentScope& scope,
                                std::string_view booking_id, std::optional<std::int64_t> expected,
                                const PatchInput& in) const;
  // Settlement "credit" or the policy's; a dry run only computes the plan. Own transaction.
  CancelResult CancelAsCustomer(const Context& ctx, const audit::Actor& actor, const store::EstablishmentScope& scope,
                                std::string_view booking_id, const CancelInput& in) const;
  Detail DetailIn(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                  std::string_view booking_id) const {
    return DetailInTx(ctx, q, scope, booking_id);
  }

  // Renewal proposals, in the renewal service's transaction.
  void ExtendHold(const Context& ctx, store::Tx& tx, const audit::Actor& actor, const store::EstablishmentScope& scope,
                  std::string_view booking_id, Instant expires_at) const;
  Detail ConfirmRenewal(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                        const store::EstablishmentScope& scope, std::string_view booking_id,
                        std::string_view note) const;
  // An expired or cancelled booking comes back unchanged.
  Detail EndRenewal(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                    const store::EstablishmentScope& scope, std::string_view booking_id, bool declined,
                    std::string_view reason) const;
  void AcceptRenewalTerms(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                          const store::EstablishmentScope& scope, std::string_view booking_id,
                          std::string_view terms_version) const;

  // A waitlist hold converted into a held booking, in the checkout's transaction.
  Detail CreateFromHold(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                        const store::EstablishmentScope& scope, const HoldBookingInput& in) const;

  // "bookings.write".
  Detail VerifyRequirement(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                           std::string_view booking_id, VerifyInput in) const;

 private:
  // The customers port's online side; ErrNoOnlineCustomers without it.
  const OnlineCustomers& onlineCustomers() const;
  // True when the code was newly applied (priced as a check, use counted, linked).
  bool applyOnlinePromo(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b,
                        std::string_view code, const OnlineCustomerInput& in, Instant at) const;
  // The customer's cancellation: status, stay not begun, then the policy's plan.
  RefundPreview customerRefundPlan(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                   const store::Booking& b, bool credit) const;

  // ---- automatic spot assignment by staff, duplication ----
 public:
  // "bookings.write"; plans from committed data, then moves each planned line in a transaction
  // of its own (none on a dry run).
  AutoAssignResult AutoAssign(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                              const AutoAssignInput& in) const;
  // "bookings.write"; a copy of the booking onto new dates through the desk creation, or its quote.
  DuplicateResult Duplicate(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                            std::string_view booking_id, const DuplicateInput& in) const;

 private:
  autoAssignPlanned autoAssignPlan(const Context& ctx, const store::EstablishmentScope& scope, Date from, Date to,
                                   std::string_view zone_id) const;
  // Validates the input against the source and builds the creation request.
  CreateInput duplicateInput(const store::Booking& src, const std::vector<store::BookingLine>& lines,
                             const std::vector<store::BookingLineExtra>& extras, const DuplicateInput& in) const;
  // One planned line onto its spot: a move without undo record, expected version or first day.
  void moveAssigned(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                    const AutoAssignment& a) const;

  Deps d;
};

}  // namespace velmora::booking
