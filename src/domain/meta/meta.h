#pragma once
// Instance metadata: what the running instance is and offers, read by every client at start.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "core/context.h"
#include "core/time.h"

namespace velmora::meta {

inline constexpr std::string_view kAPIVersion = "0.1.0";
inline constexpr std::string_view kMinMobileVersion = "1.0.0";
inline constexpr std::string_view kMinDesktopVersion = "0.1.0";
inline constexpr std::string_view kProduct = "velmora";
inline constexpr std::string_view kEditionServer = "server";
inline constexpr std::string_view kEditionDesktop = "desktop";

// "local", or "lan" while local-network mode runs.
using DesktopMode = std::string;
inline constexpr std::string_view kDesktopModeLocal = "local";
inline constexpr std::string_view kDesktopModeLAN = "lan";

struct Desktop {
  DesktopMode Mode;
  std::string LANURL;          // empty unless "lan"
  std::string LANFingerprint;  // empty unless "lan"
  Instant LANCertRenewsAt{};   // zero when not known
};

struct Runtime {
  std::string Edition;  // "server" when empty
  std::shared_ptr<const meta::Desktop> Desktop;  // the desktop program always fills it
};

class RuntimeProvider {
 public:
  virtual ~RuntimeProvider() = default;
  virtual meta::Runtime Runtime() const = 0;
};

// A server: edition "server", no desktop state.
class ServerRuntime : public RuntimeProvider {
 public:
  meta::Runtime Runtime() const override { return {.Edition = std::string(kEditionServer)}; }
};

// Answered by the registry of payment providers and fiscal drivers; both sorted ascending.
class Drivers {
 public:
  virtual ~Drivers() = default;
  virtual std::vector<std::string> PaymentProviderCodes() const = 0;
  virtual std::vector<std::string> FiscalDriverCodes() const = 0;
};

struct Capabilities {
  bool OnlineBooking = false;
  bool OnlinePayments = false;
  std::vector<std::string> PaymentProviders;
  std::vector<std::string> FiscalDrivers;
  bool DevicePairing = false;
  bool FiscalBridge = false;
  bool Realtime = true;
  bool PushNotifications = false;
};

struct Meta {
  std::string Version;
  std::string APIVersion;
  meta::Runtime Runtime;  // Desktop set only in the desktop edition
  Instant ServerTime{};
  std::string MinMobileVersion;
  std::string MinDesktopVersion;
  meta::Capabilities Capabilities;
  std::vector<std::string> Features;
};

// The API's answer: api_version, capabilities, desktop (desktop edition only), edition,
// features, min_client_versions, product, server_time, version.
void to_json(nlohmann::json& j, const Meta& m);

// Meta from its inputs.
Meta Build(std::string version, meta::Runtime runtime, Instant now, std::vector<std::string> payment_provider_codes,
           std::vector<std::string> fiscal_driver_codes);

class Service {
 public:
  // Any dependency may be absent: the system clock, the server runtime and no codes stand in.
  Service(std::string version, std::shared_ptr<clock::Clock> clock, std::shared_ptr<RuntimeProvider> runtime,
          std::shared_ptr<Drivers> drivers);

  // No permission check, no failure.
  Meta Get(const Context& ctx) const;

 private:
  std::string version_;
  std::shared_ptr<clock::Clock> clock_;
  std::shared_ptr<RuntimeProvider> runtime_;
  std::shared_ptr<Drivers> drivers_;
};

}  // namespace velmora::meta
