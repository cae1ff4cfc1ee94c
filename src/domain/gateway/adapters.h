#pragma once
// The payment ledger service as the gateway's Ledger port.
#include <memory>

#include "domain/gateway/webhook.h"
#include "domain/payment/service.h"

namespace velmora::gateway {

std::shared_ptr<const Ledger> LedgerPort(std::shared_ptr<const payment::Service> svc);

}  // namespace velmora::gateway
