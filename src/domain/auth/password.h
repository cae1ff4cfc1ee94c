#pragma once
// Argon2id password hashes in the PHC text form.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::auth {

struct Argon2Params {
  std::uint32_t Memory = 65536;  // KiB
  std::uint32_t Iterations = 3;
  std::uint8_t Parallelism = 2;
  std::uint32_t SaltLength = 16;
  std::uint32_t KeyLength = 32;
};
inline constexpr Argon2Params DefaultArgon2Params{};

// Throws ErrWeakPassword wrapped with the reason ("... : at least 10 characters", "... : too long").
void ValidatePassword(std::string_view password);

class Hasher {
 public:
  // At most max_concurrent derivations run at once: each takes Params.Memory KiB, so a burst of
  // logins cannot exhaust memory.
  explicit Hasher(Argon2Params params = DefaultArgon2Params, int max_concurrent = 4);
  ~Hasher();

  const Argon2Params& Params() const noexcept { return params_; }
  std::string Hash(std::string_view password) const;
  // False for a wrong password; throws ErrInvalidHash for a stored text that does not read.
  bool Verify(std::string_view password, std::string_view stored) const;
  bool NeedsRehash(std::string_view stored) const;

 private:
  Argon2Params params_;
  struct Gate;
  std::unique_ptr<Gate> gate_;
};

}  // namespace velmora::auth
