/*
 * Tests the saved window state and the controller that drives a native window, without a real
 * window. The state tests pass JSON through a temporary directory and compare what loading,
 * rounding and saving make of it. The controller tests combine a Harness, whose options record
 * browser openings, notifications, quits and log lines, with a FakeNative, whose record shows what
 * the controller asked of the window and in which order. Several clear that record between steps,
 * so that an expected list covers just the latest request.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "desktop/testing.h"
#include "desktop/window.h"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Put;
using testing::Slurp;
using testing::TempDir;

// A window that records what the controller asks of it.
class FakeNative : public Native {
 public:
  // Empty stands for a frame that cannot be read, which is the default; tests that need a saved
  // frame set it.
  std::optional<WindowState> frame;
  std::vector<std::string> calls;
  std::vector<std::string> navigations;
  std::vector<double> zooms;
  std::optional<WindowState> Frame() override {
    calls.push_back("frame");
    return frame;
  }
  void Hide() override { calls.push_back("hide"); }
  void Navigate(const std::string& url) override {
    calls.push_back("navigate");
    navigations.push_back(url);
  }
  void Reload() override { calls.push_back("reload"); }
  // Kept out of calls, so zooming does not disturb the sequences the tests compare there.
  void SetZoom(double z) override { zooms.push_back(z); }
  void Show() override { calls.push_back("show"); }
  void Terminate() override { calls.push_back("terminate"); }
};

// Uses a new directory for each text, so no case can see the file of another.
WindowState FromFile(const std::string& json) {
  TempDir dir;
  Put(dir / "window.json", json);
  return LoadWindowState(dir.str());
}

TEST(WindowState, LoadedAndNormalised) {
  TempDir empty;
  EXPECT_EQ(LoadWindowState(empty.str()), WindowState{});
  EXPECT_EQ(LoadWindowState(""), WindowState{});
  struct Case {
    const char* json;
    // Positional: x, y, width, height, placed, maximized, zoom.
    WindowState want;
  };
  // Sizes are clamped, but zero means unset: a width of 500 becomes 960 and 20000 becomes 16384,
  // while 0 gives the default 1280. A position counts just with placed set and both coordinates
  // within 65536 either way, the limit included; x at 70000 therefore drops y and placed as well.
  // A null member is treated as absent, whereas a wrong type discards the whole file, even a valid
  // zoom beside it.
  const Case cases[] = {
      {R"({"width":500,"height":400})", {0, 0, 960, 600, false, false, 1}},
      {R"({"width":0,"height":700})", {0, 0, 1280, 820, false, false, 1}},
      {R"({"width":20000})", {0, 0, 16384, 820, false, false, 1}},
      {R"({"x":70000,"y":5,"placed":true})", {0, 0, 1280, 820, false, false, 1}},
      {R"({"x":-65536,"y":65536,"placed":true,"maximized":true})", {-65536, 65536, 1280, 820, true, true, 1}},
      {R"({"x":100,"y":100})", {0, 0, 1280, 820, false, false, 1}},
      {R"({"zoom":0.7})", {0, 0, 1280, 820, false, false, 0.67}},
      {R"({"zoom":0.1})", {0, 0, 1280, 820, false, false, 0.5}},
      {R"({"zoom":3})", {0, 0, 1280, 820, false, false, 2}},
      {R"({"zoom":-1})", {0, 0, 1280, 820, false, false, 1}},
      {R"({"zoom":0})", {0, 0, 1280, 820, false, false, 1}},
      {R"({"zoom":1.25,"other":[1,2],"width":null})", {0, 0, 1280, 820, false, false, 1.25}},
      // Not an object of these members and types: the defaults, whatever else it says.
      {R"({"width":1500.5,"zoom":1.5})", {}},
      {R"({"placed":"yes","zoom":1.5})", {}},
      {R"({"width":18446744073709551615})", {}},
      {R"([1,2])", {}},
      {R"({"width":1500)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(FromFile(c.json), c.want) << c.json;
}

TEST(WindowState, Zoom) {
  // Zoom moves on a fixed list of steps. 0.7 goes to 0.67 and 1.2 to 1.25; 1.05, midway between 1
  // and 1.1, gives 1. Values past the ends take the end step, while zero, negative and non-finite
  // values mean no usable zoom and give 1.
  const std::pair<double, double> nearest[] = {
      {0.7, 0.67}, {0.1, 0.5}, {3, 2}, {-1, 1}, {0, 1}, {1.05, 1}, {0.85, 0.8}, {1.2, 1.25},
      {std::numeric_limits<double>::infinity(), 1}, {std::nan(""), 1}};
  for (auto [x, want] : nearest) EXPECT_EQ(NearestZoom(x), want) << x;
  struct Step {
    int dir;
    double from, want;
  };
  // The starting value is first brought to a step: 0.7 counts as 0.67, so one step down is 0.5.
  // Just the sign of the direction matters, as 5 moves a single step, and 0 resets to 1. At 0.5
  // and 2 a further step stays put.
  const Step steps[] = {{1, 1, 1.1}, {1, 2, 2}, {-1, 0.5, 0.5}, {-1, 0.7, 0.5}, {0, 1.5, 1}, {-1, 1.1, 1}, {5, 0.5, 0.67}};
  for (auto s : steps) EXPECT_EQ(NextZoom(s.dir, s.from), s.want) << s.dir << " from " << s.from;
  // Unlike NearestZoom, ZoomIndex does not look for the closest step: 1.3 lies next to 1.25 but
  // gets the index of 1.
  EXPECT_EQ(ZoomIndex(1.3), ZoomIndex(1));
}

TEST(WindowState, SavedFileAndItsErrors) {
  TempDir dir;
  SaveWindowState(dir.str(), {-5, 12, 1400, 900, true, true, 1.25});
  EXPECT_EQ(Slurp(dir / "window.json"),
            "{\n  \"x\": -5,\n  \"y\": 12,\n  \"width\": 1400,\n  \"height\": 900,\n  \"placed\": true,\n"
            "  \"maximized\": true,\n  \"zoom\": 1.25\n}");
  // No temporary file may stay behind after a successful save.
  EXPECT_FALSE(fs::exists(dir / "window.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "window.json").c_str(), &st), 0);
  // Just the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LoadWindowState(dir.str()), (WindowState{-5, 12, 1400, 900, true, true, 1.25}));

  // Saving normalises as loading does, so out-of-range values never reach the file: the width of
  // 100 is written as 960 and the zoom of 0.66 as 0.67.
  SaveWindowState(dir.str(), {0, 0, 100, 100, false, false, 0.66});
  EXPECT_NE(Slurp(dir / "window.json").find("\"width\": 960"), std::string::npos);
  EXPECT_NE(Slurp(dir / "window.json").find("\"zoom\": 0.67\n}"), std::string::npos);
  SaveWindowState(dir.str(), {});
  EXPECT_NE(Slurp(dir / "window.json").find("\"zoom\": 1\n}"), std::string::npos);

  EXPECT_THROW(SaveWindowState("", {}), errors::Sentinel);
  try {
    // Saving does not create the data directory; a missing one is an error, and its text must
    // carry the prefix that says what failed.
    SaveWindowState(dir / "missing", {});
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("shell: save window state: ")) << e.what();
  }
}

// Collects what the controller does to the outside. The callbacks from Options point back into
// this object, so it must outlive the controller and stay where it is; the tests declare it first
// for that reason.
struct Harness {
  TempDir dir;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, std::string>> notes;
  int quits = 0;
  bool keep = false;
  bool failBrowser = false;

  ControllerOptions Options() {
    ControllerOptions o;
    o.GOOS = "windows";
    o.DataDir = dir.str();
    o.HasTray = true;
    // Reads the flag when called, so a test can change keep, like failBrowser, after the
    // controller is built.
    o.KeepInTray = [this] { return keep; };
    o.Quit = [this] { ++quits; };
    o.OpenBrowser = [this](const std::string& u) {
      if (failBrowser) throw errors::Error("no browser");
      opened.push_back(u);
    };
    o.Notify = [this](const std::string& t, const std::string& m) { notes.emplace_back(t, m); };
    o.DownloadsDir = dir / "Downloads";
    o.Log = std::make_shared<Logger>(sink, LogLevel::Debug);
    return o;
  }
};

TEST(Controller, ShowBeforeAndAfterAttach) {
  Harness h;
  Controller c(h.Options());
  auto n = std::make_shared<FakeNative>();
  EXPECT_EQ(c.Current(), "");
  // With no window attached a request is just remembered, and Current already reports it.
  c.ShowPanel("http://127.0.0.1:1/admin/");
  c.ShowPanel("http://127.0.0.1:1/admin/#t=1");  // the last request wins
  EXPECT_EQ(c.Current(), "http://127.0.0.1:1/admin/#t=1");
  c.Attach(n);
  EXPECT_EQ(n->calls, std::vector<std::string>{"navigate"});  // attaching does not show
  EXPECT_EQ(n->navigations.back(), "http://127.0.0.1:1/admin/#t=1");

  n->calls.clear();
  // The address is the one already loaded, so the window is brought up without a navigation, which
  // would lose the state of the page.
  c.ShowPanel("http://127.0.0.1:1/admin/#t=1");
  EXPECT_EQ(n->calls, std::vector<std::string>{"show"});
  n->calls.clear();
  // OpenPage, unlike ShowPanel, navigates even to the current address.
  c.OpenPage("http://127.0.0.1:1/admin/#t=1");
  EXPECT_EQ(n->calls, (std::vector<std::string>{"navigate", "show"}));

  c.Detach();
  EXPECT_EQ(c.Current(), "http://127.0.0.1:1/admin/#t=1");
  n->calls.clear();
  // The address was delivered before the detach, so attaching again must not load it a second
  // time. The request made while detached, further down, is pending and does navigate.
  c.Attach(n);  // nothing new was asked for meanwhile
  EXPECT_TRUE(n->calls.empty());
  c.Detach();
  c.ShowPanel("http://127.0.0.1:1/admin/x");
  c.Attach(n);
  EXPECT_EQ(n->navigations.back(), "http://127.0.0.1:1/admin/x");
}

TEST(Controller, PanelPathsAndCommands) {
  Harness h;
  auto o = h.Options();
  int checks = 0;
  o.CheckUpdates = [&] { ++checks; };
  Controller c(o);
  auto n = std::make_shared<FakeNative>();
  c.Attach(n);
  // ShowPath needs the host of the current address to build a full one. With no address, or with
  // about:blank, it must do nothing, so about:blank stays the sole navigation.
  c.ShowPath("/admin/desktop");  // no current address yet
  c.ShowPanel("about:blank");
  c.ShowPath("/admin/desktop");  // no host
  EXPECT_EQ(n->navigations, std::vector<std::string>{"about:blank"});

  c.ShowPanel("http://user@127.0.0.1:8321/admin/bookings?x=1");
  c.OnMenuAction("settings");
  // Scheme, host and port come from the current address; the user part, the old path and the query
  // are dropped.
  EXPECT_EQ(n->navigations.back(), "http://127.0.0.1:8321/admin/desktop");
  c.OnMenuAction("about");
  EXPECT_EQ(n->navigations.back(), "http://127.0.0.1:8321/admin/informazioni");
  c.OnMenuAction("check_updates");
  EXPECT_EQ(checks, 1);
  c.OnMenuAction("open_in_browser");
  // The browser gets the page now shown, the one from "about". The update check in between ran its
  // callback and did not navigate.
  EXPECT_EQ(h.opened, std::vector<std::string>{"http://127.0.0.1:8321/admin/informazioni"});
  c.OnMenuAction("reload");
  EXPECT_EQ(n->calls.back(), "reload");
  c.OnMenuAction("zoom_in");
  c.OnMenuAction("zoom_in");
  c.OnMenuAction("zoom_out");
  // From 1 the steps are 1.1, 1.25 and back to 1.1. Attaching sent no zoom of its own, or the list
  // would be longer.
  EXPECT_EQ(n->zooms, (std::vector<double>{1.1, 1.25, 1.1}));
  // A zoom step is written to disk at once, without waiting for the window to close.
  EXPECT_EQ(LoadWindowState(h.dir.str()).Zoom, 1.1);
  c.OnMenuAction("zoom_reset");
  EXPECT_EQ(c.State().Zoom, 1);
  c.OnMenuAction("quit");
  EXPECT_EQ(h.quits, 1);
  EXPECT_FALSE(h.sink->Has("desktop window: unknown menu action"));
  c.OnMenuAction("help");
  EXPECT_TRUE(h.sink->Has("desktop window: unknown menu action"));

  // Without CheckUpdates the information page stands in; without Zoom the zoom actions are unknown.
  Harness h2;
  Controller plain(h2.Options());
  // A copy of the command table: emptying an entry here makes Dispatch answer false for its
  // actions.
  auto cmds = plain.Commands();
  cmds.Zoom = nullptr;
  EXPECT_FALSE(cmds.Dispatch("zoom_in"));
  EXPECT_FALSE(cmds.Dispatch("zoom_reset"));
  EXPECT_TRUE(cmds.Dispatch("check_updates"));
  cmds.Quit = nullptr;
  EXPECT_FALSE(cmds.Dispatch("quit"));
}

TEST(Controller, CloseKeepsInTrayOrQuits) {
  struct Case {
    const char* goos;
    bool hasTray, keep;
    CloseBehaviour want;
  };
  // On Windows hiding needs both a tray and the setting, since a hidden window without a tray icon
  // could not be brought back. On darwin closing hides with neither.
  const Case cases[] = {
      {"windows", true, true, CloseBehaviour::Hide},
      {"windows", true, false, CloseBehaviour::Quit},
      {"windows", false, true, CloseBehaviour::Quit},
      {"darwin", false, false, CloseBehaviour::Hide},
  };
  for (const auto& k : cases) {
    Harness h;
    h.keep = k.keep;
    auto o = h.Options();
    o.GOOS = k.goos;
    o.HasTray = k.hasTray;
    Controller c(o);
    auto n = std::make_shared<FakeNative>();
    // The zoom of 0 is a marker: the saved file must hold 1.1, the controller's own value after
    // one step, and not what the frame says.
    n->frame = WindowState{30, 40, 1500, 950, true, true, 0};
    c.Attach(n);
    c.Zoom(1);
    EXPECT_EQ(c.OnClose(), k.want) << k.goos << k.hasTray << k.keep;
    EXPECT_EQ(h.quits, k.want == CloseBehaviour::Quit ? 1 : 0);
    // The frame is read before the window hides, so "hide" comes last. When quitting, nothing
    // follows "frame", because the controller calls its Quit callback and does not terminate the
    // window itself.
    EXPECT_EQ(n->calls.back(), k.want == CloseBehaviour::Hide ? "hide" : "frame");
    // The frame is saved with the controller's own zoom.
    EXPECT_EQ(LoadWindowState(h.dir.str()), (WindowState{30, 40, 1500, 950, true, true, 1.1}));
  }
  Harness h;
  auto o = h.Options();
  // A missing callback counts as not keeping the program in the tray.
  o.KeepInTray = nullptr;
  Controller c(o);
  EXPECT_EQ(c.OnClose(), CloseBehaviour::Quit);  // no window attached: nothing to save
  EXPECT_FALSE(fs::exists(h.dir / "window.json"));
}

TEST(Controller, FrameFailuresAndSaveFailures) {
  Harness h;
  Controller c(h.Options());
  auto n = std::make_shared<FakeNative>();
  c.Attach(n);
  c.SaveFrame();  // unreadable frame
  EXPECT_FALSE(fs::exists(h.dir / "window.json"));
  EXPECT_EQ(c.State(), WindowState{});

  // Removing the data directory makes the next save fail, which must be logged and not thrown.
  fs::remove_all(h.dir.path());
  n->frame = WindowState{1, 2, 1000, 700, true, false, 0};
  c.SaveFrame();
  EXPECT_TRUE(h.sink->Has("desktop window state not saved"));
  EXPECT_EQ(c.State(), (WindowState{1, 2, 1000, 700, true, false, 1}));  // kept in memory all the same
  fs::create_directories(h.dir.path());

  auto o = h.Options();
  // Without a data directory the controller still works, but keeps its state in memory.
  o.DataDir = "";
  Controller noDir(o);
  noDir.Attach(n);
  noDir.SaveFrame();
  noDir.Zoom(1);
  EXPECT_FALSE(fs::exists(h.dir / "window.json"));
}

TEST(Controller, ExternalLinksAndNotificationClicks) {
  Harness h;
  Controller c(h.Options());
  auto n = std::make_shared<FakeNative>();
  c.Attach(n);
  c.ShowPanel("http://127.0.0.1:8321/admin/");
  c.OpenExternal("https://www.example.com/help");
  c.OpenExternal("mailto:info@example.it");
  c.OpenExternal("http://127.0.0.1:8321/admin/seasons");  // stays in the panel
  c.OpenExternal("file:///etc/passwd");
  c.OpenExternal("https://user:pw@www.example.com/");
  // Just the first two addresses reach the browser. The panel's own page, the file scheme and the
  // address with a user and password are held back.
  EXPECT_EQ(h.opened, (std::vector<std::string>{"https://www.example.com/help", "mailto:info@example.it"}));
  EXPECT_TRUE(h.sink->Has("desktop window: external link refused"));
  h.failBrowser = true;
  c.OpenExternal("https://www.example.com/");
  EXPECT_TRUE(h.sink->Has("desktop window: browser not opened"));

  n->calls.clear();
  c.OnNotificationClick("http://0.0.0.0:1/admin/backups?x=1");
  EXPECT_EQ(n->navigations.back(), "http://127.0.0.1:8321/admin/backups?x=1");
  EXPECT_EQ(n->calls, (std::vector<std::string>{"navigate", "show"}));
  n->calls.clear();
  // A path outside the panel brings the window up but leaves its page alone.
  c.OnNotificationClick("http://127.0.0.1:8321/api/v1/x");
  EXPECT_EQ(n->calls, std::vector<std::string>{"show"});
}

TEST(Controller, Downloads) {
  Harness h;
  Controller c(h.Options());
  // The backslash counts as a separator, so the leading "..\" is cut off and the file stays in the
  // downloads folder; the question mark, not allowed in Windows names, becomes an underscore.
  EXPECT_EQ(c.DownloadDestination("..\\Report?.pdf"), h.dir / "Downloads" + "/Report_.pdf");
  c.DownloadFinished("/x/Downloads/a.pdf", false);
  c.DownloadFinished("/x/Downloads/b.pdf", true);
  ASSERT_EQ(h.notes.size(), 2u);
  EXPECT_EQ(h.notes[0].first, "Velmora");
  EXPECT_NE(h.notes[0].second.find("a.pdf"), std::string::npos);
  EXPECT_NE(h.notes[1].second.find("b.pdf"), std::string::npos);
  // The file names differ anyway; the log lines below show that the two outcomes are also told
  // apart.
  EXPECT_NE(h.notes[0].second, h.notes[1].second);
  EXPECT_TRUE(h.sink->Has("desktop window: download saved"));
  EXPECT_TRUE(h.sink->Has("desktop window: download failed"));
}

}  // namespace
}  // namespace velmora::desktop
