#pragma once
// For tests: a blocking loopback client that speaks enough HTTP/1.1 to read answers one at a
// time, and streamed answers as their chunks arrive.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "http/server/server.h"

namespace velmora::http::server::testing {

// A port for a program under test to listen on later. Free when asked, and taken below the range
// the system hands out to outgoing connections: a port picked by binding to 0 and closed again
// can meanwhile become the source port of another test's client, and the program then fails to
// listen on it.
inline int UnusedPort() {
  int below = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> below;
  constexpr int kLowest = 10000;
  static std::atomic<int> next{kLowest + static_cast<int>(std::random_device{}() % 20000)};
  for (int tries = 0; tries < 1000; ++tries) {
    const int port = kLowest + (next++ - kLowest) % std::max(below - kLowest, 1);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no unused port");
}

// A connected TCP socket to an IPv4 "ip:port"; throws when nothing answers there.
// receive_buffer, when above 0, is the socket's receive buffer, set before it connects so that
// the connection is made for it.
inline int Connect(const std::string& addr, int receive_buffer = 0) {
  auto [host, port] = SplitHostPort(addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  return fd;
}

class Client {
 public:
  // A small receive_buffer makes a client that stops reading hold the server's writes after a
  // few kilobytes, where the system would grow its buffer to megabytes.
  explicit Client(const std::string& addr, int receive_buffer = 0) : fd_(Connect(addr, receive_buffer)) {
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  // How long one read waits for the server (5 s unless set).
  void ReadTimeout(std::chrono::seconds t) {
    timeval tv{static_cast<time_t>(t.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  Client& operator=(const Client&) = delete;
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Send(const std::string& s) {
    if (::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.size())) {
      throw std::runtime_error("send");
    }
  }
  // Sends what the server takes; a server that answers early and closes (a refused body) may
  // stop reading, which is not the test's failure.
  void SendAsFarAsRead(const std::string& s) {
    for (std::size_t sent = 0; sent < s.size();) {
      auto n = ::send(fd_, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Everything until the server closes the connection.
  std::string ReadAll() {
    while (Fill()) {
    }
    return std::exchange(buf_, std::string());
  }

  // A GET (or another method) with extra header lines ("Name: value\r\n" each).
  void Request(const std::string& method, const std::string& target, const std::string& headers = "") {
    Send(method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
  }

  // Sends a request and reads its answer on this (kept-alive) connection: its head and its body.
  std::pair<std::string, std::string> Exchange(const std::string& method, const std::string& target,
                                               const std::string& headers = "") {
    Request(method, target, headers);
    auto a = ReadAnswer(method == "HEAD");
    auto cut = a.find("\r\n\r\n");
    if (cut == std::string::npos) return {a, ""};
    return {a.substr(0, cut + 4), a.substr(cut + 4)};
  }

  // Reads one answer: head, then a Content-Length body or chunks up to the last one. The
  // answer to HEAD has no body whatever its headers say.
  std::string ReadAnswer(bool head_request = false) {
    std::string head = ReadHead();
    if (head.empty()) return buf_;
    return head + ReadBody(head, head_request);
  }

  // After ReadHead: the body that head announces.
  std::string ReadBody(const std::string& head, bool head_request = false) {
    std::string lower = Lower(head);
    std::string body;
    if (head_request || head.rfind("HTTP/1.1 304", 0) == 0 || head.rfind("HTTP/1.1 204", 0) == 0) {
      return body;
    }
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        auto n = NextChunk(body);
        if (n <= 0) break;
      }
    } else {
      size_t len = 0;
      if (auto at = lower.find("content-length: "); at != std::string::npos) len = std::stoul(lower.substr(at + 16));
      while (buf_.size() < len) {
        if (!Fill()) break;
      }
      body = buf_.substr(0, len);
      buf_.erase(0, std::min(len, buf_.size()));
    }
    return body;
  }

  // Reads the head of an answer ("" when the connection ended first) and leaves the body.
  std::string ReadHead() {
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill()) return "";
    }
    auto end = buf_.find("\r\n\r\n") + 4;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end);
    return head;
  }

  // After ReadHead of a chunked answer: decodes chunks into body until it holds needle. False
  // when the stream ended (last chunk or connection closed) or the read timed out first.
  bool ReadUntil(std::string& body, const std::string& needle) {
    // What was looked at before is not searched again: a long stream is read in linear time.
    for (std::size_t from = 0; body.find(needle, from) == std::string::npos;) {
      from = body.size() < needle.size() ? 0 : body.size() - needle.size() + 1;
      if (NextChunk(body) <= 0) return false;
    }
    return true;
  }

  // After ReadHead of a chunked answer: true when the body ends with the last chunk (what came
  // before it is appended to body).
  bool ReadToEnd(std::string& body) {
    for (;;) {
      auto n = NextChunk(body);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }

  // True when an answer (or the end of the connection) arrives within the wait.
  bool Readable(std::chrono::milliseconds wait) {
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }

  // True when the server closed the connection.
  bool ClosedByPeer() {
    if (!buf_.empty()) return false;
    char c;
    // A close with bytes of ours still unread arrives as a reset.
    auto n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  static std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // The value of a header in a head, "" when absent.
  static std::string HeaderOf(const std::string& head, const std::string& name) {
    auto lower = Lower(head);
    auto at = lower.find("\r\n" + Lower(name) + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }

 private:
  // One chunk appended to body: its size, 0 for the last chunk, -1 when reading failed.
  long NextChunk(std::string& body) {
    while (buf_.find("\r\n") == std::string::npos) {
      if (!Fill()) return -1;
    }
    auto eol = buf_.find("\r\n");
    size_t n = std::stoul(buf_.substr(0, eol), nullptr, 16);
    while (buf_.size() < eol + 2 + n + 2) {
      if (!Fill()) return -1;
    }
    body += buf_.substr(eol + 2, n);
    buf_.erase(0, eol + 2 + n + 2);
    return static_cast<long>(n);
  }

  bool Fill() {
    char tmp[4096];
    auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// A server on a free loopback port.
inline Options Loopback(int workers = 4) {
  Options o;
  o.Addr = "127.0.0.1:0";
  o.Workers = workers;
  return o;
}

// A started server on loopback with one client connection to it; shut down when destroyed.
struct Running {
  explicit Running(api::Handler handler, int workers = 2) : server(Loopback(workers), std::move(handler), nullptr) {
    server.Listen();
    server.Start();
    client = std::make_unique<Client>(server.Addr());
  }
  ~Running() {
    client.reset();
    server.Shutdown(WithTimeout(Context::Background(), std::chrono::seconds(5)).first);
  }
  Server server;
  std::unique_ptr<Client> client;
};

}  // namespace velmora::http::server::testing
