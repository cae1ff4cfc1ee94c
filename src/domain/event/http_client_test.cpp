/*
 * Runs CurlClient against real sockets on the loopback interface, and FakeHTTPClient without any
 * network. A Receiver listens from its construction on, so a test can let it answer one request,
 * leave a connection unanswered, or check that none arrived. Tests that need a connection set
 * AllowPrivate, because loopback is refused by default. The request text is handed from the
 * serving thread to the test by joining that thread.
 */
#include "domain/event/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "domain/event/fake_http_client_testing.h"
#include "domain/event/loopback_testing.h"

namespace velmora::event {
namespace {

// A one-shot HTTP receiver on a loopback port: reads one request, sends a fixed answer.
class Receiver {
 public:
  explicit Receiver(std::string answer) : answer_(std::move(answer)) {
    auto l = testing::ListenLoopback(4);
    fd_ = l.fd;
    port_ = l.port;
  }
  // The thread uses fd_, so it is joined before the socket closes. After ServeOne a test must
  // really connect, or accept never returns and this join waits with it.
  ~Receiver() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }

  // The host can be swapped for a name such as "localhost" while the port stays that of this
  // receiver.
  std::string URL(std::string host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + "/hook";
  }

  // Serves one connection on a thread.
  void ServeOne() {
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      for (;;) {
        // The end of the request is tested before each read, because the client keeps the
        // connection open while it waits for the answer and one more read would block. The body
        // Hook sends has 14 bytes, so reading stops 14 bytes after the blank line; a GET has no
        // Content-Length and stops right at it.
        auto head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          auto cl = got.find("Content-Length: ");
          std::size_t want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
          if (got.size() >= head_end + 4 + want) break;
        }
        auto n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      request_ = got;
      (void)!write(c, answer_.data(), answer_.size());
      close(c);
    });
  }

  // True when a connection waits to be accepted.
  bool Pending() const {
    // A zero timeout only looks and returns at once; the connection, if there is one, stays in the
    // queue.
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    return poll(&p, 1, 0) == 1;
  }

  // Waits for the serving thread to finish, which is what makes reading request_ free of a race.
  // Call it after the client has connected.
  std::string Request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

HTTPPost Hook(std::string url) {
  return HTTPPost{.URL = std::move(url),
                  .Headers = {{"Content-Type", "application/json"}, {"Velmora-Event-Id", "evt_1"}},
                  .Body = R"({"id":"evt_1"})"};
}

// The whole path of a post: request line, a caller's header and the body reach the receiver, and
// its status and body come back.
TEST(CurlClient, PostsToALoopbackReceiverWhenPrivateIsAllowed) {
  Receiver r("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  r.ServeOne();
  CurlClient client({.Egress = {.AllowPrivate = true}});
  auto resp = client.Post(Context::Background(), Hook(r.URL()));
  EXPECT_EQ(resp.Status, 200);
  EXPECT_EQ(resp.Body, "ok");
  auto req = r.Request();
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(req.rfind("POST /hook HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("Velmora-Event-Id: evt_1\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\n\r\n{\"id\":\"evt_1\"}"), std::string::npos);
}

TEST(CurlClient, GetsWithTheSameChecks) {
  Receiver r("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nfeed");
  r.ServeOne();
  CurlClient client({.Egress = {.AllowPrivate = true}});
  auto resp = client.Get(Context::Background(), HTTPGet{.URL = r.URL(), .Headers = {{"User-Agent", "t/1"}}});
  EXPECT_EQ(resp.Status, 200);
  EXPECT_EQ(resp.Body, "feed");
  auto req = r.Request();
  EXPECT_EQ(req.rfind("GET /hook HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("User-Agent: t/1\r\n"), std::string::npos) << req;

  try {
    // A default client has no AllowPrivate, so the same URL that just worked is refused in
    // OpenSocket, and the error names the get step.
    CurlClient().Get(Context::Background(), HTTPGet{.URL = r.URL()});
    ADD_FAILURE() << "loopback accepted";
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::Is(e, ErrDestinationRefused)) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("event: get: ", 0), 0u) << e.what();
  }
  // A client that only posts says so.
  EXPECT_THROW(FakeHTTPClient().Get(Context::Background(), HTTPGet{.URL = r.URL()}), errors::Error);
}

// ServeOne is never called: a connection made by mistake would stay in the listen queue, where
// Pending can see it.
TEST(CurlClient, RefusesTheConnectedAddressWithoutAllowPrivate) {
  Receiver r("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  CurlClient client;
  // The name resolves to loopback: refused when connecting, not by looking at the URL.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    try {
      client.Post(Context::Background(), Hook(r.URL(host)));
      ADD_FAILURE() << host << " accepted";
    } catch (const errors::Error& e) {
      EXPECT_TRUE(errors::Is(e, ErrDestinationRefused)) << e.what();
      // Two prefixes in a row: Perform adds "event: post" to the refusal that OpenSocket stored,
      // whose own text begins with "event: destination address refused".
      EXPECT_EQ(std::string(e.what()).rfind("event: post: event: destination address refused: ", 0), 0u) << e.what();
    }
  }
  EXPECT_FALSE(r.Pending());  // nothing ever connected
}

// The answer has 10 body bytes against a limit of 4, so WriteBody stops the transfer and Perform
// still returns the response, with "0123". Status 302 shows that the redirect was handed back and
// not followed.
TEST(CurlClient, DoesNotFollowRedirectsAndCutsLongAnswers) {
  Receiver r("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 10\r\n\r\n0123456789");
  r.ServeOne();
  CurlClient client({.Egress = {.AllowPrivate = true}, .MaxResponseBytes = 4});
  auto resp = client.Post(Context::Background(), Hook(r.URL()));
  EXPECT_EQ(resp.Status, 302);
  EXPECT_EQ(resp.Body, "0123");
}

// A peer that never answers: the caller's deadline reads as the caller's, every time (the
// transfer's own timer must not fire a hair early and pass for the peer's failure), while the
// client's own timeout stays the peer's failure.
TEST(CurlClient, CallersDeadlineIsNotThePeersFailure) {
  Receiver silent("");  // accepted by the kernel's backlog, never read
  CurlClient client({.Egress = {.AllowPrivate = true}, .Timeout = std::chrono::milliseconds(10000)});
  for (int i = 0; i < 10; ++i) {
    // The 20 ms deadline is far below the client's 10000 ms, so deadline_bound is set. Either
    // Progress notices the finished context or curl's timer fires first, and both ways must give
    // ErrDeadlineExceeded; the ten rounds give that race several chances.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
    try {
      client.Post(ctx, Hook(silent.URL()));
      ADD_FAILURE() << "a silent peer answered";
    } catch (...) {
      EXPECT_TRUE(errors::Is(std::current_exception(), ErrDeadlineExceeded)) << errors::Text(std::current_exception());
    }
  }
  // Now only the client's own 20 ms apply and the context has no deadline, so the same curl
  // timeout ends in the plain failure.
  CurlClient impatient({.Egress = {.AllowPrivate = true}, .Timeout = std::chrono::milliseconds(20)});
  try {
    impatient.Post(Context::Background(), Hook(silent.URL()));
    ADD_FAILURE() << "a silent peer answered";
  } catch (...) {
    EXPECT_FALSE(errors::Is(std::current_exception(), ErrDeadlineExceeded));
  }
}

// The scheme is limited by CURLOPT_PROTOCOLS_STR, and the header with a line break is caught while
// the list is built, before any transfer starts.
TEST(CurlClient, RefusesOtherSchemesAndHeaderInjection) {
  CurlClient client({.Egress = {.AllowPrivate = true}});
  EXPECT_THROW(client.Post(Context::Background(), Hook("file:///etc/passwd")), errors::Error);
  auto bad = Hook("http://127.0.0.1:1/");
  bad.Headers.push_back({"X", "a\r\nInjected: 1"});
  EXPECT_THROW(client.Post(Context::Background(), bad), errors::Error);
}

// Answer decides the reply to a post, and Posts gives back the requests in full, so tests can
// check what would have been sent.
TEST(FakeHTTPClient, RecordsAndAnswers) {
  FakeHTTPClient fake;
  fake.Answer = [](const HTTPPost&) { return HTTPResponse{.Status = 500, .Body = "down"}; };
  auto resp = fake.Post(Context::Background(), Hook("https://example.com/hook"));
  EXPECT_EQ(resp.Status, 500);
  ASSERT_EQ(fake.Posts().size(), 1u);
  EXPECT_EQ(fake.Posts()[0].URL, "https://example.com/hook");
}

}  // namespace
}  // namespace velmora::event
