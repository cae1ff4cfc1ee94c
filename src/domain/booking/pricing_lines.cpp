/*
 * Expands booking lines by quantity into engine lines, with a parallel list giving the index of
 * each one's source line. The same list later turns engine field names in validation errors back
 * into names on the lines passed in, so it must come from the call that built the engine lines.
 */
#include "domain/booking/pricing_lines.h"

#include <algorithm>
#include <charconv>

#include "domain/configerr/configerr.h"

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
    // Taken after the pushes, which may reallocate the vector. With 2 engine lines already there
    // and a quantity of 3, the size is 5 and 5 - 3 = 2 is the line's first unit.
    auto& first = engine[engine.size() - static_cast<std::size_t>(units)];
    for (const auto& x : l.Extras) first.Extras.push_back({x.ExtraID, x.Quantity});
  }
  return out;
}

std::string RequestLineField(std::string_view engine_field, const std::vector<int>& sources) {
  constexpr std::string_view kLines = "lines[";
  if (!engine_field.starts_with(kLines)) return std::string(engine_field);
  const auto digits = engine_field.substr(kLines.size());
  std::size_t at = 0;
  const char* last = digits.data() + digits.size();
  const auto [end, ec] = std::from_chars(digits.data(), last, at);
  // The end == last test must precede *end, which would otherwise read past the view.
  if (ec != std::errc{} || end == last || *end != ']' || at >= sources.size()) return std::string(engine_field);
  return std::string(kLines) + std::to_string(sources[at]) + std::string(end, last);
}

void RethrowOnPricedLines(const std::exception_ptr& e, const std::vector<int>& sources) {
  const auto* v = errors::As<configerr::ValidationError>(e);
  if (v == nullptr) std::rethrow_exception(e);
  std::vector<configerr::FieldError> fields;
  for (const auto& f : v->Fields()) fields.push_back({RequestLineField(f.Field, sources), f.Message});
  throw configerr::ValidationError(std::move(fields));
}

}  // namespace velmora::booking
