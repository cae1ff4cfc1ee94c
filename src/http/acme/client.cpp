/*
 * Talks to an ACME certificate authority: it registers an account, places an order, answers its
 * challenges and fetches the issued chain. The public calls go through Post, which signs the
 * payload and hands it to Fetch for the HTTPS transfer; Fetch keeps the nonce and the retry hint
 * of the answer for the next Post or Pause. Register has to come first, since it loads the
 * directory that NewOrder reads and obtains the account address that later requests are signed
 * under. This state has no lock, so a client serves one thread at a time.
 */
#include "http/acme/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>

#include "core/text.h"
#include "crypto/base64.h"

namespace velmora::http::acme {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxBody = 1u << 20;
constexpr int kNonceRetries = 5;

std::string B64(std::string_view raw) {
  return crypto::EncodeBase64(raw, crypto::Alphabet::URL, crypto::Padding::Without);
}

// Borrowed pointers to locals and arguments of Fetch, valid only while its transfer runs.
struct Transfer {
  Client::Response* response;
  const Context* ctx;
  bool too_large = false;
};

// A cancelled context ends a transfer at once rather than at its time-out.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// A piece that would pass the limit is dropped whole; returning 0 makes libcurl abort, and
// too_large tells Fetch why.
std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->response->body.size() + size * n > kMaxBody) {
    t->too_large = true;
    return 0;
  }
  t->response->body.append(data, size * n);
  return size * n;
}

// libcurl passes one header line per call. Names are stored in lower case because Header compares
// them exactly, so lookups must use lower case too.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response->headers.emplace_back(ToLowerASCII(TrimSpace(line.substr(0, colon))),
                                      std::string(TrimSpace(line.substr(colon + 1))));
  } else if (line.starts_with("HTTP/")) {
    t->response->headers.clear();  // a new response (after an interim one) starts afresh
  }
  return size * n;
}

nlohmann::json ParseJSON(const Client::Response& r, const std::string& url) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw errors::Error("acme: " + url + ": answer is not a JSON object");
  return j;
}

// A missing member and one that is not a string both give an empty string, so callers test for
// empty instead of catching type errors.
std::string Text(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The address is passed in because an order object does not carry its own.
Order ToOrder(const nlohmann::json& j, std::string url) {
  Order o;
  o.url = std::move(url);
  o.status = Text(j, "status");
  o.finalize = Text(j, "finalize");
  o.certificate = Text(j, "certificate");
  if (auto it = j.find("authorizations"); it != j.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) o.authorizations.push_back(a.get<std::string>());
    }
  }
  return o;
}

std::string ProblemText(const std::string& url, long status, const std::string& type, const std::string& detail) {
  return "acme: " + url + ": " + std::to_string(status) + " " + type + ": " + detail;
}

}  // namespace

// The base is built before the members, so ProblemText reads type before it is moved into type_.
ProblemError::ProblemError(std::string url, long status, std::string type, std::string detail)
    : errors::Error(ProblemText(url, status, type, detail)), status_(status), type_(std::move(type)) {}

std::optional<std::string> Client::Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

Client::Client(ClientOptions options, Key account) : options_(std::move(options)), account_(std::move(account)) {}

// Returns an answer of any HTTP status and throws only when the transfer itself fails; judging the
// status is left to the caller.
Client::Response Client::Fetch(const Context& ctx, const std::string& method, const std::string& url,
                               const std::string& body, const std::string& accept) {
  ctx.Check();
  Response r;
  Transfer t{&r, &ctx};
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw errors::Error("acme: " + url + ": cannot start a transfer");
  curl_slist* headers = nullptr;
  if (method == "POST") headers = curl_slist_append(headers, "Content-Type: application/jose+json");
  if (!accept.empty()) headers = curl_slist_append(headers, ("Accept: " + accept).c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> owned_headers(headers, curl_slist_free_all);
  auto timeout = options_.RequestTimeout;
  if (auto left = ctx.Remaining()) {
    // The cast drops fractions, so 0.4 s left would become 0, which libcurl takes as no limit;
    // hence the floor of one second. OnProgress still stops the transfer when the context ends
    // sooner.
    timeout = std::min(timeout, std::max(1s, std::chrono::duration_cast<std::chrono::seconds>(*left)));
  }
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The directory hands out every other address: nothing but HTTPS is followed.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "velmora-acme");
  if (!options_.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.CAFile.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    // The bytes are not copied: body must outlive perform, as the temporary that Post passes does.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  // Tested before rc, which would report the abort from OnBody as a mere write error.
  if (t.too_large) throw errors::Error("acme: " + url + ": answer too large");
  if (rc == CURLE_ABORTED_BY_CALLBACK) ctx.Check();
  if (rc != CURLE_OK) throw errors::Error("acme: " + url + ": " + curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // Error answers carry nonces too, so this runs for every status. Without the header the old
  // value stays, whereas retry_after_ is reset each time.
  if (auto n = r.Header("replay-nonce")) nonce_ = *n;
  retry_after_ = r.Header("retry-after").value_or("");
  return r;
}

void Client::LoadDirectory(const Context& ctx) {
  if (!directory_.is_null()) return;
  auto r = Fetch(ctx, "GET", options_.DirectoryURL, {});
  if (r.status != 200) {
    throw errors::Error("acme: directory " + options_.DirectoryURL + ": status " + std::to_string(r.status));
  }
  auto dir = ParseJSON(r, options_.DirectoryURL);
  for (const char* name : {"newNonce", "newAccount", "newOrder"}) {
    if (Text(dir, name).empty()) throw errors::Error("acme: directory " + options_.DirectoryURL + " lacks " + name);
  }
  // Stored only once the needed addresses are present, so a failed load leaves directory_ null and
  // the next call tries again.
  directory_ = std::move(dir);
}

Client::Response Client::Post(const Context& ctx, const std::string& url, const std::optional<nlohmann::json>& payload,
                              const std::string& accept) {
  LoadDirectory(ctx);
  // No payload gives an empty string, which reads a resource; an empty JSON object gives "e30",
  // which is a different request.
  const std::string body64 = payload ? B64(payload->dump()) : std::string();
  for (int attempt = 0;; ++attempt) {
    if (nonce_.empty()) {
      auto n = Fetch(ctx, "HEAD", Text(directory_, "newNonce"), {});
      if (nonce_.empty()) throw errors::Error("acme: new nonce: status " + std::to_string(n.status) + " without a nonce");
    }
    // A nonce is good for one request, so it is taken out of nonce_ here; the answer normally
    // refills it, which saves the HEAD request next time.
    nlohmann::json header = {{"alg", "ES256"}, {"nonce", std::exchange(nonce_, std::string())}, {"url", url}};
    // Until the account address is known the CA can check the signature only with the public key
    // itself; afterwards the address stands for the key.
    if (kid_.empty()) {
      header["jwk"] = PublicJWK(account_);
    } else {
      header["kid"] = kid_;
    }
    // Encoded once, because the signature covers exactly these characters, a dot and body64; a
    // second dump must not be able to differ from what was signed.
    const std::string protected64 = B64(header.dump());
    nlohmann::json jws = {{"protected", protected64},
                          {"payload", body64},
                          {"signature", B64(SignES256(account_, protected64 + "." + body64))}};
    auto r = Fetch(ctx, "POST", url, jws.dump(), accept);
    if (r.status < 400) return r;
    auto problem = nlohmann::json::parse(r.body, nullptr, false);
    std::string type = problem.is_object() ? Text(problem, "type") : std::string();
    std::string detail = problem.is_object() ? Text(problem, "detail") : std::string();
    // Attempts 0 to 3 may go round again, so a request is sent at most five times and the fifth
    // refusal is thrown. An error body that is not JSON gives an empty type and is thrown at once.
    if (type == "urn:ietf:params:acme:error:badNonce" && attempt + 1 < kNonceRetries) continue;
    throw ProblemError(url, r.status, type, detail);
  }
}

// The directory is loaded here because its address is read before Post runs. Clearing kid_ makes
// the request carry the public key, also when registering again.
void Client::Register(const Context& ctx) {
  LoadDirectory(ctx);
  kid_.clear();
  auto r = Post(ctx, Text(directory_, "newAccount"), nlohmann::json{{"termsOfServiceAgreed", true}});
  auto location = r.Header("location");
  if (!location || location->empty()) throw errors::Error("acme: new account: no account address");
  kid_ = *location;
}

Order Client::NewOrder(const Context& ctx, const std::vector<std::string>& domains) {
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& d : domains) ids.push_back({{"type", "dns"}, {"value", d}});
  auto url = Text(directory_, "newOrder");
  auto r = Post(ctx, url, nlohmann::json{{"identifiers", ids}});
  auto location = r.Header("location");
  if (!location) throw errors::Error("acme: new order: no order address");
  return ToOrder(ParseJSON(r, url), *location);
}

Order Client::GetOrder(const Context& ctx, const std::string& url) {
  auto r = Post(ctx, url, std::nullopt);
  return ToOrder(ParseJSON(r, url), url);
}

Authorization Client::GetAuthorization(const Context& ctx, const std::string& url) {
  auto r = Post(ctx, url, std::nullopt);
  auto j = ParseJSON(r, url);
  Authorization a;
  a.url = url;
  a.status = Text(j, "status");
  if (auto id = j.find("identifier"); id != j.end() && id->is_object()) a.domain = Text(*id, "value");
  if (auto cs = j.find("challenges"); cs != j.end() && cs->is_array()) {
    for (const auto& c : *cs) {
      if (!c.is_object()) continue;
      a.challenges.push_back({Text(c, "type"), Text(c, "url"), Text(c, "token"), Text(c, "status")});
    }
  }
  return a;
}

// The payload must be an empty object rather than nullopt, which would only read the challenge.
// The answer is dropped; a refusal throws from Post.
void Client::Accept(const Context& ctx, const std::string& challenge_url) {
  Post(ctx, challenge_url, nlohmann::json::object());
}

// Waits between polls as the last answer asked: "3" gives 3 s and "120" is held to 10 s. An absent
// header, a date, zero or a negative number gives 250 ms.
void Client::Pause(const Context& ctx) {
  std::chrono::milliseconds wait = 250ms;
  int secs = 0;
  const auto& after = retry_after_;
  if (std::from_chars(after.data(), after.data() + after.size(), secs).ec == std::errc() && secs > 0) {
    wait = std::chrono::seconds(std::min(secs, 10));
  }
  if (!ctx.SleepFor(wait)) ctx.Check();
}

// There is no limit on the number of polls, so the context has to bound the wait. A status missing
// from the answer reads as empty and throws.
Authorization Client::WaitAuthorization(const Context& ctx, const std::string& url) {
  for (;;) {
    auto a = GetAuthorization(ctx, url);
    if (a.status == "valid") return a;
    if (a.status != "pending" && a.status != "processing") {
      throw errors::Error("acme: authorization for " + a.domain + " is " + Quote(a.status));
    }
    Pause(ctx);
  }
}

// The first round judges the answer to the CSR itself, and later rounds fetch the order again.
// Like WaitAuthorization, it ends only by a final status, an error or the context.
Order Client::Finalize(const Context& ctx, const Order& order, const std::string& csr_der) {
  auto r = Post(ctx, order.finalize, nlohmann::json{{"csr", B64(csr_der)}});
  for (;;) {
    auto o = ToOrder(ParseJSON(r, order.url), order.url);
    // A valid order that does not name its certificate yet is polled further, as Download needs
    // that address.
    if (o.status == "valid" && !o.certificate.empty()) return o;
    if (o.status != "processing" && o.status != "ready" && o.status != "valid") {
      throw errors::Error("acme: order " + order.url + " is " + Quote(o.status));
    }
    Pause(ctx);
    r = Post(ctx, order.url, std::nullopt);
  }
}

// Looks only for a PEM certificate marker, so an error page sent with a good status is refused;
// the certificates themselves are not parsed here.
std::string Client::Download(const Context& ctx, const std::string& url) {
  auto r = Post(ctx, url, std::nullopt, "application/pem-certificate-chain");
  if (r.body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    throw errors::Error("acme: certificate " + url + ": not a PEM chain");
  }
  return r.body;
}

}  // namespace velmora::http::acme
