#pragma once
#include <string>
#include <string_view>

namespace velmora {

// Go's %q: the text in double quotes, with '"', '\\' and control characters escaped
// (\a \b \f \n \r \t \v, others \xNN; invalid UTF-8 bytes as \xNN; U+007F as \x7f).
std::string Quote(std::string_view s);

// Leading and trailing ASCII white space removed.
std::string_view TrimSpace(std::string_view s);

// ASCII lower case; other bytes unchanged.
std::string ToLowerASCII(std::string_view s);
// ASCII upper case; other bytes unchanged.
std::string ToUpperASCII(std::string_view s);

// The number of Unicode code points; a byte that is not part of valid UTF-8 counts as one.
std::size_t RuneCount(std::string_view s);

// True when s is valid UTF-8.
bool ValidUTF8(std::string_view s);

// s as a JSON string, byte for byte what nlohmann's dump writes (UTF-8 kept, controls escaped,
// invalid bytes replaced by U+FFFD), without building a tree for it.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace velmora
