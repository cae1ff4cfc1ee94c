#pragma once
// The launcher of the local edition: data folder, log, single instance, secret key, loopback
// core, first run, backups and restores, and the orderly shutdown.
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "clock/clock.h"
#include "config/config.h"
#include "core/context.h"
#include "core/log.h"
#include "desktop/autostart.h"
#include "desktop/files.h"
#include "desktop/lan.h"
#include "desktop/runtime.h"
#include "desktop/secret.h"
#include "desktop/ui.h"

namespace velmora::app {
class App;
struct Options;
}

namespace velmora::desktopapp {

namespace control = desktop::control;

// One run of the application core, as the launcher sees it.
class Core {
 public:
  virtual ~Core() = default;
  virtual void Run(const Context& ctx) = 0;
  virtual bool WaitReady(const Context& ctx) = 0;
  virtual bool HasUsers(const Context& ctx) = 0;
  // Serves the core once more on the local-network listener while it runs; a core that cannot
  // closes the socket and stops nothing.
  virtual desktop::StopFunc ServeListener(desktop::LANListener l);
};
using CoreFactory = std::function<std::unique_ptr<Core>(const config::Config&, const app::Options&)>;

// Remote mode, as the launcher sees it: the folder says whether it applies, and then it runs
// in place of the local edition.
class RemoteMode {
 public:
  virtual ~RemoteMode() = default;
  virtual bool Configured(const std::string& dataDir) = 0;
  virtual void Run(const Context& ctx, desktop::UI& ui, const std::string& dataDir, std::shared_ptr<Logger> log) = 0;
};

struct LauncherOptions {
  std::string Version = "dev";
  std::string DataDir;             // the option as given; empty: the per-user folder
  std::FILE* Console = nullptr;    // second destination of the log
  std::shared_ptr<clock::Clock> Clock;
  desktop::SecretStores SecretStores;  // empty: secret.key of the data folder
  std::shared_ptr<desktop::Autostart> Autostart;  // none: the XDG entry for this executable
  std::string UpdateURL;           // empty: VELMORA_UPDATE_URL through UpdateURL
  bool UpdateCheckEnvOff = false;  // also set from VELMORA_UPDATE_CHECK
  std::function<bool(const Context&)> ScheduleTick;
  CoreFactory NewCore;             // none: the real application
  desktop::EnvLookup Env;          // none: the process environment
  // Local-network mode; none: not offered.
  std::function<std::shared_ptr<desktop::LANMode>(desktop::LANDeps)> NewLAN;
  // Remote mode; none: always local.
  std::shared_ptr<RemoteMode> Remote;
};

// The per-user data folder for goos: $XDG_DATA_HOME/velmora when absolute, else
// ~/.local/share/velmora; ErrCannotResolveDataDir without either.
std::string DataDir(std::string_view goos, const desktop::EnvLookup& env, const std::string& home);
// The option made absolute, or the per-user folder.
std::string ResolveDataDir(const std::string& option, const desktop::EnvLookup& env);
std::string HomeDir(const desktop::EnvLookup& env);
// The trimmed text when it is an http(s) address with a host, else the built-in feed (empty here).
std::string UpdateURL(std::string_view text);
bool UpdateCheckOff(std::string_view text);
// The core's configuration from nine private keys; nothing of the process environment.
config::Config DesktopConfig(const std::string& dataDir, int port, const std::string& key, const std::string& updateURL);

class Launcher {
 public:
  explicit Launcher(LauncherOptions o);
  ~Launcher();
  // The whole life of the program; throws what ends it.
  void Run(const Context& ctx, desktop::UI& ui);

 private:
  struct Server;

  void ActivateRunning(const Context& ctx);
  void RunLocal(const Context& ctx);
  void Start(const Context& ctx);
  void Supervise(const Context& ctx);
  void Restore(const Context& ctx, const std::string& name);
  void Fail(std::exception_ptr e);
  void Shutdown();
  void WriteInstance();
  void SetupCompleted();
  std::string PanelURL();
  std::shared_ptr<Server> Current();
  std::vector<desktop::MenuItem> Menu();
  void RefreshMenu();
  void NotifyPage(const std::string& message, const std::string& page);
  void NotifyUpdate(const std::string& version);
  bool MarkUpdateNotified(const std::string& version);
  void Toggle(const std::function<void(control::Settings&)>& change);
  void BackupNowFromMenu();
  desktop::StopFunc ServeOnCurrent(desktop::LANListener l);
  std::optional<std::string> CertRenewalSoon();
  void WarnCertRenewal();

  LauncherOptions o_;
  std::shared_ptr<Logger> log_;
  std::string data_dir_;
  desktop::UI* ui_ = nullptr;
  std::shared_ptr<desktop::DesktopRuntime> rt_;
  config::Config cfg_;
  std::mutex mu_;
  std::shared_ptr<Server> srv_;
  std::string setup_url_;
  std::exception_ptr fatal_;
  std::unique_ptr<desktop::ActivationServer> activate_;
  std::mutex notify_mu_;
  std::string notified_version_;
};

}  // namespace velmora::desktopapp
