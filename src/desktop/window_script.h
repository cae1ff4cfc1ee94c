#pragma once
// The script every panel document runs before its own: it tells the page it runs in the
// desktop program (velmoraDesktop) and hands links that leave the panel to
// velmoraOpenExternal, which the window provides, instead of loading them.
#include <string>
#include <string_view>

namespace velmora::desktop {

// The program's own window: {"mode":"local","shell":"window","version":...}.
std::string InitScript(std::string_view version);
// A window on a paired instance: {"kiosk":...,"mode":"remote","version":...}.
std::string RemoteInitScript(std::string_view version, bool kiosk);

}  // namespace velmora::desktop
