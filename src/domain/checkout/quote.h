#pragma once
// The steps of a public quote that need no service state.
#include <string>
#include <string_view>
#include <vector>

#include "domain/checkout/service.h"

namespace velmora::checkout {

I18nText discountLabel(std::string_view source);

// index maps each breakdown line to the selection line it was priced for.
std::vector<QuoteItem> quoteItems(const std::vector<int>& index, const std::vector<booking::LineInput>& lines,
                                  const std::vector<booking::ExtraInput>& extras, const pricing::PriceBreakdown& b,
                                  const OnlineCatalog& cat);

// Conflicts of the selection's places in a public availability answer.
std::vector<availability::Conflict> conflictsIn(const inventory::AvailabilityResult& avail, const OnlineCatalog& cat,
                                                const Selection& sel);

}  // namespace velmora::checkout
