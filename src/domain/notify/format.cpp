// Money, dates and brand colours.
#include <cmath>

#include <fmt/format.h>

#include "core/text.h"
#include "domain/notify/texts.h"

namespace velmora::notify {

// Expects n from 0 up: a negative number would get its zero in front of the minus sign.
std::string twoDigits(int n) { return n > 9 ? std::to_string(n) : "0" + std::to_string(n); }

// An empty code counts as euro. A code without a symbol here is returned trimmed and in capitals,
// so "chf" gives "CHF".
std::string currencySymbol(std::string_view code) {
  const std::string up = ToUpperASCII(TrimSpace(code));
  if (up.empty() || up == "EUR") return "€";
  if (up == "GBP") return "£";
  if (up == "USD") return "$";
  return up;
}

// Builds the digits by hand from whole units and cents, then places sign and symbol by language:
// -123456 in EUR is "-€1,234.56" in English and "-1.234,56 €" in Italian.
std::string formatMoney(money::Cents amount, std::string_view currency, std::string_view lang) {
  const bool negative = amount < 0;
  // Unsigned, so the most negative amount has an absolute value too.
  const std::uint64_t abs = negative ? 0 - static_cast<std::uint64_t>(amount) : static_cast<std::uint64_t>(amount);
  // Italian and German share these defaults, and so does any language not named below. French
  // changes only the thousands separator, to a narrow no-break space.
  std::string_view thousands = ".", decimal = ",";
  if (lang == "en")
    thousands = ",", decimal = ".";
  else if (lang == "fr")
    thousands = "\u202F";
  const std::string whole = std::to_string(abs / 100);
  std::string number;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A separator goes before a digit when the digits left are a multiple of three: in "1234" that
    // is at i = 1. Testing i > 0 keeps "999" from starting with one.
    if (i > 0 && (whole.size() - i) % 3 == 0) number += thousands;
    number += whole[i];
  }
  number += decimal;
  number += twoDigits(static_cast<int>(abs % 100));
  const std::string symbol = currencySymbol(currency);
  const std::string sign = negative ? "-" : "";
  if (lang == "en") return sign + symbol + number;
  return sign + number + "\u00A0" + symbol;
}

std::string formatDate(const catalog& c, calendar::Date day) {
  const std::string weekday = c.weekday(day.ISOWeekday());
  const std::string month = c.month(static_cast<int>(day.Month()));
  if (c.Lang() == "de") return fmt::format("{}, {}. {} {}", weekday, day.Day(), month, day.Year());
  if (c.Lang() == "en") return fmt::format("{}, {} {} {}", weekday, day.Day(), month, day.Year());
  return fmt::format("{} {} {} {}", weekday, day.Day(), month, day.Year());
}

std::string formatPeriod(const catalog& c, calendar::Date first, calendar::Date last) {
  if (first == last) return formatDate(c, first);
  return c.t("period_range", {{"from", formatDate(c, first)}, {"to", formatDate(c, last)}});
}

// Gives "#RRGGBB" in capitals, or an empty string for anything else; "#abc" becomes "#AABBCC".
// Callers take the empty result as invalid.
std::string normalizeHex(std::string_view text) {
  std::string s(TrimSpace(text));
  if (s.size() == 4 && s[0] == '#') s = {'#', s[1], s[1], s[2], s[2], s[3], s[3]};
  if (s.size() != 7 || s[0] != '#') return {};
  for (std::size_t i = 1; i < 7; ++i) {
    // The cast matters because isxdigit is undefined for negative char values other than EOF.
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return {};
    s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
  }
  return s;
}

// An invalid colour reads as black. The digits were checked before, so stoul cannot throw.
std::tuple<int, int, int> parseRGB(std::string_view colour) {
  const std::string hex = normalizeHex(colour);
  if (hex.empty()) return {0, 0, 0};
  const unsigned long v = std::stoul(hex.substr(1), nullptr, 16);
  return {static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)};
}

namespace {
// Undoes the sRGB curve, since luminance must be summed from linear light.
double channel(double value) {
  const double c = value / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double luminance(double r, double g, double b) {
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}
// Runs from 1 for equal luminances to 1.05 / 0.05 = 21 for black on white.
double contrast(double la, double lb) { return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05); }
constexpr double kWhiteLuminance = 1.0;
}  // namespace

double RelativeLuminance(std::string_view colour) {
  auto [r, g, b] = parseRGB(colour);
  return luminance(r, g, b);
}

double ContrastRatio(std::string_view a, std::string_view b) {
  return contrast(RelativeLuminance(a), RelativeLuminance(b));
}

std::string TextColorOn(std::string_view colour) {
  return ContrastRatio(colour, "#FFFFFF") >= ContrastRatio(colour, "#111111") ? "#FFFFFF" : "#111111";
}

// Darkens by 10 % a step until white contrasts at 4.5 or more. The doubles keep the fractions, but
// the truncated values are tested, since those are returned. White itself needs eight steps and
// ends at #6D6D6D.
std::string ReadableOnWhite(std::string_view colour) {
  auto [r0, g0, b0] = parseRGB(colour);
  double r = r0, g = g0, b = b0;
  for (int i = 0; i < 40; ++i) {
    const int ri = static_cast<int>(r), gi = static_cast<int>(g), bi = static_cast<int>(b);
    if (contrast(luminance(ri, gi, bi), kWhiteLuminance) >= 4.5) return fmt::format("#{:02X}{:02X}{:02X}", ri, gi, bi);
    r *= 0.9, g *= 0.9, b *= 0.9;
  }
  return "#111111";
}

Branding BrandingFor(const store::Establishment& est) {
  Branding b;
  b.Name = est.Name;
  b.Primary = normalizeHex(est.Theme.PrimaryColor);
  // The fallback must come before the two derived colours, which would otherwise be worked out
  // from black.
  if (b.Primary.empty()) b.Primary = kDefaultPrimary;
  b.OnPrimary = TextColorOn(b.Primary);
  b.Link = ReadableOnWhite(b.Primary);
  if (est.Theme.LogoURL.starts_with("https://")) b.LogoURL = est.Theme.LogoURL;
  return b;
}

}  // namespace velmora::notify
