#pragma once
// Digests and comparisons used wherever tokens, codes and signatures are handled. Tokens a
// client presents are stored only as Sha256Hex of their text.
#include <string>
#include <string_view>

namespace velmora::crypto {

// Raw 32-byte SHA-256 digest.
std::string Sha256(std::string_view data);
// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// Raw 20-byte SHA-1 digest, for name-based UUIDs only (not for anything that must resist collisions).
std::string Sha1(std::string_view data);

// Raw 32-byte HMAC-SHA256 of data under key.
std::string HmacSha256(std::string_view key, std::string_view data);
// The HMAC as 64 lower-case hexadecimal digits.
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// Lower-case hexadecimal of bytes.
std::string HexEncode(std::string_view bytes);

// Equality whose time depends on the lengths only, never on where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace velmora::crypto
