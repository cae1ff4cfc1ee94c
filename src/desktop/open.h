#pragma once
// Handing links, folders and notifications to the desktop: programs started without a shell,
// holding no descriptor of ours above standard error.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace velmora::desktop {

inline const errors::Sentinel ErrRefusingToOpen("desktop: refusing to open this target");

struct Command {
  std::string Program;
  std::vector<std::string> Args;
};

// http(s) with a host and no user information, or mailto: with something after the colon.
bool IsWebLink(std::string_view text);
Command OpenCommand(std::string_view goos, const std::string& target);
// Whether the system has a notification command (not on "windows").
bool NotifyCommand(std::string_view goos, const std::string& title, const std::string& body, Command* out);

// Told, on the reaping thread, why a started program failed: "\"xdg-open\" exited with status 3".
using StartFailed = std::function<void(const std::string& why)>;

// Starts program with args (looked up in PATH), never through a shell. The child inherits only
// descriptors 0 to 2; a thread reaps it and calls failed when it ends other than with status 0.
// Returns once it started.
void Start(const Command& c, StartFailed failed = {});

void OpenURL(std::string_view goos, const std::string& url);
void OpenFolder(std::string_view goos, const std::string& path);
// ErrRefusingToOpen for a relative path, a network path, one beginning with "-", one holding
// "://", or one that is not an existing folder.
void CheckFolder(const std::string& path);
// Nothing (and no error) where the system has no command.
void Notify(std::string_view goos, const std::string& title, const std::string& body);

// The process-wide receiver of clicked notifications' page addresses (none clears it).
void SetNotificationHandler(std::function<void(const std::string&)> handler);
// A desktop notification naming a panel page; this platform reports no clicks, so the page
// is not passed on.
void ShowNotification(std::string_view goos, const std::string& title, const std::string& message,
                      const std::string& page);

}  // namespace velmora::desktop
