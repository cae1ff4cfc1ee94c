/*
 * Exercises the booking sweeps and the single-booking expiry against a real test database, once
 * per dialect. The tests seed bookings, move their hold ends or the clock, run a sweep, then read
 * back the booking, its allocation rows, its payments and its last audit entry. A fake refunder
 * stands in for the payment gateway and notes what was already written when it was called, which
 * lets the tests check the order of a settlement as well as its amounts.
 */
#include "domain/booking/jobs.h"

#include <functional>

#include <gtest/gtest.h>

#include "domain/booking/status_fixture_testing.h"

namespace velmora::booking::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Records when the gateway is asked to refund an expired booking, and what was written by then.
class FakeRefunder : public ExpiredRefunder {
 public:
  explicit FakeRefunder(store::DB& db) : db_(db) {}
  // Reads through the q it is given rather than a connection of its own, so it sees the rows as
  // the settlement sees them at that moment.
  void RefundExpiredBooking(const Context& ctx, store::Querier& q, const store::EstablishmentScope&,
                            std::string_view booking_id) const override {
    calls.emplace_back(booking_id);
    // The credit given back comes first, and the booking is already written.
    credit_refunds_seen = q.QueryOne(ctx, "SELECT COUNT(*) FROM payments WHERE booking_id = $1 AND direction = 'refund'",
                                     {booking_id})
                              .Get<std::int64_t>(0);
    status_seen = q.QueryOne(ctx, "SELECT status FROM bookings WHERE id = $1", {booking_id}).Get<std::string>(0);
  }
  // The recording fields are mutable because the overridden method is const.
  mutable std::vector<std::string> calls;
  // Starts at -1 to tell a refunder that was never called from one that was called before any
  // credit refund was written.
  mutable std::int64_t credit_refunds_seen = -1;
  mutable std::string status_seen;

 private:
  store::DB& db_;
};

class Jobs : public StatusTest {
 protected:
  void SetUp() override {
    StatusTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so without this check the
    // lines below would run on a fixture that was not set up.
    if (IsSkipped()) return;
    refunder_ = std::make_shared<FakeRefunder>(db());
    bookings_->SetExpiredRefunder(refunder_);
  }

  // Moves the booking's hold end and the expiry of its hold rows to at.
  void HoldEndsAt(const std::string& id, Instant at) {
    // All three tables move together. A booking marked as lapsed whose rows still ran, or the
    // reverse, would be a state these tests do not mean to set up.
    db().Exec(ctx_, "UPDATE bookings SET hold_expires_at = $1 WHERE id = $2", {at, id});
    db().Exec(ctx_, "UPDATE spot_allocations SET expires_at = $1 WHERE booking_id = $2", {at, id});
    db().Exec(ctx_, "UPDATE pool_allocations SET expires_at = $1 WHERE booking_id = $2", {at, id});
  }

  std::shared_ptr<FakeRefunder> refunder_;
};

// Of five bookings, two expire (held and unpaid), two are renewed (paid and lapsed) and one is
// left alone because its hold is not due.
TEST_P(Jobs, ExpiresDueHoldsAndRenewsPaidApprovals) {
  const auto now = clock_->Now();
  auto held = Seed("held", {spots_[0]});
  HoldEndsAt(held.ID, now - seconds(1));
  // Same status as the paid one below but without a payment, so it expires like an ordinary hold.
  auto unpaid = Seed("awaiting_approval", {spots_[1]});
  HoldEndsAt(unpaid.ID, now - hours(1));
  auto paid = Seed("awaiting_approval", {spots_[2]}, "2026-07-10", "2026-07-12");
  HoldEndsAt(paid.ID, now + minutes(20));  // still running: renewed before it lapses
  Pay(paid.ID, "card", 3000);
  // Takes the same spot as the first booking on another day, and keeps the hold end Seed gave it.
  auto later = Seed("held", {spots_[0]}, "2026-07-20", "2026-07-20");
  // Lapsed while no sweep ran, its rows reclaimed by nobody: it keeps them.
  auto lapsed = Seed("awaiting_approval", {spots_[1]}, "2026-07-15", "2026-07-16");
  HoldEndsAt(lapsed.ID, now - hours(2));
  Pay(lapsed.ID, "card", 1000);

  // The two renewals change bookings as well, but they are not part of the returned count.
  EXPECT_EQ(bookings_->ExpireHolds(ctx_), 2);

  for (const auto& id : {held.ID, unpaid.ID}) {
    auto b = Get(id);
    EXPECT_EQ(b.Status, "expired");
    EXPECT_FALSE(b.HoldExpiresAt);
    EXPECT_EQ(SpotRows(id), 0);
    auto a = LastAudit(id);
    EXPECT_EQ(a.action, "booking.expired");
    EXPECT_EQ(a.actor_type, "system");
    EXPECT_FALSE(a.diff.contains("refund_scheduled"));
  }
  EXPECT_EQ(LastAudit(held.ID).diff["from_status"], "held");

  auto renewed = Get(paid.ID);
  EXPECT_EQ(renewed.Status, "awaiting_approval");
  ASSERT_TRUE(renewed.HoldExpiresAt);
  // The new end is counted from the time of the run, not from the old end, which would have given
  // 20 minutes more.
  EXPECT_EQ(*renewed.HoldExpiresAt, TruncateMicros(now + hours(72)));
  // Compares the rows carrying the new end with all rows of the booking, so a row left at the old
  // end fails the check.
  EXPECT_EQ(db()
                .QueryOne(ctx_, "SELECT COUNT(*) FROM spot_allocations WHERE booking_id = $1 AND expires_at = $2",
                          {paid.ID, *renewed.HoldExpiresAt})
                .Get<std::int64_t>(0),
            SpotRows(paid.ID));
  auto a = LastAudit(paid.ID);
  EXPECT_EQ(a.action, "booking.hold_extended");
  EXPECT_EQ(a.diff["reason"], "awaiting_approval_paid");
  EXPECT_EQ(a.diff["paid_amount"], 3000);
  EXPECT_EQ(a.diff["previous_hold_expires_at"], FormatRFC3339Nano(TruncateMicros(now + minutes(20))));
  EXPECT_EQ(EventTypes().back(), "booking.modified");
  auto kept = Get(lapsed.ID);
  EXPECT_EQ(kept.Status, "awaiting_approval");
  // Both renewals read the same test clock, so a lapsed hold gets the same new end as one that was
  // still running.
  EXPECT_EQ(kept.HoldExpiresAt, renewed.HoldExpiresAt);
  // The fixed count of 4 also shows that no row was lost, which a comparison with SpotRows would
  // not notice.
  EXPECT_EQ(db()
                .QueryOne(ctx_, "SELECT COUNT(*) FROM spot_allocations WHERE booking_id = $1 AND expires_at = $2",
                          {lapsed.ID, *renewed.HoldExpiresAt})
                .Get<std::int64_t>(0),
            4);
  EXPECT_EQ(Get(later.ID).Status, "held");

  // Renewed: the next runs leave it alone until its new hold nears its end.
  EXPECT_EQ(bookings_->ExpireHolds(ctx_), 0);
  // An unchanged version shows that the second run did not write the booking: its hold now ends in
  // 72 hours, far outside the 60-minute lead.
  EXPECT_EQ(Get(paid.ID).Version, renewed.Version);
  // Neither of the expired bookings had been paid, so there was nothing to hand to the refunder.
  EXPECT_TRUE(refunder_->calls.empty());
}

// A page of bookings that all fail does not hide the due holds behind it.
TEST_P(Jobs, PagesPastBookingsItCannotChange) {
  const auto now = clock_->Now();
  // Paid, awaiting approval, whose hold lapsed and whose places were reclaimed: each run fails them.
  for (int i = 0; i < kExpireHoldsBatch + 1; ++i) {
    // Stored without spots, so the renewal finds no hold rows to lock and throws for each of these
    // bookings.
    auto b = StoreBooking("awaiting_approval", {}).Booking;
    // The ends run from two hours ago to 200 seconds later, all earlier than that of the held
    // booking below. With 201 such bookings, one page of 200 cannot contain them all.
    db().Exec(ctx_, "UPDATE bookings SET hold_expires_at = $1, paid_amount = 100 WHERE id = $2",
              {now - hours(2) + seconds(i), b.ID});
  }
  auto held = Seed("held", {spots_[0]});
  HoldEndsAt(held.ID, now - seconds(1));

  // Failures do not count towards the batch; if they did, the first 200 would end the run before
  // it reached the held booking.
  EXPECT_EQ(bookings_->ExpireHolds(ctx_), 1);
  EXPECT_EQ(Get(held.ID).Status, "expired");
  // All of them still have version 1, so the failed attempts left nothing behind.
  EXPECT_EQ(db()
                .QueryOne(ctx_, "SELECT COUNT(*) FROM bookings WHERE status = 'awaiting_approval' AND version = 1")
                .Get<std::int64_t>(0),
            kExpireHoldsBatch + 1);
}

// Of 3500 paid, 1000 came from credit and goes back as a credit refund row, while the 2500 taken
// online is left to the refunder.
TEST_P(Jobs, ExpiredPaidBookingGivesCreditBackThenRefundsOnline) {
  auto b = Seed("pending_payment", {spots_[0]});
  HoldEndsAt(b.ID, clock_->Now() - minutes(1));
  Pay(b.ID, "credit", 1000);
  Pay(b.ID, "card", 2500, "in", "stripe");
  EXPECT_EQ(bookings_->ExpireHolds(ctx_), 1);
  auto a = LastAudit(b.ID);
  EXPECT_EQ(a.diff["paid_amount"], 3500);
  EXPECT_EQ(a.diff["refund_scheduled"], true);
  EXPECT_EQ(a.diff["refund_credit_part"], 1000);
  EXPECT_EQ(refunder_->calls, std::vector<std::string>{b.ID});
  // The refunder already saw the credit refund row and, below, the expired status, so it is called
  // after both were written.
  EXPECT_EQ(refunder_->credit_refunds_seen, 1);
  EXPECT_EQ(refunder_->status_seen, "expired");
  auto refund = db().QueryOne(ctx_, "SELECT method, amount FROM payments WHERE booking_id = $1 AND direction = 'refund'",
                              {b.ID});
  EXPECT_EQ(refund.Get<std::string>(0), "credit");
  EXPECT_EQ(refund.Get<std::int64_t>(1), 1000);
}

// Only money an online payment took goes back through the provider; what the desk took (cash, a
// card at the till, a transfer) stays with the establishment as the customer's credit, and the
// credit that paid comes back as credit. A provider payment that no payment intent took cannot go
// back through the provider: it is credited, never left between the two.
TEST_P(Jobs, MoneyTakenOtherThanOnlineBecomesCreditWhenTheHoldLapses) {
  struct Paid {
    std::string method, provider;
    Cents amount;
    // False only in the last case, where the provider is named but no payment intent took the
    // money.
    bool intent = true;
  };
  struct Case {
    std::string name;
    std::vector<Paid> paid;
    // Desk money turned into credit, credit handed back, and what remains as the booking's paid
    // amount. The three add up to the total paid: in the mixed case 300 + 400 + 2000 = 2700.
    Cents credited, credit_part, left;
    bool online;
  };
  const std::vector<Case> cases = {
      {"cash", {{"cash", "manual", 500}}, 500, 0, 0, false},
      {"card at the till and a transfer", {{"card", "manual", 700}, {"bank_transfer", "manual", 300}}, 1000, 0, 0,
       false},
      {"cash, credit and a card online",
       {{"cash", "manual", 300}, {"credit", "manual", 400}, {"card", "stripe", 2000}}, 300, 400, 2000, true},
      {"a card online only", {{"card", "stripe", 1500}}, 0, 0, 1500, true},
      {"a provider payment no intent took", {{"card", "stripe", 900, false}}, 900, 0, 0, false},
  };
  int day = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refunder_->calls.clear();
    // Each case books its own day, so all of them can use the same spot without colliding.
    const auto on = D("2026-08-01").AddDays(day++).String();
    auto b = Seed("held", {spots_[0]}, on.c_str(), on.c_str());
    HoldEndsAt(b.ID, clock_->Now() - minutes(1));
    Cents total = 0;
    for (const auto& p : c.paid) {
      Pay(b.ID, p.method, p.amount, "in", p.provider, p.intent);
      total += p.amount;
    }
    EXPECT_EQ(bookings_->ExpireHolds(ctx_), 1);

    auto a = LastAudit(b.ID);
    EXPECT_EQ(a.action, "booking.expired");
    EXPECT_EQ(a.diff["paid_amount"], total);
    // The credited amount covers both kinds of credit, 700 in the mixed case. The default of 0
    // serves the cases where the key is absent.
    EXPECT_EQ(a.diff.value("credited_amount", Cents{0}), c.credited + c.credit_part);
    EXPECT_EQ(a.diff.value("refund_credit_part", Cents{0}), c.credit_part);
    EXPECT_EQ(a.diff.contains("refund_scheduled"), c.online);
    EXPECT_EQ(refunder_->calls.size(), c.online ? 1U : 0U);
    // The fake gives no money back, so the online part stays on the booking as paid.
    EXPECT_EQ(Get(b.ID).PaidAmount, c.left);
    // Summed over all refund rows, so the check does not depend on whether the two kinds of credit
    // share a row.
    Cents as_credit = 0;
    auto rs = db().Query(ctx_,
                         "SELECT method, amount FROM payments WHERE booking_id = $1 AND direction = 'refund'",
                         {b.ID});
    while (auto r = rs.Next()) {
      EXPECT_EQ(r->Get<std::string>(0), "credit");
      as_credit += r->Get<Cents>(1);
    }
    EXPECT_EQ(as_credit, c.credited + c.credit_part);
  }
}

// However a paid booking ends unsold (its hold lapses, the request is refused, the renewal hold
// is declined while held or being paid), its history names the settlement and the amount of each
// kind alike, and only an online part is handed to the provider's refund.
TEST_P(Jobs, EveryUnsoldEndingNamesItsSettlementAlike) {
  struct Paid {
    std::string method, provider;
    Cents amount;
  };
  struct Money {
    std::string name;
    std::vector<Paid> paid;
    std::string settlement;
    Cents credited, provider;
  };
  const std::vector<Money> moneys = {
      {"cash", {{"cash", "manual", 500}}, "credit", 500, 0},
      {"credit", {{"credit", "manual", 400}}, "credit", 400, 0},
      {"a card online", {{"card", "stripe", 1500}}, "refund", 0, 1500},
      {"cash and a card online", {{"cash", "manual", 300}, {"card", "stripe", 2000}}, "both", 300, 2000},
  };
  // Used by two endings that differ only in the starting status: a held booking ends as cancelled,
  // one in pending_payment as expired.
  const auto renewal = [&](const std::string& id) {
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
      bookings_->EndRenewal(ctx_, tx, audit::SystemActor(), a_, id, true, "");
    });
  };
  struct Ending {
    std::string name, status, action;
    std::function<void(const std::string&)> end;
  };
  const std::vector<Ending> endings = {
      {"lapse", "held", "booking.expired",
       [&](const std::string& id) {
         HoldEndsAt(id, clock_->Now() - minutes(1));
         EXPECT_EQ(bookings_->ExpireHolds(ctx_), 1);
       }},
      {"rejection", "awaiting_approval", "booking.rejected",
       [&](const std::string& id) { bookings_->Reject(ctx_, &owner_, est(), id, {}); }},
      {"declined renewal", "held", "booking.cancelled", renewal},
      {"declined renewal being paid", "pending_payment", "booking.expired", renewal},
  };
  int day = 0;
  for (const auto& e : endings) {
    for (const auto& m : moneys) {
      SCOPED_TRACE(e.name + ", " + m.name);
      refunder_->calls.clear();
      // The counter runs on across both loops, so the 16 bookings fall on 16 different days and
      // the single spot is free for each.
      const auto on = D("2026-08-01").AddDays(day++).String();
      auto b = Seed(e.status, {spots_[0]}, on.c_str(), on.c_str());
      Cents paid = 0;
      for (const auto& p : m.paid) {
        Pay(b.ID, p.method, p.amount, "in", p.provider);
        paid += p.amount;
      }
      e.end(b.ID);
      const auto a = LastAudit(b.ID);
      EXPECT_EQ(a.action, e.action);
      EXPECT_EQ(a.diff["paid_amount"], paid);
      EXPECT_EQ(a.diff["settlement"], m.settlement);
      // The refund amount names the whole sum whatever its route: cash of 300 and a card payment
      // of 2000 give 2300.
      EXPECT_EQ(a.diff["refund_amount"], m.credited + m.provider);
      EXPECT_EQ(a.diff.value("credited_amount", Cents{0}), m.credited);
      EXPECT_EQ(a.diff.value("refund_provider_part", Cents{0}), m.provider);
      // The default of false accepts a missing key as well as an explicit false when nothing was
      // paid online.
      EXPECT_EQ(a.diff.value("refund_scheduled", false), m.provider > 0);
      EXPECT_EQ(refunder_->calls.size(), m.provider > 0 ? 1U : 0U);
      EXPECT_EQ(Get(b.ID).PaidAmount, m.provider) << "the online part stays until the provider gives it back";
    }
  }
}

// Covers the three answers of ExpireHold: a running hold is a conflict, a confirmed booking is a
// refused transition, and a lapsed hold is expired.
TEST_P(Jobs, GatewayExpiresOnlyLapsedHolds) {
  auto running = Seed("held", {spots_[0]});
  HoldEndsAt(running.ID, clock_->Now() + minutes(5));
  auto confirmed = Seed("confirmed", {spots_[1]});
  auto lapsed = Seed("pending_payment", {spots_[2]});
  HoldEndsAt(lapsed.ID, clock_->Now() - seconds(1));
  // ExpireHold works in its caller's transaction, so the test has to open one around each call.
  auto expire = [&](const std::string& id) {
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) { bookings_->ExpireHold(ctx_, tx, a_, id); });
  };

  try {
    expire(running.ID);
    // Only records the failure and throws nothing, so it does not land in the catch below.
    ADD_FAILURE() << "a running hold was expired";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, configerr::ErrConfigConflict));
    EXPECT_STREQ(e.what(), "config: conflict: il blocco della prenotazione non è ancora scaduto");
  }
  EXPECT_EQ(Get(running.ID).Version, running.Version);
  // Refused for its status alone, which is checked before the hold end is looked at.
  auto refused = FailsWith<TransitionError>([&] { expire(confirmed.ID); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->From, Status("confirmed"));
  EXPECT_EQ(refused->To, Status("expired"));

  expire(lapsed.ID);
  EXPECT_EQ(Get(lapsed.ID).Status, "expired");
  // This reason is set by ExpireHold; the sweep passes no reason of its own.
  EXPECT_EQ(LastAudit(lapsed.ID).diff["reason"], "payment_after_hold");
}

TEST_P(Jobs, CompletesStaysThatEndedBeforeTodayInTheEstablishmentsZone) {
  // 00:30 in Rome on 5 July.
  clock_->Set(*ParseRFC3339("2026-07-04T22:30:00Z"));
  // The date in UTC is still 4 July at this moment, so a stay ending that day is over only when
  // judged by the date in Rome.
  auto ended = Seed("confirmed", {spots_[0]}, "2026-07-02", "2026-07-04");
  auto checked_in = Seed("confirmed", {spots_[1]}, "2026-07-03", "2026-07-04");
  // Written straight to the table, so the test covers the second status the sweep lists without
  // going through a check-in.
  db().Exec(ctx_, "UPDATE bookings SET status = 'checked_in' WHERE id = $1", {checked_in.ID});
  // Its last day is 5 July, which is today in Rome, so it must stay confirmed.
  auto today = Seed("confirmed", {spots_[2]}, "2026-07-04", "2026-07-05");
  auto cancelled = StoreBooking("cancelled", {}, "2026-07-01", "2026-07-01").Booking;

  // A zone name that cannot be loaded makes the sweep pass the establishment over: it returns 0
  // instead of throwing, and the ended stay waits.
  db().Exec(ctx_, "UPDATE establishments SET timezone = 'Mare/Nostrum' WHERE id = $1", {a_.ID()});
  EXPECT_EQ(bookings_->CompletePast(ctx_), 0);
  EXPECT_EQ(Get(ended.ID).Status, "confirmed");

  db().Exec(ctx_, "UPDATE establishments SET timezone = 'Europe/Rome' WHERE id = $1", {a_.ID()});
  EXPECT_EQ(bookings_->CompletePast(ctx_), 2);
  for (const auto& id : {ended.ID, checked_in.ID}) {
    EXPECT_EQ(Get(id).Status, "completed");
    EXPECT_EQ(LastAudit(id).action, "booking.completed");
    EXPECT_GT(SpotRows(id), 0);  // the days of the stay stay allocated
  }
  EXPECT_EQ(LastAudit(checked_in.ID).diff["from_status"], "checked_in");
  EXPECT_EQ(Get(today.ID).Status, "confirmed");
  EXPECT_EQ(Get(cancelled.ID).Status, "cancelled");
  // The completed bookings no longer have a status the sweep lists, so a repeated run changes
  // nothing.
  EXPECT_EQ(bookings_->CompletePast(ctx_), 0);
}

TEST_P(Jobs, OffersBothJobs) {
  auto jobs = bookings_->Jobs();
  // Asserted rather than expected, because the lines below index the vector.
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].Name, "bookings.expire_holds");
  EXPECT_EQ(jobs[0].Interval, seconds(30));
  EXPECT_EQ(jobs[0].Timeout, seconds(120));
  EXPECT_TRUE(jobs[0].RunOnStart);
  EXPECT_EQ(jobs[1].Name, "bookings.complete");
  EXPECT_EQ(jobs[1].Interval, hours(1));
  EXPECT_EQ(jobs[1].Timeout, seconds(300));
  EXPECT_TRUE(jobs[1].RunOnStart);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Jobs, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking::testing
