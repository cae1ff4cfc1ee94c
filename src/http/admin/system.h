#pragma once
// Instance metadata and the update state as the API shows them.
#include "domain/meta/meta.h"
#include "domain/update/service.h"
#include "http/api/contract/system_types.h"

namespace velmora::http::admin {

// The desktop's local-network address carries a QR code of its panel address.
api::Meta MetaToAPI(const meta::Meta& m);
api::SystemUpdate SystemUpdateToAPI(const update::Status& s);

}  // namespace velmora::http::admin
