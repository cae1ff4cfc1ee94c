/*
 * Assembles the metadata an instance reports about itself and renders it as JSON. Service::Get
 * collects the provider codes, runtime state and time, and Build turns them into a Meta without
 * touching anything outside its arguments. Build first settles the edition and desktop state, then
 * derives the capabilities, and last the feature list from those, so the order of these stages
 * matters. to_json only writes out what Build decided.
 */
#include "domain/meta/meta.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace velmora::meta {

Meta Build(std::string version, meta::Runtime runtime, Instant now, std::vector<std::string> payment_provider_codes,
           std::vector<std::string> fiscal_driver_codes) {
  // An empty edition becomes "server". A value other than "desktop" also takes the server branch
  // below, but is reported unchanged.
  if (runtime.Edition.empty()) runtime.Edition = kEditionServer;
  const bool desktop = runtime.Edition == kEditionDesktop;
  // After this block Desktop is non-null exactly when the edition is "desktop". The dereference
  // below and the presence test in to_json both rely on that.
  if (!desktop) {
    runtime.Desktop = nullptr;
  } else if (!runtime.Desktop) {
    runtime.Desktop = std::make_shared<const meta::Desktop>(meta::Desktop{.Mode = std::string(kDesktopModeLocal)});
  }
  const bool lan = desktop && runtime.Desktop->Mode == kDesktopModeLAN;

  meta::Capabilities caps;
  caps.OnlineBooking = !desktop;
  // Has to run before the next assignment moves the codes away. {"manual", "stripe"} gives true;
  // {"manual"} or an empty list gives false.
  caps.OnlinePayments = !desktop && std::any_of(payment_provider_codes.begin(), payment_provider_codes.end(),
                                                [](const std::string& c) { return c != "manual"; });
  caps.PaymentProviders = desktop ? std::vector<std::string>{"manual"} : std::move(payment_provider_codes);
  caps.FiscalDrivers = std::move(fiscal_driver_codes);
  // A desktop can pair devices only in "lan" mode, a server in any case.
  caps.DevicePairing = !desktop || lan;
  caps.FiscalBridge = !desktop;
  caps.Realtime = true;
  caps.PushNotifications = false;

  // Clients receive this order as it stands: the fixed names first, then the ones that depend on
  // capabilities, then the desktop ones.
  std::vector<std::string> features = {"bookings", "cash", "season_passes"};
  if (!desktop) features.emplace_back("public_page");
  if (caps.OnlinePayments) features.emplace_back("online_payments");
  if (caps.DevicePairing) features.emplace_back("device_pairing");
  if (caps.FiscalBridge) features.emplace_back("fiscal_bridge");
  if (desktop) {
    features.emplace_back("desktop_backups");
    features.emplace_back("lan_mode");
  }

  return Meta{.Version = std::move(version),
              .APIVersion = std::string(kAPIVersion),
              .Runtime = std::move(runtime),
              .ServerTime = now,
              .MinMobileVersion = std::string(kMinMobileVersion),
              .MinDesktopVersion = std::string(kMinDesktopVersion),
              .Capabilities = std::move(caps),
              .Features = std::move(features)};
}

void to_json(nlohmann::json& j, const Meta& m) {
  const auto& c = m.Capabilities;
  j = nlohmann::json::object();
  j["api_version"] = m.APIVersion;
  j["capabilities"] = {
      {"device_pairing", c.DevicePairing},       {"fiscal_bridge", c.FiscalBridge},
      {"fiscal_drivers", c.FiscalDrivers},       {"online_booking", c.OnlineBooking},
      {"online_payments", c.OnlinePayments},     {"payment_providers", c.PaymentProviders},
      {"push_notifications", c.PushNotifications}, {"realtime", c.Realtime},
  };
  if (m.Runtime.Desktop) {
    const auto& d = *m.Runtime.Desktop;
    auto desktop = nlohmann::json::object();
    desktop["mode"] = d.Mode;
    // Unset LAN values are left out rather than sent as empty strings or a zero time, so in
    // "local" mode the object holds just "mode".
    if (!d.LANURL.empty()) desktop["lan_url"] = d.LANURL;
    if (!d.LANFingerprint.empty()) desktop["lan_cert_fingerprint"] = d.LANFingerprint;
    if (d.LANCertRenewsAt != Instant{}) desktop["lan_cert_renews_at"] = FormatRFC3339Nano(d.LANCertRenewsAt);
    j["desktop"] = std::move(desktop);
  }
  j["edition"] = m.Runtime.Edition;
  j["features"] = m.Features;
  j["min_client_versions"] = {{"desktop", m.MinDesktopVersion}, {"mobile", m.MinMobileVersion}};
  j["product"] = kProduct;
  j["server_time"] = FormatRFC3339Nano(m.ServerTime);
  j["version"] = m.Version;
}

Service::Service(std::string version, std::shared_ptr<clock::Clock> clock, std::shared_ptr<RuntimeProvider> runtime,
                 std::shared_ptr<Drivers> drivers)
    : version_(std::move(version)),
      clock_(clock ? std::move(clock) : clock::System()),
      runtime_(runtime ? std::move(runtime) : std::make_shared<ServerRuntime>()),
      drivers_(std::move(drivers)) {}

Meta Service::Get(const Context& /*ctx*/) const {
  std::vector<std::string> payments, fiscal;
  if (drivers_) {
    payments = drivers_->PaymentProviderCodes();
    fiscal = drivers_->FiscalDriverCodes();
  }
  return Build(version_, runtime_->Runtime(), clock_->Now(), std::move(payments), std::move(fiscal));
}

}  // namespace velmora::meta
