#pragma once
// Browser-security headers per path area, and the guards that admit only the machine itself or
// the local network.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "http/middleware/basic.h"
#include "http/middleware/netaddr.h"

namespace velmora::http::middleware {

// The origins an establishment (by slug) allows to frame its booking pages; throws on failure.
using EmbedOriginsFunc = std::function<std::vector<std::string>(const Context& ctx, std::string_view slug)>;

struct SecurityOptions {
  EmbedOriginsFunc EmbedOrigins;               // may be absent
  std::vector<std::string> AdminFrameSources;  // origins the panel may frame
  std::shared_ptr<Logger> Log;                 // may be absent
};

Middleware SecurityHeaders(SecurityOptions options);
// Trimmed, trailing "/" removed, lower case; only "scheme://host[:port]" origins are kept, in order.
std::vector<std::string> SanitizeOrigins(const std::vector<std::string>& origins);
// The establishment slug of a booking-page path "/b/<slug>/...", lower case.
std::string SlugFromPath(std::string_view path);

// Only a loopback peer that names a loopback host ("localhost" or a loopback literal) passes;
// otherwise "loopback_required".
Middleware LoopbackOnly();
// Only peers of the local network pass; otherwise "forbidden".
Middleware LocalPeersOnly();
// Loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7) or link-local (169.254/16, fe80::/10).
bool IsLocalPeer(const Addr& a);

}  // namespace velmora::http::middleware
