/*
 * Tests fixed-duration prices through the service, against each SQL dialect the store offers for
 * tests. One case follows two prices through creation, a clash of keys, updates, a move to another
 * season and deletion, checking versions, audit entries and events on the way. The other runs a
 * table of bad inputs and compares the exact field errors. Both begin with a season that has the
 * period "alta" and one pack, seeded directly in the store.
 */
#include "domain/pricingcfg/fixture_testing.h"

namespace velmora::pricingcfg {
namespace {

class PricingFixed : public PricingCfgTest {
 protected:
  void SetUp() override {
    PricingCfgTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked again
    // before the database is used.
    if (IsSkipped()) return;
    season_ = Season(a_);
    RatePeriod(season_, "alta");
    pack_ = Pack("std", false).ID;  // an inactive pack is still a pack
  }
  // The category is padded on purpose: a test that builds its input here also relies on the
  // service trimming it to "A".
  FixedPriceInput Price(std::optional<std::string> period = std::nullopt) {
    return FixedPriceInput{season_, pack_, "week", " A ", std::move(period), 15000};
  }
  store::FixedDurationPrice Create(FixedPriceInput in) {
    return svc_->CreateFixedPrice(ctx_, &owner_, "", est(), std::move(in));
  }
  std::string season_, pack_;
};

TEST_P(PricingFixed, KeysPeriodsAndVersions) {
  auto plain = Create(Price("  "));
  EXPECT_FALSE(plain.RatePeriodCode.has_value()) << "a blank period is none";
  EXPECT_EQ(plain.PriceCategory, "A");
  auto high = Create(Price("alta"));
  EXPECT_EQ(high.RatePeriodCode, "alta");
  try {
    // Same key as plain, whose blank period was stored as none: two prices without a period clash
    // just like two with the same one.
    Create(Price());
    ADD_FAILURE() << "a second price of one key";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrDuplicateFixedPrice));
    EXPECT_STREQ(e.what(),
                 "config: conflict: a fixed price for the same season, pack, formula, category and period exists");
  }

  auto in = Price();
  in.Amount = 16000;
  auto changed = svc_->UpdateFixedPrice(ctx_, &owner_, "", est(), plain.ID, 1, in);
  EXPECT_EQ(changed.Version, 2);
  EXPECT_EQ(changed.Amount, 16000);
  auto diff = LastDiff(plain.ID);
  EXPECT_EQ(diff["before"]["Amount"], 15000);
  EXPECT_EQ(diff["after"]["Amount"], 16000);
  EXPECT_TRUE(diff["after"]["RatePeriodCode"].is_null());
  // Dropping "alta" would give this price the key plain already has, so uniqueness holds for
  // updates as well as inserts.
  ExpectIs([&] { svc_->UpdateFixedPrice(ctx_, &owner_, "", est(), high.ID, std::nullopt, Price()); },
           ErrDuplicateFixedPrice, "moved onto another's key");

  auto next = Season(a_, 2027);
  in.SeasonID = next;
  svc_->UpdateFixedPrice(ctx_, &owner_, "", est(), plain.ID, std::nullopt, in);
  EXPECT_EQ(Events().back()["season_id"], next) << "the event names the new season";
  // Only the "alta" price is left in the first season after the move.
  EXPECT_EQ(svc_->ListFixedPrices(ctx_, &viewer_, est(), "", 50, {season_, ""}).Items.size(), 1u);
  // Version 3 comes from creation at 1 and two successful updates; the refused ones didn't touch
  // this row.
  svc_->DeleteFixedPrice(ctx_, &owner_, "", est(), plain.ID, 3);
  ExpectIs([&] { svc_->GetFixedPrice(ctx_, &viewer_, est(), plain.ID); }, ErrPricingNotFound, "deleted");
  EXPECT_EQ(Actions(plain.ID),
            (std::vector<std::string>{"fixed_price.created", "fixed_price.updated", "fixed_price.updated",
                                      "fixed_price.deleted"}));
}

// Each case edits one valid input, and the order of the expected errors matters because the lists
// are compared as vectors. The cases also show where validation stops: an unknown season is
// reported alone, while pack and period errors arrive together.
TEST_P(PricingFixed, Validation) {
  struct Case {
    std::string what;
    std::function<void(FixedPriceInput&)> edit;
    Fields want;
  };
  const Case cases[] = {
      {"field checks first, no season lookup",
       [](FixedPriceInput& in) {
         in.PriceCategory = "  ";
         in.Formula = "day";
         in.Amount = -1;
         in.SeasonID = "";
       },
       {{"price_category", "Campo obbligatorio."},
        {"formula", "Usa week, fortnight, month o season."},
        {"amount", "Deve essere maggiore o uguale a zero."}}},
      {"a category no zone could carry",
       [](FixedPriceInput& in) { in.PriceCategory = " " + std::string(33, 'a') + " "; },
       {{"price_category", "Al massimo 32 caratteri."}}},
      {"season alone", [](FixedPriceInput& in) { in.SeasonID = "missing"; }, {{"season_id", "Stagione inesistente."}}},
      {"pack and period together",
       [](FixedPriceInput& in) {
         in.PackID = store::NewID();
         in.RatePeriodCode = "Alta";
       },
       {{"pack_id", "Pack inesistente."}, {"rate_period_code", "Periodo tariffario inesistente nella stagione."}}},
  };
  for (const auto& c : cases) {
    auto in = Price();
    c.edit(in);
    EXPECT_EQ(FieldsOf([&] { Create(in); }), c.want) << c.what;
  }
  // Refused requests throw before Change is reached, so the outbox must stay empty.
  EXPECT_TRUE(Events().empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, PricingFixed, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::pricingcfg
