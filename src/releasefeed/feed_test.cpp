/*
 * Checks the version order, the feed parser and the fetcher, working outward from pure functions
 * to real HTTP. The comparison and parsing tests pass text in directly. The fetch tests start a
 * local server whose status and body are set between calls, then run the whole path through the
 * request, the status check, the size limit and the parser. A refusal is expected as an exception
 * whose message starts with a fixed prefix, so a call that returns normally is recorded as a
 * failure.
 */
#include "releasefeed/feed.h"

#include <gtest/gtest.h>

#include <atomic>

#include "http/middleware/testing.h"

namespace velmora::releasefeed {
namespace {

TEST(CompareVersions, Order) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.2.3", "1.2.3", 0},
      {"v1.2.3", " 1.2.3 ", 0},
      {"1.2", "1.2.0", 0},
      {"1.10.0", "1.9.9", 1},
      {"2", "1.99.99", 1},
      {"1.2.3", "1.2.4", -1},
      {"1.2.3-rc.1", "1.2.3", -1},
      {"1.2.3+build.5", "1.2.3", 0},
      {"1.2.3+build-5", "1.2.3", 0},  // "-" after "+" is build metadata
      {"1.2.3-rc.1", "1.2.2", 1},
      {"1.2.3 beta", "1.2.3", 0},
      {"dev", "0.0.1", -1},
      {"dev", "nightly", 0},
      {"1..2", "0.1", -1},
      {"", "0", -1},
      {"1.2.x", "1.2", -1},
      {"v", "1", -1},
      {"99999999999999999999999.0", "99999999999999999999998.9", 1},
      {"01.02", "1.2", 0},
  };
  // Parts compare as numbers, not text: 1.10.0 beats 1.9.9 because 10 > 9, though "1" sorts before
  // "9". The row of 23-digit parts exceeds 64 bits, so a comparison through a fixed-width integer
  // would overflow or tie.
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result, so a row wanting -1 also proves 1 the other
    // way round and a tie stays 0.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(CompareVersions, ReleasesAreParsableWithoutAPreRelease) {
  for (const char* v : {"1.4.2", "v2.0", "2.0+build.7", "0"}) EXPECT_TRUE(IsRelease(v)) << v;
  for (const char* v : {"dev", "", "1.5.0-rc.1", "1.x", "v"}) EXPECT_FALSE(IsRelease(v)) << v;
}

TEST(ParseRelease, ReadsTheDocument) {
  auto r = ParseRelease(R"({"version":"1.4.2","published_at":"2026-05-01T08:00:00Z",
    "release_notes_url":"https://example.com/notes","download_page":"https://example.com/dl","extra":1,
    "files":[{"edition":"server","os":"linux","arch":"amd64","url":"https://example.com/v.tar.gz"}]})");
  EXPECT_EQ(r.Version, "1.4.2");
  EXPECT_EQ(r.PublishedAt, ParseRFC3339("2026-05-01T08:00:00Z"));
  EXPECT_EQ(r.ReleaseNotesURL, "https://example.com/notes");
  EXPECT_EQ(r.DownloadPage, "https://example.com/dl");
  ASSERT_EQ(r.Files.size(), 1u);
  EXPECT_EQ(r.Files[0].URL, "https://example.com/v.tar.gz");

  // Only the version is required; an absent date stays unset and an absent list stays empty.
  auto bare = ParseRelease(R"({"version":"2.0.0"})");
  EXPECT_FALSE(bare.PublishedAt);
  EXPECT_TRUE(bare.Files.empty());
}

TEST(ParseRelease, RefusesWhatCannotBeShownSafely) {
  const char* bad[] = {
      "not json",
      "[]",
      R"({"version":"1.5.0-rc.1"})",
      R"({"version":"dev"})",
      R"({"version":1})",
      R"({"version":"1.0.0","published_at":"yesterday"})",
      R"x({"version":"1.0.0","release_notes_url":"javascript:alert(1)"})x",
      R"({"version":"1.0.0","release_notes_url":"http://example.com/notes"})",
      R"({"version":"1.0.0","download_page":"https://"})",
      R"({"version":"1.0.0","files":[{"edition":"server","os":"linux","arch":"amd64","url":"http://x/v"}]})",
      R"({"version":"1.0.0","files":[{"edition":"server"}]})",
      R"({"version":"1.0.0","files":{}})",
  };
  for (const char* body : bad) {
    try {
      ParseRelease(body);
      ADD_FAILURE() << body << " accepted";
    } catch (const errors::Error& e) {
      // rfind with position 0 can match only at the very start, so this is a prefix test and the
      // rest of the message stays free.
      EXPECT_EQ(std::string(e.what()).rfind("updates: feed: ", 0), 0u) << e.what();
    }
  }
}

// A feed on a loopback port that answers what the test sets.
class Feed {
 public:
  // The handler reads the status and body when a request arrives, so one server can give a
  // different answer to each fetch.
  Feed()
      : server_([this](http::api::ResponseWriter& w, http::api::Request& r) {
          ++hits_;
          user_agent_ = std::string(r.headers.Get("User-Agent").value_or(""));
          w.WriteHeader(status_);
          w.Write(body_);
        }) {}
  std::string URL() const { return "http://" + server_.Addr() + "/feed.json"; }

  std::atomic<int> hits_{0};
  int status_ = 200;
  std::string body_ = R"({"version":"1.4.2"})";
  std::string user_agent_;

 private:
  // Declared last so that it is constructed after the fields its handler uses and destroyed before
  // them.
  http::testing::TestServer server_;
};

TEST(Checker, FetchesTheFeedOverLoopback) {
  Feed feed;
  Checker c{.URL = feed.URL(), .Current = "1.4.0", .Edition = "server", .GOOS = "linux", .GOARCH = "amd64"};
  EXPECT_EQ(c.Fetch(Context::Background()).Version, "1.4.2");
  EXPECT_EQ(feed.user_agent_, "Velmora/1.4.0 (server; linux; amd64)");

  struct Case {
    const char* name;
    int status;
    std::string body;
  } failures[] = {
      {"status", 503, R"({"version":"1.4.2"})"},
      {"not a release", 200, R"({"version":"nightly"})"},
      {"too large", 200, R"({"version":"1.4.2","pad":")" + std::string(kMaxFeedBytes, 'x') + R"("})"},
  };
  // The 503 carries a valid body, so only the status can cause that refusal. The padded body is
  // well-formed JSON with a good version, so only its size, kMaxFeedBytes plus the wrapping, can.
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    feed.status_ = f.status;
    feed.body_ = f.body;
    try {
      c.Fetch(Context::Background());
      ADD_FAILURE() << "fetched";
    } catch (const errors::Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("updates: fetch: ", 0), 0u) << e.what();
    }
  }
}

TEST(Checker, OnlyHTTPSExceptToLoopback) {
  // The ftp row shows that the loopback exception covers plain http and no other scheme.
  for (const char* url : {"http://example.com/feed.json", "ftp://127.0.0.1/feed", "not a url", ""}) {
    Checker c{.URL = url};
    try {
      c.Fetch(Context::Background());
      ADD_FAILURE() << url << " fetched";
    } catch (const errors::Error& e) {
      // The longer prefix tells a refused address from a connection that was tried and failed.
      EXPECT_EQ(std::string(e.what()).rfind("updates: fetch: the feed address", 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace velmora::releasefeed
