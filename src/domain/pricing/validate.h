#pragma once
// Validation of what the engine is configured with. Each validator throws its first failure:
// a RuleError naming the record and the JSON path of the member, or for the settings an
// invalid-input error.
#include <span>
#include <string_view>

#include "domain/pricing/types.h"

namespace velmora::pricing {

void ValidateRule(const Rule& r);
void ValidatePromoCode(const PromoCode& p);
void ValidateAgreement(const Agreement& a);
void ValidateRuleSet(std::span<const Rule> rules, std::span<const RatePeriod> periods,
                     std::span<const FixedDurationPrice> fixed);
void ValidateSettings(const Settings& s);

// True when the action can take nothing off.
bool NoAction(const Action& a);

}  // namespace velmora::pricing
