/*
 * Builds a checkout service on top of a priced season, with real settings and pricing rows in the
 * database and a canned availability answer. SetUp creates the settings service first, then the
 * pack and its price, and finally the checkout that shares them. Tests add packs, extras and rules
 * through the helpers, and can change the settings or the inventory answer after the checkout
 * exists, because it holds the same objects.
 */
#pragma once
// The checkout's browsing world: the priced 2026 season of the pricing tests (zone "front",
// category "A", spot A1, 25 euro a day), sold online from establishment "sole", with the real
// online settings and a stand-in inventory whose answer the test sets.
#include <gtest/gtest.h>

#include "domain/checkout/adapters.h"
#include "domain/checkout/service.h"
#include "domain/pricingcfg/quote_fixture_testing.h"

namespace velmora::checkout::testing {

// Answers what the test put in Result and counts the calls.
class StandInInventory : public Inventory {
 public:
  inventory::AvailabilityResult PublicAvailability(const Context&, const store::EstablishmentScope&,
                                                   inventory::AvailabilityQuery q) const override {
    ++Calls;
    Last = q;
    return Result;
  }
  inventory::AvailabilityResult Result;
  // Mutable because the overridden method is const. Last keeps only the latest query, so a test
  // that checks several calls must read it between them.
  mutable int Calls = 0;
  mutable inventory::AvailabilityQuery Last;
};

class Fixture : public pricingcfg::PricedSeason {
 protected:
  void SetUp() override {
    PricedSeason::SetUp();
    // A skip raised in the base SetUp only returns from that function. Without this check the code
    // below would go on with a fixture that was never set up.
    if (IsSkipped()) return;
    online_ = std::make_shared<online::Service>(online::Deps{&db(), clock_, std::make_shared<audit::Writer>(clock_),
                                                             std::make_shared<event::Outbox>(clock_), nullptr,
                                                             nullptr, nullptr, "https://spiaggia.example", {}});
    // Needs online_, which SetFlow writes through, so it cannot move above the line that creates
    // it.
    SetFlow({});
    db().Exec(ctx_, "UPDATE zones SET map_id = $1 WHERE id = $2", {map_, zone_.ID});
    online_pack_ = OnlinePack("daily", 0);
    // Comes after OnlinePack so that the rule names a pack already stored.
    BaseRule(online_pack_.ID, 2000);
    inventory_ = std::make_shared<StandInInventory>();
    checkout_ = NewService({});
  }

  // Each call gives an independent service over the same database, clock, settings and inventory,
  // so a test can compare cache lifetimes. SetUp passes a zero duration. Deps members not assigned
  // here keep their defaults.
  std::unique_ptr<Service> NewService(std::chrono::nanoseconds cache_ttl) {
    Deps d;
    d.DB = &db();
    d.Clock = clock_;
    d.Settings = SettingsFrom(online_);
    d.Inventory = inventory_;
    d.PriceCacheTTL = cache_ttl;
    return std::make_unique<Service>(std::move(d));
  }

  // Online booking on, with the flow given.
  void SetFlow(online::Config flow, bool enabled = true, std::optional<bool> prices_on_map = std::nullopt) {
    online::Input in;
    in.BookingEnabled = enabled;
    in.Flow = std::move(flow);
    in.Theme.ShowPricesOnMap = prices_on_map;
    online_->Update(ctx_, &owner_, est(), std::nullopt, in);
  }

  store::Pack OnlinePack(std::string code, int sort, std::vector<std::string> formulas = {},
                         std::vector<std::string> channels = {"online"}) {
    store::Pack p;
    p.ID = store::NewID();
    p.EstablishmentID = a_.ID();
    p.Code = std::move(code);
    // Reads p.Code because code has already been moved from.
    p.Name = {{"it", p.Code}};
    p.Composition = {{"umbrella", 1}, {"bed", 2}};
    p.AllowedFormulas = std::move(formulas);
    p.Channels = std::move(channels);
    p.SortOrder = sort;
    p.Version = 1;
    p.CreatedAt = p.UpdatedAt = created_;
    store::InsertPack(ctx_, db(), a_, p);
    return p;
  }

  // Sold per booking, online, up to 3 at a time. The extra has no price until ExtraRule is called
  // with its ID.
  store::Extra OnlineExtra(std::string code, int sort, std::vector<std::string> packs = {}) {
    store::Extra x;
    x.ID = store::NewID();
    x.EstablishmentID = a_.ID();
    x.Code = std::move(code);
    x.PricingUnit = "per_booking";
    x.MaxQuantity = 3;
    x.AllowedPackIDs = std::move(packs);
    x.Channels = {"online"};
    x.SortOrder = sort;
    x.Version = 1;
    x.CreatedAt = x.UpdatedAt = created_;
    store::InsertExtra(ctx_, db(), a_, x);
    return x;
  }

  // Sets the base price of one extra for the fixture's season. The first argument is the extra's
  // ID, not its code: ExtraRule(x.ID, 500) prices x at 5 euros.
  void ExtraRule(const std::string& extra, money::Cents amount) {
    pricingcfg::RuleInput r;
    r.SeasonID = season_;
    r.Name = "Extra";
    r.TargetType = "extra";
    r.Stage = "base";
    r.TargetIDs = {extra};
    r.Action.Type = "set";
    r.Action.Amount = amount;
    PricedSeason::svc_->CreateRule(ctx_, &owner_, "", est(), r);
  }

  static std::vector<configerr::FieldError> FieldsOf(auto&& f) { return pricingcfg::FieldsOf(f); }

  std::shared_ptr<online::Service> online_;
  std::shared_ptr<StandInInventory> inventory_;
  std::unique_ptr<Service> checkout_;
  store::Pack online_pack_;
};

inline Date D(std::string_view s) { return Date::Parse(s); }

}  // namespace velmora::checkout::testing
