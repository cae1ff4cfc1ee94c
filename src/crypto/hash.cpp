/*
 * Computes SHA-256, SHA-1 and HMAC-SHA256 through OpenSSL and returns the raw digest bytes in a
 * std::string; the hex variants pass those bytes through HexEncode. Sha256 reuses a fetched
 * algorithm and a per-thread context, while the other two use one-shot calls. A digest counts as
 * made when OpenSSL reports success and the length it wrote equals the buffer size; otherwise
 * errors::Fatal is called.
 */
#include "crypto/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "errors/errors.h"

namespace velmora::crypto {

namespace {

// OpenSSL 3 looks an algorithm up in its provider store (under a lock) each time EVP_sha256() is
// used; fetched once, and with a context kept per thread, a hash costs only the hashing.
const EVP_MD* FetchedSha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string Sha256(std::string_view data) {
  // Reuse works because the init call below resets the context, so nothing of the thread's
  // previous hash carries over.
  thread_local DigestContext dc;
  std::string out(32, '\0');
  unsigned int len = 0;
  const EVP_MD* md = FetchedSha256();
  if (md == nullptr || dc.ctx == nullptr || EVP_DigestInit_ex2(dc.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(dc.ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(dc.ctx, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != out.size()) {
    errors::Fatal("crypto: sha256 failed");
  }
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string Sha1(std::string_view data) {
  std::string out(20, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha1(), nullptr) !=
          1 ||
      len != out.size()) {
    errors::Fatal("crypto: sha1 failed");
  }
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  // HMAC wants a non-null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr ||
      len != out.size()) {
    errors::Fatal("crypto: hmac-sha256 failed");
  }
  return out;
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) { return HexEncode(HmacSha256(key, data)); }

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading as unsigned char matters: with a signed char, 0xAF would shift to a negative index.
  // Here 0xAF gives digits 10 and 15, "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty views are equal without a compare, which keeps their possibly null data pointers out
  // of CRYPTO_memcmp.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velmora::crypto
