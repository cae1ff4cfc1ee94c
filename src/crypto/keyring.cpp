/*
 * Seals and opens short texts with AES-256-GCM under a list of keys, recording in the sealed text
 * the id of the key used. NewKeyRing checks the raw keys, derives their ids and fetches the cipher
 * once; after that the ring is shared as const. Encrypt uses the first key, while Decrypt parses
 * the text, picks candidate keys by id and lets the GCM tag decide. Rotate joins the two. OpenSSL
 * calls that fail throw with the queued error text, but a tag that does not verify is an ordinary
 * result that Decrypt turns into ErrOpen.
 */
#include "crypto/keyring.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>

#include <fmt/format.h>

#include "core/uuid.h"
#include "crypto/base64.h"
#include "crypto/hash.h"
#include "errors/prefixed.h"

namespace velmora::crypto {
namespace {

constexpr std::string_view kVersion = "v1:";
constexpr std::size_t kIDSize = 8;

struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

int Len(std::size_t n) { return static_cast<int>(n); }

// Reports the oldest queued OpenSSL error and drops the rest, so that leftovers are not blamed for
// a later, unrelated failure on this thread.
std::string OpenSSLError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown failure";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

[[noreturn]] void CipherFailure(std::string_view step) {
  throw errors::Error(fmt::format("crypto: {}: {}", step, OpenSSLError()));
}

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

struct KeyRing::Impl {
  struct Key {
    std::string id;
    std::array<unsigned char, kKeySize> bytes;
  };
  // NewKeyRing refuses an empty list, which is what makes the unchecked front() calls in KeyRing
  // valid.
  std::vector<Key> keys;  // keys[0] is active
  std::unique_ptr<EVP_CIPHER, CipherFree> cipher;

  ~Impl() {
    // OPENSSL_cleanse is used because a plain memset just before the memory is released may be
    // optimised away.
    for (auto& k : keys) OPENSSL_cleanse(k.bytes.data(), k.bytes.size());
  }

  std::string Seal(const Key& key, std::string_view plain, std::string_view ad) const;
  // nullopt when the tag does not verify.
  std::optional<std::string> Open(const Key& key, std::string_view body, std::string_view ad) const;
};

std::string KeyID(std::string_view key) {
  std::string input("velmora-key:");
  input += key;
  std::string id = Sha256Hex(input).substr(0, kIDSize);
  // The input holds the whole key in clear, so it is wiped before the string gives its memory
  // back.
  OPENSSL_cleanse(input.data(), input.size());
  return id;
}

KeyRing NewKeyRing(const std::vector<std::string>& keys) {
  if (keys.empty()) throw errors::WithDetail(ErrInvalidKey, "no keys");
  auto impl = std::make_shared<KeyRing::Impl>();
  // Reserving up front keeps the vector from growing in the loop; a reallocation would leave
  // unwiped key bytes in the freed block.
  impl->keys.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].size() != kKeySize) {
      throw errors::WithDetail(ErrInvalidKey,
                               fmt::format("key {} has {} bytes, want {}", i, keys[i].size(), kKeySize));
    }
    KeyRing::Impl::Key& k = impl->keys.emplace_back();
    k.id = KeyID(keys[i]);
    std::copy(keys[i].begin(), keys[i].end(), k.bytes.begin());
  }
  impl->cipher.reset(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  if (!impl->cipher) CipherFailure("set up AES-256-GCM");
  return KeyRing(std::move(impl));
}

std::string KeyRing::Impl::Seal(const Key& key, std::string_view plain, std::string_view ad) const {
  // One buffer holds nonce, ciphertext and tag in that order. GCM keeps the length of the text, so
  // 5 plain bytes make a 33-byte body: nonce at 0, ciphertext at 12, tag at 17.
  std::string body(kNonceSize + plain.size() + kTagSize, '\0');
  errors::Prefixed("crypto: nonce", [&] { RandomBytes(body.data(), kNonceSize); });
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The nonce must already be in the body, since its first 12 bytes are read here as the IV.
  // Associated data goes in with a null output, so it is authenticated but not encrypted, and it
  // has to precede the text.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.bytes.data(), Bytes(body), nullptr) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, Bytes(ad), Len(ad.size())) != 1)) {
    CipherFailure("seal");
  }
  unsigned char* out = Bytes(body) + kNonceSize;
  int written = 0;
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out, &n, Bytes(plain), Len(plain.size())) != 1) CipherFailure("seal");
    written = n;
  }
  // The tag exists only once the final call has run, so the two calls cannot be swapped.
  if (EVP_EncryptFinal_ex(ctx.get(), out + written, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, Len(kTagSize), out + plain.size()) != 1) {
    CipherFailure("seal");
  }
  std::string sealed(kVersion);
  sealed += key.id;
  sealed += ':';
  sealed += EncodeBase64(body, Alphabet::URL, Padding::Without);
  return sealed;
}

std::optional<std::string> KeyRing::Impl::Open(const Key& key, std::string_view body, std::string_view ad) const {
  // The caller must pass at least 28 bytes, nonce plus tag; with fewer, the unsigned length of the
  // ciphertext would wrap. Decrypt checks this before calling.
  const std::string_view nonce = body.substr(0, kNonceSize);
  const std::string_view text = body.substr(kNonceSize, body.size() - kNonceSize - kTagSize);
  // Copied into a string because the control call that sets the tag takes a non-const pointer.
  std::string tag(body.substr(body.size() - kTagSize));
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key.bytes.data(), Bytes(nonce), nullptr) != 1 ||
      (!ad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, Bytes(ad), Len(ad.size())) != 1)) {
    CipherFailure("open");
  }
  std::string plain(text.size(), '\0');
  int written = 0;
  if (!text.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), Bytes(plain), &n, Bytes(text), Len(text.size())) != 1) CipherFailure("open");
    written = n;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, Len(kTagSize), Bytes(tag)) != 1) CipherFailure("open");
  // This is where the tag is compared, so until it succeeds the decrypted bytes are
  // unauthenticated. On a mismatch they are wiped, and the error queue is cleared so that the next
  // failure does not report this one.
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + written, &n) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

std::string KeyRing::Encrypt(std::string_view plain, std::string_view associated_data) const {
  return impl_->Seal(impl_->keys.front(), plain, associated_data);
}

std::string KeyRing::Decrypt(std::string_view sealed, std::string_view associated_data) const {
  if (!sealed.starts_with(kVersion)) throw ErrMalformed;
  std::string_view rest = sealed.substr(kVersion.size());
  // The length test comes first so that index 8 exists: 8 id digits and the colon need 9
  // characters. An empty body gets past this test and is refused later as too short.
  if (rest.size() < kIDSize + 1 || rest[kIDSize] != ':' || !IsLowerHex(rest.substr(0, kIDSize))) {
    throw ErrMalformed;
  }
  const std::string_view id = rest.substr(0, kIDSize);
  std::string body;
  try {
    body = DecodeBase64(rest.substr(kIDSize + 1), Alphabet::URL, Padding::Without);
  } catch (const errors::Error&) {
    throw ErrMalformed;
  }
  if (body.size() < kNonceSize + kTagSize) throw ErrShortBody;
  // Separates two failures: no key in the ring carries the id, or some do but none of them
  // verifies the tag.
  bool known = false;
  // Ids are 32 bits: two keys may share one, so every key carrying the id is tried.
  for (const auto& key : impl_->keys) {
    if (key.id != id) continue;
    known = true;
    if (auto plain = impl_->Open(key, body, associated_data)) return std::move(*plain);
  }
  if (!known) throw ErrUnknownKey;
  throw ErrOpen;
}

KeyRing::Rotated KeyRing::Rotate(std::string_view sealed, std::string_view associated_data) const {
  // Decrypting comes first even if the active key already sealed the text, so damaged text or
  // wrong associated data throws instead of being returned as unchanged. It also proves the prefix
  // and id are there for the substr below.
  std::string plain = Decrypt(sealed, associated_data);
  const std::string_view id = sealed.substr(kVersion.size(), kIDSize);
  Rotated out;
  if (id == impl_->keys.front().id) {
    out.Sealed = std::string(sealed);
  } else {
    out.Sealed = Encrypt(plain, associated_data);
    out.Changed = true;
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  return out;
}

const std::string& KeyRing::ActiveKeyID() const { return impl_->keys.front().id; }

}  // namespace velmora::crypto
