/*
 * Converts month-days to and from MM-DD text, places them in a given year and computes Easter.
 * Check holds the parsing rules for both Parse, which throws with its reason, and TryParse, which
 * drops it. JSON uses the same text form, so from_json applies the same rules through Parse.
 */
#include "calendar/month_day.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace velmora::calendar {
namespace {

namespace ch = std::chrono;

[[noreturn]] void ThrowInvalid(std::string_view text, std::string_view reason) {
  throw errors::Wrap(std::make_exception_ptr(ErrInvalidMonthDay),
                     fmt::format("calendar: invalid month-day {}: {}", Quote(text), reason));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The reason a text is not a month-day, or empty when it is one.
std::string_view Check(std::string_view text, MonthDay& out) {
  // The length is tested first, so the indexing after it stays in range; 1-2 is refused here.
  if (text.size() != 5 || text[2] != '-' || !IsDigit(text[0]) || !IsDigit(text[1]) ||
      !IsDigit(text[3]) || !IsDigit(text[4])) {
    return "expected MM-DD";
  }
  const MonthDay md{static_cast<unsigned>((text[0] - '0') * 10 + (text[1] - '0')),
                    static_cast<unsigned>((text[3] - '0') * 10 + (text[4] - '0'))};
  if (md.Month < 1 || md.Month > 12) return "month out of range";
  // Checked against a leap year, so that 29 February passes.
  if (!ch::year_month_day{ch::year{2000}, ch::month{md.Month}, ch::day{md.Day}}.ok()) {
    return "day out of range";
  }
  out = md;
  return {};
}

}  // namespace

MonthDay MonthDay::Parse(std::string_view text) {
  MonthDay md;
  if (auto reason = Check(text, md); !reason.empty()) ThrowInvalid(text, reason);
  return md;
}

std::optional<MonthDay> MonthDay::TryParse(std::string_view text) {
  MonthDay md;
  if (!Check(text, md).empty()) return std::nullopt;
  return md;
}

std::string MonthDay::String() const { return fmt::format("{:02d}-{:02d}", Month, Day); }

Date MonthDay::In(int year) const {
  if (Month < 1 || Month > 12 || Day < 1) ThrowInvalid(String(), "not a day of the year");
  // The month's length in that year caps the day: a MonthDay built directly as 04-31 gives 30
  // April.
  const auto last = static_cast<unsigned>(
      (ch::year{year} / ch::month{Month} / ch::last).day());
  return Date::FromYMD(year, Month, std::min(Day, last));
}

MonthDay MonthDayOf(Date d) { return {d.Month(), d.Day()}; }

void to_json(nlohmann::json& j, const MonthDay& md) { j = md.String(); }

void from_json(const nlohmann::json& j, MonthDay& md) {
  if (!j.is_string()) ThrowInvalid(j.dump(), "expected a JSON string");
  md = MonthDay::Parse(j.get_ref<const std::string&>());
}

// The anonymous Gregorian algorithm (Meeus, Jones, Butcher).
Date Easter(int year) {
  // The last sum packs month and day. For 2026, a = 12, h = 12, l = 2 and m = 0 give 128, so the
  // month is 128 / 31 = 4 and the day 128 % 31 + 1 = 5: 5 April.
  const int a = year % 19, b = year / 100, c = year % 100;
  const int d = b / 4, e = b % 4;
  const int f = (b + 8) / 25, g = (b - f + 1) / 3;
  const int h = (19 * a + b - d - g + 15) % 30;
  const int i = c / 4, k = c % 4;
  const int l = (32 + 2 * e + 2 * i - h - k) % 7;
  const int m = (a + 11 * h + 22 * l) / 451;
  const int month = (h + l - 7 * m + 114) / 31;
  const int day = (h + l - 7 * m + 114) % 31 + 1;
  return Date::FromYMD(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

}  // namespace velmora::calendar
