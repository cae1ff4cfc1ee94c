#pragma once
// The booking service: the one object every operation on bookings passes through, from the panel
// and the API, from the subsystems that answer through its ports, and from its own jobs. Built
// once at start; no state per request. Each area adds its block of members to Service below and
// defines them in a .cpp of its own. Its ports are in ports.h, the records its operations take and
// answer in records.h, for the callers that need no more.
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
#include "domain/booking/ports.h"
#include "domain/booking/records.h"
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

// ---- shared steps that need no service ----

// Absent with absent is absent; otherwise the later summary's line results with both summaries'
// row counts added and their ids and dates united (earlier first, each once).
std::optional<Allocation> mergeAlloc(const std::optional<Allocation>& earlier, const std::optional<Allocation>& later);

// The newest undoable move of any user that lists the booking.
std::optional<UndoInfo> lastMoveOf(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                   std::string_view booking_id, Instant now);

// The stay rules creation and changes share, each failure one field error appended to v.
void validateStay(configerr::ValidationError& v, Date starts_on, Date ends_on);

// Both texts as row ids; "booking: id \"<text>\": <cause>" for the first that is not one.
std::pair<std::string, std::string> parseIDs(std::string_view first, std::string_view second);

// The copy's formula: "day" or "half_day" for one day, the source's week, fortnight or month
// when the new stay is as long, else "multi_day".
std::string duplicateFormula(const store::Booking& src, Date first, Date last, const calendar::Slots& slots);
// Partner, group name and origin (each only when set) and the party of the source.
void copyGroup(const store::Booking& src, CreateInput& in);

// changes (change.h, reassign.h, undo.h)
struct outcome;
struct catalog;
struct priced;
struct changeStay;
struct lineChange;
struct reassignSpec;
struct reassignOutcome;
struct undoLine;

// In catalog_steps.h.
struct catalog;
struct priceRequest;
struct priced;
struct storedLines;

// creation (create.cpp)
struct preparedCreate;
struct writtenCreate;

// The plan of the panel's assignment: assignments without labels, in plan order.
struct autoAssignPlanned {
  std::vector<AutoAssignment> Assigned;
  std::vector<AutoUnassigned> Unassigned;
  std::map<std::string, std::string> Labels;  // spot id -> label
};

class Service {
 public:
  explicit Service(Deps deps);

  // The same service on another handle (a caller's transaction); this one is unchanged.
  Service WithDB(store::Querier* db) const;
  // Wiring only, before requests are served.
  void SetExpiredRefunder(std::shared_ptr<const ExpiredRefunder> port) { deps_.ExpiredRefunds = std::move(port); }
  void SetCancelRefunds(std::shared_ptr<const booking::CancelRefunds> port) { deps_.CancelRefunds = std::move(port); }
  const Deps& Dependencies() const { return deps_; }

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
  // The payment service's confirmation, in its transaction; no permission. The one place that
  // decides whether a payment confirms: only a booking awaiting payment ("held", "pending_payment")
  // whose paid amount reached its deposit (its total without one) changes, to "confirmed" or to
  // "awaiting_approval"; any other is left alone without error. The booking as written when it
  // changed, none otherwise. b: the booking as locked by q's transaction, read no more.
  std::optional<store::Booking> ConfirmFromPayment(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                                   const store::EstablishmentScope& scope, const store::Booking& b,
                                                   const store::Payment& payment) const;
  // The same for the booking of that id, locked here.
  std::optional<store::Booking> ConfirmFromPayment(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                                   const store::EstablishmentScope& scope,
                                                   std::string_view booking_id, const store::Payment& payment) const;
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
  // Releases everything, "expired" without hold; the refund of online payments, the credit
  // return and the rest of the money kept as credit follow the write. diff: an object or null.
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
  // mutateInTx from the body on, for a booking b already locked by tx; b afterwards as written.
  void writeLocked(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                   const audit::Actor& actor, store::Booking& b, const lockedStep& body) const;
  std::optional<store::Booking> confirmPaidLocked(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                                                  const store::EstablishmentScope& scope, store::Booking b,
                                                  const store::Payment& payment) const;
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
  // The money of a booking that ends unsold (expired, rejected, a renewal hold declined), in
  // follow-up steps that run before the outcome's earlier one: the credit that paid comes back as
  // credit, what was paid other than online becomes the customer's credit, and then, when the
  // gateway is wired, the open payment attempts are cancelled and what online payments still hold
  // is refunded through the provider. The diff names the settlement and its amounts ("paid_amount",
  // "settlement", "refund_amount", "credited_amount", "refund_credit_part", "refund_provider_part",
  // "refund_scheduled"). reason: the credit's note.
  void settleUnsold(const Context& ctx, store::Querier& q, const auth::Principal* p,
                    const store::EstablishmentScope& scope, const store::Booking& b, std::string_view reason,
                    outcome& o) const;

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

  Deps deps_;
};

}  // namespace velmora::booking
