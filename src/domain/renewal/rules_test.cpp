/*
 * Checks the renewal rules that need neither a store nor a running Service, from moving a stay to
 * another season to recording an answer on a proposal. Inputs are built in memory from fixed date
 * literals, and the current time is passed in as a value, so results do not depend on the day the
 * tests run. Most tests walk a table of cases and attach the case name to each expectation, which
 * tells the failing row apart. Error rules are tested through what they throw or how they classify
 * an exception.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "domain/availability/availability.h"
#include "domain/pricing/types.h"
#include "domain/renewal/service.h"

namespace velmora::renewal {
namespace {

using calendar::Date;
Date D(const char* s) { return Date::Parse(s); }
// The parse result is dereferenced straight away, so the literal must be valid RFC 3339.
Instant At(const char* s) { return *ParseRFC3339(s); }

// Only the year and the two dates are set; a rule that starts reading another season field needs
// it filled here too.
store::Season SeasonOf(int year, const char* opens, const char* closes) {
  store::Season s;
  s.Year = year;
  s.OpensOn = D(opens);
  s.ClosesOn = D(closes);
  return s;
}

// The two seasons differ at both ends, so a date that snaps to a season boundary cannot be
// mistaken for one moved by a year. A stay starting on the source opening, 2026-05-01, must give
// 2027-05-08 and not 2027-05-01. A stay of 2 to 4 May moves to 2027-05-02 to 2027-05-04, wholly
// before the target opens, so no interval is left.
TEST(PassInterval, MapsTheStayOntoTheTargetSeason) {
  const auto source = SeasonOf(2026, "2026-05-01", "2026-09-30");
  const auto target = SeasonOf(2027, "2027-05-08", "2027-09-26");
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    std::optional<std::pair<const char*, const char*>> want;
  } cases[] = {
      {"to the closing: the whole target season", "2026-06-15", "2026-09-30", {{"2027-05-08", "2027-09-26"}}},
      {"from the opening: the target's opening", "2026-05-01", "2026-08-31", {{"2027-05-08", "2027-08-31"}}},
      {"inside: moved by a year", "2026-07-01", "2026-07-31", {{"2027-07-01", "2027-07-31"}}},
      {"moved start before the target opens: clipped", "2026-05-03", "2026-06-30", {{"2027-05-08", "2027-06-30"}}},
      {"nothing left", "2026-05-02", "2026-05-04", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = PassInterval(D(c.from), D(c.to), source, target);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    // An assertion, because the lines below dereference got; a failure ends the whole test,
    // including the rows still to come.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->first, D(c.want->first)) << c.name;
    EXPECT_EQ(got->second, D(c.want->second)) << c.name;
  }
}

// Both bounds are exclusive: a deadline equal to now or equal to limit is refused, and one second
// before limit is accepted. The default Instant stands for a missing deadline and has a message of
// its own.
TEST(ValidateDeadline, RefusesUnsetPastAndLateDeadlines) {
  const auto now = At("2026-06-01T08:00:00Z");
  const auto limit = At("2027-04-30T22:00:00Z");
  struct Case {
    Instant deadline;
    const char* message;  // null: accepted
  } cases[] = {
      {Instant{}, "Indica la scadenza della prelazione."},
      {now, "La scadenza della prelazione deve essere futura."},
      {limit, "La scadenza della prelazione deve precedere l'apertura della nuova stagione."},
      {limit - std::chrono::seconds(1), nullptr},
  };
  for (const auto& c : cases) {
    try {
      ValidateDeadline("deadline_at", c.deadline, now, limit);
      // Reached only when nothing was thrown, so a row that expects a message fails here.
      EXPECT_EQ(c.message, nullptr);
    } catch (const configerr::ValidationError& e) {
      // An accepted row that throws stops here and prints the error. The size check after it
      // protects the access to element 0.
      ASSERT_NE(c.message, nullptr) << e.what();
      ASSERT_EQ(e.Fields().size(), 1U);
      EXPECT_EQ(e.Fields()[0].Field, "deadline_at");
      EXPECT_EQ(e.Fields()[0].Message, c.message);
    }
  }
}

// Errors wrapped with a detail must still be recognised by their underlying sentinel. An empty
// result means the failure is not a reason to skip one pass, as with a configuration conflict or a
// plain runtime error.
TEST(SkipReasonOf, ClassifiesBookingFailures) {
  EXPECT_EQ(SkipReasonOf(availability::ConflictError(availability::ErrSpotUnavailable, {})), "spot_unavailable");
  EXPECT_EQ(SkipReasonOf(errors::WithDetail(availability::ErrPoolExhausted, "zone")), "spot_unavailable");
  EXPECT_EQ(SkipReasonOf(errors::WithDetail(pricing::ErrNoPrice, "pack")), "no_price");
  EXPECT_EQ(SkipReasonOf(configerr::Invalid("lines", "x")), "no_price");
  EXPECT_EQ(SkipReasonOf(errors::WithDetail(configerr::ErrConfigConflict, "x")), std::nullopt);
  EXPECT_EQ(SkipReasonOf(std::runtime_error("disk")), std::nullopt);
}

TEST(PublicActions, FollowTheProposalBookingAndMoney) {
  const auto now = At("2026-06-01T08:00:00Z");
  const auto later = now + std::chrono::hours(1);
  const auto earlier = now - std::chrono::hours(1);
  // The baseline allows all five actions, so each row changes just the condition it names. The
  // deposit is below the total: paying 15000 of 50000 removes the deposit choice but still leaves
  // 35000 to pay in full.
  auto base = [&] {
    ActionInputs in;
    in.ProposalStatus = "proposed";
    in.BookingStatus = "held";
    in.DeadlineAt = later;
    in.HoldExpiresAt = later;
    in.Now = now;
    in.Total = 50000;
    in.DepositDue = 15000;
    in.Online = true;
    in.CreditAvailable = 1000;
    in.CreditApplicable = true;
    return in;
  };
  struct Case {
    const char* name;
    std::function<void(ActionInputs&)> edit;
    // Positional, in the order the fields of Actions are declared: accept, decline, pay deposit,
    // pay full, use credit. Empty braces mean that nothing is allowed.
    Actions want;
  } cases[] = {
      {"everything", [](ActionInputs&) {}, {true, true, true, true, true}},
      {"accepted past its deadline, hold running", [&](ActionInputs& in) { in.ProposalStatus = "accepted"; in.DeadlineAt = earlier; },
       {true, true, true, true, true}},
      {"proposed past its deadline", [&](ActionInputs& in) { in.DeadlineAt = earlier; }, {}},
      {"hold run out", [&](ActionInputs& in) { in.HoldExpiresAt = earlier; }, {}},
      {"no hold", [&](ActionInputs& in) { in.HoldExpiresAt.reset(); }, {}},
      {"booking confirmed", [&](ActionInputs& in) { in.BookingStatus = "confirmed"; }, {}},
      {"declined", [&](ActionInputs& in) { in.ProposalStatus = "declined"; }, {}},
      {"deposit equals the total", [&](ActionInputs& in) { in.DepositDue = in.Total; }, {true, true, false, true, true}},
      {"no deposit", [&](ActionInputs& in) { in.DepositDue = 0; }, {true, true, false, true, true}},
      {"deposit already paid", [&](ActionInputs& in) { in.Paid = 15000; }, {true, true, false, true, true}},
      {"all paid", [&](ActionInputs& in) { in.Paid = in.Total; }, {true, true, false, false, false}},
      {"no online payment", [&](ActionInputs& in) { in.Online = false; }, {true, true, false, false, true}},
      {"no credit", [&](ActionInputs& in) { in.CreditAvailable = 0; }, {true, true, true, true, false}},
      {"no credit applier", [&](ActionInputs& in) { in.CreditApplicable = false; }, {true, true, true, true, false}},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so one row's edit cannot leak into the next.
    auto in = base();
    c.edit(in);
    auto got = PublicActions(in);
    EXPECT_EQ(got.CanAccept, c.want.CanAccept) << c.name;
    EXPECT_EQ(got.CanDecline, c.want.CanDecline) << c.name;
    EXPECT_EQ(got.CanPayDeposit, c.want.CanPayDeposit) << c.name;
    EXPECT_EQ(got.CanPayFull, c.want.CanPayFull) << c.name;
    EXPECT_EQ(got.CanUseCredit, c.want.CanUseCredit) << c.name;
  }
}

TEST(Respond, AConversionKeepsAnEarlierAnswer) {
  const auto first = At("2026-06-01T08:00:00Z");
  const auto second = At("2026-06-02T08:00:00Z");
  store::RenewalProposal p;
  respond(p, "accepted", "online", first);
  respond(p, "converted", "system", second);
  EXPECT_EQ(p.Status, "converted");
  EXPECT_EQ(p.RespondedAt, first);
  EXPECT_EQ(p.ResponseChannel, "online");

  // With no earlier answer to keep, the conversion itself supplies the time and channel.
  store::RenewalProposal fresh;
  respond(fresh, "converted", "desk", second);
  EXPECT_EQ(fresh.RespondedAt, second);
  EXPECT_EQ(fresh.ResponseChannel, "desk");
  // An expiry overwrites the answer.
  respond(p, "expired", "system", second);
  EXPECT_EQ(p.RespondedAt, second);
  EXPECT_EQ(p.ResponseChannel, "system");
}

}  // namespace
}  // namespace velmora::renewal
