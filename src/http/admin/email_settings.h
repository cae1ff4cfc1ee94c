#pragma once
// The e-mail settings as the API shows them.
#include "domain/online/service.h"
#include "http/api/contract/printing_types.h"

namespace velmora::http::admin {

api::EmailSettings emailSettingsToAPI(const online::EmailSettings& s);
online::EmailConfig EmailConfigFromAPI(const api::EmailSettingsInput& in);

}  // namespace velmora::http::admin
