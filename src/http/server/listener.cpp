// The listening socket: binding or adopting it, accepting under the connection cap, and the
// sweep that watches long requests for a peer that left.
#include "http/server/internal.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <algorithm>
#include <charconv>

#include "errors/errors.h"

namespace velmora::http::server {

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

bool Server::Impl::PeerAllowed(const tcp::socket& socket) const {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return false;
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  return options.AcceptPeer(a.to_string());
}

void Server::Impl::Remove(const std::shared_ptr<Connection>& c) {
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

}  // namespace velmora::http::server
