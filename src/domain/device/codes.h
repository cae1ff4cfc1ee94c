#pragma once
// The text forms of device pairing: device tokens, pairing codes and the pairing QR text.
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace velmora::device {

inline const errors::Sentinel ErrInvalidPairingQR("device: invalid pairing qr");

inline constexpr std::string_view TokenPrefix = "vm_dev_";

struct NewDeviceToken {
  std::string token;   // "vm_dev_" + prefix + "_" + secret, 68 characters
  std::string prefix;  // the 8 visible characters, stored in devices.token_prefix
};
NewDeviceToken NewToken();
std::optional<std::string> ParseToken(std::string_view token);

// "XXXX-XXXX" over "0123456789ABCDEFGHJKMNPQRSTVWXYZ".
std::string NewPairingCode();
// The 8 symbols of a typed code; I/L read as 1 and O as 0, blanks and "-" dropped.
std::optional<std::string> NormalizePairingCode(std::string_view typed);
// SHA-256 hex of "pairing:" + the normalised code: the only form stored.
std::optional<std::string> HashPairingCode(std::string_view typed);

struct QRPayload {
  int V = 1;
  std::string URL;
  std::string Code;
  std::string Fingerprint;        // left out when empty
  std::string EstablishmentName;  // left out when empty
  bool operator==(const QRPayload&) const = default;
};

// "velmora://pair?d=" + unpadded base64url of the compact, HTML-safe JSON payload.
std::string EncodeQR(const QRPayload& payload);
QRPayload DecodeQR(std::string_view text);
// A one-line SVG of the QR code (level M, 4-module quiet zone) for a text of 1 to 1024 bytes.
std::string RenderQRSVG(std::string_view text);

}  // namespace velmora::device
