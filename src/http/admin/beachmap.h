#pragma once
// Maps, zones and pools as the API shows them.
#include "domain/beachmap/service.h"
#include "http/api/contract/beachmap_types.h"

namespace velmora::http::admin {

api::Zone ZoneToAPI(const beachmap::ZoneView& v);
api::Pool PoolToAPI(const store::Pool& p);
api::Map MapToAPI(const beachmap::MapView& v);
api::MapDocument DocumentToAPI(const beachmap::Document& d);

}  // namespace velmora::http::admin
