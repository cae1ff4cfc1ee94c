/*
 * Writes a small price list to the test database and offers helpers to extend it. SetUp creates
 * the season first, then the rate period, zone, pack, spot and base rule, keeping their IDs in
 * members that the helpers and tests share. Rules, policies, promo codes and agreements go through
 * the services, while zones, spots and the rate period are inserted directly. Request then builds
 * a booking that this list can price.
 */
#pragma once
// A priced 2026 season of the first establishment: one pack at 25 euro a day in zone "front"
// (category "A"), a spot there and the rate period "alta" over July and August.
#include <gmock/gmock.h>

#include "domain/agreements/agreements.h"
#include "domain/pricingcfg/fixture_testing.h"

namespace velmora::pricingcfg {

class PricedSeason : public PricingCfgTest {
 protected:
  void SetUp() override {
    PricingCfgTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the inserts
    // below would still run.
    if (IsSkipped()) return;
    season_ = Season(a_);
    store::RatePeriod rp{store::NewID(), "", season_, "alta", {{"it", "Alta"}}, "#ff0000",
                         {{calendar::Date::Parse("2026-07-01"), calendar::Date::Parse("2026-08-31")}},
                         3, 1, created_, created_};
    store::PricingInsertRatePeriod(ctx_, db(), a_, rp);
    zone_ = CategoryZone("front", "A");
    pack_ = Pack("std");
    spot_ = AddSpot("A1", zone_.ID);
    // Amounts are in cents: 2500 is 25 euro. The pack must exist by now, as the rule targets its
    // ID.
    BaseRule(pack_.ID, 2500);
  }

  // A day price of the pack, on the given days only when any are given.
  void BaseRule(const std::string& pack, money::Cents amount, std::vector<pricing::DateRange> days = {}) {
    RuleInput base;
    base.SeasonID = season_;
    base.Name = "Base";
    base.TargetType = "pack";
    base.Stage = "base";
    base.TargetIDs = {pack};
    base.Conditions.DateRanges = std::move(days);
    base.Action.Type = "set";
    base.Action.Amount = amount;
    svc_->CreateRule(ctx_, &owner_, "", est(), base);
  }

  // The mode "quantity" makes a zone of counted places, whose units the spot limit leaves out.
  store::Zone CategoryZone(std::string code, std::string category, int sort = 0, std::string mode = "seat") {
    store::Zone z;
    z.ID = store::NewID();
    z.Code = std::move(code);
    z.AssignmentMode = std::move(mode);
    z.PriceCategory = std::move(category);
    z.SortOrder = sort;
    z.CreatedAt = z.UpdatedAt = created_;
    store::InsertZone(ctx_, db(), a_, z);
    return z;
  }

  std::string AddSpot(std::string label, const std::string& zone) {
    // The first spot of a test creates the map and later ones reuse it, since a spot row carries a
    // map ID.
    if (map_.empty()) {
      map_ = store::NewID();
      db().Exec(ctx_,
                "INSERT INTO maps (id, establishment_id, width, height, created_at, updated_at) "
                "VALUES ($1, $2, 10, 10, $3, $3)",
                {map_, a_.ID(), created_});
    }
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO spots (id, establishment_id, map_id, zone_id, label, active, created_at, updated_at) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, $7)",
              {id, a_.ID(), map_, zone, label, true, created_});
    return id;
  }

  // Scope and rules are empty unless given. Policies with a higher priority come first in the
  // loaded list.
  std::string AddPolicy(std::string name, int priority, bool active, policy::Rules rules = {},
                        policy::Scope scope = {}) {
    PolicyInput in;
    in.SeasonID = season_;
    in.Name = std::move(name);
    in.Priority = priority;
    in.Active = active;
    in.Rules = std::move(rules);
    in.Scope = std::move(scope);
    return policies_->Create(ctx_, &owner_, "", est(), std::move(in)).ID;
  }

  // Ten percent off.
  void AddPromo(std::string code, std::optional<int> max_uses, int uses,
                std::optional<calendar::Date> from = std::nullopt) {
    PromoCodeInput in;
    in.Code = std::move(code);
    in.Action.Type = "percent_off";
    in.Action.Percent = pricing::ParseDecimal("10");
    in.MaxUses = max_uses;
    in.ValidFrom = from;
    auto c = svc_->CreatePromoCode(ctx_, &owner_, "", est(), std::move(in));
    // The uses are written straight to the row, so a test can start from a spent code, 3 of 3, or
    // even from 4 of 3, without making bookings.
    db().Exec(ctx_, "UPDATE promo_codes SET uses = $1 WHERE id = $2", {uses, c.ID});
  }

  // Twenty percent off, on the given channels (none: the desk).
  std::string AddAgreement(std::vector<std::string> channels) {
    // Built on the fixture's own database and clock, so the agreement is visible to the quotes
    // under test.
    agreements::Service svc(agreements::Deps{&db(), clock_, std::make_shared<audit::Writer>(clock_),
                                             std::make_shared<event::Outbox>(clock_)});
    agreements::AgreementInput in;
    in.Name = "Hotel";
    in.Code = "HOTEL";
    in.Action.Type = "percent_off";
    in.Action.Percent = pricing::ParseDecimal("20");
    in.Terms.Channels = std::move(channels);
    return svc.CreateAgreement(ctx_, &owner_, "", est(), std::move(in)).ID;
  }

  // One line by zone, without a spot or a season: the season is then found from the start date.
  // With the base rule, two days cost 5000.
  SimulateInput Request(const std::string& from, const std::string& to) {
    SimulateInput in;
    in.Channel = "desk";
    in.StartsOn = calendar::Date::Parse(from);
    in.EndsOn = calendar::Date::Parse(to);
    in.Slots = calendar::Slots("FULL");
    in.Formula = "day";
    in.Lines = {pricing::LineInput{pack_.ID, zone_.ID, "", {}, {}}};
    return in;
  }

  std::string season_, spot_, map_;
  store::Zone zone_;
  store::Pack pack_;
};

}  // namespace velmora::pricingcfg
