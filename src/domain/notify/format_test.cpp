/*
 * Compares the formatting and colour functions with fixed results, from table rows or single
 * values, without a database or service. Expected strings are exact down to the no-break spaces,
 * so a change in a separator or in a catalogue's month name shows up here. The colour tests go
 * from parsing through contrast to the finished branding, which builds on both.
 */
#include <gtest/gtest.h>

#include "domain/notify/texts.h"

namespace velmora::notify {
namespace {

TEST(FormatMoney, Table) {
  struct c {
    money::Cents amount;
    std::string_view currency, lang, want;
  };
  // Besides the languages, the rows cover the edges: 5 cents need a padded zero, 99999 has three
  // whole digits and no separator, an empty currency means euro, and the smallest amount has no
  // positive counterpart in its own type.
  const c cases[] = {
      {123456, "EUR", "it", "1.234,56\u00A0€"},
      {123456, "EUR", "de", "1.234,56\u00A0€"},
      {123456, "EUR", "en", "€1,234.56"},
      {123456, "EUR", "fr", "1\u202F234,56\u00A0€"},
      {5, "EUR", "it", "0,05\u00A0€"},
      {-500, "EUR", "it", "-5,00\u00A0€"},
      {-500, "EUR", "en", "-€5.00"},
      {100000000, "EUR", "it", "1.000.000,00\u00A0€"},
      {99999, "EUR", "it", "999,99\u00A0€"},
      {0, "", "it", "0,00\u00A0€"},
      {1200, "chf", "it", "12,00\u00A0CHF"},
      {1200, "chf", "en", "CHF12.00"},
      {1200, "gbp", "en", "£12.00"},
      {1200, "USD", "fr", "12,00\u00A0$"},
      {1200, "sek", "de", "12,00\u00A0SEK"},
      {std::numeric_limits<money::Cents>::min(), "EUR", "en", "-€92,233,720,368,547,758.08"},
  };
  for (const auto& x : cases) EXPECT_EQ(formatMoney(x.amount, x.currency, x.lang), x.want) << x.amount << x.lang;
  EXPECT_EQ(twoDigits(7), "07");
  EXPECT_EQ(twoDigits(42), "42");
}

TEST(FormatDate, EveryLanguage) {
  const auto first = calendar::Date::FromYMD(2026, 8, 3), last = calendar::Date::FromYMD(2026, 8, 8);
  const std::pair<std::string_view, std::string_view> dates[] = {
      {"it", "lunedì 3 agosto 2026"},
      {"en", "Monday, 3 August 2026"},
      {"de", "Montag, 3. August 2026"},
      {"fr", "lundi 3 août 2026"},
  };
  // catalogFor returns a tuple whose second element is the catalogue.
  for (auto [lang, want] : dates) EXPECT_EQ(formatDate(std::get<1>(catalogFor(lang)), first), want);
  // A period of one day is written as that date alone, without "dal" and "al".
  EXPECT_EQ(formatPeriod(std::get<1>(catalogFor("it")), first, first), "lunedì 3 agosto 2026");
  const std::pair<std::string_view, std::string_view> periods[] = {
      {"it", "dal lunedì 3 agosto 2026 al sabato 8 agosto 2026"},
      {"en", "from Monday, 3 August 2026 to Saturday, 8 August 2026"},
      {"de", "vom Montag, 3. August 2026 bis Samstag, 8. August 2026"},
      {"fr", "du lundi 3 août 2026 au samedi 8 août 2026"},
  };
  for (auto [lang, want] : periods) EXPECT_EQ(formatPeriod(std::get<1>(catalogFor(lang)), first, last), want);
  // Sunday and January sit at opposite ends of the weekday and month numbering, so an index off by
  // one would show.
  EXPECT_EQ(formatDate(std::get<1>(catalogFor("en")), calendar::Date::FromYMD(2027, 1, 31)), "Sunday, 31 January 2027");
}

TEST(Colours, NormalizeHex) {
  // "#-12345" has the right length, and stoul would accept its minus sign; only the check of each
  // digit refuses it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"#abc", "#AABBCC"}, {" #0b2542 ", "#0B2542"}, {"0B2542", ""}, {"#12345G", ""}, {"red", ""}, {"", ""},
      {"#1234567", ""},    {"#-12345", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalizeHex(in), want) << in;
  EXPECT_EQ(parseRGB("#0B2542"), std::make_tuple(0x0B, 0x25, 0x42));
  EXPECT_NEAR(ContrastRatio("#FFFFFF", "#000000"), 21.0, 1e-9);
  EXPECT_NEAR(RelativeLuminance("#FFFFFF"), 1.0, 1e-9);
}

TEST(Colours, Branding) {
  store::Establishment est;
  est.Name = "Lido Aurora";
  // Neither theme value is usable: the colour gives way to the default, and a logo that is not
  // https is left out.
  est.Theme.PrimaryColor = "nonsense";
  est.Theme.LogoURL = "http://example.com/logo.png";
  auto b = BrandingFor(est);
  EXPECT_EQ(b.Name, "Lido Aurora");
  EXPECT_EQ(b.Primary, "#0B2542");
  EXPECT_EQ(b.OnPrimary, "#FFFFFF");
  EXPECT_EQ(b.Link, "#0B2542");
  EXPECT_EQ(b.LogoURL, "");

  est.Theme.PrimaryColor = "#fff3b0";
  est.Theme.LogoURL = "https://example.com/logo.png";
  b = BrandingFor(est);
  EXPECT_EQ(b.Primary, "#FFF3B0");
  EXPECT_EQ(b.OnPrimary, "#111111");
  // Seven steps of 10 %: 255, 243 and 176 times 0.9^7, truncated.
  EXPECT_EQ(b.Link, "#797454");
  EXPECT_GE(ContrastRatio(b.Link, "#FFFFFF"), 4.5);
  EXPECT_EQ(b.LogoURL, "https://example.com/logo.png");

  // #777777 narrowly misses 4.5 against white, at about 4.48, so a single step to #6B6B6B is
  // enough.
  for (std::string_view colour : {"#FFFFFF", "#00FF00", "#FFFF00", "#777777"}) {
    EXPECT_GE(ContrastRatio(ReadableOnWhite(colour), "#FFFFFF"), 4.5) << colour;
    EXPECT_GE(ContrastRatio(TextColorOn(colour), colour), ContrastRatio(colour, "#FFFFFF")) << colour;
  }
  // A colour that is already dark enough is only normalised, not darkened.
  EXPECT_EQ(ReadableOnWhite("#0b2542"), "#0B2542");
  EXPECT_EQ(TextColorOn("#000000"), "#FFFFFF");
}

}  // namespace
}  // namespace velmora::notify
