#pragma once
// The user interface the launcher drives, and the headless one: no window and no tray icon,
// pages in the default browser, notifications in the log and on the desktop.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/log.h"

namespace velmora::desktop {

struct MenuItem {
  std::string ID;
  std::string Label;
  bool Checked = false;
  bool Checkbox = false;
  bool Disabled = false;
  std::function<void()> OnClick;
};

// Every operation but Run may be called from any thread, also before Run.
class UI {
 public:
  virtual ~UI() = default;
  virtual void Notify(const std::string& title, const std::string& message) = 0;
  virtual void OpenFolder(const std::string& path) = 0;
  virtual void OpenURL(const std::string& url) = 0;
  virtual void Quit() = 0;
  // Blocks until Quit or the end of ctx.
  virtual void Run(const Context& ctx, const std::vector<MenuItem>& menu) = 0;
  virtual void SetMenu(const std::vector<MenuItem>& menu) = 0;
  // A notification leading to a panel page.
  virtual void NotifyPage(const std::string& title, const std::string& message, const std::string& page) = 0;
};

class HeadlessUI : public UI {
 public:
  // browser false: links, folders and notifications are only logged. A link carrying a fragment
  // (the first-run token) is handed to the browser as a page in dataDir that forwards to it, so
  // the token never shows in another program's command line.
  HeadlessUI(std::shared_ptr<Logger> log, bool browser, std::string dataDir, std::string goos = "linux");
  void Notify(const std::string& title, const std::string& message) override;
  void OpenFolder(const std::string& path) override;
  void OpenURL(const std::string& url) override;
  void Quit() override;
  void Run(const Context& ctx, const std::vector<MenuItem>& menu) override;
  void SetMenu(const std::vector<MenuItem>&) override {}
  void NotifyPage(const std::string& title, const std::string& message, const std::string& page) override;

  std::string Panel();

 private:
  void OpenPrivately(const std::string& url);

  std::shared_ptr<Logger> log_;
  bool browser_;
  std::string data_dir_;
  std::string goos_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::string panel_;
};

// Text made safe for HTML text and quoted attribute values.
std::string HTMLEscape(std::string_view s);

}  // namespace velmora::desktop
