// The server's life: its loops and state built, its threads started, and the orderly shutdown.
#include "http/server/internal.h"

#include <algorithm>

#include "core/text.h"
#include "errors/errors.h"

namespace velmora::http::server {

// io refers to the first loop, which relies on MakeLoops returning at least one. The base context
// carries the logger, and cancel_all is what Shutdown uses to cancel requests past its deadline.
Server::Impl::Impl(Options o, api::Handler h, std::shared_ptr<Logger> l)
    : options(std::move(o)), handler(std::move(h)), log(std::move(l)), loops(MakeLoops(options, monitor)),
      io(loops.front()->io) {
  auto [ctx, cancel] = WithCancel(WithLogger(Context::Background(), log));
  base = ctx;
  cancel_all = cancel;
  for (const auto& p : options.ALPN) {
    if (p != "h2" && p != "http/1.1") throw errors::Error("http: application protocol " + Quote(p) + " not served");
    // ALPN's wire form puts a length byte before each name: "h2" becomes 2,'h','2', and the
    // default list takes 3 + 9 = 12 bytes.
    alpn_wire += static_cast<char>(p.size());
    alpn_wire += p;
  }
  if (options.TLS) refuse_context = NewTLSContext(nullptr, nullptr);
}

std::vector<std::unique_ptr<Server::Impl::Loop>> Server::Impl::MakeLoops(const Options& o, Monitor& monitor) {
  std::size_t workers = static_cast<std::size_t>(std::max(o.Workers, 1));
  // Never more loops than workers, so each loop gets at least one.
  std::size_t n = std::min(static_cast<std::size_t>(std::max(o.IOThreads, 1)), workers);
  std::vector<std::unique_ptr<Loop>> out;
  // Shares the workers out with the remainder going to the first loops: 5 workers on 2 loops give
  // (5+1-0)/2 = 3 and (5+1-1)/2 = 2.
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::make_unique<Loop>((workers + n - 1 - i) / n, monitor));
  return out;
}

Server::Server(Options options, api::Handler handler, std::shared_ptr<Logger> logger)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler), logger ? logger : DiscardLogger())) {}

Server::~Server() {
  if (!impl_->threads.empty()) Shutdown(WithTimeout(Context::Background(), std::chrono::seconds(1)).first);
}

void Server::Start() {
  // The guards keep the loops from running out of work while no connection is open.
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
    // Copied so the connections can be closed without holding the mutex, which Remove takes too.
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
      // Waits in steps of at most 50 ms, since nothing here notifies cv when ctx is cancelled.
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
  // An empty list marks the shutdown as complete, for a repeated call and for the destructor.
  s.threads.clear();
  for (auto& l : s.loops) l->workers.JoinExtra();
  // Handlers still queued hold their connections (and so the server): run them out.
  for (auto& l : s.loops) {
    // A stopped io_context runs nothing until restarted; poll then runs what is ready without
    // waiting for more.
    l->io.restart();
    l->io.poll();
  }
}

}  // namespace velmora::http::server
