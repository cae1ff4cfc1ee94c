// Holds: the panel's, the waitlist's and the booking service's, and the sweep of expired ones.
#include <fmt/format.h>

#include "core/text.h"
#include "domain/auth/authorize.h"
#include "domain/configerr/configerr.h"
#include "domain/inventory/service.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/establishments.h"
#include "store/holds.h"
#include "store/ids.h"
#include "store/idempotency.h"

namespace velmora::inventory {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Page size of the sweep. A page shorter than this also tells SweepExpiredHolds that it has
// reached the end.
constexpr int kSweepBatch = 200;

// The changes an audit row of a new hold carries.
nlohmann::json CreatedChanges(const store::Hold& h) {
  return nlohmann::json{{"starts_on", h.StartsOn.String()}, {"ends_on", h.EndsOn.String()}, {"slots", h.Slots},
                        {"items", h.Items}, {"expires_at", FormatRFC3339Nano(h.ExpiresAt)}};
}

// An allocation over the hold's channel, days and slots.
AllocateRequest StayOf(const store::Hold& h) {
  // Carries no owner, kind, expiry or lines: allocateHold fills them for a hold, ConvertHold for a
  // booking.
  AllocateRequest req;
  req.Channel = h.Channel;
  req.StartsOn = h.StartsOn;
  req.EndsOn = h.EndsOn;
  req.Slots = calendar::Slots(h.Slots);
  return req;
}

}  // namespace

// The status is worked out against the clock at each call, so one stored hold can read differently
// a moment later.
HoldView Service::view(const store::Hold& h) const { return HoldView{h, holdStatus(h, deps_.Clock->Now())}; }

// Builds the hold in memory only. EstablishmentID is left unset, so the callers fill it in before
// they answer with the hold.
store::Hold Service::newHold(const HoldInput& in, Instant now, std::chrono::nanoseconds ttl,
                             std::optional<std::string> created_by) const {
  store::Hold h;
  h.ID = store::NewID();
  h.Channel = in.Channel;
  h.StartsOn = in.StartsOn;
  h.EndsOn = in.EndsOn;
  h.Slots = in.Slots;
  h.Items = in.Items;
  h.Note = in.Note;
  // Both databases keep microseconds: the expiry answered is the one stored.
  h.ExpiresAt = TruncateMicros(now + std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl));
  h.CreatedByUserID = std::move(created_by);
  h.CreatedAt = h.UpdatedAt = now;
  return h;
}

// Takes the places of a hold through q, which must be the transaction that inserted the hold, so
// that a conflict thrown by Allocate undoes both.
Allocation Service::allocateHold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                 const store::Hold& h) const {
  auto req = StayOf(h);
  req.HoldID = h.ID;
  req.Kind = std::string(KindHold);
  req.ExpiresAt = h.ExpiresAt;
  for (const auto& it : h.Items) {
    LineRequest line;
    line.SpotID = it.SpotID;
    line.ZoneID = it.ZoneID;
    line.PoolID = it.PoolID;
    // An item without a quantity takes one unit. Only the request is changed; the hold keeps the 0
    // it was asked with.
    line.Quantity = it.Quantity == 0 ? 1 : it.Quantity;
    req.Lines.push_back(std::move(line));
  }
  return Allocate(ctx, q, scope, req);
}

// The hold, its allocations, the audit row and the event are written in one transaction. When a
// half-day is already taken, Allocate throws and none of them stays.
HoldView Service::CreateHold(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                             HoldInput in) const {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.write");
  // Done before validation, so a key cannot pass its hold off as coming from another channel.
  if (p != nullptr && p->Kind == "api_key") in.Channel = "api";
  validateHold(in);
  auto now = deps_.Clock->Now();
  // A TTL that is not above zero means the configured default, unlike in CreateHoldInTx, which
  // refuses it.
  auto ttl = in.TTL > std::chrono::nanoseconds::zero() ? in.TTL : deps_.HoldTTL;
  std::optional<std::string> user;
  if (p != nullptr && !p->UserID.empty()) user = p->UserID;
  auto h = newHold(in, now, ttl, std::move(user));
  wrapped("create hold", [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      store::InsertHold(ctx, tx, scope, h);
      auto a = allocateHold(ctx, tx, scope, h);
      record(ctx, tx, p, in.IP, scope, "hold.created", "hold", h.ID, CreatedChanges(h));
      store::RecordCreatedResource(ctx, tx, store::effect::kHolds, h.ID);
      writeEvent(ctx, tx, scope, "hold.created",
                 allocationChange("hold_created", &a, [&](changeIDs& ids) { ids.holdID = h.ID; }));
    });
  });
  h.EstablishmentID = scope.ID();
  return view(h);
}

HoldView Service::GetHold(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                          std::string_view hold_id) const {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  return view(wrapped("get hold", [&] { return store::GetHold(ctx, *deps_.DB, scope, hold_id); }));
}

void Service::ReleaseHold(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                          std::string_view hold_id, std::string_view ip) const {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.write");
  wrapped("release hold", [&] {
    // Called for its exception alone: an unknown hold is reported here. The result of closeHold is
    // ignored, so releasing a hold that is already closed does nothing and raises no error.
    store::GetHold(ctx, *deps_.DB, scope, hold_id);
    closeHold(ctx, p, scope, hold_id, ip, "released");
  });
}

// Runs releaseClosedHold in a transaction of its own, for callers that have none. The reason ends
// up in the audit row; the answer is false when the hold was closed already.
bool Service::closeHold(const Context& ctx, const auth::Principal* p, const store::EstablishmentScope& scope,
                        std::string_view hold_id, std::string_view ip, std::string_view reason) const {
  bool closed = false;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    closed = releaseClosedHold(ctx, tx, p, scope, hold_id, ip, nlohmann::json{{"reason", reason}});
  });
  return closed;
}

bool Service::releaseClosedHold(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                const store::EstablishmentScope& scope, std::string_view hold_id,
                                std::string_view ip, nlohmann::json changes) const {
  // The gate for all that follows: only the caller whose CloseHold succeeds frees the places and
  // writes the audit row and the event, so they appear once per hold. The empty booking ID marks a
  // release; ConvertHold passes a real one.
  if (!store::CloseHold(ctx, q, scope, hold_id, "", deps_.Clock->Now())) return false;
  store::AllocationOwner owner;
  owner.HoldID = std::string(hold_id);
  auto a = releaseOwner(ctx, q, scope, owner);
  record(ctx, q, p, ip, scope, "hold.released", "hold", hold_id, std::move(changes));
  writeEvent(ctx, q, scope, "hold.released",
             allocationChange("hold_released", &a, [&](changeIDs& ids) { ids.holdID = std::string(hold_id); }));
  return true;
}

// Walks the expired holds page by page and closes each in its own transaction, so one failure
// costs only that hold. The first failure is kept and thrown at the end, with the count of those
// closed.
std::int64_t Service::SweepExpiredHolds(const Context& ctx) const {
  std::int64_t count = 0;
  std::exception_ptr first_failure;
  std::optional<store::ExpiredHold> after;
  for (;;) {
    std::vector<store::ExpiredHold> batch;
    try {
      batch = store::ListExpiredOpenHolds(ctx, *deps_.DB, deps_.Clock->Now(), kSweepBatch, after ? &*after : nullptr);
    } catch (...) {
      // A page that cannot be read ends the walk, since there is no position to go on from. An
      // earlier failure keeps its place as the one reported.
      first_failure = first_failure ? first_failure : std::current_exception();
      break;
    }
    for (const auto& h : batch) {
      ctx.Check();
      try {
        auto scope = store::SystemEstablishmentScope(ctx, *deps_.DB, h.EstablishmentID);
        // A hold that someone else closed after the page was read returns false and is not
        // counted.
        if (closeHold(ctx, nullptr, scope, h.ID, "", "expired")) ++count;
      } catch (...) {
        // A hold that cannot be closed stays behind the page: the holds after it are still swept.
        if (ctx.Done()) throw;
        if (!first_failure) first_failure = std::current_exception();
        deps_.Log->Warn("expired hold not released",
                        {{"hold_id", h.ID}, {"error", errors::Text(std::current_exception())}});
      }
    }
    // With 450 expired holds the pages are 200, 200 and 50, and the third ends the loop. With
    // exactly 400 a third, empty page is read.
    if (static_cast<int>(batch.size()) < kSweepBatch) break;
    // The next page starts after the last hold seen, not from the beginning; otherwise holds that
    // cannot be closed would come back on each page and the loop might not end.
    after = batch.back();
  }
  if (first_failure) {
    throw SweepError(count, errors::Prefix("inventory: sweep holds", first_failure));
  }
  return count;
}

std::vector<jobs::Job> Service::Jobs() const {
  jobs::Job job;
  job.Name = "inventory.sweep_expired_holds";
  job.Interval = seconds(30);
  job.RunOnStart = true;
  // The job keeps its own copy of the service, so it does not depend on this object still existing
  // when it runs.
  auto self = *this;
  job.Run = [self](const Context& ctx) {
    std::int64_t count = 0;
    try {
      count = self.SweepExpiredHolds(ctx);
    } catch (const SweepError& e) {
      // Holds closed before the failure are logged as well, then the error goes on to the job
      // runner.
      if (e.Count > 0) self.deps_.Log->Info("expired holds released", {{"count", e.Count}});
      throw;
    }
    if (count > 0) self.deps_.Log->Info("expired holds released", {{"count", count}});
  };
  return {std::move(job)};
}

// ---- inside the caller's transaction ----

Allocation Service::ConvertHold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                const ConvertHoldRequest& req) const {
  // Both IDs are needed: CloseHold with an empty booking ID would record a plain release instead
  // of a conversion.
  if (req.HoldID.empty() || req.BookingID.empty()) {
    throw configerr::Invalid("hold_id", "Hold e prenotazione obbligatori.");
  }
  auto now = deps_.Clock->Now();
  store::Hold h =
      errors::Prefixed("inventory: convert hold", [&] { return store::GetHold(ctx, q, scope, req.HoldID); });
  if (h.ReleasedAt || h.ConvertedBookingID) throw ErrHoldNotActive;
  // A hold expires at the very instant of ExpiresAt. The check comes before CloseHold, so a lapsed
  // hold is left open for the sweep.
  if (h.ExpiresAt <= now) throw availability::ErrHoldExpired;
  const bool closed = errors::Prefixed("inventory: convert hold", [&] {
    // The hold read above may have been closed by another transaction since; this call decides,
    // and the loser gets ErrHoldNotActive.
    if (!store::CloseHold(ctx, q, scope, h.ID, req.BookingID, now)) return false;
    store::AllocationOwner owner;
    owner.HoldID = h.ID;
    // The hold's own rows must go before Allocate runs, or the booking would conflict with the
    // very places it takes over. If Allocate then throws, only the caller's rollback brings them
    // back.
    releaseOwner(ctx, q, scope, owner);
    return true;
  });
  if (!closed) throw ErrHoldNotActive;
  // Channel, days and slots come from the hold, but the lines come from the request, so the
  // booking may ask for other places than those held.
  auto a = StayOf(h);
  a.BookingID = req.BookingID;
  a.Kind = req.Kind.empty() ? std::string(KindBooking) : req.Kind;
  a.ExpiresAt = req.ExpiresAt;
  a.Lines = req.Lines;
  auto got = Allocate(ctx, q, scope, a);
  errors::Prefixed("inventory: convert hold", [&] {
    writeEvent(ctx, q, scope, "hold.converted", allocationChange("hold_converted", &got, [&](changeIDs& ids) {
                 ids.bookingID = req.BookingID;
                 ids.holdID = h.ID;
               }));
  });
  return got;
}

// Moves the expiry of all the booking's hold rows or of none. With 2 rows locked and 1 of them
// lapsed, the update is skipped and ErrHoldExpired is thrown.
void Service::ExtendHold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         std::string_view booking_id, Instant expires_at) const {
  auto now = deps_.Clock->Now();
  if (expires_at <= now) throw configerr::Invalid("expires_at", "La nuova scadenza deve essere futura.");
  std::int64_t locked = 0, expired = 0, extended = 0;
  errors::Prefixed("inventory: extend hold", [&] {
    // Locked first, so that no reclaim deletes a row between the count and the update.
    locked = store::LockHoldRows(ctx, q, scope, booking_id);
    if (locked > 0) expired = store::CountExpiredHoldRows(ctx, q, scope, booking_id, now);
    if (locked > 0 && expired == 0) {
      extended = store::ExtendHoldRows(ctx, q, scope, booking_id, TruncateMicros(expires_at), now);
    }
  });
  // A booking whose rows were reclaimed holds nothing any more: extending it must not pass for
  // keeping places it lost.
  if (locked == 0 || expired > 0 || extended != locked) throw availability::ErrHoldExpired;
}

HoldView Service::CreateHoldInTx(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                 HoldInput in) const {
  auto ttl = in.TTL;
  // validateHold must not see the caller's TTL: the range below is the only rule for it here, and
  // its error is reported together with those of the other fields.
  in.TTL = std::chrono::nanoseconds::zero();
  configerr::ValidationError errs;
  try {
    validateHold(in);
  } catch (const configerr::ValidationError& e) {
    errs = e;
  }
  // Both limits are allowed: exactly 30 seconds and exactly 7 days pass.
  if (ttl < seconds(30) || ttl > hours(24 * 7)) errs.Add("hold_minutes", "Durata dell'offerta non valida.");
  errs.ThrowIfAny();
  auto now = deps_.Clock->Now();
  auto h = newHold(in, now, ttl, std::nullopt);
  wrapped("create hold", [&] { store::InsertHold(ctx, q, scope, h); });
  // Runs in the caller's transaction. On a conflict the hold row is already inserted, so the
  // caller has to roll back.
  auto a = allocateHold(ctx, q, scope, h);
  auto changes = CreatedChanges(h);
  // Tells these holds apart in the audit log, where neither a principal nor an IP address is
  // recorded for them.
  changes["source"] = "waitlist";
  record(ctx, q, nullptr, "", scope, "hold.created", "hold", h.ID, std::move(changes));
  writeEvent(ctx, q, scope, "hold.created",
             allocationChange("hold_created", &a, [&](changeIDs& ids) { ids.holdID = h.ID; }));
  h.EstablishmentID = scope.ID();
  return view(h);
}

// Unlike ReleaseHold this does not look the hold up first, and a hold that is already closed is
// passed over in silence.
void Service::ReleaseHoldInTx(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                              std::string_view hold_id) const {
  wrapped("release hold",
          [&] { releaseClosedHold(ctx, q, nullptr, scope, hold_id, "", nlohmann::json{{"reason", "waitlist"}}); });
}

}  // namespace velmora::inventory
