/*
 * Drives a TrayUI over a FakeTray and checks which menu is in force at each stage: before the tray
 * is ready, after later menus, and after Stop. The first test runs the UI on a second thread and
 * steps the fake through WaitEntered, Release and WaitReady, so each menu arrives at a known
 * point. The second never starts the loop.
 */
#include "desktop/tray.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "desktop/tray_fake_testing.h"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;

using testing::FakeTray;

// The three false values are Checked, Checkbox and Disabled; without f the entry has an empty
// OnClick.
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
  // The menus passed in hold no separators, so both dashes come from TrayUI itself.
  EXPECT_EQ(tray->Layout(), "Apri QR - Ripristina - Esci");
  ui.SetMenu({Item("open", "Open"), Item("restore", "Restore"), Item("quit", "Quit", [&] { ui.Quit(); })});
  EXPECT_EQ(tray->Layout(), "Open [QR] - Restore - Quit");
  ui.SetMenu({Item("open", "Open"), Item("lan_qr", "QR code", [&] { ++new_clicks; }), Item("restore", "Restore"),
              Item("quit", "Quit", [&] { ui.Quit(); })});
  EXPECT_EQ(tray->Layout(), "Open QR code - Restore - Quit");
  // order[1] is the QR item, first created while old_clicks was its action; only the replacement
  // action may count.
  tray->Click(tray->order[1]);
  // The click is handled on another thread, so poll for about one second at most.
  for (int i = 0; i < 100 && new_clicks == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(new_clicks.load(), 1);
  EXPECT_EQ(old_clicks.load(), 0);
  ui.MenuAction("quit");
  run.join();
  ui.Stop();
  // A label set after Stop must not reach the item, which keeps "Open".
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
