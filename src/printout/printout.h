#pragma once
// The four documents printed on receipt printers (day ticket, payment receipt, cash-closing
// summary, test page) laid out as ESC/POS streams, in Italian, English, German or French, with
// the money, rate and date formats of the receipts. Pure: the only failure is a bad layout setting.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "core/time.h"
#include "errors/errors.h"
#include "escpos/escpos.h"
#include "money/money.h"

namespace velmora::printout {

inline const errors::Sentinel ErrInvalidLayout("templates: invalid layout");

// The printer settings of one rendering.
struct Layout {
  int PaperWidthMM = 80;  // 58 or 80
  int CharsPerLine = 0;   // 0: 32 on 58 mm, 48 on 80 mm
  escpos::Codepage Codepage;  // empty: "cp858"
  std::optional<int> CodepageTable;
  std::optional<escpos::Raster> Logo;  // already dithered for this paper
  escpos::CutMode CutMode;  // empty: "partial"
  int FeedLines = 0;  // 0..10
  int Copies = 0;     // 0: 1; else 1..3
  int DrawerPin = 0;  // 0 (none), 2 or 5
  std::string Locale;
  // The document was printed before: every copy is marked as a copy and the drawer stays shut.
  bool Reprint = false;
};

struct Header {
  std::string Name;
  std::string Address;
  std::string VATNumber;
  std::string Phone;
};

struct Line {
  std::string Label;
  int Quantity = 0;  // printed only above 1
  money::Cents Amount = 0;
};

struct VATLine {
  std::int64_t RateBP = 0;
  money::Cents Taxable = 0;
  money::Cents Tax = 0;
};

struct TicketDoc {
  printout::Header Header;
  std::string Number;
  bool Entry = false;
  bool Reprint = false;
  bool Voided = false;
  calendar::Date Date;
  std::optional<Instant> IssuedAt;
  std::string Location;  // time zone name; empty: UTC
  std::string Zone;
  std::string Spot;
  std::string Holder;
  std::string Formula;
  std::string Pack;
  money::Cents PackAmount = 0;
  std::vector<Line> Extras;
  money::Cents Total = 0;
  std::vector<VATLine> VAT;
  std::string PaymentMethod;  // already translated
  std::string BookingCode;
  std::string QRPayload;
  std::string Notes;
};

struct ReceiptDoc {
  printout::Header Header;
  std::string Number;
  Instant Date{};
  std::string Location;
  std::string BookingCode;
  std::vector<Line> Lines;
  money::Cents Total = 0;
  std::vector<VATLine> VAT;
  money::Cents Credited = 0;  // of the total, what became the customer's credit; 0: no line
  std::string PaymentMethod;  // already translated
  std::string Operator;
};

// One VAT rate of the cash session's takings.
struct ZVATLine {
  std::int64_t RateBP = 0;
  money::Cents Taxable = 0;
  money::Cents Tax = 0;
  money::Cents Gross = 0;
};

struct ZDoc {
  printout::Header Header;
  std::string Register;
  std::string Session;
  Instant OpenedAt{};
  std::optional<Instant> ClosedAt;  // absent while the session is open
  std::string Location;
  std::vector<std::string> Operators;
  money::Cents OpeningFloat = 0;
  std::vector<Line> Takings;  // taken per method, refunds subtracted
  std::vector<ZVATLine> VAT;  // ascending rate
  std::vector<Line> ByMethod;
  std::vector<Line> Movements;  // out negative
  std::vector<Line> Counted;
  money::Cents Difference = 0;
};

struct TestDoc {
  printout::Header Header;
  std::string Name;
  std::string Host;
  int Port = 0;
  std::optional<Instant> Now;
  std::string Location;
};

escpos::Bytes Ticket(const TicketDoc& doc, Layout layout);
escpos::Bytes Receipt(const ReceiptDoc& doc, Layout layout);
escpos::Bytes ZSummary(const ZDoc& doc, Layout layout);
escpos::Bytes TestPage(const TestDoc& doc, Layout layout);

// Fills the defaults in; throws ErrInvalidLayout wrapped with the setting.
void Validate(Layout& layout);

// "€ 1.234,56", "€ -0,05".
std::string FormatMoney(money::Cents c);
// "22%", "5,5%", "4,25%".
std::string FormatRate(std::int64_t bp);
// "25/07/2025"; empty for the zero day.
std::string FormatDate(calendar::Date d);
// "25/07/2025 09:05" in the zone (UTC when empty or unknown).
std::string FormatDateTime(Instant t, std::string_view zone);
// The last 8 characters without dashes, upper case.
std::string ShortID(std::string_view id);

// The printed label in the locale's language ("it", "en", "de", "fr" by the first two letters;
// Italian otherwise); the key itself when unknown.
std::string Label(std::string_view locale, std::string_view key);
// The payment method's printed name; the code itself when it has none.
std::string MethodLabel(std::string_view locale, std::string_view method);

}  // namespace velmora::printout
