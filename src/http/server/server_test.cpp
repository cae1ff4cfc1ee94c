#include "http/server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace velmora::http::server {
namespace {

using namespace std::chrono_literals;

// A blocking loopback client: enough HTTP/1.1 to read one answer at a time.
class Client {
 public:
  explicit Client(const std::string& addr) {
    auto [host, port] = SplitHostPort(addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect");
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }

  // Reads one answer: head, then a Content-Length body or chunks up to the last one.
  std::string ReadAnswer() {
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill()) return buf_;
    }
    auto head_end = buf_.find("\r\n\r\n") + 4;
    std::string head = buf_.substr(0, head_end);
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string body;
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      size_t pos = head_end;
      for (;;) {
        while (buf_.find("\r\n", pos) == std::string::npos) Fill();
        auto eol = buf_.find("\r\n", pos);
        size_t n = std::stoul(buf_.substr(pos, eol - pos), nullptr, 16);
        while (buf_.size() < eol + 2 + n + 2) Fill();
        body += buf_.substr(eol + 2, n);
        pos = eol + 2 + n + 2;
        if (n == 0) break;
      }
      buf_.erase(0, pos);
    } else {
      size_t len = 0;
      if (auto at = lower.find("content-length: "); at != std::string::npos) len = std::stoul(lower.substr(at + 16));
      while (buf_.size() < head_end + len) Fill();
      body = buf_.substr(head_end, len);
      buf_.erase(0, head_end + len);
    }
    return head + body;
  }

  // True when the server closed the connection.
  bool ClosedByPeer() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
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

Options Loopback() {
  Options o;
  o.Addr = "127.0.0.1:0";
  o.MaxBodyBytes = 1024;
  o.Workers = 4;
  return o;
}

TEST(Server, AnswersKeepsAliveAndReportsItsPort) {
  Server s(Loopback(), [](api::ResponseWriter& w, api::Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write(r.method + " " + r.path + " " + std::string(r.headers.Get("X-Test").value_or("")) + " " + r.body);
  }, nullptr);
  s.Listen();
  EXPECT_NE(s.Addr(), "127.0.0.1:0");
  s.Start();
  Client c(s.Addr());
  c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Test: one\r\n\r\n");
  auto a = c.ReadAnswer();
  EXPECT_NE(a.find("HTTP/1.1 200"), std::string::npos) << a;
  EXPECT_NE(a.find("GET /healthz one "), std::string::npos) << a;
  c.Send("POST /a%20b HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody");
  auto b = c.ReadAnswer();
  EXPECT_NE(b.find("POST /a b  body"), std::string::npos) << b;
  s.Shutdown(WithTimeout(Context::Background(), 2s).first);
}

TEST(Server, RefusesBodiesOverTheLimit) {
  std::atomic<int> calls{0};
  Server s(Loopback(), [&](api::ResponseWriter& w, api::Request&) {
    ++calls;
    w.Write("x");
  }, nullptr);
  s.Listen();
  s.Start();
  Client c(s.Addr());
  c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'a'));
  auto a = c.ReadAnswer();
  EXPECT_NE(a.find("HTTP/1.1 413"), std::string::npos) << a;
  EXPECT_EQ(calls.load(), 0);
  s.Shutdown(WithTimeout(Context::Background(), 2s).first);
}

TEST(Server, StreamsWhatTheHandlerFlushes) {
  Server s(Loopback(), [](api::ResponseWriter& w, api::Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    for (int i = 0; i < 3; ++i) {
      w.Write("data: " + std::to_string(i) + "\n\n");
      w.Flush();
    }
  }, nullptr);
  s.Listen();
  s.Start();
  Client c(s.Addr());
  c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = c.ReadAnswer();
  EXPECT_NE(a.find("text/event-stream"), std::string::npos) << a;
  EXPECT_NE(a.find("data: 0\n\ndata: 1\n\ndata: 2\n\n"), std::string::npos) << a;
  EXPECT_TRUE(c.ClosedByPeer());
  s.Shutdown(WithTimeout(Context::Background(), 2s).first);
}

TEST(Server, ClientGoingAwayCancelsTheRequest) {
  std::promise<void> started, cancelled;
  Server s(Loopback(), [&](api::ResponseWriter& w, api::Request& r) {
    started.set_value();
    while (!r.ctx.Done()) r.ctx.SleepFor(10s);
    cancelled.set_value();
    w.Write("late");
  }, nullptr);
  s.Listen();
  s.Start();
  {
    Client c(s.Addr());
    c.Send("GET /long-poll HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  }
  EXPECT_EQ(cancelled.get_future().wait_for(5s), std::future_status::ready);
  s.Shutdown(WithTimeout(Context::Background(), 2s).first);
}

TEST(Server, ShutdownLetsRequestsInFlightFinishAndClosesIdleOnes) {
  std::promise<void> started;
  std::promise<void> release;
  auto release_f = release.get_future().share();
  Server s(Loopback(), [&](api::ResponseWriter& w, api::Request& r) {
    if (r.path == "/slow") {
      started.set_value();
      release_f.wait();
    }
    w.Write("done " + r.path);
  }, nullptr);
  s.Listen();
  s.Start();
  Client idle(s.Addr());
  idle.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(idle.ReadAnswer().find("done /fast"), std::string::npos);

  Client busy(s.Addr());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  std::thread stopper([&] { s.Shutdown(WithTimeout(Context::Background(), 10s).first); });
  EXPECT_TRUE(idle.ClosedByPeer());
  release.set_value();
  auto a = busy.ReadAnswer();
  EXPECT_NE(a.find("done /slow"), std::string::npos) << a;
  stopper.join();
  EXPECT_THROW(Client(s.Addr()), std::runtime_error);  // no longer accepting
}

TEST(Server, ListenFailureNamesTheAddress) {
  Options o = Loopback();
  o.Addr = "256.1.1.1:80";
  Server s(o, [](api::ResponseWriter&, api::Request&) {}, nullptr);
  try {
    s.Listen();
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("http: listen 256.1.1.1:80: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(SplitHostPort(":8080").second, 8080);
  EXPECT_EQ(SplitHostPort("[::1]:9").first, "::1");
  EXPECT_THROW(SplitHostPort("localhost"), errors::Error);
}

}  // namespace
}  // namespace velmora::http::server
