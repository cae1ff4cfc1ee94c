/*
 * Creates webhook secrets and builds the signed headers of a post. WebhookHeaders turns the post's
 * time into unix seconds once and uses that number for both the timestamp header and the
 * signature, so the two cannot differ.
 */
#include "domain/event/webhook.h"

#include "core/uuid.h"
#include "crypto/hash.h"
#include "errors/errors.h"
#include "errors/prefixed.h"

namespace velmora::event {

std::string NewWebhookSecret() {
  std::string raw(32, '\0');
  errors::Prefixed("event: webhook secret", [&] { RandomBytes(raw.data(), raw.size()); });
  // Hex doubles the 32 bytes to 64 digits; with the six-character prefix the secret is 70
  // characters long.
  return std::string(kWebhookSecretPrefix) + crypto::HexEncode(raw);
}

std::string WebhookSignature(std::int64_t unix_seconds, std::string_view body, std::string_view secret,
                             std::optional<std::string_view> previous_secret) {
  std::string t = std::to_string(unix_seconds);
  std::string signed_text = t + "." + std::string(body);
  std::string out = "t=" + t + ",v1=" + crypto::HmacSha256Hex(secret, signed_text);
  // Both entries sign the same text, so a receiver holding either secret finds a match.
  if (previous_secret) out += ",v1=" + crypto::HmacSha256Hex(*previous_secret, signed_text);
  return out;
}

std::vector<std::pair<std::string, std::string>> WebhookHeaders(const WebhookPost& post) {
  auto t = UnixSeconds(post.At);
  return {
      {"Content-Type", "application/json"},
      {"User-Agent", std::string(post.UserAgent.empty() ? kWebhookUserAgent : post.UserAgent)},
      {"Velmora-Event-Id", post.EventID},
      {"Velmora-Event-Type", post.EventType},
      {"Velmora-Delivery-Id", post.DeliveryID},
      {"Velmora-Timestamp", std::to_string(t)},
      {"Velmora-Signature", WebhookSignature(t, post.Body, post.Secret, post.PreviousSecret)},
  };
}

}  // namespace velmora::event
