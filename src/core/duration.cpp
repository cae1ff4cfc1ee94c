/*
 * Converts between duration text and 64-bit nanosecond counts. Parsing strips the sign, adds up
 * number-and-unit terms in 128-bit integers, and narrows to 64 bits only once the sum is known to
 * fit. Formatting works on the unsigned magnitude, picks units by size and puts the sign back
 * last.
 */
#include "core/duration.h"

#include <cstdint>
#include <limits>

#include "core/int128.h"

namespace velmora {

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  // Accumulate in long double for the fraction, then check the whole against int64.
  Int128 total = 0;
  const Int128 limit = std::numeric_limits<std::int64_t>::max();
  while (!s.empty()) {
    size_t i = 0;
    Int128 whole = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      // Tested after each digit, so a long run of digits stops here before whole could overflow
      // 128 bits.
      if (whole > limit) return std::nullopt;
      ++i;
      any = true;
    }
    Int128 frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Only the first 18 fraction digits count; later ones are consumed but ignored, which
        // keeps frac * mult within 128 bits.
        if (scale < static_cast<Int128>(1000000000000000000LL)) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i;
        any = true;
      }
    }
    if (!any) return std::nullopt;
    size_t u = i;
    while (u < s.size() && !(s[u] == '.' || (s[u] >= '0' && s[u] <= '9'))) ++u;
    std::string_view unit = s.substr(i, u - i);
    Int128 mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000LL;
    else if (unit == "m") mult = 60LL * 1000000000LL;
    else if (unit == "h") mult = 3600LL * 1000000000LL;
    else return std::nullopt;
    // For "1.5s", whole is 1, frac 5 and scale 10: 1000000000 + 5 * 1000000000 / 10 = 1500000000.
    // The division drops anything below a nanosecond.
    Int128 v = whole * mult + frac * mult / scale;
    total += v;
    if (total > limit) return std::nullopt;
    s.remove_prefix(u);
  }
  auto n = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(neg ? -n : n);
}

namespace {

// Writes v / 10^prec with the fraction's trailing zeros dropped.
std::string Fixed(std::uint64_t v, int prec) {
  std::string frac;
  bool printed = false;
  // Digits come off the low end, so zeros are skipped until the first nonzero one: 1500 with prec
  // 3 gives "1.5".
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    printed = printed || digit != 0;
    if (printed) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Adding 1 before negating keeps the lowest int64 value from overflowing; the 1 is given back in
  // unsigned arithmetic.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000) out = std::to_string(u) + "ns";
    else if (u < 1000000) out = Fixed(u, 3) + "\xC2\xB5s";
    else out = Fixed(u, 6) + "ms";
  } else {
    // 5400 seconds leave 0 ns here and 90 minutes, which become 1 hour and 30 minutes: "1h30m0s".
    std::uint64_t secs_ns = u % 60000000000ULL;
    std::uint64_t mins = u / 60000000000ULL;
    out = Fixed(secs_ns, 9) + "s";
    if (mins > 0) {
      std::uint64_t hours = mins / 60;
      mins %= 60;
      out = std::to_string(mins) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace velmora
