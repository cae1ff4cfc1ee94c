#pragma once
// The program's interface: the panel window with the tray beside it when a web-view library
// is there and nothing asks otherwise, else the tray or the headless interface.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/log.h"
#include "desktop/tray.h"
#include "desktop/ui.h"
#include "desktop/window.h"
#include "desktop/window_view.h"

namespace velmora::desktop {

struct UIOptions {
  bool Browser = true;     // false: no-browser, nothing is opened
  bool NoTray = false;     // no tray icon
  bool InBrowser = false;  // the panel in the browser, not in a window
  std::string DataDir;
  std::string Version;
};

// What the system offers; all missing on this platform.
struct UIPlatform {
  std::shared_ptr<WebViewLibrary> WebViews;
  std::shared_ptr<TrayFacility> Tray;
  // Addresses for the system browser; missing: the system's opener.
  std::function<void(const std::string&)> OpenURL;
  std::string GOOS = "linux";
};

class WindowUI : public UI {
 public:
  WindowUI(std::shared_ptr<Logger> log, const UIOptions& o, std::shared_ptr<HeadlessUI> headless,
           std::shared_ptr<TrayUI> tray, std::shared_ptr<WebViewLibrary> lib,
           std::function<void(const std::string&)> openURL);

  void Notify(const std::string& t, const std::string& m) override { headless_->Notify(t, m); }
  void NotifyPage(const std::string& t, const std::string& m, const std::string& p) override {
    headless_->NotifyPage(t, m, p);
  }
  void OpenFolder(const std::string& path) override { headless_->OpenFolder(path); }
  // The panel in the window (before Run: the address the window will open with); once the
  // window could not be opened, in the browser.
  void OpenURL(const std::string& url) override;
  // The system browser, whatever the mode.
  void OpenInBrowser(const std::string& url);
  void Quit() override { headless_->Quit(); }
  // The window loop on this thread with the tray beside it, until Quit or the end of ctx;
  // without a window, the tray (or the headless wait) instead.
  void Run(const Context& ctx, const std::vector<MenuItem>& menu) override;
  void SetMenu(const std::vector<MenuItem>& menu) override {
    if (tray_) tray_->SetMenu(menu);
  }

  std::shared_ptr<Controller> Ctrl() { return ctrl_; }
  bool Fallback();
  // A clicked notification's page: in the window, or in the browser once in fallback.
  void OnNotificationClick(const std::string& target);

 private:
  std::shared_ptr<Logger> log_;
  std::string version_;
  std::shared_ptr<HeadlessUI> headless_;
  std::shared_ptr<TrayUI> tray_;
  std::shared_ptr<WebViewLibrary> lib_;
  std::function<void(const std::string&)> open_url_;
  std::shared_ptr<Controller> ctrl_;
  std::mutex mu_;
  bool fallback_ = false;
};

// The interface for the program: the window only when a tray is allowed, the browser is
// allowed, the panel is not asked for in the browser, and the web-view library is available.
std::shared_ptr<UI> NewUI(std::shared_ptr<Logger> log, const UIOptions& o, const UIPlatform& p = {});

}  // namespace velmora::desktop
