#pragma once
// Helpers shared by the browsing operations.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "domain/checkout/service.h"

namespace velmora::checkout::internal {

inline bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The spot's own category when it has one, else its zone's.
inline std::string SpotCategory(const store::Spot* spot, const store::Zone& zone) {
  if (spot && spot->PriceCategoryOverride && !spot->PriceCategoryOverride->empty()) return *spot->PriceCategoryOverride;
  return zone.PriceCategory;
}

inline bool KnownFormula(std::string_view f) {
  return std::find(std::begin(kFormulas), std::end(kFormulas), f) != std::end(kFormulas);
}

inline constexpr std::string_view kUnknownFormula = "Formula sconosciuta.";
inline constexpr std::string_view kZoneNotOnline = "Zona non prenotabile online.";
inline constexpr std::string_view kBadSlots = "Usa AM, PM o FULL.";

}  // namespace velmora::checkout::internal
