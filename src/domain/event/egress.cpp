/*
 * Decides whether a webhook may connect to an address. Text or a socket address becomes an
 * IPAddress, which EgressPolicy::Check first reduces to the IPv4 address it carries, if it is an
 * IPv6 form that carries one, and then compares with fixed prefix tables. One table per family
 * refuses under every policy, the other only while AllowPrivate is off; an address that matches
 * neither passes. Refusals are thrown, so a normal return means allowed. The hosts file lookup at
 * the end shares only the address parser and leaves judging its results to the caller.
 */
#include "domain/event/egress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "core/text.h"

namespace velmora::event {

// IPv4 is tried first; a successful IPv6 parse fills all sixteen bytes and leaves v4 false. The
// copy into a string gives inet_pton the terminated text it needs.
std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  std::string s(text);
  IPAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

// The family decides how much is read, so addr must point to storage for a whole sockaddr_in or
// sockaddr_in6. Copying into a local avoids relying on the alignment of addr.
std::optional<IPAddress> IPAddress::FromSockaddr(const sockaddr* addr) {
  if (addr == nullptr) return std::nullopt;
  IPAddress ip;
  if (addr->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, addr, sizeof in);
    std::memcpy(ip.bytes.data(), &in.sin_addr, 4);
    ip.v4 = true;
    return ip;
  }
  if (addr->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, addr, sizeof in6);
    std::memcpy(ip.bytes.data(), &in6.sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

std::string IPAddress::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

namespace {

struct Range {
  std::array<std::uint8_t, 16> prefix;
  int bits;
  const char* what;
};

// Compares whole bytes first, then the leading bits of the next one. For 172.16/12, full is 1 and
// rest is 4, so the mask is 0xf0: 172.31 matches (31 & 0xf0 is 16), 172.32 does not.
bool InRange(const std::uint8_t* addr, const Range& r) {
  int full = r.bits / 8, rest = r.bits % 8;
  if (std::memcmp(addr, r.prefix.data(), full) != 0) return false;
  // Needed for /128 too, where full is 16 and addr[full] would lie past the end.
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (addr[full] & mask) == (r.prefix[full] & mask);
}

// Refused whatever the policy.
constexpr Range kDenied4[] = {
    {{0, 0, 0, 0}, 8, "unspecified or reserved"},     // 0.0.0.0/8
    {{100, 64}, 10, "reserved (shared address space)"},
    {{169, 254}, 16, "link-local"},
    {{192, 0, 0}, 24, "reserved"},
    {{192, 0, 2}, 24, "reserved for documentation"},
    {{198, 18}, 15, "reserved for benchmarking"},
    {{198, 51, 100}, 24, "reserved for documentation"},
    {{203, 0, 113}, 24, "reserved for documentation"},
    {{224}, 4, "multicast"},
    {{240}, 4, "reserved"},  // 255.255.255.255 included
};
constexpr Range kPrivate4[] = {
    {{127}, 8, "loopback"},
    {{10}, 8, "private"},
    {{172, 16}, 12, "private"},
    {{192, 168}, 16, "private"},
};
// Bytes left out of a prefix are zero, so the empty one with 128 bits matches :: alone. Consulted
// only for addresses that carry no IPv4 address.
constexpr Range kDenied6[] = {
    {{}, 128, "unspecified"},  // ::
    {{0xff}, 8, "multicast"},
    {{0xfe, 0x80}, 10, "link-local"},
    {{0xfe, 0xc0}, 10, "site-local"},                  // deprecated, never public
    {{0x01, 0x00}, 64, "reserved (discard prefix)"},  // 100::/64
    {{0x20, 0x01, 0x0d, 0xb8}, 32, "reserved for documentation"},
    // Local-use translation: where the IPv4 address sits depends on the local prefix length,
    // so none can be judged, and the range is never public.
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48, "reserved (local-use IPv4/IPv6 translation)"},
};
constexpr Range kPrivate6[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, "loopback"},
    {{0xfc}, 7, "private"},
};
// IPv6 forms that carry an IPv4 address: where it starts, and whether its bits are inverted.
struct Carrier {
  Range range;
  int at;
  bool inverted;
};
constexpr Carrier kCarriesIPv4[] = {
    {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, "IPv4-mapped"}, 12, false},
    {{{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}, 96, "IPv4-translated"}, 12, false},
    {{{0x00, 0x64, 0xff, 0x9b}, 96, "IPv4/IPv6 translation"}, 12, false},
    {{{0x20, 0x02}, 16, "6to4"}, 2, false},
    {{{0x20, 0x01, 0x00, 0x00}, 32, "Teredo"}, 12, true},  // the client's address
};

// The deprecated IPv4-compatible form ::a.b.c.d; :: and ::1 share its prefix but are IPv6's own.
constexpr Carrier kCompatible{{{}, 96, "IPv4-compatible"}, 12, false};
// The last byte is masked with 0xfe so that 0 and 1 both count as nothing carried. ::2 does count,
// and is then refused as 0.0.0.2.
bool IPv4Compatible(const std::uint8_t* addr) {
  return InRange(addr, kCompatible.range) && (addr[12] | addr[13] | addr[14] | (addr[15] & 0xfe)) != 0;
}

[[noreturn]] void Refuse(const IPAddress& ip, std::string_view why) {
  throw errors::WithDetail(ErrDestinationRefused, ip.String() + " is " + std::string(why));
}

}  // namespace

void EgressPolicy::Check(const IPAddress& original) const {
  IPAddress ip = original;
  if (!ip.v4) {
    const Carrier* carrier = IPv4Compatible(ip.bytes.data()) ? &kCompatible : nullptr;
    for (const auto& c : kCarriesIPv4)
      if (!carrier && InRange(ip.bytes.data(), c.range)) carrier = &c;
    if (carrier) {
      IPAddress inner;
      inner.v4 = true;
      for (int i = 0; i < 4; ++i) {
        const auto b = original.bytes[static_cast<std::size_t>(carrier->at + i)];
        // Teredo stores the complement: 80ff:fffe becomes 7f00:0001, which is 127.0.0.1.
        inner.bytes[static_cast<std::size_t>(i)] = carrier->inverted ? static_cast<std::uint8_t>(~b) : b;
      }
      ip = inner;
    }
  }
  const auto& denied = ip.v4 ? std::span<const Range>(kDenied4) : std::span<const Range>(kDenied6);
  const auto& priv = ip.v4 ? std::span<const Range>(kPrivate4) : std::span<const Range>(kPrivate6);
  for (const auto& r : denied) {
    // Names the address as it was given, not the unwrapped one, so the message matches what the
    // caller passed in.
    if (InRange(ip.bytes.data(), r)) Refuse(original, r.what);
  }
  if (AllowPrivate) return;
  for (const auto& r : priv) {
    if (InRange(ip.bytes.data(), r)) Refuse(original, r.what);
  }
}

void EgressPolicy::Check(std::string_view text) const {
  auto ip = IPAddress::Parse(text);
  if (!ip) throw errors::WithDetail(ErrDestinationRefused, "invalid address " + Quote(text));
  Check(*ip);
}

std::vector<IPAddress> HostsFileAddresses(std::string_view name, const std::string& path) {
  std::vector<IPAddress> out;
  std::ifstream in(path);
  const std::string wanted = ToLowerASCII(name);
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string address, alias;
    if (!(fields >> address)) continue;
    const auto ip = IPAddress::Parse(address);
    if (!ip) continue;
    while (fields >> alias) {
      if (ToLowerASCII(alias) == wanted) {
        out.push_back(*ip);
        // A name repeated on one line adds its address once; separate lines with the same address
        // each add it.
        break;
      }
    }
  }
  return out;
}

}  // namespace velmora::event
