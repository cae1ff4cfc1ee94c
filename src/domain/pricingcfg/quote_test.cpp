/*
 * Checks the loading of a price list and the full quote against a real store, once per database
 * dialect. The first suite counts statements and breaks rows to show what is read, kept and
 * decoded. The second sends requests through the service and compares prices, field errors, policy
 * violations and deposits. Both start from the season of the fixture, and several tests change
 * rows by SQL between two calls to see the change reach the next one.
 */
#include "domain/pricingcfg/quote_fixture_testing.h"

#include "domain/pricing/types.h"
#include "store/bookings_fixture_testing.h"

namespace velmora::pricingcfg {
namespace {

using calendar::Date;
using nlohmann::json;

class PriceListLoad : public PricedSeason {};

TEST_P(PriceListLoad, ReadsTheWholeListInTenStatementsOncePerVersion) {
  auto off = Pack("off", false);
  AddPolicy("low", 5, true);
  auto high = AddPolicy("high", 10, true);
  AddPolicy("idle", 50, false);
  // An inactive policy is never decoded, so its broken JSON does not matter.
  db().Exec(ctx_, "UPDATE booking_policies SET rules = $1 WHERE priority = 50", {"\"broken\""});

  store::CountingQuerier counted(db());
  // The same spot comes twice, once with a leading space, and a blank ID follows: a single spot
  // must be loaded.
  auto pl = LoadPriceList(ctx_, counted, a_, season_, {" " + spot_, spot_, ""});
  // Nine reads fill the season's part: establishment, season, packs, extras, zones, rate periods,
  // rules, fixed prices and policies. The tenth reads the spots.
  EXPECT_EQ(counted.count, 12) << "ten reads and the reference version before and after them";
  ASSERT_EQ(pl.Catalog.Spots.size(), 1u);
  EXPECT_EQ(pl.Catalog.Spots[0].ZoneID, zone_.ID);
  EXPECT_EQ(pl.Catalog.Spots[0].PriceCategoryOverride, "");
  EXPECT_EQ(pl.Catalog.Settings.Currency, "EUR");
  EXPECT_EQ(pl.Location->Name(), "Europe/Rome");
  ASSERT_EQ(pl.Catalog.Packs.size(), 2u);
  auto inactive = std::ranges::find(pl.Catalog.Packs, off.ID, &pricing::Pack::ID);
  ASSERT_NE(inactive, pl.Catalog.Packs.end());
  EXPECT_FALSE(inactive->Active);
  EXPECT_EQ(pl.Rules.Rules.size(), 1u);
  ASSERT_EQ(pl.Rules.RatePeriods.size(), 1u);
  EXPECT_EQ(pl.Rules.RatePeriods[0].Code, "alta");
  // Of three policies the idle one is missing, although its priority of 50 is the highest. The
  // other two come with priority 10 before 5.
  ASSERT_EQ(pl.Policies.size(), 2u);
  EXPECT_EQ(pl.Policies[0].ID, high);

  // Without spots, and no matter how long a stay is, the count stays fixed: the list is kept,
  // so only the version is read.
  store::CountingQuerier bare(db());
  LoadPriceList(ctx_, bare, a_, season_, {"", "  "});
  EXPECT_EQ(bare.count, 1);
  // Spots of another establishment or of nothing load nothing.
  EXPECT_TRUE(LoadPriceList(ctx_, db(), b_, Season(b_), {spot_, store::NewID()}).Catalog.Spots.empty());
}

TEST_P(PriceListLoad, MissingSeasonsAndBrokenRows) {
  // The season exists, but not for this establishment: the scope makes it look the same as an ID
  // that belongs to nothing.
  ExpectIs([&] { LoadPriceList(ctx_, db(), b_, season_, {}); }, ErrPricingNotFound, "another establishment's");
  ExpectIs([&] { LoadPriceList(ctx_, db(), a_, store::NewID(), {}); }, ErrPricingNotFound, "no season");

  // A season without rows is a valid, empty list. Packs and zones belong to the establishment, so
  // they are not part of this check.
  auto empty = LoadPriceList(ctx_, db(), a_, Season(a_, 2027), {});
  EXPECT_TRUE(empty.Rules.Rules.empty() && empty.Rules.RatePeriods.empty() && empty.Rules.FixedPrices.empty() &&
              empty.Policies.empty());

  // An inactive rule is decoded like any other: a broken one fails the load.
  db().Exec(ctx_, "UPDATE price_rules SET active = $1, action = $2", {false, "\"broken\""});
  EXPECT_THROW(LoadPriceList(ctx_, db(), a_, season_, {}), std::exception);

  // The broken rule is still in place, but the time zone is checked before the rules are read, so
  // its error is the one that must come out.
  db().Exec(ctx_, "UPDATE establishments SET timezone = $1 WHERE id = $2", {"Mars/Base", a_.ID()});
  try {
    LoadPriceList(ctx_, db(), a_, season_, {});
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_THAT(std::string(e.what()), ::testing::StartsWith("pricingconfig: timezone \"Mars/Base\": "));
  }
}

class FullQuote : public PricedSeason {};

TEST_P(FullQuote, RequestChecksAllTogether) {
  // The formula and both dates are left unset. The end date is reported once, as the comparison of
  // the dates is skipped when one is missing.
  SimulateInput bad;
  bad.Channel = "fax";
  bad.Slots = calendar::Slots("ALL");
  bad.Lines = {pricing::LineInput{}};
  EXPECT_EQ(FieldsOf([&] { svc_->Quote(ctx_, db(), a_, bad); }),
            (Fields{{"channel", "Canale sconosciuto."},
                    {"formula", "Formula sconosciuta."},
                    {"slots", "Usa AM, PM o FULL."},
                    {"starts_on", "Campo obbligatorio."},
                    {"ends_on", "Campo obbligatorio."},
                    {"lines[0].pack_id", "Campo obbligatorio."},
                    {"lines[0].zone_id", "Indica la zona o la postazione."}}));

  // Both dates are present here, so their order is checked; the missing lines are reported in the
  // same answer.
  auto backwards = Request("2026-07-10", "2026-07-09");
  backwards.Lines.clear();
  EXPECT_EQ(FieldsOf([&] { svc_->Quote(ctx_, db(), a_, backwards); }),
            (Fields{{"ends_on", "Deve essere successiva o uguale a starts_on."}, {"lines", "Almeno una riga."}}));
  auto multi = Request("2026-07-10", "2026-07-10");
  multi.Formula = "multi_day";
  EXPECT_NO_THROW(svc_->Quote(ctx_, db(), a_, multi));
}

TEST_P(FullQuote, SeasonChoice) {
  // A second season makes the last case possible, where a season that exists does not hold the
  // days asked for.
  const auto other = Season(a_, 2027);
  struct Case {
    std::string name, season, from, to;
    Fields want;  // empty: priced
  };
  const Case cases[] = {
      {"given season holding the stay", season_, "2026-09-29", "2026-09-30", {}},
      {"stay one day past the given season", season_, "2026-09-30", "2026-10-01",
       {{"starts_on", "Le date devono rientrare nella stagione (2026-05-01 – 2026-09-30)."}}},
      {"the season holding the first day, whatever the last", "", "2026-09-30", "2026-10-01", {}},
      {"no season holds the first day", "", "2026-10-01", "2026-10-02",
       {{"starts_on", "Nessuna stagione contiene la data di inizio."}}},
      {"unknown season", store::NewID(), "2026-07-01", "2026-07-01", {{"season_id", "Stagione inesistente."}}},
      {"the 2027 season for 2026 days", other, "2026-07-01", "2026-07-01",
       {{"starts_on", "Le date devono rientrare nella stagione (2027-05-01 – 2027-09-30)."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Request(c.from, c.to);
    in.SeasonID = c.season;
    if (c.want.empty()) {
      auto r = svc_->Quote(ctx_, db(), a_, in);
      EXPECT_EQ(r.SeasonID, season_);
      // Both ends of the stay are charged, so one day apart means two days and 5000. The base rule
      // has no dates of its own, which is why 1 October is priced too, past the close of the
      // season.
      EXPECT_EQ(r.Breakdown.Total, 2500 * (1 + Date::Parse(c.from).DaysUntil(Date::Parse(c.to))));
    } else {
      EXPECT_EQ(FieldsOf([&] { svc_->Quote(ctx_, db(), a_, in); }), c.want);
    }
  }
}

TEST_P(FullQuote, PolicyViolationsAndDepositComeWithThePrice) {
  // Two lines, the second by its spot alone: the policy scoped to the zone's code still matches.
  auto in = Request("2026-07-01", "2026-07-03");
  in.Lines.push_back(pricing::LineInput{pack_.ID, "", spot_, {}, {}});
  policy::Rules strict;
  // Two lines against a limit of one spot give exactly one violation, and the price must still be
  // there beside it.
  strict.MaxSpotsPerBooking = 1;
  strict.ApprovalRequired = true;
  strict.Payment = policy::Payment{"deposit", policy::DepositRule{"percent", 30}, std::nullopt};
  auto id = AddPolicy("front only", 5, true, strict, policy::Scope{{}, {"front"}, {}, {}});

  auto r = svc_->Quote(ctx_, db(), a_, in);
  EXPECT_EQ(r.Breakdown.Lines.size(), 2u);
  // Two lines for three days at 2500 make 15000, of which the 30 percent deposit below is 4500.
  EXPECT_EQ(r.Breakdown.Total, 2 * 3 * 2500);
  EXPECT_EQ(r.Policy.PolicyID, id);
  ASSERT_EQ(r.Violations.size(), 1u);
  EXPECT_EQ(r.Violations[0].Code, policy::CodeTooManySpots);
  EXPECT_TRUE(r.ApprovalRequired);
  EXPECT_EQ(r.DepositDue, 4500);

  // Outside the scope: the establishment's defaults, no violations, never an absent list.
  db().Exec(ctx_, "UPDATE booking_policies SET scope = $1", {R"({"zones":["back"]})"});
  auto plain = svc_->Quote(ctx_, db(), a_, in);
  EXPECT_EQ(plain.Policy.PolicyID, "");
  EXPECT_TRUE(plain.Violations.empty());
  EXPECT_FALSE(plain.ApprovalRequired);
}

TEST_P(FullQuote, SpotLimitLeavesOutCountedPlaces) {
  const auto gate = CategoryZone("gate", "A", 1, "quantity");
  policy::Rules two;
  two.MaxSpotsPerBooking = 2;
  AddPolicy("two", 1, true, two);
  // The seat line names a zone without a spot and still takes a place under the limit, because its
  // zone is not a quantity zone.
  const pricing::LineInput entry{pack_.ID, gate.ID, "", {}, {}}, seat{pack_.ID, zone_.ID, "", {}, {}},
      by_spot{pack_.ID, "", spot_, {}, {}};
  // The limit is 2. One seat and one line by spot reach it without passing it, whatever the number
  // of entries; a second seat makes 3 and breaks it.
  struct Case {
    const char* name;
    std::vector<pricing::LineInput> lines;
    std::string spots;  // empty: no violation
  } cases[] = {
      {"five units of a counted zone", {entry, entry, entry, entry, entry}, ""},
      {"two spots beside the units", {seat, entry, entry, entry, by_spot}, ""},
      {"three spots", {seat, entry, by_spot, seat}, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Request("2026-07-01", "2026-07-01");
    in.Lines = c.lines;
    auto r = svc_->Quote(ctx_, db(), a_, in);
    EXPECT_EQ(r.Breakdown.Lines.size(), c.lines.size());
    if (c.spots.empty()) {
      EXPECT_TRUE(r.Violations.empty());
    } else {
      ASSERT_EQ(r.Violations.size(), 1u);
      EXPECT_EQ(r.Violations[0].Code, policy::CodeTooManySpots);
      // The parameters are text, and the number of spots reported leaves the counted entry out:
      // four lines, three spots.
      EXPECT_EQ(r.Violations[0].Params, (std::map<std::string, std::string>{{"max_spots", "2"}, {"spots", c.spots}}));
    }
  }
}

TEST_P(FullQuote, TodayMovesLeadTimesAtTheCurrentTimeOfDay) {
  policy::Rules lead;
  // Three days' notice. From 1 June to 4 June that is just met, so the bound itself passes.
  lead.MinLeadTime = policy::MinLeadTime{3, std::nullopt};
  AddPolicy("lead", 1, true, lead);
  auto in = Request("2026-06-04", "2026-06-04");  // the clock says 1 June
  EXPECT_EQ(svc_->Quote(ctx_, db(), a_, in).Violations.size(), 0u);
  // Moving today to 2 June leaves two days, which is too short. The stay and the policy are
  // unchanged.
  in.Today = Date::Parse("2026-06-02");
  auto r = svc_->Quote(ctx_, db(), a_, in);
  ASSERT_EQ(r.Violations.size(), 1u);
  EXPECT_EQ(r.Violations[0].Code, policy::CodeLeadTimeTooShort);
  in.Today = Date();  // zero: the current day
  EXPECT_TRUE(svc_->Quote(ctx_, db(), a_, in).Violations.empty());
}

TEST_P(FullQuote, PromoCodesAndAgreements) {
  // One code that works and two that fail in different places: FULL is stopped by its count before
  // the engine runs, while LATER has no limit and is refused by the engine for its start on 1
  // August.
  AddPromo("ESTATE10", std::nullopt, 0);
  AddPromo("FULL", 3, 3);
  AddPromo("LATER", std::nullopt, 0, Date::Parse("2026-08-01"));
  auto in = Request("2026-07-01", "2026-07-02");

  // Spaces around the code are trimmed and its case does not matter. Two days cost 5000, and ten
  // percent off leaves 4500.
  in.PromoCode = " estate10 ";
  auto r = svc_->Quote(ctx_, db(), a_, in);
  EXPECT_EQ(r.Breakdown.Total, 4500);
  ASSERT_EQ(r.Breakdown.Discounts.size(), 1u);
  EXPECT_EQ(r.Breakdown.Discounts[0].Source, "promo:ESTATE10");

  const std::pair<std::string, std::string> refused[] = {
      {"NOPE", "Codice promozionale inesistente."},
      {"full", "Codice promozionale esaurito."},
      {"LATER", "Il codice promozionale non vale per questa richiesta."},
  };
  for (const auto& [code, message] : refused) {
    in.PromoCode = code;
    EXPECT_EQ(FieldsOf([&] { svc_->Quote(ctx_, db(), a_, in); }), (Fields{{"promo_code", message}})) << code;
  }

  // A booking priced again that holds one of the uses: that one is not counted, the rest still is.
  auto id_of = [&](const char* code) { return store::GetPromoCodeByCode(ctx_, db(), a_, code).ID; };
  in.PromoCode = "FULL";
  in.HeldPromoCodeID = id_of("ESTATE10");
  EXPECT_EQ(FieldsOf([&] { svc_->Quote(ctx_, db(), a_, in); }),
            (Fields{{"promo_code", "Codice promozionale esaurito."}}))
      << "the use held is of another code";
  // Three uses less the one held are 2, below the limit of 3, so the code works again.
  in.HeldPromoCodeID = id_of("FULL");
  EXPECT_EQ(svc_->Quote(ctx_, db(), a_, in).Breakdown.Total, 4500);
  // Four uses less the one held are still 3, which reaches the limit.
  AddPromo("OVER", 3, 4);
  in.PromoCode = "OVER";
  in.HeldPromoCodeID = id_of("OVER");
  EXPECT_EQ(FieldsOf([&] { svc_->Quote(ctx_, db(), a_, in); }),
            (Fields{{"promo_code", "Codice promozionale esaurito."}}))
      << "used up by others";
  // Holding a use helps with the count and nothing else.
  in.PromoCode = "LATER";
  in.HeldPromoCodeID = id_of("LATER");
  EXPECT_EQ(FieldsOf([&] { svc_->Quote(ctx_, db(), a_, in); }),
            (Fields{{"promo_code", "Il codice promozionale non vale per questa richiesta."}}))
      << "its dates still hold";
  // Cleared so that the agreement is the single discount below: 5000 less twenty percent is 4000.
  in.PromoCode.clear();
  in.HeldPromoCodeID.clear();

  in.AgreementID = store::NewID();
  EXPECT_EQ(FieldsOf([&] { svc_->Quote(ctx_, db(), a_, in); }),
            (Fields{{"agreement_id", "Convenzione inesistente."}}));
  auto desk = AddAgreement({});
  in.AgreementID = desk;
  r = svc_->Quote(ctx_, db(), a_, in);
  ASSERT_EQ(r.Breakdown.Discounts.size(), 1u);
  EXPECT_EQ(r.Breakdown.Total, 4000);
  // The agreement was made without channels, which limits it to the desk.
  in.Channel = "online";
  ExpectIs([&] { svc_->Quote(ctx_, db(), a_, in); }, ErrAgreementNotApplicable, "a desk agreement online");
  // The same error must match both kinds: the specific one for code that asks for it, and the
  // general one that is answered as invalid input.
  ExpectIs([&] { svc_->Quote(ctx_, db(), a_, in); }, configerr::ErrValidationFailed, "answered as invalid");
}

TEST_P(FullQuote, EngineRefusalsAndMissingPrices) {
  auto in = Request("2026-07-01", "2026-07-01");
  // A pack the catalog does not have is refused by the engine. No single field can be blamed, so
  // the field name is empty.
  in.Lines[0].PackID = store::NewID();
  auto fields = FieldsOf([&] { svc_->Quote(ctx_, db(), a_, in); });
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].Field, "");
  EXPECT_THAT(fields[0].Message, ::testing::StartsWith("pricing: invalid input"));

  in = Request("2026-07-01", "2026-07-01");
  // This pack is in the catalog but no rule prices it, so the failure is a missing price and not a
  // validation error.
  in.Lines[0].PackID = Pack("bare").ID;
  try {
    svc_->Quote(ctx_, db(), a_, in);
    ADD_FAILURE() << "priced";
  } catch (const std::exception& e) {
    EXPECT_THAT(std::string(e.what()), ::testing::StartsWith("pricingconfig: simulate: pricing: no price"));
    // The prefix must not hide the typed error, or callers could no longer tell a missing price
    // from other failures.
    EXPECT_NE(errors::As<pricing::NoPriceError>(std::current_exception()), nullptr);
  }
}

TEST_P(FullQuote, SimulateNeedsTheConfigurePermission) {
  auto in = Request("2026-07-01", "2026-07-01");
  EXPECT_EQ(svc_->Simulate(ctx_, &owner_, est(), in).Breakdown.Total, 2500);
  // No principal at all is unauthenticated; a known one without the permission, on the next line,
  // is forbidden.
  ExpectIs([&] { svc_->Simulate(ctx_, nullptr, est(), in); }, auth::ErrUnauthenticated);
  ExpectIs([&] { svc_->Simulate(ctx_, &viewer_, est(), in); }, auth::ErrForbidden);
}

// The tests are parameterized, so without these two lines neither suite would run on a database.
INSTANTIATE_TEST_SUITE_P(Dialects, PriceListLoad, ::testing::ValuesIn(store::TestDialects()));
INSTANTIATE_TEST_SUITE_P(Dialects, FullQuote, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::pricingcfg
