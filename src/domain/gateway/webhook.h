#pragma once
// What the payment gateway offers the payment-webhook route: the notification handed over as
// it arrived, and the outcome or the gateway's error.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/http_request.h"
#include "errors/errors.h"
#include "ext/errors.h"

namespace velmora::gateway {

// The provider could not be reached or asked to retry.
inline const errors::Sentinel ErrProviderUnavailable("gateway: payment provider unavailable");

// "gateway: ext: invalid webhook signature": no provider setting verifies the notification, or
// its body was refused. Also matches ext::ErrInvalidWebhookSignature.
class WebhookSignatureError : public errors::Sentinel {
 public:
  WebhookSignatureError() : errors::Sentinel("gateway: " + ext::ErrInvalidWebhookSignature.Text()) {}
  bool Matches(const errors::Sentinel& s) const noexcept override {
    return errors::Sentinel::Matches(s) || ext::ErrInvalidWebhookSignature.Matches(s);
  }
};
inline const WebhookSignatureError ErrWebhookSignature;

// A notification body longer than this is refused as ErrWebhookSignature.
inline constexpr std::size_t kWebhookBodyLimit = 262144;

struct WebhookOutcome {
  bool Duplicate = false;  // the provider event was applied before
  bool Ignored = false;    // verified, but nothing to apply
};

class WebhookHandler {
 public:
  virtual ~WebhookHandler() = default;
  // Verifies the notification against the establishment's provider settings and applies it
  // once per provider event. An unknown target wraps configerr::ErrConfigNotFound; a bad
  // signature or body is ErrWebhookSignature; a payment not known yet wraps
  // ErrProviderUnavailable (the provider sends it again later).
  virtual WebhookOutcome HandleWebhook(const Context& ctx, std::string_view provider, std::string_view establishment_id,
                                       const HTTPRequestView& req) = 0;
};

}  // namespace velmora::gateway
