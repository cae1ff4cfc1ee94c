#pragma once
// An establishment's holiday calendar.
#include <span>
#include <vector>

#include "calendar/date.h"
#include "calendar/month_day.h"

namespace velmora::calendar {

class Holidays {
 public:
  Holidays() = default;

  // The Italian national holidays (1 and 6 January, 25 April, 1 May, 2 June, 15 August,
  // 1 November, 8, 25 and 26 December), Easter Sunday and Monday of the day's year, one of
  // the local days, or one of the recurring month-days. False for the zero day.
  bool IsHoliday(Date d) const;

 private:
  friend Holidays NewHolidays(std::span<const Date> local, std::span<const MonthDay> recurring);
  std::vector<Date> local_;          // sorted, unique
  std::vector<MonthDay> recurring_;  // sorted, unique
};

// Zero days among the local ones are ignored. A recurring 02-29 matches 29 February only.
Holidays NewHolidays(std::span<const Date> local, std::span<const MonthDay> recurring);

}  // namespace velmora::calendar
