// Paired devices from the panel: pairing codes (shown once), the device list and revocation.
#include "http/admin/devices.h"

#include <chrono>
#include <limits>
#include <string>

#include "http/admin/access_handlers.h"

namespace velmora::http::admin {

namespace {

// Zero asks the service for its default, so a code of 0 seconds asked explicitly becomes a
// validity the service refuses; so does one whose nanoseconds overflow.
std::chrono::nanoseconds Validity(const std::optional<int>& ttl_seconds) {
  using std::chrono::nanoseconds;
  if (!ttl_seconds) return nanoseconds{0};
  const std::int64_t s = *ttl_seconds;
  // The division truncates to 9223372036, so a count within the bound can be multiplied by a
  // billion without overflow. A 32-bit int ends at 2147483647, so there only the zero test below
  // can match; the range tests count where int is wider.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (s == 0 || s > kMaxSeconds || s < -kMaxSeconds) return nanoseconds{-1};
  return std::chrono::seconds{s};
}

}  // namespace

// Members the service left empty stay unset here, so the JSON drops them instead of carrying empty
// strings.
api::DevicePairingCode PairingCodeToAPI(const device::PairingCode& c) {
  api::DevicePairingCode out;
  out.code = c.Code;
  out.establishment_id = c.EstablishmentID;
  out.user_id = c.UserID;
  out.expires_at = c.ExpiresAt;
  out.qr_payload.v = api::DevicePairingQRPayloadV(c.QR.V);
  out.qr_payload.url = c.QR.URL;
  out.qr_payload.code = c.QR.Code;
  if (!c.QR.Fingerprint.empty()) out.qr_payload.fingerprint = c.QR.Fingerprint;
  if (!c.QR.EstablishmentName.empty()) out.qr_payload.establishment_name = c.QR.EstablishmentName;
  out.qr_text = c.QRText;
  if (!c.QRSVG.empty()) out.qr_svg = c.QRSVG;
  return out;
}

api::Device DeviceToAPI(const device::View& v) {
  const store::Device& d = v.Device;
  api::Device out;
  out.id = d.ID;
  out.establishment_id = d.EstablishmentID;
  out.user_id = d.UserID;
  out.user_name = v.UserName;
  out.name = d.Name;
  out.platform = api::DevicePlatform(d.Platform);
  out.kind = api::DeviceKind(d.Kind);
  out.role = api::Role(v.Role);
  out.app_version = d.AppVersion;
  // The stored prefix lacks the leading text. With eight stored characters the result has 7 + 8 =
  // 15; a row without a prefix gets no member, not a bare "vm_dev_".
  if (!d.TokenPrefix.empty()) out.token_prefix = "vm_dev_" + d.TokenPrefix;
  out.created_at = d.CreatedAt;
  out.last_used_at = d.LastUsedAt;
  out.revoked_at = d.RevokedAt;
  out.current = v.Current;
  out.fiscal_bridge = v.FiscalBridge;
  return out;
}

void AccessHandlers::CreateDevicePairingCode(ResponseWriter& w, Request& r, std::string establishmentId,
                                             api::CreateDevicePairingCodeParams) {
  if (!Devices) return notImplemented(w, r);
  run(w, r, [&] {
    api::DevicePairingCodeRequest body;
    // The body may be missing: all its members then stay unset and the defaults below apply. On
    // false nothing more may be written.
    if (!decodeOptional(w, r, body)) return;
    device::PairingCodeInput in;
    // An empty user asks for a code for the caller, and an empty kind leaves the code open to
    // either kind.
    in.UserID = body.user_id.value_or("");
    in.Kind = body.kind ? body.kind->Value() : "";
    in.TTL = Validity(body.ttl_seconds);
    auto code = Devices->CreatePairingCode(r.ctx, principalOf(r).get(), establishmentId, in);
    // Comes after the service call, so a refusal thrown there skips it, and before writeJSON,
    // because headers must be set before the body goes out.
    showOnce(w);
    writeJSON(w, 201, PairingCodeToAPI(code));
  });
}

void AccessHandlers::ListDevices(ResponseWriter& w, Request& r, std::string establishmentId,
                                 api::ListDevicesParams params) {
  if (!Devices) return notImplemented(w, r);
  run(w, r, [&] {
    device::ListFilter f;
    // Read inside run, so that a bad limit or cursor is answered as a problem like the service's
    // own refusals.
    f.Limit = listLimit(params.Limit);
    f.Cursor = listCursor(params.Cursor);
    f.IncludeRevoked = params.IncludeRevoked.value_or(false);
    auto page = Devices->List(r.ctx, principalOf(r).get(), establishmentId, f);
    api::DeviceList out;
    out.items.reserve(page.Items.size());
    for (const auto& v : page.Items) out.items.push_back(DeviceToAPI(v));
    // Left out on the last page, which is how a client knows to stop.
    if (!page.NextCursor.empty()) out.next_cursor = page.NextCursor;
    writeJSON(w, 200, out);
  });
}

void AccessHandlers::RevokeDevice(ResponseWriter& w, Request& r, std::string establishmentId, std::string deviceId,
                                  api::RevokeDeviceParams) {
  if (!Devices) return notImplemented(w, r);
  run(w, r, [&] {
    // Returns normally for a device already revoked, so repeating the request gives 204 again.
    Devices->Revoke(r.ctx, principalOf(r).get(), establishmentId, deviceId);
    w.WriteHeader(204);
  });
}

}  // namespace velmora::http::admin
