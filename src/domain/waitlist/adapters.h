/*
 * Declares one conversion per port; the result shares ownership, so the service lives at least as
 * long as its port, and an empty pointer gives an empty one. The port classes themselves are not
 * visible to callers.
 */
#pragma once
// The services of other packages as the waitlist's ports.
#include <memory>

#include "domain/checkout/service.h"
#include "domain/customer/service.h"
#include "domain/inventory/service.h"
#include "domain/notify/service.h"
#include "domain/online/service.h"
#include "domain/waitlist/service.h"

namespace velmora::waitlist {

std::shared_ptr<const Holds> HoldsFrom(std::shared_ptr<const inventory::Service> svc);
std::shared_ptr<const Checkout> CheckoutFrom(std::shared_ptr<const checkout::Service> svc);
std::shared_ptr<const Notifier> NotifierFrom(std::shared_ptr<const notify::Service> svc);
std::shared_ptr<const Customers> CustomersFrom(std::shared_ptr<const customer::Service> svc);
std::shared_ptr<const Terms> TermsFrom(std::shared_ptr<const online::Service> svc);

}  // namespace velmora::waitlist
