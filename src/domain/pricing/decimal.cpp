/*
 * Parses, prints and compares decimals held as a 64-bit integer and a power of ten, and converts
 * them to and from JSON. Trimmed gives the shared short form with no trailing fraction zeros, used
 * for parsing, printing and basis points; Cmp works on untrimmed values too. Doubles appear only
 * at the JSON boundary, where the reader checks that nothing was lost.
 */
#include "domain/pricing/decimal.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/int128.h"
#include "core/text.h"

namespace velmora::pricing {

namespace {

[[noreturn]] void Refuse(std::string_view text) {
  throw errors::Wrap(std::make_exception_ptr(ErrInvalidDecimal), ErrInvalidDecimal.Text() + " " + Quote(text));
}

// |v| < 2^63 and k <= 19: the product fits.
UInt128 ScaleUp(std::int64_t v, unsigned k) {
  // Widening before the negation matters for INT64_MIN, whose magnitude does not fit in 64 bits.
  UInt128 m = v < 0 ? UInt128(-(Int128(v))) : UInt128(v);
  for (unsigned i = 0; i < k; ++i) m *= 10;
  return m;
}

Decimal Trimmed(Decimal d) {
  while (d.Scale > 0 && d.Units % 10 == 0) {
    d.Units /= 10;
    --d.Scale;
  }
  return d;
}

}  // namespace

std::pair<std::int64_t, std::int64_t> Decimal::Rat() const {
  std::int64_t den = 1;
  // The guard is tested before each multiplication, so den stops at 10^18, the largest power of
  // ten that fits.
  for (unsigned i = 0; i < Scale && den <= INT64_MAX / 10; ++i) den *= 10;
  return {Units, den};
}

int Decimal::Cmp(const Decimal& other) const {
  int sa = Sign(), sb = other.Sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  // Same sign: compare magnitudes of Units*10^(other.Scale) and other.Units*10^Scale.
  const Decimal& lo = Scale <= other.Scale ? *this : other;  // the one to scale up
  const Decimal& hi = Scale <= other.Scale ? other : *this;
  // Only the side with fewer decimals is scaled. For 1 against 1.000000001, diff is 9 and the
  // magnitudes compared are 1000000000 and 1000000001.
  unsigned diff = unsigned(hi.Scale) - unsigned(lo.Scale);
  int mag;  // magnitude of lo scaled vs hi
  if (diff > 19) {
    mag = 1;  // a non-zero value times 10^20 exceeds every 64-bit magnitude
  } else {
    UInt128 a = ScaleUp(lo.Units, diff), b = ScaleUp(hi.Units, 0);
    mag = a < b ? -1 : (a > b ? 1 : 0);
  }
  // mag describes lo against hi, so it is turned round when this is hi. With equal scales lo is
  // this. For negatives the larger magnitude is the smaller value, hence the second flip.
  int cmp = (&lo == this) ? mag : -mag;
  return sa < 0 ? -cmp : cmp;
}

std::pair<std::int64_t, bool> Decimal::BasisPoints() const {
  // Trimming first accepts 2.500 as 250, while 1.005 keeps three decimals and is refused.
  Decimal d = Trimmed(*this);
  if (d.Scale > 2) return {0, false};
  std::int64_t v = d.Units;
  for (unsigned i = d.Scale; i < 2; ++i) {
    // The range is checked before multiplying, because signed overflow would be undefined.
    if (v > INT64_MAX / 10 || v < INT64_MIN / 10) return {0, false};
    v *= 10;
  }
  return {v, true};
}

std::string Decimal::String() const {
  Decimal d = Trimmed(*this);
  if (d.Scale == 0) return std::to_string(d.Units);
  UInt128 mag = ScaleUp(d.Units, 0);
  std::string digits;
  do {
    digits.insert(digits.begin(), char('0' + int(mag % 10)));
    mag /= 10;
  } while (mag > 0);
  // Padding leaves at least one digit before the point: for -5 with scale 2, "5" becomes "005",
  // then "0.05", and the sign goes on last.
  if (digits.size() < std::size_t(d.Scale) + 1) digits.insert(0, std::size_t(d.Scale) + 1 - digits.size(), '0');
  digits.insert(digits.size() - d.Scale, ".");
  return d.Units < 0 ? "-" + digits : digits;
}

Decimal ParseDecimal(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (s.starts_with('-')) {
    neg = true;
    s.remove_prefix(1);
  }
  auto dot = s.find('.');
  std::string_view ip = s.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  // "1." and "1" both have an empty fraction; the test on dot tells them apart.
  if (ip.empty() || (dot != std::string_view::npos && fp.empty()) || fp.size() > 9) Refuse(text);
  auto digits = [](std::string_view p) {
    for (char c : p) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  // A second point, a plus sign, an exponent or a space fails here, since both parts may hold only
  // digits.
  if (!digits(ip) || !digits(fp)) Refuse(text);
  std::string joined = std::string(ip) + std::string(fp);
  // The sign is joined before conversion so that the most negative 64-bit value can still be read.
  if (neg) joined.insert(0, "-");
  std::int64_t units = 0;
  auto [end, ec] = std::from_chars(joined.data(), joined.data() + joined.size(), units);
  // Both parts are known to be digits by now, so a failure here can only mean the number is too
  // large.
  if (ec != std::errc() || end != joined.data() + joined.size()) {
    throw errors::Wrap(std::make_exception_ptr(ErrInvalidDecimal),
                       ErrInvalidDecimal.Text() + " " + Quote(text) + ": value out of range");
  }
  return Trimmed(Decimal{units, static_cast<std::uint8_t>(fp.size())});
}

void to_json(nlohmann::json& j, const Decimal& d) {
  Decimal t = Trimmed(d);
  if (t.Scale == 0) {
    j = t.Units;
    return;
  }
  // Up to 15 significant digits a double prints back as exactly this text.
  std::string s = t.String();
  // Sixteen characters are at most fifteen digits and the point. Longer text is written as a
  // string, which from_json also accepts.
  if (s.size() <= 16) {
    j = std::strtod(s.c_str(), nullptr);
  } else {
    j = s;
  }
}

void from_json(const nlohmann::json& j, Decimal& d) {
  if (j.is_string()) {
    d = ParseDecimal(j.get<std::string>());
    return;
  }
  if (j.is_number_integer()) {
    // Going through text makes values above INT64_MAX fail as out of range instead of wrapping to
    // a negative number.
    d = j.is_number_unsigned() ? ParseDecimal(std::to_string(j.get<std::uint64_t>()))
                               : Decimal{j.get<std::int64_t>(), 0};
    return;
  }
  if (j.is_number_float()) {
    double v = j.get<double>();
    if (!std::isfinite(v)) Refuse(j.dump());
    std::string s = fmt::format("{:.9f}", v);
    auto out = ParseDecimal(s);
    // More than nine decimals do not survive the fixed form.
    if (std::strtod(out.String().c_str(), nullptr) != v) Refuse(j.dump());
    d = out;
    return;
  }
  Refuse(j.dump());
}

}  // namespace velmora::pricing
