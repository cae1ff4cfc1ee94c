/*
 * Tests voiding against a real database, with the booking service replaced by a fake that cancels
 * by plain SQL. The service under test hands its transaction to the fake through BookingsIn, so a
 * rollback covers both sides. The recorded calls show what the void asked for, and also which
 * refusals came before the booking was reached.
 */
#include <gtest/gtest.h>

#include "domain/ticketing/fixture_testing.h"
#include "store/tickets.h"

namespace velmora::ticketing {
namespace {

// Cancels on the void's transaction and remembers what it was asked.
class FakeBookings final : public Bookings {
 public:
  // The call is recorded before the failure is thrown, so refused attempts count too. The result
  // is empty: no payment is recorded, and the voided ticket gets no refund payment id.
  booking::CancelResult Cancel(const Context& ctx, const auth::Principal*, std::string_view, std::string_view booking_id,
                               booking::CancelInput in) override {
    calls.push_back(in);
    if (fail) throw std::runtime_error("booking: cancel refused");
    q->Exec(ctx, "UPDATE bookings SET status = 'cancelled' WHERE id = $1", {std::string(booking_id)});
    return {};
  }
  // Set by BookingsIn on each void; it points at that void's transaction and must not be used
  // after it ends.
  store::Querier* q = nullptr;
  bool fail = false;
  std::vector<booking::CancelInput> calls;
};

class Void : public TicketTest {
 protected:
  void SetUp() override {
    TicketTest::SetUp();
    // A skip in the base SetUp does not stop this one, so it has to return by itself before using
    // the fixture.
    if (IsSkipped()) return;
    bookings_ = std::make_shared<FakeBookings>();
    // Replaces the fixture's service with one that can void.
    svc_ = std::make_unique<Service>(Deps{.DB = t_->db.get(), .Clock = clock_,
                                          .Audit = std::make_shared<audit::Writer>(clock_), .Bookings = bookings_,
                                          .BookingsIn = [this](store::Querier* q) {
                                            bookings_->q = q;
                                            return std::static_pointer_cast<Bookings>(bookings_);
                                          }});
    manager_ = Person("capo@example.com", "manager");
  }
  View VoidIt(const Ticket& t, VoidInput in) { return svc_->Void(ctx_, &manager_, "10.0.0.3", scope_.ID(), t.ID, in); }

  std::shared_ptr<FakeBookings> bookings_;
  auth::Principal manager_;
};

// Goes through a failed cancellation, a stale version, the void itself and then the refusals that
// follow from the ticket's state.
TEST_P(Void, CancelsTheBookingAndVoidsOnceInOneTransaction) {
  auto in = Entry(Booking(db()));
  in.PaymentMethod = "card";
  auto t = IssueNow(in);

  bookings_->fail = true;
  EXPECT_THROW(VoidIt(t, {.Reason = "errore"}), std::runtime_error);
  // The exception from the fake rolled the transaction back, so the ticket is still valid.
  EXPECT_EQ(store::GetTicket(ctx_, db(), scope_, t.ID).Status, "valid");
  bookings_->fail = false;
  // The ticket is at version 1, so 7 is refused before the booking is asked.
  ExpectIs([&] { VoidIt(t, {.Reason = "errore", .ExpectedVersion = 7}); }, configerr::ErrVersionConflict);

  auto v = VoidIt(t, {.Reason = "  cliente andato via ", .ExpectedVersion = 1});
  EXPECT_EQ(v.State, "voided");
  EXPECT_EQ(v.Ticket.VoidReason, "cliente andato via");
  EXPECT_EQ(v.Ticket.VoidedByUserID, manager_.UserID);
  // The update raised the version from 1 to 2, while the ticket keeps its number.
  EXPECT_EQ(v.Ticket.Version, 2);
  EXPECT_EQ(v.Ticket.TicketNumber, 1);
  // One call that failed and one that succeeded; the version conflict added none.
  ASSERT_EQ(bookings_->calls.size(), 2u);
  const auto& c = bookings_->calls.back();
  EXPECT_EQ(c.Reason, "Biglietto annullato: cliente andato via");
  EXPECT_EQ(c.Settlement, "refund");
  EXPECT_EQ(c.RefundAmount, 1200);
  EXPECT_EQ(c.RefundMethod, "card");
  EXPECT_TRUE(c.FromTicket);
  auto audit = db().QueryOne(ctx_, "SELECT diff FROM audit_log WHERE entity_id = $1 AND action = 'ticket.voided'", {t.ID});
  EXPECT_EQ(nlohmann::json::parse(audit.Get<std::string>(0))["refund"], "refund");

  ExpectIs([&] { VoidIt(t, {.Reason = "di nuovo"}); }, ErrTicketVoided);
  auto entered = IssueNow(Entry(Booking(db())));
  // Marked as entered directly in the store, without a check-in.
  ASSERT_TRUE(store::MarkTicketEntered(ctx_, db(), scope_, entered.ID, std::nullopt, kT0));
  ExpectIs([&] { VoidIt(entered, {.Reason = "errore", .Refund = "none"}); }, ErrTicketAlreadyEntered);
  // Still two: neither the voided nor the entered ticket got as far as the cancellation.
  EXPECT_EQ(bookings_->calls.size(), 2u);
  ExpectIs([&] { VoidIt(Ticket{.ID = store::NewID()}, {.Reason = "errore"}); }, ErrTicketNotFound);
}

TEST_P(Void, RefusesBadInputCreditForTheWalkInAndMissingRights) {
  auto t = IssueNow(Entry(Booking(db())));
  try {
    // Two faults at once: the blank reason is empty after trimming, and "cash" is a payment
    // method, not a settlement.
    VoidIt(t, {.Reason = " ", .Refund = "cash"});
    ADD_FAILURE() << "voided";
  } catch (const configerr::ValidationError& e) {
    EXPECT_EQ(e.Fields(), (std::vector<configerr::FieldError>{{"reason", "Indica il motivo (massimo 500 caratteri)."},
                                                               {"refund", "Usa refund, credit o none."}}));
  }
  // One byte over the limit of 500.
  ExpectIs([&] { VoidIt(t, {.Reason = std::string(501, 'x'), .Refund = "none"}); }, configerr::ErrValidationFailed);

  // Makes the customer of the fixture's bookings the walk-in customer, which is what rules out
  // credit below.
  db().Exec(ctx_,
            "INSERT INTO daily_sale_settings (establishment_id, walk_in_customer_id, created_at, updated_at) VALUES ($1, "
            "$2, $3, $3)",
            {scope_.ID(), customer_, kT0});
  ExpectIs([&] { VoidIt(t, {.Reason = "errore", .Refund = "credit"}); }, configerr::ErrValidationFailed);
  // A cashier may void without money back but not refund.
  ExpectIs([&] { svc_->Void(ctx_, &cashier_, "", scope_.ID(), t.ID, {.Reason = "errore"}); }, auth::ErrForbidden);
  // None of the refusals above reached the booking.
  EXPECT_TRUE(bookings_->calls.empty());
  EXPECT_EQ(svc_->Void(ctx_, &cashier_, "", scope_.ID(), t.ID, {.Reason = "errore", .Refund = "none"}).State, "voided");
  // With "none" no refund method is passed on, although the ticket has a payment method.
  EXPECT_EQ(bookings_->calls.back().RefundMethod, "");
}

INSTANTIATE_TEST_SUITE_P(Dialects, Void, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::ticketing
