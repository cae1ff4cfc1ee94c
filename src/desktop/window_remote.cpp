/*
 * Runs the remote panel window and the pairing window, each blocking in Run until its loop ends.
 * Both create a view, attach callbacks and start TerminateOnDone, whose thread ends the loop when
 * the context is done. The function it returns must be called after Run, while the view still
 * exists.
 */
#include "desktop/window_remote.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/messages.h"
#include "desktop/pairing_html.h"
#include "desktop/window_files.h"
#include "desktop/window_links.h"

namespace velmora::desktop {

namespace {

// Page arguments may be malformed: a missing or non-text entry, or a value that is not an array,
// becomes an empty string.
std::string TextArg(const nlohmann::json& args, std::size_t i) {
  if (!args.is_array() || i >= args.size() || !args[i].is_string()) return "";
  return args[i].get<std::string>();
}

// The replace handler matters because dump would otherwise throw on text that is not valid UTF-8,
// such as an error message.
std::string AsJSONText(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void EndLoop(WebView& view) {
  view.Dispatch([&view] { view.Terminate(); });
}

}  // namespace

// The thread checks ctx about every 50 ms and keeps a reference to view. Call the returned
// function before dropping it, since destroying a joinable std::thread ends the process; a second
// call does nothing more.
std::function<void()> TerminateOnDone(const Context& ctx, WebView& view) {
  struct Watch {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
  };
  auto w = std::make_shared<Watch>();
  auto t = std::make_shared<std::thread>([w, ctx, &view] {
    std::unique_lock lock(w->mu);
    while (!w->stopped) {
      if (ctx.Done()) {
        EndLoop(view);
        return;
      }
      w->cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  });
  return [w, t] {
    {
      std::lock_guard lock(w->mu);
      w->stopped = true;
    }
    w->cv.notify_all();
    if (t->joinable()) t->join();
  };
}

void OpenRemoteWindow(const Context& ctx, WebViewLibrary& lib, const RemoteWindowOptions& o) {
  // When KioskBrowser returns true it has taken over, and no window is created.
  if (o.Kiosk && o.KioskBrowser && o.KioskBrowser(ctx, o)) return;
  auto view = lib.Create(false);
  if (!view) throw ErrWebViewUnavailable;
  view->SetTitle(o.Title);
  view->SetSize(o.Width, o.Height, o.Kiosk ? WebView::SizeHint::Fixed : WebView::SizeHint::None);
  if (o.OpenExternal) {
    view->Bind("velmoraOpenExternal", [o](const std::string& args) -> std::string {
      auto target = FirstTextArgument(args);
      if (AllowExternal(o.URL, target)) o.OpenExternal(target);
      return "null";
    });
  }
  view->AddInitScript(o.Init);

  ControllerOptions c;
  c.GOOS = "windows";
  WebView* v = view.get();
  c.Quit = [v] { EndLoop(*v); };
  c.OpenBrowser = o.OpenExternal;
  c.DownloadsDir = UserDownloadsFolder();
  c.SettingsPath = "/admin/";
  auto ctrl = std::make_shared<Controller>(std::move(c));
  ctrl->ShowPanel(o.URL);
  auto win = Adopt(*view, ctrl);
  auto stop = TerminateOnDone(ctx, *view);
  view->Run();
  // Joins the watcher first, so its thread cannot use the view during the teardown below.
  stop();
  win->Detach();
  win->Destroy();
  win.reset();
}

bool AskPairing(const Context& ctx, WebViewLibrary& lib, const std::function<void(const PairingAnswer&)>& pair) {
  auto view = lib.Create(false);
  if (!view) throw ErrWebViewUnavailable;
  std::mutex mu;
  bool paired = false;
  view->SetTitle(T("menu.pairing_title"));
  view->SetSize(560, 560, WebView::SizeHint::None);
  WebView* v = view.get();
  // Capturing locals by reference works because Run blocks in this frame. An empty reply means
  // success; on an exception its text is returned and the loop keeps running, so the user can try
  // again.
  view->Bind("velmoraPair", [&, v](const std::string& args) -> std::string {
    auto j = nlohmann::json::parse(args, nullptr, false);
    try {
      pair({TextArg(j, 0), TextArg(j, 1), TextArg(j, 2), TextArg(j, 3)});
    } catch (const std::exception& e) {
      return AsJSONText(e.what());
    } catch (...) {
      return AsJSONText(errors::Text(std::current_exception()));
    }
    {
      std::lock_guard lock(mu);
      paired = true;
    }
    EndLoop(*v);
    return AsJSONText("");
  });
  view->SetHTML(PairingHTML());
  auto stop = TerminateOnDone(ctx, *view);
  view->Run();
  bool ok;
  {
    std::lock_guard lock(mu);
    // Stays false when the loop ended without a successful pairing, for example because ctx was
    // done.
    ok = paired;
  }
  stop();
  return ok;
}

}  // namespace velmora::desktop
