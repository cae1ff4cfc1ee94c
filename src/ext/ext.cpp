#include "ext/ext.h"

#include <nlohmann/json.hpp>

namespace velmora::ext {

namespace {

template <class Capability, class Answer>
bool AnyAnswers(const std::exception_ptr& e, Answer answer) {
  return errors::Walk(e, [&](const std::exception& x) {
    const auto* c = dynamic_cast<const Capability*>(&x);
    return c != nullptr && answer(*c);
  });
}

}  // namespace

bool IsTemporary(const std::exception_ptr& e) {
  return AnyAnswers<Temporary>(e, [](const Temporary& c) { return c.IsTemporary(); });
}

bool IsIdempotencyConflict(const std::exception_ptr& e) {
  return AnyAnswers<IdempotencyConflict>(e, [](const IdempotencyConflict& c) { return c.IsIdempotencyConflict(); });
}

bool IsDeferred(const std::exception_ptr& e) {
  return AnyAnswers<Deferred>(e, [](const Deferred& c) { return c.IsDeferred(); });
}

std::string ProviderCodeOf(const std::exception_ptr& e) {
  std::string code;
  AnyAnswers<ProviderCode>(e, [&](const ProviderCode& c) {
    code = c.ProviderErrorCode();
    return !code.empty();
  });
  return code;
}

void to_json(nlohmann::ordered_json& j, const FiscalLine& v) {
  j = {{"Description", v.Description},
       {"Quantity", v.Quantity},
       {"UnitGross", v.UnitGross},
       {"Gross", v.Gross},
       {"VATRateBP", v.VATRateBP}};
}

void to_json(nlohmann::ordered_json& j, const FiscalPayment& v) { j = {{"Method", v.Method}, {"Amount", v.Amount}}; }

void to_json(nlohmann::ordered_json& j, const FiscalDocumentRequest& v) {
  j = nlohmann::ordered_json::object();
  j["EstablishmentID"] = v.EstablishmentID;
  j["BookingID"] = v.BookingID;
  j["PaymentID"] = v.PaymentID;
  j["Currency"] = v.Currency;
  j["Lines"] = v.Lines;
  j["Payments"] = v.Payments;
  j["Total"] = v.Total;
  j["IssuedAt"] = FormatRFC3339Nano(v.IssuedAt);
  j["IdempotencyKey"] = v.IdempotencyKey;
}

namespace {

// Absent and null members keep their zero value.
template <class T>
void Get(const nlohmann::json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

void from_json(const nlohmann::json& j, FiscalLine& v) {
  Get(j, "Description", v.Description);
  Get(j, "Quantity", v.Quantity);
  Get(j, "UnitGross", v.UnitGross);
  Get(j, "Gross", v.Gross);
  Get(j, "VATRateBP", v.VATRateBP);
}

void from_json(const nlohmann::json& j, FiscalPayment& v) {
  Get(j, "Method", v.Method);
  Get(j, "Amount", v.Amount);
}

void from_json(const nlohmann::json& j, FiscalDocumentRequest& v) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "fiscal document request is not an object", &j);
  Get(j, "EstablishmentID", v.EstablishmentID);
  Get(j, "BookingID", v.BookingID);
  Get(j, "PaymentID", v.PaymentID);
  Get(j, "Currency", v.Currency);
  Get(j, "Lines", v.Lines);
  Get(j, "Payments", v.Payments);
  Get(j, "Total", v.Total);
  std::string issued;
  Get(j, "IssuedAt", issued);
  if (!issued.empty()) {
    auto at = ParseRFC3339(issued);
    if (!at) throw nlohmann::json::other_error::create(501, "IssuedAt is not an RFC 3339 time", &j);
    v.IssuedAt = *at;
  }
  Get(j, "IdempotencyKey", v.IdempotencyKey);
}

}  // namespace velmora::ext
