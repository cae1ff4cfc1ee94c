#pragma once
// Local-network mode: the application served a second time over HTTPS on a port of every local
// address, to private peers only, with a self-signed certificate kept in the data folder that
// paired devices recognise by its fingerprint.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "core/time.h"
#include "errors/errors.h"

namespace velmora::desktop {

// The cause of a listen failure when another program holds the port.
inline const errors::Sentinel ErrPortInUse("address already in use");

// Loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7) or link-local (169.254/16,
// fe80::/10); an IPv4-mapped address counts as its IPv4 one, a "%zone" is ignored. Text that
// is no address is not private.
bool IsPrivateAddr(std::string_view ip);
// SHA-256 of a DER certificate as 32 upper-case hex pairs joined by ":".
std::string Fingerprint(std::string_view der);
// The first address that is IPv4 (after unmapping) in 10/8, 172.16/12 or 192.168/16.
std::optional<std::string> LANAddress(const std::vector<std::string>& addrs);

using StopFunc = std::function<void(const Context&)>;

// A listening socket handed to the application's server, with the one certificate it serves
// and the check each peer passes before the handshake.
struct LANListener {
  int FD = -1;  // the receiver owns it, also when it fails
  std::string CertPEM;
  std::string KeyPEM;
  std::function<bool(const std::string& peer)> AcceptPeer;
};

struct LANDeps {
  std::string DataDir;
  // Serves the application on the listener and gives its stop; none: nothing to serve.
  std::function<StopFunc(LANListener)> Serve;
  std::shared_ptr<Logger> Log;  // none: discards
};

// What the runtime drives.
class LANMode {
 public:
  struct Address {
    std::string URL;
    std::string Fingerprint;
  };
  virtual ~LANMode() = default;
  virtual Address Enable(const Context& ctx, int port) = 0;
  virtual void Disable(const Context& ctx) = 0;
  // When the next start makes a new certificate; the zero instant while disabled.
  virtual Instant CertRenewsAt() = 0;
};

namespace lan {

struct Names {
  std::vector<std::string> DNS;
  std::vector<std::string> IPs;
};

struct Cert {
  std::string CertPEM;
  std::string KeyPEM;
  std::string Fingerprint;
  Instant NotBefore{};
  Instant NotAfter{};
};

struct GeneratedCert {
  std::string CertPEM;
  std::string KeyPEM;  // PKCS #8, unencrypted
};

// A P-256 self-signed server certificate for the names, valid from now - 1 h to now + validity.
GeneratedCert GenerateCert(const Names& names, Instant now, std::chrono::seconds validity);

// The folder's cert.pem and key.pem: kept while readable, matching, started and more than 30
// days from their end; else replaced by new ones of 825 days.
class CertStore {
 public:
  CertStore(std::string dir, std::shared_ptr<clock::Clock> clock = nullptr, std::function<Names()> names = nullptr);
  Cert Load(const Context& ctx);
  // A new key and certificate whatever is stored.
  Cert Rotate(const Context& ctx);
  const std::string& Dir() const { return dir_; }

 private:
  Cert Create(Instant now);

  std::string dir_;
  std::shared_ptr<clock::Clock> clock_;
  std::function<Names()> names_;
  std::mutex mu_;
};

// The stored pair, checked to belong together. Throws on anything missing or damaged.
Cert ReadCert(const std::string& dir);

// The names a new certificate is made for: the mDNS name, "velmora.local", "localhost";
// 127.0.0.1, ::1 and every interface address without a zone.
Names SystemNames();
// The host name as an mDNS name ("front-desk.local"), or "" when it makes none.
std::string MDNSName(std::string_view host);
std::string LocalHostname();
// The private addresses of the interfaces that are up, loopback left out, best first.
std::vector<std::string> InterfaceAddrs();
// Stable: private IPv4, other IPv4, unique-local IPv6, other IPv6.
void SortAddrs(std::vector<std::string>& addrs);
// "https://<first LAN address>:<port>", else "https://<host>:<port>", else "".
std::string PanelURL(const std::vector<std::string>& addrs, const std::string& host, int port);
// A listening socket on every local address (dual-stack "[::]", IPv4 alone where there is no
// IPv6). Throws "<reason>", ErrPortInUse when the port is taken.
int ListenAll(int port);

struct Info {
  bool Enabled = false;
  std::string URL;
  std::string Fingerprint;
  int Port = 0;
  std::vector<std::string> Addresses;
  std::string Hostname;
  Instant CertNotAfter{};
  std::int64_t Rejected = 0;  // only in the copies Info gives
};

struct Deps : LANDeps {
  std::shared_ptr<clock::Clock> Clock;                   // none: the system clock
  std::shared_ptr<CertStore> Certs;                      // none: <DataDir>/lan
  std::function<int(int port)> Listen;                   // none: ListenAll
  std::function<std::vector<std::string>()> Addrs;       // none: InterfaceAddrs
  std::function<std::string()> Hostname;                 // none: LocalHostname
};

class Mode final : public LANMode {
 public:
  explicit Mode(Deps d);
  ~Mode() override;
  Address Enable(const Context& ctx, int port) override;
  void Disable(const Context& ctx) override;
  Instant CertRenewsAt() override;
  lan::Info Info();

 private:
  void DisableLocked(const Context& ctx);
  void Refresh();

  Deps deps_;
  std::mutex mu_;
  StopFunc stop_;
  lan::Info info_;
  std::shared_ptr<std::atomic<std::int64_t>> rejected_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

std::shared_ptr<Mode> New(LANDeps d);

}  // namespace lan
}  // namespace velmora::desktop
