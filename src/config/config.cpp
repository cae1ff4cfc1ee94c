/*
 * Turns named settings into a checked Config. Each value comes through a Lookup, is trimmed, and
 * then either replaces a default or leaves an entry in the Reader, so that one InvalidError
 * reports the bad values together. The list of known keys is not written down: Parse is run over a
 * lookup that records what it is asked for, and the search for misspelt variables rests on that
 * list. FromEnvironment parses first and looks for misspellings after; ValidateServe is a separate
 * step for a caller that is about to serve.
 */
#include "config/config.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/duration.h"
#include "core/text.h"
#include "crypto/base64.h"
#include "crypto/keyring.h"

namespace velmora::config {
namespace {

// These three are named again in the messages of ValidateServe, so reading and reporting share one
// spelling.
constexpr std::string_view kSecretKey = "VELMORA_SECRET_KEY";
constexpr std::string_view kBaseURL = "VELMORA_BASE_URL";
constexpr std::string_view kDev = "VELMORA_DEV";

struct URLParts {
  std::string scheme;
  std::string host;  // without port; an IPv6 literal keeps its brackets
  std::string user;
  std::string query;  // without the "?"
};

// Lets unique_ptr release the libcurl handle on each way out of ParseURL.
struct CurlURLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Gives nullopt when libcurl has no handle to give or refuses the text. The flag admits schemes
// libcurl itself cannot speak, so callers must test the scheme themselves; a part the URL lacks
// stays an empty string.
std::optional<URLParts> ParseURL(const std::string& text) {
  std::unique_ptr<CURLU, CurlURLFree> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  URLParts parts;
  auto get = [&](CURLUPart what, std::string& out) {
    char* value = nullptr;
    // A missing part is an error to libcurl, not to us: the field keeps its empty value. A string
    // that is returned belongs to the caller, hence curl_free once it is copied.
    if (curl_url_get(url.get(), what, &value, 0) != CURLUE_OK) return;
    out = value;
    curl_free(value);
  };
  get(CURLUPART_SCHEME, parts.scheme);
  get(CURLUPART_HOST, parts.host);
  get(CURLUPART_USER, parts.user);
  get(CURLUPART_QUERY, parts.query);
  return parts;
}

// The first "tls" parameter of an SMTP URL's query is "none": clear text allowed, as the mailer reads it.
bool SMTPClearText(std::string_view query) {
  // Walks the pairs between ampersands. For "a=1&tls=none" the first pair ends at 3, i becomes 4,
  // and the second pair decides: true. The first "tls" settles it, so "tls=x&tls=none" is false,
  // as is a bare "tls". Without one, i ends at size + 1 and the loop stops.
  for (std::size_t i = 0; i <= query.size();) {
    auto amp = query.find('&', i);
    if (amp == std::string_view::npos) amp = query.size();
    const auto pair = query.substr(i, amp - i);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == "tls") return eq != std::string_view::npos && pair.substr(eq + 1) == "none";
    i = amp + 1;
  }
  return false;
}

// The host names the mailer counts as this machine (an IPv6 literal in brackets, as parsed).
bool IsLoopbackName(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

// An http or https URL with a host.
bool IsWebURL(const std::string& text) {
  const auto url = ParseURL(text);
  return url && (url->scheme == "http" || url->scheme == "https") && !url->host.empty();
}

// What the listener binds: an IP address (IPv6 in brackets) or nothing for every address, a
// colon and a port.
bool IsListenAddress(std::string_view v) {
  // The last colon splits off the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // gives "[::1]" and "8080". An unbracketed "::1" leaves ":" as the host and is refused below.
  const auto colon = v.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view port = v.substr(colon + 1);
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // from_chars stops at the first character that is no digit, so the end must be compared too, or
  // "80x" would pass as 80. Port 0 is accepted, 65536 is not.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n > 65535) return false;
  std::string host(v.substr(0, colon));
  if (host.empty()) return true;
  // Room for the longer of the two address forms, IPv6 with 16 bytes. Only the verdict of
  // inet_pton counts; the bytes are dropped. Host names such as localhost fail here, as nothing is
  // resolved.
  unsigned char buf[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buf) == 1;
  }
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1;
}

// Takes these exact spellings only: "yes", "on" or "tRUE" give nullopt, which the Reader reports
// instead of reading them as false.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

std::optional<int> ParseInt(std::string_view v) {
  // from_chars knows no leading plus, so one is removed: "+5" gives 5. The test of the second
  // character keeps "+-5" from turning into -5, and a lone "+" stays in place to fail below. A
  // number too large for int comes back as an error in ec, hence nullopt.
  if (v.size() > 1 && v[0] == '+' && v[1] != '-') v.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// Comma-separated, each entry trimmed, empty entries dropped.
std::vector<std::string> SplitList(std::string_view v) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = v.find(',');
    const std::string_view item = TrimSpace(v.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    // Tested after the piece is stored, so that the text behind the last comma counts too: "a, ,b"
    // gives "a" and "b".
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

// RFC 5322 atext, plus UTF-8 beyond ASCII (RFC 6532).
bool IsAtext(unsigned char c) {
  // The parameter is unsigned for this test: as a signed char, such a byte would be negative and
  // miss it. Whether the bytes form proper UTF-8 is checked earlier, in IsOneMailAddress.
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Runs of atext joined by single dots: "a.b" passes, while "", ".a", "a." and "a..b" do not.
bool IsDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  for (unsigned char c : s) {
    if (c != '.' && !IsAtext(c)) return false;
  }
  return true;
}

bool IsQuotedString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  // Looks only between the outer quotes, where a bare quote would end the string early.
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '"') return false;
    // A backslash takes the next character with it, which must not be the closing quote. In the
    // four characters "a\" the backslash is at 2, i moves to 3, and 3 + 1 >= 4 refuses the text.
    if (s[i] == '\\' && ++i + 1 >= s.size()) return false;
  }
  return true;
}

bool IsAddrSpec(std::string_view s) {
  // The last @ separates the parts, because a quoted local part may contain one. An unquoted
  // "a@b@c" still fails: its local part "a@b" is no dot-atom.
  const auto at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = s.substr(0, at);
  const std::string_view domain = s.substr(at + 1);
  if (!IsDotAtom(local) && !IsQuotedString(local)) return false;
  // A domain in brackets is tested only for stray brackets and backslashes; it is not parsed as an
  // IP address.
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    return domain.substr(1, domain.size() - 2).find_first_of("[]\\") == std::string_view::npos;
  }
  return IsDotAtom(domain);
}

// One address: "local@domain" or "Display Name <local@domain>".
bool IsOneMailAddress(std::string_view s) {
  if (!ValidUTF8(s)) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;  // also keeps line breaks out of mail headers
  }
  // The last "<" opens the address, so a quoted display name may contain one. Without it the whole
  // text must be a bare address, which also refuses a list such as "a@b, c@d".
  const auto open = s.rfind('<');
  if (open == std::string_view::npos) return IsAddrSpec(s);
  if (s.back() != '>') return false;
  const std::string_view name = TrimSpace(s.substr(0, open));
  // No name at all is fine, as in "<a@b>". An unquoted name may have only atext, spaces and dots;
  // a comma, for one, needs quotes.
  if (!name.empty() && !IsQuotedString(name)) {
    for (unsigned char c : name) {
      if (c != ' ' && c != '.' && !IsAtext(c)) return false;
    }
  }
  // The 2 stands for the pair of angle brackets: "A <a@b>" has 7 characters with "<" at 2, so 7 -
  // 2 - 2 = 3 characters are taken from position 3.
  return IsAddrSpec(s.substr(open + 1, s.size() - open - 2));
}

// Reads keys for Parse and gathers what is wrong instead of throwing at the first defect. A
// reading method leaves its output alone when the key is unset or bad, so the default set in
// Config stands. It keeps a reference to the lookup, which must outlive it.
class Reader {
 public:
  explicit Reader(const Lookup& lookup) : lookup_(lookup) {}

  // The trimmed value, or nullopt when unset or empty.
  std::optional<std::string> Get(std::string_view key) const {
    auto v = lookup_(key);
    if (!v) return std::nullopt;
    // t points into v, so the text is copied out before v goes away.
    const std::string_view t = TrimSpace(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }

  // Records only; the caller goes on to the next key. Entries keep the order in which they were
  // found, which is the order of lines in the final message.
  void Fail(std::string_view key, std::string text, std::vector<std::exception_ptr> causes = {}) {
    entries_.push_back(std::make_exception_ptr(EntryError(std::string(key), std::move(text), std::move(causes))));
  }

  void Text(std::string_view key, std::string& out) const {
    if (auto v = Get(key)) out = std::move(*v);
  }

  // The message names the key and leaves the value out.
  void WebURL(std::string_view key, std::string& out) {
    const auto v = Get(key);
    if (!v) return;
    if (IsWebURL(*v)) {
      out = *v;
      return;
    }
    Fail(key, fmt::format("{}: must be an http or https URL with a host", key));
  }

  // Goes through the optional form so that unset and invalid both leave the default in place, with
  // the parsing and the message kept in one spot.
  void Bool(std::string_view key, bool& out) {
    std::optional<bool> v;
    Bool(key, v);
    if (v) out = *v;
  }

  // Called directly where unset must stay distinct from false, as with the printers' loopback
  // setting, which then follows Dev.
  void Bool(std::string_view key, std::optional<bool>& out) {
    const auto v = Get(key);
    if (!v) return;
    if (const auto b = ParseBool(*v)) {
      out = *b;
      return;
    }
    auto cause = std::make_exception_ptr(errors::Error(fmt::format("invalid boolean {}", Quote(*v))));
    Fail(key, fmt::format("{}: {}", key, errors::Text(cause)), {cause});
  }

  // Both bounds are included. Text that is no number and a number out of range give the same
  // message, so the caller's wording has to cover both.
  void Int(std::string_view key, int& out, int min, int max, std::string_view message) {
    const auto v = Get(key);
    if (!v) return;
    const auto n = ParseInt(*v);
    if (n && *n >= min && *n <= max) {
      out = *n;
      return;
    }
    Fail(key, fmt::format("{}: {}", key, message));
  }

  // Gives the entries away, so it is called once, after the last key and the last cross-check.
  std::vector<std::exception_ptr> TakeEntries() { return std::move(entries_); }

 private:
  const Lookup& lookup_;
  std::vector<std::exception_ptr> entries_;
};

// All or nothing: out is assigned only after each key has decoded to the right length. The first
// bad key ends the work, so this setting adds at most one entry.
void ReadSecretKeys(Reader& r, std::vector<std::string>& out) {
  const auto v = r.Get(kSecretKey);
  if (!v) return;
  const std::string message = fmt::format("{}: must be one or more comma-separated base64 32-byte keys", kSecretKey);
  // Causes name the defect and the key's position, never the key text.
  auto fail = [&](std::exception_ptr cause) {
    r.Fail(kSecretKey, fmt::format("{}: {}", message, errors::Text(cause)), {cause});
  };
  const std::vector<std::string> texts = SplitList(*v);
  // A value like "," is set, yet holds no key once empty entries are dropped. It is reported here
  // rather than passed off as unset.
  if (texts.empty()) {
    fail(std::make_exception_ptr(errors::Error("no key given")));
    return;
  }
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    try {
      keys.push_back(crypto::DecodeBase64(texts[i], crypto::Alphabet::Std, crypto::Padding::Optional));
    } catch (const errors::Error&) {
      // Positions start at 0 and count the entries left after SplitList, so in ",x" the bad key is
      // key 0.
      fail(std::make_exception_ptr(errors::Prefix(fmt::format("key {}", i), std::current_exception())));
      return;
    }
    // Measures the decoded bytes, not the base64 text.
    if (keys.back().size() != crypto::kKeySize) {
      fail(std::make_exception_ptr(errors::Error(
          fmt::format("key {} has {} bytes, want {}", i, keys.back().size(), crypto::kKeySize))));
      return;
    }
  }
  out = std::move(keys);
}

}  // namespace

Lookup EnvironmentLookup() {
  return [](std::string_view key) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy. A
    // variable set to nothing comes back as an empty string; Reader::Get is what makes it count as
    // unset.
    const char* v = std::getenv(std::string(key).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// The map moves into the function, so the lookup owns its values and does not depend on the
// caller's copy.
Lookup MapLookup(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view key) -> std::optional<std::string> {
    const auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

namespace {

// One headline, then one line per entry, with no line break at the end.
std::string InvalidText(const std::vector<std::exception_ptr>& entries) {
  std::string text(ErrInvalidConfiguration.Text());
  for (const auto& e : entries) {
    text += '\n';
    text += errors::Text(e);
  }
  return text;
}

}  // namespace

// Copies the entries: the text must be built before the argument list gives them away.
InvalidError::InvalidError(std::vector<std::exception_ptr> entries) : Error(InvalidText(entries), entries) {}

// Lets a caller test for the sentinel without naming this class.
bool InvalidError::Matches(const errors::Sentinel& sentinel) const noexcept {
  return ErrInvalidConfiguration.Matches(sentinel);
}

// Each key must be read whatever the others hold, and a run with nothing set must succeed:
// KnownKeys learns the keys from just such a run. A key read only when another one is set would be
// missing there, and its variable would be reported as unknown.
Config Parse(const Lookup& lookup) {
  Config c;
  Reader r(lookup);

  if (const auto v = r.Get("VELMORA_ADDR")) {
    if (IsListenAddress(*v)) {
      c.Addr = *v;
    } else {
      r.Fail("VELMORA_ADDR", "VELMORA_ADDR: must be an IP address and a port, like 127.0.0.1:8080, [::1]:8080 or :8080");
    }
  }
  r.WebURL(kBaseURL, c.BaseURL);
  r.Text("VELMORA_DATA_DIR", c.DataDir);
  if (const auto v = r.Get("DATABASE_URL")) {
    // Anything else would quietly fall back to SQLite; the URL may hold a password, so it is not echoed.
    if (v->starts_with("postgres://") || v->starts_with("postgresql://")) {
      c.DatabaseURL = *v;
    } else {
      r.Fail("DATABASE_URL",
             "DATABASE_URL: must be a postgres:// or postgresql:// URL (unset: SQLite in the data folder)");
    }
  }
  ReadSecretKeys(r, c.SecretKeys);
  r.Bool("VELMORA_AUTO_MIGRATE", c.AutoMigrate);
  if (const auto v = r.Get("VELMORA_TLS_AUTOCERT_DOMAINS")) {
    for (const auto& d : SplitList(*v)) c.TLSAutocertDomains.push_back(ToLowerASCII(d));
  }
  r.WebURL("VELMORA_ACME_DIRECTORY_URL", c.ACMEDirectoryURL);
  r.Text("VELMORA_ACME_CA_FILE", c.ACMECAFile);
  if (const auto v = r.Get("VELMORA_LOG_LEVEL")) {
    if (const auto level = ParseLogLevel(*v)) {
      c.LogLevel = *level;
    } else {
      r.Fail("VELMORA_LOG_LEVEL", "VELMORA_LOG_LEVEL: must be one of debug, info, warn, error");
    }
  }
  if (const auto v = r.Get("VELMORA_TRUSTED_PROXIES")) {
    for (const auto& p : SplitList(*v)) {
      if (const auto prefix = ParseIPPrefix(p)) {
        c.TrustedProxies.push_back(*prefix);
        continue;
      }
      // The first bad prefix ends the list, so this key adds at most one entry, quoting the prefix
      // at fault.
      auto cause = std::make_exception_ptr(errors::Error(fmt::format("invalid address prefix {}", Quote(p))));
      r.Fail("VELMORA_TRUSTED_PROXIES", fmt::format("VELMORA_TRUSTED_PROXIES: {}", errors::Text(cause)), {cause});
      c.TrustedProxies.clear();
      break;
    }
  }
  r.Bool(kDev, c.Dev);
  if (const auto v = r.Get("VELMORA_EDITION")) {
    if (*v == "server" || *v == "desktop") {
      c.Edition = *v;
    } else {
      r.Fail("VELMORA_EDITION", "VELMORA_EDITION: must be server or desktop");
    }
  }
  // The full range of int leaves only the test for a whole number. Zero and negative values pass
  // on purpose: they ask for the default of the code that uses the setting.
  constexpr int kMin = std::numeric_limits<int>::min();
  constexpr int kMax = std::numeric_limits<int>::max();
  r.Int("VELMORA_PUBLIC_READS_PER_MINUTE", c.PublicReadsPerMinute, kMin, kMax, "must be a whole number");
  r.Int("VELMORA_PUBLIC_CREATIONS_PER_MINUTE", c.PublicCreationsPerMinute, kMin, kMax, "must be a whole number");
  r.Int("VELMORA_ESTABLISHMENT_CREATIONS_PER_MINUTE", c.EstablishmentCreationsPerMinute, 1, kMax,
        "must be a whole number of at least 1");
  r.Int("VELMORA_WORKERS", c.Workers, 1, 1024, "must be a whole number between 1 and 1024");
  r.Int("VELMORA_DB_POOL_SIZE", c.DBPoolSize, 1, 10000, "must be a whole number between 1 and 10000");
  // A request holds one connection at a time: with fewer than one per handler plus the jobs',
  // handlers wait on each other and on the jobs for a connection.
  if (c.DBPoolSize > 0 && c.DBPoolSize < c.Workers + kJobConnections) {
    r.Fail("VELMORA_DB_POOL_SIZE",
           fmt::format("VELMORA_DB_POOL_SIZE: must be at least VELMORA_WORKERS + {} ({}): one connection per "
                       "handler and {} for the background jobs",
                       kJobConnections, c.Workers + kJobConnections, kJobConnections));
  }

  r.Text("VELMORA_BOOTSTRAP_OWNER_EMAIL", c.BootstrapOwner.Email);
  r.Text("VELMORA_BOOTSTRAP_OWNER_NAME", c.BootstrapOwner.Name);
  r.Text("VELMORA_BOOTSTRAP_OWNER_ORG", c.BootstrapOwner.Organization);
  r.Text("VELMORA_ADMIN_PASSWORD", c.BootstrapOwner.Password);
  // The e-mail address is what asks for an owner; the other three without it are no error.
  if (!c.BootstrapOwner.Email.empty() &&
      (c.BootstrapOwner.Name.empty() || c.BootstrapOwner.Organization.empty() || c.BootstrapOwner.Password.empty())) {
    r.Fail("VELMORA_BOOTSTRAP_OWNER_EMAIL",
           "VELMORA_BOOTSTRAP_OWNER_EMAIL requires VELMORA_BOOTSTRAP_OWNER_NAME, VELMORA_BOOTSTRAP_OWNER_ORG and "
           "VELMORA_ADMIN_PASSWORD");
  }

  r.Bool("VELMORA_REQUIRE_TOTP_FOR_OWNERS", c.RequireTOTPForOwners);
  r.Bool("VELMORA_WEBHOOKS_ALLOW_PRIVATE", c.WebhooksAllowPrivate);
  r.Int("VELMORA_WEBHOOK_ATTEMPT_RETENTION_DAYS", c.WebhookAttemptRetentionDays, kMin, kMax,
        "must be a whole number");

  if (const auto v = r.Get("VELMORA_HOLD_TTL")) {
    const auto d = ParseDuration(*v);
    // Zero and negative durations parse, so the sign is tested apart.
    if (d && d->count() > 0) {
      c.HoldTTL = *d;
    } else {
      r.Fail("VELMORA_HOLD_TTL", "VELMORA_HOLD_TTL: must be a positive duration like 10m");
    }
  }

  if (const auto v = r.Get("VELMORA_SMTP_URL")) {
    // The URL may carry a password: the entry describes the defect only.
    const auto url = ParseURL(*v);
    if (url && (url->scheme == "smtp" || url->scheme == "smtps") && !url->host.empty()) {
      c.SMTPURL = *v;
      // The mailer never sends credentials in clear to another host; said now, not at the first send.
      if (url->scheme == "smtp" && !url->user.empty() && SMTPClearText(url->query) && !IsLoopbackName(url->host)) {
        r.Fail("VELMORA_SMTP_URL",
               "VELMORA_SMTP_URL: ?tls=none with a user and password: credentials go only over an encrypted link or "
               "to this machine");
      }
    } else {
      r.Fail("VELMORA_SMTP_URL", "VELMORA_SMTP_URL: must be a URL with the scheme smtp or smtps and a host");
    }
  }
  r.Text("VELMORA_MAIL_DIR", c.MailDir);
  if (const auto v = r.Get("VELMORA_MAIL_FROM")) {
    if (IsOneMailAddress(*v)) {
      c.MailFrom = *v;
    } else {
      r.Fail("VELMORA_MAIL_FROM", "VELMORA_MAIL_FROM: must be one e-mail address");
    }
  }
  r.WebURL("VELMORA_STRIPE_API_URL", c.StripeAPIURL);
  r.Int("VELMORA_REFUND_MAX_ATTEMPTS", c.RefundMaxAttempts, 1, 100, "must be a whole number between 1 and 100");
  r.Bool("VELMORA_PRINTERS_ALLOW_LOOPBACK", c.PrintersAllowLoopbackSetting);
  r.Bool("VELMORA_UPDATE_CHECK", c.UpdateCheck);
  r.WebURL("VELMORA_UPDATE_URL", c.UpdateURL);
  r.Text("VELMORA_INSTALL", c.Install);
  r.Text("VELMORA_DEMO_PAIRING_USER", c.DemoPairingUser);
  r.Text("VELMORA_DEMO_PAIRING_ESTABLISHMENT", c.DemoPairingEstablishment);
  // True when exactly one of the two is set.
  if (c.DemoPairingUser.empty() != c.DemoPairingEstablishment.empty()) {
    r.Fail("VELMORA_DEMO_PAIRING_USER",
           "VELMORA_DEMO_PAIRING_USER and VELMORA_DEMO_PAIRING_ESTABLISHMENT: set both or neither");
  }
  r.Bool("VELMORA_TELEMETRY", c.Telemetry);

  // Thrown only here, after the last check, so a caller gets either a full Config or the whole
  // list of defects.
  auto entries = r.TakeEntries();
  if (!entries.empty()) throw InvalidError(std::move(entries));
  return c;
}

namespace {

constexpr std::string_view kPrefix = "VELMORA_";

// Read by scripts/test, scripts/bench and the test programs, never by the server: set beside a
// server they are no typo.
constexpr std::string_view kToolVariables[] = {
    "VELMORA_JOBS",          "VELMORA_BUILD_DIR",     "VELMORA_BENCH_BUILD_DIR",      "VELMORA_BENCH_QUICK",
    "VELMORA_TEST_DATABASE_URL", "VELMORA_TEST_PG_PORT", "VELMORA_TEST_STATEMENT_CACHE", "VELMORA_WRITE_SCREENS",
};

// Edits (insert, delete, replace, swap of neighbours) from a to b.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the number of edits from the first i characters of a to the first j of b. Row 0 and
  // column 0 are pure inserts and deletes.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Swapped neighbours cost one edit, not two. From "ADRD" to "ADDR", at i = j = 4, the
      // crossed letters match and d[2][2] + 1 gives 1. The tests on i and j keep the index i - 2
      // in range.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// Names are compared without the prefix, so that VELMORA_ put before an unprefixed key finds it.
std::string_view Stem(std::string_view name) { return name.starts_with(kPrefix) ? name.substr(kPrefix.size()) : name; }

// Measures the name against each known key and returns the closest in full, or nothing.
// VELMORA_ADRD has the stem "ADRD", one edit from "ADDR", and 2 * 1 is below 4, so VELMORA_ADDR is
// offered. On a tie the key Parse reads first wins.
std::string Nearest(std::string_view name) {
  const auto stem = Stem(name);
  std::string best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (const auto& key : KnownKeys()) {
    const auto distance = EditDistance(stem, Stem(key));
    if (distance < best_distance) {
      best_distance = distance;
      best = key;
    }
  }
  // Beyond a couple of edits, or half the name, the nearest key is a guess that misleads.
  if (best_distance > 2 || 2 * best_distance >= stem.size()) return {};
  return best;
}

}  // namespace

const std::vector<std::string>& KnownKeys() {
  // Built once, on first use. Parse must not call KnownKeys or UnknownKeys, or it would enter this
  // initialization again while it is running.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> read;
    (void)Parse([&](std::string_view key) -> std::optional<std::string> {
      // Keeps a key that is read twice from being listed twice. Answering nullopt each time leaves
      // Parse on its defaults.
      if (std::find(read.begin(), read.end(), key) == read.end()) read.emplace_back(key);
      return std::nullopt;
    });
    return read;
  }();
  return keys;
}

std::vector<UnknownKey> UnknownKeys(const std::vector<std::string>& names) {
  const auto& known = KnownKeys();
  std::vector<UnknownKey> out;
  for (const auto& name : names) {
    // Names without the prefix belong to other programs, so a misspelt DATABASE_URL is not noticed
    // here.
    if (!name.starts_with(kPrefix)) continue;
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    if (std::find(std::begin(kToolVariables), std::end(kToolVariables), name) != std::end(kToolVariables)) continue;
    out.push_back({name, Nearest(name)});
  }
  return out;
}

// An empty list gives an empty string. Only names are handled, so no value can reach the log by
// this way.
std::string DescribeUnknown(const std::vector<UnknownKey>& unknown) {
  std::string text;
  for (const auto& u : unknown) {
    if (!text.empty()) text += ", ";
    text += u.Name;
    if (!u.Nearest.empty()) text += " (did you mean " + u.Nearest + "?)";
  }
  return text;
}

Config FromEnvironment() {
  // Throws on a bad value before the names are looked at, so Unknown is filled only for a
  // configuration that parsed.
  Config c = Parse(EnvironmentLookup());
  std::vector<std::string> names;
  // The array ends with a null pointer. Only the part before "=" is kept, so values, secrets among
  // them, are not copied; an entry without "=" is taken whole.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    names.emplace_back(entry.substr(0, entry.find('=')));
  }
  c.Unknown = UnknownKeys(names);
  return c;
}

// Kept apart from Parse, which accepts a configuration without these settings. Both problems are
// gathered before the throw, so one start shows them together.
void Config::ValidateServe() const {
  std::vector<std::exception_ptr> entries;
  if (BaseURL.empty() && !Dev && Edition != "desktop") {
    entries.push_back(std::make_exception_ptr(EntryError(
        std::string(kBaseURL),
        fmt::format("{} is required in production (set {}=true for local development)", kBaseURL, kDev))));
  }
  if (SecretKeys.empty()) {
    entries.push_back(std::make_exception_ptr(EntryError(
        std::string(kSecretKey), fmt::format("{} is required: generate one with `openssl rand -base64 32`", kSecretKey))));
  }
  if (!entries.empty()) throw InvalidError(std::move(entries));
}

std::string Config::EffectiveBaseURL() const {
  if (!BaseURL.empty()) return BaseURL;
  // A bare port like ":8080" names no host for a client to reach, so localhost stands in. The
  // other forms Parse accepts begin with an address.
  if (Addr.starts_with(':')) return "http://localhost" + Addr;
  return "http://" + Addr;
}

std::string Config::EffectiveMailFrom() const {
  if (!MailFrom.empty()) return MailFrom;
  const auto url = ParseURL(EffectiveBaseURL());
  return "noreply@" + (url && !url->host.empty() ? url->host : std::string("localhost"));
}

}  // namespace velmora::config
