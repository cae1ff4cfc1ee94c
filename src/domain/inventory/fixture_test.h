#pragma once
// For inventory tests: a migrated database of the dialect under test with one establishment, its
// beach map and one seat zone, a fake clock and the service over it; seeding through
// store::seed::World plus the pools, bookings and lines the inventory reads.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "domain/audit/audit.h"
#include "domain/event/outbox.h"
#include "domain/inventory/service.h"
#include "store/seed_testing.h"

namespace velmora::inventory::testing {

inline calendar::Date D(const char* s) { return calendar::Date::Parse(s); }

class InventoryTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = store::seed::MigratedTestDB(GetParam());
    w_.q = t_->db.get();
    a_ = w_.Establishment("sole");
    map_ = w_.Map(a_);
    zone_ = w_.Zone(a_, map_, "A");
    pack_ = w_.Pack(a_, "OMB");
    customer_ = w_.Customer(a_, "Rossi");
    svc_ = std::make_unique<Service>(NewDeps());
  }

  Deps NewDeps() {
    return Deps{t_->db.get(), clock_, std::make_shared<audit::Writer>(clock_), std::make_shared<event::Outbox>(clock_),
                nullptr, {}};
  }

  store::DB& db() { return *t_->db; }

  // A zone of the given mode; "zone" and "quantity" zones get a system pool of that capacity.
  std::string AddZone(std::string code, std::string mode, std::int64_t capacity = 0,
                      std::optional<std::string> quota = std::nullopt) {
    auto id = w_.Zone(a_, map_, std::move(code));
    w_.Exec("UPDATE zones SET assignment_mode = $1, online_quota = $2 WHERE id = $3", {mode, quota, id});
    if (mode != "seat") AddPool(id, capacity, true);
    return id;
  }

  std::string AddPool(std::optional<std::string> zone, std::int64_t capacity, bool system = false,
                      std::string overrides = "[]") {
    auto id = store::NewID();
    w_.Exec("INSERT INTO pools (id, establishment_id, zone_id, component_code, name, capacity, capacity_overrides, system_managed, "
            "created_at, updated_at) VALUES ($1, $2, $3, '', '{}', $4, $5, $6, $7, $7)",
            {id, a_.ID(), zone, capacity, overrides, system, store::seed::kT0});
    return id;
  }

  std::string AddBooking(std::string status = "confirmed", std::string channel = "desk") {
    store::seed::World::Booking b;
    b.customer = customer_;
    b.status = std::move(status);
    b.starts = D("2026-07-01");
    b.ends = D("2026-07-31");
    auto id = w_.AddBooking(a_, b);
    w_.Exec("UPDATE bookings SET channel = $1 WHERE id = $2", {channel, id});
    return id;
  }

  std::string AddLine(const std::string& booking, const std::string& zone) {
    return w_.Line(a_, booking, pack_, zone);
  }

  Context ctx_ = Context::Background();
  Instant now_ = *ParseRFC3339("2026-06-20T10:00:00Z");
  std::shared_ptr<clock::FakeClock> clock_ = std::make_shared<clock::FakeClock>(now_);
  std::unique_ptr<store::TestDB> t_;
  store::seed::World w_;
  store::EstablishmentScope a_;
  std::string map_, zone_, pack_, customer_;
  std::unique_ptr<Service> svc_;
};

}  // namespace velmora::inventory::testing
