/*
 * Hashes and checks passwords with Argon2id, each stored as one PHC text that carries its own
 * parameters, salt and key. Hash derives with the hasher's parameters, while Verify reads the text
 * through DecodePHC and derives with what it finds there, so a text made under other settings
 * still verifies. Both hold a Slot of the hasher's Gate while deriving, which limits how many
 * derivations run at once. NeedsRehash compares parameters and derives nothing.
 */
#include "domain/auth/password.h"

#include <argon2.h>

#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

#include "core/blocking.h"
#include "core/text.h"
#include "core/uuid.h"
#include "crypto/base64.h"
#include "crypto/hash.h"
#include "domain/auth/auth.h"
#include "errors/prefixed.h"

namespace velmora::auth {
namespace {

struct Decoded {
  Argon2Params params;
  std::string salt;
  std::string key;
};

// Empty fields are kept, so a PHC text, which begins with the separator, gives six parts with an
// empty first one. The views point into s and last no longer than its text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

// Reads the decimal number right after `label` at the front of s; the rest of s follows it.
template <class T>
bool ReadNumber(std::string_view& s, std::string_view label, T& out) {
  if (s.substr(0, label.size()) != label) return false;
  s.remove_prefix(label.size());
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is not a digit and reports 64-bit overflow in ec.
  // The test against T comes before the cast: p=256 is refused for the 8-bit Parallelism instead
  // of wrapping to 0.
  if (ec != std::errc() || v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return true;
}

Decoded DecodePHC(std::string_view text) {
  auto parts = Split(text, '$');
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "argon2id") throw ErrInvalidHash;
  std::string_view v = parts[2];
  std::uint32_t version = 0;
  if (!ReadNumber(v, "v=", version) || version != 19) throw ErrInvalidHash;
  Decoded d;
  std::string_view p = parts[3];
  if (!ReadNumber(p, "m=", d.params.Memory) || !ReadNumber(p, ",t=", d.params.Iterations) ||
      !ReadNumber(p, ",p=", d.params.Parallelism)) {
    throw ErrInvalidHash;
  }
  // The text decides how much memory and time Verify spends, so the bounds are tested before any
  // derivation: at most 4194304 KiB (4 GiB) and 100 iterations.
  if (d.params.Memory < 1 || d.params.Memory > 4194304 || d.params.Iterations < 1 || d.params.Iterations > 100 ||
      d.params.Parallelism < 1) {
    throw ErrInvalidHash;
  }
  try {
    d.salt = crypto::DecodeBase64(parts[4], crypto::Alphabet::Std, crypto::Padding::Without);
    d.key = crypto::DecodeBase64(parts[5], crypto::Alphabet::Std, crypto::Padding::Without);
  } catch (const errors::Error&) {
    throw ErrInvalidHash;
  }
  if (d.salt.size() < 8 || d.key.size() < 16 || d.key.size() > 128) throw ErrInvalidHash;
  // Both lengths come from the decoded bytes, as the text has no field for them. KeyLength makes
  // Derive produce as many bytes as the stored key, which Verify then compares in full.
  d.params.SaltLength = static_cast<std::uint32_t>(d.salt.size());
  d.params.KeyLength = static_cast<std::uint32_t>(d.key.size());
  return d;
}


}  // namespace

// State shared by all derivations of one Hasher; free is the number of unused slots and is read
// and changed only under mu.
struct Hasher::Gate {
  std::mutex mu;
  std::condition_variable cv;
  int free;
};

namespace {
// Holds one slot of the gate for its lifetime: the constructor waits until one is free, and the
// destructor gives it back even when Derive throws.
class Slot {
 public:
  Slot(std::mutex& mu, std::condition_variable& cv, int& free) : mu_(mu), cv_(cv), free_(free) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  ~Slot() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    // Notified after the lock is released, so the woken thread need not wait for it; one returned
    // slot serves one waiter.
    cv_.notify_one();
  }

 private:
  std::mutex& mu_;
  std::condition_variable& cv_;
  int& free_;
};

std::string Derive(const Argon2Params& p, std::string_view password, std::string_view salt) {
  std::string key(p.KeyLength, '\0');
  int rc = argon2id_hash_raw(p.Iterations, p.Memory, p.Parallelism, password.data(), password.size(), salt.data(),
                             salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) throw errors::Error(std::string("auth: argon2: ") + argon2_error_message(rc));
  return key;
}
}  // namespace

void ValidatePassword(std::string_view password) {
  if (RuneCount(password) < 10) throw errors::WithDetail(ErrWeakPassword, "at least 10 characters");
  if (password.size() > 1024) throw errors::WithDetail(ErrWeakPassword, "too long");
}

Hasher::Hasher(Argon2Params params, int max_concurrent)
    : params_(params), gate_(std::make_unique<Gate>()) {
  // With zero slots every derivation would wait for ever, so a limit of zero or less counts as
  // one.
  gate_->free = max_concurrent > 0 ? max_concurrent : 1;
}

// Defined here because unique_ptr can delete a Gate only where the type is complete.
Hasher::~Hasher() = default;

std::string Hasher::Hash(std::string_view password) const {
  std::string salt(params_.SaltLength, '\0');
  errors::Prefixed("auth: salt", [&] { RandomBytes(salt.data(), salt.size()); });
  std::string key;
  {
    WillBlock();  // tens of milliseconds of hashing
    Slot slot(gate_->mu, gate_->cv, gate_->free);
    key = Derive(params_, password, salt);
  }
  return fmt::format("$argon2id$v=19$m={},t={},p={}${}${}", params_.Memory, params_.Iterations,
                     static_cast<unsigned>(params_.Parallelism),
                     crypto::EncodeBase64(salt, crypto::Alphabet::Std, crypto::Padding::Without),
                     crypto::EncodeBase64(key, crypto::Alphabet::Std, crypto::Padding::Without));
}

bool Hasher::Verify(std::string_view password, std::string_view stored) const {
  Decoded d = DecodePHC(stored);
  std::string key;
  {
    WillBlock();  // tens of milliseconds of hashing
    Slot slot(gate_->mu, gate_->cv, gate_->free);
    key = Derive(d.params, password, d.salt);
  }
  return crypto::ConstantTimeEqual(key, d.key);
}

bool Hasher::NeedsRehash(std::string_view stored) const {
  try {
    Decoded d = DecodePHC(stored);
    // The salt length is left out: a text that differs only there is not renewed.
    return d.params.Memory != params_.Memory || d.params.Iterations != params_.Iterations ||
           d.params.Parallelism != params_.Parallelism || d.params.KeyLength != params_.KeyLength;
  } catch (const errors::Error&) {
    // A text that does not read counts as one to replace, so callers get an answer here where
    // Verify would throw.
    return true;
  }
}

}  // namespace velmora::auth
