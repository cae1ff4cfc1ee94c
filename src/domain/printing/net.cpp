#include "domain/printing/net.h"

#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "core/text.h"
#include "domain/configerr/configerr.h"
#include "domain/printing/errors.h"

namespace velmora::printing {
namespace asio = boost::asio;
using asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kDefaultDial = std::chrono::seconds(3);
constexpr auto kDefaultWrite = std::chrono::seconds(10);
constexpr auto kDefaultStatus = std::chrono::milliseconds(800);
constexpr auto kLookupLimit = std::chrono::seconds(3);
// How long a printer that took every byte may keep the connection open before the job counts
// as delivered without its close.
constexpr auto kCloseWait = std::chrono::seconds(1);

// A failed name lookup; shown as "host name not found".
const errors::Sentinel kErrLookup("printing: host lookup failed");

std::optional<asio::ip::address> parseIP(std::string_view text) {
  // the zone is not part of the policy
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == text.size() || text.substr(0, pct).find(':') == std::string_view::npos) return std::nullopt;
    text = text.substr(0, pct);
  }
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

bool inV4(const asio::ip::address_v4& a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == (net & mask);
}

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

bool allowedV4(const asio::ip::address_v4& a, bool loopback) {
  if (a.is_unspecified() || a.is_multicast()) return false;
  // cloud metadata: the instance services (also ECS task metadata and the Alibaba one)
  for (auto m : {v4(169, 254, 169, 254), v4(169, 254, 170, 2), v4(100, 100, 100, 200)})
    if (a.to_uint() == m) return false;
  if (inV4(a, v4(127, 0, 0, 0), 8)) return loopback;
  return inV4(a, v4(10, 0, 0, 0), 8) || inV4(a, v4(172, 16, 0, 0), 12) || inV4(a, v4(192, 168, 0, 0), 16) ||
         inV4(a, v4(169, 254, 0, 0), 16) || inV4(a, v4(100, 64, 0, 0), 10);
}

bool allowedV6(const asio::ip::address_v6& a, bool loopback) {
  if (a.is_unspecified() || a.is_multicast()) return false;
  static const auto metadata = asio::ip::make_address_v6("fd00:ec2::254");
  auto b = a.to_bytes();
  if (b == metadata.to_bytes()) return false;
  if (a.is_loopback()) return loopback;
  if ((b[0] & 0xFE) == 0xFC) return true;                     // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;     // fe80::/10
  return false;
}

bool isIPLiteral(std::string_view host) { return parseIP(host).has_value(); }

// One word for a network failure; the system's own text never reaches storage or users.
std::string word(const boost::system::error_code& ec) {
  namespace e = asio::error;
  if (ec == e::timed_out || ec == e::operation_aborted || ec == e::would_block) return "timeout";
  if (ec == e::connection_refused) return "connection refused";
  if (ec == e::host_unreachable || ec == e::network_unreachable) return "host unreachable";
  if (ec == e::connection_reset || ec == e::broken_pipe || ec == e::eof) return "connection reset";
  if (ec == e::host_not_found || ec == e::host_not_found_try_again || ec == e::no_data) return "host name not found";
  return "network error";
}

errors::Error netError(std::string_view step, std::string_view what) {
  return errors::Error(fmt::format("printing: {}: {}", step, what));
}

// Runs the pending operations until done() or the deadline or the context ends; then cancels
// what is left and lets the handlers finish, so nothing outlives the call.
template <class Done>
bool runUntil(asio::io_context& io, tcp::socket& s, const Context& ctx, SteadyClock::time_point deadline, Done done) {
  io.restart();
  while (!done()) {
    const auto now = SteadyClock::now();
    if (now >= deadline || ctx.Done()) {
      boost::system::error_code ignored;
      s.cancel(ignored);
      s.close(ignored);
      io.restart();
      io.run();
      return false;
    }
    io.run_one_until(std::min(deadline, now + std::chrono::milliseconds(50)));
    if (io.stopped() && !done()) io.restart();
  }
  return true;
}

SteadyClock::time_point earlier(SteadyClock::time_point t, const Context& ctx) {
  if (auto d = ctx.Deadline(); d && *d < t) return *d;
  return t;
}

class SysResolver : public Resolver {
 public:
  std::vector<std::string> LookupNetIP(const Context& ctx, std::string_view /*network*/,
                                       std::string_view host) override {
    struct State {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      int rc = 0;
      std::vector<std::string> out;
    };
    auto st = std::make_shared<State>();
    // getaddrinfo cannot be cancelled: the lookup runs on its own and a late answer is dropped
    std::thread([st, name = std::string(host)] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
      std::vector<std::string> out;
      for (auto* p = res; rc == 0 && p != nullptr; p = p->ai_next) {
        std::array<char, NI_MAXHOST> buf{};
        if (getnameinfo(p->ai_addr, p->ai_addrlen, buf.data(), buf.size(), nullptr, 0, NI_NUMERICHOST) == 0) {
          std::string ip(buf.data());
          if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
        }
      }
      if (res) freeaddrinfo(res);
      std::lock_guard lock(st->mu);
      st->rc = rc;
      st->out = std::move(out);
      st->done = true;
      st->cv.notify_all();
    }).detach();
    std::unique_lock lock(st->mu);
    while (!st->done) {
      if (ctx.Done()) std::rethrow_exception(ctx.Err());
      st->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (st->rc != 0) throw errors::WithDetail(kErrLookup, gai_strerror(st->rc));
    return st->out;
  }
};

struct Dialed {
  asio::io_context io;
  tcp::socket socket{io};
};

// Opens the connection within the dial time-out, judging each address before connecting to it.
void dial(const Context& ctx, Resolver* resolver, const Target& t, std::chrono::nanoseconds timeout,
          bool loopback, Dialed& d) {
  const auto deadline = earlier(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(timeout), ctx);
  std::vector<std::string> addresses;
  if (isIPLiteral(t.Host)) {
    addresses.push_back(t.Host);
  } else {
    auto [lctx, cancel] = WithDeadline(ctx, deadline);
    try {
      addresses = (resolver ? resolver : SystemResolver().get())->LookupNetIP(lctx, "ip", t.Host);
    } catch (const std::exception& e) {
      cancel();
      if (errors::Is(e, ErrCanceled) || errors::Is(e, ErrDeadlineExceeded)) throw netError("connect", "timeout");
      throw netError("connect", "host name not found");
    }
    cancel();
    if (addresses.empty()) throw netError("connect", "host name not found");
  }
  const AddressPolicy policy{loopback};
  std::exception_ptr first;
  for (const auto& a : addresses) {
    // the connect-time guard: the address actually dialled must pass the policy
    auto ip = parseIP(a);
    if (!ip || !policy.Allowed(a)) {
      if (!first) first = std::make_exception_ptr(ErrAddressNotAllowed);
      continue;
    }
    tcp::endpoint ep(*ip, static_cast<unsigned short>(t.Port));
    if (auto pct = a.find('%'); pct != std::string::npos && ip->is_v6()) {
      boost::system::error_code ec;
      auto scoped = asio::ip::make_address_v6(a, ec);
      if (!ec) ep.address(scoped);
    }
    std::optional<boost::system::error_code> result;
    boost::system::error_code ec;
    d.socket.close(ec);
    d.socket.async_connect(ep, [&](const boost::system::error_code& e) { result = e; });
    if (!runUntil(d.io, d.socket, ctx, deadline, [&] { return result.has_value(); })) {
      if (!first) first = std::make_exception_ptr(netError("connect", "timeout"));
      break;  // the dial time is spent
    }
    if (!*result) return;
    if (!first) first = std::make_exception_ptr(netError("connect", word(*result)));
  }
  std::rethrow_exception(first ? first : std::make_exception_ptr(netError("connect", "host name not found")));
}

// Reads and drops what has arrived; the read's error, if any.
boost::system::error_code drain(Dialed& d) {
  boost::system::error_code ec;
  if (auto n = d.socket.available(ec); !ec && n > 0) {
    std::vector<char> sink(n);
    d.socket.non_blocking(true, ec);
    d.socket.read_some(asio::buffer(sink), ec);
  }
  return ec;
}

// After the half-close: nothing, or the word for why the printer did not take the stream. A
// successful write only means the bytes reached this machine's buffer; a printer that drops
// the connection answers them with a reset, which ends the connection with an error instead of
// an acknowledgement. So the connection must end cleanly, or at least every byte (and the
// half-close) be acknowledged with no reset for a short while, within the write deadline.
std::optional<std::string> awaitEnd(const Context& ctx, Dialed& d, SteadyClock::time_point deadline) {
  const int fd = d.socket.native_handle();
  std::optional<SteadyClock::time_point> acked_since;
  for (;;) {
    // what the printer sends back is dropped, which keeps its window open for its close
    if (auto ec = drain(d); ec && ec != asio::error::would_block && ec != asio::error::eof) return word(ec);
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return "connection reset";
    if (info.tcpi_state == TCP_CLOSE) {
      int err = 0;
      len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return "connection reset";
      if (err != 0) return word(boost::system::error_code(err, boost::system::system_category()));
      return std::nullopt;
    }
    int unacked = 0;
    if (::ioctl(fd, SIOCOUTQ, &unacked) != 0) return "connection reset";
    const auto now = SteadyClock::now();
    if (unacked > 0) {
      acked_since.reset();
    } else if (!acked_since) {
      acked_since = now;
    } else if (now - *acked_since >= kCloseWait) {
      return std::nullopt;
    }
    if (now >= deadline || ctx.Done()) return unacked > 0 ? std::optional<std::string>("timeout") : std::nullopt;
    std::this_thread::sleep_until(std::min(deadline, now + std::chrono::milliseconds(5)));
  }
}

void closeQuietly(Dialed& d) {
  // unread bytes would make close() reset the connection and could drop the stream's tail
  drain(d);
  boost::system::error_code ec;
  d.socket.close(ec);
}

}  // namespace

bool AddressPolicy::Allowed(std::string_view ip) const {
  auto a = parseIP(ip);
  if (!a) return false;
  if (a->is_v6() && a->to_v6().is_v4_mapped())
    return allowedV4(asio::ip::make_address_v4(asio::ip::v4_mapped, a->to_v6()), AllowLoopback);
  return a->is_v4() ? allowedV4(a->to_v4(), AllowLoopback) : allowedV6(a->to_v6(), AllowLoopback);
}

std::string NormalizeHost(std::string_view host) {
  auto h = TrimSpace(host);
  if (h.starts_with('[')) h.remove_prefix(1);
  if (h.ends_with(']')) h.remove_suffix(1);
  if (h.empty()) throw configerr::Invalid("host", "Obbligatorio.");
  if (h.size() > 253) throw configerr::Invalid("host", "Al massimo 253 caratteri.");
  if (isIPLiteral(h)) return std::string(h);
  auto name = h;
  if (name.ends_with('.')) name.remove_suffix(1);
  const auto bad = [] { return configerr::Invalid("host", "Indirizzo IP o nome host non valido."); };
  if (name.empty()) throw bad();
  for (std::size_t from = 0;;) {
    const auto dot = name.find('.', from);
    const auto label = name.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') throw bad();
    for (char c : label)
      if (!(std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) && c != '-')
        throw bad();
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return ToLowerASCII(h);
}

std::shared_ptr<Resolver> SystemResolver() {
  static const auto r = std::make_shared<SysResolver>();
  return r;
}

void CheckHost(const Context& ctx, Resolver* resolver, std::string_view host, bool allow_loopback) {
  const AddressPolicy policy{allow_loopback};
  if (isIPLiteral(host)) {
    if (!policy.Allowed(host)) throw ErrAddressNotAllowed;
    return;
  }
  std::vector<std::string> addresses;
  {
    auto [lctx, cancel] = WithTimeout(ctx, kLookupLimit);
    try {
      addresses = (resolver ? resolver : SystemResolver().get())->LookupNetIP(lctx, "ip", host);
    } catch (const std::exception&) {
      addresses.clear();
    }
    cancel();
  }
  if (addresses.empty())
    throw configerr::Invalid("host", "Nome host non trovato nella rete locale: usa l'indirizzo IP della stampante.");
  for (const auto& a : addresses)
    if (!policy.Allowed(a))
      throw errors::Wrap(std::make_exception_ptr(ErrAddressNotAllowed),
                         fmt::format("{}: {} resolves to a public address", ErrAddressNotAllowed.what(), host));
}

void NetworkDriver::Send(const Context& ctx, const Target& t, const escpos::Bytes& payload) {
  Dialed d;
  dial(ctx, Resolver.get(), t, DialTimeout.count() > 0 ? DialTimeout : kDefaultDial, AllowLoopback, d);
  const auto limit = WriteTimeout.count() > 0 ? WriteTimeout : std::chrono::nanoseconds(kDefaultWrite);
  const auto deadline = earlier(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(limit), ctx);
  std::optional<boost::system::error_code> result;
  asio::async_write(d.socket, asio::buffer(payload),
                    [&](const boost::system::error_code& e, std::size_t) { result = e; });
  if (!runUntil(d.io, d.socket, ctx, deadline, [&] { return result.has_value(); }))
    throw netError("write", "timeout");
  if (*result) {
    closeQuietly(d);
    throw netError("write", word(*result));
  }
  boost::system::error_code ec;
  d.socket.shutdown(tcp::socket::shutdown_send, ec);
  const auto failed = awaitEnd(ctx, d, deadline);
  closeQuietly(d);
  if (failed) throw netError("write", *failed);
}

Status NetworkDriver::Check(const Context& ctx, const Target& t) {
  const auto start = SteadyClock::now();
  Dialed d;
  dial(ctx, Resolver.get(), t, DialTimeout.count() > 0 ? DialTimeout : kDefaultDial, AllowLoopback, d);
  Status st;
  st.Reachable = true;
  st.Latency = SteadyClock::now() - start;
  const auto limit = StatusTimeout.count() > 0 ? StatusTimeout : std::chrono::nanoseconds(kDefaultStatus);
  // the status exchange keeps its own short limit, whatever the caller's deadline
  const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(limit);
  const auto background = Context::Background();
  std::optional<boost::system::error_code> wrote;
  asio::async_write(d.socket, asio::buffer(kStatusRequest, sizeof kStatusRequest),
                    [&](const boost::system::error_code& e, std::size_t) { wrote = e; });
  if (!runUntil(d.io, d.socket, background, deadline, [&] { return wrote.has_value(); })) {
    closeQuietly(d);
    return st;
  }
  // A printer that ends the connection before it answers will not take a print either.
  if (*wrote) {
    closeQuietly(d);
    throw netError("status", word(*wrote));
  }
  std::array<std::uint8_t, 2> answer{};
  std::size_t got = 0;
  boost::system::error_code read_error;
  bool read_done = false;
  asio::async_read(d.socket, asio::buffer(answer), asio::transfer_exactly(2),
                   [&](const boost::system::error_code& e, std::size_t n) {
                     got = n;
                     read_error = e;
                     read_done = true;
                   });
  // A printer may answer fewer bytes than asked and close: what came is read as far as it goes.
  if (runUntil(d.io, d.socket, background, deadline, [&] { return read_done; }) && read_error && got == 0) {
    closeQuietly(d);
    throw netError("status", word(read_error));
  }
  const auto valid = [](std::uint8_t b) { return (b & 0x93) == 0x12; };
  st.CoverOpen = got >= 1 && valid(answer[0]) && (answer[0] & 0x04) != 0;
  st.PaperLow = got >= 2 && valid(answer[1]) && (answer[1] & 0x6C) != 0;
  closeQuietly(d);
  return st;
}

}  // namespace velmora::printing
