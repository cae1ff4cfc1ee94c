/*
 * Converts calendar days between text, year-month-day and the day count a Date stores. Text is
 * validated by Check, turned into Unix days by chrono and passed to FromUnixDays, which enforces
 * the range and shifts the epoch; output takes the reverse path through UnixDays and Civil.
 * Refused texts leave through ThrowInvalid and match ErrInvalidDate, while range errors from day
 * arithmetic are plain errors without that identity. The SQL and JSON readers add their own shape
 * checks and then rely on the same parsing.
 */
#include "calendar/date.h"

#include <chrono>
#include <ostream>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/time.h"

namespace velmora::calendar {
namespace {

namespace ch = std::chrono;

// 0001-01-01 is day 0 of Date, 1970-01-01 day 0 of the Unix count.
constexpr std::int64_t kUnixEpochDays = 719162;
// Year 0 is a leap year of 366 days, so this day is stored as -719528 + 719162 = -366.
constexpr std::int64_t kMinUnixDays = -719528;  // 0000-01-01
constexpr std::int64_t kMaxUnixDays = 2932896;  // 9999-12-31

// Wrapping the sentinel keeps errors::Is working while the message carries the quoted text and the
// reason.
[[noreturn]] void ThrowInvalid(std::string_view text, std::string_view reason) {
  throw errors::Wrap(std::make_exception_ptr(ErrInvalidDate),
                     fmt::format("calendar: invalid date {}: {}", Quote(text), reason));
}

// A plain ASCII comparison ignores the locale and accepts negative char values, which std::isdigit
// does not.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Expects digits only, which Check ensures beforehand. With at most four of them the value cannot
// overflow.
unsigned Digits(std::string_view s) {
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

ch::year_month_day Civil(std::int64_t unix_days) {
  return ch::year_month_day{ch::sys_days{ch::days{unix_days}}};
}

// The reason a text is not a day, or empty when it is one.
std::string_view Check(std::string_view text, ch::year_month_day& out) {
  // The length is tested first, so the fixed positions read here and below exist.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return "expected YYYY-MM-DD";
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!IsDigit(text[i])) return "expected YYYY-MM-DD";
  }
  const ch::year y{static_cast<int>(Digits(text.substr(0, 4)))};
  const ch::month m{Digits(text.substr(5, 2))};
  const ch::day d{Digits(text.substr(8, 2))};
  // The month comes before the full date because a bad month also makes the date invalid:
  // 2026-13-01 must report the month.
  if (!m.ok()) return "month out of range";
  if (!ch::year_month_day{y, m, d}.ok()) return "day out of range";
  out = ch::year_month_day{y, m, d};
  return {};
}

}  // namespace

Date Date::FromUnixDays(std::int64_t days) {
  // The range is tested before the shift and the narrowing, so the sum always fits in 32 bits.
  if (days < kMinUnixDays || days > kMaxUnixDays) {
    throw errors::Error("calendar: date out of range");
  }
  return Date(static_cast<std::int32_t>(days + kUnixEpochDays));
}

Date Date::Parse(std::string_view text) {
  ch::year_month_day ymd;
  if (auto reason = Check(text, ymd); !reason.empty()) ThrowInvalid(text, reason);
  return FromUnixDays(ch::sys_days{ymd}.time_since_epoch().count());
}

std::optional<Date> Date::TryParse(std::string_view text) {
  ch::year_month_day ymd;
  if (!Check(text, ymd).empty()) return std::nullopt;
  return FromUnixDays(ch::sys_days{ymd}.time_since_epoch().count());
}

Date Date::FromYMD(int y, unsigned m, unsigned d) {
  const ch::year_month_day ymd{ch::year{y}, ch::month{m}, ch::day{d}};
  // The year is tested as the raw int, because chrono::year holds a smaller range and also accepts
  // years above 9999.
  if (y < 0 || y > 9999 || !ymd.ok()) {
    ThrowInvalid(fmt::format("{:04d}-{:02d}-{:02d}", y, m, d),
                 !ch::month{m}.ok() ? "month out of range"
                 : (y < 0 || y > 9999) ? "year out of range"
                                       : "day out of range");
  }
  return FromUnixDays(ch::sys_days{ymd}.time_since_epoch().count());
}

// The assignment happens only once Parse has returned, so a throw keeps the old day.
void Date::Bind(std::string_view text) { *this = Parse(text); }

std::int64_t Date::UnixDays() const { return std::int64_t{days_} - kUnixEpochDays; }

std::string Date::String() const {
  const auto ymd = Civil(UnixDays());
  const int year = static_cast<int>(ymd.year());
  const auto month = static_cast<unsigned>(ymd.month()), day = static_cast<unsigned>(ymd.day());
  // Large answers write thousands of dates: the usual four-digit year without the formatter.
  if (year < 0 || year > 9999) return fmt::format("{:04d}-{:02d}-{:02d}", year, month, day);
  // Filling with dashes leaves the separators at positions 4 and 7; only the eight digits are
  // written afterwards.
  std::string out(10, '-');
  const auto digit = [](unsigned v) { return static_cast<char>('0' + v); };
  const auto y = static_cast<unsigned>(year);
  out[0] = digit(y / 1000);
  out[1] = digit(y / 100 % 10);
  out[2] = digit(y / 10 % 10);
  out[3] = digit(y % 10);
  out[5] = digit(month / 10);
  out[6] = digit(month % 10);
  out[8] = digit(day / 10);
  out[9] = digit(day % 10);
  return out;
}

int Date::Year() const { return static_cast<int>(Civil(UnixDays()).year()); }
unsigned Date::Month() const { return static_cast<unsigned>(Civil(UnixDays()).month()); }
unsigned Date::Day() const { return static_cast<unsigned>(Civil(UnixDays()).day()); }

int Date::ISOWeekday() const {
  return static_cast<int>(ch::weekday{ch::sys_days{ch::days{UnixDays()}}}.iso_encoding());
}

Date Date::AddDays(std::int64_t n) const {
  // No valid move is longer than the whole range, 3652424 days. Refusing larger steps first keeps
  // the addition from overflowing, even for INT64_MIN; FromUnixDays then checks the result.
  if (n > kMaxUnixDays - kMinUnixDays || n < kMinUnixDays - kMaxUnixDays) {
    throw errors::Error("calendar: date out of range");
  }
  return FromUnixDays(UnixDays() + n);
}

std::string DayRange::String() const { return First.String() + " to " + Last.String(); }

std::string DayRange::Italian() const { return "dal " + First.String() + " al " + Last.String(); }

std::vector<Date> Range(Date from, Date to) {
  std::vector<Date> days;
  if (to.Before(from)) return days;
  // Both ends count: 2024-02-27 to 2024-03-02 is 4 days apart and gives 5 entries.
  days.reserve(static_cast<std::size_t>(from.DaysUntil(to) + 1));
  // The end is tested after the push, so the loop never steps past it. With 9999-12-31 as the end,
  // one more AddDays would throw.
  for (Date d = from;; d = d.AddDays(1)) {
    days.push_back(d);
    if (d == to) break;
  }
  return days;
}

std::string ToSQLText(Date d) { return d.String(); }

Date FromSQLText(std::string_view text) {
  // Beyond this line the text has at least 11 characters, so reading text[10] is within bounds.
  if (text.size() <= 10) return Date::Parse(text);
  // A timestamp: the date part, or its UTC day when it carries an offset.
  const auto day = Date::TryParse(text.substr(0, 10));
  if (day && (text[10] == ' ' || text[10] == 'T')) {
    if (auto t = ParseRFC3339(text)) {
      // Floor rounds towards the past, also before 1970: one hour before the epoch is day -1,
      // where truncation would give day 0.
      return Date::FromUnixDays(
          ch::floor<ch::days>(*t).time_since_epoch().count());
    }
    // The added Z only serves to validate the time of day. The written date is returned as it
    // stands.
    if (ParseRFC3339(std::string(text) + "Z")) return *day;
  }
  ThrowInvalid(text, "expected YYYY-MM-DD or a timestamp");
}

errors::Error CannotScan(std::string_view type_name) {
  return errors::Error(fmt::format("calendar: cannot scan {}", type_name));
}

void to_json(nlohmann::json& j, const Date& d) { j = d.String(); }

void from_json(const nlohmann::json& j, Date& d) {
  // Checked first so that a number or null gives a date error that quotes the JSON value, not the
  // library's type error.
  if (!j.is_string()) ThrowInvalid(j.dump(), "expected a JSON string");
  d = Date::Parse(j.get_ref<const std::string&>());
}

std::ostream& operator<<(std::ostream& os, const Date& d) { return os << d.String(); }

}  // namespace velmora::calendar
