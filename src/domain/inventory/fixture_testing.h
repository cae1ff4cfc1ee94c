#pragma once
// For inventory service tests: the store tests' world (two establishments, a map with a seat zone
// and three spots, a held online booking with two lines, a panel hold, a pool) plus a fake clock
// and the service over it.
#include <memory>
#include <string>

#include "clock/clock.h"
#include "domain/audit/audit.h"
#include "domain/event/outbox.h"
#include "domain/inventory/service.h"
#include "store/inventory_fixture_testing.h"

namespace velmora::inventory::testing {

using store::inventorytest::D;

class InventoryTest : public store::inventorytest::InventoryTables {
 protected:
  void SetUp() override {
    InventoryTables::SetUp();
    if (IsSkipped()) return;
    svc_ = std::make_unique<Service>(NewDeps());
  }

  Deps NewDeps() {
    return Deps{t_->db.get(), clock_, std::make_shared<audit::Writer>(clock_), std::make_shared<event::Outbox>(clock_),
                nullptr, {}};
  }

  // A zone of the given mode; "zone" and "quantity" zones get a system pool of that capacity.
  std::string AddZone(std::string code, std::string mode, std::int64_t capacity = 0,
                      std::optional<std::string> quota = std::nullopt) {
    return store::inventorytest::InsertZone(w_, a_, map_, std::move(code), mode, capacity, std::move(quota));
  }

  Instant now_ = store::inventorytest::kNow;
  std::shared_ptr<clock::FakeClock> clock_ = std::make_shared<clock::FakeClock>(now_);
  std::unique_ptr<Service> svc_;
};

}  // namespace velmora::inventory::testing
