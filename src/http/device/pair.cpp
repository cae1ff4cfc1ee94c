// Pairing a device with a code, the demo visitors' codes, and a paired device's own record.
#include "domain/device/service.h"
#include "http/admin/devices.h"
#include "http/admin/kit.h"
#include "http/device/handlers.h"
#include "http/problem/problem.h"

namespace velmora::http::device {

namespace {
using admin::principalOf;
using admin::requestInfo;
}  // namespace

void Handlers::PairDevice(ResponseWriter& w, Request& r) {
  if (!Devices) return admin::notImplemented(w, r);
  admin::Run(w, r, Log.get(), [&] {
    api::DevicePairRequest body;
    // A false result means decode has already answered, with 400 or 415, so nothing more may be
    // written here.
    if (!admin::decode(w, r, body)) return;
    velmora::device::PairInput in;
    in.Code = body.code;
    in.Name = body.name;
    // An unknown value is not refused while decoding: "amiga" reaches the service, which answers
    // validation_failed naming the platform field.
    in.Platform = body.platform.Value();
    in.Kind = body.kind.Value();
    in.AppVersion = body.app_version.value_or("");
    in.IP = requestInfo(r)->ClientIP;
    auto res = Devices->Pair(r.ctx, in);
    // Set before writeJSON sends the status, since later headers would be lost; no-store keeps the
    // token out of caches.
    w.Header().Set("Cache-Control", "no-store");
    api::DevicePairResult out;
    out.device = admin::DeviceToAPI(res.Device);
    out.establishment_id = res.Device.Device.EstablishmentID;
    out.token = std::move(res.Token);
    admin::writeJSON(w, 201, out);
  });
}

void Handlers::CreateDemoPairingCode(ResponseWriter& w, Request& r) {
  // Without a device service there is no demo either: the route does not exist for the caller.
  if (!Devices) return problem::Write(w, &r, "not_found");
  admin::Run(w, r, Log.get(), [&] {
    auto code = Devices->CreateDemoPairingCode(r.ctx, requestInfo(r)->ClientIP);
    // Whoever holds the code can pair with it, so this answer is kept out of caches too.
    w.Header().Set("Cache-Control", "no-store");
    admin::writeJSON(w, 201, admin::PairingCodeToAPI(code));
  });
}

void Handlers::GetCurrentDevice(ResponseWriter& w, Request& r) {
  if (!Devices) return admin::notImplemented(w, r);
  // No id is taken from the request: the record is found through the caller's principal.
  admin::Run(w, r, Log.get(), [&] { admin::writeJSON(w, 200, admin::DeviceToAPI(Devices->Current(r.ctx, principalOf(r).get()))); });
}

void Handlers::UnpairCurrentDevice(ResponseWriter& w, Request& r) {
  if (!Devices) return admin::notImplemented(w, r);
  admin::Run(w, r, Log.get(), [&] {
    // The principal names the pairing to end. The 204 follows once the service has returned, and
    // the token then answers 401.
    Devices->UnpairCurrent(r.ctx, principalOf(r).get());
    w.WriteHeader(204);
  });
}

}  // namespace velmora::http::device
