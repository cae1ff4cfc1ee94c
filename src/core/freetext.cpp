/*
 * Decodes UTF-8 by hand and classifies code points to vet free text. Both text checks walk the
 * string through AnyRune, which calls DecodeRune at each position and stops at the first match.
 * They treat malformed bytes differently: HasControlChars passes over them, while BlankText counts
 * them as visible.
 */
#include "core/freetext.h"

namespace velmora {
namespace {

// True as soon as f(code point, decoded) holds for one character of s; a byte outside valid
// UTF-8 is passed as itself with decoded false.
template <typename F>
bool AnyRune(std::string_view s, F f) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = DecodeRune(s, i, &cp);
    const bool decoded = n != 0;
    if (!decoded) cp = static_cast<unsigned char>(s[i]);
    if (f(cp, decoded)) return true;
    // A malformed byte still advances by one, so the loop ends and decoding resumes at the next
    // byte.
    i += decoded ? n : 1;
  }
  return false;
}

bool IsBidiControl(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

// Characters that draw nothing: format characters, joiners, selectors and the blank-looking fillers.
bool IsInvisible(char32_t c) {
  if (IsUnicodeSpace(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0x00AD: case 0x034F: case 0x061C: case 0x115F: case 0x1160: case 0x17B4: case 0x17B5:
    case 0x2800: case 0x3164: case 0xFEFF: case 0xFFA0:
      return true;
    default:
      return (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
             (c >= 0x2060 && c <= 0x206F) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
             (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
  }
}

}  // namespace

// i must be below s.size(), since the lead byte is read unchecked. For E2 80 AE, cp goes from 2 to
// 0x80 to 0x202E, and the length is 3.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t* out) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    if (out != nullptr) *out = c;
    return 1;
  }
  std::size_t n;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s is invalid; the loop below relies on this to stay in
  // bounds.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, such as C0 80 for zero, as well as surrogates and values past
  // 0x10FFFF.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  if (out != nullptr) *out = cp;
  return n;
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool HasControlChars(std::string_view s, bool line_breaks) {
  return AnyRune(s, [&](char32_t c, bool decoded) {
    if (!decoded) return false;
    if (c < 0x20) return c != '\t' && !(line_breaks && (c == '\n' || c == '\r'));
    return (c >= 0x7F && c <= 0x9F) || IsBidiControl(c);
  });
}

bool BlankText(std::string_view s) {
  // Empty text is blank too, because no visible character is found.
  return !AnyRune(s, [](char32_t c, bool decoded) { return !decoded || !IsInvisible(c); });
}

}  // namespace velmora
