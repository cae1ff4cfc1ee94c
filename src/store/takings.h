#pragma once
// The takings of a range of business days summed by the database: per period (day or month),
// VAT rate and payment method, refunds negative.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calendar/date.h"
#include "money/money.h"
#include "store/db.h"
#include "store/scope.h"

namespace velmora::store {

struct TakingsSum {
  std::string Period;  // "YYYY-MM-DD", or "YYYY-MM" by month
  std::int64_t RateBP = 0;
  std::string Method;
  money::Cents Gross = 0;  // signed
  std::int64_t Count = 0;  // VAT shares added
};

struct TakingsQuery {
  calendar::Date First;
  calendar::Date Last;
  bool ByMonth = false;
  std::optional<std::string> RegisterID;  // only payments of that register's cash sessions
  std::int64_t DefaultRateBP = 0;          // for a payment whose split does not add up to it
};

// Succeeded, non-test payments of the range; a split whose shares do not add up to the amount
// (or that is empty) counts whole at the default rate. One row per period, rate and method.
std::vector<TakingsSum> SumTakings(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   const TakingsQuery& query);

}  // namespace velmora::store
