/*
 * Forks and execs a child with its standard output and error on two pipes, and runs one reader
 * thread per pipe that appends to a string under a shared mutex. A test can wait for text on
 * standard error while the child runs, then wait for the exit code, which also joins the readers
 * so that the collected text is complete. A child not waited for to its end is killed on
 * destruction.
 */
#pragma once
// For tests: one run of a program of this project as its own process, with a private
// environment and working folder; its output is collected as it comes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Program {
 public:
  Program(const fs::path& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const fs::path& cwd = fs::current_path()) {
    std::vector<std::string> envs;
    for (const char* keep : {"PATH", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (env.count(keep) != 0) continue;  // the test's own value wins
      if (const char* v = std::getenv(keep)) envs.push_back(std::string(keep) + "=" + v);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // These hold pointers into argv and envs, so neither may change from here on. They are built
    // before the fork because the child of a threaded process should not allocate.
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
      // A blocked signal stays blocked across fork and exec, so without this a mask in the test
      // process could keep Signal from reaching the program.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // The folder is changed first, so a relative program path is resolved against it. If either
      // call fails, the child ends with 127, as a shell reports a command not found.
      if (::chdir(dir.c_str()) == 0) ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // With the parent's write ends closed, read meets end of file once the last holder in the
    // child's process tree closes its copy.
    readers_.emplace_back([this, fd = out[0]] { Drain(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { Drain(fd, err_); });
  }
  virtual ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (auto& t : readers_) t.join();
  }

  void Signal(int sig) const { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }

  // The exit code, or 128 + the signal that ended it; -1 when it is still running after timeout.
  int Wait(std::chrono::seconds timeout = 60s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(20ms);
    }
    // The child is reaped and its pid may be reused, so the destructor must no longer signal it.
    exited_ = true;
    for (auto& t : readers_) t.join();
    readers_.clear();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Whether standard error came to hold text within the timeout.
  bool WaitForErr(const std::string& text, std::chrono::seconds timeout = 60s) {
    std::unique_lock lock(mu_);
    // Once both pipes have ended no more text can come, so the wait stops early; the second search
    // tells a match from that end.
    return cv_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos || closed_ == 2; }) &&
           err_.find(text) != std::string::npos;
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
  // Pipes read to their end, guarded by mu_; 2 means that both streams are complete.
  int closed_ = 0;
  std::vector<std::thread> readers_;
};

}  // namespace velmora::testing
