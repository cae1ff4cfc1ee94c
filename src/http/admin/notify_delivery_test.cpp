// A booking made at the desk over HTTP reaches a loopback SMTP server: the outbox hands its
// events to the sink "notify", the delivery job sends what it queued.
#include <gtest/gtest.h>

#include "crypto/keyring.h"
#include "domain/event/dispatcher.h"
#include "domain/notify/mail.h"
#include "domain/notify/service.h"
#include "domain/notify/smtp_sink_testing.h"
#include "domain/notify/tools_testing.h"
#include "http/admin/bookings_fixture_testing.h"
#include "testing/testdata.h"

namespace velmora::http::admin::paneltest {
namespace {

class DeskMail : public BookingPanel {
 protected:
  void SetUp() override {
    BookingPanel::SetUp();
    if (IsSkipped()) return;
    db().Exec(ctx_, "UPDATE customers SET email = 'anna.rossi@example.it', locale = 'it' WHERE id = $1", {customer_});
  }
  void Wire(const std::string& smtp_url) {
    notify::Deps nd;
    nd.DB = &db();
    nd.Clock = clock_;
    nd.Audit = audit_;
    nd.Outbox = outbox_;
    nd.Keys = std::make_shared<crypto::KeyRing>(crypto::NewKeyRing({std::string(32, 'k')}));
    nd.BaseURL = "https://spiaggia.example";
    nd.MailFrom = "noreply@spiaggia.example";
    nd.Transport = std::make_shared<notify::SMTPTransport>(smtp_url);
    notify_ = std::make_shared<notify::Service>(std::move(nd));
    dispatcher_ = std::make_unique<event::Dispatcher>(db(), clock_, std::vector{notify::Sink(notify_)}, nullptr,
                                                      nullptr);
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
  while (dispatcher_->DispatchPending(ctx_) > 0) {
  }
  while (notify_->Deliver(ctx_) > 0) {
  }

  EXPECT_EQ(Templates(), (std::vector<std::string>{"booking_confirmed sent"}));
  auto got = sink.Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["rcpt"], nlohmann::json::array({"anna.rossi@example.it"})) << got[0].dump();
  auto parsed = notify::testing::RunTool("/usr/bin/python3 " VELMORA_TESTDATA "/notify/read_mime.py " +
                                         got[0]["file"].get<std::string>());
  ASSERT_EQ(parsed.Status, 0) << parsed.Output;
  auto mime = nlohmann::json::parse(parsed.Output);
  EXPECT_EQ(mime["defects"], nlohmann::json::array());
  EXPECT_NE(mime["html"].get<std::string>().find(booking["code"].get<std::string>()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Dialects, DeskMail, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin::paneltest
