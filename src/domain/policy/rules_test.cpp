/*
 * Exercises the Rules record through its defaults, its JSON form, the text parsers and the
 * soundness check. Entries turns the joined error thrown by CheckConfig into a list of texts, so a
 * test can compare faults in order or expect an empty list. Round trips through nlohmann::json
 * separate an absent member from one that is present but empty or false. One test follows a stored
 * rule further, through Merge and sameDayClosed, to see its effect on a booking.
 */
#include "domain/policy/rules.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/policy/resolve.h"
#include "domain/policy/validate.h"

namespace velmora::policy {
namespace {

// Gives one text per cause of the thrown error, in the order they were joined, and an empty list
// when CheckConfig returns normally. An exception of another type escapes and fails the test. The
// check inside is an EXPECT because gtest's ASSERT macros do not compile in a function that
// returns a value.
std::vector<std::string> Entries(const Rules& r) {
  try {
    CheckConfig(r);
    return {};
  } catch (const errors::Error& e) {
    std::vector<std::string> out;
    for (const auto& c : e.Causes()) {
      EXPECT_TRUE(errors::Is(c, ErrInvalidRules));
      out.push_back(errors::Text(c));
    }
    return out;
  }
}

TEST(Rules, DefaultsAreSoundAndIndependent) {
  auto a = DefaultRules();
  auto b = DefaultRules();
  // Emptying one copy must leave the other with its three tiers, which would fail if DefaultRules
  // handed out shared state.
  a.Cancellation->clear();
  EXPECT_EQ(b.Cancellation->size(), 3u);
  EXPECT_TRUE(Entries(DefaultRules()).empty());
  EXPECT_TRUE(Entries(Rules{}).empty());
  EXPECT_EQ(EffectivePaymentMode(Rules{}), "full");
  EXPECT_FALSE(RequiresApproval(Rules{}));
  EXPECT_FALSE(CreditExpiry(Rules{}, calendar::Date::Parse("2026-06-01")));
  Rules c;
  c.CreditValidityDays = 30;
  // June has 30 days, so 1 June plus 30 days lands on 1 July.
  EXPECT_EQ(CreditExpiry(c, calendar::Date::Parse("2026-06-01"))->String(), "2026-07-01");
}

TEST(Rules, JSONRoundTripKeepsPresenceAndFieldOrder) {
  auto d = DefaultRules();
  nlohmann::json j = d;
  // The third default tier has an empty As, so no "as" key is written; the plain json object sorts
  // its keys, which puts refund_percent first.
  EXPECT_EQ(j["cancellation"][2].dump(), R"({"refund_percent":0,"until_days_before":0})");
  EXPECT_EQ(j.get<Rules>(), d);
  Rules empty_list;
  empty_list.Cancellation = std::vector<CancellationTier>{};
  empty_list.ApprovalRequired = false;
  auto back = nlohmann::json(empty_list).get<Rules>();
  // Writing drops the empty list, so it reads back as absent.
  EXPECT_FALSE(back.Cancellation.has_value());
  ASSERT_TRUE(back.ApprovalRequired.has_value());  // false is still present
  EXPECT_EQ(nlohmann::json::parse(R"({"approval_required":null,"x":1})").get<Rules>(), Rules{});
  // An empty list read from outside stays present, so it still replaces when layered.
  auto read = nlohmann::json::parse(R"({"cancellation":[]})").get<Rules>();
  ASSERT_TRUE(read.Cancellation.has_value());
  EXPECT_TRUE(read.Cancellation->empty());
}

// "" is the rule's own "no slot restriction": read, stored and answered as written, and laid over
// a rule that restricts the slot it lifts that restriction.
TEST(Rules, AnEmptyOnlySlotIsNoRestriction) {
  const auto stored = nlohmann::json::parse(R"({"same_day_booking":{"enabled":true,"only_slot":"","until":"23:59"}})");
  const auto read = stored.get<Rules>();
  ASSERT_TRUE(read.SameDayBooking.has_value());
  EXPECT_EQ(read.SameDayBooking->OnlySlot, std::optional<std::string>(""));
  EXPECT_EQ(nlohmann::json(read), stored);
  Rules made;
  made.SameDayBooking = SameDayBooking{true, "23:59", ""};
  EXPECT_TRUE(Entries(made).empty());
  EXPECT_EQ(nlohmann::json(made), stored);

  Rules mornings;
  mornings.SameDayBooking = SameDayBooking{true, "13:00", "AM"};
  const auto merged = Merge(mornings, read);
  ASSERT_TRUE(merged.SameDayBooking.has_value());
  EXPECT_EQ(merged.SameDayBooking->OnlySlot, std::optional<std::string>(""));
  constexpr int kTen = 10 * 60;
  // 600 minutes is before the 13:00 limit, so the clock cannot be the cause: PM is refused because
  // the rule admits AM alone.
  EXPECT_EQ(sameDayClosed(mornings.SameDayBooking, "PM", kTen), std::make_pair(std::string("slot"), true));
  // The laid-over "" has replaced "AM", and 600 is below the merged limit of 23:59 (1439), so
  // nothing closes the slot.
  EXPECT_EQ(sameDayClosed(merged.SameDayBooking, "PM", kTen), std::make_pair(std::string(), false));
}

TEST(Rules, ClocksAndBalanceDue) {
  EXPECT_EQ(parseClock("00:00"), 0);
  EXPECT_EQ(parseClock("23:59"), 1439);
  // In turn: a one-digit hour, an hour past 23, a minute past 59 and a wrong separator.
  for (const char* bad : {"9:00", "24:00", "12:60", "12-00"}) {
    EXPECT_THROW(parseClock(bad), errors::Error) << bad;
  }
  EXPECT_EQ(ParseBalanceDue("days_before:0"), std::make_pair(false, std::int64_t{0}));
  EXPECT_EQ(ParseBalanceDue("on_arrival"), std::make_pair(true, std::int64_t{0}));
  for (const char* bad : {"days_before:", "days_before:-1", "days_before:x", "ON_ARRIVAL"}) {
    try {
      ParseBalanceDue(bad);
      ADD_FAILURE() << bad;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("policy: invalid rules: balance_due \"") + bad + "\"");
    }
  }
}

TEST(Rules, CheckConfigCollectsEveryFaultInOrder) {
  Rules r;
  r.MinLeadTime = MinLeadTime{-1, "9:00"};
  r.SameDayBooking = SameDayBooking{true, std::nullopt, "PM_after"};
  r.Duration = Duration{std::vector<Formula>{"day", "hour"}, 5, 2, 8};
  r.Payment = Payment{"deposit", DepositRule{"percent", 120}, "later"};
  r.Cancellation = std::vector<CancellationTier>{{3, 100, ""}, {3, 101, "cash"}};
  // An empty As that is present counts as a fault here, while the empty As of the first
  // cancellation tier is accepted as not given.
  r.WeatherPolicy = WeatherPolicy{true, ""};
  r.MaxSpotsPerBooking = 0;
  r.SeasonReleaseCredit = SeasonReleaseCredit{true, -1};
  r.CreditValidityDays = 3651;
  std::vector<std::string> want = {
      "policy: invalid rules: min_lead_time.days must be >= 0",
      "policy: invalid rules: time \"9:00\" is not HH:MM",
      "policy: invalid rules: same_day_booking.only_slot PM_after requires until",
      "policy: invalid rules: duration.allowed_formulas: unknown formula \"hour\"",
      "policy: invalid rules: duration.max_days < duration.min_days",
      "policy: invalid rules: duration.fixed_start_weekday must be 0 (any) or 1..7",
      "policy: invalid rules: payment.deposit.value must be <= 100 for percent",
      "policy: invalid rules: balance_due \"later\"",
      "policy: invalid rules: cancellation[1]: duplicate until_days_before 3",
      "policy: invalid rules: cancellation[1].refund_percent must be between 0 and 100",
      "policy: invalid rules: cancellation[1].as \"cash\"",
      "policy: invalid rules: weather_policy.as \"\"",
      "policy: invalid rules: max_spots_per_booking must be >= 1",
      "policy: invalid rules: season_release_credit.percent must be between 0 and 100",
      "policy: invalid rules: credit_validity_days must be between 0 and 3650",
  };
  EXPECT_EQ(Entries(r), want);
  try {
    CheckConfig(r);
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrInvalidRules));
    // The first line break falls right after the first entry, so the joined text has no heading
    // before it.
    EXPECT_EQ(std::string(e.what()).find('\n'), want[0].size());
  }
  Rules dep;
  dep.Payment = Payment{"deposit", std::nullopt, std::nullopt};
  EXPECT_EQ(Entries(dep), std::vector<std::string>{
                              "policy: invalid rules: payment.mode deposit requires deposit.type and deposit.value"});
}

}  // namespace
}  // namespace velmora::policy
