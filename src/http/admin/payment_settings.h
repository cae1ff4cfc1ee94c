#pragma once
// The payment-provider settings as the API shows them: keys only masked.
#include "domain/online/service.h"
#include "http/api/contract/payments_types.h"

namespace velmora::http::admin {

api::PaymentSettings PaymentSettingsToAPI(const online::PaymentSettings& s);
api::PaymentSettingsTestResult PaymentSettingsTestResultToAPI(const online::TestResult& t);
online::PaymentSettingsInput PaymentSettingsFromAPI(const api::PaymentSettingsInput& in);

}  // namespace velmora::http::admin
