#pragma once
// Windows on a paired instance over the web-view library: the panel window, and the pairing
// form whose answers go to the caller's pairing.
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "desktop/window_view.h"

namespace velmora::desktop {

struct RemoteWindowOptions {
  std::string URL;  // the panel's "/admin/", on the instance or through the loopback proxy
  std::string Title;
  bool Kiosk = false;  // fixed size
  std::string Init;    // RemoteInitScript
  // Throws when the address cannot be opened.
  std::function<void(const std::string&)> OpenExternal;
  int Width = 1366;
  int Height = 860;
  // With Kiosk: shows the panel in a kiosk browser until ctx ends and gives true, or gives
  // false at once when there is no such browser (the web view then shows it, at a fixed size).
  std::function<bool(const Context&, const RemoteWindowOptions&)> KioskBrowser;
};

// Shows the panel until the window is closed or ctx ends. Only web or mail links that leave
// the panel reach OpenExternal. ErrWebViewUnavailable when the library makes no window.
void OpenRemoteWindow(const Context& ctx, WebViewLibrary& lib, const RemoteWindowOptions& o);

// What the pairing form gives.
struct PairingAnswer {
  std::string QR;
  std::string URL;
  std::string Code;
  std::string DeviceName;
};

// The form until a pairing succeeds (true; the window then closes itself), the user closes
// it or ctx ends (false). pair throws to refuse: the form shows the error's text and stays.
bool AskPairing(const Context& ctx, WebViewLibrary& lib, const std::function<void(const PairingAnswer&)>& pair);

// Ends view's loop, through its own thread, when ctx ends first. The stop function ends the
// watch without touching the window.
std::function<void()> TerminateOnDone(const Context& ctx, WebView& view);

}  // namespace velmora::desktop
