/*
 * Shared steps that the booking operations are built from. A change is recorded in the audit log
 * and, when it names an event, also written to the outbox, both through the querier passed in, so
 * they belong to the caller's transaction. Other helpers copy an allocation's result onto the
 * booking lines, merge two allocations into one and freeze a quote into the booking's snapshots.
 * Snapshots change only the booking in memory, while allocation results are also written to the
 * line rows.
 */
#include "domain/booking/service.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "domain/auth/authorize.h"
#include "domain/policy/resolve.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "reqctx/reqctx.h"
#include "store/json.h"

namespace velmora::booking {

Service::Service(Deps deps) : deps_(std::move(deps)) {
  // Duration(1) is the smallest step, so zero and negative times fall back to the default;
  // otherwise a hold would end the moment it began.
  if (deps_.HoldTTL < Duration(1)) deps_.HoldTTL = kDefaultHoldTTL;
  if (deps_.ApprovalTTL < Duration(1)) deps_.ApprovalTTL = kDefaultApprovalTTL;
  if (!deps_.Log) deps_.Log = DiscardLogger();
}

// The copy differs only in its DB, and this service keeps its own. The pointer is not owned, so db
// must outlive the copy.
Service Service::WithDB(store::Querier* db) const {
  Service s = *this;
  s.deps_.DB = db;
  return s;
}

audit::Actor Service::actorOf(const Context& ctx, const auth::Principal* p) {
  // Work outside a request has no such info; the actor is then built with an empty address.
  auto info = reqctx::From(ctx);
  return auth::AuditActor(p, info ? std::string_view(info->ClientIP) : std::string_view());
}

// Writes the audit row first and the event after it. An empty event_type records the change
// without announcing it.
store::AuditEntry Service::recordAs(const Context& ctx, store::Querier& q, const audit::Actor& actor,
                       const store::EstablishmentScope& scope, const store::Booking& b, std::string_view action,
                       std::string_view event_type, std::string_view prev_status, nlohmann::json changes,
                       const std::optional<Allocation>& alloc) const {
  if (!changes.is_object()) changes = nlohmann::json::object();
  // Only a real change of status is noted: held to confirmed adds both keys, while an empty or
  // equal previous status adds neither.
  if (!prev_status.empty() && prev_status != b.Status) {
    changes["from_status"] = prev_status;
    changes["to_status"] = b.Status;
  }
  auto row =
      deps_.Audit->Record(ctx, q, audit::Entry{scope.ID(), actor, std::string(action), "booking", b.ID, std::move(changes)});
  if (!event_type.empty()) emit(ctx, q, scope, b, event_type, prev_status, alloc);
  return row;
}

void Service::emit(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                   const store::Booking& b, std::string_view event_type, std::string_view prev_status,
                   const std::optional<Allocation>& alloc) const {
  event::BookingChange c;
  c.BookingID = b.ID;
  c.Code = b.Code;
  c.Status = b.Status;
  c.PreviousStatus = std::string(prev_status);
  c.Channel = b.Channel;
  c.CustomerID = b.CustomerID;
  c.StartsOn = b.StartsOn;
  c.EndsOn = b.EndsOn;
  c.TotalAmount = b.TotalAmount;
  c.PaidAmount = b.PaidAmount;
  c.IsSeasonPass = b.IsSeasonPass;
  c.Version = b.Version;
  // Without an allocation the event carries no spots or dates.
  if (alloc) {
    c.SpotIDs = alloc->SpotIDs;
    c.Dates = alloc->Dates;
  }
  errors::Prefixed(fmt::format("booking: outbox {}", event_type),
                   [&] { deps_.Outbox->Write(ctx, q, event_type, scope.ID(), 1, c); });
}

// Copies the allocation's results onto the matching lines and stores those that changed, then
// marks the spots now taken as resold. The caller's lines are updated in place.
void Service::applyAllocation(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                              const store::Booking& b, std::vector<store::BookingLine>& lines,
                              const std::optional<Allocation>& alloc, std::string_view kind, Instant at) const {
  if (!alloc) return;
  for (const auto& res : alloc->Lines) {
    auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.ID == res.LineID; });
    if (it == lines.end()) continue;
    bool changed = false;
    // An empty status or spot in the result means no change, so this step can move a line to
    // another spot but cannot take its spot away.
    if (!res.AssignmentStatus.empty() && res.AssignmentStatus != it->AssignmentStatus) {
      it->AssignmentStatus = res.AssignmentStatus;
      changed = true;
    }
    if (!res.SpotID.empty() && (!it->SpotID || *it->SpotID != res.SpotID)) {
      it->SpotID = res.SpotID;
      changed = true;
    }
    // An unchanged line is neither written nor given a new UpdatedAt.
    if (!changed) continue;
    it->UpdatedAt = at;
    errors::Prefixed("booking", [&] { store::UpdateBookingLine(ctx, q, scope, *it); });
  }
  if (!deps_.Releases || kind == AllocationSeason) return;
  std::vector<Date> days;
  // The last day is included: 1 to 3 July gives three days.
  for (Date day = b.StartsOn; day <= b.EndsOn; day = day.AddDays(1)) days.push_back(day);
  // Goes over all lines passed in, not only those changed above, so a line that already had its
  // spot is marked as well.
  for (const auto& l : lines) {
    if (!l.SpotID || l.SpotID->empty() || l.AssignmentStatus != "assigned") continue;
    deps_.Releases->MarkResold(ctx, q, scope, l.ID, *l.SpotID, days, b.Slots);
  }
}

void Service::unmarkResold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                           const std::vector<std::string>& line_ids) const {
  if (!deps_.Releases) return;
  for (const auto& id : line_ids) deps_.Releases->UnmarkResold(ctx, q, scope, id);
}

namespace {

// Appends what is not there yet and keeps the order of first appearance. The search is linear and
// needs only equality, which suits short lists.
template <class T>
void unite(std::vector<T>& into, const std::vector<T>& from) {
  for (const auto& v : from) {
    if (std::find(into.begin(), into.end(), v) == into.end()) into.push_back(v);
  }
}

}  // namespace

// Joins the allocations of two steps into one. With one side missing, the other is returned as it
// is.
std::optional<Allocation> mergeAlloc(const std::optional<Allocation>& earlier, const std::optional<Allocation>& later) {
  if (!earlier) return later;
  if (!later) return earlier;
  Allocation out;
  // The later lines stand alone because they hold the newest state; the earlier ones are dropped,
  // not merged by id.
  out.Lines = later->Lines;
  // Rows are summed while ids are united: 2 and 3 rows on the same spot give 5 rows but one spot
  // id.
  out.SpotRows = earlier->SpotRows + later->SpotRows;
  out.PoolRows = earlier->PoolRows + later->PoolRows;
  for (const auto* a : {&*earlier, &*later}) {
    unite(out.SpotIDs, a->SpotIDs);
    unite(out.PoolIDs, a->PoolIDs);
    unite(out.Dates, a->Dates);
  }
  return out;
}

void Service::setSnapshots(store::Booking& b, const pricingcfg::SimulateResult& quote, std::string_view channel,
                           Instant at) const {
  // Both documents are built before either is assigned, so a failure in one leaves the booking
  // with its old pair instead of a new price beside an old policy.
  store::JSON price =
      errors::Prefixed("booking: price snapshot", [&] { return store::JSON(nlohmann::json(quote.Breakdown).dump()); });
  store::JSON policy_snapshot = errors::Prefixed("booking: policy snapshot", [&] {
    return store::JSON(policy::Marshal(policy::NewSnapshot(quote.Policy, std::string(channel), at)));
  });
  b.PriceSnapshot = std::move(price);
  b.PolicySnapshot = std::move(policy_snapshot);
}

}  // namespace velmora::booking
