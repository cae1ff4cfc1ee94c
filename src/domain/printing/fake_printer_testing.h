#pragma once
// A receipt printer stand-in on 127.0.0.1: accepts connections on a free port, records every
// byte up to the peer's half-close, and can answer the status request (and then close), stay
// silent, reset the connection, close it at once, stop reading, or read everything and hold the
// connection open.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::printing::testing {

class FakePrinter {
 public:
  enum class Mode { Record, Silent, Reset, Drop, StopReading, HoldOpen };

  explicit FakePrinter(Mode mode = Mode::Record) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakePrinter() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard l(mu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
  }

  int Port() const { return port_; }
  // The two status bytes sent back after a status request; none: no answer.
  void AnswerStatus(std::vector<std::uint8_t> bytes) {
    std::lock_guard l(mu_);
    status_ = std::move(bytes);
    close_after_answer_ = false;
  }
  // The same, then the connection closed at once, as a printer that answers less than asked.
  void AnswerStatusAndClose(std::vector<std::uint8_t> bytes) {
    std::lock_guard l(mu_);
    status_ = std::move(bytes);
    close_after_answer_ = true;
  }
  void SetMode(Mode m) { mode_ = m; }

  // The streams received, one per finished connection (status requests included).
  std::vector<std::string> Streams() const {
    std::lock_guard l(mu_);
    return streams_;
  }
  // Waits until n connections have finished; false after the time limit.
  bool WaitStreams(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return streams_.size() >= n; });
  }
  int Accepted() const { return accepted_; }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      std::lock_guard l(mu_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    const auto mode = mode_.load();
    if (mode == Mode::Reset) {
      linger lg{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      ::close(c);
      finish("");
      return;
    }
    if (mode == Mode::Drop) {
      ::close(c);
      finish("");
      return;
    }
    if (mode == Mode::StopReading) {
      int small = 4096;
      ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      for (int i = 0; i < 60 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::close(c);
      finish("");
      return;
    }
    std::string got;
    bool answered = false;
    char buf[65536];
    for (;;) {
      timeval tv{0, 200000};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n == 0) break;
      if (n < 0) {
        if (stop_) break;
        continue;  // idle: keep waiting for the half-close
      }
      got.append(buf, static_cast<std::size_t>(n));
      std::vector<std::uint8_t> answer;
      bool close_after = false;
      {
        std::lock_guard l(mu_);
        answer = status_;
        close_after = close_after_answer_;
      }
      if (mode == Mode::Record && !answered && !answer.empty() &&
          got.find(std::string("\x10\x04\x02\x10\x04\x04", 6)) != std::string::npos) {
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        answered = true;
        if (close_after) break;
      }
    }
    if (mode == Mode::HoldOpen)
      for (int i = 0; i < 60 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(c);
    finish(std::move(got));
  }

  void finish(std::string s) {
    std::lock_guard l(mu_);
    streams_.push_back(std::move(s));
    cv_.notify_all();
  }

  std::atomic<Mode> mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::uint8_t> status_;
  bool close_after_answer_ = false;
  std::vector<std::string> streams_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace velmora::printing::testing
