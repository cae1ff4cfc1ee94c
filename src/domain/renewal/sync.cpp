// Open proposals follow their bookings: the job sweeps those that need settling, the sink reacts
// at once to a confirmed renewal booking or a cancelled source pass. Both settle through
// syncOne, which locks proposal, held booking and source pass in that order.
#include <chrono>

#include <nlohmann/json.hpp>

#include "domain/event/records.h"
#include "domain/renewal/service.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/bookings.h"
#include "store/errors.h"
#include "store/found.h"

namespace velmora::renewal {

namespace {

using namespace std::chrono_literals;

// Passed to the selection query along with the current time. Whatever a run leaves unsettled is
// still open and can be selected again by a later one.
constexpr int kSyncBatch = 200;

// These two statuses send syncOne down the branch that weighs the source pass and the deadlines. A
// status matched by neither this helper nor confirmed() falls through to its last branch.
bool held(std::string_view status) { return status == "held" || status == "pending_payment"; }
bool confirmed(std::string_view status) {
  return status == "confirmed" || status == "checked_in" || status == "completed";
}

}  // namespace

// Returns true when the proposal was settled and false when there was nothing to do yet. It works
// inside the caller's transaction, so an exception undoes the booking, proposal and audit changes
// together.
bool Service::syncOne(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                      std::string_view proposal_id, Instant at) const {
  auto prop = store::LockRenewalProposal(ctx, tx, scope, proposal_id);
  // The callers picked the proposal before this transaction began, so its status is read again
  // under the lock. This also makes a repeated event or run harmless.
  if (!Open(prop.Status)) return false;
  const store::Booking b = store::LockBooking(ctx, tx, scope, prop.BookingID);
  const audit::Actor actor = audit::SystemActor();
  // Copied before respond() touches the proposal, so that saveProposal gets the version that was
  // read.
  const auto version = prop.Version;

  if (held(b.Status)) {
    std::string reason;
    // The returned booking is ignored: the call is there for the lock, so the source pass cannot
    // change between the check below and the commit.
    store::LockBooking(ctx, tx, scope, prop.SourceBookingID);
    try {
      sourceRenewable(ctx, tx, scope, prop);
    } catch (const std::exception& e) {
      // A cancelled source pass is an outcome to record. Other failures say nothing about the
      // proposal, so they leave the transaction.
      if (!errors::Is(e, ErrSourcePassCancelled)) throw;
      reason = "source_pass_cancelled";
    }
    if (reason.empty()) {
      // Both limits must have passed. With a deadline of 10:00 and a hold until 10:30, a run at
      // 10:15 returns false and one at 10:30 expires the proposal. Without a hold expiry the
      // deadline alone decides.
      if (prop.DeadlineAt > at || (b.HoldExpiresAt && *b.HoldExpiresAt > at)) return false;
      reason = "deadline_passed";
    }
    expire(ctx, tx, scope, actor, prop, reason, at);
    return true;
  }

  if (confirmed(b.Status)) {
    respond(prop, "converted", "system", at);
    saveProposal(ctx, tx, scope, prop, version, at);
    record(ctx, tx, scope,
           {actor, "renewal_proposal.converted", &prop, nlohmann::json{{"booking_status", b.Status}}, "", ""});
    return true;
  }

  // Cancelled, expired, awaiting approval and the like: the offer is gone, the booking stays.
  respond(prop, "expired", "system", at);
  saveProposal(ctx, tx, scope, prop, version, at);
  record(ctx, tx, scope,
         {actor, "renewal_proposal.expired", &prop, nlohmann::json{{"booking_status", b.Status}},
          "season.renewal_expired", "system"});
  return true;
}

int Service::Sync(const Context& ctx) const {
  // These are only candidates, read outside the transactions below; syncOne decides again under
  // its locks.
  const auto refs = store::RenewalProposalsToSync(ctx, *deps_.DB, deps_.Clock->Now(), kSyncBatch);
  int changed = 0;
  for (const auto& ref : refs) {
    ctx.Check();
    store::EstablishmentScope scope;
    try {
      scope = store::SystemEstablishmentScope(ctx, *deps_.DB, ref.EstablishmentID);
    } catch (...) {
      continue;
    }
    try {
      // Each proposal gets its own transaction, so a failure undoes that one alone. The flag is
      // counted after RunInTx returns, which keeps rolled back work out of the total.
      bool done = false;
      store::RunInTx(ctx, *deps_.DB,
                     [&](store::Tx& tx) { done = syncOne(ctx, tx, scope, ref.ID, deps_.Clock->Now()); });
      if (done) ++changed;
    } catch (const std::exception& e) {
      // Once the context is done the remaining proposals would fail too, so the run ends here
      // instead of logging each of them.
      if (ctx.Done()) throw;
      deps_.Log->Error("renewal sync failed", {{"proposal_id", ref.ID}, {"error", e.what()}});
    }
  }
  return changed;
}

std::vector<jobs::Job> Service::Jobs() const {
  // The lambda captures this, so the service must outlive the jobs it hands out.
  return {jobs::Job{"renewals.sync", 60s, true, 120s, nullptr, [this](const Context& ctx) { Sync(ctx); }}};
}

std::string Service::Name() const { return "renewal"; }

// Unlike Sync, which logs and goes on, this lets decoding, lookup and settling errors reach the
// caller. Events of no concern return quietly.
void Service::Handle(const Context& ctx, const ext::Event& e) {
  const bool cancelled = e.Type == "booking.cancelled";
  if (!cancelled && e.Type != "booking.confirmed") return;
  event::BookingChange data;
  errors::Prefixed("renewal: decode " + e.Type, [&] { nlohmann::json::parse(e.Data).get_to(data); });
  if (data.BookingID.empty() || !data.IsSeasonPass) return;

  // An establishment or proposal gone since the event leaves nothing to follow.
  const auto scope = errors::Prefixed("renewal", [&] {
    return store::IfFound([&] { return store::SystemEstablishmentScope(ctx, *deps_.DB, e.EstablishmentID); });
  });
  if (!scope) return;
  // The booking in the event plays a different part in each case: a cancelled one is looked up as
  // the source pass, a confirmed one as the renewal booking.
  const auto prop = errors::Prefixed("renewal", [&] {
    return store::IfFound([&] {
      return cancelled ? store::GetOpenRenewalProposalBySource(ctx, *deps_.DB, *scope, data.BookingID)
                       : store::GetRenewalProposalByBooking(ctx, *deps_.DB, *scope, data.BookingID);
    });
  });
  if (!prop || !Open(prop->Status)) return;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) { syncOne(ctx, tx, *scope, prop->ID, deps_.Clock->Now()); });
}

}  // namespace velmora::renewal
