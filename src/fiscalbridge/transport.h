#pragma once
// The HTTP exchanges of the agent with its instance. No overall time-out: each request carries
// its own. No redirects, no proxies.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"

namespace velmora::fiscalbridge {

struct HTTPRequest {
  std::string Method;
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // sent when not empty
  std::chrono::milliseconds Timeout{20000};
  std::size_t MaxBody = 0;  // bytes of the answer kept; the transfer stops past them
};

struct HTTPAnswer {
  int Status = 0;
  std::string Body;
  bool Cut = false;  // the answer was longer than MaxBody
};

class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  // Throws when no answer came (the context's error when it ended first).
  virtual HTTPAnswer Do(const Context& ctx, const HTTPRequest& req) = 0;
};

std::shared_ptr<HTTPTransport> NewCurlTransport();

// The same, for an instance with a self-signed certificate: HTTPS is accepted only from a
// server whose leaf certificate has this SHA-256 fingerprint ("AB:CD:...", any letter case),
// checked inside the handshake, so nothing of a request reaches another server. Chain and name
// are not checked. Throws "desktop: certificate fingerprint mismatch" for any other server.
std::shared_ptr<HTTPTransport> NewPinnedTransport(std::string fingerprint);

}  // namespace velmora::fiscalbridge
