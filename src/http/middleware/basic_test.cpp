/*
 * Checks the middlewares by what a client or the log gets to see: small handlers are wrapped, and
 * the answer, a call trace or a captured log record is compared with the expected one, often from
 * a table of cases. Some tests go through a TestServer, whose peer address is loopback; others
 * call the wrapped handler directly with a hand-built Request and a ResponseRecorder, so that
 * remote_addr, tls or the path can be set at will. RequestContext comes first where a request id
 * or client address is needed, because the handlers and the log record read what it stored. Log
 * records land in a MemorySink that the logger and the test share.
 */
#include "http/middleware/basic.h"

#include <gtest/gtest.h>

#include "http/middleware/testing.h"
#include "http/problem/problem.h"
#include "reqctx/reqctx.h"

namespace velmora::http::middleware {
namespace {

using Json = nlohmann::json;
using testing::Chain;
using testing::TestServer;

// Answers with what the request context learnt.
void EchoInfo(api::ResponseWriter& w, api::Request& r) {
  // The result is used unchecked, so this handler belongs beneath RequestContext, which fills in
  // these facts.
  auto info = reqctx::From(r.ctx);
  w.Header().Set("Content-Type", "application/json");
  w.Write(Json{{"request_id", info->RequestID}, {"client_ip", info->ClientIP}, {"https", info->HTTPS}}.dump());
}

// Each parse result is dereferenced without a check, so pass well-formed prefixes only.
std::vector<config::IPPrefix> Prefixes(std::initializer_list<std::string_view> texts) {
  std::vector<config::IPPrefix> out;
  for (auto t : texts) out.push_back(*config::ParseIPPrefix(t));
  return out;
}

TEST(RequestContext, KeepsWellFormedRequestIDsAndReplacesOthers) {
  TestServer s(RequestContext({})(EchoInfo));
  auto kept = s.Do("GET", "/x", "X-Request-ID: abc-123_x.y\r\n");
  EXPECT_EQ(kept.Header("X-Request-ID"), "abc-123_x.y");
  EXPECT_EQ(Json::parse(kept.body)["request_id"], "abc-123_x.y");

  // One case for each way to fail: 65 characters is one past the limit, a space is outside the
  // alphabet, and an empty value has no characters at all.
  for (const std::string& bad : {std::string(65, 'a'), std::string("has space"), std::string("")}) {
    auto a = s.Do("GET", "/x", "X-Request-ID: " + bad + "\r\n");
    const auto id = a.Header("X-Request-ID");
    EXPECT_EQ(id.size(), 36u) << bad;
    // In the 36-character text of a UUID, index 14 follows 8 digits, a dash, 4 digits and a dash,
    // and holds the version, here 7.
    EXPECT_EQ(id[14], '7') << id;
    EXPECT_EQ(Json::parse(a.body)["request_id"], id);
  }
}

TEST(RequestContext, ForwardedHeadersOnlyFromTrustedProxies) {
  TestServer trusted(RequestContext(Prefixes({"127.0.0.0/8", "10.0.0.0/8"}))(EchoInfo));
  TestServer untrusted(RequestContext(Prefixes({"10.0.0.0/8"}))(EchoInfo));
  struct Case {
    std::string headers;
    std::string via_trusted;
    bool https;
  };
  for (const Case& c : {
           Case{"X-Forwarded-For: 203.0.113.7, 10.0.0.9\r\n", "203.0.113.7", false},
           Case{"X-Forwarded-For: 203.0.113.7, not-an-ip\r\n", "127.0.0.1", false},
           Case{"X-Forwarded-For: 198.51.100.1, 203.0.113.7\r\n", "203.0.113.7", false},
           Case{"X-Forwarded-For: 198.51.100.1\r\nX-Forwarded-For: 10.0.0.3\r\n", "198.51.100.1", false},
           Case{"X-Forwarded-For: 10.0.0.1, 10.0.0.2\r\n", "10.0.0.1", false},
           Case{"X-Forwarded-Proto: HTTPS, http\r\n", "127.0.0.1", true},
           Case{"X-Forwarded-Proto: http\r\n", "127.0.0.1", false},
       }) {
    auto a = Json::parse(trusted.Do("GET", "/x", c.headers).body);
    EXPECT_EQ(a["client_ip"], c.via_trusted) << c.headers;
    EXPECT_EQ(a["https"], c.https) << c.headers;
    auto b = Json::parse(untrusted.Do("GET", "/x", c.headers).body);
    EXPECT_EQ(b["client_ip"], "127.0.0.1") << c.headers;
    EXPECT_EQ(b["https"], false) << c.headers;
  }
}

TEST(RequestContext, PeerAddressForms) {
  auto h = RequestContext({})(EchoInfo);
  struct Case {
    std::string remote;
    std::string ip;
  };
  // An IPv4 address mapped into IPv6 comes out as plain IPv4, IPv6 loses its brackets and is
  // lower-cased, and a missing port is accepted. A host name is not an address, so "host:80" gives
  // "unknown".
  for (const Case& c : {Case{"[::ffff:192.0.2.1]:5000", "192.0.2.1"}, Case{"[2001:DB8::1]:443", "2001:db8::1"},
                        Case{"192.0.2.9", "192.0.2.9"}, Case{"garbage", "unknown"}, Case{"host:80", "unknown"}}) {
    api::Request r = api::Request::FromTarget("GET", "/");
    r.remote_addr = c.remote;
    api::ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(Json::parse(w.Body())["client_ip"], c.ip) << c.remote;
  }
}

TEST(RequestContext, OwnTLSListenerMeansHTTPSWhateverTheHeaders) {
  auto h = RequestContext({})(EchoInfo);
  // No proxy is trusted here, so the contradicting "http" header must not matter and the answer
  // follows the tls flag both times.
  for (bool tls : {false, true}) {
    api::Request r = api::Request::FromTarget("GET", "/");
    r.remote_addr = "203.0.113.7:5000";
    r.tls = tls;
    r.headers.Add("X-Forwarded-Proto", "http");
    api::ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(Json::parse(w.Body())["https"], tls);
  }
}

TEST(Problem, DocumentOverTheWire) {
  TestServer s(RequestContext({})([](api::ResponseWriter& w, api::Request& r) { problem::Write(w, &r, "not_found"); }));
  auto a = s.Do("GET", "/api/admin/v1/x?cursor=1", "X-Request-ID: rid-42\r\n");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.Header("Content-Type"), "application/problem+json");
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  // Compared as text, which also pins the sorted member order and the final line feed. The
  // instance is the path alone: "?cursor=1" does not appear in it.
  EXPECT_EQ(a.body,
            R"({"instance":"/api/admin/v1/x","request_id":"rid-42","status":404,"title":"Risorsa non trovata","type":"not_found"})"
            "\n");
}

TEST(Recoverer, ThrowingHandlerAnswers500AndServerLivesOn) {
  auto sink = std::make_shared<MemorySink>();
  auto log = std::make_shared<Logger>(sink, LogLevel::Debug);
  // Recoverer is listed last, next to the handler, so that the exception becomes a 500 answer
  // before it could reach AccessLog.
  auto h = Chain({RequestContext({}), AccessLog(log), Recoverer(log)}, [](api::ResponseWriter& w, api::Request& r) {
    if (r.path == "/boom") throw std::runtime_error("nil map");
    w.Write("ok");
  });
  TestServer s(h, log);
  auto boom = s.Do("GET", "/boom");
  EXPECT_EQ(boom.status, 500);
  auto j = Json::parse(boom.body);
  EXPECT_EQ(j["type"], "internal_error");
  EXPECT_FALSE(j.contains("detail"));
  // The exception's text belongs in the log; the client must not find it in the body.
  EXPECT_EQ(boom.body.find("nil map"), std::string::npos);
  EXPECT_EQ(j["request_id"], boom.Header("X-Request-ID"));
  EXPECT_TRUE(sink->Has("panic in handler"));

  // A second request to the same server shows that the exception did not end it.
  auto ok = s.Do("GET", "/ok");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok");
}

TEST(AccessLog, LevelsAndRoutes) {
  auto sink = std::make_shared<MemorySink>();
  auto log = std::make_shared<Logger>(sink, LogLevel::Debug);
  RouteOf route = [](const api::Request& r) { return r.path == "/nowhere" ? std::string() : r.path; };
  auto h = Chain({RequestContext({}), AccessLog(log, route)}, [](api::ResponseWriter& w, api::Request& r) {
    // No status is set on this path, yet the record must say 200.
    if (r.path == "/healthz") return w.Write("ok");
    if (r.path == "/gone") return w.WriteHeader(499);
    if (r.path == "/down") return problem::Write(w, &r, "payment_provider_unavailable");
    // The route callback would return "/t/7" here, so the expected "/t/{ticketId}" shows that the
    // recorded pattern wins. It is set while the handler runs, so AccessLog has to read it
    // afterwards.
    if (r.path == "/t/7") r.pattern = "/t/{ticketId}";  // as the router records it
    problem::Write(w, &r, "not_found");
  });
  struct Case {
    std::string path;
    LogLevel level;
    std::string route;
    std::int64_t status;
  };
  // The level follows the outcome: a 404 is Info and a 503 is Error, while the health check and
  // status 499 stay at Debug.
  for (const Case& c : {Case{"/healthz", LogLevel::Debug, "/healthz", 200}, Case{"/gone", LogLevel::Debug, "/gone", 499},
                        Case{"/x", LogLevel::Info, "/x", 404}, Case{"/down", LogLevel::Error, "/down", 503},
                        Case{"/nowhere", LogLevel::Info, "unmatched", 404},
                        Case{"/t/7", LogLevel::Info, "/t/{ticketId}", 404}}) {
    api::Request r = api::Request::FromTarget("GET", c.path);
    r.remote_addr = "127.0.0.1:1";
    api::ResponseRecorder w;
    h(w, r);
    auto rec = sink->Records().back();
    EXPECT_EQ(rec.message, "http request");
    EXPECT_EQ(rec.level, c.level) << c.path;
    // The order of the keys matters too, since the checks below pick the fields by position: 1 is
    // the route, 2 the status, 3 the bytes.
    std::vector<std::string> keys;
    for (const auto& f : rec.fields) keys.push_back(f.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"method", "route", "status", "bytes", "duration", "request_id"}));
    EXPECT_EQ(std::get<std::string>(rec.fields[1].value), c.route);
    EXPECT_EQ(std::get<std::int64_t>(rec.fields[2].value), c.status);
    EXPECT_EQ(std::get<std::int64_t>(rec.fields[3].value), static_cast<std::int64_t>(w.Body().size()));
  }
}

TEST(OnPrefix, RunsTheChainInOrderOnlyUnderThePrefix) {
  std::string trace;
  // Builds a middleware that adds its name to the trace before calling the next handler, so the
  // trace spells the order of the calls. The name is captured by value because the handler
  // outlives this call.
  auto mark = [&](std::string name) -> Middleware {
    return [&trace, name](Handler next) -> Handler {
      return [&trace, name, next](api::ResponseWriter& w, api::Request& r) {
        trace += name;
        next(w, r);
      };
    };
  };
  auto h = OnPrefix("/api/", {mark("a"), mark("b")})([&](api::ResponseWriter&, api::Request&) { trace += "h"; });
  // "/apix" lacks the slash of the prefix "/api/", so the chain is skipped, but the handler itself
  // still runs and leaves "h".
  for (auto [path, want] : {std::pair{"/api/x", "abh"}, std::pair{"/apix", "h"}}) {
    trace.clear();
    api::Request r = api::Request::FromTarget("GET", path);
    api::ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(trace, want) << path;
  }
}

TEST(APIBody, MediaTypesAndLimits) {
  // The default limit is 1 << 20 = 1048576 bytes; the import upload rule raises it to 5 << 20 =
  // 5242880 and replaces the JSON rule with its own media types.
  auto h = Chain({RequestContext({}),
                  OnPrefix("/api/", {APIBody(1 << 20, {{"POST", IsImportUploadPath,
                                                         {"text/csv", "text/plain", "application/vnd.ms-excel"},
                                                         5 << 20}})})},
                 [](api::ResponseWriter& w, api::Request& r) { w.Write("ran " + std::to_string(r.body.size())); });
  TestServer s(h);
  const std::string imports = "/api/admin/v1/establishments/e1/imports";
  const std::string json_detail = "Usa Content-Type: application/json.";
  const std::string upload_detail = "Usa Content-Type: text/csv o text/plain o application/vnd.ms-excel.";
  const std::string too_large = "Corpo della richiesta troppo grande.";
  struct Case {
    std::string method, path, content_type;
    std::size_t size;
    int status;
    std::string detail;
  };
  // Limits are inclusive: 1048576 bytes pass and 1048577 are refused. An empty POST without a
  // Content-Type passes, but 3 bytes without one give 415. On the imports path JSON itself is
  // refused, and with a trailing slash the upload rule no longer matches, so text/csv falls back
  // to the JSON rule.
  for (const Case& c : {
           Case{"POST", "/api/x", "application/merge-patch+json", 2, 200, ""},
           Case{"POST", "/api/x", "Application/JSON; charset=utf-8", 2, 200, ""},
           Case{"POST", "/api/x", "text/plain", 2, 415, json_detail},
           Case{"POST", "/api/x", "", 0, 200, ""},
           Case{"POST", "/api/x", "", 3, 415, json_detail},
           Case{"GET", "/api/x", "text/plain", 0, 200, ""},
           Case{"POST", "/api/x", "application/json", 1 << 20, 200, ""},
           Case{"POST", "/api/x", "application/json", (1 << 20) + 1, 400, too_large},
           Case{"POST", "/other", "text/plain", (1 << 20) + 1, 200, ""},
           Case{"POST", imports, "text/csv; charset=utf-8", 2 << 20, 200, ""},
           Case{"POST", imports, "text/csv", (5 << 20) + 1, 400, too_large},
           Case{"POST", imports, "application/json", 2, 415, upload_detail},
           Case{"POST", imports, "", 2, 415, upload_detail},
           Case{"POST", imports + "/", "text/csv", 2, 415, json_detail},
       }) {
    const std::string headers = c.content_type.empty() ? "" : "Content-Type: " + c.content_type + "\r\n";
    // A run of "{" is not valid JSON, yet such bodies are expected to pass: the media type and the
    // size are checked, not the content.
    auto a = s.Do(c.method, c.path, headers, std::string(c.size, '{'));
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.content_type << " " << c.size;
    if (!c.detail.empty()) {
      auto j = Json::parse(a.body);
      EXPECT_EQ(j["detail"], c.detail) << c.path;
      EXPECT_EQ(j["type"], c.status == 415 ? "unsupported_media_type" : "bad_request");
    }
  }
}

TEST(ImportUploadPath, ExactShapeOnly) {
  EXPECT_TRUE(IsImportUploadPath("/api/admin/v1/establishments/e1/imports"));
  // In turn: an empty id, a trailing slash, an id of two segments, and no id segment at all.
  for (auto p : {"/api/admin/v1/establishments//imports", "/api/admin/v1/establishments/e1/imports/",
                 "/api/admin/v1/establishments/a/b/imports", "/api/admin/v1/establishments/imports"}) {
    EXPECT_FALSE(IsImportUploadPath(p)) << p;
  }
}

}  // namespace
}  // namespace velmora::http::middleware
