#include "desktop/tray.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

namespace velmora::desktop {
namespace {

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

MenuItem Item(std::string id, std::string label, std::function<void()> f = {}) {
  return {std::move(id), std::move(label), false, false, false, std::move(f)};
}

TEST(TrayUI, MenusBeforeReadyWaitItemsKeepTheirPlaceAndClicksReachTheLatestAction) {
  auto tray = std::make_shared<FakeTray>();
  TrayUI ui(tray, std::make_shared<HeadlessUI>(nullptr, false, ""));
  std::atomic<int> old_clicks{0}, new_clicks{0}, updates{0};
  std::vector<MenuItem> first{Item("open", "Apri"), Item("check_updates", "Verifica", [&] { ++updates; })};
  ui.MenuAction("check_updates");  // nothing known yet
  std::thread run([&] { ui.Run(Context::Background(), first); });
  tray->WaitEntered();
  // Before the tray is ready only the last menu counts, and actions run from it.
  ui.SetMenu({Item("open", "Apri"), Item("lan_qr", "QR", [&] { ++old_clicks; }), Item("restore", "Ripristina"),
              Item("quit", "Esci", [&] { ui.Quit(); })});
  tray->Release();
  tray->WaitReady();
  EXPECT_EQ(tray->tooltip, "Velmora");
  EXPECT_EQ(tray->Layout(), "Apri QR - Ripristina - Esci");
  ui.SetMenu({Item("open", "Open"), Item("restore", "Restore"), Item("quit", "Quit", [&] { ui.Quit(); })});
  EXPECT_EQ(tray->Layout(), "Open [QR] - Restore - Quit");
  ui.SetMenu({Item("open", "Open"), Item("lan_qr", "QR code", [&] { ++new_clicks; }), Item("restore", "Restore"),
              Item("quit", "Quit", [&] { ui.Quit(); })});
  EXPECT_EQ(tray->Layout(), "Open QR code - Restore - Quit");
  tray->Click(tray->order[1]);
  for (int i = 0; i < 100 && new_clicks == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(new_clicks.load(), 1);
  EXPECT_EQ(old_clicks.load(), 0);
  ui.MenuAction("quit");
  run.join();
  ui.Stop();
  ui.SetMenu({Item("open", "Late")});
  EXPECT_EQ(tray->order[0]->title, "Open");
}

TEST(TrayUI, ActionsBeforeTheFirstMenuComeFromThePendingOne) {
  auto tray = std::make_shared<FakeTray>();
  TrayUI ui(tray, std::make_shared<HeadlessUI>(nullptr, false, ""));
  int updates = 0;
  ui.SetMenu({Item("check_updates", "Verifica", [&] { ++updates; })});
  ui.MenuAction("check_updates");
  ui.MenuAction("unknown");
  EXPECT_EQ(updates, 1);
}

}  // namespace
}  // namespace velmora::desktop
