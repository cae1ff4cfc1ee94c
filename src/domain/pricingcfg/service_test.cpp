/*
 * Pins down how the pricing configuration code cleans its input, words its errors and checks its
 * callers. The first two tests call helpers directly, without a database: validation gathers
 * failures in one ValidationError, while store and engine exceptions go in as exception pointers
 * and come out as the errors a caller sees. The access test takes its service, users and
 * establishments from the fixture and runs once per database dialect. Messages are compared in
 * full, so rewording one in the service means changing it here too.
 */
#include "domain/pricingcfg/service.h"

#include "domain/pricingcfg/fixture_testing.h"

namespace velmora::pricingcfg {
namespace {

TEST(PricingCfgFrame, CodesNamesTextsAndIDs) {
  // The pairs sit on both sides of each limit: 2 and 40 characters pass, 1 and 41 fail. A dash or
  // underscore is accepted inside a code but not at its start, and blanks and non-ASCII characters
  // are refused.
  for (auto [code, ok] : std::vector<std::pair<std::string, bool>>{{"ab", true},
                                                                   {std::string(40, 'Z'), true},
                                                                   {"summer-25", true},
                                                                   {"9_x", true},
                                                                   {"a", false},
                                                                   {std::string(41, 'a'), false},
                                                                   {"-ab", false},
                                                                   {"_ab", false},
                                                                   {"a b", false},
                                                                   {"sconto€", false}})
    EXPECT_EQ(CodeMatches(code), ok) << code;

  // One collector serves the calls below, so a call that passes must leave it empty and the final
  // comparison sees just the failures.
  ValidationError errs;
  EXPECT_EQ(TrimName(errs, "name", "  ", false), "");
  EXPECT_TRUE(errs.Empty()) << "an optional blank name";
  EXPECT_EQ(TrimName(errs, "name", " Base ", true), "Base");
  TrimName(errs, "name", std::string(200, 'a'), true);
  std::string accented;
  // Each accented letter takes two bytes in UTF-8, so this string would break the limit of 200 if
  // bytes were counted instead of code points.
  for (int i = 0; i < 150; ++i) accented += "à";
  TrimName(errs, "name", accented, true);
  EXPECT_TRUE(errs.Empty()) << "200 code points, and 300 bytes of 150 letters, pass";
  TrimName(errs, "name", "   ", true);
  TrimName(errs, "title", std::string(201, 'a'), true);
  CheckText(errs, "description", std::string(2000, 'x'));
  CheckText(errs, "description", std::string(2001, 'x'));
  EXPECT_EQ(errs.Fields(), (Fields{{"name", "Campo obbligatorio."},
                                   {"title", "Massimo 200 caratteri."},
                                   {"description", "Massimo 2000 caratteri."}}));

  // Values are trimmed before duplicates are dropped, and the first appearance fixes the order: "
  // b" becomes "b", so the later "b" goes, as do the blank entry and "a ".
  EXPECT_EQ(CleanIDs({" b", "a", "b", "", "a "}), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(CleanIDs({" ", ""}).empty());
}

TEST(PricingCfgFrame, StoreAndEngineErrorsMapped) {
  // Hands back whatever MapStoreErr throws, or a null pointer if it returns normally.
  auto mapped = [](std::exception_ptr e, const WrappingError* conflict) {
    try {
      MapStoreErr(e, conflict);
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr{};
  };
  // The store error is wrapped in a prefix first, to show that the mapping looks through wrapping.
  auto nf = mapped(std::make_exception_ptr(errors::Prefix("store: get", std::make_exception_ptr(store::ErrNotFound))), nullptr);
  EXPECT_TRUE(errors::Is(nf, ErrPricingNotFound));
  EXPECT_TRUE(errors::Is(nf, configerr::ErrConfigNotFound));
  EXPECT_EQ(errors::Text(nf), "config: not found: pricing configuration");
  // A conflict takes the meaning the caller passes in; with a null pointer, as in the next case,
  // it stays a store conflict.
  auto dup = mapped(std::make_exception_ptr(store::ErrConflict), &ErrDuplicateFixedPrice);
  EXPECT_TRUE(errors::Is(dup, configerr::ErrConfigConflict));
  EXPECT_EQ(errors::Text(dup),
            "config: conflict: a fixed price for the same season, pack, formula, category and period exists");
  auto plain = mapped(std::make_exception_ptr(store::ErrConflict), nullptr);
  EXPECT_TRUE(errors::Is(plain, store::ErrConflict)) << "still the store's conflict";
  EXPECT_EQ(errors::Text(plain), "pricingconfig: store: conflict");

  // An exception of another type gives empty Fields, which then fails the comparison instead of
  // ending the test.
  auto engine = [](std::exception_ptr e, std::string_view prefix) {
    try {
      FromEngine(e, prefix);
    } catch (const ValidationError& v) {
      return v.Fields();
    } catch (...) {
    }
    return Fields{};
  };
  auto rule = std::make_exception_ptr(pricing::RuleError("r1", "action.percent", "must be in (0, 100]"));
  EXPECT_EQ(engine(rule, ""), (Fields{{"action.percent", "Valore non valido: must be in (0, 100]."}}));
  // The prefix is joined to the rule's own field with a dot, which places the message on one
  // element of a list.
  EXPECT_EQ(engine(std::make_exception_ptr(errors::Prefix("x", rule)), "rules[2]"),
            (Fields{{"rules[2].action.percent", "Valore non valido: must be in (0, 100]."}}));
  // An engine error that names no field is filed under the empty key with its text unchanged.
  EXPECT_EQ(engine(std::make_exception_ptr(pricing::InvalidInput("bad")), ""),
            (Fields{{"", "pricing: invalid input: bad"}}));
  EXPECT_TRUE(errors::Is(ErrAgreementNotApplicable, configerr::ErrValidationFailed));
}

class PricingCfgAccess : public PricingCfgTest {};

TEST_P(PricingCfgAccess, CallersAndSeasons) {
  ExpectIs([&] { svc_->ListPromoCodes(ctx_, nullptr, est(), std::nullopt, "", 10); }, auth::ErrUnauthenticated,
           "no principal");
  // The input is empty as well, so this also shows that a missing principal is reported ahead of
  // invalid input.
  ExpectIs([&] { svc_->CreatePromoCode(ctx_, nullptr, "", est(), {}); }, auth::ErrUnauthenticated, "no principal");
  PromoCodeInput in;
  in.Code = "estate";
  in.Action.Type = "amount_off";
  in.Action.Amount = 100;
  ExpectIs([&] { svc_->CreatePromoCode(ctx_, &viewer_, "", est(), in); }, auth::ErrForbidden, "viewer writes");
  EXPECT_TRUE(svc_->ListPromoCodes(ctx_, &viewer_, est(), std::nullopt, "", 10).Items.empty()) << "viewer reads";
  auto stranger = owner_;
  // A grant on an unrelated organisation gives "not found" and not "forbidden", so the answer
  // doesn't reveal that the establishment exists.
  stranger.Grants = {{store::NewID(), "", "owner"}};
  ExpectIs([&] { svc_->CreatePromoCode(ctx_, &stranger, "", est(), in); }, store::ErrNotFound, "other organisation");

  auto other = Season(b_);
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
    EXPECT_EQ(FieldsOf([&] { SeasonOf(ctx_, tx, a_, " "); }), (Fields{{"season_id", "Campo obbligatorio."}}));
    // A season of another owner gets the same answer as an unknown ID.
    EXPECT_EQ(FieldsOf([&] { SeasonOf(ctx_, tx, a_, other); }), (Fields{{"season_id", "Stagione inesistente."}}));
    EXPECT_EQ(FieldsOf([&] { SeasonOf(ctx_, tx, a_, "nope"); }), (Fields{{"season_id", "Stagione inesistente."}}));
  });
}

INSTANTIATE_TEST_SUITE_P(Dialects, PricingCfgAccess, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::pricingcfg
