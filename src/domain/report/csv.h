#pragma once
// The one CSV form of every report: byte-order mark, ";" between fields, CR LF, Italian labels
// and numbers with a decimal comma, so that it opens as it is in an Italian spreadsheet.
#include <cstdint>
#include <exception>
#include <ostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "core/time.h"
#include "money/money.h"
#include "store/types.h"

namespace velmora::report {

// Where the rows of an export go: a CSVWriter, or a workbook.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void Row(std::span<const std::string> cells) = 0;
  void Row(std::initializer_list<std::string> cells) { Row(std::span<const std::string>(cells.begin(), cells.size())); }
};

class CSVWriter final : public RowSink {
 public:
  // Writes the byte-order mark at once; a failure is kept for Flush.
  explicit CSVWriter(std::ostream& out);
  using RowSink::Row;
  // An empty record writes an empty line. Nothing is written once an error is kept.
  void Row(std::span<const std::string> cells) override;
  // Throws the first error, "report: write csv: <cause>"; else writes out the buffer.
  void Flush();

 private:
  void fail();
  void drain();
  std::ostream& out_;
  std::string buf_;
  std::exception_ptr err_;
};

// A cell of free text guarded against formula injection (a leading apostrophe).
std::string text(std::string_view s);
// Basis points as a percentage with two decimals: 1234 "12,34", -5 "-0,05".
std::string FormatBP(std::int64_t bp);
// Cents as euros: 123456 "1234,56".
std::string FormatEuro(money::Cents c);
// "cents", "basis_points", or a plain count.
std::string formatMetric(std::string_view unit, std::int64_t v);
std::string count(std::int64_t n);

std::string dayLabel(calendar::Date d);  // "05/07/2026"; empty for the zero date
std::string weekLabel(calendar::Date d);  // "Settimana 27/2026"
std::string monthLabel(calendar::Date d);  // "Luglio 2026"

// The Italian name, else another non-blank one (the first language in order), else fallback.
std::string i18nName(const store::I18nText& name, std::string_view fallback);
// "Cliente anonimizzato" for an anonymised customer, else the trimmed full name.
std::string displayName(std::string_view first, std::string_view last, const std::optional<Instant>& anonymized_at);

// A fixed table of labels; a missing key gives the key itself (or, for one table, nothing).
class Labels {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;
  constexpr Labels(std::span<const Entry> e, bool key_when_missing = true) : e_(e), key_(key_when_missing) {}
  std::string operator()(std::string_view key) const;

 private:
  std::span<const Entry> e_;
  bool key_;
};

extern const Labels registerCategoryLabels, amountPerLabels, agreementChannelLabels, metricLabels, channelLabels,
    methodLabels, formulaLabels, leadTimeLabels, bookedStatusLabels, slotLabels, statusLabels, requestSlotsLabels,
    directionLabels, paymentStatusLabels, partnerKindLabels, partnerMethodLabels;

}  // namespace velmora::report
