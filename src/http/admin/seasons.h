#pragma once
// Seasons, rate periods and closure days as the API shows them; the season rollover answer
// embeds a season through SeasonToAPI.
#include "http/api/contract/seasons_types.h"
#include "store/seasons.h"

namespace velmora::http::admin {

api::Season SeasonToAPI(const store::Season& s);
api::RatePeriod RatePeriodToAPI(const store::RatePeriod& p);
api::ClosureDay ClosureDayToAPI(const store::ClosureDay& c);

}  // namespace velmora::http::admin
