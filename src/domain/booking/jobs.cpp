/*
 * Runs two sweeps over stored bookings: one expires lapsed holds and renews those of paid bookings
 * awaiting approval, the other completes stays that ended before today. Each sweep lists
 * candidates page by page, then changes each one through sweepOne in a transaction of its own,
 * where the step judges the booking again because the listing may be stale. A step throws ErrSkip
 * to leave a booking as it is. ExpireHold does the same expiry for one booking inside a
 * transaction the caller already holds.
 */
#include "domain/booking/jobs.h"

#include <nlohmann/json.hpp>

#include "calendar/zone.h"
#include "domain/audit/audit.h"
#include "domain/booking/service.h"
#include "domain/booking/transitions.h"
#include "store/booking_jobs.h"
#include "store/establishments.h"
#include "store/spot_allocations.h"

namespace velmora::booking {

namespace {

using std::chrono::hours;
using std::chrono::seconds;

bool mayBecome(const Status& from, std::string_view to) {
  for (const auto& next : from.NextStatuses()) {
    if (next.String() == to) return true;
  }
  return false;
}

// Any failure of the lookup comes back as an empty optional, so callers must test the result
// before using it.
std::optional<store::EstablishmentScope> systemScope(const Context& ctx, store::Querier& q, std::string_view id) {
  try {
    return store::SystemEstablishmentScope(ctx, q, id);
  } catch (...) {
    // a sweep goes on past an establishment it cannot resolve; the next run tries again
    return std::nullopt;
  }
}

}  // namespace

std::vector<jobs::Job> Service::Jobs() const {
  // The callbacks share ownership of a copy of the service, so they stay valid after the object
  // Jobs() was called on is gone.
  auto self = std::make_shared<const Service>(*this);
  jobs::Job expire;
  expire.Name = "bookings.expire_holds";
  expire.Interval = seconds(30);
  expire.RunOnStart = true;
  expire.Timeout = seconds(120);
  expire.Run = [self](const Context& ctx) { self->ExpireHolds(ctx); };
  jobs::Job complete;
  complete.Name = "bookings.complete";
  complete.Interval = hours(1);
  complete.RunOnStart = true;
  complete.Timeout = seconds(300);
  complete.Run = [self](const Context& ctx) { self->CompletePast(ctx); };
  return {std::move(expire), std::move(complete)};
}

// One transaction per booking keeps a failure from undoing the bookings changed before it. The
// result is true only when RunInTx returned normally, and the sweeps count on that alone.
bool Service::sweepOne(const Context& ctx, const store::EstablishmentScope& scope, std::string_view booking_id,
                       std::string_view failure, const lockedStep& body) const {
  try {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      mutateInTx(ctx, tx, scope, audit::SystemActor(), booking_id, std::nullopt, body);
    });
    return true;
  } catch (...) {
    // ErrSkip and real failures both end here and give false, but only a real failure is logged.
    auto e = std::current_exception();
    if (!errors::Is(e, ErrSkip) && deps_.Log) {
      deps_.Log->Error(failure, {{"booking_id", std::string(booking_id)}, {"error", errors::Text(e)}});
    }
    return false;
  }
}

// Returns the expired bookings only, though renewals use up the batch too: 150 expired and 50
// renewed end the run at 200 handled, and the result is 150.
std::int64_t Service::ExpireHolds(const Context& ctx) const {
  // Read once, so that all pages and rechecks of a run are measured against the same moment.
  const auto now = deps_.Clock->Now();
  const auto renew_before = now + kApprovalRenewLead;
  std::int64_t expired = 0;
  int handled = 0;
  std::optional<store::DueHold> after;
  // Pages go on past the bookings that were skipped or failed, so that a run never stalls on a
  // page of bookings it cannot change; a run changes at most one batch.
  while (handled < kExpireHoldsBatch && !ctx.Done()) {
    auto page = store::ListDueBookingHolds(ctx, *deps_.DB, now, renew_before, after, kExpireHoldsBatch);
    for (const auto& due : page) {
      if (handled >= kExpireHoldsBatch || ctx.Done()) break;
      auto scope = systemScope(ctx, *deps_.DB, due.EstablishmentID);
      if (!scope) continue;
      bool renewed = false;
      bool changed = sweepOne(ctx, *scope, due.ID, "booking hold expiry failed",
                              [&](const Context& c, store::Tx& tx, const store::EstablishmentScope& s,
                                  store::Booking& b) -> outcome {
                                // Cleared on entry, so that the flag describes the last call of
                                // the step, should it be run more than once.
                                renewed = false;
                                if (!b.HoldExpiresAt) throw ErrSkip;
                                // A paid booking awaiting approval never expires: its hold is
                                // renewed while it still runs.
                                if (b.Status == Status::kAwaitingApproval && b.PaidAmount > 0) {
                                  if (*b.HoldExpiresAt > renew_before) throw ErrSkip;
                                  renewed = true;
                                  return renewApprovalHoldLocked(c, tx, s, b);
                                }
                                // The renewal lead does not apply here: these holds must have
                                // reached now itself, and one ending exactly at now counts as
                                // lapsed.
                                if (*b.HoldExpiresAt > now) throw ErrSkip;
                                if (!mayBecome(b.Status, Status::kExpired)) throw ErrSkip;
                                return expireLocked(c, tx, s, b, nullptr);
                              });
      if (!changed) continue;
      ++handled;
      if (!renewed) ++expired;
    }
    if (static_cast<int>(page.size()) < kExpireHoldsBatch) break;
    // The cursor moves to the last booking listed, whether or not it was changed; otherwise a full
    // page of failures would be read again and again.
    after = page.back();
  }
  return expired;
}

outcome Service::renewApprovalHoldLocked(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                                         store::Booking& b) const {
  const auto at = deps_.Clock->Now();
  // The same truncated value goes to the hold rows, the booking and the diff, so the three agree
  // exactly.
  const auto expires = TruncateMicros(at + deps_.ApprovalTTL);
  if (b.HoldExpiresAt && *b.HoldExpiresAt > at) {
    deps_.Inventory->ExtendHold(ctx, tx, scope, b.ID, expires);
  } else {
    // Lapsed before a sweep came (the server was down): its rows are moved on unless another
    // booking reclaimed them, and then the places are gone. Locked first, so that no reclaim
    // takes a row between the two.
    const auto locked = store::LockHoldRows(ctx, tx, scope, b.ID);
    // Zero needs its own test, since moving 0 of 0 rows would otherwise pass as a renewal without
    // places. A partial move fails too: with 4 rows locked and 3 moved, the throw abandons the
    // whole renewal.
    if (locked == 0 || store::ExtendLapsedHoldRows(ctx, tx, scope, b.ID, expires) != locked) {
      throw availability::ErrHoldExpired;
    }
  }
  const auto previous = b.HoldExpiresAt;
  b.HoldExpiresAt = expires;
  outcome o;
  o.action = "booking.hold_extended";
  o.event = "booking.modified";
  o.diff = {{"hold_expires_at", FormatRFC3339Nano(expires)},
            {"previous_hold_expires_at", previous ? FormatRFC3339Nano(*previous) : std::string()},
            {"reason", "awaiting_approval_paid"},
            {"paid_amount", b.PaidAmount}};
  return o;
}

// Shared by the sweep and ExpireHold, which check status and hold end first; nothing is checked
// again here.
outcome Service::expireLocked(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                              store::Booking& b, nlohmann::json diff) const {
  outcome o;
  o.alloc = releaseAll(ctx, tx, scope, b);
  b.Status = std::string(Status::kExpired);
  b.HoldExpiresAt.reset();
  o.action = "booking.expired";
  // Set before settleUnsold receives o, because assigning it afterwards would overwrite whatever
  // the settlement adds to the diff.
  o.diff = std::move(diff);
  settleUnsold(ctx, tx, nullptr, scope, b, "expired: paid amount kept as credit", o);
  return o;
}

// Opens no transaction and catches nothing, so a refusal reaches the caller, unlike in the sweep.
void Service::ExpireHold(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                         std::string_view booking_id) const {
  mutateInTx(ctx, tx, scope, audit::SystemActor(), booking_id, std::nullopt,
             [&](const Context& c, store::Tx& t, const store::EstablishmentScope& s, store::Booking& b) -> outcome {
               // Narrower than the sweep: a booking awaiting approval is refused here even when
               // its hold has lapsed.
               if (b.Status != Status::kHeld && b.Status != Status::kPendingPayment) {
                 throw TransitionError(b.Status, Status::kExpired);
               }
               if (!b.HoldExpiresAt || *b.HoldExpiresAt > deps_.Clock->Now()) throw ErrHoldNotExpired;
               return expireLocked(c, t, s, b, {{"reason", "payment_after_hold"}});
             });
}

std::int64_t Service::CompletePast(const Context& ctx) const {
  const auto zones = store::ListEstablishmentTimezones(ctx, *deps_.DB);
  const auto now = deps_.Clock->Now();
  const std::vector<std::string> statuses{std::string(Status::kConfirmed), std::string(Status::kCheckedIn)};
  std::int64_t count = 0;
  for (const auto& [establishment_id, zone_name] : zones) {
    if (ctx.Done()) break;
    auto zone = calendar::LoadZone(zone_name);
    // An establishment whose zone cannot be loaded is passed over, as its local date is unknown.
    if (!zone) continue;
    auto scope = systemScope(ctx, *deps_.DB, establishment_id);
    if (!scope) continue;
    // The date depends on the zone: at 23:30 UTC on 1 March it is already 2 March in Rome, so a
    // stay that ended on 1 March is over there.
    const auto today = calendar::In(now, *zone);
    int handled = 0;
    std::optional<store::EndedBooking> after;
    // As the hold sweep: pages go on past bookings that failed, up to one batch of changes.
    while (handled < kCompleteBatch && !ctx.Done()) {
      std::vector<store::EndedBooking> page;
      try {
        page = store::ListEndedBookingsPage(ctx, *deps_.DB, *scope, today, statuses, after, kCompleteBatch);
      } catch (...) {
        // A failed listing ends the run for the remaining establishments too, unlike a failed
        // booking; the count so far travels in the error.
        throw CompleteError(count, errors::Prefix("booking: complete", std::current_exception()));
      }
      for (const auto& ended : page) {
        if (handled >= kCompleteBatch || ctx.Done()) break;
        bool changed = sweepOne(ctx, *scope, ended.ID, "booking completion failed",
                                [&](const Context&, store::Tx&, const store::EstablishmentScope&,
                                    store::Booking& b) -> outcome {
                                  // Strictly before today: a stay whose last day is today waits
                                  // until the local date has moved on.
                                  if (!mayBecome(b.Status, Status::kCompleted) || !b.EndsOn.Before(today)) {
                                    throw ErrSkip;
                                  }
                                  b.Status = std::string(Status::kCompleted);
                                  return outcome{.action = "booking.completed"};
                                });
        if (!changed) continue;
        ++handled;
        ++count;
      }
      if (static_cast<int>(page.size()) < kCompleteBatch) break;
      after = page.back();
    }
  }
  return count;
}

}  // namespace velmora::booking
