#include "http/webhooks/handlers.h"

#include <exception>

#include "domain/auth/ratelimit.h"
#include "domain/configerr/configerr.h"
#include "domain/gateway/webhook.h"
#include "http/admin/kit.h"
#include "http/api/contract/device_types.h"
#include "http/problem/problem.h"
#include "reqctx/reqctx.h"

namespace velmora::http::webhooks {

Handlers::Handlers(std::shared_ptr<gateway::WebhookHandler> gateway, std::shared_ptr<Logger> log,
                   std::shared_ptr<clock::Clock> clock)
    : Gateway(std::move(gateway)), Log(std::move(log)), Clock(std::move(clock)) {
  if (Clock) rejected_ = std::make_shared<auth::RateLimiter>(Clock, kRejectedLimit, kRejectedWindow);
}

void Handlers::ReceivePaymentWebhook(api::ResponseWriter& w, api::Request& r, std::string provider,
                                     std::string establishmentId) {
  if (!Gateway) return problem::Write(w, &r, "not_implemented");
  const std::string client = reqctx::From(r.ctx)->ClientIP;
  if (rejected_) {
    // Only a look: a call is counted once the gateway has refused it.
    auto d = rejected_->Peek(client);
    if (!d.allowed) return problem::Write(w, &r, "rate_limited", {problem::RetryAfter(d.retry_after)});
  }
  gateway::WebhookOutcome out;
  try {
    // A body past the limit cannot be read, which the gateway answers as a refused signature.
    if (r.body.size() > gateway::kWebhookBodyLimit) throw gateway::ErrWebhookSignature;
    out = Gateway->HandleWebhook(r.ctx, provider, establishmentId, r.View(gateway::kWebhookBodyLimit));
  } catch (...) {
    auto err = std::current_exception();
    // Forged or misdirected calls count against the sender; a provider asked to retry does not.
    if (rejected_ && (errors::Is(err, ext::ErrInvalidWebhookSignature) || errors::Is(err, configerr::ErrConfigNotFound))) {
      rejected_->Hit(client);
    }
    return problem::Error(w, r, Log.get(), err);
  }
  api::WebhookAck ack{.received = true};
  if (out.Duplicate) ack.duplicate = true;
  admin::noStore(w);
  admin::writeJSON(w, 200, ack);
}

}  // namespace velmora::http::webhooks
