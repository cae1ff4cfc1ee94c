#pragma once
// The services of other packages as the checkout's ports.
#include <memory>

#include "domain/booking/service.h"
#include "domain/checkout/service.h"
#include "domain/gateway/webhook.h"
#include "domain/inventory/service.h"
#include "domain/online/service.h"
#include "domain/pass/service.h"
#include "domain/pricingcfg/service.h"

namespace velmora::notify {
class CheckoutNotifier;
}

namespace velmora::checkout {

std::shared_ptr<const Settings> SettingsFrom(std::shared_ptr<const online::Service> svc);
std::shared_ptr<const Inventory> InventoryFrom(std::shared_ptr<const inventory::Service> svc);
std::shared_ptr<const Pricer> PricerFrom(std::shared_ptr<const pricingcfg::Service> svc);
// The booking service, which also converts waitlist holds (HoldBookings).
std::shared_ptr<const Bookings> BookingsFrom(std::shared_ptr<const booking::Service> svc);
std::shared_ptr<const Payments> PaymentsFrom(std::shared_ptr<const gateway::Service> svc);
// Season-pass days given back from the manage area.
std::shared_ptr<const SeasonPasses> PassesFrom(std::shared_ptr<const pass::Service> svc);

// manage area
std::shared_ptr<const Notifier> NotifierFrom(std::shared_ptr<const notify::CheckoutNotifier> svc);

}  // namespace velmora::checkout
