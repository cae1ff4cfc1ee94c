/*
 * Builds ESC/POS byte streams for a receipt printer: tickets, receipts, Z summaries and a test
 * page. Each document function passes its layout and a body lambda to one shared template, which
 * completes and checks the layout, then writes header, body and footer once per copy into a single
 * encoder. The bodies share the helpers for item rows, totals and titled sections. Labels follow
 * the layout's locale, while amounts, rates and dates keep one fixed form. The caller gets the
 * finished bytes back; a layout out of range throws before any are produced.
 */
#include "printout/printout.h"

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>

#include "calendar/zone.h"
#include "core/text.h"

namespace velmora::printout {
namespace {

using escpos::Encoder;

[[noreturn]] void invalid(std::string_view detail) { throw errors::WithDetail(ErrInvalidLayout, detail); }

// Header, body, footer, feed and cut for every copy; the drawer pulse after the first cut, unless
// the whole job reprints a document.
template <class Body>
escpos::Bytes render(const Header& h, Layout layout, Body&& body) {
  // Has to run before the encoder is created, because it fills the defaults the encoder takes,
  // such as 48 characters for a line left at 0 on 80 mm paper. It works on this function's own
  // copy, so the caller's layout keeps its zeros.
  Validate(layout);
  auto e = escpos::New({layout.CharsPerLine, layout.Codepage, layout.CodepageTable});
  const auto& loc = layout.Locale;
  for (int copy = 0; copy < layout.Copies; ++copy) {
    e.Init();
    if (layout.Logo && !layout.Logo->Data.empty())
      e.Align(1).Raster(layout.Logo->WidthBytes, layout.Logo->Height, layout.Logo->Data).Align(0);
    e.Align(1);
    if (!h.Name.empty()) e.Bold(true).Size(2, 2).Text(h.Name).Size(1, 1).Bold(false);
    if (!h.Address.empty()) e.Text(h.Address);
    if (!h.VATNumber.empty()) e.Text(Label(loc, "vat_number") + " " + h.VATNumber);
    if (!h.Phone.empty()) e.Text(Label(loc, "phone") + " " + h.Phone);
    e.Align(0).Rule('=');
    // With two copies of a new document only the second carries the mark; in a reprint the first
    // one does too.
    if (copy > 0 || layout.Reprint)
      e.Align(1).Bold(true).Line("*** " + Label(loc, "copy") + " ***").Bold(false).Align(0);
    // The body receives the completed layout, and must use that one: the caller's was moved from.
    body(e, layout);
    e.Feed(1).Align(1).FontB(true).Line("Velmora").FontB(false).Align(0);
    e.Feed(layout.FeedLines);
    e.Cut(layout.CutMode);
    if (copy == 0 && !layout.Reprint) e.KickDrawer(layout.DrawerPin);
  }
  return e.Bytes();
}

// Only quantities above 1 are spelled out, as in "2 x Lettino"; 1 and anything lower print the
// label alone.
std::string lineLabel(const Line& l) {
  return l.Quantity > 1 ? fmt::format("{} x {}", l.Quantity, l.Label) : l.Label;
}

// The amount is printed as it stands and is not multiplied by the quantity, so a Line has to carry
// the amount of the whole row.
void lines(Encoder& e, const std::vector<Line>& rows) {
  for (const auto& l : rows) e.Columns(lineLabel(l), FormatMoney(l.Amount));
}

// The sum comes from the document and is not checked against the VAT rows. In each of those the
// left side holds the rate and the taxable amount, the right side the tax: 2200 with 1000 taxable
// and 220 tax shows 22% and € 10,00 against € 2,20.
void total(Encoder& e, std::string_view loc, money::Cents sum, const std::vector<VATLine>& vat) {
  e.Bold(true).Size(1, 2).Columns(Label(loc, "total"), FormatMoney(sum)).Size(1, 1).Bold(false);
  for (const auto& v : vat)
    e.Columns(fmt::format("{} {} {} {}", Label(loc, "vat"), FormatRate(v.RateBP), Label(loc, "vat_on"),
                          FormatMoney(v.Taxable)),
              FormatMoney(v.Tax));
}

// Validate admits only 58 and 80 mm, so 6 is the module size for 80 mm paper.
int qrModule(const Layout& l) { return l.PaperWidthMM == 58 ? 5 : 6; }

// A titled block of rows. An empty one prints the "none" label and returns early, so it shows no
// total of zero; an empty total_key lists the rows without adding them up.
void section(Encoder& e, std::string_view loc, std::string_view title_key, const std::vector<Line>& rows,
             std::string_view total_key) {
  e.Rule('-').Bold(true).Line(Label(loc, title_key)).Bold(false);
  if (rows.empty()) {
    e.Line("  " + Label(loc, "none"));
    return;
  }
  lines(e, rows);
  if (total_key.empty()) return;
  money::Cents sum = 0;
  // Added up from the rows just printed, so the total always matches the lines above it.
  for (const auto& l : rows) sum += l.Amount;
  e.Bold(true).Columns(Label(loc, total_key), FormatMoney(sum)).Bold(false);
}

}  // namespace

// Replaces zero or empty fields with defaults and throws on the first value out of range. Each
// default goes in before its own check, and filled fields pass unchanged, so a second call on the
// same layout has no effect.
void Validate(Layout& l) {
  // Comes first because the default line length depends on the width.
  if (l.PaperWidthMM != 58 && l.PaperWidthMM != 80) invalid(fmt::format("paper width {}", l.PaperWidthMM));
  // Only 0 asks for the default. A given length is held to 24 to 64 but not compared with the
  // paper, so 48 on 58 mm paper is accepted.
  if (l.CharsPerLine == 0) l.CharsPerLine = l.PaperWidthMM == 58 ? 32 : 48;
  if (l.CharsPerLine < 24 || l.CharsPerLine > 64) invalid(fmt::format("chars per line {}", l.CharsPerLine));
  if (l.Codepage.empty()) l.Codepage = std::string(escpos::kDefaultCodepage);
  if (!escpos::Valid(l.Codepage)) invalid("codepage " + Quote(l.Codepage));
  if (l.CutMode.empty()) l.CutMode = "partial";
  if (l.CutMode != "full" && l.CutMode != "partial" && l.CutMode != "none") invalid("cut " + Quote(l.CutMode));
  // Unlike the line length and the copies, 0 is a real value here and means no extra feed.
  if (l.FeedLines < 0 || l.FeedLines > 10) invalid(fmt::format("feed lines {}", l.FeedLines));
  // Only 0 turns into one copy; a negative count is refused by the next check.
  if (l.Copies == 0) l.Copies = 1;
  if (l.Copies < 1 || l.Copies > 3) invalid(fmt::format("copies {}", l.Copies));
  if (l.DrawerPin != 0 && l.DrawerPin != 2 && l.DrawerPin != 5) invalid(fmt::format("drawer pin {}", l.DrawerPin));
}

// The layout is taken by value and moved into the template, so the lambda reads its own parameter
// l, which has the defaults filled in.
escpos::Bytes Ticket(const TicketDoc& d, Layout layout) {
  return render(d.Header, std::move(layout), [&](Encoder& e, const Layout& l) {
    const auto& loc = l.Locale;
    e.Align(1).Bold(true).Size(2, 1);
    e.Text(Label(loc, d.Entry ? "entry_ticket" : "ticket") + " " + d.Number);
    e.Size(1, 1).Bold(false);
    // This flag belongs to the ticket and prints a line in the body. It is separate from the
    // layout's Reprint, which governs the copy mark and the drawer pulse.
    if (d.Reprint) e.Bold(true).Text(Label(loc, "reprint")).Bold(false);
    if (d.Voided) e.Bold(true).Size(2, 1).Text(Label(loc, "voided")).Size(1, 1).Bold(false);
    e.Align(0).Columns(Label(loc, "service_day"), FormatDate(d.Date));
    if (d.IssuedAt) e.Columns(Label(loc, "issued"), FormatDateTime(*d.IssuedAt, d.Location));
    e.Rule('-');
    if (!d.Zone.empty()) e.Columns(Label(loc, "zone"), d.Zone);
    // An entry ticket has no spot row at all. Any other ticket has one, with the "to assign" label
    // while the spot is still empty.
    if (!d.Entry)
      e.Bold(true).Columns(Label(loc, "spot"), d.Spot.empty() ? Label(loc, "to_assign") : d.Spot).Bold(false);
    if (!d.Holder.empty()) e.Columns(Label(loc, "holder"), d.Holder);
    if (!d.Formula.empty()) e.Columns(Label(loc, "formula"), d.Formula);
    e.Rule('-');
    if (!d.Pack.empty()) e.Columns(d.Pack, FormatMoney(d.PackAmount));
    lines(e, d.Extras);
    e.Rule('-');
    total(e, loc, d.Total, d.VAT);
    if (!d.PaymentMethod.empty()) e.Columns(Label(loc, "payment"), d.PaymentMethod);
    // The booking code stands in when there is no payload of its own; with both empty no QR is
    // printed. The code is also printed as text below whenever it is set, even if the QR holds
    // something else.
    const auto& qr = d.QRPayload.empty() ? d.BookingCode : d.QRPayload;
    if (!qr.empty()) e.Feed(1).Align(1).QR(qr, qrModule(l), '1').Feed(1);
    if (!d.BookingCode.empty()) e.Align(1).Bold(true).Line(d.BookingCode).Bold(false);
    e.Align(0);
    if (!d.Notes.empty()) e.Rule('-').Text(d.Notes);
    e.Align(1).Bold(true).Text(Label(loc, "ticket_non_fiscal")).Bold(false).Align(0);
  });
}

escpos::Bytes Receipt(const ReceiptDoc& d, Layout layout) {
  return render(d.Header, std::move(layout), [&](Encoder& e, const Layout& l) {
    const auto& loc = l.Locale;
    e.Align(1).Bold(true).Text(Label(loc, "receipt")).Bold(false).Align(0);
    if (!d.Number.empty()) e.Columns(Label(loc, "number"), d.Number);
    e.Columns(Label(loc, "date"), FormatDateTime(d.Date, d.Location));
    if (!d.BookingCode.empty()) e.Columns(Label(loc, "booking_code"), d.BookingCode);
    e.Rule('-');
    lines(e, d.Lines);
    e.Rule('-');
    total(e, loc, d.Total, d.VAT);
    // Shown for any amount but zero, negative ones included.
    if (d.Credited != 0) e.Columns(Label(loc, "credited"), FormatMoney(d.Credited));
    if (!d.PaymentMethod.empty()) e.Columns(Label(loc, "payment"), d.PaymentMethod);
    if (!d.Operator.empty()) e.Columns(Label(loc, "operator"), d.Operator);
    e.Feed(1).Align(1).Text(Label(loc, "non_fiscal")).Align(0);
  });
}

// ClosedAt decides the kind of summary: without it the page is marked as a draft and leaves out
// the closing time, the counted amounts and the difference.
escpos::Bytes ZSummary(const ZDoc& d, Layout layout) {
  return render(d.Header, std::move(layout), [&](Encoder& e, const Layout& l) {
    const auto& loc = l.Locale;
    e.Align(1).Bold(true).Text(Label(loc, "z_title"));
    // Bold is still on from the title and is switched off on the next line, after both cases.
    if (!d.ClosedAt) e.Text("*** " + Label(loc, "z_draft") + " ***");
    e.Bold(false).Align(0);
    if (!d.Register.empty()) e.Columns(Label(loc, "register"), d.Register);
    if (!d.Session.empty()) e.Columns(Label(loc, "session"), ShortID(d.Session));
    e.Columns(Label(loc, "opened"), FormatDateTime(d.OpenedAt, d.Location));
    if (d.ClosedAt) e.Columns(Label(loc, "closed"), FormatDateTime(*d.ClosedAt, d.Location));
    if (!d.Operators.empty()) {
      std::string names;
      for (const auto& o : d.Operators) names += (names.empty() ? "" : ", ") + o;
      e.Text(Label(loc, "operators") + ": " + names);
    }
    e.Rule('-').Columns(Label(loc, "opening_float"), FormatMoney(d.OpeningFloat));
    section(e, loc, "takings", d.Takings, "takings_total");
    if (!d.VAT.empty()) {
      e.Rule('-').Bold(true).Line(Label(loc, "by_vat")).Bold(false);
      ZVATLine sum;
      for (const auto& v : d.VAT) {
        e.Columns(Label(loc, "vat") + " " + FormatRate(v.RateBP), FormatMoney(v.Gross));
        e.Columns("  " + Label(loc, "taxable"), FormatMoney(v.Taxable));
        e.Columns("  " + Label(loc, "tax"), FormatMoney(v.Tax));
        sum.Gross += v.Gross;
        sum.Taxable += v.Taxable;
        sum.Tax += v.Tax;
      }
      // With a single rate the total would only repeat the row above, so it appears from two rates
      // on.
      if (d.VAT.size() > 1) {
        e.Bold(true).Columns(Label(loc, "vat_total"), FormatMoney(sum.Gross)).Bold(false);
        e.Columns("  " + Label(loc, "taxable"), FormatMoney(sum.Taxable));
        e.Columns("  " + Label(loc, "tax"), FormatMoney(sum.Tax));
      }
    }
    section(e, loc, "by_method", d.ByMethod, "expected_total");
    // The empty key leaves the movements without a total.
    section(e, loc, "movements", d.Movements, "");
    if (d.ClosedAt) {
      section(e, loc, "counted", d.Counted, "counted_total");
      // Printed as the document gives it, not worked out from the counted and expected sections
      // above.
      e.Rule('=').Bold(true).Size(1, 2).Columns(Label(loc, "difference"), FormatMoney(d.Difference));
      e.Size(1, 1).Bold(false);
    }
  });
}

escpos::Bytes TestPage(const TestDoc& d, Layout layout) {
  Validate(layout);
  return render(d.Header, std::move(layout), [&](Encoder& e, const Layout& l) {
    const auto& loc = l.Locale;
    e.Align(1).Bold(true).Size(2, 2).Text(Label(loc, "test_title")).Size(1, 1).Bold(false).Align(0).Rule('-');
    e.Columns(Label(loc, "printer"), d.Name);
    e.Columns(Label(loc, "address"), fmt::format("{}:{}", d.Host, d.Port));
    // These are the values after the defaults are filled, so the page shows what the printer is
    // really driven with and not what was configured.
    e.Columns(Label(loc, "paper"), fmt::format("{} mm, {} {}", l.PaperWidthMM, l.CharsPerLine, Label(loc, "chars")));
    auto cp = ToUpperASCII(l.Codepage);
    if (l.CodepageTable) cp += fmt::format(" (ESC t {})", *l.CodepageTable);
    e.Columns(Label(loc, "codepage"), cp);
    if (d.Now) e.Columns(Label(loc, "date"), FormatDateTime(*d.Now, d.Location));
    e.Rule('-');
    // Accented letters and the euro sign lie outside ASCII, so a code page that does not match the
    // printer's table shows up here as wrong characters.
    e.Line(Label(loc, "charset") + ":").Text("àèéìòù ÀÈÉÌÒÙ ç ñ ü ß € 1.234,50").Rule('-');
    e.Line(Label(loc, "styles") + ":");
    e.Bold(true).Line(Label(loc, "bold")).Bold(false);
    e.Size(2, 2).Line(Label(loc, "double")).Size(1, 1);
    e.Align(1).Line("<- center ->").Align(2).Line("right").Align(0).Rule('-');
    e.Line(Label(loc, "columns") + ":");
    e.Columns(Label(loc, "sample"), FormatMoney(2500)).Columns("2 x Lettino", FormatMoney(1000));
    e.Feed(1).Align(1).QR("VELMORA-TEST", qrModule(l), '1').Feed(1).Text(Label(loc, "test_ok")).Align(0);
  });
}

// Euro sign first, a dot between thousands and a comma before the cents: 123456 gives "€ 1.234,56"
// and -5 gives "€ -0,05".
std::string FormatMoney(money::Cents c) {
  const bool negative = c < 0;
  // Converted to unsigned before the sign is turned, so the lowest possible value does not
  // overflow.
  const auto abs = negative ? -static_cast<unsigned long long>(c) : static_cast<unsigned long long>(c);
  auto euros = std::to_string(abs / 100);
  std::string grouped;
  for (std::size_t i = 0; i < euros.size(); ++i) {
    // A dot goes in wherever the digits left are a multiple of three, but not in front of the
    // first: "1234" gets one at index 1, with three digits to go, while "123" gets none.
    if (i > 0 && (euros.size() - i) % 3 == 0) grouped += '.';
    grouped += euros[i];
  }
  return fmt::format("€ {}{},{:02}", negative ? "-" : "", grouped, abs % 100);
}

// The rate is in hundredths of a percent: 2200 gives "22%", 550 "5,5%" and 2205 "22,05%".
std::string FormatRate(std::int64_t bp) {
  const bool negative = bp < 0;
  const auto abs = negative ? -static_cast<unsigned long long>(bp) : static_cast<unsigned long long>(bp);
  auto out = fmt::format("{}{}", negative ? "-" : "", abs / 100);
  // The remainder is not zero here, so stripping trailing zeros stops at a digit and cannot empty
  // the string.
  if (abs % 100 != 0) {
    auto frac = fmt::format("{:02}", abs % 100);
    while (frac.back() == '0') frac.pop_back();
    out += "," + frac;
  }
  return out + "%";
}

std::string FormatDate(calendar::Date d) {
  // The zero day prints as empty text, which leaves the label of its row without a value.
  if (d.IsZero()) return "";
  return fmt::format("{:02}/{:02}/{:04}", d.Day(), d.Month(), d.Year());
}

std::string FormatDateTime(Instant t, std::string_view zone) {
  // An empty zone name and one that cannot be loaded both fall back to UTC, so a bad setting
  // shifts the printed time but does not stop the print.
  const auto z = zone.empty() ? calendar::Zone::UTC() : calendar::LoadZone(zone).value_or(calendar::Zone::UTC());
  // Seconds are dropped by rounding down, not to the nearest minute. Rounding down also keeps the
  // later split into day and time of day positive for instants before 1970.
  const auto local = std::chrono::floor<std::chrono::minutes>(z.ToLocal(t));
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{local - day};
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}", static_cast<unsigned>(ymd.day()),
                     static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()), hms.hours().count(),
                     hms.minutes().count());
}

// Removes the hyphens, keeps the last eight characters and puts them in upper case: an id ending
// in "-1234567890ab" prints as "567890AB". A shorter id is kept whole, so "sess-1" gives "SESS1".
std::string ShortID(std::string_view id) {
  std::string s;
  for (char c : id)
    if (c != '-') s += c;
  if (s.size() > 8) s = s.substr(s.size() - 8);
  return ToUpperASCII(s);
}

}  // namespace velmora::printout
