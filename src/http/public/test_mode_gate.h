#pragma once
// The test-mode service as the public site's gate.
#include <memory>

#include "http/public/handlers.h"

namespace velmora::testmode { class Service; }

namespace velmora::http::public_site {

std::shared_ptr<const TestMode> TestModeGate(std::shared_ptr<const testmode::Service> service);

}  // namespace velmora::http::public_site
