#pragma once
// The one-time first-run token as the desktop control keeps it: set by the launcher on a
// database without users, used up by the first owner creation that succeeds.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace velmora::desktop::control {

class SetupToken {
 public:
  // A new token replaces the old one and is usable again. An empty one disables the first run.
  void Set(std::string token);
  // The ConsumeSetupToken contract of Control: create runs under the lock, so two first runs
  // cannot both create an owner; ErrSetupTokenInvalid without a usable, equal token.
  void Consume(std::string_view given, const std::function<void()>& create);

 private:
  std::mutex mu_;
  std::string token_;
  bool used_ = false;
};

}  // namespace velmora::desktop::control
