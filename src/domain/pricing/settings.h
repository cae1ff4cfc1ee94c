#pragma once
// The pricing settings of an establishment (the "pricing" member of its settings document).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "calendar/date.h"
#include "calendar/month_day.h"
#include "domain/pricing/decimal.h"

namespace velmora::pricing {

// "none", "euro", "fifty_cents"; the empty text means "none".
using Rounding = std::string;
inline constexpr std::string_view RoundingNone = "none";
inline constexpr std::string_view RoundingEuro = "euro";
inline constexpr std::string_view RoundingFiftyCents = "fifty_cents";
bool ValidRounding(std::string_view r);

struct Settings {
  std::string Currency;
  Decimal HalfDayFactor;
  pricing::Rounding Rounding;
  std::int64_t DefaultVATRateBP = 0;
  std::vector<calendar::Date> LocalHolidays;
  std::vector<calendar::MonthDay> RecurringLocalHolidays;
  bool operator==(const Settings&) const = default;
};

// Members "currency", "half_day_factor", "rounding", "default_vat_rate_bp", then
// "local_holidays" and "recurring_local_holidays", each left out when empty. A reader keeps the
// target's values for absent members.
void to_json(nlohmann::json& j, const Settings& s);
void from_json(const nlohmann::json& j, Settings& s);

}  // namespace velmora::pricing
