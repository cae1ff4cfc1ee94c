/*
 * Exercises terms validation on its own and then publishing, listing and current-version lookup
 * through the service against a database. The service tests share a fixture that supplies the
 * clock, the owner and viewer principals, the establishment and readers for audit rows and events.
 * They check results through the service as well as through row counts, so a refused call is also
 * shown to have left nothing behind. The whole TEST_P group runs once per dialect that the store
 * offers to tests.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/configerr/testing.h"
#include "domain/online/fixture_testing.h"
#include "errors/testing.h"
#include "store/ids.h"

namespace velmora::online {
namespace {

using configerr::FieldError;
using configerr::testing::FieldsOf;

// The smallest input that passes validation: a label and one Italian terms text, with privacy and
// marketing left empty.
TermsInput Terms(std::string label, bool current = true) {
  return TermsInput{std::move(label), {{"it", {"Condizioni generali", "", ""}}}, current};
}

TEST(TermsValidation, TrimsAndCollectsEveryError) {
  auto ok = ValidateTerms(TermsInput{"  v1 ", {{"de", {" AGB ", "  ", " Werbung "}}}, true});
  EXPECT_EQ(ok.Version, "v1");
  EXPECT_EQ(ok.Texts.at("de"), (TermsTexts{"AGB", "", "Werbung"}));

  // Characters, not bytes: 50 accented letters pass, 51 do not.
  std::string fifty;
  // Each accented letter takes two bytes in UTF-8, so a count of bytes would see 100 here and
  // refuse the label.
  for (int i = 0; i < 50; ++i) fifty += "è";
  EXPECT_EQ(ValidateTerms(TermsInput{fifty, {{"it", {"x", "", ""}}}, true}).Version, fifty);

  // One character over the limit of 50000.
  const std::string long_text(50001, 'a');
  struct Case {
    TermsInput in;
    std::vector<FieldError> want;
  } cases[] = {
      {TermsInput{"  ", {}, true},
       {{"version", "Campo obbligatorio."}, {"texts", "Inserisci il testo delle condizioni in almeno una lingua."}}},
      {TermsInput{fifty + "è", {{"es", {"x", "", ""}}}, true},
       {{"version", "Al massimo 50 caratteri."}, {"texts.es", "Lingua non supportata (it, en, de, fr)."}}},
      {TermsInput{"v1", {{"en", {" \n ", long_text, ""}}, {"fr", {long_text, "", ""}}}, true},
       {{"texts.en.terms", "Il testo delle condizioni è obbligatorio."},
        {"texts.en.privacy", "Al massimo 50000 caratteri."},
        {"texts.fr.terms", "Al massimo 50000 caratteri."}}},
  };
  // The expected lists are compared in order: version first, then the locales as they are visited,
  // with terms before privacy inside a locale. A text of whitespace yields the required-field
  // error alone.
  for (const auto& c : cases) {
    try {
      ValidateTerms(c.in);
      ADD_FAILURE() << c.in.Version << ": accepted";
    } catch (const configerr::ValidationError& e) {
      EXPECT_EQ(e.Fields(), c.want) << c.in.Version;
    }
  }
}

class TermsTest : public testing::Fixture {};

TEST_P(TermsTest, PublishingStoresAnImmutableVersionAndMayMakeItCurrent) {
  auto first = svc_->PublishTerms(ctx_, &owner_, est_.ID(),
                                  TermsInput{" v1 ", {{"it", {"Condizioni", " Privacy ", ""}}, {"de", {"AGB", "", ""}}},
                                             true});
  EXPECT_EQ(first.Version, "v1");
  EXPECT_EQ(first.PublishedAt, auth::testing::kT0);
  EXPECT_EQ(first.CreatedByUserID, owner_.UserID);
  EXPECT_EQ(svc_->CurrentTerms(ctx_, db(), est_)->ID, first.ID);
  // Making the version current changes the settings row, which moves its version to 2.
  EXPECT_EQ(svc_->Get(ctx_, &viewer_, est_.ID()).Version, 2);

  // Not current: the settings version and the current pointer stay.
  clock_->Advance(std::chrono::minutes(1));
  // A label that differs from the first in case alone is accepted as a separate version.
  auto second = svc_->PublishTerms(ctx_, &owner_, est_.ID(), Terms("V1", false));
  EXPECT_EQ(svc_->CurrentTerms(ctx_, db(), est_)->ID, first.ID);
  EXPECT_EQ(svc_->Get(ctx_, &viewer_, est_.ID()).Version, 2);

  auto list = svc_->ListTerms(ctx_, &viewer_, est_.ID());
  ASSERT_EQ(list.Items.size(), 2u);
  // Newest first; the clock was moved on by a minute so that the two publication times differ.
  EXPECT_EQ(list.Items[0].ID, second.ID);
  EXPECT_EQ(list.Items[1].Texts.at("it"), (TermsTexts{"Condizioni", "Privacy", ""}));
  EXPECT_EQ(list.CurrentID, first.ID);

  auto audit = AuditRows();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].Action, "online.terms_published");
  EXPECT_EQ(audit[0].EntityType, "terms_version");
  EXPECT_EQ(audit[0].EntityID, first.ID);
  // The locales come out sorted, although the input named it before de.
  EXPECT_EQ(audit[0].Diff, nlohmann::json::parse(R"({"version":"v1","locales":["de","it"],"current":true})"));
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["version"], 2);
  EXPECT_EQ(events[1]["entity"], "terms_version");
  EXPECT_FALSE(events[1].contains("version"));

  // A stale version of the online settings now fails, as for the other views.
  EXPECT_EQ(ConflictVersion([&] { svc_->Update(ctx_, &owner_, est_.ID(), 1, Input{}); }), 2);
}

TEST_P(TermsTest, RefusalsStoreNothing) {
  svc_->PublishTerms(ctx_, &owner_, est_.ID(), Terms("v1"));
  errors::ExpectIs([&] { svc_->PublishTerms(ctx_, &owner_, est_.ID(), Terms("v1")); }, ErrTermsVersionExists);
  // The same refusal must match the general configuration conflict as well as the specific error,
  // since callers may test for either.
  errors::ExpectIs([&] { svc_->PublishTerms(ctx_, &owner_, est_.ID(), Terms("v1")); }, configerr::ErrConfigConflict);
  errors::ExpectIs([&] { svc_->PublishTerms(ctx_, &viewer_, est_.ID(), Terms("v2")); }, auth::ErrForbidden);
  errors::ExpectIs([&] { svc_->ListTerms(ctx_, nullptr, est_.ID()); }, auth::ErrUnauthenticated);
  EXPECT_EQ(FieldsOf([&] {
              svc_->PublishTerms(ctx_, &owner_, est_.ID(), TermsInput{"v3", {{"es", {"x", "", ""}}}, true});
            }),
            (std::vector<FieldError>{{"texts.es", "Lingua non supportata (it, en, de, fr)."}}));
  // One version, one audit row and settings version 2 all come from the first publication; the
  // refused calls add nothing.
  EXPECT_EQ(Count("terms_versions"), 1);
  EXPECT_EQ(svc_->Get(ctx_, &viewer_, est_.ID()).Version, 2);
  EXPECT_EQ(AuditRows().size(), 1u);
}

TEST_P(TermsTest, TwoPublicationsOfOneLabelRacing) {
  std::atomic<int> stored{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The two threads differ in whether they ask to become current, so the race also covers a
    // publication that changes the settings against one that does not.
    threads.emplace_back([&, i] {
      try {
        svc_->PublishTerms(ctx_, &owner_, est_.ID(), Terms("v1", i == 0));
        ++stored;
      } catch (const std::exception& e) {
        // Any other exception is left uncounted, so the totals checked after the join would fall
        // short and fail the test.
        if (errors::Is(e, ErrTermsVersionExists)) ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(Count("terms_versions"), 1);
}

TEST_P(TermsTest, CurrentTermsWithoutRowOrAfterTheVersionWent) {
  EXPECT_FALSE(svc_->CurrentTerms(ctx_, db(), est_));
  auto v = svc_->PublishTerms(ctx_, &owner_, est_.ID(), Terms("v1"));
  // Deletes the row directly, bypassing the service, to check that both ways of reading the
  // current terms then report none.
  db().Exec(ctx_, "DELETE FROM terms_versions WHERE id = $1", {v.ID});
  EXPECT_FALSE(svc_->CurrentTerms(ctx_, db(), est_));
  EXPECT_FALSE(svc_->Get(ctx_, &viewer_, est_.ID()).CurrentTerms);
}

TEST_P(TermsTest, ListingKeepsTheNewest200) {
  for (int i = 0; i < 250; ++i) {
    store::TermsVersion v;
    v.ID = store::NewID();
    v.Version = "v" + std::to_string(i);
    v.Texts = {{"it", {"x", "", ""}}};
    v.PublishedAt = v.CreatedAt = auth::testing::kT0 + std::chrono::seconds(i);
    // Goes straight to the store, so no settings row is written and CurrentID stays empty. The
    // times lie one second apart, which makes the order definite: of v0 to v249 the newest 200 are
    // v249 down to v50.
    store::InsertTermsVersion(ctx_, db(), est_, v);
  }
  auto list = svc_->ListTerms(ctx_, &viewer_, est_.ID());
  ASSERT_EQ(list.Items.size(), 200u);
  EXPECT_EQ(list.Items.front().Version, "v249");
  EXPECT_EQ(list.Items.back().Version, "v50");
  EXPECT_EQ(list.CurrentID, "");
}

INSTANTIATE_TEST_SUITE_P(Dialects, TermsTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::online
