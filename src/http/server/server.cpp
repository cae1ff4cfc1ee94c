// The only place that includes Beast.
#include <utility>  // Boost 1.74 needs it before its headers under C++23

#include "http/server/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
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
    if (options.TLS) refuse_context = NewTLSContext(nullptr);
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

  static std::shared_ptr<ssl::context> NewTLSContext(const Certificate* cert);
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

namespace {

// The bridge between a handler on a worker thread and the connection's strand.
class Writer final : public api::ResponseWriter {
 public:
  explicit Writer(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
  api::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }
  void Flush() override;
  bool ClientGone() const override;
  std::shared_ptr<api::Stream> Detach(Head head = Head::Now) override;
  // After the handler returned: the whole answer, or the stream's end.
  void Finish();

 private:
  std::shared_ptr<Connection> conn_;
  api::Headers headers_;
  int status_ = 0;
  std::string body_;
  bool streaming_ = false;
  bool failed_ = false;
  bool detached_ = false;
};

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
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
  void CloseIfIdle() {
    net::post(strand_, [self = shared_from_this()] {
      self->closing_ = true;
      if (self->detached_) {
        self->request_cancel_();
        self->EndDetached();
      } else if (!self->busy_) {
        self->Close();
      }
    });
  }

  bool Busy() const { return busy_.load(); }

  // Called from a worker: runs fn on the strand and waits for its completion handler.
  bool WriteFromWorker(std::function<void(std::function<void(bool)>)> start) {
    std::promise<bool> done;
    auto fut = done.get_future();
    net::post(strand_, [self = shared_from_this(), start = std::move(start), &done]() mutable {
      start([&done](bool ok) { done.set_value(ok); });
    });
    WillBlock();
    return fut.get();
  }

  // keep: the connection may serve the next request once the stream ended (detached streams);
  // a handler that flushes from its worker ends its connection with the stream.
  void SendStreamHeader(int status, const api::Headers& headers, std::function<void(bool)> done, bool keep = false) {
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

  void SendChunk(std::shared_ptr<std::string> data, bool last, std::function<void(bool)> done,
                 std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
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
      out_body_ = std::move(body);
      Tcp().expires_after(server_->options.WriteTimeout);
      Io([&](auto& s) {
        std::array<net::const_buffer, 2> parts{net::buffer(out_head_), net::buffer(out_body_)};
        net::async_write(s, parts, [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
          self->out_body_ = std::string();
          self->Done(!ec && keep);
        });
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
  void Done(bool keep) {
    request_cancel_();
    busy_ = false;
    if (!keep || closing_) {
      Close();
      return;
    }
    ReadHeader();
  }

  // On the strand: the detached stream takes the connection over.
  void Adopt(std::shared_ptr<DetachedStream> s);
  // On the strand: the detached stream ended by itself.
  // graceful: the last chunk went out, so the connection can read the next request.
  void StreamEnded(bool graceful) {
    detached_.reset();
    bool keep = graceful && keep_alive_ && !head_ && !closing_;
    if (keep) StopWatching();
    Done(keep);
  }

  ConnStrand& Strand() { return strand_; }
  bool Head() const { return head_; }
  api::Stream::Duration WriteTimeout() const { return server_->options.WriteTimeout; }

  bool Gone() const { return gone_.load(); }

  template <class F>
  void Post(F&& f) {
    net::post(strand_, std::forward<F>(f));
  }
  template <class F>
  void Dispatch(F&& f) {
    net::dispatch(strand_, std::forward<F>(f));
  }
  template <class F>
  void Work(F&& f) {
    Server::Impl::Handle(loop_, std::forward<F>(f));
  }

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

  void RunHandler(api::Request& req) {
    Writer w(shared_from_this());
    try {
      server_->handler(w, req);
    } catch (const std::exception& e) {
      // The recovery middleware answers first; this is the last line of defence.
      server_->log->Error("http: handler failed", {{"error", e.what()}, {"path", req.path}});
    }
    w.Finish();
  }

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
    server_->Remove(shared_from_this());
  }

  void EndDetached(bool closed = false);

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
  DetachedStream(std::shared_ptr<Connection> c, int status, api::Headers headers, std::string first,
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

  std::shared_ptr<Connection> conn_;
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
constexpr unsigned char kALPNHTTP[] = "\x08http/1.1";
constexpr unsigned char kALPNACME[] = "\x0a" "acme-tls/1";

template <const unsigned char* Prefs, std::size_t N, bool Required>
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, Prefs, N - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return Required ? SSL_TLSEXT_ERR_ALERT_FATAL : SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

int RefuseName(SSL*, int* alert, void*) {
  *alert = SSL_AD_UNRECOGNIZED_NAME;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

std::shared_ptr<ssl::context> Server::Impl::NewTLSContext(const Certificate* cert) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* h = ctx->native_handle();
  SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::single_dh_use);
  if (!cert) {
    SSL_CTX_set_tlsext_servername_callback(h, RefuseName);
    return ctx;
  }
  ctx->use_certificate_chain(net::buffer(cert->ChainPEM));
  ctx->use_private_key(net::buffer(cert->KeyPEM), ssl::context::pem);
  if (cert->ACMEChallenge) {
    SSL_CTX_set_alpn_select_cb(h, SelectALPN<kALPNACME, sizeof kALPNACME, true>, nullptr);
  } else {
    SSL_CTX_set_alpn_select_cb(h, SelectALPN<kALPNHTTP, sizeof kALPNHTTP, false>, nullptr);
  }
  return ctx;
}

std::shared_ptr<ssl::context> Server::Impl::TLSContextFor(const std::shared_ptr<const Certificate>& cert) {
  std::lock_guard lock(tls_mu);
  auto it = tls_contexts.find(cert.get());
  if (it != tls_contexts.end() && !it->second.first.expired()) return it->second.second;
  std::erase_if(tls_contexts, [](const auto& e) { return e.second.first.expired(); });
  auto ctx = NewTLSContext(cert.get());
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
  if (failed_) return;
  if (!streaming_) {
    streaming_ = true;
    int status = status_ == 0 ? 200 : status_;
    auto headers = headers_;
    failed_ = !conn_->WriteFromWorker(
        [c = conn_, status, headers](std::function<void(bool)> done) { c->SendStreamHeader(status, headers, done); });
  }
  if (failed_ || body_.empty()) return;
  auto chunk = std::make_shared<std::string>(std::move(body_));
  body_.clear();
  failed_ = !conn_->WriteFromWorker(
      [c = conn_, chunk](std::function<void(bool)> done) { c->SendChunk(chunk, false, done); });
}

bool Writer::ClientGone() const { return failed_ || conn_->Gone(); }

void Writer::Finish() {
  if (detached_) return;  // the stream owns the rest of the answer
  if (streaming_) {
    Flush();
    bool ok = !failed_ && conn_->WriteFromWorker(
                              [c = conn_](std::function<void(bool)> done) { c->SendChunk(nullptr, true, done); });
    (void)ok;
    conn_->Post([c = conn_] { c->Done(false); });
    return;
  }
  int status = status_ == 0 ? 200 : status_;
  // Dispatched: on a free strand the answer goes out from this thread at once.
  conn_->Dispatch([c = conn_, status, h = std::move(headers_), b = std::move(body_)]() mutable {
    c->StopWatching();
    c->SendWhole(status, std::move(h), std::move(b));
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
