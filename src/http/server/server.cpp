// The only place that includes Beast.
#include <utility>  // Boost 1.74 needs it before its headers under C++23

#include "http/server/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <map>
#include <set>
#include <thread>
#include <variant>

#include "core/blocking.h"
#include "core/text.h"
#include "errors/errors.h"

namespace velmora::http::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
namespace ssl = net::ssl;

std::pair<std::string, unsigned short> SplitHostPort(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) throw errors::Error("http: address " + std::string(addr) + " has no port");
  std::string host(addr.substr(0, colon));
  auto port_text = addr.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    throw errors::Error("http: address " + std::string(addr) + " has a bad port");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, static_cast<unsigned short>(port)};
}

class Connection;
class DetachedStream;

// A connection's strand, the same one its socket was accepted on: its completions and the
// connection's own work need no second strand around the first.
using ConnStrand = net::strand<net::io_context::executor_type>;

class Monitor;

// Handlers run on the network threads themselves, on the thread that read the request, so a
// short answer costs no hand-off and no wake-up. A loop has its share of the handler cap plus one
// threads, but only one serves its network while handlers are short: the others wait here, and
// one is called when every running thread of the loop has been inside a handler for a while
// (blocked on Argon2id, the writer gate, a slow query) or says it is about to block. A thread
// whose handler ends while another serves the network goes back to waiting. Past the cap a job
// waits in the queue and the next handler to finish takes it.
class Workers {
 public:
  Workers(std::size_t cap, net::io_context& io, Monitor& monitor) : cap_(cap), io_(io), monitor_(monitor) {}
  std::size_t Cap() const { return cap_; }

  // A thread of the loop: serves the network unless another does, then waits to be called.
  void Serve() {
    Park();
    io_.run();
  }
  void Park();

  // On a network thread.
  void Run(std::function<void()> job);

  // From a handler about to wait: a waiting thread takes over the network now.
  void Blocking() {
    std::lock_guard lock(mu_);
    if (free_ <= 0) CallLocked();
  }

  // From a handler about to wait on something outside (begin) and back from it: meanwhile it
  // leaves its slot to the handlers queued behind it, and the loop gains a thread when it has
  // none left for its network and its free slots. Those threads stay, parked, for the next wait:
  // how many wait outside at once is bounded by their callers.
  void Aside(bool begin);

  // After the loop stopped.
  void JoinExtra() {
    std::vector<std::thread> extra;
    {
      std::lock_guard lock(mu_);
      extra.swap(extra_);
    }
    for (auto& t : extra) t.join();
  }

  // From the monitor, every tick: calls a thread when the loop's threads have all been in
  // handlers since the last tick. False when the loop saw no handler since then.
  bool Check() {
    std::lock_guard lock(mu_);
    bool active = running_ > 0 || started_ != seen_;
    if (free_ <= 0 && running_ > 0 && started_ == seen_) CallLocked();
    seen_ = started_;
    return active;
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

 private:
  void CallLocked() {
    if (parked_ > calls_) {
      ++calls_;
      cv_.notify_one();
    }
  }

  const std::size_t cap_;
  net::io_context& io_;
  Monitor& monitor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;   // jobs running
  int free_ = 0;              // threads serving the network, in no job and not waiting
  std::size_t parked_ = 0;    // threads waiting to be called
  std::size_t calls_ = 0;     // calls not taken yet
  std::uint64_t started_ = 0, seen_ = 0;
  bool stopping_ = false;
  std::size_t aside_ = 0;               // handlers waiting outside, not counted in running_
  std::size_t threads_ = cap_ + 1;      // the server starts cap + 1
  std::vector<std::thread> extra_;      // started for waits outside
};

// Looks at every loop each millisecond while handlers run; rests while none has for a while.
class Monitor {
 public:
  static constexpr auto kTick = std::chrono::milliseconds(1);
  static constexpr int kRestAfter = 100;  // quiet ticks

  template <class Loops>
  void Start(const Loops& loops) {
    thread_ = std::thread([this, &loops] {
      std::unique_lock lock(mu_);
      int quiet = 0;
      while (!stop_) {
        bool active = false;
        for (const auto& l : loops) active |= l->workers.Check();
        quiet = active ? 0 : quiet + 1;
        if (quiet < kRestAfter) {
          cv_.wait_for(lock, kTick, [&] { return stop_; });
          continue;
        }
        resting_.store(true);
        cv_.wait(lock, [&] { return stop_ || !resting_.load(); });
        quiet = 0;
      }
    });
  }

  // At each job's start: cheap unless the monitor rests.
  void Wake() {
    if (!resting_.load(std::memory_order_relaxed) || !resting_.exchange(false)) return;
    std::lock_guard lock(mu_);
    cv_.notify_one();
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  ~Monitor() { Stop(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> resting_{false};
  bool stop_ = false;
  std::thread thread_;
};

// A thread serving the network waits when another does; it has left nothing queued on itself.
void Workers::Park() {
  std::unique_lock lock(mu_);
  ++free_;
  if (free_ < 2 || stopping_) return;
  --free_;
  ++parked_;
  cv_.wait(lock, [&] { return calls_ > 0 || stopping_; });
  if (calls_ > 0) --calls_;
  --parked_;
  ++free_;
}

void Workers::Aside(bool begin) {
  std::function<void()> next;
  bool spawn = false;
  {
    std::lock_guard lock(mu_);
    if (!begin) {
      --aside_;
      ++running_;  // back in its slot, above the cap for a moment at most
      return;
    }
    --running_;
    ++aside_;
    if (!queue_.empty()) {
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!stopping_ && threads_ < cap_ + 1 + aside_) {
      ++threads_;
      spawn = true;
    } else if (free_ <= 0) {
      CallLocked();
    }
    if (spawn) extra_.emplace_back([this] { Serve(); });
  }
  if (next) net::post(io_, [this, job = std::move(next)]() mutable { Run(std::move(job)); });
}

void Workers::Run(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (running_ >= cap_) {
      queue_.push_back(std::move(job));
      return;
    }
    ++running_;
    --free_;
    ++started_;
  }
  monitor_.Wake();
  auto outer = SetBlockingHook({[](void* w) { static_cast<Workers*>(w)->Blocking(); }, this,
                                [](void* w, bool begin) { static_cast<Workers*>(w)->Aside(begin); }});
  for (;;) {
    job();
    std::unique_lock lock(mu_);
    if (queue_.empty()) {
      SetBlockingHook(outer);
      --running_;
      // Another thread took the network over meanwhile: this one waits, but only once the
      // handler returned, so the work it deferred onto its thread is not held by a waiting one.
      if (free_ >= 1 && !stopping_) {
        lock.unlock();
        net::defer(io_, [this] { Park(); });
      } else {
        ++free_;
      }
      return;
    }
    job = std::move(queue_.front());
    queue_.pop_front();
  }
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Options options;
  api::Handler handler;
  std::shared_ptr<Logger> log;
  Monitor monitor;
  // IOThreads event loops, each run by a pool of its own: its share of the handler cap plus one
  // thread, so one is always left for its network. A connection stays on one loop; splitting the
  // threads keeps each loop's queue to a few of them. loops[0] also runs the acceptor and timers.
  struct Loop {
    Loop(std::size_t cap, Monitor& monitor) : workers(cap, io, monitor) {
      // Its reactor's descriptors now, not at its first connection, when they may have run out.
      tcp::socket start(io);
    }
    net::io_context io;
    Workers workers;
  };
  std::vector<std::unique_ptr<Loop>> loops;
  net::io_context& io;
  std::size_t next_loop = 0;  // accept strand only
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor{io};
  net::strand<net::io_context::executor_type> accept_strand{io.get_executor()};
  std::vector<std::thread> threads;
  std::string bound;

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Connection>> connections;
  bool shutting_down = false;
  // At the connection cap the acceptor rests until a connection closes.
  std::size_t max_connections = 0;
  bool accept_paused = false;
  // Accept strand only: the wait after a failed accept, and the failures not logged yet.
  net::steady_timer accept_timer{accept_strand};
  std::chrono::milliseconds accept_backoff{0};
  std::chrono::steady_clock::time_point accept_logged;
  std::uint64_t accept_failures = 0;
  net::steady_timer sweep_timer{accept_strand};
  // Every request context derives from it, so shutdown can cancel what is still running.
  Context base = Context::Background();
  CancelFunc cancel_all;

  // TLS: one context per certificate served, built once; and one that refuses every handshake.
  std::mutex tls_mu;
  std::map<const Certificate*, std::pair<std::weak_ptr<const Certificate>, std::shared_ptr<ssl::context>>> tls_contexts;
  std::shared_ptr<ssl::context> refuse_context;

  Impl(Options o, api::Handler h, std::shared_ptr<Logger> l)
      : options(std::move(o)), handler(std::move(h)), log(std::move(l)), loops(MakeLoops(options, monitor)),
        io(loops.front()->io) {
    auto [ctx, cancel] = WithCancel(WithLogger(Context::Background(), log));
    base = ctx;
    cancel_all = cancel;
    for (const auto& p : options.ALPN) {
      if (p != "h2" && p != "http/1.1") throw errors::Error("http: application protocol " + Quote(p) + " not served");
      alpn_wire += static_cast<char>(p.size());
      alpn_wire += p;
    }
    if (options.TLS) refuse_context = NewTLSContext(nullptr, nullptr);
  }

  static std::vector<std::unique_ptr<Loop>> MakeLoops(const Options& o, Monitor& monitor) {
    std::size_t workers = static_cast<std::size_t>(std::max(o.Workers, 1));
    std::size_t n = std::min(static_cast<std::size_t>(std::max(o.IOThreads, 1)), workers);
    std::vector<std::unique_ptr<Loop>> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::make_unique<Loop>((workers + n - 1 - i) / n, monitor));
    return out;
  }

  Loop& NextLoop() { return *loops[next_loop++ % loops.size()]; }

  // Runs job on a thread of loop under its handlers' cap. From a handler of that loop the job
  // stays on this thread, after the current handler.
  template <class F>
  static void Handle(Loop& loop, F&& job) {
    net::defer(loop.io, [&loop, job = std::function<void()>(std::forward<F>(job))]() mutable {
      loop.workers.Run(std::move(job));
    });
  }

  // The ALPN choices in order of preference, as the wire carries them.
  std::string alpn_wire;
  static std::shared_ptr<ssl::context> NewTLSContext(const Certificate* cert, const std::string* alpn);
  std::shared_ptr<ssl::context> TLSContextFor(const std::shared_ptr<const Certificate>& cert);

  void Accept();
  bool PeerAllowed(const tcp::socket& socket) const {
    beast::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) return false;
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
    return options.AcceptPeer(a.to_string());
  }
  void AcceptFailed(beast::error_code ec);
  void Sweep();
  void Remove(const std::shared_ptr<Connection>& c) {
    bool resume = false;
    {
      std::lock_guard lock(mu);
      connections.erase(c);
      if (accept_paused && !shutting_down && connections.size() < max_connections) {
        accept_paused = false;
        resume = true;
      }
    }
    cv.notify_all();
    if (resume) net::post(accept_strand, [self = shared_from_this()] { self->Accept(); });
  }
};

// One request and its answer, as the writer and a detached stream drive it: the connection
// itself on HTTP/1.1, one stream of it on HTTP/2. All but Gone run on Strand().
class Exchange {
 public:
  using Completion = std::function<void(bool)>;
  virtual ~Exchange() = default;

  virtual ConnStrand& Strand() = 0;
  virtual bool Head() const = 0;
  virtual bool Gone() const = 0;
  virtual api::Stream::Duration WriteTimeout() const = 0;
  // keep: the connection may serve the next request once the stream ended (detached streams);
  // a handler that flushes from its worker ends its HTTP/1.1 connection with the stream.
  virtual void SendStreamHeader(int status, const api::Headers& headers, Completion done, bool keep = false) = 0;
  virtual void SendChunk(std::shared_ptr<std::string> data, bool last, Completion done,
                         std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) = 0;
  // The whole answer of a handler that returned without streaming.
  virtual void Answer(int status, api::Headers headers, std::string body) = 0;
  // After a streamed answer ended or failed.
  virtual void Done(bool keep) = 0;
  // The detached stream takes the answer over.
  virtual void Adopt(std::shared_ptr<DetachedStream> s) = 0;
  // The detached stream ended by itself; graceful: its last chunk went out.
  virtual void StreamEnded(bool graceful) = 0;
  // Runs f on the worker pool of the connection's loop.
  virtual void Work(std::function<void()> f) = 0;

  template <class F>
  void Post(F&& f) {
    net::post(Strand(), std::forward<F>(f));
  }
  template <class F>
  void Dispatch(F&& f) {
    net::dispatch(Strand(), std::forward<F>(f));
  }
};

namespace {

// Called from a worker: runs start on the exchange's strand and waits for its completion.
bool WriteFromWorker(const std::shared_ptr<Exchange>& x, std::function<void(Exchange::Completion)> start) {
  std::promise<bool> done;
  auto fut = done.get_future();
  net::post(x->Strand(), [start = std::move(start), &done]() mutable {
    start([&done](bool ok) { done.set_value(ok); });
  });
  WillBlock();
  return fut.get();
}

// The bridge between a handler on a worker thread and the connection's strand.
class Writer final : public api::ResponseWriter {
 public:
  explicit Writer(std::shared_ptr<Exchange> c) : conn_(std::move(c)) {}
  api::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (aborted_) return;
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }
  void Flush() override;
  void Abort() override {
    aborted_ = true;
    body_.clear();
  }
  bool ClientGone() const override;
  std::shared_ptr<api::Stream> Detach(Head head = Head::Now) override;
  // After the handler returned: the whole answer, or the stream's end.
  void Finish();

 private:
  std::shared_ptr<Exchange> conn_;
  api::Headers headers_;
  int status_ = 0;
  std::string body_;
  bool streaming_ = false;
  bool failed_ = false;
  bool detached_ = false;
  bool aborted_ = false;
};

// Runs the handler for one request on the calling thread and hands its answer over.
void RunExchange(Server::Impl& srv, std::shared_ptr<Exchange> x, api::Request& req) {
  Writer w(std::move(x));
  try {
    srv.handler(w, req);
  } catch (const std::exception& e) {
    // The recovery middleware answers first; this is the last line of defence.
    srv.log->Error("http: handler failed", {{"error", e.what()}, {"path", req.path}});
  }
  w.Finish();
}

}  // namespace

class H2Session;

class Connection final : public Exchange, public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::Impl> server, Server::Impl::Loop& loop, ConnStrand strand, tcp::socket socket)
      : server_(std::move(server)),
        loop_(loop),
        stream_(std::in_place_index<0>, std::move(socket)),
        strand_(std::move(strand)),
        hello_timer_(strand_) {}

  void Start() {
    beast::error_code ec;
    auto ep = Tcp().socket().remote_endpoint(ec);
    if (!ec) {
      remote_ = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                     : ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    if (server_->options.TLS) {
      net::post(strand_, [self = shared_from_this()] { self->StartTLS(); });
      return;
    }
    ReadHeader();
  }

  // Closes the connection when it waits for a request; one that is answering finishes first.
  // A detached stream ends at once: it has no work in flight, only a client that would wait.
  // HTTP/2 says GOAWAY first, then ends when its streams have.
  void CloseIfIdle() {
    net::post(strand_, [self = shared_from_this()] {
      self->closing_ = true;
      if (self->h2_) {
        self->GoAwayH2();
      } else if (self->detached_) {
        self->request_cancel_();
        self->EndDetached();
      } else if (!self->busy_) {
        self->Close();
      }
    });
  }

  bool Busy() const { return busy_.load(); }

  void SendStreamHeader(int status, const api::Headers& headers, Exchange::Completion done, bool keep = false) override {
    auto res = std::make_shared<bhttp::response<bhttp::empty_body>>(static_cast<bhttp::status>(status), version_);
    for (const auto& [k, v] : headers.Lines()) res->insert(k, v);
    if (!head_) res->chunked(true);
    // Kept: the handler's own Connection header goes out as it set it.
    if (!(keep && keep_alive_ && !head_)) res->keep_alive(false);
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*res);
    Tcp().expires_after(server_->options.WriteTimeout);
    Io([&](auto& s) {
      bhttp::async_write_header(s, *sr, [self = shared_from_this(), res, sr, done](beast::error_code ec, std::size_t) {
        done(!ec);
      });
    });
  }

  void SendChunk(std::shared_ptr<std::string> data, bool last, Exchange::Completion done,
                 std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) override {
    if (head_) {  // the answer to HEAD has no body
      done(true);
      return;
    }
    Tcp().expires_after(timeout ? *timeout : std::chrono::steady_clock::duration(server_->options.WriteTimeout));
    auto self = shared_from_this();
    if (last) {
      Io([&](auto& s) {
        net::async_write(s, bhttp::make_chunk_last(), [self, done](beast::error_code ec, std::size_t) { done(!ec); });
      });
      return;
    }
    Io([&](auto& s) {
      net::async_write(s, bhttp::make_chunk(net::buffer(*data)),
                       [self, data, done](beast::error_code ec, std::size_t) { done(!ec); });
    });
  }

  void Answer(int status, api::Headers headers, std::string body) override {
    StopWatching();
    SendWhole(status, std::move(headers), std::move(body));
  }

  // On the strand: the whole answer of a finished handler.
  void SendWhole(int status, api::Headers headers, std::string body) {
    bool keep = keep_alive_ && !closing_;
    auto st = static_cast<bhttp::status>(status);
    bool bodiless = bhttp::to_status_class(st) == bhttp::status_class::informational ||
                    st == bhttp::status::no_content || st == bhttp::status::not_modified;
    if (head_ || bodiless) {
      // HEAD gets the length the GET would carry; 1xx, 204 and 304 carry none.
      auto res = std::make_shared<bhttp::response<bhttp::empty_body>>(st, version_);
      for (const auto& [k, v] : headers.Lines()) res->insert(k, v);
      if (bodiless) {
        res->erase(bhttp::field::content_length);
      } else if (res->find(bhttp::field::content_length) == res->end()) {
        res->content_length(body.size());
      }
      res->keep_alive(keep);
      Tcp().expires_after(server_->options.WriteTimeout);
      Io([&](auto& s) {
        bhttp::async_write(s, *res, [self = shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
          self->Done(!ec && keep);
        });
      });
      return;
    }
    if (PlainHead(st, headers, body.size(), keep)) {
      // Beast's TLS stream ends a two-buffer write once the first buffer is out: it hands on the
      // spent buffer's empty prefix, and the write loop takes those zero bytes for the end, so an
      // answer past 16 KiB would never get its body. Over TLS the head goes in front of the body.
      const bool tls = stream_.index() == 1;
      if (tls) body.insert(0, out_head_);
      out_body_ = std::move(body);
      Tcp().expires_after(server_->options.WriteTimeout);
      Io([&](auto& s) {
        auto sent = [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
          self->out_body_ = std::string();
          self->Done(!ec && keep);
        };
        if (tls) {
          net::async_write(s, net::buffer(out_body_), std::move(sent));
        } else {
          std::array<net::const_buffer, 2> parts{net::buffer(out_head_), net::buffer(out_body_)};
          net::async_write(s, parts, std::move(sent));
        }
      });
      return;
    }
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(st, version_);
    for (const auto& [k, v] : headers.Lines()) res->insert(k, v);
    res->body() = std::move(body);
    res->keep_alive(keep);
    res->prepare_payload();
    Tcp().expires_after(server_->options.WriteTimeout);
    Io([&](auto& s) {
      bhttp::async_write(s, *res, [self = shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
        self->Done(!ec && keep);
      });
    });
  }

  // The status line and header block as Beast writes them, into out_head_, for the common
  // answer: a known status and no header that the framing or the connection's fate depends on
  // or that holds a line break. Beast's serializer costs more than the rest of a short answer.
  bool PlainHead(bhttp::status st, const api::Headers& headers, std::size_t length, bool keep) {
    if (bhttp::int_to_status(static_cast<unsigned>(st)) == bhttp::status::unknown) return false;
    auto breaks = [](std::string_view t) {
      return std::any_of(t.begin(), t.end(), [](char c) { return c == '\r' || c == '\n'; });
    };
    for (const auto& [k, v] : headers.Lines()) {
      if (beast::iequals(k, "Connection") || beast::iequals(k, "Content-Length") ||
          beast::iequals(k, "Transfer-Encoding") || breaks(k) || breaks(v)) {
        return false;
      }
    }
    auto& h = out_head_;
    h.clear();
    h += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    char num[24];
    auto end = std::to_chars(num, num + sizeof num, static_cast<unsigned>(st)).ptr;
    h.append(num, end);
    h += ' ';
    auto reason = bhttp::obsolete_reason(st);
    h.append(reason.data(), reason.size());
    h += "\r\n";
    for (const auto& [k, v] : headers.Lines()) {
      h += k;
      h += ": ";
      h += v;
      h += "\r\n";
    }
    if (version_ >= 11 && !keep) h += "Connection: close\r\n";
    if (version_ == 10 && keep) h += "Connection: keep-alive\r\n";
    h += "Content-Length: ";
    end = std::to_chars(num, num + sizeof num, length).ptr;
    h.append(num, end);
    h += "\r\n\r\n";
    return true;
  }

  // On the strand, after a stream ended or failed.
  void Done(bool keep) override {
    request_cancel_();
    busy_ = false;
    if (!keep || closing_) {
      Close();
      return;
    }
    ReadHeader();
  }

  void Adopt(std::shared_ptr<DetachedStream> s) override;
  // graceful: the last chunk went out, so the connection can read the next request.
  void StreamEnded(bool graceful) override {
    detached_.reset();
    bool keep = graceful && keep_alive_ && !head_ && !closing_;
    if (keep) StopWatching();
    Done(keep);
  }

  ConnStrand& Strand() override { return strand_; }
  bool Head() const override { return head_; }
  api::Stream::Duration WriteTimeout() const override { return server_->options.WriteTimeout; }
  bool Gone() const override { return gone_.load(); }
  void Work(std::function<void()> f) override { Server::Impl::Handle(loop_, std::move(f)); }

  // A peer watch still pending would race the next read: cancel it before answering.
  void StopWatching() {
    answering_ = true;
    busy_since_.store(0, std::memory_order_relaxed);
    if (!watching_) return;
    watching_ = false;
    beast::error_code ec;
    Tcp().socket().cancel(ec);
  }

  // From the sweep: a handler has run for a while (or a stream is open), so a closed peer is
  // looked for. Short answers are never watched, which saves two reactor operations each.
  void WatchIfBusySince(std::int64_t since) {
    if (busy_since_.load(std::memory_order_relaxed) != since || watch_posted_.exchange(since) == since) return;
    Post([self = shared_from_this(), since] {
      if (!self->busy_ || self->answering_ || self->watching_ ||
          self->busy_since_.load(std::memory_order_relaxed) != since) {
        return;
      }
      self->watching_ = true;
      self->WatchPeer();
    });
  }
  std::int64_t BusySince() const { return busy_since_.load(std::memory_order_relaxed); }

 private:
  // Between two requests the idle time-out holds; from the first byte of one, the header time-out.
  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_->options.MaxHeaderBytes));
    parser_->body_limit(server_->options.MaxBodyBytes);
    if (first_ || buffer_.size() > 0) {
      first_ = false;
      Tcp().expires_after(server_->options.HeaderTimeout);
      return ReadHeaderRest();
    }
    Tcp().expires_after(server_->options.IdleTimeout);
    Io([&](auto& s) {
      s.async_read_some(buffer_.prepare(kReadSize),
                        net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                          if (ec) return self->Close();
                          self->buffer_.commit(n);
                          self->Tcp().expires_after(self->server_->options.HeaderTimeout);
                          self->ReadHeaderRest();
                        }));
    });
  }

  static constexpr std::size_t kReadSize = 4096;

  void ReadHeaderRest() {
    Io([&](auto& s) {
      bhttp::async_read_header(s, buffer_, *parser_,
                               net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 self->OnHeader(ec);
                               }));
    });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return Fail(ec);
    Tcp().expires_after(server_->options.ReadTimeout);
    Io([&](auto& s) {
      bhttp::async_read(s, buffer_, *parser_,
                        net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          self->OnRequest(ec);
                        }));
    });
  }

  // A request the parser refused is answered before the connection closes, so the client
  // learns why; a peer that left or went quiet is closed on without a word.
  void Fail(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return Refuse(bhttp::status::payload_too_large, "request body too large\n");
    if (ec == bhttp::error::header_limit) {
      return Refuse(bhttp::status::request_header_fields_too_large, "request header fields too large\n");
    }
    if (&ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::short_read) {
      return Refuse(bhttp::status::bad_request, "malformed request\n");
    }
    Close();
  }

  void Refuse(bhttp::status status, std::string_view text) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(status, 11);
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->body() = std::string(text);
    res->keep_alive(false);
    res->prepare_payload();
    Tcp().expires_after(server_->options.WriteTimeout);
    Io([&](auto& s) {
      bhttp::async_write(s, *res, [self = shared_from_this(), res](beast::error_code, std::size_t) { self->Close(); });
    });
  }

  void OnRequest(beast::error_code ec) {
    if (ec) return Fail(ec);
    if (closing_) return Close();
    auto msg = parser_->release();
    version_ = msg.version();
    keep_alive_ = msg.keep_alive();
    head_ = msg.method() == bhttp::verb::head;
    if (version_ >= 11 && msg.count(bhttp::field::host) != 1) {
      keep_alive_ = false;
      return SendWhole(400, BadRequestHeaders(), "a request needs one Host header\n");
    }
    auto req = std::make_shared<api::Request>();
    try {
      *req = api::Request::FromTarget(std::string(msg.method_string()), std::string_view(msg.target()));
    } catch (const std::exception&) {
      return SendWhole(400, BadRequestHeaders(), "malformed request target\n");
    }
    for (const auto& field : msg) req->headers.Add(std::string(field.name_string()), std::string(field.value()));
    req->body = std::move(msg.body());
    req->remote_addr = remote_;
    req->tls = stream_.index() == 1;
    auto [ctx, cancel] = WithCancel(server_->base);
    req->ctx = ctx;
    request_cancel_ = cancel;
    busy_ = true;
    answering_ = false;
    Tcp().expires_never();
    busy_since_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (server_->options.Inline && server_->options.Inline(*req)) return RunHandler(*req);
    Server::Impl::Handle(loop_, [self = shared_from_this(), req] { self->RunHandler(*req); });
  }

  // While a handler runs, a closed peer cancels the request's context. Readiness alone proves
  // nothing (the reactor may report it again for bytes already read), so the socket is peeked:
  // end of stream or an error means gone, nothing yet means watch on, and bytes mean the client
  // sent more (a pipelined request, read after this answer).
  void WatchPeer() {
    Tcp().socket().async_wait(tcp::socket::wait_read,
                                net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec) {
                                  if (ec || !self->busy_ || !self->watching_) return;
                                  auto& sock = self->Tcp().socket();
                                  char c;
                                  beast::error_code pec;
                                  sock.non_blocking(true, pec);
                                  auto n = sock.receive(net::buffer(&c, 1), tcp::socket::message_peek, pec);
                                  if (pec == net::error::would_block || pec == net::error::try_again ||
                                      pec == net::error::interrupted) {
                                    return self->WatchPeer();
                                  }
                                  self->watching_ = false;
                                  if (!pec && n > 0) return;
                                  self->gone_ = true;
                                  self->request_cancel_();
                                  if (self->detached_) self->Close();
                                }));
  }

  void RunHandler(api::Request& req) { RunExchange(*server_, shared_from_this(), req); }

  static api::Headers BadRequestHeaders() {
    api::Headers h;
    h.Set("Content-Type", "text/plain; charset=utf-8");
    return h;
  }

  void Close() {
    hello_timer_.cancel();
    beast::error_code ec;
    Tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    Tcp().close();
    request_cancel_();
    if (detached_) EndDetached(/*closed=*/true);
    EndH2();
    server_->Remove(shared_from_this());
  }

  void EndDetached(bool closed = false);
  friend class H2Session;
  friend class H2Stream;
  void StartH2();
  void GoAwayH2();
  void EndH2();

  using TLSStream = beast::ssl_stream<beast::tcp_stream>;
  beast::tcp_stream& Tcp() {
    return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, stream_);
  }
  template <class F>
  void Io(F&& f) {
    std::visit(f, stream_);
  }

  // TLS: the certificate is chosen before the handshake starts, from the client's hello peeked
  // off the socket, so that a slow choice (a first issuance) runs on a worker, never here.
  void StartTLS() {
    hello_timer_.expires_after(server_->options.HeaderTimeout);
    hello_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && !self->hello_done_) self->Close();
    });
    PeekHello();
  }

  void PeekHello();
  void OnHello(const std::string& name, bool acme_alpn);
  void Handshake(std::shared_ptr<ssl::context> ctx, bool acme_challenge);

  std::shared_ptr<Server::Impl> server_;
  Server::Impl::Loop& loop_;
  std::shared_ptr<ssl::context> tls_context_;  // outlives the stream that uses it
  std::variant<beast::tcp_stream, TLSStream> stream_;
  ConnStrand strand_;
  net::steady_timer hello_timer_;
  bool hello_done_ = false;
  std::string hello_;
  beast::flat_buffer buffer_;
  // The answer being written by the plain path.
  std::string out_head_;
  std::string out_body_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string remote_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool head_ = false;
  bool first_ = true;
  std::shared_ptr<DetachedStream> detached_;
  std::shared_ptr<H2Session> h2_;
  bool closing_ = false;
  std::atomic<bool> busy_{false};
  std::atomic<bool> gone_{false};
  // The peer watch: the start of the running request (0: none), the start a watch was asked for,
  // and on the strand whether one is armed and whether the answer is on its way.
  std::atomic<std::int64_t> busy_since_{0};
  std::atomic<std::int64_t> watch_posted_{0};
  bool watching_ = false;
  bool answering_ = false;
  CancelFunc request_cancel_;
};

// The answer of a handler that detached: a queue of writes sent one after the other on the
// connection's strand, timers on the same strand, and the end of the connection with it.
class DetachedStream final : public api::Stream, public std::enable_shared_from_this<DetachedStream> {
 public:
  DetachedStream(std::shared_ptr<Exchange> c, int status, api::Headers headers, std::string first,
                 Duration timeout, bool held)
      : conn_(std::move(c)), status_(status), headers_(std::move(headers)), timeout_(timeout), held_(held) {
    if (!first.empty()) queue_.push_back({std::move(first), {}});
  }

  void Write(std::string data, std::function<void(bool)> done) override {
    conn_->Post([self = shared_from_this(), data = std::move(data), done = std::move(done)]() mutable {
      if (self->finished_ || self->closing_) {
        if (done) done(false);
        return;
      }
      self->held_ = false;
      self->queue_.push_back({std::move(data), std::move(done)});
      self->Pump();
    });
  }

  void Reply(int status, api::Headers headers, std::string body) override {
    conn_->Post([self = shared_from_this(), status, headers = std::move(headers), body = std::move(body)]() mutable {
      if (self->finished_ || self->head_started_ || self->closing_) return;
      self->ending_ = true;
      self->status_ = status;
      for (const auto& [k, v] : headers.Lines()) self->headers_.Set(k, v);
      auto replaced = std::move(self->queue_);
      self->queue_.clear();
      for (auto& w : replaced) {
        if (w.done) w.done(false);
      }
      if (!body.empty()) self->queue_.push_back({std::move(body), {}});
      self->closing_ = true;
      self->Pump();
    });
  }

  void Close() override {
    ending_ = true;
    conn_->Post([self = shared_from_this()] {
      self->closing_ = true;
      self->Pump();
    });
  }

  bool Ended() const override { return ending_.load(); }

  void OnClose(std::function<void()> fn) override {
    conn_->Post([self = shared_from_this(), fn = std::move(fn)]() mutable {
      if (self->finished_) {
        fn();
      } else {
        self->on_close_.push_back(std::move(fn));
      }
    });
  }

  void Post(std::function<void()> fn) override {
    conn_->Post([self = shared_from_this(), fn = std::move(fn)] {
      if (!self->finished_) fn();
    });
  }

  std::function<void()> After(Duration d, std::function<void()> fn) override {
    auto t = std::make_shared<Timer>(conn_->Strand());
    conn_->Post([self = shared_from_this(), t, d, fn = std::move(fn)]() mutable {
      if (self->finished_ || t->cancelled) return;
      self->timers_.insert(t);
      t->timer.expires_after(d);
      t->timer.async_wait([self, t, fn = std::move(fn)](beast::error_code ec) {
        self->timers_.erase(t);
        if (ec || t->cancelled || self->finished_) return;
        fn();
      });
    });
    // dispatch: a cancel from inside the strand takes effect before any timer handler queued.
    return [weak = std::weak_ptr<DetachedStream>(weak_from_this()), tw = std::weak_ptr<Timer>(t)] {
      auto self = weak.lock();
      if (!self) return;
      net::dispatch(self->conn_->Strand(), [tw] {
        if (auto t = tw.lock()) {
          t->cancelled = true;
          t->timer.cancel();
        }
      });
    };
  }

  void SetWriteTimeout(Duration d) override {
    conn_->Post([self = shared_from_this(), d] { self->timeout_ = d; });
  }

  void Work(std::function<void()> fn) override {
    conn_->Work([self = shared_from_this(), fn = std::move(fn)] {
      if (!self->ending_.load()) fn();
    });
  }

  // On the strand, from Adopt: the status line and headers go first.
  void Start() { Pump(); }

  // On the strand: the stream is over. Queued writes fail, timers stop, OnClose callbacks run;
  // unless the connection is closing already it is told, and closes.
  void Finish(bool connection_closed, bool graceful = false) {
    if (finished_) return;
    finished_ = true;
    ending_ = true;
    auto queued = std::move(queue_);
    queue_.clear();
    for (auto& w : queued) {
      if (w.done) w.done(false);
    }
    for (const auto& t : timers_) {
      t->cancelled = true;
      t->timer.cancel();
    }
    timers_.clear();
    auto callbacks = std::move(on_close_);
    on_close_.clear();
    for (auto& fn : callbacks) fn();
    if (!connection_closed) conn_->StreamEnded(graceful);
  }

 private:
  struct Pending {
    std::string data;
    std::function<void(bool)> done;
  };
  struct Timer {
    explicit Timer(ConnStrand& strand) : timer(strand) {}
    net::steady_timer timer;
    bool cancelled = false;
  };

  void Pump() {
    if (finished_ || writing_) return;
    auto self = shared_from_this();
    if (!head_sent_) {
      if (held_ && !closing_) return;
      head_started_ = true;
      writing_ = true;
      conn_->SendStreamHeader(status_, headers_, [self](bool ok) {
        self->writing_ = false;
        self->head_sent_ = true;
        if (!ok || self->conn_->Head()) return self->Finish(false);
        self->Pump();
      }, /*keep=*/true);
      return;
    }
    if (!queue_.empty()) {
      // What piled up while the last write was out goes as one chunk.
      auto chunk = std::make_shared<std::string>();
      std::vector<std::function<void(bool)>> dones;
      for (auto& w : queue_) {
        chunk->append(w.data);
        if (w.done) dones.push_back(std::move(w.done));
      }
      queue_.clear();
      writing_ = true;
      conn_->SendChunk(chunk, false, [self, dones = std::move(dones)](bool ok) {
        self->writing_ = false;
        // Completions first, so a writer learns of its failure before the request ends.
        for (const auto& d : dones) d(ok);
        if (!ok) return self->Finish(false);
        self->Pump();
      }, timeout_);
      return;
    }
    if (closing_) {
      writing_ = true;
      conn_->SendChunk(nullptr, true, [self](bool ok) {
        self->writing_ = false;
        self->Finish(false, ok);
      }, timeout_);
    }
  }

  std::shared_ptr<Exchange> conn_;
  int status_;
  api::Headers headers_;
  Duration timeout_;
  std::atomic<bool> ending_{false};
  // Strand only:
  std::deque<Pending> queue_;
  std::vector<std::function<void()>> on_close_;
  std::set<std::shared_ptr<Timer>> timers_;
  bool held_;  // the head waits for the first write or the end
  bool head_started_ = false;
  bool head_sent_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool finished_ = false;
};

void Connection::Adopt(std::shared_ptr<DetachedStream> s) {
  detached_ = std::move(s);
  if (gone_) {  // the client left while the handler ran; its watch has fired already
    Close();
    return;
  }
  detached_->Start();
  if (closing_) {
    request_cancel_();
    EndDetached();
  }
}

void Connection::EndDetached(bool closed) {
  if (!detached_) return;
  if (closed) {
    std::exchange(detached_, nullptr)->Finish(true);
  } else {
    detached_->Close();
  }
}

// HTTP/2, on a TLS connection that chose "h2": one nghttp2 session on the connection's strand;
// each stream is an exchange of its own whose handler runs on the loop's workers.
constexpr std::uint32_t kH2MaxStreams = 100;
constexpr std::int32_t kH2StreamWindow = 128 << 10;
constexpr std::int32_t kH2ConnectionWindow = 1 << 20;
constexpr std::size_t kH2WriteBatch = 64u << 10;
// Stream resets a client may cause: a burst, then so many a second.
[[maybe_unused]] constexpr std::uint64_t kH2ResetBurst = 1000, kH2ResetRate = 33;

class H2Stream;

class H2Session final : public std::enable_shared_from_this<H2Session> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit H2Session(std::shared_ptr<Connection> conn) : conn_(std::move(conn)), tick_(conn_->strand_) {}
  ~H2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  bool Start();
  // Shutdown: no new streams; the open ones finish, detached ones end now.
  void GoAway();
  // The connection closed: every stream ends with it.
  void Closed();

  // Strand only, from the streams:
  void Send();
  void AfterWrite(Exchange::Completion d) { after_write_.push_back(std::move(d)); }
  void Reset(std::int32_t id, std::uint32_t code) {
    if (dead_) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    Send();
  }
  // The stream's body is no longer held: its room goes to the streams waiting for some.
  void Release(H2Stream& s);
  bool Dead() const { return dead_; }
  bool Closing() const { return goaway_; }
  nghttp2_session* Session() { return session_; }
  Connection& Conn() { return *conn_; }
  Server::Impl& Srv() { return *conn_->server_; }
  // Room for the bodies of one connection. A stream with a body is admitted once its whole body
  // (its Content-Length, else the body limit) fits beside the admitted ones, the first always;
  // until then its window stays closed, so it holds no more than the window it started with.
  // The admitted ones can always finish, so waiting ones are never stuck behind each other.
  std::size_t Budget() const { return std::max<std::size_t>(conn_->server_->options.MaxBodyBytes, 4u << 20); }

 private:
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                    void* user);
  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);

  H2Stream* Find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void Read();
  void OnRead(beast::error_code ec, std::size_t n);
  void Tick();
  void Dispatch(H2Stream& s);
  bool Admit(H2Stream& s);
  // The bytes taken, applied once nghttp2 is not inside a callback: the windows open again.
  void ApplyConsumed() {
    for (const auto& c : std::exchange(consume_, {})) {
      if (c.connection) nghttp2_session_consume_connection(session_, c.connection);
      if (c.stream) nghttp2_session_consume_stream(session_, c.id, c.stream);  // refused once the stream is gone
    }
  }
  void MaybeEnd() {
    if (!dead_ && !writing_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      conn_->Close();
    }
  }

  std::shared_ptr<Connection> conn_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<Exchange::Completion> after_write_;
  struct Consumed {
    std::int32_t id;
    std::size_t connection, stream;
  };
  std::vector<Consumed> consume_;
  std::size_t reserved_ = 0;           // what the admitted streams' bodies may take
  std::deque<std::int32_t> waiting_;   // streams with a body, waiting to be admitted
  std::string out_;
  std::vector<char> in_ = std::vector<char>(16384);
  net::steady_timer tick_;
  Clock::time_point quiet_since_ = Clock::now();
  bool used_ = false;
  bool reading_ = false;
  bool receiving_ = false;
  bool writing_ = false;
  bool goaway_ = false;
  bool dead_ = false;
};

class H2Stream final : public Exchange, public std::enable_shared_from_this<H2Stream> {
 public:
  using Clock = std::chrono::steady_clock;

  H2Stream(std::shared_ptr<H2Session> session, std::int32_t id) : id_(id), session_(std::move(session)) {}

  ConnStrand& Strand() override { return session_->Conn().strand_; }
  bool Head() const override { return head_; }
  bool Gone() const override { return gone_.load(); }
  api::Stream::Duration WriteTimeout() const override { return session_->Srv().options.WriteTimeout; }
  void Work(std::function<void()> f) override { Server::Impl::Handle(session_->Conn().loop_, std::move(f)); }

  void SendStreamHeader(int status, const api::Headers& headers, Completion done, bool = false) override {
    if (!Open() || Submit(status, headers, !head_, std::nullopt) != 0) return done(false);
    if (head_) eof_ = true;
    session_->AfterWrite(std::move(done));
    session_->Send();
  }

  void SendChunk(std::shared_ptr<std::string> data, bool last, Completion done,
                 std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) override {
    if (!Open()) return done(false);
    if (head_) return done(true);  // the answer to HEAD ended with its headers
    write_timeout_ = timeout ? *timeout : WriteTimeout();
    if (!write_since_) write_since_ = Clock::now();
    queue_.push_back({data ? std::move(data) : std::make_shared<std::string>(), 0, std::move(done)});
    if (last) eof_ = true;
    if (deferred_) {
      deferred_ = false;
      nghttp2_session_resume_data(session_->Session(), id_);
    }
    session_->Send();
  }

  void Answer(int status, api::Headers headers, std::string body) override {
    if (!Open()) return;
    bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
    std::optional<std::size_t> length;
    if (bodiless) {
      headers.Del("Content-Length");
    } else if (!(head_ && headers.Get("Content-Length"))) {
      length = body.size();  // HEAD gets the length the GET would carry
    }
    bool data = !head_ && !bodiless && !body.empty();
    if (data) {
      queue_.push_back({std::make_shared<std::string>(std::move(body)), 0, {}});
      write_timeout_ = WriteTimeout();
      write_since_ = Clock::now();
    }
    eof_ = true;
    if (Submit(status, headers, data, length) != 0) return session_->Reset(id_, NGHTTP2_INTERNAL_ERROR);
    session_->Send();
  }

  void Done(bool) override {
    Cancel();
    if (Open() && !eof_) session_->Reset(id_, NGHTTP2_INTERNAL_ERROR);
  }

  void Adopt(std::shared_ptr<DetachedStream> s) override {
    detached_ = std::move(s);
    if (!Open()) {
      gone_ = true;
      std::exchange(detached_, nullptr)->Finish(true);
      return;
    }
    detached_->Start();
    if (session_->Closing()) {
      Cancel();
      detached_->Close();
    }
  }

  void StreamEnded(bool graceful) override {
    detached_.reset();
    Cancel();
    if (!graceful && Open() && !finished_) session_->Reset(id_, NGHTTP2_CANCEL);
  }

  // nghttp2's data source: what is queued, up to length bytes.
  ssize_t Fill(std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
    std::size_t n = 0;
    while (n < length && !queue_.empty()) {
      auto& c = queue_.front();
      auto k = std::min(length - n, c.data->size() - c.off);
      std::memcpy(buf + n, c.data->data() + c.off, k);
      n += k;
      c.off += k;
      if (c.off < c.data->size()) break;
      if (c.done) session_->AfterWrite(std::move(c.done));
      queue_.pop_front();
    }
    if (!queue_.empty()) return static_cast<ssize_t>(n);
    write_since_.reset();
    if (eof_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n > 0) return static_cast<ssize_t>(n);
    deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }

  // nghttp2 is done with the stream: a reset, the connection's end, or the answer complete.
  void OnClosed(std::uint32_t code) {
    closed_ = true;
    if (code != NGHTTP2_NO_ERROR || !finished_) gone_ = true;
    Cancel();
    if (detached_) std::exchange(detached_, nullptr)->Finish(true);
    auto queued = std::move(queue_);
    queue_.clear();
    for (auto& c : queued) {
      if (c.done) c.done(false);
    }
    if (!running_) ReleaseBody();
  }

  // Shutdown: a detached answer has only a client that would wait; it ends now.
  void EndOnShutdown() {
    if (!detached_) return;
    Cancel();
    detached_->Close();
  }

  void ReleaseBody() {
    if (reserved_ > 0 && !session_->Dead()) session_->Release(*this);
  }

  void Cancel() { cancel_(); }

  // The answer to a request refused before its handler: its status and text.
  void Refuse(int status, std::string_view text) {
    if (answered_refusal_) return;
    answered_refusal_ = true;
    api::Headers h;
    h.Set("Content-Type", "text/plain; charset=utf-8");
    Answer(status, std::move(h), std::string(text));
  }

  // Reads: on the strand, filled by the session's callbacks.
  std::int32_t id_;
  std::string method_, path_, authority_;
  api::Headers headers_;
  std::string body_;
  std::size_t header_bytes_ = 0;
  std::size_t reserved_ = 0;  // its share of the connection's room for bodies, once admitted
  std::size_t owed_ = 0;      // body bytes not yet given back to its window
  bool admitted_ = false;
  bool waiting_ = false;
  int refused_ = 0;       // the status a limit answered with, 0 while none
  bool answered_refusal_ = false;
  bool headers_done_ = false;
  bool dispatched_ = false;
  bool running_ = false;  // its handler has not returned yet
  bool head_ = false;
  bool finished_ = false;  // the last frame of the answer went out
  Clock::time_point begun_ = Clock::now();
  std::optional<Clock::time_point> write_since_;  // the oldest write not taken yet
  api::Stream::Duration write_timeout_{};
  CancelFunc cancel_;

 private:
  bool Open() const { return !closed_ && !session_->Dead(); }

  // HTTP/2 has no connection-specific headers, and its header names are lower case.
  int Submit(int status, const api::Headers& headers, bool data, std::optional<std::size_t> length) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(status));
    auto bad = [](std::string_view t) {
      return std::any_of(t.begin(), t.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    };
    for (const auto& [k, v] : headers.Lines()) {
      auto name = ToLowerASCII(k);
      if (name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
          name == "transfer-encoding" || name == "upgrade" || name.empty() || name[0] == ':' || bad(name) || bad(v) ||
          (length && name == "content-length")) {
        continue;
      }
      fields.emplace_back(std::move(name), v);
    }
    if (length) fields.emplace_back("content-length", std::to_string(*length));
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [k, v] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()), k.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = this;
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len,
                                std::uint32_t* flags, nghttp2_data_source* src, void*) -> ssize_t {
      return static_cast<H2Stream*>(src->ptr)->Fill(buf, len, flags);
    };
    return nghttp2_submit_response(session_->Session(), id_, nva.data(), nva.size(), data ? &provider : nullptr);
  }

  struct Chunk {
    std::shared_ptr<std::string> data;
    std::size_t off;
    Completion done;
  };

  std::shared_ptr<H2Session> session_;
  std::deque<Chunk> queue_;
  std::shared_ptr<DetachedStream> detached_;
  std::atomic<bool> gone_{false};
  bool eof_ = false;
  bool deferred_ = false;
  bool closed_ = false;
};

bool H2Session::Start() {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, OnFrameSend);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    return false;
  }
  // Stream windows open only for bodies that have room (Budget), so what a connection holds is bounded.
  nghttp2_option_set_no_auto_window_update(opt, 1);
#ifdef VELMORA_NGHTTP2_RESET_RATE
  nghttp2_option_set_stream_reset_rate_limit(opt, kH2ResetBurst, kH2ResetRate);
#endif
  int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return false;
  const auto& o = Srv().options;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kH2StreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(o.MaxHeaderBytes)},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kH2ConnectionWindow) != 0) {
    return false;
  }
  Tick();
  Read();
  Send();
  return true;
}

void H2Session::Read() {
  if (reading_ || dead_) return;
  reading_ = true;
  conn_->Tcp().expires_never();  // the session's own clock keeps the time-outs
  std::get<1>(conn_->stream_).async_read_some(
      net::buffer(in_), net::bind_executor(conn_->strand_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->reading_ = false;
        self->OnRead(ec, n);
      }));
}

void H2Session::OnRead(beast::error_code ec, std::size_t n) {
  if (dead_) return;
  if (ec) return conn_->Close();
  receiving_ = true;
  auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(in_.data()), n);
  receiving_ = false;
  if (rv < 0) return conn_->Close();
  ApplyConsumed();
  Send();
  if (dead_) return;
  if (nghttp2_session_want_read(session_)) return Read();
  MaybeEnd();
}

// Not from inside nghttp2's callbacks: the read that called them sends when they are done.
void H2Session::Send() {
  if (writing_ || dead_ || receiving_) return;
  out_.clear();
  while (out_.size() < kH2WriteBatch) {
    const std::uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return conn_->Close();
    if (n == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  auto dones = std::exchange(after_write_, {});
  if (out_.empty()) {
    for (auto& d : dones) d(true);
    return MaybeEnd();
  }
  writing_ = true;
  conn_->Tcp().expires_after(Srv().options.WriteTimeout);
  net::async_write(std::get<1>(conn_->stream_), net::buffer(out_),
                   net::bind_executor(conn_->strand_, [self = shared_from_this(), dones = std::move(dones)](
                                                          beast::error_code ec, std::size_t) {
                     self->writing_ = false;
                     for (const auto& d : dones) d(!ec);
                     if (self->dead_) return;
                     if (ec) return self->conn_->Close();
                     self->Send();
                   }));
}

bool H2Session::Admit(H2Stream& s) {
  auto need = Srv().options.MaxBodyBytes;
  if (auto cl = s.headers_.Get("content-length")) {
    std::size_t v = 0;
    auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    if (ec == std::errc() && end == cl->data() + cl->size()) need = std::min(need, v);
  }
  if (reserved_ > 0 && reserved_ + need > Budget()) return false;
  reserved_ += need;
  s.reserved_ = need;
  s.admitted_ = true;
  s.waiting_ = false;
  if (s.owed_ > 0) consume_.push_back({s.id_, 0, std::exchange(s.owed_, 0)});
  return true;
}

void H2Session::Release(H2Stream& s) {
  reserved_ -= std::min(reserved_, std::exchange(s.reserved_, 0));
  while (!waiting_.empty()) {
    auto* w = Find(waiting_.front());
    if (w && w->waiting_ && !Admit(*w)) break;
    waiting_.pop_front();
  }
  // Maybe from inside a callback of nghttp2: the windows open from the strand.
  net::post(conn_->strand_, [self = shared_from_this()] {
    if (self->dead_) return;
    self->ApplyConsumed();
    self->Send();
  });
}

// Once a second: the idle connection ends; a stream whose request or answer stalls is reset.
void H2Session::Tick() {
  tick_.expires_after(std::chrono::seconds(1));
  tick_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->dead_) return;
    const auto& o = self->Srv().options;
    auto now = Clock::now();
    if (self->streams_.empty() && !self->goaway_ &&
        now - self->quiet_since_ >= (self->used_ ? std::chrono::seconds(o.IdleTimeout) : o.HeaderTimeout)) {
      self->goaway_ = true;
      nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
    }
    std::vector<std::int32_t> stalled;
    for (const auto& [id, s] : self->streams_) {
      bool reading = !nghttp2_session_get_stream_remote_close(self->session_, id);
      if ((!s->headers_done_ && now - s->begun_ >= o.HeaderTimeout) || (reading && now - s->begun_ >= o.ReadTimeout) ||
          (s->write_since_ && now - *s->write_since_ >= s->write_timeout_)) {
        stalled.push_back(id);
      }
    }
    for (auto id : stalled) nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    self->Send();
    if (!self->dead_) self->Tick();
  });
}

void H2Session::GoAway() {
  if (dead_ || goaway_) return;
  goaway_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  std::vector<std::shared_ptr<H2Stream>> open;
  for (const auto& [id, s] : streams_) open.push_back(s);
  for (const auto& s : open) s->EndOnShutdown();
  Send();
}

void H2Session::Closed() {
  if (dead_) return;
  auto open = std::exchange(streams_, {});
  for (const auto& [id, s] : open) s->OnClosed(NGHTTP2_CANCEL);
  dead_ = true;
  tick_.cancel();
  for (const auto& d : std::exchange(after_write_, {})) d(false);
}

int H2Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<H2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  self.streams_[frame->hd.stream_id] = std::make_shared<H2Stream>(self.shared_from_this(), frame->hd.stream_id);
  self.used_ = true;
  return 0;
}

int H2Session::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                        const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  auto& self = *static_cast<H2Session*>(user);
  auto* s = self.Find(frame->hd.stream_id);
  if (!s || s->refused_) return 0;
  // Counted as the header list size is (RFC 9113, 6.5.2), trailers included.
  s->header_bytes_ += namelen + valuelen + 32;
  if (s->header_bytes_ > self.Srv().options.MaxHeaderBytes) {
    s->refused_ = 431;
    s->headers_ = {};
    return 0;
  }
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are not passed on
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    s->method_ = std::move(v);
  } else if (n == ":path") {
    s->path_ = std::move(v);
  } else if (n == ":authority") {
    s->authority_ = std::move(v);
  } else if (n.empty() || n[0] != ':') {
    s->headers_.Add(std::string(n), std::move(v));
  }
  return 0;
}

int H2Session::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<H2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto* s = self.Find(frame->hd.stream_id);
  if (!s) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS) s->headers_done_ = true;
  if (s->refused_ == 431) {
    s->Refuse(431, "request header fields too large\n");
    return 0;
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !s->refused_ && !s->dispatched_) self.Dispatch(*s);
  return 0;
}

int H2Session::OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                      void* user) {
  auto& self = *static_cast<H2Session*>(user);
  auto* s = self.Find(id);
  if (!s || s->refused_ || s->dispatched_) {
    self.consume_.push_back({id, len, len});
    return 0;
  }
  if (s->body_.size() + len > self.Srv().options.MaxBodyBytes) {
    s->refused_ = 413;
    s->waiting_ = false;
    s->body_ = std::string();
    s->ReleaseBody();
    self.consume_.push_back({id, len, len + std::exchange(s->owed_, 0)});
    s->Refuse(413, "request body too large\n");
    return 0;
  }
  s->body_.append(reinterpret_cast<const char*>(data), len);
  if (!s->admitted_ && !s->waiting_ && !self.Admit(*s)) {
    s->waiting_ = true;
    self.waiting_.push_back(id);
  }
  if (s->admitted_) {
    self.consume_.push_back({id, len, len});
  } else {
    self.consume_.push_back({id, len, 0});
    s->owed_ += len;
  }
  return 0;
}

int H2Session::OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
  auto& self = *static_cast<H2Session*>(user);
  auto it = self.streams_.find(id);
  if (it == self.streams_.end()) return 0;
  auto s = std::move(it->second);
  self.streams_.erase(it);
  if (self.streams_.empty()) self.quiet_since_ = Clock::now();
  s->OnClosed(code);
  return 0;
}

int H2Session::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<H2Session*>(user);
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  auto* s = self.Find(frame->hd.stream_id);
  if (!s) return 0;
  s->finished_ = true;
  // Answered before the request ended (a refused body): the rest of it is not wanted.
  if (!nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id)) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

// The request is whole: it becomes an api::Request, with :authority as its Host.
void H2Session::Dispatch(H2Stream& s) {
  s.dispatched_ = true;
  s.waiting_ = false;  // whole within its first window: it needs no room any more
  s.head_ = s.method_ == "HEAD";
  auto req = std::make_shared<api::Request>();
  try {
    *req = api::Request::FromTarget(s.method_, s.path_);
  } catch (const std::exception&) {
    return s.Refuse(400, "malformed request target\n");
  }
  std::vector<std::string_view> cookies;
  for (const auto& [k, v] : s.headers_.Lines()) {
    if (k == "cookie") {
      cookies.push_back(v);
    } else {
      req->headers.Add(k, v);
    }
  }
  // Split into several fields on the way, the cookie header is one again (RFC 9113, 8.2.3).
  if (!cookies.empty()) {
    std::string joined;
    for (auto c : cookies) {
      if (!joined.empty()) joined += "; ";
      joined += c;
    }
    req->headers.Add("cookie", std::move(joined));
  }
  if (!s.authority_.empty()) {
    req->headers.Set("Host", s.authority_);
  } else if (req->headers.Values("Host").size() != 1) {
    return s.Refuse(400, "a request needs one Host header\n");
  }
  req->body = std::exchange(s.body_, {});
  req->remote_addr = conn_->remote_;
  req->tls = true;
  auto [ctx, cancel] = WithCancel(Srv().base);
  req->ctx = ctx;
  s.cancel_ = cancel;
  auto stream = s.shared_from_this();
  auto& srv = Srv();
  s.running_ = true;
  auto job = [stream, req, &srv] {
    RunExchange(srv, stream, *req);
    stream->Post([stream] {
      stream->running_ = false;
      stream->ReleaseBody();
    });
  };
  if (srv.options.Inline && srv.options.Inline(*req)) return job();
  Server::Impl::Handle(conn_->loop_, std::move(job));
}

void Connection::StartH2() {
  h2_ = std::make_shared<H2Session>(shared_from_this());
  if (!h2_->Start()) Close();
}

void Connection::GoAwayH2() { h2_->GoAway(); }

void Connection::EndH2() {
  if (h2_) std::exchange(h2_, nullptr)->Closed();
}

namespace {

// The part of a TLS ClientHello that picks the certificate.
struct ClientHello {
  std::string name;         // the SNI host name, lower case, no trailing dot
  bool acme_only = false;   // ALPN offered exactly "acme-tls/1"
};

enum class HelloParse { kIncomplete, kBad, kOk };

class ByteReader {
 public:
  explicit ByteReader(std::string_view d) : d_(d) {}
  bool Ok() const { return ok_; }
  bool Empty() const { return d_.empty(); }
  std::size_t U8() { return Take(1).empty() ? 0 : static_cast<unsigned char>(last_[0]); }
  std::size_t U16() {
    auto b = Take(2);
    return b.size() < 2 ? 0 : (static_cast<std::size_t>(static_cast<unsigned char>(b[0])) << 8) | static_cast<unsigned char>(b[1]);
  }
  std::string_view Take(std::size_t n) {
    if (!ok_ || d_.size() < n) {
      ok_ = false;
      last_ = {};
      return last_;
    }
    last_ = d_.substr(0, n);
    d_.remove_prefix(n);
    return last_;
  }

 private:
  std::string_view d_;
  std::string_view last_;
  bool ok_ = true;
};

HelloParse ParseClientHello(std::string_view data, ClientHello& out) {
  // The handshake message may span several records.
  std::string msg;
  std::size_t pos = 0;
  for (;;) {
    if (msg.size() >= 4) {
      std::size_t len = (static_cast<std::size_t>(static_cast<unsigned char>(msg[1])) << 16) |
                        (static_cast<std::size_t>(static_cast<unsigned char>(msg[2])) << 8) |
                        static_cast<unsigned char>(msg[3]);
      if (msg.size() >= 4 + len) {
        msg.resize(4 + len);
        break;
      }
    }
    if (data.size() < pos + 5) return HelloParse::kIncomplete;
    if (static_cast<unsigned char>(data[pos]) != 22 || static_cast<unsigned char>(data[pos + 1]) != 3) {
      return HelloParse::kBad;
    }
    std::size_t rlen = (static_cast<std::size_t>(static_cast<unsigned char>(data[pos + 3])) << 8) |
                       static_cast<unsigned char>(data[pos + 4]);
    if (rlen == 0 || rlen > 16384) return HelloParse::kBad;
    if (data.size() < pos + 5 + rlen) return HelloParse::kIncomplete;
    msg.append(data.substr(pos + 5, rlen));
    pos += 5 + rlen;
  }
  if (static_cast<unsigned char>(msg[0]) != 1) return HelloParse::kBad;
  ByteReader r(std::string_view(msg).substr(4));
  r.Take(2 + 32);     // version, random
  r.Take(r.U8());     // session id
  r.Take(r.U16());    // cipher suites
  r.Take(r.U8());     // compression methods
  if (!r.Ok()) return HelloParse::kBad;
  if (r.Empty()) return HelloParse::kOk;  // no extensions at all
  ByteReader exts(r.Take(r.U16()));
  while (r.Ok() && exts.Ok() && !exts.Empty()) {
    auto type = exts.U16();
    ByteReader body(exts.Take(exts.U16()));
    if (type == 0) {  // server_name
      ByteReader list(body.Take(body.U16()));
      while (list.Ok() && !list.Empty()) {
        auto kind = list.U8();
        auto name = list.Take(list.U16());
        if (kind == 0 && list.Ok()) out.name = ToLowerASCII(name);
      }
      if (!list.Ok()) return HelloParse::kBad;
    } else if (type == 16) {  // application_layer_protocol_negotiation
      ByteReader list(body.Take(body.U16()));
      std::vector<std::string_view> protos;
      while (list.Ok() && !list.Empty()) protos.push_back(list.Take(list.U8()));
      if (!list.Ok()) return HelloParse::kBad;
      out.acme_only = protos.size() == 1 && protos[0] == "acme-tls/1";
    }
  }
  if (!r.Ok() || !exts.Ok()) return HelloParse::kBad;
  if (!out.name.empty() && out.name.back() == '.') out.name.pop_back();
  return HelloParse::kOk;
}

constexpr std::size_t kMaxHello = 64u << 10;
constexpr unsigned char kALPNACME[] = "\x0a" "acme-tls/1";

// The server's preference wins: the first of its protocols the client offers.
int PickALPN(const unsigned char** out, unsigned char* outlen, const unsigned char* prefs, unsigned prefs_len,
             const unsigned char* in, unsigned inlen, bool required) {
  unsigned char* chosen = nullptr;
  if (prefs_len == 0 ||
      SSL_select_next_proto(&chosen, outlen, prefs, prefs_len, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return required ? SSL_TLSEXT_ERR_ALERT_FATAL : SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

int SelectACME(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
  return PickALPN(out, outlen, kALPNACME, sizeof kALPNACME - 1, in, inlen, true);
}

int SelectHTTP(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void* arg) {
  const auto& prefs = *static_cast<const std::string*>(arg);
  return PickALPN(out, outlen, reinterpret_cast<const unsigned char*>(prefs.data()),
                  static_cast<unsigned>(prefs.size()), in, inlen, false);
}

// TLS 1.2 with forward secrecy and AEAD only, which HTTP/2 also requires; TLS 1.3 has no other.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

int RefuseName(SSL*, int* alert, void*) {
  *alert = SSL_AD_UNRECOGNIZED_NAME;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

std::shared_ptr<ssl::context> Server::Impl::NewTLSContext(const Certificate* cert, const std::string* alpn) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* h = ctx->native_handle();
  SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(h, kTLS12Ciphers);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::single_dh_use);
  if (!cert) {
    SSL_CTX_set_tlsext_servername_callback(h, RefuseName);
    return ctx;
  }
  ctx->use_certificate_chain(net::buffer(cert->ChainPEM));
  ctx->use_private_key(net::buffer(cert->KeyPEM), ssl::context::pem);
  if (cert->ACMEChallenge) {
    SSL_CTX_set_alpn_select_cb(h, SelectACME, nullptr);
  } else {
    SSL_CTX_set_alpn_select_cb(h, SelectHTTP, const_cast<std::string*>(alpn));
  }
  return ctx;
}

std::shared_ptr<ssl::context> Server::Impl::TLSContextFor(const std::shared_ptr<const Certificate>& cert) {
  std::lock_guard lock(tls_mu);
  auto it = tls_contexts.find(cert.get());
  if (it != tls_contexts.end() && !it->second.first.expired()) return it->second.second;
  std::erase_if(tls_contexts, [](const auto& e) { return e.second.first.expired(); });
  auto ctx = NewTLSContext(cert.get(), &alpn_wire);
  tls_contexts[cert.get()] = {cert, ctx};
  return ctx;
}

void Connection::PeekHello() {
  Tcp().socket().async_wait(tcp::socket::wait_read, net::bind_executor(strand_, [self = shared_from_this()](
                                                                                   beast::error_code ec) {
    if (ec == net::error::operation_aborted) return;
    if (ec || self->closing_) return self->Close();
    auto& sock = self->Tcp().socket();
    self->hello_.resize(kMaxHello);
    beast::error_code pec;
    sock.non_blocking(true, pec);
    auto n = sock.receive(net::buffer(self->hello_), tcp::socket::message_peek, pec);
    if (pec == net::error::would_block || pec == net::error::try_again || pec == net::error::interrupted) {
      return self->PeekHello();
    }
    if (pec || n == 0) return self->Close();
    ClientHello hello;
    auto parsed = ParseClientHello(std::string_view(self->hello_).substr(0, n), hello);
    self->hello_.clear();
    if (parsed == HelloParse::kBad || (parsed == HelloParse::kIncomplete && n == kMaxHello)) return self->Close();
    if (parsed == HelloParse::kIncomplete) {
      // The rest is on its way: look again shortly rather than spin on the bytes already here.
      auto t = std::make_shared<net::steady_timer>(self->strand_, std::chrono::milliseconds(10));
      t->async_wait([self, t](beast::error_code tec) {
        if (!tec) self->PeekHello();
      });
      return;
    }
    self->OnHello(hello.name, hello.acme_only);
  }));
}

void Connection::OnHello(const std::string& name, bool acme_alpn) {
  hello_done_ = true;
  hello_timer_.cancel();
  busy_ = true;
  Server::Impl::Handle(loop_, [self = shared_from_this(), name, acme_alpn] {
    auto& srv = *self->server_;
    std::shared_ptr<ssl::context> ctx;
    bool challenge = false;
    try {
      auto cert = srv.options.TLS->GetCertificate(srv.base, name, acme_alpn);
      if (cert) {
        challenge = cert->ACMEChallenge;
        ctx = srv.TLSContextFor(cert);
      }
    } catch (const std::exception& e) {
      srv.log->Debug("http: tls handshake refused", {{"server_name", name}, {"error", e.what()}});
    }
    if (!ctx) ctx = srv.refuse_context;
    net::post(self->strand_, [self, ctx, challenge] { self->Handshake(ctx, challenge); });
  });
}

void Connection::Handshake(std::shared_ptr<ssl::context> ctx, bool acme_challenge) {
  busy_ = false;
  if (closing_ || !Tcp().socket().is_open()) return Close();
  tls_context_ = std::move(ctx);
  beast::tcp_stream tcp(std::move(std::get<0>(stream_)));
  stream_.emplace<1>(std::move(tcp), *tls_context_);
  Tcp().expires_after(server_->options.HeaderTimeout);
  std::get<1>(stream_).async_handshake(
      ssl::stream_base::server,
      net::bind_executor(strand_, [self = shared_from_this(), acme_challenge](beast::error_code ec) {
        // A challenge answer is the handshake itself: nothing is served after it.
        if (ec || acme_challenge) return self->Close();
        const unsigned char* proto = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(std::get<1>(self->stream_).native_handle(), &proto, &len);
        if (std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) == "h2") return self->StartH2();
        self->ReadHeader();
      }));
}

namespace {

std::shared_ptr<api::Stream> Writer::Detach(Head head) {
  if (streaming_ || detached_) return nullptr;
  detached_ = true;
  auto s = std::make_shared<DetachedStream>(conn_, status_ == 0 ? 200 : status_, headers_, std::move(body_),
                                            conn_->WriteTimeout(), head == Head::Held);
  body_.clear();
  conn_->Post([c = conn_, s] { c->Adopt(s); });
  return s;
}

void Writer::Flush() {
  if (failed_ || aborted_) return;
  if (!streaming_) {
    streaming_ = true;
    int status = status_ == 0 ? 200 : status_;
    auto headers = headers_;
    failed_ = !WriteFromWorker(
        conn_, [c = conn_, status, headers](Exchange::Completion done) { c->SendStreamHeader(status, headers, done); });
  }
  if (failed_ || body_.empty()) return;
  auto chunk = std::make_shared<std::string>(std::move(body_));
  body_.clear();
  failed_ = !WriteFromWorker(conn_, [c = conn_, chunk](Exchange::Completion done) { c->SendChunk(chunk, false, done); });
}

bool Writer::ClientGone() const { return failed_ || conn_->Gone(); }

void Writer::Finish() {
  if (detached_) return;  // the stream owns the rest of the answer
  if (aborted_) {
    // No last chunk, or no answer at all: the client must not take what it got for the whole.
    conn_->Post([c = conn_] { c->Done(false); });
    return;
  }
  if (streaming_) {
    Flush();
    bool ok = !failed_ &&
              WriteFromWorker(conn_, [c = conn_](Exchange::Completion done) { c->SendChunk(nullptr, true, done); });
    (void)ok;
    conn_->Post([c = conn_] { c->Done(false); });
    return;
  }
  int status = status_ == 0 ? 200 : status_;
  // Dispatched: on a free strand the answer goes out from this thread at once.
  conn_->Dispatch([c = conn_, status, h = std::move(headers_), b = std::move(body_)]() mutable {
    c->Answer(status, std::move(h), std::move(b));
  });
}

}  // namespace

// Accepting and closing the acceptor share one strand, and nothing accepts again once shutdown
// began: an accept started on the closed acceptor would fail at once, again and again.
void Server::Impl::Accept() {
  {
    std::lock_guard lock(mu);
    if (shutting_down || accept_paused) return;
  }
  auto& loop = NextLoop();
  auto strand = net::make_strand(loop.io);
  acceptor.async_accept(strand, net::bind_executor(accept_strand, [self = shared_from_this(), &loop, strand](
                                                                      beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) return self->AcceptFailed(ec);
    self->accept_backoff = std::chrono::milliseconds(0);
    if (self->options.AcceptPeer && !self->PeerAllowed(socket)) {
      beast::error_code cec;
      socket.close(cec);
      return self->Accept();
    }
    // Answers and handshake flights go out whole already; Nagle would hold their last segment
    // for the peer's delayed ACK, about 40 ms on every new TLS connection.
    beast::error_code nec;
    socket.set_option(tcp::no_delay(true), nec);
    auto c = std::make_shared<Connection>(self, loop, strand, std::move(socket));
    {
      std::lock_guard lock(self->mu);
      if (self->shutting_down) return;
      self->connections.insert(c);
      if (self->connections.size() >= self->max_connections) self->accept_paused = true;
    }
    c->Start();
    self->Accept();
  }));
}

// Requests running longer than this get a watch for their peer leaving.
constexpr auto kWatchAfter = std::chrono::milliseconds(50);

void Server::Impl::Sweep() {
  sweep_timer.expires_after(kWatchAfter);
  sweep_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    auto due = (std::chrono::steady_clock::now() - kWatchAfter).time_since_epoch().count();
    {
      std::lock_guard lock(self->mu);
      if (self->shutting_down) return;
      for (const auto& c : self->connections) {
        auto since = c->BusySince();
        if (since != 0 && since <= due) c->WatchIfBusySince(since);
      }
    }
    self->Sweep();
  });
}

// Out of descriptors (or memory) the next accept would fail at once again: wait, longer each
// time, and log one line a second with the count of failures.
void Server::Impl::AcceptFailed(beast::error_code ec) {
  ++accept_failures;
  auto now = std::chrono::steady_clock::now();
  if (now - accept_logged >= std::chrono::seconds(1)) {
    log->Warn("http: accept failed", {{"error", ec.message()}, {"failures", static_cast<std::int64_t>(accept_failures)}});
    accept_failures = 0;
    accept_logged = now;
  }
  bool exhausted = ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
                   ec == net::error::no_memory || ec == beast::error_code(ENFILE, beast::system_category());
  if (!exhausted) return Accept();
  accept_backoff = std::clamp(accept_backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(500));
  accept_timer.expires_after(accept_backoff);
  accept_timer.async_wait([self = shared_from_this()](beast::error_code tec) {
    if (!tec) self->Accept();
  });
}

Server::Server(Options options, api::Handler handler, std::shared_ptr<Logger> logger)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler), logger ? logger : DiscardLogger())) {}

Server::~Server() {
  if (!impl_->threads.empty()) Shutdown(WithTimeout(Context::Background(), std::chrono::seconds(1)).first);
}

void Server::Listen() {
  try {
    auto [host, port] = SplitHostPort(impl_->options.Addr);
    auto address = host.empty() ? net::ip::address(net::ip::address_v4::any()) : net::ip::make_address(host);
    tcp::endpoint ep(address, port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(net::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen(net::socket_base::max_listen_connections);
    impl_->max_connections = impl_->options.MaxConnections > 0 ? impl_->options.MaxConnections : ConnectionCap();
    auto local = impl_->acceptor.local_endpoint();
    impl_->bound = local.address().is_v6() ? "[" + local.address().to_string() + "]:" + std::to_string(local.port())
                                           : local.address().to_string() + ":" + std::to_string(local.port());
  } catch (const std::exception& e) {
    throw errors::Error("http: listen " + impl_->options.Addr + ": " + e.what());
  }
}

void Server::Adopt(int listen_fd) {
  try {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      int e = errno;
      ::close(listen_fd);
      throw errors::Error(std::strerror(e));
    }
    beast::error_code ec;
    impl_->acceptor.assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listen_fd, ec);
    if (ec) {
      ::close(listen_fd);
      throw errors::Error(ec.message());
    }
    impl_->max_connections = impl_->options.MaxConnections > 0 ? impl_->options.MaxConnections : ConnectionCap();
    auto local = impl_->acceptor.local_endpoint();
    impl_->bound = local.address().is_v6() ? "[" + local.address().to_string() + "]:" + std::to_string(local.port())
                                           : local.address().to_string() + ":" + std::to_string(local.port());
  } catch (const std::exception& e) {
    throw errors::Error(std::string("http: serve listener: ") + e.what());
  }
}

std::string Server::Addr() const { return impl_->bound; }

namespace {
class Fixed final : public CertificateSource {
 public:
  explicit Fixed(Certificate c) : cert_(std::make_shared<const Certificate>(std::move(c))) {}
  std::shared_ptr<const Certificate> GetCertificate(const Context&, const std::string&, bool acme_alpn) override {
    if (acme_alpn) throw errors::Error("http: no acme answers here");
    return cert_;
  }

 private:
  std::shared_ptr<const Certificate> cert_;
};
}  // namespace

std::shared_ptr<CertificateSource> FixedCertificate(Certificate cert) { return std::make_shared<Fixed>(std::move(cert)); }

void RaiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

std::size_t ConnectionCap() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1u << 20;
  // Room is left for the database, log and certificate files, and for the pipes of the runtime.
  auto limit = static_cast<std::size_t>(rl.rlim_cur);
  auto reserve = std::max<std::size_t>(64, limit / 8);
  return limit > reserve + 16 ? limit - reserve : 16;
}

void Server::Start() {
  for (auto& l : impl_->loops) impl_->work.push_back(net::make_work_guard(l->io));
  impl_->Accept();
  net::post(impl_->accept_strand, [impl = impl_] { impl->Sweep(); });
  for (auto& l : impl_->loops) {
    for (std::size_t i = 0; i <= l->workers.Cap(); ++i) {
      impl_->threads.emplace_back([impl = impl_, l = l.get()] { l->workers.Serve(); });
    }
  }
  impl_->monitor.Start(impl_->loops);
}

void Server::Shutdown(const Context& ctx) {
  auto& s = *impl_;
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(s.mu);
    if (s.shutting_down && s.threads.empty()) return;
    s.shutting_down = true;
    open.assign(s.connections.begin(), s.connections.end());
  }
  net::post(s.accept_strand, [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->accept_timer.cancel();
    impl->sweep_timer.cancel();
  });
  for (auto& c : open) c->CloseIfIdle();
  {
    std::unique_lock lock(s.mu);
    while (!s.connections.empty()) {
      auto left = ctx.Remaining();
      if (ctx.Done()) break;
      s.cv.wait_for(lock, left ? std::min<Context::Clock::duration>(*left, std::chrono::milliseconds(50))
                               : std::chrono::milliseconds(50));
    }
  }
  // Past the deadline: whatever still runs is cancelled and its connection closed.
  s.cancel_all();
  {
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, std::chrono::seconds(5), [&] { return s.connections.empty(); });
    open.assign(s.connections.begin(), s.connections.end());
  }
  for (auto& c : open) {
    c->Post([c] { c->Done(false); });
  }
  // A thread in a handler ends once it ran out the handlers waiting for the cap.
  s.work.clear();
  s.monitor.Stop();
  for (auto& l : s.loops) {
    l->workers.Stop();
    l->io.stop();
  }
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  for (auto& l : s.loops) l->workers.JoinExtra();
  // Handlers still queued hold their connections (and so the server): run them out.
  for (auto& l : s.loops) {
    l->io.restart();
    l->io.poll();
  }
}

}  // namespace velmora::http::server
