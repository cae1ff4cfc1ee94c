#pragma once
#include <cstddef>
#include <string_view>

namespace velmora::auth {

// Unicode code points of a UTF-8 text (continuation bytes are not counted).
inline std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace velmora::auth
