#pragma once
// The booking service as find-a-spot's quoter and booker.
#include <memory>

#include "domain/booking/service.h"
#include "domain/findspot/ports.h"
#include "domain/pricingcfg/service.h"

namespace velmora::findspot {

// QuoteAll reads the price list once per search, with every spot of its requests.
std::shared_ptr<Quoter> BookingQuoter(std::shared_ptr<const booking::Service> bookings,
                                      std::shared_ptr<const pricingcfg::Service> pricing);
std::shared_ptr<Booker> BookingBooker(std::shared_ptr<const booking::Service> bookings);

}  // namespace velmora::findspot
