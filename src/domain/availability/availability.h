#pragma once
// Stand-in for the half-day types until they land on main; replaced by main's file at merge.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "calendar/slots.h"

namespace velmora::availability {

struct DateSlot {
  calendar::Date Date;
  calendar::Slot Slot = calendar::Slot::AM;
  friend bool operator==(const DateSlot&, const DateSlot&) = default;
};

struct Interval {
  calendar::Date From;
  calendar::Date To;
  calendar::Slots Slots;
  std::vector<DateSlot> DateSlots() const {
    std::vector<DateSlot> out;
    for (auto d : calendar::Range(From, To))
      for (auto s : Slots.Expand()) out.push_back({d, s});
    return out;
  }
  std::int64_t Days() const { return To.Before(From) ? 0 : From.DaysUntil(To) + 1; }
  friend bool operator==(const Interval&, const Interval&) = default;
};

class FreeSpots {
 public:
  void Add(calendar::Date d, calendar::Slot s, const std::vector<std::string>& ids) {
    auto& set = m_[key(d, s)];
    set.insert(ids.begin(), ids.end());
  }
  void AddInterval(const Interval& in, const std::vector<std::string>& ids) {
    for (auto& ds : in.DateSlots()) Add(ds.Date, ds.Slot, ids);
  }
  void Remove(calendar::Date d, calendar::Slot s, std::string_view id) {
    auto it = m_.find(key(d, s));
    if (it != m_.end()) it->second.erase(std::string(id));
  }
  bool IsFree(calendar::Date d, calendar::Slot s, std::string_view id) const {
    auto it = m_.find(key(d, s));
    return it != m_.end() && it->second.contains(std::string(id));
  }

 private:
  static std::string key(calendar::Date d, calendar::Slot s) {
    return d.String() + "/" + std::string(calendar::SlotText(s));
  }
  std::map<std::string, std::set<std::string>> m_;
};

}  // namespace velmora::availability
