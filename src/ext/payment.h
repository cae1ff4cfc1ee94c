#pragma once
// The payment-provider port: a way of taking money (at the desk, or an online provider).
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/http_request.h"
#include "core/time.h"

namespace velmora::ext {

// A provider setting's decrypted secrets, handed to the driver unchanged.
using Credentials = std::map<std::string, std::string>;

struct PaymentCapabilities {
  bool Online = false;
  bool Refunds = false;
  bool PartialRefunds = false;
  bool Wallets = false;
  bool EmbeddedMode = false;
};

struct CreatePaymentRequest {
  std::string EstablishmentID;
  std::string BookingID;
  std::string BookingCode;
  std::int64_t Amount = 0;  // cents
  std::string Currency;
  std::string Description;
  std::string CustomerEmail;
  std::string ReturnURL;
  std::string CancelURL;
  std::string PreferredMode;  // "embedded" or "redirect"
  std::string IdempotencyKey;
  std::map<std::string, std::string> Metadata;
  ext::Credentials Credentials;
};

struct CreatePaymentResult {
  std::string ProviderRef;
  std::string Mode;  // "redirect", "embedded" or "none"
  std::string RedirectURL;
  std::string ClientSecret;
  std::optional<Instant> ExpiresAt;
};

struct RefundRequest {
  std::string EstablishmentID;
  std::string PaymentID;
  std::string ProviderRef;
  std::int64_t Amount = 0;  // cents
  std::string Currency;
  std::string Reason;
  std::string IdempotencyKey;
  ext::Credentials Credentials;
};

struct RefundResult {
  std::string ProviderRef;
  std::string Status;  // "pending", "succeeded" or "failed"
};

struct PaymentEvent {
  std::string ProviderEventID;
  std::string Type;  // "payment.succeeded", "payment.failed", "payment.pending", "payment.refunded"
  std::string ProviderRef;
  std::string EstablishmentID;
  std::string BookingID;
  std::int64_t Amount = 0;  // cents
  std::string Currency;
  Instant OccurredAt{};
  std::string FailureReason;
  std::map<std::string, std::string> Metadata;
};

class PaymentProvider {
 public:
  virtual ~PaymentProvider() = default;
  virtual PaymentCapabilities Capabilities() const = 0;
  virtual std::string Code() const = 0;
  virtual CreatePaymentResult CreatePayment(const Context& ctx, const CreatePaymentRequest& req) = 0;
  // Verifies and reads a provider notification. Throws ErrInvalidWebhookSignature when
  // these credentials do not verify it, ErrIgnoredWebhookEvent for a notification about
  // nothing tracked, or another error.
  virtual PaymentEvent ParseWebhook(const Context& ctx, const HTTPRequestView& req, const Credentials& creds) = 0;
  virtual RefundResult Refund(const Context& ctx, const RefundRequest& req) = 0;
};

}  // namespace velmora::ext
