#include "proxy.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

#include "core/blocking.h"
#include "core/form_escape.h"
#include "core/text.h"
#include "errors/errors.h"
#include "http/server/server.h"

namespace velmora::desktopapp::remote {

namespace {

using namespace std::chrono_literals;
namespace api = http::api;

// How long the instance may take before its answer's head: bounded, yet past any long poll.
constexpr auto kHeadWait = 5min;
// A known-length answer is passed on in pieces of about this size, never held whole.
constexpr std::size_t kFlushEvery = 256u << 10;

std::string Lower(std::string_view s) { return ToLowerASCII(s); }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Fields of one connection, never passed on (RFC 9110 7.6.1), and the framing the client and
// the server set themselves.
bool HopByHop(std::string_view lower) {
  static const std::set<std::string, std::less<>> kFields = {
      "connection", "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization",
      "te",         "trailer",    "transfer-encoding", "upgrade",           "content-length",
      "expect",     "http2-settings"};
  return kFields.contains(lower);
}

// The fields a Connection header names, lower case.
std::set<std::string, std::less<>> NamedByConnection(const std::vector<std::pair<std::string, std::string>>& lines) {
  std::set<std::string, std::less<>> out;
  for (const auto& [k, v] : lines) {
    if (!EqualFold(k, "connection")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      auto token = TrimSpace(rest.substr(0, comma));
      if (!token.empty()) out.insert(Lower(token));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Moves text from one origin to another when it lies on the first.
std::string MoveOrigin(std::string_view text, std::string_view from, std::string_view to) {
  if (!OnOrigin(text, from)) return std::string(text);
  return std::string(to) + std::string(text.substr(from.size()));
}

void PlainText(api::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n");
}

// Passes the instance's answer on as it arrives: the head at once, the body flushed after every
// piece for a stream (or an answer of unknown length), else in pieces of kFlushEvery.
class Relay final : public fiscalagent::HTTPStreamSink {
 public:
  Relay(api::ResponseWriter& w, const std::string& origin, const std::string& proxy)
      : w_(w), origin_(origin), proxy_(proxy) {}

  void Head(int status, std::vector<std::pair<std::string, std::string>> lines) override {
    const auto named = NamedByConnection(lines);
    bool known_length = false;
    auto& h = w_.Header();
    for (auto& [k, v] : lines) {
      const auto lower = Lower(k);
      if (lower == "content-length") known_length = true;
      if (HopByHop(lower) || named.contains(lower)) continue;
      h.Add(std::move(k), std::move(v));
    }
    RewriteResponse(h, origin_, proxy_);
    const auto type = Lower(h.Get("Content-Type").value_or(""));
    stream_ = !known_length || type.starts_with("text/event-stream");
    w_.WriteHeader(status);
    head_ = true;
    if (stream_) w_.Flush();
  }

  bool Body(std::string_view piece) override {
    if (w_.ClientGone()) return false;
    w_.Write(piece);
    pending_ += piece.size();
    if (stream_ || pending_ >= kFlushEvery) {
      w_.Flush();
      pending_ = 0;
    }
    return !w_.ClientGone();
  }

  bool HeadSent() const { return head_; }

 private:
  api::ResponseWriter& w_;
  const std::string& origin_;
  const std::string& proxy_;
  bool stream_ = false;
  bool head_ = false;
  std::size_t pending_ = 0;
};

}  // namespace

bool OnOrigin(std::string_view text, std::string_view origin) {
  if (origin.empty() || text.size() < origin.size() || !EqualFold(text.substr(0, origin.size()), origin)) return false;
  if (text.size() == origin.size()) return true;
  const char next = text[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

void RewriteResponse(api::Headers& h, const std::string& instanceOrigin, const std::string& proxyURL) {
  if (auto loc = h.Get("Location")) {
    if (OnOrigin(*loc, instanceOrigin)) h.Set("Location", MoveOrigin(*loc, instanceOrigin, proxyURL));
  }
  const auto values = h.Values("Set-Cookie");
  if (values.empty()) return;
  std::vector<std::string> cookies;
  for (const auto v : values) {
    std::string out;
    std::size_t start = 0;
    bool first = true;
    while (start <= v.size()) {
      const auto semi = v.find(';', start);
      const auto part = v.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
      const auto name = Lower(TrimSpace(part.substr(0, part.find('='))));
      if (first || (name != "secure" && name != "domain")) {
        if (!first) out += ';';
        out.append(part);
      }
      first = false;
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
    cookies.push_back(std::move(out));
  }
  h.Del("Set-Cookie");
  for (auto& c : cookies) h.Add("Set-Cookie", std::move(c));
}

std::vector<std::pair<std::string, std::string>> ForwardHeaders(const api::Headers& in, const std::string& instanceOrigin,
                                                                const std::string& instanceHost,
                                                                const std::string& proxyURL) {
  const auto named = NamedByConnection(in.Lines());
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("Host", instanceHost);
  for (const auto& [k, v] : in.Lines()) {
    const auto lower = Lower(k);
    if (lower == "host" || HopByHop(lower) || named.contains(lower)) continue;
    // The proxy is no hop the instance should trust or log as the client.
    if (lower == "forwarded" || lower == "x-real-ip" || lower.starts_with("x-forwarded-")) continue;
    if (lower == "origin") {
      // A foreign origin stays as it came, so the instance refuses it as it would anyway.
      out.emplace_back(k, EqualFold(v, proxyURL) ? instanceOrigin : v);
    } else if (lower == "referer") {
      out.emplace_back(k, MoveOrigin(v, proxyURL, instanceOrigin));
    } else {
      out.emplace_back(k, v);
    }
  }
  return out;
}

std::unique_ptr<Proxy> Proxy::Start(const Context& ctx, const std::string& instanceURL,
                                    std::shared_ptr<fiscalagent::HTTPTransport> http, std::shared_ptr<Logger> log,
                                    ProxyOptions options) {
  const auto sep = instanceURL.find("://");
  if (sep == std::string::npos || sep == 0) throw errors::Error("remote: invalid upstream");
  const std::string scheme = instanceURL.substr(0, sep);
  const std::string rest = instanceURL.substr(sep + 3);
  const std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || (scheme != "https" && scheme != "http")) throw errors::Error("remote: invalid upstream");

  std::unique_ptr<Proxy> p(new Proxy());
  p->origin_ = scheme + "://" + host;
  p->upstream_host_ = host;
  p->http_ = std::move(http);
  p->log_ = log ? std::move(log) : DiscardLogger();

  http::server::Options o;
  o.Addr = options.BindHost + ":0";
  o.HeaderTimeout = 10s;
  o.IOThreads = 2;
  o.Workers = options.Workers;
  // A streamed answer waits on the instance between its writes; only a write the panel does
  // not take in is too slow.
  o.WriteTimeout = 60s;
  auto* self = p.get();
  p->srv_ = std::make_unique<http::server::Server>(
      o, [self](api::ResponseWriter& w, api::Request& r) { self->Serve(w, r); }, p->log_);
  p->srv_->Listen();
  p->hostport_ = p->srv_->Addr();
  p->url_ = "http://" + p->hostport_;
  p->srv_->Start();

  auto [run, stop] = WithCancel(ctx);
  p->stop_ = stop;
  p->closer_ = std::thread([self, run = run] {
    while (run.SleepFor(1h)) {
    }
    auto [grace, cancel] = WithTimeout(Context::Background(), 2s);
    self->srv_->Shutdown(grace);
    cancel();
  });
  return p;
}

Proxy::~Proxy() { Close(); }

void Proxy::Close() {
  stop_();
  if (closer_.joinable()) closer_.join();
}

void Proxy::Serve(api::ResponseWriter& w, api::Request& r) {
  const auto host = r.headers.Get("Host");
  if (!host || *host != hostport_) return PlainText(w, 421, "host non valido");

  // Only origin-form targets: anything else would end up in the instance's address.
  if (!r.path.starts_with('/')) return PlainText(w, 400, "richiesta non valida");

  fiscalagent::HTTPRequest up;
  up.Method = r.method;
  up.URL = origin_ + (r.raw_path.empty() ? EscapeURLPath(r.path) : r.raw_path);
  if (!r.raw_query.empty()) up.URL += "?" + r.raw_query;
  up.Headers = ForwardHeaders(r.headers, origin_, upstream_host_, url_);
  up.Body = std::move(r.body);
  up.Timeout = kHeadWait;

  Relay relay(w, origin_, url_);
  // The instance may take its time: the loop's network goes on on another thread meanwhile.
  WillBlock();
  try {
    http_->Stream(r.ctx, up, relay);
  } catch (const std::exception&) {
    if (relay.HeadSent()) {
      // Part of the answer is out: the panel must see it cut, not complete.
      w.Abort();
      return;
    }
    log_->Warn("remote proxy: instance not reachable", {{"error", std::current_exception()}});
    PlainText(w, 502, kProxyUnreachable);
  }
}

}  // namespace velmora::desktopapp::remote
