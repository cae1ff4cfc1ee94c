/*
 * Exercises the panel window, the remote window and the pairing form against a fake web-view
 * library and a fake tray, with no real window. The interface's loop runs on a second thread while
 * the test acts as page and user, so the fake view's state is read under its mutex or polled with
 * WaitFor. Tests of the panel window share a Fixture holding a temporary settings folder, a log
 * kept in memory and the list of addresses sent to the browser. A window test ends its loop by
 * quitting, closing or cancelling and then joins the thread, after which the final state can be
 * checked.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/open.h"
#include "desktop/pairing_html.h"
#include "desktop/testing.h"
#include "desktop/tray_fake_testing.h"
#include "desktop/window_fake_testing.h"
#include "desktop/window_remote.h"
#include "desktop/window_script.h"
#include "desktop/window_ui.h"

namespace velmora::desktop {
namespace {

using testing::FakeLibrary;
using testing::FakeViewState;
using testing::PageCall;
using testing::TempDir;
using testing::UserClose;
using testing::WaitFor;

constexpr const char* kPanel = "http://127.0.0.1:8321/admin/";

// Everything one panel-window test needs. The interface made by MakeUI calls back into the fixture
// to record opened addresses, so the fixture has to outlive it.
struct Fixture {
  TempDir dir;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<Logger> log = std::make_shared<Logger>(sink, LogLevel::Debug);
  std::shared_ptr<FakeLibrary> lib = std::make_shared<FakeLibrary>();
  // Guards opened, which the link jobs fill from their own threads while the test reads it.
  std::mutex mu;
  std::vector<std::string> opened;
  std::shared_ptr<HeadlessUI> headless;

  void Opened(const std::string& u) {
    std::lock_guard lock(mu);
    opened.push_back(u);
  }
  std::vector<std::string> Browser() {
    std::lock_guard lock(mu);
    return opened;
  }
  // Polls up to 250 times at 20 ms, so about 5 seconds, because a link hook returns before its job
  // has reached the browser.
  bool WaitBrowser(std::size_t n) {
    for (int i = 0; i < 250; ++i) {
      if (Browser().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The window made, once the interface has shown it.
  std::shared_ptr<FakeViewState> ShownWindow() {
    auto v = lib->WaitView();
    if (!v || !WaitFor(*v, [&] { return v->visible; })) return nullptr;
    return v;
  }

  std::shared_ptr<WindowUI> MakeUI(bool keepInTray = false, std::shared_ptr<TrayFacility> tray = nullptr) {
    // Without keepInTray no settings file is written, and the interface starts from an empty
    // folder unless the test puts something there.
    if (keepInTray) testing::Put(dir / "desktop.json", R"({"keep_running_in_tray":true})");
    UIOptions o;
    o.DataDir = dir.str();
    o.Version = "1.2.3";
    headless = std::make_shared<HeadlessUI>(log, false, dir.str());
    // The tray and the window share one headless interface, so a Quit from either side reaches the
    // same object.
    auto trayUI = tray ? std::make_shared<TrayUI>(tray, headless) : nullptr;
    return std::make_shared<WindowUI>(log, o, headless, trayUI, lib,
                                      [this](const std::string& u) { Opened(u); });
  }
};

// Runs the interface's loop on a thread of its own, as the program's main thread would.
struct Running {
  std::thread t;
  explicit Running(std::shared_ptr<WindowUI> ui, Context ctx = Context::Background())
      : t([ui, ctx] { ui->Run(ctx, {}); }) {}
  // A test that has already joined the thread leaves it not joinable, and the destructor then has
  // nothing to do.
  ~Running() {
    if (t.joinable()) t.join();
  }
};

// Follows one window from its saved frame through page calls, link events and a menu action to the
// end of its loop.
TEST(PanelWindow, OpensAtTheSavedFrameWithScriptAndLinks) {
  Fixture f;
  SaveWindowState(f.dir.str(), {40, 50, 1500, 900, true, false, 1});
  auto ui = f.MakeUI();
  ui->OpenURL("http://127.0.0.1:8321/admin/#setup=secret-token");
  // The log has to hold something first, or the search for the token below would pass on an empty
  // list.
  EXPECT_FALSE(f.sink->Records().empty());
  for (const auto& r : f.sink->Records()) {
    for (const auto& field : r.fields) {
      if (auto* s = std::get_if<std::string>(&field.value)) {
        EXPECT_EQ(s->find("secret-token"), std::string::npos);
      }
    }
  }
  Running run(ui);
  auto vp = f.ShownWindow();
  ASSERT_TRUE(vp);
  auto& v = *vp;
  {
    std::lock_guard lock(v.mu);
    EXPECT_EQ(v.title, "Velmora");
    // Two sizes are set in order: the 960 by 600 minimum, then the saved 1500 by 900.
    ASSERT_EQ(v.sizes.size(), 2u);
    EXPECT_EQ(v.sizes[0], std::make_tuple(960, 600, WebView::SizeHint::Min));
    EXPECT_EQ(v.sizes[1], std::make_tuple(1500, 900, WebView::SizeHint::None));
    EXPECT_EQ(v.scripts, std::vector<std::string>{InitScript("1.2.3")});
    EXPECT_EQ(v.navigations, std::vector<std::string>{"http://127.0.0.1:8321/admin/#setup=secret-token"});
    ASSERT_EQ(v.placed.size(), 1u);
    EXPECT_EQ(v.placed[0].X, 40);
    EXPECT_TRUE(v.binds.contains("velmoraOpenExternal"));
  }
  // What the page hands over is checked again before it reaches the browser.
  PageCall(v, "velmoraOpenExternal", R"(["https://www.example.com/"])");
  PageCall(v, "velmoraOpenExternal", R"(["http://127.0.0.1:8321/admin/seasons"])");
  PageCall(v, "velmoraOpenExternal", R"([42])");
  // No wait is needed here: the page function calls the controller directly and not through a job.
  // The panel's own address and the number 42, which FirstTextArgument turns into an empty text,
  // leave no trace in the list.
  EXPECT_EQ(f.Browser(), std::vector<std::string>{"https://www.example.com/"});

  WebView::LinkHooks hooks;
  {
    std::lock_guard lock(v.mu);
    // Copied under the lock and called after it is released, so the jobs they start are not held
    // up by the test.
    hooks = v.hooks;
  }
  ASSERT_TRUE(hooks.NavigationStarting && hooks.NewWindowRequested);
  EXPECT_TRUE(hooks.NavigationStarting(kPanel, "https://sso.example.com/login"));  // a redirect off the panel
  EXPECT_FALSE(hooks.NavigationStarting(kPanel, "http://127.0.0.1:8321/admin/x"));
  EXPECT_FALSE(hooks.NavigationStarting(kPanel, "about:blank"));
  EXPECT_TRUE(f.WaitBrowser(2));
  EXPECT_EQ(f.Browser().back(), "https://sso.example.com/login");
  // False leaves the export to the web view, while the booking page at /b/lido on the same host is
  // handled and goes to the browser.
  EXPECT_FALSE(hooks.NewWindowRequested(kPanel, "http://127.0.0.1:8321/api/v1/export.xlsx"));
  EXPECT_TRUE(hooks.NewWindowRequested(kPanel, "http://127.0.0.1:8321/b/lido"));
  EXPECT_TRUE(f.WaitBrowser(3));
  EXPECT_EQ(f.Browser().back(), "http://127.0.0.1:8321/b/lido");
  EXPECT_TRUE(hooks.NewWindowRequested(kPanel, "http://127.0.0.1:8321/admin/seasons"));
  // The second show comes from the new-window request for a panel page: it is loaded in this
  // window, which is also brought forward, instead of in another one.
  EXPECT_TRUE(WaitFor(v, [&] { return v.navigations.back() == "http://127.0.0.1:8321/admin/seasons" && v.shows == 2; }));
  ui->Ctrl()->OnMenuAction("reload");
  EXPECT_TRUE(WaitFor(v, [&] { return v.evals == std::vector<std::string>{"location.reload()"}; }));

  ui->Quit();
  run.t.join();
  std::lock_guard lock(v.mu);
  // Terminate blanks the page and hides the window before the loop ends, so both are visible in
  // the state left behind.
  EXPECT_EQ(v.navigations.back(), "about:blank");
  EXPECT_FALSE(v.visible);
  EXPECT_FALSE(v.onClose);  // handed back before the window is freed
  EXPECT_FALSE(v.hooks.NavigationStarting);
}

// With keep_running_in_tray set, a close only hides the window: the loop goes on and the page
// stays loaded until a different address is asked for.
TEST(PanelWindow, CloseHidesInTrayAndShowsAgainWithoutReloading) {
  Fixture f;
  auto ui = f.MakeUI(/*keepInTray=*/true);
  ui->OpenURL(kPanel);
  Running run(ui);
  auto vp = f.ShownWindow();
  ASSERT_TRUE(vp);
  auto& v = *vp;
  {
    std::lock_guard lock(v.mu);
    v.placement = WindowState{10, 20, 1300, 850, true, true, 0};
  }
  UserClose(v);
  ASSERT_TRUE(WaitFor(v, [&] { return !v.visible; }));
  EXPECT_TRUE(WaitFor(v, [&] { return v.running; }));
  // The placement reported zoom 0, yet 1 is saved: the frame comes from the window and the zoom
  // from the controller.
  EXPECT_EQ(LoadWindowState(f.dir.str()), (WindowState{10, 20, 1300, 850, true, true, 1}));

  ui->OpenURL(kPanel);  // a second start of the program, or the tray's open-panel item
  ASSERT_TRUE(WaitFor(v, [&] { return v.visible; }));
  {
    std::lock_guard lock(v.mu);
    // Asking for the address already loaded shows the window without a second navigation; the
    // backups page below is a new address and makes it two.
    EXPECT_EQ(v.navigations, std::vector<std::string>{kPanel});
  }
  ui->OpenURL("http://127.0.0.1:8321/admin/backups");
  ASSERT_TRUE(WaitFor(v, [&] { return v.navigations.size() == 2; }));

  // The setting turned off while the window is hidden: the next close quits.
  testing::Put(f.dir / "desktop.json", R"({"keep_running_in_tray":false})");
  {
    std::lock_guard lock(v.mu);
    v.placement = WindowState{11, 21, 1301, 851, true, false, 0};
  }
  const auto start = std::chrono::steady_clock::now();
  UserClose(v);
  run.t.join();
  // Terminate sleeps 400 ms before it ends the loop, so the join cannot return sooner than that
  // after the close.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_EQ(LoadWindowState(f.dir.str()), (WindowState{11, 21, 1301, 851, true, false, 1}));
}

// The tray's menu drives the same interface as the window: actions by id, a changed label, and a
// quit item that ends both.
TEST(PanelWindow, TrayBesideTheWindow) {
  Fixture f;
  auto tray = std::make_shared<testing::FakeTray>();
  tray->Release();
  auto ui = f.MakeUI(false, tray);
  int checks = 0;
  // The actions capture checks and ui by reference; both live in the test until the loop's thread
  // is joined.
  auto menu = [&](std::string label) {
    return std::vector<MenuItem>{{"check_updates", label, false, false, false, [&] { ++checks; }},
                                 {"quit", "Esci", false, false, false, [&] { ui->Quit(); }}};
  };
  ui->Ctrl()->OnMenuAction("check_updates");  // before the tray is up: the menu's own action
  EXPECT_EQ(checks, 0);
  std::thread run([&] { ui->Run(Context::Background(), menu("Verifica")); });
  auto vp = f.ShownWindow();
  ASSERT_TRUE(vp);
  tray->WaitReady();
  ui->Ctrl()->OnMenuAction("check_updates");
  // Checked with no wait, since the action runs on the thread that called OnMenuAction.
  EXPECT_EQ(checks, 1);
  ui->SetMenu(menu("Verifica ora"));
  {
    std::lock_guard lock(tray->mu);
    EXPECT_EQ(tray->Layout(), "Verifica ora - Esci");
  }
  tray->Click(tray->order.back());  // the tray's quit item ends the window and the tray
  run.join();
  EXPECT_TRUE(vp->terminated);
  // Once the tray has ended a new menu is ignored, so the layout keeps the labels it had before.
  ui->SetMenu(menu("later"));
  std::lock_guard lock(tray->mu);
  EXPECT_TRUE(tray->quit);
  EXPECT_EQ(tray->Layout(), "Verifica ora - Esci");
}

// Two ways for the window to end: a close with settings that cannot be parsed, which quits instead
// of hiding, and a cancelled context, which ends it although it is set to stay in the tray.
TEST(PanelWindow, UnreadableSettingsQuitAndCancellationEndsTheWindow) {
  Fixture f;
  testing::Put(f.dir / "desktop.json", "{broken");
  auto ui = f.MakeUI();
  Running run(ui);
  auto vp = f.ShownWindow();
  ASSERT_TRUE(vp);
  auto& v = *vp;
  UserClose(v);
  run.t.join();
  EXPECT_TRUE(v.terminated);

  Fixture g;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto ui2 = g.MakeUI(true);
  Running run2(ui2, ctx);
  // Waits for the window to be made, not shown, so the cancellation may come at any point of the
  // start.
  auto v2 = g.lib->WaitView();
  ASSERT_TRUE(v2);
  cancel();
  run2.t.join();
  EXPECT_TRUE(v2->terminated);
}

// When the library refuses both hooks, Install logs a warning for each and the window opens all
// the same. The close then never reaches the controller, so the setting to stay in the tray has no
// effect.
TEST(PanelWindow, WithoutCloseHandlingOrLinkHooksTheWindowStillWorks) {
  Fixture f;
  f.lib->closeInterceptable = false;
  f.lib->linksHookable = false;
  auto ui = f.MakeUI(true);
  Running run(ui);
  auto vp = f.ShownWindow();
  ASSERT_TRUE(vp);
  auto& v = *vp;
  EXPECT_TRUE(f.sink->Has("desktop window: close handling not installed"));
  EXPECT_TRUE(f.sink->Has(
      "desktop window: WebView2 link handlers not installed, redirects and new windows leaving the panel stay in the app"));
  UserClose(v);  // the library's own handling ends the loop
  run.t.join();
}

TEST(PanelWindow, FallsBackToTheBrowserWhenNoWindowOpens) {
  // Open fails in two places: the library reports itself unavailable, or it is available and
  // Create gives no window. Both end in the same fallback.
  for (bool available : {false, true}) {
    Fixture f;
    f.lib->available = available;
    f.lib->creates = false;
    auto ui = f.MakeUI();
    ui->OpenURL(kPanel);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread t([&, ctx = ctx] { ui->Run(ctx, {}); });
    for (int i = 0; i < 250 && !ui->Fallback(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ui->Fallback());
    EXPECT_TRUE(f.sink->Has("desktop window not available, using the browser"));
    EXPECT_EQ(f.headless->Panel(), kPanel);  // the address asked for before Run, in the browser
    ui->OpenURL("http://127.0.0.1:8321/admin/x");
    EXPECT_EQ(f.headless->Panel(), "http://127.0.0.1:8321/admin/x");
    cancel();
    // In fallback Run still blocks until the context ends, hence the cancel before the join.
    t.join();
    EXPECT_EQ(f.lib->Made(), 0u);
  }
}

TEST(PanelWindow, InterfaceChoice) {
  auto lib = std::make_shared<FakeLibrary>();
  struct Case {
    bool browser, noTray, inBrowser, available;
    bool window;
  };
  // The first case meets every condition for a window; each of the others changes exactly one of
  // them and must give the headless interface.
  const Case cases[] = {
      {true, false, false, true, true},    {false, false, false, true, false}, {true, true, false, true, false},
      {true, false, true, true, false},    {true, false, false, false, false},
  };
  for (const auto& c : cases) {
    lib->available = c.available;
    UIOptions o;
    o.Browser = c.browser;
    o.NoTray = c.noTray;
    o.InBrowser = c.inBrowser;
    // The tray facility is null in every case, so the window is chosen by the options and the
    // library, not by a tray being there.
    auto ui = NewUI(nullptr, o, {lib, nullptr, [](const std::string&) {}, "linux"});
    EXPECT_EQ(dynamic_cast<WindowUI*>(ui.get()) != nullptr, c.window) << c.browser << c.noTray << c.inBrowser << c.available;
    if (!c.window) {
      EXPECT_NE(dynamic_cast<HeadlessUI*>(ui.get()), nullptr);
    }
  }
  // This platform: no library at all.
  EXPECT_NE(dynamic_cast<HeadlessUI*>(NewUI(nullptr, {}).get()), nullptr);
  // The handler is set through a free function and would outlive the interfaces made here.
  SetNotificationHandler(nullptr);
}

// Covers the remote window in three runs: a kiosk without a kiosk browser, a kiosk browser that
// takes over, and a plain window closed by its context.
TEST(RemoteWindow, ShowsThePanelAndKeepsLinksInCheck) {
  FakeLibrary lib;
  std::mutex mu;
  std::vector<std::string> opened;
  RemoteWindowOptions o;
  o.URL = "https://lido.example.it/admin/";
  o.Title = "Velmora — Lido";
  o.Kiosk = true;
  o.Init = RemoteInitScript("1.2.3", true);
  o.OpenExternal = [&](const std::string& u) {
    std::lock_guard lock(mu);
    opened.push_back(u);
  };
  o.KioskBrowser = [](const Context&, const RemoteWindowOptions&) { return false; };  // none installed
  std::thread t([&] { OpenRemoteWindow(Context::Background(), lib, o); });
  auto vp = lib.WaitView();
  ASSERT_TRUE(vp);
  auto& v = *vp;
  ASSERT_TRUE(WaitFor(v, [&] { return v.running && !v.navigations.empty(); }));
  {
    std::lock_guard lock(v.mu);
    EXPECT_EQ(v.navigations, std::vector<std::string>{"https://lido.example.it/admin/"});
    // A kiosk window gets one fixed size and no minimum, and no saved frame is placed.
    EXPECT_EQ(v.sizes, (std::vector<std::tuple<int, int, WebView::SizeHint>>{{1366, 860, WebView::SizeHint::Fixed}}));
    EXPECT_EQ(v.scripts, std::vector<std::string>{o.Init});
    EXPECT_TRUE(v.placed.empty());
  }
  PageCall(v, "velmoraOpenExternal", R"(["https://www.example.com/"])");
  PageCall(v, "velmoraOpenExternal", R"(["https://lido.example.it/admin/x"])");
  PageCall(v, "velmoraOpenExternal", R"js(["javascript:alert(1)"])js");
  {
    std::lock_guard lock(mu);
    // Of the three calls only the foreign https address gets through: the panel's own page and the
    // javascript: address are dropped.
    EXPECT_EQ(opened, std::vector<std::string>{"https://www.example.com/"});
  }
  UserClose(v);
  t.join();
  EXPECT_TRUE(v.terminated);

  // A kiosk browser found takes the panel instead; none found: the fixed-size window above.
  FakeLibrary lib3;
  std::string kioskURL;
  o.KioskBrowser = [&](const Context&, const RemoteWindowOptions& k) {
    kioskURL = k.URL;
    return true;
  };
  OpenRemoteWindow(Context::Background(), lib3, o);
  EXPECT_EQ(kioskURL, o.URL);
  EXPECT_EQ(lib3.Made(), 0u);

  // The run's end closes the window.
  FakeLibrary lib2;
  auto [ctx, cancel] = WithCancel(Context::Background());
  o.Kiosk = false;  // the kiosk browser is not asked
  std::thread t2([&, ctx = ctx] { OpenRemoteWindow(ctx, lib2, o); });
  auto v2 = lib2.WaitView();
  ASSERT_TRUE(v2);
  // Without the kiosk option the size is a starting value the user may change.
  EXPECT_EQ(std::get<2>(v2->sizes.at(0)), WebView::SizeHint::None);
  cancel();
  t2.join();
}

// An exception from the callback becomes the page's answer and keeps the form open; an empty
// answer means success and closes it with true.
TEST(PairingForm, RefusalsStayOpenAndSuccessCloses) {
  FakeLibrary lib;
  std::vector<PairingAnswer> seen;
  std::atomic<bool> result{false};
  std::thread t([&] {
    result = AskPairing(Context::Background(), lib, [&](const PairingAnswer& a) {
      seen.push_back(a);
      if (a.Code != "GOOD-CODE") throw errors::Error("l'indirizzo dell'istanza deve usare https");
    });
  });
  auto vp = lib.WaitView();
  ASSERT_TRUE(vp);
  auto& v = *vp;
  EXPECT_EQ(v.html, PairingHTML());
  EXPECT_EQ(std::get<0>(v.sizes.at(0)), 560);

  auto answer = PageCall(v, "velmoraPair", R"(["qr text","http://x","BAD","PC cassa"])");
  // The answer is a JSON text, so it is parsed before comparing.
  EXPECT_EQ(nlohmann::json::parse(answer), "l'indirizzo dell'istanza deve usare https");  // the apostrophe as it is
  EXPECT_FALSE(v.terminated);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].QR, "qr text");
  EXPECT_EQ(seen[0].URL, "http://x");
  EXPECT_EQ(seen[0].Code, "BAD");
  EXPECT_EQ(seen[0].DeviceName, "PC cassa");

  EXPECT_EQ(nlohmann::json::parse(PageCall(v, "velmoraPair", R"(["","https://x","GOOD-CODE","PC"])")), "");
  t.join();
  EXPECT_TRUE(result);

  for (bool cancelled : {false, true}) {
    FakeLibrary lib2;
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Starts as true, so the false checked below has to come from AskPairing.
    std::atomic<bool> r{true};
    std::thread t2([&, ctx = ctx] { r = AskPairing(ctx, lib2, [](const PairingAnswer&) {}); });
    auto v2 = lib2.WaitView();
    ASSERT_TRUE(v2);
    if (cancelled) cancel();
    else UserClose(*v2);
    t2.join();
    EXPECT_FALSE(r) << cancelled;
  }
}

// Puts markup and quotes into the form's texts and checks that they come out as entities, in
// element content and in attribute values alike.
TEST(PairingForm, EveryTextIsEscaped) {
  PairingTexts t{"it\"><script>x</script>", "<b>T</b>", "a & b", "U\"rl", "C'ode", "</label><x>", "N", "\"><img src=x onerror=alert(1)>",
                 "<s>", "\"><script>alert(2)</script>"};
  auto html = PairingHTML(t);
  for (auto bad : {"<script>x", "<b>T", "<img", "<x>", "<s>", "alert(2)</script>"}) {
    EXPECT_EQ(html.find(bad), std::string::npos) << bad;
  }
  EXPECT_NE(html.find("value=\"&quot;&gt;&lt;img src=x onerror=alert(1)&gt;\""), std::string::npos);
  EXPECT_NE(html.find("data-in-progress=\"&quot;&gt;&lt;script&gt;alert(2)&lt;/script&gt;\""), std::string::npos);
  EXPECT_NE(html.find("<title>&lt;b&gt;T&lt;/b&gt;</title>"), std::string::npos);
  EXPECT_NE(html.find("a &amp; b"), std::string::npos);
  EXPECT_NE(html.find("C&#39;ode"), std::string::npos);
  // A brace in a text is never taken for a place of another text.
  PairingTexts braces = CurrentPairingTexts();
  // A title that looks like another text's placeholder must survive as typed; filling the places
  // one after the other would replace it with the intro.
  braces.Title = "{intro}";
  EXPECT_NE(PairingHTML(braces).find("<title>{intro}</title>"), std::string::npos);
  EXPECT_NE(PairingHTML().find("<html lang=\"it\">"), std::string::npos);
}

}  // namespace
}  // namespace velmora::desktop
