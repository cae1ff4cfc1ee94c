#pragma once
// Price rules, fixed-duration prices, promo codes and booking policies as the API shows them,
// and the converters every pricing write of the panel shares.
#include <optional>
#include <string>
#include <string_view>

#include "domain/pricing/types.h"
#include "http/api/contract/pricing_types.h"
#include "http/api/contract/seasons_types.h"
#include "store/pricing_rules.h"

namespace velmora::pricingcfg {
struct PriceRule;
struct PromoCode;
struct Policy;
}  // namespace velmora::pricingcfg

namespace velmora::http::admin {

// Decimal text to the engine's decimal; a malformed text is the field error on field.
std::optional<pricing::Decimal> pcDecimalFromAPI(std::string_view field, const std::optional<std::string>& text);
pricing::Conditions pcConditionsFromAPI(const std::optional<api::PriceConditions>& c);
// factor before percent: at most one field error.
pricing::Action pcActionFromAPI(const api::PriceAction& a);
api::PriceAction pcActionToAPI(const pricing::Action& a);
api::PriceConditions pcConditionsToAPI(const pricing::Conditions& c);

api::PriceRule PriceRuleToAPI(const pricingcfg::PriceRule& r);
api::FixedPrice FixedPriceToAPI(const store::FixedDurationPrice& f);
api::PromoCode PromoCodeToAPI(const pricingcfg::PromoCode& c);
api::BookingPolicy PolicyToAPI(const pricingcfg::Policy& p);

}  // namespace velmora::http::admin
