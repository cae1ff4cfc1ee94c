#pragma once
// The booking service as the checkout's Bookings port.
#include <memory>

#include "domain/checkout/service.h"

namespace velmora::checkout {

std::shared_ptr<const Bookings> BookingsFrom(std::shared_ptr<const booking::Service> svc);

}  // namespace velmora::checkout
