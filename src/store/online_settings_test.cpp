// Online settings, terms versions and payment-provider settings on every test dialect.
#include "store/online_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "errors/testing.h"
#include "store/customers_fixture_testing.h"
#include "store/errors.h"

namespace velmora::store {
namespace {

using errors::ExpectIs;
using namespace testing_rows;

// Fixture for the tests below, run once per dialect. They use two establishments, a_ and b_, to
// check that rows of one stay out of reach of the other, and two instants, of which kT1 is the
// later.
class Online : public RowsTest {
 protected:
  // Turns a stored document into a parsed value so comparisons depend on content and not on key
  // order or spacing.
  nlohmann::json Parsed(const JSON& j) {
    nlohmann::json out;
    j.Unmarshal(out);
    return out;
  }
  // Leaves the id empty and the version at 0, so saving has to supply both: new ones for a new
  // provider and mode, the stored id and next version otherwise.
  PaymentProviderSettings Provider(std::string provider, std::string mode, bool active) {
    PaymentProviderSettings p;
    p.Provider = std::move(provider);
    p.Mode = std::move(mode);
    p.Active = active;
    p.Credentials = "sealed:abc";
    p.CreatedAt = kT0;
    p.UpdatedAt = kT0;
    return p;
  }
};

// Follows one settings row from missing, to version 1, to version 2, then checks the columns kept
// on the establishment itself.
TEST_P(Online, SettingsRowVersionsAndEstablishmentColumns) {
  ExpectIs([&] { GetOnlineSettings(ctx_, db(), a_); }, ErrNotFound, "before the first change");
  auto made = EnsureOnlineSettings(ctx_, db(), a_, JSON(R"({"slots":true})"), JSON(R"({"reminders":1})"), kT0);
  EXPECT_EQ(made.Version, 1);
  EXPECT_EQ(made.CreatedAt, kT0);
  EXPECT_EQ(Parsed(made.Config), nlohmann::json::parse(R"({"slots":true})"));
  // Different config and a later time on purpose: had the second call overwritten anything, the
  // two checks below would show it.
  auto again = EnsureOnlineSettings(ctx_, db(), a_, JSON(R"({"other":1})"), JSON("{}"), kT1);
  EXPECT_EQ(Parsed(again.Config), Parsed(made.Config)) << "an existing row comes back unchanged";
  EXPECT_EQ(again.UpdatedAt, kT0);

  // The empty establishment id is filled from the scope on insert. The version is stored before
  // the settings row refers to it.
  TermsVersion tv{NewID(), "", "2026.1", {{"it", {"Termini", "", ""}}}, kT0, std::nullopt, kT0};
  InsertTermsVersion(ctx_, db(), a_, tv);
  auto row = again;
  row.Config = JSON(R"({"slots":false})");
  row.CurrentTermsVersionID = tv.ID;
  row.UpdatedAt = kT1;
  EXPECT_TRUE(UpdateOnlineSettingsVersioned(ctx_, db(), a_, row, 1));
  EXPECT_EQ(row.Version, 2);
  // The copy carries version 2, but the call passes 1 as expected. The stored row is at 2, so
  // nothing matches and the copy drops back to 1.
  auto stale = row;
  stale.Config = JSON(R"({"lost":true})");
  EXPECT_FALSE(UpdateOnlineSettingsVersioned(ctx_, db(), a_, stale, 1));
  EXPECT_EQ(stale.Version, 1) << "the record keeps the expected version";
  // Version 2 is what a_ holds at this point, so this checks that the update is also bound to the
  // establishment.
  EXPECT_FALSE(UpdateOnlineSettingsVersioned(ctx_, db(), b_, stale, 2));
  // Reading back shows that neither refused update left a trace: still version 2, with the config
  // of the first update.
  auto stored = GetOnlineSettings(ctx_, db(), a_);
  EXPECT_EQ(stored.Version, 2);
  EXPECT_EQ(stored.CurrentTermsVersionID, tv.ID);
  EXPECT_EQ(stored.UpdatedAt, kT1);
  EXPECT_EQ(Parsed(stored.Config), nlohmann::json::parse(R"({"slots":false})"));

  // The version is compared with the one read here, so the test does not depend on the number the
  // fixture starts from.
  auto before = GetEstablishment(ctx_, db(), a_);
  Theme theme;
  theme.PrimaryColor = "#003366";
  UpdateEstablishmentOnline(ctx_, db(), a_, true, {}, theme, kT1);
  auto after = GetEstablishment(ctx_, db(), a_);
  EXPECT_TRUE(after.BookingEnabled);
  EXPECT_TRUE(after.AllowedEmbedOrigins.empty());
  EXPECT_EQ(after.Theme, theme);
  EXPECT_EQ(after.Version, before.Version + 1);
  // Looks at the column itself, because an empty list after loading does not show which text was
  // stored.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT allowed_embed_origins FROM establishments WHERE id = $1", {a_.ID()})
                .Get<std::string>(0),
            "[]");
  ExpectIs([&] { UpdateEstablishmentOnline(ctx_, db(), EstablishmentScope(NewID(), ""), true, {}, theme, kT1); },
           ErrNotFound, "no establishment");
}

// Covers the stored form of the texts, label uniqueness, list order and the default limit.
TEST_P(Online, TermsVersions) {
  EXPECT_TRUE(ListTermsVersions(ctx_, db(), a_, 0).empty());
  // The two locales leave out different optional texts, so both omissions are exercised in one
  // row.
  TermsVersion first{NewID(), "",           "v1", {{"it", {"Termini", "Privacy", ""}}, {"en", {"Terms", "", "News"}}},
                     kT0,     std::nullopt, kT0};
  InsertTermsVersion(ctx_, db(), a_, first);
  auto got = GetTermsVersion(ctx_, db(), a_, first.ID);
  EXPECT_EQ(got.Texts, first.Texts);
  // Comparing the records cannot tell a missing key from an empty string, since from_json reads
  // both as empty. The raw column can.
  auto texts = nlohmann::json::parse(
      db().QueryOne(ctx_, "SELECT texts FROM terms_versions WHERE id = $1", {first.ID}).Get<std::string>(0));
  EXPECT_EQ(texts, nlohmann::json::parse(
                       R"({"it":{"terms":"Termini","privacy":"Privacy"},"en":{"terms":"Terms","marketing":"News"}})"));
  ExpectIs([&] { GetTermsVersion(ctx_, db(), b_, first.ID); }, ErrNotFound, "other establishment");
  // Caught by hand to compare the whole message, which shows the operation label in front of the
  // conflict error.
  try {
    InsertTermsVersion(ctx_, db(), a_, TermsVersion{NewID(), "", "v1", {}, kT1, std::nullopt, kT1});
    ADD_FAILURE() << "label published twice";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "store: insert terms version: store: conflict");
  }
  // The same label is accepted in another establishment. The row also has no texts, which the next
  // check expects to find stored as an empty object.
  InsertTermsVersion(ctx_, db(), b_, TermsVersion{NewID(), "", "v1", {}, kT1, std::nullopt, kT1});
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT texts FROM terms_versions WHERE establishment_id = $1", {b_.ID()})
                .Get<std::string>(0),
            "{}");

  std::vector<std::string> same;
  // Both rows share kT1, so their order in the list can only come from the id.
  for (int i = 0; i < 2; ++i) {
    TermsVersion t{NewID(), "", "s" + std::to_string(i), {}, kT1, std::nullopt, kT1};
    InsertTermsVersion(ctx_, db(), a_, t);
    same.push_back(t.ID);
  }
  // Sorting through reverse iterators puts the greater id first, the order the list should have.
  std::sort(same.rbegin(), same.rend());
  auto listed = ListTermsVersions(ctx_, db(), a_, 0);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].ID, same[0]);  // equal instants: the greater id first
  EXPECT_EQ(listed[1].ID, same[1]);
  EXPECT_EQ(listed[2].ID, first.ID);
  EXPECT_EQ(ListTermsVersions(ctx_, db(), a_, 1).size(), 1u);
  // With the three rows above this makes 203, so a limit of 0 has to cut the list to 200.
  for (int i = 0; i < 200; ++i)
    InsertTermsVersion(ctx_, db(), a_, TermsVersion{NewID(), "", "m" + std::to_string(i), {}, kT0, std::nullopt, kT0});
  EXPECT_EQ(ListTermsVersions(ctx_, db(), a_, 0).size(), 200u);
}

// The steps build on each other: the live row's version goes from 1 to 4 through saves and
// deactivation, and the later checks count on that.
TEST_P(Online, ProviderSettingsUpsertActivationAndVerification) {
  auto test = Provider("stripe", "test", false);
  test.PublicConfig = {{"publishable_key", "pk_test"}};
  SavePaymentProviderSettings(ctx_, db(), a_, test);
  EXPECT_FALSE(test.ID.empty());
  EXPECT_EQ(test.Version, 1);
  auto stored = GetPaymentProviderSettings(ctx_, db(), a_, "stripe", "test");
  EXPECT_EQ(stored.Credentials, "sealed:abc");  // stored as sealed by the caller
  EXPECT_EQ(stored.PublicConfig.at("publishable_key"), "pk_test");
  ExpectIs([&] { GetPaymentProviderSettings(ctx_, db(), b_, "stripe", "test"); }, ErrNotFound, "other establishment");

  auto live = Provider("stripe", "live", true);
  SavePaymentProviderSettings(ctx_, db(), a_, live);
  // A second record for the same pair, with no id and later times. It has to take over the stored
  // id, move to version 2 and leave the creation time at kT0.
  auto resave = Provider("stripe", "live", true);
  resave.CreatedAt = kT1;
  resave.UpdatedAt = kT1;
  SavePaymentProviderSettings(ctx_, db(), a_, resave);
  EXPECT_EQ(resave.ID, live.ID);
  EXPECT_EQ(resave.Version, 2);
  EXPECT_EQ(GetPaymentProviderSettings(ctx_, db(), a_, "stripe", "live").CreatedAt, kT0);
  EXPECT_EQ(GetActivePaymentProvider(ctx_, db(), a_).ID, live.ID);

  // The test row was updated later, but the active one is the provider's latest.
  auto later = Provider("stripe", "test", false);
  later.UpdatedAt = kT1 + std::chrono::hours(1);
  SavePaymentProviderSettings(ctx_, db(), a_, later);
  EXPECT_EQ(LatestPaymentProviderSettings(ctx_, db(), a_, "stripe").ID, live.ID);

  // This pair is not stored yet, so the save takes the insert path, which is why the expected
  // message names the insert. The live row saved earlier is still active and causes the conflict.
  try {
    auto second = Provider("paypal", "live", true);
    SavePaymentProviderSettings(ctx_, db(), a_, second);
    ADD_FAILURE() << "second active provider";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "store: insert payment provider settings: store: conflict");
  }

  // Takes the live row from version 2 to 3. The repeated call below finds no active row, so the
  // version stays at 3.
  DeactivatePaymentProviders(ctx_, db(), a_, kT1);
  ExpectIs([&] { GetActivePaymentProvider(ctx_, db(), a_); }, ErrNotFound, "after deactivation");
  DeactivatePaymentProviders(ctx_, db(), a_, kT1);
  EXPECT_EQ(GetPaymentProviderSettings(ctx_, db(), a_, "stripe", "live").Version, 3) << "second deactivation";
  // With no active row left, update time decides: the test row is at kT1 plus one hour, the live
  // row at kT1 from the deactivation.
  EXPECT_EQ(LatestPaymentProviderSettings(ctx_, db(), a_, "stripe").ID, test.ID) << "latest updated";
  // Activation works again now that nothing else is active, and the version continues from the
  // stored 3.
  auto again = Provider("stripe", "live", true);
  SavePaymentProviderSettings(ctx_, db(), a_, again);
  EXPECT_EQ(again.Version, 4);

  MarkPaymentProviderVerified(ctx_, db(), a_, live.ID, kT1, "Bagno Sole");
  // The second verification has no label: the time must move by two hours while the name set
  // before stays.
  MarkPaymentProviderVerified(ctx_, db(), a_, live.ID, kT1 + std::chrono::hours(2), "");
  auto verified = GetPaymentProviderSettings(ctx_, db(), a_, "stripe", "live");
  EXPECT_EQ(verified.PublicConfig.at("account_label"), "Bagno Sole");
  EXPECT_EQ(verified.VerifiedAt, kT1 + std::chrono::hours(2));
  EXPECT_EQ(verified.Version, 4);
  // Verification is not an edit of the settings, so version and update time are those of the last
  // save.
  EXPECT_EQ(verified.UpdatedAt, again.UpdatedAt);
  ExpectIs([&] { MarkPaymentProviderVerified(ctx_, db(), b_, live.ID, kT1, "x"); }, ErrNotFound, "other establishment");
}

// Two activations of different providers at once: one wins, the other is the conflict error and
// never a raw constraint failure; at most one row is ever active.
TEST_P(Online, ConcurrentActivationsLeaveOneActive) {
  // The normal switch of provider: clear the active row, then save the new one, both in the same
  // transaction.
  auto activate = [&](Tx& tx, const char* provider) {
    DeactivatePaymentProviders(ctx_, tx, a_, kT1);
    auto p = Provider(provider, "live", true);
    SavePaymentProviderSettings(ctx_, tx, a_, p);
  };
  // Left open on purpose, so its active row is written but not yet committed when the other
  // activation starts.
  auto first = db().BeginTx(ctx_);
  activate(*first, "stripe");
  std::unique_ptr<Tx> second;
  // Only PostgreSQL can have a second writing transaction under way here. SQLite allows one writer
  // at a time, so its second activation starts inside the thread below.
  if (Postgres()) {
    // Its deactivation runs before the first commits and so cannot see the first's row.
    second = db().BeginTx(ctx_);
    DeactivatePaymentProviders(ctx_, *second, a_, kT1);
  }
  // Runs on its own thread because it is expected to block until the first transaction ends. An
  // empty string means it succeeded; otherwise the error text is returned.
  auto loser = std::async(std::launch::async, [&]() -> std::string {
    try {
      if (second) {
        auto p = Provider("paypal", "live", true);
        SavePaymentProviderSettings(ctx_, *second, a_, p);
        second->Commit(ctx_);
      } else {
        // Here the deactivation runs after the first commit, sees the stripe row and clears it, so
        // the save that follows meets no conflict.
        RunInTx(ctx_, db(), [&](Tx& tx) { activate(tx, "paypal"); });
      }
      return "";
    } catch (const std::exception& e) {
      EXPECT_TRUE(errors::Is(e, ErrConflict)) << e.what();
      return e.what();
    }
  });
  // Timing out is the expected result: still waiting after 200 milliseconds shows that the second
  // activation is held up by the open transaction.
  EXPECT_EQ(loser.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "did not wait";
  // Must come before get(), which would otherwise wait for a thread that is itself waiting for
  // this commit.
  first->Commit(ctx_);
  auto err = loser.get();
  // Counts the rows directly, so the check holds for both dialects whichever provider won.
  auto active =
      db().QueryOne(ctx_, "SELECT COUNT(*) FROM payment_provider_settings WHERE establishment_id = $1 AND active = $2",
                    {a_.ID(), true});
  EXPECT_EQ(active.Get<std::int64_t>(0), 1);
  if (Postgres()) {
    EXPECT_EQ(err, "store: insert payment provider settings: store: conflict");
    EXPECT_EQ(GetActivePaymentProvider(ctx_, db(), a_).Provider, "stripe");
  } else {
    EXPECT_EQ(err, "") << "SQLite runs the second after the first";
    EXPECT_EQ(GetActivePaymentProvider(ctx_, db(), a_).Provider, "paypal");
  }
}

// The TEST_P cases above run only through this instantiation, once for each value from
// TestDialects().
INSTANTIATE_TEST_SUITE_P(Dialects, Online, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
