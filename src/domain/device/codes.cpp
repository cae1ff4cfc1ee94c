/*
 * Creates and reads the text forms used to pair a device, and draws the QR text as SVG. A code is
 * normalised before it is hashed, so the issued form with its hyphen and a hand-typed form give
 * the same hash. Decoding a QR payload mirrors encoding it, but accepts member names in any case
 * and ignores unknown members. Bad tokens and codes come back as an empty optional, bad QR text as
 * ErrInvalidPairingQR.
 */
#include "domain/device/codes.h"

#include <qrencode.h>

#include <memory>

#include "core/text.h"
#include "core/uuid.h"
#include "crypto/base64.h"
#include "crypto/hash.h"
#include "domain/auth/tokens.h"
#include "errors/prefixed.h"

namespace velmora::device {
namespace {

// 32 symbols, so five bits select one. I, L, O and U are left out.
constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::string_view kQRPrefix = "velmora://pair?d=";

// Escapes the characters that must not appear raw when JSON is embedded in HTML.
std::string HTMLSafe(std::string json) {
  // Works on finished JSON, where these characters can occur only inside strings, so the escapes
  // decode back to the same text.
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. One escape replaces all three bytes,
      // hence the two extra steps.
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Invalid UTF-8 is replaced, since dump would otherwise throw on it.
std::string JSONString(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A case-insensitive member lookup; null reads as absent.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name) {
  // The name must be passed in lower case, as only the key is lowered. The first match decides,
  // and keys are sorted: "URL" is met before "url".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (ToLowerASCII(it.key()) == name) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

// An absent or null member gives an empty string; any other type than a string refuses the
// payload.
std::string StringMember(const nlohmann::json& obj, std::string_view name) {
  const auto* m = Member(obj, name);
  if (m == nullptr) return {};
  if (!m->is_string()) throw ErrInvalidPairingQR;
  return m->get<std::string>();
}

bool ValidInstanceURL(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme = ToLowerASCII(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  auto rest = url.substr(colon + 3);
  auto host_end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, host_end);
  // User info ends at the last "@" of the authority and is not part of the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // Brackets are handled before the port because an IPv6 address has colons of its own: "[::1]:80"
  // gives "::1".
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (auto port = host.rfind(':'); port != std::string_view::npos) {
    host = host.substr(0, port);
  }
  return !host.empty();
}

}  // namespace

// In base32, 5 bytes make 8 symbols and 32 bytes make 52, so with the 7-character prefix and the
// underscore a token has 68.
NewDeviceToken NewToken() {
  std::string prefix = auth::RandomBase32Lower(5, "device: token prefix");
  std::string secret = auth::RandomBase32Lower(32, "device: token secret");
  return {std::string(TokenPrefix) + prefix + "_" + secret, prefix};
}

std::optional<std::string> ParseToken(std::string_view token) {
  return auth::ParsePrefixedToken(token, TokenPrefix);
}

std::string NewPairingCode() {
  unsigned char b[8];
  errors::Prefixed("device: pairing code", [&] { RandomBytes(b, sizeof b); });
  std::string code;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) code += '-';
    // 256 is a multiple of 32, so masking a uniform byte favours no symbol.
    code += kCodeAlphabet[b[i] & 0x1F];
  }
  return code;
}

std::optional<std::string> NormalizePairingCode(std::string_view typed) {
  std::string out;
  for (size_t i = 0; i < typed.size(); ++i) {
    auto c = static_cast<unsigned char>(typed[i]);
    char up;
    if (c < 0x80) {
      up = static_cast<char>(std::toupper(c));
    } else if (c == 0xC4 && i + 1 < typed.size() && static_cast<unsigned char>(typed[i + 1]) == 0xB1) {
      up = 'I';  // dotless i upper-cases to I
      ++i;
    } else if (c == 0xC5 && i + 1 < typed.size() && static_cast<unsigned char>(typed[i + 1]) == 0xBF) {
      up = 'S';  // long s upper-cases to S
      ++i;
    } else {
      return std::nullopt;
    }
    // A tab is not skipped here; it fails the alphabet check below.
    if (up == ' ' || up == '-') continue;
    // Must precede the alphabet check, which knows none of these letters: "ilo0-abcd" becomes
    // "1100ABCD".
    if (up == 'I' || up == 'L') up = '1';
    if (up == 'O') up = '0';
    if (kCodeAlphabet.find(up) == std::string_view::npos) return std::nullopt;
    out += up;
  }
  if (out.size() != 8) return std::nullopt;
  return out;
}

std::optional<std::string> HashPairingCode(std::string_view typed) {
  auto code = NormalizePairingCode(typed);
  if (!code) return std::nullopt;
  return crypto::Sha256Hex("pairing:" + *code);
}

std::string EncodeQR(const QRPayload& p) {
  // Joined by hand to fix the member order, as an nlohmann object would sort its keys. A V of 0 is
  // written as 1.
  std::string json = "{\"v\":" + std::to_string(p.V == 0 ? 1 : p.V) + ",\"url\":" + JSONString(p.URL) +
                     ",\"code\":" + JSONString(p.Code);
  if (!p.Fingerprint.empty()) json += ",\"fingerprint\":" + JSONString(p.Fingerprint);
  if (!p.EstablishmentName.empty()) json += ",\"establishment_name\":" + JSONString(p.EstablishmentName);
  json += "}";
  return std::string(kQRPrefix) +
         crypto::EncodeBase64(HTMLSafe(std::move(json)), crypto::Alphabet::URL, crypto::Padding::Without);
}

QRPayload DecodeQR(std::string_view text) {
  if (text.size() <= 16 || !text.starts_with(kQRPrefix)) throw ErrInvalidPairingQR;
  QRPayload p;
  try {
    auto bytes = crypto::DecodeBase64(text.substr(kQRPrefix.size()), crypto::Alphabet::URL, crypto::Padding::Without);
    auto obj = nlohmann::json::parse(bytes);
    if (!obj.is_object()) throw ErrInvalidPairingQR;
    const auto* v = Member(obj, "v");
    if (v == nullptr || !v->is_number_integer() || v->get<std::int64_t>() != 1) throw ErrInvalidPairingQR;
    p.V = 1;
    p.URL = StringMember(obj, "url");
    p.Code = StringMember(obj, "code");
    p.Fingerprint = StringMember(obj, "fingerprint");
    p.EstablishmentName = StringMember(obj, "establishment_name");
  } catch (const std::exception&) {
    // Base64, JSON and member errors all turn into the one sentinel that callers test for.
    throw ErrInvalidPairingQR;
  }
  if (p.Code.empty() || !ValidInstanceURL(p.URL)) throw ErrInvalidPairingQR;
  return p;
}

std::string RenderQRSVG(std::string_view text) {
  if (text.empty() || text.size() > 1024) {
    throw errors::Error(fmt::format("device: qr text length {} out of range", text.size()));
  }
  // The C function needs a terminating null, which a string_view does not promise.
  std::string data(text);
  // Version 0 lets the library pick the smallest symbol that fits.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
      QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!qr) throw errors::Error(std::string("device: qr: ") + std::strerror(errno));
  const int w = qr->width;
  const int n = w + 8;
  std::string path;
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w;) {
      // Bit 0 of a module is its colour, 1 for dark; the other bits tell its role.
      if ((qr->data[y * w + x] & 1) == 0) {
        ++x;
        continue;
      }
      int start = x;
      while (x < w && (qr->data[y * w + x] & 1) != 0) ++x;
      // One closed rectangle per dark run, shifted by the quiet zone: x 0 to 7 in row 0 gives "M4
      // 4h7v1h-7z".
      path += fmt::format("M{} {}h{}v1h-{}z", start + 4, y + 4, x - start, x - start);
    }
  }
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\" "
      "role=\"img\"><rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/><path fill=\"#000\" d=\"{1}\"/></svg>",
      n, path);
}

}  // namespace velmora::device
