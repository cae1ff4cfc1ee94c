#pragma once
// What the server's files share, for them alone (nothing outside src/http/server includes it): the
// loops and their workers, the server's state, and the connection that HTTP/1.1, HTTP/2 and TLS
// each drive a part of. The only header that includes Beast.
#include <utility>  // Boost 1.74 needs it before its headers under C++23

#include "http/server/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <variant>

namespace velmora::http::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
namespace ssl = net::ssl;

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
  void Serve();
  void Park();

  // On a network thread.
  void Run(std::function<void()> job);

  // From a handler about to wait: a waiting thread takes over the network now.
  void Blocking();

  // From a handler about to wait on something outside (begin) and back from it: meanwhile it
  // leaves its slot to the handlers queued behind it, and the loop gains a thread when it has
  // none left for its network and its free slots. Those threads stay, parked, for the next wait:
  // how many wait outside at once is bounded by their callers.
  void Aside(bool begin);

  // After the loop stopped.
  void JoinExtra();

  // From the monitor, every tick: calls a thread when the loop's threads have all been in
  // handlers since the last tick. False when the loop saw no handler since then.
  bool Check();

  void Stop();

 private:
  void CallLocked();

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
  void Wake();
  void Stop();
  ~Monitor() { Stop(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> resting_{false};
  bool stop_ = false;
  std::thread thread_;
};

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

  Impl(Options o, api::Handler h, std::shared_ptr<Logger> l);
  static std::vector<std::unique_ptr<Loop>> MakeLoops(const Options& o, Monitor& monitor);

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
  bool PeerAllowed(const tcp::socket& socket) const;
  void AcceptFailed(beast::error_code ec);
  void Sweep();
  void Remove(const std::shared_ptr<Connection>& c);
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

// Runs the handler for one request on the calling thread and hands its answer over.
void RunExchange(Server::Impl& srv, std::shared_ptr<Exchange> x, api::Request& req);

class H2Session;

class Connection final : public Exchange, public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::Impl> server, Server::Impl::Loop& loop, ConnStrand strand, tcp::socket socket)
      : server_(std::move(server)),
        loop_(loop),
        stream_(std::in_place_index<0>, std::move(socket)),
        strand_(std::move(strand)),
        hello_timer_(strand_) {}

  void Start();

  // Closes the connection when it waits for a request; one that is answering finishes first.
  // A detached stream ends at once: it has no work in flight, only a client that would wait.
  // HTTP/2 says GOAWAY first, then ends when its streams have.
  void CloseIfIdle();

  bool Busy() const { return busy_.load(); }

  void SendStreamHeader(int status, const api::Headers& headers, Exchange::Completion done, bool keep = false) override;
  void SendChunk(std::shared_ptr<std::string> data, bool last, Exchange::Completion done,
                 std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) override;
  void Answer(int status, api::Headers headers, std::string body) override;

  // On the strand: the whole answer of a finished handler.
  void SendWhole(int status, api::Headers headers, std::string body);

  // The status line and header block as Beast writes them, into out_head_, for the common
  // answer: a known status and no header that the framing or the connection's fate depends on
  // or that holds a line break. Beast's serializer costs more than the rest of a short answer.
  bool PlainHead(bhttp::status st, const api::Headers& headers, std::size_t length, bool keep);

  // On the strand, after a stream ended or failed.
  void Done(bool keep) override;

  void Adopt(std::shared_ptr<DetachedStream> s) override;
  // graceful: the last chunk went out, so the connection can read the next request.
  void StreamEnded(bool graceful) override;

  ConnStrand& Strand() override { return strand_; }
  bool Head() const override { return head_; }
  api::Stream::Duration WriteTimeout() const override { return server_->options.WriteTimeout; }
  bool Gone() const override { return gone_.load(); }
  void Work(std::function<void()> f) override { Server::Impl::Handle(loop_, std::move(f)); }

  // A peer watch still pending would race the next read: cancel it before answering.
  void StopWatching();

  // From the sweep: a handler has run for a while (or a stream is open), so a closed peer is
  // looked for. Short answers are never watched, which saves two reactor operations each.
  void WatchIfBusySince(std::int64_t since);
  std::int64_t BusySince() const { return busy_since_.load(std::memory_order_relaxed); }

 private:
  // Between two requests the idle time-out holds; from the first byte of one, the header time-out.
  void ReadHeader();
  static constexpr std::size_t kReadSize = 4096;
  void ReadHeaderRest();
  void OnHeader(beast::error_code ec);

  // A request the parser refused is answered before the connection closes, so the client
  // learns why; a peer that left or went quiet is closed on without a word.
  void Fail(beast::error_code ec);
  void Refuse(bhttp::status status, std::string_view text);
  void OnRequest(beast::error_code ec);

  // While a handler runs, a closed peer cancels the request's context. Readiness alone proves
  // nothing (the reactor may report it again for bytes already read), so the socket is peeked:
  // end of stream or an error means gone, nothing yet means watch on, and bytes mean the client
  // sent more (a pipelined request, read after this answer).
  void WatchPeer();

  void RunHandler(api::Request& req) { RunExchange(*server_, shared_from_this(), req); }
  static api::Headers BadRequestHeaders();
  void Close();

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
  void StartTLS();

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
                 Duration timeout, bool held);

  void Write(std::string data, std::function<void(bool)> done) override;
  void Reply(int status, api::Headers headers, std::string body) override;
  void Close() override;
  bool Ended() const override { return ending_.load(); }
  void OnClose(std::function<void()> fn) override;
  void Post(std::function<void()> fn) override;
  std::function<void()> After(Duration d, std::function<void()> fn) override;
  void SetWriteTimeout(Duration d) override;
  void Work(std::function<void()> fn) override;

  // On the strand, from Adopt: the status line and headers go first.
  void Start() { Pump(); }

  // On the strand: the stream is over. Queued writes fail, timers stop, OnClose callbacks run;
  // unless the connection is closing already it is told, and closes.
  void Finish(bool connection_closed, bool graceful = false);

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

  void Pump();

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

}  // namespace velmora::http::server
