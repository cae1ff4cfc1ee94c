#include "remote.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/text.h"
#include "crypto/base64.h"
#include "desktop/files.h"
#include "domain/device/codes.h"

namespace velmora::desktopapp::remote {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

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
      const auto k = ToLowerASCII(key);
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
  if (c.FiscalDriver.empty()) c.FiscalDriver = "noop";
  return c;
}

void SaveConfig(const std::string& dataDir, const Config& c) {
  if (c.Mode != "local" && c.Mode != "remote") throw errors::Error("remote: invalid mode \"" + c.Mode + "\"");
  nlohmann::ordered_json j;
  j["mode"] = c.Mode;
  j["instance_url"] = c.InstanceURL;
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
  try {
    desktop::WriteFile0600((fs::path(dataDir) / "remote.json").string(), j.dump(2));
  } catch (...) {
    errors::Rethrow("remote: write config");
  }
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  const std::string h(host);
  unsigned char b[16];
  if (::inet_pton(AF_INET, h.c_str(), b) == 1) return b[0] == 127;
  if (::inet_pton(AF_INET6, h.c_str(), b) != 1) return false;
  static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kOne, 16) == 0) return true;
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
  if (host.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw ErrPairingInput;
  }
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '\\') throw ErrPairingInput;
  }
  if (scheme == "https") return "https://" + authority;
  if (scheme == "http") {
    if (!IsLoopbackHost(host)) throw ErrInstanceNotHTTPS;
    return "http://" + authority;
  }
  throw ErrPairingInput;
}

Target ParseInput(const PairInput& in) {
  const auto qr = Trim(in.QR);
  if (!qr.empty()) {
    device::QRPayload p;
    try {
      p = device::DecodeQR(qr);
    } catch (const std::exception&) {
      throw ErrPairingInput;
    }
    auto url = NormalizeInstanceURL(p.URL);
    auto code = device::NormalizePairingCode(p.Code);
    if (!code) throw ErrPairingInput;
    return {url, *code, Upper(p.Fingerprint), p.EstablishmentName};
  }
  const auto url = Trim(in.URL), typed = Trim(in.Code);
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
  if (!h || !m) return true;
  return *h >= *m;
}

TokenStore::TokenStore(std::string dataDir) : path_((fs::path(dataDir) / "remote-token").string()) {}

std::string TokenStore::Get() const {
  int err = 0;
  auto text = ReadFile(path_, &err);
  if (!text) throw ErrNoDeviceToken;
  try {
    auto token = crypto::DecodeBase64(Trim(*text));
    if (!token.empty()) return token;
  } catch (const std::exception&) {
  }
  throw ErrNoDeviceToken;
}

void TokenStore::Set(const std::string& token) const {
  desktop::MakePrivateDir(fs::path(path_).parent_path().string());
  desktop::WriteFile0600(path_, crypto::EncodeBase64(token) + "\n");
}

void TokenStore::Delete() const {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    throw errors::Error(std::string("remote: delete device token: ") + std::strerror(errno));
  }
}

namespace {

struct JSONAnswer {
  int Status = 0;
  std::string Type;  // the problem type of an error answer
};

JSONAnswer DoJSON(const Context& ctx, fiscalbridge::HTTPTransport& http, const std::string& method,
                  const std::string& url, const std::string& token, const nlohmann::json* body, nlohmann::json* out) {
  fiscalbridge::HTTPRequest r;
  r.Method = method;
  r.URL = url;
  r.Headers.emplace_back("Accept", "application/json");
  if (body) {
    r.Body = body->dump();
    r.Headers.emplace_back("Content-Type", "application/json");
  }
  if (!token.empty()) r.Headers.emplace_back("Authorization", "Bearer " + token);
  r.Timeout = 20s;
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
  }
  return res;
}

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
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return s.substr(0, i);
}

}  // namespace

Pairer::Paired Pairer::Pair(const Context& ctx, const PairInput& in) const {
  const auto target = ParseInput(in);
  std::string name = Trim(in.DeviceName);
  if (name.empty()) name = "PC cassa";
  name = CutCodePoints(name, 80);
  std::shared_ptr<fiscalbridge::HTTPTransport> http;
  if (HTTP) {
    http = HTTP(target.Fingerprint);
  } else {
    http = target.Fingerprint.empty() ? fiscalbridge::NewCurlTransport() : fiscalbridge::NewPinnedTransport(target.Fingerprint);
  }

  nlohmann::json meta;
  JSONAnswer m;
  try {
    m = DoJSON(ctx, *http, "GET", target.URL + "/api/admin/v1/meta", "", nullptr, &meta);
  } catch (...) {
    errors::Rethrow("remote: instance not reachable");
  }
  if (m.Status != 200 || !meta.is_object() || Str(meta, "/product") != "velmora") throw ErrNotAnInstance;
  if (!VersionAtLeast(Version, Str(meta, "/min_client_versions/desktop"))) throw ErrClientTooOld;

  nlohmann::json req{{"code", target.Code}, {"name", name}, {"kind", "desktop"}, {"platform", Platform}};
  if (!Version.empty()) req["app_version"] = Version;
  nlohmann::json reply;
  JSONAnswer a;
  try {
    a = DoJSON(ctx, *http, "POST", target.URL + "/api/device/v1/pair", "", &req, &reply);
  } catch (...) {
    errors::Rethrow("remote: pairing request");
  }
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
  p.Config.DeviceID = Str(reply, "/device/id");
  p.Config.DeviceName = Str(reply, "/device/name");
  p.Config.EstablishmentID = Str(reply, "/establishment_id");
  p.Config.EstablishmentName = target.EstablishmentName;
  p.Config.PairedAt = Clock ? Clock->Now() : std::chrono::system_clock::now();
  try {
    p.Config.FiscalBridge = meta.at("capabilities").value("fiscal_bridge", false);
  } catch (const std::exception&) {
  }
  p.Config.FiscalDriver = "";
  p.Meta = std::move(meta);
  return p;
}

Config PairAndSave(const Context& ctx, const Pairer& pairer, const std::string& dataDir, const PairInput& in) {
  auto p = pairer.Pair(ctx, in);
  try {
    TokenStore(dataDir).Set(p.Token);
  } catch (...) {
    errors::Rethrow("remote: store device token");
  }
  auto c = p.Config;
  try {
    const auto old = LoadConfig(dataDir);
    c.Kiosk = old.Kiosk;
    c.Autostart = old.Autostart;
    c.FiscalDriver = old.FiscalDriver;
    c.FiscalDriverConfig = old.FiscalDriverConfig;
    if (old.Paired() && !old.FiscalBridge) c.FiscalBridge = false;
  } catch (const std::exception&) {
  }
  if (c.FiscalDriver.empty()) c.FiscalDriver = "noop";
  SaveConfig(dataDir, c);
  return c;
}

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

}  // namespace velmora::desktopapp::remote
