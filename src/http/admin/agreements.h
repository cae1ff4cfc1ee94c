#pragma once
// Agreements as the API shows them, and the request body as the service takes it.
#include "domain/agreements/agreements.h"
#include "http/api/contract/pricing_types.h"

namespace velmora::http::admin {

// A partner or category without a target, or an action or conditions the engine cannot read,
// throws the ValidationError the handler answers; the service is not called then.
agreements::AgreementInput AgreementInputFromAPI(const api::AgreementInput& b);
api::AgreementInput AgreementInputToAPI(const agreements::AgreementInput& in);
api::Agreement AgreementToAPI(const agreements::Agreement& a);
api::AgreementQuotaUsage QuotaUsageToAPI(std::string_view agreement_id, const agreements::QuotaUsage& u);

}  // namespace velmora::http::admin
