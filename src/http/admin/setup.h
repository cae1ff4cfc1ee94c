#pragma once
// The setup wizard's records as the API shows them.
#include "domain/setup/service.h"
#include "http/api/contract/seasons_types.h"

namespace velmora::http::admin {

api::SetupTemplate SetupTemplateToAPI(const setup::Template& t);

}  // namespace velmora::http::admin
