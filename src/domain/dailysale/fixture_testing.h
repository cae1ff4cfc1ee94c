/*
 * Builds the day-sale service on the base world's state, with a real customer service and no
 * booking, payment, ticket or availability port.
 */
#pragma once
// The day-sale tests' world: one establishment, an owner and a viewer.
#include <memory>

#include <gtest/gtest.h>

#include "domain/auth/testing.h"
#include "domain/customer/service.h"
#include "domain/dailysale/service.h"
#include "domain/event/outbox.h"

namespace velmora::dailysale::testing {

class Fixture : public auth::testing::EstablishmentWorld {
 protected:
  void SetUp() override {
    EstablishmentWorld::SetUp();
    // A skip in the base set-up only returns from that function, so it has to be tested before
    // db() is used.
    if (IsSkipped()) return;
    auto customers = std::make_shared<customer::Service>(
        customer::Deps{&db(), clock_, audit_, std::make_shared<event::Outbox>(clock_), nullptr});
    svc_ = std::make_unique<Service>(Deps{&db(), clock_, audit_, nullptr, CustomerPort(customers)});
  }

  std::unique_ptr<Service> svc_;
};

}  // namespace velmora::dailysale::testing
