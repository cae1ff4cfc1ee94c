/*
 * Answers the desktop control's requests for settings, backups, restores, first-run setup and
 * local-network mode. Settings are read from the data folder at each call, and the backup methods
 * take their folder from them. A restore takes two steps: ScheduleRestore checks a name and queues
 * it, then TakeRestart hands it out for RestoreNamed to carry out. Separate mutexes cover settings
 * updates, backup work, the queued name and the published network state.
 */
#include "desktop/runtime.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/uuid.h"
#include "crypto/base64.h"
#include "desktop/errors.h"
#include "desktop/files.h"
#include "desktop/settings.h"
#include "errors/prefixed.h"


namespace velmora::desktop {

namespace fs = std::filesystem;

// 32 bytes are 256 bits, which at 6 bits a character make 43 characters.
std::string NewSetupToken() {
  std::string raw(32, '\0');
  errors::Prefixed("desktop: setup token", [&] { RandomBytes(raw.data(), raw.size()); });
  return crypto::EncodeBase64(raw, crypto::Alphabet::URL, crypto::Padding::Without);
}

DesktopRuntime::DesktopRuntime(RuntimeDeps d) : deps_(std::move(d)) {
  if (!deps_.Clock) deps_.Clock = std::make_shared<clock::SystemClock>();
  if (!deps_.Log) deps_.Log = DiscardLogger();
}

control::Settings DesktopRuntime::Settings(const Context&) {
  std::exception_ptr err;
  auto s = LoadSettings(deps_.DataDir, &err);
  if (err) deps_.Log->Warn("desktop settings unreadable, using defaults", {{"error", err}});
  if (deps_.Autostart) {
    try {
      s.Autostart = deps_.Autostart->Enabled();
    } catch (const std::exception&) {
      // the system cannot say: the stored choice stands
    }
  }
  return s;
}

namespace {
// Creates the folder owner-only when missing and proves it takes a file.
void ProveWritable(const std::string& dir) {
  // The permissions are checked before the probe file is made. mkstemp then writes the real name
  // over the X's in probe, which is why the same string serves for unlink.
  MakePrivateDir(dir);
  CheckPrivateFolder(dir);
  std::string probe = (fs::path(dir) / ".velmora-write-test-XXXXXX").string();
  int fd = ::mkstemp(probe.data());
  if (fd < 0) throw errors::Error(std::strerror(errno));
  ::close(fd);
  ::unlink(probe.c_str());
}
}  // namespace

control::Settings DesktopRuntime::UpdateSettings(const Context& ctx, const control::Settings& given) {
  // Held for the whole update, so two updates cannot mix between reading the current settings and
  // saving the new ones.
  std::lock_guard lock(settings_mu_);
  auto s = given;
  if (s.LANPort == 0) s.LANPort = control::kDefaultLANPort;
  // An empty folder becomes ".", which validation refuses as not absolute. "/a/b//x/../kept/"
  // becomes "/a/b/kept/", and the next line drops the last slash but leaves a lone "/" as it is.
  s.BackupDir = s.BackupDir.empty() ? "." : fs::path(s.BackupDir).lexically_normal().string();
  if (s.BackupDir.size() > 1 && s.BackupDir.back() == '/') s.BackupDir.pop_back();
  // Must come before ProveWritable, which would otherwise create a folder for a path that is then
  // refused.
  ValidateSettings(s);
  try {
    ProveWritable(s.BackupDir);
  } catch (const std::exception& e) {
    // Others able to write the folder could swap a backup before it is restored.
    const std::string why = std::string_view(e.what()).ends_with("writable by others") ? "backup_dir is writable by others"
                                                                                        : "backup_dir is not writable";
    // The choice depends on how the caught message ends, so rewording that message where it is
    // thrown would change the answer given here.
    throw errors::WithDetail(ErrInvalidSettings, why);
  }
  if (s.LANEnabled && !deps_.LAN) {
    throw errors::WithDetail(ErrInvalidSettings, "lan_enabled: the LAN mode is not available in this build");
  }
  // Settings reports the live start-at-login state, so the system is touched only when that state
  // really differs from the request.
  const auto current = Settings(ctx);
  if (deps_.Autostart && s.Autostart != current.Autostart) {
    errors::Prefixed("desktop: autostart", [&] { deps_.Autostart->SetEnabled(s.Autostart); });
  }
  if (deps_.LAN) {
    bool on;
    {
      // Released before StartLAN or StopLAN, which lock the same non-recursive mutex through
      // SetLAN.
      std::lock_guard lock(lan_mu_);
      on = !lan_url_.empty();
    }
    // A changed port starts the mode again even when it is on: running at 8443, a request for 9000
    // calls StartLAN, while a request for 8443 does nothing.
    if (s.LANEnabled && (!on || s.LANPort != current.LANPort)) {
      try {
        StartLAN(ctx, s.LANPort);
      } catch (const std::exception& e) {
        // A port another program holds is the user's choice to mend, not a fault of ours.
        if (errors::Is(e, ErrPortInUse)) {
          throw errors::WithDetail(ErrInvalidSettings, "lan_port " + std::to_string(s.LANPort) + " is already in use");
        }
        throw;
      }
    } else if (!s.LANEnabled && on) {
      StopLAN(ctx);
    }
  }
  // Saved after autostart and the network mode have accepted the change, so a refusal from either
  // leaves the file as it was.
  SaveSettings(deps_.DataDir, s);
  deps_.Log->Info("desktop settings updated", {{"backup_daily", s.BackupDaily},
                                            {"backup_on_exit", s.BackupOnExit},
                                            {"backup_retention", s.BackupRetention},
                                            {"update_check", s.UpdateCheck},
                                            {"autostart", s.Autostart},
                                            {"lan_enabled", s.LANEnabled}});
  // Runs with settings_mu_ still held, so the callback must not call UpdateSettings.
  if (deps_.OnSettingsChanged) deps_.OnSettingsChanged(s);
  return s;
}

control::BackupList DesktopRuntime::Backups(const Context& ctx) {
  auto s = Settings(ctx);
  return {s.BackupDir, deps_.Backuper->List(ctx, s.BackupDir)};
}

std::vector<control::Backup> DesktopRuntime::ListBackups(const Context& ctx, const std::string& dir) {
  return deps_.Backuper->List(ctx, dir);
}

control::Backup DesktopRuntime::BackupNow(const Context& ctx, std::string_view reason) {
  std::unique_lock lock(backup_mu_, std::try_to_lock);
  if (!lock.owns_lock()) throw ErrBackupInProgress;
  auto s = Settings(ctx);
  auto b = deps_.Backuper->Backup(ctx, s.BackupDir, reason);
  try {
    // The new backup already exists at this point, so a failed prune is logged and the backup is
    // still returned.
    deps_.Backuper->Prune(ctx, s.BackupDir, s.BackupRetention);
  } catch (const std::exception&) {
    deps_.Log->Warn("desktop backup prune failed", {{"error", std::current_exception()}});
  }
  return b;
}

namespace {
// A letter or digit first rules out "..", hidden files and a leading dash; with no slash allowed,
// the name cannot leave the backup folder.
bool SafeName(std::string_view n) {
  if (n.empty() || n.size() > 128 || !std::isalnum(static_cast<unsigned char>(n[0]))) return false;
  for (char c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}
}  // namespace

control::Backup DesktopRuntime::Find(const Context& ctx, std::string_view name) {
  if (!SafeName(name)) throw ErrBackupNotFound;
  // A well-formed name must also be in the listing, and callers go on with the listed entry
  // instead of the text they were given.
  for (auto& b : Backups(ctx).Items) {
    if (b.Name == name) return b;
  }
  throw ErrBackupNotFound;
}

control::Backup DesktopRuntime::ScheduleRestore(const Context& ctx, std::string_view name) {
  auto b = Find(ctx, name);
  auto s = Settings(ctx);
  try {
    // Checked before queueing, so a damaged file is reported to whoever asked for the restore.
    deps_.Backuper->Validate(ctx, (fs::path(s.BackupDir) / b.Name).string());
  } catch (const std::exception& e) {
    if (errors::Is(e, ErrNotBackup)) {
      throw errors::WithDetail(ErrInvalidSettings, "the backup file is damaged or is not an Velmora backup");
    }
    throw;
  }
  {
    std::lock_guard lock(mu_);
    // The queue holds one name; another request is refused until TakeRestart empties it.
    if (restart_) throw ErrBackupInProgress;
    restart_ = b.Name;
  }
  deps_.Log->Info("desktop restore scheduled", {{"name", b.Name}});
  return b;
}

std::optional<std::string> DesktopRuntime::TakeRestart() {
  std::lock_guard lock(mu_);
  auto r = std::move(restart_);
  // A moved-from optional still counts as holding a value, so without the reset the queue would
  // stay occupied.
  restart_.reset();
  return r;
}

void DesktopRuntime::RestoreNamed(const Context& ctx, const std::string& name) {
  std::unique_lock lock(backup_mu_, std::try_to_lock);
  if (!lock.owns_lock()) throw ErrBackupInProgress;
  // Looked up again because the backup may have been pruned since it was queued. The lock shared
  // with BackupNow keeps a backup from running during the restore.
  auto b = Find(ctx, name);
  auto s = Settings(ctx);
  deps_.Backuper->Restore(ctx, (fs::path(s.BackupDir) / b.Name).string(), s.BackupDir);
}

void DesktopRuntime::SetSetupToken(std::string token) { setup_.Set(std::move(token)); }

void DesktopRuntime::ConsumeSetupToken(std::string_view token, const std::function<void()>& create) {
  setup_.Consume(token, create);
  // Reached only when Consume returns, so a wrong token or a failed creation reports no completed
  // setup.
  if (deps_.OnSetupCompleted) deps_.OnSetupCompleted();
}

meta::Runtime DesktopRuntime::Runtime() {
  auto d = std::make_shared<meta::Desktop>();
  {
    // One lock around all the reads keeps the address, fingerprint and renewal time from different
    // moments out of the same answer.
    std::lock_guard lock(lan_mu_);
    d->Mode = std::string(lan_url_.empty() ? meta::kDesktopModeLocal : meta::kDesktopModeLAN);
    d->LANURL = lan_url_;
    d->LANFingerprint = lan_fp_;
    d->LANCertRenewsAt = lan_renews_;
  }
  return {.Edition = std::string(meta::kEditionDesktop), .Desktop = d};
}

void DesktopRuntime::SetLAN(std::string url, std::string fingerprint, Instant renews) {
  std::lock_guard lock(lan_mu_);
  // An empty address means the mode is off, so the certificate details are cleared with it.
  if (url.empty()) {
    fingerprint.clear();
    renews = {};
  }
  lan_url_ = std::move(url);
  lan_fp_ = std::move(fingerprint);
  lan_renews_ = renews;
}

void DesktopRuntime::StartLAN(const Context& ctx, int port) {
  if (!deps_.LAN) return;
  LANMode::Address a;
  errors::Prefixed("desktop: LAN mode", [&] { a = deps_.LAN->Enable(ctx, port); });
  // Published only once Enable has succeeded; if it throws, the earlier state stays.
  SetLAN(a.URL, a.Fingerprint, deps_.LAN->CertRenewsAt());
}

void DesktopRuntime::StopLAN(const Context& ctx) {
  if (!deps_.LAN) return;
  std::exception_ptr err;
  try {
    deps_.LAN->Disable(ctx);
  } catch (...) {
    // The error is held back so that the published state is cleared even when Disable fails, and
    // is thrown again afterwards.
    err = std::current_exception();
  }
  SetLAN("", "", {});
  if (err) std::rethrow_exception(err);
}

}  // namespace velmora::desktop
