/*
 * Runs the settings service against a database in each test dialect and checks both what it
 * returns and what it stores. The cases cover defaults without a row, a chain of versioned updates
 * with their audit entries, and refused input that must not create a row. The helpers update as
 * the owner from one fixed address, so a test varies just the input.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/configerr/configerr.h"
#include "domain/dailysale/fixture_testing.h"
#include "errors/testing.h"
#include "store/ids.h"

namespace velmora::dailysale {
namespace {

using configerr::FieldError;

class SettingsTest : public testing::Fixture {
 protected:
  // Fields not set here keep their defaults, so AutoPrint and ZoneFirstEnabled are true unless a
  // test changes them.
  static SettingsInput Input(std::string format, std::optional<std::int64_t> expected) {
    SettingsInput in;
    in.PrintFormat = std::move(format);
    in.ExpectedVersion = expected;
    return in;
  }
  store::DailySaleSettings Update(SettingsInput in) {
    return svc_->UpdateSettings(ctx_, &owner_, "198.51.100.7", est_.ID(), std::move(in));
  }
  // Turns the expected ValidationError into its list of fields. When the update goes through
  // instead, the test is marked failed and the empty list lets the caller's comparison run on.
  std::vector<FieldError> Fields(SettingsInput in) {
    try {
      Update(std::move(in));
    } catch (const configerr::ValidationError& e) {
      return e.Fields();
    }
    ADD_FAILURE() << "no validation error";
    return {};
  }

};

TEST_P(SettingsTest, ReadingWithoutARowAnswersDefaultsAndStoresNothing) {
  auto got = svc_->Settings(ctx_, &viewer_, est_.ID());
  EXPECT_EQ(got.EstablishmentID, est_.ID());
  EXPECT_EQ(got.PrintFormat, "thermal_80");
  EXPECT_TRUE(got.AutoPrint);
  EXPECT_TRUE(got.ZoneFirstEnabled);
  EXPECT_TRUE(got.FooterText.empty());
  EXPECT_FALSE(got.WalkInCustomerID);
  EXPECT_EQ(got.Version, 1);
  // Shows that version 1 above is a default and not the version of a row made by the read.
  EXPECT_EQ(Count("daily_sale_settings"), 0);

  errors::ExpectIs([&] { svc_->Settings(ctx_, nullptr, est_.ID()); }, auth::ErrUnauthenticated, "no principal");
  errors::ExpectIs([&] { svc_->Settings(ctx_, &owner_, store::NewID()); }, ErrEstablishmentNotFound,
                   "unknown establishment");
}

TEST_P(SettingsTest, UpdateCreatesRowChecksVersionKeepsWalkInAndAudits) {
  auto walk_in = store::NewID();
  db().Exec(ctx_,
            "INSERT INTO customers (id, establishment_id, last_name, created_at, updated_at) "
            "VALUES ($1, $2, 'Cliente al banco', $3, $3)",
            {walk_in, est_.ID(), auth::testing::kT0});

  // Version 1 is what a reader sees while no row exists, so it must be accepted by the update that
  // creates the row.
  auto in = Input("a5", 1);
  in.AutoPrint = false;
  // The Italian text is trimmed and the blank English one dropped, which leaves a single entry.
  in.FooterText = {{"it", "  Grazie  "}, {"en", "   "}};
  auto got = Update(in);
  EXPECT_EQ(got.Version, 2);
  EXPECT_EQ(got.PrintFormat, "a5");
  EXPECT_FALSE(got.AutoPrint);
  EXPECT_EQ(got.FooterText, (store::I18nText{{"it", "Grazie"}}));

  // Set past the service and without raising the version: the stale update below still reports 2
  // as current.
  store::SetDailySaleWalkIn(ctx_, db(), est_, walk_in, auth::testing::kT0);
  auto stale = Input("a4", 1);
  try {
    Update(stale);
    ADD_FAILURE() << "stale version accepted";
  } catch (const configerr::VersionConflictError& e) {
    EXPECT_EQ(e.Current(), 2);
  }
  in = Input("thermal_58", 2);
  in.ZoneFirstEnabled = false;
  // A blank text clears the stored Italian footer.
  in.FooterText = {{"it", " "}};
  got = Update(in);
  EXPECT_EQ(got.Version, 3);
  EXPECT_EQ(got.WalkInCustomerID, walk_in);
  auto read = svc_->Settings(ctx_, &viewer_, est_.ID());
  EXPECT_EQ(read.PrintFormat, "thermal_58");
  EXPECT_FALSE(read.ZoneFirstEnabled);
  EXPECT_TRUE(read.FooterText.empty());
  EXPECT_EQ(read.WalkInCustomerID, walk_in);
  // Without an expected version the update applies to whatever is stored.
  EXPECT_EQ(Update(Input("a4", std::nullopt)).Version, 4);

  auto rows = db().Query(ctx_,
                         "SELECT actor_type, actor_id, entity_type, entity_id, diff, ip FROM audit_log "
                         "WHERE action = 'daily_sale.settings_updated' ORDER BY id");
  std::vector<nlohmann::json> diffs;
  while (auto r = rows.Next()) {
    EXPECT_EQ(r->Get<std::string>(0), "user");
    EXPECT_EQ(r->Get<std::string>(1), owner_.UserID);
    EXPECT_EQ(r->Get<std::string>(2), "daily_sale_settings");
    EXPECT_EQ(r->Get<std::string>(3), est_.ID());
    EXPECT_EQ(r->Get<std::string>(5), "198.51.100.7");
    diffs.push_back(nlohmann::json::parse(r->Get<std::string>(4)));
  }
  // Three updates succeeded, so there are three entries; the stale one left none.
  ASSERT_EQ(diffs.size(), 3u);
  // "before" holds the state left by the first update. auto_print returns to true because Input
  // starts again from the defaults.
  EXPECT_EQ(diffs[1], (nlohmann::json{
                          {"before", {{"print_format", "a5"}, {"auto_print", false}, {"zone_first_enabled", true}}},
                          {"print_format", "thermal_58"},
                          {"auto_print", true},
                          {"zone_first_enabled", false}}));

  errors::ExpectIs([&] { svc_->UpdateSettings(ctx_, &viewer_, "", est_.ID(), Input("a4", std::nullopt)); },
                   auth::ErrForbidden, "viewer may not configure");
}

TEST_P(SettingsTest, ValidationNamesFieldsAndWritesNothing) {
  struct Case {
    std::string format;
    std::map<std::string, std::string> footer;
    std::vector<FieldError> want;
  } cases[] = {
      {"A4", {}, {{"print_format", "Usa thermal_80, thermal_58, a4 o a5."}}},
      {"thermal80", {}, {{"print_format", "Usa thermal_80, thermal_58, a4 o a5."}}},
      {"", {}, {{"print_format", "Usa thermal_80, thermal_58, a4 o a5."}}},
      {"a5", {{"de", std::string(301, 'x')}}, {{"footer_text.de", "Massimo 300 caratteri."}}},
      // 301 characters of two bytes each, and padding that trimming removes.
      {"thermal_80", {{"it", [] { std::string s; for (int i = 0; i < 301; ++i) s += "è"; return s; }()}},
       {{"footer_text.it", "Massimo 300 caratteri."}}},
  };
  for (const auto& c : cases) {
    auto in = Input(c.format, std::nullopt);
    in.FooterText = c.footer;
    // Whole lists are compared, so a surplus field error fails the case as well as a missing one.
    EXPECT_EQ(Fields(in), c.want) << c.format;
  }
  // Validation runs ahead of the transaction that would create the row, so the refused cases leave
  // the table empty.
  EXPECT_EQ(Count("daily_sale_settings"), 0);

  auto in = Input("a5", std::nullopt);
  // Exactly 300 characters, in 600 bytes, are still accepted, and the blanks and newline around
  // them do not count.
  std::string exact;
  for (int i = 0; i < 300; ++i) exact += "è";
  in.FooterText = {{"it", "  " + exact + "\n"}};
  EXPECT_EQ(Update(in).FooterText.at("it"), exact);
}

INSTANTIATE_TEST_SUITE_P(Dialects, SettingsTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::dailysale
