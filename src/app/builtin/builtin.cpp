/*
 * Answers payment and fiscal calls without contacting a provider or device: each success is built
 * on the spot from a fresh UUID or the clock, and nothing is stored here.
 */
#include "app/builtin/builtin.h"

#include "core/uuid.h"
#include "ext/errors.h"

namespace velmora::app::builtin {

ext::CreatePaymentResult Manual::CreatePayment(const Context&, const ext::CreatePaymentRequest& req) {
  // Zero is refused too; 1 is the smallest amount that gets a reference.
  if (req.Amount < 1) throw ErrAmountNotPositive;
  ext::CreatePaymentResult r;
  r.ProviderRef = "manual_" + NewUUIDv7();
  r.Mode = "none";
  return r;
}

ext::PaymentEvent Manual::ParseWebhook(const Context&, const HTTPRequestView&, const ext::Credentials&) {
  throw ext::ErrNotSupported;
}

ext::RefundResult Manual::Refund(const Context&, const ext::RefundRequest&) { throw ext::ErrNotSupported; }

ext::FiscalDocumentResult NoneFiscal::Issue(const Context&, const ext::FiscalDocumentRequest&) {
  ext::FiscalDocumentResult r;
  r.Ref = "none_" + NewUUIDv7();
  r.IssuedAt = clock_->Now();
  return r;
}

ext::DeviceStatus NoneFiscal::Status(const Context&) {
  ext::DeviceStatus s;
  // Set without probing anything, so callers learn that no device exists from the message alone.
  s.Online = true;
  s.Message = std::string(kNoDeviceMessage);
  s.CheckedAt = clock_->Now();
  return s;
}

// Accepts whatever ref it is given, unchecked, since Issue keeps no record to cancel.
void NoneFiscal::Void(const Context&, const std::string&) {}

}  // namespace velmora::app::builtin
