// The event sink: what each event queues under which settings, the fingerprint rule of
// "booking.modified", one row per kind and event, and the anonymisation.
#include <gtest/gtest.h>

#include "domain/notify/planning_fixture_testing.h"
#include "store/ids.h"

namespace velmora::notify {
namespace {

using Strings = std::vector<std::string>;

// Runs events through a real sink against a test database and reads back the message queue. Ev and
// Change build the events, Handle delivers them, and the tests alter settings_ or update rows
// directly between deliveries to move from one case to the next. Most expectations are cumulative:
// rows from earlier deliveries stay in the queue, so the order of the steps within a test matters.
// The suite is repeated for each store dialect.
class SinkTest : public testing::PlanningFixture {
 protected:
  // Without an id each event gets a fresh one, so two calls never share a dedupe key by accident.
  // Data given as a plain string becomes a JSON string, which parses but is no record; the tests
  // use that for malformed events.
  event::Event Ev(std::string type, nlohmann::json data, std::string id = "") {
    event::Event e;
    e.ID = id.empty() ? "evt_" + store::NewID() : id;
    e.Type = std::move(type);
    e.EstablishmentID = est_.ID();
    e.Data = data.dump();
    return e;
  }
  // The channel defaults to desk so that a confirmation does not also queue the staff e-mail.
  // previous_status is left out altogether unless given.
  nlohmann::json Change(const std::string& status, const std::string& channel = "desk",
                        const std::string& previous = "") {
    nlohmann::json j{{"booking_id", booking_}, {"status", status}, {"channel", channel}};
    if (!previous.empty()) j["previous_status"] = previous;
    return j;
  }
  // Builds a new sink and service for each event, so what links two deliveries is the database and
  // the settings, not state kept in the sink.
  void Handle(const event::Event& e) { Sink(sink_svc())->Handle(ctx_, e); }
  std::shared_ptr<const Service> sink_svc() {
    // The sink owns its service; the fixture's one stays for reading the queue.
    auto d = svc_->D();
    return std::make_shared<Service>(d);
  }
};

TEST_P(SinkTest, ConfirmationQueuesTheCustomerAndForOnlineBookingsTheStaffOncePerEvent) {
  const auto online = Ev("booking.confirmed", Change("confirmed", "online"));
  Handle(online);
  // The same event object and so the same id: its two e-mails get the keys they already had, and
  // the queue stays at two rows instead of four.
  Handle(online);  // handed over twice
  auto q = Queue(est_);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].Template, "booking_confirmed");
  EXPECT_EQ(q[0].DedupeKey, "booking.confirmed:" + online.ID + ":booking_confirmed");
  EXPECT_EQ(q[0].Recipient, "anna@example.it");
  EXPECT_EQ(q[0].CustomerID, customer_);
  EXPECT_EQ(q[0].Payload["event_id"], online.ID);
  EXPECT_EQ(q[0].Payload["fingerprint"].get<std::string>().size(), 32u);
  EXPECT_EQ(q[1].Template, "manager_new_booking");
  EXPECT_EQ(q[1].Recipient, "staff@lido.example");
  EXPECT_FALSE(q[1].CustomerID);
  // The staff e-mail has no payload of its own, so only the event_id added on queueing is there.
  EXPECT_EQ(q[1].Payload, nlohmann::json({{"event_id", online.ID}}));

  // A desk booking adds the customer's e-mail alone, which brings the queue to three.
  Handle(Ev("booking.confirmed", Change("confirmed", "desk")));
  EXPECT_EQ(Kinds(est_), (Strings{"booking_confirmed", "manager_new_booking", "booking_confirmed"}));

  settings_->cfg.ToCustomer.Confirmation = false;
  settings_->cfg.ToManager.NewOnlineBooking = false;
  // With both switches off an online confirmation adds nothing, and the count stays at three.
  Handle(Ev("booking.confirmed", Change("confirmed", "online")));
  EXPECT_EQ(Queue(est_).size(), 3u);
}

TEST_P(SinkTest, ModificationGoesOutOnlyWhenTheCustomerWouldSeeADifference) {
  Handle(Ev("booking.confirmed", Change("confirmed")));
  // The booking row is untouched, so its fingerprint equals the one stored with the confirmation.
  Handle(Ev("booking.modified", Change("confirmed")));  // nothing visible changed
  EXPECT_EQ(Kinds(est_), Strings{"booking_confirmed"});

  // A new end date is something the customer sees, so from here on the fingerprint differs from
  // the stored one.
  db().Exec(ctx_, "UPDATE bookings SET ends_on = $1 WHERE id = $2", {calendar::Date::FromYMD(2026, 8, 12), booking_});
  // The difference is there, but the event's status is neither confirmed nor checked in. The same
  // change goes out two lines further on, once the status allows it.
  Handle(Ev("booking.modified", Change("pending_payment")));
  EXPECT_EQ(Kinds(est_), Strings{"booking_confirmed"});
  Handle(Ev("booking.modified", Change("checked_in")));
  EXPECT_EQ(Kinds(est_), (Strings{"booking_confirmed", "booking_modified"}));
  // The modification's fingerprint is the one compared next.
  Handle(Ev("booking.modified", Change("confirmed")));
  EXPECT_EQ(Queue(est_).size(), 2u);
}

// Changes the guest cannot see send no modification e-mail: a confirmation sent again keeps the
// print of what it shows, and arriving is no change to what was booked.
TEST_P(SinkTest, InternalChangesSendNoModification) {
  Handle(Ev("booking.confirmed", Change("confirmed")));
  // Queues a second booking_confirmed, which becomes the latest message to compare with. Without a
  // fingerprint in it, the note that follows would look like a change.
  svc_->ResendConfirmation(ctx_, &owner_, est_.ID(), booking_);
  Handle(Ev("booking.modified", Change("confirmed")));  // an internal note
  EXPECT_EQ(Kinds(est_), (Strings{"booking_confirmed", "booking_confirmed"}));

  // Changes the stored status as well as the event's, which shows that arrival does not enter the
  // fingerprint.
  db().Exec(ctx_, "UPDATE bookings SET status = 'checked_in' WHERE id = $1", {booking_});
  Handle(Ev("booking.modified", Change("checked_in")));  // a note on the beach
  EXPECT_EQ(Kinds(est_), (Strings{"booking_confirmed", "booking_confirmed"}));

  // A change the guest sees still goes out, after a confirmation sent again too.
  db().Exec(ctx_, "UPDATE bookings SET ends_on = $1 WHERE id = $2", {calendar::Date::FromYMD(2026, 8, 12), booking_});
  Handle(Ev("booking.modified", Change("checked_in")));
  EXPECT_EQ(Kinds(est_), (Strings{"booking_confirmed", "booking_confirmed", "booking_modified"}));
}

TEST_P(SinkTest, CancellationNeedsAnEarlierConfirmationOrAPendingApproval) {
  // The booking starts without confirmed_at and was merely held, so neither condition for the
  // e-mail is met.
  Handle(Ev("booking.cancelled", Change("cancelled", "desk", "held")));
  EXPECT_TRUE(Queue(est_).empty());
  Handle(Ev("booking.cancelled", Change("cancelled", "desk", "awaiting_approval")));
  EXPECT_EQ(Kinds(est_), Strings{"booking_cancelled"});
  // Sets the other condition: a previous status of confirmed would not be enough by itself, since
  // the sink looks at confirmed_at.
  db().Exec(ctx_, "UPDATE bookings SET confirmed_at = $1 WHERE id = $2", {clock_->Now(), booking_});
  Handle(Ev("booking.cancelled", Change("cancelled", "desk", "confirmed")));
  EXPECT_EQ(Queue(est_).size(), 2u);
  // A booking that is gone plans nothing.
  auto gone = Change("cancelled", "desk", "awaiting_approval");
  // The previous status alone would ask for an e-mail, so the missing booking is the one thing
  // that can prevent it here.
  gone["booking_id"] = store::NewID();
  Handle(Ev("booking.cancelled", gone));
  EXPECT_EQ(Queue(est_).size(), 2u);
}

TEST_P(SinkTest, PaymentsAndFailedMessagesFollowThePlan) {
  struct Case {
    std::string type;
    nlohmann::json data;
    Strings kinds;
    nlohmann::json payload;  // of the one e-mail, event_id left out
  };
  const auto msg = store::NewID();
  // Each case lists the event data, the kinds expected and the payload of its e-mail. Negative
  // amounts must come out positive, and the refund with p4 has no booking, so it queues nothing.
  const std::vector<Case> cases = {
      {"payment.failed", {{"payment_id", "p1"}, {"booking_id", booking_}, {"provider", "manual"}, {"amount", -1500}}, {}, {}},
      {"payment.failed",
       {{"payment_id", "p2"}, {"booking_id", booking_}, {"provider", "stripe"}, {"amount", -1500}},
       {"manager_payment_failed"},
       {{"amount", 1500}, {"payment_id", "p2"}}},
      {"payment.refunded",
       {{"payment_id", "p3"}, {"booking_id", booking_}, {"provider", "stripe"}, {"method", "card"}, {"amount", -2500}},
       {"refund_issued"},
       {{"amount", 2500}, {"payment_id", "p3"}, {"settlement", "refund"}, {"method", "card"}}},
      // Cash handed back at the desk: the e-mail must not promise days of waiting.
      {"payment.refunded",
       {{"payment_id", "p6"}, {"booking_id", booking_}, {"provider", "manual"}, {"method", "cash"}, {"amount", -700}},
       {"refund_issued"},
       {{"amount", 700}, {"payment_id", "p6"}, {"settlement", "refund"}, {"method", "cash"}}},
      // Settled as credit: the e-mail must know the money stayed as the customer's credit.
      {"payment.refunded",
       {{"payment_id", "p5"}, {"booking_id", booking_}, {"provider", "manual"}, {"method", "credit"}, {"amount", 1425}},
       {"refund_issued"},
       {{"amount", 1425}, {"payment_id", "p5"}, {"settlement", "credit"}, {"method", "credit"}}},
      {"payment.refunded", {{"payment_id", "p4"}, {"provider", "stripe"}, {"amount", -2500}}, {}, {}},
      {"message.failed", {{"message_id", msg}, {"template", "manager_payment_failed"}, {"attempts", 8}}, {}, {}},
      {"message.failed",
       {{"message_id", msg}, {"template", "booking_confirmed"}, {"booking_id", booking_}, {"attempts", 8}},
       {"manager_delivery_failed"},
       {{"failed_template", "booking_confirmed"}, {"attempts", 8}, {"failed_message_id", msg}}},
      {"booking.rejected", Change("rejected"), {"booking_rejected"}, {}},
      {"booking.checked_in", Change("checked_in"), {}, {}},
      {"booking.confirmed", "not a record", {}, {}},
  };
  for (const auto& c : cases) {
    // Empties the queue so that each case sees only its own rows.
    db().Exec(ctx_, "DELETE FROM message_log");
    Handle(Ev(c.type, c.data));
    auto q = Queue(est_);
    Strings kinds;
    for (const auto& m : q) kinds.push_back(m.Template);
    EXPECT_EQ(kinds, c.kinds) << c.type << " " << c.data;
    // An empty expected payload means it is not checked, as for booking.rejected. The event_id is
    // random and is removed before comparing.
    if (q.size() == 1 && !c.payload.empty()) {
      auto p = q[0].Payload;
      p.erase("event_id");
      EXPECT_EQ(p, c.payload) << c.type;
    }
  }
}

TEST_P(SinkTest, AnEmailWithoutAnAddressIsSkippedAlone) {
  // The establishment has no usable contact address yet either, so the staff e-mail has no
  // fallback and is dropped while the customer's is queued.
  settings_->cfg.Manager.clear();
  Handle(Ev("booking.approval_requested", Change("awaiting_approval")));
  EXPECT_EQ(Kinds(est_), Strings{"booking_approval_pending"});
  db().Exec(ctx_, "UPDATE establishments SET contact_email = 'desk@lido.example' WHERE id = $1", {est_.ID()});
  Handle(Ev("booking.approval_requested", Change("awaiting_approval")));
  auto q = Queue(est_);
  // One row from the first event and two from the second; the staff item is planned last, hence
  // index 2.
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[2].Recipient, "desk@lido.example");

  // A customer without an address, or anonymised, gets nothing; the staff still do.
  for (const auto& change :
       {"UPDATE customers SET email = NULL WHERE id = $1", "UPDATE customers SET email = '  ' WHERE id = $1"}) {
    // Restores a good address first, so each variant is tested by itself and not on top of the one
    // before.
    db().Exec(ctx_, "UPDATE customers SET email = 'anna@example.it' WHERE id = $1", {customer_});
    db().Exec(ctx_, change, {customer_});
    db().Exec(ctx_, "DELETE FROM message_log");
    Handle(Ev("booking.approval_requested", Change("awaiting_approval")));
    EXPECT_EQ(Kinds(est_), Strings{"manager_approval_requested"}) << change;
  }
}

TEST_P(SinkTest, AnonymisationCancelsAndWipesTheCustomersMessagesOnly) {
  Handle(Ev("booking.confirmed", Change("confirmed", "online")));
  // Together with the steps below this leaves customer messages in three states, sent, queued and
  // failed, next to one queued staff message.
  db().Exec(ctx_, "UPDATE message_log SET status = 'sent' WHERE template = 'booking_confirmed'");
  Handle(Ev("booking.rejected", Change("rejected")));
  auto failed = Ev("booking.cancelled", Change("cancelled", "desk", "awaiting_approval"));
  Handle(failed);
  db().Exec(ctx_, "UPDATE message_log SET status = 'failed' WHERE template = 'booking_cancelled'");

  Handle(Ev("customer.anonymized", {{"customer_id", customer_}}));
  // Unreadable data must neither throw nor touch a message.
  Handle(Ev("customer.anonymized", "garbage"));
  auto q = Queue(est_);
  // All four rows are still there: forgetting blanks them but deletes none.
  ASSERT_EQ(q.size(), 4u);
  for (const auto& m : q) {
    if (m.Template == "manager_new_booking") {
      EXPECT_EQ(m.Status, "queued");
      EXPECT_EQ(m.Recipient, "staff@lido.example");
      continue;
    }
    // What was sent stays sent, while the queued rejection and the failed cancellation both become
    // cancelled. The recipient is wiped in each of them.
    EXPECT_EQ(m.Status, m.Template == "booking_confirmed" ? "sent" : "cancelled") << m.Template;
    EXPECT_EQ(m.Recipient, "") << m.Template;
  }
}

TEST_P(SinkTest, IgnoresWhatItDoesNotHandle) {
  auto e = Ev("booking.confirmed", Change("confirmed"));
  e.EstablishmentID.clear();
  Handle(e);
  // A well-formed id that belongs to no establishment takes the other early exit, after the scope
  // lookup.
  e.EstablishmentID = store::NewID();  // gone
  Handle(e);
  EXPECT_TRUE(Queue(est_).empty());
  EXPECT_EQ(Sink(sink_svc())->Name(), "notify");
}

INSTANTIATE_TEST_SUITE_P(Dialects, SinkTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::notify
