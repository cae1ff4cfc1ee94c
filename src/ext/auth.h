#pragma once
// The login-provider port (no built-in one). Its requests and results are opaque to the
// system: the provider and the screen that drives it agree on their values.
#include <map>
#include <string>

#include "core/context.h"

namespace velmora::ext {

struct BeginLoginRequest {
  std::map<std::string, std::string> Values;
};
struct BeginLoginResult {
  std::map<std::string, std::string> Values;
};
struct CompleteLoginRequest {
  std::map<std::string, std::string> Values;
};
struct CompleteLoginResult {
  std::map<std::string, std::string> Values;
};

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  virtual std::string Code() const = 0;
  virtual std::string DisplayName() const = 0;
  virtual BeginLoginResult BeginLogin(const Context& ctx, const BeginLoginRequest& req) = 0;
  virtual CompleteLoginResult CompleteLogin(const Context& ctx, const CompleteLoginRequest& req) = 0;
};

}  // namespace velmora::ext
