// The frame of every change of one existing booking, and the staff status operations on it.
#include <fmt/format.h>

#include "calendar/zone.h"
#include "core/freetext.h"
#include "core/text.h"
#include "domain/auth/authorize.h"
#include "domain/booking/catalog_steps.h"
#include "domain/booking/guest_part.h"
#include "domain/booking/service.h"
#include "domain/configerr/configerr.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/establishments.h"
#include "store/found.h"
#include "store/idempotency.h"

namespace velmora::booking {

namespace {

constexpr std::string_view kWrite = "bookings.write";
constexpr std::string_view kConfigure = "establishment.configure";
constexpr std::string_view kOperations = "operations.run";
// Compared with a count of characters, not bytes, so accented letters do not shorten the limit.
constexpr std::size_t kMaxNoteChars = 4000;

// The note's size goes into the audit data; its text never does.
void noteData(nlohmann::json& diff, std::string_view note) {
  // Without a note the audit data stays as it is: a missing key means no note, and there is no
  // "note": false.
  if (note.empty()) return;
  // Writing by key into a JSON value that is neither an object nor null would throw.
  if (!diff.is_object()) diff = nlohmann::json::object();
  diff["note"] = true;
  // This is a size in bytes: "però" in UTF-8 counts as 5.
  diff["note_length"] = note.size();
}

}  // namespace

// Turns the store's missing row into ErrBookingNotFound, the error callers of this domain test
// for. It takes a transaction because the lock has to last until the change is committed.
store::Booking lockBooking(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                           std::string_view booking_id) {
  return store::NotFoundAs(ErrBookingNotFound, [&] { return store::LockBooking(ctx, tx, scope, booking_id); });
}

// The same translation without the lock, so it also works outside a transaction. What it returns
// may be out of date by the time of a write unless the caller has locked the booking.
store::Booking getBooking(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          std::string_view booking_id) {
  return store::NotFoundAs(ErrBookingNotFound, [&] { return store::GetBooking(ctx, q, scope, booking_id); });
}

// ---- the frame ----

Detail Service::mutate(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                       std::string_view booking_id, std::optional<std::int64_t> expected,
                       std::string_view permission, const lockedStep& body) const {
  // Comes before the look at earlier runs, so a repeated request also needs the permission to get
  // its answer.
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, permission);
  // A change made by an earlier run of the request, whose answer was lost: answered with the
  // booking as it is now, not made again.
  if (auto id = store::StoredIdempotentEffect(ctx, store::effect::kBookingChange); id && *id == booking_id) {
    return DetailInTx(ctx, *deps_.DB, scope, *id);
  }
  Detail out;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    out = mutateInTx(ctx, tx, scope, actorOf(ctx, p), booking_id, expected, body);
    // Recorded in the transaction of the change: both are stored or neither is. A retry therefore
    // finds the effect exactly when the change was made.
    store::RecordIdempotentEffect(ctx, tx, store::effect::kBookingChange, out.Booking.ID);
  });
  return out;
}

// Serves callers that already have a transaction and have done their own authorization. The
// version is compared after the lock is taken, so it cannot move between the check and the write.
Detail Service::mutateInTx(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                           const audit::Actor& actor, std::string_view booking_id,
                           std::optional<std::int64_t> expected, const lockedStep& body) const {
  store::Booking b = lockBooking(ctx, tx, scope, booking_id);
  configerr::CheckVersion(expected, b.Version);
  writeLocked(ctx, tx, scope, actor, b, body);
  return loadDetail(ctx, tx, scope, b);
}

// The caller must hold the lock on b. The body changes b in memory and returns an outcome; this
// method then stores the row, runs the outcome's later step and records the audit entry, in that
// order. An exception at any point leaves the rollback to the transaction's owner. On return b is
// the booking as written.
void Service::writeLocked(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                          const audit::Actor& actor, store::Booking& b, const lockedStep& body) const {
  // Copied before the body runs, because the body may change b. The old status goes into the
  // record, and the old version guards the update.
  const std::string booking_id = b.ID;
  const std::string read_status = b.Status;
  const std::int64_t read_version = b.Version;

  outcome o = body(ctx, tx, scope, b);

  b.UpdatedAt = deps_.Clock->Now();
  // The row is written only if it still has the version read at the start. If not, the error
  // carries the version now stored, so the caller can tell what to reload.
  bool written =
      errors::Prefixed("booking", [&] { return store::UpdateBookingVersioned(ctx, tx, scope, b, read_version); });
  if (!written) throw configerr::VersionConflictError(store::GetBooking(ctx, tx, scope, booking_id).Version);

  // For work that needs the booking's new row in place. That step may change the row again, so b
  // is read back before it is recorded and returned.
  if (o.after) {
    o.after(ctx, tx, b);
    errors::Prefixed("booking", [&] { b = store::GetBooking(ctx, tx, scope, booking_id); });
  }
  // An empty event means it has the action's name, and kNoEvent means there is none. Checking in
  // uses one name for both, while a note is recorded as "booking.note_added" and announced as
  // "booking.modified". Both views point into o, which has to outlive the call below; only its
  // diff is moved out.
  std::string_view event = o.event.empty() ? std::string_view(o.action) : std::string_view(o.event);
  if (event == kNoEvent) event = {};
  recordAs(ctx, tx, actor, scope, b, o.action, event, read_status, std::move(o.diff), o.alloc);
}

// ---- shared steps ----

calendar::Zone Service::location(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const {
  store::Establishment est =
      errors::Prefixed("booking: establishment", [&] { return store::GetEstablishment(ctx, q, scope); });
  // The prefix quotes the stored value, so a failure shows which timezone could not be used.
  return errors::Prefixed(fmt::format("booking: timezone {}", velmora::Quote(est.Timezone)),
                          [&] { return calendar::RequireZone(est.Timezone); });
}

// The calendar day where the establishment is, not where the server runs: at 23:30 UTC on 1 July
// it is already 2 July in Rome. The checks on arrival, no-show and past dates rest on this.
Date Service::today(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const {
  return calendar::In(deps_.Clock->Now(), location(ctx, q, scope));
}

// Call it before changing b.Status: it decides from that status whether there is anything to
// release. Run after a rejection had been set, it would judge the new status and not the one under
// which the spots were taken. An empty result means nothing was held.
std::optional<Allocation> Service::releaseAll(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                                              const store::Booking& b) const {
  if (!Status(b.Status).OccupiesResources()) return std::nullopt;
  // Names no lines and no starting day, so the whole booking is given up; MarkNoShow passes a day
  // to release only the rest.
  Allocation released = deps_.Inventory->Release(ctx, tx, scope, ReleaseRequest{b.ID, {}, std::nullopt});
  if (deps_.Releases) {
    std::vector<std::string> ids;
    for (const auto& l : store::ListBookingLines(ctx, tx, scope, {b.ID})) ids.push_back(l.ID);
    unmarkResold(ctx, tx, scope, ids);
  }
  return released;
}

// The common end of a staff confirmation, an approval and a payment. A draft gets its allocation
// here, while another status has its existing one confirmed. It changes b in memory only, and
// relies on writeLocked to store it. Whether approval is needed must be settled before the call;
// approved just marks the audit data.
outcome Service::confirmLocked(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                               store::Booking& b, std::string_view note, bool approved) const {
  // Taken once, so the allocation and ConfirmedAt carry the same time.
  const Instant at = deps_.Clock->Now();
  std::optional<Allocation> alloc;
  if (b.Status == Status::kDraft) {
    // A draft holds nothing: it is allocated here, as if it passed through "held".
    checkTransition(Status::kDraft, Status::kHeld);
    checkTransition(Status::kHeld, Status::kConfirmed);
    auto cur = currentLines(ctx, tx, scope, b);
    std::string_view kind = b.IsSeasonPass ? AllocationSeason : AllocationBooking;
    alloc = deps_.Inventory->Allocate(ctx, tx, scope, allocRequest(b, kind, std::nullopt, cur.lines, cur.cat, cur.extras));
    applyAllocation(ctx, tx, scope, b, cur.lines, alloc, kind, at);
  } else {
    // Checked before the inventory is touched, so a status that cannot be confirmed is refused
    // first.
    checkTransition(b.Status, Status::kConfirmed);
    deps_.Inventory->Confirm(ctx, tx, scope, b.ID);
  }
  b.Status = std::string(Status::kConfirmed);
  b.ConfirmedAt = at;
  // A confirmed booking has no deadline; left in place, the hold's expiry would still be on the
  // row.
  b.HoldExpiresAt.reset();
  // Bookings from other channels than the desk may get spots assigned at this point. The result is
  // merged with the allocation above, which is empty unless b was a draft, so the record covers
  // both.
  if (b.Channel != "desk") alloc = mergeAlloc(alloc, assignOnline(ctx, tx, scope, b, at));

  // The default for staff; confirmPaidLocked replaces it with the payment provider.
  nlohmann::json diff = {{"driver", "manual"}};
  if (approved) diff["approved"] = true;
  noteData(diff, note);
  return outcome{std::string(EventBookingConfirmed), "", std::move(diff), std::move(alloc), {}};
}

// ---- staff operations ----

Detail Service::Confirm(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                        std::string_view booking_id, ActionInput in) const {
  return mutate(ctx, p, establishment, booking_id, in.ExpectedVersion, kWrite,
                [&](const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b) {
                  const Status st(b.Status);
                  // Approval is weighed for drafts and holds. For another status confirmLocked's
                  // own transition check decides.
                  if (st != Status::kDraft && !st.IsHold()) return confirmLocked(ctx, tx, scope, b, in.Note, false);
                  bool needed = needsApproval(ctx, tx, scope, b);
                  // Whether the caller could give the approval personally, which takes the
                  // configure permission in this establishment or its organization.
                  bool can = auth::Can(p, scope.ID(), scope.OrganizationID(), kConfigure);
                  switch (decideApproval(kApproveConfirm, b.Status, needed, false, can)) {
                    case approvalVerdict::refuse:
                      throw ErrApprovalRequired;
                    // Nothing is confirmed in this case: the outcome is that of a booking put on
                    // wait, with the note's size added to its audit data.
                    case approvalVerdict::await: {
                      outcome o = awaitApprovalLocked(ctx, tx, scope, b, kApproveConfirm);
                      noteData(o.diff, in.Note);
                      return o;
                    }
                    case approvalVerdict::proceedApproved:
                      return confirmLocked(ctx, tx, scope, b, in.Note, true);
                    case approvalVerdict::proceed:
                      break;
                  }
                  return confirmLocked(ctx, tx, scope, b, in.Note, false);
                });
}

Detail Service::Approve(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                        std::string_view booking_id, ActionInput in) const {
  return mutate(ctx, p, establishment, booking_id, in.ExpectedVersion, kConfigure,
                [&](const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b) {
                  // Tested here because confirmLocked would also accept a draft or a hold, which
                  // belong to Confirm and its approval rules.
                  if (b.Status != Status::kAwaitingApproval) throw TransitionError(b.Status, Status::kConfirmed);
                  return confirmLocked(ctx, tx, scope, b, in.Note, true);
                });
}

Detail Service::Reject(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                       std::string_view booking_id, ActionInput in) const {
  return mutate(ctx, p, establishment, booking_id, in.ExpectedVersion, kWrite,
                [&](const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b) {
                  checkTransition(b.Status, Status::kRejected);
                  // Has to come before the new status is set, since releaseAll reads the old one.
                  auto released = releaseAll(ctx, tx, scope, b);
                  b.Status = std::string(Status::kRejected);
                  b.HoldExpiresAt.reset();
                  nlohmann::json diff = nlohmann::json::object();
                  noteData(diff, in.Note);
                  outcome o{"booking.rejected", "", std::move(diff), std::move(released), {}};
                  settleUnsold(ctx, tx, p, scope, b, "rejected: paid amount kept as credit", o);
                  return o;
                });
}

Detail Service::CheckIn(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                        std::string_view booking_id, ActionInput in) const {
  return mutate(ctx, p, establishment, booking_id, in.ExpectedVersion, kOperations,
                [&](const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b) {
                  checkTransition(b.Status, Status::kCheckedIn);
                  Date day = today(ctx, tx, scope);
                  // Both ends count: a stay of 1..4 July can be checked in on the 1st and on the
                  // 4th, but not on 30 June or 5 July.
                  if (day < b.StartsOn || day > b.EndsOn) {
                    throw OutsidePeriodError("check_in", day, b.StartsOn, b.EndsOn);
                  }
                  b.Status = std::string(Status::kCheckedIn);
                  b.CheckedInAt = deps_.Clock->Now();
                  return outcome{"booking.checked_in", "", {{"day", day.String()}}, std::nullopt, {}};
                });
}

Detail Service::MarkNoShow(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                           std::string_view booking_id, ActionInput in) const {
  return mutate(ctx, p, establishment, booking_id, in.ExpectedVersion, kOperations,
                [&](const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b) {
                  checkTransition(b.Status, Status::kNoShow);
                  Date day = today(ctx, tx, scope);
                  // There is no upper limit, so a no-show can still be marked after the stay has
                  // ended.
                  if (day < b.StartsOn) throw OutsidePeriodError("no_show", day, b.StartsOn, b.EndsOn);
                  std::optional<Allocation> released;
                  // Gives back the days from today on and leaves the past ones. A stay of 1..4
                  // July marked on the 2nd frees 2..4; marked on the 5th, it has nothing left to
                  // free.
                  if (day <= b.EndsOn) released = deps_.Inventory->Release(ctx, tx, scope, ReleaseRequest{b.ID, {}, day});
                  b.Status = std::string(Status::kNoShow);
                  return outcome{"booking.no_show", "", {{"released_from", day.String()}}, std::move(released), {}};
                });
}

Detail Service::AddNote(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                        std::string_view booking_id, NoteInput in) const {
  // Trimmed first, so a note of blanks counts as empty and the length limit applies to what is
  // stored. These checks all run before mutate, so a refused note opens no transaction.
  const std::string text(TrimSpace(in.Text));
  if (text.empty()) throw configerr::Invalid("text", "Scrivi il testo della nota.");
  if (HasControlChars(text, true)) throw configerr::Invalid("text", kControlCharsMessage);
  if (RuneCount(text) > kMaxNoteChars) throw configerr::Invalid("text", "Nota troppo lunga (massimo 4000 caratteri).");
  if (in.Visibility.empty()) in.Visibility = "internal";
  if (in.Visibility != "internal" && in.Visibility != "customer") {
    throw configerr::Invalid("visibility", "Usa internal o customer.");
  }
  // No version is expected from the caller: the text is appended to the notes read under the lock,
  // so two people writing at once both keep their note.
  return mutate(ctx, p, establishment, booking_id, std::nullopt, kWrite,
                [&](const Context&, store::Tx&, const store::EstablishmentScope&, store::Booking& b) {
                  std::string& notes = in.Visibility == "customer" ? b.NotesCustomer : b.NotesInternal;
                  if (!notes.empty()) notes += '\n';
                  notes += text;
                  // The audit data holds the visibility and the size in bytes, not the text.
                  return outcome{"booking.note_added", "booking.modified",
                                 {{"visibility", in.Visibility}, {"length", text.size()}}, std::nullopt, {}};
                });
}

// Inside a transaction b is used as passed, so the caller must have locked it and read it under
// that lock. Outside one only its id is used, and the other overload locks and reads the row
// afresh.
std::optional<store::Booking> Service::ConfirmFromPayment(const Context& ctx, store::Querier& q,
                                                         const auth::Principal* p,
                                                         const store::EstablishmentScope& scope,
                                                         const store::Booking& b,
                                                         const store::Payment& payment) const {
  if (store::Tx* tx = q.AsTx()) return confirmPaidLocked(ctx, *tx, p, scope, b, payment);
  return ConfirmFromPayment(ctx, q, p, scope, std::string_view(b.ID), payment);
}

// Returns the booking as confirmed or put on wait for approval, or nothing if the payment changed
// nothing.
std::optional<store::Booking> Service::ConfirmFromPayment(const Context& ctx, store::Querier& q,
                                                         const auth::Principal* p,
                                                         const store::EstablishmentScope& scope,
                                                         std::string_view booking_id,
                                                         const store::Payment& payment) const {
  auto run = [&](store::Tx& tx) {
    return confirmPaidLocked(ctx, tx, p, scope, lockBooking(ctx, tx, scope, booking_id), payment);
  };
  // Joins the caller's transaction if there is one, so the confirmation is kept or undone together
  // with the caller's other writes.
  if (store::Tx* tx = q.AsTx()) return run(*tx);
  std::optional<store::Booking> out;
  store::RunInTx(ctx, q, [&](store::Tx& tx) { out = run(tx); });
  return out;
}

// Takes b by value: writeLocked updates this copy, which is then returned, and the caller's own
// booking stays as it was. It must be called with the row locked.
std::optional<store::Booking> Service::confirmPaidLocked(const Context& ctx, store::Tx& tx,
                                                        const auth::Principal* p,
                                                        const store::EstablishmentScope& scope, store::Booking b,
                                                        const store::Payment& payment) const {
  // A payment for a booking already confirmed, awaiting approval, expired or cancelled confirms nothing.
  if (!Status(b.Status).AwaitsPayment()) return std::nullopt;
  // The guest's part, or its deposit, whoever pays: a partner's share is never the guest's to reach.
  if (DueNow(GuestPartOf(b), b.PaidAmount, PayAs::Deposit) > 0) return std::nullopt;
  // Goes to writeLocked directly, since the lock is already held and the caller has already
  // settled the scope.
  writeLocked(ctx, tx, scope, actorOf(ctx, p), b,
              [&](const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b) {
                // Paying does not replace an approval: a booking that needs one is put on wait
                // even though the amount due has been reached.
                outcome o = needsApproval(ctx, tx, scope, b) ? awaitApprovalLocked(ctx, tx, scope, b, "payment")
                                                             : confirmLocked(ctx, tx, scope, b, "", false);
                // Written after the outcome is built, so the provider overrides the "manual" that
                // confirmLocked sets.
                o.diff["driver"] = payment.Provider;
                o.diff["payment_id"] = payment.ID;
                return o;
              });
  return b;
}

}  // namespace velmora::booking
