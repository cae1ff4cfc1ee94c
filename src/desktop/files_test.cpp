/*
 * Runs the data folder's files, the lock, the port probe and the activation exchange against the
 * real file system and loopback sockets. Each file test works in its own TempDir, which is removed
 * at the end. The socket tests speak to the server both through SendActivation and through raw
 * sockets, since bad lines and silent peers cannot be produced with the former. Callbacks run on
 * other threads, so they are counted with atomics and waited for.
 */
#include "desktop/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/uuid.h"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The UUID in the name keeps tests running at the same time apart; the destructor removes the
// folder with all its contents.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("velmora-desktop-" + NewUUIDv7())) { fs::create_directories(path_); }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(WriteJSON0600, ReplacesAtomicallyOwnerOnlyAndNeverThroughALink) {
  TempDir d;
  const auto target = d.path() / "state.json";
  // A planted link at the temporary name must not make the write land in its target.
  const auto victim = d.path() / "victim";
  { std::ofstream(victim) << "keep"; }
  fs::create_symlink(victim, d.path() / "state.json.tmp");
  WriteJSON0600(target.string(), nlohmann::json{{"port", 4242}});
  EXPECT_EQ(Slurp(victim), "keep");
  // Two blanks of indent and no line feed at the end.
  EXPECT_EQ(Slurp(target), "{\n  \"port\": 4242\n}");
  // Looks at the name itself without following it, so a link left behind would be noticed even if
  // its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.path() / "state.json.tmp")));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(LoadState(d.str()), 4242);
}

TEST(LauncherState, UnreadableOrBrokenStateIsPortZero) {
  TempDir d;
  EXPECT_EQ(LoadState(d.str()), 0);
  { std::ofstream(d.path() / "state.json") << "{port"; }
  EXPECT_EQ(LoadState(d.str()), 0);
  // Saving replaces the broken file, so one bad state does not last.
  SaveState(d.str(), 5000);
  EXPECT_EQ(LoadState(d.str()), 5000);
}

TEST(InstanceInfo, ActivationMembersOnlyWhenPresentAndReadBack) {
  TempDir d;
  // Both activation fields are empty and must not appear in the file at all, not even as empty
  // strings.
  WriteInstanceInfo(d.str(), {42, "http://127.0.0.1:5000", "http://127.0.0.1:5000/admin/", "", ""});
  EXPECT_EQ(Slurp(d.path() / "instance.json"),
            "{\n  \"pid\": 42,\n  \"base_url\": \"http://127.0.0.1:5000\",\n  \"open_url\": \"http://127.0.0.1:5000/admin/\"\n}");
  WriteInstanceInfo(d.str(), {7, "b", "o", "127.0.0.1:9", "tok"});
  auto info = ReadInstanceInfo(d.str());
  EXPECT_EQ(info.PID, 7);
  EXPECT_EQ(info.ActivateAddr, "127.0.0.1:9");
  EXPECT_EQ(info.ActivateToken, "tok");
  { std::ofstream(d.path() / "instance.json") << "not json"; }
  try {
    ReadInstanceInfo(d.str());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("desktop: instance file: ")) << e.what();
  }
  RemoveInstanceInfo(d.str());
  // The files are already gone; a second removal must not throw.
  RemoveInstanceInfo(d.str());
  EXPECT_ANY_THROW(ReadInstanceInfo(d.str()));
}

TEST(InstanceLock, HeldAcrossProcessesUntilReleasedAndFileNeverRemoved) {
  TempDir d;
  // Two levels are missing, so Acquire has to create the parent as well.
  const auto dir = (d.path() / "data" / "nested").string();
  auto lock = InstanceLock::Acquire(dir);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // Another process (flock locks belong to open files, so a child's own open counts as another holder).
  auto other_process_gets_it = [&] {
    // The child inherits the parent's descriptor, but its own open makes a separate holder that
    // competes for the lock. It leaves through _exit, so no destructor runs in it and the parent's
    // TempDir survives. A lock the child gains ends with it.
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open((fs::path(dir) / "velmora.lock").c_str(), O_RDWR);
      ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WEXITSTATUS(status) == 0;
  };
  EXPECT_FALSE(other_process_gets_it());
  // A second open in the same process conflicts too, because flock belongs to the open file and
  // not to the process.
  EXPECT_THROW(InstanceLock::Acquire(dir), errors::Sentinel);
  lock.Release();
  lock.Release();
  EXPECT_TRUE(other_process_gets_it());
  EXPECT_TRUE(fs::exists(fs::path(dir) / "velmora.lock"));
  auto again = InstanceLock::Acquire(dir);  // a lock file left behind does not stop a start
  EXPECT_TRUE(again.Held());
}

// Listens on a loopback port, or returns -1; reuse sets SO_REUSEADDR as the tested code's probe
// does.
int Bind(int port, bool reuse = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ReserveLoopbackPort, PrefersAFreePortInRangeElseAskTheSystem) {
  // None of these lies in 1024..65535, so the preference is skipped and the system picks.
  for (int bad : {0, 80, 70000}) {
    int p = ReserveLoopbackPort(bad);
    EXPECT_GE(p, 1024) << bad;
    EXPECT_NE(p, bad);
  }
  // The probe's socket is closed again, so the port is free for the next call to prefer.
  int free_port = ReserveLoopbackPort(0);
  EXPECT_EQ(ReserveLoopbackPort(free_port), free_port);
  // A socket that is listening blocks the port even for a probe with address reuse, which tells
  // this case from TIME_WAIT below.
  int held = Bind(free_port);
  ASSERT_GE(held, 0);
  EXPECT_NE(ReserveLoopbackPort(free_port), free_port);
  ::close(held);
}

TEST(ReserveLoopbackPort, APortLeftInTimeWaitIsStillFree) {
  // A connection closed by the listening side leaves the port in TIME_WAIT, as the last run's
  // server does (its listener reuses addresses, as Asio's do); the server rebinds it with
  // address reuse, so the probe must too.
  int port = ReserveLoopbackPort(0);
  int ln = Bind(port, true);
  ASSERT_GE(ln, 0);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = ::accept(ln, nullptr, nullptr);
  ::close(s);
  // The accepted side has closed first and so is the one to enter TIME_WAIT; the pause lets its
  // close reach the client before the client closes.
  std::this_thread::sleep_for(50ms);
  ::close(c);
  ::close(ln);
  EXPECT_EQ(ReserveLoopbackPort(port), port);
}

// Sends raw bytes and returns the reply ("" when the connection closed without one).
std::string Exchange(const std::string& addr, const std::string& bytes) {
  int port = std::stoi(addr.substr(addr.find(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[64];
  // Reads until the server closes. A reset, which can follow when the server leaves bytes unread,
  // ends the loop in the same way.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

TEST(Activation, OnlyTheRightShowLineRunsTheCallback) {
  std::atomic<int> shown{0};
  auto srv = ActivationServer::Listen([&] { ++shown; });
  const auto tok = srv->Token();
  // 32 random bytes written as hex.
  ASSERT_EQ(tok.size(), 64u);
  // Each row breaks one thing: the case of the action, the token's length, its content at the
  // right length, the JSON itself, and the length of the line.
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {R"({"token":")" + tok + R"(","action":"Show"})" "\n", "no\n"},
      {R"({"token":")" + tok.substr(1) + R"(","action":"show"})" "\n", "no\n"},
      {R"({"token":")" + std::string(64, 'a') + R"(","action":"show"})" "\n", "no\n"},
      {"not json\n", "no\n"},
      {std::string(600, 'x') + "\n", ""},  // no line feed within 512 bytes: no answer
  };
  for (const auto& c : cases) EXPECT_EQ(Exchange(srv->Addr(), c.line), c.reply) << c.line.substr(0, 40);
  // An accepted line would run the callback on another thread, so a wrong call gets time to show
  // before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(shown.load(), 0);
  SendActivation(Context::Background(), srv->Addr(), tok);
  // The "ok" is sent before the callback starts, so SendActivation may return first; this waits up
  // to a second.
  for (int i = 0; i < 100 && shown.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(shown.load(), 1);
  EXPECT_THROW(SendActivation(Context::Background(), srv->Addr(), "wrong"), errors::Sentinel);
  srv->Close();
}

TEST(Activation, SilentPeersAreDroppedAtTheDeadlineAndCannotStarveTheListener) {
  std::atomic<int> shown{0};
  auto srv = ActivationServer::Listen([&] { ++shown; });
  int port = std::stoi(srv->Addr().substr(10));
  std::vector<int> idle;
  // Opens twelve connections that send nothing: eight can be handled at once, and those beyond are
  // closed at once. The connects succeed before accept because the listen queue takes them.
  for (int i = 0; i < ActivationServer::kMaxHandlers + 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(fd);
  }
  // The first silent peer is closed unanswered within about 2 s.
  const auto t0 = std::chrono::steady_clock::now();
  char b;
  // Zero means that the server closed the connection without sending a byte.
  EXPECT_EQ(::recv(idle[0], &b, 1, 0), 0);
  // The deadline is 2 s; the rest is slack for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  for (int fd : idle) ::close(fd);
  // Throws, and so fails the test, if the silent peers had left the listener without a free place.
  SendActivation(Context::Background(), srv->Addr(), srv->Token());
  srv->Close();
}

TEST(SendActivation, RefusesAddressesThatAreNotLoopbackLiterals) {
  for (std::string addr : {"localhost:4000", "127.0.0.1", "10.0.0.1:4000", "127.0.0.1:x", ":4000"}) {
    try {
      SendActivation(Context::Background(), addr, "t");
      FAIL() << addr;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "desktop: activation address \"" + addr + "\" is not loopback");
    }
  }
}

}  // namespace
}  // namespace velmora::desktop
