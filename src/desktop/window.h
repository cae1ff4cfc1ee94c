#pragma once
// The panel window's logic apart from any window system: the address it shows (or will show
// once a window exists), what closing does, its frame and zoom kept in window.json, the
// addresses the page hands to the system browser, its commands, and where downloads go.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "errors/errors.h"

namespace velmora::desktop {

inline const errors::Sentinel ErrNoWindowDataDir("shell: no data dir");
inline constexpr std::string_view kWindowStateFile = "window.json";

inline constexpr std::array<double, 11> kZoomSteps = {0.5, 0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2};

// The restored (not maximised) frame in screen pixels, and the page zoom.
struct WindowState {
  std::int64_t X = 0;
  std::int64_t Y = 0;
  std::int64_t Width = 1280;
  std::int64_t Height = 820;
  bool Placed = false;  // X and Y hold a saved position
  bool Maximized = false;
  double Zoom = 1;

  // 960..16384 by 600..16384, a position only when placed and within ±65536, a zoom step.
  WindowState Normalize() const;
  bool operator==(const WindowState&) const = default;
};

// The nearest step (the smaller of two as near); 1 for anything not a positive finite number.
double NearestZoom(double x);
// The position of the step equal to x, else that of 1.
std::size_t ZoomIndex(double x);
// direction > 0 one step up, < 0 one step down (stopping at the ends), 0 back to 1.
double NextZoom(int direction, double x);

// The defaults for an empty folder or a missing, unreadable or malformed file.
WindowState LoadWindowState(const std::string& dataDir);
// Owner-only, replaced whole; the seven members indented by two spaces.
void SaveWindowState(const std::string& dataDir, const WindowState& s);
std::string WindowStateJSON(const WindowState& s);

// What the controller needs of a real window. All but Frame may hand their work to the
// window's own thread and return at once.
class Native {
 public:
  virtual ~Native() = default;
  virtual std::optional<WindowState> Frame() = 0;
  virtual void Hide() = 0;
  virtual void Navigate(const std::string& url) = 0;
  virtual void Reload() = 0;
  virtual void SetZoom(double factor) = 0;
  // Restores a minimised window and brings it to the front.
  virtual void Show() = 0;
  virtual void Terminate() = 0;
};

enum class CloseBehaviour { Hide = 0, Quit = 1 };

// The window's command set; any of them may be missing.
struct Commands {
  std::function<void()> Quit;
  std::function<void()> OpenAbout;
  std::function<void()> CheckUpdates;
  std::function<void()> OpenSettings;
  std::function<void()> OpenInBrowser;
  std::function<void()> Reload;
  std::function<void(int)> Zoom;

  // The command a menu action selects; empty when there is none.
  std::function<void()> Handler(std::string_view action) const;
  // Whether a command ran.
  bool Dispatch(std::string_view action) const;
};

struct ControllerOptions {
  std::string GOOS;     // "darwin": closing always hides
  std::string DataDir;  // empty: window.json is neither read nor written
  std::string Version;
  bool HasTray = false;
  std::function<bool()> KeepInTray;  // asked at every close request; missing: no
  std::function<void()> Quit;
  std::function<void(const std::string&)> OpenBrowser;  // throws when the browser cannot open it
  std::function<void(const std::string&, const std::string&)> Notify;
  std::string DownloadsDir;
  std::string SettingsPath;  // empty: "/admin/desktop"
  std::string AboutPath;     // empty: "/admin/informazioni"
  std::function<void()> CheckUpdates;  // missing: the information page
  std::shared_ptr<Logger> Log;
};

// Any operation from any thread. The lock is never held while the window, a callback or the
// file system is called, so a callback may call back into the controller.
class Controller {
 public:
  explicit Controller(ControllerOptions o);

  WindowState State();
  // Navigates to the address asked for before the window existed; does not show it.
  void Attach(std::shared_ptr<Native> native);
  // Forgets the window, keeping the addresses.
  void Detach();
  // The current address, or the one waiting for a window.
  std::string Current();

  // Brings the window forward, loading the address when it differs from the current one.
  void ShowPanel(const std::string& url) { Show(url, false); }
  // Loads the address even when it is already shown.
  void OpenPage(const std::string& url) { Show(url, true); }
  // A panel path on the current origin; nothing while there is no current origin.
  void ShowPath(std::string_view path);
  void Show(const std::string& url, bool force);

  CloseBehaviour OnClose();
  void OnReopen();
  void OnNotificationClick(const std::string& target);

  desktop::Commands Commands();
  void OnMenuAction(std::string_view action);
  void Zoom(int direction);
  // The window's present frame (with the controller's zoom) kept and saved.
  void SaveFrame();

  // Only web or mail links that leave the panel reach the browser.
  void OpenExternal(const std::string& target);

  std::string DownloadDestination(std::string_view suggested);
  void DownloadFinished(const std::string& path, bool failed);

  const ControllerOptions& Options() const { return o_; }

 private:
  void Save(const WindowState& s);
  void OpenBrowser(const std::string& url);
  std::shared_ptr<Native> NativeWindow();
  std::string OriginOfCurrent();

  ControllerOptions o_;
  std::mutex mu_;
  std::shared_ptr<Native> native_;
  std::string current_;
  std::string pending_;
  WindowState state_;
};

}  // namespace velmora::desktop
