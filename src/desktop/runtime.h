#pragma once
// The desktop runtime: the live state of the desktop program beside its server (settings,
// backups and the restore queue, the first-run token), answering the desktop control.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "clock/clock.h"
#include "core/log.h"
#include "desktop/autostart.h"
#include "desktop/backups.h"
#include "desktop/control/control.h"
#include "desktop/control/setup_token.h"
#include "desktop/lan.h"

namespace velmora::desktop {

struct RuntimeDeps {
  std::string DataDir;
  std::shared_ptr<BackupStore> Backuper;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<Logger> Log;
  std::shared_ptr<desktop::Autostart> Autostart;  // none: start at login is not offered
  std::shared_ptr<LANMode> LAN;                   // none: local-network mode is not offered
  std::function<void(const control::Settings&)> OnSettingsChanged;
  std::function<void()> OnSetupCompleted;
};

// 32 random bytes, base64url without padding.
std::string NewSetupToken();

class DesktopRuntime : public control::Control, public Scheduler::Target {
 public:
  explicit DesktopRuntime(RuntimeDeps d);

  control::Backup BackupNow(const Context& ctx, std::string_view reason) override;
  control::BackupList Backups(const Context& ctx) override;
  void ConsumeSetupToken(std::string_view token, const std::function<void()>& create) override;
  meta::Runtime Runtime() override;
  control::Backup ScheduleRestore(const Context& ctx, std::string_view name) override;
  control::Settings Settings(const Context& ctx) override;
  control::Settings UpdateSettings(const Context& ctx, const control::Settings& s) override;

  std::vector<control::Backup> ListBackups(const Context& ctx, const std::string& dir) override;

  // Carries out a queued restore once the server has stopped.
  void RestoreNamed(const Context& ctx, const std::string& name);
  // The pending restore, taken off the queue (which then takes the next request).
  std::optional<std::string> TakeRestart();
  // Set at every server start: a token while the database has no user, empty otherwise.
  void SetSetupToken(std::string token);
  bool HasAutostart() const { return deps_.Autostart != nullptr; }
  // Local-network mode on (again, on another port) or off, the published state in step.
  void StartLAN(const Context& ctx, int port);
  void StopLAN(const Context& ctx);
  bool LANAvailable() const { return deps_.LAN != nullptr; }

 private:
  control::Backup Find(const Context& ctx, std::string_view name);

  RuntimeDeps deps_;
  std::mutex mu_;  // restart_
  std::optional<std::string> restart_;
  std::mutex settings_mu_;
  std::mutex backup_mu_;  // only ever tried
  control::SetupToken setup_;
  void SetLAN(std::string url, std::string fingerprint, Instant renews);
  std::mutex lan_mu_;  // what follows
  std::string lan_url_;
  std::string lan_fp_;
  Instant lan_renews_{};
};

}  // namespace velmora::desktop
