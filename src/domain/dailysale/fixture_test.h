/*
 * Sets up a day-sale service on the base world's database, clock and audit writer, with the real
 * customer service behind it. The booking, payment, ticket and availability ports stay empty, so
 * tests on it must keep to calls that do without them.
 */
#pragma once
// The day-sale tests' world: one establishment, an owner and a viewer.
#include <memory>

#include <gtest/gtest.h>

#include "domain/auth/testworld.h"
#include "domain/customer/service.h"
#include "domain/dailysale/service.h"
#include "domain/event/outbox.h"

namespace velmora::dailysale::testing {

class Fixture : public auth::testing::World {
 protected:
  void SetUp() override {
    World::SetUp();
    if (IsSkipped()) return;
    org_ = Org();
    est_ = Est(org_, "sole");
    auto user = AddUser("owner@example.com");
    // Both principals share one user ID and organisation and differ only in the last argument.
    owner_ = UserPrincipal(user.ID, org_.ID, "owner");
    viewer_ = UserPrincipal(user.ID, org_.ID, "viewer");
    auto customers = std::make_shared<customer::Service>(
        customer::Deps{&db(), clock_, audit_, std::make_shared<event::Outbox>(clock_), nullptr});
    svc_ = std::make_unique<Service>(Deps{&db(), clock_, audit_, nullptr, CustomerPort(customers)});
  }

  store::Organization org_;
  store::EstablishmentScope est_{"", ""};
  auth::Principal owner_, viewer_;
  std::unique_ptr<Service> svc_;
};

}  // namespace velmora::dailysale::testing
