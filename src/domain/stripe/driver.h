#pragma once
// The card-payment driver: the provider's HTTPS API behind ext::PaymentProvider. It keeps no
// state beyond its connection settings; each call builds its client from the credentials it
// is handed, so one driver serves every establishment, live and test keys alike.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clock/clock.h"
#include "domain/event/http_client.h"
#include "errors/errors.h"
#include "ext/errors.h"
#include "ext/payment.h"
#include "ext/payment_extras.h"

namespace velmora::stripe {

inline constexpr std::string_view kCode = "stripe";
inline constexpr std::string_view kDefaultBaseURL = "https://api.stripe.com";
inline constexpr std::chrono::seconds kRequestTimeout{20};
// A notification body longer than this is refused unread.
inline constexpr std::size_t kMaxWebhookBody = 262144;
inline constexpr std::chrono::seconds kSignatureTolerance{300};

// The provider refused the request; its code (or type) is the provider code callers see.
class APIError : public errors::Error, public ext::ProviderCode {
 public:
  APIError(int status, std::string type, std::string code);
  std::string ProviderErrorCode() const override { return Code.empty() ? Type : Code; }
  int Status;
  std::string Type;
  std::string Code;
};

// A sentinel that also reports itself temporary.
class TemporarySentinel : public errors::Sentinel, public errors::Temporary {
 public:
  using errors::Sentinel::Sentinel;
  bool IsTemporary() const noexcept override { return true; }
};

class IdempotencyError : public errors::Error, public ext::IdempotencyConflict {
 public:
  IdempotencyError() : errors::Error("stripe: idempotency key reused with different parameters") {}
  bool IsIdempotencyConflict() const noexcept override { return true; }
};

inline const errors::Sentinel ErrMissingCredentials("stripe: missing credentials");
inline const errors::Sentinel ErrSecretKeyRefused("stripe: secret key refused");
inline const TemporarySentinel ErrServiceUnavailable("stripe: service unavailable");

struct Options {
  // Unset: a client with a 20 s overall time-out.
  std::shared_ptr<event::HTTPClient> HTTPClient;
  // Empty: the provider's public endpoint. One trailing "/" is dropped.
  std::string BaseURL;
  std::shared_ptr<clock::Clock> Clock;
  // Automatic retries of one request after a network failure; unset: 1.
  std::optional<std::int64_t> MaxNetworkRetries;
};

// "live", "test" or "" by the key's published prefix.
std::string KeyMode(std::string_view key);

class Driver : public ext::PaymentProvider,
               public ext::PaymentCanceller,
               public ext::PaymentStatusReader,
               public ext::CredentialVerifier,
               public ext::RefundedTotalReader {
 public:
  explicit Driver(Options options);
  static std::shared_ptr<Driver> New(Options options) { return std::make_shared<Driver>(std::move(options)); }

  std::string Code() const override { return std::string(kCode); }
  ext::PaymentCapabilities Capabilities() const override { return {true, true, true, true, true}; }
  ext::CreatePaymentResult CreatePayment(const Context& ctx, const ext::CreatePaymentRequest& req) override;
  ext::RefundResult Refund(const Context& ctx, const ext::RefundRequest& req) override;
  ext::PaymentEvent ParseWebhook(const Context& ctx, const HTTPRequestView& req, const ext::Credentials& creds) override;
  void CancelPayment(const Context& ctx, std::string_view provider_ref, const ext::Credentials& creds) override;
  std::optional<ext::PaymentEvent> PaymentStatus(const Context& ctx, std::string_view provider_ref,
                                                 const ext::Credentials& creds) override;
  std::string VerifyCredentials(const Context& ctx, const ext::Credentials& creds) override;
  // The amount_refunded of the payment's latest charge, in one call (the charge expanded).
  std::int64_t RefundedTotal(const Context& ctx, std::string_view provider_ref, const ext::Credentials& creds) override;

  const Options& Settings() const { return options_; }

  // Throws ext::ErrInvalidWebhookSignature unless header signs body with secret within the
  // tolerance of the driver's clock.
  void Verify(std::string_view body, std::string_view header, std::string_view secret) const;

 private:
  Options options_;
  std::string base_;
  int retries_;
};

// Inner steps, open for tests.
namespace detail {
// Clamped to [now + 31 min, now + 24 h]; unparsable text gives the earliest.
Instant SessionExpiry(Instant now, std::string_view text);
std::string CheckoutLocale(std::string_view text);
// The first "t" part of a signature header, when it is a number.
std::optional<std::int64_t> SignatureTimestamp(std::string_view header);
// "stripe: <op>: ..." for a failure the client threw (inside a catch block).
[[noreturn]] void MapErr(const Context& ctx, std::string_view op, std::exception_ptr failure);
// application/x-www-form-urlencoded escape.
std::string FormEscape(std::string_view s);
}  // namespace detail

}  // namespace velmora::stripe
