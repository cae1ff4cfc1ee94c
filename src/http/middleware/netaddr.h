#pragma once
// Client addresses as the guards and limits see them.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::http::middleware {

struct Addr {
  std::array<unsigned char, 16> bytes{};  // IPv4 in the first 4
  bool ipv4 = false;

  // Dotted IPv4, or compressed lower-case IPv6.
  std::string String() const;
  bool Loopback() const;
};

// An address literal (no port, no brackets, no zone); an IPv4-mapped IPv6 address is reduced to IPv4.
std::optional<Addr> ParseAddr(std::string_view text);
// "ip:port" or "[ip]:port"; nullopt without a port or when the address does not parse.
std::optional<Addr> ParseAddrPort(std::string_view text);
// The connection's peer: "ip:port", else a "host:port" whose host is an address, else a bare address.
std::optional<Addr> ParsePeer(std::string_view remote);

}  // namespace velmora::http::middleware
