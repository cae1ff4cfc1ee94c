/*
 * Splits addresses into URL parts and decides what the panel window does with them. ParseURL does
 * the splitting; ClassifyLink compares origin and cleaned path to sort a target into a LinkKind,
 * and NavigationAction and NewWindowAction turn that kind into an action. RebasePanelPage and
 * AllowExternal answer separate questions from the same parsed parts. A target that does not parse
 * yields nullopt, false or Other instead of an exception.
 */
#include "desktop/window_links.h"

#include <vector>

#include "core/text.h"
#include "desktop/open.h"

namespace velmora::desktop {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every "%" followed by two hex digits.
bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must still fit: in "a%4" the index i + 2 equals the size, so the text is
    // refused.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool ValidRegName(std::string_view h) {
  for (char c : h) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    if (std::string_view("-._~!$&'()*+,;=%").find(c) == std::string_view::npos) return false;
  }
  return ValidEscapes(h);
}

// After a false return u may be half filled; ParseURL then drops it.
bool ParseAuthority(std::string_view a, ParsedURL& u) {
  // The last "@" ends the user information, so a@b@host has the host "host".
  if (auto at = a.rfind('@'); at != std::string_view::npos) {
    u.HasUserInfo = true;
    a.remove_prefix(at + 1);
  }
  u.Authority = std::string(a);
  std::string_view port;
  if (a.starts_with("[")) {
    auto close = a.find(']');
    if (close == std::string_view::npos) return false;
    u.Host = std::string(a.substr(1, close - 1));
    auto rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
    for (char c : u.Host) {
      if (!IsHex(c) && c != ':' && c != '.' && c != '%') return false;
    }
  } else {
    // All text after the first colon is the port, so a second colon fails the digit test below. An
    // empty port, as in "host:", passes.
    auto colon = a.find(':');
    u.Host = std::string(a.substr(0, colon));
    if (colon != std::string_view::npos) port = a.substr(colon + 1);
    if (!ValidRegName(u.Host)) return false;
  }
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  u.Port = std::string(port);
  return true;
}

bool IsHTTP(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

bool IsSingleDot(std::string_view seg) { return seg == "." || ToLowerASCII(seg) == "%2e"; }
bool IsDoubleDot(std::string_view seg) {
  auto l = ToLowerASCII(seg);
  return l == ".." || l == "%2e%2e" || l == "%2e." || l == ".%2e";
}

// The character after root must be a slash: /admin/x is under /admin, /administrator is not.
bool UnderRoot(std::string_view clean, std::string_view root) {
  return clean == root || (clean.starts_with(root) && clean.size() > root.size() && clean[root.size()] == '/');
}

}  // namespace

std::optional<ParsedURL> ParseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  ParsedURL u;
  std::string_view rest = text;
  // The fragment is cut off first because it may itself contain ":", "/" or "?", which would
  // mislead the searches below.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // A colon ends a scheme only when it comes before any slash or question mark. So /a:b is a
  // relative path, while "::" has an empty scheme and fails.
  const auto stop = rest.find_first_of(":/?");
  if (stop != std::string_view::npos && rest[stop] == ':') {
    auto scheme = rest.substr(0, stop);
    if (scheme.empty() || !IsAlpha(scheme[0])) return std::nullopt;
    for (char c : scheme) {
      if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    u.Scheme = ToLowerASCII(scheme);
    rest.remove_prefix(stop + 1);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.Query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    u.HasAuthority = true;
    if (!ParseAuthority(rest.substr(0, slash), u)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // Escapes are checked in the path here and in an unbracketed host by ValidRegName; query and
  // fragment are kept unchecked.
  if (!ValidEscapes(rest)) return std::nullopt;
  u.Path = std::string(rest);
  return u;
}

// Uses out as a stack of segments. For /a/b/.. it pushes a and b, pops b, then pushes an empty
// segment because the dots came last, which gives /a/ with its closing slash. Empty inner segments
// survive, so /a//b is unchanged.
std::string RemoveDotSegments(std::string_view path) {
  std::string p(path);
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  // These vectors hold views into p, so p must not change from here on.
  std::vector<std::string_view> in;
  std::string_view s = std::string_view(p).substr(1);
  while (true) {
    auto slash = s.find('/');
    in.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const bool last = i + 1 == in.size();
    if (IsSingleDot(in[i])) {
      if (last) out.emplace_back();
    } else if (IsDoubleDot(in[i])) {
      // At the root there is nothing to pop, so /../.. ends as /.
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else {
      out.push_back(in[i]);
    }
  }
  std::string r = "/";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) r += '/';
    r += out[i];
  }
  return r;
}

bool IsPanelPath(std::string_view path) {
  auto clean = RemoveDotSegments(path);
  return UnderRoot(clean, "/admin") || UnderRoot(clean, "/api");
}

bool IsPagePath(std::string_view path) { return UnderRoot(RemoveDotSegments(path), "/admin"); }

std::string Origin(const ParsedURL& u) {
  std::string port = u.Port;
  if (port.empty()) {
    if (u.Scheme == "http") port = "80";
    if (u.Scheme == "https") port = "443";
  }
  return u.Scheme + "://" + ToLowerASCII(u.Host) + ":" + port;
}

bool LeavesPanel(std::string_view current, std::string_view target) {
  auto c = ParseURL(current);
  auto t = ParseURL(target);
  // False here means only that no departure was established: relative and unparsable addresses end
  // up here too.
  if (!c || !t || t->Scheme.empty()) return false;
  if (Origin(*t) != Origin(*c)) return true;
  return !IsPanelPath(t->Path);
}

std::optional<std::string> RebasePanelPage(std::string_view current, std::string_view target) {
  auto c = ParseURL(current);
  auto t = ParseURL(target);
  if (!c || !t || c->Host.empty() || t->Host.empty() || !IsHTTP(c->Scheme) || !IsHTTP(t->Scheme)) return std::nullopt;
  if (!IsPagePath(t->Path)) return std::nullopt;
  // Authority carries no user information, so a name and password in the current address are not
  // copied into the result.
  std::string r = c->Scheme + "://" + c->Authority + t->Path;
  if (!t->Query.empty()) r += "?" + t->Query;
  if (!t->Fragment.empty()) r += "#" + t->Fragment;
  return r;
}

LinkKind ClassifyLink(std::string_view current, std::string_view target) {
  auto t = ParseURL(target);
  if (!t) return LinkKind::Other;
  // Decided before the http test, which would otherwise turn mailto into Other.
  if (t->Scheme == "mailto") return LinkKind::External;
  if (!IsHTTP(t->Scheme)) return LinkKind::Other;
  if (LeavesPanel(current, target)) return LinkKind::External;
  // A path outside the panel gets this far only when current did not parse, as LeavesPanel then
  // returns false. It is treated as a page.
  if (!IsPanelPath(t->Path) || IsPagePath(t->Path)) return LinkKind::PanelPage;
  return LinkKind::PanelAPI;
}

bool IsWebPage(std::string_view address) {
  auto u = ParseURL(address);
  return u && !u->Host.empty() && IsHTTP(u->Scheme);
}

NavAction NavigationAction(std::string_view current, std::string_view target) {
  // A current address such as about:blank gives no panel origin to compare with, so the target is
  // allowed.
  if (IsWebPage(current) && ClassifyLink(current, target) == LinkKind::External) return NavAction::OpenExternal;
  return NavAction::Allow;
}

NavAction NewWindowAction(std::string_view current, std::string_view target) {
  if (!IsWebPage(current)) return NavAction::Allow;
  switch (ClassifyLink(current, target)) {
    case LinkKind::PanelPage: return NavAction::ShowInWindow;
    case LinkKind::External: return NavAction::OpenExternal;
    // Covers panel API addresses, such as a file export, as well as targets classified as Other.
    default: return NavAction::Allow;
  }
}

bool AllowExternal(std::string_view current, std::string_view target) {
  // LeavesPanel is also true for file: and javascript: targets, because their origin differs, so
  // it cannot decide alone.
  return IsWebLink(target) && LeavesPanel(current, target);
}

}  // namespace velmora::desktop
