#pragma once
// Start at login: an XDG autostart entry on Linux, a Run value on Windows (over a RunKey).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace velmora::desktop {

inline const errors::Sentinel ErrCannotResolveDataDir("desktop: cannot resolve the data directory");

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual bool Enabled() = 0;
  virtual void SetEnabled(bool on) = 0;
};

// The registry key holding the Run values.
class RunKey {
 public:
  virtual ~RunKey() = default;
  virtual void Delete(const std::string& name) = 0;  // a missing value is no error
  virtual std::optional<std::string> Get(const std::string& name) = 0;
  virtual void Set(const std::string& name, const std::string& text) = 0;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// No arguments for an empty option, else "-data-dir" and the folder made absolute.
std::vector<std::string> AutostartArgs(const std::string& dataDirOption);

// "linux" and every other name but "windows": the XDG entry; "windows": the Run value "Velmora"
// of key (which must be given, this build has no registry of its own).
std::unique_ptr<Autostart> NewAutostart(std::string_view goos, const std::string& home, const std::string& exe,
                                        const std::vector<std::string>& args, const EnvLookup& env,
                                        std::shared_ptr<RunKey> key = nullptr);

std::string WindowsRunValue(const std::string& exe, const std::vector<std::string>& args);
std::string XDGAutostartEntry(const std::string& exe, const std::vector<std::string>& args);
std::string DesktopExecQuote(std::string_view arg);

}  // namespace velmora::desktop
