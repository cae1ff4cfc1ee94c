#pragma once
// Season passes and their released days as the API shows them.
#include <map>
#include <string>
#include <vector>

#include "http/api/contract/customers_types.h"
#include "http/api/contract/passes_types.h"
#include "store/season_passes.h"
#include "store/season_releases.h"

namespace velmora::pass {
struct Detail;
}

namespace velmora::http::admin {

api::SeasonPass SeasonPassToAPI(const store::SeasonPassView& v);
api::SeasonPassDetail seasonPassDetailToAPI(const pass::Detail& d);
// resold: reselling line id -> its booking id; none leaves every resold_booking_id out.
std::vector<api::SeasonRelease> seasonReleasesToAPI(const std::vector<store::SeasonRelease>& rows,
                                                    const std::map<std::string, std::string>* resold);

}  // namespace velmora::http::admin
