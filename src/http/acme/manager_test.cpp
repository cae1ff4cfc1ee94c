/*
 * Checks the certificate manager through real connections on loopback, without any CA. The TLS
 * cases start a server whose manager finds a self-signed certificate in its cache folder and whose
 * directory address refuses connections, so whatever needs an order fails quickly and leaves
 * warnings in a memory log. A fake clock moves time past the retry pause or the end of the
 * certificate. The last test sends handwritten requests to the plain-HTTP handler and compares
 * status and redirect target.
 */
#include "http/acme/manager.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/log.h"
#include "http/acme/testing.h"
#include "http/server/testing.h"

namespace velmora::http::acme {
namespace {

using namespace std::chrono_literals;
using testing::Dial;
using testing::TLSDial;

constexpr const char* kHost = "shop.example.test";
// Nothing listens there: a test that reaches the CA fails.
constexpr const char* kNoCA = "https://127.0.0.1:1/directory";

// A TLS listener whose manager has a cached certificate for kHost and none for the second name.
struct CachedSite {
  // Fills the cache the way the manager itself would, key first and chain after it, in a file
  // named after the host. The stream is a temporary, so the file is closed and complete before the
  // manager can read it. Without a clock the manager falls back to the system's.
  explicit CachedSite(int days = 90, std::shared_ptr<clock::Clock> clk = nullptr) {
    auto key = Key::Generate();
    std::vector<std::string> names{kHost};
    cert_pem = SelfSigned(key, names, days);
    std::filesystem::create_directories(dir.Path() / "autocert");
    std::ofstream(dir.Path() / "autocert" / (std::string(kHost) + ".pem")) << key.PEM() << cert_pem;
    ManagerOptions mo;
    mo.Domains = {kHost, "new.example.test"};
    mo.CacheDir = (dir.Path() / "autocert").string();
    mo.DirectoryURL = kNoCA;
    mo.Clock = std::move(clk);
    mo.Log = log;
    manager = std::make_shared<Manager>(mo);
    auto so = server::testing::Loopback();
    so.TLS = manager;
    tls = std::make_unique<server::Server>(so, [](api::ResponseWriter& w, api::Request& r) {
      w.Write(std::string("tls=") + (r.tls ? "yes" : "no") + " path=" + r.path);
    }, nullptr);
    tls->Listen();
    tls->Start();
  }
  ~CachedSite() {
    // A test may already have stopped the server and reset the pointer.
    if (tls) tls->Shutdown(WithTimeout(Context::Background(), 2s).first);
  }

  // Members are destroyed from the last to the first: the server goes before the manager, and the
  // manager, which may still be writing to its log or cache, before both of those.
  testing::TempDir dir;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<Logger> log = std::make_shared<Logger>(sink, LogLevel::Debug);
  std::string cert_pem;
  std::shared_ptr<Manager> manager;
  std::unique_ptr<server::Server> tls;
};

TEST(TLSListener, ServesTheCachedCertificateWithoutTheCA) {
  CachedSite site;
  auto r = Dial({.addr = site.tls->Addr(),
                 .sni = kHost,
                 .alpn = {"http/1.1"},
                 .request = "GET /healthz HTTP/1.1\r\nHost: shop.example.test\r\nConnection: close\r\n\r\n"});
  ASSERT_TRUE(r.handshake);
  EXPECT_EQ(r.alpn, "http/1.1");
  EXPECT_EQ(r.peer_pem, site.cert_pem);
  EXPECT_NE(r.answer.find("HTTP/1.1 200"), std::string::npos) << r.answer;
  EXPECT_NE(r.answer.find("tls=yes path=/healthz"), std::string::npos) << r.answer;
  // A client that offers HTTP/2 gets it, with the same certificate.
  auto h2 = Dial({.addr = site.tls->Addr(), .sni = kHost, .alpn = {"h2", "http/1.1"}});
  EXPECT_EQ(h2.alpn, "h2");
  EXPECT_EQ(h2.peer_pem, site.cert_pem);
  // A client that names the host with a trailing dot and in capitals gets the same site.
  EXPECT_TRUE(Dial({.addr = site.tls->Addr(), .sni = "SHOP.example.test."}).handshake);
}

TEST(TLSListener, RefusesNamesItHasNoCertificateFor) {
  CachedSite site;
  // The refusals arise at different depths. The unlisted name is not among the manager's domains,
  // the second listed name gets as far as a failing order, and the challenge handshake finds no
  // pending answer although kHost has a good certificate.
  struct Case {
    const char* why;
    std::string sni;
    std::vector<std::string> alpn;
  } cases[] = {
      {"a name outside the list", "evil.example", {"http/1.1"}},
      {"no name at all", "", {"http/1.1"}},
      {"a listed name the CA cannot be reached for", "new.example.test", {"http/1.1"}},
      {"a challenge handshake with no challenge pending", kHost, {"acme-tls/1"}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Dial({.addr = site.tls->Addr(), .sni = c.sni, .alpn = c.alpn}).handshake) << c.why;
  }
  // The listener still serves after the refusals.
  EXPECT_TRUE(Dial({.addr = site.tls->Addr(), .sni = kHost}).handshake);
}

TEST(TLSListener, AFailedIssuanceIsNotRetriedAtEveryHandshake) {
  auto clk = std::make_shared<clock::FakeClock>(std::chrono::system_clock::now());
  CachedSite site(90, clk);
  // Obtain logs this message once for each challenge type it tries, so the count shows how often
  // the CA was really approached.
  auto attempts = [&] {
    int n = 0;
    for (const auto& rec : site.sink->Records()) n += rec.message == "acme: certificate not obtained";
    return n;
  };
  EXPECT_FALSE(Dial({.addr = site.tls->Addr(), .sni = "new.example.test"}).handshake);
  const int first = attempts();
  EXPECT_EQ(first, 2);  // one per challenge type
  // The clock has not moved, so this handshake falls within the minute for which the failure is
  // remembered. It gets the stored error and adds no attempt.
  EXPECT_FALSE(Dial({.addr = site.tls->Addr(), .sni = "new.example.test"}).handshake);
  EXPECT_EQ(attempts(), first);
  // One second more than the minute set in GetCertificate, so the next handshake orders again and
  // the total goes from 2 to 4.
  clk->Advance(61s);
  EXPECT_FALSE(Dial({.addr = site.tls->Addr(), .sni = "new.example.test"}).handshake);
  EXPECT_EQ(attempts(), 2 * first);
}

TEST(TLSListener, KeepsServingWhileARenewalFails) {
  // Ten days left: inside the renewal window, and the CA cannot be reached.
  CachedSite site(10);
  // The first handshake loads the cache and starts the renewal; the second is served from memory,
  // whether that renewal is still running or has already failed.
  for (int i = 0; i < 2; ++i) {
    auto r = Dial({.addr = site.tls->Addr(), .sni = kHost});
    ASSERT_TRUE(r.handshake);
    EXPECT_EQ(r.peer_pem, site.cert_pem);
  }
  site.tls->Shutdown(WithTimeout(Context::Background(), 2s).first);
  // The server was given the manager too, so it has to go first. Only then does the reset below
  // drop the last reference and run the destructor, which joins the renewal thread; by that time
  // the warning is in the log.
  site.tls.reset();
  site.manager.reset();  // waits for the renewal attempt
  EXPECT_TRUE(site.sink->Has("acme: renewal failed"));
}

TEST(TLSListener, ACachedCertificatePastItsEndIsNotServed) {
  // The certificate is made for 90 days and the clock stands 100 days ahead, so LoadCached passes
  // it over and the order that follows cannot succeed.
  auto clk = std::make_shared<clock::FakeClock>(std::chrono::system_clock::now() + 100 * 24h);
  CachedSite site(90, clk);
  EXPECT_FALSE(Dial({.addr = site.tls->Addr(), .sni = kHost}).handshake);
}

TEST(Manager, RefusesHostNamesThatAreNotPlain) {
  // Each name breaks a rule of ValidHostName: an empty label at the very first dot, an empty label
  // in the middle, a leading hyphen, an underscore, no characters at all, and capitals.
  for (const char* bad : {"../etc", "a..b", "-a.example", "a_b.example", "", "UPPER.example"}) {
    ManagerOptions mo;
    mo.Domains = {bad};
    EXPECT_THROW(Manager{mo}, errors::Error) << bad;
  }
}

TEST(ChallengeServer, RedirectsToHTTPSAndRefusesUnknownTokens) {
  ManagerOptions mo;
  mo.Domains = {kHost};
  // Declared before the server because the handler points into it. No cache folder is set: the
  // constructor touches no file, and redirects need no certificate.
  Manager m(mo);
  server::Server plain(server::testing::Loopback(), m.HTTPHandler(), nullptr);
  plain.Listen();
  plain.Start();
  // An empty location means that the answer must carry no Location header. The first case keeps
  // "%2F" as sent, which shows that the raw path is used. The POST to an unlisted host expects 421
  // and not 400, which fixes the order of the host and method checks.
  struct Case {
    std::string request;
    std::string status;
    std::string location;
  } cases[] = {
      {"GET /booking/a%2Fb?day=2026-07-01 HTTP/1.1\r\nHost: shop.example.test:80\r\n", "302",
       "Location: https://shop.example.test/booking/a%2Fb?day=2026-07-01\r\n"},
      {"HEAD /a%20b HTTP/1.1\r\nHost: Shop.Example.Test\r\n", "302", "Location: https://shop.example.test/a%20b\r\n"},
      {"GET /x HTTP/1.1\r\nHost: shop.example.test.\r\n", "302", "Location: https://shop.example.test/x\r\n"},
      // Names outside the list are refused, never redirected.
      {"GET / HTTP/1.1\r\nHost: evil.example\r\n", "421", ""},
      {"GET / HTTP/1.1\r\nHost: shop.example.test.evil.example\r\n", "421", ""},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n", "421", ""},
      {"POST / HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 0\r\n\r\n", "421", ""},
      {"POST /api/x HTTP/1.1\r\nHost: shop.example.test\r\nContent-Length: 2\r\n\r\n{}", "400", ""},
      {"GET / HTTP/1.1\r\nHost: evil\"x\r\n", "400", ""},
      {"GET /.well-known/acme-challenge/unknown HTTP/1.1\r\nHost: shop.example.test\r\n", "404", ""},
      // A target is a path or an absolute URL, whose path alone is kept; nothing else lands
      // behind the host, where it would name another one.
      {"GET @evil.example/x HTTP/1.1\r\nHost: shop.example.test\r\n", "400", ""},
      {"GET .evil.example/x HTTP/1.1\r\nHost: shop.example.test\r\n", "400", ""},
      {"GET http:/x HTTP/1.1\r\nHost: shop.example.test\r\n", "400", ""},
      {"GET http:///x HTTP/1.1\r\nHost: shop.example.test\r\n", "400", ""},
      {"GET http://shop.example.test/booking?day=1 HTTP/1.1\r\nHost: shop.example.test\r\n", "302",
       "Location: https://shop.example.test/booking?day=1\r\n"},
      {"GET HTTP://evil.example@shop.example.test HTTP/1.1\r\nHost: shop.example.test\r\n", "302",
       "Location: https://shop.example.test/\r\n"},
  };
  for (const auto& c : cases) {
    server::testing::Client cl(plain.Addr());
    auto req = c.request;
    // Most requests above stop after their last header line and get the closing blank line here;
    // those that already contain one, such as the POST with a body, go out unchanged.
    if (req.find("\r\n\r\n") == std::string::npos) req += "\r\n";
    cl.Send(req);
    // The reader has to know about HEAD, since such an answer has no body whatever its headers
    // say.
    auto a = cl.ReadAnswer(req.starts_with("HEAD"));
    EXPECT_TRUE(a.starts_with("HTTP/1.1 " + c.status)) << c.request << a;
    if (!c.location.empty()) {
      EXPECT_NE(a.find(c.location), std::string::npos) << a;
    } else {
      EXPECT_EQ(a.find("Location:"), std::string::npos) << c.request << a;
    }
  }
  plain.Shutdown(WithTimeout(Context::Background(), 2s).first);
}

}  // namespace
}  // namespace velmora::http::acme
