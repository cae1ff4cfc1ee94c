#include "domain/booking/pricing_lines.h"

#include <algorithm>

namespace velmora::booking {

std::pair<std::vector<pricing::LineInput>, std::vector<int>> PricingLines(const std::vector<PricedLine>& lines) {
  std::pair<std::vector<pricing::LineInput>, std::vector<int>> out;
  auto& [engine, sources] = out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    pricing::LineInput unit{l.PackID, l.ZoneID, l.SpotID, {}, {}};
    unit.Segments.reserve(l.Segments.size());
    for (const auto& s : l.Segments) unit.Segments.push_back({s.SpotID, s.StartsOn, s.EndsOn});
    auto units = std::max<std::int64_t>(l.Quantity, 1);
    for (std::int64_t n = 0; n < units; ++n) {
      engine.push_back(unit);
      sources.push_back(static_cast<int>(i));
    }
    auto& first = engine[engine.size() - static_cast<std::size_t>(units)];
    for (const auto& x : l.Extras) first.Extras.push_back({x.ExtraID, x.Quantity});
  }
  return out;
}

}  // namespace velmora::booking
