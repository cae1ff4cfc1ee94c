#pragma once
// Shared by the driver's source files only.
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "domain/stripe/driver.h"

namespace velmora::stripe::detail {

using Form = std::vector<std::pair<std::string, std::string>>;

// A non-2xx answer, before it is classified.
struct ProviderFailure : std::exception {
  ProviderFailure(int status, std::string type, std::string code)
      : Status(status), Type(std::move(type)), Code(std::move(code)) {}
  const char* what() const noexcept override { return "provider refused the request"; }
  int Status;
  std::string Type;
  std::string Code;
};

// One call's client: the key of one establishment over the driver's connection settings.
class Client {
 public:
  // Throws ErrMissingCredentials when secret_key is empty or blank.
  Client(const Driver& d, std::string_view base, int retries, const ext::Credentials& creds);
  nlohmann::json Call(const Context& ctx, std::string_view op, std::string_view method, std::string_view path,
                      const Form& form, std::string_view idempotency_key) const;

 private:
  event::HTTPClient* http_;
  std::string base_;
  int retries_;
  std::string key_;
};

std::string Trim(std::string_view s);
std::string Str(const nlohmann::json& j, const char* key);
std::int64_t Int(const nlohmann::json& j, const char* key);
// The id of a member that is either an id or an expanded object.
std::string IdOf(const nlohmann::json& j, const char* key);
std::string PathID(std::string_view ref);

void FromSession(ext::PaymentEvent& ev, const nlohmann::json& cs);
void FromPaymentIntent(ext::PaymentEvent& ev, const nlohmann::json& pi);
void FromRefund(ext::PaymentEvent& ev, const nlohmann::json& re);

}  // namespace velmora::stripe::detail
