#pragma once
// For release and resale tests: the booking fixture's priced 2026 season with a holder, a season
// pass written to the store with its "season" allocations, the pass service over the real
// inventory (through a port that counts removals and can run a step after each removal or restore), and the
// booking service with the real resale hook and credit ledger.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/booking/fixture_testing.h"
#include "domain/credit/service.h"
#include "domain/pass/adapters.h"
#include "domain/pass/service.h"
#include "domain/policy/resolve.h"
#include "errors/testing.h"
#include "store/season_releases.h"
#include "store/spot_allocations.h"

namespace velmora::pass::testing {

using booking::testing::D;

class CountingInventory : public pass::Inventory {
 public:
  explicit CountingInventory(std::shared_ptr<const pass::Inventory> real) : real_(std::move(real)) {}
  void RemoveSeasonDays(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                        const inventory::SeasonDays& days) const override {
    {
      // Releases run in parallel; the booking lock that orders them today is the service's, not ours.
      std::lock_guard lock(mu_);
      removed.push_back(days);
    }
    real_->RemoveSeasonDays(ctx, q, scope, days);
    if (after_remove) after_remove(q);
  }
  void RestoreSeasonDays(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         const inventory::SeasonDays& days) const override {
    real_->RestoreSeasonDays(ctx, q, scope, days);
    if (after_restore) after_restore(q);
  }
  mutable std::vector<inventory::SeasonDays> removed;  // read once the releases are done
  std::function<void(store::Querier&)> after_remove, after_restore;

 private:
  std::shared_ptr<const pass::Inventory> real_;
  mutable std::mutex mu_;
};

class ReleaseTest : public booking::testing::BookingTest {
 protected:
  void SetUp() override {
    BookingTest::SetUp();
    if (IsSkipped()) return;
    credits_ = std::make_shared<credit::Service>(credit::Deps{&db(), clock_, audit_, outbox_, nullptr, nullptr});
    customers_->UseCreditLedger(credits_);
    holder_ = AddCustomer("Bianchi");
    resale_ = NewResale(ResaleDeps{clock_, CreditsPort(customers_), nullptr});
    auto deps = NewDeps();
    deps.Releases = resale_;
    bookings_ = std::make_unique<booking::Service>(std::move(deps));
    inventory_port_ = std::make_shared<CountingInventory>(InventoryPort(inventory_));
    Deps pd;
    pd.DB = &db();
    pd.Clock = clock_;
    pd.Audit = audit_;
    pd.Outbox = outbox_;
    pd.Inventory = inventory_port_;
    pd.Credits = CreditsPort(customers_);
    passes_ = NewService(std::move(pd));
  }

  static policy::Rules Rules(bool customer_release, std::optional<std::int64_t> credit_percent) {
    policy::Rules r;
    r.CustomerCanReleaseSeasonDays = customer_release;
    if (credit_percent) r.SeasonReleaseCredit = policy::SeasonReleaseCredit{true, *credit_percent};
    return r;
  }

  struct PassSeed {
    std::string status = "confirmed";
    const char* from = "2026-06-01";
    const char* to = "2026-09-30";
    const char* slots = "FULL";
    policy::Rules rules = Rules(true, 50);
    std::string spot;            // empty: the first spot
    std::string second_spot;     // from switch_on on, when given
    const char* switch_on = "";
  };
  // The holder's pass with its line and a "season" allocation for every half-day it covers.
  store::Booking SeedPass(PassSeed s) {
    if (s.spot.empty()) s.spot = spots_[0];
    auto stored = StoreBooking(s.status, {s.spot}, s.from, s.to);
    policy::Snapshot snap;
    snap.Version = 1;
    snap.Channel = "desk";
    snap.Rules = s.rules;
    snap.ResolvedAt = created_;
    db().Exec(ctx_,
              "UPDATE bookings SET is_season_pass = $1, formula = 'season', customer_id = $2, slots = $3, "
              "policy_snapshot = $4 WHERE id = $5",
              {true, holder_, std::string(s.slots), policy::Marshal(snap), stored.Booking.ID});
    std::vector<store::SpotAllocation> rows;
    for (auto day : calendar::Range(D(s.from), D(s.to))) {
      for (auto slot : calendar::Slots(s.slots).Expand()) {
        store::SpotAllocation a;
        a.ID = store::NewID();
        a.SpotID = !s.second_spot.empty() && day >= D(s.switch_on) ? s.second_spot : s.spot;
        a.Date = day;
        a.Slot = std::string(calendar::SlotText(slot));
        a.Kind = "season";
        a.BookingID = stored.Booking.ID;
        a.BookingLineID = stored.Lines[0].ID;
        a.CreatedAt = created_;
        rows.push_back(std::move(a));
      }
    }
    store::InsertSpotAllocations(ctx_, db(), a_, rows);
    lines_[stored.Booking.ID] = stored.Lines[0].ID;
    pass_line_ = stored.Lines[0].ID;
    return store::PassGetBooking(ctx_, db(), a_, stored.Booking.ID);
  }

  ReleaseInput Days(std::vector<const char*> days, std::string slots = "") {
    ReleaseInput in;
    for (auto d : days) in.Dates.push_back(D(d));
    in.Slots = std::move(slots);
    return in;
  }

  // The pass's allocations on one day, "AM"/"PM" with the spot's position in spots_.
  std::vector<std::string> Held(const store::Booking& pass, const char* day) {
    std::vector<std::string> out;
    for (const auto& a : store::SeasonAllocationsOfLine(ctx_, db(), a_, lines_.at(pass.ID), D(day), D(day))) {
      auto at = std::find(spots_.begin(), spots_.end(), a.SpotID) - spots_.begin();
      out.push_back(a.Slot + std::to_string(at));
    }
    return out;
  }
  std::int64_t Where(const std::string& table, const std::string& where, const store::Args& args = {}) {
    return db().QueryOne(ctx_, "SELECT COUNT(*) FROM " + table + " WHERE " + where, args).Get<std::int64_t>(0);
  }
  // The pass's audit actions and their changes, oldest first.
  std::vector<std::pair<std::string, nlohmann::json>> Audit(const std::string& pass_id) {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    auto rs = db().Query(ctx_, "SELECT action, diff, actor_type FROM audit_log WHERE entity_id = $1 ORDER BY id",
                         {pass_id});
    while (auto r = rs.Next()) {
      auto diff = nlohmann::json::parse(r->Get<std::string>(1));
      diff["actor_type"] = r->Get<std::string>(2);
      out.emplace_back(r->Get<std::string>(0), std::move(diff));
    }
    return out;
  }
  std::vector<std::pair<std::string, nlohmann::json>> SeasonEvents() {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    auto rs = db().Query(ctx_,
                         "SELECT type, payload FROM outbox_events WHERE establishment_id = $1 AND type LIKE "
                         "'season.%' ORDER BY id",
                         {est()});
    while (auto r = rs.Next()) out.emplace_back(r->Get<std::string>(0), nlohmann::json::parse(r->Get<std::string>(1)));
    return out;
  }
  money::Cents Balance() { return credits_->CreditBalance(ctx_, db(), a_, holder_, D("2026-06-01")); }
  std::int64_t Movements() { return Where("customer_credits", "customer_id = $1", {holder_}); }

  std::string holder_, pass_line_;  // the line of the latest pass
  std::map<std::string, std::string> lines_;  // pass -> its line
  std::shared_ptr<credit::Service> credits_;
  std::shared_ptr<Resale> resale_;
  std::shared_ptr<CountingInventory> inventory_port_;
  std::shared_ptr<Service> passes_;
};

}  // namespace velmora::pass::testing
