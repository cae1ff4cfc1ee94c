#pragma once
// Two reports over a whole price list: what one day of each pack costs per category and rate
// period, and the days on which a pack has no price at all.
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/pricing/types.h"

namespace velmora::pricing {

struct MatrixCell {
  std::string PackID, PriceCategory, RatePeriod, ZoneID;
  calendar::Date Date;
  bool Priced = false;
  Cents Price = 0;
  friend bool operator==(const MatrixCell&, const MatrixCell&) = default;
};

struct CoverageGap {
  std::string PackID, PriceCategory;
  pricing::Channel Channel;
  calendar::Date From, To;
  friend bool operator==(const CoverageGap&, const CoverageGap&) = default;
};

// Empty lists mean: the catalog's active packs, every zone category, every rate period.
std::vector<MatrixCell> Matrix(const RuleSet& rules, const std::vector<std::string>& pack_ids,
                               const std::vector<std::string>& categories,
                               const std::vector<std::string>& period_codes, const Channel& channel,
                               const std::string& slots, const Formula& formula, const Catalog& catalog);

// No channels means "desk" and "online".
std::vector<CoverageGap> Coverage(const RuleSet& rules, calendar::Date first, calendar::Date last,
                                  const std::vector<std::string>& pack_ids, const std::vector<std::string>& categories,
                                  const std::vector<Channel>& channels, const std::string& slots,
                                  const Catalog& catalog);

void to_json(nlohmann::json& j, const MatrixCell& v);
void to_json(nlohmann::json& j, const CoverageGap& v);

}  // namespace velmora::pricing
