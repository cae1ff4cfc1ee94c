/*
 * Chooses how the panel is shown and runs it: in a web-view window with an optional tray, or in
 * the browser when no window can be made. NewUI picks the parts, and WindowUI links them through a
 * Controller that remembers the requested address until a window is attached. Run keeps the window
 * loop on its own thread while a watcher thread waits for the end of the program. If the window
 * cannot be opened, fallback_ is set once, and later requests go to the headless part.
 */
#include "desktop/window_ui.h"

#include <thread>

#include "desktop/open.h"
#include "desktop/settings.h"
#include "desktop/window_files.h"
#include "desktop/window_links.h"

namespace velmora::desktop {

namespace {

// Without a "#", find gives npos and substr keeps the whole address.
std::string StripFragment(const std::string& url) { return url.substr(0, url.find('#')); }

}  // namespace

WindowUI::WindowUI(std::shared_ptr<Logger> log, const UIOptions& o, std::shared_ptr<HeadlessUI> headless,
                   std::shared_ptr<TrayUI> tray, std::shared_ptr<WebViewLibrary> lib,
                   std::function<void(const std::string&)> openURL)
    : log_(log ? std::move(log) : DiscardLogger()),
      version_(o.Version),
      headless_(std::move(headless)),
      tray_(std::move(tray)),
      lib_(std::move(lib)),
      open_url_(std::move(openURL)) {
  ControllerOptions c;
  c.GOOS = "windows";
  c.DataDir = o.DataDir;
  c.Version = o.Version;
  c.HasTray = true;
  // Read afresh at every close request: the setting may change while the window is open.
  c.KeepInTray = [dir = o.DataDir] {
    // With no directory or unreadable settings the answer is false, so closing the window quits
    // instead of leaving a program running unseen.
    if (dir.empty()) return false;
    std::exception_ptr err;
    auto s = LoadSettings(dir, &err);
    return !err && s.KeepRunningInTray;
  };
  c.Quit = [this] { Quit(); };
  c.OpenBrowser = [this](const std::string& url) { OpenInBrowser(url); };
  c.Notify = [h = headless_](const std::string& t, const std::string& m) { h->Notify(t, m); };
  c.DownloadsDir = UserDownloadsFolder();
  if (tray_) c.CheckUpdates = [t = tray_] { t->MenuAction("check_updates"); };
  c.Log = log_;
  ctrl_ = std::make_shared<Controller>(std::move(c));
}

bool WindowUI::Fallback() {
  // Run sets the flag while other threads may be asking for a page, hence the lock.
  std::lock_guard lock(mu_);
  return fallback_;
}

void WindowUI::OpenURL(const std::string& url) {
  if (Fallback()) return headless_->OpenURL(url);
  log_->Info("velmora desktop: panel", {{"url", StripFragment(url)}});
  ctrl_->ShowPanel(url);
}

void WindowUI::OpenInBrowser(const std::string& url) { open_url_(url); }

void WindowUI::OnNotificationClick(const std::string& target) {
  if (!Fallback()) return ctrl_->OnNotificationClick(target);
  // In fallback no window is attached, but the controller still knows the last panel address, on
  // which the target is rebased; a target that does not fit gives no page.
  if (auto page = RebasePanelPage(ctrl_->Current(), target)) {
    try {
      open_url_(*page);
    } catch (const std::exception&) {
      // no browser to open it in: the click just does nothing
    }
  }
}

void WindowUI::Run(const Context& ctx, const std::vector<MenuItem>& menu) {
  std::shared_ptr<Window> win;
  try {
    if (!lib_) throw ErrWebViewUnavailable;
    win = Open(*lib_, ctrl_, "Velmora", version_, false);
  } catch (const std::exception&) {
    log_->Warn("desktop window not available, using the browser", {{"error", std::current_exception()}});
    {
      std::lock_guard lock(mu_);
      fallback_ = true;
    }
    // An address requested before the failure was just stored in the controller, so it is opened
    // now. The flag is already set, which sends later requests straight to the headless part.
    if (auto panel = ctrl_->Current(); !panel.empty()) {
      try {
        headless_->OpenURL(panel);
      } catch (const std::exception&) {
        log_->Warn("velmora desktop: panel not opened", {{"error", std::current_exception()}});
      }
    }
    if (tray_) return tray_->Run(ctx, menu);
    return headless_->Run(ctx, menu);
  }

  std::function<void()> stopTray = [] {};
  if (tray_) stopTray = tray_->StartExternal(menu);
  // Quit, or the end of ctx, ends the window; the tray then ignores menu changes.
  std::thread watcher([this, ctx, win] {
    // Blocks until ctx ends or Quit is called, so this thread turns either event into the end of
    // the window loop.
    headless_->Run(ctx, {});
    headless_->Quit();
    if (tray_) tray_->Stop();
    win->Terminate();
  });
  win->Show();
  win->Run();
  // The loop may also end without the quit signal (a close the window handled itself).
  headless_->Quit();
  // The Quit above releases the watcher if the loop ended by itself. Joining before Destroy
  // matters: the watcher's Terminate must not reach a destroyed window.
  watcher.join();
  win->Destroy();
  stopTray();
}

std::shared_ptr<UI> NewUI(std::shared_ptr<Logger> log, const UIOptions& o, const UIPlatform& p) {
  if (!log) log = DiscardLogger();
  auto headless = std::make_shared<HeadlessUI>(log, o.Browser, o.DataDir, p.GOOS);
  // A window needs the tray allowed, a browser wanted but not forced, and a usable web-view
  // library. Failing that, the tray or the headless part alone is returned.
  const bool window = !o.NoTray && o.Browser && !o.InBrowser && p.WebViews && p.WebViews->Available();
  if (!window) {
    if (o.NoTray || !p.Tray) return headless;
    return std::make_shared<TrayUI>(p.Tray, headless);
  }
  auto tray = p.Tray ? std::make_shared<TrayUI>(p.Tray, headless) : nullptr;
  auto open = p.OpenURL ? p.OpenURL : [goos = p.GOOS](const std::string& url) { desktop::OpenURL(goos, url); };
  auto ui = std::make_shared<WindowUI>(log, o, headless, tray, p.WebViews, open);
  // The handler may outlive the UI. A weak pointer does not keep it alive, and a click that comes
  // after its end is ignored.
  std::weak_ptr<WindowUI> weak = ui;
  SetNotificationHandler([weak](const std::string& target) {
    if (auto u = weak.lock()) u->OnNotificationClick(target);
  });
  return ui;
}

}  // namespace velmora::desktop
