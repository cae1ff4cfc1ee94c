/*
 * Quotes, trims, changes case, counts and checks text byte by byte or by UTF-8 sequence. Where
 * sequences matter, DecodeRune gives the length at an index, and 0 is taken as a malformed byte.
 * The JSON writer appends to the caller's string and copies unescaped stretches in one piece.
 */
#include "core/text.h"

#include "core/freetext.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace velmora {
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = DecodeRune(s, i);
    // A malformed byte is escaped alone and the scan resumes at the very next one, so a valid
    // sequence after it is still recognised.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// The result is a view into s and lives no longer than its storage; text of nothing but white
// space gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::size_t len = DecodeRune(s, i);
    // Stepping by one on a malformed byte keeps the loop moving: 'a' followed by a stray 0xFF
    // counts as 2.
    i += len == 0 ? 1 : len;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = DecodeRune(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// s must not view into out, since appending may move the buffer.
void AppendJSONString(std::string& out, std::string_view s) {
  // The size before the opening quote, so that a malformed byte found late can undo what was
  // already written.
  const std::size_t mark = out.size();
  out += '"';
  // Start of the bytes not yet copied; plain characters and valid sequences just move i ahead of
  // it.
  std::size_t done = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = DecodeRune(s, i);
      if (n == 0) {
        // The dump's replacement of malformed sequences is not worth copying.
        out.resize(mark);
        out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
      }
      i += n;
      continue;
    }
    std::string_view esc;
    char hex[7];
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        if (c >= 0x20) {
          ++i;
          continue;
        }
        esc = std::string_view(hex, static_cast<std::size_t>(fmt::format_to(hex, "\\u{:04x}", c) - hex));
    }
    // For a"b the run a is copied, then the escape, and done becomes 2; the append after the loop
    // brings b.
    out.append(s, done, i - done);
    out += esc;
    done = ++i;
  }
  out.append(s, done);
  out += '"';
}

}  // namespace velmora
