#pragma once
// A tray facility that runs no tray: it records its items in order and lets the test click them.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tray.h"

namespace velmora::desktop::testing {

using namespace std::chrono_literals;

// A tray that records its items in order and lets the test click them.
class FakeTray : public TrayFacility {
 public:
  struct FakeItem : Item {
    std::string title;
    bool checkbox = false, checked = false, enabled = true, visible = true;
    FakeTray* tray = nullptr;
    int clicks = 0;
    void SetTitle(const std::string& t) override { title = t; }
    void SetChecked(bool c) override { checked = c; }
    void SetEnabled(bool e) override { enabled = e; }
    void SetVisible(bool v) override { visible = v; }
    bool NextClick() override {
      std::unique_lock l(tray->mu);
      tray->cv.wait(l, [&] { return clicks > 0 || tray->quit; });
      if (tray->quit) return false;
      --clicks;
      return true;
    }
  };
  void Run(std::function<void()> onReady) override {
    {
      std::unique_lock l(mu);
      entered = true;
      cv.notify_all();
      cv.wait(l, [&] { return go || quit; });
    }
    std::thread(onReady).join();
    std::unique_lock l(mu);
    ready = true;
    cv.notify_all();
    cv.wait(l, [&] { return quit; });
  }
  void Quit() override {
    std::lock_guard l(mu);
    quit = true;
    cv.notify_all();
  }
  void SetTooltip(const std::string& t) override { tooltip = t; }
  std::shared_ptr<Item> AddItem(const std::string& title, bool checkbox, bool checked) override {
    auto i = std::make_shared<FakeItem>();
    i->title = title;
    i->checkbox = checkbox;
    i->checked = checked;
    i->tray = this;
    order.push_back(i.get());
    return i;
  }
  void AddSeparator() override { order.push_back(nullptr); }
  void Click(FakeItem* i) {
    std::lock_guard l(mu);
    ++i->clicks;
    cv.notify_all();
  }
  void WaitEntered() {
    std::unique_lock l(mu);
    cv.wait_for(l, 5s, [&] { return entered; });
  }
  // Lets the tray come up.
  void Release() {
    std::lock_guard l(mu);
    go = true;
    cv.notify_all();
  }
  void WaitReady() {
    std::unique_lock l(mu);
    cv.wait_for(l, 5s, [&] { return ready; });
  }
  // Titles in tray order, "-" for a separator, hidden items in brackets.
  std::string Layout() {
    std::string out;
    for (auto* i : order) {
      out += out.empty() ? "" : " ";
      out += i == nullptr ? "-" : i->visible ? i->title : "[" + i->title + "]";
    }
    return out;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, go = false, ready = false, quit = false;
  std::string tooltip;
  std::vector<FakeItem*> order;
};

}  // namespace velmora::desktop::testing
