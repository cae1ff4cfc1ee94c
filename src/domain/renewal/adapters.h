#pragma once
// The renewal service's ports answered by the services that exist: the booking service and the
// credit service.
#include <memory>

#include "domain/booking/service.h"
#include "domain/credit/service.h"
#include "domain/renewal/service.h"

namespace velmora::renewal {

std::shared_ptr<const renewal::Bookings> BookingsPort(std::shared_ptr<const booking::Service> svc);
std::shared_ptr<const renewal::Credits> CreditsPort(std::shared_ptr<const credit::Service> svc);
std::shared_ptr<const renewal::CreditApplier> CreditApplierPort(std::shared_ptr<const credit::Service> svc);

}  // namespace velmora::renewal
