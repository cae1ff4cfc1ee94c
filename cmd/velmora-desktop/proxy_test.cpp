/*
 * Tests the loopback proxy at two levels: first the header rewriting functions alone, on tables of
 * input and wanted output, then a running proxy between a client and an in-process instance. For
 * the second, PinnedWorld starts a TLS server whose handler comes from a Recorder and points a
 * Proxy at it through the pinned transport, and Ask sends requests to the proxy's URL. What came
 * back to the client is checked in the returned Answer, what reached the instance in the Recorder.
 * Server handlers and the test body run on different threads, so the Recorder's mutex guards its
 * list and flags. Routes that hold their answer wait for Release, which must come before a test
 * joins a thread waiting on them.
 */
#include "proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/server/server.h"
#include "http/server/testing.h"
#include "http/server/tls_testing.h"
#include "pin_testing.h"

namespace velmora::desktopapp::remote {
namespace {

using namespace std::chrono_literals;
namespace api = http::api;
using Lines = std::vector<std::pair<std::string, std::string>>;

// ---- Rewriting, case by case ----------------------------------------------------------------

TEST(ProxyRewrite, Location) {
  const std::string instance = "https://192.168.1.20:8443", proxy = "http://127.0.0.1:4000";
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://192.168.1.20:8443/admin/", "http://127.0.0.1:4000/admin/"},
      {"https://192.168.1.20:8443", "http://127.0.0.1:4000"},
      {"https://192.168.1.20:8443?next=1", "http://127.0.0.1:4000?next=1"},
      {"HTTPS://192.168.1.20:8443/x", "http://127.0.0.1:4000/x"},
      {"/admin/", "/admin/"},
      // Not the instance's origin, only a text that begins like it.
      {"https://192.168.1.20:84430/admin/", "https://192.168.1.20:84430/admin/"},
      {"https://192.168.1.20:8443.evil.example/", "https://192.168.1.20:8443.evil.example/"},
      {"https://other.example/admin/", "https://other.example/admin/"},
  };
  for (const auto& c : cases) {
    api::Headers h;
    h.Add("Location", c.in);
    // The rewrite works in place, so the result is read back from the same h. The port belongs to
    // the origin: "...:8443/x" is moved, while "...:84430/x", which shares every character of it,
    // must stay as it came.
    RewriteResponse(h, instance, proxy);
    EXPECT_EQ(h.Get("Location").value_or(""), c.want) << c.in;
  }
}

TEST(ProxyRewrite, SetCookieLosesDomainAndSecureOnly) {
  api::Headers h;
  h.Add("Set-Cookie", "velmora_session=abc; Path=/; Domain=192.168.1.20; Secure; HttpOnly; SameSite=Lax");
  h.Add("Content-Type", "text/html");
  // The awkward spellings in one cookie: an upper-case SECURE, a space between "domain" and its
  // "=", a second "=" inside the value and a comma inside Expires. Only the two attributes may go;
  // the value and the date must come out unchanged.
  h.Add("Set-Cookie", "velmora_csrf=x=y; Max-Age=60; SECURE; domain =lido.example; Expires=Sun, 06 Nov 2094 08:49:37 GMT");
  h.Add("Set-Cookie", "plain=1");
  RewriteResponse(h, "https://lido.example", "http://127.0.0.1:4000");
  const auto got = h.Values("Set-Cookie");
  // Three separate Set-Cookie fields must stay three, in their order, even with a Content-Type
  // between them: cookies cannot be joined into one comma-separated field, since Expires has a
  // comma of its own.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "velmora_session=abc; Path=/; HttpOnly; SameSite=Lax");
  EXPECT_EQ(got[1], "velmora_csrf=x=y; Max-Age=60; Expires=Sun, 06 Nov 2094 08:49:37 GMT");
  EXPECT_EQ(got[2], "plain=1");
  EXPECT_EQ(h.Get("Content-Type").value_or(""), "text/html");
}

// Each case compares the whole ordered list, so a header that is lost, added or moved fails it. In
// the Referer case only the leading origin changes; the same text inside the query stays. X-Secret
// disappears only because the Connection field names it, while the client's own Authorization
// passes.
TEST(ProxyRewrite, RequestHeaders) {
  const std::string instance = "https://lido.example:8443", proxy = "http://127.0.0.1:4000";
  struct Case {
    Lines in;
    Lines want;  // after the Host line
  } cases[] = {
      {{{"Host", "127.0.0.1:4000"}, {"Accept", "*/*"}, {"Cookie", "a=1"}}, {{"Accept", "*/*"}, {"Cookie", "a=1"}}},
      // Its own origin moves to the instance's; a foreign one is left for the instance to refuse.
      {{{"Origin", "http://127.0.0.1:4000"}}, {{"Origin", instance}}},
      {{{"Origin", "http://127.0.0.1:5000"}}, {{"Origin", "http://127.0.0.1:5000"}}},
      {{{"Origin", "null"}}, {{"Origin", "null"}}},
      {{{"Referer", "http://127.0.0.1:4000/admin/x?y=http://127.0.0.1:4000"}},
       {{"Referer", instance + "/admin/x?y=http://127.0.0.1:4000"}}},
      {{{"Referer", "http://127.0.0.1:40001/admin/"}}, {{"Referer", "http://127.0.0.1:40001/admin/"}}},
      // Nothing that names a hop or a client address reaches the instance.
      {{{"Forwarded", "for=1.2.3.4"},
        {"X-Forwarded-For", "1.2.3.4"},
        {"x-forwarded-host", "evil.example"},
        {"X-Forwarded-Proto", "https"},
        {"X-Real-IP", "1.2.3.4"},
        {"Accept", "a"}},
       {{"Accept", "a"}}},
      {{{"Connection", "keep-alive, X-Secret"},
        {"X-Secret", "1"},
        {"Keep-Alive", "timeout=5"},
        {"Proxy-Authorization", "Basic eA=="},
        {"Upgrade", "h2c"},
        {"TE", "trailers"},
        {"Transfer-Encoding", "chunked"},
        {"Content-Length", "3"},
        {"Expect", "100-continue"},
        {"Authorization", "Bearer mine"}},
       {{"Authorization", "Bearer mine"}}},
  };
  for (const auto& c : cases) {
    api::Headers in;
    for (const auto& [k, v] : c.in) in.Add(k, v);
    auto got = ForwardHeaders(in, instance, "lido.example:8443", proxy);
    // The incoming Host is never passed on: the list starts with the instance's host even when the
    // input had no Host at all.
    Lines want = {{"Host", "lido.example:8443"}};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(got, want) << (c.in.empty() ? "" : c.in.front().first);
  }
}

// ---- Through a real proxy -----------------------------------------------------------------------

// An instance stand-in that records what reached it.
struct Recorder {
  // A copy of the request, so that a test can still read it after the handler has returned.
  struct Seen {
    std::string method, target, body;
    api::Headers headers;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  std::condition_variable cv;
  bool release = false;  // lets the slow route answer
  bool stream_waited_out = false;  // the event stream ended before anyone let it go

  // The origin comes as a pointer because the server needs its handler before Listen has given it
  // a port. The text is read at each /login request, so the caller fills it before requests arrive
  // and keeps it alive as long as the server.
  api::Handler Handler(const std::string* origin) {
    return [this, origin](api::ResponseWriter& w, api::Request& r) {
      {
        // The lock ends with this block. The held routes below lock mu again on the same thread,
        // which a std::mutex does not allow while it is still owned.
        std::lock_guard lock(mu);
        // The target is put together again from the path and the raw query, with "?" only when
        // there is a query: "/login" and "x=1%202" give "/login?x=1%202".
        seen.push_back({r.method, r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query), r.body, r.headers});
      }
      if (r.path == "/login") {
        w.Header().Add("Set-Cookie", "velmora_session=s1; Path=/; Secure; HttpOnly; SameSite=Lax");
        w.Header().Add("Set-Cookie", "velmora_csrf=c1; Path=/; Domain=127.0.0.1; Secure; SameSite=Lax");
        w.Header().Set("Location", *origin + "/admin/");
        w.WriteHeader(303);
        return;
      }
      if (r.path == "/events") {
        w.Header().Set("Content-Type", "text/event-stream");
        w.WriteHeader(200);
        w.Write("event: hello\ndata: 1\n\n");
        // Pushes the event out before the wait below; without it the event could sit in a buffer
        // until the handler returns.
        w.Flush();
        std::unique_lock lock(mu);
        // wait_for returns the predicate's last value, so it is false only when 5 s pass without
        // Release, and the flag then records that the stream ended by itself.
        stream_waited_out = !cv.wait_for(lock, 5s, [&] { return release; });
        return;
      }
      if (r.path == "/slow") {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 10s, [&] { return release; });
      }
      if (r.path == "/big") {
        w.Header().Set("Content-Type", "application/octet-stream");
        // 3 << 20 is 3145728 bytes, the size the client must count at the other end.
        w.Write(std::string(3u << 20, 'b'));
        return;
      }
      w.Header().Set("Content-Type", "text/plain");
      w.Write("hello " + r.method + " " + r.body);
    };
  }
  // The flag is never set back, so a held route asked for after this call answers at once.
  void Release() {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  // Returns a copy taken under the lock. At least one request must have been recorded, as back()
  // on an empty vector is undefined.
  Seen Last() {
    std::lock_guard lock(mu);
    return seen.back();
  }
};

struct Answer {
  int status = 0;
  api::Headers headers;
  std::string body;
};

// Gathers a streamed answer into an Answer owned by the caller, which must outlive the sink.
class Collect final : public fiscalagent::HTTPStreamSink {
 public:
  explicit Collect(Answer& a, std::function<bool(const std::string&)> stop = {}) : a_(a), stop_(std::move(stop)) {}
  void Head(int status, Lines lines) override {
    a_.status = status;
    for (auto& [k, v] : lines) a_.headers.Add(k, v);
  }
  bool Body(std::string_view piece) override {
    a_.body.append(piece);
    // False ends the transfer. The stop function gets the whole body so far, not just the new
    // piece, so an end mark split over two pieces is still found.
    return !stop_ || !stop_(a_.body);
  }

 private:
  Answer& a_;
  std::function<bool(const std::string&)> stop_;
};

// A request to the proxy as a browser would send it.
Answer Ask(const Proxy& p, const std::string& method, const std::string& path, Lines headers = {},
           std::string body = "", std::function<bool(const std::string&)> stop = {}) {
  fiscalagent::HTTPRequest r;
  r.Method = method;
  r.URL = p.URL() + path;
  r.Headers = std::move(headers);
  r.Body = std::move(body);
  r.Timeout = 10s;
  Answer a;
  Collect sink(a, std::move(stop));
  // A transport failure comes out of here as an exception; EndsWithItsContext takes it as the sign
  // that the proxy no longer listens.
  fiscalagent::NewCurlTransport()->Stream(Context::Background(), r, sink);
  return a;
}

// The instance over TLS with its own self-signed certificate, reached only through the pin.
struct PinnedWorld {
  // The handler keeps pointers to rec and origin, so both are declared before the server: members
  // are destroyed in reverse order, and the server goes first.
  Recorder rec;
  std::string origin;
  std::unique_ptr<http::server::Server> instance;
  std::unique_ptr<Proxy> proxy;

  explicit PinnedWorld(ProxyOptions po = {}) {
    auto cert = http::server::testing::SelfSigned();
    auto o = http::server::testing::Loopback();
    o.TLS = http::server::FixedCertificate(*cert);
    instance = std::make_unique<http::server::Server>(o, rec.Handler(&origin), nullptr);
    instance->Listen();
    // The address is known only after Listen, and origin is filled before Start, so no handler can
    // read it while it is being written.
    origin = "https://" + instance->Addr();
    instance->Start();
    proxy = Proxy::Start(Context::Background(), origin,
                         fiscalagent::NewPinnedTransport(testing::PEMFingerprint(cert->ChainPEM)), nullptr, po);
  }
  ~PinnedWorld() {
    // Handlers still held are let go first; otherwise closing the proxy and the instance would
    // meet requests that wait up to 10 s.
    rec.Release();
    proxy->Close();
    instance->Shutdown(WithTimeout(Context::Background(), 5s).first);
  }
  std::string Host() const { return proxy->URL().substr(7); }
};

TEST(Proxy, PassesRequestsToThePinnedInstanceAndRewritesTheAnswer) {
  PinnedWorld w;
  const auto own = w.proxy->URL();
  auto a = Ask(*w.proxy, "POST", "/login?x=1%202", {{"Origin", own}, {"Referer", own + "/admin/"},
                                                    {"X-Forwarded-For", "6.6.6.6"}, {"X-Real-IP", "6.6.6.6"},
                                                    {"Forwarded", "for=6.6.6.6"}, {"Cookie", "a=1"},
                                                    {"Content-Type", "application/json"}},
               "{\"u\":1}");
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.headers.Get("Location").value_or(""), own + "/admin/");
  const auto cookies = a.headers.Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0], "velmora_session=s1; Path=/; HttpOnly; SameSite=Lax");
  EXPECT_EQ(cookies[1], "velmora_csrf=c1; Path=/; SameSite=Lax");

  const auto seen = w.rec.Last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/login?x=1%202");
  EXPECT_EQ(seen.body, "{\"u\":1}");
  EXPECT_EQ(seen.headers.Get("Host").value_or(""), w.instance->Addr());
  EXPECT_EQ(seen.headers.Get("Origin").value_or(""), w.origin);
  EXPECT_EQ(seen.headers.Get("Referer").value_or(""), w.origin + "/admin/");
  EXPECT_EQ(seen.headers.Get("Cookie").value_or(""), "a=1");
  // X-Forwarded-Host and X-Forwarded-Proto were not in the request: the proxy must not add them by
  // itself either.
  for (const char* stripped : {"X-Forwarded-For", "X-Real-IP", "Forwarded", "X-Forwarded-Host", "X-Forwarded-Proto"}) {
    EXPECT_FALSE(seen.headers.Get(stripped)) << stripped;
  }

  auto plain = Ask(*w.proxy, "GET", "/admin/a%20b");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "hello GET ");
  // The recorded path is the decoded one, so "%20" shows as a space here, while the query above
  // keeps its "%20" as sent.
  EXPECT_EQ(w.rec.Last().target, "/admin/a b");
}

TEST(Proxy, RefusesAnyOtherHostOrTarget) {
  PinnedWorld w;
  // Starts at the colon, for example ":4000", so that it can be put behind another host name.
  const auto port = w.Host().substr(w.Host().find(':'));
  const std::size_t before = w.rec.seen.size();
  // The connection still goes to the proxy and only the Host header differs. The last entry is the
  // right address without its port, which is refused too: the header must match host and port.
  for (const std::string& host : std::vector<std::string>{"localhost" + port, "127.0.0.2" + port, "evil.example", "127.0.0.1"}) {
    auto a = Ask(*w.proxy, "GET", "/admin/", {{"Host", host}});
    EXPECT_EQ(a.status, 421) << host;
    EXPECT_EQ(a.body, "host non valido\n") << host;
  }
  // A target that is no path never becomes part of the instance's address.
  for (const std::string target : {"http://evil.example/admin/", "*", "evil.example:443"}) {
    // These request lines are written by hand because Ask joins its path to the proxy's URL and
    // could not send such a target.
    http::server::testing::Client c(w.Host());
    c.Send("GET " + target + " HTTP/1.1\r\nHost: " + w.Host() + "\r\n\r\n");
    const auto a = c.ReadAnswer();
    // Either the connection closes without an answer or a 4xx comes back; both count as a refusal.
    EXPECT_TRUE(a.empty() || a.starts_with("HTTP/1.1 4")) << target << ": " << a;
  }
  std::lock_guard lock(w.rec.mu);
  EXPECT_EQ(w.rec.seen.size(), before);
}

TEST(Proxy, AnUnreachableOrWrongInstanceGets502) {
  // Nothing listens there, and a server with another certificate never gets a request.
  Recorder other;
  std::string other_origin;
  auto o = http::server::testing::Loopback();
  o.TLS = http::server::FixedCertificate(*http::server::testing::SelfSigned());
  http::server::Server impostor(o, other.Handler(&other_origin), nullptr);
  impostor.Listen();
  impostor.Start();
  // The pin comes from a SelfSigned call of its own, so it does not belong to the certificate the
  // impostor serves.
  const std::string wrong_pin = testing::PEMFingerprint(http::server::testing::SelfSigned()->ChainPEM);
  for (const std::string& origin : std::vector<std::string>{"https://127.0.0.1:1", "https://" + impostor.Addr()}) {
    auto p = Proxy::Start(Context::Background(), origin, fiscalagent::NewPinnedTransport(wrong_pin), nullptr);
    auto a = Ask(*p, "GET", "/admin/");
    EXPECT_EQ(a.status, 502) << origin;
    EXPECT_EQ(a.body, std::string(kProxyUnreachable) + "\n");
    EXPECT_EQ(a.headers.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(other.seen.empty());
  impostor.Shutdown(WithTimeout(Context::Background(), 5s).first);
  // An address without a scheme fails in Start itself, before a request is ever made.
  EXPECT_THROW(Proxy::Start(Context::Background(), "no-scheme", fiscalagent::NewCurlTransport(), nullptr),
               errors::Error);
}

TEST(Proxy, StreamsPassWhileOtherRequestsGoOn) {
  // Few handler slots: a held event stream and a slow answer take one each, and the other
  // requests still pass beside them.
  PinnedWorld w(ProxyOptions{.Workers = 4});
  std::string first_event;
  std::thread stream([&] {
    // The stop function ends the transfer from the client's side; without it Ask would stay until
    // the instance ended the stream.
    auto a = Ask(*w.proxy, "GET", "/events", {}, "", [&](const std::string& body) {
      return body.find("\n\n") != std::string::npos;  // the first event is through: stop
    });
    first_event = a.body;
    EXPECT_EQ(a.headers.Get("Content-Type").value_or(""), "text/event-stream");
  });
  std::thread slow([&] { EXPECT_EQ(Ask(*w.proxy, "GET", "/slow").status, 200); });
  // The event arrives while the instance still holds the stream open.
  stream.join();
  EXPECT_EQ(first_event, "event: hello\ndata: 1\n\n");
  {
    std::lock_guard lock(w.rec.mu);
    EXPECT_FALSE(w.rec.stream_waited_out) << "the event came only with the end of the stream";
  }
  auto quick = Ask(*w.proxy, "GET", "/quick");
  EXPECT_EQ(quick.body, "hello GET ");
  auto big = Ask(*w.proxy, "GET", "/big");
  EXPECT_EQ(big.body.size(), 3u << 20);
  // Release comes only after /quick and /big were answered, so the slow request still holds its
  // slot while they pass.
  w.rec.Release();
  slow.join();
}

TEST(Proxy, EndsWithItsContext) {
  Recorder rec;
  std::string origin;
  http::server::Server plain(http::server::testing::Loopback(), rec.Handler(&origin), nullptr);
  plain.Listen();
  origin = "http://" + plain.Addr();
  plain.Start();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto p = Proxy::Start(ctx, origin, fiscalagent::NewCurlTransport(), nullptr);
  // Proves that the proxy works before the cancel, so that the failure awaited below can only come
  // from the context.
  EXPECT_EQ(Ask(*p, "GET", "/x").status, 200);
  cancel();
  bool closed = false;
  // Closing happens on another thread, so the test polls: up to 100 tries with 20 ms between them,
  // about 2 s plus the time of the requests.
  for (int i = 0; i < 100 && !closed; ++i) {
    try {
      Ask(*p, "GET", "/x");
      std::this_thread::sleep_for(20ms);
    } catch (const std::exception&) {
      closed = true;
    }
  }
  EXPECT_TRUE(closed);
  plain.Shutdown(WithTimeout(Context::Background(), 5s).first);
}

}  // namespace
}  // namespace velmora::desktopapp::remote
