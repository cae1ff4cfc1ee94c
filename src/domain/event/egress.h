#pragma once
// Which addresses webhooks may be sent to. Checked on IP literals when an endpoint is saved
// and on the address actually connected to for every delivery.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

struct sockaddr;

namespace velmora::event {

inline const errors::Sentinel ErrDestinationRefused("event: destination address refused");

// An IPv4 or IPv6 address.
struct IPAddress {
  bool v4 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  // nullopt for a text that is not an address (zones like "%eth0" are not accepted).
  static std::optional<IPAddress> Parse(std::string_view text);
  // nullopt for a family other than AF_INET and AF_INET6.
  static std::optional<IPAddress> FromSockaddr(const sockaddr* addr);
  std::string String() const;
};

struct EgressPolicy {
  // Private (10/8, 172.16/12, 192.168/16, fc00::/7) and loopback destinations allowed.
  bool AllowPrivate = false;

  // Throws ErrDestinationRefused with the reason ("... 10.0.0.1 is private") when the
  // address may not receive webhooks. IPv4 carried in IPv6 (mapped ::ffff:0:0/96,
  // translated ::ffff:0:0:0/96, compatible ::/96, NAT64 64:ff9b::/96, 6to4 2002::/16, Teredo
  // 2001::/32) is judged as IPv4.
  void Check(const IPAddress& ip) const;
  // The same for a text; an unparsable text is refused as invalid.
  void Check(std::string_view ip) const;
};

// The addresses the hosts file at path gives the name (compared without case), in its order;
// none when the file cannot be read. The resolver reads that file before any name server, so
// a name it maps to this machine reaches this machine.
std::vector<IPAddress> HostsFileAddresses(std::string_view name, const std::string& path);

}  // namespace velmora::event
