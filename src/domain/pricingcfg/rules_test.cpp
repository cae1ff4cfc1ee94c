/*
 * Exercises price rules through the service against a real store, once for each dialect. The tests
 * follow a rule from creation to deletion with its sequence numbers, versions, audit rows and
 * events, then pin down the order in which bad input is refused. They also show that a failed
 * replacement leaves nothing behind and that a stored rule which can't be decoded fails its read.
 * Most start from one small valid rule and change only what the case is about.
 */
#include "domain/pricingcfg/fixture_testing.h"

namespace velmora::pricingcfg {
namespace {

class PricingRules : public PricingCfgTest {
 protected:
  // The least a valid rule needs: no targets, no conditions, and a "set" action, which the "base"
  // stage allows.
  RuleInput Rule(std::string season, std::string name = "Base") {
    RuleInput in;
    in.SeasonID = std::move(season);
    in.Name = std::move(name);
    in.TargetType = "pack";
    in.Stage = "base";
    in.Action.Type = "set";
    in.Action.Amount = 2500;
    return in;
  }
  PriceRule Create(RuleInput in) { return svc_->CreateRule(ctx_, &owner_, "203.0.113.9", est(), std::move(in)); }
};

// One long story whose steps depend on each other: the final counts of audit actions and events
// include every change made above them.
TEST_P(PricingRules, SequenceTargetsAndAudit) {
  auto season = Season(a_);
  auto pack = Pack("std");
  auto first = Create(Rule(season));
  EXPECT_EQ(first.Seq, 1);
  EXPECT_EQ(first.Version, 1);
  // Moves the stored number far ahead, so the 42 below proves that numbering continues from the
  // highest one and not from the count of rules.
  db().Exec(ctx_, "UPDATE price_rules SET seq = 41 WHERE id = $1", {first.ID});

  auto in = Rule(season, " Alta ");
  // The same pack twice, once padded, and two blanks: a single clean id must remain.
  in.TargetIDs = {" " + pack.ID + " ", pack.ID, "", "  "};
  auto second = Create(in);
  EXPECT_EQ(second.Seq, 42);
  EXPECT_EQ(second.Name, "Alta");
  EXPECT_EQ(second.TargetIDs, std::vector<std::string>{pack.ID});
  EXPECT_EQ(svc_->GetRule(ctx_, &viewer_, est(), first.ID).TargetIDs, std::vector<std::string>{});
  // A rule without targets is stored as NULL but read back as an empty list.
  EXPECT_TRUE(db().QueryOne(ctx_, "SELECT target_ids FROM price_rules WHERE id = $1", {first.ID}).At(0).IsNull());

  // Renaming the oldest rule makes it the newest.
  clock_->Advance(std::chrono::minutes(5));
  // No expected version, so the update goes through whatever is stored and raises the version from
  // 1 to 2.
  auto renamed = svc_->UpdateRule(ctx_, &owner_, "", est(), first.ID, std::nullopt, Rule(season, "Bassa"));
  EXPECT_EQ(renamed.Seq, 43);
  EXPECT_EQ(renamed.Version, 2);
  EXPECT_EQ(renamed.CreatedAt, first.CreatedAt);
  EXPECT_NE(renamed.UpdatedAt, first.UpdatedAt);
  auto diff = LastDiff(first.ID);
  EXPECT_EQ(diff["before"]["Name"], "Base");
  EXPECT_EQ(diff["after"]["Name"], "Bassa");
  EXPECT_EQ(diff["after"]["Action"]["type"], "set");

  ExpectIs([&] { svc_->UpdateRule(ctx_, &owner_, "", est(), first.ID, 1, Rule(season)); },
           configerr::ErrVersionConflict, "stale version");
  try {
    // Version 1 is stale after the update, and the error carries the current 2. If this delete
    // went through, the next one would find no rule and fail the test.
    svc_->DeleteRule(ctx_, &owner_, "", est(), first.ID, 1);
  } catch (const configerr::VersionConflictError& e) {
    EXPECT_EQ(e.Current(), 2);
  }
  svc_->DeleteRule(ctx_, &owner_, "", est(), first.ID, 2);
  ExpectIs([&] { svc_->GetRule(ctx_, &owner_, est(), first.ID); }, ErrPricingNotFound, "deleted");
  ExpectIs([&] { svc_->DeleteRule(ctx_, &owner_, "", est(), first.ID, std::nullopt); }, ErrPricingNotFound, "twice");
  EXPECT_EQ(Actions(first.ID),
            (std::vector<std::string>{"price_rule.created", "price_rule.updated", "price_rule.deleted"}));
  auto events = Events();
  // Two creations, one update and one deletion; the refused calls add no event.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["entity"], "price_rule");
  EXPECT_EQ(events[0]["change"], "created");
  EXPECT_EQ(events[0]["season_id"], season);
  EXPECT_EQ(events[3]["change"], "deleted");

  // The first rule is gone, so all three filters together leave just the second.
  auto page = svc_->ListRules(ctx_, &viewer_, est(), "", 50, {season, "base", "pack"});
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_TRUE(svc_->ListRules(ctx_, &viewer_, est(), "", 50, {"", "modifier", ""}).Items.empty());
}

// Each case breaks a valid rule in one or more ways and expects the exact list of fields, which
// shows which check speaks first and which ones report together.
TEST_P(PricingRules, ValidationOrder) {
  auto season = Season(a_);
  auto pack = Pack("std");
  struct Case {
    std::string what;
    std::function<void(RuleInput&)> edit;
    Fields want;
  };
  const Case cases[] = {
      {"a blank name alone, though season and targets are wrong",
       [](RuleInput& in) {
         // Three faults, one answer: the name is checked before the season and the targets are
         // looked at.
         in.Name = " ";
         in.SeasonID = "";
         in.TargetIDs = {"x"};
       },
       {{"name", "Campo obbligatorio."}}},
      {"a long name", [](RuleInput& in) { in.Name = std::string(201, 'n'); }, {{"name", "Massimo 200 caratteri."}}},
      {"no season", [](RuleInput& in) { in.SeasonID = " "; }, {{"season_id", "Campo obbligatorio."}}},
      {"another establishment's season", [&](RuleInput& in) { in.SeasonID = Season(b_, 2027); },
       {{"season_id", "Stagione inesistente."}}},
      {"an action of the wrong stage",
       [](RuleInput& in) {
         // The stage and the action are each known on their own; the engine refuses the pair.
         in.Stage = "discount";
         in.Action.Type = "set";
       },
       {{"action.type", "Valore non valido: \"set\" is not allowed in stage \"discount\"."}}},
      {"unknown targets at their cleaned positions",
       [&](RuleInput& in) { in.TargetIDs = {"a", " ", pack.ID, "b", "a"}; },
       {{"target_ids[0]", "Elemento del catalogo inesistente."}, {"target_ids[2]", "Elemento del catalogo inesistente."}}},
      {"a pack id where extras are priced",
       [&](RuleInput& in) {
         // The pack exists, but a rule for extras looks its ids up among the extras.
         in.TargetType = "extra";
         in.TargetIDs = {pack.ID};
       },
       {{"target_ids[0]", "Elemento del catalogo inesistente."}}},
  };
  for (const auto& c : cases) {
    // A fresh rule each time, so one case's edit can't leak into the next.
    auto in = Rule(season);
    c.edit(in);
    EXPECT_EQ(FieldsOf([&] { Create(in); }), c.want) << c.what;
  }
  EXPECT_TRUE(Events().empty()) << "nothing written";
}

TEST_P(PricingRules, ReplaceIsAllOrNothing) {
  auto season = Season(a_);
  auto other = Season(a_, 2027);
  auto keep = Create(Rule(season, "uno"));
  auto foreign = Create(Rule(other, "altra"));
  // The rule to keep comes first, so it is already deleted when the foreign one is refused;
  // finding it afterwards proves the rollback.
  EXPECT_EQ(FieldsOf([&] {
              svc_->ReplaceRules(ctx_, &owner_, "", est(), season, {keep.ID, foreign.ID}, {});
            }),
            (Fields{{"replace_ids", "La regola appartiene a un'altra stagione."}}));
  EXPECT_EQ(svc_->GetRule(ctx_, &owner_, est(), keep.ID).Name, "uno") << "the first stays";

  // All four name the other season, which the call must override. The blank name comes last, so
  // the failure strikes after one deletion and three creations.
  std::vector<RuleInput> inputs{Rule(other, "a"), Rule(other, "b"), Rule(other, "c"), Rule(other, " ")};
  EXPECT_EQ(FieldsOf([&] { svc_->ReplaceRules(ctx_, &owner_, "", est(), season, {keep.ID}, inputs); }),
            (Fields{{"rules[3].name", "Campo obbligatorio."}}));
  inputs[3].Name = "d";
  // Now the name is valid and the engine refuses the action instead; its nested field gets the
  // same index prefix.
  inputs[3].Stage = "discount";
  EXPECT_EQ(FieldsOf([&] { svc_->ReplaceRules(ctx_, &owner_, "", est(), season, {keep.ID}, inputs); }),
            (Fields{{"rules[3].action.type", "Valore non valido: \"set\" is not allowed in stage \"discount\"."}}));
  inputs.pop_back();
  // The same rule listed twice counts as one replacement. That it can still be deleted shows that
  // both failed attempts were undone.
  auto done = svc_->ReplaceRules(ctx_, &owner_, "", est(), season, {keep.ID, " " + keep.ID}, inputs);
  EXPECT_EQ(done.Replaced, 1);
  ASSERT_EQ(done.Rules.size(), 3u);
  EXPECT_EQ(done.Rules[0].SeasonID, season) << "the given season wins";
  // Sequence numbers rise in the order of the inputs.
  EXPECT_LT(done.Rules[0].Seq, done.Rules[1].Seq);
  EXPECT_LT(done.Rules[1].Seq, done.Rules[2].Seq);
  auto none = svc_->ReplaceRules(ctx_, &owner_, "", est(), season, {}, {});
  EXPECT_EQ(none.Replaced, 0);
  EXPECT_TRUE(none.Rules.empty());
}

TEST_P(PricingRules, UndecodableRowsFailTheirReads) {
  auto rule = Create(Rule(Season(a_)));
  // Well-formed JSON with a number where the action's type must be text, so it is the decoding
  // into an action that fails.
  db().Exec(ctx_, "UPDATE price_rules SET action = $1 WHERE id = $2", {"{\"type\": 5}", rule.ID});
  try {
    svc_->GetRule(ctx_, &owner_, est(), rule.ID);
    // Reached only if the read succeeds, which would mean the bad row went unnoticed.
    ADD_FAILURE() << "read";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("pricingconfig: rule " + rule.ID + " action: ")) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, PricingRules, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::pricingcfg
