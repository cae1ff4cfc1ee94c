#pragma once
// The gateway's ports answered by other services, and the gateway as the booking service's.
#include <memory>

#include "domain/booking/service.h"
#include "domain/gateway/webhook.h"
#include "domain/payment/service.h"

namespace velmora::gateway {

std::shared_ptr<const Ledger> LedgerPort(std::shared_ptr<const payment::Service> svc);
std::shared_ptr<const HoldExpirer> HoldExpirerPort(std::shared_ptr<const booking::Service> svc);
// Weak: the gateway holds the booking service as its hold expirer.
std::shared_ptr<const booking::ExpiredRefunder> ExpiredRefunderPort(std::weak_ptr<const Service> svc);

}  // namespace velmora::gateway
