#pragma once
// The gateway's provider settings until an online settings service answers them: no
// establishment has a provider, so online payments are refused and notifications find no target.
#include <memory>

#include "domain/gateway/webhook.h"

namespace velmora::gateway {

std::shared_ptr<const ProviderSettings> NoProviderSettings();

}  // namespace velmora::gateway
