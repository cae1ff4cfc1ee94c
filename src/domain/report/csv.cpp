/*
 * Encodes rows of cells as semicolon-separated text and supplies the formatting and label helpers
 * that fill those cells. Callers turn values into strings first, then pass whole rows to
 * CSVWriter, which quotes them into a buffer and writes that out in blocks. A failed write is
 * remembered rather than thrown, later rows are ignored, and Flush raises it, so each export has
 * to end with Flush.
 */
#include "domain/report/csv.h"

#include <fmt/format.h>

#include <array>

#include "core/text.h"
#include "domain/fiscal/format.h"
#include "domain/report/period.h"
#include "errors/errors.h"

namespace velmora::report {
namespace {

// A threshold, not a limit: Row appends a whole record before it compares sizes, so one wide row
// can go well past it.
constexpr std::size_t kBuffer = 4096;

// Besides separators, quotes and line breaks, leading white space forces quotes, since some
// readers trim it; trailing space does not. A field of just backslash and dot is quoted because
// PostgreSQL's COPY can read it as the end of the data.
bool needsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(";\"\r\n") != std::string_view::npos) return true;
  // Unsigned, because a signed char would turn 0xC2 into a negative number that never matches. In
  // UTF-8 the next-line character is C2 85 and the no-break space C2 A0, so those two need a look
  // at the second byte as well.
  unsigned char c = static_cast<unsigned char>(f.front());
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n' ||
         (f.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(f[1]) == 0x85 || static_cast<unsigned char>(f[1]) == 0xA0));
}

void encodeField(std::string& out, std::string_view f) {
  if (!needsQuotes(f)) {
    out += f;
    return;
  }
  out += '"';
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    switch (c) {
      case '"': out += "\"\""; break;
      case '\r':
        // A lone CR is dropped; CR LF becomes one CR LF.
        if (i + 1 < f.size() && f[i + 1] == '\n') {
          out += "\r\n";
          // Steps over the LF already written, which would otherwise produce a second line break.
          ++i;
        }
        break;
      case '\n': out += "\r\n"; break;
      default: out += c;
    }
  }
  out += '"';
}

}  // namespace

CSVWriter::CSVWriter(std::ostream& out) : out_(out) {
  // Between rows the buffer holds less than kBuffer, so a record of up to kBuffer bytes fits
  // without a new allocation.
  buf_.reserve(kBuffer * 2);
  // Goes straight to the stream, ahead of anything buffered, so even an export without rows starts
  // with the mark.
  out_.write("\xEF\xBB\xBF", 3);
  if (!out_) fail();
}

void CSVWriter::fail() {
  err_ = std::make_exception_ptr(errors::Error("report: write csv: write failed"));
}

void CSVWriter::drain() {
  out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
  // Emptied even when the write failed; the kept error then stops Row from adding more.
  buf_.clear();
  if (!out_) fail();
}

void CSVWriter::Row(std::span<const std::string> cells) {
  if (err_) return;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Written before every cell but the first, so a record without cells is only the line ending.
    if (i) buf_ += ';';
    encodeField(buf_, cells[i]);
  }
  buf_ += "\r\n";
  if (buf_.size() >= kBuffer) drain();
}

void CSVWriter::Flush() {
  if (err_) std::rethrow_exception(err_);
  drain();
  // Flushing the stream can fail even though the write before it succeeded, hence the further
  // check after it.
  if (!err_) out_.flush();
  if (!out_ && !err_) fail();
  if (err_) std::rethrow_exception(err_);
}

std::string text(std::string_view s) {
  if (!s.empty()) {
    char c = s.front();
    // Only the first character matters. The guard comes before the encoding, so both can apply:
    // "-Rossi; Anna" gains an apostrophe here and is later quoted for its semicolon.
    if (c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r') return "'" + std::string(s);
  }
  return std::string(s);
}

std::string FormatBP(std::int64_t bp) {
  // Negated as unsigned because the lowest int64 has no positive counterpart. The sign is printed
  // apart: for -5 the whole part is 0 and would lose it, while 5 / 100 and 5 % 100 give "-0,05".
  std::uint64_t a = bp < 0 ? 0 - static_cast<std::uint64_t>(bp) : static_cast<std::uint64_t>(bp);
  return fmt::format("{}{},{:02}", bp < 0 ? "-" : "", a / 100, a % 100);
}

std::string FormatEuro(money::Cents c) { return fiscal::FormatEuro(c); }

std::string formatMetric(std::string_view unit, std::int64_t v) {
  if (unit == "cents") return FormatEuro(v);
  if (unit == "basis_points") return FormatBP(v);
  return std::to_string(v);
}

std::string count(std::int64_t n) { return std::to_string(n); }

std::string dayLabel(calendar::Date d) {
  if (d.IsZero()) return "";
  return fmt::format("{:02}/{:02}/{:04}", d.Day(), d.Month(), d.Year());
}

// The year belongs to the ISO week, not to the date: 1 January 2027 is labelled "Settimana
// 53/2026".
std::string weekLabel(calendar::Date d) {
  auto [y, w] = ISOWeek(d);
  return fmt::format("Settimana {}/{}", w, y);
}

std::string monthLabel(calendar::Date d) {
  static constexpr std::array<std::string_view, 12> names = {"Gennaio", "Febbraio", "Marzo",     "Aprile",
                                                             "Maggio",  "Giugno",   "Luglio",    "Agosto",
                                                             "Settembre", "Ottobre", "Novembre", "Dicembre"};
  // Months count from 1 and the array from 0, so July, 7, reads index 6.
  return fmt::format("{} {}", names[d.Month() - 1], d.Year());
}

std::string i18nName(const store::I18nText& name, std::string_view fallback) {
  if (auto it = name.find("it"); it != name.end()) {
    auto t = TrimSpace(it->second);
    if (!t.empty()) return std::string(t);
  }
  // Reached when the Italian name is absent or blank. Blank values are passed over here too, so
  // the fallback is used only if no language has any text.
  for (const auto& [lang, value] : name) {
    auto t = TrimSpace(value);
    if (!t.empty()) return std::string(t);
  }
  return std::string(fallback);
}

std::string displayName(std::string_view first, std::string_view last, const std::optional<Instant>& anonymized_at) {
  if (anonymized_at) return "Cliente anonimizzato";
  std::string s = std::string(TrimSpace(first)) + " " + std::string(TrimSpace(last));
  // The second trim removes the joining space left over when one of the names is blank.
  return std::string(TrimSpace(s));
}

// Scans the entries in order, which suits tables this short; the first match wins.
std::string Labels::operator()(std::string_view key) const {
  for (const auto& [k, v] : e_) {
    if (k == key) return std::string(v);
  }
  return key_ ? std::string(key) : std::string();
}

namespace {
using E = Labels::Entry;
constexpr E kRegisterCategory[] = {{"residents", "Residenti"},          {"accommodation", "Strutture ricettive"},
                                   {"protected", "Categorie tutelate"}, {"companies", "Aziende"},
                                   {"associations", "Associazioni"},    {"other", "Altro"}};
constexpr E kAmountPer[] = {{"day", "al giorno"}, {"line", "per postazione"}, {"booking", "per prenotazione"}};
constexpr E kAgreementChannel[] = {
    {"desk", "cassa"}, {"online_code", "online con codice"}, {"online_link", "link della convenzione"}};
constexpr E kMetric[] = {{"occupancy_bp", "Occupazione %"},
                         {"revenue_collected", "Incassato"},
                         {"revenue_booked", "Venduto"},
                         {"bookings", "Prenotazioni"},
                         {"average_booking_value", "Valore medio prenotazione"},
                         {"cancellations", "Cancellazioni"},
                         {"no_shows", "Mancate presentazioni"},
                         {"season_passes_sold", "Abbonamenti venduti"},
                         {"released_units", "Unità rilasciate"},
                         {"resold_units", "Unità rivendute"}};
constexpr E kChannel[] = {{"desk", "Cassa"}, {"online", "Online"}, {"api", "API"}, {"counter", "Vendita al banco"}};
constexpr E kMethod[] = {{"cash", "Contanti"}, {"card", "Carta"},           {"bank_transfer", "Bonifico"},
                         {"wallet", "Wallet"}, {"credit", "Credito cliente"}, {"other", "Altro"}};
constexpr E kFormula[] = {{"half_day", "Mezza giornata"}, {"day", "Giornaliero"}, {"multi_day", "Più giorni"},
                          {"week", "Settimana"},          {"fortnight", "Quindicina"}, {"month", "Mese"},
                          {"season", "Stagione"}};
constexpr E kLeadTime[] = {{"same_day", "Stesso giorno"}, {"d1_3", "1-3 giorni"},   {"d4_7", "4-7 giorni"},
                           {"d8_14", "8-14 giorni"},      {"d15_30", "15-30 giorni"}, {"d31_60", "31-60 giorni"},
                           {"d61_plus", "Oltre 60 giorni"}};
// These four entries also stand in kStatus with the same wording, so a changed label has to be
// changed in both tables.
constexpr E kBookedStatus[] = {
    {"confirmed", "Confermata"}, {"checked_in", "Arrivato"}, {"completed", "Completata"}, {"no_show", "Non presentato"}};
constexpr E kSlot[] = {{"AM", "Mattina"}, {"PM", "Pomeriggio"}};
constexpr E kStatus[] = {{"draft", "Bozza"},          {"held", "In attesa"},        {"pending_payment", "In pagamento"},
                         {"awaiting_approval", "Da approvare"}, {"confirmed", "Confermata"}, {"checked_in", "Arrivato"},
                         {"completed", "Completata"}, {"cancelled", "Annullata"}, {"no_show", "Non presentato"},
                         {"expired", "Scaduta"},      {"rejected", "Rifiutata"}};
constexpr E kRequestSlots[] = {{"AM", "Mattina"}, {"PM", "Pomeriggio"}, {"FULL", "Giornata intera"}};
constexpr E kDirection[] = {{"in", "Incasso"}, {"refund", "Rimborso"}};
constexpr E kPaymentStatus[] = {
    {"pending", "In attesa"}, {"succeeded", "Riuscito"}, {"failed", "Non riuscito"}, {"cancelled", "Annullato"}};
constexpr E kPartnerKind[] = {{"struttura_ricettiva", "Struttura ricettiva"},
                              {"ente", "Ente"},
                              {"azienda", "Azienda"},
                              {"associazione", "Associazione"},
                              {"altro", "Altro"}};
constexpr E kPartnerMethod[] = {{"bank_transfer", "Bonifico"}, {"cash", "Contanti"}, {"card", "Carta"}, {"other", "Altro"}};
}  // namespace

// Each object keeps only a span over its array, so the arrays must live as long as the labels do;
// at namespace scope they last for the whole program. Only amountPerLabels passes false and so
// answers an unknown key with nothing.
const Labels registerCategoryLabels{kRegisterCategory}, amountPerLabels{kAmountPer, false},
    agreementChannelLabels{kAgreementChannel}, metricLabels{kMetric}, channelLabels{kChannel}, methodLabels{kMethod},
    formulaLabels{kFormula}, leadTimeLabels{kLeadTime}, bookedStatusLabels{kBookedStatus}, slotLabels{kSlot},
    statusLabels{kStatus}, requestSlotsLabels{kRequestSlots}, directionLabels{kDirection},
    paymentStatusLabels{kPaymentStatus}, partnerKindLabels{kPartnerKind}, partnerMethodLabels{kPartnerMethod};

}  // namespace velmora::report
