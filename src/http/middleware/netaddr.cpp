/*
 * Parses the textual forms a client address arrives in and gives back an Addr, or nullopt when the
 * text does not fit. ParseAddr does the reading; ParseAddrPort strips port and brackets first, and
 * ParsePeer tries that form before the bare one. IPv4-mapped addresses leave ParseAddr as plain
 * IPv4, so Loopback needs no case for ::ffff:127.0.0.1.
 */
#include "http/middleware/netaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "config/ip_prefix.h"

namespace velmora::http::middleware {
namespace {

// "host:port" split at the last colon; a bracketed host loses its brackets. Fails when the port
// is not a decimal number up to 65535.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // "2001:db8::1" splits here into "2001:db8:" and "1"; the colon left in the host gives it
    // away.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // a bare IPv6 address
  }
  unsigned n = 0;
  // Reading must stop exactly at the end, so "80x" fails, and so does "-1", since an unsigned
  // target takes no minus sign.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n > 65535) return std::nullopt;
  return std::pair{host, port};
}

}  // namespace

std::optional<Addr> ParseAddr(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return std::nullopt;
  auto p = config::ParseIPPrefix(text);
  if (!p) return std::nullopt;
  Addr a;
  a.bytes = p->Addr;
  a.ipv4 = p->IPv4;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!a.ipv4 && std::memcmp(a.bytes.data(), kMapped, sizeof kMapped) == 0) {
    // A fresh zeroed array, so that no byte of the IPv6 form stays behind the four copied ones.
    std::array<unsigned char, 16> v4{};
    std::memcpy(v4.data(), a.bytes.data() + 12, 4);
    a.bytes = v4;
    a.ipv4 = true;
  }
  return a;
}

std::optional<Addr> ParseAddrPort(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp) return std::nullopt;
  return ParseAddr(hp->first);
}

std::optional<Addr> ParsePeer(std::string_view remote) {
  if (auto a = ParseAddrPort(remote)) return a;
  if (SplitHostPort(remote)) return std::nullopt;  // a port, but the host is no address
  return ParseAddr(remote);
}

std::string Addr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ipv4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

bool Addr::Loopback() const {
  if (ipv4) return bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopback6;
}

}  // namespace velmora::http::middleware
