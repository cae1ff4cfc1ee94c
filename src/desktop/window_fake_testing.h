/*
 * Lets a test play both the window system and the page. FakeLibrary makes each FakeWebView around
 * a shared FakeViewState, and WaitView hands that state to the test, which can go on reading it
 * after the view is destroyed. The window code acts on the state through the WebView methods,
 * while WaitFor, UserClose and PageCall read or drive it from the test's side.
 */
#pragma once
// A web-view library that runs no browser: the loop runs dispatched steps on the thread that
// called Run, and everything the window logic asks of it is recorded for the test to read.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/window_view.h"

namespace velmora::desktop::testing {

// Hold mu to read or change a field while the loop runs, or read it from a WaitFor predicate.
struct FakeViewState {
  std::mutex mu;
  std::condition_variable cv;
  std::string title;
  std::vector<std::tuple<int, int, WebView::SizeHint>> sizes;
  std::map<std::string, std::function<std::string(const std::string&)>> binds;
  std::vector<std::string> scripts;
  std::vector<std::string> navigations;
  std::vector<std::string> evals;
  std::string html;
  std::deque<std::function<void()>> queue;
  bool running = false;
  bool terminated = false;
  bool visible = false;
  int shows = 0;
  std::optional<WindowState> placement;  // what the window system reports
  std::vector<WindowState> placed;
  bool closeInterceptable = true;
  bool linksHookable = true;
  std::function<void()> onClose;
  WebView::LinkHooks hooks;
  // Set when Run starts, so a test can check that a step ran on the loop's thread; until then it
  // matches no thread.
  std::thread::id loopThread;
};

class FakeWebView : public WebView {
 public:
  explicit FakeWebView(std::shared_ptr<FakeViewState> s) : s_(std::move(s)) {}
  void SetTitle(const std::string& t) override { Locked([&] { s_->title = t; }); }
  void SetSize(int w, int h, SizeHint hint) override { Locked([&] { s_->sizes.emplace_back(w, h, hint); }); }
  void Bind(const std::string& name, std::function<std::string(const std::string&)> fn) override {
    Locked([&] { s_->binds[name] = std::move(fn); });
  }
  void AddInitScript(const std::string& js) override { Locked([&] { s_->scripts.push_back(js); }); }
  void Navigate(const std::string& url) override { Locked([&] { s_->navigations.push_back(url); }); }
  void SetHTML(const std::string& html) override { Locked([&] { s_->html = html; }); }
  void Eval(const std::string& js) override { Locked([&] { s_->evals.push_back(js); }); }
  void Dispatch(std::function<void()> fn) override {
    Locked([&] {
      // Once the view is terminated, new steps are dropped without a word to the caller.
      if (!s_->terminated) s_->queue.push_back(std::move(fn));
    });
  }
  void Run() override {
    std::unique_lock lock(s_->mu);
    s_->running = true;
    s_->loopThread = std::this_thread::get_id();
    s_->cv.notify_all();
    // terminated is not reset here, so a view terminated before Run leaves the loop at once.
    while (!s_->terminated) {
      if (s_->queue.empty()) {
        // Dispatch, Terminate and UserClose signal cv, so the loop normally wakes before the 20 ms
        // pass; the bound covers changes made without a signal.
        s_->cv.wait_for(lock, std::chrono::milliseconds(20));
        continue;
      }
      auto fn = std::move(s_->queue.front());
      s_->queue.pop_front();
      // The step runs unlocked because it may call the view's own methods, which take the same
      // non-recursive mutex and would deadlock.
      lock.unlock();
      fn();
      lock.lock();
    }
    // Steps queued before the end but not yet reached are discarded unrun.
    s_->queue.clear();
    s_->running = false;
    s_->cv.notify_all();
  }
  void Terminate() override { Locked([&] { s_->terminated = true; }); }
  void Show() override {
    Locked([&] {
      s_->visible = true;
      ++s_->shows;
    });
  }
  void Hide() override { Locked([&] { s_->visible = false; }); }
  std::optional<WindowState> Placement() override {
    std::lock_guard lock(s_->mu);
    return s_->placement;
  }
  void Place(const WindowState& st) override { Locked([&] { s_->placed.push_back(st); }); }
  bool InterceptClose(std::function<void()> fn) override {
    std::lock_guard lock(s_->mu);
    // After a refusal onClose stays empty, so UserClose ends the loop by itself.
    if (!s_->closeInterceptable) return false;
    s_->onClose = std::move(fn);
    return true;
  }
  bool HookLinks(LinkHooks hooks) override {
    std::lock_guard lock(s_->mu);
    if (!s_->linksHookable) return false;
    s_->hooks = std::move(hooks);
    return true;
  }

 private:
  // f runs with the mutex held, so it must not call another method of the view. The signal wakes
  // both Run and any WaitFor.
  template <class F>
  void Locked(F f) {
    std::lock_guard lock(s_->mu);
    f();
    s_->cv.notify_all();
  }
  std::shared_ptr<FakeViewState> s_;
};

class FakeLibrary : public WebViewLibrary {
 public:
  bool available = true;
  bool creates = true;
  bool closeInterceptable = true;
  bool linksHookable = true;

  bool Available() override { return available; }
  std::unique_ptr<WebView> Create(bool) override {
    // A failed creation adds nothing to made_, so Made does not count it.
    if (!creates) return nullptr;
    auto s = std::make_shared<FakeViewState>();
    // The flags are copied at creation, so changing them on the library affects only windows made
    // later.
    s->closeInterceptable = closeInterceptable;
    s->linksHookable = linksHookable;
    std::lock_guard lock(mu_);
    made_.push_back(s);
    cv_.notify_all();
    return std::make_unique<FakeWebView>(s);
  }
  std::size_t Made() {
    std::lock_guard lock(mu_);
    return made_.size();
  }
  // The i-th window made, once its loop runs (at most 5 s); nullptr when none came.
  std::shared_ptr<FakeViewState> WaitView(std::size_t i = 0) {
    std::shared_ptr<FakeViewState> s;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return made_.size() > i; })) return nullptr;
      s = made_[i];
    }
    // mu_ is released by now, so Create can add windows during this second wait, which has 5
    // seconds of its own.
    std::unique_lock lock(s->mu);
    // terminated counts as well, so a window whose loop has already ended is returned instead of
    // timing out.
    if (!s->cv.wait_for(lock, std::chrono::seconds(5), [&] { return s->running || s->terminated; })) return nullptr;
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeViewState>> made_;
};

// Waits (at most 5 s) until pred holds under the view's lock.
inline bool WaitFor(FakeViewState& s, const std::function<bool()>& pred) {
  std::unique_lock lock(s.mu);
  // pred is called with the lock held, so it reads the fields directly and must not lock s.mu
  // again.
  return s.cv.wait_for(lock, std::chrono::seconds(5), pred);
}

// The user asks the window to close: the intercepting receiver on the loop, else the
// library's own handling, which ends the loop.
inline void UserClose(FakeViewState& s) {
  std::lock_guard lock(s.mu);
  if (s.onClose) {
    // A copy is queued and onClose stays in place, so a second request to close reaches the
    // receiver again.
    s.queue.push_back(s.onClose);
  } else {
    s.terminated = true;
  }
  s.cv.notify_all();
}

// The page calls a bound function with a JSON array of arguments.
inline std::string PageCall(FakeViewState& s, const std::string& name, const std::string& args) {
  std::function<std::string(const std::string&)> fn;
  {
    std::lock_guard lock(s.mu);
    // at throws std::out_of_range for a name that was never bound. The function is copied so that
    // it can run after the lock is released, on the caller's thread and not the loop's.
    fn = s.binds.at(name);
  }
  return fn(args);
}

}  // namespace velmora::desktop::testing
