#pragma once
// Base64 in the standard and URL-safe alphabets (RFC 4648), with or without padding.
// Decoding is strict: every character must belong to the alphabet, the padding must be
// where the chosen mode puts it, and the unused low bits of the last character must be
// zero, so one text decodes to one value and any altered character is noticed.
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace velmora::crypto {

enum class Alphabet { Std, URL };
enum class Padding { With, Without, Optional };  // Optional: decoding only

// Thrown for text that is not base64; the text reads "illegal base64 data at input byte N"
// and names only the position, never the input.
inline const errors::Sentinel ErrBase64("crypto: illegal base64 data");

std::string EncodeBase64(std::string_view data, Alphabet alphabet = Alphabet::Std,
                         Padding padding = Padding::With);
std::string DecodeBase64(std::string_view text, Alphabet alphabet = Alphabet::Std,
                         Padding padding = Padding::With);

}  // namespace velmora::crypto
