#pragma once
// Test support for the fiscal bridge: a migrated database per dialect with an establishment,
// paired devices of a cashier as principals, the bridge service, and the fiscal service with the
// bridge driver, so a payment's document travels the whole way.
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "domain/auth/testing.h"
#include "domain/fiscal/service.h"
#include "domain/fiscalbridge/driver.h"
#include "domain/fiscalbridge/service.h"
#include "store/credentials.h"
#include "store/payments.h"

namespace velmora::fiscalbridge::testing {

using auth::testing::kT0;

class Drivers : public fiscal::Drivers {
 public:
  std::shared_ptr<ext::FiscalDriver> FiscalDriver(std::string_view code) const override {
    if (code == "bridge") return Bridge;
    auto it = Others.find(std::string(code));
    return it == Others.end() ? nullptr : it->second;
  }
  std::shared_ptr<ext::FiscalDriver> Bridge;
  std::map<std::string, std::shared_ptr<ext::FiscalDriver>> Others;
};

class BridgeWorld : public auth::testing::World {
 protected:
  void SetUp() override {
    World::SetUp();
    if (IsSkipped()) return;
    identity_ = NewIdentity();
    org_ = Org();
    est_ = Est(org_, "sole");
    cashier_ = AddUser("cassa@example.com");
    Grant(cashier_, org_.ID, est_.ID(), "cashier");
    svc_ = std::make_shared<Service>(Deps{&db(), clock_, audit_, DiscardLogger(), std::chrono::hours(1)});  // wake-ups only
    drivers_ = std::make_shared<Drivers>();
    drivers_->Bridge = std::make_shared<Driver>(svc_);
    fiscal_ = std::make_shared<fiscal::Service>(fiscal::Deps{&db(), clock_, audit_, std::make_shared<event::Outbox>(clock_),
                                                             DiscardLogger(), drivers_});
    db().Exec(ctx_, "UPDATE establishments SET settings = $1 WHERE id = $2",
              {R"({"fiscal":{"driver":"bridge"}})", est_.ID()});
  }

  // A device of the cashier, paired with the establishment, as its principal.
  auth::Principal Device(const std::string& name = "Cassa PC") {
    store::Device d{store::NewID(), "", cashier_.ID, name, "windows", "desktop", std::nullopt, "abcdefgh",
                    store::NewID() + store::NewID(), std::nullopt, kT0, kT0, std::nullopt, std::nullopt};
    store::InsertDevice(ctx_, db(), est_, d);
    return identity_->PrincipalForDevice(ctx_, {d.ID, name, cashier_.ID, est_.ID()});
  }

  // A person of the organisation with the role.
  auth::Principal Person(const std::string& role) {
    auto u = AddUser(role + "@example.com");
    Grant(u, org_.ID, est_.ID(), role);
    auto p = identity_->PrincipalForDevice(ctx_, {"", "", u.ID, est_.ID()});
    p.DeviceID = p.DeviceName = p.DeviceEstablishmentID = "";
    return p;
  }

  // A cash payment recorded with its (pending) fiscal document, as the ledger does it.
  store::Payment Pay(money::Cents amount = 2500) {
    store::Payment p;
    p.ID = store::NewID();
    p.Provider = "manual";
    p.Method = "cash";
    p.Direction = "in";
    p.Amount = amount;
    p.Status = "succeeded";
    p.VATBreakdown = {{2200, amount, 0, 0}};
    p.BusinessDate = calendar::Date::Parse("2026-06-01");
    p.CreatedAt = p.UpdatedAt = clock_->Now();
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
      store::InsertPayment(ctx_, tx, est_, p);
      fiscal_->RecordPayment(ctx_, tx, est_, store::GetEstablishment(ctx_, tx, est_), p);
    });
    return p;
  }

  std::unique_ptr<auth::Service> identity_;
  store::Organization org_;
  store::EstablishmentScope est_;
  store::User cashier_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<Drivers> drivers_;
  std::shared_ptr<fiscal::Service> fiscal_;
};

}  // namespace velmora::fiscalbridge::testing
