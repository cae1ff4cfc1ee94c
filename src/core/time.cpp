/*
 * Turns instants into RFC 3339 text and back. The formatters share one writer that splits the
 * instant into date and time of day and fills a fixed buffer. The parser reads a fixed
 * 19-character date and time, then an optional fraction and a required zone, and checks the sum
 * for overflow before it makes an instant.
 */
#include "core/time.h"


#include <cstdint>

namespace velmora {
namespace {

using namespace std::chrono;

struct Parts {
  year_month_day ymd;
  hh_mm_ss<nanoseconds> hms;
};

// Rounding down to the day keeps the time of day non-negative before 1970: one nanosecond before
// the epoch is 1969-12-31 at 23:59:59.999999999.
Parts Split(Instant t) {
  auto ns = time_point_cast<nanoseconds>(t);
  auto day = floor<days>(ns);
  return {year_month_day(day), hh_mm_ss<nanoseconds>(ns - day)};
}

// Fills exactly n places from the right with leading zeros, so 7 in two places is 07; higher
// digits that do not fit are dropped.
void Put(char* at, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Written digit by digit: every instant of an answer or a log line comes through here.
// frac_digits of the second (truncated), trailing zeros dropped when trim.
std::string Format(Instant t, int frac_digits, bool trim) {
  auto p = Split(t);
  // The longest text is 19 characters, a dot, nine digits and Z, 30 in all.
  char buf[32];
  Put(buf, static_cast<std::uint64_t>(static_cast<int>(p.ymd.year())), 4);
  buf[4] = '-';
  Put(buf + 5, static_cast<unsigned>(p.ymd.month()), 2);
  buf[7] = '-';
  Put(buf + 8, static_cast<unsigned>(p.ymd.day()), 2);
  buf[10] = 'T';
  Put(buf + 11, static_cast<std::uint64_t>(p.hms.hours().count()), 2);
  buf[13] = ':';
  Put(buf + 14, static_cast<std::uint64_t>(p.hms.minutes().count()), 2);
  buf[16] = ':';
  Put(buf + 17, static_cast<std::uint64_t>(p.hms.seconds().count()), 2);
  std::size_t n = 19;
  if (frac_digits > 0) {
    auto frac = static_cast<std::uint64_t>(p.hms.subseconds().count());
    // Each division drops one digit: 123456789 ns at three digits is divided six times and leaves
    // 123.
    for (int i = frac_digits; i < 9; ++i) frac /= 10;
    char digits[9];
    Put(digits, frac, frac_digits);
    int len = frac_digits;
    while (trim && len > 0 && digits[len - 1] == '0') --len;
    // When trimming removed every digit, the dot is left out too.
    if (len > 0) {
      buf[n++] = '.';
      for (int i = 0; i < len; ++i) buf[n++] = digits[i];
    }
  }
  buf[n++] = 'Z';
  return std::string(buf, n);
}

// Leaves out untouched on failure, and checks the bounds before reading.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339(Instant t) { return Format(t, 0, false); }

std::string FormatRFC3339Millis(Instant t) { return Format(t, 3, false); }

std::string FormatRFC3339Micros(Instant t) { return Format(t, 6, false); }

std::string FormatRFC3339Nano(Instant t) { return Format(t, 9, true); }

std::optional<Instant> ParseRFC3339(std::string_view s, bool* out_of_range) {
  // Cleared first, so that it ends up true only for well-formed text whose instant does not fit.
  if (out_of_range != nullptr) *out_of_range = false;
  int y, mo, d, h, mi, se;
  // The length test comes before the single-character tests, which index up to 16 without a check
  // of their own.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // The calendar check refuses days such as February 30; a leap second written as 60 is refused as
  // well.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  size_t pos = 19;
  std::int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The weight of the next digit in nanoseconds: .5 adds 5 * 100000000. Digits past the ninth
    // are consumed but add nothing.
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) {
        frac_ns += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset_min = 0;
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    // Minutes may follow with or without a colon or be absent, so +05:30, +0530 and +05 are all
    // read.
    int oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, oh)) return std::nullopt;
    pos += 3;
    if (pos < s.size() && s[pos] == ':') {
      if (!Digits(s, pos + 1, 2, om)) return std::nullopt;
      pos += 3;
    } else if (pos + 2 <= s.size() && Digits(s, pos, 2, om)) {
      pos += 2;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    // Minutes east of UTC, subtracted below: 10:00 at +02:00 is 08:00 UTC.
    offset_min = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A 64-bit count of nanoseconds spans 1677 to 2262: beyond that the sum would wrap.
  std::int64_t secs = static_cast<std::int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 + h * 3600 +
                      mi * 60 + se - std::int64_t{offset_min} * 60;
  // Before 1970 the fraction is borrowed from the next second, so the earliest instant fits too.
  constexpr std::int64_t kNano = 1000000000;
  // For 1969-12-31T23:59:59.5Z secs is -1: the product is 0, and adding 500000000 - 1000000000
  // gives -500000000.
  std::int64_t ns = 0;
  bool over = secs < 0 ? __builtin_mul_overflow(secs + 1, kNano, &ns) || __builtin_add_overflow(ns, frac_ns - kNano, &ns)
                       : __builtin_mul_overflow(secs, kNano, &ns) || __builtin_add_overflow(ns, frac_ns, &ns);
  if (over) {
    if (out_of_range != nullptr) *out_of_range = true;
    return std::nullopt;
  }
  return time_point_cast<Instant::duration>(sys_time<nanoseconds>(nanoseconds(ns)));
}

// Half a second before the epoch gives -1; a plain cast would round towards zero and give 0.
std::int64_t UnixSeconds(Instant t) { return floor<seconds>(t.time_since_epoch()).count(); }

Instant FromUnixSeconds(std::int64_t s) { return Instant(duration_cast<Instant::duration>(seconds(s))); }

Instant TruncateMicros(Instant t) { return time_point_cast<Instant::duration>(floor<microseconds>(t)); }

}  // namespace velmora
