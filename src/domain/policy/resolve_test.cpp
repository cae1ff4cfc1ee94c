/*
 * Checks how a policy is chosen and merged, how a snapshot survives being written and read back,
 * how a scope looks as JSON, and what a guest owes now. Where cases differ just in data, a table
 * of named rows holds input and expected result, and the name is printed when a row fails. Make
 * and Desk build the policies and the one request that the matching rows are measured against.
 * Several JSON strings and error texts are compared whole, so a changed key order or wording fails
 * here.
 */
#include "domain/policy/resolve.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora::policy {
namespace {

// Rules left out are empty, so such a policy adds nothing to the defaults and a row can test the
// choice of policy alone.
Policy Make(std::string id, std::int64_t priority, Scope scope, Rules rules = {}) {
  return Policy{std::move(id), std::move(scope), std::move(rules), priority};
}

Target Desk() {
  // A line on a spot of zone "front" (id z1) with pack p1 "std", a stay touching period "high".
  return Target{"desk", {"z1", "front"}, {"p1", "std"}, {"high"}};
}

// The ordering rows isolate one tie-break each. In "priority first" b wins with 2 against 1
// although a has two scope lists and b none; in "then specificity" both have priority 1, and b's
// two lists beat a's one in spite of the smaller id a; in "then smaller id" both have one list, so
// a wins although b is given first.
TEST(Resolve, MatchingAndOrder) {
  struct Case {
    const char* name;
    std::vector<Policy> policies;
    std::string want;
  } cases[] = {
      {"none", {}, ""},
      {"none matching", {Make("a", 9, Scope{{"online"}, {}, {}, {}})}, ""},
      {"empty scope matches", {Make("a", 0, Scope{})}, "a"},
      {"zone by code", {Make("a", 0, Scope{{}, {"front"}, {}, {}})}, "a"},
      {"zone by id", {Make("a", 0, Scope{{}, {"z1"}, {}, {}})}, "a"},
      {"other zone", {Make("a", 0, Scope{{}, {"back"}, {}, {}})}, ""},
      {"pack and period", {Make("a", 0, Scope{{"desk", "api"}, {}, {"std"}, {"low", "high"}})}, "a"},
      {"other period", {Make("a", 0, Scope{{}, {}, {}, {"low"}})}, ""},
      {"priority first", {Make("a", 1, Scope{{"desk"}, {"front"}, {}, {}}), Make("b", 2, Scope{})}, "b"},
      {"then specificity", {Make("a", 1, Scope{{"desk"}, {}, {}, {}}), Make("b", 1, Scope{{}, {"front"}, {"std"}, {}})}, "b"},
      {"then smaller id", {Make("b", 1, Scope{{"desk"}, {}, {}, {}}), Make("a", 1, Scope{{}, {}, {"std"}, {}})}, "a"},
      {"given order does not matter", {Make("a", 1, Scope{{}, {}, {"std"}, {}}), Make("b", 1, Scope{{"desk"}, {}, {}, {}})}, "a"},
  };
  const Rules defaults = DefaultRules();
  for (const auto& c : cases) {
    // Kept to show that Resolve leaves the caller's list in the order it was given.
    auto before = c.policies;
    auto got = Resolve(c.policies, defaults, Desk());
    EXPECT_EQ(got.PolicyID, c.want) << c.name;
    // With no match the whole result is compared, not just the empty id: priority must be 0 and
    // the rules exactly the defaults.
    if (c.want.empty()) {
      EXPECT_EQ(got, (Resolution{"", 0, defaults})) << c.name;
    }
    ASSERT_EQ(c.policies.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(c.policies[i].ID, before[i].ID) << c.name;
  }
  // A target with no zones fails a zone-scoped policy.
  Target bare{"desk", {}, {}, {}};
  // An empty list means opposite things on the two sides: in a scope it accepts everything, in a
  // target it offers nothing that a non-empty scope list could match.
  EXPECT_FALSE(Matches(Scope{{}, {"front"}, {}, {}}, bare));
  EXPECT_TRUE(Matches(Scope{}, bare));
}

TEST(Resolve, MergeLaysMembersOverDefaults) {
  const Rules defaults = DefaultRules();
  Rules over;
  // Each of these records sets a single member, so the comparison below shows whether its absent
  // members let the default through.
  over.Payment = Payment{std::nullopt, DepositRule{std::nullopt, 30}, std::nullopt};
  over.Cancellation = std::vector<CancellationTier>{{7, 80, "credit"}};
  over.MinLeadTime = MinLeadTime{std::nullopt, "18:00"};
  over.Duration = Duration{std::nullopt, std::nullopt, 10, std::nullopt};
  over.ApprovalRequired = true;
  over.CreditValidityDays = 30;
  auto got = Resolve({Make("p", 5, Scope{}, over)}, defaults, Desk());
  EXPECT_EQ(got.PolicyID, "p");
  EXPECT_EQ(got.Priority, 5);

  Rules want = DefaultRules();
  want.Payment->Deposit = DepositRule{std::nullopt, 30};  // mode, balance due kept; type stays absent
  want.Cancellation = over.Cancellation;                   // replaced whole
  want.MinLeadTime->CutoffTime = "18:00";
  want.Duration->MaxDays = 10;
  want.ApprovalRequired = true;
  want.CreditValidityDays = 30;
  EXPECT_EQ(got.Rules, want);

  // Records absent from base are created; an empty list in over still replaces.
  Rules base;
  Rules o2;
  o2.SameDayBooking = SameDayBooking{false, std::nullopt, std::nullopt};
  o2.Duration = Duration{std::vector<Formula>{}, std::nullopt, std::nullopt, std::nullopt};
  o2.Cancellation = std::vector<CancellationTier>{};
  // Gives the base a filled tier list, so that the empty one in o2 has something to replace; an
  // absent list would have left these tiers standing.
  base.Cancellation = DefaultRules().Cancellation;
  auto m = Merge(base, o2);
  ASSERT_TRUE(m.SameDayBooking);
  EXPECT_EQ(m.SameDayBooking->Enabled, false);
  ASSERT_TRUE(m.Duration && m.Duration->AllowedFormulas);
  EXPECT_TRUE(m.Duration->AllowedFormulas->empty());
  ASSERT_TRUE(m.Cancellation);
  EXPECT_TRUE(m.Cancellation->empty());
  // Nothing in over: base whole, and the result shares nothing with it.
  auto copy = Merge(defaults, Rules{});
  EXPECT_EQ(copy, defaults);
  // Changes the copy and then reads the source: 100 must still stand in the first default tier.
  copy.Cancellation->at(0).RefundPercent = 1;
  EXPECT_EQ(defaults.Cancellation->at(0).RefundPercent, 100);
}

TEST(Snapshot, JSONOrderRoundTripAndErrors) {
  Rules rules;
  rules.ApprovalRequired = false;
  rules.CreditValidityDays = 30;
  // A fraction and an offset together: 12:00:00.25 at +02:00 must be written as 10:00:00.25Z, in
  // UTC and without padding zeros.
  auto at = *ParseRFC3339("2026-07-01T12:00:00.25+02:00");
  auto s = NewSnapshot(Resolution{"pol_1", 3, rules}, "online", at);
  EXPECT_EQ(Marshal(s),
            R"({"version":1,"policy_id":"pol_1","priority":3,"channel":"online",)"
            R"("rules":{"approval_required":false,"credit_validity_days":30},"resolved_at":"2026-07-01T10:00:00.25Z"})");
  EXPECT_EQ(ParseSnapshot(Marshal(s)), s);

  // An empty policy id and channel are left out of the text, yet must read back as empty strings
  // for the round trip to hold.
  auto none = NewSnapshot(Resolution{"", 0, DefaultRules()}, "", *ParseRFC3339("2026-07-01T10:00:00Z"));
  auto text = Marshal(none);
  EXPECT_EQ(text.find("policy_id"), std::string::npos);
  EXPECT_EQ(text.find("channel"), std::string::npos);
  EXPECT_NE(text.find(R"("resolved_at":"2026-07-01T10:00:00Z")"), std::string::npos);
  EXPECT_EQ(ParseSnapshot(text), none);

  struct Bad {
    const char* json;
    // Null where the cause comes from the JSON library: just the prefix is checked then, so the
    // test does not hang on that library's wording.
    const char* want;
  } bad[] = {
      {"{}", "policy: invalid snapshot: unsupported version 0"},
      {R"({"version":2})", "policy: invalid snapshot: unsupported version 2"},
      {"[1]", "policy: invalid snapshot: snapshot must be an object"},
      {R"({"version":1,"resolved_at":"yesterday"})", "policy: invalid snapshot: resolved_at \"yesterday\" is not an RFC 3339 time"},
      {R"({"version":1,"rules":{"max_spots_per_booking":"four"}})", nullptr},
      {"not json", nullptr},
  };
  for (const auto& b : bad) {
    try {
      ParseSnapshot(b.json);
      // Reached when parsing did not throw, which would otherwise let a bad row pass silently.
      ADD_FAILURE() << b.json;
    } catch (const errors::Error& e) {
      EXPECT_TRUE(errors::Is(e, ErrInvalidSnapshot)) << b.json;
      if (b.want) EXPECT_STREQ(e.what(), b.want);
      else EXPECT_TRUE(std::string_view(e.what()).starts_with("policy: invalid snapshot: ")) << e.what();
    }
  }
}

TEST(Scope, JSONLeavesEmptyListsOut) {
  Scope s{{"online"}, {}, {"std"}, {}};
  EXPECT_EQ(nlohmann::json(s).dump(), R"({"channels":["online"],"packs":["std"]})");
  // All four lists are filled to pin the field order, which differs from the alphabetical order
  // that plain nlohmann::json gives its keys.
  EXPECT_EQ(OrderedJSON(Scope{{"desk"}, {"z"}, {"p"}, {"r"}}).dump(),
            R"({"channels":["desk"],"zones":["z"],"packs":["p"],"rate_periods":["r"]})");
  // Null counts as an absent list, and the order of the keys in the input has no effect.
  EXPECT_EQ(nlohmann::json::parse(R"({"zones":null,"packs":["std"],"channels":["online"]})").get<Scope>(), s);
  EXPECT_EQ(nlohmann::json::parse("{}").get<Scope>(), Scope{});
}

// What is due now of the guest's part: its deposit only where there is one between 0 and the part.
TEST(DueNow, ADepositOfZeroOrOfTheWholePartPaysInFull) {
  struct Case {
    const char* name;
    GuestPart part;
    money::Cents paid, deposit, full;
  };
  // Payments come off whichever amount is due: with 1000 paid of a 10000 part, the deposit of 3000
  // leaves 2000 and the full choice leaves 9000. A deposit equal to the part makes both choices
  // the same, 10000 less 2500.
  const Case cases[] = {
      {"a deposit", {10000, 3000}, 0, 3000, 10000},
      {"a deposit partly paid", {10000, 3000}, 1000, 2000, 9000},
      {"a deposit paid", {10000, 3000}, 3000, 0, 7000},
      {"no deposit", {10000, 0}, 0, 10000, 10000},
      {"a deposit of the whole part", {10000, 10000}, 2500, 7500, 7500},
      {"a deposit above the part", {10000, 12000}, 0, 10000, 10000},
      {"overpaid", {10000, 3000}, 11000, 0, 0},
      {"nothing to pay", {0, 0}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DueNow(c.part, c.paid, PayAs::Deposit), c.deposit);
    EXPECT_EQ(DueNow(c.part, c.paid, PayAs::Full), c.full);
    EXPECT_EQ(HasDeposit(c.part), c.part.Deposit > 0 && c.part.Deposit < c.part.Total);
  }
}

}  // namespace
}  // namespace velmora::policy
