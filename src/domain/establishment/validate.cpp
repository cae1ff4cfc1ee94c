/*
 * Checks and normalises the fields, settings and theme of an establishment before they are stored,
 * and reads stored settings back. The strict checks for slug, time zone and embed origin throw;
 * the field checks around them tidy the input, turn the exception into a message on the caller's
 * ValidationError and go on. A refused value is generally still returned, so callers must look at
 * the collected errors before storing a result. Settings come in through ParseSettings, which lays
 * the stored document over the defaults, and go out through ValidateSettings and SettingsJSON. The
 * URL, email and character helpers in the unnamed namespace serve these checks and keep no state.
 */
#include "domain/establishment/validate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "calendar/zone.h"
#include "core/freetext.h"
#include "core/text.h"
#include "money/currency.h"

namespace velmora::establishment {

namespace {

// Matched against the whole slug once its pattern has passed: "api" is refused, "api-lido" is not.
constexpr std::string_view kReservedSlugs[] = {"assets", "static", "embed", "api", "admin", "b"};
constexpr std::string_view kLocaleMsg = "Lingua non supportata (it, en, de, fr).";
constexpr std::string_view kMapKits[] = {"modern", "classic"};

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

bool LowerDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Hex(char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Changes ASCII letters only. Other bytes stay as they are, so a currency code with an accented
// letter still fails the A to Z test in ValidateCurrency.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

// The host comes without brackets, because inet_pton does not accept them. The buffer has the 16
// bytes an IPv6 address needs; IPv4 fills four.
bool ValidIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The parts of an absolute URL with an authority; nullopt when it does not parse.
struct URL {
  std::string Scheme;
  bool Opaque = false;  // "scheme:rest" without "//"
  bool HasUser = false;
  std::string Host;  // without brackets
  std::string Port;
  std::string Path;
  bool HasQuery = false;
  bool HasFragment = false;
};

std::optional<URL> ParseURL(std::string_view s) {
  URL u;
  auto colon = s.find(':');
  // A text without a colon, such as "example.com", ends here, which NormalizeEmbedOrigin reports
  // as "malformed origin".
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto scheme = s.substr(0, colon);
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) return std::nullopt;
  for (char c : scheme) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  u.Scheme = ToLowerASCII(scheme);
  auto rest = s.substr(colon + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.HasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.HasQuery = true;
    rest = rest.substr(0, q);
  }
  // "example.com:443" also lands here: the part before the colon has the shape of a scheme. Host
  // stays empty, and callers refuse the result by its Opaque flag.
  if (!rest.starts_with("//")) {
    u.Opaque = true;
    return u;
  }
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  u.Path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  // Cutting at the last "@" keeps any earlier one in the user part, so Host is what really follows
  // the user information. An empty user, as in "@host", sets the flag too.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.HasUser = true;
    authority = authority.substr(at + 1);
  }
  // An IPv6 address has colons of its own, so the brackets must be taken off before a port is
  // looked for. After the closing bracket there may be nothing, or a colon and the port.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.Host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      u.Port = std::string(after.substr(1));
    }
    if (!ValidIP(u.Host)) return std::nullopt;
  } else {
    // Without a colon pc is npos, and substr(0, npos) takes the whole authority as the host.
    auto pc = authority.rfind(':');
    u.Host = std::string(authority.substr(0, pc));
    if (pc != std::string_view::npos) u.Port = std::string(authority.substr(pc + 1));
  }
  for (char c : u.Port) {
    if (!Digit(c)) return std::nullopt;
  }
  return u;
}

// Linear search by equality with a string_view, which lets the same helper serve the constant
// arrays and vectors of strings.
template <class List>
bool Contains(const List& list, std::string_view v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

bool ValidLogoURL(std::string_view s) {
  if (s.size() > 2048) return false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>') return false;
  }
  if (s.starts_with('/')) return s.size() == 1 || s[1] != '/';
  auto u = ParseURL(s);
  return u && !u->Opaque && u->Scheme == "https" && !u->Host.empty() && !u->HasUser;
}

// The first character must be a letter: "intro_2" passes, "2intro" does not. The empty test comes
// first so that k[0] exists.
bool ValidCustomTextKey(std::string_view k) {
  if (k.empty() || k.size() > 32 || !(k[0] >= 'a' && k[0] <= 'z')) return false;
  return std::all_of(k.begin(), k.end(), [](char c) { return LowerDigit(c) || c == '_'; });
}

// Bytes from 0x80 up are taken as parts of UTF-8 characters, which lets international addresses
// through. The cast to unsigned char is needed because isalnum is undefined for negative values.
bool IsAtext(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Dots may stand only between other characters: "a.b" passes, while ".a", "a." and "a..b" do not.
bool DotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '.' || IsAtext(c); });
}

// One bare addr-spec: local-part "@" domain, without display name or angle brackets.
bool BareAddress(std::string_view s) {
  auto at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  auto local = s.substr(0, at), domain = s.substr(at + 1);
  bool local_ok = DotAtom(local);
  if (!local_ok && local.size() >= 2 && local.front() == '"' && local.back() == '"') {
    local_ok = true;
    for (std::size_t i = 1; i + 1 < local.size(); ++i) {
      char c = local[i];
      // A backslash takes the next character with it. If that next character is the closing quote,
      // the quoted text never ends, so a local part made of a quote, a, a backslash and a quote is
      // refused.
      if (c == '\\') {
        ++i;
        if (i + 1 >= local.size()) local_ok = false;
      } else if (c == '"' || c == '\r' || c == '\n') {
        local_ok = false;
      }
    }
  }
  if (!local_ok) return false;
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    // The search starts after the opening bracket, and the first special character it meets must
    // be the final one. That rules out blanks, backslashes and inner brackets at once.
    return domain.find_first_of(" []\\", 1) == domain.size() - 1;
  }
  return DotAtom(domain);
}

}  // namespace

// Exact comparison: "IT" or " it" is not supported.
bool SupportedLocale(std::string_view l) { return Contains(SupportedLocales, l); }

// Skips UTF-8 continuation bytes, those of the form 10xxxxxx, and counts the rest. "àè" is four
// bytes and counts as 2, so the length limits built on this treat accented and plain letters
// alike.
std::size_t CountChars(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The length is tested first, so c[0] is there to read. Digits may be in either case;
// ValidateTheme lower-cases them beforehand.
bool ValidHexColor(std::string_view c) {
  if (!(c.size() == 4 || c.size() == 7) || c[0] != '#') return false;
  return std::all_of(c.begin() + 1, c.end(), Hex);
}

// Hyphens may repeat inside, as in "lido-del--sole", but not stand at either end. The empty test
// must stay ahead of front() and back(), which are undefined on an empty view.
void ValidateSlug(std::string_view slug) {
  bool ok = !slug.empty() && slug.size() <= 64 && LowerDigit(slug.front()) && LowerDigit(slug.back()) &&
            std::all_of(slug.begin(), slug.end(), [](char c) { return LowerDigit(c) || c == '-'; });
  if (!ok) throw ErrInvalidSlug;
  if (Contains(kReservedSlugs, slug)) {
    // Wrapping keeps ErrInvalidSlug as the cause, so errors::Is still matches while the text names
    // the reserved word.
    throw errors::Wrap(std::make_exception_ptr(ErrInvalidSlug),
                       fmt::format("{}: {} is reserved", ErrInvalidSlug.Text(), Quote(slug)));
  }
}

void ValidateTimezone(std::string_view name) {
  // "Local" is refused by name before any lookup. Blanks around the name are an error here,
  // whereas ValidateTimezoneField trims them first.
  if (name.empty() || name == "Local" || TrimSpace(name) != name) throw errors::Error("empty or invalid time zone");
  if (!calendar::LoadZone(name)) throw errors::Error(fmt::format("unknown time zone {}", Quote(name)));
}

// Decides from the text alone, without a name lookup, and expects an IPv6 host without brackets.
// The leading dot in ".localhost" matters: "app.localhost" counts, "notlocalhost" does not.
bool IsLoopbackHost(std::string_view host) {
  std::string h = ToLowerASCII(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(buf, buf + 16, kLoop)) return true;
    // An IPv4-mapped loopback (::ffff:127.x.y.z).
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(buf, buf + 12, kMapped) && buf[12] == 127;
  }
  return false;
}

std::string NormalizeEmbedOrigin(std::string_view origin) {
  auto s = TrimSpace(origin);
  if (s.empty() || s.size() > 2048) throw errors::Error("empty origin");
  auto u = ParseURL(s);
  if (!u) throw errors::Error("malformed origin");
  std::string host = ToLowerASCII(u->Host);
  bool scheme_ok = u->Scheme == "https" || (u->Scheme == "http" && IsLoopbackHost(host));
  if (!scheme_ok || u->Opaque || u->HasUser || u->Host.empty() || !(u->Path.empty() || u->Path == "/") ||
      u->HasQuery || u->HasFragment) {
    throw errors::Error("not an https origin");
  }
  if (host.empty() || host.find_first_of("*_ ") != std::string::npos) throw errors::Error("invalid host");
  // DNS label rules apply to names, not to IP addresses. The loop takes one label per turn: "a..b"
  // yields "a" and then an empty label, which is refused, and so is a name that ends in a dot.
  if (!ValidIP(host)) {
    std::size_t start = 0;
    for (;;) {
      auto dot = host.find('.', start);
      auto label = std::string_view(host).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
        throw errors::Error("invalid host");
      }
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  // ParseURL took the brackets off, so a host with a colon gets them back; without them the port
  // could not be told from the address.
  std::string out = u->Scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  if (!u->Port.empty()) {
    unsigned port = 0;
    std::from_chars(u->Port.data(), u->Port.data() + u->Port.size(), port);
    // Compared as a number, so ":0443" on https is dropped as well. Leaving the default port out
    // makes equal origins equal texts, which the duplicate check in ValidateEmbedOrigins relies
    // on.
    bool is_default = (u->Scheme == "http" && port == 80) || (u->Scheme == "https" && port == 443);
    if (!is_default) out += ":" + u->Port;
  }
  return out;
}

// Lower-cases before checking, so "  Lido-Sole " becomes "lido-sole" and passes. A wrong pattern
// and a reserved word share one message.
std::string ValidateSlugField(configerr::ValidationError& errs, std::string_view slug) {
  std::string s = ToLowerASCII(TrimSpace(slug));
  try {
    ValidateSlug(s);
  } catch (const errors::Error&) {
    errs.Add("slug", "Usa lettere minuscole, cifre e trattini (non all'inizio o alla fine); alcune parole sono riservate.");
  }
  return s;
}

// The chain stops at the first fault, so a name gets at most one message. Length is counted after
// trimming, and in characters, not bytes.
std::string ValidateName(configerr::ValidationError& errs, std::string_view name) {
  std::string n = Trim(name);
  if (n.empty()) {
    errs.Add("name", "Obbligatorio.");
  } else if (CountChars(n) > 200) {
    errs.Add("name", "Al massimo 200 caratteri.");
  } else if (HasControlChars(n)) {
    errs.Add("name", kControlCharsMessage);
  }
  return n;
}

std::string ValidateTimezoneField(configerr::ValidationError& errs, std::string_view name) {
  std::string tz = Trim(name);
  try {
    ValidateTimezone(tz);
  } catch (const errors::Error&) {
    errs.Add("timezone", "Fuso orario sconosciuto (es. Europe/Rome).");
  }
  return tz;
}

// Shape first, then the currency list: "EU" fails on its shape, "XYZ" on the list. Input in lower
// case is accepted and returned in upper case.
std::string ValidateCurrency(configerr::ValidationError& errs, std::string_view code) {
  std::string c = Upper(TrimSpace(code));
  if (c.size() != 3 || !std::all_of(c.begin(), c.end(), [](char x) { return x >= 'A' && x <= 'Z'; })) {
    errs.Add("currency", "Codice valuta ISO 4217 di tre lettere (es. EUR).");
  } else if (!money::IsCurrency(c)) {
    errs.Add("currency", "Valuta sconosciuta: usa un codice dell'elenco ISO 4217 (es. EUR).");
  }
  return c;
}

// The default locale is trimmed, the enabled ones are compared as given. Enabled collects the
// supported entries once each in their first order: {"it", "it", "en"} gives {"it", "en"}.
Locales ValidateLocales(configerr::ValidationError& errs, std::string_view default_locale,
                        const std::vector<std::string>& enabled) {
  Locales out{Trim(default_locale), {}};
  bool default_ok = SupportedLocale(out.Default);
  if (!default_ok) errs.Add("default_locale", std::string(kLocaleMsg));
  for (std::size_t i = 0; i < enabled.size(); ++i) {
    if (!SupportedLocale(enabled[i])) {
      errs.Add(fmt::format("enabled_locales[{}]", i), std::string(kLocaleMsg));
    } else if (!Contains(out.Enabled, enabled[i])) {
      out.Enabled.push_back(enabled[i]);
    }
  }
  // Tests the caller's list rather than the filtered one, so {"xx"} is not reported as empty. An
  // unsupported default has its own message already, and default_ok keeps a second one from being
  // added for it.
  if (enabled.empty()) {
    errs.Add("enabled_locales", "Abilita almeno una lingua.");
  } else if (default_ok && !Contains(out.Enabled, out.Default)) {
    errs.Add("enabled_locales", "Deve includere la lingua predefinita.");
  }
  return out;
}

// Both contacts are optional, and an empty one passes. The email keeps its letter case.
Contacts ValidateContacts(configerr::ValidationError& errs, std::string_view email, std::string_view phone) {
  Contacts c{Trim(email), Trim(phone)};
  if (!c.Email.empty() && (c.Email.size() > 254 || !BareAddress(c.Email))) {
    errs.Add("contact_email", "Indirizzo email non valido.");
  }
  if (!c.Phone.empty()) {
    bool ok = c.Phone.size() >= 4 && c.Phone.size() <= 33;
    std::string_view body = c.Phone;
    // One leading "+" is taken off, and the rest must again have 4 to 32 characters: "+123" is
    // long enough as a whole but fails on its body of three. A second "+" is not in the allowed
    // set.
    if (body.starts_with('+')) body.remove_prefix(1);
    ok = ok && body.size() >= 4 && body.size() <= 32 &&
         std::all_of(body.begin(), body.end(),
                     [](char x) { return Digit(x) || std::string_view(" ()./-").find(x) != std::string_view::npos; });
    if (!ok) errs.Add("contact_phone", "Numero di telefono non valido.");
  }
  return c;
}

store::Address ValidateAddress(configerr::ValidationError& errs, const store::Address& a) {
  store::Address out{Trim(a.Street), Trim(a.City), Trim(a.Province), Trim(a.PostalCode), Trim(a.Country)};
  // The pointers refer to out, so the trimmed values are checked, not the caller's. Empty parts
  // pass, and each part gets at most one message.
  const std::pair<const char*, const std::string*> parts[] = {{"address.street", &out.Street},
                                                              {"address.city", &out.City},
                                                              {"address.province", &out.Province},
                                                              {"address.postal_code", &out.PostalCode},
                                                              {"address.country", &out.Country}};
  for (const auto& [field, value] : parts) {
    if (CountChars(*value) > 200)
      errs.Add(field, "Al massimo 200 caratteri.");
    else if (HasControlChars(*value))
      errs.Add(field, kControlCharsMessage);
  }
  return out;
}

void ValidateGeo(configerr::ValidationError& errs, const store::Geo& g) {
  // Written as a negated range so that NaN is refused: its comparisons are false, and a direct
  // test for "below or above" would let it through. The bounds themselves are valid.
  if (!(g.Lat >= -90 && g.Lat <= 90)) errs.Add("geo.lat", "Valore tra -90 e 90.");
  if (!(g.Lon >= -180 && g.Lon <= 180)) errs.Add("geo.lon", "Valore tra -180 e 180.");
}

std::optional<std::string> ValidateConcessionRef(configerr::ValidationError& errs, std::string_view ref) {
  std::string r = Trim(ref);
  if (CountChars(r) > 200)
    errs.Add("concession_ref", "Al massimo 200 caratteri.");
  else if (HasControlChars(r))
    errs.Add("concession_ref", kControlCharsMessage);
  // A blank reference becomes nullopt, so "no reference" has a single form. One with errors is
  // still returned.
  if (r.empty()) return std::nullopt;
  return r;
}

std::vector<std::string> ValidateEmbedOrigins(configerr::ValidationError& errs, const std::vector<std::string>& origins) {
  std::vector<std::string> out;
  // The limit counts entries before duplicates are dropped. Past it the list is not examined, so
  // the caller gets one message and an empty result.
  if (origins.size() > 20) {
    errs.Add("allowed_embed_origins", "Al massimo 20 domini.");
    return out;
  }
  for (std::size_t i = 0; i < origins.size(); ++i) {
    try {
      auto o = NormalizeEmbedOrigin(origins[i]);
      // Duplicates are found after normalisation, while the message index below is the position in
      // the caller's list.
      if (!Contains(out, o)) out.push_back(std::move(o));
    } catch (const errors::Error&) {
      errs.Add(fmt::format("allowed_embed_origins[{}]", i),
               "Origine non valida: usa la forma https://www.example.com, senza percorso.");
    }
  }
  return out;
}

// ---- settings and theme ----

void to_json(nlohmann::json& j, const Settings& s) {
  j = nlohmann::json{{"pricing", s.Pricing}, {"default_policy", s.DefaultPolicy}};
  if (!s.FiscalDriver.empty()) j["fiscal"] = nlohmann::json{{"driver", s.FiscalDriver}};
}

// Writes into the target as it goes, so an exception can leave the target partly changed.
void from_json(const nlohmann::json& j, Settings& s) {
  if (auto it = j.find("pricing"); it != j.end() && !it->is_null()) it->get_to(s.Pricing);
  if (auto it = j.find("default_policy"); it != j.end() && !it->is_null()) {
    // Stored rules are read member by member over the defaults.
    nlohmann::json merged = s.DefaultPolicy;
    // JSON merge patch works at every depth: a stored {"payment":{"mode":"none"}} changes the mode
    // and keeps the other payment members. A null member removes the one it names from the merged
    // rules before they are read.
    merged.merge_patch(*it);
    s.DefaultPolicy = merged.get<policy::Rules>();
  }
  if (auto it = j.find("fiscal"); it != j.end() && it->is_object()) {
    if (auto d = it->find("driver"); d != it->end() && !d->is_null()) s.FiscalDriver = d->get<std::string>();
  }
}

Settings DefaultSettings() {
  Settings s;
  // Digits and number of decimals: {5, 1} is 0.5, and {1, 0} in ValidateSettings is 1.
  s.Pricing.HalfDayFactor = pricing::Decimal{5, 1};
  s.Pricing.Rounding = std::string(pricing::RoundingNone);
  s.DefaultPolicy = policy::DefaultRules();
  return s;
}

SettingsReadError::SettingsReadError(Settings defaults, std::exception_ptr cause)
    : errors::Error("establishment: settings: " + errors::Text(cause), {cause}), defaults_(std::move(defaults)) {}

// An empty document and a JSON null both leave the defaults in place. Any other value that is not
// an object is an error.
Settings ParseSettings(const store::JSON& doc, std::string_view currency) {
  Settings s = DefaultSettings();
  if (!doc.Empty()) {
    try {
      auto j = nlohmann::json::parse(doc.Text());
      if (!j.is_null()) {
        if (!j.is_object()) throw errors::Error("store: unmarshal json: settings must be an object");
        from_json(j, s);
      }
    } catch (const std::exception& e) {
      std::exception_ptr cause = std::current_exception();
      // An errors::Error already carries its text and is kept as the cause; exceptions from the
      // JSON library are given the same prefix.
      if (!dynamic_cast<const errors::Error*>(&e)) {
        cause = std::make_exception_ptr(errors::Error(std::string("store: unmarshal json: ") + e.what()));
      }
      // Builds fresh defaults instead of passing s, which from_json may have half filled. They do
      // not carry the row's currency, so a caller that goes on with them must set it.
      throw SettingsReadError(DefaultSettings(), cause);
    }
  }
  // Lenient on reading: a stored 0 becomes 0.5, but 1.5 is kept as it is. The upper bound is
  // enforced on writing, by ValidateSettings.
  if (s.Pricing.HalfDayFactor.Sign() <= 0) s.Pricing.HalfDayFactor = pricing::Decimal{5, 1};
  if (s.Pricing.Rounding.empty()) s.Pricing.Rounding = std::string(pricing::RoundingNone);
  s.Pricing.Currency = std::string(currency);
  return s;
}

// Works on a copy, so clearing the currency leaves the caller's record alone. ordered_json keeps
// insertion order, whereas nlohmann::json would sort the keys and put "default_policy" first.
store::JSON SettingsJSON(Settings s) {
  s.Pricing.Currency.clear();
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["pricing"] = pricing::OrderedJSON(s.Pricing);
  j["default_policy"] = policy::OrderedJSON(s.DefaultPolicy);
  if (!s.FiscalDriver.empty()) j["fiscal"] = nlohmann::ordered_json{{"driver", s.FiscalDriver}};
  return store::JSON(j.dump());
}

// Returns a normalised copy; the caller's record and its lists are not touched.
Settings ValidateSettings(configerr::ValidationError& errs, Settings s) {
  auto& p = s.Pricing;
  p.Currency.clear();
  if (p.HalfDayFactor.Sign() <= 0 || p.HalfDayFactor.Cmp(pricing::Decimal{1, 0}) > 0) {
    errs.Add("settings.pricing.half_day_factor", "Deve essere maggiore di 0 e al massimo 1.");
  }
  if (p.Rounding.empty()) p.Rounding = std::string(pricing::RoundingNone);
  if (!pricing::ValidRounding(p.Rounding)) errs.Add("settings.pricing.rounding", "Valori ammessi: none, euro, fifty_cents.");
  // Basis points are hundredths of a percent: 2200 is 22%, and 10000 is 100%.
  if (p.DefaultVATRateBP < 0 || p.DefaultVATRateBP > 10000) {
    errs.Add("settings.pricing.default_vat_rate_bp", "Aliquota in punti base tra 0 e 10000.");
  }
  if (p.LocalHolidays.size() > 366) errs.Add("settings.pricing.local_holidays", "Al massimo 366 date.");
  // unique removes only neighbouring repeats, so the sort must come first. The indices in the
  // messages below therefore refer to the sorted list, not to the order the caller sent.
  std::sort(p.LocalHolidays.begin(), p.LocalHolidays.end());
  p.LocalHolidays.erase(std::unique(p.LocalHolidays.begin(), p.LocalHolidays.end()), p.LocalHolidays.end());
  for (std::size_t i = 0; i < p.LocalHolidays.size(); ++i) {
    if (p.LocalHolidays[i].IsZero()) errs.Add(fmt::format("settings.pricing.local_holidays[{}]", i), "Data non valida.");
  }
  auto& rec = p.RecurringLocalHolidays;
  if (rec.size() > 366) errs.Add("settings.pricing.recurring_local_holidays", "Al massimo 366 ricorrenze.");
  // By the "MM-DD" text, which is month then day for valid entries.
  std::sort(rec.begin(), rec.end(), [](const auto& a, const auto& b) { return a.String() < b.String(); });
  rec.erase(std::unique(rec.begin(), rec.end()), rec.end());
  for (std::size_t i = 0; i < rec.size(); ++i) {
    if (rec[i].Month < 1 || rec[i].Month > 12 || rec[i].Day < 1 || rec[i].Day > 31) {
      errs.Add(fmt::format("settings.pricing.recurring_local_holidays[{}]", i), "Ricorrenza non valida (MM-GG).");
    }
  }
  // CheckConfig reports by throwing, so its text is appended to the Italian prefix and the
  // remaining result is still returned.
  try {
    policy::CheckConfig(s.DefaultPolicy);
  } catch (const errors::Error& e) {
    errs.Add("settings.default_policy", std::string("Policy non valida: ") + e.what());
  }
  return s;
}

store::Theme ValidateTheme(configerr::ValidationError& errs, store::Theme t) {
  t.LogoURL = Trim(t.LogoURL);
  if (!t.LogoURL.empty() && !ValidLogoURL(t.LogoURL)) {
    errs.Add("theme.logo_url", "Usa un indirizzo https:// oppure un percorso che inizia con /.");
  }
  // The pairs hold pointers into t, so the trimmed, lower-case colours end up in the returned
  // theme. An empty colour passes as not set.
  for (auto [field, value] : {std::pair{"theme.primary_color", &t.PrimaryColor}, std::pair{"theme.accent_color", &t.AccentColor}}) {
    *value = ToLowerASCII(TrimSpace(*value));
    if (!value->empty() && !ValidHexColor(*value)) errs.Add(field, "Colore esadecimale non valido (es. #0d79ac).");
  }
  if (!t.FontFamily.empty() && t.FontFamily != "Inter" && t.FontFamily != "system" && t.FontFamily != "serif") {
    errs.Add("theme.font_family", "Valori ammessi: Inter, system, serif.");
  }
  if (!t.Radius.empty() && t.Radius != "none" && t.Radius != "sm" && t.Radius != "md" && t.Radius != "lg") {
    errs.Add("theme.radius", "Valori ammessi: none, sm, md, lg.");
  }
  if (!t.MapKit.empty() && !Contains(kMapKits, t.MapKit)) {
    errs.Add("theme.map_kit", fmt::format("Valori ammessi: {}.", fmt::join(kMapKits, ", ")));
  }
  for (const auto& [locale, texts] : t.CustomTexts) {
    std::string field = "theme.custom_texts." + locale;
    // An unsupported locale, or one with too many texts, gets one message and its texts are not
    // examined.
    if (!SupportedLocale(locale)) {
      errs.Add(field, std::string(kLocaleMsg));
      continue;
    }
    if (texts.size() > 30) {
      errs.Add(field, "Al massimo 30 testi per lingua.");
      continue;
    }
    for (const auto& [key, text] : texts) {
      // Key and text are checked separately, so one entry can add two messages under the same
      // field.
      if (!ValidCustomTextKey(key)) {
        errs.Add(field + "." + key, "Chiave non valida (lettere minuscole, cifre e _).");
      }
      if (CountChars(text) > 5000) {
        errs.Add(field + "." + key, "Al massimo 5000 caratteri.");
      } else if (HasControlChars(text, true)) {
        errs.Add(field + "." + key, kControlCharsMessage);
      }
    }
  }
  return t;
}

}  // namespace velmora::establishment
