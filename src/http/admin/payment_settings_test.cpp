// Payment-provider and e-mail settings over HTTP through the assembled server, against the
// stand-in card provider, on every test dialect.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/builtin/builtin.h"
#include "domain/online/service.h"
#include "domain/stripe/driver.h"
#include "domain/stripe/standin_testing.h"
#include "http/admin/panel_testing.h"

namespace velmora::http::admin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using paneltest::json;

constexpr std::string_view kSecret = stripe::testing::kSecretKey;
constexpr std::string_view kWebhookSecret = stripe::testing::kWebhookSecret;

class Registered final : public online::Providers {
 public:
  // An unknown code gives a null pointer, not an exception. The map is keyed by std::string, so
  // the view is copied for the lookup.
  std::shared_ptr<ext::PaymentProvider> PaymentProvider(std::string_view code) const override {
    auto it = all.find(std::string(code));
    return it == all.end() ? nullptr : it->second;
  }
  // A fixed list, not read from the map, so it has to be kept in step with what SetUp registers.
  // The defaults test expects these codes in this order under available_providers.
  std::vector<std::string> PaymentProviderCodes() const override { return {"manual", "stripe"}; }
  std::map<std::string, std::shared_ptr<ext::PaymentProvider>> all;
};

class PaymentSettingsOverHTTP : public paneltest::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    // A skip raised in the base SetUp returns only from that function, so without this check the
    // rest would go on with a fixture that was never prepared.
    if (IsSkipped()) return;
    standin_ = std::make_unique<stripe::testing::StandIn>(clock_);
    auto providers = std::make_shared<Registered>();
    providers->all["manual"] = std::make_shared<app::builtin::Manual>();
    providers->all["stripe"] = stripe::Driver::New({.BaseURL = standin_->URL(), .Clock = clock_});
    online::Deps od;
    od.DB = &db();
    od.Clock = clock_;
    od.Audit = audit_;
    od.Outbox = outbox_;
    od.Keys = std::make_shared<const crypto::KeyRing>(crypto::NewKeyRing({std::string(32, 'k')}));
    od.Providers = providers;
    od.BaseURL = "https://spiaggia.example";
    // These three values come back in the e-mail settings as transport, smtp_configured and
    // mail_from.
    od.Transport = {"smtp", true, "noreply@spiaggia.example"};
    deps_.Online = std::make_shared<online::Service>(std::move(od));
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
    base_ = "/api/admin/v1/establishments/" + sole_.ID();
  }

  // An empty if_match sends no If-Match header, which makes the write unconditional; a version
  // such as "1" makes it depend on that version still being current.
  http::testing::Answer PutPayments(const std::string& body, const std::string& if_match = "") {
    return Do("PUT", base_ + "/payment-settings", owner_, body, if_match.empty() ? "" : IfMatch(if_match));
  }
  http::testing::Answer PutEmail(const std::string& body, const std::string& if_match = "") {
    return Do("PUT", base_ + "/email-settings", owner_, body, if_match.empty() ? "" : IfMatch(if_match));
  }
  // Leaves publishable_key out, so answers to this body must not contain that member either.
  static std::string StripeKeys(std::string_view secret, std::string_view webhook, bool embedded = true) {
    return json{{"provider", "stripe"},
                {"mode", "test"},
                {"stripe", {{"secret_key", secret}, {"webhook_secret", webhook}, {"embedded_mode", embedded}}}}
        .dump();
  }
  // Switches approval_requested and balance_reminder off, while both are on by default, so a saved
  // body can be told from the defaults. The reply-to has a display name and capitals on purpose,
  // to show that it is normalised.
  static std::string Email(const std::string& sender, bool with_reminders) {
    json j{{"sender_name", sender},
           {"reply_to", "Info <Info@Lido.example>"},
           {"manager_notifications",
            {{"new_online_booking", true}, {"approval_requested", false}, {"payment_failed", true}, {"webhook_error", true}}},
           {"customer_notifications",
            {{"confirmation", true},
             {"balance_reminder", false},
             {"day_before_reminder", true},
             {"cancellation", true},
             {"refund", true}}}};
    // These times and the 4 days differ from the defaults of 18:00, 10:00 and 2, so a schedule
    // that fell back to them would show.
    if (with_reminders) j["reminders"] = {{"day_before_time", "19:00"}, {"balance_time", "09:30"}, {"balance_lead_days", 4}};
    return j.dump();
  }

  std::unique_ptr<stripe::testing::StandIn> standin_;
  std::string base_;
};

// Settings that were never saved still have version 1, so a client can make its first save
// conditional on "1". The webhook address is put together from BaseURL, the provider code and the
// establishment id.
TEST_P(PaymentSettingsOverHTTP, NeverSavedSettingsAnswerTheDefaults) {
  auto pay = Do("GET", base_ + "/payment-settings", owner_);
  ASSERT_EQ(pay.status, 200) << pay.body;
  EXPECT_EQ(pay.Header("ETag"), "\"1\"");
  EXPECT_EQ(pay.Header("Cache-Control"), "no-store");
  EXPECT_EQ(JSON(pay), json::parse(R"({"available_providers": ["manual", "stripe"], "live_payments_blocked": false,
      "mode": "test", "provider": "manual",
      "stripe": {"configured": false, "embedded_mode": false, "webhook_secret_configured": false},
      "version": 1, "webhook_url": "https://spiaggia.example/webhooks/payments/manual/)" +
                                   sole_.ID() + R"("})"));
  // Payment settings are closed to the viewer, while the e-mail settings below are read with that
  // same account.
  EXPECT_EQ(Do("GET", base_ + "/payment-settings", viewer_).status, 403);
  // An establishment outside the owner's reach answers 404 and not 403, so the reply does not
  // reveal that it exists.
  EXPECT_EQ(Do("GET", "/api/admin/v1/establishments/" + far_.ID() + "/payment-settings", owner_).status, 404);

  auto mail = Do("GET", base_ + "/email-settings", viewer_);
  ASSERT_EQ(mail.status, 200) << mail.body;
  EXPECT_EQ(mail.Header("ETag"), "\"1\"");
  EXPECT_EQ(JSON(mail), json::parse(R"({"sender_name": "", "transport": "smtp", "smtp_configured": true,
      "mail_from": "noreply@spiaggia.example",
      "manager_notifications": {"new_online_booking": true, "approval_requested": true, "payment_failed": true,
                                "webhook_error": true},
      "customer_notifications": {"confirmation": true, "balance_reminder": true, "day_before_reminder": true,
                                 "cancellation": true, "refund": true},
      "reminders": {"day_before_time": "18:00", "balance_time": "10:00", "balance_lead_days": 2},
      "version": 1})"));
}

// Follows the keys through saving, keeping, refused removal and the provider check. The steps
// build on one another: the check works on the keys saved first, which the later rejected bodies
// must have left in place.
TEST_P(PaymentSettingsOverHTTP, KeysAreWriteOnlyAndCheckedAtTheProvider) {
  auto put = PutPayments(StripeKeys(kSecret, kWebhookSecret), "1");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.Header("ETag"), "\"2\"");
  EXPECT_EQ(put.Header("Cache-Control"), "no-store");
  auto body = JSON(put);
  EXPECT_EQ(body["provider"], "stripe");
  // Compares the whole member, so an extra field would fail the test too. The last four characters
  // are cut from the key itself, from position size minus 4.
  EXPECT_EQ(body["stripe"], json::parse(R"({"configured": true, "embedded_mode": true, "secret_key_last4": ")" +
                                        std::string(kSecret.substr(kSecret.size() - 4)) +
                                        R"(", "webhook_secret_configured": true})"));
  EXPECT_TRUE(body["live_payments_blocked"].get<bool>());  // test keys, establishment not in test mode

  // A body without the card provider's member keeps the stored keys.
  auto kept = PutPayments(R"({"provider": "stripe", "mode": "test"})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_TRUE(JSON(kept)["stripe"]["configured"].get<bool>());
  // An empty secret_key is not the same as leaving it out: it asks for removal, and Stripe cannot
  // stay the active provider without its secret key.
  auto removed = PutPayments(R"({"provider": "stripe", "mode": "test", "stripe": {"secret_key": ""}})");
  EXPECT_EQ(Fields(removed),
            (std::vector<std::string>{"stripe: Per attivare Stripe servono la chiave segreta e il segreto del webhook."}));
  // An unknown provider is explained in the detail text, whereas a bad mode is reported against
  // its field. The mode is matched by case, so "LIVE" is not accepted for "live".
  auto unknown = PutPayments(R"({"provider": "paypal", "mode": "test"})");
  EXPECT_EQ(TypeOf(unknown), "validation_failed") << unknown.body;
  EXPECT_THAT(JSON(unknown)["detail"].get<std::string>(), HasSubstr("provider di pagamento sconosciuto"));
  EXPECT_EQ(Fields(PutPayments(R"({"provider": "manual", "mode": "LIVE"})")),
            (std::vector<std::string>{"mode: Usa test o live."}));

  auto check = Do("POST", base_ + "/payment-settings/test", owner_, "");
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_FALSE(check.headers.contains("etag"));
  EXPECT_EQ(check.Header("Cache-Control"), "no-store");
  EXPECT_EQ(JSON(check), json::parse(R"j({"ok": true, "provider": "stripe", "mode": "test",
      "message": "Credenziali verificate.", "account_label": "Stand-in beach (test)"})j"));
  auto verified = JSON(Do("GET", base_ + "/payment-settings", owner_));
  EXPECT_EQ(verified["stripe"]["verified_at"], "2026-06-01T08:00:00Z");
  // The first save made it 2. The second save and the check together add just one, and the three
  // rejected bodies add nothing.
  EXPECT_EQ(verified["version"], 3);

  // Saving does not try the key, so a bad one shows up at the check. The refusal is reported as ok
  // false with a message that covers both rejected keys and an unreachable provider.
  PutPayments(StripeKeys("sk_test_refused000000000", kWebhookSecret));
  auto refused = JSON(Do("POST", base_ + "/payment-settings/test", owner_, ""));
  EXPECT_FALSE(refused["ok"].get<bool>());
  EXPECT_EQ(refused["message"], "Le credenziali sono state rifiutate dal provider o il provider non è raggiungibile.");

  // Includes the rejected body's answer, since an error that echoed its input could also give a
  // key away.
  for (const auto& answer : {put, kept, removed, check}) {
    EXPECT_THAT(answer.body, Not(HasSubstr(std::string(kSecret))));
    EXPECT_THAT(answer.body, Not(HasSubstr(std::string(kWebhookSecret))));
  }
}

// Shows that a save replaces the e-mail settings as a whole, with the reminder schedule as the
// exception that survives being left out.
TEST_P(PaymentSettingsOverHTTP, EmailSettingsReplacedWholeButTheSchedule) {
  auto first = PutEmail(Email(" Bagno Sole ", true), "1");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("ETag"), "\"2\"");
  auto body = JSON(first);
  // Sent as " Bagno Sole ", so the outer spaces are trimmed. The reply-to is cut down to its bare
  // address in lower case.
  EXPECT_EQ(body["sender_name"], "Bagno Sole");
  EXPECT_EQ(body["reply_to"], "info@lido.example");
  EXPECT_EQ(body["reminders"], json::parse(R"({"day_before_time": "19:00", "balance_time": "09:30",
                                                "balance_lead_days": 4})"));
  EXPECT_FALSE(body["customer_notifications"]["balance_reminder"].get<bool>());

  // Both reply_to and reminders are missing from this body, with opposite results: the reply-to is
  // cleared, while the lead time stays at the 4 days saved before.
  auto j = json::parse(Email("Bagno Sole", false));
  j.erase("reply_to");
  auto second = PutEmail(j.dump(), "2");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_FALSE(JSON(second).contains("reply_to"));
  EXPECT_EQ(JSON(second)["reminders"]["balance_lead_days"], 4);

  // Only leaving reply_to out clears it; an empty string is refused as a malformed request.
  j["reply_to"] = "";
  EXPECT_EQ(PutEmail(j.dump()).status, 400);
  j.erase("reply_to");
  // "7:30" lacks its leading zero and 31 is one above the limit of 30. The valid balance_time adds
  // no error, and both faults are reported in one answer.
  j["reminders"] = {{"day_before_time", "7:30"}, {"balance_time", "09:30"}, {"balance_lead_days", 31}};
  EXPECT_EQ(Fields(PutEmail(j.dump())), (std::vector<std::string>{"reminders.day_before_time: Orario non valido (HH:MM).",
                                                                  "reminders.balance_lead_days: Da 0 a 30 giorni."}));
  EXPECT_EQ(Do("PUT", base_ + "/email-settings", viewer_, Email("x", false)).status, 403);
}

// Payment, e-mail and online settings count on one version, so a save through one view makes the
// version held by another stale. Here it goes from 1 to 2 with the payment save and to 3 with the
// e-mail save.
TEST_P(PaymentSettingsOverHTTP, TheThreeViewsShareOneVersion) {
  ASSERT_EQ(PutPayments(R"({"provider": "manual", "mode": "test"})", "1").status, 200);
  // Version 1 was current for e-mail until the payment save above. The 412 carries
  // current_version, so the client learns what to reload.
  auto stale_mail = PutEmail(Email("Sole", false), "1");
  EXPECT_EQ(stale_mail.status, 412) << stale_mail.body;
  EXPECT_EQ(JSON(stale_mail)["current_version"], 2);
  ASSERT_EQ(PutEmail(Email("Sole", false), "2").status, 200);
  auto stale_pay = PutPayments(R"({"provider": "manual", "mode": "test"})", "2");
  EXPECT_EQ(stale_pay.status, 412) << stale_pay.body;
  EXPECT_EQ(JSON(stale_pay)["current_version"], 3);
  // A value that is no version is a validation error on the header, not a 412.
  EXPECT_EQ(Fields(PutPayments(R"({"provider": "manual", "mode": "test"})", "x")),
            (std::vector<std::string>{"If-Match: Versione non valida: usa il valore dell'header ETag."}));
  EXPECT_EQ(JSON(Do("GET", base_ + "/online-settings", viewer_))["version"], 3);

  // Racing writes through the two views: each one answered 200 is there afterwards.
  for (int round = 1; round <= 3; ++round) {
    // Each thread writes its own answer and both are read after the joins, so no lock is needed.
    http::testing::Answer pay, mail;
    const std::string sender = "Round " + std::to_string(round);
    // Gives true, false, true over the three rounds. As the value changes each time, a write that
    // was answered 200 but lost would leave the previous round's value visible.
    const bool embedded = round % 2 == 1;
    std::thread a([&] { pay = PutPayments(StripeKeys(kSecret, kWebhookSecret, embedded)); });
    std::thread b([&] { mail = PutEmail(Email(sender, false)); });
    a.join();
    b.join();
    // Neither request sends If-Match, yet 412 is accepted as the answer to the write that lost the
    // race. What the test demands is that a 200 is true.
    ASSERT_TRUE(pay.status == 200 || pay.status == 412) << pay.body;
    ASSERT_TRUE(mail.status == 200 || mail.status == 412) << mail.body;
    if (pay.status == 200) {
      EXPECT_EQ(JSON(Do("GET", base_ + "/payment-settings", owner_))["stripe"]["embedded_mode"], embedded);
    }
    if (mail.status == 200) {
      EXPECT_EQ(JSON(Do("GET", base_ + "/email-settings", viewer_))["sender_name"], sender);
    }
  }
}

// The server is built again after Online is cleared, so that it starts without the service. The
// owner asks, so a 501 cannot be mistaken for a lack of rights.
TEST_P(PaymentSettingsOverHTTP, WithoutTheServiceTheyAreNotImplemented) {
  deps_.Online = nullptr;
  srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  EXPECT_EQ(Do("GET", base_ + "/payment-settings", owner_).status, 501);
  EXPECT_EQ(Do("POST", base_ + "/payment-settings/test", owner_, "").status, 501);
  EXPECT_EQ(Do("GET", base_ + "/email-settings", owner_).status, 501);
  // The notification service is not built: the test message and the message log wait for it.
  EXPECT_EQ(Do("POST", base_ + "/email-settings/test", owner_, R"({"to": "a@lido.example"})").status, 501);
  EXPECT_EQ(Do("GET", base_ + "/messages", owner_).status, 501);
}

// Runs the tests above once for each dialect that store::TestDialects returns; without this line
// the TEST_P bodies would have no parameters to run with.
INSTANTIATE_TEST_SUITE_P(Dialects, PaymentSettingsOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
