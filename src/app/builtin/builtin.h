#pragma once
// The drivers that come with the program: payments recorded by hand, and fiscal documents
// without a device (the manager issues them).
#include <memory>

#include "clock/clock.h"
#include "ext/fiscal.h"
#include "ext/payment.h"

namespace velmora::app::builtin {

class Manual final : public ext::PaymentProvider {
 public:
  ext::PaymentCapabilities Capabilities() const override { return {}; }
  std::string Code() const override { return "manual"; }
  // "manual_" + a new UUIDv7, mode "none"; a non-positive amount is refused.
  ext::CreatePaymentResult CreatePayment(const Context& ctx, const ext::CreatePaymentRequest& req) override;
  ext::PaymentEvent ParseWebhook(const Context& ctx, const HTTPRequestView& req, const ext::Credentials& creds) override;
  ext::RefundResult Refund(const Context& ctx, const ext::RefundRequest& req) override;
};

inline const errors::Sentinel ErrAmountNotPositive("builtin: amount must be positive");

class NoneFiscal final : public ext::FiscalDriver {
 public:
  explicit NoneFiscal(std::shared_ptr<clock::Clock> clock) : clock_(clock ? std::move(clock) : clock::System()) {}
  std::string Code() const override { return "none"; }
  // "none_" + a new UUIDv7 issued now; never fails.
  ext::FiscalDocumentResult Issue(const Context& ctx, const ext::FiscalDocumentRequest& req) override;
  ext::DeviceStatus Status(const Context& ctx) override;
  void Void(const Context& ctx, const std::string& ref) override;

 private:
  std::shared_ptr<clock::Clock> clock_;
};

inline constexpr std::string_view kNoDeviceMessage =
    "Nessun dispositivo fiscale collegato: l'emissione è a cura del gestore.";

}  // namespace velmora::app::builtin
