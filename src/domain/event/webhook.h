#pragma once
// Webhook secrets and the signature of every post.
//
// Velmora-Signature: t=<unix seconds>,v1=<hex HMAC-SHA256(secret, "<t>.<raw body>")>, with a
// second v1 entry signed by the previous secret while a rotation's grace lasts. Receivers
// recompute the HMAC over the timestamp and the exact body and refuse stale timestamps.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time.h"

namespace velmora::event {

inline constexpr std::string_view kWebhookSecretPrefix = "vmwhs_";
inline constexpr std::string_view kWebhookUserAgent = "Velmora-Webhooks/1";

// "vmwhs_" + 64 lower-case hex digits of 32 random bytes. Throws "event: webhook secret: %w".
std::string NewWebhookSecret();

// "t=<t>,v1=<hex>[,v1=<hex of previous>]".
std::string WebhookSignature(std::int64_t unix_seconds, std::string_view body, std::string_view secret,
                             std::optional<std::string_view> previous_secret = std::nullopt);

struct WebhookPost {
  std::string EventID;
  std::string EventType;
  std::string DeliveryID;
  Instant At{};
  std::string_view Body;
  std::string_view Secret;
  std::optional<std::string_view> PreviousSecret;  // during a rotation's grace
  std::string_view UserAgent = kWebhookUserAgent;
};

// The headers of a signed post, in the order they are sent.
std::vector<std::pair<std::string, std::string>> WebhookHeaders(const WebhookPost& post);

}  // namespace velmora::event
