/*
 * Checks the fields of a webhook endpoint and returns them trimmed. At its first refusal each
 * validator adds one message to the caller's collector and returns an empty value, so a caller can
 * run them all and then look at the collector. A URL is read twice: ParseURL settles the general
 * shape, then event::URLHost gives the host that the address rules judge. Those rules come from
 * event::EgressPolicy, whose refusals arrive as exceptions and become a plain flag here.
 */
#include "domain/webhook/validate.h"

#include <algorithm>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/event/egress.h"
#include "domain/event/event.h"
#include "domain/event/http_client.h"

namespace velmora::webhook {
namespace {

constexpr std::size_t kMaxURLBytes = 2048;
constexpr std::size_t kMaxFilters = 50;
constexpr std::size_t kMaxDescription = 200;

struct URLParts {
  std::string scheme;
  bool has_userinfo = false;
  std::string host;  // without brackets and port
};

bool SchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed and would
    // fail the test against 0x20.
    auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f) return false;  // control characters and blanks never parse
    if (c == '%') {
      // Both digits must lie inside the string: "%4" has size 2, and 0 + 2 >= 2 refuses it before
      // s[2] is read.
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return false;
      }
      i += 2;
    }
  }
  return true;
}

// The hierarchical form "scheme://[userinfo@]host[:port][/path][?query]"; nullopt for anything
// that does not parse or lacks a scheme or host, or is opaque ("mailto:x").
std::optional<URLParts> ParseURL(std::string_view s) {
  if (!ValidEscapes(s)) return std::nullopt;
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  // Dots are legal in a scheme, so "hooks.example.com:8080/in" passes this loop and is refused
  // only by the "//" test below.
  for (std::size_t i = 0; i < colon; ++i) {
    if (!SchemeChar(s[i], i == 0)) return std::nullopt;
  }
  URLParts u;
  u.scheme = ToLowerASCII(s.substr(0, colon));
  auto rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;  // opaque, or no authority: no host
  rest.remove_prefix(2);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // Brackets come first because an IPv6 address has colons of its own: "[::1]:8443" gives host
  // "::1" and port ":8443".
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && port.front() != ':') return std::nullopt;
  } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c);
    host = host.substr(0, c);
  }
  if (!port.empty()) {
    // The port still has its leading colon, so a bare "host:" leaves no digits to check and
    // passes.
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  u.host = ToLowerASCII(host);
  return u;
}

bool LocalHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// Names that always lead to this machine.
bool LoopbackName(std::string_view host) { return host == "localhost" || host.ends_with(".localhost"); }

}  // namespace

std::string ValidateURL(configerr::ValidationError& v, std::string_view url, bool allow_private,
                        const std::string& hosts_file) {
  auto text = TrimSpace(url);
  if (text.empty() || text.size() > kMaxURLBytes) {
    v.Add("url", fmt::format("Indica un URL di al massimo {} caratteri.", kMaxURLBytes));
    return {};
  }
  auto u = ParseURL(text);
  if (!u) {
    v.Add("url", "URL non valido: usa la forma https://esempio.it/webhook.");
    return {};
  }
  if (u->has_userinfo) {
    v.Add("url", "L'URL non può contenere utente e password: usa il segreto di firma.");
    return {};
  }
  // Searched in the raw text, so an escaped "%23" in the path is accepted.
  if (text.find('#') != std::string_view::npos) {
    v.Add("url", "L'URL non può contenere un frammento (#).");
    return {};
  }
  if (u->scheme != "http" && u->scheme != "https") {
    v.Add("url", "Usa https.");
    return {};
  }
  // The host is judged as delivery will read it ("127.1", "0x7f.0.0.1", "localhost.", escapes).
  const auto host = event::URLHost(text);
  if (!host) {
    v.Add("url", "URL non valido: usa la forma https://esempio.it/webhook.");
    return {};
  }
  if (u->scheme == "http" && !LocalHost(*host)) {
    v.Add("url", "Usa https: http è ammesso solo verso localhost per le prove.");
    return {};
  }
  bool refused = false;
  // A literal address is checked even with allow_private, since the policy refuses some ranges
  // either way.
  if (auto ip = event::IPAddress::Parse(*host)) {
    try {
      event::EgressPolicy{allow_private}.Check(*ip);
    } catch (const errors::Error&) {
      refused = true;
    }
  } else if (!allow_private) {
    refused = LoopbackName(*host);
    // One refused address is enough, even if the file maps the name to others that would pass.
    for (const auto& ip : event::HostsFileAddresses(*host, hosts_file)) {
      try {
        event::EgressPolicy{allow_private}.Check(ip);
      } catch (const errors::Error&) {
        refused = true;
      }
    }
  }
  if (refused) {
    v.Add("url", "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato.");
    return {};
  }
  // Only trimmed: the decoded host served the checks and is not written back.
  return std::string(text);
}

bool ValidFilter(std::string_view f) {
  if (f == "*") return true;
  if (event::IsWebhookEventType(f)) return true;
  // For "booking.*" the family is "booking."; keeping the dot stops "book.*" from matching
  // "booking.created", and the size test refuses a bare ".*".
  if (f.size() > 2 && f.ends_with(".*")) {
    auto family = std::string(f.substr(0, f.size() - 2)) + ".";
    const auto types = event::WebhookEventTypes();
    return std::any_of(types.begin(), types.end(), [&](std::string_view t) { return t.starts_with(family); });
  }
  return false;
}

std::optional<std::vector<std::string>> ValidateEvents(configerr::ValidationError& v,
                                                       const std::vector<std::string>& filters) {
  if (filters.empty()) {
    v.Add("events", "Scegli almeno un evento (oppure * per tutti).");
    return std::nullopt;
  }
  if (filters.size() > kMaxFilters) {
    v.Add("events", fmt::format("Al massimo {} filtri.", kMaxFilters));
    return std::nullopt;
  }
  std::vector<std::string> kept;
  for (const auto& raw : filters) {
    std::string f(TrimSpace(raw));
    if (!ValidFilter(f)) {
      v.Add("events", "Evento sconosciuto: " + Quote(f) + ".");
      return std::nullopt;
    }
    // Repeats are compared after trimming, and the first occurrence fixes the order.
    if (std::find(kept.begin(), kept.end(), f) == kept.end()) kept.push_back(std::move(f));
  }
  return kept;
}

// An empty description is accepted and also returns empty, so only the collector tells it from a
// refusal.
std::string ValidateDescription(configerr::ValidationError& v, std::string_view description) {
  auto text = TrimSpace(description);
  if (RuneCount(text) > kMaxDescription) {
    v.Add("description", fmt::format("Al massimo {} caratteri.", kMaxDescription));
    return {};
  }
  if (HasControlChars(text)) {
    v.Add("description", kControlCharsMessage);
    return {};
  }
  return std::string(text);
}

std::string RedactURL(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  // With nothing after the "?" there is nothing to hide, so the mark is dropped without an
  // ellipsis.
  if (q + 1 == url.size()) return std::string(url.substr(0, q));
  return std::string(url.substr(0, q)) + "?\u2026";
}

}  // namespace velmora::webhook
