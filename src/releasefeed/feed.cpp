/*
 * Fetches a JSON release feed over HTTP, checks it strictly and orders version numbers. Fetch vets
 * the address, downloads the body, limits its size and hands it to ParseRelease, which throws on
 * the first bad member and returns no partial result. ParseVersion underlies both the ordering in
 * CompareVersions and the test in IsRelease, so the two agree on what a version is.
 */
#include "releasefeed/feed.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "domain/event/http_client.h"
#include "errors/prefixed.h"

namespace velmora::releasefeed {

namespace {

// The numbers are views into the text given to ParseVersion, so that text must outlive this value.
struct Parsed {
  std::vector<std::string_view> numbers;  // digits only, leading zeros dropped
  bool pre = false;
};

// Accepts an optional "v" and dot-separated numbers, and ignores what follows the first dash, plus
// or space except for the pre flag. "v1.02.3-rc.1" gives 1, 2, 3 with pre set.
std::optional<Parsed> ParseVersion(std::string_view text) {
  text = TrimSpace(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  const auto cut = text.find_first_of("-+ \t\r\n\v\f");
  std::string_view numeric = text.substr(0, cut);
  Parsed p;
  if (cut != std::string_view::npos) {
    // A dash marks a pre-release only before any plus: "1.2-rc+7" is one, while in "1.2+build-7"
    // the dash belongs to the build data.
    const auto dash = text.find('-');
    const auto plus = text.find('+');
    p.pre = dash != std::string_view::npos && (plus == std::string_view::npos || dash < plus);
  }
  while (true) {
    const auto dot = numeric.find('.');
    std::string_view part = numeric.substr(0, dot);
    // An empty part covers "", "1." and "1..2"; each makes the whole version unreadable.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
    p.numbers.push_back(part);
    if (dot == std::string_view::npos) break;
    numeric.remove_prefix(dot + 1);
  }
  return p;
}

// Decimal digit strings without leading zeros, of any length.
int CompareNumbers(std::string_view a, std::string_view b) {
  // Without leading zeros the longer string is the larger number, so "10" beats "9". Nothing is
  // converted to an integer, so nothing can overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

struct URLParts {
  std::string scheme;
  std::string host;
};

std::optional<URLParts> SplitURL(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<URLParts> out;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    // Copied into strings before curl frees its buffers, and lowered so that callers can compare
    // with plain lower-case text.
    out = URLParts{ToLowerASCII(scheme), ToLowerASCII(host)};
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return out;
}

bool IsHTTPS(const std::string& url) {
  auto parts = SplitURL(url);
  return parts && parts->scheme == "https" && !parts->host.empty();
}

bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host == "::1" || host.starts_with("127.");
}

[[noreturn]] void FeedError(std::string_view what) { throw errors::Error("updates: feed: " + std::string(what)); }

// A missing or null member gives an empty string; another type throws. Callers that need a value
// must check for empty themselves.
std::string Text(const nlohmann::json& j, const char* member) {
  auto it = j.find(member);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) FeedError(std::string(member) + " is not text");
  return it->get<std::string>();
}

std::string Link(const nlohmann::json& j, const char* member) {
  std::string url = Text(j, member);
  if (!url.empty() && !IsHTTPS(url)) FeedError(std::string(member) + " is not an https address");
  return url;
}

}  // namespace

// An unreadable version ranks below a readable one, and two unreadable ones are equal.
int CompareVersions(std::string_view a, std::string_view b) {
  const auto pa = ParseVersion(a);
  const auto pb = ParseVersion(b);
  if (!pa || !pb) return pa ? 1 : (pb ? -1 : 0);
  const std::size_t n = std::max(pa->numbers.size(), pb->numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Missing parts count as zero, so "1.2" equals "1.2.0".
    const std::string_view x = i < pa->numbers.size() ? pa->numbers[i] : "0";
    const std::string_view y = i < pb->numbers.size() ? pb->numbers[i] : "0";
    if (int c = CompareNumbers(x, y); c != 0) return c;
  }
  // With equal numbers the pre-release is older: 1.2.0-rc1 comes before 1.2.0. Two pre-releases
  // compare equal, whatever their suffixes.
  if (pa->pre != pb->pre) return pa->pre ? -1 : 1;
  return 0;
}

bool IsRelease(std::string_view version) {
  const auto p = ParseVersion(version);
  return p && !p->pre;
}

// Fixed by the build target, not by the machine the program runs on.
std::string_view BuildOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view BuildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

Release ParseRelease(std::string_view body) {
  // With exceptions switched off, broken JSON comes back as a discarded value, so it ends in the
  // same error as a non-object.
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) FeedError("not a JSON object");
  Release r;
  r.Version = Text(j, "version");
  // Also catches a missing version, since an empty string does not parse.
  if (!IsRelease(r.Version)) FeedError("version " + Quote(r.Version) + " is not a release");
  if (auto published = Text(j, "published_at"); !published.empty()) {
    r.PublishedAt = ParseRFC3339(published);
    if (!r.PublishedAt) FeedError("published_at is not an RFC 3339 instant");
  }
  r.ReleaseNotesURL = Link(j, "release_notes_url");
  r.DownloadPage = Link(j, "download_page");
  if (auto files = j.find("files"); files != j.end() && !files->is_null()) {
    if (!files->is_array()) FeedError("files is not a list");
    for (const auto& f : *files) {
      if (!f.is_object()) FeedError("a file is not an object");
      File file{Text(f, "edition"), Text(f, "os"), Text(f, "arch"), Link(f, "url")};
      // Link lets an absent address pass as empty, so the file's mandatory one is checked here.
      if (file.URL.empty()) FeedError("a file has no url");
      r.Files.push_back(std::move(file));
    }
  }
  return r;
}

Release Checker::Fetch(const Context& ctx) const {
  return errors::Prefixed("updates: fetch", [&] {
    const auto parts = SplitURL(URL);
    if (!parts || parts->host.empty()) throw errors::Error("the feed address is not a URL");
    if (parts->scheme != "https" && !(parts->scheme == "http" && IsLoopbackHost(parts->host))) {
      throw errors::Error("the feed address must be https");
    }
    // A local copy, because Fetch is const: a default client serves this call only and is not
    // kept.
    std::shared_ptr<event::HTTPClient> client = Client;
    if (!client) {
      // The operator chose the address: private and loopback feeds are theirs to use.
      client = std::make_shared<event::CurlClient>(
          event::CurlClientOptions{.Egress = {.AllowPrivate = true}, .MaxResponseBytes = kMaxFeedBytes + 1});
    }
    const std::string agent = "Velmora/" + Current + " (" + Edition + "; " + GOOS + "; " + GOARCH + ")";
    auto resp = client->Get(ctx, event::HTTPGet{.URL = URL,
                                                .Headers = {{"Accept", "application/json"}, {"User-Agent", agent}}});
    if (resp.Status != 200) throw errors::Error("status " + std::to_string(resp.Status));
    // A body of exactly the limit passes. The default client's cap is one byte higher, which
    // leaves room to tell a full body from an oversized one. The message spells out the limit and
    // must change with kMaxFeedBytes.
    if (resp.Body.size() > kMaxFeedBytes) throw errors::Error("the feed is larger than 64 KiB");
    return ParseRelease(resp.Body);
  });
}

}  // namespace velmora::releasefeed
