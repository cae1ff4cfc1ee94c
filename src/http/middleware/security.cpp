/*
 * Sets the browser-security headers by path area and refuses peers that are not on this machine or
 * its network. SecurityHeaders picks a policy from the path prefix, asks the embed lookup who may
 * frame a booking page, and passes those origins through SanitizeOrigins before they enter the
 * policy. It reads the request context, so RequestContext must run outside it. The two guards
 * judge r.remote_addr through ParseAddrPort and answer a refusal themselves, without calling next.
 */
#include "http/middleware/security.h"

#include <regex>

#include "config/ip_prefix.h"
#include "core/text.h"
#include "http/problem/problem.h"
#include "reqctx/reqctx.h"

namespace velmora::http::middleware {
namespace {

// Compiled once, on the first call. It admits lower-case letters only, so the text must be lowered
// before matching.
const std::regex& OriginPattern() {
  static const std::regex re(
      R"(^https?://(\*\.)?[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*(:[0-9]{1,5})?$)");
  return re;
}

// "/b/<slug>/m" and below: the customer's manage area that e-mailed links open.
bool ManageArea(std::string_view path) {
  // For "/b/lido/m/abc" the rest after the slug is "/m/abc", which passes; "/b/lido/map" leaves
  // "/map" and "/b//m/x" has no slug, so both fail.
  if (!path.starts_with("/b/")) return false;
  path.remove_prefix(3);
  const auto slash = path.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  path.remove_prefix(slash);
  return path == "/m" || path.starts_with("/m/");
}

// The card provider's published origins for its browser script, its API and its hosted frames.
constexpr std::string_view kCardScript = "https://js.stripe.com";
constexpr std::string_view kCardAPI = "https://api.stripe.com";
constexpr std::string_view kCardFrames = "https://hooks.stripe.com";

// frame-ancestors does not fall back to default-src, so it has to be named even here.
constexpr std::string_view kAPIPolicy = "default-src 'none'; frame-ancestors 'none'";
constexpr std::string_view kPanelPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; manifest-src 'self'; worker-src 'self'; base-uri 'self'; "
    "form-action 'self'; object-src 'none'; frame-ancestors 'none'";

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : " ") + s;
  return out;
}

// frame_ancestors goes in as it stands: it must hold only 'self' and sources that passed
// SanitizeOrigins, as a ";" in it would begin another directive.
std::string BookingPolicy(std::string_view frame_ancestors) {
  return fmt::format(
      "default-src 'self'; script-src 'self' {0}; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; "
      "font-src 'self' data:; connect-src 'self' {1}; frame-src {0} {2}; base-uri 'self'; form-action 'self' https:; "
      "object-src 'none'; frame-ancestors {3}",
      kCardScript, kCardAPI, kCardFrames, frame_ancestors);
}

// The host part of a Host header: without the port when it has one, without brackets.
std::string HostName(std::string_view host) {
  // The port is cut only at a lone colon: "localhost:8080" gives "localhost", while a bare "::1"
  // has two and stays whole.
  std::string_view h = host;
  if (h.starts_with('[')) {
    if (auto close = h.find(']'); close != std::string_view::npos) h = h.substr(1, close - 1);
  } else if (auto colon = h.rfind(':'); colon != std::string_view::npos && h.find(':') == colon) {
    h = h.substr(0, colon);
  }
  std::string out = ToLowerASCII(h);
  std::erase(out, '[');
  std::erase(out, ']');
  return out;
}

const std::vector<config::IPPrefix>& LocalPrefixes() {
  static const std::vector<config::IPPrefix> prefixes = [] {
    std::vector<config::IPPrefix> out;
    for (std::string_view p : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7", "169.254.0.0/16", "fe80::/10"}) {
      out.push_back(*config::ParseIPPrefix(p));
    }
    return out;
  }();
  return prefixes;
}

}  // namespace

std::vector<std::string> SanitizeOrigins(const std::vector<std::string>& origins) {
  std::vector<std::string> out;
  for (const auto& o : origins) {
    std::string_view s = TrimSpace(o);
    while (s.ends_with('/')) s.remove_suffix(1);
    std::string lower = ToLowerASCII(s);
    if (std::regex_match(lower, OriginPattern())) out.push_back(std::move(lower));
  }
  return out;
}

std::string SlugFromPath(std::string_view path) {
  if (path.starts_with("/b/")) path.remove_prefix(3);
  return ToLowerASCII(path.substr(0, path.find('/')));
}

Middleware SecurityHeaders(SecurityOptions options) {
  // Built once, with the middleware. Without a usable source no frame-src is added, and
  // default-src 'self' then governs frames.
  std::string panel(kPanelPolicy);
  if (auto sources = SanitizeOrigins(options.AdminFrameSources); !sources.empty()) {
    panel += "; frame-src 'self' " + Joined(sources);
  }
  return [options = std::move(options), panel = std::move(panel)](Handler next) -> Handler {
    return [options, panel, next = std::move(next)](api::ResponseWriter& w, api::Request& r) {
      // Headers are set before next runs, because the handler may begin its answer there.
      auto& h = w.Header();
      h.Set("X-Content-Type-Options", "nosniff");
      h.Set("Referrer-Policy", "strict-origin-when-cross-origin");
      if (reqctx::From(r.ctx)->HTTPS) h.Set("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
      const std::string_view path = r.path;
      // Whole segments are compared: "/administration" matches no area and keeps just the headers
      // set above.
      if (path.starts_with("/api/")) {
        h.Set("Content-Security-Policy", std::string(kAPIPolicy));
        h.Set("Cache-Control", "no-store");
      } else if (path == "/admin" || path.starts_with("/admin/")) {
        h.Set("Content-Security-Policy", panel);
        h.Set("X-Frame-Options", "DENY");
        h.Set("Cross-Origin-Opener-Policy", "same-origin");
        h.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=()");
      } else if (path.starts_with("/b/")) {
        std::string ancestors = "'self'";
        const auto slug = SlugFromPath(path);
        if (!slug.empty() && options.EmbedOrigins) {
          std::vector<std::string> origins;
          // A failed lookup does not fail the page: origins stays empty and the policy allows
          // framing by 'self' alone.
          try {
            origins = options.EmbedOrigins(r.ctx, slug);
          } catch (...) {
            if (options.Log) options.Log->Warn("embed origins lookup failed", {{"error", std::current_exception()}});
          }
          if (auto clean = SanitizeOrigins(origins); !clean.empty()) ancestors += " " + Joined(clean);
        }
        h.Set("Content-Security-Policy", BookingPolicy(ancestors));
        if (ManageArea(path)) {
          // Replaces the value set above; with it the browser sends no Referer at all, not even
          // the full path it would give to the same origin.
          h.Set("Referrer-Policy", "no-referrer");
          h.Set("Cache-Control", "no-store");
        }
      }
      next(w, r);
    };
  };
}

// Loopback comes first because LocalPrefixes does not list it. The address is tested in its text
// form, which is what Contains is given.
bool IsLocalPeer(const Addr& a) {
  if (a.Loopback()) return true;
  const auto text = a.String();
  for (const auto& p : LocalPrefixes()) {
    if (p.Contains(text)) return true;
  }
  return false;
}

Middleware LoopbackOnly() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](api::ResponseWriter& w, api::Request& r) {
      // A peer without a port is refused here. Host is checked too, because a browser on this
      // machine can arrive under a foreign name that resolves to 127.0.0.1.
      auto peer = ParseAddrPort(r.remote_addr);
      const auto host = HostName(r.headers.Get("Host").value_or(""));
      auto literal = ParseAddr(host);
      const bool host_ok = host == "localhost" || (literal && literal->Loopback());
      if (!peer || !peer->Loopback() || !host_ok) {
        problem::Write(w, &r, "loopback_required");
        return;
      }
      next(w, r);
    };
  };
}

Middleware LocalPeersOnly() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](api::ResponseWriter& w, api::Request& r) {
      auto peer = ParseAddrPort(r.remote_addr);
      if (!peer || !IsLocalPeer(*peer)) {
        problem::Write(w, &r, "forbidden", {problem::Detail("Accesso consentito solo dalla rete locale.")});
        return;
      }
      next(w, r);
    };
  };
}

}  // namespace velmora::http::middleware
