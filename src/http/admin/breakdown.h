#pragma once
// The engine's price breakdown as every answer of the panel that shows a price writes it.
#include "domain/pricing/breakdown.h"
#include "http/api/contract/pricing_types.h"

namespace velmora::http::admin {

// Lists come out as [] when empty, except the booking-level extras, which are left out.
api::PriceBreakdown BreakdownToAPI(const pricing::PriceBreakdown& b);

}  // namespace velmora::http::admin
