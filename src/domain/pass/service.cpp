/*
 * Holds the steps that season pass operations share: checking permission, reading or locking the
 * pass, building the detail to return, and recording what changed. Permission yields an
 * establishment scope, which the later queries take along with a querier. Passing the querier in
 * lets reads, audit entry and event share the caller's transaction.
 */
#include "domain/pass/service.h"

#include <set>

#include "domain/auth/authorize.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/establishments.h"
#include "store/found.h"

namespace velmora::pass {

// Audit and outbox are built on the clock, so they get defaults only when one is given; those
// supplied by the caller are kept. today needs the clock and record needs the audit writer.
Service::Service(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.Log) deps_.Log = DiscardLogger();
  if (deps_.Clock) {
    if (!deps_.Audit) deps_.Audit = std::make_shared<audit::Writer>(deps_.Clock);
    if (!deps_.Outbox) deps_.Outbox = std::make_shared<event::Outbox>(deps_.Clock);
  }
}

std::shared_ptr<Service> NewService(Deps deps) { return std::make_shared<Service>(std::move(deps)); }

// Returns a copy and leaves this service on its own querier. The pointer is not owned, so db must
// outlive the copy.
Service Service::WithDB(store::Querier* db) const {
  Service s = *this;
  s.deps_.DB = db;
  return s;
}

store::EstablishmentScope Service::authorize(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment, std::string_view permission) const {
  return auth::AuthorizeOr(ErrEstablishmentNotFound, ctx, *deps_.DB, p, establishment, permission);
}

// The calendar day depends on the establishment's zone: 22:30 UTC on the 10th is already the 11th
// at two hours ahead. A zone that can't be loaded falls back to UTC.
Date Service::today(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const {
  store::Establishment est = errors::Prefixed("pass", [&] { return store::GetEstablishment(ctx, q, scope); });
  auto zone = calendar::LoadZone(est.Timezone);
  return calendar::In(deps_.Clock->Now(), zone ? *zone : calendar::Zone::UTC());
}

store::SeasonPassView Service::loadPass(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                        std::string_view pass_id) const {
  return store::NotFoundAs(ErrPassNotFound, "pass", [&] { return store::GetSeasonPass(ctx, q, scope, pass_id); });
}

// The lock comes before the read, so the view shows what a competing change left behind; reading
// first could return stale data. A pass is itself a booking row, hence LockBooking.
store::SeasonPassView Service::lockPass(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                        std::string_view pass_id) const {
  store::NotFoundAs(ErrPassNotFound, "pass", [&] { store::LockBooking(ctx, q, scope, pass_id); });
  return loadPass(ctx, q, scope, pass_id);
}

Detail Service::detail(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       std::string_view pass_id) const {
  Detail out;
  out.Pass = loadPass(ctx, q, scope, pass_id);
  // Assigns just the base part of Detail, leaving Pass as loaded above.
  static_cast<ReleaseList&>(out) = releaseList(ctx, q, scope, pass_id);
  return out;
}

ReleaseList Service::releaseList(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                 std::string_view pass_id) const {
  return errors::Prefixed("pass: releases", [&] {
    ReleaseList out;
    out.Releases = store::ListSeasonReleases(ctx, q, scope, pass_id);
    std::vector<std::string> lines;
    std::set<std::string, std::less<>> seen;
    for (const auto& r : out.Releases) {
      // A FULL sale links both the AM and PM rows to one line, so ids are collected once, in the
      // order first met.
      if (r.ResoldBookingLineID && seen.insert(*r.ResoldBookingLineID).second) lines.push_back(*r.ResoldBookingLineID);
    }
    if (!lines.empty()) out.ResoldBookingIDs = store::PassLineBookingIDs(ctx, q, scope, lines);
    return out;
  });
}

void Service::record(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view ip,
                     const recordEntry& e) const {
  errors::Prefixed("pass", [&] {
    deps_.Audit->Record(ctx, q,
                    audit::Entry{e.Scope.ID(), auth::AuditActor(p, ip), e.Action, "booking", e.EntityID, e.Changes});
    // An entry with an empty event type is audited without sending an event.
    if (!e.EventType.empty()) deps_.Outbox->Write(ctx, q, e.EventType, e.Scope.ID(), 1, e.EventData);
  });
}

event::BookingChange bookingChange(const store::Booking& b, std::string_view spot_id) {
  event::BookingChange c;
  c.BookingID = b.ID;
  c.Code = b.Code;
  c.Status = b.Status;
  c.Channel = b.Channel;
  c.CustomerID = b.CustomerID;
  c.StartsOn = b.StartsOn;
  c.EndsOn = b.EndsOn;
  c.TotalAmount = b.TotalAmount;
  c.PaidAmount = b.PaidAmount;
  c.IsSeasonPass = true;
  c.Version = b.Version;
  if (!spot_id.empty()) c.SpotIDs.emplace_back(spot_id);
  return c;
}

// Empty for a missing principal, one of another kind, or a user without an id.
std::optional<std::string> userID(const auth::Principal* p) {
  if (p == nullptr || p->Kind != "user" || p->UserID.empty()) return std::nullopt;
  return p->UserID;
}

}  // namespace velmora::pass
