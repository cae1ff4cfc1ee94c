/*
 * Drives the payment settings through the service against a database, with a StandIn object
 * answering in place of Stripe. Most tests save as the owner, then compare the returned view with
 * the stored rows, the audit text and the configuration handed to the gateway. Steps within a test
 * share one settings version and the rows left by earlier steps, so their order matters. The last
 * tests race two switches from separate threads and pass signed notifications through a gateway
 * service that reads the same settings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "app/builtin/builtin.h"
#include "domain/gateway/webhook.h"
#include "domain/online/adapters.h"
#include "domain/online/fixture_testing.h"
#include "domain/stripe/driver.h"
#include "domain/stripe/standin_testing.h"
#include "store/errors.h"
#include "store/online_settings.h"

namespace velmora::online {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using stripe::testing::StandIn;

// The prefix has to fit the mode a key is saved for, and the ending "cdef" is what the desk test
// expects to see as the last four characters.
constexpr std::string_view kLiveSecret = "sk_live_0123456789abcdef";
constexpr std::string_view kLivePublishable = "pk_live_0123456789abcdef";
constexpr std::string_view kTestSecret = stripe::testing::kSecretKey;
constexpr std::string_view kWebhookSecret = stripe::testing::kWebhookSecret;
constexpr std::string_view kTestPublishable = "pk_test_0123456789abcdef";

// A card provider that takes online payments but cannot check keys.
class Uncheckable final : public ext::PaymentProvider {
 public:
  ext::PaymentCapabilities Capabilities() const override { return {true, true, false, false, false}; }
  std::string Code() const override { return "card"; }
  ext::CreatePaymentResult CreatePayment(const Context&, const ext::CreatePaymentRequest&) override { return {}; }
  ext::PaymentEvent ParseWebhook(const Context&, const HTTPRequestView&, const ext::Credentials&) override {
    return {};
  }
  ext::RefundResult Refund(const Context&, const ext::RefundRequest&) override { return {}; }
};

// One registry serves both the settings service and the gateway, so a code leads to the same
// driver in each. An unknown code gives null, which the service takes as not registered.
class Registered final : public Providers, public gateway::Providers {
 public:
  std::shared_ptr<ext::PaymentProvider> PaymentProvider(std::string_view code) const override {
    auto it = all.find(std::string(code));
    return it == all.end() ? nullptr : it->second;
  }
  std::vector<std::string> PaymentProviderCodes() const override {
    std::vector<std::string> out;
    // The map yields codes in alphabetical order, and the test on AvailableProviders relies on
    // "manual" coming before "stripe".
    for (const auto& [code, _] : all) out.push_back(code);
    return out;
  }
  std::map<std::string, std::shared_ptr<ext::PaymentProvider>> all;
};

// A null pointer, meaning the change was accepted, gives an empty list. So does a failure of
// another kind; the key-form test tells the two apart by counting rows.
std::vector<std::string> fieldsOf(const std::exception_ptr& e) {
  std::vector<std::string> out;
  if (auto* v = errors::As<configerr::ValidationError>(e)) {
    for (const auto& f : v->Fields()) out.push_back(f.Field + ": " + f.Message);
  }
  return out;
}

// Rethrows to reach the message, because an exception_ptr cannot be read directly. Null gives
// empty text.
std::string whatOf(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
  return "";
}

// Null means that f returned normally. Catching everything also lets the racing threads hand their
// failures back, since an exception leaving a std::thread ends the process.
template <class F>
std::exception_ptr failure(F&& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Extends the shared world with a second establishment, a key ring, a captured log and a provider
// registry. The registry is filled in SetUp, and tests may add to it later because the service
// holds the same object.
class PaymentSettingsTest : public testing::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    // The base setup may have skipped the test; the world is then not ready for the lines below.
    if (IsSkipped()) return;
    other_ = Est(org_, "luna");
    standin_ = std::make_unique<StandIn>(clock_);
    providers_->all["manual"] = std::make_shared<app::builtin::Manual>();
    // The driver is pointed at the StandIn object's URL, so credential checks go there and their
    // requests can be inspected.
    providers_->all["stripe"] = stripe::Driver::New({.BaseURL = standin_->URL(), .Clock = clock_});
    // Replaces the service the base fixture built, which has no key ring, providers or log.
    svc_ = std::make_unique<Service>(Deps());
  }

  // Returned by value, so a test can change one dependency in its own copy, as the one without a
  // key ring does.
  online::Deps Deps() {
    auto d = NewDeps();
    d.Log = std::make_shared<Logger>(logs_, LogLevel::Debug);
    d.Keys = keys_;
    d.Providers = providers_;
    return d;
  }

  static PaymentSettingsInput Stripe(std::string mode, StripeInput in) {
    return PaymentSettingsInput{"stripe", std::move(mode), std::move(in)};
  }
  static StripeInput Keys(std::string_view secret, std::string_view webhook, std::string_view publishable = "") {
    StripeInput in;
    in.SecretKey = std::string(secret);
    in.WebhookSecret = std::string(webhook);
    // An empty argument leaves the key absent. Passing the empty text on would ask for the stored
    // key to be removed.
    if (!publishable.empty()) in.PublishableKey = std::string(publishable);
    return in;
  }
  // Without an expected version the save applies to the current settings, which suits tests that
  // are not about versions.
  PaymentSettings Update(const PaymentSettingsInput& in, std::optional<std::int64_t> expected = std::nullopt) {
    return svc_->UpdatePayments(ctx_, &owner_, est_.ID(), expected, in);
  }
  // Reads the row past the service, with its credentials still sealed.
  store::PaymentProviderSettings Row(std::string_view provider, std::string_view mode,
                                     const store::EstablishmentScope* scope = nullptr) {
    return store::GetPaymentProviderSettings(ctx_, db(), scope ? *scope : est_, provider, mode);
  }
  // Counted in the table, because the view shows one provider however many rows are active.
  std::int64_t ActiveRows() {
    return db().QueryOne(ctx_, "SELECT COUNT(*) FROM payment_provider_settings WHERE establishment_id = $1 AND active = $2",
                         {est_.ID(), true})
        .Get<std::int64_t>(0);
  }
  // Written as an upsert so that one test can switch the mode on and off again.
  void SetTestMode(bool on) {
    db().Exec(ctx_,
              "INSERT INTO test_mode_settings (establishment_id, enabled, created_at, updated_at) VALUES ($1, $2, $3, $3) "
              "ON CONFLICT (establishment_id) DO UPDATE SET enabled = EXCLUDED.enabled",
              {est_.ID(), on, clock_->Now()});
  }
  // Every text the database keeps about changes: the rows, their audit trail and events.
  std::string StoredText() {
    std::string out;
    for (const char* sql : {"SELECT credentials || public_config FROM payment_provider_settings",
                            "SELECT CAST(diff AS TEXT) FROM audit_log", "SELECT CAST(payload AS TEXT) FROM outbox_events"}) {
      auto rows = db().Query(ctx_, sql);
      while (auto r = rows.Next()) out += r->Get<std::string>(0) + "\n";
    }
    return out;
  }

  // Empty until SetUp fills it. It belongs to the same organisation as est_, so the two differ as
  // establishments only.
  store::EstablishmentScope other_{"", ""};
  // One fixed 32-byte key, shared by the service and by the tests that open a row's credentials
  // themselves.
  std::shared_ptr<const crypto::KeyRing> keys_ =
      std::make_shared<const crypto::KeyRing>(crypto::NewKeyRing({std::string(32, 'k')}));
  std::shared_ptr<Registered> providers_ = std::make_shared<Registered>();
  std::shared_ptr<MemorySink> logs_ = std::make_shared<MemorySink>();
  std::unique_ptr<StandIn> standin_;
};

TEST_P(PaymentSettingsTest, WithoutRowsTheDeskTakesPaymentsInTestMode) {
  auto v = svc_->GetPayments(ctx_, &owner_, est_.ID());
  EXPECT_EQ(v.Provider, "manual");
  EXPECT_EQ(v.Mode, "test");
  EXPECT_THAT(v.AvailableProviders, ElementsAre("manual", "stripe"));
  EXPECT_FALSE(v.Stripe.Configured);
  EXPECT_THAT(v.Stripe.SecretKeyLast4, IsEmpty());
  EXPECT_FALSE(v.LivePaymentsBlocked);
  // The fixture's base URL ends in a slash, yet only one slash may appear before "webhooks".
  EXPECT_EQ(v.WebhookURL, "https://spiaggia.example/webhooks/payments/manual/" + est_.ID());
  // Settings that were never saved report version 1, so the first save gives 2.
  EXPECT_EQ(v.Version, 1);

  // Reading needs the same permission as changing, so a viewer is refused here although the email
  // settings are open to them.
  ExpectIs([&] { svc_->GetPayments(ctx_, &viewer_, est_.ID()); }, auth::ErrForbidden);
  ExpectIs([&] { svc_->GetPayments(ctx_, nullptr, est_.ID()); }, auth::ErrUnauthenticated);
}

TEST_P(PaymentSettingsTest, KeyFormsAreCheckedForTheChosenMode) {
  const std::string secret12 = "sk_live_abcd";  // 12 characters
  // The cases stand on both sides of each limit: 12 and 13 characters for the secret key, 10 and
  // 11 for the webhook secret. The case with every key wrong shows that the errors are collected
  // rather than stopping at the first.
  struct Case {
    std::string name;
    std::string mode;
    StripeInput in;
    std::vector<std::string> fields;  // empty: accepted
  } cases[] = {
      {"test key in live mode", "live", Keys("sk_test_0123456789", kWebhookSecret),
       {"stripe.secret_key: Chiave segreta non valida per la modalità scelta (sk_live_…)."}},
      {"restricted live key", "live", Keys("rk_live_0123456789", kWebhookSecret), {}},
      {"twelve characters", "live", Keys(secret12, kWebhookSecret),
       {"stripe.secret_key: Chiave segreta non valida per la modalità scelta (sk_live_…)."}},
      {"thirteen characters", "live", Keys(secret12 + "e", kWebhookSecret), {}},
      {"webhook secret of ten", "live", Keys(kLiveSecret, "whsec_abcd"),
       {"stripe.webhook_secret: Segreto del webhook non valido (whsec_…)."}},
      {"webhook secret of eleven", "live", Keys(kLiveSecret, "whsec_abcde"), {}},
      {"every key wrong at once", "test", Keys(kLiveSecret, "wh_0123456789", kLivePublishable),
       {"stripe.secret_key: Chiave segreta non valida per la modalità scelta (sk_test_…).",
        "stripe.webhook_secret: Segreto del webhook non valido (whsec_…).",
        "stripe.publishable_key: Chiave pubblicabile non valida per la modalità scelta (pk_test_…)."}},
      {"keys trimmed", "test", Keys(" " + std::string(kTestSecret) + " ", kWebhookSecret, kTestPublishable), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case without a row. A row left by an accepted case would spoil the count of 0
    // expected after a refusal.
    db().Exec(ctx_, "DELETE FROM payment_provider_settings");
    auto e = failure([&] { Update(Stripe(c.mode, c.in)); });
    EXPECT_EQ(fieldsOf(e), c.fields);
    // An accepted change leaves one row and a refused one leaves none.
    EXPECT_EQ(Count("payment_provider_settings"), c.fields.empty() ? 1 : 0);
  }
}

TEST_P(PaymentSettingsTest, ProviderAndModeAreChecked) {
  // The error answers to both the general validation sentinel and its own, so callers may test for
  // either.
  auto unknown = failure([&] { Update({"paypal", "test", std::nullopt}); });
  EXPECT_TRUE(errors::Is(unknown, configerr::ErrValidationFailed));
  EXPECT_TRUE(errors::Is(unknown, ErrUnknownProvider));
  // The mode is compared exactly, capitals included.
  EXPECT_THAT(fieldsOf(failure([&] { Update({"manual", "LIVE", std::nullopt}); })),
              ElementsAre("mode: Usa test o live."));
  // Without keys stored or given the card provider cannot be switched on.
  StripeInput only_publishable;
  only_publishable.PublishableKey = std::string(kLivePublishable);
  EXPECT_THAT(fieldsOf(failure([&] { Update(Stripe("live", only_publishable)); })),
              ElementsAre("stripe: Per attivare Stripe servono la chiave segreta e il segreto del webhook."));
  EXPECT_EQ(Count("payment_provider_settings"), 0);
  // The version moves before the keys are checked, so reading 1 here shows that the failed
  // transaction was undone as a whole.
  EXPECT_EQ(svc_->GetPayments(ctx_, &owner_, est_.ID()).Version, 1);
}

TEST_P(PaymentSettingsTest, CredentialsAreSealedForTheirRowAndNeverShown) {
  auto v = Update(Stripe("test", Keys(kTestSecret, kWebhookSecret, kTestPublishable)));
  EXPECT_EQ(v.Provider, "stripe");
  EXPECT_EQ(v.Mode, "test");
  EXPECT_TRUE(v.Stripe.Configured);
  EXPECT_EQ(v.Stripe.SecretKeyLast4, std::string(kTestSecret.substr(kTestSecret.size() - 4)));
  EXPECT_EQ(v.Stripe.PublishableKey, kTestPublishable);
  EXPECT_EQ(v.Version, 2);
  EXPECT_EQ(v.WebhookURL, "https://spiaggia.example/webhooks/payments/stripe/" + est_.ID());

  // The publishable key is left out of this search because the public configuration holds it in
  // plain text.
  const auto stored = StoredText();
  EXPECT_THAT(stored, Not(HasSubstr(std::string(kTestSecret))));
  EXPECT_THAT(stored, Not(HasSubstr(std::string(kWebhookSecret))));
  EXPECT_THAT(stored, HasSubstr("\"secret_key\""));  // the audit diff names what changed
  auto row = Row("stripe", "test");
  // Opening the row needs its establishment, provider and mode as associated data. The JSON
  // library sorts members by name, so the expected text matches the sealed one exactly.
  EXPECT_EQ(keys_->Decrypt(row.Credentials, est_.ID() + ":stripe:test"),
            nlohmann::json({{"publishable_key", kTestPublishable},
                            {"secret_key", kTestSecret},
                            {"webhook_secret", kWebhookSecret}})
                .dump());

  // The active row is already the test one, so a test booking gets it directly.
  auto cfg = svc_->ActiveProvider(ctx_, db(), est_, true);
  EXPECT_EQ(cfg.Code, "stripe");
  EXPECT_EQ(cfg.Credentials.at("secret_key"), kTestSecret);
  EXPECT_TRUE(cfg.Online);

  // The same sealed text copied to another establishment or another mode does not open.
  auto copy = row;
  // With no ID and version 0 the copy is saved as a new row instead of updating the original.
  copy.ID.clear();
  copy.Version = 0;
  store::SavePaymentProviderSettings(ctx_, db(), other_, copy);
  copy.ID.clear();
  copy.Mode = "live";
  // The original test row is still active, and a second active row for this establishment would
  // break the index.
  store::DeactivatePaymentProviders(ctx_, db(), est_, clock_->Now());
  store::SavePaymentProviderSettings(ctx_, db(), est_, copy);
  // Both scopes now have an active row whose credentials were sealed for another place. The
  // failure must surface with its prefix and not turn into the desk configuration.
  for (const auto& scope : {other_, est_}) {
    auto e = failure([&] { svc_->ActiveProvider(ctx_, db(), scope, false); });
    EXPECT_TRUE(errors::Is(e, crypto::ErrOpen)) << whatOf(e);
    EXPECT_THAT(whatOf(e), HasSubstr("online: decrypt credentials of stripe: "));
  }

  // The active row in the second establishment has credentials, so decrypting gets as far as
  // asking for the ring.
  auto no_ring = Deps();
  no_ring.Keys = nullptr;
  ExpectIs([&] { Service(no_ring).ActiveProvider(ctx_, db(), other_, false); }, ErrKeyRingMissing);
}

TEST_P(PaymentSettingsTest, ChangesListWhatMovedAndVerificationSurvivesOnlyANoOp) {
  // Newly saved keys start out unverified; the check on the next line is what sets the time.
  EXPECT_THAT(Update(Stripe("test", Keys(kTestSecret, kWebhookSecret))).Stripe.VerifiedAt, std::nullopt);
  ASSERT_TRUE(svc_->TestPayments(ctx_, &owner_, est_.ID()).OK);
  const auto verified = Row("stripe", "test").VerifiedAt;
  ASSERT_TRUE(verified);

  // The steps build on each other. Saving the same keys keeps the verification, the embedded mode
  // then voids it, and nothing verifies the row again, so it stays absent.
  struct Step {
    std::string name;
    StripeInput in;
    std::vector<std::string> changed;
    bool verified;
  } steps[] = {
      {"same keys again", Keys(kTestSecret, kWebhookSecret), {}, true},
      {"embedded mode only", StripeInput{.EmbeddedMode = true}, {"embedded_mode"}, false},
      {"a publishable key", StripeInput{.PublishableKey = std::string(kTestPublishable)}, {"publishable_key"}, false},
      {"publishable key removed", StripeInput{.PublishableKey = ""}, {"publishable_key"}, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto v = Update(Stripe("test", s.in));
    // The highest id is the record this step has just written.
    auto last = db().QueryOne(ctx_, "SELECT CAST(diff AS TEXT) FROM audit_log WHERE action = $1 ORDER BY id DESC LIMIT 1",
                              {"payments.settings_updated"})
                    .Get<std::string>(0);
    // Saving the same keys still writes a record, with an empty list. Without one, this query
    // would find the first save and its two key names.
    EXPECT_EQ(nlohmann::json::parse(last)["changed"], nlohmann::json(s.changed));
    EXPECT_EQ(v.Stripe.VerifiedAt.has_value(), s.verified);
  }
  auto row = Row("stripe", "test");
  EXPECT_EQ(row.PublicConfig.at("embedded_mode"), true);
  EXPECT_EQ(row.PublicConfig.at("publishable_key"), "");
  // The stored flag is still on, but the publishable key was removed in the last step, and
  // embedded payment needs both.
  EXPECT_FALSE(svc_->ActiveProvider(ctx_, db(), est_, true).Embedded);

  // Removing the secret key would leave the provider without it.
  EXPECT_THAT(fieldsOf(failure([&] { Update(Stripe("test", StripeInput{.SecretKey = ""})); })),
              ElementsAre("stripe: Per attivare Stripe servono la chiave segreta e il segreto del webhook."));
  // The refused removal left the stored row as it was.
  EXPECT_FALSE(Row("stripe", "test").PublicConfig.at("secret_key_last4").get<std::string>().empty());
}

TEST_P(PaymentSettingsTest, SwitchingToTheDeskKeepsTheKeysForLater) {
  Update(Stripe("live", Keys(kLiveSecret, kWebhookSecret)));
  // An empty mode is accepted and read as "test", so the live row below belongs to the other mode.
  auto desk = Update({"manual", "", std::nullopt});
  EXPECT_EQ(desk.Provider, "manual");
  EXPECT_EQ(ActiveRows(), 0);
  EXPECT_FALSE(Row("stripe", "live").Credentials.empty());
  auto cfg = svc_->ActiveProvider(ctx_, db(), est_, false);
  EXPECT_EQ(cfg.Code, "manual");
  // The desk configuration says "live" even though the settings were saved in test mode.
  EXPECT_EQ(cfg.Mode, "live");
  EXPECT_FALSE(cfg.Online);
  EXPECT_TRUE(cfg.Credentials.empty());
  // The card provider's row of the other mode shows while the desk is active.
  EXPECT_EQ(desk.Stripe.SecretKeyLast4, "cdef");

  // No Stripe input is given, so this works only because the switch to the desk kept the sealed
  // keys.
  auto back = Update({"stripe", "live", std::nullopt});
  EXPECT_EQ(back.Provider, "stripe");
  EXPECT_EQ(back.Mode, "live");
  EXPECT_EQ(ActiveRows(), 1);
  EXPECT_EQ(svc_->ActiveProvider(ctx_, db(), est_, false).Credentials.at("secret_key"), kLiveSecret);
  // Three saves from version 1 give 4: keys, desk, and back again.
  EXPECT_EQ(back.Version, 4);
}

TEST_P(PaymentSettingsTest, TheGatewayGetsTheRowForTheBooking) {
  Update(Stripe("live", Keys(kLiveSecret, kWebhookSecret, kLivePublishable)));
  // A test booking never pays with live keys.
  auto test_booking = svc_->ActiveProvider(ctx_, db(), est_, true);
  EXPECT_EQ(test_booking.Code, "manual");
  EXPECT_EQ(test_booking.Mode, "live");
  auto real = svc_->ActiveProvider(ctx_, db(), est_, false);
  EXPECT_EQ(real.Mode, "live");
  EXPECT_EQ(real.EstablishmentID, est_.ID());
  EXPECT_EQ(real.PublishableKey, kLivePublishable);
  EXPECT_FALSE(real.Embedded);

  // A test row without credentials does not serve test bookings either.
  store::PaymentProviderSettings bare{.Provider = "stripe", .Mode = "test", .CreatedAt = clock_->Now(),
                                      .UpdatedAt = clock_->Now()};
  // Saved through the store because the service refuses to activate Stripe without its keys.
  store::SavePaymentProviderSettings(ctx_, db(), est_, bare);
  EXPECT_EQ(svc_->ActiveProvider(ctx_, db(), est_, true).Code, "manual");
  // Where ActiveProvider falls back to the desk, asking for this provider and mode by name reports
  // that nothing usable is there.
  ExpectIs([&] { svc_->ProviderConfig(ctx_, db(), est_, "stripe", "test"); }, store::ErrNotFound);

  // The first save fills the bare test row. The second makes live active again using its stored
  // keys, since the input it gives has no member set.
  Update(Stripe("test", Keys(kTestSecret, kWebhookSecret)));
  Update(Stripe("live", {}));
  auto test_row = svc_->ActiveProvider(ctx_, db(), est_, true);
  EXPECT_EQ(test_row.Mode, "test");
  EXPECT_EQ(test_row.Credentials.at("secret_key"), kTestSecret);

  EXPECT_EQ(svc_->ProviderConfig(ctx_, db(), est_, "stripe", "").Mode, "live");  // the active one
  EXPECT_EQ(svc_->ProviderConfig(ctx_, db(), est_, "stripe", "test").Credentials.at("secret_key"), kTestSecret);
  // The desk ignores the mode asked for.
  EXPECT_EQ(svc_->ProviderConfig(ctx_, db(), est_, "manual", "test").Mode, "live");
  ExpectIs([&] { svc_->ProviderConfig(ctx_, db(), other_, "stripe", ""); }, store::ErrNotFound);
}

TEST_P(PaymentSettingsTest, LivePaymentsAreBlockedWhileTestKeysServeRealCustomers) {
  Update(Stripe("test", Keys(kTestSecret, kWebhookSecret)));
  // Test keys are active while the establishment is not in test mode, so real customers could not
  // really pay. Either switching test mode on or saving live keys lifts the block, as the next
  // steps show.
  EXPECT_TRUE(svc_->GetPayments(ctx_, &owner_, est_.ID()).LivePaymentsBlocked);
  SetTestMode(true);
  EXPECT_FALSE(svc_->GetPayments(ctx_, &owner_, est_.ID()).LivePaymentsBlocked);
  SetTestMode(false);
  Update(Stripe("live", Keys(kLiveSecret, kWebhookSecret)));
  EXPECT_FALSE(svc_->GetPayments(ctx_, &owner_, est_.ID()).LivePaymentsBlocked);
}

TEST_P(PaymentSettingsTest, CredentialCheckReachesTheProvider) {
  auto desk = svc_->TestPayments(ctx_, &owner_, est_.ID());
  EXPECT_TRUE(desk.OK);
  EXPECT_EQ(desk.Message, "Pagamento alla cassa: nessuna credenziale da verificare.");
  // With the desk active there is nothing to ask, so no request may go out.
  EXPECT_THAT(standin_->Requests(), IsEmpty());

  Update(Stripe("test", Keys(kTestSecret, kWebhookSecret)));
  // Kept for comparison: marking a row as verified must move neither its version nor that of the
  // settings, so a version the owner read before the check can still be used to save.
  const auto version = Row("stripe", "test").Version;
  auto ok = svc_->TestPayments(ctx_, &owner_, est_.ID());
  EXPECT_TRUE(ok.OK);
  EXPECT_EQ(ok.Provider, "stripe");
  EXPECT_EQ(ok.Mode, "test");
  EXPECT_EQ(ok.AccountLabel, "Stand-in beach (test)");
  EXPECT_EQ(ok.Message, "Credenziali verificate.");
  auto row = Row("stripe", "test");
  EXPECT_EQ(row.PublicConfig.at("account_label"), "Stand-in beach (test)");
  // An exact match, which holds as long as the clock does not move between the check and this
  // line.
  EXPECT_EQ(row.VerifiedAt, clock_->Now());
  EXPECT_EQ(row.Version, version);
  EXPECT_EQ(svc_->GetPayments(ctx_, &owner_, est_.ID()).Version, 2);
  ASSERT_FALSE(standin_->Requests().empty());
  // Shows that the driver was given the opened key and not the sealed text.
  EXPECT_EQ(standin_->Requests().back().Header("authorization"), "Bearer " + std::string(kTestSecret));

  // The key has a valid form for test mode, so it can be saved, and the refusal comes from the
  // credential check.
  const std::string refused = "sk_test_refused0000000000";
  Update(Stripe("test", Keys(refused, kWebhookSecret)));
  auto no = svc_->TestPayments(ctx_, &owner_, est_.ID());
  EXPECT_FALSE(no.OK);
  EXPECT_EQ(no.Message, "Le credenziali sono state rifiutate dal provider o il provider non è raggiungibile.");
  ASSERT_TRUE(logs_->Has("payment credentials check failed"));
  // Looks for a piece from the middle of the key, so that a shortened quotation of it in a log
  // field is noticed too.
  for (const auto& r : logs_->Records()) {
    for (const auto& f : r.fields) {
      if (auto* text = std::get_if<std::string>(&f.value)) {
        EXPECT_THAT(*text, Not(HasSubstr("refused0000")));
      }
    }
  }

  // Uncheckable does not implement ext::CredentialVerifier. It can be added this late because the
  // service shares the registry.
  providers_->all["card"] = std::make_shared<Uncheckable>();
  // Activated without keys, since only Stripe has required ones.
  Update({"card", "live", std::nullopt});
  auto unchecked = svc_->TestPayments(ctx_, &owner_, est_.ID());
  EXPECT_FALSE(unchecked.OK);
  EXPECT_EQ(unchecked.Message, "Il provider non consente la verifica delle credenziali.");
}

TEST_P(PaymentSettingsTest, ChangesShareTheSettingsVersion) {
  auto v = Update(Stripe("test", Keys(kTestSecret, kWebhookSecret)), 1);
  EXPECT_EQ(v.Version, 2);
  // The first save moved the version to 2, so expecting 1 fails. The error carries the current
  // version, and the provider stays as it was.
  auto e = failure([&] { Update({"manual", "test", std::nullopt}, 1); });
  ASSERT_TRUE(errors::As<configerr::VersionConflictError>(e));
  EXPECT_EQ(errors::As<configerr::VersionConflictError>(e)->Current(), 2);
  EXPECT_EQ(svc_->GetPayments(ctx_, &owner_, est_.ID()).Provider, "stripe");
}

TEST_P(PaymentSettingsTest, RacingSwitchesLeaveOneActiveRow) {
  Update({"manual", "test", std::nullopt});
  const auto version = svc_->GetPayments(ctx_, &owner_, est_.ID()).Version;
  // One switch wins each round and adds 1, so the version each round expects is known beforehand:
  // starting from 2, the rounds expect 2, 3 and 4.
  for (int round = 0; round < 3; ++round) {
    // Releases both threads together, so that their transactions are likely to overlap.
    std::barrier start(2);
    // Each thread writes its own slot, and the slots are read only after the joins, so no lock is
    // needed.
    std::exception_ptr results[2];
    const PaymentSettingsInput inputs[2] = {Stripe("test", Keys(kTestSecret, kWebhookSecret)),
                                            Stripe("live", Keys(kLiveSecret, kWebhookSecret))};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([&, i] {
        start.arrive_and_wait();
        results[i] = failure([&] { Update(inputs[i], version + round); });
      });
    }
    for (auto& t : threads) t.join();
    int conflicts = 0;
    for (const auto& r : results) {
      if (!r) continue;
      // The loser must see a version conflict. A database error from the one-active-row index
      // would mean that the settings row no longer orders the two switches.
      EXPECT_TRUE(errors::As<configerr::VersionConflictError>(r)) << whatOf(r);
      ++conflicts;
    }
    EXPECT_EQ(conflicts, 1);
    EXPECT_EQ(ActiveRows(), 1);
  }
}

// The gateway verifies a provider's notifications with the keys these settings hold.
TEST_P(PaymentSettingsTest, TheGatewayReadsTheSettings) {
  gateway::Deps gd;
  gd.DB = &db();
  gd.Clock = clock_;
  gd.Providers = providers_;
  // The empty deleter leaves ownership with the fixture. The service must outlive the gateway,
  // which it does because the gateway is local to this test.
  gd.Settings = GatewaySettings(std::shared_ptr<const Service>(svc_.get(), [](const Service*) {}));
  auto gw = gateway::NewService(std::move(gd));

  // Turned into text once, because the signature covers the exact bytes that are delivered.
  const std::string body = nlohmann::json{{"id", "evt_1"},
                                          {"type", "checkout.session.completed"},
                                          {"created", UnixSeconds(clock_->Now())},
                                          {"data", {{"object", {{"id", "cs_unknown"}, {"payment_status", "paid"}}}}}}
                               .dump();
  // Signs the body with the given secret at the clock's present time and returns the failure, or
  // null when the notification is accepted.
  auto deliver = [&](std::string_view provider, std::string_view secret) {
    HTTPRequestView req;
    req.method = "POST";
    req.body = body;
    req.headers = {{"Stripe-Signature", StandIn::SignatureHeader(body, UnixSeconds(clock_->Now()), secret)}};
    return failure([&] { gw->HandleWebhook(ctx_, provider, est_.ID(), req); });
  };
  // The signature is well made, but no Stripe keys are stored yet to check it against.
  EXPECT_TRUE(errors::Is(deliver("stripe", kWebhookSecret), configerr::ErrConfigNotFound));
  Update(Stripe("test", Keys(kTestSecret, kWebhookSecret)));
  // Once keys are stored, a wrong secret fails as a signature error and no longer as a missing
  // configuration.
  EXPECT_TRUE(errors::Is(deliver("stripe", "whsec_someone_else"), gateway::ErrWebhookSignature));
  auto verified = deliver("stripe", kWebhookSecret);  // about nothing the gateway tracks: ignored
  EXPECT_FALSE(verified) << whatOf(verified);
  // The desk receives no notifications, so even a correctly signed one finds no configuration.
  EXPECT_TRUE(errors::Is(deliver("manual", kWebhookSecret), configerr::ErrConfigNotFound));
}

// Repeats each test above for every dialect that TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, PaymentSettingsTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::online
