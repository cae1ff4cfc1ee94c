#pragma once
// Credentials clients present: session tokens, API keys, TOTP codes. Pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/time.h"

namespace velmora::auth {

// RFC 4648 base32, standard alphabet, without padding (upper case).
std::string EncodeBase32(std::string_view bytes);
// Accepts upper case only, no padding; nullopt when the text does not decode.
std::optional<std::string> DecodeBase32(std::string_view text);

// 32 random bytes, unpadded base64url: 43 characters.
std::string NewSessionToken();
// SHA-256 of the token's bytes as 64 lower-case hex digits; the only form ever stored.
std::string HashToken(std::string_view token);

inline constexpr std::string_view APIKeyPrefix = "vm_live_";
struct NewKey {
  std::string key;     // "vm_live_" + prefix + "_" + secret, 69 characters
  std::string prefix;  // 8 characters of a-z and 2-7
};
NewKey NewAPIKey();
// The 8-character prefix of a well-formed key text.
std::optional<std::string> ParseAPIKey(std::string_view text);

// 20 random bytes, upper-case unpadded base32: 32 characters.
std::string NewTOTPSecret();
// Throws "auth: totp secret: ..." for a secret that does not decode.
std::string TOTPCode(std::string_view secret, std::uint64_t step);
// The step whose code matched within one step either side of now's; nullopt when none did.
std::optional<std::uint64_t> VerifyTOTP(std::string_view secret, std::string_view code, Instant now);
std::string TOTPURL(std::string_view issuer, std::string_view account, std::string_view secret);
// A query component: reserved characters percent-encoded, a blank as "+".
std::string QueryEscape(std::string_view s);

// Lower-case base32 of n random bytes (API-key and device-token parts).
std::string RandomBase32Lower(size_t n, std::string_view error_prefix);
// True when every character is a-z or 2-7.
bool IsLowerBase32(std::string_view s);
// For "<fixed><prefix>_<secret>" tokens: the 8-character prefix when both parts are lower-case
// base32 and the secret has 40 to 64 characters.
std::optional<std::string> ParsePrefixedToken(std::string_view text, std::string_view fixed);

}  // namespace velmora::auth
