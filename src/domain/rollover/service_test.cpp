/*
 * Runs the rollover service against a store in each test dialect, and the closure plan on its own
 * without one. RolloverTest sets up a 2025 season and helpers that insert rows directly;
 * RolloverFlow adds the closure days, rate period and bookings that the flow tests expect. Tests
 * call Roll, then compare the returned result with the rows left behind. The expected counts
 * depend on the exact fixture rows, so an added row can change them in several tests.
 */
#include "domain/rollover/service.h"

#include <thread>

#include <gtest/gtest.h>

#include "domain/auth/testing.h"
#include "domain/configerr/configerr.h"
#include "domain/rollover/records.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/ids.h"

namespace velmora::rollover {
namespace {

using calendar::Date;
using nlohmann::json;

class RolloverTest : public auth::testing::EstablishmentWorld {
 protected:
  // A skip in the base SetUp only returns from that function, so it is tested for here before the
  // store is used.
  void SetUp() override {
    EstablishmentWorld::SetUp();
    if (IsSkipped()) return;
    pricing_ = std::make_shared<pricingcfg::Service>(
        pricingcfg::Deps{&db(), clock_, audit_, std::make_shared<event::Outbox>(clock_), nullptr});
    svc_ = New(PricingCopier(pricing_));
    // source_ must be set before RatePeriod or Pass is called, as both write rows that point to
    // it.
    source_ = AddSeason(2025);
  }

  std::unique_ptr<Service> New(std::shared_ptr<SeasonCopier> copier) {
    return std::make_unique<Service>(
        Deps{&db(), clock_, audit_, std::make_shared<event::Outbox>(clock_), nullptr, std::move(copier)});
  }

  // Each season runs from 1 May to 30 September of its year, the dates that the closure days and
  // the expected results are built on.
  std::string AddSeason(int year) {
    auto y = std::to_string(year);
    store::Season s{store::NewID(), "", year, Date::Parse(y + "-05-01"), Date::Parse(y + "-09-30"), "draft", 1,
                    auth::testing::kT0, auth::testing::kT0};
    store::InsertSeason(ctx_, db(), est_, s);
    return s.ID;
  }
  void Closed(const char* day, std::vector<std::string> slots = {"AM", "PM"}, std::string reason = "") {
    store::InsertClosureDay(ctx_, db(), est_,
                            store::ClosureDay{store::NewID(), "", Date::Parse(day), std::move(slots),
                                              std::move(reason), 1, auth::testing::kT0, auth::testing::kT0});
  }
  void RatePeriod(std::string code, const char* from, const char* to) {
    store::RatePeriod r{store::NewID(), "", source_, std::move(code), {{"it", "Alta"}}, "", {{Date::Parse(from), Date::Parse(to)}},
                        0, 1, auth::testing::kT0, auth::testing::kT0};
    store::InsertRatePeriod(ctx_, db(), est_, r);
  }
  // The customer is inserted on the first call and shared by later bookings. With pass false the
  // row is built the same way except for is_season_pass, so status and flag can be varied
  // separately.
  void Pass(const std::string& status, bool pass = true) {
    if (customer_.empty()) {
      customer_ = store::NewID();
      db().Exec(ctx_,
                "INSERT INTO customers (id, establishment_id, first_name, last_name, created_at, updated_at) "
                "VALUES ($1, $2, 'Anna', 'Rossi', $3, $3)",
                {customer_, est_.ID(), auth::testing::kT0});
    }
    db().Exec(ctx_,
              "INSERT INTO bookings (id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, slots, formula, "
              "season_id, is_season_pass, created_at, updated_at) VALUES ($1, $2, $3, $4, 'desk', $5, "
              "'2025-05-01', '2025-09-30', 'FULL', 'season', $6, $7, $8, $8)",
              {store::NewID(), est_.ID(), "P" + store::NewID().substr(24), customer_, status, source_, pass,
               auth::testing::kT0});
  }

  // Turns on each include flag; a test that wants less switches it off afterwards. The address is
  // looked for later in the audit row.
  static Input All(int year, bool dry_run) {
    Input in;
    in.TargetYear = year;
    in.IncludeRatePeriods = in.IncludeClosureDays = in.IncludePriceRules = in.IncludeFixedPrices =
        in.IncludePolicies = true;
    in.DryRun = dry_run;
    in.IP = "198.51.100.7";
    return in;
  }
  // A null principal stands for the owner, so a call with nobody signed in has to go to svc_
  // directly.
  std::pair<Result, bool> Roll(const Input& in, const auth::Principal* p = nullptr) {
    return svc_->Rollover(ctx_, p ? p : &owner_, est_.ID(), source_, in);
  }
  std::vector<std::string> ClosedDays() {
    std::vector<std::string> out;
    auto rs = db().Query(ctx_, "SELECT date FROM closure_days WHERE establishment_id = $1 ORDER BY date", {est_.ID()});
    while (auto r = rs.Next()) out.push_back(r->Get<Date>(0).String());
    return out;
  }
  std::int64_t Seasons(int year) {
    return db()
        .QueryOne(ctx_, "SELECT COUNT(*) FROM seasons WHERE establishment_id = $1 AND year = $2", {est_.ID(), year})
        .Get<std::int64_t>(0);
  }

  // The four fields are joined with single spaces even when empty, so a closure warning ends in a
  // space where its text would be.
  static std::vector<std::string> Lines(const std::vector<Warning>& ws) {
    std::vector<std::string> out;
    for (const auto& w : ws) out.push_back(w.Code + " " + w.Date + " " + w.TargetDate + " " + w.Text);
    return out;
  }

  std::shared_ptr<pricingcfg::Service> pricing_;
  std::unique_ptr<Service> svc_;
  std::string source_, customer_;
};


// Closure days of 2025 and where they land in 2026 (season 2026-05-01 .. 2026-09-30):
//   2025-05-01 keeps its calendar day (a holiday)       -> 2026-05-01, copied
//   2025-08-16 keeps its day (the day after a holiday)  -> 2026-08-16, copied
//   2025-08-17 moves by 52 weeks                        -> 2026-08-16, a duplicate
//   2025-09-30 moves by 52 weeks                        -> 2026-09-29, closed there already
//   2025-04-10 lies outside the source season and is not read.
// Three of the six bookings are passes that can be renewed.
class RolloverFlow : public RolloverTest {
 protected:
  void SetUp() override {
    RolloverTest::SetUp();
    if (IsSkipped()) return;
    RatePeriod("alta", "2025-07-01", "2025-08-31");
    Closed("2025-05-01", {"AM", "PM"}, "festa");
    Closed("2025-08-16", {"PM"}, "ferragosto");
    Closed("2025-08-17");
    Closed("2025-09-30");
    Closed("2025-04-10");
    Closed("2026-09-29");
    for (auto s : {"confirmed", "checked_in", "completed", "cancelled", "held"}) Pass(s);
    Pass("confirmed", false);
  }
  // In order of source date, which is the order of the plan. A warning from the copier would come
  // before these, so the list also shows that there is none.
  const std::vector<std::string> kWarnings = {
      "closure_duplicate 2025-08-17 2026-08-16 ",
      "closure_already_closed 2025-09-30 2026-09-29 ",
  };
};

TEST_P(RolloverFlow, DryRunShowsEverythingAndLeavesNoRow) {
  const auto days = ClosedDays();
  const auto audits = Count("audit_log"), events = Count("outbox_events");
  auto [r, applied] = Roll(All(2026, true));
  EXPECT_FALSE(applied);
  EXPECT_TRUE(r.DryRun);
  EXPECT_FALSE(r.AlreadyApplied);
  EXPECT_TRUE(r.RolloverID.empty());
  EXPECT_FALSE(r.Season);
  EXPECT_EQ(r.SourceSeasonID, source_);
  EXPECT_EQ(r.TargetYear, 2026);
  EXPECT_EQ(r.OpensOn, Date::Parse("2026-05-01"));
  EXPECT_EQ(r.ClosesOn, Date::Parse("2026-09-30"));
  // Of the five closure days in 2025 one lies outside the season, one is a duplicate and one is
  // already closed, which leaves 2. The 1 is the rate period.
  EXPECT_EQ(r.Counts, (Counts{1, 2, 0, 0, 0}));
  EXPECT_EQ(r.SeasonPasses, 3);
  EXPECT_EQ(Lines(r.Warnings), kWarnings);

  // The dry run made a season and closure days before its rollback, so the tables are checked one
  // by one. The one rate period left belongs to the source.
  EXPECT_EQ(Seasons(2026), 0);
  EXPECT_EQ(ClosedDays(), days);
  EXPECT_EQ(Count("season_rollovers"), 0);
  EXPECT_EQ(Count("rate_periods"), 1);
  EXPECT_EQ(Count("audit_log"), audits);
  EXPECT_EQ(Count("outbox_events"), events);
}

// Follows one rollover through what it writes: the new season, the closure days, the record, the
// audit entry and the event. It then repeats the call and expects the recorded answer and no
// second record or season.
TEST_P(RolloverFlow, ApplyingRecordsOnceAndRepeatsAnswerTheRecord) {
  auto [r, applied] = Roll(All(2026, false));
  EXPECT_TRUE(applied);
  EXPECT_FALSE(r.DryRun);
  EXPECT_FALSE(r.AlreadyApplied);
  ASSERT_TRUE(r.Season);
  EXPECT_EQ(r.Season->Year, 2026);
  EXPECT_EQ(r.Season->Status, "draft");
  EXPECT_EQ(r.Counts, (Counts{1, 2, 0, 0, 0}));
  EXPECT_EQ(r.SeasonPasses, 3);
  EXPECT_EQ(Lines(r.Warnings), kWarnings);
  EXPECT_EQ(ClosedDays(), (std::vector<std::string>{"2025-04-10", "2025-05-01", "2025-08-16", "2025-08-17",
                                                    "2025-09-30", "2026-05-01", "2026-08-16", "2026-09-29"}));
  auto copied = store::RolloverClosureDays(ctx_, db(), est_, Date::Parse("2026-08-16"), Date::Parse("2026-08-16"));
  ASSERT_EQ(copied.size(), 1u);
  // PM alone shows that the copy comes from 2025-08-16; the losing day, 2025-08-17, had AM and PM.
  EXPECT_EQ(copied[0].Slots, (std::vector<std::string>{"PM"}));
  EXPECT_EQ(copied[0].Reason, "ferragosto");
  EXPECT_EQ(copied[0].Version, 1);

  auto row = store::GetSeasonRollover(ctx_, db(), est_, source_, 2026);
  EXPECT_EQ(row.ID, r.RolloverID);
  EXPECT_EQ(row.TargetSeasonID, r.Season->ID);
  EXPECT_EQ(row.CreatedByUserID, owner_.UserID);
  EXPECT_EQ(row.CreatedAt, clock_->Now());
  EXPECT_EQ(json::parse(row.Options.Text()),
            json::parse(R"({"include_rate_periods":true,"include_closure_days":true,"include_price_rules":true,
                            "include_fixed_prices":true,"include_policies":true})"));
  // The warnings have no text member, because empty members are left out when written.
  EXPECT_EQ(json::parse(row.Result.Text()), json::parse(R"({"opens_on":"2026-05-01","closes_on":"2026-09-30",
      "rate_periods":1,"closure_days":2,"price_rules":0,"fixed_prices":0,"policies":0,"season_passes":3,
      "warnings":[{"code":"closure_duplicate","date":"2025-08-17","target_date":"2026-08-16"},
                  {"code":"closure_already_closed","date":"2025-09-30","target_date":"2026-09-29"}]})"));
  EXPECT_EQ(CountsOf(row), r.Counts);

  auto audit = db().QueryOne(ctx_,
                             "SELECT actor_type, actor_id, ip, entity_type, diff FROM audit_log "
                             "WHERE action = 'season.rolled_over' AND entity_id = $1",
                             {r.RolloverID});
  EXPECT_EQ(audit.Get<std::string>(0), "user");
  EXPECT_EQ(audit.Get<std::string>(1), owner_.UserID);
  EXPECT_EQ(audit.Get<std::string>(2), "198.51.100.7");
  EXPECT_EQ(audit.Get<std::string>(3), "season_rollover");
  EXPECT_EQ(json::parse(audit.Get<std::string>(4)),
            (json{{"source_season_id", source_}, {"target_season_id", r.Season->ID}, {"target_year", 2026},
                  {"opens_on", "2026-05-01"}, {"closes_on", "2026-09-30"},
                  {"counts", {{"rate_periods", 1}, {"closure_days", 2}, {"price_rules", 0}, {"fixed_prices", 0},
                              {"policies", 0}}},
                  {"season_passes", 3}, {"warnings", 2}}));
  auto event = db().QueryOne(ctx_, "SELECT payload, version FROM outbox_events WHERE type = 'season.rolled_over'");
  EXPECT_EQ(json::parse(event.Get<std::string>(0)),
            (json{{"rollover_id", r.RolloverID}, {"source_season_id", source_}, {"target_season_id", r.Season->ID},
                  {"target_year", 2026},
                  {"counts", {{"rate_periods", 1}, {"closure_days", 2}, {"price_rules", 0}, {"fixed_prices", 0},
                              {"policies", 0}}}}));
  EXPECT_EQ(event.Get<std::int64_t>(1), 1);

  // Again, as a dry run without closure days, and with changed flags: the record answers.
  auto again_in = All(2026, true);
  again_in.IncludeClosureDays = false;
  auto [again, again_applied] = Roll(again_in);
  EXPECT_FALSE(again_applied);
  EXPECT_TRUE(again.AlreadyApplied);
  // False although this call asks for a dry run: what comes back describes the earlier, real
  // rollover.
  EXPECT_FALSE(again.DryRun);
  EXPECT_EQ(again.RolloverID, r.RolloverID);
  EXPECT_EQ(again.Counts, r.Counts);
  EXPECT_EQ(again.SeasonPasses, 3);
  // The closure warnings come back even with closure days switched off, which shows that nothing
  // was planned anew.
  EXPECT_EQ(Lines(again.Warnings), kWarnings);
  ASSERT_TRUE(again.Season);
  EXPECT_EQ(again.Season->ID, r.Season->ID);
  EXPECT_EQ(again.OpensOn, Date::Parse("2026-05-01"));
  EXPECT_EQ(Count("season_rollovers"), 1);
  EXPECT_EQ(Seasons(2026), 1);
}

TEST_P(RolloverFlow, ADayMovedOutOfTheNewSeasonIsAWarning) {
  auto in = All(2026, true);
  // Opening one day later pushes 2026-05-01 out of the season. Copies drop from 2 to 1, and the
  // new warning comes first because its source day is the earliest.
  in.OpensOn = Date::Parse("2026-05-02");
  auto [r, applied] = Roll(in);
  EXPECT_EQ(r.Counts.ClosureDays, 1);
  auto want = kWarnings;
  want.insert(want.begin(), "closure_outside_season 2025-05-01 2026-05-01 ");
  EXPECT_EQ(Lines(r.Warnings), want);
}

TEST_P(RolloverFlow, WithoutClosureDaysNoneIsCopiedOrWarned) {
  auto in = All(2027, false);
  in.IncludeClosureDays = false;
  // Rate periods are off as well so that the counts can be compared with all zeros; the fixture
  // gives no other kind of row to copy.
  in.IncludeRatePeriods = false;
  const auto days = ClosedDays();
  auto [r, applied] = Roll(in);
  EXPECT_TRUE(applied);
  EXPECT_EQ(r.Counts, Counts{});
  EXPECT_TRUE(r.Warnings.empty());
  EXPECT_EQ(ClosedDays(), days);
  // The default is true, so a missing member fails the check just as a true one would.
  EXPECT_EQ(json::parse(store::GetSeasonRollover(ctx_, db(), est_, source_, 2027).Options.Text())
                .value("include_closure_days", true),
            false);
}

TEST_P(RolloverTest, RefusesBadYearsAndDays) {
  struct Case {
    const char* name;
    int year;
    std::optional<Date> opens, closes;
    std::vector<configerr::FieldError> want;  // none: accepted
  };
  // The limits 2000 and 2100 are tested on both sides. The case with its own year and two bad
  // dates expects three errors in this order, which shows that checking goes on after the first.
  // The case that opens in 2027 also closes in 2027, so that only opens_on is at fault.
  const std::vector<Case> cases = {
      {"1999", 1999, {}, {}, {{"target_year", "Anno non valido (2000-2100)."}}},
      {"2101", 2101, {}, {}, {{"target_year", "Anno non valido (2000-2100)."}}},
      {"own year", 2025, {}, {}, {{"target_year", "Deve essere diverso dall'anno della stagione di origine."}}},
      {"opens in another year", 2026, Date::Parse("2027-05-01"), Date::Parse("2027-09-30"),
       {{"opens_on", "Deve cadere nell'anno di destinazione."}}},
      {"closes before opening", 2026, Date::Parse("2026-06-10"), Date::Parse("2026-06-09"),
       {{"closes_on", "Deve essere successiva o uguale a opens_on."}}},
      {"own year, opening elsewhere", 2025, Date::Parse("2026-05-01"), Date::Parse("2026-04-01"),
       {{"target_year", "Deve essere diverso dall'anno della stagione di origine."},
        {"opens_on", "Deve cadere nell'anno di destinazione."},
        {"closes_on", "Deve essere successiva o uguale a opens_on."}}},
      {"2000", 2000, {}, {}, {}},
      {"2100", 2100, {}, {}, {}},
      {"closes the next year", 2026, Date::Parse("2026-10-01"), Date::Parse("2027-03-31"), {}},
  };
  for (const auto& c : cases) {
    // Each case is a dry run, so an accepted one leaves no season or record that could get in the
    // way of the next.
    auto in = All(c.year, true);
    in.OpensOn = c.opens;
    in.ClosesOn = c.closes;
    try {
      auto [r, applied] = Roll(in);
      // Catches a case that should have been refused; a case wrongly refused fails in the handler,
      // where want is empty but the fields are not.
      EXPECT_TRUE(c.want.empty()) << c.name << ": accepted";
      EXPECT_FALSE(applied) << c.name;
      if (c.closes) {
        EXPECT_EQ(r.ClosesOn, *c.closes) << c.name;
      }
    } catch (const configerr::ValidationError& v) {
      EXPECT_EQ(v.Fields(), c.want) << c.name;
    }
  }
  EXPECT_EQ(Count("season_rollovers"), 0);
}

TEST_P(RolloverTest, RefusalsBeforeAnyCopy) {
  ExpectIs([&] { svc_->Rollover(ctx_, nullptr, est_.ID(), source_, All(2026, true)); }, auth::ErrUnauthenticated,
           "nobody");
  ExpectIs([&] { Roll(All(2026, true), &viewer_); }, auth::ErrForbidden, "viewer");
  ExpectIs([&] { svc_->List(ctx_, &viewer_, est_.ID(), "", 10); }, auth::ErrForbidden, "viewer list");
  ExpectIs([&] { svc_->Rollover(ctx_, &owner_, est_.ID(), store::NewID(), All(2026, true)); }, store::ErrNotFound,
           "missing source");
  try {
    // A real apply, not a dry run, and still refused before the source season is read. The message
    // is checked whole: prefix, sentinel text, then detail.
    New(nullptr)->Rollover(ctx_, &owner_, est_.ID(), source_, All(2026, false));
    ADD_FAILURE() << "no copier: accepted";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, configerr::ErrNotImplemented));
    EXPECT_STREQ(e.what(), "rollover: not implemented: season copier not configured");
  }

  // A season of the target year made by hand: refused, dry run or not, and nothing is left.
  AddSeason(2026);
  // Both runs reach the check in apply, since a dry run enters the transaction too.
  for (bool dry : {true, false})
    ExpectIs([&] { Roll(All(2026, dry)); }, ErrTargetSeasonExists, dry ? "dry run" : "apply");
  EXPECT_EQ(Count("season_rollovers"), 0);
}

TEST_P(RolloverTest, AnAPIKeyIsNoCreatingUser) {
  auth::Principal key;
  key.Kind = std::string(auth::KindAPIKey);
  key.APIKeyID = store::NewID();
  key.APIKeyEstablishmentID = est_.ID();
  key.APIKeyOrganizationID = org_.ID;
  key.Scopes = {"establishment.configure"};
  auto [r, applied] = Roll(All(2026, false), &key);
  EXPECT_TRUE(applied);
  auto page = svc_->List(ctx_, &key, est_.ID(), "", 0);
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Items[0].ID, r.RolloverID);
  EXPECT_FALSE(page.Items[0].CreatedByUserID);
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT actor_type FROM audit_log WHERE action = 'season.rolled_over'")
                .Get<std::string>(0),
            "api_key");
}

TEST_P(RolloverTest, AnUnreadableRecordFailsTheRepeatButCountsAsZero) {
  auto [r, applied] = Roll(All(2026, false));
  ASSERT_TRUE(applied);
  // Valid JSON with one good count and warnings that are no list. decodeResult throws on the 5,
  // while CountsOf does not look at warnings and still finds 2.
  db().Exec(ctx_, "UPDATE season_rollovers SET result = $1 WHERE id = $2", {R"({"rate_periods":2,"warnings":5})", r.RolloverID});
  try {
    Roll(All(2026, false));
    ADD_FAILURE() << "an unreadable record was answered";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("rollover: decode result: ")) << e.what();
  }
  auto row = store::GetSeasonRollover(ctx_, db(), est_, source_, 2026);
  EXPECT_EQ(CountsOf(row), (Counts{2, 0, 0, 0, 0}));
  row.Result = store::JSON("not json");
  EXPECT_EQ(CountsOf(row), Counts{});
  // A text count is skipped by itself: rate_periods stays 0 and policies is still read as 4.
  row.Result = store::JSON(R"({"rate_periods":"three","policies":4})");
  EXPECT_EQ(CountsOf(row), (Counts{0, 0, 0, 0, 4}));
}

// Two applies at once: of one source they run one after the other and the second answers the
// first's record; of two sources into one year the second is refused.
TEST_P(RolloverTest, RacingAppliesLeaveOneRollover) {
  auto other = AddSeason(2024);
  for (bool same_source : {true, false}) {
    // The first round leaves a season in 2026, so the second needs a year of its own.
    const int year = same_source ? 2026 : 2027;
    std::vector<std::string> sources = {source_, same_source ? source_ : other};
    // One slot per thread, made before the threads start, so they write without a lock and the
    // vectors never grow under them.
    std::vector<std::pair<Result, bool>> results(2);
    std::vector<std::exception_ptr> errs(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] {
        // An exception that left the thread function would end the process, so it is kept and
        // looked at after the join.
        try {
          results[i] = svc_->Rollover(ctx_, &owner_, est_.ID(), sources[i], All(year, false));
        } catch (...) {
          errs[i] = std::current_exception();
        }
      });
    for (auto& t : threads) t.join();
    int applied = 0, answered = 0, refused = 0;
    for (int i = 0; i < 2; ++i) {
      if (errs[i]) {
        EXPECT_TRUE(errors::Is(errs[i], ErrTargetSeasonExists)) << errors::Text(errs[i]);
        ++refused;
      } else if (results[i].second) {
        ++applied;
      } else {
        EXPECT_TRUE(results[i].first.AlreadyApplied);
        ++answered;
      }
    }
    EXPECT_EQ(applied, 1) << same_source;
    // With one source the loser answers the winner's record; with two, no record exists for its
    // own source, so it is refused.
    EXPECT_EQ(same_source ? answered : refused, 1) << same_source;
    EXPECT_EQ(Seasons(year), 1) << same_source;
  }
  EXPECT_EQ(Count("season_rollovers"), 2);
}

// The plan sorts what it is given, so the earlier source day keeps a shared target day whatever
// the input order, and copies keep their slots and reason.
TEST(PlanClosureDays, EarlierSourceDayWinsASharedTargetDay) {
  auto day = [](const char* d, std::string reason) {
    return store::ClosureDay{"", "", Date::Parse(d), {"AM"}, std::move(reason), 1, {}, {}};
  };
  // Sorted, the days are 10 April, 16 August and 17 August. The first moves 52 weeks to
  // 2026-04-09, before the opening, and the other two meet on 2026-08-16. No day is closed
  // beforehand, so one copy and two warnings are left.
  auto plan = PlanClosureDays({day("2025-08-17", "late"), day("2025-08-16", "early"), day("2025-04-10", "spring")}, 1,
                              Date::Parse("2026-05-01"), {}, Date::Parse("2026-09-30"));
  ASSERT_EQ(plan.Copies.size(), 1u);
  EXPECT_EQ(plan.Copies[0].From, Date::Parse("2025-08-16"));
  EXPECT_EQ(plan.Copies[0].Date, Date::Parse("2026-08-16"));
  EXPECT_EQ(plan.Copies[0].Reason, "early");
  EXPECT_EQ(plan.Copies[0].Slots, (std::vector<std::string>{"AM"}));
  EXPECT_EQ(plan.Warnings, (std::vector<Warning>{{"closure_outside_season", "2025-04-10", "2026-04-09", ""},
                                                 {"closure_duplicate", "2025-08-17", "2026-08-16", ""}}));
}

// Parameterised tests run only for suites that are instantiated, so the derived fixture needs a
// line of its own. PlanClosureDays takes no parameter and runs once.
INSTANTIATE_TEST_SUITE_P(Dialects, RolloverTest, ::testing::ValuesIn(store::TestDialects()));
INSTANTIATE_TEST_SUITE_P(Dialects, RolloverFlow, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::rollover
