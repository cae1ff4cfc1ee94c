#pragma once
// The payment-webhook route: the card-payment provider reports payment and refund outcomes. No
// login; the provider's signature, checked by the gateway, is the only proof of origin.
#include <chrono>
#include <memory>
#include <string>

#include "clock/clock.h"
#include "core/log.h"
#include "http/api/contract/device_operations.h"
#include "http/api/http.h"

namespace velmora::auth {
class RateLimiter;
}
namespace velmora::gateway {
class WebhookHandler;
}

namespace velmora::http::webhooks {

// A client address that sends this many rejected notifications within the window is shut out
// for the rest of it, valid notifications included.
inline constexpr int kRejectedLimit = 30;
inline constexpr std::chrono::seconds kRejectedWindow{60};

class Handlers : public api::WebhooksOperations {
 public:
  // Without a clock nothing is limited.
  Handlers(std::shared_ptr<gateway::WebhookHandler> gateway, std::shared_ptr<Logger> log,
           std::shared_ptr<clock::Clock> clock);

  std::shared_ptr<gateway::WebhookHandler> Gateway;  // absent: "not_implemented"
  std::shared_ptr<Logger> Log;                       // handed to the problem writer
  std::shared_ptr<clock::Clock> Clock;

  void ReceivePaymentWebhook(api::ResponseWriter& w, api::Request& r, std::string provider,
                             std::string establishmentId) override;

 private:
  std::shared_ptr<auth::RateLimiter> rejected_;  // per client address; absent: no limit
};

}  // namespace velmora::http::webhooks
