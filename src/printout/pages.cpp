/*
 * Builds complete printable HTML pages for a cash register session, a booking, a lifeguard's day,
 * an agreements register and a partner's account, and writes them to a stream. A renderer first
 * reduces the locale to a supported language, then joins the body from fragments, fills a Frame
 * and hands it to Document, which adds the head and the shared style. Document inserts the body
 * and the styles as they are, so stored and translated text must be escaped while the fragments
 * are built. The finished page goes out in a single write at the end, so an exception during
 * building leaves the stream untouched. The state kept between calls is constant: the encoded logo
 * and the UTC zone, both created on first use.
 */
#include "printout/pages.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "core/html_escape.h"
#include "core/text.h"
#include "crypto/base64.h"
#include "printout/pages_internal.h"

namespace velmora::printout::pages {

using internal::Catalog;
using internal::T;

// ---- Formatting -----------------------------------------------------------------------------

std::string NormalizeLocale(std::string_view tag) {
  // Lower-cases, trims, then keeps what stands before the first hyphen or underscore: " de_AT "
  // becomes "de_at" and then "de". Lower-casing must come before the comparison at the end, which
  // is exact.
  std::string s;
  for (char c : tag) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  // A blank tag has no first non-space character, so b is npos and must not reach substr, which
  // would throw. It becomes an empty string and ends as "it".
  s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  s = s.substr(0, s.find('-'));
  s = s.substr(0, s.find('_'));
  // Anything unknown or empty falls back to Italian, so the rest of the code can rely on one of
  // four values and compare them directly.
  return s == "en" || s == "de" || s == "fr" ? s : "it";
}

// Takes cents and a locale already passed through NormalizeLocale. Example: -123456 in EUR for
// "it" has the magnitude 123456, the whole part "1234" grouped to "1.234", then ",56", and comes
// out as a minus sign, "1.234,56", a no-break space and the euro sign.
std::string FormatMoney(money::Cents amount, std::string_view currency, std::string_view locale) {
  const bool neg = amount < 0;
  // The magnitude without overflow for the most negative amount.
  const auto mag = neg ? static_cast<std::uint64_t>(-(amount + 1)) + 1 : static_cast<std::uint64_t>(amount);
  // Italian and German use these defaults. French replaces the group mark alone, with a narrow
  // no-break space, and keeps the decimal comma.
  std::string_view group = ".", point = ",";
  if (locale == "en") {
    group = ",";
    point = ".";
  } else if (locale == "fr") {
    group = "\u202F";
  }
  auto digits = std::to_string(mag / 100);
  std::string number;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A group mark goes in when the digits still to come, this one included, are a multiple of
    // three. In "1234567" that is at i = 1 (six left) and i = 4 (three left). The test i > 0 stops
    // "123" from starting with a mark.
    if (i > 0 && (digits.size() - i) % 3 == 0) number += group;
    number += digits[i];
  }
  // Two digits are forced, so 5 cents print as "05" and not as "5".
  number += fmt::format("{}{:02}", point, mag % 100);
  const std::string code = ToUpperASCII(currency);
  // An empty currency counts as euro. A code without a symbol here is printed itself, in capitals,
  // such as "CHF".
  std::string symbol = code.empty() || code == "EUR" ? "€" : code == "GBP" ? "£" : code == "USD" ? "$" : code;
  const std::string minus = neg ? "\u2212" : "";
  // English puts the minus before the symbol and the symbol directly before the number. The other
  // languages put the symbol last, after a no-break space that keeps both on one line in a narrow
  // column.
  if (locale == "en") return minus + symbol + number;
  return minus + number + "\u00A0" + symbol;
}

// The day comes first in every language, English included: 5 March 2024 is "05.03.2024" in German
// and "05/03/2024" otherwise. A zero date gives an empty string, which callers print as an empty
// place.
std::string FormatDate(calendar::Date d, std::string_view locale) {
  if (d.IsZero()) return {};
  const char* sep = locale == "de" ? "." : "/";
  return fmt::format("{:02}{}{:02}{}{:04}", d.Day(), sep, d.Month(), sep, d.Year());
}

namespace {

// The local day and the minutes since local midnight, from the wall clock.
std::pair<calendar::Date, int> localTime(Instant t, const calendar::Zone& zone) {
  auto local = zone.ToLocal(t);
  // Rounding goes down to the start of the day, not towards zero, so the minutes stay between 0
  // and 1439 even for times before 1970.
  auto midnight = std::chrono::floor<std::chrono::days>(local);
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(local - midnight).count();
  return {calendar::In(t, zone), static_cast<int>(minutes)};
}

// Expects minutes that are not negative: 75 gives "01:15". The remainder by 24 turns 1440 into
// "00:00".
std::string hhmm(int minutes) { return fmt::format("{:02}:{:02}", (minutes / 60) % 24, minutes % 60); }

}  // namespace

// Day and time come from the same instant in the same zone, so they agree around midnight, when
// the UTC date may be another one.
std::string FormatDateTime(Instant t, const calendar::Zone& zone, std::string_view locale) {
  auto [day, minutes] = localTime(t, zone);
  return FormatDate(day, locale) + " " + hhmm(minutes);
}

// The rate is in hundredths of a percent: 2200 gives "22%" and 550 gives "5.5%" in English or
// "5,5%" elsewhere.
std::string FormatRate(std::int64_t bp, std::string_view locale) {
  std::string out = std::to_string(bp / 100);
  if (auto frac = bp % 100; frac != 0) {
    // Padding to two digits comes before the zeros at the end are cut: 1005 has the remainder 5,
    // which must read "05" to give 10.05. Since the remainder is not zero here, at least one digit
    // survives the cutting.
    auto f = fmt::format("{:02}", frac < 0 ? -frac : frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += (locale == "en" ? "." : ",") + f;
  }
  return out + "%";
}

// Puts the payment methods in a fixed order, with unknown ones last by name: voucher, card, cash,
// app becomes cash, card, app, voucher. It compares the stored keys, not the translated labels, so
// the order is the same in each language.
void SortMethods(std::vector<ZMethodRow>& rows) {
  auto rank = [](std::string_view m) {
    static constexpr std::array<std::string_view, 6> order = {"cash", "card", "bank_transfer", "wallet", "credit",
                                                              "other"};
    // For a method that is not in the list, find returns the end, and the rank is 6, one past
    // "other".
    auto it = std::find(order.begin(), order.end(), m);
    return static_cast<int>(it - order.begin());
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const ZMethodRow& a, const ZMethodRow& b) {
    int ra = rank(a.Method), rb = rank(b.Method);
    if (ra != rb) return ra < rb;
    // The 6 is the size of the order array and must change with it. Rows with the same known
    // method compare as equal and keep their order, thanks to the stable sort.
    return ra == 6 && a.Method < b.Method;
  });
}

// Expects plain text and must run once per text, since a second pass would escape the references
// of the first. The result is also placed inside quoted attributes, such as the page language and
// the alt text, so quotes must be covered as well as angle brackets.
std::string Escape(std::string_view text) {
  // HTML has no form for a control character, not even as a reference: a text stored before
  // control characters were refused loses them here (tab and line breaks stay).
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) continue;
    // In UTF-8 the characters U+0080 to U+009F are the byte C2 followed by 80 to 9F. Both bytes
    // must go together, or a stray second byte would remain. C2 A0, the no-break space, lies
    // outside the range and is kept.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      ++i;  // a C1 control
      continue;
    }
    kept.push_back(text[i]);
  }
  return EscapeHTML(kept);
}

// ---- The frame ------------------------------------------------------------------------------

namespace internal {

namespace {

// The word is held to its length: the font the browser finds for it (often wider than Arial) would
// otherwise run past the box and lose its last letter.
constexpr std::string_view kLogoSVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 750 238" width="750" height="238">)"
    R"(<rect x="8" y="8" width="222" height="222" rx="44" fill="#0B2542"/>)"
    R"(<path d="M40 150c30-22 60-22 90 0s60 22 90 0v40H40z" fill="#ffffff"/>)"
    R"(<circle cx="150" cy="82" r="30" fill="#ffffff"/>)"
    R"(<text x="262" y="160" textLength="476" lengthAdjust="spacingAndGlyphs" font-family="Arial, sans-serif" )"
    R"(font-size="120" font-weight="700" fill="#0B2542">Velmora</text></svg>)";

// Shared by all pages and placed before a page's own style, which can therefore override it with
// selectors of equal weight. The column rule for narrow screens needs its !important for the same
// reason: the pages set their grid columns later. The colour variables are used by the page styles
// too, so renaming one affects them.
constexpr std::string_view kBaseStyle = R"(
:root{--ink:#0f172a;--muted:#475569;--rule:#cbd5e1;--navy:#0b2542;--neg:#b91c1c;--pos:#15803d;--warn:#b45309}
*{box-sizing:border-box}
html{background:#f8fafc;-webkit-print-color-adjust:exact;print-color-adjust:exact}
body{margin:0;color:var(--ink);font-family:system-ui,-apple-system,"Segoe UI",Roboto,Arial,sans-serif;font-size:13px;line-height:1.45}
.sheet{background:#fff;margin:0 auto;max-width:210mm;padding:24px 16px}
.hint{color:var(--muted);font-size:12px;margin:0 0 12px}
header.doc{display:flex;justify-content:space-between;align-items:flex-start;gap:16px;border-bottom:2px solid var(--navy);padding-bottom:8px;margin-bottom:12px}
header.doc .logo{height:34px;width:auto}
header.doc h1{font-size:18px;margin:0 0 2px}
header.doc p{margin:0}
h2{font-size:15px;margin:12px 0 6px}
section{break-inside:avoid;page-break-inside:avoid;margin:12px 0}
table{width:100%;border-collapse:collapse;font-variant-numeric:tabular-nums}
th,td{padding:4px 6px;border-bottom:1px solid var(--rule);text-align:left;vertical-align:top}
thead th{font-size:11px;font-weight:600;color:var(--muted)}
.num{text-align:right;white-space:nowrap}
tfoot td,tfoot th,tr.total td,tr.total th{font-weight:700;border-top:2px solid var(--ink)}
.neg{color:var(--neg)}.pos{color:var(--pos)}
.muted{color:var(--muted)}.small{font-size:11px}
.grid{display:grid;gap:4px 16px}
.grid dt{color:var(--muted);font-size:11px}.grid dd{margin:0}
.pair{display:flex;flex-direction:column}
footer.doc{margin-top:16px;color:var(--muted);font-size:11px;display:flex;justify-content:space-between;gap:12px}
.signatures{display:flex;gap:48px;margin-top:40px}
.signatures div{flex:1;border-top:1px solid var(--ink);padding-top:4px;font-size:11px;color:var(--muted)}
@media print{html,body{background:#fff}.sheet{padding:0;max-width:none}.hint{display:none}}
@media (max-width:640px){.grid{grid-template-columns:1fr!important}header.doc{flex-direction:column-reverse}}
)";

}  // namespace

const std::string& LogoURL() {
  // Encoded once, on the first call, and kept until the program ends, so the returned reference
  // stays valid. A data URL puts the image inside the page, which can then be saved or printed
  // without fetching another file.
  static const std::string url = "data:image/svg+xml;base64," + crypto::EncodeBase64(kLogoSVG);
  return url;
}

// Lang, Title and BodyClass are escaped here, so callers pass them as plain text. PageRule, Style
// and Body go in unchanged and must already be valid CSS or HTML.
std::string Document(const Frame& f) {
  std::string out;
  // The 6000 is room for the head and the styles. It just saves reallocations, as the string grows
  // when a page needs more.
  out.reserve(f.Body.size() + 6000);
  out += "<!DOCTYPE html>\n<html lang=\"" + Escape(f.Lang) + "\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<meta name=\"robots\" content=\"noindex\">\n";
  out += "<title>" + Escape(f.Title) + "</title>\n<style>\n";
  // The order matters to the cascade: the paper rule, then the shared style, then the page's own
  // style, whose rules win at equal weight.
  out += f.PageRule;
  out += kBaseStyle;
  out += f.Style;
  out += "</style>\n</head>\n<body class=\"" + Escape(f.BodyClass) + "\">\n<div class=\"sheet\">\n";
  out += f.Body;
  out += "</div>\n</body>\n</html>\n";
  return out;
}

}  // namespace internal

namespace {

using internal::Document;
using internal::Frame;
using internal::LogoURL;

// Paper size and margins stand apart from the shared style because they differ between pages. A
// renderer puts one of these rules into the frame.
constexpr std::string_view kA4 = "@page { size: A4; margin: 14mm 14mm 16mm; }\n";
// Browsers that cannot size a page by its content drop "auto" and keep the fixed length before it.
constexpr std::string_view kReceipt =
    "@page { size: 80mm 297mm; margin: 3mm; }\n@page { size: 80mm auto; margin: 3mm; }\n";
constexpr std::string_view kLandscape = "@page { size: A4 landscape; margin: 12mm; }\n";

// The selectors all start with body.receipt, so this style can be sent with an A4 page too and
// does nothing there. On a receipt it hides the cells marked "wide", which must therefore be
// marked in the heading, the rows and the footer alike.
constexpr std::string_view kReceiptStyle = R"(
body.receipt{font-size:11px}
body.receipt .sheet{max-width:80mm;padding:12px 8px}
body.receipt header.doc{flex-direction:column-reverse;align-items:center;text-align:center}
body.receipt header.doc .logo{height:22px}
body.receipt .grid{grid-template-columns:repeat(2,1fr)!important}
body.receipt th,body.receipt td{padding:2px}
body.receipt .wide{display:none}
)";

// Zero gets no class, so a balanced amount keeps the normal ink colour.
std::string tone(money::Cents c) { return c < 0 ? "neg" : c > 0 ? "pos" : ""; }

std::string E(std::string_view s) { return Escape(s); }

// The sizes that callers pass follow the drawing's 750 by 238: a height of 34 gives a width of
// about 107. They reserve the space, while the style sheet sets the height that is shown.
std::string logo(int w, int h) {
  return fmt::format("<img class=\"logo\" src=\"{}\" alt=\"Velmora\" width=\"{}\" height=\"{}\">", LogoURL(), w, h);
}

// Escapes both texts, so callers hand over plain text, never markup. The result belongs inside a
// dl element.
std::string pair(std::string_view label, std::string_view value) {
  return "<div class=\"pair\"><dt>" + E(label) + "</dt><dd>" + E(value) + "</dd></div>";
}

// The value is escaped, since it may contain a currency code taken from the data. The class is
// not, so it must be a fixed word: callers pass "wide" or the result of tone.
std::string numCell(std::string_view v, std::string_view cls = "") {
  return "<td class=\"num" + std::string(cls.empty() ? "" : " ") + std::string(cls) + "\">" + E(v) + "</td>";
}

// Throws if the stream has failed, whether during this write or before it. There is no flush here,
// so an error that shows up when buffered data is sent later is not noticed at this point.
void writeAll(std::ostream& out, const std::string& page) {
  out.write(page.data(), static_cast<std::streamsize>(page.size()));
  if (!out) throw std::runtime_error("printout: write failed");
}

// The establishment block: name, address lines, legal name, tax line, concession.
std::string headerBlock(const Header& h, Catalog c, std::string_view loc, bool fiscal_code) {
  std::string b = "<div class=\"est\"><h1>" + E(h.Name) + "</h1>";
  for (const auto& l : h.AddressLines) b += "<p>" + E(l) + "</p>";
  if (!h.LegalName.empty()) b += "<p>" + E(h.LegalName) + "</p>";
  // The tax label has a different key in each catalogue, so the key has to follow the catalogue.
  const char* vat = c == Catalog::Z ? "z.vat" : "st.vat";
  std::vector<std::string> tax;
  if (!h.VATNumber.empty()) tax.push_back(T(c, loc, vat) + " " + h.VATNumber);
  // This label and the one for the concession have "z." keys, so fiscal_code may be true only
  // together with Catalog::Z. The calls below keep to that.
  if (fiscal_code && !h.FiscalCode.empty()) tax.push_back(T(c, loc, "z.fiscalCode") + " " + h.FiscalCode);
  // The parts are joined as plain text and escaped once as a whole. Escaping them when they are
  // added would do it twice.
  if (!tax.empty()) b += "<p>" + E(fmt::to_string(fmt::join(tax, " · "))) + "</p>";
  if (!h.ConcessionRef.empty()) {
    b += "<p>" + E(fiscal_code ? T(c, loc, "z.concession") + " " + h.ConcessionRef : h.ConcessionRef) + "</p>";
  }
  return b + "</div>";
}

// Returns a reference into the caller's optional, or to the static UTC zone when there is none.
// The argument must outlive the result, so a temporary must not be passed.
const calendar::Zone& zoneOf(const std::optional<calendar::Zone>& z) {
  static const calendar::Zone utc = calendar::Zone::UTC();
  return z ? *z : utc;
}

}  // namespace

// ---- Z report -------------------------------------------------------------------------------

void RenderZReport(std::ostream& out, const ZReportDoc& d) {
  // The locale is settled first because the helpers below capture it by reference and use it for
  // each label and amount.
  const auto loc = NormalizeLocale(d.Locale);
  const auto& tz = zoneOf(d.Location);
  // Any other paper value, an empty one included, gives the A4 layout.
  const bool receipt = d.Paper == "receipt80";
  auto t = [&](std::string_view k) { return T(Catalog::Z, loc, k); };
  // This helper has the same name as the money namespace. Writing money::Cents further down still
  // works, because the lookup of a name before :: ignores variables.
  auto money = [&](money::Cents c) { return FormatMoney(c, d.Currency, loc); };
  const std::string title = t("z.title");
  const std::string reg = d.RegisterName.empty() ? d.Register : d.RegisterName;
  auto orDash = [](const std::string& s) { return s.empty() ? std::string("—") : s; };

  std::string b = "<p class=\"hint\">" + E(t("z.printHint")) + "</p>\n";
  b += "<header class=\"doc\">" + headerBlock(d.Header, Catalog::Z, loc, true) + logo(107, 34) + "</header>\n";
  b += "<div class=\"titleline\"><h2>" + E(title) + " — " + E(reg) + "</h2>";
  // An open session is marked twice as a draft, here and in the notice below. It also lacks the
  // counted and difference columns and the difference box.
  if (!d.Closed) b += "<span class=\"badge\" data-testid=\"draft\">" + E(t("z.draft")) + "</span>";
  b += "</div>\n";
  if (!d.Closed) b += "<p class=\"draft-notice\">" + E(t("z.draftNotice")) + "</p>\n";
  b += "<dl class=\"grid meta\">" + pair(t("z.openedAt"), FormatDateTime(d.OpenedAt, tz, loc)) +
       pair(t("z.openedBy"), orDash(d.OpenedBy)) +
       pair(t("z.closedAt"), d.ClosedAt ? FormatDateTime(*d.ClosedAt, tz, loc) : "—") +
       pair(t("z.closedBy"), orDash(d.ClosedBy)) + "</dl>\n";
  b += "<dl class=\"grid figures\">" + pair(t("z.float"), money(d.Float)) + pair(t("z.movementsIn"), money(d.MovIn)) +
       pair(t("z.movementsOut"), money(d.MovOut)) + pair(t("z.payments"), std::to_string(d.Payments)) +
       pair(t("z.refunds"), std::to_string(d.Refunds)) + "</dl>\n";

  b += "<section><h2>" + E(t("z.byMethod")) + "</h2>";
  if (d.Methods.empty()) {
    b += "<p>" + E(t("z.noTakings")) + "</p>";
  } else {
    // Works on a copy, because the sort is done in place and the document is const.
    auto rows = d.Methods;
    SortMethods(rows);
    b += "<table data-testid=\"methods\"><thead><tr><th>" + E(t("z.method")) + "</th><th class=\"num wide\">" +
         E(t("z.takings")) + "</th><th class=\"num\">" + E(t("z.expected")) + "</th>";
    // The same test on Closed must guard the heading, the rows and the footer, or the columns no
    // longer line up: three columns for a draft, five for a closed session.
    if (d.Closed) b += "<th class=\"num\">" + E(t("z.counted")) + "</th><th class=\"num\">" + E(t("z.difference")) + "</th>";
    b += "</tr></thead><tbody>";
    // These three totals are added up from the printed rows. The total difference is not: it comes
    // from the document's own Difference field.
    money::Cents takings = 0, expected = 0, counted = 0;
    for (const auto& m : rows) {
      takings += m.Takings;
      expected += m.Expected;
      counted += m.Counted;
      b += "<tr><td>" + E(t("method." + m.Method)) + "</td>" + numCell(money(m.Takings), "wide") +
           numCell(money(m.Expected));
      if (d.Closed) b += numCell(money(m.Counted)) + numCell(money(m.Difference), tone(m.Difference));
      b += "</tr>";
    }
    b += "</tbody><tfoot><tr><td>" + E(t("z.total")) + "</td>" + numCell(money(takings), "wide") +
         numCell(money(expected));
    if (d.Closed) b += numCell(money(counted)) + numCell(money(d.Difference), tone(d.Difference));
    b += "</tr></tfoot></table>";
  }
  b += "</section>\n";
  // Shown for a closed session even when there are no methods, so the overall difference appears
  // although the table is left out.
  if (d.Closed) {
    b += "<div class=\"diffbox\" data-testid=\"difference\"><span>" + E(t("z.difference")) + "</span><span class=\"" +
         tone(d.Difference) + "\">" + E(money(d.Difference)) + "</span></div>\n";
  }
  // Without VAT rows the whole section is dropped, whereas the methods and movements sections stay
  // and say that there is nothing to list.
  if (!d.VAT.empty()) {
    b += "<section data-testid=\"vat\"><h2>" + E(t("z.byVAT")) + "</h2><table><thead><tr><th>" + E(t("z.rate")) +
         "</th><th class=\"num\">" + E(t("z.taxable")) + "</th><th class=\"num\">" + E(t("z.tax")) +
         "</th><th class=\"num\">" + E(t("z.gross")) + "</th></tr></thead><tbody>";
    // The footer adds up the amounts of the rows. Nothing is calculated from the rate, so no new
    // rounding comes in.
    money::Cents taxable = 0, tax = 0, gross = 0;
    for (const auto& v : d.VAT) {
      taxable += v.Taxable;
      tax += v.Tax;
      gross += v.Gross;
      b += "<tr><td>" + E(FormatRate(v.RateBP, loc)) + "</td>" + numCell(money(v.Taxable)) + numCell(money(v.Tax)) +
           numCell(money(v.Gross)) + "</tr>";
    }
    b += "</tbody><tfoot><tr><td>" + E(t("z.total")) + "</td>" + numCell(money(taxable)) + numCell(money(tax)) +
         numCell(money(gross)) + "</tr></tfoot></table></section>\n";
  }
  b += "<section><h2>" + E(t("z.movements")) + "</h2>";
  if (d.Movements.empty()) {
    b += "<p>" + E(t("z.noMovements")) + "</p>";
  } else {
    b += "<table data-testid=\"movements\"><thead><tr><th>" + E(t("z.time")) + "</th><th>" + E(t("z.kind")) +
         "</th><th class=\"num\">" + E(t("z.amount")) + "</th><th class=\"wide\">" + E(t("z.reason")) +
         "</th></tr></thead><tbody>";
    for (const auto& m : d.Movements) {
      // Only the local time is printed, so a movement after midnight reads "00:15" with no sign of
      // the new day. It needs no escaping, as it consists of digits and a colon.
      b += "<tr><td>" + hhmm(localTime(m.At, tz).second) + "</td><td>" + E(t("z.kind." + m.Kind)) + "</td>" +
           numCell(money(m.Amount)) + "<td class=\"wide\">" + E(m.Reason) + "</td></tr>";
    }
    b += "</tbody></table>";
  }
  b += "</section>\n";
  if (!d.Notes.empty()) {
    // The line breaks of the notes survive: Escape keeps them, and the pre-line rule in the style
    // below shows them.
    b += "<section><h2>" + E(t("z.notes")) + "</h2><p class=\"notes\">" + E(d.Notes) + "</p></section>\n";
  }
  b += "<div class=\"signature\">" + E(t("z.signature")) + "</div>\n";
  b += "<footer class=\"doc\"><span>" + E(t("z.footer")) + "</span><span>" + E(t("z.generatedAt")) + " " +
       E(FormatDateTime(d.GeneratedAt, tz, loc)) + " · " + E(t("z.session")) + " " + E(d.SessionID) +
       "</span></footer>\n";

  Frame f;
  f.Lang = loc;
  // Plain text on purpose, since Document escapes the title.
  f.Title = title + " · " + reg + " · " + d.Header.Name;
  // The class "receipt" is what switches on the receipt rules, so it must go together with the
  // receipt paper rule chosen in the next statement.
  f.BodyClass = receipt ? "receipt80 receipt" : "a4";
  f.PageRule = std::string(receipt ? kReceipt : kA4);
  // The receipt rules come first so that the page can refine them. Both set grid columns with
  // !important and equal weight, and the later rule wins: the opening and closing details get one
  // column instead of two.
  f.Style = std::string(kReceiptStyle) + R"(
.titleline{display:flex;align-items:center;gap:12px}
.badge{border:1px solid var(--neg);color:var(--neg);text-transform:uppercase;font-size:11px;padding:1px 6px;border-radius:4px}
.draft-notice{color:var(--neg)}
.meta{grid-template-columns:repeat(4,1fr)}
.figures{grid-template-columns:repeat(5,1fr);border-top:1px solid var(--rule);border-bottom:1px solid var(--rule);padding:6px 0}
body.receipt .meta{grid-template-columns:1fr!important}
body.receipt .figures{grid-template-columns:1fr 1fr!important}
.diffbox{display:flex;justify-content:space-between;border:2px solid var(--ink);font-weight:700;font-size:15px;padding:6px 8px;margin:12px 0}
body.receipt .diffbox{font-size:13px}
.notes{white-space:pre-line}
.signature{margin-top:40px;border-top:1px solid var(--ink);padding-top:4px;width:60%;color:var(--muted);font-size:11px}
@media (max-width:640px){.wide{display:none}}
)";
  f.Body = std::move(b);
  writeAll(out, Document(f));
}

// ---- Booking summary ------------------------------------------------------------------------

void RenderBookingSummary(std::ostream& out, const BookingSummary& d) {
  // The labels and values arrive ready to print in the document, so no catalogue is used here. The
  // locale serves only for the page's language attribute.
  const auto loc = NormalizeLocale(d.Locale);
  const bool receipt = d.Paper == "receipt80";
  // Label and value are placed directly in the list, without the wrapper that pair adds, because
  // the two-column grid needs them as its own items. The class and the test id are not escaped and
  // must be fixed words.
  auto list = [](const std::vector<SummaryRow>& rows, const char* cls, const char* id) {
    std::string s = std::string("<dl class=\"") + cls + "\" data-testid=\"" + id + "\">";
    for (const auto& r : rows) s += "<dt>" + E(r.Label) + "</dt><dd>" + E(r.Value) + "</dd>";
    return s + "</dl>";
  };
  std::string b = "<p class=\"hint\">" + E(d.Hint) + "</p>\n";
  b += "<header class=\"doc\"><div><h1>" + E(d.Title) + "</h1><p>" + E(d.Establishment) + " · " + E(d.BookingCode) +
       "</p></div>" + logo(106, 34) + "</header>\n";
  b += "<div class=\"body\"><div class=\"lists\">" + list(d.Summary, "rows", "summary");
  if (!d.Totals.empty()) b += list(d.Totals, "rows totals", "totals");
  b += "</div>";
  if (!d.QRSVG.empty()) {
    // Base64 contains no quotes or angle brackets, so the SVG fits into the attribute without
    // escaping. The size of 160 is reduced to 120 by the receipt style.
    b += "<figure class=\"qr\"><img src=\"data:image/svg+xml;base64," + crypto::EncodeBase64(d.QRSVG) +
         "\" alt=\"QR " + E(d.BookingCode) + "\" width=\"160\" height=\"160\"><figcaption>" + E(d.QRNote) +
         "</figcaption></figure>";
  }
  b += "</div>\n";
  if (!d.Contacts.empty()) {
    // The inner div keeps the contact lines stacked. The footer is a flex row and would otherwise
    // spread the paragraphs side by side.
    b += "<footer class=\"doc contacts\"><div>";
    for (const auto& c : d.Contacts) b += "<p>" + E(c) + "</p>";
    b += "</div></footer>\n";
  }
  Frame f;
  f.Lang = loc;
  f.Title = d.Title + " · " + d.BookingCode + " · " + d.Establishment;
  f.BodyClass = receipt ? "receipt" : "";
  f.PageRule = std::string(receipt ? kReceipt : kA4);
  f.Style = std::string(kReceiptStyle) + R"(
.body{display:flex;gap:24px;align-items:flex-start}
.lists{flex:1}
dl.rows{display:grid;grid-template-columns:auto 1fr;gap:4px 16px;margin:0}
dl.rows dt{color:var(--muted)}dl.rows dd{margin:0}
dl.totals{border-top:1px solid var(--rule);margin-top:8px;padding-top:8px}
dl.totals dd{text-align:right}
.qr{margin:0;text-align:center}.qr img{width:160px;height:160px}
.qr figcaption{font-size:11px;color:var(--muted)}
body.receipt .body{flex-direction:column}
body.receipt .qr img{width:120px;height:120px}
@media (max-width:480px){.body{flex-direction:column}}
)";
  f.Body = std::move(b);
  writeAll(out, Document(f));
}

// ---- Lifeguard list -------------------------------------------------------------------------

void RenderLifeguardList(std::ostream& out, std::string_view locale, std::string_view establishment,
                         std::string_view day, std::string_view slot, std::int64_t occupied, std::int64_t free,
                         std::int64_t arrivals, std::int64_t departures, const std::vector<LifeguardRow>& rows) {
  const auto loc = NormalizeLocale(locale);
  auto t = [&](std::string_view k) { return T(Catalog::Lifeguard, loc, k); };
  // Starts as the text received and stays that way unless the split below finds exactly three
  // parts.
  std::string shown(day);
  {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Splits at each hyphen and stores the piece after the last one before leaving, so there is
    // always at least one part, even for an empty day.
    for (;;) {
      auto dash = day.find('-', start);
      parts.push_back(day.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
      if (dash == std::string_view::npos) break;
      start = dash + 1;
    }
    // Turns year, month, day around: "2024-07-05" becomes "05.07.2024" in German and "05/07/2024"
    // otherwise. Only the number of parts is checked, not whether they are digits.
    if (parts.size() == 3) {
      const char* sep = loc == "de" ? "." : "/";
      shown = std::string(parts[2]) + sep + std::string(parts[1]) + sep + std::string(parts[0]);
    }
  }
  const std::string title = t("lg.title");
  std::string b = "<p class=\"hint\">" + E(t("lg.printHint")) + "</p>\n";
  b += "<header class=\"doc\"><div><h1>" + E(title) + "</h1><p>" + E(establishment) + " · " + E(t("lg.date")) + " " +
       E(shown) + " · " + E(t("lg.slot." + std::string(slot))) + "</p></div>" + logo(94, 30) + "</header>\n";
  // The four counts are printed as the caller gives them. They are not derived from the rows
  // below.
  b += "<dl class=\"grid figures\" data-testid=\"totals\">" + pair(t("lg.occupied"), std::to_string(occupied)) +
       pair(t("lg.free"), std::to_string(free)) + pair(t("lg.arrivals"), std::to_string(arrivals)) +
       pair(t("lg.departures"), std::to_string(departures)) + "</dl>\n";
  if (rows.empty()) {
    b += "<p>" + E(t("lg.empty")) + "</p>\n";
  } else {
    b += "<table data-testid=\"rows\"><thead><tr><th>" + E(t("lg.row")) + "</th><th>" + E(t("lg.spot")) + "</th><th>" +
         E(t("lg.occupant")) + "</th><th>" + E(t("lg.setup")) + "</th><th>" + E(t("lg.movement")) + "</th><th>" +
         E(t("lg.balanceDue")) + "</th><th class=\"wide\">" + E(t("lg.group")) + "</th></tr></thead><tbody>";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      // Marks the first line of a new row of spots, which gets a thicker rule above it. The very
      // first line has none, as the heading is already there. The list is not sorted here, so
      // lines of the same row must arrive next to each other.
      const bool new_row = i > 0 && r.Row != rows[i - 1].Row;
      std::string movement;
      if (r.Arriving) movement = t("lg.arriving");
      // The dot is added only when an arrival was written before it, so a spot with both movements
      // shows both words and one with a departure alone has no leading dot.
      if (r.Departing) movement += (movement.empty() ? "" : " · ") + t("lg.departing");
      b += std::string("<tr") + (new_row ? " class=\"newrow\"" : "") + "><td>" + E(r.Row) + "</td><th scope=\"row\">" +
           E(r.Spot) + "</th><td>" +
           (r.Occupant.empty() ? "<em class=\"muted\">" + E(t("lg.anonymous")) + "</em>" : E(r.Occupant)) + "</td><td>" +
           E(r.Setup) + "</td><td>" + E(movement) + "</td><td>" +
           (r.BalanceDue ? "<strong class=\"due\">" + E(t("lg.balanceDue")) + "</strong>" : std::string()) +
           "</td><td class=\"wide\">" + E(r.Group) + "</td></tr>";
    }
    b += "</tbody></table>\n";
  }
  b += "<footer class=\"doc\"><span>" + E(t("lg.footer")) + "</span></footer>\n";
  Frame f;
  f.Lang = loc;
  f.Title = title + " · " + shown + " · " + std::string(establishment);
  f.BodyClass = "a4";
  f.PageRule = "@page { size: A4; margin: 12mm 12mm 14mm; }\n";
  // This page has a single layout, so the receipt style is left out. Table lines are kept from
  // splitting across two sheets.
  f.Style = R"(
body{font-size:12px;line-height:1.4}
header.doc .logo{height:30px}
th,td{padding:3px 6px}
.figures{grid-template-columns:repeat(4,1fr)}
tr{break-inside:avoid;page-break-inside:avoid}
tr.newrow td,tr.newrow th{border-top:2px solid var(--ink)}
.due{color:var(--warn)}
@media (max-width:640px){.wide{display:none}}
)";
  f.Body = std::move(b);
  writeAll(out, Document(f));
}

// ---- Agreements register and partner statement ----------------------------------------------

namespace {

// The sheet must be widened here, because the shared style limits it to 210mm, the width of
// upright A4. Wide tables scroll inside their own box on a small screen.
constexpr std::string_view kLandscapeStyle = R"(
body{font-size:12px}
.sheet{max-width:297mm}
.grid{grid-template-columns:repeat(2,1fr)}
.scroll{overflow-x:auto}
h3{color:var(--navy);text-transform:uppercase;font-size:13px;margin:12px 0 4px}
tr.voided td{color:var(--muted);text-decoration:line-through}
)";

// Gives five cells, or six when the number of agreements is included. Their order must match the
// headings in the register, where categories use five and the summary uses six.
std::string counters(const RegisterCounters& c, bool with_agreements, const std::string& currency,
                     const std::string& loc) {
  std::string s;
  if (with_agreements) s += numCell(std::to_string(c.Agreements));
  s += numCell(std::to_string(c.Bookings)) + numCell(std::to_string(c.SpotDays)) + numCell(std::to_string(c.People)) +
       numCell(FormatMoney(c.Revenue, currency, loc)) + numCell(FormatMoney(c.Discount, currency, loc));
  return s;
}

// Needs both ends. A zero date leaves its side of the dash empty, so periods open on one side are
// worded by the caller instead.
std::string period(calendar::Date from, calendar::Date to, const std::string& loc) {
  return FormatDate(from, loc) + " – " + FormatDate(to, loc);
}

std::string signatures(const std::string& loc) {
  return "<div class=\"signatures\"><div>" + E(T(Catalog::Agreements, loc, "reg.place")) + "</div><div>" +
         E(T(Catalog::Agreements, loc, "reg.signature")) + "</div></div>\n";
}

}  // namespace

// Prints one table per category, then a summary with one line for each of them. The totals come
// from the document at each level and are not added up here, so the caller must keep them in line
// with the entries.
void RenderAgreementsRegister(std::ostream& out, const RegisterDoc& d) {
  const auto loc = NormalizeLocale(d.Locale);
  const auto& tz = zoneOf(d.Location);
  auto t = [&](std::string_view k) { return T(Catalog::Agreements, loc, k); };
  const std::string title = t("reg.title");
  std::string b = "<p class=\"hint\">" + E(t("doc.printHint")) + "</p>\n";
  b += "<header class=\"doc\">" + headerBlock(d.Header, Catalog::Agreements, loc, false) + logo(107, 34) +
       "</header>\n<h2>" + E(title) + "</h2>\n";
  b += "<dl class=\"grid\">" + pair(t("reg.period"), period(d.From, d.To, loc)) +
       pair(t("reg.generatedAt"), FormatDateTime(d.GeneratedAt, tz, loc));
  // A year of 0 stands for no season, and the line is left out.
  if (d.SeasonYear != 0) b += pair(t("reg.season"), std::to_string(d.SeasonYear));
  b += "</dl>\n";
  // The sentence does not replace the summary: that table still follows, with its headings and the
  // grand total.
  if (d.Categories.empty()) b += "<p>" + E(t("reg.empty")) + "</p>\n";
  for (const auto& c : d.Categories) {
    b += "<section data-testid=\"register-category\"><h3>" + E(t("cat." + c.Category)) +
         "</h3><div class=\"scroll\"><table><thead><tr><th>" + E(t("reg.agreement")) + "</th><th>" +
         E(t("reg.recipients")) + "</th><th>" + E(t("reg.conditions")) + "</th><th>" + E(t("reg.validity")) +
         "</th><th class=\"num\">" + E(t("reg.bookings")) + "</th><th class=\"num\">" + E(t("reg.spotDays")) +
         "</th><th class=\"num\">" + E(t("reg.people")) + "</th><th class=\"num\">" + E(t("reg.revenue")) +
         "</th><th class=\"num\">" + E(t("reg.discount")) + "</th></tr></thead><tbody>";
    for (const auto& e : c.Entries) {
      std::string validity;
      // With both dates the cell shows a period, with one date a word and that date, and with none
      // it stays empty. The dates must be tested before they are read, as they are optional.
      if (e.ValidFrom && e.ValidTo) {
        validity = period(*e.ValidFrom, *e.ValidTo, loc);
      } else if (e.ValidFrom) {
        validity = t("reg.from") + " " + FormatDate(*e.ValidFrom, loc);
      } else if (e.ValidTo) {
        validity = t("reg.to") + " " + FormatDate(*e.ValidTo, loc);
      }
      b += "<tr><th scope=\"row\">" + E(e.Name) +
           (e.Code.empty() ? std::string() : " <span class=\"small muted\">(" + E(e.Code) + ")</span>") +
           "</th><td>" + E(e.Recipients) + "</td><td class=\"small muted\">" + E(e.Conditions) + "</td><td>" +
           E(validity) + "</td>" + counters(e.Counters, false, d.Currency, loc) + "</tr>";
    }
    // The label spans name, recipients, conditions and validity. With the five counters that makes
    // the nine columns of the heading, so a new column means changing this number as well.
    b += "</tbody><tfoot><tr><td colspan=\"4\">" + E(t("reg.categoryTotal")) + "</td>" +
         counters(c.Total, false, d.Currency, loc) + "</tr></tfoot></table></div></section>\n";
  }
  b += "<section data-testid=\"register-summary\"><h2>" + E(t("reg.byCategory")) + "</h2><table><thead><tr><th>" +
       E(t("reg.category")) + "</th><th class=\"num\">" + E(t("reg.agreements")) + "</th><th class=\"num\">" +
       E(t("reg.bookings")) + "</th><th class=\"num\">" + E(t("reg.spotDays")) + "</th><th class=\"num\">" +
       E(t("reg.people")) + "</th><th class=\"num\">" + E(t("reg.revenue")) + "</th><th class=\"num\">" +
       E(t("reg.discount")) + "</th></tr></thead><tbody>";
  // The summary uses the same category totals as the footers above, here with the number of
  // agreements as an extra column.
  for (const auto& c : d.Categories) {
    b += "<tr><td>" + E(t("cat." + c.Category)) + "</td>" + counters(c.Total, true, d.Currency, loc) + "</tr>";
  }
  b += "</tbody><tfoot><tr data-testid=\"register-total\"><td>" + E(t("reg.grandTotal")) + "</td>" +
       counters(d.Total, true, d.Currency, loc) + "</tr></tfoot></table></section>\n";
  b += signatures(loc);
  b += "<footer class=\"doc\"><span>" + E(t("reg.footer")) + "</span></footer>\n";
  Frame f;
  f.Lang = loc;
  f.Title = title + " · " + d.Header.Name;
  f.BodyClass = "a4 landscape";
  f.PageRule = std::string(kLandscape);
  f.Style = std::string(kLandscapeStyle);
  f.Body = std::move(b);
  writeAll(out, Document(f));
}

// Lays out bookings, payments and the balance from figures that are already worked out. The
// closing balance is printed as given, not calculated from the opening, charged and paid amounts.
void RenderPartnerStatement(std::ostream& out, const StatementDoc& d) {
  const auto loc = NormalizeLocale(d.Locale);
  const auto& tz = zoneOf(d.Location);
  auto t = [&](std::string_view k) { return T(Catalog::Agreements, loc, k); };
  auto money = [&](money::Cents c) { return FormatMoney(c, d.Currency, loc); };
  const std::string title = t("st.title");
  std::string b = "<p class=\"hint\">" + E(t("doc.printHint")) + "</p>\n";
  b += "<header class=\"doc\">" + headerBlock(d.Header, Catalog::Agreements, loc, false) + logo(107, 34) +
       "</header>\n<h2>" + E(title) + "</h2>\n";
  b += "<dl class=\"grid\">" + pair(t("st.partner"), d.Partner.Name) + pair(t("reg.period"), period(d.From, d.To, loc));
  if (!d.Partner.VATNumber.empty()) b += pair(t("st.vat"), d.Partner.VATNumber);
  if (!d.Partner.TaxCode.empty()) b += pair(t("st.fiscalCode"), d.Partner.TaxCode);
  if (!d.Partner.Address.empty() || !d.Partner.Municipality.empty()) {
    std::string where = d.Partner.Address;
    // The comma appears only between two parts that are both present, so a municipality alone has
    // nothing before it.
    if (!d.Partner.Municipality.empty()) where += (where.empty() ? "" : ", ") + d.Partner.Municipality;
    // The label is a no-break space, which keeps the height of the empty label line, so the
    // address stays level with the value beside it.
    b += pair("\u00A0", where);
  }
  b += pair(t("reg.generatedAt"), FormatDateTime(d.GeneratedAt, tz, loc)) + "</dl>\n";

  b += "<section><h3>" + E(t("reg.bookings")) + "</h3>";
  if (d.Bookings.empty()) {
    b += "<p>" + E(t("st.noBookings")) + "</p>";
  } else {
    b += "<div class=\"scroll\"><table data-testid=\"statement-bookings\"><thead><tr><th>" + E(t("st.booking")) +
         "</th><th>" + E(t("st.guest")) + "</th><th>" + E(t("st.group")) + "</th><th>" + E(t("reg.agreement")) +
         "</th><th>" + E(t("st.stay")) + "</th><th class=\"num\">" + E(t("reg.spotDays")) + "</th><th class=\"num\">" +
         E(t("reg.people")) + "</th><th class=\"num\">" + E(t("st.total")) + "</th><th class=\"num\">" +
         E(t("reg.discount")) + "</th><th class=\"num\">" + E(t("st.partnerAmount")) + "</th></tr></thead><tbody>";
    for (const auto& x : d.Bookings) {
      b += "<tr><th scope=\"row\">" + E(x.Code) + "</th><td>" + E(x.Guest) + "</td><td>" + E(x.Group) + "</td><td>" +
           E(x.Agreement) + "</td><td>" + E(period(x.StartsOn, x.EndsOn, loc)) + "</td>" +
           numCell(std::to_string(x.SpotDays)) + numCell(std::to_string(x.People)) + numCell(money(x.Total)) +
           numCell(money(x.Discount)) + numCell(money(x.Partner)) + "</tr>";
    }
    // The label spans the five text columns from code to stay, and five figures follow. The last
    // one is the charged amount, the same field that the balance table shows again below.
    b += "</tbody><tfoot><tr><td colspan=\"5\">" + E(t("st.total")) + "</td>" + numCell(std::to_string(d.SpotDays)) +
         numCell(std::to_string(d.People)) + numCell(money(d.Total)) + numCell(money(d.Discount)) +
         numCell(money(d.Charged)) + "</tr></tfoot></table></div>";
  }
  b += "</section>\n<section><h3>" + E(t("st.payments")) + "</h3>";
  if (d.Payments.empty()) {
    b += "<p>" + E(t("st.noPayments")) + "</p>";
  } else {
    b += "<table data-testid=\"statement-payments\"><thead><tr><th>" + E(t("st.receivedOn")) + "</th><th>" +
         E(t("st.method")) + "</th><th>" + E(t("st.reference")) + "</th><th class=\"num\">" + E(t("st.amount")) +
         "</th></tr></thead><tbody>";
    for (const auto& p : d.Payments) {
      auto method = t("method." + p.Method);
      // A voided payment stays in the list, marked by this word and by a struck-through line. The
      // table has no total of its own: the paid amount in the balance comes from the document.
      if (p.Voided) method += " (" + t("st.voided") + ")";
      b += std::string("<tr") + (p.Voided ? " class=\"voided\"" : "") + "><td>" + E(FormatDate(p.ReceivedOn, loc)) +
           "</td><td>" + E(method) + "</td><td>" + E(p.Reference) + "</td>" + numCell(money(p.Amount)) + "</tr>";
    }
    b += "</tbody></table>";
  }
  // The balance table is printed even without bookings or payments, since an opening amount may
  // still be carried over. The closing amount alone is coloured by its sign.
  b += "</section>\n<section><table data-testid=\"statement-balance\"><tbody><tr><td>" + E(t("st.opening")) +
       "</td>" + numCell(money(d.Opening)) + "</tr><tr><td>" + E(t("st.charged")) + "</td>" +
       numCell(money(d.Charged)) + "</tr><tr><td>" + E(t("st.paid")) + "</td>" + numCell(money(d.Paid)) +
       "</tr><tr class=\"total\"><th scope=\"row\">" + E(t("st.closing")) + "</th>" +
       numCell(money(d.Closing), tone(d.Closing)) + "</tr></tbody></table></section>\n";
  b += signatures(loc);
  b += "<footer class=\"doc\"><span>" + E(t("st.footer")) + "</span></footer>\n";
  Frame f;
  f.Lang = loc;
  f.Title = title + " · " + d.Partner.Name + " · " + d.Header.Name;
  f.BodyClass = "a4 landscape";
  // The page rule is what turns the paper. It belongs with the landscape style below, which widens
  // the sheet on screen to match.
  f.PageRule = std::string(kLandscape);
  f.Style = std::string(kLandscapeStyle);
  f.Body = std::move(b);
  writeAll(out, Document(f));
}

}  // namespace velmora::printout::pages
