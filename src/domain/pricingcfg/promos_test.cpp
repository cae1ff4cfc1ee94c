/*
 * Tests promo codes through the service on each test dialect, plus the rule for a used-up code on
 * a bare record. The first test follows one code from creation to deletion, raising its use count
 * directly in the database to stand for bookings, and checks versions, audit actions and events
 * along the way. The second runs a table of wrong inputs and compares the complete list of field
 * errors for each.
 */
#include "domain/pricingcfg/fixture_testing.h"

namespace velmora::pricingcfg {
namespace {

class PricingPromos : public PricingCfgTest {
 protected:
  // A valid code that takes 10 percent off, with no dates and no caps; tests add what they need.
  PromoCodeInput Promo(std::string code) {
    PromoCodeInput in;
    in.Code = std::move(code);
    in.Action.Type = "percent_off";
    in.Action.Percent = pricing::ParseDecimal("10");
    return in;
  }
  // Without an establishment the code goes to the fixture's own; passing another one shows that
  // uniqueness holds per establishment.
  PromoCode Create(PromoCodeInput in, const store::EstablishmentScope* es = nullptr) {
    return svc_->CreatePromoCode(ctx_, &owner_, "", es ? es->ID() : est(), std::move(in));
  }
};

TEST_P(PricingPromos, CodesAreUniqueIgnoringCaseAndUsesSurviveUpdates) {
  auto code = Create(Promo(" summer-25 "));
  EXPECT_EQ(code.Code, "summer-25");
  EXPECT_EQ(code.Uses, 0);
  // Caught by hand because the text is checked along with the kind: it joins the wrapped
  // sentinel's text and the detail.
  try {
    Create(Promo("SUMMER-25"));
    ADD_FAILURE() << "a duplicate in another case";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrDuplicatePromoCode));
    EXPECT_STREQ(e.what(), "config: conflict: a promo code with the same code (ignoring case) exists");
  }
  Create(Promo("SUMMER-25"), &b_);  // another establishment

  // A booking's use between the operator's read and the update is kept, the version untouched.
  db().Exec(ctx_, "UPDATE promo_codes SET uses = 7 WHERE id = $1", {code.ID});
  auto in = Promo("Summer-25");
  // Equal to the uses already made, the lowest cap still accepted, and one that leaves the code
  // exhausted at once.
  in.MaxUses = 7;
  // Version 1 is still right, as the direct SQL raised the count without touching the version.
  auto changed = svc_->UpdatePromoCode(ctx_, &owner_, "", est(), code.ID, 1, in);
  EXPECT_EQ(changed.Code, "Summer-25") << "only the case changed";
  EXPECT_EQ(changed.Uses, 7);
  EXPECT_EQ(changed.Version, 2);
  EXPECT_TRUE(changed.Exhausted());
  EXPECT_EQ(svc_->GetPromoCode(ctx_, &viewer_, est(), code.ID).Uses, 7);
  in.MaxUses = 3;
  EXPECT_EQ(FieldsOf([&] { svc_->UpdatePromoCode(ctx_, &owner_, "", est(), code.ID, std::nullopt, in); }),
            (Fields{{"max_uses", "Il codice è già stato usato 7 volte."}}));
  // Both the code and the version are wrong here: "x" is too short and the row is at 2 by now. The
  // conflict must win, since the version is checked before the input.
  auto bad = Promo("x");
  ExpectIs([&] { svc_->UpdatePromoCode(ctx_, &owner_, "", est(), code.ID, 1, bad); }, configerr::ErrVersionConflict,
           "the version before the input");
  // The refused updates wrote no audit row, so the last diff is still that of the accepted one,
  // with the count as re-read from the store.
  EXPECT_EQ(LastDiff(code.ID)["after"]["Uses"], 7);
  EXPECT_TRUE(LastDiff(code.ID)["after"]["ValidFrom"].is_null());

  in.Active = false;
  // Clearing the cap is accepted whatever the count. This update takes the row from version 2 to
  // 3, the version the delete below expects.
  in.MaxUses = std::nullopt;
  svc_->UpdatePromoCode(ctx_, &owner_, "", est(), code.ID, std::nullopt, in);
  EXPECT_EQ(svc_->ListPromoCodes(ctx_, &viewer_, est(), false, "", 10).Items.size(), 1u);
  EXPECT_TRUE(svc_->ListPromoCodes(ctx_, &viewer_, est(), true, "", 10).Items.empty());
  svc_->DeletePromoCode(ctx_, &owner_, "", est(), code.ID, 3);
  // No version is given, so the only thing left to fail is finding the row.
  ExpectIs([&] { svc_->DeletePromoCode(ctx_, &owner_, "", est(), code.ID, std::nullopt); }, ErrPricingNotFound,
           "twice");
  EXPECT_EQ(Actions(code.ID), (std::vector<std::string>{"promo_code.created", "promo_code.updated",
                                                        "promo_code.updated", "promo_code.deleted"}));
  // The key is absent altogether, not empty, for a change that concerns no season.
  EXPECT_FALSE(Events().front().contains("season_id"));
}

TEST_P(PricingPromos, Validation) {
  const std::string pattern(kCodeMessage);
  struct Case {
    std::string what;
    std::function<void(PromoCodeInput&)> edit;
    Fields want;
  };
  const auto day = [](const char* s) { return calendar::Date::Parse(s); };
  const Case cases[] = {
      {"one character", [](PromoCodeInput& in) { in.Code = "a"; }, {{"code", pattern}}},
      {"a leading dash", [](PromoCodeInput& in) { in.Code = "-ab"; }, {{"code", pattern}}},
      {"41 characters", [](PromoCodeInput& in) { in.Code = std::string(41, 'a'); }, {{"code", pattern}}},
      {"a space inside", [](PromoCodeInput& in) { in.Code = "a b"; }, {{"code", pattern}}},
      {"every table error at once",
       [&](PromoCodeInput& in) {
         // One error in each field, to show that the checks go on after the first and report in a
         // fixed order.
         in.Code = "a";
         in.Description = std::string(2001, 'd');
         in.MaxUses = 0;
         in.MaxUsesPerCustomer = 0;
         in.ValidFrom = day("2026-07-02");
         in.ValidTo = day("2026-07-01");
       },
       {{"code", pattern},
        {"description", "Massimo 2000 caratteri."},
        {"max_uses", "Deve essere almeno 1."},
        {"max_uses_per_customer", "Deve essere almeno 1."},
        {"valid_to", "Deve essere successiva o uguale a valid_from."}}},
      {"a per-customer cap nothing enforces yet",
       [](PromoCodeInput& in) { in.MaxUsesPerCustomer = 2; },
       {{"max_uses_per_customer",
         "Il limite di utilizzi per cliente non è ancora applicato alle prenotazioni: lascia il campo vuoto."}}},
      {"a base-stage action",
       [](PromoCodeInput& in) {
         // Reset first, so the percentage from the base input is gone and the type is the only
         // thing left to refuse.
         in.Action = {};
         in.Action.Type = "set";
       },
       {{"action.type", "Valore non valido: \"set\" is not allowed in stage \"discount\"."}}},
  };
  // The same code can serve every case because a refused create stores nothing; the valid one
  // below can then use it too.
  for (const auto& c : cases) {
    auto in = Promo("estate");
    c.edit(in);
    EXPECT_EQ(FieldsOf([&] { Create(in); }), c.want) << c.what;
  }
  auto ok = Promo("estate");
  // The same day at both ends is the shortest period allowed.
  ok.ValidFrom = ok.ValidTo = day("2026-07-01");
  EXPECT_EQ(Create(ok).ValidTo, day("2026-07-01"));
  auto half = Promo("autunno");
  // An end date without a start is complete on its own.
  half.ValidTo = day("2026-07-01");
  Create(half);
}

// Held uses are taken off the count before it is compared with the cap: 5 uses with 1 held leave 4
// of 5, so the code is still open, while 6 with 1 held leave 5 and close it. Without a cap the
// code never runs out. No database is needed, so this stands outside the fixture.
TEST(PricingPromoRecord, Exhausted) {
  struct Case {
    std::optional<int> max;
    int uses;
    int held;
    bool want;
  };
  for (auto c : {Case{std::nullopt, 100, 0, false}, Case{5, 4, 0, false}, Case{5, 5, 0, true}, Case{5, 6, 0, true},
                 Case{5, 5, 1, false}, Case{5, 6, 1, true}, Case{std::nullopt, 100, 1, false}}) {
    PromoCode p;
    p.MaxUses = c.max;
    p.Uses = c.uses;
    EXPECT_EQ(p.Exhausted(c.held), c.want) << c.uses << " held " << c.held;
  }
}

// Runs the fixture's tests once per dialect, since matching codes without regard to case and
// reporting conflicts both depend on the store.
INSTANTIATE_TEST_SUITE_P(Dialects, PricingPromos, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::pricingcfg
