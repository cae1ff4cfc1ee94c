#pragma once
// The booking service's ports answered by the services that exist today: the inventory, the
// pricing configuration's quote, the customer service, and payments straight from the store
// until the payment service lands.
#include <memory>

#include "domain/booking/service.h"
#include "domain/customer/service.h"
#include "domain/inventory/service.h"
#include "domain/pricingcfg/service.h"

namespace velmora::booking {

std::shared_ptr<const booking::Inventory> InventoryPort(std::shared_ptr<const inventory::Service> svc);
std::shared_ptr<const booking::Pricer> PricerPort(std::shared_ptr<const pricingcfg::Service> svc);
// Also answers OnlineCustomers.
std::shared_ptr<const booking::Customers> CustomersPort(std::shared_ptr<const customer::Service> svc);
// Lists the store's payment rows; a refund is one "refund" row of the manual provider that
// lowers the booking's paid amount. clock: the refund's time and business day (UTC).
std::shared_ptr<const booking::Payments> StorePayments(std::shared_ptr<clock::Clock> clock);

}  // namespace velmora::booking
