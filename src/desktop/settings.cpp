/*
 * Turns desktop.json into a settings value and back. LoadSettings starts from DefaultSettings and
 * lays the keys found in the file over it, so a failed read still leaves something usable.
 * SaveSettings runs ValidateSettings before it writes, while loading applies no such check. The
 * two must agree on key names and on settings_version, which decides whether a stored update_check
 * is believed.
 */
#include "desktop/settings.h"

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/private_file.h"
#include "desktop/errors.h"

namespace velmora::desktop {

namespace fs = std::filesystem;

control::Settings DefaultSettings(const std::string& dataDir) {
  control::Settings s;
  // A relative dataDir gives a relative BackupDir, which ValidateSettings refuses.
  s.BackupDir = (fs::path(dataDir) / "backups").string();
  s.BackupRetention = 14;
  s.BackupDaily = true;
  s.BackupOnExit = true;
  s.UpdateCheck = true;
  s.Autostart = false;
  s.LANEnabled = false;
  s.LANPort = control::kDefaultLANPort;
  s.KeepRunningInTray = false;
  return s;
}

control::Settings LoadSettings(const std::string& dataDir, std::exception_ptr* err) {
  const auto defaults = DefaultSettings(dataDir);
  const auto path = fs::path(dataDir) / "desktop.json";
  std::error_code ec;
  // Only a clear "not there" returns silently; if the check itself fails, the file is still
  // opened, and a failure there is reported.
  if (!fs::exists(path, ec) && !ec) return defaults;
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  if (!in || in.bad()) {
    if (err) {
      *err = std::make_exception_ptr(
          errors::Error(fmt::format("desktop: read settings: open {}: {}", path.string(), std::strerror(errno))));
    }
    return defaults;
  }
  // Values go into a copy: if a later key throws, the untouched defaults are returned, not a mix.
  auto s = defaults;
  std::int64_t version = 0;
  try {
    auto j = nlohmann::json::parse(ss.str());
    if (!j.is_object()) throw errors::Error("not a JSON object");
    auto get = [&](const char* key, auto& out) {
      // An absent key keeps its default, but a null, or a text where a number belongs, throws and
      // counts as corruption.
      if (j.contains(key)) j.at(key).get_to(out);
    };
    get("backup_dir", s.BackupDir);
    get("backup_retention", s.BackupRetention);
    get("backup_daily", s.BackupDaily);
    get("backup_on_exit", s.BackupOnExit);
    get("update_check", s.UpdateCheck);
    get("autostart", s.Autostart);
    get("lan_enabled", s.LANEnabled);
    get("lan_port", s.LANPort);
    get("keep_running_in_tray", s.KeepRunningInTray);
    get("settings_version", version);
  } catch (const std::exception& e) {
    if (err) *err = std::make_exception_ptr(errors::Error(std::string("desktop: settings file is corrupted: ") + e.what()));
    return defaults;
  }
  // The older layout had no working switch for the update check.
  if (version < kSettingsVersion) s.UpdateCheck = true;
  if (s.LANPort == 0) s.LANPort = control::kDefaultLANPort;
  return s;
}

void ValidateSettings(const control::Settings& s) {
  if (s.BackupDir.empty() || !fs::path(s.BackupDir).is_absolute()) {
    throw errors::WithDetail(ErrInvalidSettings, "backup_dir must be an absolute path");
  }
  if (s.BackupRetention < 1 || s.BackupRetention > 365) {
    throw errors::WithDetail(ErrInvalidSettings, "backup_retention must be between 1 and 365");
  }
  // 0 passes and stands for the default port: LoadSettings turns it into kDefaultLANPort.
  if (s.LANPort != 0 && (s.LANPort < 1024 || s.LANPort > 65535)) {
    throw errors::WithDetail(ErrInvalidSettings, "lan_port must be between 1024 and 65535");
  }
}

void SaveSettings(const std::string& dataDir, const control::Settings& s) {
  ValidateSettings(s);
  // ordered_json writes keys in the order they are set here, so settings_version stays last.
  nlohmann::ordered_json j;
  j["backup_dir"] = s.BackupDir;
  j["backup_retention"] = s.BackupRetention;
  j["backup_daily"] = s.BackupDaily;
  j["backup_on_exit"] = s.BackupOnExit;
  j["update_check"] = s.UpdateCheck;
  j["autostart"] = s.Autostart;
  j["lan_enabled"] = s.LANEnabled;
  j["lan_port"] = s.LANPort;
  j["keep_running_in_tray"] = s.KeepRunningInTray;
  j["settings_version"] = kSettingsVersion;
  WritePrivateFile((fs::path(dataDir) / "desktop.json").string(), j.dump(2));
}

}  // namespace velmora::desktop
