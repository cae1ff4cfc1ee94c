#pragma once
// Sealing of secrets that must be read back (TOTP secrets, webhook secrets, provider
// credentials): AES-256-GCM with associated data, under a ring of keys whose first is active.
//
// Sealed text: "v1:" + key id + ":" + unpadded base64url(nonce ‖ ciphertext ‖ tag). The key id
// is derived from the key itself, so adding or reordering keys never re-labels old values.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace velmora::crypto {

inline const errors::Sentinel ErrInvalidKey("crypto: invalid key");
inline const errors::Sentinel ErrMalformed("crypto: malformed sealed text");
inline const errors::Sentinel ErrShortBody("crypto: sealed text too short");
inline const errors::Sentinel ErrUnknownKey("crypto: unknown key id");
inline const errors::Sentinel ErrOpen("crypto: cannot open sealed text");

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// First 8 lower-case hexadecimal digits of SHA-256("velmora-key:" + key).
std::string KeyID(std::string_view key);

class KeyRing {
 public:
  struct Rotated {
    std::string Sealed;
    bool Changed = false;  // false when it was already sealed with the active key
  };

  // Seals plain with the active key and a fresh random nonce.
  std::string Encrypt(std::string_view plain, std::string_view associated_data) const;
  // Opens a sealed text with the key its id names. Throws ErrMalformed, ErrShortBody,
  // ErrUnknownKey or ErrOpen (other associated data, altered text).
  std::string Decrypt(std::string_view sealed, std::string_view associated_data) const;
  // Re-seals a value with the active key.
  Rotated Rotate(std::string_view sealed, std::string_view associated_data) const;

  const std::string& ActiveKeyID() const;

  struct Impl;

 private:
  explicit KeyRing(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
  friend KeyRing NewKeyRing(const std::vector<std::string>& keys);
};

// A ring over raw keys of 32 bytes each; the first is active. A key of another size throws
// "crypto: invalid key: key %d has %d bytes, want 32" (0-based index); an empty list
// "crypto: invalid key: no keys".
KeyRing NewKeyRing(const std::vector<std::string>& keys);

}  // namespace velmora::crypto
