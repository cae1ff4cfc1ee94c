/*
 * Supplies a TLS certificate for each configured host name and orders one from an ACME CA when
 * neither memory nor the cache folder has a live one. GetCertificate tries the certificate in
 * memory, then LoadCached, then Obtain, which runs Issue for one challenge type after another
 * until one succeeds. Issue publishes its challenge answers in two maps that the CA's own requests
 * read back, through GetCertificate for tls-alpn-01 and through HTTPHandler for http-01. Renewals
 * run the same Obtain on background threads, which the destructor cancels and joins. A domain's
 * issue_mu is taken before its mu, never after it.
 */
#include "http/acme/manager.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/private_file.h"
#include "core/text.h"
#include "crypto/hash.h"
#include "http/acme/client.h"

namespace velmora::http::acme {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAccountFile = "acme_account.key";
constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

// Letters, digits and hyphens in dot-separated labels: safe as a file name and in a CSR.
bool ValidHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  // Runs one step past the end, so the last label is closed by the same check as the others; "a."
  // fails there with an empty label.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      // label counts the characters since the last dot, so name[i - label] is the first of the
      // label and name[i - 1] the last. The zero test must come first: with a leading dot, i is 0
      // and name[i - 1] would lie before the string. In "-a.example" the dot is met at i = 2 with
      // label = 2, and name[0] is a hyphen.
      if (label == 0 || label > 63 || name[i - 1] == '-' || name[i - label] == '-') return false;
      label = 0;
      continue;
    }
    char c = name[i];
    // Capitals are refused, not folded: the names become map keys that are compared exactly.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    ++label;
  }
  return true;
}

std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Written beside and renamed over, so a crash never leaves half a key behind.
void WriteSecretFile(const fs::path& path, std::string_view data) {
  try {
    WritePrivateFile(path.string(), data);
  } catch (const FileWriteError& e) {
    throw errors::Error("acme: write " + path.string() + ": " + std::strerror(e.Errno()));
  }
}

void TextAnswer(api::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body);
}

// The Host header without its port, when it is a host name or an address.
std::optional<std::string> RedirectHost(std::string_view host) {
  host = TrimSpace(host);
  std::string_view name = host;
  // An IPv6 literal has colons of its own, so it is cut at the bracket and not at the first colon:
  // "[::1]:80" gives "[::1]".
  if (host.starts_with('[')) {
    auto end = host.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    name = host.substr(0, end + 1);
    if (name.find_first_not_of("[]0123456789abcdefABCDEF:.") != std::string_view::npos) return std::nullopt;
  } else {
    name = host.substr(0, host.find(':'));
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
                            std::string_view::npos) {
      return std::nullopt;
    }
  }
  return ToLowerASCII(name);
}

std::string EscapePath(std::string_view path) {
  // '?', '#' and '%' are left out: in a decoded path they are plain characters, but in a URL they
  // would start a query, a fragment or an escape. "/a b?" becomes "/a%20b%3F".
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The path of the request target: an origin-form target as it is, an absolute-form one
// ("http://name/x") without its scheme and authority; anything else glued behind the host
// would move the redirect to another host ("@evil.example/x").
std::optional<std::string> RedirectPath(std::string_view target) {
  if (target.starts_with('/')) return std::string(target);
  for (std::string_view scheme : {"http://", "https://"}) {
    // substr stops at the end of a shorter target, so "http:/x" merely fails to match.
    if (ToLowerASCII(target.substr(0, scheme.size())) != scheme) continue;
    const auto rest = target.substr(scheme.size());
    const auto slash = rest.find('/');
    if (slash == 0) return std::nullopt;  // no authority
    return slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  }
  return std::nullopt;
}

}  // namespace

// Keeps its address for the manager's whole life, since domains_ holds it by unique_ptr and is
// filled in the constructor alone. Renewal threads rely on this when they keep a reference.
struct Manager::Domain {
  std::string name;
  std::mutex issue_mu;  // one issuance per name at a time
  std::mutex mu;        // guards what follows
  std::shared_ptr<const server::Certificate> cert;
  ChainInfo info;
  bool loaded = false;  // the cache was looked at
  bool renewing = false;
  Instant retry_at{};   // after a failed renewal, the CA is left alone for a while
  // After a failed first issuance: handshakes are refused with its error until then, rather
  // than each one asking the CA again (failed validations count against its rate limits).
  Instant failed_until{};
  std::exception_ptr failure;
};

// Registers the answer of one challenge for as long as the CA may look at it.
struct Manager::PendingChallenge {
  // Expects the answer to be in its map already. The destructor takes challenge_mu_, so it must
  // not run while the same thread holds that lock.
  PendingChallenge(Manager& m, std::string type, std::string key) : m(m), type(std::move(type)), key(std::move(key)) {}
  ~PendingChallenge() {
    std::lock_guard lock(m.challenge_mu_);
    if (type == "http-01") {
      m.http_tokens_.erase(key);
    } else {
      m.alpn_answers_.erase(key);
    }
  }
  Manager& m;
  std::string type;
  std::string key;
};

Manager::Manager(ManagerOptions options) : options_(std::move(options)) {
  if (!options_.Clock) options_.Clock = clock::System();
  if (!options_.Log) options_.Log = DiscardLogger();
  for (const auto& d : options_.Domains) {
    if (!ValidHostName(d)) throw errors::Error("acme: bad host name " + Quote(d));
    auto dom = std::make_unique<Domain>();
    dom->name = d;
    // A name listed twice keeps its first entry; emplace drops the second.
    domains_.emplace(d, std::move(dom));
  }
  auto [ctx, cancel] = WithCancel(WithLogger(Context::Background(), options_.Log));
  life_ = ctx;
  stop_ = cancel;
}

Manager::~Manager() {
  // Cancelled first, so that the joins do not have to sit out a whole issue timeout. The threads
  // use the domains and the options, so they must end before the members go.
  stop_();
  std::vector<std::thread> running;
  {
    std::lock_guard lock(renew_mu_);
    running.swap(renewals_);
  }
  for (auto& t : running) t.join();
}

std::string Manager::CachePath(const std::string& domain) const {
  // The ".pem" ending keeps the host files apart from the account key in the same folder.
  return (fs::path(options_.CacheDir) / (domain + ".pem")).string();
}

Key Manager::AccountKey() {
  // Held from the read to the write: two names issued for the first time at once would otherwise
  // each generate a key, and the file would keep only one of them.
  std::lock_guard lock(account_mu_);
  fs::path dir(options_.CacheDir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw errors::Error("acme: cache folder " + dir.string() + ": " + ec.message());
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  auto path = dir / kAccountFile;
  if (auto pem = ReadFile(path)) {
    try {
      return Key::FromPEM(*pem);
    } catch (const std::exception&) {
      // Never replaced: a new key would silently leave the account it belongs to.
      errors::Rethrow("acme: account key " + path.string());
    }
  }
  auto key = Key::Generate();
  WriteSecretFile(path, key.PEM());
  return key;
}

// Call it without d.mu, which it takes itself once the chain has passed its checks. A missing,
// expired or unusable file gives nullptr, and the caller then turns to the CA.
std::shared_ptr<const server::Certificate> Manager::LoadCached(Domain& d) {
  auto text = ReadFile(CachePath(d.name));
  if (!text) return nullptr;
  try {
    auto key = Key::FromPEM(*text);
    // Issue writes the key first and the chain behind it, so the chain is everything from the
    // first certificate marker on.
    auto begin = text->find("-----BEGIN CERTIFICATE-----");
    if (begin == std::string::npos) throw errors::Error("acme: bad certificate: no PEM certificate");
    std::string chain = text->substr(begin);
    auto info = CheckChain(chain, key, d.name);
    if (options_.Clock->Now() >= info.NotAfter) return nullptr;
    auto cert = std::make_shared<server::Certificate>(server::Certificate{std::move(chain), key.PEM(), false});
    std::lock_guard lock(d.mu);
    d.info = info;
    d.cert = cert;
    return cert;
  } catch (const std::exception& e) {
    options_.Log->Warn("acme: cached certificate unusable", {{"domain", d.name}, {"error", e.what()}});
    return nullptr;
  }
}

// Call it with d.mu held. With the default RenewBefore of 30 days a certificate with 10 days left
// is due and one with 31 is not. After a failed renewal, retry_at holds the next attempt back for
// an hour.
bool Manager::NeedsRenewal(const Domain& d) const {
  auto now = options_.Clock->Now();
  return now + options_.RenewBefore >= d.info.NotAfter && now >= d.retry_at;
}

std::shared_ptr<const server::Certificate> Manager::GetCertificate(const Context& ctx, const std::string& name,
                                                                   bool acme_alpn) {
  // The CA's validation handshake. It must stay clear of issue_mu: the issuance that waits for
  // this very handshake is holding it.
  if (acme_alpn) {
    std::lock_guard lock(challenge_mu_);
    auto it = alpn_answers_.find(name);
    if (it == alpn_answers_.end()) throw errors::Error("acme: no tls-alpn-01 challenge pending for " + Quote(name));
    return it->second;
  }
  auto it = domains_.find(name);
  if (it == domains_.end()) throw errors::WithDetail(ErrHostNotAllowed, Quote(name));
  Domain& d = *it->second;
  {
    std::lock_guard lock(d.mu);
    if (d.cert && options_.Clock->Now() < d.info.NotAfter) {
      // The flag is set under d.mu before the thread exists, so handshakes that arrive together
      // start one renewal and not one each.
      if (NeedsRenewal(d) && !d.renewing) {
        d.renewing = true;
        StartRenewal(d);
      }
      return d.cert;
    }
  }
  std::lock_guard issuing(d.issue_mu);
  {
    std::lock_guard lock(d.mu);
    // Whoever had to wait for issue_mu may find that the holder has just obtained the certificate.
    // Without this second look each waiter would place an order of its own.
    if (d.cert && options_.Clock->Now() < d.info.NotAfter) return d.cert;
  }
  bool first = false;
  {
    std::lock_guard lock(d.mu);
    first = !d.loaded;
    d.loaded = true;
    if (d.failure && options_.Clock->Now() < d.failed_until) std::rethrow_exception(d.failure);
  }
  if (first) {
    if (auto cert = LoadCached(d)) {
      std::lock_guard lock(d.mu);
      if (NeedsRenewal(d) && !d.renewing) {
        d.renewing = true;
        StartRenewal(d);
      }
      return cert;
    }
  }
  try {
    return Obtain(ctx, d);
  } catch (const std::exception&) {
    // Only issuance within a handshake ends up here. A failed renewal sets retry_at instead,
    // because there may still be a certificate to serve.
    std::lock_guard lock(d.mu);
    d.failure = std::current_exception();
    d.failed_until = options_.Clock->Now() + std::chrono::minutes(1);
    throw;
  }
}

// With the issue lock held.
std::shared_ptr<const server::Certificate> Manager::Obtain(const Context& ctx, Domain& d) {
  // One deadline covers all challenge types together, hence the break below once it has passed.
  auto [ictx, release] = WithTimeout(ctx, options_.IssueTimeout);
  std::vector<std::exception_ptr> failures;
  for (const auto& challenge : options_.Challenges) {
    try {
      auto cert = Issue(ictx, d.name, challenge);
      release();
      return cert;
    } catch (const std::exception& e) {
      options_.Log->Warn("acme: certificate not obtained",
                         {{"domain", d.name}, {"challenge", challenge}, {"error", e.what()}});
      failures.push_back(std::current_exception());
      if (ictx.Done()) break;
    }
  }
  release();
  std::string text = "acme: obtain certificate for " + d.name + ":";
  for (const auto& f : failures) {
    try {
      std::rethrow_exception(f);
    } catch (const std::exception& e) {
      text += std::string(" ") + e.what() + ";";
    }
  }
  // Drops the last semicolon, or the colon when no challenge type is configured.
  text.pop_back();
  throw errors::Join(failures, text);
}

std::shared_ptr<const server::Certificate> Manager::Issue(const Context& ctx, const std::string& domain,
                                                          const std::string& type) {
  Client client({options_.DirectoryURL, options_.CAFile}, AccountKey());
  client.Register(ctx);
  auto order = client.NewOrder(ctx, {domain});
  for (const auto& url : order.authorizations) {
    auto authz = client.GetAuthorization(ctx, url);
    if (authz.status == "valid") continue;
    if (authz.status != "pending") throw errors::Error("acme: authorization for " + domain + " is " + Quote(authz.status));
    auto ch = std::find_if(authz.challenges.begin(), authz.challenges.end(),
                           [&](const Challenge& c) { return c.type == type; });
    if (ch == authz.challenges.end()) throw errors::Error("acme: the CA offers no " + type + " challenge");
    auto keyauth = KeyAuthorization(ch->token, client.Account());
    // Declared outside the locked block, so that its destructor runs after the lock is released.
    // It withdraws the answer at the end of each round, also when an exception ends it.
    std::optional<PendingChallenge> pending;
    {
      std::lock_guard lock(challenge_mu_);
      if (type == "http-01") {
        http_tokens_[ch->token] = keyauth;
        pending.emplace(*this, type, ch->token);
      } else {
        auto key = Key::Generate();
        std::vector<std::string> names{domain};
        // For tls-alpn-01 the proof is a self-signed certificate for the name that carries the
        // SHA-256 digest of the key authorization.
        alpn_answers_[domain] = std::make_shared<server::Certificate>(
            server::Certificate{SelfSigned(key, names, 1, crypto::Sha256(keyauth)), key.PEM(), true});
        pending.emplace(*this, type, domain);
      }
    }
    // The answer has to be in place by now, as the CA may come to check it as soon as it is told.
    client.Accept(ctx, ch->url);
    client.WaitAuthorization(ctx, url);
  }
  auto key = Key::Generate();
  std::vector<std::string> names{domain};
  auto done = client.Finalize(ctx, order, CertificateRequest(key, names));
  auto chain = client.Download(ctx, done.certificate);
  auto info = CheckChain(chain, key, domain);
  // Written after the check, so a bad chain does not replace a good file, and before d.cert is
  // set, so a new certificate seen in a handshake is already on disk.
  WriteSecretFile(CachePath(domain), key.PEM() + chain);
  auto cert = std::make_shared<server::Certificate>(server::Certificate{chain, key.PEM(), false});
  Domain& d = *domains_.at(domain);
  {
    std::lock_guard lock(d.mu);
    d.cert = cert;
    d.info = info;
  }
  options_.Log->Info("acme: certificate obtained", {{"domain", domain}, {"not_after", FormatRFC3339(info.NotAfter)}});
  return cert;
}

// The certificate in use goes on serving while its successor is fetched.
void Manager::StartRenewal(Domain& d) {
  std::lock_guard lock(renew_mu_);
  renewals_.emplace_back([this, &d] {
    bool ok = false;
    try {
      std::lock_guard issuing(d.issue_mu);
      // Runs under life_, because the context of the handshake that started the renewal may end
      // long before it does.
      Obtain(life_, d);
      ok = true;
    } catch (const std::exception& e) {
      options_.Log->Warn("acme: renewal failed", {{"domain", d.name}, {"error", e.what()}});
    }
    std::lock_guard l(d.mu);
    // Cleared after success and failure alike; left set, it would block every later renewal of
    // this name.
    d.renewing = false;
    if (!ok) d.retry_at = options_.Clock->Now() + std::chrono::hours(1);
  });
}

api::Handler Manager::HTTPHandler() {
  // The handler keeps a bare pointer to the manager, which must therefore outlive it.
  return [this](api::ResponseWriter& w, api::Request& r) {
    if (std::string_view(r.path).starts_with(kChallengePrefix)) {
      auto token = r.path.substr(kChallengePrefix.size());
      std::string answer;
      {
        std::lock_guard lock(challenge_mu_);
        auto it = http_tokens_.find(token);
        // Copied while locked, since the entry may be erased as soon as the lock is gone.
        if (it != http_tokens_.end()) answer = it->second;
      }
      if (answer.empty()) return TextAnswer(w, 404, "no such challenge\n");
      return TextAnswer(w, 200, answer);
    }
    auto host = RedirectHost(r.headers.Get("Host").value_or(""));
    if (!host) return TextAnswer(w, 400, "missing or malformed Host header\n");
    // Only the names served here: any other Host would turn this port into an open redirect.
    if (host->ends_with('.')) host->pop_back();
    if (!domains_.contains(*host)) return TextAnswer(w, 421, "this server does not answer for that host\n");
    if (r.method != "GET" && r.method != "HEAD") return TextAnswer(w, 400, "use HTTPS\n");
    // The raw path is preferred because decoding loses information: "a%2Fb" would turn into two
    // segments.
    auto path = RedirectPath(r.raw_path.empty() ? EscapePath(r.path) : r.raw_path);
    if (!path) return TextAnswer(w, 400, "malformed request target\n");
    std::string target = "https://" + *host + *path;
    if (!r.raw_query.empty()) target += "?" + r.raw_query;
    w.Header().Set("Location", target);
    TextAnswer(w, 302, "");
  };
}

}  // namespace velmora::http::acme
