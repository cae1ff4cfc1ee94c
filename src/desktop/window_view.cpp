/*
 * Drives a panel window over the abstract web view, carrying page events to the controller and the
 * controller's orders back to the window's thread through Dispatch. Open and Adopt install the
 * hooks first and attach the window to the controller last. Work started by link events runs on
 * detached threads counted in jobs_ under mu_. Destroy, called after Run has returned, takes the
 * hooks away, waits for those threads and then frees the view.
 */
#include "desktop/window_view.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "desktop/window_links.h"
#include "desktop/window_script.h"

namespace velmora::desktop {

namespace {

constexpr auto kEndDelay = std::chrono::milliseconds(400);

}  // namespace

// Parses without throwing: broken JSON gives a discarded value that is no array, so it ends like
// [] or [42] in the empty text, while ["a","b"] gives a.
std::string FirstTextArgument(const std::string& args) {
  auto j = nlohmann::json::parse(args, nullptr, false);
  if (j.is_array() && !j.empty() && j[0].is_string()) return j[0].get<std::string>();
  return "";
}

Window::Window(WebView* view, std::unique_ptr<WebView> owned, std::shared_ptr<Controller> c)
    : view_(view), owned_(std::move(owned)), c_(std::move(c)) {}

Window::~Window() { JoinThreads(); }

void Window::Install(const WindowState& s) {
  auto& log = *c_->Options().Log;
  std::weak_ptr<Controller> weak = c_;
  const bool closeOK = view_->InterceptClose([weak] {
    if (auto c = weak.lock()) c->OnClose();
  });
  if (!closeOK) log.Warn("desktop window: close handling not installed");

  // weak_from_this works only once a shared_ptr owns the window, which is why Open and Adopt call
  // Install after make_shared and the constructor does not.
  std::weak_ptr<Window> self = weak_from_this();
  WebView::LinkHooks hooks;
  hooks.NavigationStarting = [self](const std::string& current, const std::string& target) {
    auto w = self.lock();
    if (!w || NavigationAction(current, target) != NavAction::OpenExternal) return false;
    w->Job([c = w->c_, target] { c->OpenExternal(target); });
    return true;
  };
  hooks.NewWindowRequested = [self](const std::string& current, const std::string& target) {
    auto w = self.lock();
    if (!w) return false;
    switch (NewWindowAction(current, target)) {
      case NavAction::ShowInWindow: w->Job([c = w->c_, target] { c->Show(target, true); }); return true;
      case NavAction::OpenExternal: w->Job([c = w->c_, target] { c->OpenExternal(target); }); return true;
      default: return false;
    }
  };
  if (!view_->HookLinks(std::move(hooks))) {
    log.Warn("desktop window: WebView2 link handlers not installed, redirects and new windows leaving the panel stay in the app");
  }
  {
    std::lock_guard lock(mu_);
    installed_ = true;
  }
  if (s.Placed || s.Maximized) view_->Place(s);
}

void Window::Uninstall() {
  {
    std::lock_guard lock(mu_);
    // Detach may be followed by Destroy, which detaches again; the flag makes the second call do
    // nothing.
    if (!installed_) return;
    installed_ = false;
  }
  view_->HookLinks({});
  view_->InterceptClose({});
}

void Window::Job(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (destroyed_) return;
  // Counted under the lock that also guards destroyed_, so JoinThreads either waits for this job
  // or has already refused it.
  ++jobs_;
  // Detached so finished jobs hold nothing; Destroy waits until the last one is done.
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(mu_);
    if (--jobs_ == 0) idle_.notify_all();
  }).detach();
}

void Window::JoinThreads() {
  std::unique_lock lock(mu_);
  destroyed_ = true;
  idle_.wait(lock, [this] { return jobs_ == 0; });
}

void Window::Run() {
  view_->Run();
  // From here on Dispatch drops its functions, as no loop is left to run them.
  ended_ = true;
}

void Window::Detach() {
  c_->Detach();
  Uninstall();
}

void Window::Destroy() {
  Detach();
  // Jobs may still use view_, so the view is freed after the last one.
  JoinThreads();
  owned_.reset();
}

void Window::Dispatch(std::function<void()> fn) {
  if (ended_) return;
  view_->Dispatch(std::move(fn));
}

std::optional<WindowState> Window::Frame() {
  auto f = view_->Placement();
  // The zoom is the controller's to keep; the frame reports none.
  if (f) f->Zoom = 0;
  return f;
}

void Window::Hide() {
  Dispatch([v = view_] { v->Hide(); });
}

void Window::Navigate(const std::string& url) {
  Dispatch([v = view_, url] { v->Navigate(url); });
}

void Window::Reload() {
  Dispatch([v = view_] { v->Eval("location.reload()"); });
}

void Window::Show() {
  Dispatch([v = view_] { v->Show(); });
}

void Window::Terminate() {
  std::weak_ptr<Window> self = weak_from_this();
  Dispatch([self] {
    auto w = self.lock();
    if (!w) return;
    w->c_->SaveFrame();
    w->view_->Hide();
    w->view_->Navigate("about:blank");
    // The wait sits on a job's thread so the window's loop keeps running meanwhile; the raw
    // pointer holds because the destructor waits for jobs.
    w->Job([w = w.get()] {
      std::this_thread::sleep_for(kEndDelay);
      w->Dispatch([v = w->view_] { v->Terminate(); });
    });
  });
}

std::shared_ptr<Window> Open(WebViewLibrary& lib, std::shared_ptr<Controller> c, const std::string& title,
                             const std::string& version, bool devtools) {
  if (!lib.Available()) throw ErrWebViewUnavailable;
  auto view = lib.Create(devtools);
  if (!view) throw ErrWebViewUnavailable;
  auto* v = view.get();
  auto w = std::make_shared<Window>(v, std::move(view), c);
  v->SetTitle(title);
  const auto s = c->State();
  v->SetSize(960, 600, WebView::SizeHint::Min);
  v->SetSize(static_cast<int>(s.Width), static_cast<int>(s.Height), WebView::SizeHint::None);
  std::weak_ptr<Controller> weak = c;
  v->Bind("velmoraOpenExternal", [weak](const std::string& args) -> std::string {
    if (auto c = weak.lock()) c->OpenExternal(FirstTextArgument(args));
    return "null";
  });
  v->AddInitScript(InitScript(version));
  w->Install(s);
  // Attaching can navigate at once, so the script, the binding and the hooks have to be in place
  // before.
  c->Attach(w);
  return w;
}

std::shared_ptr<Window> Adopt(WebView& view, std::shared_ptr<Controller> c) {
  auto w = std::make_shared<Window>(&view, nullptr, c);
  w->Install(c->State());
  c->Attach(w);
  return w;
}

}  // namespace velmora::desktop
