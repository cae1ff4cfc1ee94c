// What the panel reads first (instance metadata), the update check and an establishment's live
// event stream.
#include "http/admin/system.h"

#include "domain/device/codes.h"
#include "domain/establishment/service.h"
#include "http/admin/system_handlers.h"
#include "http/sse/sse.h"

namespace velmora::http::admin {

namespace {

// Trailing slashes are cut first, so a base with none, one or several gives the same single
// "/admin/". The view is a copy, and the caller's text stays as it was.
std::string PanelAddress(std::string_view lan_url) {
  while (lan_url.ends_with('/')) lan_url.remove_suffix(1);
  return std::string(lan_url) + "/admin/";
}

}  // namespace

api::Meta MetaToAPI(const meta::Meta& m) {
  api::Meta out;
  out.product = api::MetaProduct(std::string(meta::kProduct));
  out.version = m.Version;
  out.api_version = m.APIVersion;
  // An instance that names no edition is shown as the server edition.
  out.edition = api::Edition(m.Runtime.Edition.empty() ? std::string(meta::kEditionServer) : m.Runtime.Edition);
  out.server_time = m.ServerTime;
  out.min_client_versions.desktop = m.MinDesktopVersion;
  out.min_client_versions.mobile = m.MinMobileVersion;
  const auto& c = m.Capabilities;
  out.capabilities.online_booking = c.OnlineBooking;
  out.capabilities.online_payments = c.OnlinePayments;
  out.capabilities.payment_providers = c.PaymentProviders;
  out.capabilities.fiscal_drivers = c.FiscalDrivers;
  out.capabilities.device_pairing = c.DevicePairing;
  out.capabilities.fiscal_bridge = c.FiscalBridge;
  out.capabilities.realtime = c.Realtime;
  out.capabilities.push_notifications = c.PushNotifications;
  out.features = m.Features;
  // The desktop block exists only when the instance runs with desktop data; within it, the
  // fingerprint, QR code and renewal time appear only together with a network address.
  if (const auto& d = m.Runtime.Desktop) {
    api::DesktopRuntime rt;
    rt.mode = api::DesktopRuntimeMode(d->Mode);
    if (!d->LANURL.empty()) {
      rt.lan_url = d->LANURL;
      rt.lan_cert_fingerprint = d->LANFingerprint;
      try {
        rt.lan_qr_svg = device::RenderQRSVG(PanelAddress(d->LANURL));
      } catch (const std::exception&) {
        // an address too long for a QR code: shown without one
      }
      // A default instant means that no renewal time is known, and it is left out so that it is
      // not shown as a real date.
      if (d->LANCertRenewsAt != Instant{}) rt.lan_cert_renews_at = d->LANCertRenewsAt;
    }
    out.desktop = std::move(rt);
  }
  return out;
}

api::SystemUpdate SystemUpdateToAPI(const update::Status& s) {
  api::SystemUpdate out;
  out.current = s.Current;
  out.status = api::SystemUpdateStatus(s.State);
  out.update_available = s.UpdateAvailable;
  out.check_enabled = s.CheckEnabled;
  out.pending = s.Pending;
  out.how_to_update = api::SystemUpdateHowToUpdate(s.HowToUpdate);
  // NonEmpty turns empty text into an absent member, so a client need not tell "" from a missing
  // value. The times below are passed on as they are.
  out.latest = NonEmpty(s.Latest);
  out.release_notes_url = NonEmpty(s.ReleaseNotesURL);
  out.download_url = NonEmpty(s.DownloadURL);
  out.os = NonEmpty(s.OS);
  out.arch = NonEmpty(s.Arch);
  out.published_at = s.PublishedAt;
  out.checked_at = s.CheckedAt;
  out.last_attempt_at = s.LastAttemptAt;
  return out;
}

void SystemHandlers::GetMeta(ResponseWriter& w, Request& r) {
  // Set before the work starts, as the answer holds the server's time and a stored copy would be
  // out of date.
  noStore(w);
  run(w, r, [&] {
    if (Meta) return writeJSON(w, 200, MetaToAPI(Meta->Get(r.ctx)));
    static const meta::Service standby("", nullptr, nullptr, nullptr);
    writeJSON(w, 200, MetaToAPI(standby.Get(r.ctx)));
  });
}

void SystemHandlers::GetSystemUpdate(ResponseWriter& w, Request& r) {
  if (!Updates) return notImplemented(w, r);
  run(w, r, [&] {
    // Reads the state for the current principal; the no-store header is added only once that has
    // succeeded.
    auto s = Updates->Status(r.ctx, principalOf(r).get());
    noStore(w);
    writeJSON(w, 200, SystemUpdateToAPI(s));
  });
}

void SystemHandlers::CheckSystemUpdate(ResponseWriter& w, Request& r, api::CheckSystemUpdateParams) {
  if (!Updates) return notImplemented(w, r);
  run(w, r, [&] {
    // Asks for a check now instead of reading the state; the answer has the same shape as that of
    // GetSystemUpdate.
    auto s = Updates->CheckNow(r.ctx, principalOf(r).get());
    noStore(w);
    writeJSON(w, 200, SystemUpdateToAPI(s));
  });
}

// Works in two steps with different error handling, which is why it does not use `run`: until the
// stream starts, a failure can still become an ordinary error answer; afterwards it can only be
// logged.
void SystemHandlers::StreamEvents(ResponseWriter& w, Request& r, api::StreamEventsParams params) {
  if (!Establishments || !Stream) return notImplemented(w, r);
  std::string id;
  try {
    // Looks the establishment up for this principal before any event is sent, and the stream uses
    // the id found here, not the parameter. Keep this ahead of Serve, or a refusal could no longer
    // be answered properly.
    id = Establishments->Get(r.ctx, principalOf(r).get(), params.Establishment).ID;
  } catch (...) {
    return problem::Error(w, r, Log.get(), std::current_exception());
  }
  try {
    Stream->Serve(w, r, id);
  } catch (const std::exception& e) {
    // The answer may have begun: nothing more can be written.
    if (Log) Log->Warn("sse stream", {{"error", e.what()}});
  }
}

}  // namespace velmora::http::admin
