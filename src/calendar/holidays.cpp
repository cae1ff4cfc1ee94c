/*
 * Answers whether a day is a holiday from fixed dates, Easter and an establishment's own lists,
 * which NewHolidays sorts so that IsHoliday can search them by bisection.
 */
#include "calendar/holidays.h"

#include <algorithm>
#include <array>

namespace velmora::calendar {
namespace {

constexpr std::array<MonthDay, 10> kNational = {{
    {1, 1}, {1, 6}, {4, 25}, {5, 1}, {6, 2}, {8, 15}, {11, 1}, {12, 8}, {12, 25}, {12, 26},
}};

template <class T>
void SortUnique(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  // unique removes only neighbouring equals, so the sort has to come first.
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

Holidays NewHolidays(std::span<const Date> local, std::span<const MonthDay> recurring) {
  Holidays h;
  for (Date d : local) {
    if (!d.IsZero()) h.local_.push_back(d);
  }
  h.recurring_.assign(recurring.begin(), recurring.end());
  SortUnique(h.local_);
  SortUnique(h.recurring_);
  return h;
}

bool Holidays::IsHoliday(Date d) const {
  if (d.IsZero()) return false;
  const MonthDay md = MonthDayOf(d);
  if (std::find(kNational.begin(), kNational.end(), md) != kNational.end()) return true;
  const Date easter = Easter(d.Year());
  // Easter moves, so it is computed for the day's own year: in 2026, 5 and 6 April match.
  if (d == easter || d == easter.AddDays(1)) return true;
  return std::binary_search(local_.begin(), local_.end(), d) ||
         std::binary_search(recurring_.begin(), recurring_.end(), md);
}

}  // namespace velmora::calendar
