#pragma once
// Operations a payment provider may offer beyond PaymentProvider; callers ask for them with
// dynamic_cast (std::dynamic_pointer_cast) on the provider they hold.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ext/payment.h"

namespace velmora::ext {

// Withdraws a payment that was started and not paid.
class PaymentCanceller {
 public:
  virtual ~PaymentCanceller() = default;
  virtual void CancelPayment(const Context& ctx, std::string_view provider_ref, const Credentials& creds) = 0;
};

// The provider's current view of a payment or refund: nullopt while nothing is settled.
class PaymentStatusReader {
 public:
  virtual ~PaymentStatusReader() = default;
  virtual std::optional<PaymentEvent> PaymentStatus(const Context& ctx, std::string_view provider_ref,
                                                    const Credentials& creds) = 0;
};

// Checks stored keys against the provider; answers the account's label.
class CredentialVerifier {
 public:
  virtual ~CredentialVerifier() = default;
  virtual std::string VerifyCredentials(const Context& ctx, const Credentials& creds) = 0;
};

// What the provider has refunded of a payment so far (cents), counting refunds whose answer never
// reached us: read before a refund is sent again under a key the provider has not seen.
class RefundedTotalReader {
 public:
  virtual ~RefundedTotalReader() = default;
  virtual std::int64_t RefundedTotal(const Context& ctx, std::string_view provider_ref, const Credentials& creds) = 0;
};

}  // namespace velmora::ext
