#pragma once
// The HTTP/1.1 and HTTP/2 server: listeners, request parsing with time-outs and a body limit, handlers run
// on a thread pool under a cap (blocking database work never stalls the network), answers streamed
// when a handler flushes, and an orderly shutdown that lets requests in flight finish.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "http/api/http.h"

namespace velmora::http::server {

// What a TLS listener serves: the PEM chain (leaf first) and its PEM private key.
struct Certificate {
  std::string ChainPEM;
  std::string KeyPEM;
  // A tls-alpn-01 answer: the handshake negotiates "acme-tls/1" and the connection ends with it.
  bool ACMEChallenge = false;
};

// Picks the certificate of each TLS handshake by the server name the client sent.
class CertificateSource {
 public:
  virtual ~CertificateSource() = default;
  // name: the SNI in lower case without a trailing dot ("" when none was sent). acme_alpn: the
  // client offered only "acme-tls/1". Throws to refuse the handshake. Runs on a worker and may
  // block for a while (a first issuance).
  virtual std::shared_ptr<const Certificate> GetCertificate(const Context& ctx, const std::string& name,
                                                            bool acme_alpn) = 0;
};

struct Options {
  std::string Addr = "127.0.0.1:8080";  // "host:port" or ":port"; port 0 picks a free one
  std::size_t MaxBodyBytes = 10u << 20;
  std::size_t MaxHeaderBytes = 64u << 10;
  std::chrono::seconds HeaderTimeout{10};
  std::chrono::seconds ReadTimeout{30};
  std::chrono::seconds WriteTimeout{60};
  std::chrono::seconds IdleTimeout{120};
  // Event loops, and handlers running at once (shared out among the loops). A handler runs on
  // the thread that read its request; each loop has its share of handler threads plus one, but
  // only one serves its network until a handler blocks, when another is called.
  int IOThreads = 8;
  int Workers = 16;
  // Open connections at most; 0: below the process's descriptor limit (ConnectionCap). Past it
  // new connections wait in the listen queue until one closes.
  std::size_t MaxConnections = 0;
  // Requests answered on the network thread, without the hand-off to a worker: only for handlers
  // that never block and never flush (a health check). Unset: every request goes to a worker.
  std::function<bool(const api::Request&)> Inline;
  // Set: the listener speaks TLS 1.2 or later with certificates from this source, and offers
  // the protocols of ALPN and "acme-tls/1". Requests carry tls = true.
  std::shared_ptr<CertificateSource> TLS;
  // What a TLS listener offers, in order of preference: "h2" and "http/1.1" are served. A client
  // that offers none of them, or sends no ALPN, speaks HTTP/1.1. Plain listeners speak HTTP/1.1.
  std::vector<std::string> ALPN = {"h2", "http/1.1"};
  // Set: asked with each accepted peer's address ("10.0.0.7", "fe80::1"; an IPv4-mapped one as
  // IPv4) before a byte is read or sent; false closes the connection at once.
  std::function<bool(const std::string& peer)> AcceptPeer;
};

class Server {
 public:
  Server(Options options, api::Handler handler, std::shared_ptr<Logger> logger);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address. Throws "http: listen <addr>: <reason>".
  void Listen();
  // Serves a listening socket the caller opened, in place of Listen; the server owns it from
  // here on, also when this throws.
  void Adopt(int listen_fd);
  // The bound address as "ip:port" (the real port also when 0 was asked for).
  std::string Addr() const;
  // Accepts and serves on background threads until Shutdown.
  void Start();
  // Stops accepting and closes idle connections; requests in flight may finish until ctx's
  // deadline, after which their contexts are cancelled. Returns when every connection is closed.
  void Shutdown(const Context& ctx);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Serves one certificate whatever name the client asks for.
std::shared_ptr<CertificateSource> FixedCertificate(Certificate cert);

// Raises the soft limit on open descriptors to the hard one.
void RaiseFileLimit();
// The connections the descriptor limit leaves room for, with a reserve for everything else.
std::size_t ConnectionCap();

// Splits "host:port" / ":port" / "[v6]:port". Throws on a malformed address.
std::pair<std::string, unsigned short> SplitHostPort(std::string_view addr);

}  // namespace velmora::http::server
