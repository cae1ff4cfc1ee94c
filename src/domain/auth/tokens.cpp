/*
 * Turns random bytes into credential text, checks the form of keys, and computes and verifies
 * time-based one-time codes. Session tokens are written as base64url, API keys and TOTP secrets as
 * base32. Parsing a key yields its prefix and says nothing about whether such a key was ever
 * issued. Checking a one-time code runs the other way: the secret is decoded, an HMAC is computed
 * for each nearby time step, and the results are compared with the code. The functions share no
 * mutable state, so no order of calls is needed.
 */
#include "domain/auth/tokens.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "core/text.h"
#include "core/uuid.h"
#include "crypto/base64.h"
#include "crypto/hash.h"
#include "errors/errors.h"
#include "errors/prefixed.h"

namespace velmora::auth {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string Random(size_t n, std::string_view error_prefix) {
  std::string b(n, '\0');
  errors::Prefixed(error_prefix, [&] { RandomBytes(b.data(), n); });
  return b;
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Keeps ":" and "@" readable, so "issuer:account" survives as a label, but writes a blank as %20
// and "/" as %2F. QueryEscape differs: it writes a blank as "+" and escapes ":" and "@".
std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c) || c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string EncodeBase32(std::string_view bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // At most 4 bits are pending here, so at most 12 low bits matter; older bits shifted off the
    // top are already written.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 0x1F];
      bits -= 5;
    }
  }
  // The last bits are padded with zeros on the right: "f" (01100110) gives 01100 = M, then 110
  // becomes 11000 = Y.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 0x1F];
  return out;
}

std::optional<std::string> DecodeBase32(std::string_view text) {
  // Lengths that no byte count produces (1, 3, 6 mod 8) are refused, as are stray low bits.
  size_t rem = text.size() % 8;
  if (rem == 1 || rem == 3 || rem == 6) return std::nullopt;
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    auto pos = kAlphabet.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(pos);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xFF);
      bits -= 8;
    }
  }
  // Keeps one spelling per value: "MY" leaves the two bits 00 and decodes to "f", while "MZ"
  // leaves 01 and is refused.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string NewSessionToken() {
  return crypto::EncodeBase64(Random(32, "auth: session token"), crypto::Alphabet::URL, crypto::Padding::Without);
}

std::string HashToken(std::string_view token) { return crypto::Sha256Hex(token); }

std::string RandomBase32Lower(size_t n, std::string_view error_prefix) {
  return ToLowerASCII(EncodeBase32(Random(n, error_prefix)));
}

bool IsLowerBase32(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

NewKey NewAPIKey() {
  // 5 bytes are 40 bits, exactly 8 characters; the secret's 32 bytes are 256 bits, which take 52.
  // ParsePrefixedToken checks against these lengths, so change them together.
  std::string prefix = RandomBase32Lower(5, "auth: api key prefix");
  std::string secret = RandomBase32Lower(32, "auth: api key secret");
  return {std::string(APIKeyPrefix) + prefix + "_" + secret, prefix};
}

std::optional<std::string> ParsePrefixedToken(std::string_view text, std::string_view fixed) {
  if (!text.starts_with(fixed)) return std::nullopt;
  text.remove_prefix(fixed.size());
  // The first "_" separates the parts. A further one lands in the secret, where the base32 check
  // refuses it.
  auto cut = text.find('_');
  if (cut == std::string_view::npos) return std::nullopt;
  auto prefix = text.substr(0, cut);
  auto secret = text.substr(cut + 1);
  if (prefix.size() != 8 || secret.size() < 40 || secret.size() > 64) return std::nullopt;
  if (!IsLowerBase32(prefix) || !IsLowerBase32(secret)) return std::nullopt;
  return std::string(prefix);
}

std::optional<std::string> ParseAPIKey(std::string_view text) { return ParsePrefixedToken(text, APIKeyPrefix); }

std::string NewTOTPSecret() { return EncodeBase32(Random(20, "auth: totp secret")); }

std::string TOTPCode(std::string_view secret, std::uint64_t step) {
  std::string s(secret);
  while (!s.empty() && s.back() == '=') s.pop_back();
  auto key = DecodeBase32(ToUpperASCII(s));
  if (!key) throw errors::Error("auth: totp secret: illegal base32 data");
  unsigned char msg[8];
  // The step is hashed as an 8-byte big-endian number, as HOTP requires, so the bytes are filled
  // from the end.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(step & 0xFF);
    step >>= 8;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), msg, sizeof msg, digest, &len);
  // The low four bits of the last byte choose where to read four bytes. With a 20-byte SHA-1
  // digest the offset is at most 15, so the read ends by byte 18. The top bit is masked off,
  // leaving 31 bits.
  int offset = digest[len - 1] & 0x0F;
  std::uint32_t bin = (static_cast<std::uint32_t>(digest[offset] & 0x7F) << 24) |
                      (static_cast<std::uint32_t>(digest[offset + 1]) << 16) |
                      (static_cast<std::uint32_t>(digest[offset + 2]) << 8) | digest[offset + 3];
  return fmt::format("{:06d}", bin % 1000000);
}

std::optional<std::uint64_t> VerifyTOTP(std::string_view secret, std::string_view code, Instant now) {
  if (code.size() != 6) return std::nullopt;
  auto unix = UnixSeconds(now);
  if (unix < 0) return std::nullopt;
  std::uint64_t current = static_cast<std::uint64_t>(unix) / 30;
  std::optional<std::uint64_t> matched;
  for (int offset = -1; offset <= 1; ++offset) {
    // Step 0 has no predecessor; without this the unsigned sum would wrap to a huge step.
    if (offset < 0 && current == 0) continue;
    std::uint64_t step = current + static_cast<std::uint64_t>(static_cast<std::int64_t>(offset));
    std::string want;
    try {
      want = TOTPCode(secret, step);
    } catch (const errors::Error&) {
      return std::nullopt;
    }
    // The loop runs on after a match, so if two steps share a code the later one is returned.
    if (crypto::ConstantTimeEqual(want, code)) matched = step;
  }
  return matched;
}

// The digits and period announced here must agree with the modulus in TOTPCode and the 30-second
// division in VerifyTOTP, or authenticator apps would show codes that do not match.
std::string TOTPURL(std::string_view issuer, std::string_view account, std::string_view secret) {
  std::string label = PathEscape(std::string(issuer) + ":" + std::string(account));
  return "otpauth://totp/" + label + "?algorithm=SHA1&digits=6&issuer=" + QueryEscape(issuer) +
         "&period=30&secret=" + QueryEscape(secret);
}

}  // namespace velmora::auth
