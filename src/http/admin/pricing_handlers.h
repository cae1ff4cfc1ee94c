/*
 * Declares the handler set that answers the panel's pricing operations by overriding the virtual
 * methods of api::PricingOperations. A request comes in as a writer, the raw request and path ids
 * already taken out as strings, with query and header values in a params struct where the
 * operation has one. The price rule, fixed price, promo code and policy handlers turn the body
 * into a domain input, call one service and write its result back in API form. The class adds
 * nothing but three service pointers, which have to be set before requests are served. The
 * services are only forward declared, so a source file that calls them must include their own
 * headers.
 */
#pragma once
// The pricing area under /api/admin/v1: price lists, rules, policies, agreements and price
// simulation; built at start and only read afterwards.
#include <memory>
#include <string>

#include "http/admin/kit.h"
#include "http/api/contract/pricing_operations.h"

namespace velmora {
namespace agreements { class Service; }
namespace pricingcfg { class Service; class PolicyService; }
}  // namespace velmora

namespace velmora::http::admin {

// Each service may be absent where the installation does not provide it; a handler that needs
// an absent one answers "not_implemented".
class PricingHandlers : public HandlerSet, public api::PricingOperations {
 public:
  // Held by shared_ptr, which accepts a type that is only declared here; the full definition is
  // needed where the service is created or called.
  std::shared_ptr<agreements::Service> Agreements;
  // Required, as the catalog.
  std::shared_ptr<pricingcfg::Service> Pricing;
  // Serves the five policy handlers; rules, fixed prices and promo codes go through Pricing.
  std::shared_ptr<pricingcfg::PolicyService> Policies;

  // Agreements.
  void ListAgreements(ResponseWriter& w, Request& r, std::string establishmentId,
                      api::ListAgreementsParams params) override;
  void CreateAgreement(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::CreateAgreementParams params) override;
  void GetAgreement(ResponseWriter& w, Request& r, std::string establishmentId, std::string agreementId) override;
  void UpdateAgreement(ResponseWriter& w, Request& r, std::string establishmentId, std::string agreementId,
                       api::UpdateAgreementParams params) override;
  void DeleteAgreement(ResponseWriter& w, Request& r, std::string establishmentId, std::string agreementId,
                       api::DeleteAgreementParams params) override;
  // Has no params struct, so its signature offers no typed limit, cursor or filter, unlike
  // ListAgreements.
  void ListAgreementVersions(ResponseWriter& w, Request& r, std::string establishmentId,
                             std::string agreementId) override;
  void GetAgreementQuotaUsage(ResponseWriter& w, Request& r, std::string establishmentId, std::string agreementId,
                              api::GetAgreementQuotaUsageParams params) override;
  // Price rules, fixed-duration prices, promo codes and booking policies.
  void ListPriceRules(ResponseWriter& w, Request& r, std::string establishmentId, api::ListPriceRulesParams params) override;
  // The params argument is part of the overridden signature even though the body has no use for it
  // and leaves it unnamed.
  void CreatePriceRule(ResponseWriter& w, Request& r, std::string establishmentId, api::CreatePriceRuleParams params) override;
  void GetPriceRule(ResponseWriter& w, Request& r, std::string establishmentId, std::string priceRuleId) override;
  // A PUT replaces the rule: optional fields missing from the body return to their defaults. The
  // params carry the If-Match value.
  void UpdatePriceRule(ResponseWriter& w, Request& r, std::string establishmentId, std::string priceRuleId,
                       api::UpdatePriceRuleParams params) override;
  void DeletePriceRule(ResponseWriter& w, Request& r, std::string establishmentId, std::string priceRuleId,
                       api::DeletePriceRuleParams params) override;
  void ListFixedPrices(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::ListFixedPricesParams params) override;
  // Answers 409 when a price with the same season, pack, formula, category and period exists.
  void CreateFixedPrice(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::CreateFixedPriceParams params) override;
  void GetFixedPrice(ResponseWriter& w, Request& r, std::string establishmentId, std::string fixedPriceId) override;
  void UpdateFixedPrice(ResponseWriter& w, Request& r, std::string establishmentId, std::string fixedPriceId,
                        api::UpdateFixedPriceParams params) override;
  // Answers 204 without a body, and 412 when the If-Match version is outdated.
  void DeleteFixedPrice(ResponseWriter& w, Request& r, std::string establishmentId, std::string fixedPriceId,
                        api::DeleteFixedPriceParams params) override;
  // The active parameter has three states: true, false, or absent for both kinds.
  void ListPromoCodes(ResponseWriter& w, Request& r, std::string establishmentId, api::ListPromoCodesParams params) override;
  void CreatePromoCode(ResponseWriter& w, Request& r, std::string establishmentId, api::CreatePromoCodeParams params) override;
  void GetPromoCode(ResponseWriter& w, Request& r, std::string establishmentId, std::string promoCodeId) override;
  // The use count is not part of the body, and a new max_uses below it is refused.
  void UpdatePromoCode(ResponseWriter& w, Request& r, std::string establishmentId, std::string promoCodeId,
                       api::UpdatePromoCodeParams params) override;
  void DeletePromoCode(ResponseWriter& w, Request& r, std::string establishmentId, std::string promoCodeId,
                       api::DeletePromoCodeParams params) override;
  // Filters by season alone, and an absent season is passed to the service as an empty string.
  void ListPolicies(ResponseWriter& w, Request& r, std::string establishmentId, api::ListPoliciesParams params) override;
  void CreatePolicy(ResponseWriter& w, Request& r, std::string establishmentId, api::CreatePolicyParams params) override;
  void GetPolicy(ResponseWriter& w, Request& r, std::string establishmentId, std::string policyId) override;
  void UpdatePolicy(ResponseWriter& w, Request& r, std::string establishmentId, std::string policyId,
                    api::UpdatePolicyParams params) override;
  void DeletePolicy(ResponseWriter& w, Request& r, std::string establishmentId, std::string policyId,
                    api::DeletePolicyParams params) override;
  // This and the two operations below take no record id; what they work on comes from the
  // establishment, the params and the request.
  void SimulatePrice(ResponseWriter& w, Request& r, std::string establishmentId, api::SimulatePriceParams params) override;
  void GetPriceMatrix(ResponseWriter& w, Request& r, std::string establishmentId, api::GetPriceMatrixParams params) override;
  void GetPriceCoverage(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::GetPriceCoverageParams params) override;
};

}  // namespace velmora::http::admin
