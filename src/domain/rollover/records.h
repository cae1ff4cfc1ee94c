#pragma once
// The two JSON values of a rollover record. The writer and the readers share these, so every
// member written is the member read.
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/rollover/service.h"
#include "store/json.h"

namespace velmora::rollover {

// "include_rate_periods", "include_closure_days", "include_price_rules", "include_fixed_prices",
// "include_policies", in that order.
store::JSON recordedOptions(const Input& in);
// "opens_on", "closes_on", the five counts, "season_passes" and "warnings", in that order.
store::JSON recordedResult(const Result& r);

struct RecordedResult {
  rollover::Counts Counts;
  std::int64_t SeasonPasses = 0;
  std::vector<Warning> Warnings;  // empty when absent
};
// Throws on a value that does not read: not JSON, not an object, or a member of the wrong kind.
RecordedResult decodeResult(const store::JSON& j);

// "rate_periods", "closure_days", "price_rules", "fixed_prices", "policies".
nlohmann::ordered_json countsJSON(const Counts& c);
nlohmann::ordered_json warningJSON(const Warning& w);

}  // namespace velmora::rollover
