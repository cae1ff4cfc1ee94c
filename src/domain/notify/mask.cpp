// Masking of addresses wherever one is logged or listed.
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "domain/notify/service.h"

namespace velmora::notify {

namespace {

// Code points as byte ranges; a stray byte counts as one.
std::vector<std::string_view> runes(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length. A sequence that runs past the end or lacks a
    // continuation byte falls back to one byte, so the loop always advances.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + n > s.size()) n = 1;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) n = 1;
    }
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::string MaskEmail(std::string_view email) {
  auto s = TrimSpace(email);
  auto at = s.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return "***";
  auto local = runes(s.substr(0, at));
  auto domain_text = s.substr(at + 1);
  auto domain = runes(domain_text);
  std::string out(local.front());
  out += "***";
  // The last character shows only from three up, since "ab" would otherwise be given away whole.
  if (local.size() > 2) out += local.back();
  out += "@";
  out += domain.front();
  out += "***";
  auto dot = domain_text.rfind('.');
  if (dot != std::string_view::npos && dot != 0) out += domain_text.substr(dot);
  return out;
}

}  // namespace velmora::notify
