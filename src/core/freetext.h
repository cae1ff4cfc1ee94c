#pragma once
// Code points of UTF-8 text, and the checks that free texts reaching receipts, e-mails, calendar
// files and exports get.
#include <cstddef>
#include <string_view>

namespace velmora {

// The length of the valid UTF-8 sequence at s[i], or 0 when none starts there; its code point goes
// to *cp when asked.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t* cp = nullptr);

// Unicode white space: ASCII's, NEL, no-break spaces, the typographic spaces, line and paragraph separators.
bool IsUnicodeSpace(char32_t c);

// The field message for a text refused by HasControlChars.
inline constexpr char kControlCharsMessage[] = "Il testo contiene caratteri non ammessi.";

// True when s holds a character that would act on a receipt printer, a terminal or a reader
// instead of being shown: a C0 control other than tab (line feed and carriage return pass when
// line_breaks is set), DEL, a C1 control, or a bidirectional embedding, override or isolate.
bool HasControlChars(std::string_view s, bool line_breaks = false);

// True when nothing visible is left once white space and invisible characters (zero-width
// spaces and joiners, direction marks, soft hyphens, variation selectors, fillers) are removed.
bool BlankText(std::string_view s);

}  // namespace velmora
