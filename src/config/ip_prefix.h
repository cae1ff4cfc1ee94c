#pragma once
// An IP address prefix such as "10.0.0.0/8" or "2001:db8::/32".
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::config {

struct IPPrefix {
  std::array<unsigned char, 16> Addr{};  // IPv4 uses the first 4 bytes; bits past Bits are zero
  bool IPv4 = false;
  int Bits = 0;

  // True when ip (an address text) lies in the prefix. An IPv4 address in IPv6 form
  // ("::ffff:10.1.2.3") is judged as IPv4.
  bool Contains(std::string_view ip) const;
  // "10.0.0.0/8".
  std::string String() const;
  bool operator==(const IPPrefix&) const = default;
};

// "addr/bits", or a bare address meaning /32 or /128. Host bits are cleared. nullopt when the
// text is not a prefix.
std::optional<IPPrefix> ParseIPPrefix(std::string_view text);

// The key a client address is counted under by the per-address limits: an IPv6 address by its
// /64 ("2001:db8:1:2::/64"), since one subscriber holds a whole /64; any other text unchanged.
std::string IPPrefixKey(std::string_view ip);

}  // namespace velmora::config
