/*
 * Checks rounding names and converts pricing settings to and from JSON. Reading overlays the
 * members present onto an existing object, so defaults can be set before the call.
 */
#include "domain/pricing/settings.h"

#include <nlohmann/json.hpp>

namespace velmora::pricing {

bool ValidRounding(std::string_view r) {
  return r.empty() || r == RoundingNone || r == RoundingEuro || r == RoundingFiftyCents;
}

void to_json(nlohmann::json& j, const Settings& s) {
  j = nlohmann::json{{"currency", s.Currency},
                     {"half_day_factor", s.HalfDayFactor},
                     {"rounding", s.Rounding},
                     {"default_vat_rate_bp", s.DefaultVATRateBP}};
  // An absent list makes from_json keep the target's own, so an emptied list reads back as empty
  // only into a target that has none.
  if (!s.LocalHolidays.empty()) j["local_holidays"] = s.LocalHolidays;
  if (!s.RecurringLocalHolidays.empty()) j["recurring_local_holidays"] = s.RecurringLocalHolidays;
}

void from_json(const nlohmann::json& j, Settings& s) {
  auto take = [&](const char* key, auto& field) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) it->get_to(field);
  };
  take("currency", s.Currency);
  take("half_day_factor", s.HalfDayFactor);
  take("rounding", s.Rounding);
  take("default_vat_rate_bp", s.DefaultVATRateBP);
  take("local_holidays", s.LocalHolidays);
  take("recurring_local_holidays", s.RecurringLocalHolidays);
}

}  // namespace velmora::pricing
