/*
 * Runs one blocking HTTP exchange per call through libcurl and returns the status with a body
 * capped at the request's limit. Do sets up a fresh handle, and libcurl calls WriteBody and
 * Progress with the Transfer on Do's stack to collect bytes and watch the context. Transport
 * failures throw, while an HTTP error status comes back as an ordinary answer.
 */
#include "fiscalbridge/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "errors/errors.h"

namespace velmora::fiscalbridge {

namespace {

struct Transfer {
  const Context* ctx;
  std::size_t max_body;
  std::string body;
  bool cut = false;
};

// With max_body 10 and 8 bytes held, a piece of 5 finds room for 2: those are kept and cut is set.
// A piece of exactly 2 still fits and is no cut.
std::size_t WriteBody(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  const std::size_t room = t->max_body - std::min(t->max_body, t->body.size());
  t->body.append(data, std::min(len, room));
  if (len <= room) return len;
  t->cut = true;
  return 0;  // stops the transfer: the rest is not wanted
}

int Progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(clientp)->ctx->Done() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

[[noreturn]] void Fail(const std::string& what) { throw errors::Error("fiscalbridge: http: " + what); }

class CurlTransport final : public HTTPTransport {
 public:
  CurlTransport() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  HTTPAnswer Do(const Context& ctx, const HTTPRequest& req) override {
    ctx.Check();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) Fail("cannot start a transfer");
    CURL* c = easy.get();

    curl_slist* list = nullptr;
    std::unique_ptr<curl_slist, ListDeleter> guard;
    auto add = [&](const std::string& line) {
      if (line.find_first_of("\r\n") != std::string::npos) Fail("header with a line break");
      // Append returns the head of the list, the same pointer from the second line on, so guard
      // has to let go before reset or it would free the list in use. When append fails, guard
      // still frees the earlier lines.
      auto* l = curl_slist_append(list, line.c_str());
      if (!l) Fail("out of memory");
      (void)guard.release();
      list = l;
      guard.reset(l);
    };
    for (const auto& [name, value] : req.Headers) add(name + ": " + value);
    // A name without a value makes libcurl leave out its own Expect header, and with it the wait
    // for a 100 Continue.
    add("Expect:");

    auto timeout = req.Timeout;
    if (auto left = ctx.Remaining()) {
      timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
    }
    // libcurl reads 0 as no limit: with 0.4 ms left in the context the cast gives 0, which is
    // raised to 1.
    timeout = std::max(timeout, std::chrono::milliseconds(1));

    Transfer t{.ctx = &ctx, .max_body = req.MaxBody};
    curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    if (!req.Body.empty()) {
      // libcurl keeps only the pointer, so req.Body must stay unchanged until perform returns.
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
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Without this libcurl never calls Progress, and a cancelled context would go unnoticed until
    // the time-out.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

    const CURLcode rc = curl_easy_perform(c);
    // The write error that WriteBody provokes at the cap counts as success, so the caller gets the
    // status and the shortened body.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.cut)) {
      if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) std::rethrow_exception(ctx.Err());
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        throw errors::Prefix("fiscalbridge: http", std::make_exception_ptr(ErrDeadlineExceeded));
      }
      Fail(curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return {static_cast<int>(status), std::move(t.body), t.cut};
  }
};

}  // namespace

std::shared_ptr<HTTPTransport> NewCurlTransport() { return std::make_shared<CurlTransport>(); }

}  // namespace velmora::fiscalbridge
