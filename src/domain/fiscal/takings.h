#pragma once
// The daily takings report: money taken per day or month, VAT rate and payment method, with
// the taxable part and the tax, totals per rate and a grand total; refunds count negative.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "calendar/date.h"
#include "money/money.h"
#include "store/payments.h"

namespace velmora::fiscal {

struct GroupBy {
  std::string Value;  // "day" or "month"
  bool Valid() const { return Value == "day" || Value == "month"; }
  bool operator==(const GroupBy&) const = default;
};

struct CorrispettiviQuery {
  std::optional<calendar::Date> From;
  std::optional<calendar::Date> To;
  fiscal::GroupBy GroupBy;  // empty: "day"
  std::string RegisterID;   // empty: every register
};

struct Row {
  std::string Period;  // "YYYY-MM-DD" or "YYYY-MM"
  std::int64_t RateBP = 0;
  std::string Method;
  std::int64_t Count = 0;
  money::Cents Gross = 0;
  money::Cents Taxable = 0;
  money::Cents Tax = 0;
  bool operator==(const Row&) const = default;
};

struct RateTotal {
  std::int64_t RateBP = 0;
  money::Cents Gross = 0;
  money::Cents Taxable = 0;
  money::Cents Tax = 0;
  bool operator==(const RateTotal&) const = default;
};

struct Report {
  calendar::Date From;
  calendar::Date To;
  fiscal::GroupBy GroupBy;
  std::string Currency;
  std::vector<Row> Rows;
  std::vector<RateTotal> Totals;
  money::Cents GrandTotal = 0;
};

inline constexpr int kMaxReportDays = 366;

// Sums the succeeded ones among the payments; a split that is empty or does not add up to the
// amount counts whole at the default rate.
Report BuildReport(const std::vector<store::Payment>& payments, calendar::Date from, calendar::Date to,
                   const fiscal::GroupBy& group_by, std::string currency, std::int64_t default_rate_bp);

// The accountant's file: UTF-8 BOM, ";" between fields, CR LF after each line.
void WriteCSV(std::ostream& out, const Report& report);

}  // namespace velmora::fiscal
