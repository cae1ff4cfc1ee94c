/*
 * Tracks the address, frame and zoom of the panel window, and turns closes, menu actions, links
 * and downloads into calls on the Native window or the option callbacks. An address shown while no
 * window is attached waits in pending_ until Attach loads it; after that Show keeps current_ up to
 * date. The saved state is read once at construction and written back on zoom changes and closes,
 * passing through Normalize in both directions.
 */
#include "desktop/window.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/private_file.h"
#include "desktop/messages.h"
#include "desktop/window_files.h"
#include "desktop/window_links.h"

namespace velmora::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMinWidth = 960, kMinHeight = 600, kMaxSide = 16384, kMaxCoord = 65536;

std::string Number(double d) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// False when the member is there with another type; null counts as missing.
bool ReadInt(const nlohmann::json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    // A value above the signed maximum would not survive the conversion to int64_t, so it is
    // refused.
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    return true;
  }
  // A number written with a fraction, such as 1280.0, is parsed as floating point and refused
  // here.
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

// The member read when ok accepts its type; null counts as missing.
template <class T, class Ok>
bool ReadAs(const nlohmann::json& j, const char* key, T& out, Ok ok) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!ok(*it)) return false;
  out = it->get<T>();
  return true;
}

}  // namespace

double NearestZoom(double x) {
  // Written as !(x > 0) so that NaN, which fails every comparison, also gives 1.
  if (!(x > 0) || std::isinf(x)) return 1;
  double best = kZoomSteps[0];
  for (double s : kZoomSteps) {
    // The strict comparison keeps the earlier, smaller step on a tie: 1.375 lies 0.125 from both
    // 1.25 and 1.5 and gives 1.25.
    if (std::abs(s - x) < std::abs(best - x)) best = s;
  }
  return best;
}

std::size_t ZoomIndex(double x) {
  for (std::size_t i = 0; i < kZoomSteps.size(); ++i) {
    // Exact equality is enough for NextZoom, which passes a value taken from the table by
    // NearestZoom.
    if (kZoomSteps[i] == x) return i;
  }
  // The recursion ends after one call because 1 is itself a step; removing it from kZoomSteps
  // would make this endless.
  return ZoomIndex(1);
}

double NextZoom(int direction, double x) {
  if (direction == 0) return 1;
  // Snapping first lets a value between steps move from its nearest one: 1.3 becomes 1.25, and one
  // step up gives 1.5.
  auto i = ZoomIndex(NearestZoom(x));
  if (direction > 0 && i + 1 < kZoomSteps.size()) ++i;
  if (direction < 0 && i > 0) --i;
  return kZoomSteps[i];
}

WindowState WindowState::Normalize() const {
  WindowState s = *this;
  // One bad side replaces both, so 0 by 900 becomes 1280 by 820. This must come before the
  // clamping below, which would turn the 0 into 960.
  if (s.Width <= 0 || s.Height <= 0) {
    s.Width = WindowState{}.Width;
    s.Height = WindowState{}.Height;
  }
  // One coordinate out of range drops both, so a window is never half placed.
  if (!(s.Placed && std::abs(s.X) <= kMaxCoord && std::abs(s.Y) <= kMaxCoord)) {
    s.X = s.Y = 0;
    s.Placed = false;
  }
  s.Zoom = NearestZoom(s.Zoom);
  s.Width = std::max(std::min(s.Width, kMaxSide), kMinWidth);
  s.Height = std::max(std::min(s.Height, kMaxSide), kMinHeight);
  return s;
}

WindowState LoadWindowState(const std::string& dataDir) {
  if (dataDir.empty()) return {};
  std::ifstream in(fs::path(dataDir) / kWindowStateFile, std::ios::binary);
  if (!in) return {};
  std::string text{std::istreambuf_iterator<char>(in), {}};
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  const auto kBool = [](const nlohmann::json& v) { return v.is_boolean(); };
  const auto kNumber = [](const nlohmann::json& v) { return v.is_number(); };
  WindowState s;
  if (!ReadInt(j, "x", s.X) || !ReadInt(j, "y", s.Y) || !ReadInt(j, "width", s.Width) ||
      !ReadInt(j, "height", s.Height) || !ReadAs(j, "placed", s.Placed, kBool) ||
      !ReadAs(j, "maximized", s.Maximized, kBool) || !ReadAs(j, "zoom", s.Zoom, kNumber)) {
    // One member of the wrong type rejects the whole file, including the members already read into
    // s.
    return {};
  }
  return s.Normalize();
}

// Numbers and booleans need no escaping, so the text is joined directly, in a fixed order that a
// default nlohmann object would sort by name. The zoom must be finite to give valid JSON, which
// Normalize ensures in SaveWindowState.
std::string WindowStateJSON(const WindowState& s) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return "{\n  \"x\": " + std::to_string(s.X) + ",\n  \"y\": " + std::to_string(s.Y) + ",\n  \"width\": " +
         std::to_string(s.Width) + ",\n  \"height\": " + std::to_string(s.Height) + ",\n  \"placed\": " + b(s.Placed) +
         ",\n  \"maximized\": " + b(s.Maximized) + ",\n  \"zoom\": " + Number(s.Zoom) + "\n}";
}

void SaveWindowState(const std::string& dataDir, const WindowState& s) {
  if (dataDir.empty()) throw ErrNoWindowDataDir;
  try {
    WritePrivateFile((fs::path(dataDir) / kWindowStateFile).string(), WindowStateJSON(s.Normalize()));
  } catch (const std::exception&) {
    throw errors::Wrap(std::current_exception(), std::string("shell: save window state: ") + errors::Text(std::current_exception()));
  }
}

// A known action whose command was not set also returns an empty function, so Dispatch reports it
// just like an unknown one.
std::function<void()> Commands::Handler(std::string_view action) const {
  if (action == "quit") return Quit;
  if (action == "about") return OpenAbout;
  if (action == "check_updates") return CheckUpdates;
  if (action == "settings") return OpenSettings;
  if (action == "open_in_browser") return OpenInBrowser;
  if (action == "reload") return Reload;
  int dir = 0;
  if (action == "zoom_in") dir = 1;
  else if (action == "zoom_out") dir = -1;
  else if (action != "zoom_reset") return {};
  // Without this check the lambda below would be a non-empty function around an empty one, and
  // Dispatch would call it and throw.
  if (!Zoom) return {};
  return [zoom = Zoom, dir] { zoom(dir); };
}

bool Commands::Dispatch(std::string_view action) const {
  auto f = Handler(action);
  if (!f) return false;
  f();
  return true;
}

Controller::Controller(ControllerOptions o) : o_(std::move(o)) {
  if (o_.SettingsPath.empty()) o_.SettingsPath = "/admin/desktop";
  if (o_.AboutPath.empty()) o_.AboutPath = "/admin/informazioni";
  if (!o_.Log) o_.Log = DiscardLogger();
  state_ = LoadWindowState(o_.DataDir);
}

WindowState Controller::State() {
  std::lock_guard lock(mu_);
  return state_;
}

void Controller::Attach(std::shared_ptr<Native> native) {
  std::string go;
  {
    std::lock_guard lock(mu_);
    native_ = native;
    if (!pending_.empty()) {
      // Recording the address as current stops a later ShowPanel with the same address from
      // loading it again.
      current_ = go = pending_;
      pending_.clear();
    }
  }
  if (native && !go.empty()) native->Navigate(go);
}

void Controller::Detach() {
  std::lock_guard lock(mu_);
  native_.reset();
}

std::string Controller::Current() {
  std::lock_guard lock(mu_);
  return current_.empty() ? pending_ : current_;
}

std::shared_ptr<Native> Controller::NativeWindow() {
  std::lock_guard lock(mu_);
  return native_;
}

void Controller::Show(const std::string& url, bool force) {
  std::shared_ptr<Native> n;
  bool navigate = false;
  {
    std::lock_guard lock(mu_);
    // Only the latest address waits for a window; an earlier one is overwritten.
    if (!native_) {
      pending_ = url;
      return;
    }
    n = native_;
    // Only Attach and Show set current_, so moves made inside the page do not change it, and an
    // unforced Show of the same address leaves the page where it is.
    navigate = force || url != current_;
    current_ = url;
  }
  if (navigate) n->Navigate(url);
  n->Show();
}

std::string Controller::OriginOfCurrent() {
  auto u = ParseURL(Current());
  if (!u || u->Host.empty()) return "";
  return u->Scheme + "://" + u->Authority;
}

void Controller::ShowPath(std::string_view path) {
  // path is appended unchanged, so it needs its leading slash, as both default paths have.
  auto origin = OriginOfCurrent();
  if (origin.empty()) return;
  Show(origin + std::string(path), true);
}

CloseBehaviour Controller::OnClose() {
  // The frame is read before the window is hidden or the program told to quit, while the window
  // can still report it.
  SaveFrame();
  const bool keep = o_.KeepInTray && o_.KeepInTray();
  // The wish to stay in the tray counts only when there is a tray to bring the window back from.
  if (o_.GOOS == "darwin" || (keep && o_.HasTray)) {
    if (auto n = NativeWindow()) n->Hide();
    return CloseBehaviour::Hide;
  }
  if (o_.Quit) o_.Quit();
  return CloseBehaviour::Quit;
}

void Controller::OnReopen() {
  if (auto n = NativeWindow()) n->Show();
}

void Controller::OnNotificationClick(const std::string& target) {
  // When no panel page can be made from the target, the click still brings the window forward.
  if (auto page = RebasePanelPage(Current(), target)) return Show(*page, true);
  OnReopen();
}

// The lambdas capture this, so the returned commands must not be run after the controller is gone.
desktop::Commands Controller::Commands() {
  desktop::Commands c;
  if (o_.Quit) c.Quit = o_.Quit;
  c.OpenAbout = [this] { ShowPath(o_.AboutPath); };
  // The fallback copies OpenAbout, so OpenAbout must be assigned first.
  c.CheckUpdates = o_.CheckUpdates ? o_.CheckUpdates : c.OpenAbout;
  c.OpenSettings = [this] { ShowPath(o_.SettingsPath); };
  c.OpenInBrowser = [this] { OpenBrowser(Current()); };
  c.Reload = [this] {
    if (auto n = NativeWindow()) n->Reload();
  };
  c.Zoom = [this](int dir) { Zoom(dir); };
  return c;
}

void Controller::OnMenuAction(std::string_view action) {
  if (!Commands().Dispatch(action)) o_.Log->Warn("desktop window: unknown menu action", {{"action", action}});
}

void Controller::Zoom(int direction) {
  WindowState s;
  std::shared_ptr<Native> n;
  {
    std::lock_guard lock(mu_);
    // The new zoom is kept and saved even when no window is attached to apply it.
    state_.Zoom = NextZoom(direction, state_.Zoom);
    s = state_;
    n = native_;
  }
  if (n) n->SetZoom(s.Zoom);
  Save(s);
}

void Controller::SaveFrame() {
  auto n = NativeWindow();
  if (!n) return;
  auto frame = n->Frame();
  // A window that reports no frame leaves the last known state and the file untouched.
  if (!frame) return;
  WindowState s;
  {
    std::lock_guard lock(mu_);
    // The controller owns the zoom, so whatever the frame carries is overwritten; otherwise saving
    // a frame could reset the user's zoom.
    frame->Zoom = state_.Zoom;
    state_ = frame->Normalize();
    s = state_;
  }
  Save(s);
}

void Controller::Save(const WindowState& s) {
  if (o_.DataDir.empty()) return;
  try {
    SaveWindowState(o_.DataDir, s);
  } catch (const std::exception&) {
    // A failed save is only logged, so zooming and closing carry on.
    o_.Log->Warn("desktop window state not saved", {{"error", std::current_exception()}});
  }
}

void Controller::OpenExternal(const std::string& target) {
  if (!AllowExternal(Current(), target)) {
    o_.Log->Warn("desktop window: external link refused");
    return;
  }
  OpenBrowser(target);
}

void Controller::OpenBrowser(const std::string& url) {
  if (url.empty() || !o_.OpenBrowser) return;
  try {
    o_.OpenBrowser(url);
  } catch (const std::exception&) {
    o_.Log->Warn("desktop window: browser not opened", {{"error", std::current_exception()}});
  }
}

std::string Controller::DownloadDestination(std::string_view suggested) {
  return DownloadPath(o_.DownloadsDir, suggested);
}

void Controller::DownloadFinished(const std::string& path, bool failed) {
  // Only the file name goes into the log and the notification, not its folder.
  const auto base = fs::path(path).filename().string();
  if (failed) {
    o_.Log->Warn("desktop window: download failed", {{"file", base}});
    if (o_.Notify) o_.Notify("Velmora", T("notify.download_fail", {base}));
    return;
  }
  o_.Log->Info("desktop window: download saved", {{"file", base}});
  if (o_.Notify) o_.Notify("Velmora", T("notify.download_ok", {base}));
}

}  // namespace velmora::desktop
