#include "remote.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "clock/clock.h"
#include "core/uuid.h"
#include "domain/device/codes.h"

namespace velmora::desktopapp::remote {
namespace {

namespace fs = std::filesystem;
using fiscalbridge::HTTPAnswer;
using fiscalbridge::HTTPRequest;

struct Folder {
  fs::path dir = fs::temp_directory_path() / ("velmora-remote-" + NewUUIDv7());
  ~Folder() { fs::remove_all(dir); }
  std::string str() const { return dir.string(); }
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(RemoteInput, InstanceAddresses) {
  struct Case {
    const char* in;
    const char* want;  // or the error
  } cases[] = {
      {"192.168.1.20:8443/admin", "https://192.168.1.20:8443"},
      {"  https://cassa.example/x?y#z ", "https://cassa.example"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://localhost:9000", "http://localhost:9000"},
      {"http://[::ffff:127.0.0.2]", "http://[::ffff:127.0.0.2]"},
      {"http://192.168.1.10", ErrInstanceNotHTTPS.what()},
      {"http://localhost.evil.example", ErrInstanceNotHTTPS.what()},
      {"ftp://cassa.example", ErrPairingInput.what()},
      {"HTTPS://cassa.example", ErrPairingInput.what()},
      {"https://user:pw@cassa.example", ErrPairingInput.what()},
      {"https://", ErrPairingInput.what()},
      {"https://cassa.example:80a", ErrPairingInput.what()},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = NormalizeInstanceURL(c.in);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(RemoteInput, TheQRTextWinsAndCodesAreNormalised) {
  const auto qr = device::EncodeQR({.URL = "https://192.168.1.20:8443", .Code = "ABCD2345", .Fingerprint = "aa:bb",
                                    .EstablishmentName = "Lido"});
  auto t = ParseInput({.QR = qr, .URL = "https://other.example", .Code = "ZZZZ9999", .Fingerprint = "CC"});
  EXPECT_EQ(t.URL, "https://192.168.1.20:8443");
  EXPECT_EQ(t.Code, "ABCD2345");
  EXPECT_EQ(t.Fingerprint, "AA:BB");
  EXPECT_EQ(t.EstablishmentName, "Lido");

  t = ParseInput({.URL = "cassa.example", .Code = "abcd-2345", .Fingerprint = " ab:cd "});
  EXPECT_EQ(t.URL, "https://cassa.example");
  EXPECT_EQ(t.Code, "ABCD2345");
  EXPECT_EQ(t.Fingerprint, "AB:CD");
  for (const PairInput& bad : {PairInput{.URL = "cassa.example"}, PairInput{.URL = "cassa.example", .Code = "ABCU2345"},
                               PairInput{.QR = "velmora://pair?d=garbage"}, PairInput{.Code = "ABCD2345"}}) {
    EXPECT_EQ(ErrorOf([&] { ParseInput(bad); }), ErrPairingInput.what()) << bad.URL << bad.Code << bad.QR;
  }
}

TEST(RemoteInput, VersionRule) {
  struct Case {
    const char* have;
    const char* min;
    bool ok;
  } cases[] = {
      {"v1.1.5", "1.1.5", true}, {"v1.1.5", "1.2", false}, {"1.10.0", "1.9.9", true}, {"dev", "9.0.0", true},
      {"v1.1.5", "", true},      {"1.2.3.4", "9", true},   {"0.1.0-dev", "0.1.0", true}, {"0.1.0+b7", "0.1.1", false},
      {"2", "1.99.99", true},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionAtLeast(c.have, c.min), c.ok) << c.have << " >= " << c.min;
}

TEST(RemoteConfig, SavedOwnerOnlyReadBackAndBadModesRefused) {
  Folder f;
  Config c;
  c.Mode = "remote";
  c.InstanceURL = "https://192.168.1.20:8443";
  c.Fingerprint = "AA:BB";
  c.DeviceID = "dev-1";
  c.PairedAt = ParseRFC3339("2026-07-01T10:00:00.5Z").value();
  c.FiscalDriverConfig = nlohmann::json{{"port", "/dev/ttyUSB0"}};
  SaveConfig(f.str(), c);
  EXPECT_EQ(ModeOf(f.dir / "remote.json"), 0600u);
  const auto text = Slurp(f.dir / "remote.json");
  EXPECT_TRUE(text.starts_with("{\n  \"mode\": \"remote\",\n  \"instance_url\"")) << text;
  EXPECT_NE(text.find("\"paired_at\": \"2026-07-01T10:00:00.5Z\""), std::string::npos) << text;
  EXPECT_EQ(text.find("establishment_name"), std::string::npos) << text;
  auto back = LoadConfig(f.str());
  EXPECT_EQ(back.InstanceURL, c.InstanceURL);
  EXPECT_EQ(back.PairedAt, c.PairedAt);
  EXPECT_EQ(back.FiscalDriverConfig, c.FiscalDriverConfig);
  EXPECT_EQ(back.FiscalDriver, "noop");
  EXPECT_TRUE(back.Paired());

  auto bad = c;
  bad.Mode = "";
  EXPECT_EQ(ErrorOf([&] { SaveConfig(f.str(), bad); }), "remote: invalid mode \"\"");
  EXPECT_EQ(Slurp(f.dir / "remote.json"), text);

  Folder empty;
  EXPECT_EQ(ErrorOf([&] { LoadConfig(empty.str()); }), ErrNotConfigured.what());
  fs::create_directories(empty.dir);
  std::ofstream(empty.dir / "remote.json") << "{\"Mode\": \"remote\", \"DEVICE_ID\": \"x\", \"other\": 1}";
  EXPECT_EQ(LoadConfig(empty.str()).DeviceID, "x");  // names match in any case
  std::ofstream(empty.dir / "remote.json") << "{";
  EXPECT_TRUE(ErrorOf([&] { LoadConfig(empty.str()); }).starts_with("remote: config file is corrupted: "));
}

TEST(RemoteConfig, TheTokenFile) {
  Folder f;
  fs::create_directories(f.dir);
  TokenStore t(f.str());
  EXPECT_EQ(ErrorOf([&] { t.Get(); }), ErrNoDeviceToken.what());
  t.Delete();  // nothing there: fine
  t.Set("vm_dev_abc");
  EXPECT_EQ(ModeOf(f.dir / "remote-token"), 0600u);
  EXPECT_EQ(Slurp(f.dir / "remote-token"), "dm1fZGV2X2FiYw==\n");
  EXPECT_EQ(t.Get(), "vm_dev_abc");
  t.Delete();
  EXPECT_FALSE(fs::exists(f.dir / "remote-token"));
}

// An instance played by a script: its metadata, and the answer to the pairing request.
class Scripted final : public fiscalbridge::HTTPTransport {
 public:
  HTTPAnswer Do(const Context&, const HTTPRequest& r) override {
    requests.push_back(r);
    if (r.URL.ends_with("/api/admin/v1/meta")) return meta;
    return pair;
  }
  HTTPAnswer meta{200, R"({"product":"velmora","min_client_versions":{"desktop":"0.1.0"},"capabilities":{"fiscal_bridge":true}})"};
  HTTPAnswer pair{201, R"({"token":"vm_dev_ab12cd34_secret","establishment_id":"est-1","device":{"id":"dev-1","name":"Cassa 1"}})"};
  std::vector<HTTPRequest> requests;
};

struct PairWorld {
  Folder f;
  std::shared_ptr<Scripted> http = std::make_shared<Scripted>();
  std::string pinned;
  Pairer pairer;
  PairWorld() {
    pairer.Version = "0.1.0-dev";
    pairer.Clock = std::make_shared<clock::FakeClock>(ParseRFC3339("2026-07-01T10:00:00Z").value());
    pairer.HTTP = [this](const std::string& fp) {
      pinned = fp;
      return http;
    };
  }
  PairInput In(std::string name = "Cassa 1") const {
    return {.URL = "https://192.168.1.20:8443", .Code = "abcd-2345", .Fingerprint = "aa:bb", .DeviceName = name};
  }
};

TEST(RemotePairing, PairsStoresTheTokenAndKeepsLocalChoices) {
  PairWorld w;
  Config old;
  old.Mode = "local";
  old.InstanceURL = "https://old.example";
  old.DeviceID = "old";
  old.Kiosk = true;
  old.FiscalDriver = "custom";
  old.FiscalBridge = false;
  SaveConfig(w.f.str(), old);

  auto c = PairAndSave(Context::Background(), w.pairer, w.f.str(), w.In(std::string(100, 'x')));
  EXPECT_EQ(w.pinned, "AA:BB");
  ASSERT_EQ(w.http->requests.size(), 2u);
  auto body = nlohmann::json::parse(w.http->requests[1].Body);
  EXPECT_EQ(body, (nlohmann::json{{"code", "ABCD2345"}, {"name", std::string(80, 'x')}, {"kind", "desktop"},
                                  {"platform", "linux"}, {"app_version", "0.1.0-dev"}}));
  EXPECT_EQ(c.Mode, "remote");
  EXPECT_EQ(c.DeviceID, "dev-1");
  EXPECT_EQ(c.EstablishmentID, "est-1");
  EXPECT_TRUE(c.Kiosk);
  EXPECT_EQ(c.FiscalDriver, "custom");
  EXPECT_FALSE(c.FiscalBridge);  // switched off on the old pairing: stays off
  EXPECT_EQ(TokenStore(w.f.str()).Get(), "vm_dev_ab12cd34_secret");
  EXPECT_EQ(LoadConfig(w.f.str()).InstanceURL, "https://192.168.1.20:8443");

  // A folder never paired takes the instance's offer; an empty name is the fixed one.
  PairWorld fresh;
  auto f = PairAndSave(Context::Background(), fresh.pairer, fresh.f.str(), fresh.In(" "));
  EXPECT_TRUE(f.FiscalBridge);
  EXPECT_EQ(nlohmann::json::parse(fresh.http->requests[1].Body)["name"], "PC cassa");
}

TEST(RemotePairing, EachRefusalItsErrorAndNothingStored) {
  struct Case {
    const char* name;
    HTTPAnswer meta;
    HTTPAnswer pair;
    std::string want;
  } cases[] = {
      {"another product", {200, R"({"product":"other"})"}, {}, ErrNotAnInstance.what()},
      {"a web page", {200, "<html>"}, {}, "remote: instance not reachable: remote: unexpected answer: "},
      {"a 404", {404, "{}"}, {}, ErrNotAnInstance.what()},
      {"too old", {200, R"({"product":"velmora","min_client_versions":{"desktop":"9.0"}})"}, {}, ErrClientTooOld.what()},
      {"rate limited", {200, R"({"product":"velmora"})"}, {429, "{}"}, ErrTooManyPairingAttempts.what()},
      {"bad code", {200, R"({"product":"velmora"})"}, {400, R"({"type":"pairing_code_invalid"})"}, ErrPairingCodeRejected.what()},
      {"other problem", {200, R"({"product":"velmora"})"}, {400, R"({"type":"validation_failed"})"},
       "remote: pairing refused (400 validation_failed)"},
      {"no token", {200, R"({"product":"velmora"})"}, {201, R"({"token":""})"}, "remote: the instance returned no device token"},
      {"foreign token", {200, R"({"product":"velmora"})"}, {201, R"({"token":"vm_sess_x"})"},
       "remote: the instance returned no device token"},
  };
  for (const auto& c : cases) {
    PairWorld w;
    w.http->meta = c.meta;
    w.http->pair = c.pair;
    const auto got = ErrorOf([&] { PairAndSave(Context::Background(), w.pairer, w.f.str(), w.In()); });
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    EXPECT_FALSE(fs::exists(w.f.dir / "remote-token")) << c.name;
    EXPECT_FALSE(fs::exists(w.f.dir / "remote.json")) << c.name;
  }
}

TEST(RemotePairing, InstanceTextsArePrintedWithoutControlCharacters) {
  EXPECT_EQ(Printable("ok\x1b[2Jthere\r\n"), "ok\\x1b[2Jthere\\x0d\\x0a");
}

}  // namespace
}  // namespace velmora::desktopapp::remote
