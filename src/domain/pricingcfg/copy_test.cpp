/*
 * Exercises copying a season's price list into another year against a real database, in each SQL
 * dialect the store offers for tests. Most cases go through Copy, which acts as the owner and lets
 * the service open its own transaction; the permission and concurrency cases call CopySeasonInTx
 * to hold the transaction themselves. The checks read back the returned counts and warnings, the
 * stored rows, the audit log and the outbox. They pin the main rules: a missing target season is
 * created as a draft, an existing one keeps its dates, and a kind the target already holds is
 * refused.
 */
#include <thread>

#include "domain/pricingcfg/quote_fixture_testing.h"

namespace velmora::pricingcfg {
namespace {

using calendar::Date;

class SeasonCopyTest : public PricedSeason {
 protected:
  // An empty source stands for season_, the season the fixture has priced, so a test can't use
  // this helper to pass an empty source ID.
  CopySeasonResult Copy(CopySeasonInput in, std::string source = "") {
    return svc_->CopySeason(ctx_, &owner_, "198.51.100.4", est(), source.empty() ? season_ : source, in);
  }
  // The table name is joined into the SQL because a bind parameter can't stand for an identifier;
  // the season ID is bound as usual.
  std::int64_t Count(std::string_view table, const std::string& season) {
    return db()
        .QueryOne(ctx_, "SELECT COUNT(*) FROM " + std::string(table) + " WHERE season_id = $1", {season})
        .Get<std::int64_t>(0);
  }
  // Formula, category and amount are fixed, so two calls with the same period would share one key
  // and the second would throw ErrDuplicateFixedPrice.
  void AddFixed(std::optional<std::string> period) {
    svc_->CreateFixedPrice(ctx_, &owner_, "", est(),
                           FixedPriceInput{season_, pack_.ID, "week", "A", std::move(period), 15000});
  }
};

// Naming only the year leaves the other inputs at their defaults, which include all four kinds:
// one period, one rule, one fixed price and one policy are expected. Dates move to the target year
// with month and day kept, so 1 May 2026 becomes 1 May 2027.
TEST_P(SeasonCopyTest, CopiesEveryKindIntoANewDraft) {
  AddFixed("alta");
  AddPolicy("estate", 1, true);
  // A rule of another season with a higher number: the copies come after it.
  auto later = Season(a_, 2028);
  RuleInput other;
  other.SeasonID = later;
  other.Name = "Other";
  other.TargetType = "pack";
  other.Stage = "base";
  other.Action.Type = "set";
  other.Action.Amount = 1;
  // Created last, so its Seq is above that of the source rule; comparing with it below shows that
  // a copied rule gets a fresh number instead of keeping its old one.
  auto newest = svc_->CreateRule(ctx_, &owner_, "", est(), other);

  auto r = Copy(CopySeasonInput{2027});
  EXPECT_TRUE(r.SeasonCreated);
  EXPECT_EQ(r.SourceSeasonID, season_);
  EXPECT_EQ(r.Season.Year, 2027);
  EXPECT_EQ(r.Season.Status, "draft");
  EXPECT_EQ(r.Season.OpensOn, Date::Parse("2027-05-01"));
  EXPECT_EQ(r.Season.ClosesOn, Date::Parse("2027-09-30"));
  EXPECT_EQ((std::array{r.RatePeriods, r.PriceRules, r.FixedPrices, r.Policies}), (std::array{1, 1, 1, 1}));
  EXPECT_TRUE(r.Warnings.empty());

  auto periods = store::PricingListRatePeriods(ctx_, db(), a_, r.Season.ID);
  ASSERT_EQ(periods.size(), 1u);
  EXPECT_EQ(periods[0].Code, "alta");
  EXPECT_EQ(periods[0].Name, (store::I18nText{{"it", "Alta"}}));
  EXPECT_EQ(periods[0].Color, "#ff0000");
  EXPECT_EQ(periods[0].SortOrder, 3);
  EXPECT_EQ(periods[0].Ranges.at(0).From, Date::Parse("2027-07-01"));
  auto rules = store::ListSeasonPriceRules(ctx_, db(), a_, r.Season.ID);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_GT(rules[0].Seq, newest.Seq);
  EXPECT_EQ(rules[0].TargetIDs, std::vector<std::string>{pack_.ID});

  // Both audit entries are filed under the new season's ID, creation first, so the copy can be
  // traced from the target.
  EXPECT_EQ(Actions(r.Season.ID), (std::vector<std::string>{"season.created", "season_copy.copied"}));
  auto diff = LastDiff(r.Season.ID);
  EXPECT_EQ(diff["source_season_id"], season_);
  EXPECT_EQ(diff["price_rules"], 1);
  EXPECT_EQ(diff["season_created"], true);
  auto events = Events();
  EXPECT_EQ(events.back()["entity"], "season_copy");
  EXPECT_EQ(events.back()["change"], "copied");
  EXPECT_EQ(events.back()["season_id"], r.Season.ID);

  // The filled target refuses another copy of a kind it holds, not one of a kind it lacks.
  try {
    Copy(CopySeasonInput{2027});
    ADD_FAILURE() << "copied twice";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "config: conflict: the target season already has a price list");
  }
  // Emptying one kind while the periods, rules and fixed price stay shows that the refusal looks
  // at the kinds asked for, not at whether the target holds anything. The four flags stand for
  // periods, rules, fixed prices and policies, in that order.
  db().Exec(ctx_, "DELETE FROM booking_policies WHERE season_id = $1", {r.Season.ID});
  auto policies_only = Copy(CopySeasonInput{2027, std::nullopt, std::nullopt, false, false, false, true});
  EXPECT_FALSE(policies_only.SeasonCreated);
  EXPECT_EQ(policies_only.Policies, 1);
}

TEST_P(SeasonCopyTest, Refusals) {
  const auto d = [](const char* s) { return std::optional(Date::Parse(s)); };
  struct Case {
    std::string name;
    CopySeasonInput in;
    Fields want;
  };
  // In the last case closes_on is also outside 2025, yet it gets only the ordering message: 30
  // April comes one day before the 1 May of opens_on. A field carries one error here, and both
  // fields are reported together.
  const Case cases[] = {
      {"year below range", {1999}, {{"target_year", "Anno non valido."}}},
      {"year above range", {2201}, {{"target_year", "Anno non valido."}}},
      {"source year", {2026}, {{"target_year", "Deve essere diverso dall'anno della stagione di origine."}}},
      {"new season's dates, both wrong",
       {2025, d("2024-05-01"), d("2024-04-30")},
       {{"opens_on", "Deve cadere nell'anno di destinazione."},
        {"closes_on", "Deve essere successiva o uguale a opens_on."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FieldsOf([&] { Copy(c.in); }), c.want);
  }
  // The year 1999 is invalid as well, so getting ErrPricingNotFound proves that the source season
  // is looked up before the input is validated.
  ExpectIs([&] { Copy(CopySeasonInput{1999}, store::NewID()); }, ErrPricingNotFound, "missing source first");
  ExpectIs([&] { svc_->CopySeason(ctx_, &viewer_, "", est(), season_, CopySeasonInput{2027}); }, auth::ErrForbidden);
  // The refused 2025 case above must not leave a season behind.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM seasons WHERE year = 2025", {}).Get<std::int64_t>(0), 0);

  // Inside a caller's transaction the permission is tested on the scope it passes.
  auto tx = db().BeginTx(ctx_);
  ExpectIs([&] { svc_->CopySeasonInTx(ctx_, *tx, &viewer_, "", a_, season_, CopySeasonInput{2027}); },
           auth::ErrForbidden);
  // No principal at all is a different failure from a principal with too few rights, and callers
  // can tell the two apart.
  ExpectIs([&] { svc_->CopySeasonInTx(ctx_, *tx, nullptr, "", a_, season_, CopySeasonInput{2027}); },
           auth::ErrUnauthenticated);
  tx->Rollback(ctx_);
}

// Uses a target that already exists and is shorter than the source. Three copies run in turn: one
// refused because its fixed price would name a period that doesn't arrive, one without fixed
// prices, and one with fixed prices alone after the target has gained its own "alta".
TEST_P(SeasonCopyTest, ExistingTargetTrimsPeriodsAndGuardsFixedPrices) {
  // June only: "alta" (July and August) falls wholly outside.
  store::Season june{store::NewID(), "", 2027, Date::Parse("2027-06-01"), Date::Parse("2027-06-30"), "active", 4,
                     created_, created_};
  store::PricingInsertSeason(ctx_, db(), a_, june);
  AddFixed("alta");
  // Both dates would fail validation for a new 2027 season, so the copies below pass only because
  // an existing target makes them irrelevant.
  const auto opens = std::optional(Date::Parse("2024-05-01")), closes = std::optional(Date::Parse("2024-04-30"));

  EXPECT_EQ(FieldsOf([&] { Copy(CopySeasonInput{2027, opens, closes}); }),
            (Fields{{"include_rate_periods", "Il prezzo fisso usa il periodo \"alta\", assente nella stagione di "
                                             "destinazione: copia anche i periodi."}}));
  // Rules were asked for too, so a count of zero shows that the refusal takes the whole copy with
  // it and not just the fixed price.
  EXPECT_EQ(Count("price_rules", june.ID), 0) << "a refused copy leaves nothing";

  // Leaving out fixed prices removes the only thing that needs "alta", so losing the period is now
  // a warning instead of an error.
  auto r = Copy(CopySeasonInput{2027, opens, closes, true, true, false, true});
  EXPECT_FALSE(r.SeasonCreated);
  EXPECT_EQ(r.Season.OpensOn, june.OpensOn) << "given dates are ignored for an existing season";
  EXPECT_EQ(r.RatePeriods, 0);
  EXPECT_EQ(r.Warnings, (std::vector<std::string>{
                            "period \"alta\" was trimmed to the season dates 2027-06-01 - 2027-06-30",
                            "period \"alta\" falls outside the target season and was not copied"}));

  // Without periods, the target's own period of that code lets the fixed price through.
  store::RatePeriod own{store::NewID(), "", june.ID, "alta", {}, "", {{Date::Parse("2027-06-01"), Date::Parse("2027-06-10")}},
                        0, 1, created_, created_};
  store::PricingInsertRatePeriod(ctx_, db(), a_, own);
  // The copy before this one brought no fixed prices, so the target still lacks that kind and
  // isn't refused as already filled.
  auto fixed = Copy(CopySeasonInput{2027, std::nullopt, std::nullopt, false, false, true, false});
  EXPECT_EQ(fixed.FixedPrices, 1);
}

// With no kind selected the season itself is still written, and the audit diff holds an empty
// array for the warnings, not null or a missing key.
TEST_P(SeasonCopyTest, NothingIncludedStillCreatesTheSeason) {
  auto r = Copy(CopySeasonInput{2027, std::nullopt, std::nullopt, false, false, false, false});
  EXPECT_TRUE(r.SeasonCreated);
  EXPECT_EQ(r.RatePeriods + r.PriceRules + r.FixedPrices + r.Policies, 0);
  EXPECT_EQ(LastDiff(r.Season.ID)["warnings"], nlohmann::json::array());
}

// The second copy waits for the first one's lock on the target season and then finds it filled.
// Rules alone: no unique key of theirs would stop a second set.
TEST_P(SeasonCopyTest, ConcurrentCopiesIntoOneTargetNeverDoubleIt) {
  // The target must exist beforehand, so that both copies compete for the lock on one committed
  // row instead of each trying to create the season.
  auto target = Season(a_, 2027);
  const CopySeasonInput rules_only{2027, std::nullopt, std::nullopt, false, true, false, false};
  auto first = db().BeginTx(ctx_);
  svc_->CopySeasonInTx(ctx_, *first, &owner_, "", a_, season_, rules_only);
  // An exception leaving the thread function would call std::terminate, so it is caught there and
  // handed over through this pointer.
  std::exception_ptr second_err;
  std::thread second([&] {
    try {
      Copy(rules_only);
    } catch (...) {
      second_err = std::current_exception();
    }
  });
  // Gives the second copy time to reach the lock. If it is slower than that, it starts after the
  // commit and meets the same filled target, so the expected result doesn't depend on the timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The commit has to come before the join: the second copy may be waiting for this transaction's
  // lock, and joining first would block both for good.
  first->Commit(ctx_);
  second.join();
  // Read only after the join, which makes the other thread's write to second_err visible here.
  ASSERT_TRUE(second_err);
  EXPECT_TRUE(errors::Is(second_err, ErrTargetHasPriceList)) << errors::Text(second_err);
  EXPECT_EQ(Count("price_rules", target), 1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, SeasonCopyTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::pricingcfg
