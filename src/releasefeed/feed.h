#pragma once
// The release feed: a small JSON document at a configured https address naming the newest
// release, and the version order it is judged by.
//
//   {"version":"1.4.2","published_at":"2026-05-01T08:00:00Z",
//    "release_notes_url":"https://...","download_page":"https://...",
//    "files":[{"edition":"server","os":"linux","arch":"amd64","url":"https://..."}]}
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/time.h"
#include "errors/errors.h"

namespace velmora::event {
class HTTPClient;
}

namespace velmora::releasefeed {

// -1, 0 or 1. Each text is trimmed, a leading "v" dropped and cut at the first "-", "+" or
// blank; the rest must be dot-separated non-negative integers. A text that does not parse is
// lower than one that does (two such are equal); missing parts count as 0; on equal numbers
// a pre-release ("-" before any "+") is lower than a release.
int CompareVersions(std::string_view a, std::string_view b);
// Parses and has no pre-release part: "1.4.2" and "v2.0+build.7" are, "dev" and "1.5.0-rc.1" are not.
bool IsRelease(std::string_view version);

struct File {
  std::string Edition;  // "server" or "desktop"
  std::string OS;       // "linux", "windows", ...
  std::string Arch;     // "amd64", "arm64", ...
  std::string URL;
};

struct Release {
  std::string Version;
  std::optional<Instant> PublishedAt;
  std::string ReleaseNotesURL;
  std::string DownloadPage;
  std::vector<File> Files;
};

// The operating system and processor this program was built for, named as the feed names
// them ("linux", "windows", "darwin"; "amd64", "arm64").
std::string_view BuildOS();
std::string_view BuildArch();

inline constexpr std::size_t kMaxFeedBytes = 64 * 1024;

// The document read and checked: a release version, an RFC 3339 publication instant when
// given, and only https addresses (they end up as links in the panel). "updates: feed: ...".
Release ParseRelease(std::string_view body);

// Fetches the feed. Only https, except plain http to a loopback host (a feed served by a
// test); redirects are not followed and the answer is at most kMaxFeedBytes.
struct Checker {
  std::string URL;
  std::string Current;
  std::string Edition;
  std::string GOOS;
  std::string GOARCH;
  std::shared_ptr<event::HTTPClient> Client;  // none: the built-in client

  // "updates: fetch: ..." on any failure, a status other than 200 included.
  Release Fetch(const Context& ctx) const;
};

}  // namespace velmora::releasefeed
