#include "fiscalagent/transport.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "errors/errors.h"

namespace velmora::fiscalagent {

namespace {

std::string_view TrimSpaceView(std::string_view s);

struct Transfer {
  const Context* ctx;
  std::size_t max_body;
  std::string body;
  bool cut = false;
  // Streaming: the sink, the header lines of the answer so far, and when the head is late.
  HTTPStreamSink* sink = nullptr;
  CURL* easy = nullptr;
  std::vector<std::pair<std::string, std::string>> headers;
  bool head_sent = false;
  bool refused = false;  // the sink wanted no more
  std::chrono::steady_clock::time_point head_due{};
  bool head_late = false;
  int status = 0;
  std::exception_ptr sink_error;
};

// False when the sink threw: its error ends the transfer and is thrown once curl returns.
bool SendHead(Transfer* t) {
  if (t->head_sent) return true;
  t->head_sent = true;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  try {
    t->sink->Head(static_cast<int>(status), std::move(t->headers));
  } catch (...) {
    t->sink_error = std::current_exception();
    t->refused = true;
    return false;
  }
  t->headers.clear();
  return true;
}

std::size_t WriteBody(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  if (t->sink) {
    if (!SendHead(t)) return 0;
    try {
      if (t->sink->Body(std::string_view(data, len))) return len;
    } catch (...) {
      t->sink_error = std::current_exception();
    }
    t->refused = true;
    return 0;
  }
  const std::size_t room = t->max_body - std::min(t->max_body, t->body.size());
  t->body.append(data, std::min(len, room));
  if (len <= room) return len;
  t->cut = true;
  return 0;  // stops the transfer: the rest is not wanted
}

// Collects the header lines of the final answer; an interim answer (1xx) starts them over. The
// head goes on at the blank line that ends them, so a stream that waits before its first byte
// (an event stream) has its head passed on at once.
std::size_t ReadHeader(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    return len;
  }
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && !SendHead(t)) return 0;
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded continuation joins the line before it.
    if (!t->headers.empty()) t->headers.back().second += " " + std::string(TrimSpaceView(line));
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimSpaceView(line.substr(colon + 1))));
  return len;
}

int Progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(clientp);
  if (t->ctx->Done()) return 1;
  if (t->sink && !t->head_sent && std::chrono::steady_clock::now() >= t->head_due) {
    t->head_late = true;
    return 1;
  }
  return 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Whether this thread's last handshake met another certificate than the pinned one. A handshake
// runs on the thread of the request that opens the connection, so the flag is that request's.
thread_local bool pin_mismatch = false;

std::string LeafFingerprint(X509* leaf) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(leaf, &der);
  if (n <= 0) return "";
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok = EVP_Digest(der, static_cast<std::size_t>(n), sum, &len, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return "";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    if (i) out += ':';
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 15];
  }
  return out;
}

// Replaces the chain check: the leaf the server sent must be the pinned one. arg is the
// transport's own upper-case fingerprint, which outlives every connection of the transport.
int CheckPin(X509_STORE_CTX* store, void* arg) {
  const auto* pin = static_cast<const std::string*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf && LeafFingerprint(leaf) == *pin) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  pin_mismatch = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

CURLcode PinContext(CURL*, void* ssl_ctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, CheckPin, arg);
  return CURLE_OK;
}

[[noreturn]] void Fail(const std::string& what) { throw errors::Error("fiscalbridge: http: " + what); }

std::string_view TrimSpaceView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One transport's open connections, taken up again by its later requests: each passed this
// transport's own checks (its pin, or the system's validation) when it was made, and no other
// transport ever gets one. TLS sessions are not shared: a resumed session would skip the pin.
class ConnectionShare {
 public:
  ConnectionShare() : sh_(curl_share_init()) {
    if (!sh_) return;
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, Lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, Unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~ConnectionShare() {
    if (sh_) curl_share_cleanup(sh_);
  }
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;
  CURLSH* get() const { return sh_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ConnectionShare*>(self)->mu_[Slot(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<ConnectionShare*>(self)->mu_[Slot(data)].unlock(); }
  static std::size_t Slot(curl_lock_data data) { return static_cast<std::size_t>(data) % kSlots; }

  static constexpr std::size_t kSlots = CURL_LOCK_DATA_LAST;
  CURLSH* sh_;
  std::mutex mu_[kSlots];
};

class CurlTransport final : public HTTPTransport {
 public:
  explicit CurlTransport(std::string fingerprint = {}) : fingerprint_(ToUpperASCII(fingerprint)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    share_ = std::make_unique<ConnectionShare>();
  }

  HTTPAnswer Do(const Context& ctx, const HTTPRequest& req) override {
    Transfer t{.ctx = &ctx, .max_body = req.MaxBody};
    Perform(ctx, req, t);
    return {t.status, std::move(t.body), t.cut};
  }

  void Stream(const Context& ctx, const HTTPRequest& req, HTTPStreamSink& sink) override {
    Transfer t{.ctx = &ctx, .max_body = 0};
    t.sink = &sink;
    t.head_due = std::chrono::steady_clock::now() + std::max(req.Timeout, std::chrono::milliseconds(1));
    Perform(ctx, req, t);
  }

 private:
  void Perform(const Context& ctx, const HTTPRequest& req, Transfer& t) {
    ctx.Check();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) Fail("cannot start a transfer");
    CURL* c = easy.get();

    curl_slist* list = nullptr;
    std::unique_ptr<curl_slist, ListDeleter> guard;
    auto add = [&](const std::string& line) {
      if (line.find_first_of("\r\n") != std::string::npos) Fail("header with a line break");
      auto* l = curl_slist_append(list, line.c_str());
      if (!l) Fail("out of memory");
      (void)guard.release();
      list = l;
      guard.reset(l);
    };
    for (const auto& [name, value] : req.Headers) add(name + ": " + value);
    add("Expect:");

    auto timeout = req.Timeout;
    if (auto left = ctx.Remaining()) {
      timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
    }
    timeout = std::max(timeout, std::chrono::milliseconds(1));

    t.easy = c;
    curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    if (req.Method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (!req.Body.empty() || (t.sink && req.Method != "GET")) {
      // Passed-on requests of other methods say their length, also when it is 0.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    } else if (req.Method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (t.sink) {
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<std::int64_t>(timeout.count(), 10000)));
      curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, ReadHeader);
      curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
      curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
      curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
    } else {
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    pin_mismatch = false;
    if (!fingerprint_.empty()) {
      // The pin stands in for the chain and the name; the handshake itself fails on any other
      // certificate, before the request is sent.
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, PinContext);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&fingerprint_));
      curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
    if (share_->get()) curl_easy_setopt(c, CURLOPT_SHARE, share_->get());

    const CURLcode rc = curl_easy_perform(c);
    if (pin_mismatch) throw errors::Error("desktop: certificate fingerprint mismatch");
    if (t.sink_error) std::rethrow_exception(t.sink_error);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (t.cut || t.refused))) {
      if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) std::rethrow_exception(ctx.Err());
      if (rc == CURLE_OPERATION_TIMEDOUT || t.head_late) {
        throw errors::Prefix("fiscalbridge: http", std::make_exception_ptr(ErrDeadlineExceeded));
      }
      Fail(curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    t.status = static_cast<int>(status);
    if (t.sink && !t.refused && !SendHead(&t)) std::rethrow_exception(t.sink_error);  // an answer without a body
  }

  std::string fingerprint_;
  // After the fingerprint, so the connections (whose handshakes point at it) end first.
  std::unique_ptr<ConnectionShare> share_;
};

}  // namespace

void HTTPTransport::Stream(const Context& ctx, const HTTPRequest& req, HTTPStreamSink& sink) {
  HTTPRequest whole = req;
  whole.MaxBody = 64u << 20;
  auto a = Do(ctx, whole);
  sink.Head(a.Status, {});
  if (!a.Body.empty()) (void)sink.Body(a.Body);
}

std::shared_ptr<HTTPTransport> NewCurlTransport() { return std::make_shared<CurlTransport>(); }

std::shared_ptr<HTTPTransport> NewPinnedTransport(std::string fingerprint) {
  if (fingerprint.empty()) throw errors::Error("fiscalbridge: http: an empty pin");
  return std::make_shared<CurlTransport>(std::move(fingerprint));
}

}  // namespace velmora::fiscalagent
