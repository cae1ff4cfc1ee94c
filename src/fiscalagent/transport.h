#pragma once
// The HTTP exchanges of the agent with its instance. No overall time-out: each request carries
// its own. No redirects, no proxies.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"

namespace velmora::fiscalagent {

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

// Receives an answer as it arrives, so that it can be passed on without being held whole.
class HTTPStreamSink {
 public:
  virtual ~HTTPStreamSink() = default;
  // Once, before any body: the final status and the header lines as the server sent them.
  virtual void Head(int status, std::vector<std::pair<std::string, std::string>> headers) = 0;
  // A piece of the body; false ends the transfer (the receiver went away).
  virtual bool Body(std::string_view piece) = 0;
};

class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  // Throws when no answer came (the context's error when it ended first).
  virtual HTTPAnswer Do(const Context& ctx, const HTTPRequest& req) = 0;
  // The same exchange, its answer handed on piece by piece. req.Timeout bounds the wait for the
  // head only: a stream lasts until the server ends it, the sink refuses a piece or ctx ends.
  // Throws as Do when no head came, and also when the transfer breaks after it. This default
  // holds the whole answer (of at most 64 MiB), without its header lines.
  virtual void Stream(const Context& ctx, const HTTPRequest& req, HTTPStreamSink& sink);
};

std::shared_ptr<HTTPTransport> NewCurlTransport();

// The same, for an instance with a self-signed certificate: HTTPS is accepted only from a
// server whose leaf certificate has this SHA-256 fingerprint ("AB:CD:...", any letter case),
// checked inside the handshake, so nothing of a request reaches another server. Chain and name
// are not checked. Throws "desktop: certificate fingerprint mismatch" for any other server.
std::shared_ptr<HTTPTransport> NewPinnedTransport(std::string fingerprint);

}  // namespace velmora::fiscalagent
