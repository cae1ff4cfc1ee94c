/*
 * Checks the headers chosen for each path area, the filtering of origins, and who gets past the
 * two guards. Header tests and the Host cases go through a real server on a loopback port. Cases
 * that need another peer address call the guard directly with a recorder, since a connection to
 * that server comes from loopback.
 */
#include "http/middleware/security.h"

#include <gtest/gtest.h>

#include "http/middleware/testing.h"
#include "http/problem/problem.h"

namespace velmora::http::middleware {
namespace {

using Json = nlohmann::json;
using testing::Chain;
using testing::TestServer;

void Ok(api::ResponseWriter& w, api::Request&) { w.Write("ok"); }

// Stops after "frame-ancestors " so that a case can append the sources it expects. This and the
// panel policy are second copies of the text in security.cpp and must change with it.
const std::string kCard =
    "default-src 'self'; script-src 'self' https://js.stripe.com; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https:; font-src 'self' data:; connect-src 'self' https://api.stripe.com; "
    "frame-src https://js.stripe.com https://hooks.stripe.com; base-uri 'self'; form-action 'self' https:; "
    "object-src 'none'; frame-ancestors ";
const std::string kPanel =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; manifest-src 'self'; worker-src 'self'; base-uri 'self'; "
    "form-action 'self'; object-src 'none'; frame-ancestors 'none'";

TEST(SecurityHeaders, PerPathArea) {
  auto sink = std::make_shared<MemorySink>();
  SecurityOptions o;
  o.EmbedOrigins = [](const Context&, std::string_view slug) -> std::vector<std::string> {
    // Of these three one survives: the first is lowered and loses its slash, the second has a path
    // and the third no scheme.
    if (slug == "lido") return {"https://Shop.Example.com/", "https://x.example.com/path", "noscheme.example.com"};
    // Drives the failing lookup: "/b/broken/" must still get its policy, with 'self' alone, and
    // the warning is looked for in the sink at the end.
    if (slug == "broken") throw std::runtime_error("db down");
    return {};
  };
  o.Log = std::make_shared<Logger>(sink, LogLevel::Debug);
  TestServer s(Chain({RequestContext({}), SecurityHeaders(o)}, Ok));

  struct Case {
    std::string path;
    std::map<std::string, std::string> want;  // "" means absent
  };
  const std::string absent;
  // The mixed-case "/b/Lido/m/abc" finds the origins of "lido" because the slug is lowered before
  // the lookup. "/b//m/x" has an empty slug, so it is not the manage area and keeps the general
  // Referrer-Policy.
  for (const Case& c : {
           Case{"/api/admin/v1/meta",
                {{"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"},
                 {"Cache-Control", "no-store"},
                 {"X-Frame-Options", absent},
                 {"Referrer-Policy", "strict-origin-when-cross-origin"}}},
           Case{"/admin",
                {{"Content-Security-Policy", kPanel},
                 {"X-Frame-Options", "DENY"},
                 {"Cross-Origin-Opener-Policy", "same-origin"},
                 {"Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=()"},
                 {"Cache-Control", absent}}},
           Case{"/admin/bookings/1", {{"Content-Security-Policy", kPanel}, {"X-Frame-Options", "DENY"}}},
           Case{"/administration",
                {{"Content-Security-Policy", absent}, {"X-Frame-Options", absent}, {"X-Content-Type-Options", "nosniff"}}},
           Case{"/b/lido/map",
                {{"Content-Security-Policy", kCard + "'self' https://shop.example.com"},
                 {"X-Frame-Options", absent},
                 {"Referrer-Policy", "strict-origin-when-cross-origin"},
                 {"Cache-Control", absent}}},
           Case{"/b/Lido/m/abc",
                {{"Content-Security-Policy", kCard + "'self' https://shop.example.com"},
                 {"Referrer-Policy", "no-referrer"},
                 {"Cache-Control", "no-store"}}},
           Case{"/b/nowhere/", {{"Content-Security-Policy", kCard + "'self'"}}},
           Case{"/b/lido/m", {{"Referrer-Policy", "no-referrer"}}},
           Case{"/b/lido/map", {{"Referrer-Policy", "strict-origin-when-cross-origin"}}},
           Case{"/b//m/x", {{"Referrer-Policy", "strict-origin-when-cross-origin"}}},
           Case{"/b/broken/", {{"Content-Security-Policy", kCard + "'self'"}}},
           Case{"/healthz", {{"Content-Security-Policy", absent}, {"X-Content-Type-Options", "nosniff"}}},
       }) {
    auto a = s.Do("GET", c.path);
    // The requests come over plain HTTP and RequestContext was given no trusted network, so HSTS
    // must be missing in each case.
    EXPECT_FALSE(a.Has("Strict-Transport-Security")) << c.path;
    for (const auto& [name, value] : c.want) {
      if (value.empty()) {
        EXPECT_FALSE(a.Has(name)) << c.path << " " << name;
      } else {
        EXPECT_EQ(a.Header(name), value) << c.path << " " << name;
      }
    }
  }
  EXPECT_TRUE(sink->Has("embed origins lookup failed"));
}

TEST(SecurityHeaders, HSTSOnlyOverHTTPSAndPanelFrameSources) {
  SecurityOptions o;
  o.AdminFrameSources = {" https://Plugins.Example.com/ ", "javascript:alert(1)"};
  // The test client connects from loopback, so this network makes its X-Forwarded-Proto count. The
  // last request sends no such header and gets no HSTS.
  std::vector<config::IPPrefix> trusted = {*config::ParseIPPrefix("127.0.0.0/8")};
  TestServer s(Chain({RequestContext(trusted), SecurityHeaders(o)}, Ok));
  auto https = s.Do("GET", "/admin", "X-Forwarded-Proto: https\r\n");
  EXPECT_EQ(https.Header("Strict-Transport-Security"), "max-age=63072000; includeSubDomains");
  EXPECT_EQ(https.Header("Content-Security-Policy"), kPanel + "; frame-src 'self' https://plugins.example.com");
  EXPECT_FALSE(s.Do("GET", "/admin").Has("Strict-Transport-Security"));
}

TEST(SanitizeOrigins, KeepsOnlyBareOrigins) {
  // The rejected ones, in order: a path, no scheme, a scheme other than http or https, a label
  // that begins with a hyphen, and a port of six digits.
  EXPECT_EQ(SanitizeOrigins({"https://A.example.com//", "http://localhost:8080", "https://*.example.com",
                             "https://example.com/path", "example.com", "ftp://example.com", "https://-bad.com",
                             "https://example.com:123456"}),
            (std::vector<std::string>{"https://a.example.com", "http://localhost:8080", "https://*.example.com"}));
  EXPECT_EQ(SlugFromPath("/b/Lido/m/abc"), "lido");
  EXPECT_EQ(SlugFromPath("/b/"), "");
}

TEST(LoopbackOnly, PeerAndHostMustBothBeLocal) {
  TestServer s(Chain({RequestContext({}), LoopbackOnly()}, Ok));
  for (const std::string host : {"localhost:8080", "127.0.0.1:8080", "[::1]:8080", "LOCALHOST", "127.1.2.3"}) {
    EXPECT_EQ(s.Do("GET", "/api/desktop/v1/x", "", "", host).status, 200) << host;
  }
  for (const std::string host : {"example.com", "localhost.example.com:8080", "192.168.1.4:8080"}) {
    auto a = s.Do("GET", "/api/desktop/v1/x", "", "", host);
    EXPECT_EQ(a.status, 403) << host;
    EXPECT_EQ(Json::parse(a.body)["type"], "loopback_required");
  }
  auto guard = LoopbackOnly()(Ok);
  for (const std::string remote : {"192.168.1.5:5000", "127.0.0.1"}) {
    api::Request r = api::Request::FromTarget("GET", "/api/desktop/v1/x");
    r.remote_addr = remote;
    r.headers.Add("Host", "localhost");
    api::ResponseRecorder w;
    guard(w, r);
    EXPECT_EQ(w.Status(), 403) << remote;
  }
}

TEST(LocalPeersOnly, PrivateLoopbackAndLinkLocalPass) {
  auto guard = LocalPeersOnly()(Ok);
  struct Case {
    std::string remote;
    int status;
  };
  for (const Case& c : {Case{"192.168.1.20:1", 200}, Case{"10.1.2.3:1", 200}, Case{"169.254.10.10:1", 200},
                        Case{"[fe80::1]:1", 200}, Case{"[::1]:1", 200}, Case{"[fd00::5]:1", 200},
                        Case{"[::ffff:172.16.0.1]:1", 200}, Case{"100.64.0.1:1", 403}, Case{"8.8.8.8:1", 403},
                        Case{"[2001:db8::1]:1", 403}, Case{"10.1.2.3", 403}}) {
    api::Request r = api::Request::FromTarget("GET", "/");
    r.remote_addr = c.remote;
    api::ResponseRecorder w;
    guard(w, r);
    EXPECT_EQ(w.Status(), c.status) << c.remote;
    if (c.status == 403) {
      auto j = Json::parse(w.Body());
      EXPECT_EQ(j["type"], "forbidden");
      EXPECT_EQ(j["detail"], "Accesso consentito solo dalla rete locale.");
    }
  }
}

}  // namespace
}  // namespace velmora::http::middleware
