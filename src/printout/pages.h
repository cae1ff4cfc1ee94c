#pragma once
// The printable pages: self-contained HTML5 documents (inline style sheet, images as data URLs)
// that staff open from the panel and print, or save as PDF, with the browser. Texts in Italian,
// English, German and French; every value inserted is escaped. A page is built whole in memory
// and written with one write, so a failing render sends nothing.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "calendar/zone.h"
#include "core/time.h"
#include "money/money.h"

namespace velmora::printout::pages {

// The establishment block at the top of the Z report, the register and the statement.
struct Header {
  std::string Name;
  std::vector<std::string> AddressLines;
  std::string LegalName;
  std::string VATNumber;
  std::string FiscalCode;
  std::string ConcessionRef;
};

// ---- Z report -------------------------------------------------------------------------------

struct ZMethodRow {
  std::string Method;
  money::Cents Takings = 0, Expected = 0, Counted = 0, Difference = 0;
};

struct ZVATRow {
  std::int64_t RateBP = 0;
  money::Cents Taxable = 0, Tax = 0, Gross = 0;
};

struct ZMovement {
  Instant At{};
  std::string Kind;  // "in" or "out"
  money::Cents Amount = 0;
  std::string Reason;
};

struct ZReportDoc {
  std::string Locale;
  std::string Paper;  // "receipt80"; anything else is A4
  std::optional<calendar::Zone> Location;
  std::string Currency;
  pages::Header Header;
  std::string SessionID;
  std::string RegisterName, Register;
  bool Closed = false;
  Instant OpenedAt{};
  std::optional<Instant> ClosedAt;
  std::string OpenedBy, ClosedBy;
  Instant GeneratedAt{};
  money::Cents Float = 0, MovIn = 0, MovOut = 0;
  std::int64_t Payments = 0, Refunds = 0;
  std::vector<ZMethodRow> Methods;
  std::vector<ZVATRow> VAT;
  std::vector<ZMovement> Movements;
  money::Cents Difference = 0;
  std::string Notes;
};

// ---- Booking summary ------------------------------------------------------------------------

struct SummaryRow {
  std::string Label, Value;
};

// Texts arrive ready-made in the reader's language.
struct BookingSummary {
  std::string Locale;
  std::string Paper;
  std::string Establishment;
  std::string Title;
  std::string Hint;
  std::string BookingCode;
  std::string QRNote;
  std::string QRSVG;  // may be empty: no QR figure
  std::vector<SummaryRow> Summary, Totals;
  std::vector<std::string> Contacts;
};

// ---- Lifeguard list -------------------------------------------------------------------------

struct LifeguardRow {
  std::string Row, Spot, Occupant, Setup, Group;
  bool Arriving = false, Departing = false, BalanceDue = false;
};

// ---- Agreements register and partner statement ----------------------------------------------

struct RegisterCounters {
  std::int64_t Agreements = 0, Bookings = 0, SpotDays = 0, People = 0;
  money::Cents Revenue = 0, Discount = 0;
};

struct RegisterEntry {
  std::string Name, Code, Recipients, Conditions;
  std::optional<calendar::Date> ValidFrom, ValidTo;
  RegisterCounters Counters;
};

struct RegisterCategory {
  std::string Category;
  std::vector<RegisterEntry> Entries;
  RegisterCounters Total;
};

struct RegisterDoc {
  std::string Locale;
  std::string Currency;
  std::optional<calendar::Zone> Location;
  pages::Header Header;
  calendar::Date From, To;
  int SeasonYear = 0;
  Instant GeneratedAt{};
  std::vector<RegisterCategory> Categories;
  RegisterCounters Total;
};

struct StatementPartner {
  std::string Name, Address, Municipality, VATNumber, TaxCode;
};

struct StatementBooking {
  std::string Code, Guest, Group, Agreement;
  calendar::Date StartsOn, EndsOn;
  std::int64_t SpotDays = 0, People = 0;
  money::Cents Total = 0, Discount = 0, Partner = 0;
};

struct StatementPayment {
  calendar::Date ReceivedOn;
  std::string Method, Reference;
  money::Cents Amount = 0;
  bool Voided = false;
};

struct StatementDoc {
  std::string Locale;
  std::string Currency;
  std::optional<calendar::Zone> Location;
  pages::Header Header;
  StatementPartner Partner;
  calendar::Date From, To;
  Instant GeneratedAt{};
  std::vector<StatementBooking> Bookings;
  std::vector<StatementPayment> Payments;
  std::int64_t SpotDays = 0, People = 0;
  money::Cents Total = 0, Discount = 0, Opening = 0, Charged = 0, Paid = 0, Closing = 0;
};

// ---- Rendering ------------------------------------------------------------------------------

// Each writes the whole page with one write; a failed write is thrown as the stream's error.
void RenderZReport(std::ostream& out, const ZReportDoc& doc);
void RenderBookingSummary(std::ostream& out, const BookingSummary& doc);
// day: "YYYY-MM-DD" (any other text is shown as it is); slot: "FULL", "AM" or "PM".
void RenderLifeguardList(std::ostream& out, std::string_view locale, std::string_view establishment,
                         std::string_view day, std::string_view slot, std::int64_t occupied, std::int64_t free,
                         std::int64_t arrivals, std::int64_t departures, const std::vector<LifeguardRow>& rows);
void RenderAgreementsRegister(std::ostream& out, const RegisterDoc& doc);
void RenderPartnerStatement(std::ostream& out, const StatementDoc& doc);

// ---- Formatting -----------------------------------------------------------------------------

// "it", "en", "de" or "fr" from any tag ("en-GB" en, "DE_at" de); "it" otherwise.
std::string NormalizeLocale(std::string_view tag);
// 123456 EUR: "1.234,56 €" (it, de), "1 234,56 €" (fr, narrow no-break space), "€1,234.56" (en);
// negative amounts with U+2212.
std::string FormatMoney(money::Cents amount, std::string_view currency, std::string_view locale);
// DD/MM/YYYY, DD.MM.YYYY in German; empty for the zero day.
std::string FormatDate(calendar::Date d, std::string_view locale);
// The date and HH:MM of t in zone.
std::string FormatDateTime(Instant t, const calendar::Zone& zone, std::string_view locale);
// 2200 "22%", 550 "5,5%" ("5.5%" in English).
std::string FormatRate(std::int64_t bp, std::string_view locale);
// By the payment method order (cash, card, bank_transfer, wallet, credit, other, then the rest
// by code); stable.
void SortMethods(std::vector<ZMethodRow>& rows);
// The text escaped for HTML text and attribute values.
std::string Escape(std::string_view text);

}  // namespace velmora::printout::pages
