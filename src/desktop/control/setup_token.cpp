/*
 * Keeps one setup token and its used mark under a mutex.
 */
#include "desktop/control/setup_token.h"

#include "crypto/hash.h"
#include "desktop/errors.h"

namespace velmora::desktop::control {

void SetupToken::Set(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
  used_ = false;
}

void SetupToken::Consume(std::string_view given, const std::function<void()>& create) {
  std::lock_guard lock(mu_);
  // The empty check is needed because an empty given would equal an unset token.
  if (token_.empty() || used_ || !crypto::ConstantTimeEqual(token_, given)) throw ErrSetupTokenInvalid;
  // Must not call Set or Consume, which would wait for mu_.
  create();  // a failure leaves the token usable
  used_ = true;
}

}  // namespace velmora::desktop::control
