// The server program itself, started as an operator starts it: its own process, environment,
// working folder and signals.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/server/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Beside this test in the build tree.
fs::path ProgramPath() { return fs::read_symlink("/proc/self/exe").parent_path() / "velmora"; }

// One run of the program with a private environment; its output is collected as it comes.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const fs::path& cwd = fs::current_path()) {
    std::vector<std::string> envs;
    for (const char* keep : {"PATH", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) envs.push_back(std::string(keep) + "=" + v);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<std::string> argv{ProgramPath().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const std::string dir = cwd.string();

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (::chdir(dir.c_str()) == 0) ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    readers_.emplace_back([this, fd = out[0]] { Drain(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { Drain(fd, err_); });
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (auto& t : readers_) t.join();
  }

  void Signal(int sig) const { ::kill(pid_, sig); }

  // The exit code, or 128 + the signal that ended it; -1 when it is still running after timeout.
  int Wait(std::chrono::seconds timeout = 60s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(20ms);
    }
    exited_ = true;
    for (auto& t : readers_) t.join();
    readers_.clear();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Whether standard error came to hold text within the timeout.
  bool WaitForErr(const std::string& text, std::chrono::seconds timeout = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos || closed_ == 2; }) &&
           err_.find(text) != std::string::npos;
  }

  // The address of "velmora listening"; empty when the program never got there.
  std::string ListeningAddr() {
    if (!WaitForErr("\"msg\":\"velmora listening\"")) return "";
    std::lock_guard lock(mu_);
    auto at = err_.find("\"msg\":\"velmora listening\"");
    auto begin = err_.rfind('\n', at);
    auto line = err_.substr(begin == std::string::npos ? 0 : begin + 1, err_.find('\n', at) - begin - 1);
    return nlohmann::json::parse(line).value("addr", "");
  }

  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  void Drain(int fd, std::string& into) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    ++closed_;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int closed_ = 0;
  std::vector<std::thread> readers_;
};

// Holds the database's write lock from outside, as a long transaction of another program would.
class WriteLock {
 public:
  explicit WriteLock(const fs::path& db) {
    if (sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("open " + db.string());
    }
    sqlite3_busy_timeout(db_, 10000);
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("lock: ") + sqlite3_errmsg(db_));
    }
  }
  ~WriteLock() { Release(); }
  void Release() {
    if (!db_) return;
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

constexpr const char* kKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
constexpr const char* kPassword = "a very long password";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("velmora-program-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A development server on a free loopback port with a first owner.
  std::map<std::string, std::string> ServeEnv(const fs::path& data) const {
    return {{"VELMORA_ADDR", "127.0.0.1:0"},
            {"VELMORA_DATA_DIR", data.string()},
            {"VELMORA_DEV", "true"},
            {"VELMORA_SECRET_KEY", kKey},
            {"VELMORA_BOOTSTRAP_OWNER_EMAIL", "owner@example.com"},
            {"VELMORA_BOOTSTRAP_OWNER_NAME", "Anna"},
            {"VELMORA_BOOTSTRAP_OWNER_ORG", "Lidi"},
            {"VELMORA_ADMIN_PASSWORD", kPassword}};
  }

  fs::path root_;
};

std::string SignInRequest() {
  const std::string body = std::string(R"({"email":"owner@example.com","password":")") + kPassword + "\"}";
  return "POST /api/admin/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(ProgramTest, AStopSignalLetsTheRequestInFlightFinishAndExitsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(sig));
    const fs::path data = root_ / std::to_string(sig);
    Program p({"serve"}, ServeEnv(data));
    const std::string addr = p.ListeningAddr();
    ASSERT_FALSE(addr.empty()) << p.Err();

    // The sign-in writes a session: with the database held it waits inside its handler while the
    // jobs go on around it.
    WriteLock lock(data / "velmora.db");
    velmora::http::server::testing::Client c(addr);
    c.Send(SignInRequest());
    std::this_thread::sleep_for(500ms);
    p.Signal(sig);
    ASSERT_TRUE(p.WaitForErr("\"msg\":\"shutting down\"", 10s)) << p.Err();
    lock.Release();
    const std::string answer = c.ReadAnswer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_EQ(p.Wait(), 0) << p.Err();
  }
}

}  // namespace
