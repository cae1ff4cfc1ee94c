#pragma once
// The online settings service as the ports of other packages.
#include <memory>

#include "domain/gateway/webhook.h"
#include "domain/online/service.h"

namespace velmora::online {

// The gateway's provider settings: ActiveProvider and ProviderConfig on the gateway's handle.
std::shared_ptr<const gateway::ProviderSettings> GatewaySettings(std::shared_ptr<const Service> svc);

}  // namespace velmora::online
