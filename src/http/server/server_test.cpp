/*
 * Drives a real server over loopback sockets and checks what a client reads back: framing, limits,
 * time-outs, streams, accepting and shutdown. The usual order is to build a Server around a small
 * handler, Listen or Adopt, Start, connect to the address Addr reports, and end with Shutdown
 * under a deadline. Handlers run on the server's threads, so tests share promises and atomics with
 * them by reference, declared before the server so that they outlive it. The promises also fix the
 * order of events: a test waits until the handler reports that it is running before it
 * disconnects, stops the server or sends the next request.
 */
#include "http/server/server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/blocking.h"
#include "errors/errors.h"
#include "http/problem/problem.h"
#include "http/server/testing.h"

namespace velmora::http::server {
namespace {

using namespace std::chrono_literals;

using testing::Client;

// The small body limit lets a test exceed it with a few kilobytes.
Options Loopback() {
  Options o = testing::Loopback();
  o.MaxBodyBytes = 1024;
  return o;
}

// Both requests use one connection, so the second answer also proves keep-alive. The handler
// echoes what it was given: the path arrives decoded, "/a%20b" as "/a b", and the two spaces
// before "body" surround the missing X-Test value.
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

// The status line, the handler's headers, the length and the connection's fate, for each
// version and Connection header; a handler's own Content-Length never frames the answer.
TEST(Server, FramesAnswersForEachVersionAndConnectionHeader) {
  testing::Running run([](api::ResponseWriter& w, api::Request& r) {
    w.Header().Set("X-Seen", r.path);
    // The body is 5 bytes long, so the expected Content-Length stays 5 for this path too, and the
    // connection must remain usable afterwards.
    if (r.path == "/lying") w.Header().Set("Content-Length", "99");
    w.WriteHeader(r.path == "/created" ? 201 : 200);
    w.Write("hello");
  });
  // open says whether the connection must take another request. HTTP/1.1 stays open unless asked
  // to close, HTTP/1.0 closes unless asked to stay, and the answer carries a Connection header
  // only in the two rows where the client asked for something other than its version's default.
  struct Case {
    std::string request, status, connection;
    bool open;
  };
  const std::vector<Case> cases = {
      {"GET /created HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 201 Created\r\n", "", true},
      {"GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n", "close", false},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK\r\n", "keep-alive", true},
      {"GET /a HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n", "", false},
      {"GET /lying HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n", "", true},
  };
  for (const auto& c : cases) {
    Client cl(run.server.Addr());
    cl.Send(c.request);
    auto a = cl.ReadAnswer();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(a.rfind(c.status, 0), 0u) << c.request << a;
    EXPECT_EQ(Client::HeaderOf(a, "Content-Length"), "5") << c.request << a;
    EXPECT_EQ(Client::HeaderOf(a, "Connection"), c.connection) << c.request << a;
    EXPECT_FALSE(Client::HeaderOf(a, "X-Seen").empty()) << a;
    EXPECT_TRUE(a.ends_with("\r\n\r\nhello")) << a;
    if (c.open) {
      EXPECT_EQ(cl.Exchange("GET", "/again").second, "hello") << c.request;
    } else {
      EXPECT_TRUE(cl.ClosedByPeer()) << c.request;
    }
  }
}

// The declared 5000 bytes exceed the limit of 1024 set in Loopback, and the handler must not be
// called at all.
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
  // A streamed answer ends its connection here, unlike a detached stream, whose connection goes on
  // to the next request.
  EXPECT_TRUE(c.ClosedByPeer());
  s.Shutdown(WithTimeout(Context::Background(), 2s).first);
}

// An answer given up after its first chunk must not end like a whole one: no last chunk, and
// the connection closes; one given up before anything went out sends nothing at all.
TEST(Server, AbortedAnswersCloseWithoutTheirLastChunk) {
  Server s(Loopback(), [](api::ResponseWriter& w, api::Request& r) {
    w.Header().Set("Content-Type", "text/csv");
    w.Write("first;batch\r\n");
    if (r.path == "/streamed") w.Flush();
    // Written after the only Flush, so it is still buffered when Abort drops it. On /buffered
    // nothing was flushed, so the first batch is dropped as well.
    w.Write("never sent\r\n");
    w.Abort();
    w.Write("nor this");
  }, nullptr);
  s.Listen();
  s.Start();
  {
    Client c(s.Addr());
    c.Send("GET /streamed HTTP/1.1\r\nHost: x\r\n\r\n");
    auto a = c.ReadAll();
    EXPECT_NE(a.find("HTTP/1.1 200"), std::string::npos) << a;
    EXPECT_NE(a.find("first;batch"), std::string::npos) << a;
    EXPECT_EQ(a.find("never sent"), std::string::npos) << a;
    // A chunk of size zero is what ends a chunked body. Its absence is how a client can tell that
    // the answer was cut off.
    EXPECT_EQ(a.find("\r\n0\r\n\r\n"), std::string::npos) << a;
  }
  {
    Client c(s.Addr());
    c.Send("GET /buffered HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.ReadAll(), "");
  }
  s.Shutdown(WithTimeout(Context::Background(), 2s).first);
}

// The client leaves at the end of the inner block, while the handler sleeps in steps of 10 s. The
// test allows 5 s, so it passes only if the cancellation wakes the sleep. The peer is noticed
// through the sweep, which starts watching requests that have run for more than 50 ms.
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

// One connection has finished its request and rests, the other is held inside the handler until
// the test releases it, so the two ways Shutdown treats connections can be seen side by side.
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
  // Checked before the release, so closing the idle connection cannot have waited for the busy
  // one.
  EXPECT_TRUE(idle.ClosedByPeer());
  release.set_value();
  auto a = busy.ReadAnswer();
  EXPECT_NE(a.find("done /slow"), std::string::npos) << a;
  stopper.join();
  EXPECT_THROW(Client(s.Addr()), std::runtime_error);  // no longer accepting
}

// Past the shutdown's deadline a request still running sees its context cancelled.
TEST(Server, ShutdownPastItsDeadlineCancelsRequestsStillRunning) {
  std::promise<void> started;
  std::promise<bool> cancelled;
  Server s(Loopback(), [&](api::ResponseWriter& w, api::Request& r) {
    started.set_value();
    r.ctx.SleepFor(30s);
    cancelled.set_value(r.ctx.Done());
    w.Write("late");
  }, nullptr);
  s.Listen();
  s.Start();
  Client c(s.Addr());
  c.Request("GET", "/slow");
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  auto begun = std::chrono::steady_clock::now();
  s.Shutdown(WithTimeout(Context::Background(), 200ms).first);
  // Below the handler's sleep of 30 s, so a shutdown that waited for the sleep to run out would
  // fail here. The 200 ms deadline and the 5 s that Shutdown then grants to cancelled requests fit
  // within it.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

// A request the stop cuts short while its client waits is told to come again: it kept nothing.
TEST(Server, RequestCutShortByTheStopAnswers503ToItsWaitingClient) {
  std::promise<void> started;
  Server s(Loopback(), [&](api::ResponseWriter& w, api::Request& r) {
    started.set_value();
    r.ctx.SleepFor(30s);
    problem::Error(w, r, nullptr, r.ctx.Err());
  }, nullptr);
  s.Listen();
  s.Start();
  Client c(s.Addr());
  c.Request("POST", "/slow", "Content-Length: 0\r\n");
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  // Shutdown blocks until the request has ended, so it runs on a thread of its own while this one
  // reads the answer.
  std::thread stopper([&] { s.Shutdown(WithTimeout(Context::Background(), 200ms).first); });
  const auto a = c.ReadAnswer();
  stopper.join();
  EXPECT_EQ(a.rfind("HTTP/1.1 503", 0), 0u) << a;
  EXPECT_NE(a.find("Retry-After: 5"), std::string::npos) << a;
  EXPECT_NE(a.find("service_unavailable"), std::string::npos) << a;
}

// A detached stream holds no worker: with one worker, other requests are answered while it runs.
TEST(Server, DetachedStreamFreesItsWorker) {
  // Assigned in the handler and read by the test only after the detached promise is fulfilled,
  // which orders the two accesses between threads.
  std::shared_ptr<api::Stream> stream;
  std::promise<void> detached;
  std::promise<void> closed;
  Server s(testing::Loopback(1), [&](api::ResponseWriter& w, api::Request& r) {
    if (r.path != "/stream") {
      w.Write("plain");
      return;
    }
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(201);
    w.Write("first\n");
    // The status, headers and first bytes written before Detach must still reach the client as the
    // start of the stream.
    stream = w.Detach();
    ASSERT_NE(stream, nullptr);
    stream->OnClose([&] { closed.set_value(); });
    detached.set_value();
  }, nullptr);
  s.Listen();
  s.Start();
  Client c(s.Addr());
  c.Request("GET", "/stream");
  ASSERT_EQ(detached.get_future().wait_for(5s), std::future_status::ready);
  auto head = c.ReadHead();
  EXPECT_NE(head.find("HTTP/1.1 201"), std::string::npos) << head;
  EXPECT_EQ(Client::HeaderOf(head, "Content-Type"), "text/event-stream");
  std::string body;
  ASSERT_TRUE(c.ReadUntil(body, "first\n"));

  // The only worker would still be taken if the stream held it, and this request would get no
  // answer until the stream closed.
  Client other(s.Addr());
  other.Request("GET", "/other");
  EXPECT_NE(other.ReadAnswer().find("plain"), std::string::npos);

  std::promise<bool> written;
  stream->Write("second\n", [&](bool ok) { written.set_value(ok); });
  ASSERT_TRUE(c.ReadUntil(body, "second\n"));
  EXPECT_TRUE(written.get_future().get());
  stream->Close();
  EXPECT_TRUE(c.ReadToEnd(body));
  EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  // The connection serves the next request once the stream ended.
  EXPECT_NE(c.Exchange("GET", "/after").second.find("plain"), std::string::npos);
  EXPECT_TRUE(stream->Ended());
  std::promise<bool> late;
  stream->Write("late", [&](bool ok) { late.set_value(ok); });
  // A write after the end is not dropped in silence: its callback still runs, with false.
  EXPECT_FALSE(late.get_future().get());
  s.Shutdown(WithTimeout(Context::Background(), 2s).first);
}

// Handlers waiting on a service outside hold no slot: with both of a loop's slots and more
// taken by such waits, a plain request is still answered at once.
TEST(Server, HandlersWaitingOutsideLeaveTheirSlots) {
  // More than the two slots of the single loop, so all five can wait at once only if each gives
  // its slot back.
  constexpr int kWaiting = 5;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting = 0;
  Options o = testing::Loopback(2);
  o.IOThreads = 1;
  Server s(o, [&](api::ResponseWriter& w, api::Request& r) {
    if (r.path == "/outside") {
      // Lives until the end of this block, so the handler counts as waiting outside only around
      // the wait and not while it writes its answer.
      const WaitingOutside outside;
      ++waiting;
      released.wait();
    }
    w.Write("done");
  }, nullptr);
  s.Listen();
  s.Start();
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < kWaiting; ++i) {
    slow.push_back(std::make_unique<Client>(s.Addr()));
    slow.back()->Request("GET", "/outside");
  }
  // Gives the five handlers up to 500 × 10 ms = 5 s to arrive, and stops as soon as they have.
  for (int i = 0; i < 500 && waiting < kWaiting; ++i) std::this_thread::sleep_for(10ms);
  Client plain(s.Addr());
  if (waiting < kWaiting) {
    release.set_value();  // the waits queued behind the cap: let them end before failing
    FAIL() << waiting << " waits ran at once";
  }
  EXPECT_NE(plain.Exchange("GET", "/plain").second.find("done"), std::string::npos);
  release.set_value();
  for (auto& c : slow) EXPECT_NE(c->ReadAnswer().find("done"), std::string::npos);
  // The threads added for the waits serve on, and shut down with the loop.
  EXPECT_NE(plain.Exchange("GET", "/plain").second.find("done"), std::string::npos);
  s.Shutdown(WithTimeout(Context::Background(), 2s).first);
}

// Detach is called before anything is written, so the client first reads a head with no body, and
// "tick\n" from the timer is the whole body it should ever see.
TEST(Server, DetachedStreamTimersRunOnItsSequenceAndCancel) {
  std::promise<std::shared_ptr<api::Stream>> got;
  Server s(testing::Loopback(1), [&](api::ResponseWriter& w, api::Request&) { got.set_value(w.Detach()); }, nullptr);
  s.Listen();
  s.Start();
  Client c(s.Addr());
  c.Request("GET", "/timers");
  auto stream = got.get_future().get();
  ASSERT_NE(stream, nullptr);
  c.ReadHead();
  std::atomic<bool> cancelled_ran{false};
  auto cancel = stream->After(1ms, [&] { cancelled_ran = true; });
  cancel();
  // The callback holds the stream itself, so the stream stays alive until the timer has run.
  stream->After(5ms, [stream] { stream->Write("tick\n"); });
  std::string body;
  EXPECT_TRUE(c.ReadUntil(body, "tick\n"));
  stream->Post([stream] { stream->Close(); });
  EXPECT_TRUE(c.ReadToEnd(body));
  EXPECT_EQ(body, "tick\n");
  EXPECT_FALSE(cancelled_ran.load());
  s.Shutdown(WithTimeout(Context::Background(), 2s).first);
}

// A stream ends, its request's context cancelled, when the client leaves, and at once when the
// server stops: shutdown does not wait for streams, it ends them with their last chunk.
TEST(Server, DetachedStreamEndsWhenTheClientLeavesOrTheServerStops) {
  for (bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "client leaves");
    std::promise<void> closed;
    std::promise<void> detached;
    Context request_ctx = Context::Background();
    Server s(testing::Loopback(1), [&](api::ResponseWriter& w, api::Request& r) {
      // A copy kept past the handler's return, so the test can see that ending the stream cancels
      // the request's context.
      request_ctx = r.ctx;
      auto stream = w.Detach();
      stream->OnClose([&, stream] { closed.set_value(); });  // held only by its own callback
      detached.set_value();
    }, nullptr);
    s.Listen();
    s.Start();
    auto c = std::make_unique<Client>(s.Addr());
    c->Request("GET", "/stream");
    ASSERT_EQ(detached.get_future().wait_for(5s), std::future_status::ready);
    c->ReadHead();
    std::thread stopper;
    if (shutdown) {
      // The deadline of 60 s is far beyond the 5 s allowed for closed below, so a shutdown that
      // waited for the stream would fail the test.
      stopper = std::thread([&] { s.Shutdown(WithTimeout(Context::Background(), 60s).first); });
      std::string body;
      EXPECT_TRUE(c->ReadToEnd(body));
      EXPECT_TRUE(c->ClosedByPeer());
    } else {
      c.reset();
    }
    EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(request_ctx.Done());
    if (stopper.joinable()) stopper.join();
    // After the shutdown round this is a repeated call and returns at once, since no threads are
    // left; after the other round it does the actual stopping.
    s.Shutdown(WithTimeout(Context::Background(), 2s).first);
  }
}

// HEAD is answered with the GET's status and headers, its length, and no body; the connection
// stays usable. 304 never carries a body, even when the handler wrote one.
TEST(Server, HeadAndNotModifiedAnswersCarryNoBody) {
  // The three requests share one connection on purpose. Body bytes sent by mistake after the HEAD
  // or the 304 would be read as the start of the next answer and spoil its checks.
  Server s(Loopback(), [](api::ResponseWriter& w, api::Request& r) {
    if (r.path == "/cached") {
      w.WriteHeader(304);
      w.Write("ignored");
      return;
    }
    w.Header().Set("Content-Type", "text/plain");
    w.Write("twelve bytes");
  }, nullptr);
  s.Listen();
  s.Start();
  Client c(s.Addr());
  c.Request("HEAD", "/file");
  // The client has to be told that this answers a HEAD: its Content-Length of 12 announces bytes
  // that do not follow.
  auto head = c.ReadAnswer(/*head_request=*/true);
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_EQ(Client::HeaderOf(head, "Content-Length"), "12");
  c.Request("GET", "/cached");
  auto nm = c.ReadAnswer();
  EXPECT_NE(nm.find("HTTP/1.1 304"), std::string::npos) << nm;
  EXPECT_EQ(nm.find("ignored"), std::string::npos) << nm;
  c.Request("GET", "/file");
  auto get = c.ReadAnswer();
  EXPECT_NE(get.find("\r\n\r\ntwelve bytes"), std::string::npos) << get;
  s.Shutdown(WithTimeout(Context::Background(), 2s).first);
}

// Requests the parser refuses are answered with why, then the connection closes; the handler
// never sees them.
TEST(Server, AnswersMalformedRequestsAndCloses) {
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  // Besides plain syntax errors, the rows cover requests whose body could be measured in two ways:
  // a length together with chunked, in both header orders, and two lengths that differ. Each
  // reading would put the start of the next request elsewhere, so they must be refused and not
  // resolved by picking one.
  const Case cases[] = {
      {"header line over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(3000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"header line without a colon", "GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", "HTTP/1.1 400"},
      {"bad request line", "GET / HTTP/9\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"chunked and length", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"two different lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 400"},
      {"bad length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400"},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"no Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "HTTP/1.1 400"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400"},
  };
  std::atomic<int> calls{0};
  Options o = Loopback();
  // Makes the header line of 3000 characters too long while the other rows stay well within the
  // limit.
  o.MaxHeaderBytes = 2048;
  Server s(o, [&](api::ResponseWriter& w, api::Request&) {
    ++calls;
    w.Write("ok");
  }, nullptr);
  s.Listen();
  s.Start();
  for (const auto& c : cases) {
    Client cl(s.Addr());
    // The server may answer and close before it has taken the whole request, so a send that is cut
    // short must not fail the test.
    cl.SendAsFarAsRead(c.request);
    auto a = cl.ReadAll();
    EXPECT_EQ(a.rfind(c.status, 0), 0u) << c.name << ": " << a;
    EXPECT_NE(a.find("Connection: close"), std::string::npos) << c.name << ": " << a;
  }
  EXPECT_EQ(calls.load(), 0);
  // HTTP/1.0 had no Host header.
  Client old(s.Addr());
  // Without keep-alive an HTTP/1.0 connection closes after its answer, which lets ReadAll finish.
  old.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(old.ReadAll().find(" 200 "), std::string::npos);
  s.Shutdown(WithTimeout(Context::Background(), 2s).first);
}

// A kept-alive connection may rest for the idle time; once a request begins, its header has
// the header time-out to arrive, however slowly it trickles in.
TEST(Server, HeaderTimeOutStartsWithTheFirstByteOfAKeptAliveRequest) {
  // The two limits are set far apart, 1 s for a header and 60 s for idling, so the timing shows
  // which of them was applied.
  Options o = Loopback();
  o.HeaderTimeout = 1s;
  o.IdleTimeout = 60s;
  Server s(o, [](api::ResponseWriter& w, api::Request&) { w.Write("ok"); }, nullptr);
  s.Listen();
  s.Start();
  Client c(s.Addr());
  EXPECT_NE(c.Exchange("GET", "/one").first.find(" 200 "), std::string::npos);
  // Had the header time-out run from the end of the previous answer, the connection would be gone
  // by now and "/two" would fail.
  std::this_thread::sleep_for(1500ms);  // idle, longer than the header time-out
  EXPECT_NE(c.Exchange("GET", "/two").first.find(" 200 "), std::string::npos);
  auto start = std::chrono::steady_clock::now();
  // Sends 10 characters about 200 ms apart, 2 s in all, so the limit of 1 s falls in the middle.
  // If each byte restarted the timer, no gap would ever reach 1 s and the connection would still
  // be open when the bound of 4 s is checked.
  for (char ch : std::string("GET /three")) {
    c.Send(std::string(1, ch));
    if (c.Readable(200ms)) break;
  }
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  s.Shutdown(WithTimeout(Context::Background(), 2s).first);
}

// Past the connection cap new connections wait in the listen queue; those open go on.
TEST(Server, ConnectionsPastTheCapWaitUntilOneCloses) {
  Options o = Loopback();
  o.MaxConnections = 3;
  Server s(o, [](api::ResponseWriter& w, api::Request& r) { w.Write("ok " + r.path); }, nullptr);
  s.Listen();
  s.Start();
  Client a(s.Addr());
  EXPECT_NE(a.Exchange("GET", "/a").second, "");
  auto b = std::make_unique<Client>(s.Addr());
  // Sends nothing, yet takes the third and last place: the cap counts open connections and not
  // requests.
  Client c(s.Addr());
  EXPECT_EQ(b->Exchange("GET", "/b").second, "ok /b");
  Client waiting(s.Addr());  // the kernel completes the handshake; the server has not taken it
  waiting.Request("GET", "/waiting");
  EXPECT_FALSE(waiting.Readable(300ms));
  EXPECT_EQ(a.Exchange("GET", "/a").second, "ok /a");
  // Closing b takes the count from 3 to 2, below the cap, so Remove lifts the pause and accepting
  // resumes with the queued connection.
  b.reset();
  ASSERT_TRUE(waiting.Readable(5s));
  EXPECT_NE(waiting.ReadAnswer().find("ok /waiting"), std::string::npos);
  s.Shutdown(WithTimeout(Context::Background(), 2s).first);
}

// Out of descriptors, accepting waits and retries, logs at a limited rate, and the connections
// already open are served; once descriptors are free again, the waiting ones are taken.
TEST(Server, OutOfDescriptorsTheServerBacksOffAndServesTheOthers) {
  auto sink = std::make_shared<MemorySink>();
  auto log = std::make_shared<Logger>(sink, LogLevel::Debug);
  // A sanitiser checks a virtual call the first time with a descriptor of its own: make that
  // first time now.
  log->Debug("test: before");

  Options o = Loopback();
  o.MaxConnections = 100000;  // past the descriptor limit on purpose
  Server s(o, [](api::ResponseWriter& w, api::Request& r) { w.Write("ok " + r.path); }, log);
  s.Listen();
  s.Start();
  Client a(s.Addr());
  // Twice: the paths of a kept-alive connection run once before descriptors run out.
  EXPECT_EQ(a.Exchange("GET", "/before").second, "ok /before");
  EXPECT_EQ(a.Exchange("GET", "/before").second, "ok /before");
  auto [host, port] = SplitHostPort(s.Addr());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  std::vector<int> pending;
  // Created while descriptors are still to be had; connecting them later needs no new ones.
  for (int i = 0; i < 3; ++i) pending.push_back(::socket(AF_INET, SOCK_STREAM, 0));

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // The limit holds for the whole process, server included. Lowering it to 4096 at most keeps the
  // filling loop short, and the saved value is put back before the end of the test.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  // Opens files until the call fails, which leaves the server no descriptor for a new connection.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
  for (int fd : pending) {
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::send(fd, "GET /later HTTP/1.1\r\nHost: x\r\n\r\n", 33, MSG_NOSIGNAL);
  }
  // Covers more than one logging interval. The waits double from 5 ms up to 500 ms, so about nine
  // attempts fit into this time, at 0, 5, 15, 35, 75, 155, 315, 635 and 1135 ms.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(a.Exchange("GET", "/during").second, "ok /during");
  std::size_t failures = 0;
  for (const auto& r : sink->Records()) failures += r.message == "http: accept failed";
  // The fillers are closed and the limit restored before the checks on the log, so the waiting
  // connections can be accepted from here on.
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, 3u);  // one line a second, not one per retry

  for (int fd : pending) {
    pollfd p{fd, POLLIN, 0};
    // The longest wait between two attempts is 500 ms, so 5 s leaves ample time for the retry that
    // takes these connections.
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    char buf[256];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)).rfind("HTTP/1.1 200", 0), 0u);
    ::close(fd);
  }
  s.Shutdown(WithTimeout(Context::Background(), 2s).first);
}

// An inline request is answered on the network thread even while every worker is taken.
TEST(Server, InlineRequestsNeedNoWorker) {
  // With one worker the three requests show the difference: /slow occupies it, /healthz is
  // answered all the same because Inline picks it, and /other has to wait until /slow is released.
  std::promise<void> started, release;
  auto release_f = release.get_future().share();
  Options o = Loopback();
  o.Workers = 1;
  o.Inline = [](const api::Request& r) { return r.path == "/healthz"; };
  Server s(o, [&](api::ResponseWriter& w, api::Request& r) {
    if (r.path == "/slow") {
      started.set_value();
      release_f.wait();
    }
    w.Write("done " + r.path);
  }, nullptr);
  s.Listen();
  s.Start();
  Client slow(s.Addr());
  slow.Request("GET", "/slow");
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  Client health(s.Addr());
  EXPECT_EQ(health.Exchange("GET", "/healthz").second, "done /healthz");
  Client queued(s.Addr());
  queued.Request("GET", "/other");
  EXPECT_FALSE(queued.Readable(200ms));  // waits for the one worker
  release.set_value();
  EXPECT_NE(slow.ReadAnswer().find("done /slow"), std::string::npos);
  EXPECT_NE(queued.ReadAnswer().find("done /other"), std::string::npos);
  s.Shutdown(WithTimeout(Context::Background(), 2s).first);
}

TEST(Server, ListenFailureNamesTheAddress) {
  Options o = Loopback();
  // 256 is out of range for an IPv4 octet, so parsing the address fails before a socket is opened,
  // and Listen adds the prefix with the address to the error.
  o.Addr = "256.1.1.1:80";
  Server s(o, [](api::ResponseWriter&, api::Request&) {}, nullptr);
  try {
    s.Listen();
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("http: listen 256.1.1.1:80: ", 0), 0u) << e.what();
  }
  // An address without a host is valid and gives an empty host, which Listen turns into the IPv4
  // wildcard. Brackets around an IPv6 host are removed, and a missing port is an error.
  EXPECT_EQ(SplitHostPort(":8080").second, 8080);
  EXPECT_EQ(SplitHostPort("[::1]:9").first, "::1");
  EXPECT_THROW(SplitHostPort("localhost"), errors::Error);
}

}  // namespace
}  // namespace velmora::http::server

namespace velmora::http::server {
namespace {

using namespace std::chrono_literals;

// A dual-stack listener the caller opened: IPv4 peers reach the check unmapped, and a refused
// one is closed before the server reads or answers anything.
TEST(Server, AdoptedListenerAsksThePeerCheckFirst) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int off = 0;
  // With this option off the IPv6 socket also takes IPv4 clients, whose addresses the kernel
  // reports in the mapped form ::ffff:127.0.0.1.
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 16), 0);

  std::mutex mu;
  std::vector<std::string> peers;
  std::atomic<bool> allow{false};
  std::atomic<int> served{0};
  Options o = testing::Loopback();
  // Called on a server thread while the test reads the list on its own, so the vector is guarded
  // by a mutex and the verdict is an atomic.
  o.AcceptPeer = [&](const std::string& peer) {
    std::lock_guard lock(mu);
    peers.push_back(peer);
    return allow.load();
  };
  Server s(o, [&](api::ResponseWriter& w, api::Request&) {
    ++served;
    w.Write("ok");
  }, nullptr);
  s.Adopt(fd);
  ASSERT_TRUE(s.Addr().starts_with("[::]:")) << s.Addr();
  // Skips the five characters of "[::]:" to keep the port, then reaches the same listener over
  // IPv4.
  const std::string v4 = "127.0.0.1:" + s.Addr().substr(5);
  s.Start();
  {
    testing::Client refused(v4);
    refused.SendAsFarAsRead("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(refused.ReadAll(), "");
  }
  // Only the verdict changes. The second client also shows that the server goes on accepting after
  // it refused a peer.
  allow = true;
  testing::Client c(v4);
  auto [head, body] = c.Exchange("GET", "/");
  EXPECT_NE(head.find("200"), std::string::npos) << head;
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(served.load(), 1);
  {
    std::lock_guard lock(mu);
    // One entry for each connection, refused or not, and both in plain IPv4 form.
    EXPECT_EQ(peers, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
  }
  s.Shutdown(WithTimeout(Context::Background(), 2s).first);
}

TEST(Server, AdoptRefusesADescriptorThatIsNoSocket) {
  Server s(testing::Loopback(), [](api::ResponseWriter&, api::Request&) {}, nullptr);
  // getsockname fails on a descriptor that is no socket. Adopt closes it before throwing, so the
  // test must not close it again.
  int fd = ::open("/dev/null", O_RDONLY);
  EXPECT_THROW(s.Adopt(fd), errors::Error);
}

}  // namespace
}  // namespace velmora::http::server
