#pragma once
// For the inventory store tests: a migrated database with two establishments, a map with one
// seat zone and three spots in the first, a booking with two lines, a panel hold and a pool;
// row builders for spot and pool allocations.
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/inventory_rows.h"
#include "store/pool_usage.h"
#include "store/seed_testing.h"
#include "store/spot_allocations.h"

namespace velmora::store::inventorytest {

using calendar::Date;
inline Date D(const char* s) { return Date::Parse(s); }
inline const Instant kNow = *ParseRFC3339("2026-06-20T10:00:00Z");

// fn must fail with exactly this text.
template <class F>
void ExpectMessage(F&& fn, std::string_view text) {
  try {
    fn();
    ADD_FAILURE() << "no error, want " << text;
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string_view(e.what()), text);
  }
}

// A pool of a's, on zone or loose.
inline std::string InsertPool(seed::World& w, const EstablishmentScope& a, std::optional<std::string> zone,
                              std::int64_t capacity, bool system, std::string overrides = "[]") {
  auto id = NewID();
  w.Exec("INSERT INTO pools (id, establishment_id, zone_id, component_code, capacity, capacity_overrides, "
         "system_managed, created_at, updated_at) VALUES ($1, $2, $3, 'lettino', $4, $5, $6, $7, $7)",
         {id, a.ID(), zone, capacity, overrides, system, seed::kT0});
  return id;
}

// A zone of the given mode on map; "zone" and "quantity" zones get a system pool of that capacity.
inline std::string InsertZone(seed::World& w, const EstablishmentScope& a, const std::string& map, std::string code,
                              const std::string& mode, std::int64_t capacity, std::optional<std::string> quota) {
  auto id = w.Zone(a, map, std::move(code));
  w.Exec("UPDATE zones SET assignment_mode = $1, online_quota = $2 WHERE id = $3", {mode, quota, id});
  if (mode != "seat") InsertPool(w, a, id, capacity, true);
  return id;
}

// A migrated database of the dialect under test with two establishments, a_ ("sole") and b_
// ("mare"), seeded through w_.
class TwoEstablishments : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = seed::MigratedTestDB(GetParam());
    w_.q = t_->db.get();
    a_ = w_.Establishment("sole");
    b_ = w_.Establishment("mare");
  }

  DB& db() { return *t_->db; }

  Context ctx_ = Context::Background();
  std::unique_ptr<TestDB> t_;
  seed::World w_;
  EstablishmentScope a_, b_;
};

class InventoryTables : public TwoEstablishments {
 protected:
  void SetUp() override {
    TwoEstablishments::SetUp();
    if (IsSkipped()) return;
    map_ = w_.Map(a_);
    zone_ = w_.Zone(a_, map_, "A");
    for (const char* label : {"1", "2", "3"}) spots_.push_back(w_.Spot(a_, map_, zone_, label));
    customer_ = w_.Customer(a_, "Rossi");
    pack_ = w_.Pack(a_, "OMB");
    booking_ = AddBooking("held", "online");
    line1_ = w_.Line(a_, booking_, pack_, zone_);
    line2_ = w_.Line(a_, booking_, pack_, zone_);
    hold_ = w_.Hold(a_, D("2026-07-01"));
    pool_ = AddPool();
  }

  std::string AddBooking(std::string status, std::string channel) {
    seed::World::Booking b;
    b.customer = customer_;
    b.status = std::move(status);
    b.starts = D("2026-07-01");
    b.ends = D("2026-07-31");
    auto id = w_.AddBooking(a_, b);
    w_.Exec("UPDATE bookings SET channel = $1 WHERE id = $2", {channel, id});
    return id;
  }

  std::string AddPool(std::optional<std::string> zone = std::nullopt, std::int64_t capacity = 10,
                      bool system = false, std::string overrides = "[]") {
    return InsertPool(w_, a_, std::move(zone), capacity, system, std::move(overrides));
  }

  // A row of the booking's line (kind "booking", "season" or "hold" with an expiry).
  SpotAllocation LineRow(const std::string& spot, const char* day, std::string slot, std::string kind = "booking",
                         std::optional<Instant> expires = std::nullopt, const std::string* line = nullptr) {
    SpotAllocation r;
    r.ID = NewID();
    r.SpotID = spot;
    r.Date = D(day);
    r.Slot = std::move(slot);
    r.Kind = std::move(kind);
    r.BookingID = booking_;
    r.BookingLineID = line ? *line : line1_;
    r.ExpiresAt = expires;
    r.CreatedAt = seed::kT0;
    return r;
  }

  SpotAllocation HoldRow(const std::string& spot, const char* day, std::string slot, Instant expires) {
    SpotAllocation r;
    r.ID = NewID();
    r.SpotID = spot;
    r.Date = D(day);
    r.Slot = std::move(slot);
    r.Kind = "hold";
    r.HoldID = hold_;
    r.ExpiresAt = expires;
    r.CreatedAt = seed::kT0;
    return r;
  }

  PoolAllocation PoolRow(const char* day, std::string slot, std::int64_t qty, std::string kind,
                         std::optional<Instant> expires = std::nullopt, std::string channel = "desk") {
    PoolAllocation r;
    r.ID = NewID();
    r.PoolID = pool_;
    r.Date = D(day);
    r.Slot = std::move(slot);
    r.Kind = std::move(kind);
    r.Channel = std::move(channel);
    r.Quantity = qty;
    r.BookingID = booking_;
    r.BookingLineID = line1_;
    r.ExpiresAt = expires;
    r.CreatedAt = seed::kT0;
    return r;
  }

  std::int64_t Count(std::string_view table) {
    return db().QueryOne(ctx_, "SELECT COUNT(*) FROM " + std::string(table)).Get<std::int64_t>(0);
  }

  // Runs fn on n threads at once, each in a transaction of its own; answers how many committed
  // with fn's answer true. A failing writer fails the test unless failures are expected.
  template <class F>
  int RaceWriters(int n, F fn, bool expect_failures = false) {
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        try {
          bool won = false;
          RunInTx(ctx_, db(), [&](Tx& tx) { won = fn(tx, i); });
          if (won) ++wins;
        } catch (const std::exception& e) {
          if (!expect_failures) ADD_FAILURE() << "writer " << i << ": " << e.what();
        }
      });
    }
    for (auto& t : threads) t.join();
    return wins;
  }

  std::string map_, zone_, customer_, pack_, booking_, line1_, line2_, hold_, pool_;
  std::vector<std::string> spots_;
};

}  // namespace velmora::store::inventorytest
