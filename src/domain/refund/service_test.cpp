// Guaranteed refunds on both dialects, through the real gateway over a scriptable card driver:
// reserved newest payment first, sent once per claimed attempt, retried on the backoff schedule
// with stable provider keys, dead-lettered with one notice per cycle, and retried by staff.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/gateway/fixture_testing.h"
#include "domain/refund/service.h"
#include "errors/testing.h"
#include "store/payments.h"

namespace velmora::refund {
namespace {

using namespace std::chrono_literals;
using errors::ExpectIs;
using gateway::testing::DriverError;

// Puts the refund service on top of the gateway fixture, sharing its database, clock and card
// driver. Tests script the driver's answers, move the clock by hand and read the results back from
// the database.
class Refunds : public gateway::testing::GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    // A skip in the base SetUp does not end this function, and the code below needs the finished
    // fixture.
    if (IsSkipped()) return;
    settings_->Set(a_, "card", "live", "whsec_live");
    // No logger and no alerter, so the tests also cover the paths without them. Ten attempts per
    // cycle is what the expected counts and keys below build on.
    svc_refund_ = std::make_shared<Service>(Deps{&db(), clock_, audit_, nullptr, GatewaySender(gw_), nullptr, 10});
  }

  // One more online payment of amount on the booking, confirmed by a signed notification.
  store::PaymentIntent PayOnline(const store::Booking& b, Cents amount) {
    // The counter keeps session, event and payment ids distinct, so one booking can be paid
    // several times in a test.
    auto n = std::to_string(++payments_);
    auto i = Intent(b, "cs_" + n, "pending", "live");
    // The stored amount is set before the notification is delivered, so that the two agree.
    db().Exec(ctx_, "UPDATE payment_intents SET amount = $1 WHERE id = $2", {amount, i.ID});
    auto done = Event("evt_" + n, "payment.succeeded", i.ExternalID, {{"payment_intent", "pi_" + n}});
    done["amount"] = amount;
    Deliver(done, "whsec_live");
    auto paid = Read(i.ID);
    EXPECT_EQ(paid.Status, "succeeded");
    return paid;
  }
  store::Booking PaidBooking(Cents amount) {
    auto b = Priced("pending_payment", amount);
    PayOnline(b, amount);
    // Read again because the payment changed the booking in the database after b was loaded.
    return Get(b.ID);
  }

  // Gives each call its own transaction, as a cancellation would. A refusal leaves through
  // RunInTx, so nothing of that call is kept.
  Reservation Reserve(const store::Booking& b, Cents amount) {
    Reservation r;
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
      r = svc_refund_->Reserve(ctx_, tx, a_, ReserveInput{b, amount, "panel_cancellation", owner_.UserID});
    });
    return r;
  }
  store::RefundRequest Row(const std::string& id) { return store::GetRefundRequest(ctx_, db(), a_, id); }
  // Counts the calls that reached the driver, refused ones included. The lock is needed because
  // the racing test sends from several threads.
  size_t Sent() {
    std::lock_guard lock(card().mu);
    return card().refunds.size();
  }
  // Needs at least one earlier call, as back() on an empty list is undefined.
  std::string LastKey() {
    std::lock_guard lock(card().mu);
    return card().refunds.back().IdempotencyKey;
  }
  // Queues n refusals for the coming refund calls and drops what an earlier script left over. The
  // service reports these as provider_refused.
  void Refuse(int n) {
    std::lock_guard lock(card().mu);
    card().fail.clear();
    for (int i = 0; i < n; ++i) card().fail.push_back(std::make_exception_ptr(DriverError("declined", false, false, "")));
  }
  // Like Refuse, but with the flag that makes the failure read as provider_unavailable, where the
  // provider's answer is unknown.
  void Unreachable(int n) {
    std::lock_guard lock(card().mu);
    card().fail.clear();
    for (int i = 0; i < n; ++i) card().fail.push_back(std::make_exception_ptr(DriverError("reset", true, false, "")));
  }
  // Moves the clock to the request's next attempt and runs the job.
  void RunAtNext(const std::string& id) {
    auto r = Row(id);
    // A failed assertion returns from this helper only; the calling test goes on.
    ASSERT_TRUE(r.NextAttemptAt);
    // The clock lands exactly on the due time, so a request must count as due at that instant and
    // not just after it.
    clock_->Set(*r.NextAttemptAt);
    svc_refund_->RunDue(ctx_);
  }
  std::int64_t Notices(const std::string& id) {
    // Notices are filed under the booking, not the request, so the row is read first to get its
    // booking id.
    return CountWhere("SELECT COUNT(*) FROM admin_notifications WHERE kind = 'refund_failed' AND resource_id = $1",
                      {Row(id).BookingID});
  }

  std::shared_ptr<Service> svc_refund_;
  int payments_ = 0;
};

TEST_P(Refunds, ReservesNewestPaymentFirstWithinWhatIsRefundable) {
  auto b = Priced("pending_payment", 10000);
  auto older = PayOnline(b, 6000);
  // Separates the two payments in time, so which one is newest is beyond doubt.
  clock_->Advance(1min);
  auto newer = PayOnline(b, 4000);
  b = Get(b.ID);

  // The newer payment gives all its 4000 and the older one the remaining 3000. That leaves 3000 on
  // the older payment, which is why the second reservation below gets as far as the insert and is
  // refused there.
  auto r = Reserve(b, 7000);
  EXPECT_EQ(r.Amount, 7000);
  ASSERT_EQ(r.Requests.size(), 2u);
  EXPECT_EQ(r.Requests[0].PaymentIntentID, newer.ID);
  EXPECT_EQ(r.Requests[0].Amount, 4000);
  EXPECT_EQ(r.Requests[1].PaymentIntentID, older.ID);
  EXPECT_EQ(r.Requests[1].Amount, 3000);
  EXPECT_EQ(r.Requests[1].IdempotencyKey, "refund:" + b.ID + ":" + older.ID);
  EXPECT_EQ(Row(r.Requests[0].ID).Status, "pending");
  // One entry for each request, not one for the whole reservation.
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM audit_log WHERE action = 'booking.refund_reserved' AND entity_id = $1",
                       {b.ID}),
            2);

  // A second live request for a payment that still holds money is refused, and the
  // cancellation with it.
  ExpectIs([&] { Reserve(Get(b.ID), 3000); }, payment::ErrRefundInProgress);

  // More than was paid online is reserved only up to it; what the requests hold is not
  // refundable again.
  auto whole = PaidBooking(5000);
  EXPECT_EQ(Reserve(whole, 9000).Amount, 5000);
  // All 5000 are held by the first request, so the payment is skipped before the insert: the
  // result is zero, not a conflict.
  EXPECT_EQ(Reserve(whole, 9000).Amount, 0);
}

TEST_P(Refunds, DeskAndManualPaymentsGetNoRequest) {
  auto b = Priced("pending_payment", 5000);
  auto manual = Intent(b, "m_1", "succeeded", "live");
  // The payment has succeeded and covers the amount, so its provider is what keeps it out.
  db().Exec(ctx_, "UPDATE payment_intents SET provider = 'manual' WHERE id = $1", {manual.ID});
  auto r = Reserve(b, 5000);
  EXPECT_EQ(r.Amount, 0);
  EXPECT_TRUE(r.Requests.empty());
  // An amount of zero returns before payments are looked at.
  EXPECT_EQ(Reserve(b, 0).Amount, 0);
}

TEST_P(Refunds, ASendRefundsThroughTheProviderOnce) {
  auto b = PaidBooking(5000);
  auto r = Reserve(b, 5000);
  svc_refund_->SendNow(ctx_, a_, {r.Requests[0].ID});
  auto row = Row(r.Requests[0].ID);
  EXPECT_EQ(row.Status, "succeeded");
  EXPECT_EQ(row.Attempts, 1);
  ASSERT_TRUE(row.PaymentID);
  EXPECT_FALSE(row.NextAttemptAt);
  EXPECT_TRUE(row.CompletedAt);
  // The first attempt uses the base key without a suffix.
  EXPECT_EQ(LastKey(), row.IdempotencyKey);
  EXPECT_EQ(store::RefundedOfPayment(ctx_, db(), a_, Read(row.PaymentIntentID).PaymentID.value()), 5000);
  // A finished request must be left alone by the job and also by a direct send that names its id.
  svc_refund_->RunDue(ctx_);
  svc_refund_->SendNow(ctx_, a_, {row.ID});
  EXPECT_EQ(Sent(), 1u);
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM audit_log WHERE action = 'booking.refund_succeeded'", {}), 1);
}

// A refusing provider: the gaps grow, the tenth failure ends the cycle with one notice; a retry
// starts a new cycle at once, under a fresh key.
TEST_P(Refunds, RefusalsFollowTheBackoffThenRetryStartsANewCycle) {
  auto b = PaidBooking(5000);
  auto id = Reserve(b, 5000).Requests[0].ID;
  // More refusals than the test has attempts, so no call gets through.
  Refuse(100);
  // Nine waits lie between ten attempts; from the sixth on they stay at 12h.
  const std::vector<std::chrono::nanoseconds> gaps{1min, 5min, 30min, 2h, 6h, 12h, 12h, 12h, 12h};
  std::set<std::string> keys;
  svc_refund_->SendNow(ctx_, a_, {id});
  // Each pass checks the state left by one attempt and then triggers the next, so the loop ends
  // with the tenth attempt made.
  for (size_t i = 0; i < gaps.size(); ++i) {
    auto row = Row(id);
    ASSERT_EQ(row.Status, "pending") << "after attempt " << row.Attempts;
    EXPECT_EQ(row.LastError, "provider_refused");
    EXPECT_EQ(*row.NextAttemptAt - clock_->Now(), gaps[i]) << "after attempt " << row.Attempts;
    keys.insert(LastKey());
    RunAtNext(id);
  }
  // The loop stores a key before it sends again, so the tenth key is still to be added.
  keys.insert(LastKey());
  auto dead = Row(id);
  EXPECT_EQ(dead.Status, "failed");
  EXPECT_EQ(dead.Attempts, 10);
  EXPECT_FALSE(dead.NextAttemptAt);
  EXPECT_EQ(Notices(id), 1);
  EXPECT_EQ(keys.size(), 10u);  // every refused intent is failed, so each attempt has its own key
  // A failed request has no next attempt time, so the job must not pick it up.
  svc_refund_->RunDue(ctx_);
  EXPECT_EQ(Sent(), 10u);

  auto again = svc_refund_->Retry(ctx_, &owner_, "10.0.0.9", est(), id);
  EXPECT_EQ(Sent(), 11u);
  EXPECT_EQ(LastKey(), dead.IdempotencyKey + ":a11");
  EXPECT_EQ(again.Attempts, 11);
  EXPECT_EQ(again.Status, "pending");
  // Attempt 11 is position 1 of the second cycle, so the wait is back to one minute.
  EXPECT_EQ(*again.NextAttemptAt - clock_->Now(), 1min);
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM audit_log WHERE action = 'booking.refund_retried' AND ip = "
                       "'10.0.0.9'",
                       {}),
            1);
  ExpectIs([&] { svc_refund_->Retry(ctx_, &owner_, "", est(), id); }, ErrNotRetryable);
}

TEST_P(Refunds, APermanentFailureEndsTheCycleAndARetryJumpsToTheNext) {
  auto b = PaidBooking(5000);
  auto id = Reserve(b, 5000).Requests[0].ID;
  // Two refusals use up attempts 1 and 2. The third then fails because the driver no longer offers
  // refunds, which is permanent and ends the cycle early.
  Refuse(2);
  svc_refund_->SendNow(ctx_, a_, {id});
  RunAtNext(id);
  card().caps.Refunds = false;
  RunAtNext(id);
  auto row = Row(id);
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(row.Attempts, 3);
  EXPECT_EQ(row.LastError, "refund_not_supported");
  EXPECT_EQ(Notices(id), 1);

  card().caps.Refunds = true;
  auto again = svc_refund_->Retry(ctx_, &owner_, "", est(), id);
  EXPECT_EQ(again.Status, "succeeded");
  // The retry lifts the count from 3 to 10, and the send makes it 11. Attempts 4 to 10 were never
  // made.
  EXPECT_EQ(again.Attempts, 11);
  EXPECT_EQ(LastKey(), row.IdempotencyKey + ":a11");
  EXPECT_EQ(Notices(id), 1);

  // Money taken back by other means meanwhile: the provider refund refuses the amount at once.
  auto other = PaidBooking(5000);
  auto oid = Reserve(other, 5000).Requests[0].ID;
  // Refunding 100 directly leaves 4900, less than the 5000 the request holds, so its first attempt
  // already fails for good.
  gw_->RefundViaProvider(ctx_, a_,
                         gateway::RefundRequest{other.ID, Read(Row(oid).PaymentIntentID).PaymentID.value(), 100, "x", "", {}});
  svc_refund_->SendNow(ctx_, a_, {oid});
  EXPECT_EQ(Row(oid).Status, "failed");
  EXPECT_EQ(Row(oid).Attempts, 1);
  EXPECT_EQ(Row(oid).LastError, "exceeds_refundable");
}

// Unreachable from the start: one key for every attempt until the provider would no longer
// recognise it, then the request fails rather than risk a second refund under a new key.
TEST_P(Refunds, AnOutageKeepsOneKeyUntilItsWindowEnds) {
  auto b = PaidBooking(5000);
  auto id = Reserve(b, 5000).Requests[0].ID;
  Unreachable(100);
  const auto first = clock_->Now();
  svc_refund_->SendNow(ctx_, a_, {id});
  // The index is the number of the attempt being made; attempt 1 was the direct send above.
  for (int i = 2; i <= 7; ++i) RunAtNext(id);
  auto row = Row(id);
  EXPECT_EQ(row.Status, "pending");
  EXPECT_EQ(row.Attempts, 7);
  EXPECT_EQ(row.LastError, "provider_unavailable");
  {
    // The block releases the lock before Sent below takes it again.
    std::lock_guard lock(card().mu);
    ASSERT_EQ(card().refunds.size(), 7u);
    for (const auto& r : card().refunds) EXPECT_EQ(r.IdempotencyKey, row.IdempotencyKey);
  }
  RunAtNext(id);
  // The seven waits add up: 1, 5 and 30 minutes, then 2, 6, 12 and 12 hours. The seventh attempt,
  // at 20h36min, still went out under the old key; the eighth comes too late for it.
  EXPECT_EQ(clock_->Now() - first, 32h + 36min);
  row = Row(id);
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(row.Attempts, 8);
  EXPECT_EQ(row.LastError, "idempotency_window_elapsed");
  // The eighth attempt is counted on the row but makes no provider call.
  EXPECT_EQ(Sent(), 7u);
  auto intent = Read(row.RefundIntentID.value());
  EXPECT_EQ(intent.Status, "failed");
  EXPECT_EQ(intent.FailureReason, "idempotency_window_elapsed");
}

TEST_P(Refunds, AnAcceptedRefundIsOnlyCheckedUntilConfirmed) {
  // The provider accepts the refund without confirming it yet.
  card().refundStatus = "pending";
  auto b = PaidBooking(5000);
  auto id = Reserve(b, 5000).Requests[0].ID;
  svc_refund_->SendNow(ctx_, a_, {id});
  auto row = Row(id);
  EXPECT_EQ(row.Status, "processing");
  // An accepted refund is checked again after two minutes, not after the one minute a first
  // failure waits.
  EXPECT_EQ(*row.NextAttemptAt - clock_->Now(), 2min);
  RunAtNext(id);
  // A check is not an attempt, so waiting for confirmation does not use up the cycle.
  EXPECT_EQ(Row(id).Attempts, 1);
  // The notification settles the refund intent; the request itself takes that over in the next
  // run.
  Deliver(Event("evt_re", "payment.refunded", Read(*row.RefundIntentID).ExternalID, {{"outcome", "refund_single"}}),
          "whsec_live");
  RunAtNext(id);
  row = Row(id);
  EXPECT_EQ(row.Status, "succeeded");
  EXPECT_EQ(row.Attempts, 1);
  EXPECT_EQ(Sent(), 1u);
}

// The job, an immediate send and a staff retry racing on one request: one provider call.
TEST_P(Refunds, RacingWorkersMakeOneCallPerAttempt) {
  // Several rounds give the threads more chances to interleave.
  for (int round = 0; round < 3; ++round) {
    auto b = PaidBooking(5000);
    auto id = Reserve(b, 5000).Requests[0].ID;
    // The driver's list grows over the rounds, so each one compares with its own starting count.
    const size_t before = Sent();
    std::vector<std::thread> workers;
    workers.emplace_back([&] { svc_refund_->RunDue(ctx_); });
    workers.emplace_back([&] { svc_refund_->SendNow(ctx_, a_, {id}); });
    // Called without the catch that SendNow has: an exception leaving a thread ends the whole
    // program, so a worker that finds the request taken must return quietly.
    workers.emplace_back([&] { svc_refund_->Process(ctx_, a_, id); });
    for (auto& w : workers) w.join();
    EXPECT_EQ(Sent() - before, 1u);
    EXPECT_EQ(Row(id).Status, "succeeded");
    EXPECT_EQ(Row(id).Attempts, 1);
  }
}

TEST_P(Refunds, ListChecksItsFilter) {
  auto b = PaidBooking(5000);
  auto id = Reserve(b, 5000).Requests[0].ID;
  auto page = svc_refund_->List(ctx_, &owner_, est(), store::RefundRequestFilter{"pending", "", "", 500});
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Items[0].ID, id);
  EXPECT_EQ(page.Items[0].BookingCode, b.Code);
  // Caught by hand because the test compares the field and message, not just the kind of error.
  try {
    svc_refund_->List(ctx_, &owner_, est(), store::RefundRequestFilter{"open", "", "", 0});
    ADD_FAILURE() << "accepted";
  } catch (const configerr::ValidationError& v) {
    EXPECT_EQ(v.Fields(), (std::vector<configerr::FieldError>{{"status", "Stato non valido."}}));
  }
  ExpectIs([&] { svc_refund_->List(ctx_, &owner_, est(), store::RefundRequestFilter{"", "", "%%", 0}); },
           store::ErrInvalidCursor);
  // The request is still pending, and a retry takes failed ones only.
  ExpectIs([&] { svc_refund_->Retry(ctx_, &owner_, "", est(), id); }, ErrNotRetryable);
}

TEST(RefundSchedule, CodesAndKeys) {
  EXPECT_EQ(IntentKey("refund:b:p", 1), "refund:b:p");
  EXPECT_EQ(IntentKey("refund:b:p", 3), "refund:b:p:a3");
  struct Case {
    std::exception_ptr err;
    std::string code;
    bool permanent;
  };
  // The first case is wrapped in a prefix to show that the code is found beneath it. The
  // not-online and the amount errors are both validation errors and must still get different
  // codes.
  const std::vector<Case> cases{
      {std::make_exception_ptr(errors::Prefix("gateway", std::make_exception_ptr(gateway::ErrProviderUnavailable))),
       "provider_unavailable", false},
      {std::make_exception_ptr(gateway::ErrProviderRefused), "provider_refused", false},
      {std::make_exception_ptr(gateway::ErrNoProvider), "provider_not_configured", false},
      {std::make_exception_ptr(gateway::ErrRefundsUnsupported), "refund_not_supported", true},
      {std::make_exception_ptr(gateway::ErrNotOnlinePayment), "not_online_payment", true},
      {std::make_exception_ptr(gateway::ErrRefundKeyReused), "idempotency_mismatch", true},
      {std::make_exception_ptr(configerr::Invalid("amount", "troppo")), "exceeds_refundable", true},
      {std::make_exception_ptr(ErrDeadlineExceeded), "interrupted", false},
      {std::make_exception_ptr(errors::Error("boom")), "internal_error", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorCode(c.err), c.code);
    EXPECT_EQ(Permanent(c.code), c.permanent) << c.code;
  }
}

// Runs each Refunds test once per database dialect. The schedule test above needs no database and
// so stays a plain TEST.
INSTANTIATE_TEST_SUITE_P(Dialects, Refunds, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::refund
