#include "domain/credit/ledger.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <unordered_map>

namespace velmora::credit {

std::vector<store::CustomerCredit> chronological(const std::vector<store::CustomerCredit>& rows) {
  auto out = rows;
  std::ranges::stable_sort(out, [](const store::CustomerCredit& a, const store::CustomerCredit& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
    return a.Source == "expiry" && b.Source != "expiry";
  });
  return out;
}

namespace {

// Expiring grants first, the earliest expiry first, then in ledger order.
bool fifoBefore(const grant& a, const grant& b) {
  if (a.ExpiresOn.has_value() != b.ExpiresOn.has_value()) return a.ExpiresOn.has_value();
  if (a.ExpiresOn && *a.ExpiresOn != *b.ExpiresOn) return *a.ExpiresOn < *b.ExpiresOn;
  return a.order < b.order;
}

}  // namespace

std::vector<grant> fifoOrder(const std::vector<grant>& grants) {
  auto out = grants;
  std::ranges::stable_sort(out, fifoBefore);
  return out;
}

allocation allocate(const std::vector<store::CustomerCredit>& rows, const calendar::Zone* zone) {
  static const calendar::Zone utc = calendar::RequireZone("UTC");
  const calendar::Zone& z = zone ? *zone : utc;
  allocation a;
  std::unordered_map<std::string, std::size_t> by_id;
  // The grants a use may still take from, in first-in first-out order (fifoOrder's), so that a
  // long ledger replays in n log n: used-up grants leave it, and so do lapsed ones, since the
  // uses come in time order and a grant lapsed for one use is lapsed for every later one.
  auto before = [&a](std::size_t x, std::size_t y) { return fifoBefore(a.Grants[x], a.Grants[y]); };
  std::set<std::size_t, decltype(before)> open(before);
  auto sorted = chronological(rows);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto& row = sorted[i];
    a.Total += row.Amount;
    if (row.Source == "expiry") {
      if (!row.ReferenceCreditID) continue;
      auto it = by_id.find(*row.ReferenceCreditID);
      if (it == by_id.end()) continue;
      auto& g = a.Grants[it->second];
      g.Remaining = std::max<money::Cents>(0, g.Remaining + row.Amount);
      g.Expired = true;
      if (g.Remaining == 0) open.erase(it->second);
    } else if (row.Amount > 0) {
      by_id[row.ID] = a.Grants.size();
      a.Grants.push_back(grant{row.ID, row.ExpiresOn, row.Amount, false, i});
      open.insert(a.Grants.size() - 1);
    } else {
      money::Cents due = -row.Amount;
      auto day = calendar::In(row.CreatedAt, z);
      for (auto it = open.begin(); it != open.end() && due > 0;) {
        auto& g = a.Grants[*it];
        if (g.ExpiresOn && *g.ExpiresOn < day) {
          it = open.erase(it);
          continue;
        }
        auto take = std::min(g.Remaining, due);
        g.Remaining -= take;
        due -= take;
        it = g.Remaining == 0 ? open.erase(it) : std::next(it);
      }
    }
  }
  return a;
}

std::vector<grant> allocation::dueExpiries(calendar::Date day) const {
  std::vector<grant> out;
  for (const auto& g : Grants)
    if (g.ExpiresOn && *g.ExpiresOn < day && g.Remaining > 0 && !g.Expired) out.push_back(g);
  return out;
}

std::vector<Expiring> allocation::expiring(calendar::Date day) const {
  std::map<calendar::Date, money::Cents> by_day;
  for (const auto& g : Grants)
    if (g.ExpiresOn && !(*g.ExpiresOn < day) && g.Remaining > 0) by_day[*g.ExpiresOn] += g.Remaining;
  std::vector<Expiring> out;
  for (const auto& [d, amount] : by_day) out.push_back({d, amount});
  return out;
}

}  // namespace velmora::credit
