/*
 * Exercises the booking policy service against a real store, once for each test dialect. The
 * fixture prepares a season with one rate period, and the tests create, change and delete policies
 * through the service, then read back the records, the audit actions and the events. One test
 * follows a policy through its whole life; the other feeds in wrong input and checks which errors
 * are reported together and which step hides the later ones.
 */
#include "domain/pricingcfg/fixture_testing.h"

namespace velmora::pricingcfg {
namespace {

class PricingPolicies : public PricingCfgTest {
 protected:
  void SetUp() override {
    PricingCfgTest::SetUp();
    // The base set-up may skip the test, and a skip only leaves that function, so the seeding must
    // be held back here.
    if (IsSkipped()) return;
    season_ = Season(a_);
    RatePeriod(season_, "alta");
  }
  // The smallest input that passes: a season and a name, with scope and rules left empty. Cases
  // start from it and spoil only what they test.
  PolicyInput Input(std::string name = "Estate") {
    PolicyInput in;
    in.SeasonID = season_;
    in.Name = std::move(name);
    return in;
  }
  Policy Create(PolicyInput in) { return policies_->Create(ctx_, &owner_, "", est(), std::move(in)); }
  std::string season_;
};

TEST_P(PricingPolicies, ScopesByIDOrCodeAndVersions) {
  auto zone = Zone("front");
  auto pack = Pack("std");
  auto in = Input(" Estate ");
  in.Scope.Channels = {"desk"};
  // Two entries trim to the same "front" and must collapse into one, while the id stays beside the
  // code even though both name the same zone.
  in.Scope.Zones = {zone.ID, " front", "front "};
  in.Scope.Packs = {"std"};
  in.Scope.RatePeriods = {"alta"};
  in.Rules.MaxSpotsPerBooking = 3;
  auto p = Create(in);
  EXPECT_EQ(p.Name, "Estate");
  EXPECT_EQ(p.Scope.Zones, (std::vector<std::string>{zone.ID, "front"}));
  EXPECT_EQ(p.Rules.MaxSpotsPerBooking, 3);
  EXPECT_EQ(p.Engine().ID, p.ID);

  // The new input carries no scope, so the zones stored at creation must be gone afterwards.
  auto changed = policies_->Update(ctx_, &owner_, "", est(), p.ID, 1, Input("Alta"));
  EXPECT_EQ(changed.Version, 2);
  EXPECT_TRUE(changed.Scope.Zones.empty()) << "replaced, not merged";
  auto diff = LastDiff(p.ID);
  EXPECT_EQ(diff["before"]["Name"], "Estate");
  EXPECT_EQ(diff["after"]["Name"], "Alta");
  // The update has moved the policy to version 2, so deleting with 1 must fail and leave it in the
  // list read next.
  ExpectIs([&] { policies_->Delete(ctx_, &owner_, "", est(), p.ID, 1); }, configerr::ErrVersionConflict, "stale");
  EXPECT_EQ(policies_->List(ctx_, &viewer_, est(), season_, 50, "").Items.size(), 1u);
  EXPECT_TRUE(policies_->List(ctx_, &viewer_, est(), Season(a_, 2027), 50, "").Items.empty());
  policies_->Delete(ctx_, &owner_, "", est(), p.ID, std::nullopt);
  ExpectIs([&] { policies_->Get(ctx_, &viewer_, est(), p.ID); }, ErrPricingNotFound, "deleted");
  EXPECT_EQ(Actions(p.ID), (std::vector<std::string>{"booking_policy.created", "booking_policy.updated",
                                                    "booking_policy.deleted"}));
  EXPECT_EQ(Events().back()["entity"], "booking_policy");

  // A stored policy without rules reads as one that sets nothing.
  auto bare = Create(Input());
  db().Exec(ctx_, "UPDATE booking_policies SET rules = 'null' WHERE id = $1", {bare.ID});
  EXPECT_EQ(policies_->Get(ctx_, &viewer_, est(), bare.ID).Rules, policy::Rules{});
}

TEST_P(PricingPolicies, ValidationInThreeSteps) {
  Zone("front");
  Pack("std");
  struct Case {
    std::string what;
    std::function<void(PolicyInput&)> edit;
    Fields want;
  };
  // Each expected list is compared whole and in order, so an extra error fails a case as much as a
  // missing one.
  const Case cases[] = {
      {"name, channels and rules, never the season",
       [](PolicyInput& in) {
         in.Name = " ";
         // The unknown season and zone are wrong too, yet must not be reported, because the form
         // errors end the check first.
         in.SeasonID = "missing";
         in.Scope.Channels = {"web", "desk"};
         in.Scope.Zones = {"nowhere"};
         in.Rules.MinLeadTime = policy::MinLeadTime{-1, std::nullopt};
         in.Rules.MaxLeadTimeDays = -2;
       },
       {{"name", "Campo obbligatorio."},
        {"scope.channels[0]", "Canale sconosciuto."},
        {"rules", "min_lead_time.days must be >= 0"},
        {"rules", "max_lead_time_days must be >= 0"}}},
      {"the season alone",
       [](PolicyInput& in) {
         // With the form in order, the season is checked next and its error must come alone,
         // without the unknown zone.
         in.SeasonID = "";
         in.Scope.Zones = {"nowhere"};
       },
       {{"season_id", "Campo obbligatorio."}}},
      {"references at their cleaned positions",
       [](PolicyInput& in) {
         // The blank entry is dropped before the lookup, which moves "nowhere" from position 2 to
         // 1.
         in.Scope.Zones = {"front", " ", "nowhere"};
         in.Scope.Packs = {"vip"};
         in.Scope.RatePeriods = {"alta", "Alta"};
       },
       {{"scope.zones[1]", "Zona inesistente."},
        {"scope.packs[0]", "Pack inesistente."},
        {"scope.rate_periods[1]", "Periodo tariffario inesistente nella stagione."}}},
  };
  for (const auto& c : cases) {
    auto in = Input();
    c.edit(in);
    EXPECT_EQ(FieldsOf([&] { Create(in); }), c.want) << c.what;
  }
  // A rate period by its id is refused: only codes name periods.
  auto id = db().QueryOne(ctx_, "SELECT id FROM rate_periods WHERE season_id = $1", {season_}).Get<std::string>(0);
  auto in = Input();
  in.Scope.RatePeriods = {id};
  EXPECT_EQ(FieldsOf([&] { Create(in); }),
            (Fields{{"scope.rate_periods[0]", "Periodo tariffario inesistente nella stagione."}}));
  // Every create above was refused, so no event may have been left behind.
  EXPECT_TRUE(Events().empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, PricingPolicies, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::pricingcfg
