#pragma once
// Database backups of the desktop edition: names, listing, retention, restore, and the daily
// scheduler. The database file operations themselves come through DatabaseFiles.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "desktop/control/control.h"
#include "errors/errors.h"

namespace velmora::desktop {

// "velmora-20250716T083000Z-daily.db": the instant in UTC, the reason.
std::string BackupFileName(Instant at, std::string_view reason);
// The instant and reason of a backup's file name ("-2" .. "-999" suffixes accepted), or nullopt.
std::optional<std::pair<Instant, std::string>> ParseBackupFileName(std::string_view name);

// Matched by every refusal of a file that is not a sound database of this program.
inline const errors::Sentinel ErrNotBackup("desktop: not a backup of this program");

// The copy, check and replacement of the SQLite database file.
class DatabaseFiles {
 public:
  virtual ~DatabaseFiles() = default;
  // A consistent copy into target, which must not exist; 0600.
  virtual void Copy(const Context& ctx, const std::string& dbPath, const std::string& target) = 0;
  // Refusals wrap the store's ErrNotBackup.
  virtual void Validate(const Context& ctx, const std::string& path) = 0;
  virtual void Restore(const Context& ctx, const std::string& source, const std::string& dbPath) = 0;
};

class BackupStore {
 public:
  virtual ~BackupStore() = default;
  virtual control::Backup Backup(const Context& ctx, const std::string& dir, std::string_view reason) = 0;
  virtual std::vector<control::Backup> List(const Context& ctx, const std::string& dir) = 0;
  virtual void Prune(const Context& ctx, const std::string& dir, int keep) = 0;
  virtual void Restore(const Context& ctx, const std::string& path, const std::string& dir) = 0;
  virtual void Validate(const Context& ctx, const std::string& path) = 0;
};

class Backuper : public BackupStore {
 public:
  Backuper(std::string dbPath, std::shared_ptr<DatabaseFiles> files, std::shared_ptr<clock::Clock> clock,
           std::shared_ptr<Logger> log);
  // Refuses a folder that is a link or that others may write ("desktop: backup dir: ...").
  control::Backup Backup(const Context& ctx, const std::string& dir, std::string_view reason) override;
  // Regular files only, looked at without following links; newest first.
  std::vector<control::Backup> List(const Context& ctx, const std::string& dir) override;
  // Keeps the newest keep daily and exit backups (at least one); manual and pre_restore stay.
  void Prune(const Context& ctx, const std::string& dir, int keep) override;
  // Keeps a pre_restore copy of the current database first; a link is never restored.
  void Restore(const Context& ctx, const std::string& path, const std::string& dir) override;
  void Validate(const Context& ctx, const std::string& path) override;

 private:
  std::string db_path_;
  std::shared_ptr<DatabaseFiles> files_;
  std::shared_ptr<clock::Clock> clock_;
  std::shared_ptr<Logger> log_;
};

// Refuses a folder others may write into or one that is a link: "<dir> is writable by others".
void CheckPrivateFolder(const std::string& dir);

// Whether the daily backup is due; a zero instant means "none".
bool DailyDue(Instant now, Instant startedAt, Instant lastDaily, Instant lastFailure, bool enabled);



// One daily backup, checked once a minute (or at each tick of Tick).
class Scheduler {
 public:
  // What the scheduler needs of the runtime; the runtime answers it.
  class Target {
   public:
    virtual ~Target() = default;
    virtual control::Settings Settings(const Context& ctx) = 0;
    virtual std::vector<control::Backup> ListBackups(const Context& ctx, const std::string& dir) = 0;
    virtual control::Backup BackupNow(const Context& ctx, std::string_view reason) = 0;
  };

  Scheduler(Target& target, std::shared_ptr<clock::Clock> clock, std::shared_ptr<Logger> log,
            std::function<void(std::exception_ptr)> onFailure)
      : target_(target), clock_(std::move(clock)), log_(std::move(log)), on_failure_(std::move(onFailure)) {}

  // Steps at every tick until ctx ends; tick waits for the next tick (false: stop). Empty: 60 s.
  void Run(const Context& ctx, std::function<bool(const Context&)> tick = {});
  // One check; true when it took a daily backup.
  bool Step(const Context& ctx);

 private:
  Target& target_;
  std::shared_ptr<clock::Clock> clock_;
  std::shared_ptr<Logger> log_;
  std::function<void(std::exception_ptr)> on_failure_;
  Instant started_at_{};
  Instant last_daily_{};
  Instant last_failure_{};
  bool scanned_ = false;
};

}  // namespace velmora::desktop
