/*
 * Sets up the service and holds the small helpers for its change events, audit entries, errors and
 * allocation summaries. The answer caches and the spot heads sit behind shared pointers, so a copy
 * made for another database handle works on the same cached data. Events and audit entries are
 * written through the querier the caller passes in, and each is skipped when its dependency is not
 * set. Summaries of rows are reduced to sorted, distinct lists, which allocationChange can then
 * copy into an event.
 */
#include "domain/inventory/service.h"

#include <algorithm>

#include "domain/auth/authorize.h"
#include "domain/configerr/configerr.h"
#include "store/errors.h"

namespace velmora::inventory {

// Some forty boards of a full 1,000-spot beach; the public site's answers are smaller.
constexpr std::size_t kAnswerCacheBytes = std::size_t{32} << 20;
constexpr std::size_t kPublicAnswerCacheBytes = std::size_t{8} << 20;

Service::Service(Deps deps)
    : deps_(std::move(deps)),
      answers_(std::make_shared<AnswerCache<std::string>>(kAnswerCacheBytes,
                                                          [](const std::string& s) { return s.size(); })),
      public_answers_(std::make_shared<AnswerCache<AvailabilityResult>>(kPublicAnswerCacheBytes, BytesOf)),
      spot_heads_(std::make_shared<SpotHeadsCache>()) {
  // A zero or negative TTL falls back to the default.
  if (deps_.HoldTTL < std::chrono::nanoseconds(1)) deps_.HoldTTL = kDefaultHoldTTL;
  if (!deps_.Log) deps_.Log = DiscardLogger();
}

// Only the pointer is stored, so db must outlive the returned copy.
Service Service::WithDB(store::Querier* db) const {
  Service s = *this;
  s.deps_.DB = db;
  return s;
}

std::vector<std::string> Service::SpotsWithFutureAllocations(const Context& ctx, store::Querier& q,
                                                             const store::EstablishmentScope& scope,
                                                             const std::vector<std::string>& spot_ids,
                                                             calendar::Date first) const {
  return store::SpotsWithAllocationsFrom(ctx, q, scope, spot_ids, first, deps_.Clock->Now());
}

// Both a and fill may be null: without a the event has no spots, pools or dates, and without fill
// its ids keep their initial values.
event::AllocationChange Service::allocationChange(std::string reason, const Allocation* a,
                                                  const std::function<void(changeIDs&)>& fill) const {
  event::AllocationChange c;
  c.Reason = std::move(reason);
  changeIDs ids;
  if (fill) fill(ids);
  c.BookingID = ids.bookingID;
  c.HoldID = ids.holdID;
  c.BlockID = ids.blockID;
  if (a != nullptr) {
    c.SpotIDs = a->SpotIDs;
    c.PoolIDs = a->PoolIDs;
    c.Dates = a->Dates;
  }
  return c;
}

void Service::writeEvent(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         std::string_view type, const event::AllocationChange& change) const {
  if (!deps_.Outbox) return;
  deps_.Outbox->Write(ctx, q, type, scope.ID(), 1, change);
}

void Service::record(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view ip,
                     const store::EstablishmentScope& scope, std::string_view action, std::string_view entity_type,
                     std::string_view entity_id, nlohmann::json diff) const {
  if (!deps_.Audit) return;
  // Work the system does on its own has no client address, whatever the caller passed.
  auto actor = p == nullptr ? audit::SystemActor() : auth::AuditActor(p, ip);
  deps_.Audit->Record(ctx, q,
                      audit::Entry{scope.ID(), std::move(actor), std::string(action), std::string(entity_type),
                                   std::string(entity_id), std::move(diff)});
}

// A null error stays null. A store "not found" is replaced by ErrConfigNotFound and the original
// error is dropped, while any other error is kept under the prefix.
std::exception_ptr Service::wrap(std::string_view op, std::exception_ptr e) {
  if (!e) return nullptr;
  if (errors::Is(e, store::ErrNotFound)) {
    return std::make_exception_ptr(errors::Prefix("inventory: " + std::string(op),
                                                  std::make_exception_ptr(configerr::ErrConfigNotFound)));
  }
  return std::make_exception_ptr(errors::Prefix("inventory: " + std::string(op), e));
}

// Sorting has to come first, because std::unique removes only neighbouring repeats.
void Service::normalize(Allocation& a) {
  auto unique = [](auto& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  unique(a.SpotIDs);
  unique(a.PoolIDs);
  unique(a.Dates);
}

// The row counts are taken from the input, while the lists hold distinct values. Two rows for one
// spot on one date, AM and PM, give SpotRows 2 but a single spot id and a single date. Dates of
// spot and pool rows are merged into one list.
Allocation Service::summarizeRows(const std::vector<store::SpotAllocation>& spots,
                                  const std::vector<store::PoolAllocation>& pools) {
  Allocation a;
  a.SpotRows = static_cast<std::int64_t>(spots.size());
  a.PoolRows = static_cast<std::int64_t>(pools.size());
  for (const auto& r : spots) {
    a.SpotIDs.push_back(r.SpotID);
    a.Dates.push_back(r.Date);
  }
  for (const auto& r : pools) {
    a.PoolIDs.push_back(r.PoolID);
    a.Dates.push_back(r.Date);
  }
  normalize(a);
  return a;
}

}  // namespace velmora::inventory
