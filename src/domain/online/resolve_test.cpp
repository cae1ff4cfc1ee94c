/*
 * Checks how a public slug resolves, against a real store and a Service with a fake provider
 * registry. The fixture creates one establishment, switches its booking on and offers helpers that
 * write straight to the tables, so a test can set up states without going through the service. The
 * first test covers refusals, the second the defaults and then saved settings, the third a table
 * of provider rows crossed with the test-mode switch.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/keyring.h"
#include "domain/online/fixture_testing.h"
#include "errors/testing.h"
#include "store/ids.h"
#include "store/online_settings.h"

namespace velmora::online {
namespace {

// A registered provider that only tells whether it takes payments online.
class Registered final : public ext::PaymentProvider {
 public:
  Registered(std::string code, bool online) : code_(std::move(code)), online_(online) {}
  ext::PaymentCapabilities Capabilities() const override { return {.Online = online_}; }
  std::string Code() const override { return code_; }
  // Resolving a page makes no payment, so these three throw if a test ever reaches them.
  ext::CreatePaymentResult CreatePayment(const Context&, const ext::CreatePaymentRequest&) override { throw 1; }
  ext::PaymentEvent ParseWebhook(const Context&, const HTTPRequestView&, const ext::Credentials&) override { throw 1; }
  ext::RefundResult Refund(const Context&, const ext::RefundRequest&) override { throw 1; }

 private:
  std::string code_;
  bool online_;
};

// Knows two codes and answers null for others. Stripe counts as online and manual does not, which
// is the difference the expected Online values rest on.
class Registry final : public Providers {
 public:
  std::shared_ptr<ext::PaymentProvider> PaymentProvider(std::string_view code) const override {
    if (code == kManual) return manual_;
    if (code == kStripe) return stripe_;
    return nullptr;
  }
  std::vector<std::string> PaymentProviderCodes() const override { return {"manual", "stripe"}; }

 private:
  std::shared_ptr<ext::PaymentProvider> manual_ = std::make_shared<Registered>("manual", false);
  std::shared_ptr<ext::PaymentProvider> stripe_ = std::make_shared<Registered>("stripe", true);
};

class ResolveTest : public testing::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    // A skip in the base SetUp returns here and does not stop this function, so the rest must be
    // left out by hand.
    if (IsSkipped()) return;
    // The fixture keeps the ring it gives the service, because AddRow has to seal credentials with
    // the same keys.
    keys_ = std::make_shared<crypto::KeyRing>(crypto::NewKeyRing({std::string(32, 'k')}));
    auto d = NewDeps();
    d.Keys = keys_;
    d.Providers = std::make_shared<Registry>();
    svc_ = std::make_unique<Service>(d);
    SetBooking(true);
  }

  void SetBooking(bool enabled) {
    db().Exec(ctx_, "UPDATE establishments SET booking_enabled = $1 WHERE id = $2", {enabled, est_.ID()});
  }
  // An upsert, since the provider table test calls this once per case for the same establishment.
  void SetTestMode(bool on) {
    db().Exec(ctx_,
              "INSERT INTO test_mode_settings (establishment_id, enabled, created_at, updated_at) VALUES ($1, $2, $3, $3) "
              "ON CONFLICT (establishment_id) DO UPDATE SET enabled = excluded.enabled",
              {est_.ID(), on, auth::testing::kT0});
  }

  // The defaults describe a complete, active, live Stripe row, so a case names just the fields in
  // which it differs.
  struct Row {
    std::string provider = "stripe";
    std::string mode = "live";
    bool active = true;
    bool credentials = true;     // sealed secret key and webhook secret
    bool webhook_secret = true;  // known to the public configuration
    bool embedded = false;
    std::string publishable;
  };
  void AddRow(const Row& r) {
    store::PaymentProviderSettings row;
    row.Provider = r.provider;
    row.Mode = r.mode;
    row.Active = r.active;
    if (r.credentials) {
      nlohmann::json creds{{"secret_key", "sk_" + r.mode + "_abcdefghijkl"}, {"webhook_secret", "whsec_abcdefgh"}};
      // The second argument joins establishment, provider and mode, so the live and test rows of
      // one site are sealed under different strings, ending in :stripe:live and :stripe:test.
      row.Credentials = keys_->Encrypt(creds.dump(), est_.ID() + ":" + r.provider + ":" + r.mode);
      // Has to match the last four characters of the secret key built above.
      row.PublicConfig["secret_key_last4"] = "ijkl";
    }
    // Written even when the row has no credentials, so the two conditions can be tested apart.
    row.PublicConfig["webhook_secret_configured"] = r.webhook_secret;
    row.PublicConfig["embedded_mode"] = r.embedded;
    row.PublicConfig["publishable_key"] = r.publishable;
    row.CreatedAt = row.UpdatedAt = auth::testing::kT0;
    store::SavePaymentProviderSettings(ctx_, db(), est_, row);
  }

  std::shared_ptr<crypto::KeyRing> keys_;
};

TEST_P(ResolveTest, SlugsThatNameNoBookableSite) {
  errors::ExpectIs([&] { svc_->ResolvePublic(ctx_, "  "); }, ErrEstablishmentNotFound, "empty");
  // One byte over the limit of 64.
  errors::ExpectIs([&] { svc_->ResolvePublic(ctx_, std::string(65, 'a')); }, ErrEstablishmentNotFound, "65 bytes");
  errors::ExpectIs([&] { svc_->ResolvePublic(ctx_, "mare"); }, ErrEstablishmentNotFound, "unknown");

  SetBooking(false);
  errors::ExpectIs([&] { svc_->ResolvePublic(ctx_, "lido"); }, ErrBookingDisabled, "switched off");
  // The disabled error must also match the general not-found error, so code that tests for the
  // latter treats both alike.
  errors::ExpectIs([&] { svc_->ResolvePublic(ctx_, "lido"); }, configerr::ErrConfigNotFound, "answered not found");

  SetBooking(true);
  // Booking is back on at this point, so the archive date alone causes the refusal.
  db().Exec(ctx_, "UPDATE establishments SET archived_at = $1 WHERE id = $2", {auth::testing::kT0, est_.ID()});
  try {
    svc_->ResolvePublic(ctx_, "lido");
    ADD_FAILURE() << "archived resolved";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrEstablishmentNotFound)) << e.what();
    // ExpectIs can't show that an error fails to match, hence the try block: an archived site must
    // not be reported as merely switched off.
    EXPECT_FALSE(errors::Is(e, ErrBookingDisabled)) << e.what();
  }
}

TEST_P(ResolveTest, WithoutSettingsTheDefaultsAndTheManualDesk) {
  // Padding and mixed case are part of the check: this has to find the stored slug lido.
  auto got = svc_->ResolvePublic(ctx_, "  LiDo ");
  EXPECT_EQ(got.Scope.ID(), est_.ID());
  EXPECT_EQ(got.Scope.OrganizationID(), org_.ID);
  EXPECT_EQ(got.Establishment.Slug, "lido");
  EXPECT_EQ(got.Flow, Config{});
  EXPECT_FALSE(got.Terms);
  EXPECT_EQ(got.Provider, "manual");
  EXPECT_FALSE(got.Online || got.Embedded || got.TestMode || got.LivePaymentsBlocked);

  Input in;
  in.BookingEnabled = true;
  in.Flow.Slots = {"AM"};
  svc_->Update(ctx_, &owner_, est_.ID(), std::nullopt, in);
  svc_->PublishTerms(ctx_, &owner_, est_.ID(), TermsInput{"v1", {{"it", {"Condizioni", "", ""}}}, true});
  got = svc_->ResolvePublic(ctx_, "lido");
  EXPECT_EQ(got.Flow.Slots, (std::vector<std::string>{"AM"}));
  ASSERT_TRUE(got.Terms);
  EXPECT_EQ(got.Terms->Version, "v1");
}

TEST_P(ResolveTest, TheProviderInEffect) {
  // Example: a test row while real customers book starts out online, then the last check in
  // ResolvePublic turns Online off and LivePaymentsBlocked on. With the switch on, the same row
  // stays online and is not blocked.
  struct Case {
    std::string name;
    std::vector<Row> rows;
    bool test_mode;
    std::string provider;
    bool online, embedded, test, blocked;
    std::string publishable;
  } cases[] = {
      {"live stripe", {Row{}}, false, "stripe", true, false, false, false, ""},
      {"test row, real customers", {Row{.mode = "test"}}, false, "stripe", false, false, true, true, ""},
      {"test row, test mode", {Row{.mode = "test"}}, true, "stripe", true, false, true, false, ""},
      {"live row, test mode, test row with keys", {Row{}, Row{.mode = "test", .active = false}}, true, "stripe", true,
       false, true, false, ""},
      {"live row, test mode, no test row", {Row{}}, true, "manual", false, false, false, false, ""},
      {"live row, test mode, test row without keys", {Row{}, Row{.mode = "test", .active = false, .credentials = false}},
       true, "manual", false, false, false, false, ""},
      {"no webhook secret", {Row{.webhook_secret = false}}, false, "stripe", false, false, false, false, ""},
      {"embedded without key", {Row{.embedded = true}}, false, "stripe", true, false, false, false, ""},
      {"embedded", {Row{.embedded = true, .publishable = "pk_live_abc"}}, false, "stripe", true, true, false, false,
       "pk_live_abc"},
      {"a key but not embedded", {Row{.publishable = "pk_live_abc"}}, false, "stripe", true, false, false, false, ""},
      {"manual active", {Row{.provider = "manual", .credentials = false}}, false, "manual", false, false, false, false,
       ""},
  };
  for (const auto& c : cases) {
    // The cases share one database, so rows left from the case before would change which provider
    // is picked.
    db().Exec(ctx_, "DELETE FROM payment_provider_settings WHERE establishment_id = $1", {est_.ID()});
    for (const auto& r : c.rows) AddRow(r);
    SetTestMode(c.test_mode);
    auto got = svc_->ResolvePublic(ctx_, "lido");
    EXPECT_EQ(got.Provider, c.provider) << c.name;
    EXPECT_EQ(got.Online, c.online) << c.name;
    EXPECT_EQ(got.Embedded, c.embedded) << c.name;
    // TestMode reports the mode of the chosen row, not the site's switch: with the switch on and
    // no usable test row, the manual desk answers and this is false.
    EXPECT_EQ(got.TestMode, c.test) << c.name;
    EXPECT_EQ(got.LivePaymentsBlocked, c.blocked) << c.name;
    EXPECT_EQ(got.PublishableKey, c.publishable) << c.name;
  }
}

// Runs the tests once for each database dialect the store lists.
INSTANTIATE_TEST_SUITE_P(Dialects, ResolveTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::online
