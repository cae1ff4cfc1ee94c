#pragma once
// The panel window over a web-view window library: the library is a seam (WebViewLibrary,
// WebView) so the window's logic runs over any implementation, a fake one included. On this
// platform no library exists; the program's interface is then the headless one.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "desktop/window.h"
#include "errors/errors.h"

namespace velmora::desktop {

inline const errors::Sentinel ErrWebViewUnavailable("shell: system webview not available");

// One top-level window of the library with its web view, and the window system's part of it.
class WebView {
 public:
  enum class SizeHint { None, Min, Fixed };
  // Page addresses seen by the web view's own events: the page's address and the target.
  struct LinkHooks {
    // true cancels the navigation.
    std::function<bool(const std::string& current, const std::string& target)> NavigationStarting;
    // true marks the request handled, so the web view opens no window of its own.
    std::function<bool(const std::string& current, const std::string& target)> NewWindowRequested;
  };

  virtual ~WebView() = default;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetSize(int width, int height, SizeHint hint) = 0;
  // A page function: fn receives the page's arguments as a JSON array and gives the JSON value
  // the page's promise resolves to; a throw rejects it with the error's text.
  virtual void Bind(const std::string& name, std::function<std::string(const std::string& args)> fn) = 0;
  // Runs before every document's own scripts.
  virtual void AddInitScript(const std::string& script) = 0;
  virtual void Navigate(const std::string& url) = 0;
  virtual void SetHTML(const std::string& html) = 0;
  virtual void Eval(const std::string& script) = 0;
  // fn runs later on the window's own thread; callable from any thread.
  virtual void Dispatch(std::function<void()> fn) = 0;
  // The window loop on the calling thread until Terminate.
  virtual void Run() = 0;
  // On the window's own thread.
  virtual void Terminate() = 0;

  // Restores a minimised window, shows it and brings it to the front.
  virtual void Show() = 0;
  virtual void Hide() = 0;
  // The restored frame and whether the window is maximised; nullopt when it cannot be read.
  virtual std::optional<WindowState> Placement() = 0;
  // Restores the window to the frame of a placed state, or keeps its present frame, and
  // maximises it when the state says so.
  virtual void Place(const WindowState& s) = 0;
  // Close requests go to fn and no further; an empty fn gives them back to the library.
  // False when close requests cannot be intercepted.
  virtual bool InterceptClose(std::function<void()> fn) = 0;
  // Empty hooks remove them. False when the web view offers neither event.
  virtual bool HookLinks(LinkHooks hooks) = 0;
};

class WebViewLibrary {
 public:
  virtual ~WebViewLibrary() = default;
  // Asked afresh at every call: the runtime may come and go.
  virtual bool Available() = 0;
  // nullptr when no window could be made.
  virtual std::unique_ptr<WebView> Create(bool devtools) = 0;
};

// A web view attached to a Controller: close requests, navigations leaving the panel and
// new-window requests go through the controller.
class Window : public Native, public std::enable_shared_from_this<Window> {
 public:
  Window(WebView* view, std::unique_ptr<WebView> owned, std::shared_ptr<Controller> c);
  ~Window() override;

  void Run();
  // Forgets the controller and gives the close requests and link events back to the library.
  void Detach();
  // Detach, then the library window is freed (when this window made it). After Run.
  void Destroy();
  void Dispatch(std::function<void()> fn);

  std::optional<WindowState> Frame() override;
  void Hide() override;
  void Navigate(const std::string& url) override;
  void Reload() override;
  // The zoom is kept and stepped by the controller but not applied to the page.
  void SetZoom(double) override {}
  void Show() override;
  // Saves the frame, hides the window, blanks the page and ends the loop 400 ms later.
  void Terminate() override;

  WebView& View() { return *view_; }

 private:
  friend std::shared_ptr<Window> Adopt(WebView&, std::shared_ptr<Controller>);
  friend std::shared_ptr<Window> Open(WebViewLibrary&, std::shared_ptr<Controller>, const std::string&,
                                      const std::string&, bool);
  void Install(const WindowState& s);
  void Uninstall();
  // The controller's work for a web-view event runs on a thread of its own: the event's
  // thread never waits for it.
  void Job(std::function<void()> fn);
  // Refuses new jobs and waits for the running ones.
  void JoinThreads();

  WebView* view_;
  std::unique_ptr<WebView> owned_;
  std::shared_ptr<Controller> c_;
  std::atomic<bool> ended_{false};
  std::mutex mu_;
  std::condition_variable idle_;
  int jobs_ = 0;
  bool installed_ = false;
  bool destroyed_ = false;
};

// The program's window: titled, at the saved size (960 by 600 at least), with the page script
// and velmoraOpenExternal, attached (so it navigates to the address asked for) but not shown.
// ErrWebViewUnavailable when the library is not available or makes no window.
std::shared_ptr<Window> Open(WebViewLibrary& lib, std::shared_ptr<Controller> c, const std::string& title,
                             const std::string& version, bool devtools);
// Another part's web view attached to c; its title, size, page functions and script stay the
// caller's business, and so does freeing it.
std::shared_ptr<Window> Adopt(WebView& view, std::shared_ptr<Controller> c);

// The first argument of a page function's JSON array when it is a text, else empty.
std::string FirstTextArgument(const std::string& args);

}  // namespace velmora::desktop
