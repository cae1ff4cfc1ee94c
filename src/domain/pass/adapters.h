#pragma once
// The pass service's ports answered by the services that exist: the booking service, the
// inventory's season days and the customer service's credit ledger.
#include <memory>

#include "domain/booking/service.h"
#include "domain/customer/service.h"
#include "domain/inventory/service.h"
#include "domain/pass/service.h"

namespace velmora::pass {

std::shared_ptr<const pass::Bookings> BookingsPort(std::shared_ptr<const booking::Service> svc);
std::shared_ptr<const pass::Inventory> InventoryPort(std::shared_ptr<const inventory::Service> svc);
std::shared_ptr<const pass::Credits> CreditsPort(std::shared_ptr<const customer::Service> svc);

}  // namespace velmora::pass
