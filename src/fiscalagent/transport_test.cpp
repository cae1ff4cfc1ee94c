#include "fiscalagent/transport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include "core/uuid.h"
#include "desktop/lan.h"
#include "http/server/server.h"
#include "http/server/testing.h"

namespace velmora::fiscalagent {
namespace {

using namespace std::chrono_literals;

// A server with a self-signed certificate that records whatever reaches its handler.
struct PinnedServer {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("velmora-pin-" + NewUUIDv7());
  desktop::lan::Cert cert = desktop::lan::CertStore((dir / "a").string()).Load(Context::Background());
  desktop::lan::Cert other = desktop::lan::CertStore((dir / "b").string()).Load(Context::Background());
  std::atomic<int> reached{0};
  std::atomic<int> accepted{0};
  std::unique_ptr<http::server::Server> srv;

  PinnedServer() {
    auto o = http::server::testing::Loopback();
    o.AcceptPeer = [this](const std::string&) {
      ++accepted;
      return true;
    };
    o.TLS = http::server::FixedCertificate({.ChainPEM = cert.CertPEM, .KeyPEM = cert.KeyPEM});
    srv = std::make_unique<http::server::Server>(o, [this](http::api::ResponseWriter& w, http::api::Request&) {
      ++reached;
      w.Write("ok");
    }, nullptr);
    srv->Listen();
    srv->Start();
  }
  ~PinnedServer() {
    srv->Shutdown(WithTimeout(Context::Background(), 2s).first);
    std::filesystem::remove_all(dir);
  }
  HTTPRequest Request() const {
    return {.Method = "POST", .URL = "https://" + srv->Addr() + "/api/device/v1/pair",
            .Headers = {{"Authorization", "Bearer vm_dev_secret"}}, .Body = R"({"code":"ABCD2345"})",
            .MaxBody = 1024};
  }
};

TEST(PinnedTransport, OnlyThePinnedCertificateIsTalkedTo) {
  PinnedServer s;
  // Environment proxies never see the instance's traffic.
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  std::string lower = s.cert.Fingerprint;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto a = NewPinnedTransport(lower)->Do(Context::Background(), s.Request());
  ::unsetenv("https_proxy");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, "ok");
  EXPECT_EQ(s.reached.load(), 1);

  // Another certificate: the handshake fails before the code or the token is sent.
  try {
    NewPinnedTransport(s.other.Fingerprint)->Do(Context::Background(), s.Request());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "desktop: certificate fingerprint mismatch");
  }
  // Without a pin the self-signed certificate is refused by the usual checks.
  EXPECT_THROW(NewCurlTransport()->Do(Context::Background(), s.Request()), errors::Error);
  EXPECT_EQ(s.reached.load(), 1);
  EXPECT_THROW(NewPinnedTransport(""), errors::Error);
}

TEST(PinnedTransport, ATransportTakesUpOnlyItsOwnConnectionsAgain) {
  PinnedServer s;
  auto pinned = NewPinnedTransport(s.cert.Fingerprint);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pinned->Do(Context::Background(), s.Request()).Status, 200);
  EXPECT_EQ(s.accepted.load(), 1);
  // The connection the right pin opened is no way in for a transport of another pin.
  EXPECT_THROW(NewPinnedTransport(s.other.Fingerprint)->Do(Context::Background(), s.Request()), errors::Error);
  EXPECT_EQ(s.reached.load(), 3);
  EXPECT_EQ(pinned->Do(Context::Background(), s.Request()).Status, 200);
}

}  // namespace
}  // namespace velmora::fiscalagent
