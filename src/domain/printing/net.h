#pragma once
// Where a receipt printer may be: the address policy (private networks only, loopback on
// request, cloud-metadata addresses never), the host a user types, and the raw TCP driver that
// sends a stream or asks for status, judging every address it actually connects to.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "escpos/escpos.h"

namespace velmora::printing {

struct AddressPolicy {
  bool AllowLoopback = false;
  // An IP literal (IPv4, IPv6, with or without zone); anything else is refused.
  bool Allowed(std::string_view ip) const;
};

// The host trimmed, unbracketed, an IP literal unchanged or a host name in lower case.
// Field errors on "host".
std::string NormalizeHost(std::string_view host);

// Name lookups for the address check.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // network: "ip" (both families). The addresses as IP literals.
  virtual std::vector<std::string> LookupNetIP(const Context& ctx, std::string_view network,
                                               std::string_view host) = 0;
};

// The system's resolver (getaddrinfo), bounded by the context: a lookup that outlives it is
// abandoned, never waited for.
std::shared_ptr<Resolver> SystemResolver();

// An IP literal must be allowed; a name must resolve (3 s), every address allowed.
void CheckHost(const Context& ctx, Resolver* resolver, std::string_view host, bool allow_loopback);

struct Target {
  std::string Host;
  int Port = 9100;
};

struct Status {
  bool Reachable = false;
  bool PaperLow = false;
  bool CoverOpen = false;
  std::chrono::nanoseconds Latency{0};
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual Status Check(const Context& ctx, const Target& t) = 0;
  virtual std::string Name() const = 0;
  virtual void Send(const Context& ctx, const Target& t, const escpos::Bytes& payload) = 0;
};

using Drivers = std::map<std::string, std::shared_ptr<Driver>, std::less<>>;

// Raw TCP, one connection per send or check. Zero or negative time-outs take the defaults.
class NetworkDriver : public Driver {
 public:
  std::chrono::nanoseconds DialTimeout{0};    // 3 s
  std::chrono::nanoseconds WriteTimeout{0};   // 10 s
  std::chrono::nanoseconds StatusTimeout{0};  // 800 ms
  bool AllowLoopback = false;
  std::shared_ptr<printing::Resolver> Resolver;  // none: the system's

  // Silence within StatusTimeout is reachable without flags, a partial answer gives the flags
  // of the bytes that came; a connection that ends before any answer throws "printing: status: ...".
  Status Check(const Context& ctx, const Target& t) override;
  std::string Name() const override { return "network"; }
  // Returns once the printer took the whole stream: it closed after the half-close, or
  // acknowledged every byte and held the connection for a second without resetting it.
  void Send(const Context& ctx, const Target& t, const escpos::Bytes& payload) override;
};

// The status request: DLE EOT 2 (offline cause) and DLE EOT 4 (roll paper).
inline constexpr std::uint8_t kStatusRequest[6] = {0x10, 0x04, 0x02, 0x10, 0x04, 0x04};

}  // namespace velmora::printing
