#pragma once
// The desktop control: what the desktop program offers the panel running in its window (the
// first run, its settings, the database backups). The desktop runtime answers it; a server has
// none.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/time.h"
#include "domain/meta/meta.h"

namespace velmora::desktop::control {

struct Settings {
  std::string BackupDir;
  int BackupRetention = 0;
  bool BackupDaily = false;
  bool BackupOnExit = false;
  bool UpdateCheck = false;
  bool Autostart = false;
  bool LANEnabled = false;
  int LANPort = 0;  // 0 is stored as the default port
  bool KeepRunningInTray = false;
  bool operator==(const Settings&) const = default;
};

inline constexpr int kDefaultLANPort = 8443;

struct Backup {
  std::string Name;  // a file name inside the backup folder, never a path
  std::int64_t SizeBytes = 0;
  Instant CreatedAt{};
  std::string Reason;  // "manual", "daily", "exit" or "pre_restore"
  bool operator==(const Backup&) const = default;
};

struct BackupList {
  std::string Dir;
  std::vector<Backup> Items;
};

// Every operation throws on failure, with the errors of desktop/errors.h where they apply.
class Control {
 public:
  virtual ~Control() = default;

  // Takes a backup at once; ErrBackupInProgress while another backup or a restore runs.
  virtual Backup BackupNow(const Context& ctx, std::string_view reason) = 0;
  virtual BackupList Backups(const Context& ctx) = 0;
  // Runs create under the token's lock when token matches the one-time setup token (compared
  // in constant time); ErrSetupTokenInvalid when there is none, it was used or it differs. An
  // error of create is passed on and leaves the token usable; success uses it up.
  virtual void ConsumeSetupToken(std::string_view token, const std::function<void()>& create) = 0;
  virtual meta::Runtime Runtime() = 0;
  // Hands the restore of a listed backup to the desktop supervisor, which runs it after the
  // call returns; ErrBackupNotFound, ErrBackupInProgress, or ErrInvalidSettings for a damaged file.
  virtual Backup ScheduleRestore(const Context& ctx, std::string_view name) = 0;
  // Defaults filled in.
  virtual control::Settings Settings(const Context& ctx) = 0;
  // Validates (ErrInvalidSettings with the reason), applies and saves; returns what was stored.
  virtual control::Settings UpdateSettings(const Context& ctx, const control::Settings& s) = 0;
};

}  // namespace velmora::desktop::control
