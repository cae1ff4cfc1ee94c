#pragma once
// The tray interface's logic over the platform's tray: the launcher's menu kept in step with
// the tray's items, clicks handed to the latest menu's actions. This platform has no tray of
// its own; the logic runs over any facility that offers one.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/ui.h"

namespace velmora::desktop {

class TrayFacility {
 public:
  class Item {
   public:
    virtual ~Item() = default;
    virtual void SetTitle(const std::string& title) = 0;
    virtual void SetChecked(bool checked) = 0;
    virtual void SetEnabled(bool enabled) = 0;
    virtual void SetVisible(bool visible) = 0;
    // Blocks until the next click (true) or the end of the tray loop (false).
    virtual bool NextClick() = 0;
  };
  virtual ~TrayFacility() = default;
  // The tray loop on the calling thread; onReady runs on another thread once the tray exists.
  virtual void Run(std::function<void()> onReady) = 0;
  // From any thread, any number of times.
  virtual void Quit() = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  virtual std::shared_ptr<Item> AddItem(const std::string& title, bool checkbox, bool checked) = 0;
  virtual void AddSeparator() = 0;
};

class TrayUI : public UI {
 public:
  TrayUI(std::shared_ptr<TrayFacility> tray, std::shared_ptr<HeadlessUI> headless)
      : tray_(std::move(tray)), headless_(std::move(headless)) {}
  ~TrayUI() override;

  void Notify(const std::string& t, const std::string& m) override { headless_->Notify(t, m); }
  void NotifyPage(const std::string& t, const std::string& m, const std::string& p) override { headless_->NotifyPage(t, m, p); }
  void OpenFolder(const std::string& path) override { headless_->OpenFolder(path); }
  void OpenURL(const std::string& url) override { headless_->OpenURL(url); }
  void Quit() override;
  // The tray loop on this thread until Quit or the end of ctx.
  void Run(const Context& ctx, const std::vector<MenuItem>& menu) override;
  // The whole menu: before the tray is ready the last one given waits; items missing from it
  // are hidden in place and come back there.
  void SetMenu(const std::vector<MenuItem>& menu) override;
  // Runs the action of a menu ID, also before the tray has shown its first menu.
  void MenuAction(const std::string& id);
  // Later menus change nothing.
  void Stop();
  // The tray loop on a thread of its own beside another window loop; Quit leaves it running.
  // The stop function ends it, waiting at most 2 seconds.
  std::function<void()> StartExternal(const std::vector<MenuItem>& menu);

 private:
  void OnReady();
  void Apply(const std::vector<MenuItem>& menu);  // mu_ held

  std::shared_ptr<TrayFacility> tray_;
  std::shared_ptr<HeadlessUI> headless_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<TrayFacility::Item>> items_;
  std::map<std::string, std::function<void()>> handlers_;
  std::vector<MenuItem> pending_;
  bool ready_ = false;
  bool stopped_ = false;
  std::vector<std::thread> listeners_;
  std::thread external_;
};

}  // namespace velmora::desktop
