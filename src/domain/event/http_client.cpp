/*
 * Sends one HTTP POST or GET through libcurl, and reads the host out of a URL the way such a
 * transfer would. Post and Get both end in Perform, which starts a fresh curl handle for each call
 * and lends a Transfer on its own stack to the callbacks that check addresses, collect the body
 * and watch the context. The callbacks run inside C code, so they leave their findings in the
 * Transfer instead of throwing. Perform then turns those findings and curl's result code into a
 * response or an error. URLHost stands apart and opens no connection.
 */
#include "domain/event/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <idn2.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/text.h"

namespace velmora::event {

namespace {

// What one transfer's callbacks share.
struct Transfer {
  const Context* ctx;
  const EgressPolicy* egress;
  std::size_t max_body;
  std::string body;
  bool cut = false;
  std::exception_ptr refused;
};

// Runs after the name is resolved, for each address libcurl tries, so the check covers the very
// address about to be connected. A refusal is stored because an exception must not unwind through
// libcurl's C frames; CURL_SOCKET_BAD fails the attempt and Perform rethrows what was stored.
curl_socket_t OpenSocket(void* clientp, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(clientp);
  try {
    auto ip = IPAddress::FromSockaddr(&address->addr);
    if (!ip) throw errors::WithDetail(ErrDestinationRefused, "unsupported address family");
    t->egress->Check(*ip);
  } catch (...) {
    t->refused = std::current_exception();
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

// The body may arrive in several pieces, so room is what the earlier ones left. With a limit of 4,
// a first piece of 10 bytes keeps 4 and sets cut, while a piece of exactly 4 fits and does not.
// The body never grows past max_body, so the subtraction cannot wrap.
std::size_t WriteBody(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::size_t len = size * n;
  std::size_t room = t->max_body - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->cut = true;
    return 0;  // stops the transfer: the rest is not wanted
  }
  t->body.append(data, len);
  return len;
}

// A nonzero result ends the transfer with CURLE_ABORTED_BY_CALLBACK, which lets a finished context
// stop it ahead of curl's own timer.
int Progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(clientp)->ctx->Done() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

[[noreturn]] void Fail(std::string_view step, std::string_view what) {
  throw errors::Error("event: " + std::string(step) + ": " + std::string(what));
}

}  // namespace

std::optional<std::string> URLHost(std::string_view url) {
  struct URLDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  struct TextDeleter {
    void operator()(char* s) const { curl_free(s); }
  };
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  // No flags means no guessed scheme: "example.com/x" does not parse and gives nullopt.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, CURLU_URLDECODE) != CURLUE_OK || raw == nullptr) return std::nullopt;
  const std::unique_ptr<char, TextDeleter> kept(raw);
  std::string host = raw;
  // A name with letters beyond ASCII is looked up in its IDNA form, which maps full-width and
  // circled digits and ideographic dots to plain ones ("①②⑦。0。0。1" is 127.0.0.1), as the
  // transfer itself does.
  if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    char* ascii = nullptr;
    int rc = idn2_to_ascii_8z(host.c_str(), &ascii, IDN2_NONTRANSITIONAL);
    // The transitional rules are only a second try for names the nontransitional ones reject; a
    // name both reject has no host.
    if (rc != IDN2_OK) rc = idn2_to_ascii_8z(host.c_str(), &ascii, IDN2_TRANSITIONAL);
    if (rc != IDN2_OK || ascii == nullptr) return std::nullopt;
    host = ascii;
    idn2_free(ascii);
  }
  host = ToLowerASCII(host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.ends_with('.')) host.pop_back();
  if (host.empty()) return std::nullopt;
  // A form the parser leaves as it is ("127%2e1" decodes to "127.1") still reaches the address
  // the resolver makes of it.
  in_addr v4{};
  // A colon means an IPv6 address, which is left as it is. For the rest inet_aton fails on
  // ordinary names, so only numeric forms are rewritten.
  if (host.find(':') == std::string::npos && inet_aton(host.c_str(), &v4) != 0) {
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) host = text;
  }
  return host;
}

CurlClient::CurlClient(CurlClientOptions options) : options_(std::move(options)) {
  static std::once_flag once;
  // Global setup has to precede the first handle and must not run twice at once; every client
  // passes through this constructor, and call_once makes concurrent ones wait.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HTTPResponse HTTPClient::Get(const Context&, const HTTPGet&) { Fail("get", "not supported"); }

HTTPResponse CurlClient::Post(const Context& ctx, const HTTPPost& req) {
  return Perform(ctx, "post", req.URL, req.Headers, &req.Body);
}

HTTPResponse CurlClient::Get(const Context& ctx, const HTTPGet& req) {
  return Perform(ctx, "get", req.URL, req.Headers, nullptr);
}

HTTPResponse CurlClient::Perform(const Context& ctx, std::string_view what, const std::string& url,
                                 const std::vector<std::pair<std::string, std::string>>& header_lines,
                                 const std::string* post_body) {
  ctx.Check();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) Fail(what, "cannot start a transfer");
  CURL* c = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const std::string& line) {
    auto* l = curl_slist_append(headers.get(), line.c_str());  // the head, new only for the first
    if (!l) Fail(what, "out of memory");
    (void)headers.release();
    // The old head is released first because, after the first line, l is that same pointer and
    // reset would free the list it is about to hold. When the append fails, headers still owns the
    // old list and frees it.
    headers.reset(l);
  };
  for (const auto& [name, value] : header_lines) {
    // A line break inside a name or value would start a header of its own, so the request is
    // refused before anything is sent.
    if ((name + value).find_first_of("\r\n") != std::string::npos) Fail(what, "header with a line break");
    add_header(name + ": " + value);
  }
  add_header("Expect:");  // no 100-continue round trip for the small bodies webhooks send

  auto timeout = options_.Timeout;
  bool deadline_bound = false;
  if (auto left = ctx.Remaining()) {
    // Rounded up: curl's timer may fire a little early, and a transfer cut before the caller's
    // deadline would read as the peer's failure.
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(*left);
    // Remembers whose limit is the shorter one, since curl reports both as the same timeout. With
    // 19.4 ms left and a Timeout of 10000, rest is 20, the flag is true and the transfer gets 20
    // ms.
    deadline_bound = rest <= timeout;
    timeout = std::min(timeout, rest);
  }
  // Zero would tell libcurl to wait without limit, so a spent budget becomes the shortest real
  // one.
  if (timeout <= std::chrono::milliseconds::zero()) timeout = std::chrono::milliseconds(1);

  Transfer t{.ctx = &ctx, .egress = &options_.Egress, .max_body = options_.MaxResponseBytes};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (post_body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy the body: post_body has to outlive the transfer, as the caller's
    // request does. The explicit size lets a body with zero bytes through whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // never a proxy, whatever the environment says
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for its timeouts, which matters when transfers run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(c);
  // A write error that WriteBody caused by reaching the limit still counts as an answer: the
  // status is known and the body holds the first MaxResponseBytes bytes.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.cut)) {
    const std::string prefix = "event: " + std::string(what);
    // Checked first because curl itself only knows that no connection was made; the stored
    // exception carries the real reason and stays recognisable as ErrDestinationRefused.
    if (t.refused) throw errors::Prefix(prefix, t.refused);
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) throw errors::Prefix(prefix, ctx.Err());
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline_bound) {
      throw errors::Prefix(prefix, std::make_exception_ptr(ErrDeadlineExceeded));
    }
    Fail(what, curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  // The string belongs to the curl handle, so it is copied into the response before the handle is
  // cleaned up on return.
  curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
  return HTTPResponse{.Status = static_cast<int>(status), .Body = std::move(t.body),
                      .Location = location ? std::string(location) : std::string()};
}

}  // namespace velmora::event
