#pragma once
// A manual price set over the engine's price of a booking, kept reversible: the stored breakdown
// holds the engine's own breakdown and the price the booking had before. No state, no store:
// callers load and save the booking row.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/pricing/breakdown.h"

namespace velmora::priceoverride {

using money::Cents;

// The booking statuses in which a manual price may be set or removed.
extern const std::set<std::string, std::less<>> OverridableStatuses;

// The two price columns of a booking; an empty text is an absent column.
struct BookingPrice {
  std::string PriceCurrent;
  std::string PriceSnapshot;
};

struct EngineRef {
  std::optional<std::string> Previous;  // price_current to go back to, as stored
  pricing::PriceBreakdown Engine;
};

// The engine breakdown under the booking's price and the price to go back to. Manual prices
// never nest: one set over another wraps the same engine breakdown and previous price.
EngineRef EngineOf(const BookingPrice& b);

// The JSON to store in price_current for a manual total.
std::string Apply(const std::optional<std::string>& previous, Cents total, const pricing::PriceBreakdown& engine);

// The price_current to put back (none clears it) and the engine total.
std::pair<std::optional<std::string>, Cents> Restore(const BookingPrice& b);

// The VAT list rescaled to a new total, rates ascending, by largest remainder over the grosses.
std::vector<pricing::VATBreakdown> RescaleVAT(std::vector<pricing::VATBreakdown> entries, Cents total);

}  // namespace velmora::priceoverride
