/*
 * Sets and clears the manual price of a sold season pass through the pass service, then compares
 * the returned booking with the stored row, the audit log and the outbox. SetUp sells a fresh pass
 * and the helpers all act on it, so the steps inside a test build on one another and their order
 * counts. Payments and status changes are written straight to the store to reach states that the
 * price calls must refuse. The last test needs no database: it feeds policy snapshots to
 * depositFor and checks the resulting deposit.
 */
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/booking/ledger.h"
#include "domain/pass/fixture_testing.h"
#include "core/text.h"
#include "domain/policy/resolve.h"

namespace velmora::pass {
namespace {

using ::testing::ElementsAre;
using testing::Failure;
using testing::FieldsOf;

// Used with "è", which takes two bytes in UTF-8: 500 copies are 1000 bytes but must pass as 500
// characters. A count of zero or less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class PriceTest : public testing::PassTest {
 protected:
  void SetUp() override {
    PassTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the sale
    // would run on a fixture that was not prepared.
    if (IsSkipped()) return;
    pass_ = Sell(Sale(spot_));
    id_ = pass_.Pass.Booking.ID;
  }

  // The default reason is valid, so a test about amounts cannot fail on the reason. An empty
  // expected version asks for no version check, and a null principal stands for the owner.
  Detail Set(Cents amount, std::string reason = "accordo col titolare", std::optional<std::int64_t> expected = {},
             const auth::Principal* p = nullptr) {
    return svc_->SetPriceOverride(ctx_, p ? p : &owner_, "10.0.0.1", est(), expected, id_, amount, reason);
  }
  Detail Clear(std::optional<std::int64_t> expected = {}) {
    return svc_->ClearPriceOverride(ctx_, &owner_, "10.0.0.1", est(), expected, id_);
  }
  store::Booking Stored() { return store::GetBooking(ctx_, db(), a_, id_); }
  // Goes past the service, and payments add up: a second call raises the paid amount further.
  void Pay(Cents amount) { store::ApplyBookingPayment(ctx_, db(), a_, id_, amount, clock_->Now()); }

  Detail pass_;
  std::string id_;
};

// Both ends of the range are accepted: 0 and 100,000,000 cents, which is 1,000,000 €. The reason
// is measured after trimming, so "  ab  " counts as 2 characters and fails. With two bad fields
// both messages come back, amount first.
TEST_P(PriceTest, AmountAndReasonRules) {
  const struct {
    Cents amount;
    std::string reason;
    std::vector<std::string> fields;
  } cases[] = {
      {0, "abc", {}},
      {100'000'000, Repeat("è", 500), {}},
      {100'000'001, "abc", {"amount: L'importo deve essere compreso tra 0 e 1.000.000 €."}},
      {-1, "  abc  ", {"amount: L'importo deve essere compreso tra 0 e 1.000.000 €."}},
      {5000, "  ab  ", {"reason: Il motivo è obbligatorio (da 3 a 500 caratteri)."}},
      {5000, Repeat("è", 501), {"reason: Il motivo è obbligatorio (da 3 a 500 caratteri)."}},
      {-5, "", {"amount: L'importo deve essere compreso tra 0 e 1.000.000 €.",
                "reason: Il motivo è obbligatorio (da 3 a 500 caratteri)."}},
  };
  for (const auto& c : cases) {
    // Read again for each row because the cases share one pass and an accepted price raises its
    // version. An unchanged version then shows that a refusal did not touch the row.
    const auto before = Stored().Version;
    auto e = Failure([&] { Set(c.amount, c.reason); });
    EXPECT_EQ(FieldsOf(e), c.fields) << c.amount;
    if (c.fields.empty()) {
      EXPECT_EQ(e, nullptr) << c.amount;
      EXPECT_EQ(Stored().TotalAmount, c.amount);
      EXPECT_EQ(Stored().PriceOverrideReason, std::string(TrimSpace(c.reason)));
    } else {
      EXPECT_EQ(Stored().Version, before) << "nothing written";
    }
  }
}

TEST_P(PriceTest, SecondPriceReplacesTheFirstAndClearingRestoresTheEngine) {
  const auto engine = pass_.Pass.Booking;
  // The manual prices below must be real reductions; with a cheaper engine price the deposit and
  // restore checks would prove little.
  ASSERT_GT(engine.TotalAmount, 6000);
  auto first = Set(6000, "  sconto fedeltà ");
  auto& b = first.Pass.Booking;
  EXPECT_EQ(b.TotalAmount, 6000);
  EXPECT_EQ(b.PriceOverrideAmount, 6000);
  EXPECT_EQ(b.PriceOverrideEngineAmount, engine.TotalAmount);
  EXPECT_EQ(b.PriceOverrideReason, "sconto fedeltà");
  EXPECT_EQ(b.PriceOverrideByUserID, owner_.UserID);
  EXPECT_EQ(b.PriceOverrideAt, clock_->Now());
  EXPECT_EQ(b.Version, engine.Version + 1);
  // The deposit is recomputed for the new total and may not exceed it.
  EXPECT_LE(b.DepositDue, 6000);
  EXPECT_EQ(nlohmann::json::parse(b.PriceCurrent.Text())["total"], 6000);

  auto second = Set(4000, "sconto fedeltà bis", b.Version).Pass.Booking;
  // The engine amount is still the original total, not the 6000 of the first manual price.
  // Otherwise clearing would restore a manual price.
  EXPECT_EQ(second.PriceOverrideEngineAmount, engine.TotalAmount);
  auto audits = Audits(id_, "season_pass.price_overridden");
  ASSERT_EQ(audits.size(), 2U);
  // The first entry has a null previous_override because the pass still had its engine price; the
  // second one carries 6000.
  EXPECT_EQ(audits[0], (nlohmann::json{{"previous_total", engine.TotalAmount},
                                       {"new_total", 6000},
                                       {"engine_total", engine.TotalAmount},
                                       {"previous_override", nullptr},
                                       {"reason", "sconto fedeltà"}}));
  EXPECT_EQ(audits[1]["engine_total"], engine.TotalAmount);
  EXPECT_EQ(audits[1]["previous_override"], 6000);
  EXPECT_EQ(audits[1]["previous_total"], 6000);

  auto cleared = Clear(second.Version).Pass.Booking;
  EXPECT_EQ(cleared.TotalAmount, engine.TotalAmount);
  // Total, deposit and price details must all return to their values at the sale, not just the
  // total.
  EXPECT_EQ(cleared.DepositDue, engine.DepositDue);
  EXPECT_EQ(cleared.PriceCurrent, engine.PriceCurrent);
  EXPECT_FALSE(cleared.PriceOverrideAmount);
  EXPECT_FALSE(cleared.PriceOverrideEngineAmount);
  EXPECT_FALSE(cleared.PriceOverrideReason);
  EXPECT_FALSE(cleared.PriceOverrideByUserID);
  EXPECT_FALSE(cleared.PriceOverrideAt);
  EXPECT_EQ(Stored().TotalAmount, engine.TotalAmount);
  EXPECT_EQ(Audits(id_, "season_pass.price_override_cleared").back(),
            (nlohmann::json{{"previous_total", 4000},
                            {"new_total", engine.TotalAmount},
                            {"previous_reason", "sconto fedeltà bis"}}));
  // Two prices set and one cleared give three events.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM outbox_events WHERE type = 'booking.modified'")
                .Get<std::int64_t>(0),
            3);
}

TEST_P(PriceTest, NeverBelowWhatWasPaid) {
  Pay(20000);
  // One refusal matches both errors: the specific one and the general conflict it belongs to.
  EXPECT_TRUE(errors::Is(Failure([&] { Set(19999); }), ErrOverrideBelowPaid));
  EXPECT_TRUE(errors::Is(Failure([&] { Set(19999); }), configerr::ErrConfigConflict));
  // The limit is inclusive: a price equal to the 20000 already paid is accepted.
  EXPECT_EQ(Set(20000).Pass.Booking.TotalAmount, 20000);
  // Clearing would bring back an engine total below a payment made since.
  Pay(pass_.Pass.Booking.TotalAmount);
  // Paid is now 20000 plus the whole engine total, so restoring that total would leave it 20000
  // short of what was paid.
  EXPECT_TRUE(errors::Is(Failure([&] { Clear(); }), ErrOverrideBelowPaid));
  EXPECT_EQ(Stored().PriceOverrideAmount, 20000);
}

TEST_P(PriceTest, RefusalsLeaveThePassAsItWas) {
  const auto v = pass_.Pass.Booking.Version;
  // The version is wrong on purpose, and the error must carry the current one so that a caller can
  // reload and retry.
  auto stale = Failure([&] { Set(5000, "accordo", v + 3); });
  ASSERT_NE(errors::As<configerr::VersionConflictError>(stale), nullptr);
  EXPECT_EQ(errors::As<configerr::VersionConflictError>(stale)->Current(), v);
  EXPECT_TRUE(errors::Is(Failure([&] { Clear(); }), ErrNoOverride));
  EXPECT_TRUE(errors::Is(Failure([&] { Clear(); }), configerr::ErrValidationFailed));
  // This booking exists but is no season pass, so it is reported as not found.
  EXPECT_TRUE(errors::Is(Failure([&] { svc_->SetPriceOverride(ctx_, &owner_, "", est(), {},
                                                              StoreBooking("confirmed", {spots_[1]}).Booking.ID,
                                                              5000, "accordo"); }),
                         ErrPassNotFound));
  // The pass's booking permission is not enough.
  auto desk = api_key_;
  EXPECT_TRUE(errors::Is(Failure([&] { Set(5000, "accordo", {}, &desk); }), auth::ErrForbidden));

  // A manual price has to exist before the cancellation, or the Clear below would fail for lack of
  // one and not for the status.
  Set(5000);
  db().Exec(ctx_, "UPDATE bookings SET status = 'cancelled' WHERE id = $1", {id_});
  EXPECT_TRUE(errors::Is(Failure([&] { Set(4000); }), ErrOverrideClosed));
  EXPECT_TRUE(errors::Is(Failure([&] { Clear(); }), ErrOverrideClosed));
  db().Exec(ctx_,
            "UPDATE bookings SET price_override_amount = NULL, price_override_at = NULL WHERE id = $1", {id_});
  // Without a manual price the missing one is reported first, whatever the status.
  EXPECT_TRUE(errors::Is(Failure([&] { Clear(); }), ErrNoOverride));
  // Just the accepted 5000 left an entry; the refusals added none.
  EXPECT_EQ(Audits(id_, "season_pass.price_overridden").size(), 1U);
}

TEST_P(PriceTest, APIKeySetsAPriceWithoutAUser) {
  auto key = api_key_;
  // The configure scope is what the plain key in the test above lacks. A key has no user behind
  // it, so the price is stored without a user ID.
  key.Scopes = {"establishment.configure", "bookings.read"};
  auto b = Set(5000, "listino partner", {}, &key).Pass.Booking;
  EXPECT_EQ(b.PriceOverrideAmount, 5000);
  EXPECT_FALSE(b.PriceOverrideByUserID);
  EXPECT_FALSE(Stored().PriceOverrideByUserID);
}

// A payment holding the pass's row: the new price waits for it and then sees what it paid.
TEST_P(PriceTest, PaymentRacingThePriceIsSeen) {
  // These hold the main thread back until the payment has locked the row and applied its amount;
  // otherwise the new price might get there first and be accepted.
  std::mutex mu;
  std::condition_variable cv;
  bool locked = false;
  std::thread payment([&] {
    Context ctx = Context::Background();
    booking::Ledger ledger({clock_});
    store::RunInTx(ctx, db(), [&](store::Tx& tx) {
      ledger.LoadForPayment(ctx, tx, a_, id_);
      ledger.ApplyPayment(ctx, tx, a_, id_, 30000);
      {
        std::lock_guard lock(mu);
        locked = true;
      }
      cv.notify_all();
      // Keeps the transaction open after the signal, so that the price call starts while the row
      // is still locked. The commit follows when the lambda returns.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return locked; });
  }
  // A price call that did not wait would read nothing paid and accept 20000. After the wait it
  // sees 30000 and refuses.
  auto e = Failure([&] { Set(20000); });
  payment.join();
  EXPECT_TRUE(errors::Is(e, ErrOverrideBelowPaid)) << (e ? errors::Text(e) : "accepted");
  EXPECT_EQ(Stored().PaidAmount, 30000);
  EXPECT_EQ(Stored().TotalAmount, pass_.Pass.Booking.TotalAmount);
}

TEST(DepositFor, FollowsTheStoredRules) {
  auto snapshot = [](policy::Payment pay) {
    policy::Snapshot s;
    s.Version = 1;
    s.Rules.Payment = std::move(pay);
    return store::JSON(policy::Marshal(s));
  };
  // An unreadable snapshot or another version falls back on the stored deposit, capped at the
  // total: 3000 against a total of 2000 gives 2000. For readable rules the stored deposit is
  // ignored. 30 percent of 10015 is 3004.5, which rounds half to even to 3004.
  const struct {
    const char* name;
    store::JSON snapshot;
    Cents deposit, total, want;
  } cases[] = {
      {"unreadable, below the deposit", store::JSON("{bad"), 3000, 2000, 2000},
      {"unreadable, above the deposit", store::JSON("{bad"), 3000, 5000, 3000},
      {"other version", store::JSON(R"({"version":2})"), 3000, 5000, 3000},
      {"percent, half to even", snapshot({.Mode = "deposit", .Deposit = policy::DepositRule{"percent", 30}}), 0, 10015,
       3004},
      {"amount above the total", snapshot({.Mode = "deposit", .Deposit = policy::DepositRule{"amount", 8000}}), 0,
       5000, 5000},
      {"none", snapshot({.Mode = "none"}), 100, 5000, 0},
      {"full", snapshot({.Mode = "full"}), 100, 5000, 5000},
      {"zero total", snapshot({.Mode = "full"}), 100, 0, 0},
  };
  for (const auto& c : cases) {
    store::Booking b;
    b.PolicySnapshot = c.snapshot;
    b.DepositDue = c.deposit;
    EXPECT_EQ(depositFor(b, c.total), c.want) << c.name;
  }
}

// Runs the fixture's tests once per dialect, since locking and constraint errors depend on the
// database.
INSTANTIATE_TEST_SUITE_P(Dialects, PriceTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::pass
