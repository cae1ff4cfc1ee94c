// The launcher over a stand-in core and interface: what it tells the user and how it ends.
#include "launcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/app.h"
#include "clock/clock.h"
#include "core/uuid.h"
#include "desktop/messages.h"

namespace velmora::desktopapp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A core that is ready at once and, when told, stops by itself.
class FakeCore : public Core {
 public:
  // The test and the core share this block, so a test can still steer the core after the launcher
  // has taken ownership of it. The two flags are atomic because the test's thread may set them
  // while the core's Run reads them.
  struct Control {
    std::atomic<bool> die{false};
    std::atomic<bool> fail_start{false};
    std::function<void(const std::string&)> notifier;
  };
  explicit FakeCore(std::shared_ptr<Control> c) : c_(std::move(c)) {}
  void Run(const Context& ctx) override {
    if (c_->fail_start) throw errors::Error("listen 127.0.0.1: address in use");
    // Set only past the fail_start check, so a core told to fail never counts as ready and
    // WaitReady returns false once its context ends.
    ready_ = true;
    while (!ctx.Done() && !c_->die) ctx.SleepFor(10ms);
  }
  bool WaitReady(const Context& ctx) override {
    while (!ready_ && !ctx.Done()) std::this_thread::sleep_for(5ms);
    return ready_;
  }
  bool HasUsers(const Context&) override { return true; }

 private:
  std::shared_ptr<Control> c_;
  std::atomic<bool> ready_{false};
};

// Records what the launcher shows. Calls may come from the launcher's threads while the test reads
// from its own, so every member is guarded by mu_.
class FakeUI : public desktop::UI {
 public:
  void Notify(const std::string&, const std::string& m) override { Note(m); }
  void NotifyPage(const std::string&, const std::string& m, const std::string& page) override { Note(m + " @" + page); }
  void OpenFolder(const std::string&) override {}
  void OpenURL(const std::string& u) override { Note("open " + u); }
  void Quit() override {
    std::lock_guard l(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  void Run(const Context& ctx, const std::vector<desktop::MenuItem>& menu) override {
    {
      // The menu and running_ change under one lock, so a test woken by WaitRunning also finds the
      // menu in place.
      std::lock_guard l(mu_);
      menu_ = menu;
      running_ = true;
      cv_.notify_all();
    }
    // The wait releases mu_, so notes and menu changes still get in while Run blocks. It wakes
    // every 10 ms because a cancelled context does not signal cv_; only Quit does.
    std::unique_lock l(mu_);
    while (!quit_ && !ctx.Done()) cv_.wait_for(l, 10ms);
  }
  void SetMenu(const std::vector<desktop::MenuItem>& m) override {
    std::lock_guard l(mu_);
    menu_ = m;
  }
  void WaitRunning() {
    std::unique_lock l(mu_);
    // After 20 seconds this returns without failing, and the checks that follow in the test tell
    // whether the interface ever ran.
    cv_.wait_for(l, 20s, [&] { return running_; });
  }
  std::vector<std::string> Notes() {
    std::lock_guard l(mu_);
    return notes_;
  }
  std::vector<desktop::MenuItem> Menu() {
    std::lock_guard l(mu_);
    return menu_;
  }

 private:
  void Note(const std::string& m) {
    // Takes mu_ itself, so no caller may hold it already: std::mutex is not recursive.
    std::lock_guard l(mu_);
    notes_.push_back(m);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false, running_ = false;
  std::vector<std::string> notes_;
  std::vector<desktop::MenuItem> menu_;
};

// Without an Autostart in the options the launcher would use the XDG entry of the real user; this
// one leaves the login settings of the machine alone.
class NoAutostart : public desktop::Autostart {
 public:
  bool Enabled() override { return false; }
  void SetEnabled(bool) override {}
};

// Local-network mode that serves through the launcher, fails when told, and renews on a date.
class FakeLAN : public desktop::LANMode {
 public:
  explicit FakeLAN(desktop::LANDeps d) : d_(std::move(d)) {}
  Address Enable(const Context&, int port) override {
    // Thrown before a port is recorded or a stop function is stored, so a failed start leaves
    // ports empty and gives Disable nothing to stop.
    if (fail) throw errors::Error("lan: listen on port " + std::to_string(port) + ": address already in use");
    int fds[2];
    if (::pipe(fds) != 0) throw errors::Error("pipe");
    ::close(fds[1]);
    // The read end of a pipe takes the place of a listening socket: Serve needs a descriptor to
    // own, and no real port is opened.
    stop = d_.Serve({.FD = fds[0]});
    ports.push_back(port);
    return {"https://192.168.1.20:" + std::to_string(port), "AA:BB"};
  }
  void Disable(const Context& ctx) override {
    if (stop) stop(ctx);
    stop = nullptr;
    // Counted even when nothing was being served, which is what lets the "port in use" case expect
    // one call too.
    ++disabled;
  }
  Instant CertRenewsAt() override { return renews; }
  bool fail = false;
  Instant renews{};
  std::vector<int> ports;
  int disabled = 0;
  desktop::StopFunc stop;

 private:
  desktop::LANDeps d_;
};

struct World {
  fs::path dir = fs::temp_directory_path() / ("velmora-launcher-" + NewUUIDv7());
  std::shared_ptr<FakeCore::Control> core = std::make_shared<FakeCore::Control>();
  FakeUI ui;
  std::unique_ptr<Launcher> launcher;
  std::shared_ptr<FakeLAN> lan;
  bool lan_fails = false;
  Instant lan_renews{};
  explicit World(bool with_lan = false, std::shared_ptr<RemoteMode> remote = nullptr) {
    LauncherOptions o;
    o.Remote = std::move(remote);
    if (with_lan) {
      o.Clock = std::make_shared<clock::FakeClock>(std::chrono::sys_days{std::chrono::year{2027} / 1 / 5} + 12h);
      o.NewLAN = [this](desktop::LANDeps d) {
        lan = std::make_shared<FakeLAN>(std::move(d));
        // Read when the factory is called, so a test sets lan_fails and lan_renews after building
        // the World and before starting Run.
        lan->fail = lan_fails;
        lan->renews = lan_renews;
        return lan;
      };
    }
    o.DataDir = (dir / "data").string();
    o.Autostart = std::make_shared<NoAutostart>();
    // Every variable reads as unset, so the tests do not depend on the environment they run in.
    o.Env = [](std::string_view) { return std::optional<std::string>(); };
    o.NewCore = [c = core](const config::Config&, const app::Options& opts) -> std::unique_ptr<Core> {
      c->notifier = opts.UpdateNotifier;
      return std::make_unique<FakeCore>(c);
    };
    // One tick lasts an hour, longer than a test, which keeps scheduled work out of the checks.
    o.ScheduleTick = [](const Context& ctx) { return ctx.SleepFor(1h); };
    launcher = std::make_unique<Launcher>(std::move(o));
  }
  ~World() { fs::remove_all(dir); }
  fs::path Data() const { return dir / "data"; }
};

// Remote mode that records how the launcher reached it.
class FakeRemote final : public RemoteMode {
 public:
  bool configured = false;
  std::vector<std::string> asked, ran;
  bool Configured(const std::string& dataDir) override {
    asked.push_back(dataDir);
    return configured;
  }
  void Run(const Context&, desktop::UI&, const std::string& dataDir, std::shared_ptr<Logger> log) override {
    ran.push_back(dataDir + (log ? " with log" : ""));
  }
};

TEST(Launcher, AFolderInRemoteModeRunsItInsteadOfTheLocalEdition) {
  for (const bool configured : {true, false}) {
    auto remote = std::make_shared<FakeRemote>();
    remote->configured = configured;
    World w(false, remote);
    std::thread run([&] { w.launcher->Run(Context::Background(), w.ui); });
    // Remote mode returns by itself here, while the local edition blocks in the interface until
    // Quit; without this branch the join would never end.
    if (!configured) {
      // The local edition as ever: its core, its panel, until the interface quits.
      w.ui.WaitRunning();
      EXPECT_TRUE(fs::exists(w.Data() / "instance.json"));
      w.ui.Quit();
    }
    run.join();
    EXPECT_EQ(remote->asked, std::vector<std::string>{w.Data().string()});
    if (configured) {
      EXPECT_EQ(remote->ran, std::vector<std::string>{w.Data().string() + " with log"});
      EXPECT_FALSE(fs::exists(w.Data() / "velmora.db"));
      EXPECT_FALSE(fs::exists(w.Data() / "secret.key"));
    } else {
      EXPECT_TRUE(remote->ran.empty());
    }
  }
}

TEST(Launcher, ACoreThatStopsByItselfEndsTheProgramWithANotice) {
  World w;
  std::string error;
  std::thread run([&] {
    try {
      w.launcher->Run(Context::Background(), w.ui);
    } catch (const std::exception& e) {
      // Written on the run thread and read only after the join, so it needs no lock.
      error = e.what();
    }
  });
  w.ui.WaitRunning();
  w.core->die = true;
  run.join();
  EXPECT_EQ(error, "desktop: the server stopped unexpectedly");
  auto notes = w.ui.Notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(), desktop::T("notify.fatal")), notes.end());
  EXPECT_FALSE(fs::exists(w.Data() / "instance.json"));
}

TEST(Launcher, ACoreThatCannotStartIsReportedAndNothingIsPublished) {
  World w;
  w.core->fail_start = true;
  try {
    w.launcher->Run(Context::Background(), w.ui);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "desktop: start the server: listen 127.0.0.1: address in use");
  }
  EXPECT_FALSE(fs::exists(w.Data() / "instance.json"));
}

TEST(Launcher, UpdateNoticesOncePerNewerReleaseAndTheMenu) {
  World w;
  fs::create_directories(w.Data());
  std::ofstream(w.Data() / "notify-state.json") << R"({"update_notified":"v1.3.0"})";
  auto [ctx, stop] = WithCancel(Context::Background());
  std::thread run([&, c = ctx] { w.launcher->Run(c, w.ui); });
  w.ui.WaitRunning();
  std::vector<std::string> ids;
  for (const auto& m : w.ui.Menu()) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"open", "backup", "data_dir", "autostart", "restore", "about", "quit"}));
  const auto before = w.ui.Notes().size();
  // With v1.3.0 already stored, the first two calls are the same and an older release. The first
  // v1.3.1 is newer, so it is told and stored, and the second then equals the stored one: one new
  // note from four calls.
  for (const char* v : {"v1.3.0", "v1.2.9", "v1.3.1", "v1.3.1"}) w.core->notifier(v);
  auto notes = w.ui.Notes();
  ASSERT_EQ(notes.size(), before + 1);
  EXPECT_NE(notes.back().find("v1.3.1"), std::string::npos) << notes.back();
  EXPECT_NE(notes.back().find("/admin/informazioni"), std::string::npos) << notes.back();
  std::ifstream in(w.Data() / "notify-state.json");
  std::string state((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(state.find("v1.3.1"), std::string::npos);
  // Quitting from the menu is an orderly end.
  for (const auto& m : w.ui.Menu()) {
    // The loop walks a copy of the menu, so mu_ is free when the click leads to Quit, which locks
    // it.
    if (m.ID == "quit") m.OnClick();
  }
  run.join();
  stop();
}

// Local-network mode follows the settings at start, tells of a failure or of a renewal soon,
// and is switched off before the server stops.
TEST(Launcher, LocalNetworkModeAtStartAndShutdown) {
  // The fake clock stands at 5 January 2027, noon, so this is 59 days ahead and just inside the
  // 60; the next case adds 30 days, making 89.
  const Instant renewal = std::chrono::sys_days{std::chrono::year{2027} / 3 / 5} + 12h;
  struct Case {
    const char* name;
    bool fails;
    Instant renews;
    std::string note;  // the notice expected and its page, "" for none
  } cases[] = {
      {"renewal within 60 days", false, renewal, desktop::T("notify.cert_renewal", {"05/03/2027"}) + " @http://"},
      {"renewal later", false, renewal + std::chrono::days(30), ""},
      {"port in use", true, {}, desktop::T("notify.lan_not_started") + " @http://"},
  };
  for (const auto& c : cases) {
    World w(true);
    w.lan_fails = c.fails;
    w.lan_renews = c.renews;
    fs::create_directories(w.Data());
    std::ofstream(w.Data() / "desktop.json") << R"({"lan_enabled":true,"lan_port":9443})";
    auto [ctx, stop] = WithCancel(Context::Background());
    std::thread run([&, cx = ctx] { w.launcher->Run(cx, w.ui); });
    w.ui.WaitRunning();
    std::string notes;
    // Each note ends in a newline, so the check for a page followed by "\n" matches only where the
    // page ends the note.
    for (const auto& n : w.ui.Notes()) notes += n + "\n";
    if (c.note.empty()) {
      EXPECT_EQ(notes.find("@/admin/rete-locale"), std::string::npos) << c.name << notes;
    } else {
      EXPECT_NE(notes.find(c.note), std::string::npos) << c.name << notes;
      EXPECT_NE(notes.find(c.fails ? "/admin/desktop\n" : "/admin/rete-locale\n"), std::string::npos) << c.name << notes;
    }
    EXPECT_EQ(w.lan->ports, c.fails ? std::vector<int>{} : std::vector<int>{9443}) << c.name;
    stop();
    run.join();
    EXPECT_EQ(w.lan->disabled, 1) << c.name;
  }
}

}  // namespace
}  // namespace velmora::desktopapp
