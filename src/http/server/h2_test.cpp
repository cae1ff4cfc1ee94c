// HTTP/2 on a TLS listener, driven by curl and nghttp against a self-signed certificate.
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "errors/errors.h"
#include "http/server/server.h"
#include "http/server/testing.h"
#include "http/server/tls_testing.h"

namespace velmora::http::server {
namespace {

using namespace std::chrono_literals;
using testing::Curl;
using testing::Program;
using testing::RunProgram;
using testing::TLSServer;

// A client on one connection whose frames the test chooses: resets, requests left open.
class H2Client {
 public:
  // window: the stream window the client grants, 0 to take no answer's bytes.
  explicit H2Client(const std::string& addr, std::uint32_t window = 65535) : fd_(testing::Connect(addr)) {
    // A client context verifies no certificate by default, which lets the handshake pass with the
    // self-signed one.
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // The ALPN list is length-prefixed: one byte of 2, then the two characters h2, three bytes in
    // all. With no http/1.1 in it the server has nothing else to agree on.
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("handshake");
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    // SSL_write without partial writes takes the whole buffer or fails, so success reports all of
    // len. The failure code makes nghttp2_session_send give up.
    nghttp2_session_callbacks_set_send_callback(
        cb, [](nghttp2_session*, const std::uint8_t* data, std::size_t len, int, void* user) -> ssize_t {
          auto& self = *static_cast<H2Client*>(user);
          return SSL_write(self.ssl_, data, static_cast<int>(len)) > 0 ? static_cast<ssize_t>(len)
                                                                        : static_cast<ssize_t>(NGHTTP2_ERR_CALLBACK_FAILURE);
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, void* user) {
      auto& self = *static_cast<H2Client*>(user);
      // Resets from the server land here with their error code; the client's own Reset does not,
      // as only received frames pass through.
      if (f->hd.type == NGHTTP2_RST_STREAM) self.resets[f->hd.stream_id] = f->rst_stream.error_code;
      if (f->hd.type == NGHTTP2_GOAWAY) self.goaway = true;
      return 0;
    });
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
               const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
          auto& self = *static_cast<H2Client*>(user);
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
            self.status[f->hd.stream_id] = std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void* user) {
          static_cast<H2Client*>(user)->bodies[id].append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    // A stream closes when both sides have ended it and also when either resets it, so a closed
    // stream alone does not prove an answer; the tests look at status as well.
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cb, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
          static_cast<H2Client*>(user)->closed[id] = true;
          return 0;
        });
    // Until the server's settings arrive, the client itself would hold back all but 100 streams.
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_peer_max_concurrent_streams(opt, 1000);
    nghttp2_session_client_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    // This window is per stream and counts DATA only: at 0 the server can still send an answer's
    // headers but none of its body.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    nghttp2_session_send(session_);
  }
  ~H2Client() {
    nghttp2_session_del(session_);
    // The socket is closed by hand because SSL_set_fd does not give ssl_ ownership of it. No TLS
    // close is sent, so the server just sees the connection drop.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  // end: the request has no body; else its stream stays open for one that never comes.
  std::int32_t Get(const std::string& path, bool end = true) {
    std::string fields[][2] = {{":method", "GET"}, {":scheme", "https"}, {":authority", "h2.test"}, {":path", path}};
    std::vector<nghttp2_nv> nva;
    for (auto& f : fields) {
      // nghttp2 copies names and values when the request is submitted, so pointers into the local
      // fields are enough.
      nva.push_back({reinterpret_cast<std::uint8_t*>(f[0].data()), reinterpret_cast<std::uint8_t*>(f[1].data()),
                     f[0].size(), f[1].size(), NGHTTP2_NV_FLAG_NONE});
    }
    // Id -1 asks for a new stream, and without the END_STREAM flag the server goes on waiting for
    // a body. Either call returns the stream's id, 1, 3, 5 and so on, or a negative error.
    auto id = end ? nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr)
                  : nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr, nva.data(), nva.size(), nullptr);
    nghttp2_session_send(session_);
    return id;
  }
  // A POST whose body goes out as the server's windows let it.
  std::int32_t Post(const std::string& path, std::string body) {
    std::string fields[][2] = {{":method", "POST"}, {":scheme", "https"}, {":authority", "h2.test"}, {":path", path}};
    std::vector<nghttp2_nv> nva;
    for (auto& f : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(f[0].data()), reinterpret_cast<std::uint8_t*>(f[1].data()),
                     f[0].size(), f[1].size(), NGHTTP2_NV_FLAG_NONE});
    }
    // The body and how much of it has been handed over. nghttp2 keeps only the raw pointer, so
    // uploads_ holds the pair for as long as the client lives.
    auto out = std::make_shared<std::pair<std::string, std::size_t>>(std::move(body), 0);
    nghttp2_data_provider provider{};
    provider.source.ptr = out.get();
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len,
                                std::uint32_t* flags, nghttp2_data_source* src, void*) -> ssize_t {
      auto& [data, off] = *static_cast<std::pair<std::string, std::size_t>*>(src->ptr);
      // Takes what fits this frame. With 40 bytes left and len 16384, n is 40 and the EOF flag is
      // set; without that flag the request would stay open.
      auto n = std::min(len, data.size() - off);
      std::memcpy(buf, data.data() + off, n);
      off += n;
      if (off == data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    auto id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    uploads_.push_back(out);
    // Sends as far as the server's windows reach; the rest follows from Until, after window
    // updates come in.
    nghttp2_session_send(session_);
    return id;
  }
  // Uploads not sent whole yet.
  std::size_t Unsent() const {
    return static_cast<std::size_t>(
        std::count_if(uploads_.begin(), uploads_.end(), [](const auto& u) { return u->second < u->first.size(); }));
  }

  void Reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    nghttp2_session_send(session_);
  }
  // Reads until done() holds, the wait is over or the server closed; then done().
  bool Until(const std::function<bool()>& done, std::chrono::milliseconds wait = 5000ms) {
    // With a done that stays false this just serves the connection for the given time, which the
    // tests use as a pause that still answers the server's frames.
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done() && !eof) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // Bytes OpenSSL has already decrypted do not show on the socket, so poll alone could wait
      // for data that is already here.
      if (left.count() <= 0 || (SSL_pending(ssl_) == 0 && ::poll(&p, 1, static_cast<int>(left.count())) != 1)) break;
      char buf[16384];
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        eof = true;
        break;
      }
      // Runs the callbacks that fill the maps below. The send after it carries settings and ping
      // replies, window updates and whatever uploads may now continue.
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n));
      nghttp2_session_send(session_);
    }
    return done();
  }

  // The four maps are keyed by stream id. Operator [] adds a missing key, so the tests ask count()
  // where absence matters.
  std::map<std::int32_t, std::uint32_t> resets;
  std::map<std::int32_t, int> status;
  std::map<std::int32_t, std::string> bodies;
  std::map<std::int32_t, bool> closed;
  bool goaway = false;
  bool eof = false;

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_session* session_ = nullptr;
  std::vector<std::shared_ptr<std::pair<std::string, std::size_t>>> uploads_;
};

// Says what it got; the answer carries headers HTTP/2 has no place for.
void Echo(api::ResponseWriter& w, api::Request& r) {
  w.Header().Set("X-Kept", "yes");
  w.Header().Set("Keep-Alive", "timeout=5");
  w.Header().Set("Upgrade", "websocket");
  w.Header().Set("Content-Type", "text/plain");
  // The answer spells out the request as the handler saw it, with "-" for a missing Host or
  // Cookie, so a test can compare one string.
  w.Write(r.method + " " + r.path + "?" + r.raw_query + " host=" + std::string(r.headers.Get("Host").value_or("-")) +
          " tls=" + (r.tls ? "yes" : "no") + " body=" + r.body + " cookie=" +
          std::string(r.headers.Get("Cookie").value_or("-")));
}

struct Protocol {
  const char* flag;
  const char* version;
} const kProtocols[] = {{"--http2", "2"}, {"--http1.1", "1.1"}};

TEST(HTTP2, AnswersAsHTTP11Does) {
  TLSServer tls(Echo);
  auto host = tls.server->Addr();
  struct Case {
    const char* why;
    std::string flags;
    std::string path;
    std::string body;
  } const cases[] = {
      {"a GET with a query", "", "/echo/a%20b?x=1&y=2", "GET /echo/a b?x=1&y=2 host=" + host + " tls=yes body= cookie=-"},
      {"a POST with its body", "--data-binary hello", "/in", "POST /in? host=" + host + " tls=yes body=hello cookie=-"},
      {"cookies in two headers are one", "-H 'Cookie: a=1' -H 'Cookie: b=2'", "/c",
       "GET /c? host=" + host + " tls=yes body= cookie=a=1; b=2"},
      {"an answer of several TLS records", "--max-time 20 --data-binary " + std::string(40000, 'x'), "/big",
       "POST /big? host=" + host + " tls=yes body=" + std::string(40000, 'x') + " cookie=-"},
  };
  for (const auto& p : kProtocols) {
    // The big case sends 40000 bytes, and a TLS record holds at most 16384, so its answer needs at
    // least three.
    for (const auto& c : cases) {
      // Splitting Cookie into several headers is an HTTP/2 feature; the server has to join them
      // with "; " there, so the case is left out for HTTP/1.1.
      if (std::string(c.why).starts_with("cookies") && std::string(p.version) == "1.1") continue;
      auto a = Curl(std::string(p.flag) + " " + c.flags, tls.URL(c.path));
      EXPECT_EQ(a.exit, 0) << p.flag << ": " << c.why;
      EXPECT_EQ(a.version, p.version) << c.why;
      EXPECT_EQ(a.status, 200) << p.flag << ": " << c.why;
      EXPECT_EQ(a.body, c.body) << p.flag << ": " << c.why;
      EXPECT_NE(a.head.find("x-kept: yes"), std::string::npos) << a.head;
      EXPECT_NE(a.head.find("content-length: " + std::to_string(c.body.size())), std::string::npos) << a.head;
      if (std::string(p.version) == "2") {
        // curl refuses an HTTP/2 answer that carries them; they are not sent at all.
        EXPECT_EQ(a.head.find("keep-alive"), std::string::npos) << a.head;
        EXPECT_EQ(a.head.find("upgrade"), std::string::npos) << a.head;
      }
    }
    // HEAD: the length the GET would have, no body.
    auto head = Curl(std::string(p.flag) + " -I", tls.URL("/h"));
    EXPECT_EQ(head.status, 200) << p.flag;
    // Echo puts the method in the body, so the expected length is that of the text starting with
    // HEAD, though none of it is sent.
    EXPECT_NE(head.head.find("content-length: " + std::to_string(("HEAD /h? host=" + host + " tls=yes body= cookie=-").size())),
              std::string::npos)
        << head.head;
  }
}

TEST(HTTP2, AuthorityIsTheHostAndStreamsShareOneConnection) {
  TLSServer tls(Echo);
  // nghttp fetches both URLs over one connection. The overridden authority must appear as Host,
  // which Echo prints, in place of the listener's address.
  auto r = RunProgram("nghttp -H ':authority: shop.example.test' '" + tls.URL("/one") + "' '" + tls.URL("/two") + "'");
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_NE(r.out.find("GET /one? host=shop.example.test tls=yes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("GET /two? host=shop.example.test tls=yes"), std::string::npos) << r.out;
}

TEST(HTTP2, HeaderAndBodyLimitsAnswerAsOnHTTP11) {
  auto o = testing::Loopback();
  o.MaxBodyBytes = 1024;
  o.MaxHeaderBytes = 4096;
  std::atomic<int> handled{0};
  TLSServer tls([&](api::ResponseWriter& w, api::Request& r) {
    ++handled;
    Echo(w, r);
  }, o);
  struct Case {
    const char* why;
    std::string flags;
    int status;
    const char* text;
  } const cases[] = {
      {"a body over the limit", "--data-binary " + std::string(2000, 'b'), 413, "request body too large\n"},
      {"headers over the limit", "-H 'X-Big: " + std::string(5000, 'h') + "'", 431, "request header fields too large\n"},
  };
  for (const auto& p : kProtocols) {
    for (const auto& c : cases) {
      auto a = Curl(std::string(p.flag) + " " + c.flags, tls.URL("/in"));
      EXPECT_EQ(a.status, c.status) << p.flag << ": " << c.why;
      EXPECT_EQ(a.body, c.text) << p.flag << ": " << c.why;
    }
    // Just inside the limits, the handler answers.
    auto a = Curl(std::string(p.flag) + " --data-binary " + std::string(1024, 'b'), tls.URL("/in"));
    // 1024 bytes is exactly MaxBodyBytes, so the limit itself is still accepted.
    EXPECT_EQ(a.status, 200) << p.flag;
  }
  // Two protocols, one allowed request each; the four refused ones must not reach the handler.
  EXPECT_EQ(handled.load(), 2);
}

// A request whose handler waits for its context: the client's end of the stream ends the wait.
TEST(HTTP2, TheClientLeavingCancelsTheRequest) {
  std::mutex mu;
  std::condition_variable cv;
  int cancelled = 0;
  TLSServer tls([&](api::ResponseWriter& w, api::Request& r) {
    // The deadline only bounds a failing run: if no cancellation comes, the loop ends after 10
    // seconds and Done() adds 0.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!r.ctx.Done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    {
      std::lock_guard lock(mu);
      cancelled += r.ctx.Done();
    }
    cv.notify_all();
    w.Write("late");
  });
  auto a = Curl("--http2 --max-time 1", tls.URL("/wait"));
  EXPECT_EQ(a.exit, 28);  // curl's time-out
  std::unique_lock lock(mu);
  // curl can be gone before the handler's next look at its context, hence the wait.
  EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return cancelled == 1; }));
}

// A reset ends its own request only: the connection goes on serving.
TEST(HTTP2, AStreamResetCancelsItsRequestOnly) {
  std::atomic<int> cancelled{0};
  TLSServer tls([&](api::ResponseWriter& w, api::Request& r) {
    if (r.path == "/wait") {
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!r.ctx.Done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      cancelled += r.ctx.Done();
    }
    Echo(w, r);
  });
  H2Client c(tls.server->Addr());
  auto wait = c.Get("/wait");
  // Gives /wait time to reach its handler; a reset sent at once could arrive before there was
  // anything to cancel.
  c.Until([] { return false; }, 200ms);
  c.Reset(wait);
  auto next = c.Get("/next");
  ASSERT_TRUE(c.Until([&] { return c.closed.count(next) > 0; }));
  EXPECT_EQ(c.status[next], 200);
  EXPECT_EQ(c.bodies[next].rfind("GET /next? host=h2.test tls=yes", 0), 0u) << c.bodies[next];
  for (int i = 0; i < 200 && cancelled == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cancelled.load(), 1);
  EXPECT_FALSE(c.goaway);
}

// A request that never ends is reset after the read time-out, an answer the client takes no
// bytes of after the write time-out; a connection left without streams goes after its idle
// time-out, with GOAWAY.
TEST(HTTP2, StalledRequestsAndAnswersAndIdleConnectionsTimeOut) {
  auto o = testing::Loopback();
  o.HeaderTimeout = 1s;
  o.ReadTimeout = 1s;
  o.WriteTimeout = 1s;
  o.IdleTimeout = 1s;
  std::atomic<int> handled{0};
  TLSServer tls([&](api::ResponseWriter& w, api::Request& r) {
    ++handled;
    Echo(w, r);
  }, o);
  H2Client c(tls.server->Addr());
  auto open = c.Get("/open", /*end=*/false);
  ASSERT_TRUE(c.Until([&] { return c.resets.count(open) > 0; }));
  EXPECT_EQ(c.resets[open], static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  ASSERT_TRUE(c.Until([&] { return c.eof; }));
  EXPECT_TRUE(c.goaway);
  // The handler runs only for a complete request, and /open never became one.
  EXPECT_EQ(handled.load(), 0);

  H2Client closed_window(tls.server->Addr(), 0);
  auto answer = closed_window.Get("/answer");
  ASSERT_TRUE(closed_window.Until([&] { return closed_window.resets.count(answer) > 0; }));
  // The handler ran and its status arrived; the body was stuck behind the zero window until the
  // write time-out.
  EXPECT_EQ(closed_window.status[answer], 200);
  EXPECT_EQ(closed_window.bodies[answer], "");
  EXPECT_EQ(closed_window.resets[answer], static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_EQ(handled.load(), 1);
}

// Uploads of unknown length while the only worker is busy: four body limits fill the
// connection's room, the other uploads stop at their first window, and all of them go through
// once the handler moves on, however their frames were interleaved.
TEST(HTTP2, BodiesHeldPerConnectionAreBounded) {
  auto o = testing::Loopback(1);
  // Each body may take up to 1 MiB, so four limits are 4 MiB, while the 20 uploads bring 6,000,000
  // bytes. No length is announced, so room is counted by the limit and not by the 300,000 bytes
  // each really has.
  o.MaxBodyBytes = 1u << 20;
  std::atomic<bool> open{false};
  std::atomic<int> handled{0};
  TLSServer tls([&](api::ResponseWriter& w, api::Request& r) {
    while (!open) std::this_thread::sleep_for(5ms);
    ++handled;
    w.Write(std::to_string(r.body.size()));
  }, o);
  H2Client c(tls.server->Addr());
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(c.Post("/up", std::string(300000, 'u')));
  c.Until([&] { return c.Unsent() == 16; }, 5000ms);
  c.Until([] { return false; }, 300ms);  // nothing more moves
  // Checked again after the pause: a server that went on granting window would bring the count
  // below 16.
  EXPECT_EQ(c.Unsent(), 16u);
  EXPECT_EQ(handled.load(), 0);
  open = true;
  ASSERT_TRUE(c.Until([&] { return c.closed.size() == ids.size(); }, 20000ms));
  for (auto id : ids) {
    EXPECT_EQ(c.status[id], 200);
    EXPECT_EQ(c.bodies[id], "300000");
  }
}

// A client that opens and resets streams without end is told to go away.
TEST(HTTP2, ResetsPastTheRateEndTheConnection) {
  TLSServer tls(Echo);
  H2Client c(tls.server->Addr());
  for (int i = 0; i < 1200 && !c.goaway && !c.eof; ++i) {
    c.Reset(c.Get("/x"));
    // Nothing else in the loop reads, so without this short look at rounds 0, 100, 200 and so on a
    // GOAWAY would go unnoticed until the end.
    if (i % 100 == 0) c.Until([] { return false; }, 1ms);
  }
  EXPECT_TRUE(c.Until([&] { return c.goaway; }));
}

// Sent before the client heard the server's settings: the streams past the cap are refused.
TEST(HTTP2, StreamsOpenAtOnceAreCapped) {
  TLSServer tls(Echo);
  H2Client c(tls.server->Addr());
  std::vector<std::int32_t> ids;
  // Get only writes, so the server's settings stay unread during the loop. Stream ids are odd, 1
  // to 201, and the last is the one past 100.
  for (int i = 0; i < 101; ++i) ids.push_back(c.Get("/open", /*end=*/false));
  ASSERT_TRUE(c.Until([&] { return c.resets.count(ids.back()) > 0; }));
  EXPECT_EQ(c.resets[ids.back()], static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  // The first 100 are left open: the cap refuses the newcomer and does not touch the others.
  EXPECT_EQ(c.resets.size(), 1u);
}

// One worker: an open event stream and a held long poll leave it free for the next request.
TEST(HTTP2, DetachedStreamsHoldNoWorker) {
  std::mutex mu;
  std::shared_ptr<api::Stream> events, poll;
  TLSServer tls([&](api::ResponseWriter& w, api::Request& r) {
    if (r.path == "/events") {
      w.Header().Set("Content-Type", "text/event-stream");
      // Detach copies the headers, so Content-Type has to be set before it.
      auto s = w.Detach();
      s->Write("data: open\n\n");
      std::lock_guard lock(mu);
      events = s;
    } else if (r.path == "/poll") {
      // Held keeps the head back until there is something to send. Reply is ignored once the head
      // has started, so this is what lets it still choose the 202.
      auto s = w.Detach(api::ResponseWriter::Head::Held);
      std::lock_guard lock(mu);
      poll = s;
    } else {
      std::lock_guard lock(mu);
      if (events) {
        // Both calls are queued on the connection's strand in order, so the chunk goes out before
        // the stream's end.
        events->Write("data: pinged\n\n");
        events->Close();
      }
      if (poll) poll->Reply(202, {}, "late answer");
      w.Write("pong");
    }
  }, testing::Loopback(1));
  Program streams("nghttp '" + tls.URL("/events") + "' '" + tls.URL("/poll") + "'");
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (events && poll) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The only worker must be free for this to be answered at all; the same request then finishes
  // both open streams.
  auto ping = Curl("--http2", tls.URL("/ping"));
  EXPECT_EQ(ping.body, "pong");
  auto r = streams.Wait();
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_NE(r.out.find("data: open\n\ndata: pinged\n\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("late answer"), std::string::npos) << r.out;
}

TEST(HTTP2, ShutdownSaysGoAwayAndLetsTheRequestFinish) {
  std::atomic<bool> started{false};
  auto tls = std::make_unique<TLSServer>([&](api::ResponseWriter& w, api::Request&) {
    started = true;
    std::this_thread::sleep_for(700ms);
    w.Write("slow done");
  });
  Program client("nghttp -v '" + tls->URL("/slow") + "'");
  // Shutdown has to find the request under way, so wait up to 5 seconds for the handler to start.
  for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(started);
  // The 5 seconds allowed are far more than the 700 ms the handler sleeps, so it can finish.
  tls->server->Shutdown(WithTimeout(Context::Background(), 5s).first);
  auto r = client.Wait();
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_NE(r.out.find("recv GOAWAY"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("slow done"), std::string::npos) << r.out;
  tls->server.reset();
}

TEST(HTTP2, TLS12OffersOnlyAEADSuites) {
  TLSServer tls(Echo);
  struct Case {
    const char* cipher;
    bool accepted;
  } const cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"ECDHE-ECDSA-AES128-SHA", false},
      {"ECDHE-ECDSA-AES256-SHA384", false},
  };
  for (const auto& c : cases) {
    // Pinned to TLS 1.2 because --ciphers does not govern TLS 1.3 suites, and a 1.3 handshake
    // could succeed whatever was named. The two refused suites use CBC with an HMAC.
    auto a = Curl(std::string("--tlsv1.2 --tls-max 1.2 --ciphers ") + c.cipher, tls.URL("/x"));
    EXPECT_EQ(a.exit == 0, c.accepted) << c.cipher << " exit " << a.exit;
  }
}

TEST(HTTP2, TheProtocolsOnOfferAreAnOption) {
  auto o = testing::Loopback();
  o.ALPN = {"http/1.1"};
  TLSServer only11(Echo, o);
  EXPECT_EQ(Curl("--http2", only11.URL("/x")).version, "1.1");
  o.ALPN = {"spdy/3"};
  // An unknown protocol name is refused when the server is built, not at the first handshake.
  EXPECT_THROW(Server(o, Echo, nullptr), errors::Error);
}

}  // namespace
}  // namespace velmora::http::server
