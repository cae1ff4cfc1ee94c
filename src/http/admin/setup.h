#pragma once
// The setup wizard's records as the API shows them.
#include "domain/setup/service.h"
#include "http/api/contract/seasons_types.h"

namespace velmora::http::admin {

// With the season applying it makes without a year or days.
api::SetupTemplate SetupTemplateToAPI(const setup::Template& t, const setup::SeasonDays& season);

}  // namespace velmora::http::admin
