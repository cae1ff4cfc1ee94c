/*
 * Runs cancellations against a real test database and checks the booking row, its spot
 * allocations, the audit diff and the money steps together. Payments go through a recorder that
 * still forwards to the store's own implementation, while refund reservations go to a fake with an
 * adjustable cap. The fixture builds a service around both, and the tests read the recorders after
 * the call to see which way the money went. The last test enters through a peer class, because it
 * drives the settlement of an unsold booking directly and not through Cancel.
 */
#include <gtest/gtest.h>

#include "domain/booking/status_fixture_testing.h"
#include "domain/booking/seeds_testing.h"

namespace velmora::booking::testing {
namespace {

// The store's payments, with every refund request kept.
class RecordingPayments : public Payments {
 public:
  explicit RecordingPayments(std::shared_ptr<const Payments> inner) : inner_(std::move(inner)) {}
  std::vector<store::Payment> ListByBooking(const Context& ctx, store::Querier& q,
                                            const store::EstablishmentScope& scope,
                                            std::string_view booking_id) const override {
    return inner_->ListByBooking(ctx, q, scope, booking_id);
  }
  store::Payment RecordRefund(const Context& ctx, store::Querier& q, const auth::Principal* p,
                              const store::EstablishmentScope& scope, const RefundRequest& req) const override {
    // Kept before the call is forwarded, so a request that the inner payments refuse is on the
    // list too.
    requests.push_back(req);
    return inner_->RecordRefund(ctx, q, p, scope, req);
  }
  // Mutable because the interface method is const; the same holds for the list in the fake below.
  mutable std::vector<RefundRequest> requests;

 private:
  std::shared_ptr<const Payments> inner_;
};

// Reserves up to cap of every amount asked.
class FakeCancelRefunds : public CancelRefunds {
 public:
  ReservedRefund ReserveCancellationRefund(const Context&, store::Querier&, const store::EstablishmentScope&,
                                           const store::Booking& b, Cents amount, std::string_view reason,
                                           const std::optional<std::string>& user_id) const override {
    // Logs the full amount asked, before the cap cuts it.
    asked.push_back({b.ID, amount, std::string(reason), user_id.value_or("")});
    Cents covered = std::min(amount, cap);
    // Asking 10000 with a cap of 4000 covers 4000; a cap of 0 gives back an empty reservation.
    if (covered <= 0) return {};
    return {covered, {"rr-1"}};
  }
  struct Ask {
    std::string booking_id;
    Cents amount;
    std::string reason, user_id;
  };
  Cents cap = 1'000'000;
  mutable std::vector<Ask> asked;
};

// Swaps the service of the base fixture's setup for one whose payments and refund reservations can
// be inspected. The tests share the seeded users, spots and clock of StatusTest.
class Cancel : public StatusTest {
 protected:
  void SetUp() override {
    StatusTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so this one has to stop by
    // itself.
    if (IsSkipped()) return;
    auto deps = NewDeps();
    // The recorder has to wrap the original payments before the next line replaces them in deps.
    payments_ = std::make_shared<RecordingPayments>(deps.Payments);
    deps.Payments = payments_;
    bookings_ = std::make_unique<Service>(deps);
    refunds_ = std::make_shared<FakeCancelRefunds>();
    bookings_->SetCancelRefunds(refunds_);
  }

  // Makes the booking one that Cancel refuses with ErrTicketOwned unless FromTicket is set.
  void OwnByTicket(const std::string& booking_id) {
    InsertOwningTicket(ctx_, db(), a_, booking_id, zone_.ID, created_);
  }

  std::shared_ptr<RecordingPayments> payments_;
  std::shared_ptr<FakeCancelRefunds> refunds_;
};

// The booking ID is fresh and names no row, so getting a ValidationError shows that the input
// checks ran before the lookup. "Policy" fails on its capital letter, and -1 fails although its
// settlement is valid.
TEST_P(Cancel, BadInputIsRefusedBeforeAnythingIsRead) {
  struct Case {
    std::string settlement;
    std::optional<Cents> amount;
    std::string field;
  } cases[] = {{"Policy", std::nullopt, "settlement"}, {"gift", 100, "settlement"}, {"refund", -1, "refund_amount"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    CancelInput in;
    in.Settlement = c.settlement;
    in.RefundAmount = c.amount;
    auto v = FailsWith<configerr::ValidationError>(
        [&] { bookings_->Cancel(ctx_, &viewer_, est(), store::NewID(), in); });
    ASSERT_TRUE(v);
    ASSERT_EQ(v->Fields().size(), 1u);
    EXPECT_EQ(v->Fields()[0].Field, c.field);
  }
}

TEST_P(Cancel, StaffCancelsWhatTheStatusTableAllows) {
  // The status table binds the owner too. The plan checks the transition before anything is
  // released, so the spot rows are still there after the refusal.
  auto pending = Seed("pending_payment", {spots_[0]});
  auto refused = FailsWith<TransitionError>([&] { bookings_->Cancel(ctx_, &owner_, est(), pending.ID, {}); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->what(), std::string("booking: invalid status transition pending_payment -> cancelled"));
  EXPECT_EQ(SpotRows(pending.ID), 6);

  auto held = Seed("held", {spots_[1]});
  CancelInput in;
  in.Reason = "  meteo  ";
  in.ExpectedVersion = held.Version;
  auto res = bookings_->Cancel(ctx_, &cashier_, est(), held.ID, in);
  EXPECT_TRUE(res.Applied);
  EXPECT_EQ(res.Detail.Booking.Status, "cancelled");
  EXPECT_EQ(res.Detail.Booking.CancelledAt, clock_->Now());
  EXPECT_EQ(res.Detail.Booking.CancelReason, "meteo");
  EXPECT_FALSE(res.Detail.Booking.HoldExpiresAt);
  EXPECT_EQ(SpotRows(held.ID), 0);
  // Compares the whole diff, so an unexpected key such as refund_due would fail here. The two
  // status entries do not come from cancelLocked; the surrounding change adds them.
  EXPECT_EQ(LastAudit(held.ID).diff,
            (nlohmann::json{{"refund_amount", 0}, {"refund_as", "refund"}, {"refund_percent", 0}, {"paid_amount", 0},
                            {"weather", false}, {"settlement", "policy"}, {"from_status", "held"},
                            {"to_status", "cancelled"}}));
  // The event has to name the released spot.
  auto ev = db().QueryOne(ctx_, "SELECT CAST(payload AS TEXT) FROM outbox_events WHERE type = 'booking.cancelled'")
                .Get<std::string>(0);
  EXPECT_NE(ev.find(spots_[1]), std::string::npos);
  // Nothing was paid, so the plan amounts to 0 and Cancel returns before it reaches either way of
  // giving money back.
  EXPECT_TRUE(payments_->requests.empty());
  EXPECT_TRUE(refunds_->asked.empty());
}

TEST_P(Cancel, PreviewWritesNothingAndSkipsTheTicketCheck) {
  auto b = Seed("confirmed", {spots_[0]});
  Pay(b.ID, "card", 10000);
  // Read again after the payment, so the version comparisons below start from the stored row.
  b = Get(b.ID);
  OwnByTicket(b.ID);

  CancelInput in;
  in.DryRun = true;
  in.Settlement = "refund";
  in.RefundAmount = 4000;
  auto res = bookings_->Cancel(ctx_, &cashier_, est(), b.ID, in);
  EXPECT_FALSE(res.Applied);
  EXPECT_EQ(res.Refund.Amount, 4000);
  EXPECT_EQ(res.Refund.As, "refund");
  EXPECT_EQ(res.Refund.PaidAmount, 10000);
  EXPECT_EQ(res.Detail.Booking.Status, "confirmed");
  EXPECT_EQ(Get(b.ID).Version, b.Version);
  EXPECT_TRUE(Audit(b.ID).empty());

  // A preview checks the expected version as well, and the error carries the version now stored.
  in.ExpectedVersion = b.Version - 1;
  auto stale = FailsWith<configerr::VersionConflictError>([&] { bookings_->Cancel(ctx_, &cashier_, est(), b.ID, in); });
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->Current(), b.Version);

  in = {};
  // The reset cleared DryRun and the stale version, so this is a real cancellation and it stops at
  // the ticket check.
  errors::ExpectIs([&] { bookings_->Cancel(ctx_, &cashier_, est(), b.ID, in); }, ErrTicketOwned);
  EXPECT_EQ(Get(b.ID).Status, "confirmed");
  in.FromTicket = true;
  EXPECT_EQ(bookings_->Cancel(ctx_, &cashier_, est(), b.ID, in).Detail.Booking.Status, "cancelled");
}

// Each case pays a booking, cancels it and follows the plan's amount to its end: recorded at once,
// reserved, or left due. Credit goes back as credit for the part that other money cannot cover.
// With 7000 by card and 3000 by credit, a refund of 10000 records 3000 as credit and asks for
// 7000, while a refund of 5000 fits in the card money and records nothing.
TEST_P(Cancel, MoneyIsSettledInTheCancellation) {
  struct Recorded {
    std::string as, method;
    Cents amount;
    std::string credit_source;
    bool operator==(const Recorded&) const = default;
  };
  // In "cash at once" the card paid 4000 of 10000, so 6000 returns as credit and the named method
  // takes the remaining 4000. In "partly reserved" the cap of 4000 leaves 6000 due.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Cents>> paid;  // method, amount
    std::string settlement;
    Cents amount;
    std::string method;
    bool weather;
    bool cashier;  // lacks "refunds.issue"
    Cents cap;     // of the reservation
    std::vector<Recorded> recorded;
    Cents asked;  // reservation asked for; 0: not asked
    Cents reserved, due;
  } cases[] = {
      {"cashier", {{"card", 10000}}, "refund", 10000, "", false, true, 1'000'000, {}, 0, 0, 10000},
      {"credit part first",
       {{"card", 7000}, {"credit", 3000}}, "refund", 10000, "", false, false, 1'000'000,
       {{"credit", "credit", 3000, "cancellation"}}, 7000, 7000, 0},
      {"money covers it", {{"card", 7000}, {"credit", 3000}}, "refund", 5000, "", false, false, 1'000'000, {}, 5000,
       5000, 0},
      {"partly reserved", {{"card", 10000}}, "refund", 10000, "", false, false, 4000, {}, 10000, 4000, 6000},
      {"as credit", {{"card", 10000}}, "credit", 8000, "", true, false, 1'000'000,
       {{"credit", "credit", 8000, "weather"}}, 0, 0, 0},
      {"cash at once",
       {{"credit", 6000}, {"card", 4000}}, "refund", 10000, "cash", true, false, 1'000'000,
       {{"credit", "credit", 6000, "weather"}, {"refund", "cash", 4000, ""}}, 0, 0, 0},
      {"nothing back", {{"card", 10000}}, "none", 10000, "", false, false, 1'000'000, {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorders outlive a round, so they are emptied before the next case is counted.
    payments_->requests.clear();
    refunds_->asked.clear();
    refunds_->cap = c.cap;
    auto b = Seed("confirmed", {spots_[0]});
    for (const auto& [method, amount] : c.paid) Pay(b.ID, method, amount);

    CancelInput in;
    in.Settlement = c.settlement;
    in.RefundAmount = c.amount;
    in.RefundMethod = c.method;
    in.Weather = c.weather;
    auto res = bookings_->Cancel(ctx_, c.cashier ? &cashier_ : &owner_, est(), b.ID, in);
    EXPECT_EQ(res.Detail.Booking.Status, "cancelled");

    std::vector<Recorded> recorded;
    for (const auto& r : payments_->requests) recorded.push_back({r.As, r.Method, r.Amount, r.CreditSource});
    EXPECT_EQ(recorded, c.recorded);
    // Recorded holds the refund made through a named method or as a full credit. The separate
    // credit part does not fill it, so "credit part first" has a request on the list and no value
    // here.
    EXPECT_EQ(res.Recorded.has_value(), !c.method.empty() || c.settlement == "credit");
    if (c.asked > 0) {
      ASSERT_EQ(refunds_->asked.size(), 1u);
      EXPECT_EQ(refunds_->asked[0].amount, c.asked);
      EXPECT_EQ(refunds_->asked[0].reason, "panel_cancellation");
      // The reservation is made in the name of the user who cancelled.
      EXPECT_EQ(refunds_->asked[0].user_id, owner_.UserID);
    } else {
      EXPECT_TRUE(refunds_->asked.empty());
    }
    EXPECT_EQ(res.RefundReserved, c.reserved);
    EXPECT_EQ(res.RefundDue, c.due);

    auto diff = LastAudit(b.ID).diff;
    EXPECT_EQ(diff["settlement"], c.settlement);
    EXPECT_EQ(diff.contains("refund_due"), c.due > 0);
    EXPECT_EQ(diff.contains("refund_reserved"), c.reserved > 0);
    if (c.due > 0) {
      EXPECT_EQ(diff["refund_due"], c.due);
    }
    // The credit-paid part that went back as credit.
    Cents credit_part = 0;
    // With settlement "credit" the whole sum is credit and no part is split off, so the diff has
    // no such key.
    if (c.settlement == "refund" && !c.recorded.empty() && c.recorded[0].as == "credit") {
      credit_part = c.recorded[0].amount;
    }
    EXPECT_EQ(diff.value("refund_credit_part", Cents{0}), credit_part);
    // The ledger lowered the paid amount by what was recorded.
    Cents paid = 0, back = 0;
    for (const auto& [m, a] : c.paid) paid += a;
    for (const auto& r : c.recorded) back += r.amount;
    // A reservation does not lower the paid amount: in "credit part first" 7000 stays paid after
    // 3000 was recorded.
    EXPECT_EQ(res.Detail.Booking.PaidAmount, paid - back);
    // The next case seeds the same spot, so no row of this booking may still hold it.
    db().Exec(ctx_, "DELETE FROM spot_allocations WHERE booking_id = $1", {b.ID});
  }
}

// Cancel does not check the method itself, so "bitcoin" is refused when the refund is recorded,
// after the release and the status change. The checks below therefore prove that the whole
// transaction is rolled back.
TEST_P(Cancel, ARefusedRefundLeavesTheBookingAsItWas) {
  auto b = Seed("confirmed", {spots_[0]});
  Pay(b.ID, "card", 10000);
  b = Get(b.ID);
  CancelInput in;
  in.Settlement = "refund";
  in.RefundMethod = "bitcoin";
  in.RefundAmount = 5000;
  auto v = FailsWith<configerr::ValidationError>([&] { bookings_->Cancel(ctx_, &owner_, est(), b.ID, in); });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Fields()[0].Field, "method");
  auto now = Get(b.ID);
  EXPECT_EQ(now.Status, "confirmed");
  EXPECT_EQ(now.Version, b.Version);
  EXPECT_EQ(SpotRows(b.ID), 6);
  EXPECT_TRUE(Audit(b.ID).empty());
  // Just the card payment from the setup.
  EXPECT_EQ(Count("payments"), 1);
}

TEST_P(Cancel, AnUnusedPaidBookingGivesItsCreditBackFirst) {
  auto b = Seed("held", {spots_[0]});
  Pay(b.ID, "credit", 3000);
  Pay(b.ID, "card", 2000, "in", "stripe");
  // The step that was there runs after the credit went back.
  std::vector<std::size_t> seen;
  // The step notes how many refund requests exist when it runs; 1 means that the credit had
  // already gone back.
  outcome o{"booking.expired", "", nullptr, std::nullopt,
            [&](const Context&, store::Tx&, const store::Booking&) { seen.push_back(payments_->requests.size()); }};
  ServiceTestPeer peer(*bookings_);
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
    peer.MutateInTx(ctx_, tx, a_, b.ID,
                    [&](const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& row) {
                      peer.SettleUnsold(ctx, tx, scope, row, o);
                      return o;
                    });
  });
  ASSERT_EQ(payments_->requests.size(), 1u);
  EXPECT_EQ(payments_->requests[0].Amount, 3000);
  EXPECT_EQ(payments_->requests[0].As, "credit");
  EXPECT_EQ(payments_->requests[0].Reason, "cancellation: credit-paid part returned as credit");
  EXPECT_EQ(seen, std::vector<std::size_t>{1});
  EXPECT_EQ(LastAudit(b.ID).diff["refund_credit_part"], 3000);
  // Of the 5000 paid, 3000 went back as credit; the card's 2000 still counts as paid.
  EXPECT_EQ(Get(b.ID).PaidAmount, 2000);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Cancel, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking::testing
