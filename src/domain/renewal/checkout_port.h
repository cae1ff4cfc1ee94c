#pragma once
// The renewal service's checkout port answered by the checkout service's manage-link operations.
#include <memory>

#include "domain/checkout/service.h"
#include "domain/renewal/service.h"

namespace velmora::renewal {

std::shared_ptr<const renewal::Checkout> CheckoutPort(std::shared_ptr<const checkout::Service> svc);

}  // namespace velmora::renewal
