#pragma once
// Moving a price list to another year: dates keep their weekday, their distance from Easter or
// their calendar date, whichever anchors them.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/pricing/types.h"

namespace velmora::pricing {

// The date moved by whole years (negative or zero too); end says it closes a range.
Date ShiftDate(Date d, int years, bool end);

struct SeasonCopy {
  RuleSet Rules;
  std::vector<std::string> Warnings;
};

// Gives the id of a copy from its kind ("rule", "rate_period", "fixed_price") and old id.
using IDFunc = std::function<std::string(std::string_view kind, std::string_view old_id)>;

// The price list copied into another year with fresh ids (old ids without an id function), and
// warnings about rate periods that no longer meet or that overlap. Invalid years are an
// invalid-input error.
SeasonCopy CopySeason(int from_year, int to_year, const std::vector<Rule>& rules,
                      const std::vector<RatePeriod>& periods, const std::vector<FixedDurationPrice>& fixed,
                      const IDFunc& id = {});

}  // namespace velmora::pricing
