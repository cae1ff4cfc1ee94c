/*
 * Turns links, folders and messages into commands of the desktop named by goos and runs them as
 * separate processes. OpenURL and OpenFolder first check their target, then hand the command from
 * OpenCommand to Start; Notify takes its command from NotifyCommand and returns quietly if there
 * is none. Start throws when the process cannot be created, while a later failure is known only to
 * the detached thread that waits for it.
 */
#include "desktop/open.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/text.h"

extern char** environ;

namespace velmora::desktop {

namespace fs = std::filesystem;

namespace {

std::mutex handler_mu;
std::function<void(const std::string&)> notification_handler;

}  // namespace

bool IsWebLink(std::string_view text) {
  for (char c : text) {
    // The cast matters where char is signed: bytes of UTF-8 above 0x7f would be negative and be
    // refused as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto scheme = ToLowerASCII(text.substr(0, colon));
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  auto rest = text.substr(colon + 1);
  if (scheme == "mailto") return !rest.empty() && !rest.starts_with("//");
  if (scheme != "http" && scheme != "https") return false;
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  // A bracketed IPv6 address holds colons of its own, so it is cut at the bracket and not at the
  // port: [::1]:80 gives ::1.
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return !host.empty();
}

Command OpenCommand(std::string_view goos, const std::string& target) {
  if (goos == "darwin") return {"open", {target}};
  if (goos == "windows") {
    if (IsWebLink(target)) return {"rundll32", {"url.dll,FileProtocolHandler", target}};
    return {"explorer", {target}};
  }
  return {"xdg-open", {target}};
}

// When the result is false, out is left untouched.
bool NotifyCommand(std::string_view goos, const std::string& title, const std::string& body, Command* out) {
  if (goos == "windows") return false;
  if (goos == "darwin") {
    // Keeps a quote or backslash in the text from ending the AppleScript string early: a"b is
    // passed as a\"b.
    auto esc = [](const std::string& s) {
      std::string r;
      for (char c : s) {
        if (c == '\\' || c == '"') r += '\\';
        r += c;
      }
      return r;
    };
    *out = {"osascript", {"-e", "display notification \"" + esc(body) + "\" with title \"" + esc(title) + "\""}};
    return true;
  }
  *out = {"notify-send", {"--app-name=Velmora", "--", title, body}};
  return true;
}

void Start(const Command& c, StartFailed failed) {
  std::vector<char*> argv;
  // The pointers borrow from c, which outlives the spawn call; the casts are there because argv
  // takes non-const pointers.
  argv.push_back(const_cast<char*>(c.Program.c_str()));
  for (const auto& a : c.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Sockets made by Asio and libcurl are not close-on-exec: a browser that kept one would hold
  // the server's port or the instance lock long after this program ended.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, c.Program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns its error number, so rc is used here and not errno.
  if (rc != 0) throw errors::Error(fmt::format("exec: \"{}\": {}", c.Program, std::strerror(rc)));
  // The thread may outlive both the caller and c, so it holds its own copies. Without the wait, an
  // ended child would remain as a zombie.
  std::thread([pid, program = c.Program, failed = std::move(failed)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      // A signal only interrupts the wait, which is tried again. After another error no exit
      // status is known, so failed is not called.
      if (errno != EINTR) return;
    }
    if (!failed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) return;
    failed(WIFEXITED(status) ? fmt::format("\"{}\" exited with status {}", program, WEXITSTATUS(status))
                             : fmt::format("\"{}\" ended by signal {}", program, WTERMSIG(status)));
  }).detach();
}

void OpenURL(std::string_view goos, const std::string& url) {
  if (!IsWebLink(url)) throw ErrRefusingToOpen;
  Start(OpenCommand(goos, url));
}

void CheckFolder(const std::string& path) {
  if (!fs::path(path).is_absolute() || path.starts_with("\\\\") || path.starts_with("-") ||
      path.find("://") != std::string::npos) {
    throw ErrRefusingToOpen;
  }
  struct stat st {};
  // stat follows symbolic links, so a link to an existing folder is accepted.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw ErrRefusingToOpen;
}

void OpenFolder(std::string_view goos, const std::string& path) {
  CheckFolder(path);
  Start(OpenCommand(goos, fs::path(path).lexically_normal().string()));
}

void Notify(std::string_view goos, const std::string& title, const std::string& body) {
  Command c;
  if (!NotifyCommand(goos, title, body, &c)) return;
  Start(c);
}

void SetNotificationHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(handler_mu);
  notification_handler = std::move(handler);
}

void ShowNotification(std::string_view goos, const std::string& title, const std::string& message,
                      const std::string&) {
  Notify(goos, title, message);
}

}  // namespace velmora::desktop
