/*
 * Builds the world in which the device API is tested over real HTTP. SetUp makes the identity
 * service, an establishment and a cashier; Start then adds the device service and the server, and
 * has to come before codes or requests. NewCode asks the service directly, while PairedToken goes
 * through the pairing route as a device would. The services, the clock and the database are shared
 * with the server, so moving the clock in a test changes what the server sees.
 */
#pragma once
// Test support for the device API: a migrated database per dialect with an establishment, a
// cashier and the device service, the whole HTTP assembly on a loopback port, and pairing.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "domain/auth/testing.h"
#include "domain/device/service.h"
#include "domain/fiscalbridge/fiscalbridge.h"
#include "http/httpserver/httpserver.h"
#include "http/middleware/testing.h"

namespace velmora::http::device::testing {

using http::testing::Answer;
using Json = nlohmann::json;

// A fixed target, so that tests can compare the address put into a pairing code's QR payload.
struct FakeInstance : velmora::device::Instance {
  velmora::device::PairingTarget PairingTarget(const Context&) override { return {"https://192.168.1.10:8443", ""}; }
};

class DeviceWorld : public auth::testing::World {
 protected:
  void SetUp() override {
    World::SetUp();
    // A skip in World::SetUp leaves only that function, so the rest of the setup has to be stopped
    // here.
    if (IsSkipped()) return;
    identity_ = std::shared_ptr<auth::Service>(NewIdentity());
    ports_ = std::make_shared<velmora::device::IdentityPorts>(*identity_);
    org_ = Org();
    est_ = Est(org_, "sole");
    cashier_user_ = AddUser("cassa@example.com");
    Grant(cashier_user_, org_.ID, est_.ID(), "cashier");
    cashier_ = identity_->PrincipalForDevice(ctx_, {"", "", cashier_user_.ID, est_.ID()});
    // The principal was built as for a device; with these three emptied it stands for the cashier
    // in person, under whom NewCode makes codes.
    cashier_.DeviceID = cashier_.DeviceName = cashier_.DeviceEstablishmentID = "";
  }

  // Stops the server while the services and the database it answers from still exist.
  void TearDown() override { server_.reset(); }

  // The whole assembly over the device service; demo pairing when demo is given.
  void Start(std::optional<velmora::device::DemoPairing> demo = std::nullopt,
             std::shared_ptr<fiscalbridge::Bridge> bridge = nullptr, bool with_devices = true) {
    // When false, devices_ is left as it is: null on a first Start, but still the earlier service
    // on a later one.
    if (with_devices) {
      // The service gets plain pointers to the database, ports_ and instance_, so these must stay
      // in place while it is in use.
      devices_ = std::make_shared<velmora::device::Service>(velmora::device::Deps{
          &db(), clock_, audit_, DiscardLogger(), ports_.get(), &instance_, nullptr, std::move(demo)});
    }
    // The old server goes before the new one is built, so two never run side by side.
    server_.reset();
    server_ = std::make_unique<http::testing::TestServer>(httpserver::New(ServerDeps(bridge)));
  }

  httpserver::Deps ServerDeps(std::shared_ptr<fiscalbridge::Bridge> bridge) {
    httpserver::Deps d;
    d.DB = &db();
    d.Clock = clock_;
    d.Auth = identity_;
    d.Devices = devices_;
    d.Identity = ports_;
    d.FiscalBridge = std::move(bridge);
    // Tests speak for other client addresses through X-Forwarded-For.
    d.TrustedProxies = {*config::ParseIPPrefix("127.0.0.1/32")};
    return d;
  }

  std::string NewCode() {
    return devices_->CreatePairingCode(ctx_, &cashier_, est_.ID(), velmora::device::PairingCodeInput{}).Code;
  }

  static std::string PairBody(const std::string& code) {
    return Json{{"code", code}, {"name", "Cassa 2"}, {"platform", "windows"}, {"kind", "desktop"}}.dump();
  }

  Answer Do(const std::string& method, const std::string& target, const std::string& headers = "",
            const std::string& body = "") {
    return server_->Do(method, target, headers, body);
  }

  Answer PostJSON(const std::string& target, const std::string& body, const std::string& headers = "") {
    return Do("POST", target, "Content-Type: application/json\r\n" + headers, body);
  }

  // Pairs a new device and returns its token.
  std::string PairedToken() {
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. An answer
    // without a token gives an empty string.
    auto a = PostJSON("/api/device/v1/pair", PairBody(NewCode()));
    EXPECT_EQ(a.status, 201) << a.body;
    return Json::parse(a.body).value("token", "");
  }

  // Ends with its own line break, so header strings can be joined with +.
  static std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

  std::shared_ptr<auth::Service> identity_;
  std::shared_ptr<velmora::device::IdentityPorts> ports_;
  std::shared_ptr<velmora::device::Service> devices_;
  FakeInstance instance_;
  store::Organization org_;
  store::EstablishmentScope est_;
  store::User cashier_user_;
  auth::Principal cashier_;
  std::unique_ptr<http::testing::TestServer> server_;
};

}  // namespace velmora::http::device::testing
