/*
 * Tests public quotes at two levels. The PublicQuote fixture runs the real checkout, pricing and
 * inventory services on a test database, once per dialect, with only the establishment settings
 * replaced by a double that tests change between calls. The plain tests at the end call
 * quoteItems, discountLabel and conflictsIn directly with hand-built catalogs and answers. Amounts
 * are in cents, so the base price of 3000 is 30 euro.
 */
#include "domain/checkout/quote.h"

#include "domain/checkout/adapters.h"
#include "domain/checkout/settings_double_testing.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "domain/inventory/service.h"
#include "domain/pricingcfg/quote_fixture_testing.h"
#include "reqctx/reqctx.h"
#include "store/establishments.h"

namespace velmora::checkout {
namespace {

using calendar::Date;
Date D(const char* s) { return Date::Parse(s); }

using testing::FixedSettings;

// The priced season with an online pack "web" at 30 euro a day on the seat zone's spot A1.
class PublicQuote : public pricingcfg::PricedSeason {
 protected:
  void SetUp() override {
    PricedSeason::SetUp();
    // A skip in the parent's SetUp returns only from that function, so it has to be checked here
    // before its data is used.
    if (IsSkipped()) return;
    web_.ID = store::NewID();
    web_.EstablishmentID = a_.ID();
    web_.Code = "web";
    web_.Name = {{"it", "Ombrellone"}};
    web_.Composition = {{"umbrella", 1}};
    web_.Channels = {"online"};
    web_.MaxPerBooking = 5;
    web_.Version = 1;
    web_.CreatedAt = web_.UpdatedAt = created_;
    store::InsertPack(ctx_, db(), a_, web_);
    BaseRule(web_.ID, 3000);
    settings_ = std::make_shared<FixedSettings>();
    // The service shares this object, so a test that changes pe affects the next quote without a
    // rebuild.
    settings_->pe.Scope = a_;
    settings_->pe.Establishment = store::GetEstablishment(ctx_, db(), a_);
    settings_->pe.Provider = "stripe";
    settings_->pe.Online = true;
    auto audit = std::make_shared<audit::Writer>(clock_);
    auto outbox = std::make_shared<event::Outbox>(clock_);
    inventory_ = std::make_shared<inventory::Service>(inventory::Deps{&db(), clock_, audit, outbox, nullptr, {}});
    // Comes last because Build hands over the settings and inventory made above.
    Build({});
  }

  // Replaces the checkout service. Only the fields not set here, such as the promo attempt limit,
  // keep the caller's values.
  void Build(Deps extra) {
    extra.DB = &db();
    extra.Clock = clock_;
    extra.Settings = settings_;
    // The fixture keeps ownership of svc_; the empty deleter stops the shared pointer from freeing
    // it a second time.
    extra.Pricer = PricerFrom(std::shared_ptr<const pricingcfg::Service>(svc_.get(), [](const auto*) {}));
    extra.Inventory = InventoryFrom(inventory_);
    checkout_ = std::make_unique<Service>(std::move(extra));
  }

  Selection OneDay() {
    Selection s;
    s.StartsOn = s.EndsOn = D("2026-07-10");
    s.Slots = "FULL";
    s.Formula = "day";
    // No zone is named, so the quote has to take it from the catalog's spot.
    s.Lines = {{.PackID = web_.ID, .SpotID = spot_, .Quantity = 1}};
    return s;
  }

  checkout::Quote Ask(const Selection& s) { return checkout_->Quote(ctx_, slug(), s); }
  std::string slug() const { return settings_->pe.Establishment.Slug; }

  store::Pack web_;
  std::shared_ptr<FixedSettings> settings_;
  std::shared_ptr<inventory::Service> inventory_;
  std::unique_ptr<Service> checkout_;
};

TEST_P(PublicQuote, PricesTheSelectionForTheOnlineChannel) {
  const auto q = Ask(OneDay());
  EXPECT_TRUE(q.Available);
  EXPECT_TRUE(q.Conflicts.empty());
  // The total equals the base rule's 3000, and with online payment available all of it is due now.
  EXPECT_EQ(q.Currency, settings_->pe.Establishment.Currency);
  EXPECT_EQ(q.Total, 3000);
  EXPECT_EQ(q.Plan, "online_full");
  EXPECT_EQ(q.DueNow, 3000);
  EXPECT_EQ(q.BalanceLater, 0);
  ASSERT_EQ(q.Items.size(), 1u);
  EXPECT_EQ(q.Items[0].Kind, "line");
  EXPECT_EQ(q.Items[0].RefID, web_.ID);
  EXPECT_EQ(q.Items[0].Label, web_.Name);
  EXPECT_EQ(q.Items[0].Amount, 3000);
  EXPECT_FALSE(q.Promo);
  EXPECT_FALSE(q.Agreement);

  // The manual provider without online payments takes the money at the desk.
  settings_->pe.Provider = "manual";
  settings_->pe.Online = false;
  // The same selection is asked again, so only the provider settings can explain the different
  // plan.
  const auto desk = Ask(OneDay());
  EXPECT_EQ(desk.Plan, "at_desk");
  EXPECT_EQ(desk.BalanceLater, 3000);
}

TEST_P(PublicQuote, BadSelectionsAndUnknownSitesFail) {
  auto s = OneDay();
  // The pack exists and has a price, so the error comes from the online channel check and names
  // the field by its position in the selection.
  s.Lines[0].PackID = pack_.ID;  // not sold online
  try {
    Ask(s);
    FAIL() << "no error";
  } catch (const configerr::ValidationError& v) {
    EXPECT_EQ(v.Fields(), (std::vector<configerr::FieldError>{{"lines[0].pack_id", "Pacchetto non disponibile online."}}));
  }
  errors::ExpectIs([&] { checkout_->Quote(ctx_, "nowhere", OneDay()); }, online::ErrEstablishmentNotFound);
}

// A price past the ceiling of one amount is refused on the line of the selection that takes it
// there, however many places the lines before it hold.
TEST_P(PublicQuote, APriceBeyondTheCeilingNamesTheSelectedLine) {
  const auto pool = CategoryZone("pool", "B", 1, "quantity");
  // The high price is limited to 11 July, the day this test books.
  BaseRule(web_.ID, 40'000'000, {{D("2026-07-11"), D("2026-07-11")}});
  auto s = OneDay();
  s.StartsOn = s.EndsOn = D("2026-07-11");
  // The pool line takes two engine lines of 40,000,000 each, 80,000,000 together; the spot is the
  // third and would make 120,000,000, above the ceiling of 100,000,000. The error must say
  // lines[1], its place in the selection, and not the engine's index 2.
  s.Lines = {{.PackID = web_.ID, .ZoneID = pool.ID, .Quantity = 2}, {.PackID = web_.ID, .SpotID = spot_, .Quantity = 1}};
  try {
    Ask(s);
    FAIL() << "priced";
  } catch (const configerr::ValidationError& v) {
    EXPECT_EQ(v.Fields(), (std::vector<configerr::FieldError>{
                              {"lines[1]", "Con questa voce il prezzo supera 1.000.000,00, il massimo ammesso."}}));
  }
  // Without the spot the two pool places stay under the ceiling, which shows that the spot's line
  // was the one that crossed it.
  s.Lines.pop_back();
  EXPECT_EQ(Ask(s).Total, 80'000'000);
}

TEST_P(PublicQuote, PromoCodeOutcomes) {
  svc_->CreatePromoCode(ctx_, &owner_, "", est(),
                        pricingcfg::PromoCodeInput{.Code = "ESTATE", .Action = {.Type = "amount_off", .Amount = 500}});
  struct Case {
    const char* code;
    bool enabled;
    const char* status;
    Cents total;
  };
  // The valid code takes 500 off 3000 and gives 2500. The padded unknown code is trimmed before it
  // is reported, and the last case shows that a valid code has no effect while codes are off.
  const Case cases[] = {
      {"ESTATE", true, "applied", 2500},
      {" NOPE ", true, "invalid", 3000},
      {"ESTATE", false, "not_applicable", 3000},
  };
  for (const auto& c : cases) {
    settings_->pe.Flow.PromoCodesEnabled = c.enabled;
    auto s = OneDay();
    s.PromoCode = c.code;
    const auto q = Ask(s);
    ASSERT_TRUE(q.Promo) << c.code;
    EXPECT_EQ(q.Promo->Code, std::string(TrimSpace(c.code)));
    EXPECT_EQ(q.Promo->Status, c.status) << c.code;
    EXPECT_EQ(q.Total, c.total) << c.code;
  }
}

TEST_P(PublicQuote, PromoAttemptsAreLimitedPerAddressOnlyWhileCodesAreOn) {
  // One attempt is allowed, so the second counted one must fail.
  Build(Deps{.PromoAttemptsPerIP = 1});
  auto s = OneDay();
  s.PromoCode = "NOPE";
  settings_->pe.Flow.PromoCodesEnabled = false;
  Ask(s);
  Ask(s);  // switched off: not counted
  settings_->pe.Flow.PromoCodesEnabled = true;
  // Uses up the only attempt although the code is unknown: the limit counts tries, not successes.
  Ask(s);
  EXPECT_THROW(Ask(s), auth::RateLimitError);
  EXPECT_TRUE(Ask(OneDay()).Available);  // no code: not limited
  const auto from = [&](const char* ip) { return reqctx::With(ctx_, reqctx::Info{.ClientIP = ip}); };
  // Another address prefix has an attempt of its own, so this call passes; the next one differs
  // only in the host part and shares the used-up limit.
  checkout_->Quote(from("2001:db8:7:1::1"), slug(), s);
  EXPECT_THROW(checkout_->Quote(from("2001:db8:7:1:ff::2"), slug(), s), auth::RateLimitError);  // same /64
}

// A wrong agreement code does not fail the quote: it is reported as "invalid" and the full 3000 is
// charged. Looking up the same code directly throws instead.
TEST_P(PublicQuote, UnknownAgreementIsPricedWithoutIt) {
  auto s = OneDay();
  s.AgreementCode = "HOTEL";
  const auto q = Ask(s);
  ASSERT_TRUE(q.Agreement);
  EXPECT_EQ(q.Agreement->Code, "HOTEL");
  EXPECT_EQ(q.Agreement->Status, "invalid");
  EXPECT_EQ(q.Total, 3000);
  errors::ExpectIs([&] { checkout_->GetAgreement(ctx_, slug(), "HOTEL"); }, ErrAgreementNotFound);
}

// Runs each PublicQuote test once for every database dialect the test setup offers.
INSTANTIATE_TEST_SUITE_P(Dialects, PublicQuote, ::testing::ValuesIn(store::TestDialects()));

TEST(QuoteItems, LinesSumTheirUnitsThenExtrasDiscountsAndRounding) {
  OnlineCatalog cat;
  cat.packs["p"].Name = {{"it", "Lettino"}};
  cat.extras["e"].Name = {{"it", "Telo"}};
  pricing::PriceBreakdown b;
  // Three units belong to the first line and sum to 3200 even though the third costs more; the
  // fourth is the second line's 700.
  b.Lines = {{.Total = 1000}, {.Total = 1000}, {.Total = 1200}, {.Total = 700}};
  b.Extras = {{"TELO", 2, 600}, {"X", 1, 100}};
  b.Discounts = {{"promo:ESTATE", -500}};
  b.Rounding = -20;
  // Pack "q" is not in the catalog, and its quantity of 0 must show as 1.
  const std::vector<booking::LineInput> lines = {{.PackID = "p", .Quantity = 3}, {.PackID = "q", .Quantity = 0}};
  // Only one extra is selected while the breakdown has two, so the second falls back to its code
  // "X" as label and has no RefID.
  const auto items = quoteItems({0, 0, 0, 1}, lines, {{"e", 2}}, b, cat);
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].Quantity, 3);
  EXPECT_EQ(items[0].Amount, 3200);
  EXPECT_EQ(items[0].Label.at("it"), "Lettino");
  EXPECT_EQ(items[1].Quantity, 1);
  EXPECT_EQ(items[1].Amount, 700);
  EXPECT_EQ(items[2].RefID, "e");
  EXPECT_EQ(items[2].Label.at("it"), "Telo");
  EXPECT_EQ(items[3].RefID, "");
  EXPECT_EQ(items[3].Label.at("it"), "X");
  EXPECT_EQ(items[4].Kind, "discount");
  EXPECT_EQ(items[4].Label.at("it"), "Codice ESTATE");
  EXPECT_EQ(items[4].Amount, -500);
  EXPECT_EQ(items[5].Kind, "rounding");
  EXPECT_EQ(items[5].Amount, -20);

  b.Rounding = 0;
  // With rounding at zero no item is added for it, so the discount is last.
  EXPECT_EQ(quoteItems({0, 0, 0, 1}, lines, {}, b, cat).back().Kind, "discount");
}

TEST(DiscountLabel, ByKindOfSource) {
  EXPECT_EQ(discountLabel("promo:A1"), (I18nText{{"it", "Codice A1"}, {"en", "Code A1"}}));
  EXPECT_EQ(discountLabel("agreement:x"), (I18nText{{"it", "Convenzione"}, {"en", "Agreement"}}));
  EXPECT_EQ(discountLabel("rule:y"), (I18nText{{"it", "Sconto"}, {"en", "Discount"}}));
  // A source without a colon still counts as a promo, with an empty code after the label's space.
  EXPECT_EQ(discountLabel("promo"), (I18nText{{"it", "Codice "}, {"en", "Code "}}));
}

TEST(Conflicts, SeatSpotsAndZoneDemand) {
  OnlineCatalog cat;
  cat.spots["s1"].ZoneID = "seat";
  cat.spots["s2"].ZoneID = "seat";
  cat.spots["s3"].ZoneID = "seat";
  inventory::AvailabilityResult avail;
  // Its day and slot differ from the selection's first day and PM, so the test can tell a conflict
  // passed on from one made by conflictsIn.
  availability::Conflict taken{.SpotID = "s1", .ZoneID = "seat", .Date = D("2026-07-11"),
                               .Slot = calendar::Slot::AM, .Reason = "spot_unavailable"};
  avail.Zones = {{.ZoneID = "seat", .Mode = "seat",
                  .Spots = std::vector<inventory::SpotAvailability>{{.SpotID = "s1", .Conflicts = {taken}},
                                                                    {.SpotID = "s2", .Available = true},
                                                                    {.SpotID = "s3"}}},
                 {.ZoneID = "pool", .Mode = "zone", .Available = 4}};
  Selection sel;
  sel.StartsOn = D("2026-07-10");
  sel.EndsOn = D("2026-07-12");
  sel.Slots = "PM";
  // s9 is in neither the catalog nor the answer, so its conflict uses the zone named on the line.
  // The two pool lines would fit alone, but together they ask for 5 of 4 places.
  sel.Lines = {{.SpotID = "s1"}, {.SpotID = "s2"}, {.SpotID = "s3"}, {.ZoneID = "gone", .SpotID = "s9"},
               {.ZoneID = "pool", .Quantity = 2}, {.ZoneID = "pool", .Quantity = 3}};
  const auto got = conflictsIn(avail, cat, sel);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], taken);
  const auto made = [&](const char* spot, const char* zone, const char* reason) {
    return availability::Conflict{.SpotID = spot, .ZoneID = zone, .Date = sel.StartsOn, .Slot = calendar::Slot::PM,
                                  .Reason = reason};
  };
  // The made conflicts carry the selection's first day and its PM slot, and the zone conflict
  // follows the spot conflicts.
  EXPECT_EQ(got[1], made("s3", "seat", "spot_unavailable"));
  EXPECT_EQ(got[2], made("s9", "gone", "spot_unavailable"));
  EXPECT_EQ(got[3], made("", "pool", "pool_exhausted"));

  // Asking for exactly the 4 free places is no conflict.
  sel.Lines = {{.ZoneID = "pool", .Quantity = 4}};
  EXPECT_TRUE(conflictsIn(avail, cat, sel).empty());
}

}  // namespace
}  // namespace velmora::checkout
