#pragma once
// The loopback proxy of remote mode: the panel of an instance with a self-signed certificate is
// shown as a plain-HTTP page on this PC, every request passed on through the client pinned to
// the instance's certificate. It adds no credentials: the panel signs in with its own session.
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/log.h"
#include "fiscalagent/transport.h"
#include "http/api/http.h"

namespace velmora::http::server {
class Server;
}

namespace velmora::desktopapp::remote {

inline constexpr std::string_view kProxyUnreachable = "Istanza Velmora non raggiungibile: controlla la connessione.";

struct ProxyOptions {
  // The loopback address it listens on, with a port the system picks. Another 127/8 address
  // than 127.0.0.1 keeps the instance's cookies away from other services of this PC when the
  // panel opens in the user's own browser.
  std::string BindHost = "127.0.0.1";
  // Handlers running at once; well above what one panel opens, so that a slow answer or the
  // live event stream never makes another request wait for a slot.
  int Workers = 64;
};

class Proxy {
 public:
  // "remote: invalid upstream" for an address without scheme and host; the listen error as it
  // came. Serves until ctx ends or Close.
  static std::unique_ptr<Proxy> Start(const Context& ctx, const std::string& instanceURL,
                                      std::shared_ptr<fiscalagent::HTTPTransport> http, std::shared_ptr<Logger> log,
                                      ProxyOptions options = {});
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& URL() const { return url_; }
  // Lets requests in flight finish for 2 s. Safe to call more than once.
  void Close();

 private:
  Proxy() = default;
  void Serve(http::api::ResponseWriter& w, http::api::Request& r);

  std::string url_;
  std::string hostport_;  // what the Host header must say
  std::string origin_;    // the instance's: scheme://host[:port]
  std::string upstream_host_;
  std::shared_ptr<fiscalagent::HTTPTransport> http_;
  std::shared_ptr<Logger> log_;
  std::unique_ptr<http::server::Server> srv_;
  CancelFunc stop_;
  std::thread closer_;
};

// Whether text is origin itself or origin followed by a path, query or fragment (letter case of
// the origin ignored): "https://a.example" is not a prefix of "https://a.example.evil".
bool OnOrigin(std::string_view text, std::string_view origin);

// The instance's answer made fit for the proxy's origin, in place: a Location on the instance's
// origin moves to the proxy; Set-Cookie loses its Domain and Secure attributes.
void RewriteResponse(http::api::Headers& h, const std::string& instanceOrigin, const std::string& proxyURL);

// The header lines passed on to the instance: Host the instance's, Origin and Referer of the
// proxy's own origin moved to the instance's; no hop-by-hop field (nor one Connection names), no
// Forwarded, X-Forwarded-* or X-Real-IP, no framing fields (the client sets its own).
std::vector<std::pair<std::string, std::string>> ForwardHeaders(const http::api::Headers& in,
                                                                const std::string& instanceOrigin,
                                                                const std::string& instanceHost,
                                                                const std::string& proxyURL);

}  // namespace velmora::desktopapp::remote
