#include "desktop/lan.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <netinet/in.h>
#include <openssl/bio.h>

#include <filesystem>
#include <regex>
#include <set>

#include "clock/clock.h"
#include "desktop/errors.h"
#include "desktop/runtime.h"
#include "desktop/settings.h"
#include "desktop/testing.h"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Put;
using testing::Slurp;
using testing::TempDir;

const Instant kNow = std::chrono::sys_days{std::chrono::year{2026} / 7 / 1} + 10h;

TEST(LANAddresses, PrivateRangesAfterUnmapping) {
  struct Case {
    const char* ip;
    bool priv;
  } cases[] = {
      {"127.0.0.1", true},     {"127.9.9.9", true},      {"::1", true},           {"10.1.2.3", true},
      {"172.16.0.1", true},    {"172.31.255.255", true}, {"172.32.0.1", false},   {"172.15.0.1", false},
      {"192.168.1.20", true},  {"192.169.0.1", false},   {"169.254.10.2", true},  {"fd00::5", true},
      {"fc00::1", true},       {"fe80::1%eth0", true},   {"febf::1", true},       {"fec0::1", false},
      {"203.0.113.9", false},  {"100.64.0.1", false},    {"8.8.8.8", false},      {"2001:db8::1", false},
      {"::ffff:10.0.0.7", true}, {"::ffff:203.0.113.9", false}, {"", false},    {"not-an-ip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrivateAddr(c.ip), c.priv) << c.ip;
}

TEST(LANAddresses, RankedAndTheFirstPrivateIPv4MakesTheURL) {
  std::vector<std::string> a{"169.254.10.2", "fd00::5", "192.168.1.20", "10.0.0.7", "fe80::1%wlan0"};
  lan::SortAddrs(a);
  EXPECT_EQ(a, (std::vector<std::string>{"192.168.1.20", "10.0.0.7", "169.254.10.2", "fd00::5", "fe80::1%wlan0"}));
  EXPECT_EQ(lan::PanelURL(a, "front-desk.local", 8443), "https://192.168.1.20:8443");
  EXPECT_EQ(lan::PanelURL({"169.254.10.2", "fd00::5"}, "front-desk.local", 8443), "https://front-desk.local:8443");
  EXPECT_EQ(lan::PanelURL({"fd00::5"}, "fd00::5", 8443), "https://[fd00::5]:8443");
  EXPECT_EQ(lan::PanelURL({}, "", 8443), "");
  EXPECT_EQ(LANAddress({"::ffff:172.20.0.3"}), "172.20.0.3");
  EXPECT_EQ(LANAddress({"169.254.1.1", "fd00::1"}), std::nullopt);
}

TEST(LANAddresses, MDNSNames) {
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"  Front-Desk.lan. ", "front-desk.local"},
      {"PC_01", "pc-01.local"},
      {"cassa.local", "cassa.local"},
      {"Caffè-Lido.example.com", "caff--lido.local"},
      {"...", ""},
      {"-_-", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lan::MDNSName(c.host), c.want) << c.host;
  EXPECT_EQ(lan::MDNSName(std::string(63, 'a')), std::string(63, 'a') + ".local");
  EXPECT_EQ(lan::MDNSName(std::string(64, 'a') + ".lan"), "");
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Free> ParsePEM(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return std::unique_ptr<X509, X509Free>(x);
}

std::string NameEntry(X509* x, int nid) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), nid, buf, sizeof buf);
  return buf;
}

TEST(LANCertificate, ProfileAndFingerprint) {
  auto g = lan::GenerateCert({{"front-desk.local", "velmora.local"}, {"127.0.0.1", "::1", "192.168.1.20"}}, kNow,
                             std::chrono::days(825));
  EXPECT_TRUE(g.KeyPEM.starts_with("-----BEGIN PRIVATE KEY-----")) << g.KeyPEM;
  auto x = ParsePEM(g.CertPEM);
  ASSERT_TRUE(x);
  EXPECT_EQ(NameEntry(x.get(), NID_commonName), "Velmora front-desk.local");
  EXPECT_EQ(NameEntry(x.get(), NID_organizationName), "Velmora desktop (self-signed)");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  ASSERT_EQ(EVP_PKEY_base_id(pub), EVP_PKEY_EC);
  char curve[64] = {};
  EVP_PKEY_get_group_name(pub, curve, sizeof curve, nullptr);
  EXPECT_STREQ(curve, "prime256v1");
  EXPECT_EQ(X509_verify(x.get(), pub), 1);
  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(x.get()), 0);
  EXPECT_EQ(X509_check_host(x.get(), "velmora.local", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(x.get(), "192.168.1.20", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(x.get(), "::1", 0), 1);
  EXPECT_NE(X509_check_ip_asc(x.get(), "10.0.0.1", 0), 1);
  int day = 0, sec = 0;
  ASSERT_EQ(ASN1_TIME_diff(&day, &sec, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())), 1);
  EXPECT_EQ(day * 86400 + sec, 825 * 86400 + 3600);
  // Unnamed: the bare common name.
  auto bare = ParsePEM(lan::GenerateCert({}, kNow, 24h).CertPEM);
  EXPECT_EQ(NameEntry(bare.get(), NID_commonName), "Velmora");

  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  const auto fp = Fingerprint(std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  EXPECT_EQ(fp.size(), 95u);
  EXPECT_TRUE(std::regex_match(fp, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}"))) << fp;
  EXPECT_EQ(Fingerprint("abc"),
            "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD");
}

unsigned ModeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

struct Store {
  TempDir data;
  std::shared_ptr<clock::FakeClock> clock = std::make_shared<clock::FakeClock>(kNow);
  lan::CertStore certs{data / "lan", clock, [] { return lan::Names{{"desk.local"}, {"127.0.0.1"}}; }};
};

TEST(LANCertificate, KeptAcrossStartsReplacedWhenDueOrUnreadable) {
  Store s;
  auto first = s.certs.Load(Context::Background());
  EXPECT_EQ(ModeOf(s.data / "lan"), 0700u);
  EXPECT_EQ(ModeOf(s.data / "lan/key.pem"), 0600u);
  EXPECT_EQ(ModeOf(s.data / "lan/cert.pem"), 0600u);
  EXPECT_FALSE(fs::exists(s.data / "lan/key.pem.tmp"));
  EXPECT_EQ(first.NotAfter, std::chrono::floor<std::chrono::seconds>(kNow) + std::chrono::days(825));
  EXPECT_EQ(s.certs.Load(Context::Background()).Fingerprint, first.Fingerprint);

  // Each step starts from the certificate in use; kept says whether Load keeps it.
  struct Case {
    const char* name;
    std::function<void()> change;
    bool kept;
  } cases[] = {
      {"31 days before its end", [&] { s.clock->Set(kNow + std::chrono::days(825 - 31)); }, true},
      {"30 days before its end", [&] { s.clock->Set(kNow + std::chrono::days(825 - 30)); }, false},
      // Its start is an hour before it was made, and an hour more is allowed.
      {"clock set back over 2 hours", [&] { s.clock->Set(kNow + std::chrono::days(825 - 30) - 2h - 1s); }, false},
      {"clock set back under 2 hours", [&] { s.clock->Set(s.clock->Now() - 119min); }, true},
      {"key deleted", [&] { fs::remove(s.data / "lan/key.pem"); }, false},
      {"key of another certificate",
       [&] { Put(s.data / "lan/key.pem", lan::GenerateCert({}, kNow, 24h).KeyPEM); }, false},
      {"damaged certificate", [&] { Put(s.data / "lan/cert.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n"); }, false},
  };
  auto current = first;
  for (const auto& c : cases) {
    c.change();
    auto got = s.certs.Load(Context::Background());
    EXPECT_EQ(got.Fingerprint == current.Fingerprint, c.kept) << c.name;
    EXPECT_EQ(lan::ReadCert(s.data / "lan").Fingerprint, got.Fingerprint) << c.name;
    current = got;
  }
  EXPECT_NE(s.certs.Rotate(Context::Background()).Fingerprint, current.Fingerprint);
}

TEST(LANCertificate, AFolderThatCannotBeMadeIsReported) {
  TempDir data;
  Put(data / "lan", "a file where the folder goes");
  lan::CertStore certs(data / "lan");
  try {
    certs.Load(Context::Background());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("lan: ")) << e.what();
  }
}

// A mode over a fake network: ports handed out as pipes, servers recorded.
struct Net {
  struct Served {
    int port;
    LANListener l;
    bool stopped = false;
  };
  TempDir data;
  std::shared_ptr<clock::FakeClock> clock = std::make_shared<clock::FakeClock>(kNow);
  std::vector<std::shared_ptr<Served>> served;
  std::set<int> taken;
  int last_port = 0;
  bool no_interfaces = false;
  std::shared_ptr<lan::Mode> mode;

  explicit Net(bool serve = true) {
    lan::Deps d;
    d.DataDir = data.str();
    d.Clock = clock;
    d.Certs = std::make_shared<lan::CertStore>(data / "lan", clock, [] { return lan::Names{{"desk.local"}, {}}; });
    d.Listen = [this](int port) {
      if (taken.contains(port)) throw ErrPortInUse;
      int fds[2];
      if (::pipe(fds) != 0) throw errors::Error("pipe");
      ::close(fds[1]);
      last_port = port;
      return fds[0];
    };
    d.Addrs = [this]() -> std::vector<std::string> {
      if (no_interfaces) throw errors::Error("no interfaces");
      return {"fd00::5", "192.168.1.20"};
    };
    d.Hostname = [] { return std::string("desk.local"); };
    if (serve) {
      d.Serve = [this](LANListener l) -> StopFunc {
        auto s = std::make_shared<Served>(Served{last_port, std::move(l)});
        served.push_back(s);
        return [s](const Context&) {
          s->stopped = true;
          ::close(s->l.FD);
        };
      };
    }
    mode = std::make_shared<lan::Mode>(std::move(d));
  }
};

TEST(LANMode, EnableServesOnceMovesPortsAndDisables) {
  Net n;
  for (int bad : {0, 1023, 65536}) {
    try {
      n.mode->Enable(Context::Background(), bad);
      FAIL() << bad;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "lan: port must be between 1024 and 65535");
    }
  }
  EXPECT_TRUE(n.served.empty());

  auto a = n.mode->Enable(Context::Background(), 8443);
  ASSERT_EQ(n.served.size(), 1u);
  EXPECT_EQ(a.URL, "https://192.168.1.20:8443");
  EXPECT_EQ(a.Fingerprint, lan::ReadCert(n.data / "lan").Fingerprint);
  EXPECT_EQ(n.served[0]->l.CertPEM, Slurp(n.data / "lan/cert.pem"));
  EXPECT_EQ(n.mode->CertRenewsAt(), n.mode->Info().CertNotAfter - std::chrono::days(30));

  // The peer check: outsiders counted and refused, the local network let in.
  auto& check = n.served[0]->l.AcceptPeer;
  EXPECT_FALSE(check("203.0.113.9"));
  EXPECT_TRUE(check("192.168.1.50"));
  EXPECT_TRUE(check("fe80::2"));
  auto info = n.mode->Info();
  EXPECT_TRUE(info.Enabled);
  EXPECT_EQ(info.Port, 8443);
  EXPECT_EQ(info.Rejected, 1);
  EXPECT_EQ(info.Hostname, "desk.local");
  EXPECT_EQ(info.Addresses, (std::vector<std::string>{"fd00::5", "192.168.1.20"}));

  // The same port again: the same server, the counter kept, the addresses looked at again.
  n.no_interfaces = true;
  auto again = n.mode->Enable(Context::Background(), 8443);
  EXPECT_EQ(n.served.size(), 1u);
  EXPECT_EQ(again.URL, "https://desk.local:8443");
  EXPECT_EQ(again.Fingerprint, a.Fingerprint);
  EXPECT_EQ(n.mode->Info().Rejected, 1);

  // A port another program holds changes nothing; a free one moves the server.
  n.taken.insert(9443);
  try {
    n.mode->Enable(Context::Background(), 9443);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "lan: listen on port 9443: address already in use");
    EXPECT_TRUE(errors::Is(e, ErrPortInUse));
  }
  EXPECT_FALSE(n.served[0]->stopped);
  EXPECT_EQ(n.mode->Info().Port, 8443);
  n.mode->Enable(Context::Background(), 9444);
  ASSERT_EQ(n.served.size(), 2u);
  EXPECT_TRUE(n.served[0]->stopped);
  EXPECT_EQ(n.served[1]->port, 9444);
  EXPECT_EQ(n.mode->Info().Rejected, 0);

  n.mode->Disable(Context::Background());
  EXPECT_TRUE(n.served[1]->stopped);
  EXPECT_EQ(n.mode->CertRenewsAt(), Instant{});
  EXPECT_FALSE(n.mode->Info().Enabled);
  EXPECT_EQ(n.mode->Info().Port, 0);
  n.mode->Disable(Context::Background());  // already off: nothing to do
}

TEST(LANMode, WithNothingToServeTheListenerIsClosed) {
  Net n(false);
  try {
    n.mode->Enable(Context::Background(), 8443);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "lan: no app to serve");
  }
  EXPECT_FALSE(n.mode->Info().Enabled);
}

TEST(LANMode, ListensOnEveryAddressAndReportsAPortInUse) {
  int fd = lan::ListenAll(0);
  ASSERT_GE(fd, 0);
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  int port = 0;
  if (sa.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
    int v6only = 1;
    socklen_t ol = sizeof v6only;
    ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &ol);
    EXPECT_EQ(v6only, 0);
  } else {
    port = ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  }
  try {
    ::close(lan::ListenAll(port));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrPortInUse)) << e.what();
  }
  ::close(fd);
}

// The runtime over a mode that can be told to fail.
class FakeLAN : public LANMode {
 public:
  Address Enable(const Context&, int port) override {
    if (port == busy) throw errors::Error("lan: listen on port " + std::to_string(port), {std::make_exception_ptr(ErrPortInUse)});
    ports.push_back(port);
    return {"https://192.168.1.20:" + std::to_string(port), "AA:BB"};
  }
  void Disable(const Context&) override { ++disabled; }
  Instant CertRenewsAt() override { return kNow; }
  std::vector<int> ports;
  int disabled = 0;
  int busy = 0;
};

TEST(RuntimeLAN, SettingsSwitchTheModeAndAPortInUseChangesNothing) {
  TempDir dir;
  auto lan = std::make_shared<FakeLAN>();
  RuntimeDeps d;
  d.DataDir = dir.str();
  d.Backuper = std::make_shared<Backuper>(dir / "velmora.db", std::make_shared<testing::CopyFiles>(), nullptr, nullptr);
  d.LAN = lan;
  DesktopRuntime rt(std::move(d));
  const auto ctx = Context::Background();
  EXPECT_EQ(rt.Runtime().Desktop->Mode, meta::kDesktopModeLocal);

  auto s = rt.Settings(ctx);
  s.BackupDir = dir / "backups";
  rt.UpdateSettings(ctx, s);  // off and staying off: the mode is not touched
  EXPECT_TRUE(lan->ports.empty());
  EXPECT_EQ(lan->disabled, 0);

  s.LANEnabled = true;
  s.LANPort = 8443;
  rt.UpdateSettings(ctx, s);
  auto r = rt.Runtime().Desktop;
  EXPECT_EQ(r->Mode, meta::kDesktopModeLAN);
  EXPECT_EQ(r->LANURL, "https://192.168.1.20:8443");
  EXPECT_EQ(r->LANFingerprint, "AA:BB");
  EXPECT_EQ(r->LANCertRenewsAt, kNow);
  rt.UpdateSettings(ctx, s);  // nothing changed: not enabled again
  EXPECT_EQ(lan->ports, std::vector<int>{8443});

  const auto saved = Slurp(dir / "desktop.json");
  lan->busy = 9443;
  s.LANPort = 9443;
  try {
    rt.UpdateSettings(ctx, s);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrInvalidSettings)) << e.what();
    EXPECT_STREQ(e.what(), "desktop: invalid settings: lan_port 9443 is already in use");
  }
  EXPECT_EQ(Slurp(dir / "desktop.json"), saved);
  EXPECT_EQ(rt.Runtime().Desktop->LANURL, "https://192.168.1.20:8443");

  s.LANPort = 8443;
  s.LANEnabled = false;
  rt.UpdateSettings(ctx, s);
  EXPECT_EQ(lan->disabled, 1);
  r = rt.Runtime().Desktop;
  EXPECT_EQ(r->Mode, meta::kDesktopModeLocal);
  EXPECT_EQ(r->LANURL, "");
  EXPECT_EQ(r->LANFingerprint, "");
  EXPECT_EQ(r->LANCertRenewsAt, Instant{});
  EXPECT_FALSE(LoadSettings(dir.str()).LANEnabled);
}

}  // namespace
}  // namespace velmora::desktop
