#include "remote.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "clock/clock.h"
#include "core/uuid.h"
#include "desktop/messages.h"
#include "domain/device/codes.h"
#include "proxy.h"

namespace velmora::desktopapp::remote {
namespace {

namespace fs = std::filesystem;
using fiscalagent::HTTPAnswer;
using fiscalagent::HTTPRequest;

// Picks a unique path but does not create it, so a test can also start from a folder that does not
// exist; code that writes there directly must create it first. The destructor deletes the tree,
// and remove_all accepts a path that was never made.
struct Folder {
  fs::path dir = fs::temp_directory_path() / ("velmora-remote-" + NewUUIDv7());
  ~Folder() { fs::remove_all(dir); }
  std::string str() const { return dir.string(); }
};

// Binary mode keeps line ends as they are on disk, which the exact text comparisons rely on. A
// file that cannot be opened gives an empty string, not an error.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stat result is not checked: with the zeroed struct a missing file reads as mode 0, which
// then fails a comparison with 0600. The mask drops the file type bits.
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Turns a throw into its text so a refusal can be checked in one expression. No throw gives "", so
// a check for a non-empty text also fails when the call wrongly succeeds. Exceptions not derived
// from std::exception pass through.
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The accepted cases show what is kept: scheme, host and port, with path, query and fragment
// dropped and https added to a bare host. Plain http passes for loopback hosts, the IPv4-mapped
// form included; localhost.evil.example shows that the whole host counts, not its beginning.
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
    // A result and an error text land in the same variable, so one comparison serves both kinds of
    // case, and an address accepted by mistake shows up as a mismatch.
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
  // The typed fields all differ from the QR's, so a value taken from the wrong source would be
  // noticed in each of the checks below.
  auto t = ParseInput({.QR = qr, .URL = "https://other.example", .Code = "ZZZZ9999", .Fingerprint = "CC"});
  EXPECT_EQ(t.URL, "https://192.168.1.20:8443");
  EXPECT_EQ(t.Code, "ABCD2345");
  // The QR carried aa:bb: the fingerprint is upper-cased whichever way it came in.
  EXPECT_EQ(t.Fingerprint, "AA:BB");
  EXPECT_EQ(t.EstablishmentName, "Lido");

  t = ParseInput({.URL = "cassa.example", .Code = "abcd-2345", .Fingerprint = " ab:cd "});
  EXPECT_EQ(t.URL, "https://cassa.example");
  EXPECT_EQ(t.Code, "ABCD2345");
  EXPECT_EQ(t.Fingerprint, "AB:CD");
  // In order: no code, a code that differs from the accepted ABCD2345 just by its U, a QR text
  // that cannot be read, and no address. All end in the same error.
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
  // The half second is there on purpose: the fraction has to survive both the written text and the
  // reading back.
  c.PairedAt = ParseRFC3339("2026-07-01T10:00:00.5Z").value();
  c.FiscalDriverConfig = nlohmann::json{{"port", "/dev/ttyUSB0"}};
  SaveConfig(f.str(), c);
  EXPECT_EQ(ModeOf(f.dir / "remote.json"), 0600u);
  const auto text = Slurp(f.dir / "remote.json");
  // Fixes the two-space indent and the order of the first keys, so a change of serializer that
  // sorts keys would fail here.
  EXPECT_TRUE(text.starts_with("{\n  \"mode\": \"remote\",\n  \"instance_url\"")) << text;
  EXPECT_NE(text.find("\"paired_at\": \"2026-07-01T10:00:00.5Z\""), std::string::npos) << text;
  // The establishment name was never set, and an empty one is left out of the file instead of
  // being written as "".
  EXPECT_EQ(text.find("establishment_name"), std::string::npos) << text;
  auto back = LoadConfig(f.str());
  EXPECT_EQ(back.InstanceURL, c.InstanceURL);
  EXPECT_EQ(back.PairedAt, c.PairedAt);
  EXPECT_EQ(back.FiscalDriverConfig, c.FiscalDriverConfig);
  // The driver was not set above; it reads back as noop, not as an empty name.
  EXPECT_EQ(back.FiscalDriver, "noop");
  EXPECT_TRUE(back.Paired());

  auto bad = c;
  bad.Mode = "";
  EXPECT_EQ(ErrorOf([&] { SaveConfig(f.str(), bad); }), "remote: invalid mode \"\"");
  // The refusal must come before the file is opened for writing, so the earlier configuration is
  // still there byte for byte.
  EXPECT_EQ(Slurp(f.dir / "remote.json"), text);

  Folder empty;
  EXPECT_EQ(ErrorOf([&] { LoadConfig(empty.str()); }), ErrNotConfigured.what());
  // An ofstream does not create folders; without this the write below would fail silently and the
  // load would again report a missing configuration.
  fs::create_directories(empty.dir);
  // The temporary stream is flushed and closed at the end of the statement, before the load reads
  // the file. The unknown key "other" must not disturb the reading.
  std::ofstream(empty.dir / "remote.json") << "{\"Mode\": \"remote\", \"DEVICE_ID\": \"x\", \"other\": 1}";
  EXPECT_EQ(LoadConfig(empty.str()).DeviceID, "x");  // names match in any case
  std::ofstream(empty.dir / "remote.json") << "{";
  // Just the beginning is compared, since the rest is the detail of the parse failure.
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
  // The token is stored as Base64 with a line end: its 10 bytes become 16 characters, two of them
  // padding. Get has to undo both steps.
  EXPECT_EQ(Slurp(f.dir / "remote-token"), "dm1fZGV2X2FiYw==\n");
  EXPECT_EQ(t.Get(), "vm_dev_abc");
  t.Delete();
  EXPECT_FALSE(fs::exists(f.dir / "remote-token"));
}

// An instance played by a script: its metadata, and the answer to the pairing request.
class Scripted final : public fiscalagent::HTTPTransport {
 public:
  // A request is recorded before its answer is chosen, so requests[0] is the metadata call and
  // requests[1] the pairing call. Whatever is not the metadata address gets the pairing answer.
  // The list has no lock, so calls must not overlap.
  HTTPAnswer Do(const Context&, const HTTPRequest& r) override {
    requests.push_back(r);
    if (r.URL.ends_with("/api/admin/v1/meta")) return meta;
    return pair;
  }
  // The default instance accepts this client, since 0.1.0-dev satisfies 0.1.0, and offers the
  // fiscal bridge; tests replace the answer to reach the refusals.
  HTTPAnswer meta{200, R"({"product":"velmora","min_client_versions":{"desktop":"0.1.0"},"capabilities":{"fiscal_bridge":true}})"};
  HTTPAnswer pair{201, R"({"token":"vm_dev_ab12cd34_secret","establishment_id":"est-1","device":{"id":"dev-1","name":"Cassa 1"}})"};
  std::vector<HTTPRequest> requests;
};

// The HTTP callback holds a pointer to this object, so a PairWorld must stay where it was built: a
// copy would still record into the first one.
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
  // Code and fingerprint are given in their untidy form, so the tests also see that pairing sends
  // and pins the normalised values.
  PairInput In(std::string name = "Cassa 1") const {
    return {.URL = "https://192.168.1.20:8443", .Code = "abcd-2345", .Fingerprint = "aa:bb", .DeviceName = name};
  }
};

TEST(RemotePairing, PairsStoresTheTokenAndKeepsLocalChoices) {
  PairWorld w;
  // An earlier configuration with values unlike the defaults: the identity of the old instance has
  // to be replaced, the choices made on this computer kept.
  Config old;
  old.Mode = "local";
  old.InstanceURL = "https://old.example";
  old.DeviceID = "old";
  old.Kiosk = true;
  old.FiscalDriver = "custom";
  old.FiscalBridge = false;
  SaveConfig(w.f.str(), old);

  // A name of 100 characters is over the limit; the request body below shows it cut to 80.
  auto c = PairAndSave(Context::Background(), w.pairer, w.f.str(), w.In(std::string(100, 'x')));
  EXPECT_EQ(w.pinned, "AA:BB");
  // One call for the metadata and one to pair. This is an ASSERT because the next line indexes the
  // second request.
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
  // Read again from disk, so the check covers what was saved and not just the returned object.
  EXPECT_EQ(LoadConfig(w.f.str()).InstanceURL, "https://192.168.1.20:8443");

  // A folder never paired takes the instance's offer; an empty name is the fixed one.
  PairWorld fresh;
  // A name of one blank counts as empty, so trimming comes before the choice of the default name.
  auto f = PairAndSave(Context::Background(), fresh.pairer, fresh.f.str(), fresh.In(" "));
  EXPECT_TRUE(f.FiscalBridge);
  EXPECT_EQ(nlohmann::json::parse(fresh.http->requests[1].Body)["name"], "PC cassa");
}

// The first four cases fail on the metadata, so their pairing answer stays empty; the others pass
// it and fail on the pairing answer. Metadata without min_client_versions sets no minimum. A token
// of another kind, vm_sess_x, is refused just like an empty one.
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
    // A new world for each case, so a file left by one refusal cannot hide or cause a failure in
    // the next.
    PairWorld w;
    w.http->meta = c.meta;
    w.http->pair = c.pair;
    const auto got = ErrorOf([&] { PairAndSave(Context::Background(), w.pairer, w.f.str(), w.In()); });
    // A prefix is enough because the web page case ends with the parser's own text. A pairing that
    // succeeded gives "" and fails here too.
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    EXPECT_FALSE(fs::exists(w.f.dir / "remote-token")) << c.name;
    EXPECT_FALSE(fs::exists(w.f.dir / "remote.json")) << c.name;
  }
}

TEST(RemotePairing, InstanceTextsArePrintedWithoutControlCharacters) {
  // Escape, carriage return and line feed become visible \x and two hex digits; the printable [2J
  // after the escape stays, harmless without it.
  EXPECT_EQ(Printable("ok\x1b[2Jthere\r\n"), "ok\\x1b[2Jthere\\x0d\\x0a");
}


// ---- The remote run -----------------------------------------------------------------------

// The interface of a run: what it was told, and a loop that ends with Quit or the context.
class FakeUI final : public desktop::UI {
 public:
  void Notify(const std::string&, const std::string& message) override {
    std::lock_guard lock(mu_);
    notes.push_back(message);
  }
  void OpenFolder(const std::string&) override {}
  void OpenURL(const std::string& url) override {
    {
      std::lock_guard lock(mu_);
      opened.push_back(url);
    }
    // Called after the lock is released: callbacks in the tests call Quit, which takes the same
    // mutex and would otherwise deadlock.
    if (on_open) on_open(url);
  }
  void Quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  void Run(const Context& ctx, const std::vector<desktop::MenuItem>& m) override {
    {
      std::lock_guard lock(mu_);
      menu = m;
    }
    // Made before the lock is taken, since with a context already cancelled the callback runs
    // right here and Quit needs the mutex. On return the lock goes first, then this object, whose
    // destructor waits for a callback still running on another thread; the opposite order could
    // hang.
    std::stop_callback wake(ctx.StopToken(), [this] { Quit(); });
    std::unique_lock lock(mu_);
    // The flag is never reset, so a Quit that comes before the wait is not lost. It also means a
    // second run on the same FakeUI would not wait.
    cv_.wait(lock, [&] { return quit_; });
  }
  void SetMenu(const std::vector<desktop::MenuItem>&) override {}
  void NotifyPage(const std::string&, const std::string&, const std::string&) override {}

  // For a thread that watches while the run goes on; the tests read the vectors directly once the
  // run has ended.
  bool Opened() {
    std::lock_guard lock(mu_);
    return !opened.empty();
  }

  std::function<void(const std::string&)> on_open;
  std::vector<std::string> notes, opened;
  std::vector<desktop::MenuItem> menu;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
};

class FakeAutostart final : public desktop::Autostart {
 public:
  bool Enabled() override { return on; }
  void SetEnabled(bool v) override {
    on = v;
    ++sets;
  }
  bool on = false;
  // Counts the calls, so a test can tell a switch left alone from one set again to the value it
  // already had.
  int sets = 0;
};

// An instance that answers the agent and the unpairing by a rule.
class Instance final : public fiscalagent::HTTPTransport {
 public:
  std::function<HTTPAnswer(const HTTPRequest&)> answer = [](const HTTPRequest&) { return HTTPAnswer{401, ""}; };
  HTTPAnswer Do(const Context& ctx, const HTTPRequest& r) override {
    {
      std::lock_guard lock(mu);
      // Noted before the pause and the answer, so a request whose answer throws is still listed.
      urls.push_back(r.Method + " " + r.URL);
    }
    // The pause keeps an agent that asks again and again from spinning, and a sleep that reports
    // false has the context checked before an answer is given.
    if (!ctx.SleepFor(std::chrono::milliseconds(5))) ctx.Check();
    return answer(r);
  }
  std::mutex mu;
  std::vector<std::string> urls;
};

struct RunWorld {
  Folder f;
  FakeUI ui;
  std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();
  std::shared_ptr<Instance> http = std::make_shared<Instance>();
  // Starts as a word no fingerprint would be, so an empty value later proves that a client was
  // asked for without a pin.
  std::string pinned = "none";
  Config c;
  std::optional<std::string> browser;  // what PATH holds of the browsers with a profile of their own
  bool no_browser = false;

  RunWorld() {
    c.Mode = "remote";
    c.InstanceURL = "https://lido.example";
    c.DeviceID = "dev-1";
    c.EstablishmentID = "est-1";
    c.FiscalDriver = "noop";
  }
  // The callbacks refer to this RunWorld, so the Mode must not outlive it. The browser lookup
  // ignores the name it is asked for and gives the same answer for each candidate.
  Mode Make() {
    Options o;
    o.Version = "v1.1.5";
    o.Autostart = autostart;
    o.HTTPClient = [this](const std::string& fp) {
      pinned = fp;
      return http;
    };
    o.LookPath = [this](const std::string&) { return browser; };
    o.NoBrowser = no_browser;
    return Mode(std::move(o));
  }
  // Without the token the folder is half paired: remote.json names a device, but there is nothing
  // to sign in with.
  void Save(bool token = true) {
    SaveConfig(f.str(), c);
    if (token) TokenStore(f.str()).Set("vm_dev_ab_secret");
  }
  // Runs to its end; the panel address it opened, if any.
  std::string Run(const Context& ctx = Context::Background()) {
    auto m = Make();
    m.Run(ctx, ui, f.str(), DiscardLogger());
    // The interface is kept between runs, so after a second run this is still the first address
    // opened.
    return ui.opened.empty() ? "" : ui.opened.front();
  }
};

TEST(RemoteRun, ARevokedDeviceIsUnpairedAndTheRunEnds) {
  RunWorld w;
  w.c.FiscalBridge = true;
  w.c.Autostart = true;
  w.Save();
  // The agent's first call meets 401: the device was revoked in the instance's panel.
  EXPECT_EQ(w.Run(), "https://lido.example/admin/");
  EXPECT_EQ(w.pinned, "");
  EXPECT_FALSE(fs::exists(w.f.dir / "remote-token"));
  const auto after = LoadConfig(w.f.str());
  // A revocation clears the device but keeps mode and address, unlike Unpair, which goes back to
  // local mode.
  EXPECT_EQ(after.Mode, "remote");
  EXPECT_EQ(after.DeviceID, "");
  EXPECT_EQ(after.InstanceURL, "https://lido.example");
  EXPECT_FALSE(after.Paired());
  ASSERT_FALSE(w.ui.notes.empty());
  EXPECT_EQ(w.ui.notes.back(), desktop::T("notify.revoked"));
  // Start at login followed remote.json.
  EXPECT_TRUE(w.autostart->on);
  // The next start asks to pair again.
  EXPECT_TRUE(ErrorOf([&] { w.Run(); }).starts_with(ErrNotPaired.what()));
}

TEST(RemoteRun, UnpairedFoldersAndBrokenBridgesAndStartAtLogin) {
  {
    // Paired in remote.json but the token is gone: nothing runs, the user is told to pair.
    RunWorld w;
    w.Save(/*token=*/false);
    auto m = w.Make();
    try {
      m.Run(Context::Background(), w.ui, w.f.str(), DiscardLogger());
      // Reached when the run returns without throwing; otherwise the checks in the handler would
      // be skipped unnoticed.
      ADD_FAILURE() << "ran unpaired";
    } catch (const std::exception& e) {
      EXPECT_TRUE(errors::Is(e, ErrNotPaired));
      // The fixed error comes first, for code that tests for it, and the translated hint for the
      // user follows.
      EXPECT_EQ(std::string(e.what()), std::string(ErrNotPaired.what()) + ": " + desktop::T("err.not_paired"));
    }
    EXPECT_EQ(w.ui.notes, std::vector<std::string>{desktop::T("notify.pair_needed")});
    EXPECT_TRUE(w.ui.opened.empty());
  }
  {
    // An unknown driver: the bridge stays off, the panel opens all the same; start at login is
    // switched off as remote.json says.
    RunWorld w;
    w.c.FiscalBridge = true;
    w.c.FiscalDriver = "nonesuch";
    w.autostart->on = true;
    w.Save();
    // Nothing else would end this run: with the bridge off there is no agent to meet the 401.
    w.ui.on_open = [&](const std::string&) { w.ui.Quit(); };
    EXPECT_EQ(w.Run(), "https://lido.example/admin/");
    ASSERT_EQ(w.ui.notes.size(), 1u);
    // Translating with an empty argument gives the text that stands before the driver's error, so
    // the check does not depend on that error's wording.
    EXPECT_TRUE(w.ui.notes[0].starts_with(desktop::T("notify.bridge_fail", {""}))) << w.ui.notes[0];
    EXPECT_FALSE(w.autostart->on);
    EXPECT_TRUE(LoadConfig(w.f.str()).Paired());
    // The tray: the bridge entry greyed, with its state.
    ASSERT_EQ(w.ui.menu.size(), 6u);
    EXPECT_EQ(w.ui.menu[1].ID, "bridge");
    EXPECT_TRUE(w.ui.menu[1].Disabled);
    EXPECT_EQ(w.ui.menu[1].Label, desktop::T("menu.bridge_on", {"nonesuch"}));
  }
  {
    // The bridge off: no agent, so a revoked token goes unnoticed and the run lasts.
    RunWorld w;
    w.autostart->on = false;
    w.Save();
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The thread is detached, so it gets its own copy of cancel instead of a reference to a local
    // that may be gone. Cancelling 100 ms later, from outside the callback, leaves time in which
    // an agent would have made a request.
    w.ui.on_open = [&, cancel = cancel](const std::string&) {
      std::thread([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel();
      }).detach();
    };
    w.Run(ctx);
    EXPECT_TRUE(w.http->urls.empty());
    EXPECT_TRUE(LoadConfig(w.f.str()).Paired());
    // The switch already agreed with remote.json, so it is not set a second time.
    EXPECT_EQ(w.autostart->sets, 0);
  }
}

TEST(RemoteRun, APinnedInstanceOpensThroughTheProxyOnAnAddressOfItsOwn) {
  RunWorld w;
  // A non-empty fingerprint is what sends the panel through the local proxy; without one the
  // instance's own address is opened.
  w.c.Fingerprint = std::string(95, 'A');
  w.Save();
  std::string through;
  w.ui.on_open = [&](const std::string& url) {
    // The instance cannot be reached: the proxy says so.
    fiscalagent::HTTPRequest r{.Method = "GET", .URL = url};
    r.MaxBody = 4096;
    // Fetched inside the callback because the proxy has to be asked while the run is alive; Quit
    // comes after the answer. This is a real request over loopback, and just the way on to the
    // instance fails.
    through = fiscalagent::NewCurlTransport()->Do(Context::Background(), r).Body;
    w.ui.Quit();
  };
  w.http->answer = [](const HTTPRequest&) -> HTTPAnswer { throw errors::Error("no route to host"); };
  const auto panel = w.Run();
  EXPECT_EQ(w.pinned, w.c.Fingerprint);
  // Without a browser of its own profile, the panel's host is no other service's 127.0.0.1.
  const std::string host = OwnLoopbackHost(w.f.str());
  EXPECT_TRUE(host.starts_with("127.") && host != "127.0.0.1") << host;
  EXPECT_TRUE(panel.starts_with("http://" + host + ":") && panel.ends_with("/admin/")) << panel;
  EXPECT_EQ(through, std::string(kProxyUnreachable) + "\n");
}

TEST(RemoteRun, WhereThePanelOpens) {
  struct Case {
    bool browser, no_browser;
    bool in_own_browser;  // else through the interface, on the folder's own loopback address
  } cases[] = {{true, false, true}, {false, false, false}, {true, true, false}};
  for (const auto& k : cases) {
    RunWorld w;
    w.c.Fingerprint = std::string(95, 'A');
    w.Save();
    const auto script = w.f.dir / "browser.sh";
    const auto args = w.f.dir / "browser.args";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << args.string() << "\n";
    fs::permissions(script, fs::perms::owner_all);
    if (k.browser) w.browser = script.string();
    w.no_browser = k.no_browser;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread stop([&, cancel = cancel] {
      // Waits for either way of opening, at most 200 × 20 ms = 4 s, so the run is cancelled even
      // when nothing opens and the test fails instead of hanging.
      for (int i = 0; i < 200 && !fs::exists(args) && !w.ui.Opened(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // The shell creates the file before printf fills it, so its presence alone does not mean the
      // arguments are complete.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel();
    });
    w.Run(ctx);
    // The thread refers to locals of this round and must end before they go.
    stop.join();
    if (k.in_own_browser) {
      EXPECT_TRUE(w.ui.opened.empty());
      const auto got = Slurp(args);
      EXPECT_NE(got.find("--app=http://127.0.0.1:"), std::string::npos) << got;
      EXPECT_NE(got.find("--user-data-dir=" + (w.f.dir / "kiosk-profile").string()), std::string::npos) << got;
      EXPECT_EQ(got.find("--kiosk"), std::string::npos) << got;
    } else {
      EXPECT_FALSE(fs::exists(args));
      ASSERT_EQ(w.ui.opened.size(), 1u);
      EXPECT_TRUE(w.ui.opened[0].starts_with("http://" + OwnLoopbackHost(w.f.str()) + ":")) << w.ui.opened[0];
    }
  }
}

// 401 counts as done, like 204, since the instance no longer knows the device. With 500 or no
// connection the error reaches the caller, yet the token is gone and the mode is local all the
// same.
TEST(RemoteRun, UnpairForgetsThePairingWhateverTheInstanceSays) {
  struct Case {
    std::function<HTTPAnswer(const HTTPRequest&)> answer;
    std::string err;
  } cases[] = {
      {[](const HTTPRequest&) { return HTTPAnswer{204, ""}; }, ""},
      {[](const HTTPRequest&) { return HTTPAnswer{401, ""}; }, ""},
      {[](const HTTPRequest&) { return HTTPAnswer{500, ""}; }, desktop::T("err.unexpected_code", {"500"})},
      {[](const HTTPRequest&) -> HTTPAnswer { throw errors::Error("down"); }, desktop::T("err.unreachable", {"down"})},
  };
  for (const auto& c : cases) {
    RunWorld w;
    w.Save();
    w.http->answer = c.answer;
    auto m = w.Make();
    EXPECT_EQ(ErrorOf([&] { m.Unpair(Context::Background(), w.f.str(), "vm_dev_ab_secret", *w.http, w.c); }), c.err);
    // Exactly one request: a failed removal is not tried again.
    EXPECT_EQ(w.http->urls, std::vector<std::string>{"DELETE https://lido.example/api/device/v1/self"});
    EXPECT_FALSE(fs::exists(w.f.dir / "remote-token"));
    const auto after = LoadConfig(w.f.str());
    EXPECT_EQ(after.Mode, "local");
    EXPECT_EQ(after.DeviceID, "");
  }
}

TEST(RemoteBrowser, TheBrowserEndsWithTheRun) {
  // One that goes on SIGTERM, and one that ignores it.
  for (const char* prelude : {"", "trap '' TERM\n"}) {
    Folder f;
    fs::create_directories(f.dir);
    const auto script = f.dir / "browser.sh";
    const auto pidfile = f.dir / "pid";
    // The pid is written to a temporary name and then moved, so the waiting loop never reads a
    // half-written file. exec puts sleep in the shell's place under the same pid, and an ignored
    // SIGTERM stays ignored across it.
    std::ofstream(script) << "#!/bin/sh\n" << prelude << "echo $$ > " << pidfile.string() << ".tmp\nmv "
                          << pidfile.string() << ".tmp " << pidfile.string() << "\nexec sleep 60\n";
    fs::permissions(script, fs::perms::owner_all);
    auto [ctx, cancel] = WithCancel(Context::Background());
    pid_t pid = 0;
    {
      // The inner scope matters: the browser has to be gone by the time this object is destroyed,
      // not at some later moment.
      BrowserWindow b;
      b.LookPath = [&](const std::string&) { return std::optional<std::string>(script.string()); };
      b.open(ctx, {.URL = "http://127.0.0.1:1/admin/"});
      for (int i = 0; i < 500 && !fs::exists(pidfile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      pid = std::stoi(Slurp(pidfile));
      // Signal 0 delivers nothing and just tells whether the process exists.
      EXPECT_EQ(::kill(pid, 0), 0);
      cancel();
    }
    // A child that ended but was not waited for would still answer signal 0, so this checks that
    // it was reaped as well as stopped.
    EXPECT_NE(::kill(pid, 0), 0) << prelude;
  }
}

TEST(RemoteBrowser, CandidatesAndArguments) {
  // One of the Windows folder variables is set, which gives two candidates; with none set the list
  // is empty, so no path is built on a missing folder.
  const std::map<std::string, std::string> env{{"LocalAppData", "C:\\Users\\u\\AppData\\Local"}};
  auto lookup = [&](std::string_view k) -> std::optional<std::string> {
    auto it = env.find(std::string(k));
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  EXPECT_EQ(KioskCandidates("windows", lookup).size(), 2u);
  EXPECT_TRUE(KioskCandidates("windows", [](std::string_view) { return std::optional<std::string>(); }).empty());
  EXPECT_EQ(KioskCandidates("linux", lookup),
            (std::vector<std::string>{"google-chrome", "chromium", "chromium-browser", "microsoft-edge"}));
  EXPECT_EQ(KioskCandidates("darwin", lookup).size(), 3u);
  EXPECT_EQ(KioskArgs("http://127.0.0.1:1/admin/", "/d/kiosk-profile"),
            (std::vector<std::string>{"--kiosk", "--app=http://127.0.0.1:1/admin/", "--no-first-run",
                                      "--disable-features=Translate", "--user-data-dir=/d/kiosk-profile"}));
  // An empty profile folder leaves out --user-data-dir instead of passing it empty, and false
  // leaves out --kiosk.
  EXPECT_EQ(KioskArgs("u", "", false), (std::vector<std::string>{"--app=u", "--no-first-run", "--disable-features=Translate"}));

  // The second candidate found in PATH is started; without any, the fallback opener is used.
  BrowserWindow b;
  std::vector<std::string> fallback;
  b.Fallback = [&](const std::string& u) { fallback.push_back(u); };
  b.LookPath = [](const std::string& name) { return name == "chromium" ? std::optional<std::string>("/bin/true") : std::nullopt; };
  EXPECT_EQ(b.kioskBrowser(), "/bin/true");
  // /bin/true exits at once; having been started is enough, and the fallback must not be called as
  // well.
  b.open(Context::Background(), {.URL = "http://127.0.0.1:1/admin/"});
  EXPECT_TRUE(fallback.empty());
  BrowserWindow none;
  // The copied callback writes to the same vector, so the single entry at the end can only come
  // from the window without a browser.
  none.Fallback = b.Fallback;
  none.LookPath = [](const std::string&) { return std::optional<std::string>(); };
  none.open(Context::Background(), {.URL = "http://127.0.0.1:1/admin/"});
  EXPECT_EQ(fallback, std::vector<std::string>{"http://127.0.0.1:1/admin/"});
}

}  // namespace
}  // namespace velmora::desktopapp::remote
