// Composing and delivering queued messages on both dialects: outcomes, retries, dead letters,
// claims, links and the whole path to a loopback SMTP server.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "core/html_escape.h"
#include "core/text.h"
#include "domain/notify/fixture_testing.h"
#include "domain/notify/mail.h"
#include "domain/notify/smtp_sink_testing.h"
#include "domain/notify/tools_testing.h"
#include "errors/testing.h"
#include "store/errors.h"
#include "testing/testdata.h"

namespace velmora::notify {
namespace {

using namespace std::chrono_literals;

// Records every e-mail; fails with the queued errors first.
class FakeTransport : public Transport {
 public:
  std::string Kind() const override { return "smtp"; }
  // Records the mail before it decides whether to fail, so sent counts attempts and not successes.
  // The returned ID is built from DedupeID, which lets a test see that it reaches the message's
  // row.
  std::string Send(const Context&, const Email& e) override {
    std::lock_guard lock(mu);
    sent.push_back(e);
    if (!fail.empty()) {
      auto err = fail.front();
      // Each error is used once, except that a sticky last one stays. With errors A and B and
      // sticky set, the sends fail with A, B, B and so on.
      if (fail.size() > 1 || !sticky) fail.erase(fail.begin());
      std::rethrow_exception(err);
    }
    return "pid-" + e.DedupeID;
  }
  // Held while Send changes the lists; the tests read them directly once Deliver has returned.
  std::mutex mu;
  std::vector<Email> sent;
  std::vector<std::exception_ptr> fail;
  bool sticky = false;  // the last error repeats for ever
};

// Queues messages through the real service and a test database, and replaces just the transport.
// Time comes from the fixture's clock, so retries and leases are tested without waiting.
class Delivery : public testing::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    // A skip in the base set-up returns from that function only, so it is checked here before the
    // service is built.
    if (IsSkipped()) return;
    Rebuild(transport_);
  }
  // Builds the service anew around a transport. With max_attempts left at 0 the service uses its
  // own limit, which the back-off test shows to be eight.
  void Rebuild(std::shared_ptr<Transport> t, int max_attempts = 0) {
    auto d = NewDeps();
    d.Outbox = std::make_shared<event::Outbox>(clock_);
    d.Transport = std::move(t);
    // The From address of each mail and the domain of its Message-ID come from this setting.
    d.MailFrom = "noreply@spiaggia.example";
    d.MaxAttempts = max_attempts;
    svc_ = std::make_unique<Service>(std::move(d));
  }
  // Queues one message for the fixture's customer. Each test drives delivery itself, so the row
  // can still be changed between queueing and sending.
  store::Message Queue(std::string kind, std::string booking, nlohmann::json payload = nlohmann::json::object(),
                       std::string key = "", std::string locale = "it") {
    notify::Enqueue r;
    r.Template = std::move(kind);
    r.BookingID = std::move(booking);
    r.CustomerID = customer_;
    r.Recipient = "anna@example.it";
    r.Locale = std::move(locale);
    // A fresh key by default, so that two messages of the same kind for one booking are not taken
    // for duplicates.
    r.DedupeKey = key.empty() ? store::NewID() : key;
    r.Payload = std::move(payload);
    return svc_->Enqueue(ctx_, db(), est_, r);
  }
  // Finds a message in whatever state it is. The first listing looks 1000 hours ahead for both the
  // due time and the stale claim limit, which takes in waiting retries and messages still claimed;
  // finished ones are found in the log listing.
  store::Message Row(const std::string& id) {
    auto rows = store::ListDueMessages(ctx_, db(), clock_->Now() + 1000h, 1000, clock_->Now() + 1000h);
    for (auto& r : rows) {
      if (r.ID == id) return r;
    }
    // not due any more: read it through the log listing
    auto page = store::ListMessages(ctx_, db(), est_, {}, "", 500);
    for (auto& r : page.Items) {
      if (r.Row.ID == id) return r.Row;
    }
    // Marks the test as failed but lets it run on with an empty message, so the checks that follow
    // may fail too.
    ADD_FAILURE() << "no message " << id;
    return {};
  }
  // For queries that give a single number.
  std::int64_t Count(std::string_view sql) { return db().QueryOne(ctx_, sql).Get<std::int64_t>(0); }
  // Every e-mail sent, read back by Python's own e-mail parser, in the order sent.
  std::vector<nlohmann::json> ReadBackSent() {
    testing::ScratchDir dir;
    std::string files;
    // Files are numbered in the order sent and named in that order on the command line, so the
    // n-th result belongs to the n-th mail.
    for (std::size_t i = 0; i < transport_->sent.size(); ++i) {
      files += " " + dir.Write(std::to_string(i) + ".eml", BuildMIME(transport_->sent[i]));
    }
    // The shell loop's status is that of its last run, which is why several tests also compare the
    // number of results with the number of mails.
    auto r = testing::RunTool("for f in" + files + "; do /usr/bin/python3 " VELMORA_TESTDATA "/notify/read_mime.py \"$f\"; done");
    EXPECT_EQ(r.Status, 0);
    std::vector<nlohmann::json> out;
    std::istringstream lines(r.Output);
    // The script prints one JSON object per line for each mail.
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Shared with the service, so a test can queue failures and read the sent mails while the
  // service holds the same object.
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
};

// Follows one confirmation from the queue to its row: the addresses and headers, the attachments
// in order, the link that was issued, and the state recorded after a good send.
TEST_P(Delivery, AConfirmationCarriesQRCalendarAndMarkAndIsRecordedSent) {
  auto m = Queue("booking_confirmed", booking_);
  EXPECT_EQ(svc_->Deliver(ctx_), 1);
  ASSERT_EQ(transport_->sent.size(), 1u);
  const auto& e = transport_->sent[0];
  EXPECT_EQ(e.To, "anna@example.it");
  // The establishment's name is shown as the sender, while the address stays the one from the
  // settings.
  EXPECT_EQ(e.From, "\"Bagno lido\" <noreply@spiaggia.example>");
  // Built from the message's own ID, so a mail can be traced back to its row.
  EXPECT_EQ(e.MessageID, m.ID + "@spiaggia.example");
  EXPECT_EQ(e.Headers, (std::vector<std::pair<std::string, std::string>>{{"X-Velmora-Template", "booking_confirmed"}}));
  ASSERT_EQ(e.Attach.size(), 3u);
  EXPECT_EQ(e.Attach[0].Filename, "qr-LIDO-1.png");
  // The QR image is shown inside the body, while the calendar below is an ordinary attachment.
  EXPECT_TRUE(e.Attach[0].Inline);
  EXPECT_EQ(e.Attach[1].Filename, "prenotazione-LIDO-1.ics");
  EXPECT_FALSE(e.Attach[1].Inline);
  EXPECT_TRUE(e.Attach[1].Data.starts_with("BEGIN:VCALENDAR"));
  EXPECT_EQ(e.Attach[2].Filename, "velmora.png");
  // A PNG file starts with one byte outside ASCII followed by the letters PNG, so the check starts
  // at the second byte.
  EXPECT_EQ(e.Attach[2].Data.substr(1, 3), "PNG");
  // The mark belongs to test bookings; a real customer's subject must not carry it.
  EXPECT_EQ(e.Subject.find("[PROVA]"), std::string::npos);
  // The manage link in the body is live.
  EXPECT_EQ(store::ListMagicLinks(ctx_, db(), est_, booking_).size(), 1u);

  auto row = Row(m.ID);
  EXPECT_EQ(row.Status, "sent");
  // finish counts the attempt that succeeded as well, so a first-time success reads 1 and not 0.
  EXPECT_EQ(row.Attempts, 1);
  EXPECT_EQ(row.ProviderMessageID, "pid-" + m.ID);
  EXPECT_EQ(row.SentAt, clock_->Now());
  EXPECT_FALSE(row.NextAttemptAt);
  // A sent message is no longer due, so a second pass finds nothing.
  EXPECT_EQ(svc_->Deliver(ctx_), 0);
}

// Queues messages whose booking has moved on, or that lack what their kind needs, and expects each
// to be closed with its own reason and without a send.
TEST_P(Delivery, MessagesThatNoLongerApplyAreCancelledWithTheirReason) {
  struct Case {
    std::string kind;
    std::string booking;
    nlohmann::json payload;
    std::string error;
  };
  const auto cancelled = Booking("LIDO-2", "cancelled");
  // A test booking with the right dates and a confirmed status, so being a test is all that keeps
  // the reminder back. The recorded reason still names the status.
  const auto test = seed_.AddBooking(est_, {.customer = customer_, .status = "confirmed",
                                            .starts = calendar::Date::FromYMD(2026, 8, 1),
                                            .ends = calendar::Date::FromYMD(2026, 8, 2), .test = true,
                                            .code = "LIDO-3"});
  // Paid in full, 5000 of 5000, so the balance reminder has nothing to ask for even though the
  // dates still fit.
  const auto paid = seed_.AddBooking(est_, {.customer = customer_, .status = "confirmed",
                                            .starts = calendar::Date::FromYMD(2026, 8, 1),
                                            .ends = calendar::Date::FromYMD(2026, 8, 2), .total = 5000,
                                            .paid = 5000, .code = "LIDO-4"});
  const auto rejected = Booking("LIDO-5", "rejected");
  // Each row gives the message and the exact text expected in LastError, after finish has replaced
  // the sentinel's prefix with "not applicable: ".
  const Case cases[] = {
      {"booking_confirmed", cancelled, {}, "not applicable: booking is cancelled"},
      // A notice tells the state it was queued for, or nothing: never the one that followed.
      {"booking_approval_pending", booking_, {}, "not applicable: booking is confirmed"},
      {"manager_approval_requested", rejected, {}, "not applicable: booking is rejected"},
      {"manager_new_booking", cancelled, {}, "not applicable: booking is cancelled"},
      {"day_before_reminder", cancelled, {{"starts_on", "2026-08-01"}}, "not applicable: booking is cancelled"},
      {"day_before_reminder", test, {{"starts_on", "2026-08-01"}}, "not applicable: booking is confirmed"},
      {"balance_reminder", paid, {{"starts_on", "2026-08-01"}}, "not applicable: nothing left to pay"},
      {"day_before_reminder", booking_, {{"starts_on", "2026-07-31"}}, "not applicable: booking dates changed or passed"},
      {"booking_modified", "", {}, "not applicable: no booking"},
      {"renewal_proposal", booking_, {}, "not applicable: renewal booking is confirmed"},
      {"template_test", "", {{"kind", "manager_new_booking"}},
       "not applicable: template test of \"manager_new_booking\""},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(Queue(c.kind, c.booking, c.payload).ID);
  // Cancelled messages count as handled, so the result equals the number of cases although nothing
  // is sent.
  EXPECT_EQ(svc_->Deliver(ctx_), static_cast<int>(std::size(cases)));
  EXPECT_TRUE(transport_->sent.empty());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto row = Row(ids[i]);
    EXPECT_EQ(row.Status, "cancelled") << cases[i].kind;
    // Cancelling is not an attempt: finish raises the count for sends and failures alone.
    EXPECT_EQ(row.Attempts, 0);
    EXPECT_EQ(row.LastError, cases[i].error);
  }
  // No link was issued for a message that was not sent.
  EXPECT_TRUE(store::ListMagicLinks(ctx_, db(), est_, cancelled).empty());

  // A wiped recipient: the sentinel's own text.
  auto wiped = Queue("test", "");
  // Without a stored recipient the address can't be read, and deliverOne puts the bare sentinel in
  // place of the error. No reason follows it, so finish has no prefix to strip.
  db().Exec(ctx_, "UPDATE message_log SET recipient_enc = NULL WHERE id = $1", {wiped.ID});
  svc_->Deliver(ctx_);
  EXPECT_EQ(Row(wiped.ID).LastError, "not applicable: notify: message no longer applicable");
}

// Lets one message fail until its attempts run out, moving the clock to each retry time, then
// checks that the end is announced once and not for each failure.
TEST_P(Delivery, TemporaryFailuresBackOffThenDeadLetterOnceWithEventAndAudit) {
  // The server's reply repeats the recipient's address, which must not reach the stored error in
  // clear.
  transport_->fail = {std::make_exception_ptr(errors::Error("notify: smtp rcpt to: 450 busy for anna@example.it"))};
  transport_->sticky = true;
  auto m = Queue("test", "");
  std::vector<std::chrono::minutes> delays;
  // Eight rounds cover the whole allowance; the round that gets no new time leaves the loop early.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(svc_->Deliver(ctx_), 1) << i;
    auto row = Row(m.ID);
    EXPECT_EQ(row.Attempts, i + 1);
    EXPECT_EQ(row.Status, "failed");
    EXPECT_EQ(row.LastError, "notify: smtp rcpt to: 450 busy for a***a@e***.it");
    // After the eighth failure there is no next attempt, so that round adds no delay and the list
    // ends with seven.
    if (!row.NextAttemptAt) break;
    delays.push_back(std::chrono::duration_cast<std::chrono::minutes>(*row.NextAttemptAt - clock_->Now()));
    EXPECT_EQ(svc_->Deliver(ctx_), 0) << "not due before its time";
    // Set to exactly the next time, which shows that a message is due at that moment and not just
    // after it.
    clock_->Set(*row.NextAttemptAt);
  }
  // Each wait is twice the one before: 60 s shifted by six after the seventh failure makes 64
  // minutes. The six hour cap isn't reached within eight attempts.
  EXPECT_EQ(delays, (std::vector<std::chrono::minutes>{1min, 2min, 4min, 8min, 16min, 32min, 64min}));
  // The fake records failed sends too, so all eight attempts appear here.
  EXPECT_EQ(transport_->sent.size(), 8u);
  EXPECT_FALSE(Row(m.ID).NextAttemptAt);
  // Far beyond the longest delay, so a message still waiting for a retry would have come up.
  clock_->Advance(1000h);
  EXPECT_EQ(svc_->Deliver(ctx_), 0);
  // The seven failures that were retried wrote no event; only the final one did.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbox_events WHERE type = 'message.failed'"), 1);
  auto ev = db().QueryOne(ctx_, "SELECT payload FROM outbox_events WHERE type = 'message.failed'").Get<std::string>(0);
  // The message has no booking, and the event then leaves that member out instead of carrying an
  // empty one.
  EXPECT_EQ(nlohmann::json::parse(ev), (nlohmann::json{{"message_id", m.ID}, {"template", "test"}, {"attempts", 8}}));
  auto audits = AuditRows();
  ASSERT_FALSE(audits.empty());
  EXPECT_EQ(audits.back().Action, "message.failed");
  EXPECT_EQ(audits.back().EntityID, m.ID);
}

// A permanent failure ends the message at its first attempt, and a long error is cut before it is
// stored.
TEST_P(Delivery, PermanentFailuresDeadLetterAtOnceAndErrorsAreCut) {
  // Joining the sentinel lets errors::Is recognise the failure while the text stays its own. The
  // prefix of 36 characters and 600 letters x make 636, well over the limit.
  transport_->fail = {std::make_exception_ptr(
      errors::Join({std::make_exception_ptr(ErrPermanentFailure)}, "notify: permanent delivery failure: " +
                                                                        std::string(600, 'x')))};
  auto m = Queue("test", "");
  svc_->Deliver(ctx_);
  auto row = Row(m.ID);
  EXPECT_EQ(row.Status, "failed");
  // Seven more attempts would be allowed, but a permanent failure doesn't use them.
  EXPECT_EQ(row.Attempts, 1);
  EXPECT_FALSE(row.NextAttemptAt);
  // Counted in characters, as cutRunes does, and exactly at the limit.
  EXPECT_EQ(RuneCount(*row.LastError), 500u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbox_events WHERE type = 'message.failed'"), 1);
  EXPECT_EQ(redactError("to anna.rossi@example.it and b@x.co"), "to a***i@e***.it and b***@x***.co");
}

// Sets three rows as a vanished worker would leave them, on either side of the ten minute lease
// and with different counts, and checks which ones a new pass takes over.
TEST_P(Delivery, StaleClaimsAreTakenOverAndTheirInterruptedAttemptCounts) {
  // Three attempts allowed, so a row left at 2 is on its last one.
  Rebuild(transport_, 3);
  auto fresh = Queue("test", "", {}, "fresh");
  auto stale = Queue("test", "", {}, "stale");
  auto last = Queue("test", "", {}, "last");
  // Writes the claim straight into the table: the sending status, the time of the claim and the
  // attempts counted before it.
  auto mark = [&](const store::Message& m, std::chrono::minutes ago, int attempts) {
    db().Exec(ctx_, "UPDATE message_log SET status = 'sending', updated_at = $1, attempts = $2 WHERE id = $3",
              {clock_->Now() - ago, attempts, m.ID});
  };
  // Nine minutes is inside the lease, so this row still belongs to its worker and is left alone.
  mark(fresh, 9min, 0);
  mark(stale, 11min, 0);
  // Taking it over raises 2 to 3, which meets the limit in deliverOne before anything is composed.
  mark(last, 11min, 2);
  // The stale row is sent and the last one is closed; both are outcomes, so both count.
  EXPECT_EQ(svc_->Deliver(ctx_), 2);
  EXPECT_EQ(Row(fresh.ID).Status, "sending");
  auto s = Row(stale.ID);
  EXPECT_EQ(s.Status, "sent");
  // From 0, the takeover adds one in Deliver and the good send adds one in finish.
  EXPECT_EQ(s.Attempts, 2) << "the interrupted attempt and this one";
  // The worker that went away had the last allowed attempt: dead letter, nothing sent again.
  auto l = Row(last.ID);
  EXPECT_EQ(l.Status, "failed");
  // The interrupted attempt is counted once: Deliver added it, and finish leaves the count alone
  // for this error.
  EXPECT_EQ(l.Attempts, 3);
  EXPECT_FALSE(l.NextAttemptAt);
  EXPECT_EQ(l.LastError, "notify: delivery interrupted");
  // The single mail is the stale row's. For the last row the vanished worker may already have
  // sent, and no second mail goes out.
  EXPECT_EQ(transport_->sent.size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbox_events WHERE type = 'message.failed'"), 1);
}

// A manage_link mail issues a new link and revokes the others, except the one its payload names.
// When the send fails the new link is revoked as well, so no live link is left that nobody
// received.
TEST_P(Delivery, AManageLinkSentInVainIsRevokedAndTheRetryIssuesAnother) {
  auto keep = svc_->IssueMagicLink(ctx_, db(), est_, booking_, std::nullopt);
  auto other = svc_->IssueMagicLink(ctx_, db(), est_, booking_, std::nullopt);
  // One error that isn't sticky: the first send fails and the retry goes through.
  transport_->fail = {std::make_exception_ptr(errors::Error("notify: smtp data: EOF"))};
  auto m = Queue("manage_link", booking_, {{"keep_link_id", keep.ID}});
  svc_->Deliver(ctx_);
  auto links = store::ListMagicLinks(ctx_, db(), est_, booking_);
  // The two links issued above and the one from the failed mail.
  ASSERT_EQ(links.size(), 3u);
  // A link must be revoked exactly when it isn't the kept one, which covers the other link and the
  // one sent in vain.
  for (const auto& l : links) EXPECT_EQ(l.RevokedAt.has_value(), l.ID != keep.ID) << l.ID;
  // One minute is the delay after a first failure, so the retry is now due.
  clock_->Advance(1min);
  svc_->Deliver(ctx_);
  EXPECT_EQ(Row(m.ID).Status, "sent");
  links = store::ListMagicLinks(ctx_, db(), est_, booking_);
  // The retry issues a link of its own instead of bringing the revoked one back.
  ASSERT_EQ(links.size(), 4u);
  // The listing starts with the newest link, here the one in the mail that arrived.
  EXPECT_FALSE(links.front().RevokedAt);
  EXPECT_NE(transport_->sent.back().HTML.find("/m/"), std::string::npos);
  (void)other;
}

// Covers how loosely typed numbers in a payload are read, then that stored texts are used and that
// a test booking's mail is marked.
TEST_P(Delivery, PayloadMoneyStoredTemplatesAndTestBookings) {
  // Fractions are dropped, not rounded, so 1234.9 gives 1234. Text may have spaces around the
  // number but nothing else, and true is not taken for 1.
  EXPECT_EQ(payloadInt(nlohmann::json(1234.9)), 1234);
  EXPECT_EQ(payloadInt(nlohmann::json(" 250 ")), 250);
  EXPECT_EQ(payloadInt(nlohmann::json("12a")), std::nullopt);
  EXPECT_EQ(payloadInt(nlohmann::json(true)), std::nullopt);
  store::Message pm;
  // One amount that isn't a number and one attempt count with a fraction, to show the two outcomes
  // in a single payload.
  pm.Payload = store::JSON(R"({"amount":"abc","attempts":8.7,"failed_template":"booking_confirmed"})");
  store::Establishment est;
  est.Currency = "EUR";
  auto vars = Service::payloadVars(pm, est, "it");
  // An amount that can't be read leaves the variable out, so no mail states a refund of zero.
  EXPECT_FALSE(vars.contains("refund.amount"));
  EXPECT_EQ(vars["message.attempts"], "8");
  EXPECT_EQ(vars["message.template"], "booking_confirmed");

  // A stored template for the kind and language replaces the built-in one whole.
  db().Exec(ctx_,
            "INSERT INTO notification_templates (id, establishment_id, template, locale, subject, body_markdown, "
            "enabled, created_at, updated_at) VALUES ($1, $2, 'booking_confirmed', 'it', 'Tutto pronto', "
            "'Ci vediamo **presto**.', $3, $4, $4)",
            {store::NewID(), est_.ID(), true, clock_->Now()});
  // A confirmation for a test booking is still sent, unlike the reminders in the cancellation
  // test.
  const auto test = seed_.AddBooking(est_, {.customer = customer_, .status = "confirmed",
                                            .starts = calendar::Date::FromYMD(2026, 8, 1),
                                            .ends = calendar::Date::FromYMD(2026, 8, 2), .test = true,
                                            .code = "LIDO-9"});
  Queue("booking_confirmed", test);
  svc_->Deliver(ctx_);
  ASSERT_EQ(transport_->sent.size(), 1u);
  // The mark is put in front of the stored subject too, so an establishment's own texts don't hide
  // that this is a test.
  EXPECT_EQ(transport_->sent[0].Subject, "[PROVA] Tutto pronto");
  EXPECT_NE(transport_->sent[0].Text.find("presto"), std::string::npos);
}

// Sends a proposal and then a reminder for the same held booking, and expects just the link in the
// later mail to work.
TEST_P(Delivery, ARenewalEMailReplacesTheLinkOfTheEarlierOne) {
  // Renewal mails need a held booking; for a confirmed one they are cancelled, as the cancellation
  // test shows.
  const auto held = Booking("LIDO-R", "held");
  Queue("renewal_proposal", held, {{"renewal_deadline", "2026-08-15T16:00:00Z"}});
  svc_->Deliver(ctx_);
  // Sets the two links' times apart, so that their order in the listing is certain.
  clock_->Advance(1min);
  Queue("renewal_reminder", held, {{"renewal_deadline", "2026-08-15T16:00:00Z"}});
  svc_->Deliver(ctx_);
  ASSERT_EQ(transport_->sent.size(), 2u);
  auto links = store::ListMagicLinks(ctx_, db(), est_, held);
  ASSERT_EQ(links.size(), 2u);
  // Newest first: the reminder's link is live and the proposal's has been revoked.
  EXPECT_FALSE(links[0].RevokedAt);
  EXPECT_TRUE(links[1].RevokedAt);
  EXPECT_NE(transport_->sent[1].Subject.find("2026"), std::string::npos) << transport_->sent[1].Subject;
}

// A waitlist link is encrypted in the payload and tied to its message's dedupe key. The test looks
// for the token in the stored text, moves the row to another key and then delivers an untouched
// one.
TEST_P(Delivery, WaitlistLinksAreSealedForTheirMessage) {
  WaitlistMessage w;
  w.Template = "waitlist_offer";
  w.CustomerID = customer_;
  w.Recipient = "Anna@Example.it";
  w.Locale = "it";
  w.DedupeKey = "waitlist_offer:o1";
  w.StartsOn = calendar::Date::FromYMD(2026, 8, 1);
  w.EndsOn = calendar::Date::FromYMD(2026, 8, 3);
  w.ExpiresAt = *ParseRFC3339("2026-07-01T23:30:00Z");
  w.URL = "https://spiaggia.example/b/lido/m/w/tok123";
  auto m = svc_->EnqueueWaitlist(ctx_, db(), est_, w);
  // The payload is kept in the database, so the token must not be readable there.
  EXPECT_EQ(m.Payload.Text().find("tok123"), std::string::npos);
  w.Template = "waitlist_left";
  // The same data under another template is refused when queued, before a row could reach
  // delivery.
  EXPECT_THROW(svc_->EnqueueWaitlist(ctx_, db(), est_, w), std::exception);

  // The same sealed link under another dedupe key does not open.
  db().Exec(ctx_, "UPDATE message_log SET dedupe_key = 'moved' WHERE id = $1", {m.ID});
  svc_->Deliver(ctx_);
  auto row = Row(m.ID);
  EXPECT_EQ(row.Status, "failed");
  // Another try would meet the same sealed text and key, so the failure is permanent and gets no
  // new time.
  EXPECT_FALSE(row.NextAttemptAt);
  EXPECT_TRUE(row.LastError->starts_with("notify: permanent delivery failure: decrypt waitlist link: "))
      << *row.LastError;

  // The template goes back to one that accepts this data, and the new key seals the link for a row
  // of its own.
  w.Template = "waitlist_offer";
  w.DedupeKey = "waitlist_offer:o2";
  svc_->EnqueueWaitlist(ctx_, db(), est_, w);
  svc_->Deliver(ctx_);
  ASSERT_EQ(transport_->sent.size(), 1u);
  // Opened under its own key, the link reaches the reader complete.
  EXPECT_NE(transport_->sent[0].HTML.find("https://spiaggia.example/b/lido/m/w/tok123"), std::string::npos);
  // One attachment here, where a confirmation of a booking has three.
  EXPECT_EQ(transport_->sent[0].Attach.size(), 1u);
}

// The e-mails read back by Python's e-mail parser, as a mail reader shows them: a refund says where
// the money went (handed back in cash, on its way by transfer, back to how it was paid, or kept as
// credit), the waitlist offer names the spot it holds, and the product's credit line is in the
// e-mail's language.
TEST_P(Delivery, WhatTheEMailsSayReadBackInEveryLanguage) {
  // The offer is queued with the spot's ID, and the mail must show its name, B7.
  const auto map = seed_.Map(est_);
  const auto spot = seed_.Spot(est_, map, seed_.Zone(est_, map, "front"), "B7");
  // A case passes when each text in says is in both bodies and no text in never is in either. The
  // second list guards against two explanations appearing side by side.
  struct Case {
    std::string lang, kind, settlement;  // settlement: refunds only
    std::vector<std::string> says, never;
    std::string method = "";  // refunds only; none for a message queued before the method was kept
  };
  // Expected in English mails and forbidden in several others, so a fall-back to English in the
  // credit line shows up.
  const std::string english_credit = "beach management by the Velmora team";
  // Settlement and method together choose the sentence. Cash, transfer and card each have their
  // own; without a method the mail speaks of the payment method used, and a credit settlement says
  // that the money does not go back.
  const std::vector<Case> cases = {
      {"it", "refund_issued", "refund",
       {"L'accredito sul metodo di pagamento utilizzato può richiedere alcuni giorni lavorativi.",
        "Velmora, gestione di stabilimenti balneari del team Velmora"},
       {"credito a tuo nome", english_credit}},
      {"it", "refund_issued", "credit",
       {"14,25", "L'importo non torna sul metodo di pagamento: è diventato un credito a tuo nome presso Bagno lido"},
       {"metodo di pagamento utilizzato", "giorni lavorativi"}},
      {"en", "refund_issued", "credit",
       {"it has become credit in your name at Bagno lido", english_credit},
       {"working days", "on its way"}},
      {"en", "refund_issued", "refund", {"It may take a few working days"}, {"credit in your name"}},
      {"de", "refund_issued", "credit",
       {"als Guthaben", "Velmora, Strandbadverwaltung vom Velmora-Team"},
       {"Werktage", english_credit}},
      {"fr", "refund_issued", "credit",
       {"un avoir à votre nom chez Bagno lido", "Velmora, gestion de plage par l'équipe Velmora"},
       {"jours ouvrés", "en cours", english_credit}},
      {"fr", "refund_issued", "refund", {"quelques jours ouvrés"}, {"un avoir"}},
      // By how the money went back.
      {"it", "refund_issued", "refund", {"L'importo ti è stato restituito in contanti alla cassa."},
       {"giorni lavorativi", "metodo di pagamento", "bonifico"}, "cash"},
      {"en", "refund_issued", "refund", {"handed back to you in cash at the desk"}, {"working days", "transfer"}, "cash"},
      {"de", "refund_issued", "refund", {"an der Kasse in bar zurückgegeben"}, {"Werktage", "Überweisung"}, "cash"},
      {"fr", "refund_issued", "refund", {"rendu en espèces à la caisse"}, {"jours ouvrés", "virement"}, "cash"},
      {"it", "refund_issued", "refund", {"con bonifico bancario", "alcuni giorni lavorativi"},
       {"contanti", "metodo di pagamento utilizzato"}, "bank_transfer"},
      {"en", "refund_issued", "refund", {"by bank transfer"}, {"in cash", "payment method you used"}, "bank_transfer"},
      {"de", "refund_issued", "refund", {"per Banküberweisung"}, {"in bar", "Zahlungsmittel"}, "bank_transfer"},
      {"fr", "refund_issued", "refund", {"par virement bancaire"}, {"espèces", "moyen de paiement"}, "bank_transfer"},
      {"it", "refund_issued", "refund", {"L'accredito sul metodo di pagamento utilizzato"}, {"contanti", "bonifico"},
       "card"},
      {"en", "refund_issued", "credit", {"credit in your name at Bagno lido"}, {"in cash", "working days"}, "credit"},
      {"it", "waitlist_offer", "", {"Riservato per te: postazione B7."}, {}},
      {"de", "waitlist_offer", "", {"Für Sie reserviert: Platz B7.", "Strandbadverwaltung"}, {english_credit}},
      {"fr", "waitlist_offer", "", {"Réservé pour vous : place B7."}, {english_credit}},
  };
  // Everything is queued first and sent in one pass, so case, sent mail and parsed mail share an
  // index. That depends on messages going out in the order they were queued.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    if (c.kind == "waitlist_offer") {
      WaitlistMessage w;
      w.Template = c.kind;
      w.CustomerID = customer_;
      w.Recipient = "anna@example.it";
      w.Locale = c.lang;
      // The index keeps the keys apart; otherwise the offers in different languages would be one
      // message to the queue.
      w.DedupeKey = "waitlist_offer:o" + std::to_string(i);
      w.StartsOn = calendar::Date::FromYMD(2026, 8, 1);
      w.EndsOn = calendar::Date::FromYMD(2026, 8, 3);
      w.ExpiresAt = *ParseRFC3339("2026-07-01T16:00:00Z");
      w.URL = "https://spiaggia.example/b/lido/m/w/tok" + std::to_string(i);
      w.SpotIDs = {spot};
      svc_->EnqueueWaitlist(ctx_, db(), est_, w);
    } else {
      notify::Enqueue r;
      r.Template = c.kind;
      r.BookingID = booking_;
      r.CustomerID = customer_;
      r.Recipient = "anna@example.it";
      r.Locale = c.lang;
      r.DedupeKey = store::NewID();
      // Amounts are in minor units, so 1425 is read back as 14,25.
      r.Payload = {{"amount", 1425}, {"payment_id", store::NewID()}, {"settlement", c.settlement}};
      // The key is left out entirely when there is no method, as in older messages, rather than
      // set to an empty text.
      if (!c.method.empty()) (*r.Payload)["method"] = c.method;
      svc_->Enqueue(ctx_, db(), est_, r);
    }
  }
  // One call has to deliver the whole list, so the batch size must be at least the number of
  // cases.
  EXPECT_EQ(svc_->Deliver(ctx_), static_cast<int>(cases.size()));
  ASSERT_EQ(transport_->sent.size(), cases.size());
  const auto mails = ReadBackSent();
  ASSERT_EQ(mails.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& mail = mails[i];
    // The parser lists what it had to forgive in a message; an empty list means the structure is
    // well formed.
    EXPECT_EQ(mail["defects"], nlohmann::json::array());
    // Both bodies carry the words (the HTML escapes the apostrophe).
    for (const auto& part : {"text", "html"}) {
      auto body = mail[part].get<std::string>();
      // Turns the two quote entities back into characters, so that one expected text serves both
      // bodies.
      for (std::string_view ent : {"&#39;", "&#34;"}) {
        // Searches on from the place just replaced. The new character can't start another entity,
        // so the loop moves forward and ends.
        for (auto at = body.find(ent); at != std::string::npos; at = body.find(ent, at)) {
          body.replace(at, ent.size(), ent == "&#39;" ? "'" : "\"");
        }
      }
      for (const auto& s : c.says) EXPECT_NE(body.find(s), std::string::npos) << c.lang << " " << c.kind << " " << c.method << " " << part << ": " << s;
      for (const auto& s : c.never) EXPECT_EQ(body.find(s), std::string::npos) << c.lang << " " << c.kind << " " << c.method << " " << part << ": " << s;
    }
  }
}

// The partner's share of a booking is the partner's to pay: the balance reminder asks the guest
// only for what is left after it, and a stay the partner pays whole is not reminded at all.
TEST_P(Delivery, ABalanceReminderAsksTheGuestOnlyForTheirPart) {
  // The partner stands for a hotel that covers part or all of its guests' stay.
  const auto hotel = seed_.Partner(est_, "Hotel Sole");
  // Creates a booking of 10000 with the given amount paid and partner's share, queues its reminder
  // and returns the message's ID.
  auto booking = [&](const char* code, std::int64_t paid, std::int64_t partner) {
    auto b = seed_.AddBooking(est_, {.customer = customer_, .starts = calendar::Date::FromYMD(2026, 8, 1),
                                     .ends = calendar::Date::FromYMD(2026, 8, 2), .total = 10000, .paid = paid,
                                     .partner = hotel, .partner_amount = partner, .code = code});
    // With the balance due on arrival, the due date is the first day of the stay. It must agree
    // with balance_due_on in the payload, or ReminderStillDue would drop the reminder.
    db().Exec(ctx_, "UPDATE bookings SET policy_snapshot = $1 WHERE id = $2",
              {R"({"version":1,"rules":{"payment":{"balance_due":"on_arrival"}}})", b});
    return Queue("balance_reminder", b, {{"starts_on", "2026-08-01"}, {"balance_due_on", "2026-08-01"}}).ID;
  };
  // 10000 less 1000 paid and 6000 from the partner leaves 3000, the 30,00 expected below.
  const auto partly = booking("LIDO-5", 1000, 6000);
  // The partner covers all 10000, so nothing is left for the guest although nothing has been paid
  // yet.
  const auto whole = booking("LIDO-6", 0, 10000);
  // One is sent and one cancelled, and both count as handled.
  EXPECT_EQ(svc_->Deliver(ctx_), 2);
  EXPECT_EQ(Row(whole).LastError, "not applicable: nothing left to pay");
  ASSERT_EQ(transport_->sent.size(), 1u);
  EXPECT_EQ(Row(partly).Status, "sent");
  const auto text = ReadBackSent().at(0)["text"].get<std::string>();
  EXPECT_NE(text.find("Saldo da pagare: 30,00\u00A0€, all'arrivo."), std::string::npos) << text;
  // 90,00 would be the total less what was paid, the sum asked for if the partner's share were
  // forgotten.
  EXPECT_EQ(text.find("90,00"), std::string::npos) << text;
}

// Where a partner pays a share, every e-mail of the booking shows it on a line of its own, so that
// total less paid less the share is the balance the guest is asked for.
TEST_P(Delivery, APartnersShareHasItsLineInTheGuestsEMails) {
  const auto hotel = seed_.Partner(est_, "Hotel Sole");
  // 1800 less 500 paid and 450 from the partner leaves 850, so the mails must show 8,50 as the
  // balance.
  const auto b = seed_.AddBooking(est_, {.customer = customer_, .starts = calendar::Date::FromYMD(2026, 8, 1),
                                         .ends = calendar::Date::FromYMD(2026, 8, 2), .total = 1800, .paid = 500,
                                         .partner = hotel, .partner_amount = 450, .code = "LIDO-7"});
  db().Exec(ctx_, "UPDATE bookings SET policy_snapshot = $1 WHERE id = $2",
            {R"({"version":1,"rules":{"payment":{"balance_due":"on_arrival"}}})", b});
  // One payload serves all the kinds queued here: the two reminders need its dates to still be
  // due.
  const nlohmann::json reminder{{"starts_on", "2026-08-01"}, {"balance_due_on", "2026-08-01"}};
  struct Case {
    std::string kind, lang;
    std::vector<std::string> says;
  };
  // The same figures across kinds and languages. English puts the currency sign in front and uses
  // a decimal point; the others use a comma, a no-break space and then the sign.
  const std::vector<Case> cases = {
      {"booking_confirmed", "it",
       {"Totale: 18,00\u00A0€", "Pagato: 5,00\u00A0€", "A carico di Hotel Sole: 4,50\u00A0€",
        "Saldo da pagare: 8,50\u00A0€"}},
      {"day_before_reminder", "it", {"A carico di Hotel Sole: 4,50\u00A0€", "Saldo da pagare: 8,50\u00A0€"}},
      {"balance_reminder", "it", {"A carico di Hotel Sole: 4,50\u00A0€", "Saldo da pagare: 8,50\u00A0€, all'arrivo."}},
      {"booking_confirmed", "en", {"Covered by Hotel Sole: €4.50", "Balance due: €8.50"}},
      {"day_before_reminder", "de", {"Übernommen von Hotel Sole: 4,50\u00A0€"}},
      {"balance_reminder", "fr", {"Pris en charge par Hotel Sole: 4,50\u00A0€"}},
  };
  // The empty key makes Queue choose a fresh one for each mail of this booking.
  for (const auto& c : cases) Queue(c.kind, b, reminder, "", c.lang);
  EXPECT_EQ(svc_->Deliver(ctx_), static_cast<int>(cases.size()));
  const auto mails = ReadBackSent();
  ASSERT_EQ(mails.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].kind + " " + cases[i].lang);
    const auto text = mails[i]["text"].get<std::string>();
    for (const auto& s : cases[i].says) EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    // The text body is checked line by line; for the HTML it is enough that the partner is named.
    EXPECT_NE(mails[i]["html"].get<std::string>().find("Hotel Sole"), std::string::npos);
  }

  // A booking the partner pays nothing of shows no such line.
  Queue("booking_confirmed", booking_);
  // The earlier mails are still in the transport's list, so this one is read from its end.
  EXPECT_EQ(svc_->Deliver(ctx_), 1);
  const auto plain = ReadBackSent().back()["text"].get<std::string>();
  EXPECT_EQ(plain.find("A carico di"), std::string::npos) << plain;
}

// A refund settled as credit is announced as a credit from its subject on, in every language, and
// every e-mail's summary shows what the customer paid, with what came back on its own row.
TEST_P(Delivery, ACreditIsAnnouncedAsACreditAndPaidIsWhatTheCustomerPaid) {
  // Two bookings with the same sums that differ in how the money came back, so a difference
  // between their mails comes from that alone.
  const auto credited = Booking("LIDO-2", "cancelled"), refunded = Booking("LIDO-3", "cancelled");
  const auto day = calendar::Date::FromYMD(2026, 6, 1);
  for (const auto& b : {credited, refunded}) {
    // paid_amount is what remains after the refund: 1990 came in and 995 went back. The mails must
    // still say that 19,90 was paid.
    db().Exec(ctx_, "UPDATE bookings SET total_amount = 1990, paid_amount = 995, confirmed_at = $1 WHERE id = $2",
              {store::seed::kT0, b});
    seed_.Payment(est_, b, "in", 1990, "succeeded", day, false, "card");
  }
  // The method of the refund payment decides the summary row: credit reads as turned into credit,
  // card as refunded.
  seed_.Payment(est_, credited, "refund", 995, "succeeded", day, false, "credit");
  seed_.Payment(est_, refunded, "refund", 995, "succeeded", day, false, "card");
  struct Case {
    std::string lang, kind, booking, settlement, subject;
    std::vector<std::string> says, never;
  };
  // No refund word may appear in a credit mail in English, German or French, neither in the body
  // nor in the subject.
  const std::vector<std::string> refund_words = {"Rimborso", "rimborso", "Refund", "refund", "Erstattung",
                                                 "Remboursement", "remboursement"};
  // The last case is a cancellation with no settlement in its payload, so its summary has to get
  // the credit from the booking's payments.
  const std::vector<Case> cases = {
      {"it", "refund_issued", credited, "credit", "Credito per la prenotazione LIDO-2 – Bagno lido",
       {"Credito disposto", "Ciao Anna, per la prenotazione LIDO-2 abbiamo disposto un credito di 9,95\u00A0€ a tuo nome.",
        "Pagato: 19,90\u00A0€", "Convertito in credito: 9,95\u00A0€"},
       {"Pagato: 9,95", "Rimborso disposto", "Importo rimborsato"}},
      {"en", "refund_issued", credited, "credit", "Credit for booking LIDO-2 – Bagno lido",
       {"Your credit", "we have issued a credit of €9.95", "Paid: €19.90", "Turned into credit: €9.95"}, refund_words},
      {"de", "refund_issued", credited, "credit", "Guthaben für die Buchung LIDO-2 – Bagno lido",
       {"Ihr Guthaben ist gebucht", "In Guthaben umgewandelt: 9,95\u00A0€"}, refund_words},
      {"fr", "refund_issued", credited, "credit", "Avoir pour la réservation LIDO-2 – Bagno lido",
       {"Votre avoir", "Converti en avoir: 9,95\u00A0€"}, refund_words},
      {"it", "refund_issued", refunded, "refund", "Rimborso per la prenotazione LIDO-3 – Bagno lido",
       {"Rimborso disposto", "abbiamo disposto un rimborso di 9,95\u00A0€", "Pagato: 19,90\u00A0€",
        "Importo rimborsato: 9,95\u00A0€"},
       {"Pagato: 9,95", "Convertito in credito"}},
      {"it", "booking_cancelled", credited, "", "Prenotazione LIDO-2 cancellata – Bagno lido",
       {"Pagato: 19,90\u00A0€", "Convertito in credito: 9,95\u00A0€"}, {"Pagato: 9,95"}},
  };
  for (const auto& c : cases) {
    notify::Enqueue r;
    r.Template = c.kind;
    r.BookingID = c.booking;
    r.CustomerID = customer_;
    r.Recipient = "anna@example.it";
    r.Locale = c.lang;
    r.DedupeKey = store::NewID();
    r.Payload = {{"amount", 995}, {"payment_id", store::NewID()}};
    // Left out for the cancellation, where the payload doesn't say how the money was settled.
    if (!c.settlement.empty()) (*r.Payload)["settlement"] = c.settlement;
    svc_->Enqueue(ctx_, db(), est_, r);
  }
  EXPECT_EQ(svc_->Deliver(ctx_), static_cast<int>(cases.size()));
  const auto mails = ReadBackSent();
  ASSERT_EQ(mails.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& mail = mails[i];
    SCOPED_TRACE(c.lang + " " + c.kind + " " + c.settlement);
    // Compared whole, so the right word, the booking's code and the establishment's name are all
    // checked.
    EXPECT_EQ(mail["subject"], c.subject);
    const auto text = mail["text"].get<std::string>();
    for (const auto& s : c.says) EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    for (const auto& s : c.never) {
      EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
      // The subject is searched as well, since it is the first thing the customer reads.
      EXPECT_EQ(mail["subject"].get<std::string>().find(s), std::string::npos) << s;
    }
  }
}

// A refused request tells in a block of its own, in the guest's language, what happens to the
// money paid: what the card took goes back to it in some working days, what the desk took became
// credit. The built-in closing then drops its promise of the money back; an establishment's own
// closing stays as it was written.
TEST_P(Delivery, ARejectionTellsWhatHappensToThePaidMoneyInABlockOfItsOwn) {
  const auto day = calendar::Date::FromYMD(2026, 6, 1);
  // Adds a succeeded payment or refund. With online set, the booking's card payments are then
  // marked as taken through the provider, which separates them from a card used at the desk.
  const auto paid = [&](const std::string& booking, const std::string& direction, std::int64_t amount,
                        const std::string& method, bool online = false) {
    seed_.Payment(est_, booking, direction, amount, "succeeded", day, false, method);
    if (online) {
      db().Exec(ctx_, "UPDATE payments SET provider = 'stripe' WHERE booking_id = $1 AND method = 'card'", {booking});
    }
  };
  // Cash that became credit, and a booking with no payments at all, for which the built-in closing
  // must stay complete.
  const auto credited = Booking("LIDO-7", "rejected"), unpaid = Booking("LIDO-8", "rejected");
  paid(credited, "in", 1000, "cash");
  paid(credited, "refund", 1000, "credit");
  // The card's money still on the booking, on its way back; and once the provider gave it back.
  const auto on_its_way = Booking("LIDO-9", "rejected"), refunded = Booking("LIDO-10", "rejected");
  paid(on_its_way, "in", 2500, "card", true);
  // The money still counts as paid on the booking because no refund row exists yet. The mail must
  // promise the same as for the booking below, where the refund is already recorded.
  db().Exec(ctx_, "UPDATE bookings SET paid_amount = 2500 WHERE id = $1", {on_its_way});
  paid(refunded, "in", 2500, "card", true);
  paid(refunded, "refund", 2500, "card", true);
  // Both roads in one booking: 1000 in cash turned into credit and 2000 by card still to go back,
  // so the block needs two sentences.
  const auto both = Booking("LIDO-11", "rejected");
  paid(both, "in", 1000, "cash");
  paid(both, "refund", 1000, "credit");
  paid(both, "in", 2000, "card", true);
  db().Exec(ctx_, "UPDATE bookings SET paid_amount = 2000 WHERE id = $1", {both});

  // Expected texts are built with the no-break space that stands between an amount and the
  // currency sign; an ordinary space would not match.
  const std::string credit_it =
      "Abbiamo convertito 10,00\u00A0€ che avevi pagato in un credito a tuo nome presso Bagno lido, da usare per le "
      "prossime prenotazioni.";
  const std::string card_it =
      "Ti rimborsiamo sulla carta i 25,00\u00A0€ pagati online: l'accredito può richiedere alcuni giorni lavorativi.";
  // The part of the built-in closing that remains when its promise of the money is dropped.
  const std::string invitation_it =
      "Se vuoi, puoi scegliere altre date sulla pagina di prenotazione o contattare lo stabilimento.";
  struct Case {
    std::string lang, booking;
    std::vector<std::string> says, never;
  };
  // Bookings with money paid must not also show the general promise. The one without payments
  // keeps it, together with the invitation, and gets no block about card or credit.
  const std::vector<Case> cases = {
      {"it", credited, {credit_it, invitation_it}, {"ti saranno restituiti", "Ti rimborsiamo"}},
      {"en", credited,
       {"We have turned €10.00 of what you paid into credit in your name at Bagno lido, to use for your next bookings.",
        "You are welcome to pick other dates"},
       {"will be returned"}},
      {"de", credited, {"10,00\u00A0€ Ihrer Zahlung stehen Ihnen bei Bagno lido als Guthaben"},
       {"erhalten Sie zurück"}},
      {"fr", credited, {"10,00\u00A0€ de ce que vous avez versé sont devenus un avoir à votre nom chez Bagno lido"},
       {"vous seront remboursées"}},
      {"it", on_its_way, {card_it, invitation_it}, {"credito a tuo nome", "ti saranno restituiti"}},
      {"it", refunded, {card_it}, {"credito a tuo nome"}},
      {"en", refunded,
       {"The €25.00 you paid online is being refunded to your card: it may take a few working days to arrive."}, {}},
      {"de", on_its_way, {"Die online gezahlten 25,00\u00A0€ erstatten wir auf Ihre Karte"}, {"als Guthaben"}},
      {"fr", on_its_way, {"Les 25,00\u00A0€ payés en ligne vous sont remboursés sur votre carte"}, {"un avoir"}},
      {"it", both,
       {"Ti rimborsiamo sulla carta i 20,00\u00A0€ pagati online: l'accredito può richiedere alcuni giorni "
        "lavorativi. " + credit_it},
       {"ti saranno restituiti"}},
      {"it", unpaid, {"Gli eventuali importi pagati ti saranno restituiti. " + invitation_it},
       {"Ti rimborsiamo", "Abbiamo convertito"}},
  };
  // Queues a batch, sends it and compares the mails by index. It is used twice, for the built-in
  // closing and for an establishment's own.
  const auto deliver = [&](const std::vector<Case>& batch) {
    for (const auto& c : batch) {
      notify::Enqueue r;
      r.Template = "booking_rejected";
      r.BookingID = c.booking;
      r.CustomerID = customer_;
      r.Recipient = "anna@example.it";
      r.Locale = c.lang;
      // A new key each time, since the same booking is rejected again in several languages and in
      // the second batch.
      r.DedupeKey = store::NewID();
      // No payload is set, so what the mail says about money has to come from the booking and its
      // payments.
      svc_->Enqueue(ctx_, db(), est_, r);
    }
    // Clears the mails of the batch before, so that index 0 is again the first case.
    transport_->sent.clear();
    EXPECT_EQ(svc_->Deliver(ctx_), static_cast<int>(batch.size()));
    const auto mails = ReadBackSent();
    // Inside a lambda this leaves the lambda only, and the test goes on after the call.
    ASSERT_EQ(mails.size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      SCOPED_TRACE(batch[i].lang + " " + batch[i].booking);
      const auto text = mails[i]["text"].get<std::string>(), html = mails[i]["html"].get<std::string>();
      for (const auto& s : batch[i].says) {
        EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
        // Here the expected text is escaped to match the HTML, so no entities need decoding.
        EXPECT_NE(html.find(EscapeHTML(s)), std::string::npos) << s;
      }
      for (const auto& s : batch[i].never) EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
    }
  };
  deliver(cases);

  // The establishment's own closing, saved with its texts, is never replaced.
  store::EmailTemplateOverride own;
  // Stored for this kind in Italian alone, so the second batch uses Italian cases only.
  own.ID = store::NewID();
  own.Kind = "booking_rejected";
  own.Locale = "it";
  // {codice} is filled from placeholderValues when the mail is composed.
  own.Subject = "Richiesta {codice} non accolta";
  own.Opening = "Ciao {nome}.";
  // Plain text without placeholders, so the same string can be searched for in the mail.
  own.Closing = "Gli importi pagati ti tornano come scritto qui sopra. A presto!";
  own.CreatedAt = own.UpdatedAt = clock_->Now();
  store::InsertEmailTemplateOverride(ctx_, db(), est_, own);
  // The block about the money is still added, the closing is as written, and the built-in
  // invitation is gone because the closing was replaced whole.
  deliver({{"it", credited, {credit_it, own.Closing}, {invitation_it}},
           {"it", on_its_way, {card_it, own.Closing}, {invitation_it}}});
}

// Replaces the fake with the real SMTP transport and a server in the test, so the connection, the
// MIME text and the returned ID are all real.
TEST_P(Delivery, ReachesALoopbackSMTPServerAsAWellFormedMessage) {
  testing::SMTPSink sink({});
  // The mails no longer pass through transport_, so the checks read what the server received.
  Rebuild(std::make_shared<SMTPTransport>(sink.URL()));
  auto m = Queue("booking_confirmed", booking_);
  EXPECT_EQ(svc_->Deliver(ctx_), 1);
  auto row = Row(m.ID);
  EXPECT_EQ(row.Status, "sent");
  // Over SMTP the ID recorded is the mail's own Message-ID, where the fake made one up.
  EXPECT_EQ(row.ProviderMessageID, m.ID + "@spiaggia.example");
  auto got = sink.Messages();
  ASSERT_EQ(got.size(), 1u);
  auto r = testing::RunTool("/usr/bin/python3 " VELMORA_TESTDATA "/notify/read_mime.py " +
                            got[0]["file"].get<std::string>());
  ASSERT_EQ(r.Status, 0);
  auto parsed = nlohmann::json::parse(r.Output);
  EXPECT_EQ(parsed["defects"], nlohmann::json::array());
  ASSERT_EQ(parsed["attachments"].size(), 3u);
  // The calendar is last in the parsed mail, although it is the second of the three attachments in
  // Email.
  EXPECT_EQ(parsed["attachments"][2]["filename"], "prenotazione-LIDO-1.ics");
  EXPECT_NE(parsed["html"].get<std::string>().find("LIDO-1"), std::string::npos);
  // Accented text goes out in an encoding that keeps the lines plain ASCII.
  EXPECT_NE(parsed["transfer"].dump().find("quoted-printable"), std::string::npos);

  // A renewal proposal takes the same road.
  const auto held = Booking("LIDO-R", "held");
  auto proposal = Queue("renewal_proposal", held, {{"renewal_deadline", "2026-08-15T16:00:00Z"}});
  EXPECT_EQ(svc_->Deliver(ctx_), 1);
  EXPECT_EQ(Row(proposal.ID).Status, "sent");
  got = sink.Messages();
  // The server keeps what it received, so the confirmation is still first and the proposal is at
  // index 1.
  ASSERT_EQ(got.size(), 2u);
  r = testing::RunTool("/usr/bin/python3 " VELMORA_TESTDATA "/notify/read_mime.py " + got[1]["file"].get<std::string>());
  ASSERT_EQ(r.Status, 0);
  parsed = nlohmann::json::parse(r.Output);
  EXPECT_EQ(parsed["defects"], nlohmann::json::array());
  EXPECT_NE(parsed["html"].get<std::string>().find("/m/"), std::string::npos);  // its manage link
}

// Runs each test once per database dialect available to the tests, since claims and listings
// depend on the store's SQL.
INSTANTIATE_TEST_SUITE_P(Dialects, Delivery, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::notify
