#include "config/ip_prefix.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace velmora::config {
namespace {

struct Address {
  std::array<unsigned char, 16> bytes{};
  bool ipv4 = false;
};

std::optional<Address> ParseAddress(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  Address a;
  if (inet_pton(AF_INET, buf, a.bytes.data()) == 1) {
    a.ipv4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  return a;
}

// An IPv4-mapped IPv6 address as its IPv4 form.
Address Unmap(Address a) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!a.ipv4 && std::memcmp(a.bytes.data(), kMapped, sizeof kMapped) == 0) {
    Address v4;
    v4.ipv4 = true;
    std::memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
    return v4;
  }
  return a;
}

void ClearHostBits(std::array<unsigned char, 16>& bytes, int bits) {
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(bits - i * 8, 0, 8);
    bytes[static_cast<std::size_t>(i)] &= static_cast<unsigned char>(0xFF00 >> keep);
  }
}

}  // namespace

std::optional<IPPrefix> ParseIPPrefix(std::string_view text) {
  const auto slash = text.find('/');
  const auto addr = ParseAddress(text.substr(0, slash));
  if (!addr) return std::nullopt;
  const int max_bits = addr->ipv4 ? 32 : 128;
  int bits = max_bits;
  if (slash != std::string_view::npos) {
    const std::string_view b = text.substr(slash + 1);
    // Decimal digits only, no sign, no leading zero.
    if (b.empty() || b.size() > 3 || (b.size() > 1 && b[0] == '0')) return std::nullopt;
    auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    if (ec != std::errc() || end != b.data() + b.size() || bits < 0 || bits > max_bits) return std::nullopt;
  }
  IPPrefix p;
  p.Addr = addr->bytes;
  p.IPv4 = addr->ipv4;
  p.Bits = bits;
  ClearHostBits(p.Addr, bits);
  return p;
}

bool IPPrefix::Contains(std::string_view ip) const {
  const auto parsed = ParseAddress(ip);
  if (!parsed) return false;
  Address a = Unmap(*parsed);
  if (a.ipv4 != IPv4) return false;
  ClearHostBits(a.bytes, Bits);
  return a.bytes == Addr;
}

std::string IPPrefixKey(std::string_view ip) {
  const auto parsed = ParseAddress(ip);
  if (!parsed || Unmap(*parsed).ipv4) return std::string(ip);
  IPPrefix p;
  p.Addr = parsed->bytes;
  p.Bits = 64;
  ClearHostBits(p.Addr, p.Bits);
  return p.String();
}

std::string IPPrefix::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(IPv4 ? AF_INET : AF_INET6, Addr.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(Bits);
}

}  // namespace velmora::config
