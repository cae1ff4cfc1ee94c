#pragma once
// The calendar day the contract types and the binding use.
#if __has_include("calendar/date.h")
#include "calendar/date.h"
#else
// Stand-in until the calendar library is merged: the same interface, the parts used here.
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::calendar {

class Date {
 public:
  Date() = default;
  // Exactly "YYYY-MM-DD" naming a day that exists; throws errors::Error
  // "calendar: invalid date %q: %w" otherwise.
  static Date Parse(std::string_view text);
  static std::optional<Date> TryParse(std::string_view text);
  std::string String() const;
  bool IsZero() const { return year_ == 0 && month_ == 0 && day_ == 0; }
  auto operator<=>(const Date&) const = default;

 private:
  int year_ = 0, month_ = 0, day_ = 0;
};

}  // namespace velmora::calendar
#endif
