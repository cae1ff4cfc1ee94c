/*
 * Runs the desktop program against a remote instance: it pairs this PC, keeps the pairing on disk
 * and shows the instance's panel in a browser. Pairing goes from the user's input through
 * ParseInput to Pairer::Pair, which checks what kind of server answers before it trades the code
 * for a device token; PairAndSave then stores the token and the settings in two files of the data
 * folder. Mode::Run reads both back, starts the fiscal agent if enabled, a watcher for a refused
 * token and, for a pinned certificate, the loopback proxy, then hands control to the UI loop.
 * Agent, watcher, proxy and browser waiters share one cancellable context: ending it stops them,
 * and it must end before their threads are joined.
 */
#include "remote.h"

#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/private_file.h"
#include "core/text.h"
#include "crypto/base64.h"
#include "crypto/hash.h"
#include "desktop/files.h"
#include "desktop/messages.h"
#include "desktop/open.h"
#include "domain/device/codes.h"
#include "errors/prefixed.h"
#include "fiscalagent/results.h"
#include "proxy.h"

namespace velmora::desktopapp::remote {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Stands on disk for "no pairing time": SaveConfig writes it for a default Instant, and LoadConfig
// leaves PairedAt at its default when it meets it.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

std::string Upper(std::string s) {
  // The cast to unsigned char matters: toupper is undefined for negative values, which bytes above
  // 0x7f are where char is signed.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Sets err only when the file cannot be opened; on success it is left as it was.
std::optional<std::string> ReadFile(const fs::path& p, int* err) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    *err = errno;
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// A missing file and a damaged one are told apart: ErrNotConfigured means that there was no setup
// yet, while other failures carry their cause in the text.
Config LoadConfig(const std::string& dataDir) {
  int err = 0;
  auto text = ReadFile(fs::path(dataDir) / "remote.json", &err);
  if (!text) {
    if (err == ENOENT) throw ErrNotConfigured;
    throw errors::Error(std::string("remote: read config: ") + std::strerror(err));
  }
  Config c;
  try {
    auto j = nlohmann::json::parse(*text);
    if (!j.is_object()) throw errors::Error("not an object");
    for (auto& [key, v] : j.items()) {
      // Keys are compared in lower case, so "Instance_URL" is read as well. Unknown keys fall
      // through the chain and are ignored.
      const auto k = ToLowerASCII(key);
      // get throws when the value is no string, null included; the handler below turns that into
      // the "corrupted" error, so a wrong type is never read as an empty setting.
      auto str = [&](std::string& out) { out = v.get<std::string>(); };
      if (k == "mode") str(c.Mode);
      else if (k == "instance_url") str(c.InstanceURL);
      else if (k == "fingerprint") str(c.Fingerprint);
      else if (k == "device_id") str(c.DeviceID);
      else if (k == "device_name") str(c.DeviceName);
      else if (k == "establishment_id") str(c.EstablishmentID);
      else if (k == "establishment_name") str(c.EstablishmentName);
      else if (k == "paired_at") {
        const auto t = v.get<std::string>();
        if (t != kZeroTime) {
          auto at = ParseRFC3339(t);
          if (!at) throw errors::Error("bad paired_at");
          c.PairedAt = *at;
        }
      } else if (k == "kiosk") c.Kiosk = v.get<bool>();
      else if (k == "autostart") c.Autostart = v.get<bool>();
      else if (k == "fiscal_bridge") c.FiscalBridge = v.get<bool>();
      else if (k == "fiscal_driver") str(c.FiscalDriver);
      else if (k == "fiscal_driver_config") c.FiscalDriverConfig = v;
    }
  } catch (const std::exception& e) {
    throw errors::Error(std::string("remote: config file is corrupted: ") + e.what());
  }
  // An absent or empty driver becomes "noop", so users of a loaded config always find a driver
  // name.
  if (c.FiscalDriver.empty()) c.FiscalDriver = "noop";
  return c;
}

void SaveConfig(const std::string& dataDir, const Config& c) {
  // Checked before anything touches the disk, so a config with a bad mode cannot replace a good
  // file.
  if (c.Mode != "local" && c.Mode != "remote") throw errors::Error("remote: invalid mode \"" + c.Mode + "\"");
  // The ordered type writes the keys in the order they are set here; plain json would sort them.
  nlohmann::ordered_json j;
  j["mode"] = c.Mode;
  j["instance_url"] = c.InstanceURL;
  // Fields that may be absent are left out when empty; LoadConfig then keeps their defaults.
  if (!c.Fingerprint.empty()) j["fingerprint"] = c.Fingerprint;
  j["device_id"] = c.DeviceID;
  j["device_name"] = c.DeviceName;
  j["establishment_id"] = c.EstablishmentID;
  if (!c.EstablishmentName.empty()) j["establishment_name"] = c.EstablishmentName;
  j["paired_at"] = c.PairedAt == Instant{} ? std::string(kZeroTime) : FormatRFC3339Nano(c.PairedAt);
  j["kiosk"] = c.Kiosk;
  j["autostart"] = c.Autostart;
  j["fiscal_bridge"] = c.FiscalBridge;
  j["fiscal_driver"] = c.FiscalDriver;
  if (!c.FiscalDriverConfig.is_null()) j["fiscal_driver_config"] = c.FiscalDriverConfig;
  desktop::MakePrivateDir(dataDir);
  errors::Prefixed("remote: write config",
                   [&] { WritePrivateFile((fs::path(dataDir) / "remote.json").string(), j.dump(2)); });
}

// Takes a host without brackets or port. True for "localhost" in exactly this spelling, for the
// whole 127/8 block, for ::1 and for IPv4-mapped forms such as ::ffff:127.0.0.1. Other names give
// false without a DNS lookup.
bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  const std::string h(host);
  unsigned char b[16];
  // inet_pton accepts only a full dotted quad, so "127.0.0.1.example" is no address here and ends
  // as false in the IPv6 attempt below.
  if (::inet_pton(AF_INET, h.c_str(), b) == 1) return b[0] == 127;
  if (::inet_pton(AF_INET6, h.c_str(), b) != 1) return false;
  static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kOne, 16) == 0) return true;
  // In a mapped address bytes 12 to 15 hold the IPv4 address, so byte 12 is its first number.
  return std::memcmp(b, kMapped, 12) == 0 && b[12] == 127;
}

std::string NormalizeInstanceURL(std::string_view text) {
  std::string t = Trim(text);
  if (t.find("://") == std::string::npos) t = "https://" + t;
  const auto sep = t.find("://");
  const std::string scheme = t.substr(0, sep);
  std::string rest = t.substr(sep + 3);
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string::npos) throw ErrPairingInput;
  std::string host = authority, port;
  // An IPv6 address has colons of its own, so the brackets decide where it ends: "[::1]:8443"
  // gives the host "::1" and the port "8443".
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) throw ErrPairingInput;
    host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw ErrPairingInput;
      port = after.substr(1);
    }
    unsigned char b[16];
    if (::inet_pton(AF_INET6, host.c_str(), b) != 1) throw ErrPairingInput;
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // all_of is true for empty text, so an address without a port passes.
  if (host.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw ErrPairingInput;
  }
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '\\') throw ErrPairingInput;
  }
  if (scheme == "https") return "https://" + authority;
  if (scheme == "http") {
    // Plain HTTP would send the pairing code and later the device token unencrypted, so it is
    // accepted only when it does not leave this PC.
    if (!IsLoopbackHost(host)) throw ErrInstanceNotHTTPS;
    return "http://" + authority;
  }
  throw ErrPairingInput;
}

Target ParseInput(const PairInput& in) {
  // A QR text wins: when it is not blank, the typed URL, code and fingerprint are not looked at.
  const auto qr = Trim(in.QR);
  if (!qr.empty()) {
    device::QRPayload p;
    try {
      p = device::DecodeQR(qr);
    } catch (const std::exception&) {
      // Decoding failures of whatever kind become the one input error, the same as for badly typed
      // fields.
      throw ErrPairingInput;
    }
    auto url = NormalizeInstanceURL(p.URL);
    auto code = device::NormalizePairingCode(p.Code);
    if (!code) throw ErrPairingInput;
    // The fingerprint is brought to upper case here and for typed input, so the same certificate
    // is stored and used in one spelling.
    return {url, *code, Upper(p.Fingerprint), p.EstablishmentName};
  }
  const auto url = Trim(in.URL), typed = Trim(in.Code);
  // URL and code are required; the fingerprint may stay empty, which later selects the transport
  // without a pin.
  if (url.empty() || typed.empty()) throw ErrPairingInput;
  auto normalized = NormalizeInstanceURL(url);
  auto code = device::NormalizePairingCode(typed);
  if (!code) throw ErrPairingInput;
  return {normalized, *code, Upper(Trim(in.Fingerprint)), ""};
}

namespace {

std::optional<std::array<long, 3>> ParseSemver(std::string_view v) {
  std::string t = Trim(v);
  if (!t.empty() && t.front() == 'v') t.erase(0, 1);
  t = t.substr(0, t.find_first_of("-+"));
  if (t.empty()) return std::nullopt;
  std::array<long, 3> out{0, 0, 0};
  std::size_t part = 0, start = 0;
  while (true) {
    const auto dot = t.find('.', start);
    const std::string piece = t.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // The test on part comes first and keeps the write below inside the array. Nine digits at most
    // keep stol from overflowing even a 32-bit long: 999999999 is below 2147483647.
    if (part >= 3 || piece.empty() || piece.size() > 9 ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    out[part++] = std::stol(piece);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

bool VersionAtLeast(std::string_view have, std::string_view min) {
  auto h = ParseSemver(have), m = ParseSemver(min);
  // An unreadable version on either side passes, so an instance that states no minimum, or a build
  // without a proper version number, is not locked out.
  if (!h || !m) return true;
  // Compares number by number from the left: 1.10.0 is at least 1.9.5, although it sorts lower as
  // text.
  return *h >= *m;
}

TokenStore::TokenStore(std::string dataDir) : path_((fs::path(dataDir) / "remote-token").string()) {}

// A missing file, text that is not base64 and an empty token all end in ErrNoDeviceToken, so a
// returned token is never empty.
std::string TokenStore::Get() const {
  int err = 0;
  auto text = ReadFile(path_, &err);
  if (!text) throw ErrNoDeviceToken;
  try {
    auto token = crypto::DecodeBase64(Trim(*text));
    if (!token.empty()) return token;
  } catch (const std::exception&) {
    // not base64: no token, as below
  }
  throw ErrNoDeviceToken;
}

void TokenStore::Set(const std::string& token) const {
  desktop::MakePrivateDir(fs::path(path_).parent_path().string());
  // Base64 keeps the file one line of text whatever bytes the token has; Get trims the newline
  // again.
  WritePrivateFile(path_, crypto::EncodeBase64(token) + "\n");
}

void TokenStore::Delete() const {
  // A file that is already gone counts as deleted, so the call can be repeated.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    throw errors::Error(std::string("remote: delete device token: ") + std::strerror(errno));
  }
}

namespace {

struct JSONAnswer {
  int Status = 0;
  std::string Type;  // the problem type of an error answer
};

// One request with an optional JSON body and an optional bearer token. Only transport failures and
// a 2xx body that is not JSON throw; any other status is returned for the caller to judge. An
// empty 2xx body leaves out untouched, so callers start with a null value and check what they
// read.
JSONAnswer DoJSON(const Context& ctx, fiscalagent::HTTPTransport& http, const std::string& method,
                  const std::string& url, const std::string& token, const nlohmann::json* body, nlohmann::json* out) {
  fiscalagent::HTTPRequest r;
  r.Method = method;
  r.URL = url;
  r.Headers.emplace_back("Accept", "application/json");
  if (body) {
    r.Body = body->dump();
    r.Headers.emplace_back("Content-Type", "application/json");
  }
  if (!token.empty()) r.Headers.emplace_back("Authorization", "Bearer " + token);
  r.Timeout = 20s;
  // At most 1 MiB of answer is asked for; together with the timeout this bounds what a wrong or
  // hanging server can cost.
  r.MaxBody = 1u << 20;
  auto a = http.Do(ctx, r);
  if (a.Status >= 200 && a.Status <= 299) {
    if (out && !a.Body.empty()) {
      try {
        *out = nlohmann::json::parse(a.Body);
      } catch (const std::exception& e) {
        throw errors::Error(std::string("remote: unexpected answer: ") + e.what());
      }
    }
    return {a.Status, ""};
  }
  JSONAnswer res{a.Status, ""};
  try {
    auto j = nlohmann::json::parse(a.Body);
    if (j.is_object() && j.contains("type") && j["type"].is_string()) res.Type = j["type"];
  } catch (const std::exception&) {
    // a body that is not JSON has no problem type
  }
  return res;
}

// Reads a string by JSON pointer, such as "/device/id". A missing step, a null document and a
// value that is no string all give "", so callers have one case to check.
std::string Str(const nlohmann::json& j, const char* pointer) {
  try {
    const auto& v = j.at(nlohmann::json::json_pointer(pointer));
    return v.is_string() ? v.get<std::string>() : "";
  } catch (const std::exception&) {
    return "";
  }
}

// At most n code points of a UTF-8 text.
std::string CutCodePoints(const std::string& s, std::size_t n) {
  std::size_t count = 0, i = 0;
  for (; i < s.size(); ++i) {
    // UTF-8 continuation bytes look like 10xxxxxx and are not counted. The loop breaks only at the
    // first byte of a character, so none is cut in half: "caffè x" with n = 5 stops at byte 6, as
    // "è" takes two.
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return s.substr(0, i);
}

}  // namespace

// Talks to the instance but stores nothing; PairAndSave does that. The input is checked first, so
// bad input costs no request.
Pairer::Paired Pairer::Pair(const Context& ctx, const PairInput& in) const {
  const auto target = ParseInput(in);
  std::string name = Trim(in.DeviceName);
  if (name.empty()) name = "PC cassa";
  name = CutCodePoints(name, 80);
  std::shared_ptr<fiscalagent::HTTPTransport> http;
  if (HTTP) {
    http = HTTP(target.Fingerprint);
  } else {
    http = target.Fingerprint.empty() ? fiscalagent::NewCurlTransport() : fiscalagent::NewPinnedTransport(target.Fingerprint);
  }

  nlohmann::json meta;
  // The meta request comes before the code is sent: a server that is no Velmora instance, or that
  // wants a newer client, never sees the pairing code, and the code is not used up.
  auto m = errors::Prefixed("remote: instance not reachable", [&] {
    return DoJSON(ctx, *http, "GET", target.URL + "/api/admin/v1/meta", "", nullptr, &meta);
  });
  if (m.Status != 200 || !meta.is_object() || Str(meta, "/product") != "velmora") throw ErrNotAnInstance;
  if (!VersionAtLeast(Version, Str(meta, "/min_client_versions/desktop"))) throw ErrClientTooOld;

  nlohmann::json req{{"code", target.Code}, {"name", name}, {"kind", "desktop"}, {"platform", Platform}};
  if (!Version.empty()) req["app_version"] = Version;
  nlohmann::json reply;
  auto a = errors::Prefixed("remote: pairing request", [&] {
    return DoJSON(ctx, *http, "POST", target.URL + "/api/device/v1/pair", "", &req, &reply);
  });
  // The two refusals a user can act on get errors of their own; whatever else is not 201 is
  // reported with its status and problem type.
  if (a.Status == 429) throw ErrTooManyPairingAttempts;
  if (a.Status == 400 && a.Type == "pairing_code_invalid") throw ErrPairingCodeRejected;
  if (a.Status != 201) {
    throw errors::Error("remote: pairing refused (" + std::to_string(a.Status) + " " + a.Type + ")");
  }
  const auto token = Str(reply, "/token");
  if (token.size() < 7 || !token.starts_with("vm_dev_")) throw errors::Error("remote: the instance returned no device token");
  Paired p;
  p.Token = token;
  p.Config.Mode = "remote";
  p.Config.InstanceURL = target.URL;
  p.Config.Fingerprint = target.Fingerprint;
  // Fields missing in the reply read as empty text; only the token is required.
  p.Config.DeviceID = Str(reply, "/device/id");
  p.Config.DeviceName = Str(reply, "/device/name");
  p.Config.EstablishmentID = Str(reply, "/establishment_id");
  p.Config.EstablishmentName = target.EstablishmentName;
  p.Config.PairedAt = (Clock ? Clock : clock::System())->Now();
  try {
    // value gives false when the key is missing; at throws when there are no capabilities at all.
    p.Config.FiscalBridge = meta.at("capabilities").value("fiscal_bridge", false);
  } catch (const std::exception&) {
    // no capabilities in the answer: no fiscal bridge
  }
  // The driver is a choice of this PC, not of the instance; PairAndSave fills it from the earlier
  // config or with "noop".
  p.Config.FiscalDriver = "";
  p.Meta = std::move(meta);
  return p;
}

Config PairAndSave(const Context& ctx, const Pairer& pairer, const std::string& dataDir, const PairInput& in) {
  auto p = pairer.Pair(ctx, in);
  // The token is written first: if that fails, the earlier config is still in place and no new
  // pairing is recorded without its token.
  errors::Prefixed("remote: store device token", [&] { TokenStore(dataDir).Set(p.Token); });
  auto c = p.Config;
  try {
    // Pairing again keeps what was set on this PC: kiosk, autostart and the fiscal driver with its
    // settings.
    const auto old = LoadConfig(dataDir);
    c.Kiosk = old.Kiosk;
    c.Autostart = old.Autostart;
    c.FiscalDriver = old.FiscalDriver;
    c.FiscalDriverConfig = old.FiscalDriverConfig;
    // A bridge switched off during an earlier pairing stays off even when the instance offers it.
    // Without an earlier pairing the instance's capability decides.
    if (old.Paired() && !old.FiscalBridge) c.FiscalBridge = false;
  } catch (const std::exception&) {
    // no readable earlier config: the defaults stand
  }
  if (c.FiscalDriver.empty()) c.FiscalDriver = "noop";
  SaveConfig(dataDir, c);
  return c;
}

// Makes control bytes visible before a text reaches a notification: the byte 0x1b becomes the four
// characters "\x1b". Bytes from 0x80 up pass unchanged, so UTF-8 letters stay readable.
std::string Printable(std::string_view text) {
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ---- The panel in a browser -----------------------------------------------------------------

std::vector<std::string> KioskCandidates(std::string_view goos, const desktop::EnvLookup& env) {
  // The order is the order of preference, as kioskBrowser takes the first that exists. Windows and
  // macOS give absolute paths, other systems bare names to be looked up in PATH.
  std::vector<std::string> out;
  if (goos == "windows") {
    for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "LocalAppData"}) {
      const auto dir = env ? env(var) : std::nullopt;
      // An unset or empty variable is skipped; joined as it is, it would give a path relative to
      // the working folder.
      if (!dir || dir->empty()) continue;
      out.push_back((fs::path(*dir) / "Microsoft" / "Edge" / "Application" / "msedge.exe").string());
      out.push_back((fs::path(*dir) / "Google" / "Chrome" / "Application" / "chrome.exe").string());
    }
  } else if (goos == "darwin") {
    out = {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
           "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
           "/Applications/Chromium.app/Contents/MacOS/Chromium"};
  } else {
    out = {"google-chrome", "chromium", "chromium-browser", "microsoft-edge"};
  }
  return out;
}

std::vector<std::string> KioskArgs(const std::string& url, const std::string& profileDir, bool kiosk) {
  std::vector<std::string> out;
  if (kiosk) out.emplace_back("--kiosk");
  out.push_back("--app=" + url);
  out.emplace_back("--no-first-run");
  out.emplace_back("--disable-features=Translate");
  // With a profile folder of its own the browser runs as a separate process; otherwise Chromium
  // browsers may hand the address to a running window and exit, leaving no process to wait for or
  // end.
  if (!profileDir.empty()) out.push_back("--user-data-dir=" + profileDir);
  return out;
}

namespace {

desktop::EnvLookup ProcessEnv() {
  return [](std::string_view k) -> std::optional<std::string> {
    // The name is copied into a string because getenv needs a terminated text, which a string_view
    // does not promise. A variable that is set but empty gives "", not nothing.
    if (const char* v = std::getenv(std::string(k).c_str())) return std::string(v);
    return std::nullopt;
  };
}

bool Executable(const fs::path& p) {
  struct stat st {};
  // The regular-file test is needed because folders commonly have the execute bit too.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::string> SearchPath(const std::string& name, const desktop::EnvLookup& env) {
  const auto path = env("PATH").value_or("");
  std::size_t start = 0;
  // "<=" lets a PATH that is empty or ends in a colon give one last empty entry, which is skipped,
  // before the loop breaks.
  while (start <= path.size()) {
    const auto colon = path.find(':', start);
    const auto dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty or relative entry would run a program of the working folder.
    if (!dir.empty() && dir.front() == '/' && Executable(fs::path(dir) / name)) return (fs::path(dir) / name).string();
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

}  // namespace

BrowserWindow::~BrowserWindow() {
  // Blocks until each browser has exited or its waiter has ended it, so the context given to open
  // must be over by now, or this waits for the user to close the window.
  for (auto& t : waiters_) t.join();
}

std::string BrowserWindow::kioskBrowser() const {
  const auto env = Env ? Env : ProcessEnv();
  for (const auto& c : KioskCandidates(GOOS.empty() ? "windows" : GOOS, env)) {
    if (fs::path(c).is_absolute()) {
      std::error_code ec;
      // The error_code form makes a path that cannot be examined count as absent instead of
      // throwing.
      if (fs::exists(c, ec)) return c;
      continue;
    }
    auto found = LookPath ? LookPath(c) : SearchPath(c, env);
    if (found) return *found;
  }
  // Empty text means that no browser was found; open then uses Fallback, and Run uses it to choose
  // the proxy's address.
  return "";
}

void BrowserWindow::open(const Context& ctx, const WindowOptions& o) {
  if (const auto browser = kioskBrowser(); !browser.empty()) {
    std::vector<std::string> args = KioskArgs(o.URL, ProfileDir, o.Kiosk);
    // argv only points into browser and args, so both must stay unchanged until posix_spawn has
    // returned.
    std::vector<char*> argv{const_cast<char*>(browser.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (!ProfileDir.empty()) {
      try {
        desktop::MakePrivateDir(ProfileDir);
      } catch (const std::exception&) {
        // the browser makes its own profile then
      }
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Sockets of the proxy and the client are not close-on-exec: the browser must hold none.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, browser.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // When the spawn fails, control falls through to Fallback below, so the panel still gets
    // opened.
    if (rc == 0) {
      std::lock_guard lock(mu_);
      // The waiter takes pid and ctx by value, as it outlives this call. It also collects the
      // child's exit status; without that a closed browser would stay a zombie until the program
      // ends.
      waiters_.emplace_back([pid, ctx] {
        int status = 0;
        while (true) {
          // WNOHANG keeps the thread from blocking in the kernel, so it looks at the context about
          // every 100 ms. An error other than EINTR means that there is no child left to wait for.
          const pid_t got = ::waitpid(pid, &status, WNOHANG);
          if (got == pid || (got < 0 && errno != EINTR)) return;
          if (!ctx.SleepFor(100ms)) break;
        }
        // The run is over: the browser goes with it, by force when it does not within 5 s.
        ::kill(pid, SIGTERM);
        // Plain sleep_for here, as the context is already over and can no longer time the waiting.
        for (int i = 0; i < 50; ++i) {
          const pid_t got = ::waitpid(pid, &status, WNOHANG);
          if (got == pid || (got < 0 && errno != EINTR)) return;
          std::this_thread::sleep_for(100ms);
        }
        ::kill(pid, SIGKILL);
        // After SIGKILL the wait may block; it is repeated only when a signal interrupts it.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      });
      return;
    }
  }
  if (Fallback) Fallback(o.URL);
}

// ---- Remote mode ----------------------------------------------------------------------------

std::string OwnLoopbackHost(const std::string& dataDir) {
  // The address is derived from the data folder, so it is the same at each start and the browser
  // finds its cookies again. The path is normalized first: "/a/./b" and "/a/b" give one address.
  const auto sum = crypto::Sha256(fs::path(dataDir).lexically_normal().string());
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(sum[i]); };
  return "127." + std::to_string(1 + b(0) % 254) + "." + std::to_string(b(1)) + "." + std::to_string(1 + b(2) % 254);
}

// Fills in the defaults once, so the other methods can use Clock, Drivers and Env without testing
// them. HTTPClient, Autostart and LookPath may stay empty and are tested where they are used.
Mode::Mode(Options o) : o_(std::move(o)) {
  if (o_.GOOS.empty()) o_.GOOS = "windows";
  if (!o_.Clock) o_.Clock = clock::System();
  if (!o_.Drivers) o_.Drivers = std::make_shared<fiscalagent::LocalDrivers>();
  if (!o_.Env) o_.Env = ProcessEnv();
}

// Never throws: a missing or damaged config counts as not remote.
bool Mode::Configured(const std::string& dataDir) {
  try {
    return LoadConfig(dataDir).Mode == "remote";
  } catch (const std::exception&) {
    return false;
  }
}

std::shared_ptr<fiscalagent::HTTPTransport> Mode::client(const std::string& fingerprint) const {
  if (o_.HTTPClient) return o_.HTTPClient(fingerprint);
  return fingerprint.empty() ? fiscalagent::NewCurlTransport() : fiscalagent::NewPinnedTransport(fingerprint);
}

Pairer Mode::pairer() const {
  Pairer p;
  p.Version = o_.Version;
  p.Platform = o_.GOOS == "windows" ? "windows" : o_.GOOS == "linux" ? "linux" : o_.GOOS == "darwin" ? "macos" : "other";
  p.Clock = o_.Clock;
  // The function holds this Mode's address, so the Pairer must not outlive it.
  p.HTTP = [this](const std::string& fp) { return client(fp); };
  return p;
}

Config Mode::PairAndSave(const Context& ctx, const std::string& dataDir, const PairInput& in) const {
  // The namespace must be written out: inside the class the plain name finds this member and not
  // the free function.
  return remote::PairAndSave(ctx, pairer(), dataDir, in);
}

fiscalagent::AgentState Mode::BridgeState() const {
  std::lock_guard lock(mu_);
  // Until newAgent has stored an agent, the answer is a default state.
  return agent_ ? agent_->State() : fiscalagent::AgentState{};
}

// Brings the system's autostart entry in line with the config. Failures never stop the run: a
// missing program path or handler returns quietly, and a failed change is only logged.
void Mode::applyAutostart(Logger& log, const Config& c) {
  auto a = o_.Autostart;
  if (!a) {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    try {
      a = desktop::NewAutostart(o_.GOOS, HomeDir(o_.Env), exe.string(), desktop::AutostartArgs(o_.DataDirFlag), o_.Env);
    } catch (const std::exception&) {
      return;
    }
  }
  try {
    // Nothing is written when the entry already matches.
    if (a->Enabled() == c.Autostart) return;
  } catch (const std::exception&) {
    // cannot tell: set it below anyway
  }
  try {
    a->SetEnabled(c.Autostart);
  } catch (const std::exception&) {
    log.Warn("remote mode: autostart not applied", {{"error", std::current_exception()}});
  }
}

std::shared_ptr<fiscalagent::Agent> Mode::newAgent(const std::string& token, std::shared_ptr<fiscalagent::HTTPTransport> http,
                                                    const std::string& dataDir, std::shared_ptr<Logger> log, const Config& c) {
  const std::string config = c.FiscalDriverConfig.is_null() ? "" : c.FiscalDriverConfig.dump();
  // May throw for a bad driver or its settings, as may opening the results below; Run then reports
  // it and goes on without a bridge.
  auto driver = o_.Drivers->New(c.FiscalDriver, config, o_.Clock);
  const auto dir = fs::path(dataDir) / "bridge";
  desktop::MakePrivateDir(dir.string());
  std::shared_ptr<fiscalagent::ResultStore> results = fiscalagent::FileResults::Open(dir / "results.json");
  fiscalagent::AgentDeps d;
  d.BaseURL = c.InstanceURL;
  d.Token = token;
  d.HTTPClient = std::move(http);
  d.Driver = std::move(driver);
  d.Results = std::move(results);
  d.Clock = o_.Clock;
  d.Log = std::move(log);
  d.UserAgent = "velmora-desktop/" + o_.Version;
  auto agent = std::make_shared<fiscalagent::Agent>(std::move(d));
  // Taken only to publish the finished agent, as BridgeState may read agent_ from another thread.
  std::lock_guard lock(mu_);
  agent_ = agent;
  return agent;
}

// Removes the pairing on the instance and on this PC. The local part is done even when the
// instance does not answer, and the failed request is reported only afterwards. The config is
// taken by value because it is changed here before it is saved.
void Mode::Unpair(const Context& ctx, const std::string& dataDir, const std::string& token,
                  fiscalagent::HTTPTransport& http, Config c) const {
  JSONAnswer a;
  std::exception_ptr unreachable;
  try {
    a = DoJSON(ctx, http, "DELETE", c.InstanceURL + "/api/device/v1/self", token, nullptr, nullptr);
  } catch (const std::exception&) {
    unreachable = std::current_exception();
  }
  TokenStore(dataDir).Delete();
  c.DeviceID.clear();
  c.Mode = "local";
  SaveConfig(dataDir, c);
  if (unreachable) throw errors::Wrap(unreachable, desktop::T("err.unreachable", {errors::Text(unreachable)}));
  // 204 means removed, and 401 that the instance no longer accepts the token; either way nothing
  // is left to remove there.
  if (a.Status != 204 && a.Status != 401) throw errors::Error(desktop::T("err.unexpected_code", {std::to_string(a.Status)}));
}

// The click handlers keep a reference to ui and, for unpairing, this Mode, so both must outlive
// the menu. Token, config and transport are held by value.
std::vector<desktop::MenuItem> Mode::menu(const Context& ctx, desktop::UI& ui, const std::string& dataDir,
                                          const std::string& token, const Config& c,
                                          std::shared_ptr<fiscalagent::HTTPTransport> http, std::function<void()> show) {
  std::vector<desktop::MenuItem> m;
  m.push_back({.ID = "open", .Label = desktop::T("menu.open"), .OnClick = std::move(show)});
  m.push_back({.ID = "bridge",
               .Label = c.FiscalBridge ? desktop::T("menu.bridge_on", {c.FiscalDriver}) : desktop::T("menu.bridge_off"),
               .Disabled = true});
  m.push_back({.ID = "data_dir", .Label = desktop::T("menu.data_dir"), .OnClick = [&ui, dataDir] { ui.OpenFolder(dataDir); }});
  m.push_back({.ID = "local", .Label = desktop::T("menu.switch_local"), .OnClick = [&ui, dataDir] {
                 try {
                   // Reads the file again instead of using the config the menu was built with, so
                   // only the mode changes. The current run goes on; the new mode counts from the
                   // next start.
                   auto cur = LoadConfig(dataDir);
                   cur.Mode = "local";
                   SaveConfig(dataDir, cur);
                   ui.Notify("Velmora", desktop::T("notify.switch_local"));
                 } catch (const std::exception&) {
                   // the menu click has no one to tell; the mode stays remote
                 }
               }});
  m.push_back({.ID = "unpair", .Label = desktop::T("menu.unpair"), .OnClick = [this, ctx, &ui, dataDir, token, c, http] {
                 // On a thread of its own, as the request may take up to its 20 s timeout and
                 // would hold up the click handler that long.
                 std::thread([this, ctx, &ui, dataDir, token, c, http] {
                   try {
                     Unpair(ctx, dataDir, token, *http, c);
                   } catch (const std::exception& e) {
                     ui.Notify("Velmora", desktop::T("notify.unpair_fail", {e.what()}));
                     // After a failure the program stays open, so the message can be read.
                     return;
                   }
                   ui.Notify("Velmora", desktop::T("notify.unpaired"));
                   ui.Quit();
                 }).detach();
               }});
  m.push_back({.ID = "quit", .Label = desktop::T("menu.quit"), .OnClick = [&ui] { ui.Quit(); }});
  return m;
}

// Blocks until the UI loop ends. Throws when there is no config, no pairing or no proxy, and
// passes on an exception of the loop after the threads are joined.
void Mode::Run(const Context& ctx, desktop::UI& ui, const std::string& dataDir, std::shared_ptr<Logger> log) {
  if (!log) log = NewTextLogger(LogLevel::Info, stderr);
  TokenStore tokens(dataDir);
  Config c = LoadConfig(dataDir);
  std::string token;
  try {
    token = tokens.Get();
  } catch (const std::exception&) {
    // no readable token: the device counts as unpaired
  }
  if (!c.Paired() || token.empty()) {
    // No pairing form in this build: pairing is the command line's.
    ui.Notify("Velmora", desktop::T("notify.pair_needed"));
    throw errors::Wrap(std::make_exception_ptr(ErrNotPaired),
                       std::string(ErrNotPaired.what()) + ": " + desktop::T("err.not_paired"));
  }
  applyAutostart(*log, c);
  auto http = client(c.Fingerprint);

  auto [run, end] = WithCancel(ctx);
  std::mutex mu;
  std::condition_variable cv;
  // Set by the agent's thread and read by the watcher, both under mu.
  bool refused = false;
  std::vector<std::thread> group;
  auto join = [&] {
    // end() comes before the lock: it can run the watcher's stop callback on this thread, and that
    // callback locks mu itself.
    end();
    {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
    // The threads refer to locals of Run, so it must not return or throw before they are joined;
    // destroying a joinable std::thread would also terminate the program.
    for (auto& t : group) t.join();
    group.clear();
  };

  if (c.FiscalBridge) {
    std::shared_ptr<fiscalagent::Agent> agent;
    try {
      agent = newAgent(token, http, dataDir, log, c);
    } catch (const std::exception& e) {
      ui.Notify("Velmora", desktop::T("notify.bridge_fail", {Printable(e.what())}));
      log->Error("fiscal bridge not started", {{"error", std::current_exception()}});
    }
    if (agent) {
      group.emplace_back([agent, run = run, log, &mu, &cv, &refused] {
        try {
          agent->Run(run);
        } catch (const std::exception& e) {
          // Only a refused token wakes the watcher. With any other failure the bridge stops and is
          // logged, while the panel stays in use.
          if (errors::Is(e, fiscalagent::ErrDeviceTokenRefused)) {
            std::lock_guard lock(mu);
            refused = true;
            cv.notify_all();
          } else {
            log->Error("fiscal bridge stopped", {{"error", std::current_exception()}});
          }
        }
      });
    }
  }

  // The revocation watcher: the pairing goes, and so does the run.
  Config unpaired = c;
  unpaired.DeviceID.clear();
  group.emplace_back([&, run = run, end = end, unpaired] {
    // The run can also end through the caller's context, without join. The callback then wakes the
    // wait below; it takes mu so that the notification cannot fall between the test of the
    // condition and the start of the wait.
    std::stop_callback wake(run.StopToken(), [&] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    {
      // This block releases mu before end() is called below, since that call can run the callback
      // above on this very thread.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return refused || run.Done(); });
      // An ordinary end of the run leaves the pairing as it is.
      if (!refused) return;
    }
    log->Warn("remote mode: device token refused, pairing removed");
    try {
      tokens.Delete();
    } catch (const std::exception&) {
      // the token is refused anyway; the config below unpairs
    }
    try {
      SaveConfig(dataDir, unpaired);
    } catch (const std::exception&) {
      // the token is gone, so the next start pairs again
    }
    ui.Notify("Velmora", desktop::T("notify.revoked"));
    end();
    ui.Quit();
  });

  BrowserWindow browser;
  browser.Fallback = [&ui](const std::string& url) { ui.OpenURL(url); };
  // The browser's profile lies in the data folder, apart from the user's own browser profile.
  browser.ProfileDir = (fs::path(dataDir) / "kiosk-profile").string();
  browser.GOOS = o_.GOOS;
  browser.LookPath = o_.LookPath;
  browser.Env = o_.Env;

  // The panel in a browser of its own profile when there is one; else in the user's browser.
  const bool own_browser = !o_.NoBrowser && !browser.kioskBrowser().empty();
  std::unique_ptr<Proxy> proxy;
  // Without a pin the browser opens the instance directly; with one the address is replaced by the
  // proxy's below.
  std::string panel = c.InstanceURL + "/admin/";
  if (!c.Fingerprint.empty()) {
    ProxyOptions po;
    // The user's own browser keeps cookies per host, not per port: the panel gets a host no
    // other service of this PC answers on.
    if (!own_browser) po.BindHost = OwnLoopbackHost(dataDir);
    try {
      proxy = Proxy::Start(run, c.InstanceURL, http, log, po);
    } catch (const std::exception&) {
      auto e = std::current_exception();
      // Agent and watcher already run, so they are stopped and joined before the exception leaves.
      join();
      throw errors::Prefix("remote: panel proxy", e);
    }
    panel = proxy->URL() + "/admin/";
  }

  WindowOptions wo;
  wo.URL = panel;
  wo.Title = c.EstablishmentName.empty() ? "Velmora" : desktop::T("menu.window_title", {c.EstablishmentName});
  wo.Kiosk = c.Kiosk;
  wo.OpenExternal = o_.OpenExternal ? o_.OpenExternal : OpenFunc([&ui](const std::string& url) { ui.OpenURL(url); });
  // Used for the first opening and for the menu's "open" entry. Errors are only logged, so a
  // browser that does not start leaves the tray and the bridge running.
  auto show = [&, run = run] {
    try {
      if (own_browser) {
        browser.open(run, wo);
      } else {
        ui.OpenURL(wo.URL);
      }
    } catch (const std::exception&) {
      log->Warn("remote mode: browser not opened", {{"error", std::current_exception()}});
    }
  };
  show();
  std::exception_ptr result;
  try {
    ui.Run(run, menu(run, ui, dataDir, token, c, http, show));
  } catch (...) {
    // The exception is held back so that the threads are joined and the proxy is closed on this
    // way out too; it is thrown again as the last step.
    result = std::current_exception();
  }
  join();
  if (proxy) proxy->Close();
  if (result) std::rethrow_exception(result);
}

}  // namespace velmora::desktopapp::remote
