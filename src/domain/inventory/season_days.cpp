// Season-pass days given back for resale, and taken back while still free.
#include <algorithm>
#include <set>

#include "domain/configerr/configerr.h"
#include "domain/inventory/service.h"
#include "errors/prefixed.h"
#include "store/ids.h"

namespace velmora::inventory {
namespace {

// The distinct half-days with a date and a slot of exactly "AM" or "PM": AM ones first, then PM,
// each group in the order given.
std::vector<availability::DateSlot> SeasonHalfDays(const SeasonDays& req) {
  // A missing id gives the same empty list as a request without usable days, so ValidSeasonDays
  // answers both with one error.
  if (req.BookingID.empty() || req.BookingLineID.empty() || req.SpotID.empty()) return {};
  std::vector<availability::DateSlot> out;
  std::set<availability::DateSlot> seen;
  for (auto slot : {calendar::Slot::AM, calendar::Slot::PM}) {
    for (const auto& ds : req.Days) {
      // The insert into the set stands last, so only entries that pass the other tests are
      // remembered. PM 2 July, AM 3 July and AM 3 July again come out as AM 3 July, PM 2 July.
      if (ds.Slot != slot || ds.Date.IsZero() || !seen.insert(ds).second) continue;
      out.push_back(ds);
    }
  }
  return out;
}

// Throws only when nothing usable is left; single entries that were dropped are not reported.
std::vector<availability::DateSlot> ValidSeasonDays(const SeasonDays& req) {
  auto days = SeasonHalfDays(req);
  if (days.empty()) throw configerr::Invalid("days", "Abbonamento, riga, postazione e giorni obbligatori.");
  return days;
}

}  // namespace

// Deletes first and compares the count afterwards, so when this throws for a mismatch, some rows
// may already be deleted through q. The caller has to roll that work back for a refusal to change
// nothing.
void Service::RemoveSeasonDays(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                               const SeasonDays& req) const {
  auto days = ValidSeasonDays(req);
  store::AllocationOwner owner;
  owner.BookingID = req.BookingID;
  owner.LineIDs = {req.BookingLineID};
  owner.SpotID = req.SpotID;
  owner.Kind = std::string(KindSeason);
  // The optional map must exist before the loop below dereferences it.
  owner.DateSlots.emplace();
  for (const auto& ds : days) (*owner.DateSlots)[std::string(calendar::SlotText(ds.Slot))].push_back(ds.Date);
  std::size_t deleted = 0;
  deleted = errors::Prefixed("inventory: remove season days",
                             [&] { return store::DeleteSpotAllocations(ctx, q, scope, owner).size(); });
  // The days are distinct, so one deleted row is expected for each; a repeated day left in the
  // list would make the count fall short.
  if (deleted != days.size()) throw ErrSeasonDaysNotOccupied;
}

void Service::RestoreSeasonDays(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                const SeasonDays& req) const {
  auto days = ValidSeasonDays(req);
  // Read once, so the new rows, the reclaim and the insert all work with the same instant.
  auto now = deps_.Clock->Now();
  std::vector<store::SpotAllocation> rows;
  rows.reserve(days.size());
  for (const auto& ds : days) {
    store::SpotAllocation r;
    r.ID = store::NewID();
    r.SpotID = req.SpotID;
    r.Date = ds.Date;
    r.Slot = std::string(calendar::SlotText(ds.Slot));
    r.Kind = std::string(KindSeason);
    r.BookingID = req.BookingID;
    r.BookingLineID = req.BookingLineID;
    r.CreatedAt = now;
    rows.push_back(std::move(r));
  }
  // The list is grouped by slot, not sorted by date: with AM 5 July and PM 2 July the front
  // element is the later day. It is never empty here, so both iterators can be dereferenced.
  auto [first, last] = std::minmax_element(days.begin(), days.end(),
                                           [](const auto& a, const auto& b) { return a.Date < b.Date; });
  auto from = first->Date, to = last->Date;
  try {
    reclaimExpiredHolds(ctx, q, scope, {req.SpotID}, {}, from, to, now);
    insertSpotRows(ctx, q, scope, rows, from, to, now);
  } catch (const availability::ConflictError&) {
    // Passed on without a prefix, so callers can still catch the conflict by its type; other
    // errors get the prefix below.
    throw;
  } catch (...) {
    errors::Rethrow("inventory: restore season days");
  }
}

}  // namespace velmora::inventory
