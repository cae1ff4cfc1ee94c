/*
 * Checks the online booking settings in two layers. The flow configuration's parsing, validation
 * and origin clean-up run as plain functions. The settings then run through svc_ on a database,
 * once per dialect, starting from an establishment with no settings row, which reads as version 1.
 * Each successful change there raises the version and leaves an audit row and an event, so later
 * steps in a test pass the version that earlier ones produced and count the rows they left.
 */
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/configerr/testing.h"
#include "domain/online/fixture_testing.h"
#include "errors/testing.h"
#include "store/ids.h"
#include "store/online_settings.h"

namespace velmora::online {
namespace {

using configerr::FieldError;
using configerr::testing::FieldsOf;
using Strings = std::vector<std::string>;

// ---- the flow configuration, without a database ----

TEST(FlowConfig, ParsingFallsBackToDefaults) {
  const Config defaults;
  EXPECT_TRUE(defaults.PromoCodesEnabled);
  // The Config values below are filled by position: formulas, slots, rate periods, days ahead,
  // promo codes, phone. Moving one of the bool members in the struct would still compile and
  // change what these cases expect. A null member counts as absent and an unknown one is ignored.
  struct Case {
    std::string text;
    Config want;
  } cases[] = {
      {"", defaults},
      {"not json", defaults},
      {"[1, 2]", defaults},
      // A member of the wrong type leaves nothing partly read.
      {R"({"slots": ["AM"], "max_days_ahead": "ten"})", defaults},
      {R"({"slots": null, "max_days_ahead": null, "promo_codes_enabled": null})", defaults},
      {R"({"slots": ["AM"], "promo_codes_enabled": false, "extra": 1})",
       Config{{}, {"AM"}, false, 0, false, false}},
      {R"({"formulas": ["season"], "max_days_ahead": 30, "require_phone": true, "show_rate_periods": true})",
       Config{{"season"}, {}, true, 30, true, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseConfig(c.text), c.want) << c.text;
}

TEST(FlowConfig, StoredJSONLeavesEmptyMembersOut) {
  EXPECT_EQ(nlohmann::json(Config{}),
            nlohmann::json::parse(R"({"show_rate_periods":false,"promo_codes_enabled":true,"require_phone":false})"));
  // Every member differs from its default, so one forgotten in either to_json or from_json breaks
  // the round trip.
  Config c{{"day"}, {"PM"}, true, 7, false, true};
  EXPECT_EQ(ParseConfig(nlohmann::json(c).dump()), c);
}

TEST(FlowConfig, EffectiveSlotsAndAllowances) {
  Config c;
  EXPECT_EQ(c.EffectiveSlots(), (Strings{"FULL", "AM", "PM"}));
  EXPECT_TRUE(c.AllowsSlots("AM"));
  EXPECT_TRUE(c.AllowsFormula("week"));
  c.Slots = {"AM"};
  c.Formulas = {"season"};
  EXPECT_FALSE(c.AllowsSlots("FULL"));
  // The lookup is case-sensitive. Lower case is accepted only on the way in, where ValidateConfig
  // turns "am" into "AM".
  EXPECT_FALSE(c.AllowsSlots("am"));
  EXPECT_TRUE(c.AllowsFormula("season"));
  EXPECT_FALSE(c.AllowsFormula("day"));
}

TEST(FlowConfig, ValidationCleansListsAndCollectsEveryError) {
  Config in;
  // Formulas are trimmed but keep their case: " day" becomes a duplicate of "day" and is dropped,
  // while "Day" is refused. Slots are also upper-cased, so " am " and "AM" merge. The index in an
  // error is the position in the input, not in the cleaned list: "half" is reported as slots[3]
  // although only two slots remain.
  in.Formulas = {"day", " day", "Day", "season\t"};
  in.Slots = {" am ", "PM", "AM", "half"};
  in.MaxDaysAhead = 731;
  configerr::ValidationError errs;
  auto got = ValidateConfig(in, errs);
  EXPECT_EQ(got.Formulas, (Strings{"day", "season"}));
  EXPECT_EQ(got.Slots, (Strings{"AM", "PM"}));
  EXPECT_EQ(errs.Fields(), (std::vector<FieldError>{{"flow.formulas[2]", "Formula sconosciuta."},
                                                    {"flow.slots[3]", "Usa AM, PM o FULL."},
                                                    {"flow.max_days_ahead", "Valore tra 0 e 730 giorni."}}));

  // Both ends of the range are allowed, 0 meaning no limit. The overload without errs throws
  // instead of collecting.
  for (int days : {0, 730}) {
    in = Config{};
    in.MaxDaysAhead = days;
    EXPECT_EQ(ValidateConfig(in).MaxDaysAhead, days);
  }
  in.MaxDaysAhead = -1;
  errors::ExpectIs([&] { ValidateConfig(in); }, configerr::ErrValidationFailed, "-1 days");
}

TEST(FlowConfig, OriginsNormalisedOnceOrRefusedWhole) {
  configerr::ValidationError errs;
  // Lower-casing the host and dropping the default port 443 make the first two entries equal, so
  // one remains. Port 5173 is not a default and stays.
  auto got = ValidateOrigins({"https://WWW.Lido.example:443", "https://www.lido.example", "ftp://x.example",
                              "http://localhost:5173"},
                             errs);
  EXPECT_EQ(got, (Strings{"https://www.lido.example", "http://localhost:5173"}));
  ASSERT_EQ(errs.Fields().size(), 1u);
  EXPECT_EQ(errs.Fields()[0].Field, "allowed_embed_origins[2]");
  EXPECT_TRUE(errs.Fields()[0].Message.starts_with("Origine non valida: usa la forma https://"));
  EXPECT_TRUE(errs.Fields()[0].Message.ends_with(", senza percorso."));

  configerr::ValidationError many;
  Strings origins;
  // 21 origins are one over the limit. The first is also malformed, yet only the count is
  // reported: the limit is checked before the entries and nothing is returned.
  for (int i = 0; i < 21; ++i) origins.push_back(i == 0 ? "bad" : "https://s" + std::to_string(i) + ".example");
  EXPECT_TRUE(ValidateOrigins(origins, many).empty());
  EXPECT_EQ(many.Fields(), (std::vector<FieldError>{{"allowed_embed_origins", "Al massimo 20 domini."}}));
}

// ---- reading and changing the settings ----

class SettingsTest : public testing::Fixture {
 protected:
  Input Sample() {
    Input in;
    in.BookingEnabled = true;
    in.AllowedEmbedOrigins = {"https://www.lido.example"};
    // The upper-case colour and the lower-case slot are deliberate: the update test expects both
    // back normalised.
    in.Theme.PrimaryColor = "#0D79AC";
    in.Flow.Slots = {"am"};
    in.Flow.Formulas = {"day"};
    in.Flow.MaxDaysAhead = 60;
    return in;
  }
};

TEST_P(SettingsTest, WithoutARowTheDefaultsAnswerAtVersionOne) {
  auto s = svc_->Get(ctx_, &viewer_, est_.ID());
  EXPECT_EQ(s.EstablishmentID, est_.ID());
  EXPECT_EQ(s.Slug, "lido");
  EXPECT_FALSE(s.BookingEnabled);
  EXPECT_TRUE(s.AllowedEmbedOrigins.empty());
  EXPECT_EQ(s.Flow, Config{});
  EXPECT_FALSE(s.CurrentTerms);
  EXPECT_EQ(s.PageURL, "https://spiaggia.example/b/lido");
  EXPECT_EQ(s.Version, 1);
  // Reading does not create the row; version 1 is answered without one being stored.
  EXPECT_EQ(Count("online_settings"), 0);

  errors::ExpectIs([&] { svc_->Get(ctx_, nullptr, est_.ID()); }, auth::ErrUnauthenticated);
  errors::ExpectIs([&] { svc_->Get(ctx_, &owner_, store::NewID()); }, store::ErrNotFound, "outside the scope");
}

TEST_P(SettingsTest, UpdateWritesBothRowsVersionsAndRecordsTheChangedGroups) {
  // The establishment's map kit survives a theme that names none.
  auto est = store::GetEstablishment(ctx_, db(), est_);
  est.Theme.MapKit = "classic";
  ASSERT_TRUE(store::UpdateEstablishmentIfVersion(ctx_, db(), est_, est, est.Version));

  // Version 1 matches although no row is stored yet: the row is created with the defaults first,
  // and the save then raises it to 2.
  auto got = svc_->Update(ctx_, &owner_, est_.ID(), 1, Sample());
  EXPECT_EQ(got.Version, 2);
  EXPECT_TRUE(got.BookingEnabled);
  EXPECT_EQ(got.AllowedEmbedOrigins, (Strings{"https://www.lido.example"}));
  EXPECT_EQ(got.Theme.PrimaryColor, "#0d79ac");
  EXPECT_EQ(got.Theme.MapKit, "classic");
  EXPECT_EQ(got.Flow.Slots, (Strings{"AM"}));
  EXPECT_EQ(got.Flow.MaxDaysAhead, 60);
  EXPECT_EQ(svc_->Get(ctx_, &viewer_, est_.ID()).Flow, got.Flow);
  // The booking flag and the theme live on the establishment, so its own version moves too,
  // separately from the settings version.
  EXPECT_EQ(store::GetEstablishment(ctx_, db(), est_).Version, est.Version + 1);

  // The same input again changes nothing and is still a versioned, recorded change.
  EXPECT_EQ(svc_->Update(ctx_, &owner_, est_.ID(), std::nullopt, Sample()).Version, 3);
  // Order matters for the origins and the formulas.
  auto reordered = Sample();
  // Against the stored sample this changes both the origins and the formulas. The next update only
  // swaps the two origins, so its audit row names that group alone.
  reordered.AllowedEmbedOrigins = {"https://b.example", "https://www.lido.example"};
  reordered.Flow.Formulas = {"season", "day"};
  svc_->Update(ctx_, &owner_, est_.ID(), 3, reordered);
  reordered.AllowedEmbedOrigins = {"https://www.lido.example", "https://b.example"};
  svc_->Update(ctx_, &owner_, est_.ID(), 4, reordered);

  auto audit = AuditRows();
  ASSERT_EQ(audit.size(), 4u);
  EXPECT_EQ(audit[0].Action, "online.settings_updated");
  EXPECT_EQ(audit[0].EntityType, "online_settings");
  EXPECT_EQ(audit[0].EntityID, est_.ID());
  EXPECT_EQ(audit[0].Diff, nlohmann::json::parse(
                               R"({"changed":["booking_enabled","allowed_embed_origins","theme","flow"],"version":2})"));
  // An update that changes nothing is still audited, with an empty list rather than no row.
  EXPECT_EQ(audit[1].Diff["changed"], nlohmann::json::array());
  EXPECT_EQ(audit[2].Diff["changed"], nlohmann::json::parse(R"(["allowed_embed_origins","flow"])"));
  EXPECT_EQ(audit[3].Diff["changed"], nlohmann::json::parse(R"(["allowed_embed_origins"])"));
  auto events = Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], nlohmann::json::parse(
                           R"({"entity":"online_settings","entity_id":")" + est_.ID() +
                           R"(","change":"updated","version":2})"));
}

TEST_P(SettingsTest, StaleVersionOrBadInputChangesNothing) {
  svc_->Update(ctx_, &owner_, est_.ID(), 1, Sample());
  const auto before = store::GetEstablishment(ctx_, db(), est_);
  auto other = Sample();
  other.BookingEnabled = false;
  // The conflict carries the version now stored, 2, not the stale 1 that was sent.
  EXPECT_EQ(ConflictVersion([&] { svc_->Update(ctx_, &owner_, est_.ID(), 1, other); }), 2);

  auto bad = Sample();
  bad.AllowedEmbedOrigins = {"https://ok.example/path"};
  bad.Theme.Radius = "huge";
  bad.Flow.Slots = {"half"};
  // The expected version is right here, so only the fields are refused. Errors from all three
  // groups arrive in one exception.
  EXPECT_EQ(FieldsOf([&] { svc_->Update(ctx_, &owner_, est_.ID(), 2, bad); }),
            (std::vector<FieldError>{
                {"allowed_embed_origins[0]", "Origine non valida: usa la forma https://www.example.com, senza percorso."},
                {"theme.radius", "Valori ammessi: none, sm, md, lg."},
                {"flow.slots[0]", "Usa AM, PM o FULL."}}));
  errors::ExpectIs([&] { svc_->Update(ctx_, &viewer_, est_.ID(), 2, other); }, auth::ErrForbidden);

  EXPECT_EQ(store::GetEstablishment(ctx_, db(), est_).Version, before.Version);
  EXPECT_TRUE(store::GetEstablishment(ctx_, db(), est_).BookingEnabled);
  EXPECT_EQ(svc_->Get(ctx_, &viewer_, est_.ID()).Version, 2);
  // The one row belongs to the first update; refused calls leave no audit row.
  EXPECT_EQ(AuditRows().size(), 1u);
}

TEST_P(SettingsTest, UnreadableStoredFlowReadsAsDefaults) {
  svc_->Update(ctx_, &owner_, est_.ID(), 1, Sample());
  // Written straight to the table, because Update would not store such a value. It is valid JSON
  // with a member of the wrong type, and reading must not fail on it.
  db().Exec(ctx_, "UPDATE online_settings SET config = $1 WHERE establishment_id = $2",
            {std::string(R"({"slots": 5})"), est_.ID()});
  EXPECT_EQ(svc_->Get(ctx_, &viewer_, est_.ID()).Flow, Config{});
}

// Changes of different members through three views racing: each one that reports success is
// kept whole, the others fail with a version conflict and leave nothing.
TEST_P(SettingsTest, RacingChangesNeverLoseEachOther) {
  for (int round = 0; round < 4; ++round) {
    // Values differ in each round, so a result left over from an earlier round cannot pass for
    // this one's.
    const auto label = "r" + std::to_string(round);
    auto in = Sample();
    in.Flow.MaxDaysAhead = round + 1;
    EmailConfig mail;
    mail.SenderName = "Lido " + label;
    bool updated = false, mailed = false, published = false;
    auto attempt = [](bool& ok, auto&& change) {
      try {
        change();
        // Set only once the change has returned. Only a version conflict is caught; any other
        // exception would leave the thread and end the process.
        ok = true;
      } catch (const configerr::VersionConflictError&) {
      }
    };
    // Without an expected version a conflict can come only from losing the race between reading
    // the row and saving it. In the first round the row does not exist yet, so its creation is
    // contested too.
    std::thread a([&] { attempt(updated, [&] { svc_->Update(ctx_, &owner_, est_.ID(), std::nullopt, in); }); });
    std::thread b([&] { attempt(mailed, [&] { svc_->UpdateEmail(ctx_, &owner_, est_.ID(), std::nullopt, mail); }); });
    std::thread c([&] {
      attempt(published, [&] {
        // The final true makes the new version current, which writes to the shared settings row
        // and so brings publishing into the race.
        svc_->PublishTerms(ctx_, &owner_, est_.ID(), TermsInput{label, {{"it", {"Condizioni", "", ""}}}, true});
      });
    });
    a.join();
    b.join();
    c.join();
    // The flags are read only after the joins. A conflict means another change got through, so at
    // least one must succeed.
    EXPECT_TRUE(updated || mailed || published);
    auto s = svc_->Get(ctx_, &viewer_, est_.ID());
    if (updated) {
      EXPECT_EQ(s.Flow.MaxDaysAhead, round + 1) << label;
    }
    if (mailed) {
      EXPECT_EQ(svc_->GetEmail(ctx_, &viewer_, est_.ID()).Config.SenderName, mail.SenderName) << label;
    }
    if (published) {
      ASSERT_TRUE(s.CurrentTerms) << label;
      EXPECT_EQ(s.CurrentTerms->Version, label);
    }
  }
}

// Runs each TEST_P above once per dialect; the FlowConfig tests need no database and run once.
INSTANTIATE_TEST_SUITE_P(Dialects, SettingsTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::online
