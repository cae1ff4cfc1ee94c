// A booking made at the desk over HTTP reaches a loopback SMTP server: the outbox hands its
// events to the sink "notify", the delivery job sends what it queued.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "crypto/keyring.h"
#include "domain/event/dispatcher.h"
#include "domain/notify/mail.h"
#include "domain/notify/service.h"
#include "domain/notify/smtp_sink_testing.h"
#include "domain/notify/tools_testing.h"
#include "errors/errors.h"
#include "http/admin/payments_fixture_testing.h"
#include "testing/testdata.h"

namespace velmora::http::admin::paneltest {
namespace {

// The mail server as a delivery finds it: while down, each message is refused as a server that
// cannot be reached is, and waits for its retry; then the real one on loopback.
class MailServer : public notify::Transport {
 public:
  explicit MailServer(const std::string& url) : smtp_(url) {}
  std::string Kind() const override { return "smtp"; }
  std::string Send(const Context& ctx, const notify::Email& e) override {
    if (down) throw errors::Error("notify: smtp connect: connection refused");
    return smtp_.Send(ctx, e);
  }
  std::atomic<bool> down = true;

 private:
  notify::SMTPTransport smtp_;
};

class DeskMail : public PaymentPanel {
 protected:
  void SetUp() override {
    PaymentPanel::SetUp();
    if (IsSkipped()) return;
    db().Exec(ctx_, "UPDATE customers SET email = 'anna.rossi@example.it', locale = 'it' WHERE id = $1", {customer_});
  }
  void Wire(const std::string& smtp_url) { Wire(std::make_shared<notify::SMTPTransport>(smtp_url)); }
  void Wire(std::shared_ptr<notify::Transport> transport) {
    notify::Deps nd;
    nd.DB = &db();
    nd.Clock = clock_;
    nd.Audit = audit_;
    nd.Outbox = outbox_;
    nd.Keys = std::make_shared<crypto::KeyRing>(crypto::NewKeyRing({std::string(32, 'k')}));
    nd.BaseURL = "https://spiaggia.example";
    nd.MailFrom = "noreply@spiaggia.example";
    nd.Transport = std::move(transport);
    notify_ = std::make_shared<notify::Service>(std::move(nd));
    dispatcher_ = std::make_unique<event::Dispatcher>(db(), clock_, std::vector{notify::Sink(notify_)}, nullptr,
                                                      nullptr);
    deps_.Notify = notify_;
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }
  // Hands every event to the sink, then sends what it queued.
  void DispatchAndDeliver() {
    while (dispatcher_->DispatchPending(ctx_) > 0) {
    }
    while (notify_->Deliver(ctx_) > 0) {
    }
  }
  // A message the loopback server received, read back by Python's e-mail parser.
  static nlohmann::json ReadBack(const nlohmann::json& received) {
    auto parsed = notify::testing::RunTool("/usr/bin/python3 " VELMORA_TESTDATA "/notify/read_mime.py " +
                                           received["file"].get<std::string>());
    EXPECT_EQ(parsed.Status, 0) << parsed.Output;
    return nlohmann::json::parse(parsed.Output);
  }
  // A booking's messages by template: each with its status, a cancelled one with its reason.
  std::vector<std::string> Outcomes(const std::string& booking) {
    std::vector<std::string> out;
    auto rows = db().Query(ctx_, "SELECT template, status, last_error FROM message_log WHERE booking_id = $1 "
                                 "ORDER BY template", {booking});
    while (auto r = rows.Next()) {
      auto line = r->Get<std::string>(0) + " " + r->Get<std::string>(1);
      if (r->Get<std::string>(1) == "cancelled") line += ": " + r->Get<std::optional<std::string>>(2).value_or("");
      out.push_back(std::move(line));
    }
    return out;
  }
  std::vector<std::string> Templates() {
    std::vector<std::string> out;
    auto rows = db().Query(ctx_, "SELECT template, status FROM message_log ORDER BY template");
    while (auto r = rows.Next()) out.push_back(r->Get<std::string>(0) + " " + r->Get<std::string>(1));
    return out;
  }

  std::shared_ptr<notify::Service> notify_;
  std::unique_ptr<event::Dispatcher> dispatcher_;
};

TEST_P(DeskMail, AConfirmedDeskBookingIsSentOnceToTheCustomer) {
  notify::testing::SMTPSink sink({});
  ASSERT_GT(sink.Port, 0);
  Wire(sink.URL());
  auto booking = Create(Body(spots_[0]));
  ASSERT_EQ(booking["status"], "confirmed") << booking.dump();

  while (dispatcher_->DispatchPending(ctx_) > 0) {
  }
  // Handing the same events over again queues nothing more.
  db().Exec(ctx_, "UPDATE outbox_events SET dispatched_at = NULL");
  DispatchAndDeliver();

  EXPECT_EQ(Templates(), (std::vector<std::string>{"booking_confirmed sent"}));
  auto got = sink.Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["rcpt"], nlohmann::json::array({"anna.rossi@example.it"})) << got[0].dump();
  auto mime = ReadBack(got[0]);
  EXPECT_EQ(mime["defects"], nlohmann::json::array());
  EXPECT_NE(mime["html"].get<std::string>().find(booking["code"].get<std::string>()), std::string::npos);
}

// Money handed back at the desk is told as such: no promise of days until it reaches a card.
TEST_P(DeskMail, ACashRefundAtTheDeskSaysTheMoneyCameBackInCash) {
  notify::testing::SMTPSink sink({});
  ASSERT_GT(sink.Port, 0);
  Wire(sink.URL());
  const auto booking = Booked();
  Pay(booking, 2500);
  auto refund = Do("POST", Refunds(booking), manager_, R"({"amount":1000,"method":"cash"})");
  ASSERT_EQ(refund.status, 201) << refund.body;
  DispatchAndDeliver();

  EXPECT_EQ(Templates(), (std::vector<std::string>{"booking_confirmed sent", "refund_issued sent"}));
  std::string text;
  for (const auto& m : sink.Messages()) {
    const auto mime = ReadBack(m);
    if (mime["subject"].get<std::string>().starts_with("Rimborso per la prenotazione")) text = mime["text"];
  }
  EXPECT_NE(text.find("L'importo ti è stato restituito in contanti alla cassa."), std::string::npos) << text;
  EXPECT_EQ(text.find("giorni lavorativi"), std::string::npos) << text;
  EXPECT_NE(text.find("Importo rimborsato: 10,00\u00A0€"), std::string::npos) << text;
}

// A note for the staff, then the confirmation sent again, sends the guest the confirmation only:
// nothing the guest sees has changed, so no "modified" e-mail follows.
TEST_P(DeskMail, AnInternalNoteAndTheConfirmationSentAgainSendNoModification) {
  notify::testing::SMTPSink sink({});
  ASSERT_GT(sink.Port, 0);
  Wire(sink.URL());
  const auto booking = Booked();
  DispatchAndDeliver();
  auto noted = Do("POST", Bookings("/" + booking + "/notes"), operator_,
                  R"({"text":"cliente abituale","visibility":"internal"})");
  ASSERT_EQ(noted.status, 200) << noted.body;
  auto resent = Do("POST", Bookings("/" + booking + "/resend-confirmation"), operator_);
  ASSERT_EQ(resent.status, 202) << resent.body;
  DispatchAndDeliver();

  EXPECT_EQ(Templates(), (std::vector<std::string>{"booking_confirmed sent", "booking_confirmed sent"}));
  for (const auto& m : sink.Messages()) {
    const auto mime = ReadBack(m);
    EXPECT_EQ(mime["text"].get<std::string>().find("modificata"), std::string::npos) << mime["subject"];
  }

  // A change of the stay still tells the guest.
  auto moved = Do("PATCH", Bookings("/" + booking), operator_, R"({"ends_on":"2026-07-11"})", IfMatch("*"));
  ASSERT_EQ(moved.status, 200) << moved.body;
  DispatchAndDeliver();
  EXPECT_EQ(Templates(), (std::vector<std::string>{"booking_confirmed sent", "booking_confirmed sent",
                                                   "booking_modified sent"}));
}

// A request paid in cash and decided at the desk while its notices wait for the mail server:
// when they go, the guest's "request received" and the staff's "to approve" no longer apply and
// are cancelled with their reason, never composed from the decided booking; the decision is sent.
TEST_P(DeskMail, NoticesOfARequestDecidedBeforeTheyLeaveAreCancelled) {
  notify::testing::SMTPSink sink({});
  ASSERT_GT(sink.Port, 0);
  auto server = std::make_shared<MailServer>(sink.URL());
  Wire(server);
  db().Exec(ctx_, "UPDATE establishments SET contact_email = 'staff@spiaggia.example' WHERE id = $1", {sole_.ID()});
  struct Case {
    std::string action;
    int spot;
    std::vector<std::string> outcomes;
  };
  const Case cases[] = {
      {"reject", 0,
       {"booking_approval_pending cancelled: not applicable: booking is rejected", "booking_rejected sent",
        "manager_approval_requested cancelled: not applicable: booking is rejected", "refund_issued sent"}},
      {"approve", 1,
       {"booking_approval_pending cancelled: not applicable: booking is confirmed", "booking_confirmed sent",
        "manager_approval_requested cancelled: not applicable: booking is confirmed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    server->down = true;
    auto body = Body(spots_[c.spot]);
    body["lines"][0]["pack_id"] = approval_pack_;
    const auto request = Create(body);
    ASSERT_EQ(request["status"], "awaiting_approval");
    const std::string id = request["id"];
    Pay(id, 1000);
    DispatchAndDeliver();
    EXPECT_EQ(Outcomes(id),
              (std::vector<std::string>{"booking_approval_pending failed", "manager_approval_requested failed"}));

    auto decided = Do("POST", Bookings("/" + id + "/" + c.action), manager_, "{}");
    ASSERT_EQ(decided.status, 200) << decided.body;
    server->down = false;
    clock_->Advance(std::chrono::minutes(5));  // past the first retry
    DispatchAndDeliver();
    EXPECT_EQ(Outcomes(id), c.outcomes);
  }

  // What reached the guest and the staff tells the decisions only.
  std::vector<std::string> subjects;
  for (const auto& m : sink.Messages()) {
    const auto mime = ReadBack(m);
    const std::string text = mime["text"];
    EXPECT_EQ(text.find("in attesa di approvazione"), std::string::npos) << text;
    EXPECT_EQ(text.find("puoi accettarla o rifiutarla"), std::string::npos) << text;
    EXPECT_EQ(m["rcpt"], nlohmann::json::array({"anna.rossi@example.it"})) << m.dump();
    subjects.push_back(mime["subject"]);
  }
  ASSERT_EQ(subjects.size(), 3u);
  std::sort(subjects.begin(), subjects.end());
  EXPECT_TRUE(subjects[0].starts_with("Credito per la prenotazione")) << subjects[0];
  EXPECT_NE(subjects[1].find(" confermata"), std::string::npos) << subjects[1];
  EXPECT_TRUE(subjects[2].starts_with("Richiesta di prenotazione non accettata")) << subjects[2];
}

INSTANTIATE_TEST_SUITE_P(Dialects, DeskMail, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin::paneltest
