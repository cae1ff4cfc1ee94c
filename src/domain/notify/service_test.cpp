// Queueing, the recipient's normalisation and sealing, the booking recipient, the e-mail
// settings and the masking of addresses.
#include <gtest/gtest.h>

#include <thread>

#include "crypto/hash.h"
#include "domain/notify/fixture_testing.h"
#include "errors/testing.h"
#include "store/errors.h"

namespace velmora::notify {
namespace {

using errors::ExpectIs;

// Runs the notification service against the fixture's database, once for each dialect that
// store::TestDialects() lists. Most tests build a request with Req, hand it to svc_ and check both
// the returned row and the number of rows left in the establishment. Two establishments, est_ and
// other_, show which results are scoped to one of them. Tests that need other settings or
// notifiers change a fresh NewDeps() and build their own Service from it. Address masking needs no
// database, so it is tested outside the fixture.
class Queue : public testing::Fixture {
 protected:
  // Calls that leave the key out share "k1", so within one establishment they collide on purpose.
  // A test that wants several rows has to pass a different key each time.
  notify::Enqueue Req(std::string to, std::string key = "k1", std::string locale = "") {
    notify::Enqueue r;
    r.Template = "test";
    r.Recipient = std::move(to);
    r.DedupeKey = std::move(key);
    r.Locale = std::move(locale);
    return r;
  }
};

TEST_P(Queue, SealsAndHashesTheNormalisedRecipient) {
  auto m = svc_->Enqueue(ctx_, db(), est_, Req("  Anna.Rossi@Example.IT \t"));
  EXPECT_EQ(m.Status, "queued");
  EXPECT_EQ(m.Channel, "email");
  EXPECT_EQ(m.Attempts, 0);
  EXPECT_EQ(m.NextAttemptAt, clock_->Now());
  EXPECT_EQ(m.Payload.Text(), "{}");
  // The hash covers the establishment's id, a colon and the normalised address, so the same
  // address hashes differently in another establishment.
  EXPECT_EQ(m.RecipientHash, crypto::Sha256Hex(est_.ID() + ":anna.rossi@example.it"));
  ASSERT_TRUE(m.RecipientEnc);
  EXPECT_EQ(m.RecipientEnc->find("anna"), std::string::npos);
  EXPECT_EQ(svc_->recipient(m), "anna.rossi@example.it");
  // The seal is bound to the establishment.
  auto moved = m;
  moved.EstablishmentID = other_.ID();
  EXPECT_THROW(svc_->recipient(moved), std::exception);

  // The copy still carries the other establishment's id, so this also shows that a missing
  // recipient is reported as ErrNotApplicable and not as a failure to open the seal.
  moved.RecipientEnc.reset();
  ExpectIs([&] { svc_->recipient(moved); }, ErrNotApplicable);
}

TEST_P(Queue, OneRowPerEstablishmentAndDedupeKey) {
  auto first = svc_->enqueue(ctx_, db(), est_, Req("a@example.it"));
  // The second request names a different address under the same key. The first row wins unchanged,
  // which the equal id and hash below confirm.
  auto again = svc_->enqueue(ctx_, db(), est_, Req("b@example.it"));
  EXPECT_TRUE(first.Inserted);
  EXPECT_FALSE(again.Inserted);
  EXPECT_EQ(again.Row.ID, first.Row.ID);
  EXPECT_EQ(again.Row.RecipientHash, first.Row.RecipientHash);
  EXPECT_TRUE(svc_->enqueue(ctx_, db(), other_, Req("a@example.it")).Inserted);
  EXPECT_EQ(Messages(est_), 1);
  EXPECT_EQ(Messages(other_), 1);
}

TEST_P(Queue, RacingProducersOfOneKeyEndWithOneRow) {
  constexpr int kProducers = 6;
  // Sized before the threads start, so each one writes only its own element and no lock is needed.
  std::vector<std::string> ids(kProducers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProducers; ++i) {
    threads.emplace_back([&, i] {
      // Each producer runs in its own transaction, so the losers of the race must still get the
      // winner's row back. An exception leaving the thread would end the whole test process.
      store::RunInTx(ctx_, db(), [&](store::Tx& tx) { ids[i] = svc_->Enqueue(ctx_, tx, est_, Req("a@example.it")).ID; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Messages(est_), 1);
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
}

TEST_P(Queue, NormalisesTheLanguageWithItalianAsFallback) {
  // Case, surrounding spaces and a region after "-" or "_" are dropped. "english" must fall back
  // to "it" and not be cut to its first two letters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"EN-GB", "en"}, {" de_AT ", "de"}, {"fr", "fr"}, {"pt-BR", "it"}, {"", "it"}, {"english", "it"}};
  int i = 0;
  for (const auto& [given, want] : cases) {
    // A new key per case is essential: a repeated one would return the first row, with the first
    // case's locale.
    auto m = svc_->Enqueue(ctx_, db(), est_, Req("a@example.it", "k" + std::to_string(i++), given));
    EXPECT_EQ(m.Locale, want) << given;
  }
}

TEST_P(Queue, RefusesWhatIsNotOnePlainAddressBeforeAnythingElse) {
  for (std::string bad : {"Anna Rossi <anna@example.it>", "\"Anna\" <anna@example.it>", "anna.example.it", "",
                          "   ", "a@example.it, b@example.it", "anna@", "@example.it", "an na@example.it"}) {
    // Key and template are empty as well, so getting ErrRecipient proves that the address is
    // checked before them.
    auto r = Req(bad, "");
    r.Template = "";
    ExpectIs([&] { svc_->Enqueue(ctx_, db(), est_, r); }, ErrRecipient, bad);
  }
  EXPECT_EQ(Messages(est_), 0);
  // Forms the standard syntax allows and that name no one.
  for (std::string ok : {"<anna@example.it>", "\"anna rossi\"@example.it", "anna+x@[192.0.2.1]"}) {
    // The address doubles as the dedupe key, which keeps the accepted forms from collapsing into
    // one row.
    EXPECT_NO_THROW(svc_->Enqueue(ctx_, db(), est_, Req(ok, ok))) << ok;
  }
}

TEST_P(Queue, RequiresTemplateAndDedupeKey) {
  for (auto [tpl, key] : std::vector<std::pair<std::string, std::string>>{{"", "k"}, {"test", ""}}) {
    auto r = Req("a@example.it", key);
    r.Template = tpl;
    try {
      svc_->Enqueue(ctx_, db(), est_, r);
      ADD_FAILURE() << "queued";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "notify: enqueue: template and dedupe key are required");
    }
  }
  EXPECT_EQ(Messages(est_), 0);
}

TEST_P(Queue, BookingRecipientSkipsCustomersThatCannotReceiveEmail) {
  auto r = svc_->bookingRecipient(ctx_, db(), est_, booking_);
  ASSERT_TRUE(r.Customer);
  EXPECT_EQ(r.Booking.Code, "LIDO-1");

  // Every statement takes the customer's id as $1; the extra arguments follow from $2, which only
  // the anonymising update uses.
  const std::vector<std::pair<std::string, store::Args>> unreachable = {
      {"UPDATE customers SET tags = '[\"vip\",\"_online_placeholder\"]' WHERE id = $1", {}},
      {"UPDATE customers SET email = NULL WHERE id = $1", {}},
      {"UPDATE customers SET anonymized_at = $2 WHERE id = $1", {clock_->Now()}},
  };
  for (const auto& [sql, extra] : unreachable) {
    // Each case gets its own customer, so one update cannot hide the effect of the next.
    auto c = seed_.Customer(est_, "Bianchi", "b@example.it");
    store::Args args{c};
    args.insert(args.end(), extra.begin(), extra.end());
    db().Exec(ctx_, sql, args);
    auto id = Booking("LIDO-" + c.substr(c.size() - 6), "confirmed", c);
    auto got = svc_->bookingRecipient(ctx_, db(), est_, id);
    // An unreachable customer is not an error: the booking still comes back and only Customer is
    // empty.
    EXPECT_EQ(got.Booking.ID, id) << sql;
    EXPECT_FALSE(got.Customer) << sql;
  }
  ExpectIs([&] { svc_->bookingRecipient(ctx_, db(), est_, store::NewID()); }, ErrBooking);
  ExpectIs([&] { svc_->bookingRecipient(ctx_, db(), other_, booking_); }, configerr::ErrConfigNotFound);
}

TEST_P(Queue, BookingLanguageComesFromTheBookingThenTheCustomer) {
  store::Booking b;
  store::Customer c;
  c.Locale = "DE";
  EXPECT_EQ(Service::bookingLocale(b, c), "de");
  b.Locale = "en-US";
  EXPECT_EQ(Service::bookingLocale(b, c), "en");
  // Neither language is supported here, so the result is Italian, as it is when there is no
  // customer at all.
  b.Locale = "xx";
  c.Locale = "yy";
  EXPECT_EQ(Service::bookingLocale(b, c), "it");
  EXPECT_EQ(Service::bookingLocale(b, std::nullopt), "it");
}

class FakeSettings : public Settings {
 public:
  // Called on every lookup, so a test must set it first; calling an empty std::function throws.
  std::function<std::optional<EmailConfig>()> answer;
  std::optional<EmailConfig> EmailConfigFor(const Context&, store::Querier&,
                                            const store::EstablishmentScope&) const override {
    return answer();
  }
};

TEST_P(Queue, EmailSettingsFallBackToTheDefaults) {
  auto settings = std::make_shared<FakeSettings>();
  auto d = NewDeps();
  d.Settings = settings;
  Service svc(d);
  const auto defaults = DefaultEmailConfig();
  EXPECT_TRUE(defaults.ToManager.NewOnlineBooking && defaults.ToManager.WebhookError);
  EXPECT_TRUE(defaults.ToCustomer.Confirmation && defaults.ToCustomer.Cancellation && defaults.ToCustomer.Refund);
  EXPECT_FALSE(defaults.ToCustomer.BalanceReminder || defaults.ToCustomer.DayBeforeReminder);

  // No settings, settings not implemented and settings not found all have to give the same
  // defaults.
  for (const auto& answer : std::vector<std::function<std::optional<EmailConfig>()>>{
           [] { return std::nullopt; }, []() -> std::optional<EmailConfig> { throw configerr::ErrNotImplemented; },
           []() -> std::optional<EmailConfig> { throw store::ErrNotFound; }}) {
    settings->answer = answer;
    EXPECT_EQ(svc.emailConfig(ctx_, db(), est_), defaults);
  }
  EmailConfig own;
  own.SenderName = "Lido";
  settings->answer = [&] { return own; };
  EXPECT_EQ(svc.emailConfig(ctx_, db(), est_).SenderName, "Lido");
  // Any other failure must reach the caller with a prefix naming the step, not turn into defaults.
  settings->answer = []() -> std::optional<EmailConfig> { throw errors::Error("boom"); };
  try {
    svc.emailConfig(ctx_, db(), est_);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "notify: email settings: boom");
  }
}

class Mail : public ext::Notifier {
 public:
  explicit Mail(std::string channel) : channel_(std::move(channel)) {}
  std::string Channel() const override { return channel_; }
  std::optional<ext::SendResult> Send(const Context&, const ext::Message& m) override {
    sent.push_back(m);
    return ext::SendResult{"ref-1"};
  }
  std::vector<ext::Message> sent;

 private:
  std::string channel_;
};

TEST_P(Queue, AnEmailNotifierBecomesTheTransport) {
  auto d = NewDeps();
  EXPECT_EQ(Service(d).TransportKind(), "");
  auto sms = std::make_shared<Mail>("sms");
  auto email = std::make_shared<Mail>("email");
  // The SMS notifier and the null entry come first to show that both are passed over in favour of
  // the one whose channel is "email".
  d.Notifiers = {sms, nullptr, email};
  Service svc(d);
  EXPECT_EQ(svc.TransportKind(), "smtp");
  Email e;
  e.To = "a@example.it";
  e.Headers = {{"X-Velmora-Template", "test"}};
  e.DedupeID = "m1";
  // The adapter carries the template header over as TemplateCode and DedupeID as IdempotencyKey,
  // and returns the notifier's reference.
  EXPECT_EQ(svc.D().Transport->Send(ctx_, e), "ref-1");
  ASSERT_EQ(email->sent.size(), 1u);
  EXPECT_EQ(email->sent[0].TemplateCode, "test");
  EXPECT_EQ(email->sent[0].IdempotencyKey, "m1");
  EXPECT_TRUE(sms->sent.empty());
}

TEST_P(Queue, TheWakeSignalHoldsOnePendingSignal) {
  EXPECT_FALSE(svc_->TakeWake());
  svc_->Wake();
  // A second wake before the first is taken adds nothing, so one TakeWake clears both.
  svc_->Wake();
  EXPECT_TRUE(svc_->TakeWake());
  EXPECT_FALSE(svc_->TakeWake());
}

INSTANTIATE_TEST_SUITE_P(Dialects, Queue, ::testing::ValuesIn(store::TestDialects()));

TEST(MaskEmail, KeepsOnlyTheEdgesOfEachPart) {
  // The local part keeps its last character only when it has more than two, so "ab" becomes
  // "a***". Of the domain, the first character and the last dot's suffix remain. Characters count
  // whole, as "zoë" shows, and input lacking either part becomes "***".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"anna@example.it", "a***a@e***.it"},
      {" mario.rossi@mail.example.com ", "m***i@m***.com"},
      {"ab@example.it", "a***@e***.it"},
      {"a@localhost", "a***@l***"},
      {"zoë@dömäin.de", "z***ë@d***.de"},
      {"anna@.it", "a***a@.***"},
      {"", "***"},
      {"anna", "***"},
      {"@example.it", "***"},
      {"anna@", "***"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskEmail(in), want) << in;
}

}  // namespace
}  // namespace velmora::notify
