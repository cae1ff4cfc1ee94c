/*
 * Checks request validation, the money rules and the Italian texts through tables of cases. Most
 * tables that need rules start each row from fresh defaults or an empty Rules, change one thing
 * and compare the outcome. Render flattens violations into one line, so a row pins the codes,
 * their figures and their order together. Instants are written in UTC and judged in Europe/Rome,
 * which puts local midnight and the two clock changes within reach of the rows. The remaining
 * tests cover the error's text, identity, JSON form and the force flag.
 */
#include "domain/policy/validate.h"

#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora::policy {
namespace {

using calendar::Date;

// Reads an instant for a test row. Unreadable text marks the test as failed but still returns a
// default Instant, so the remaining rows run.
Instant At(std::string_view rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  if (!t) ADD_FAILURE() << "bad instant " << rfc3339;
  return t.value_or(Instant{});
}

// "code k=v k=v; code ..." for compact expectations.
std::string Render(const std::vector<Violation>& vs) {
  // Params is a std::map, so the figures come out in key order and not in the order Validate
  // listed them: max_spots appears before spots in the expectations.
  std::string out;
  for (const auto& v : vs) {
    if (!out.empty()) out += "; ";
    out += v.Code;
    for (const auto& [k, val] : v.Params) out += " " + k + "=" + val;
  }
  return out;
}

// Held as an optional because Validate and ModificationAllowed take one, with nullopt standing for
// a missing zone. Rome is two hours ahead of UTC in summer and one in winter, so 11:00Z is 13:00
// in July and 12:00Z is 13:00 in late October.
const std::optional<calendar::Zone> kRome = calendar::RequireZone("Europe/Rome");

// The expected texts rest on the values of DefaultRules: same-day booking closes at 13:00 except
// for PM, the next-day cutoff is 20:00 and the longest lead is 120 days. Changing one of those
// defaults changes the results here.
TEST(Validate, TimeOfRequestInRome) {
  struct Case {
    const char* name;
    // Rows come in pairs on either side of a limit. For the same day, 10:59:59Z is 12:59 in Rome
    // and passes, while 11:00:00Z is 13:00 and is refused. For a start on 11 July, 21:59:59Z on
    // the 10th is still the deadline day, but 22:00:00Z is already the 11th, so the same-day rule
    // applies at minute 0.
    const char* now;  // UTC
    const char* starts;
    const char* slots;
    // Adjusts the defaults for one row; nullptr keeps them as they are.
    std::function<void(Rules&)> edit;
    // What Render gives for the violations found; an empty text means the request passes. For the
    // start too far ahead, 1 March to 1 July is 31 + 30 + 31 + 30 = 122 days, past the limit of
    // 120.
    const char* want;
  } cases[] = {
      {"yesterday", "2026-07-10T08:00:00Z", "2026-07-09", "FULL", nullptr, "lead_time_too_short lead_days=-1 min_days=0"},
      {"same day before until", "2026-07-10T10:59:59Z", "2026-07-10", "AM", nullptr, ""},
      {"same day at until", "2026-07-10T11:00:00Z", "2026-07-10", "AM", nullptr, "same_day_closed reason=time"},
      {"same day PM after until", "2026-07-10T11:00:00Z", "2026-07-10", "PM", nullptr, ""},
      {"only AM refuses FULL", "2026-07-10T06:00:00Z", "2026-07-10", "FULL",
       [](Rules& r) { r.SameDayBooking->OnlySlot = "AM"; }, "same_day_closed reason=slot"},
      {"disabled", "2026-07-10T06:00:00Z", "2026-07-10", "PM", [](Rules& r) { r.SameDayBooking->Enabled = false; },
       "same_day_closed reason=disabled"},
      {"no same-day rule", "2026-07-10T16:00:00Z", "2026-07-10", "AM", [](Rules& r) { r.SameDayBooking.reset(); }, ""},
      {"tomorrow before cutoff", "2026-07-10T17:59:00Z", "2026-07-11", "FULL", nullptr, ""},
      {"tomorrow at cutoff", "2026-07-10T18:00:00Z", "2026-07-11", "FULL", nullptr,
       "cutoff_passed cutoff_time=20:00 deadline_day=2026-07-10"},
      {"day after tomorrow", "2026-07-10T21:00:00Z", "2026-07-12", "FULL", nullptr, ""},
      // 23:59 in Rome is still the deadline day; at local midnight the stay starts today.
      {"last minute of the deadline day", "2026-07-10T21:59:59Z", "2026-07-11", "AM", nullptr,
       "cutoff_passed cutoff_time=20:00 deadline_day=2026-07-10"},
      {"local midnight", "2026-07-10T22:00:00Z", "2026-07-11", "AM", nullptr, ""},
      {"min days 2, in two days, at cutoff", "2026-07-10T16:00:00Z", "2026-07-12", "FULL",
       [](Rules& r) { r.MinLeadTime = MinLeadTime{2, "18:00"}; }, "cutoff_passed cutoff_time=18:00 deadline_day=2026-07-10"},
      {"min days 2, in two days, before cutoff", "2026-07-10T15:59:00Z", "2026-07-12", "FULL",
       [](Rules& r) { r.MinLeadTime = MinLeadTime{2, "18:00"}; }, ""},
      {"min days 2, tomorrow", "2026-07-10T08:00:00Z", "2026-07-11", "FULL",
       [](Rules& r) { r.MinLeadTime = MinLeadTime{2, "18:00"}; }, "lead_time_too_short lead_days=1 min_days=2"},
      {"unreadable cutoff is off", "2026-07-10T21:00:00Z", "2026-07-11", "FULL",
       [](Rules& r) { r.MinLeadTime->CutoffTime = "8pm"; }, ""},
      {"too far ahead", "2026-03-01T12:00:00Z", "2026-07-01", "FULL", nullptr,
       "lead_time_too_long lead_days=122 max_days=120"},
      // Clocks move forward on 29 March 2026: 11:00 UTC is 13:00 in Rome that day.
      {"spring change, 12:59 local", "2026-03-29T10:59:00Z", "2026-03-29", "AM", nullptr, ""},
      {"spring change, 13:00 local", "2026-03-29T11:00:00Z", "2026-03-29", "AM", nullptr, "same_day_closed reason=time"},
      // And back on 25 October: 12:00 UTC is 13:00 in Rome.
      {"autumn change, 12:59 local", "2026-10-25T11:59:00Z", "2026-10-25", "AM", nullptr, ""},
      {"autumn change, 13:00 local", "2026-10-25T12:00:00Z", "2026-10-25", "AM", nullptr, "same_day_closed reason=time"},
      {"autumn change, cutoff for the next day", "2026-10-25T19:00:00Z", "2026-10-26", "AM", nullptr,
       "cutoff_passed cutoff_time=20:00 deadline_day=2026-10-25"},
      {"autumn change, local midnight", "2026-10-25T23:00:00Z", "2026-10-26", "AM", nullptr, ""},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so an edit cannot leak into the next one.
    Rules r = DefaultRules();
    if (c.edit) c.edit(r);
    // The stay is a single day with the "day" formula and one spot, which the default duration and
    // spot limits accept, so only the time of the request can raise a code.
    Request req{Date::Parse(c.starts), Date::Parse(c.starts), c.slots, "day", 1};
    EXPECT_EQ(Render(Validate(req, r, At(c.now), kRome).Violations), c.want) << c.name;
  }
}

// Covers the checks that do not depend on the time of day. In the row with several faults, 13 July
// to 20 August is 19 days in July plus 20 in August, 39 in all, and the codes must follow the
// order in which Validate makes its checks: formula, length, weekday, spots.
TEST(Validate, DurationFormulaWeekdayAndSpots) {
  struct Case {
    const char* name;
    const char* starts;
    // Last day of the stay, itself counted: 13 to 14 July is 2 days. An end on the 11th gives -2 +
    // 1 = -1, and an end on the 12th gives 0, reported against a minimum of 1 although the rule
    // says 0.
    const char* ends;
    // A week is exempt from the day limits because its length is fixed, so 7 days pass a maximum
    // of 5, while a multi_day stay of 6 does not.
    const char* formula;
    std::int64_t spots;
    std::function<void(Rules&)> edit;
    const char* want;
  } cases[] = {
      {"week over 7 days beyond max", "2026-07-13", "2026-07-19", "week", 1, [](Rules& r) { r.Duration->MaxDays = 5; }, ""},
      {"multi-day of 6 beyond max", "2026-07-13", "2026-07-18", "multi_day", 1, [](Rules& r) { r.Duration->MaxDays = 5; },
       "duration_too_long days=6 max_days=5"},
      {"shorter than min", "2026-07-13", "2026-07-14", "multi_day", 1, [](Rules& r) { r.Duration->MinDays = 3; },
       "duration_too_short days=2 min_days=3"},
      {"ends before it starts", "2026-07-13", "2026-07-11", "week", 1, nullptr, "duration_too_short days=-1 min_days=1"},
      {"ends the day before, min 0", "2026-07-13", "2026-07-12", "day", 1, [](Rules& r) { r.Duration->MinDays = 0; },
       "duration_too_short days=0 min_days=1"},
      {"formula not allowed", "2026-07-13", "2026-07-13", "season", 1,
       [](Rules& r) { r.Duration->AllowedFormulas = std::vector<Formula>{"day"}; }, "formula_not_allowed formula=season"},
      {"empty formula list allows all", "2026-07-13", "2026-07-13", "season", 1,
       [](Rules& r) { r.Duration->AllowedFormulas = std::vector<Formula>{}; }, ""},
      {"weekday", "2026-07-13", "2026-07-13", "day", 1, [](Rules& r) { r.Duration->FixedStartWeekday = 6; },
       "start_weekday_not_allowed start_weekday=1 weekday=6"},
      {"weekday 0 is any", "2026-07-13", "2026-07-13", "day", 1, [](Rules& r) { r.Duration->FixedStartWeekday = 0; }, ""},
      {"too many spots", "2026-07-13", "2026-07-13", "day", 5, nullptr, "too_many_spots max_spots=4 spots=5"},
      {"no duration record", "2026-07-13", "2026-07-01", "x", 1, [](Rules& r) { r.Duration.reset(); }, ""},
      {"several in order", "2026-07-13", "2026-08-20", "hour", 9,
       [](Rules& r) { r.Duration->FixedStartWeekday = 7; },
       "formula_not_allowed formula=hour; duration_too_long days=39 max_days=30; "
       "start_weekday_not_allowed start_weekday=1 weekday=7; too_many_spots max_spots=4 spots=9"},
  };
  for (const auto& c : cases) {
    Rules r = DefaultRules();
    if (c.edit) c.edit(r);
    Request req{Date::Parse(c.starts), Date::Parse(c.ends), "FULL", c.formula, c.spots};
    // The request is made 12 days before the start on 13 July, clear of the same-day, cutoff and
    // longest-lead limits, so the rows show only duration, weekday and spot codes.
    auto got = Validate(req, r, At("2026-07-01T08:00:00Z"), kRome);
    EXPECT_EQ(Render(got.Violations), c.want) << c.name;
  }
}

TEST(Validate, ApprovalAndMissingZone) {
  Rules r;
  Request req{Date::Parse("2026-07-13"), Date::Parse("2026-07-13"), "FULL", "day", 1};
  EXPECT_FALSE(Validate(req, r, At("2026-07-01T08:00:00Z"), kRome).ApprovalRequired);
  r.ApprovalRequired = true;
  auto got = Validate(req, r, At("2026-07-01T08:00:00Z"), kRome);
  // Needing approval is reported beside the violations and not as one of them: the request still
  // passes.
  EXPECT_TRUE(got.ApprovalRequired);
  EXPECT_TRUE(got.Violations.empty());
  EXPECT_THROW(Validate(req, r, At("2026-07-01T08:00:00Z"), std::nullopt), std::logic_error);
  // The zone is looked at before the rule, so this throws even though r has no Modification
  // record.
  EXPECT_THROW(ModificationAllowed(req.StartsOn, At("2026-07-01T08:00:00Z"), std::nullopt, r), std::logic_error);
}

TEST(ViolationError, TextIdentityAndJSON) {
  ViolationError e({{"lead_time_too_short", {{"lead_days", "-1"}}}, {"too_many_spots", {}}});
  EXPECT_STREQ(e.what(), "policy: violation: lead_time_too_short, too_many_spots");
  // Goes through ViolationError's own Matches, which answers for ErrViolation and so must refuse
  // the sentinel used for unsound rules.
  EXPECT_TRUE(errors::Is(e, ErrViolation));
  EXPECT_FALSE(errors::Is(e, ErrInvalidRules));
  EXPECT_TRUE(e.Has("too_many_spots"));
  EXPECT_FALSE(e.Has("cutoff_passed"));
  auto wrapped = errors::Prefix("booking: create", std::make_exception_ptr(e));
  // Adding a prefix must keep the concrete type reachable, or a caller could no longer get at the
  // list of violations behind the wrapped error.
  ASSERT_NE(errors::As<ViolationError>(wrapped), nullptr);
  // The second violation has no parameters, so its "params" key is absent; reading the text back
  // must still give an equal list.
  EXPECT_EQ(nlohmann::json(e.Violations()).dump(),
            R"([{"code":"lead_time_too_short","params":{"lead_days":"-1"}},{"code":"too_many_spots"}])");
  EXPECT_EQ(nlohmann::json(e.Violations()).get<std::vector<Violation>>(), e.Violations());
}

TEST(Money, DepositModificationAndCredit) {
  // Builds rules with just a payment record, in which the mode, the type and the value can each be
  // left out.
  auto deposit = [](std::optional<PaymentMode> mode, std::optional<DepositType> type, std::optional<std::int64_t> value) {
    Rules r;
    r.Payment = Payment{mode, DepositRule{type, value}, std::nullopt};
    return r;
  };
  struct DepositCase {
    const char* name;
    money::Cents total;
    Rules rules;
    // Deposit to ask for, in cents. 30 percent of 1001 is 300.3, giving 300; 50 percent is 500.5,
    // a tie that goes to the even 500. An amount of 5000 is held to the total of 3000 and -5 to 0.
    // An unknown type or a missing value asks for the whole 3000, and a total of zero or less asks
    // for nothing.
    money::Cents want;
  } deposits[] = {
      {"30 percent", 1001, deposit("deposit", "percent", 30), 300},
      {"50 percent, tie to even", 1001, deposit("deposit", "percent", 50), 500},
      {"amount above total", 3000, deposit("deposit", "amount", 5000), 3000},
      {"amount", 3000, deposit("deposit", "amount", 500), 500},
      {"negative amount", 3000, deposit("deposit", "amount", -5), 0},
      {"percent far above 100", 3000, deposit("deposit", "percent", 1'000'000'000'000'000), 3000},
      {"unknown type", 3000, deposit("deposit", "other", 10), 3000},
      {"value missing", 3000, deposit("deposit", "percent", std::nullopt), 3000},
      {"none", 3000, deposit("none", "percent", 30), 0},
      {"full", 3000, deposit("full", "percent", 30), 3000},
      {"no payment record", 3000, Rules{}, 3000},
      {"zero total", 0, deposit("deposit", "amount", 500), 0},
      {"negative total", -100, Rules{}, 0},
  };
  for (const auto& c : deposits) EXPECT_EQ(Deposit(c.total, c.rules), c.want) << c.name;

  struct ModCase {
    const char* name;
    const char* first;
    // nullopt leaves the whole record out, which refuses the change just as a record without a day
    // limit does.
    std::optional<Modification> rule;
    bool allowed;
    money::Cents fee;
  } mods[] = {
      {"two days away", "2026-07-13", Modification{2, 500}, true, 500},
      {"one day away", "2026-07-12", Modification{2, 500}, false, 0},
      {"0 days, today", "2026-07-11", Modification{0, std::nullopt}, true, 0},
      {"0 days, yesterday", "2026-07-10", Modification{0, 0}, false, 0},
      {"negative fee", "2026-07-20", Modification{2, -300}, true, 0},
      {"no limit", "2026-07-20", Modification{std::nullopt, 100}, false, 0},
      {"no record", "2026-07-20", std::nullopt, false, 0},
  };
  for (const auto& c : mods) {
    Rules r;
    r.Modification = c.rule;
    // 00:30 of 11 July in Rome, still the 10th in UTC.
    auto got = ModificationAllowed(Date::Parse(c.first), At("2026-07-10T22:30:00Z"), kRome, r);
    // With today at 11 July in Rome, a first day on the 13th is 2 days away and meets the limit of
    // 2, while the 12th is 1 away and fails. Counting from the UTC day would give 3 and 2 and let
    // both through. A refusal carries a fee of 0, and a negative fee is raised to 0.
    EXPECT_EQ(got, std::make_pair(c.allowed, c.fee)) << c.name;
  }

  struct CreditCase {
    const char* name;
    std::optional<SeasonReleaseCredit> rule;
    money::Cents want;
  } credits[] = {
      {"enabled 50", SeasonReleaseCredit{true, 50}, 1000},
      {"disabled", SeasonReleaseCredit{false, 50}, 0},
      {"enabled absent", SeasonReleaseCredit{std::nullopt, 50}, 0},
      {"percent absent", SeasonReleaseCredit{true, std::nullopt}, 0},
      {"no record", std::nullopt, 0},
  };
  for (const auto& c : credits) {
    Rules r;
    r.SeasonReleaseCredit = c.rule;
    // Half of 2000 is 1000. The credit has to be switched on explicitly: an absent Enabled gives
    // 0, as does an absent percentage.
    EXPECT_EQ(SeasonReleaseCreditAmount(2000, r), c.want) << c.name;
  }

  struct PercentCase {
    money::Cents amount;
    std::int64_t percent;
    money::Cents want;
  } percents[] = {{1000, 150, 1000}, {1000, 0, 0}, {1000, -5, 0}, {0, 50, 0}, {-10, 50, 0}, {1001, 50, 500}, {999, 33, 330}};
  // 150 percent is held to the whole amount, and zero or negative input on either side gives 0. 33
  // percent of 999 is 329.67 and rounds to 330; half of 1001 is 500.5 and goes to the even 500.
  for (const auto& c : percents) EXPECT_EQ(percentOf(c.amount, c.percent), c.want) << c.amount << " " << c.percent;
}

// Every code the rules raise reads as an Italian sentence with its figures; the desk's refusal
// also says how to book anyway, the public site's does not.
TEST(Explain, EveryCodeInItalian) {
  struct Case {
    Violation v;
    std::string want;
  } cases[] = {
      {{"lead_time_too_short", {{"lead_days", "1"}, {"min_days", "2"}}},
       "Prenotazione troppo a ridosso: servono almeno 2 giorni di anticipo, ne mancano 1."},
      {{"same_day_closed", {{"reason", "disabled"}}}, "Le prenotazioni per il giorno stesso non sono ammesse."},
      {{"same_day_closed", {{"reason", "slot"}}}, "Per il giorno stesso non si prenota questa fascia."},
      {{"same_day_closed", {{"reason", "time"}}}, "Per oggi le prenotazioni sono chiuse a quest'ora."},
      {{"cutoff_passed", {{"cutoff_time", "18:00"}, {"deadline_day", "2026-07-09"}}},
       "Il termine per prenotare è passato: le 18:00 del 2026-07-09."},
      {{"lead_time_too_long", {{"lead_days", "130"}, {"max_days", "120"}}},
       "Prenotazione troppo anticipata: al massimo 120 giorni prima, ne mancano 130."},
      {{"formula_not_allowed", {{"formula", "week"}}}, "La formula week non è ammessa."},
      {{"duration_too_short", {{"days", "1"}, {"min_days", "3"}}}, "Soggiorno troppo breve: almeno 3 giorni, richiesti 1."},
      {{"duration_too_long", {{"days", "40"}, {"max_days", "30"}}},
       "Soggiorno troppo lungo: al massimo 30 giorni, richiesti 40."},
      {{"start_weekday_not_allowed", {{"weekday", "6"}, {"start_weekday", "3"}}},
       "Il soggiorno deve iniziare di sabato, non di mercoledì."},
      {{"too_many_spots", {{"spots", "5"}, {"max_spots", "4"}}}, "Troppe postazioni: al massimo 4, richieste 5."},
      {{"cancellation_closed", {}}, "La prenotazione non si può più annullare."},
      {{"modification_not_allowed", {}}, "La prenotazione non si può più modificare."},
  };
  // Each violation is explained alone and without the force hint, so the text must equal its
  // sentence exactly, with no space before or after it.
  for (const auto& c : cases) EXPECT_EQ(Explain({c.v}, false), c.want) << c.v.Code;

  // Rows 0 and 10 are the short lead time and the spot limit. The expected texts below use the
  // same indices, so the two must be changed together.
  const std::vector<Violation> two{cases[0].v, cases[10].v};
  EXPECT_EQ(Explain(two, false), cases[0].want + " " + cases[10].want);
  EXPECT_EQ(Explain(two, true), cases[0].want + " " + cases[10].want +
                                    " Per prenotare comunque, ripeti la richiesta con \"force\": true.");

  // The flag survives the rethrow of an operation that takes force, with the violations.
  try {
    // The error is thrown with the flag off, and Forcible must throw it again with the flag on.
    // Its return type follows that of the operation, which is why the lambda names int although it
    // only throws.
    Forcible([&]() -> int { throw ViolationError(two); });
    ADD_FAILURE() << "no refusal";
  } catch (const ViolationError& e) {
    EXPECT_TRUE(e.Forcible());
    EXPECT_EQ(e.Violations(), two);
  }
}

}  // namespace
}  // namespace velmora::policy
