/*
 * Keeps the desktop program to one running instance per data folder and lets a later start reach
 * the first. The lock decides who runs; the instance file carries the address and token of the
 * ActivationServer, and SendActivation delivers them back to it as one JSON line. On the server
 * side one thread accepts connections and hands each to a short-lived thread, with a counter that
 * limits them and that Close waits on. The state file remembers a port number, which
 * ReserveLoopbackPort can probe again.
 */
#include "desktop/files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/private_file.h"
#include "core/uuid.h"
#include "errors/prefixed.h"

namespace velmora::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

errors::Error SysError(std::string_view what, int err) {
  return errors::Error(fmt::format("{}: {}", what, std::strerror(err)));
}

// Two digits a byte, high half first: 0x3f becomes "3f", and 32 bytes become 64 characters.
std::string Hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Gathers the differences of all bytes before deciding, so the time taken does not tell where the
// first wrong byte is. Only a difference in length ends early.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Splits the milliseconds: 1500 becomes 1 s and 500000 us. The limit holds for each single call,
// so the total time of a read is kept by ReadLine's deadline.
void SetDeadline(int fd, std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads up to and including the first line feed within max bytes, until the deadline.
std::optional<std::string> ReadLine(int fd, std::size_t max, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char buf[512];
  while (line.size() < max) {
    // Worked out anew in each round, so a peer that sends byte by byte cannot stretch the
    // deadline. Less than a millisecond left rounds down to zero and counts as over.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc <= 0) return std::nullopt;
    // Asks for no more than what is left of max: with max 512, a line of 600 bytes ends the loop
    // without an answer.
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, max - line.size()), 0);
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<std::size_t>(n));
    // Bytes received after the line feed are dropped, which suits connections that carry a single
    // line.
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl + 1);
  }
  return std::nullopt;
}

// send may take only a part, so the rest is sent in the next round. MSG_NOSIGNAL turns a closed
// peer into an error instead of a SIGPIPE that would end the process.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void MakePrivateDir(const std::string& dir) {
  fs::path p(dir);
  std::vector<fs::path> made;
  // Collects the missing folders from the deepest upwards. symlink_status does not follow links,
  // so a dangling link counts as present.
  for (auto cur = p; !cur.empty() && !fs::exists(fs::symlink_status(cur)); cur = cur.parent_path()) {
    made.push_back(cur);
    // The root is its own parent; without this the loop would not end.
    if (cur == cur.parent_path()) break;
  }
  // Parents first: for /a/b/c with only /a present, made holds c, b and the calls create b, then
  // c. EEXIST is accepted because another process may have created the folder since the check.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) throw SysError("mkdir " + it->string(), errno);
  }
}

void WriteJSON0600(const std::string& path, const nlohmann::json& value) { WritePrivateFile(path, value.dump(2)); }

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  // Without this check a self-assignment would release the lock it is meant to keep.
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

InstanceLock InstanceLock::Acquire(const std::string& dataDir) {
  errors::Prefixed("desktop: data dir", [&] { MakePrivateDir(dataDir); });
  const auto path = (fs::path(dataDir) / "velmora.lock").string();
  // O_NOFOLLOW refuses a link in place of the lock file. O_CLOEXEC keeps the descriptor out of
  // programs started later, which would otherwise hold the lock on after this process ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw errors::Prefix("desktop: lock", std::make_exception_ptr(SysError("open " + path, errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) throw ErrAlreadyRunning;
    throw errors::Prefix("desktop: lock", std::make_exception_ptr(SysError("flock " + path, err)));
  }
  InstanceLock l;
  l.fd_ = fd;
  return l;
}

// Closing the descriptor is what gives up the flock; setting -1 keeps a second call from closing a
// number that may by then belong to something else.
void InstanceLock::Release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void WriteInstanceInfo(const std::string& dataDir, const InstanceInfo& info) {
  // Keeps the members in the order written here, where a plain json object would sort them by
  // name.
  nlohmann::ordered_json j;
  j["pid"] = info.PID;
  j["base_url"] = info.BaseURL;
  j["open_url"] = info.OpenURL;
  if (!info.ActivateAddr.empty()) j["activate_addr"] = info.ActivateAddr;
  if (!info.ActivateToken.empty()) j["activate_token"] = info.ActivateToken;
  WritePrivateFile((fs::path(dataDir) / "instance.json").string(), j.dump(2));
}

InstanceInfo ReadInstanceInfo(const std::string& dataDir) {
  const auto path = (fs::path(dataDir) / "instance.json").string();
  std::ifstream in(path, std::ios::binary);
  // The stream need not set errno, so zero is reported as a missing file.
  if (!in) throw SysError("open " + path, errno != 0 ? errno : ENOENT);
  std::stringstream ss;
  ss << in.rdbuf();
  InstanceInfo info;
  errors::Prefixed("desktop: instance file", [&] {
    auto j = nlohmann::json::parse(ss.str());
    if (!j.is_object()) throw errors::Error("not a JSON object");
    // A missing member keeps its default; one of the wrong type throws and gets the prefix.
    auto text = [&](const char* k, std::string& out) {
      if (j.contains(k)) out = j.at(k).get<std::string>();
    };
    if (j.contains("pid")) info.PID = j.at("pid").get<std::int64_t>();
    text("base_url", info.BaseURL);
    text("open_url", info.OpenURL);
    text("activate_addr", info.ActivateAddr);
    text("activate_token", info.ActivateToken);
  });
  return info;
}

void RemoveInstanceInfo(const std::string& dataDir) {
  // Errors go into ec and are ignored, so absent files and repeated calls do no harm.
  std::error_code ec;
  fs::remove(fs::path(dataDir) / "instance.json", ec);
  fs::remove(fs::path(dataDir) / kOpenPageFile, ec);
}

// A missing file, bad JSON and a missing port all give 0, which ReserveLoopbackPort takes as no
// preference.
int LoadState(const std::string& dataDir) {
  try {
    std::ifstream in(fs::path(dataDir) / "state.json", std::ios::binary);
    if (!in) return 0;
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = nlohmann::json::parse(ss.str());
    return j.at("port").get<int>();
  } catch (...) {
    return 0;
  }
}

void SaveState(const std::string& dataDir, int port) {
  nlohmann::json j;
  j["port"] = port;
  WriteJSON0600((fs::path(dataDir) / "state.json").string(), j);
}

namespace {
// A listening socket on 127.0.0.1:port; -1 with errno on failure.
int ListenLoopback(int port, bool reuse) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    // The caller reads errno after the -1, so it has to survive the close.
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Tells which port the system picked after a bind to port 0; 0 means failure.
int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return 0;
  return ntohs(a.sin_port);
}
}  // namespace

int ReserveLoopbackPort(int preferred) {
  if (preferred >= 1024 && preferred <= 65535) {
    int fd = ListenLoopback(preferred, true);
    if (fd >= 0) {
      ::close(fd);
      return preferred;
    }
  }
  int fd = ListenLoopback(0, true);
  if (fd < 0) {
    throw errors::Prefix("desktop: no free loopback port", std::make_exception_ptr(SysError("listen 127.0.0.1:0", errno)));
  }
  int port = LocalPort(fd);
  ::close(fd);
  if (port == 0) throw errors::Error("desktop: unexpected listener address");
  return port;
}

std::unique_ptr<ActivationServer> ActivationServer::Listen(std::function<void()> on) {
  unsigned char raw[32];
  RandomBytes(raw, sizeof raw);
  int fd = ListenLoopback(0, false);
  if (fd < 0) {
    throw errors::Prefix("desktop: activation listener",
                         std::make_exception_ptr(SysError("listen 127.0.0.1:0", errno)));
  }
  std::unique_ptr<ActivationServer> s(new ActivationServer());
  s->fd_ = fd;
  s->port_ = LocalPort(fd);
  s->token_ = Hex(raw, sizeof raw);
  s->on_ = std::move(on);
  // Started last, because Serve and Handle read the fields above without a lock. The plain pointer
  // stays valid since the destructor joins the thread.
  s->thread_ = std::thread([p = s.get()] { p->Serve(); });
  return s;
}

ActivationServer::~ActivationServer() { Close(); }

std::string ActivationServer::Addr() const { return "127.0.0.1:" + std::to_string(port_); }

void ActivationServer::Close() {
  if (closing_.exchange(true)) return;
  // Joins before fd_ is closed, so Serve cannot poll or accept on a number that has been reused.
  // This can take one poll interval of 100 ms.
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  // Connections still being handled end within their own deadline; they hold no pointer to a
  // closed server beyond the counter, which the destructor waits for.
  while (handlers_.load() > 0) std::this_thread::sleep_for(10ms);
}

void ActivationServer::Serve() {
  while (!closing_.load()) {
    pollfd p{fd_, POLLIN, 0};
    // The short timeout is what lets the loop notice closing_.
    if (::poll(&p, 1, 100) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // fetch_add returns the old count: 7 admits the eighth connection, while 8 is refused and its
    // place given back.
    if (handlers_.fetch_add(1) >= kMaxHandlers) {
      handlers_.fetch_sub(1);
      ::close(c);
      continue;
    }
    std::thread([this, c] {
      Handle(c);
      ::close(c);
      // Has to be the last use of this: once the count is zero, Close returns and the server may
      // be destroyed.
      handlers_.fetch_sub(1);
    }).detach();
  }
}

void ActivationServer::Handle(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  SetDeadline(fd, 2000ms);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
      (ntohl(peer.sin_addr.s_addr) >> 24) != 127) {
    return;
  }
  auto line = ReadLine(fd, 512, deadline);
  if (!line) return;
  bool accepted = false;
  try {
    auto j = nlohmann::json::parse(*line);
    // value throws when a member has another type, such as a number for the token, and the catch
    // turns that into a plain "no".
    accepted = j.is_object() && j.value("action", std::string()) == "show" &&
               ConstantTimeEqual(j.value("token", std::string()), token_);
  } catch (...) {
    accepted = false;
  }
  WriteAll(fd, accepted ? "ok\n" : "no\n");
  // Runs on a thread of its own with a copy of on_, so a slow callback does not occupy a handler's
  // place. Close does not wait for it, so what it uses must outlive the server.
  if (accepted && on_) std::thread(on_).detach();
}

void SendActivation(const Context& ctx, const std::string& addr, const std::string& token) {
  auto refuse = [&] { return errors::Error(fmt::format("desktop: activation address \"{}\" is not loopback", addr)); };
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 >= addr.size()) throw refuse();
  const auto host = addr.substr(0, colon);
  int port = 0;
  try {
    std::size_t used = 0;
    port = std::stoi(addr.substr(colon + 1), &used);
    // used catches trailing characters: "80x" parses as 80 with used 2 of 3 and is refused. Text
    // without digits or out of range makes stoi throw, which ends in the same refusal.
    if (used != addr.size() - colon - 1 || port <= 0 || port > 65535) throw refuse();
  } catch (const std::logic_error&) {
    throw refuse();
  }
  in_addr ip{};
  if (::inet_pton(AF_INET, host.c_str(), &ip) != 1 || (ntohl(ip.s_addr) >> 24) != 127) throw refuse();
  // The context is looked at only here; after this the socket timeouts and the read deadline bound
  // the wait.
  ctx.Check();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SysError("socket", errno);
  auto closer = std::unique_ptr<int, void (*)(int*)>(&fd, [](int* f) { ::close(*f); });
  SetDeadline(fd, 2000ms);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr = ip;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw SysError("dial " + addr, errno);
  nlohmann::ordered_json m;
  m["token"] = token;
  m["action"] = "show";
  if (!WriteAll(fd, m.dump() + "\n")) throw SysError("write " + addr, errno);
  auto line = ReadLine(fd, 512, std::chrono::steady_clock::now() + 2s);
  if (!line) throw errors::Error("desktop: read activation reply: no answer");
  auto reply = *line;
  while (!reply.empty() && std::isspace(static_cast<unsigned char>(reply.back()))) reply.pop_back();
  if (reply != "ok") throw ErrActivationRefused;
}

}  // namespace velmora::desktop
