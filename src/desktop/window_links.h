#pragma once
// Where an address met in the panel window belongs: a page or the API of the panel on its own
// origin, or somewhere outside that goes to the system. Plain functions, no state.
#include <optional>
#include <string>
#include <string_view>

namespace velmora::desktop {

// An absolute URL or a relative reference, split as written (RFC 3986); nullopt when it does
// not parse. Paths, queries and fragments keep their percent-encoding.
struct ParsedURL {
  std::string Scheme;  // lower case; empty for a relative reference
  bool HasAuthority = false;
  bool HasUserInfo = false;
  std::string Host;  // as written, without the brackets of an IPv6 literal
  std::string Port;  // as written, may be empty
  std::string Authority;  // host and port as written, without user information
  std::string Path;
  std::string Query;
  std::string Fragment;
};
std::optional<ParsedURL> ParseURL(std::string_view text);

std::string RemoveDotSegments(std::string_view path);
// "/admin", "/api" or below either, after dot segments are removed.
bool IsPanelPath(std::string_view path);
// "/admin" or below it.
bool IsPagePath(std::string_view path);
// Scheme and host in lower case and the port, the scheme's default filled in for http(s).
std::string Origin(const ParsedURL& u);

enum class LinkKind { Other = 0, PanelPage = 1, PanelAPI = 2, External = 3 };

bool LeavesPanel(std::string_view current, std::string_view target);
// The target's page moved onto the current panel's scheme, host and port.
std::optional<std::string> RebasePanelPage(std::string_view current, std::string_view target);
LinkKind ClassifyLink(std::string_view current, std::string_view target);

enum class NavAction { Allow = 0, ShowInWindow = 1, OpenExternal = 2 };

// http(s) with a host.
bool IsWebPage(std::string_view address);
// For a navigation of the window's own page.
NavAction NavigationAction(std::string_view current, std::string_view target);
// For a request to open a new window.
NavAction NewWindowAction(std::string_view current, std::string_view target);
// Whether an address handed over by the page may go to the system browser.
bool AllowExternal(std::string_view current, std::string_view target);

}  // namespace velmora::desktop
