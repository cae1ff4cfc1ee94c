#pragma once
// The fiscal-driver port: a way of issuing fiscal documents.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/time.h"

namespace velmora::ext {

struct FiscalLine {
  std::string Description;
  std::int64_t Quantity = 0;
  std::int64_t UnitGross = 0;  // cents
  std::int64_t Gross = 0;      // cents
  std::int64_t VATRateBP = 0;  // basis points
};

struct FiscalPayment {
  std::string Method;
  std::int64_t Amount = 0;  // cents
};

// Stored in fiscal payloads and read back: its JSON members are the field names
// ("EstablishmentID", ..., "IssuedAt" as RFC 3339).
struct FiscalDocumentRequest {
  std::string EstablishmentID;
  std::string BookingID;
  std::string PaymentID;
  std::string Currency;
  std::vector<FiscalLine> Lines;
  std::vector<FiscalPayment> Payments;
  std::int64_t Total = 0;  // signed cents
  Instant IssuedAt{};
  std::string IdempotencyKey;
};

void to_json(nlohmann::ordered_json& j, const FiscalLine& v);
void to_json(nlohmann::ordered_json& j, const FiscalPayment& v);
void to_json(nlohmann::ordered_json& j, const FiscalDocumentRequest& v);
void from_json(const nlohmann::json& j, FiscalLine& v);
void from_json(const nlohmann::json& j, FiscalPayment& v);
void from_json(const nlohmann::json& j, FiscalDocumentRequest& v);

struct FiscalDocumentResult {
  std::string Ref;
  std::string Number;  // may be empty
  Instant IssuedAt{};
  std::string Raw;     // raw JSON of the driver's answer; may be empty
};

struct DeviceStatus {
  bool Online = false;
  std::string Message;
  Instant CheckedAt{};
};

class FiscalDriver {
 public:
  virtual ~FiscalDriver() = default;
  virtual std::string Code() const = 0;
  // An error offering Deferred (answering true) means the outcome is not known yet and the
  // call is to be repeated later.
  virtual FiscalDocumentResult Issue(const Context& ctx, const FiscalDocumentRequest& req) = 0;
  virtual DeviceStatus Status(const Context& ctx) = 0;
  virtual void Void(const Context& ctx, const std::string& ref) = 0;
};

}  // namespace velmora::ext
