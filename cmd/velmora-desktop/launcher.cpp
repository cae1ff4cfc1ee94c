/*
 * Runs the server as a desktop program: it settles the data directory, lets a single instance hold
 * it, then starts a core on a loopback port and keeps the user interface in front of it. Run
 * chooses between waking the running instance, remote mode and RunLocal. RunLocal wires the
 * runtime, starts the core and runs the UI while a scheduler and a supervisor work on threads of
 * their own. The supervisor carries out restores, replacing the current server, and reports a core
 * that dies. The server and the first-run address are shared through mu_, and the threads are
 * joined before Shutdown.
 */
#include "launcher.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/app.h"
#include "errors/prefixed.h"
#include "http/server/server.h"
#include "core/text.h"
#include "crypto/base64.h"
#include "desktop/errors.h"
#include "desktop/logfile.h"
#include "desktop/messages.h"
#include "desktop/settings.h"
#include "migrations/runner.h"
#include "store/backup.h"
#include "store/errors.h"
#include "store/users.h"
#include "releasefeed/feed.h"

#ifndef VELMORA_DESKTOP_UPDATE_URL
#define VELMORA_DESKTOP_UPDATE_URL ""
#endif

namespace velmora::desktopapp {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

desktop::EnvLookup ProcessEnv() {
  // The key is copied into a string because getenv needs a terminating zero, which a string_view
  // does not promise. An unset variable gives nullopt, a set but empty one gives an empty string.
  return [](std::string_view k) -> std::optional<std::string> {
    if (const char* v = std::getenv(std::string(k).c_str())) return std::string(v);
    return std::nullopt;
  };
}

// The store's SQLite file operations, and the refusal of a backup made by a newer version.
class StoreFiles : public desktop::DatabaseFiles {
 public:
  void Copy(const Context& ctx, const std::string& db, const std::string& target) override {
    store::BackupSQLite(ctx, db, target);
  }
  void Validate(const Context& ctx, const std::string& path) override {
    try {
      store::ValidateSQLiteBackup(ctx, path);
    } catch (const std::exception& e) {
      if (!errors::Is(e, store::ErrNotBackup)) throw;
      // Carries both the original exception and the desktop's own ErrNotBackup, so that errors::Is
      // finds either. Other failures, such as a read error, pass through unchanged above.
      throw errors::Error(e.what(), {std::current_exception(), std::make_exception_ptr(desktop::ErrNotBackup)});
    }
    const auto& known = migrations::Embedded("sqlite");
    // Takes the last migration as the newest, so it relies on the list being in ascending order.
    // If the program knows schema 12, a backup at 12 or 11 passes and one at 13 is refused.
    const std::int64_t latest = known.empty() ? 0 : known.back().version;
    const auto version = store::SQLiteSchemaVersion(ctx, path);
    // Restored, it would be run by a program that does not know its tables.
    if (version > latest) {
      throw errors::Error(fmt::format("{}: made by a newer version (schema {}, this program knows {})",
                                      store::ErrNotBackup.what(), version, latest),
                          {std::make_exception_ptr(store::ErrNotBackup), std::make_exception_ptr(desktop::ErrNotBackup)});
    }
  }
  void Restore(const Context& ctx, const std::string& source, const std::string& db) override {
    // Checked first, so a refused file never gets as far as replacing the database.
    Validate(ctx, source);
    store::RestoreSQLiteFile(ctx, source, db);
  }
};

class AppCore : public Core {
 public:
  explicit AppCore(std::unique_ptr<app::App> a) : a_(std::move(a)) {}
  void Run(const Context& ctx) override { a_->Run(ctx); }
  bool WaitReady(const Context& ctx) override { return a_->WaitReady(ctx); }
  bool HasUsers(const Context& ctx) override { return store::HasUsers(ctx, a_->DB()); }
  desktop::StopFunc ServeListener(desktop::LANListener l) override {
    auto tls = http::server::FixedCertificate({.ChainPEM = std::move(l.CertPEM), .KeyPEM = std::move(l.KeyPEM)});
    return a_->ServeListener(l.FD, std::move(tls), std::move(l.AcceptPeer));
  }

 private:
  std::unique_ptr<app::App> a_;
};

// A missing, unreadable or malformed file, or a value that is not a string, gives an empty string,
// which MarkUpdateNotified takes as nothing notified yet.
std::string LoadNotifyState(const std::string& dir) {
  if (dir.empty()) return "";
  try {
    std::ifstream in(fs::path(dir) / "notify-state.json", std::ios::binary);
    if (!in) return "";
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str()).value("update_notified", std::string());
  } catch (...) {
    return "";
  }
}

// Unlike the loading, a failed write throws; MarkUpdateNotified catches and logs it. An empty
// version writes an object without the key.
void SaveNotifyState(const std::string& dir, const std::string& version) {
  if (dir.empty()) return;
  nlohmann::json j = nlohmann::json::object();
  if (!version.empty()) j["update_notified"] = version;
  errors::Prefixed("desktop: save notification state",
                   [&] { desktop::WriteJSON0600((fs::path(dir) / "notify-state.json").string(), j); });
}

}  // namespace

// Default for a core that does not serve the local network. It has taken over the socket, so it
// closes it, and the stop function it returns has nothing left to do.
desktop::StopFunc Core::ServeListener(desktop::LANListener l) {
  if (l.FD >= 0) ::close(l.FD);
  return [](const Context&) {};
}

// HOME wins if it is not empty, then the password database; with neither the result is empty, and
// DataDir throws where it needs a home.
std::string HomeDir(const desktop::EnvLookup& env) {
  if (auto h = env("HOME"); h && !h->empty()) return *h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

std::string DataDir(std::string_view goos, const desktop::EnvLookup& env, const std::string& home) {
  if (goos == "windows") {
    if (auto a = env("APPDATA"); a && !a->empty()) return (fs::path(*a) / "Velmora").string();
    if (home.empty()) throw desktop::ErrCannotResolveDataDir;
    return (fs::path(home) / "AppData" / "Roaming" / "Velmora").string();
  }
  if (goos == "darwin") {
    if (home.empty()) throw desktop::ErrCannotResolveDataDir;
    return (fs::path(home) / "Library" / "Application Support" / "Velmora").string();
  }
  // A relative XDG_DATA_HOME is ignored, as it would move the data with the working directory.
  // Without a usable value, a home of /home/u gives /home/u/.local/share/velmora.
  if (auto x = env("XDG_DATA_HOME"); x && !x->empty() && fs::path(*x).is_absolute()) {
    return (fs::path(*x) / "velmora").string();
  }
  if (home.empty()) throw desktop::ErrCannotResolveDataDir;
  return (fs::path(home) / ".local" / "share" / "velmora").string();
}

// An explicit option wins over the environment. It is made absolute at once, so a relative path is
// resolved against the directory the program was started in.
std::string ResolveDataDir(const std::string& option, const desktop::EnvLookup& env) {
  if (!option.empty()) return fs::absolute(option).lexically_normal().string();
  return DataDir("linux", env, HomeDir(env));
}

// Accepts the trimmed text only if it has an http or https scheme and a host, and otherwise
// returns the built-in address. The host is cut out just for this test: it ends at the first
// slash, question mark or hash, loses anything up to the last at sign, then its port. A text with
// only a port after the slashes is therefore rejected.
std::string UpdateURL(std::string_view text) {
  auto t = std::string(TrimSpace(text));
  auto colon = t.find("://");
  if (colon != std::string::npos) {
    auto scheme = ToLowerASCII(t.substr(0, colon));
    auto host = t.substr(colon + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    // A bracketed host is an IPv6 literal whose own colons must not be taken for the start of a
    // port.
    if (!host.empty() && host[0] != '[') host = host.substr(0, host.find(':'));
    if ((scheme == "http" || scheme == "https") && !host.empty()) return t;
  }
  return VELMORA_DESKTOP_UPDATE_URL;
}

// Only these four words, in any case and with blanks around them, turn the check off; an empty or
// unknown value leaves it on.
bool UpdateCheckOff(std::string_view text) {
  auto t = ToLowerASCII(TrimSpace(text));
  return t == "0" || t == "no" || t == "off" || t == "false";
}

// Parses a fixed map instead of the process environment, so VELMORA_ variables set for a server
// installation do not reach the desktop core. The address is loopback only, and the base URL is
// made from the same port. The key is raw bytes, hence the Base64.
config::Config DesktopConfig(const std::string& dataDir, int port, const std::string& key, const std::string& updateURL) {
  const auto addr = "127.0.0.1:" + std::to_string(port);
  return config::Parse(config::MapLookup({
      {"VELMORA_AUTO_MIGRATE", "true"},
      {"VELMORA_TELEMETRY", "false"},
      {"VELMORA_EDITION", "desktop"},
      {"VELMORA_LOG_LEVEL", "info"},
      {"VELMORA_ADDR", addr},
      {"VELMORA_BASE_URL", "http://" + addr},
      {"VELMORA_DATA_DIR", dataDir},
      {"VELMORA_SECRET_KEY", crypto::EncodeBase64(key)},
      {"VELMORA_UPDATE_URL", updateURL},
  }));
}

// One run of a core on its thread; a restore makes a new one instead of reusing it. The thread
// stores err before it sets exited under mu, so whoever has seen Exited() return true may read
// err.
struct Launcher::Server {
  std::unique_ptr<Core> core;
  CancelFunc cancel;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  std::exception_ptr err;
  // Raised before the cancellation, so that Supervise does not take an intended stop for a crash.
  std::atomic<bool> stopping{false};

  bool Exited() {
    std::lock_guard lock(mu);
    return exited;
  }
  // Cancels, waits for the thread, then destroys the core; the core has to outlive the thread
  // because Run executes on it. Afterwards core is null. A second call finds nothing to join and
  // returns the same error, which Shutdown relies on when a restore has already stopped this
  // server.
  std::exception_ptr Stop() {
    stopping = true;
    cancel();
    if (thread.joinable()) thread.join();
    core.reset();  // closes the database
    return err;
  }
};

// Fills in what the caller left out. Env has to be set first, since the update address and the
// update check are read through it. A given address takes precedence over the variable, and a
// check already switched off is not switched on again by the environment.
Launcher::Launcher(LauncherOptions o) : o_(std::move(o)) {
  if (!o_.Env) o_.Env = ProcessEnv();
  if (!o_.Clock) o_.Clock = std::make_shared<clock::SystemClock>();
  if (o_.Version.empty()) o_.Version = "dev";
  o_.UpdateURL = UpdateURL(o_.UpdateURL.empty() ? o_.Env("VELMORA_UPDATE_URL").value_or("") : o_.UpdateURL);
  if (!o_.UpdateCheckEnvOff) o_.UpdateCheckEnvOff = UpdateCheckOff(o_.Env("VELMORA_UPDATE_CHECK").value_or(""));
  if (!o_.NewCore) {
    o_.NewCore = [](const config::Config& cfg, const app::Options& opts) -> std::unique_ptr<Core> {
      return std::make_unique<AppCore>(app::App::New(cfg, opts));
    };
  }
}

Launcher::~Launcher() = default;

void Launcher::Run(const Context& ctx, desktop::UI& ui) {
  data_dir_ = ResolveDataDir(o_.DataDir, o_.Env);
  // The log, the lock and the database all live in this directory, so it has to exist before the
  // next steps.
  errors::Prefixed("desktop: data dir", [&] { desktop::MakePrivateDir(data_dir_); });
  std::shared_ptr<desktop::RotatingFile> file = errors::Prefixed("desktop: log file", [&] {
    return desktop::RotatingFile::Open((fs::path(data_dir_) / "logs" / "velmora-desktop.log").string(), 5 * 1024 * 1024,
                                       3);
  });
  log_ = std::make_shared<Logger>(desktop::DesktopLogSink(file, o_.Console), LogLevel::Info);
  ui_ = &ui;
  // Held until Run returns, so the final backup and the removal of the instance file still happen
  // under the lock.
  desktop::InstanceLock lock;
  try {
    lock = desktop::InstanceLock::Acquire(data_dir_);
  } catch (const std::exception& e) {
    if (!errors::Is(e, desktop::ErrAlreadyRunning)) throw;
    ActivateRunning(ctx);
    return;
  }
  if (o_.Remote && o_.Remote->Configured(data_dir_)) {
    log_->Info("velmora desktop: remote mode");
    o_.Remote->Run(ctx, ui, data_dir_, log_);
    return;
  }
  RunLocal(ctx);
}

// Looks for the running instance's file every 300 ms for up to 15 seconds, because that instance
// holds the lock well before Start writes its address. It first asks that instance to open its
// panel and, if the request fails, opens the address itself. An error from the browser also leads
// to another try. Cancellation returns quietly, while the deadline throws ErrAlreadyRunning.
void Launcher::ActivateRunning(const Context& ctx) {
  log_->Info("velmora desktop: already running, opening its panel");
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (true) {
    try {
      auto info = desktop::ReadInstanceInfo(data_dir_);
      if (!info.BaseURL.empty()) {
        if (!info.ActivateAddr.empty()) {
          try {
            desktop::SendActivation(ctx, info.ActivateAddr, info.ActivateToken);
            return;
          } catch (const std::exception&) {
            log_->Warn("desktop activation not delivered, opening the panel", {{"error", std::current_exception()}});
          }
        }
        ui_->OpenURL(info.OpenURL.empty() ? info.BaseURL + "/admin/" : info.OpenURL);
        return;
      }
    } catch (const std::exception&) {
      // no answer from the running one yet: ask again until the deadline
    }
    if (std::chrono::steady_clock::now() >= deadline) throw desktop::ErrAlreadyRunning;
    if (!ctx.SleepFor(300ms)) return;
  }
}

void Launcher::RunLocal(const Context& ctx) {
  const auto db_path = (fs::path(data_dir_) / "velmora.db").string();
  struct stat st {};
  // lstat does not follow links, so a link with this name counts as an existing database even when
  // its target is gone.
  const bool db_exists = ::lstat(db_path.c_str(), &st) == 0;
  auto stores = o_.SecretStores;
  if (stores.empty()) stores.push_back(std::make_shared<desktop::FileSecretStore>((fs::path(data_dir_) / "secret.key").string()));
  desktop::FoundKey key;
  try {
    key = desktop::ResolveSecretKey(ctx, db_exists, stores);
  } catch (const std::exception& e) {
    // These two cases are shown to the user before the exception ends the launch; otherwise
    // nothing would appear on the desktop to explain it.
    if (errors::Is(e, desktop::ErrKeychainUnavailable)) ui_->Notify("Velmora", desktop::T("notify.keyring_locked"));
    if (errors::Is(e, desktop::ErrSecretKeyMissing)) ui_->Notify("Velmora", desktop::T("notify.key_missing"));
    throw;
  }
  log_->Info("velmora desktop: secret key ready", {{"store", key.Store}});

  const int stored = desktop::LoadState(data_dir_);
  const int port = desktop::ReserveLoopbackPort(stored);
  // Written only when the port differs from the stored one. A failed write is no reason to stop:
  // this run goes on with the port it has.
  if (port != stored) {
    try {
      desktop::SaveState(data_dir_, port);
    } catch (const std::exception&) {
      log_->Warn("desktop state not saved", {{"error", std::current_exception()}});
    }
  }
  cfg_ = DesktopConfig(data_dir_, port, key.Key, o_.UpdateURL);
  cfg_.UpdateCheck = !o_.UpdateCheckEnvOff;

  auto backuper = std::make_shared<desktop::Backuper>(app::SQLitePath(cfg_), std::make_shared<StoreFiles>(), o_.Clock, log_);
  auto autostart = o_.Autostart;
  if (!autostart) {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      // Follows any further links to the real program file; if that fails, the path read from
      // /proc is used as it is.
      auto resolved = fs::canonical(exe, ec);
      try {
        autostart = desktop::NewAutostart("linux", HomeDir(o_.Env), (ec ? exe : resolved).string(),
                                          desktop::AutostartArgs(o_.DataDir), o_.Env);
      } catch (const std::exception&) {
        log_->Warn("desktop autostart unavailable", {{"error", std::current_exception()}});
      }
    }
  }
  desktop::RuntimeDeps rd;
  rd.DataDir = data_dir_;
  rd.Backuper = backuper;
  rd.Clock = o_.Clock;
  rd.Log = log_;
  rd.Autostart = autostart;
  // The runtime gets a function that looks up the current server on each call, not a fixed server,
  // so the local network can be served again after a restore has replaced it.
  if (o_.NewLAN) rd.LAN = o_.NewLAN({.DataDir = data_dir_, .Serve = [this](desktop::LANListener l) {
    return ServeOnCurrent(std::move(l));
  }, .Log = log_});
  rd.OnSettingsChanged = [this](const control::Settings&) { RefreshMenu(); };
  rd.OnSetupCompleted = [this] { SetupCompleted(); };
  rt_ = std::make_shared<desktop::DesktopRuntime>(std::move(rd));

  try {
    // Started before Start(), because WriteInstance puts the listener's address and token into the
    // instance file. Without it, a second launch opens the panel address itself.
    activate_ = desktop::ActivationServer::Listen([this] {
      try {
        ui_->OpenURL(PanelURL());
      } catch (const std::exception&) {
        log_->Warn("desktop browser not opened", {{"error", std::current_exception()}});
      }
    });
  } catch (const std::exception&) {
    log_->Warn("desktop activation listener not started", {{"error", std::current_exception()}});
  }

  Start(ctx);
  // Comes after Start(), since ServeOnCurrent closes the socket as long as no server is current. A
  // failure is notified, and the program goes on with loopback only.
  if (const auto s = rt_->Settings(ctx); s.LANEnabled) {
    try {
      rt_->StartLAN(ctx, s.LANPort);
      WarnCertRenewal();
    } catch (const std::exception&) {
      log_->Warn("desktop LAN mode not started", {{"error", std::current_exception()}});
      NotifyPage(desktop::T("notify.lan_not_started"), "/admin/desktop");
    }
  }

  try {
    ui_->OpenURL(PanelURL());
  } catch (const std::exception&) {
    log_->Warn("desktop browser not opened", {{"error", std::current_exception()}});
  }

  auto [child, cancel_child] = WithCancel(ctx);
  desktop::Scheduler scheduler(*rt_, o_.Clock, log_, [this](std::exception_ptr) {
    NotifyPage(desktop::T("notify.daily_backup_fail"), "/admin/desktop");
  });
  std::thread sched([&, c = child] { scheduler.Run(c, o_.ScheduleTick); });
  std::thread super([this, c = child] { Supervise(c); });
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool ui_done = false;
  // Turns a cancelled context into a Quit of the UI. Cancellation does not signal the condition
  // variable, hence the wait in steps of 100 ms; ui_done ends it at once when the UI closes by
  // itself.
  std::thread watcher([&] {
    std::unique_lock l(done_mu);
    while (!ui_done && !ctx.Done()) done_cv.wait_for(l, 100ms);
    if (!ui_done) ui_->Quit();
  });

  // Blocks until the UI quits, whether from the menu, the watcher or Fail().
  ui_->Run(ctx, Menu());

  {
    std::lock_guard l(done_mu);
    ui_done = true;
    done_cv.notify_all();
  }
  watcher.join();
  // The scheduler and the supervisor must be finished before Shutdown, or a backup or a restore
  // could still be working while the server is taken down. A restore already under way ignores
  // this cancellation, so the join waits for it.
  cancel_child();
  sched.join();
  super.join();
  Shutdown();
  if (activate_) activate_->Close();
  std::exception_ptr fatal;
  {
    std::lock_guard l(mu_);
    fatal = fatal_;
  }
  // Rethrown only after the cleanup, so the caller learns of the failure with the server stopped
  // and the instance file removed.
  if (fatal) std::rethrow_exception(fatal);
}

// Serves both the first start and the one after a restore, so cfg_ and rt_ must be set by then. It
// returns once the core is ready and throws if the core ends earlier.
void Launcher::Start(const Context& ctx) {
  app::Options opts;
  opts.WithDesktop(rt_);
  opts.Log = log_;
  opts.Version = o_.Version;
  opts.Clock = o_.Clock;
  opts.Signals = false;
  opts.UpdateNotifier = [this](const std::string& v) { NotifyUpdate(v); };
  auto srv = std::make_shared<Server>();
  bool users = false;
  errors::Prefixed("desktop: start the server", [&] { srv->core = o_.NewCore(cfg_, opts); });
  users = srv->core->HasUsers(ctx);
  // A stop signal reaches the core only through the launcher.
  auto [core_ctx, cancel] = WithCancel(WithoutCancel(ctx));
  srv->cancel = cancel;
  // The thread gets a bare pointer: Stop() joins it before the Server may go. An owning pointer
  // here could make the thread the last owner, left to destroy its own std::thread.
  srv->thread = std::thread([s = srv.get(), c = core_ctx] {
    try {
      s->core->Run(c);
    } catch (...) {
      s->err = std::current_exception();
    }
    std::lock_guard lock(s->mu);
    s->exited = true;
    s->cv.notify_all();
  });
  // Waits in slices of 100 ms to look in turn for readiness and for an early exit. There is no
  // overall limit, so a long migration is not cut off.
  while (true) {
    if (srv->Exited()) {
      auto err = srv->Stop();
      throw errors::Error(fmt::format("desktop: start the server: {}",
                                      err ? errors::Text(err) : "the server stopped before it was ready"),
                          {err ? err : std::make_exception_ptr(errors::Error("stopped"))});
    }
    auto [wait_ctx, release] = WithTimeout(Context::Background(), 100ms);
    bool ready = srv->core->WaitReady(wait_ctx);
    release();
    if (ready) break;
  }
  std::string setup;
  if (users) {
    rt_->SetSetupToken("");
  } else {
    std::string token;
    try {
      token = desktop::NewSetupToken();
    } catch (...) {
      // The thread is already running, and destroying a joinable std::thread would end the
      // process, so the server is stopped before the exception goes on.
      srv->Stop();
      throw;
    }
    rt_->SetSetupToken(token);
    // The token sits in the URL fragment, which browsers do not send to the server with the
    // request.
    setup = cfg_.EffectiveBaseURL() + "/admin/first-run#token=" + token;
  }
  {
    // Server and first-run address change together, and only once the core is ready. During a
    // restore, srv_ therefore keeps the stopped server until this point.
    std::lock_guard lock(mu_);
    srv_ = srv;
    setup_url_ = setup;
  }
  WriteInstance();
  log_->Info("velmora desktop ready", {{"url", cfg_.EffectiveBaseURL() + "/admin/"}, {"first_run", !users}});
}

// Returns an owning copy, so the Server stays alive for the caller even if a restore replaces srv_
// meanwhile.
std::shared_ptr<Launcher::Server> Launcher::Current() {
  std::lock_guard lock(mu_);
  return srv_;
}

// While the first run is open this is the address with the token, afterwards the plain panel.
std::string Launcher::PanelURL() {
  std::lock_guard lock(mu_);
  return !setup_url_.empty() ? setup_url_ : cfg_.EffectiveBaseURL() + "/admin/";
}

void Launcher::WriteInstance() {
  desktop::InstanceInfo info;
  info.PID = ::getpid();
  info.BaseURL = cfg_.EffectiveBaseURL();
  info.OpenURL = PanelURL();
  if (activate_) {
    info.ActivateAddr = activate_->Addr();
    info.ActivateToken = activate_->Token();
  }
  try {
    desktop::WriteInstanceInfo(data_dir_, info);
  } catch (const std::exception&) {
    log_->Warn("desktop instance file not written", {{"error", std::current_exception()}});
  }
}

// Drops the first-run address and rewrites the instance file, so a second launch no longer opens
// the setup page. The lock is released first because WriteInstance calls PanelURL, which takes mu_
// itself.
void Launcher::SetupCompleted() {
  {
    std::lock_guard lock(mu_);
    setup_url_.clear();
  }
  WriteInstance();
}

// Handles restores and crashes on one thread, so a server that Restore has stopped is never judged
// here halfway through. After a restore the loop starts over and fetches the new server. A restore
// that throws, for instance because the server does not come back, is fatal like an unexpected
// exit.
void Launcher::Supervise(const Context& ctx) {
  while (!ctx.Done()) {
    auto srv = Current();
    if (auto name = rt_->TakeRestart()) {
      try {
        Restore(ctx, *name);
      } catch (const std::exception&) {
        Fail(std::current_exception());
        return;
      }
      continue;
    }
    if (srv && srv->Exited() && !srv->stopping) {
      auto err = srv->err ? srv->err : std::make_exception_ptr(errors::Error("desktop: the server stopped unexpectedly"));
      Fail(err);
      return;
    }
    ctx.SleepFor(100ms);
  }
}

void Launcher::Restore(const Context& ctx, const std::string& name) {
  log_->Info("velmora desktop: restoring", {{"name", name}});
  // Read before anything stops, so the local network can return on the port it had.
  const auto settings = rt_->Settings(ctx);
  try {
    rt_->StopLAN(WithoutCancel(ctx));
  } catch (const std::exception&) {
    // the restore goes on without the LAN mode
  }
  // Stopping the server closes the database, which has to happen before its file is replaced.
  if (auto srv = Current()) {
    if (auto err = srv->Stop()) log_->Warn("desktop server stop", {{"error", err}});
  }
  // From here on, quitting must not interrupt the work between replacing the file and starting the
  // server again.
  const auto keep = WithoutCancel(ctx);
  std::exception_ptr failed;
  try {
    rt_->RestoreNamed(keep, name);
  } catch (const std::exception&) {
    failed = std::current_exception();
  }
  // Runs even when the restore failed, so the user gets a working server back along with the
  // notice. The failure is reported further down.
  Start(keep);
  if (settings.LANEnabled) {
    try {
      rt_->StartLAN(keep, settings.LANPort);
    } catch (const std::exception&) {
      log_->Warn("desktop LAN mode not restarted", {{"error", std::current_exception()}});
    }
  }
  if (failed) {
    log_->Error("desktop restore failed", {{"error", failed}});
    ui_->Notify("Velmora", desktop::T("notify.restore_fail"));
  } else {
    ui_->Notify("Velmora", desktop::T("notify.restore_ok"));
  }
}

// Paired devices must accept the new certificate after its renewal: said 60 days ahead.
std::optional<std::string> Launcher::CertRenewalSoon() {
  const auto rt = rt_->Runtime();
  // A default-constructed time means there is no certificate date to warn about.
  if (!rt.Desktop || rt.Desktop->LANCertRenewsAt == Instant{}) return std::nullopt;
  const auto at = rt.Desktop->LANCertRenewsAt;
  // 60 * 86400 = 5184000 seconds. At 61 days nothing is returned, at 60 or fewer the date is; a
  // date already past gives a negative difference and is returned too.
  if (at - o_.Clock->Now() > std::chrono::seconds(5184000)) return std::nullopt;
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%d/%m/%Y", &local);
  return std::string(buf);
}

void Launcher::WarnCertRenewal() {
  if (auto date = CertRenewalSoon()) NotifyPage(desktop::T("notify.cert_renewal", {*date}), "/admin/rete-locale");
}

// The local-network listener goes to the server running now; between servers (a restore) there
// is none, and the socket is closed.
desktop::StopFunc Launcher::ServeOnCurrent(desktop::LANListener l) {
  auto srv = Current();
  // A server stopped by a restore stays in srv_ with a null core until its successor is ready,
  // hence the look at stopping as well.
  if (!srv || srv->Exited() || srv->stopping) {
    if (l.FD >= 0) ::close(l.FD);
    return [](const Context&) {};
  }
  return srv->core->ServeListener(std::move(l));
}

void Launcher::Fail(std::exception_ptr e) {
  log_->Error("velmora desktop: fatal error", {{"error", e}});
  {
    // Stored before Quit(), because RunLocal reads fatal_ once the UI has returned.
    std::lock_guard lock(mu_);
    fatal_ = e;
  }
  ui_->Notify("Velmora", desktop::T("notify.fatal"));
  ui_->Quit();
}

// Uses a context of its own, since the one given to Run may already be cancelled. Its 120 seconds
// are shared by the local network stop and the backup; Stop() takes no context and waits as long
// as the core needs. The server goes first, so the exit backup is made with the core's database
// closed.
void Launcher::Shutdown() {
  auto [ctx, release] = WithTimeout(Context::Background(), 120s);
  try {
    rt_->StopLAN(ctx);
  } catch (const std::exception&) {
    // shutting down: the server stops below either way
  }
  if (auto srv = Current()) {
    if (auto err = srv->Stop()) log_->Warn("desktop server stop", {{"error", err}});
  }
  if (rt_->Settings(ctx).BackupOnExit) {
    try {
      rt_->BackupNow(ctx, "exit");
    } catch (const std::exception&) {
      log_->Error("desktop exit backup failed", {{"error", std::current_exception()}});
    }
  }
  release();
  desktop::RemoveInstanceInfo(data_dir_);
  log_->Info("velmora desktop stopped");
}

void Launcher::NotifyPage(const std::string& message, const std::string& page) {
  if (!page.empty()) return ui_->NotifyPage("Velmora", message, cfg_.EffectiveBaseURL() + page);
  ui_->Notify("Velmora", message);
}

// Returns true once per new version, comparing with the later of the remembered and the stored
// one. With 1.4.0 in memory and 1.5.0 on disk, 1.5.0 is refused and 1.6.0 accepted. The lock spans
// reading and writing, so two calls with the same version cannot both succeed.
bool Launcher::MarkUpdateNotified(const std::string& version) {
  std::lock_guard lock(notify_mu_);
  const auto stored = LoadNotifyState(data_dir_);
  auto reference = notified_version_;
  if (reference.empty() || (!stored.empty() && releasefeed::CompareVersions(stored, reference) > 0)) reference = stored;
  if (!reference.empty() && releasefeed::CompareVersions(version, reference) <= 0) return false;
  // Set before the file is written, so a failed save does not repeat the notice during this run.
  notified_version_ = version;
  try {
    SaveNotifyState(data_dir_, version);
  } catch (const std::exception&) {
    log_->Warn("desktop: update notification state not saved", {{"error", std::current_exception()}});
  }
  return true;
}

void Launcher::NotifyUpdate(const std::string& version) {
  if (MarkUpdateNotified(version) && ui_) {
    NotifyPage(desktop::T("notify.update", {version}), "/admin/informazioni");
  }
}

// Changes a copy of the settings and hands it to the runtime. On failure the menu is rebuilt from
// the stored settings, so that its check mark shows the value still in force.
void Launcher::Toggle(const std::function<void(control::Settings&)>& change) {
  auto s = rt_->Settings(Context::Background());
  change(s);
  try {
    rt_->UpdateSettings(Context::Background(), s);
  } catch (const std::exception& e) {
    log_->Warn("desktop setting not changed", {{"error", std::current_exception()}});
    ui_->Notify("Velmora", desktop::T("notify.setting_fail", {e.what()}));
    RefreshMenu();
  }
}

// Catches the failure here because the menu runs it on its own thread, where an escaping exception
// would end the process.
void Launcher::BackupNowFromMenu() {
  try {
    auto b = rt_->BackupNow(Context::Background(), "manual");
    NotifyPage(desktop::T("notify.backup_ok", {b.Name}), "/admin/desktop");
  } catch (const std::exception&) {
    log_->Error("desktop manual backup failed", {{"error", std::current_exception()}});
    NotifyPage(desktop::T("notify.backup_fail"), "/admin/desktop");
  }
}

std::vector<desktop::MenuItem> Launcher::Menu() {
  using desktop::T;
  const auto base = cfg_.EffectiveBaseURL();
  // An empty url means the panel address as it is at the click, not when the menu was built: the
  // first-run page before setup is completed, the normal panel afterwards.
  auto open = [this](std::string url) {
    return [this, url] {
      try {
        ui_->OpenURL(url.empty() ? PanelURL() : url);
      } catch (const std::exception&) {
        // no browser to open it in: the menu click does nothing
      }
    };
  };
  std::vector<desktop::MenuItem> m;
  m.push_back({"open", T("menu.open"), false, false, false, open("")});
  // Works on its own thread so that the menu callback returns at once instead of holding up the UI
  // for the length of a backup.
  m.push_back({"backup", T("menu.backup"), false, false, false, [this] { std::thread([this] { BackupNowFromMenu(); }).detach(); }});
  m.push_back({"data_dir", T("menu.data_dir"), false, false, false, [this] {
                 try {
                   ui_->OpenFolder(data_dir_);
                 } catch (const std::exception&) {
                   // no file manager: the menu click does nothing
                 }
               }});
  if (rt_->HasAutostart()) {
    // The check mark is a snapshot taken while building, which is why a settings change calls
    // RefreshMenu. The click flips the value stored at that moment, not this one.
    const bool on = rt_->Settings(Context::Background()).Autostart;
    m.push_back({"autostart", T("menu.autostart"), on, true, false, [this] {
                   std::thread([this] { Toggle([](control::Settings& s) { s.Autostart = !s.Autostart; }); }).detach();
                 }});
  }
  m.push_back({"restore", T("menu.restore"), false, false, false, open(base + "/admin/desktop")});
  m.push_back({"about", T("menu.about"), false, false, false, open(base + "/admin/informazioni")});
  m.push_back({"quit", T("menu.quit"), false, false, false, [this] { ui_->Quit(); }});
  return m;
}

void Launcher::RefreshMenu() {
  if (ui_) ui_->SetMenu(Menu());
}

}  // namespace velmora::desktopapp
