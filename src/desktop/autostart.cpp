/*
 * Turns start at login on and off, either through a named value in a RunKey or through a .desktop
 * file in the user's configuration folder. NewAutostart picks the implementation and builds the
 * full command text once, so SetEnabled just stores or removes that fixed text and Enabled looks
 * for its presence. Neither class compares what is stored with what it would write.
 */
#include "desktop/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/private_file.h"
#include "errors/prefixed.h"

namespace velmora::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRunValueName = "Velmora";

class RegistryAutostart : public Autostart {
 public:
  RegistryAutostart(std::shared_ptr<RunKey> key, std::string value) : key_(std::move(key)), value_(std::move(value)) {}
  bool Enabled() override {
    auto v = key_->Get(std::string(kRunValueName));
    // A value that exists but is empty counts as off, the same as a missing one.
    return v && !v->empty();
  }
  void SetEnabled(bool on) override {
    if (!on) return key_->Delete(std::string(kRunValueName));
    errors::Prefixed("desktop: autostart registry", [&] { key_->Set(std::string(kRunValueName), value_); });
  }

 private:
  std::shared_ptr<RunKey> key_;
  std::string value_;
};

class FileAutostart : public Autostart {
 public:
  FileAutostart(std::string path, std::string content) : path_(std::move(path)), content_(std::move(content)) {}
  bool Enabled() override {
    // lstat looks at the entry itself, so a dangling link under this name still counts as enabled;
    // unlink below would remove that link, not its target.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    throw errors::Error(fmt::format("stat {}: {}", path_, std::strerror(errno)));
  }
  void SetEnabled(bool on) override {
    if (!on) {
      // A file that is already gone is the wanted result, so switching off twice succeeds.
      if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        throw errors::Error(fmt::format("remove {}: {}", path_, std::strerror(errno)));
      }
      return;
    }
    auto dir = fs::path(path_).parent_path();
    fs::create_directories(dir);
    WritePrivateFile(path_, content_, 0644);
  }

 private:
  std::string path_;
  std::string content_;
};

std::optional<std::string> AbsoluteVar(const EnvLookup& env, std::string_view key) {
  // Calling an empty std::function would throw, so a missing lookup is treated as an unset
  // variable.
  if (!env) return std::nullopt;
  auto v = env(key);
  if (v && !v->empty() && fs::path(*v).is_absolute()) return v;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> AutostartArgs(const std::string& dataDirOption) {
  if (dataDirOption.empty()) return {};
  std::error_code ec;
  // A login session may start the program in another working directory, where a relative folder
  // would point elsewhere. From /home/u, "x/../data" becomes "/home/u/data"; if the path cannot be
  // resolved, the option is passed on as given.
  auto abs = fs::absolute(dataDirOption, ec);
  return {"-data-dir", ec ? dataDirOption : abs.lexically_normal().string()};
}

std::unique_ptr<Autostart> NewAutostart(std::string_view goos, const std::string& home, const std::string& exe,
                                        const std::vector<std::string>& args, const EnvLookup& env,
                                        std::shared_ptr<RunKey> key) {
  if (exe.empty()) throw errors::Error("desktop: autostart: unknown executable");
  if (goos == "windows") {
    if (!key) throw errors::Error("desktop: autostart: no registry in this build");
    return std::make_unique<RegistryAutostart>(std::move(key), WindowsRunValue(exe, args));
  }
  // Inside an AppImage, exe lies on a mount that disappears when the program ends; APPIMAGE names
  // the image file itself, which is still there at the next login.
  auto program = AbsoluteVar(env, "APPIMAGE").value_or(exe);
  fs::path config;
  if (auto x = AbsoluteVar(env, "XDG_CONFIG_HOME")) {
    config = *x;
  } else if (!home.empty()) {
    config = fs::path(home) / ".config";
  } else {
    throw ErrCannotResolveDataDir;
  }
  return std::make_unique<FileAutostart>((config / "autostart" / "velmora.desktop").string(),
                                         XDGAutostartEntry(program, args));
}

std::string WindowsRunValue(const std::string& exe, const std::vector<std::string>& args) {
  std::string out = "\"" + exe + "\"";
  for (const auto& a : args) out += " \"" + a + "\"";
  return out;
}

// Escapes twice because a desktop file is decoded twice: first as a string value, then by the
// quoting rules of Exec. The first loop adds the Exec escapes and doubles % so that it is not read
// as a field code; the second doubles the backslashes. So $ becomes \$ and then \\$, and one
// backslash ends up as four.
std::string DesktopExecQuote(std::string_view arg) {
  std::string once;
  for (char c : arg) {
    switch (c) {
      case '\\': once += "\\\\"; break;
      case '"': once += "\\\""; break;
      case '`': once += "\\`"; break;
      case '$': once += "\\$"; break;
      case '%': once += "%%"; break;
      default: once += c;
    }
  }
  std::string out = "\"";
  for (char c : once) {
    out += c;
    if (c == '\\') out += '\\';
  }
  return out + "\"";
}

std::string XDGAutostartEntry(const std::string& exe, const std::vector<std::string>& args) {
  std::string exec = DesktopExecQuote(exe);
  for (const auto& a : args) exec += " " + DesktopExecQuote(a);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Velmora\n"
         "Comment=Gestionale per stabilimenti balneari\n"
         "Exec=" + exec + "\n"
         "Icon=velmora\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace velmora::desktop
