#pragma once
// The desktop settings, kept in desktop.json of the data folder and read again at every use.
#include <exception>
#include <string>

#include "desktop/control/control.h"

namespace velmora::desktop {

inline constexpr int kSettingsVersion = 2;

// The defaults for dataDir: backups in <dataDir>/backups, 14 kept, daily and exit backups and
// the update check on, everything else off, local-network port 8443.
control::Settings DefaultSettings(const std::string& dataDir);

// Always usable settings: on a failure the defaults come back and *err holds
// "desktop: read settings: ..." or "desktop: settings file is corrupted: ...". A missing file
// is no failure. The rules are not applied to what the file says.
control::Settings LoadSettings(const std::string& dataDir, std::exception_ptr* err = nullptr);

// The rules alone; each refusal wraps ErrInvalidSettings.
void ValidateSettings(const control::Settings& s);

// Validates and replaces desktop.json (owner-only, atomic).
void SaveSettings(const std::string& dataDir, const control::Settings& s);

}  // namespace velmora::desktop
