#pragma once
// Find-a-spot results as the API shows them.
#include "domain/findspot/service.h"
#include "http/api/contract/operations_types.h"

namespace velmora::http::admin {

api::FindSpotResult FindSpotResultToAPI(const findspot::Result& r);

}  // namespace velmora::http::admin
