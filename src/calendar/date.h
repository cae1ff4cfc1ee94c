#pragma once
// Calendar days without a time of day.
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "errors/errors.h"

namespace velmora::calendar {

// Identity of every "calendar: invalid date ..." error.
inline const errors::Sentinel ErrInvalidDate("calendar: invalid date");

// A calendar day, held as its count of days (that day's midnight UTC). The zero value is
// "no date": it reads and writes as "0001-01-01", which sorts before every real day.
// Years 0000 to 9999, so the text form is always "YYYY-MM-DD" and sorts like the days.
class Date {
 public:
  Date() = default;

  // Exactly "YYYY-MM-DD" of a day that exists; else throws
  // "calendar: invalid date %q: <reason>" (matches ErrInvalidDate).
  static Date Parse(std::string_view text);
  static std::optional<Date> TryParse(std::string_view text);
  // A day that exists, else throws as Parse does.
  static Date FromYMD(int y, unsigned m, unsigned d);
  // Days since 1970-01-01 (negative before).
  static Date FromUnixDays(std::int64_t days);
  // A day written in the code; an impossible one does not compile.
  static consteval Date Of(int y, unsigned m, unsigned d) {
    const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
    if (y < 0 || y > 9999 || !ymd.ok()) throw "calendar: impossible day";
    constexpr std::chrono::sys_days kDayZero = std::chrono::year{1} / 1 / 1;
    return Date(static_cast<std::int32_t>((std::chrono::sys_days{ymd} - kDayZero).count()));
  }

  // The text binding of a query parameter: sets the day, or throws as Parse does and
  // leaves the day unchanged.
  void Bind(std::string_view text);
  void UnmarshalText(std::string_view bytes) { Bind(bytes); }

  bool IsZero() const { return days_ == 0; }
  std::string String() const;  // "YYYY-MM-DD"

  int Year() const;
  unsigned Month() const;  // 1..12
  unsigned Day() const;    // 1..31
  std::int64_t UnixDays() const;
  // Monday 1 .. Sunday 7.
  int ISOWeekday() const;

  // n days later (earlier for a negative n); throws "calendar: date out of range" past
  // 0000-01-01 .. 9999-12-31.
  Date AddDays(std::int64_t n) const;
  // Whole days from this day to other: negative when other is earlier, 0 for the same day.
  std::int64_t DaysUntil(Date other) const { return std::int64_t{other.days_} - days_; }

  constexpr bool Before(Date other) const { return days_ < other.days_; }
  constexpr bool After(Date other) const { return days_ > other.days_; }
  constexpr bool Equal(Date other) const { return days_ == other.days_; }
  friend auto operator<=>(Date, Date) = default;
  friend bool operator==(Date, Date) = default;

 private:
  constexpr explicit Date(std::int32_t days) : days_(days) {}
  std::int32_t days_ = 0;  // days since 0001-01-01
};

// The days the system takes from outside: query parameters, body members, imported cells, a
// month asked for. The same on both databases (PostgreSQL has no year 0), each day has a first
// instant in every zone (an Instant ends in 2262) and days on both sides, so whatever an
// operation works out from a day taken stays a day Date, an Instant and both databases hold.
struct DayRange {
  Date First, Last;
  constexpr bool Contains(Date d) const { return !d.Before(First) && !d.After(Last); }
  // "1900-01-01 to 2200-12-31", for the texts of logs and binders.
  std::string String() const;
  // "dal 1900-01-01 al 2200-12-31", for the refusals a client reads.
  std::string Italian() const;
};
inline constexpr DayRange kAcceptedDays{Date::Of(1900, 1, 1), Date::Of(2200, 12, 31)};

// Every day from `from` to `to`, both included, ascending; empty when to is before from.
std::vector<Date> Range(Date from, Date to);

// SQL value: the text form (TEXT on SQLite, date on PostgreSQL).
std::string ToSQLText(Date d);
// Reads "YYYY-MM-DD" or a timestamp text ("YYYY-MM-DD hh:mm:ss[.f][offset]", also with
// "T"): a timestamp with an offset gives its UTC day, one without gives its date part.
// Throws as Parse does.
Date FromSQLText(std::string_view text);
// The error of a column value of any other type: "calendar: cannot scan <type>".
errors::Error CannotScan(std::string_view type_name);

// JSON: the "YYYY-MM-DD" string; anything else, or an impossible day, throws.
void to_json(nlohmann::json& j, const Date& d);
void from_json(const nlohmann::json& j, Date& d);

std::ostream& operator<<(std::ostream& os, const Date& d);

}  // namespace velmora::calendar

template <>
struct std::hash<velmora::calendar::Date> {
  std::size_t operator()(velmora::calendar::Date d) const noexcept {
    return std::hash<std::int64_t>{}(d.UnixDays());
  }
};

template <>
struct fmt::formatter<velmora::calendar::Date> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const velmora::calendar::Date& d, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(d.String(), ctx);
  }
};
