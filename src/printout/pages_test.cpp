// The printable pages: the money, date and rate forms of each language, and each page read back
// with Python's html.parser (structure, markers, escaping, no outside resource) and printed with
// chromium to PDF on A4, A4 landscape and the 80 mm receipt, measured with pdfinfo.
#include "printout/pages.h"

#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/notify/tools_testing.h"
#include "testing/testdata.h"

namespace velmora::printout::pages {
namespace {

using calendar::Date;
using notify::testing::RunTool;
using notify::testing::ScratchDir;

Date D(const char* s) { return Date::Parse(s); }
// In July Rome is two hours ahead of UTC, so this instant reads 18:05 on the pages and in the
// date-time check below.
const Instant kAt = *ParseRFC3339("2025-07-15T16:05:00Z");
// Holds the angle brackets, the ampersand and the double quotes, the characters that would break
// out of text or an attribute if they went in raw. It serves as the establishment name, so it
// reaches both the page title and the visible text.
const std::string kMarkup = "<b>Lido & \"Sole\"</b>";

// Checks the formatting helpers directly, without rendering a page, so a wrong separator shows up
// here by value and not as a missing text in a page test.
TEST(PageFormats, MoneyDatesAndRates) {
  struct Money {
    money::Cents c;
    const char* currency;
    const char* locale;
    const char* want;
  };
  // Amounts are in cents. Besides the separators of each language, the rows pin the edge cases: a
  // lower-case currency code works, an empty one prints as euro, CHF is shown by its code, and the
  // minus sign comes before the symbol, as in −$1,234.56.
  const Money money[] = {
      {123456, "EUR", "it", "1.234,56\u00A0€"},   {123456, "eur", "de", "1.234,56\u00A0€"},
      {123456, "EUR", "fr", "1\u202F234,56\u00A0€"}, {123456, "EUR", "en", "€1,234.56"},
      {-5, "EUR", "it", "\u22120,05\u00A0€"},      {0, "EUR", "en", "€0.00"},
      {-123456, "USD", "en", "\u2212$1,234.56"},   {100000000, "CHF", "de", "1.000.000,00\u00A0CHF"},
      {100, "", "it", "1,00\u00A0€"},              {99, "GBP", "en", "£0.99"},
  };
  for (const auto& m : money) EXPECT_EQ(FormatMoney(m.c, m.currency, m.locale), m.want) << m.c << m.locale;

  // Rates are in hundredths of a percent. 2210 loses its trailing zero and gives 22,1%, while 2205
  // must keep the inner one and give 22,05%; 1000 has no fraction and prints no separator.
  const std::pair<std::int64_t, const char*> rates[] = {{2200, "22%"}, {2210, "22,1%"}, {2205, "22,05%"},
                                                        {1000, "10%"}, {550, "5,5%"},   {425, "4,25%"}};
  for (const auto& [bp, want] : rates) EXPECT_EQ(FormatRate(bp, "it"), want);
  EXPECT_EQ(FormatRate(550, "en"), "5.5%");

  // The tag is matched by its language part, whatever the case, the separator or the blanks around
  // it. An unsupported language and an empty tag both end up as Italian.
  const std::pair<const char*, const char*> locales[] = {{"en-US", "en"}, {"EN_gb", "en"}, {" DE_at ", "de"},
                                                         {"fr", "fr"},    {"pt", "it"},    {"", "it"}};
  for (const auto& [tag, want] : locales) EXPECT_EQ(NormalizeLocale(tag), want) << tag;

  EXPECT_EQ(FormatDate(D("2025-07-05"), "it"), "05/07/2025");
  EXPECT_EQ(FormatDate(D("2025-07-05"), "de"), "05.07.2025");
  // A default-constructed Date is the zero day, which prints as nothing instead of a made-up date.
  EXPECT_EQ(FormatDate(Date(), "it"), "");
  EXPECT_EQ(FormatDateTime(kAt, *calendar::LoadZone("Europe/Rome"), "de"), "15.07.2025 18:05");

  // The input puts "x" before "b" on purpose: cash, card and other must come out in the payment
  // method order, and the two unknown codes after them in order of code, not of arrival.
  std::vector<ZMethodRow> rows{{"other"}, {"cash"}, {"x"}, {"card"}, {"b"}};
  SortMethods(rows);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.Method);
  EXPECT_EQ(order, (std::vector<std::string>{"cash", "card", "other", "b", "x"}));
}

// Filled by position, so the values follow the field order of Header: name, address lines, legal
// name, VAT number, fiscal code, concession. Reordering the struct would silently shift them,
// since they are nearly all strings.
Header Establishment() {
  return {kMarkup, {"Via del Mare 1", "47921 Rimini (RN)"}, "Lidi S.r.l.", "IT01234567890", "RSSMRA", "C-12/2024"};
}

// The shared Z report sample. Paper, RegisterName and Movements stay empty, and the tests rely on
// that: the page falls back to A4, the title shows the register code R1, and the movements table
// gives way to its "none" text.
ZReportDoc ZDoc(bool closed) {
  ZReportDoc z;
  z.Locale = "it-IT";
  z.Location = calendar::LoadZone("Europe/Rome");
  z.Currency = "EUR";
  z.Header = Establishment();
  z.SessionID = "sess-1";
  z.Register = "R1";
  z.Closed = closed;
  z.OpenedAt = kAt;
  // ClosedAt is present exactly when Closed is set, so the two fields agree in both variants.
  if (closed) z.ClosedAt = kAt;
  z.OpenedBy = "Anna";
  z.GeneratedAt = kAt;
  // Deliberately out of order and with one code, "x", that has no label, so the page has to sort
  // the rows and fall back to the key.
  z.Methods = {{"other", 100, 100, 100, 0}, {"cash", 5000, 5000, 4900, -100}, {"x", 1, 1, 1, 0}, {"card", 2, 2, 2, 0}};
  z.VAT = {{2200, 1000, 220, 1220}};
  z.Difference = -150;  // the session's, not the rows' sum
  // Covers one-byte controls (ESC and BEL) and U+0085, which takes two bytes in UTF-8, so a filter
  // looking only at bytes below 0x20 would miss it. The exclamation mark also ends the last hex
  // escape, which would otherwise swallow a following hex digit.
  z.Notes = "riga uno\n<i>due</i>\x1B\x07\xC2\x85!";  // controls stored before they were refused
  return z;
}

// The page as html.parser reads it.
nlohmann::json Read(const ScratchDir& dir, const std::string& name, const std::string& page) {
  // The page goes through a file because the reader is a separate Python script; its answer comes
  // back as JSON on the output.
  auto path = dir.Write(name, page);
  auto r = RunTool("/usr/bin/python3 " VELMORA_TESTDATA "/printout/read_page.py " + path);
  // A non-fatal check, since a fatal one cannot be used in a function that returns a value. If the
  // script fails, its output is reported here before the parse below throws on it.
  EXPECT_EQ(r.Status, 0) << r.Output;
  return nlohmann::json::parse(r.Output);
}

// Runs a render call against a string stream and returns what it wrote, so each test can look at
// the raw HTML as well as at the parsed page.
template <class F>
std::string Render(F&& f) {
  std::ostringstream out;
  f(out);
  return out.str();
}

// Renders the same report as a draft and as a closed session, then the empty and paper variants.
// Raw HTML is searched where the bytes matter, the parsed text where the reader's view matters.
TEST(Pages, ZReportOpenAndClosed) {
  ScratchDir dir;
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "open");
    auto html = Render([&](std::ostream& o) { RenderZReport(o, ZDoc(closed)); });
    auto page = Read(dir, "z.html", html);
    EXPECT_EQ(page["problems"], nlohmann::json::array());
    EXPECT_EQ(page["lang"], "it");
    EXPECT_EQ(page["body_class"], "a4");
    // The parser decodes character references, so an escaped title reads back as the original
    // markup. A title escaped twice would fail here as well as one not escaped at all.
    EXPECT_EQ(page["title"], "Chiusura Z · R1 · " + kMarkup);
    const std::string text = page["text"];
    EXPECT_NE(text.find(kMarkup), std::string::npos) << text;  // shown as text, never as markup
    EXPECT_NE(text.find("<i>due</i>!"), std::string::npos);  // the controls are dropped, the text kept
    EXPECT_EQ(html.find_first_of("\x1B\x07"), std::string::npos);
    EXPECT_EQ(html.find("\xC2\x85"), std::string::npos);
    EXPECT_EQ(html.find("<b>Lido"), std::string::npos);
    // cash, card, other, then the unknown code shown by its key.
    auto cash = text.find("Contanti"), card = text.find("Carta"), other = text.find("Altro"), x = text.find("method.x");
    EXPECT_TRUE(cash < card && card < other && other < x) << text;
    auto ids = page["testids"];
    auto has = [&](const char* id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
    EXPECT_TRUE(has("methods"));
    EXPECT_TRUE(has("vat"));
    EXPECT_FALSE(has("movements"));
    EXPECT_NE(text.find("Nessun movimento."), std::string::npos);
    // The two states exclude each other: an open session carries the draft mark and the "still
    // open" text, a closed one the counted column and the difference.
    EXPECT_EQ(has("draft"), !closed);
    EXPECT_EQ(has("difference"), closed);
    EXPECT_EQ(text.find("Contato") != std::string::npos, closed);
    EXPECT_EQ(text.find("Sessione ancora aperta") != std::string::npos, !closed);
    if (closed) {
      // The method rows differ by -100 in all, which would print as −1,00 €. Finding −1,50 € shows
      // that the session's own Difference is what gets printed.
      EXPECT_NE(text.find("\u22121,50\u00A0€"), std::string::npos) << text;
    }
    EXPECT_NE(text.find("22%"), std::string::npos);
    EXPECT_NE(text.find("P. IVA IT01234567890 · C.F. RSSMRA"), std::string::npos) << text;
  }
  // With no methods and no VAT rows the page must still render, showing the "no takings" text. The
  // same document checks the receipt paper, whose page rule has a fixed width and leaves the
  // height to the content.
  auto empty = ZDoc(false);
  empty.Methods.clear();
  empty.VAT.clear();
  empty.Paper = "receipt80";
  auto html = Render([&](std::ostream& o) { RenderZReport(o, empty); });
  auto page = Read(dir, "z.html", html);
  EXPECT_EQ(page["body_class"], "receipt80 receipt");
  EXPECT_NE(html.find("@page { size: 80mm auto; margin: 3mm; }"), std::string::npos);
  EXPECT_NE(std::string(page["text"]).find("Nessun incasso."), std::string::npos);
  // Only the exact value "receipt80" selects the receipt; another receipt width, an upper-case
  // "A4" and an empty string all give the A4 page rule.
  for (const char* paper : {"A4", "receipt58", ""}) {
    auto z = ZDoc(true);
    z.Paper = paper;
    EXPECT_NE(Render([&](std::ostream& o) { RenderZReport(o, z); }).find("@page { size: A4; margin: 14mm 14mm 16mm; }"),
              std::string::npos)
        << paper;
  }
}

// Takes the four other pages in turn, each first with data and then with its optional parts
// emptied, to see that the blocks disappear or give way to their "none" text.
TEST(Pages, BookingSummaryLifeguardRegisterAndStatement) {
  ScratchDir dir;
  // Filled by position in the order of the BookingSummary fields; the guest's name is in angle
  // brackets so that the value cells are tested for escaping too.
  BookingSummary bs{"en", "a4", kMarkup, "Booking", "Print me", "AB12", "Show at the entrance",
                    "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", {{"Guest", "<Rossi>"}}, {{"Total", "€12.00"}},
                    {"info@lido.example"}};
  auto summary = Read(dir, "bs.html", Render([&](std::ostream& o) { RenderBookingSummary(o, bs); }));
  EXPECT_EQ(summary["problems"], nlohmann::json::array());
  EXPECT_EQ(summary["testids"], nlohmann::json::array({"summary", "totals"}));
  EXPECT_EQ(summary["urls"], 2);  // the logo and the QR code, both data URLs
  // Without a QR image, totals and contacts, their blocks must go altogether. The URL count drops
  // from 2 to 1 because the logo alone remains.
  bs.QRSVG.clear();
  bs.Totals.clear();
  bs.Contacts.clear();
  auto bare = Read(dir, "bs.html", Render([&](std::ostream& o) { RenderBookingSummary(o, bs); }));
  EXPECT_EQ(bare["testids"], nlohmann::json::array({"summary"}));
  EXPECT_EQ(bare["urls"], 1);
  EXPECT_EQ(std::string(bare["text"]).find("info@lido.example"), std::string::npos);

  // The first row sets all three flags, so arrival and departure must appear joined in one cell.
  // The rows with an empty occupant are there for the anonymous customer text.
  std::vector<LifeguardRow> rows{{"A", "A1", "Rossi", "", "", true, true, true},
                                 {"A", "A2", "", "", "", false, false, false},
                                 {"B", "B1", "<Verdi>", "", "G1", false, true, false},
                                 {"B", "B2", "", "", "", false, false, false},
                                 {"C", "C1", "", "", "", false, false, false}};
  // The page is kept in a named string because the match iterators further down point into it
  // while they run.
  auto lg = Render([&](std::ostream& o) { RenderLifeguardList(o, "it", kMarkup, "2025-07-15", "AM", 5, 7, 1, 2, rows); });
  auto page = Read(dir, "lg.html", lg);
  EXPECT_EQ(page["problems"], nlohmann::json::array());
  EXPECT_EQ(page["testids"], nlohmann::json::array({"totals", "rows"}));
  const std::string text = page["text"];
  EXPECT_NE(text.find("15/07/2025 · Mattina"), std::string::npos) << text;
  EXPECT_NE(text.find("Arrivo · Partenza"), std::string::npos);
  EXPECT_NE(text.find("Cliente anonimo"), std::string::npos);
  EXPECT_NE(text.find("<Verdi>"), std::string::npos);
  // New beach rows start at the third and fifth rows only.
  std::regex tr("<tr( class=\"newrow\")?>");
  // One entry for each table row, true where the optional class matched. The list A, A, B, B, C
  // with the header in front gives false, false, false, true, false, true: a mark wherever the
  // beach row letter changes, but not on the first one.
  std::vector<bool> starts;
  for (auto it = std::sregex_iterator(lg.begin(), lg.end(), tr); it != std::sregex_iterator(); ++it)
    starts.push_back((*it)[1].matched);
  EXPECT_EQ(starts, (std::vector<bool>{false, false, false, true, false, true}));  // header row first
  // With no rows the "rows" table is left out and the totals stay.
  auto de = Read(dir, "lg.html", Render([&](std::ostream& o) { RenderLifeguardList(o, "de", "L", "2025-07-15", "PM", 0, 0, 0, 0, {}); }));
  EXPECT_NE(std::string(de["text"]).find("15.07.2025"), std::string::npos);
  EXPECT_EQ(de["testids"], nlohmann::json::array({"totals"}));
  // A day that is not in YYYY-MM-DD form is printed as it came, without failing the page.
  auto odd = Render([&](std::ostream& o) { RenderLifeguardList(o, "it", "L", "15 luglio", "FULL", 0, 0, 0, 0, {}); });
  EXPECT_NE(odd.find("15 luglio"), std::string::npos);
  EXPECT_NE(odd.find("Nessuna postazione occupata."), std::string::npos);

  RegisterDoc reg;
  reg.Locale = "it";
  reg.Currency = "EUR";
  reg.Header = Establishment();
  reg.From = D("2025-06-01");
  reg.To = D("2025-06-30");
  reg.GeneratedAt = kAt;
  // The counters run agreements, bookings, spot days, people, revenue, discount. The second entry
  // gives only its agreement and leaves the rest at 0, so the category total is 2 agreements with
  // the other figures of the first entry unchanged.
  reg.Categories = {{"accommodation",
                     {{"<Hotel>", "H1", "Ospiti di Hotel Sole", "Sconto", D("2025-06-01"), std::nullopt, {1, 2, 3, 4, 500, 50}},
                      {"Aperta", "", "Singoli clienti", "", std::nullopt, D("2025-09-01"), {1}}},
                     {2, 2, 3, 4, 500, 50}}};
  reg.Total = {2, 2, 3, 4, 500, 50};
  auto rp = Read(dir, "reg.html", Render([&](std::ostream& o) { RenderAgreementsRegister(o, reg); }));
  EXPECT_EQ(rp["problems"], nlohmann::json::array());
  EXPECT_EQ(rp["testids"], nlohmann::json::array({"register-category", "register-summary", "register-total"}));
  const std::string rt = rp["text"];
  // The bars come from the text as it is read back, where they separate neighbouring pieces of
  // text; they are not part of the page.
  EXPECT_NE(rt.find("<Hotel> | (H1)"), std::string::npos) << rt;
  // Validity may be open at either end: a start alone prints as "dal", an end alone as "al".
  EXPECT_NE(rt.find("dal 01/06/2025"), std::string::npos);
  EXPECT_NE(rt.find("al 01/09/2025"), std::string::npos);
  EXPECT_NE(rt.find("Strutture ricettive"), std::string::npos);
  EXPECT_EQ(rt.find("Stagione"), std::string::npos);  // no season chosen
  // Without categories the category table goes, while the summary and the total stay. Setting a
  // year adds the season entry, which 0 had kept off the page.
  reg.Categories.clear();
  reg.SeasonYear = 2025;
  auto empty_reg = Read(dir, "reg.html", Render([&](std::ostream& o) { RenderAgreementsRegister(o, reg); }));
  EXPECT_EQ(empty_reg["testids"], nlohmann::json::array({"register-summary", "register-total"}));
  EXPECT_NE(std::string(empty_reg["text"]).find("Nessuna convenzione attiva nel periodo."), std::string::npos);
  EXPECT_NE(std::string(empty_reg["text"]).find("Stagione | 2025"), std::string::npos);

  StatementDoc st;
  st.Locale = "it";
  st.Currency = "EUR";
  st.Header = Establishment();
  // Only the name and the municipality are given, to check that the address line leaves out the
  // separator when the street is missing.
  st.Partner = {"<Hotel Sole>", "", "Rimini", "", ""};
  st.From = D("2025-06-01");
  st.To = D("2025-06-30");
  st.Bookings = {{"B1", "Rossi", "", "Conv", D("2025-06-01"), D("2025-06-03"), 3, 2, 9000, 900, 4000}};
  // "wallet" has no label in this page's texts and is shown by its key. The second payment is
  // voided, which must appear both as a word beside the method and as a class on the table row.
  st.Payments = {{D("2025-06-10"), "wallet", "rif", 1000, false}, {D("2025-06-11"), "cash", "", 2000, true}};
  // The other balance figures stay at 0, so −5,00 can only come from this field and not from a sum
  // made by the page.
  st.Closing = -500;
  auto html = Render([&](std::ostream& o) { RenderPartnerStatement(o, st); });
  auto sp = Read(dir, "st.html", html);
  EXPECT_EQ(sp["problems"], nlohmann::json::array());
  EXPECT_EQ(sp["testids"], nlohmann::json::array({"statement-bookings", "statement-payments", "statement-balance"}));
  EXPECT_EQ(sp["title"], "Estratto conto · <Hotel Sole> · " + kMarkup);
  const std::string stt = sp["text"];
  EXPECT_NE(stt.find("method.wallet"), std::string::npos);
  EXPECT_NE(stt.find("Contanti (annullato)"), std::string::npos) << stt;
  EXPECT_NE(stt.find("| Rimini |"), std::string::npos);  // a municipality alone, without a comma
  EXPECT_NE(html.find("<tr class=\"voided\">"), std::string::npos);
  EXPECT_NE(html.find("class=\"num neg\">\u22125,00"), std::string::npos);
  st.Bookings.clear();
  st.Payments.clear();
  // Zero is not negative: the cell must lose the class that marks amounts below zero.
  st.Closing = 0;
  auto empty_st = Render([&](std::ostream& o) { RenderPartnerStatement(o, st); });
  EXPECT_NE(empty_st.find("Nessuna prenotazione nel periodo."), std::string::npos);
  EXPECT_NE(empty_st.find("Nessun pagamento nel periodo."), std::string::npos);
  EXPECT_NE(empty_st.find("<td class=\"num\">0,00"), std::string::npos);
}

// How far short of the end of the word "Velmora" that pdftotext places on the first page its ink
// stops, as a share of the word's width: about 0 for a mark printed whole, the part cut off for a
// mark whose word runs past its box. Negative when the word is not on the page.
double MarkShortfall(const std::string& pdf) {
  // Asks for the words of page 1 with their boxes in points, written to standard output.
  auto words = RunTool("pdftotext -f 1 -l 1 -bbox " + pdf + " -");
  std::smatch m;
  // The word must fill the whole element, so a longer word that contains it does not match. The
  // named raw-string delimiter is needed because the pattern itself contains a closing bracket
  // followed by a quote.
  const std::regex word(R"re(xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">Velmora<)re");
  if (words.Status != 0 || !std::regex_search(words.Output, m, word)) return -1;
  const double x0 = std::stod(m[1]), y0 = std::stod(m[2]), x1 = std::stod(m[3]), y1 = std::stod(m[4]);
  // A point is 1/72 inch, so 288 dpi gives 288 / 72 = 4 pixels for each.
  constexpr double kScale = 4;  // pixels a point, at 288 dpi
  // The corner is rounded down and the size up by one pixel, so the crop reaches the end of the
  // box. From x 40.3 to 90.1 the crop starts at 161 and is 200 wide, ending at 361, past the true
  // edge at 360.4.
  const int left = static_cast<int>(x0 * kScale), top = static_cast<int>(y0 * kScale);
  const int width = static_cast<int>((x1 - x0) * kScale) + 1, height = static_cast<int>((y1 - y0) * kScale) + 1;
  auto image = RunTool(fmt::format("pdftoppm -f 1 -l 1 -r 288 -gray -singlefile -x {} -y {} -W {} -H {} {}", left, top,
                                   width, height, pdf));
  std::istringstream in(image.Output);
  std::string magic;
  int w = 0, h = 0, maxval = 0;
  in >> magic >> w >> h >> maxval;
  // Exactly one byte separates the header from the pixels. Skipping whitespace in general would
  // eat pixels whose value happens to be that of a blank or a newline.
  in.get();
  const std::string pixels(std::istreambuf_iterator<char>(in), {});
  // The size is checked before the loop below indexes the pixels, so a truncated image ends as -1
  // and not as a read past the end.
  if (image.Status != 0 || magic != "P5" || w <= 0 || pixels.size() < static_cast<std::size_t>(w) * h) return -1;
  int ink = -1;  // the rightmost column with a dark pixel
  // Each line is scanned from the right and only as far as the best column found so far, since
  // columns to its left cannot change the result. The cast to unsigned matters: white is 255 and
  // would count as dark if read as a negative char.
  for (int y = 0; y < h; ++y)
    for (int x = w - 1; x > ink; --x)
      if (static_cast<unsigned char>(pixels[static_cast<std::size_t>(y) * w + x]) < 128) ink = x;
  // In a crop 200 pixels wide, ink up to the last column gives 1 - 200/200 = 0, and ink that stops
  // at column index 149 gives 1 - 150/200 = 0.25. A box with no ink at all gives 1.
  return 1.0 - (ink + 1.0) / w;
}

// Printed by the browser the pages come out on the paper they ask for, the product mark at the
// top whole at each size it is printed (the fallback fonts are wider than the Arial it names).
TEST(Pages, PrintToPDF) {
  // Stops the test at once, since nothing below can work without the browser and the PDF tools.
  ASSERT_EQ(RunTool("command -v chromium pdfinfo >/dev/null").Status, 0)
      << "chromium and poppler-utils are missing (scripts/setup installs them)";
  ScratchDir dir;
  auto receipt = ZDoc(true);
  receipt.Paper = "receipt80";
  RegisterDoc reg;
  reg.Header = Establishment();
  reg.From = D("2025-06-01");
  reg.To = D("2025-06-30");
  BookingSummary summary{"it", "a4", "Lido", "Prenotazione", "", "AB12", "", "", {{"Cliente", "Rossi"}}, {}, {}};
  auto summary80 = summary;
  summary80.Paper = "receipt80";
  struct Case {
    const char* name;
    std::string page;
    std::regex size;
  };
  // Sizes are in points. A4 is about 595 by 842, swapped for the landscape register, and 80 mm is
  // about 227. The receipt patterns accept any height because that page grows with its content;
  // the one-point leeway absorbs the browser's rounding.
  const Case cases[] = {
      {"a4", Render([&](std::ostream& o) { RenderZReport(o, ZDoc(false)); }), std::regex("59[45](\\.\\d+)? x 84[12](\\.\\d+)? pts")},
      {"receipt", Render([&](std::ostream& o) { RenderZReport(o, receipt); }), std::regex("22[67](\\.\\d+)? x \\d+(\\.\\d+)? pts")},
      {"landscape", Render([&](std::ostream& o) { RenderAgreementsRegister(o, reg); }),
       std::regex("84[12](\\.\\d+)? x 59[45](\\.\\d+)? pts")},
      {"summary", Render([&](std::ostream& o) { RenderBookingSummary(o, summary); }),
       std::regex("59[45](\\.\\d+)? x 84[12](\\.\\d+)? pts")},
      {"summary80", Render([&](std::ostream& o) { RenderBookingSummary(o, summary80); }),
       std::regex("22[67](\\.\\d+)? x \\d+(\\.\\d+)? pts")},
      {"lifeguard", Render([&](std::ostream& o) { RenderLifeguardList(o, "it", "Lido", "2025-07-15", "AM", 0, 0, 0, 0, {}); }),
       std::regex("59[45](\\.\\d+)? x 84[12](\\.\\d+)? pts")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto html = dir.Write(std::string(c.name) + ".html", c.page);
    auto pdf = html + ".pdf";
    // Each case gets its own browser profile beside its file, so runs share no state. The size is
    // read only if printing succeeded, so one status covers both commands.
    auto r = RunTool("chromium --headless --no-sandbox --disable-gpu --no-pdf-header-footer --user-data-dir=" + html +
                     ".profile --print-to-pdf=" + pdf + " file://" + html + " 2>/dev/null && pdfinfo " + pdf);
    ASSERT_EQ(r.Status, 0) << r.Output;
    std::smatch m;
    std::regex line("Page size:\\s+([^\\n]*)");
    ASSERT_TRUE(std::regex_search(r.Output, m, line)) << r.Output;
    const std::string size = m[1];
    // A search and not a full match, because pdfinfo may add the paper's name after the size.
    EXPECT_TRUE(std::regex_search(size, c.size)) << size;
    const double shortfall = MarkShortfall(pdf);
    // MarkShortfall also returns a negative value when the image could not be read, so this check
    // has to come before the limit below means anything.
    EXPECT_GE(shortfall, 0) << "no mark on the page";
    // The box may end a little after the last letter's ink, hence the margin. In a crop 200 pixels
    // wide the ink must reach at least the 189th column, as 1 - 189/200 = 0.055.
    EXPECT_LT(shortfall, 0.06) << "the mark's word is cut";
  }
}

}  // namespace
}  // namespace velmora::printout::pages
