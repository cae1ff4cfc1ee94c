/*
 * Checks the instance metadata from both ends: Build called directly with chosen inputs, and
 * Service fed by fakes. A table covers how edition and desktop mode shape capabilities and
 * features, and the JSON tests compare exact text for the desktop answers. The last test runs a
 * Service with no dependencies at all. No state is shared between the tests.
 */
#include "domain/meta/meta.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmora::meta {
namespace {

using Strings = std::vector<std::string>;

// Hands back the runtime it was built with, so a test can put a Service in any edition or desktop
// mode.
class FakeRuntime : public RuntimeProvider {
 public:
  explicit FakeRuntime(meta::Runtime r) : r_(std::move(r)) {}
  meta::Runtime Runtime() const override { return r_; }

 private:
  meta::Runtime r_;
};

// The lists are public and start empty, so a test sets only the codes it needs.
class FakeDrivers : public Drivers {
 public:
  Strings PaymentProviderCodes() const override { return payments; }
  Strings FiscalDriverCodes() const override { return fiscal; }
  Strings payments, fiscal;
};

// Only "lan" fills the address, fingerprint and renewal time; another mode leaves them empty or
// zero, which is what to_json tests before writing them.
std::shared_ptr<const Desktop> DesktopIn(std::string mode) {
  Desktop d{.Mode = mode};
  if (mode == "lan") {
    d.LANURL = "https://192.168.1.20:8443/";
    d.LANFingerprint = "AB:CD";
    d.LANCertRenewsAt = *ParseRFC3339("2026-08-01T00:00:00Z");
  }
  return std::make_shared<const Desktop>(d);
}

// Each row lists the inputs, then the four flags that vary, then the expected payment codes and
// features in exact order.
TEST(Meta, CapabilitiesAndFeaturesPerEdition) {
  struct Case {
    std::string name;
    Runtime runtime;
    Strings payments;
    bool online_booking, online_payments, device_pairing, fiscal_bridge;
    // The manual-only row passes an empty edition, so it also covers the fallback to "server".
    // Both desktop rows offer "stripe" and expect it dropped, with online payments off.
    Strings want_payments, want_features;
  } cases[] = {
      {"server with a card provider", {.Edition = "server"}, {"manual", "stripe"}, true, true, true, true,
       {"manual", "stripe"},
       {"bookings", "cash", "season_passes", "public_page", "online_payments", "device_pairing", "fiscal_bridge"}},
      {"server with manual only", {.Edition = ""}, {"manual"}, true, false, true, true, {"manual"},
       {"bookings", "cash", "season_passes", "public_page", "device_pairing", "fiscal_bridge"}},
      {"desktop, local", {.Edition = "desktop", .Desktop = DesktopIn("local")}, {"manual", "stripe"}, false, false,
       false, false, {"manual"}, {"bookings", "cash", "season_passes", "desktop_backups", "lan_mode"}},
      {"desktop, lan", {.Edition = "desktop", .Desktop = DesktopIn("lan")}, {"manual", "stripe"}, false, false, true,
       false, {"manual"}, {"bookings", "cash", "season_passes", "device_pairing", "desktop_backups", "lan_mode"}},
  };
  for (const auto& c : cases) {
    // The fiscal codes are the same for each row, because Build passes them through whatever the
    // edition. Realtime and push notifications are likewise expected to be constant.
    auto m = Build("1.2.3", c.runtime, Instant{}, c.payments, {"bridge", "none"});
    EXPECT_EQ(m.Capabilities.OnlineBooking, c.online_booking) << c.name;
    EXPECT_EQ(m.Capabilities.OnlinePayments, c.online_payments) << c.name;
    EXPECT_EQ(m.Capabilities.DevicePairing, c.device_pairing) << c.name;
    EXPECT_EQ(m.Capabilities.FiscalBridge, c.fiscal_bridge) << c.name;
    EXPECT_TRUE(m.Capabilities.Realtime) << c.name;
    EXPECT_FALSE(m.Capabilities.PushNotifications) << c.name;
    EXPECT_EQ(m.Capabilities.PaymentProviders, c.want_payments) << c.name;
    EXPECT_EQ(m.Capabilities.FiscalDrivers, (Strings{"bridge", "none"})) << c.name;
    // Vector equality checks order too: in the "lan" row "device_pairing" has to come before
    // "desktop_backups".
    EXPECT_EQ(m.Features, c.want_features) << c.name;
  }
}

// Follows the whole path from Service::Get to the serialised text, with a fake clock so that
// server_time is predictable.
TEST(Meta, DesktopJSONWithoutLocalNetwork) {
  auto drivers = std::make_shared<FakeDrivers>();
  drivers->payments = {"manual", "stripe"};
  auto clock = std::make_shared<clock::FakeClock>(*ParseRFC3339("2026-07-01T10:00:00Z"));
  Service s("0.4.0", clock,
            std::make_shared<FakeRuntime>(Runtime{.Edition = "desktop", .Desktop = DesktopIn("local")}), drivers);
  // The assignment converts through to_json, which nlohmann finds by the type's namespace.
  nlohmann::json j = s.Get(Context::Background());
  // A plain nlohmann::json object keeps its keys sorted, so the text is stable and can be compared
  // whole. The fake has no fiscal codes, which must show as [] and not be left out.
  EXPECT_EQ(j.dump(),
            R"({"api_version":"0.1.0","capabilities":{"device_pairing":false,"fiscal_bridge":false,)"
            R"("fiscal_drivers":[],"online_booking":false,"online_payments":false,"payment_providers":["manual"],)"
            R"("push_notifications":false,"realtime":true},"desktop":{"mode":"local"},"edition":"desktop",)"
            R"("features":["bookings","cash","season_passes","desktop_backups","lan_mode"],)"
            R"("min_client_versions":{"desktop":"0.1.0","mobile":"1.0.0"},"product":"velmora",)"
            R"("server_time":"2026-07-01T10:00:00Z","version":"0.4.0"})");
}

// Covers the desktop object in three situations: full "lan" state, no state given, and state given
// to a server.
TEST(Meta, DesktopLANMembersAndServerWithoutDesktop) {
  nlohmann::json lan = Build("v", {.Edition = "desktop", .Desktop = DesktopIn("lan")}, Instant{}, {}, {});
  EXPECT_EQ(lan["desktop"].dump(), R"({"lan_cert_fingerprint":"AB:CD","lan_cert_renews_at":"2026-08-01T00:00:00Z",)"
                                   R"("lan_url":"https://192.168.1.20:8443/","mode":"lan"})");
  // A desktop runtime that gave no state still answers its mode.
  nlohmann::json bare = Build("v", {.Edition = "desktop"}, Instant{}, {}, {});
  EXPECT_EQ(bare["desktop"].dump(), R"({"mode":"local"})");
  // Desktop state never shows in a server.
  nlohmann::json server = Build("v", {.Edition = "server", .Desktop = DesktopIn("lan")}, Instant{}, {}, {});
  EXPECT_FALSE(server.contains("desktop"));
  EXPECT_EQ(server["edition"], "server");
}

// Null pointers exercise each fallback: the runtime shows as edition "server", and missing drivers
// give empty code lists and so no online payments.
TEST(Meta, StandByServiceWithoutDependencies) {
  Service s("", nullptr, nullptr, nullptr);
  auto m = s.Get(Context::Background());
  EXPECT_EQ(m.Runtime.Edition, "server");
  EXPECT_TRUE(m.Capabilities.PaymentProviders.empty());
  EXPECT_FALSE(m.Capabilities.OnlinePayments);
  // A time other than zero shows that a real clock took the place of the null one.
  EXPECT_NE(m.ServerTime, Instant{});
}

}  // namespace
}  // namespace velmora::meta
