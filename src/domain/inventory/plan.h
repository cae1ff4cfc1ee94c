#pragma once
// An allocation request turned into what it takes: the open half days of the stay, one spot row
// per spot and half day, the pool units of every line and the conflicts visible without reading
// any allocation. Also the pool arithmetic the availability views share (capacity on a date,
// online limit, key order, pool rows and counter deltas).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/availability/availability.h"
#include "domain/inventory/service.h"
#include "store/mapping.h"
#include "store/pool_usage.h"
#include "store/pricing_rules.h"

namespace velmora::inventory {

// The closed half days of a stay.
struct closedSet {
  std::set<availability::DateSlot> days;
  // The interval's half days that are not closed, in order.
  std::vector<availability::DateSlot> openHalfDays(const availability::Interval& interval) const;
};

// Everything one request needs, read once.
struct snapshot {
  std::map<std::string, store::Zone> zones;  // of the lines and their spots
  std::map<std::string, store::Spot> spots;  // of the lines, active or not
  std::map<std::string, store::Pool> pools;  // every pool of the establishment
  std::map<std::string, std::string> zonePool;       // zone id -> its capacity pool
  std::map<std::string, std::string> componentPool;  // tracked component code -> pool id
  std::vector<store::Agreement> quotaAgreements;     // active ones with a quota, by id
  closedSet closed;
};

struct poolDemand {
  std::size_t lineIdx = 0;
  std::string poolID;
  std::int64_t quantity = 0;  // on every half day
};

// Units of one pool on one half day, summed over the lines.
struct consumption {
  store::PoolKey key;
  std::int64_t quantity = 0;
};

struct plan {
  std::vector<availability::DateSlot> halfDays;  // date order, AM before PM
  std::vector<store::SpotAllocation> spotRows;   // by spot, date, slot
  std::vector<poolDemand> demands;
  std::vector<LineAllocation> lines;        // request order
  std::vector<std::string> seatQuotaZones;  // first appearance order

  std::vector<consumption> aggregate() const;
  // For every demand in order, one row per half day.
  std::vector<store::PoolAllocation> poolRows(const std::function<std::string()>& new_id, Instant now,
                                              const AllocateRequest& req) const;
};

snapshot loadSnapshot(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                      const AllocateRequest& req);
// Throws the ValidationError of every failed rule.
void validateRequest(const AllocateRequest& req);
struct builtPlan {
  inventory::plan plan;
  std::vector<availability::Conflict> conflicts;  // inactive or online-excluded spots, line order
};
// new_id answers the id of each new row (empty in a dry run).
builtPlan buildPlan(const snapshot& snap, const std::function<std::string()>& new_id, Instant now,
                    const AllocateRequest& req);

std::int64_t effectiveCapacity(const store::Pool& pool, calendar::Date date);
// Units the online channels may hold of the pool on the date; none when no online limit applies.
std::optional<std::int64_t> onlineLimit(const snapshot& snap, std::string_view pool_id, std::string_view channel,
                                        calendar::Date date);
// -1, 0 or 1: pool id, then date, then slot.
int comparePoolKey(const store::PoolKey& a, const store::PoolKey& b);
// One delta per pool key in key order: sign times the quantities, under held for hold rows and
// used otherwise, and online for rows not of the desk.
std::vector<store::PoolDelta> poolDeltas(const std::vector<store::PoolAllocation>& rows, int sign);

template <class V>
std::vector<std::string> sortedKeys(const std::map<std::string, V>& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// The ascending distinct non-empty texts pick answers for the elements.
template <class T, class Pick>
std::vector<std::string> uniqueStrings(const std::vector<T>& items, Pick pick) {
  std::set<std::string> seen;
  for (const auto& it : items) {
    std::string s = pick(it);
    if (!s.empty()) seen.insert(std::move(s));
  }
  return {seen.begin(), seen.end()};
}

// A zone's online quota as a number of units out of n.
std::int64_t quotaLimit(const store::OnlineQuota& quota, std::int64_t n);

}  // namespace velmora::inventory
