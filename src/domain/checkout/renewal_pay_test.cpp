// Renewal payments through the manage link, over the real booking service.
#include <future>
#include <thread>

#include "domain/checkout/manage_real_fixture_testing.h"

namespace velmora::checkout {
namespace {

using testing::kToken;

// A renewal booking held for a day behind the manage link kToken.
class RenewalPay : public testing::RealManage {
 protected:
  // The base set-up runs first because the booking needs its database, services and spots.
  void SetUp() override {
    RealManage::SetUp();
    // A skip in the base set-up does not end this function, so it returns by itself before it
    // touches a fixture that may not be ready.
    if (IsSkipped()) return;
    held_ = Hold(spot_, std::chrono::hours(24), kToken);
  }

  // Creates the booking through the real booking service, then ties the token to it. The result is
  // the booking as it was at creation; later changes show only in a fresh read.
  store::Booking Hold(const std::string& spot, Duration ttl, std::string_view token) {
    auto in = Request(spot, "2026-07-01", "2026-07-20");
    in.Status = "held";
    in.HoldTTL = ttl;
    auto b = bookings_->Create(ctx_, &owner_, est(), in).Booking;
    LinkTo(b.ID, token);
    return b;
  }

  // The same key goes with each call. PayManagedAmount does not use it, so a repeated Pay is a new
  // attempt and not a replay.
  PayOutcome Pay(Cents amount) { return checkout_->PayManagedAmount(ctx_, slug(), kToken, amount, "key-1"); }
  // Reads the row again, since held_ keeps the status and hold of its creation.
  store::Booking Stored() { return Get(held_.ID); }

  store::Booking held_;
};

TEST_P(RenewalPay, ResolveGivesTheBookingLinkAndTermsAndNeverFailsOnPayment) {
  const ManageRef ref = checkout_->ResolveManage(ctx_, slug(), kToken);
  EXPECT_EQ(ref.Scope.ID(), est());
  EXPECT_EQ(ref.Establishment.ID, est());
  EXPECT_EQ(ref.BookingID, held_.ID);
  EXPECT_EQ(ref.LinkID, "link-1");
  EXPECT_TRUE(ref.Online);
  EXPECT_EQ(ref.TermsVersion, "");

  settings_->Current = online::TermsVersion{.Version = "v2"};
  EXPECT_EQ(checkout_->ResolveManage(ctx_, slug(), kToken).TermsVersion, "v2");
  // Current still holds v2 here, so getting v3 proves that the establishment's own terms win over
  // the settings' current ones.
  settings_->pe.Terms = online::TermsVersion{.Version = "v3"};
  EXPECT_EQ(checkout_->ResolveManage(ctx_, slug(), kToken).TermsVersion, "v3");
  // With the establishment's terms in place the current ones would not be read, and the failure
  // set next would go untested.
  settings_->pe.Terms.reset();
  settings_->Fail = true;
  EXPECT_EQ(checkout_->ResolveManage(ctx_, slug(), kToken).TermsVersion, "");

  // Blocked live payments rule out a real booking but not a test one, which is what the last two
  // rows compare.
  struct Case {
    bool online, blocked, test, want;
  } cases[] = {{true, false, false, true},
               {false, false, false, false},
               {true, true, false, false},
               {true, true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.online << c.blocked << c.test);
    settings_->pe.Online = c.online;
    settings_->pe.LivePaymentsBlocked = c.blocked;
    db().Exec(ctx_, "UPDATE bookings SET test = $1 WHERE id = $2", {c.test, held_.ID});
    EXPECT_EQ(checkout_->ResolveManage(ctx_, slug(), kToken).Online, c.want);
  }
  // An unknown link is raised, unlike a payment refusal: it is looked up before the try blocks of
  // ResolveManage.
  errors::ExpectIs([&] { checkout_->ResolveManage(ctx_, slug(), std::string(43, 'x')); }, ErrLinkNotFound);
}

TEST_P(RenewalPay, DepositThenFullWithinWhatIsDue) {
  const Cents total = held_.TotalAmount;
  ASSERT_GT(total, 1000);
  const Instant hold = *held_.HoldExpiresAt;

  // More than is due: nothing moves.
  EXPECT_EQ(pricingcfg::FieldsOf([&] { Pay(total + 1); }),
            (std::vector<configerr::FieldError>{{"amount", "L'importo supera il saldo dovuto."}}));
  EXPECT_EQ(Stored().Status, "held");
  EXPECT_TRUE(payments_->Started.empty());

  // Multiplying before dividing keeps the integer cents: 1250 gives 375, where 1250 / 10 * 3 would
  // also drop any odd cents first.
  const PayOutcome dep = Pay(total * 3 / 10);
  EXPECT_EQ(dep.Status, "pending_payment");
  EXPECT_EQ(dep.RedirectURL, "https://pay.example/1");
  ASSERT_EQ(payments_->Started.size(), 1u);
  EXPECT_EQ(payments_->Started[0].Purpose, "deposit");
  EXPECT_EQ(payments_->Started[0].Amount, total * 3 / 10);
  EXPECT_EQ(payments_->Started[0].ReturnURL, "https://spiaggia.example/b/" + slug() + "/m?paid=1&booking=" + held_.ID);
  EXPECT_EQ(Stored().Status, "pending_payment");
  EXPECT_EQ(Stored().HoldExpiresAt, hold);  // a day's hold is never shortened

  // While that attempt may still be paid, a second one is refused.
  store::PaymentIntent open;
  // A pending attempt with 20 minutes left can still be paid, so it has to block the next one.
  open.Kind = "payment";
  open.Status = "pending";
  open.ExpiresAt = clock_->Now() + std::chrono::minutes(20);
  payments_->Latest = open;
  errors::ExpectIs([&] { Pay(total); }, ErrPaymentInProgress);
  EXPECT_EQ(payments_->Started.size(), 1u);

  // Abandoned: a pending booking starts again.
  payments_->Latest->Status = "cancelled";
  // The deposit was started but never recorded as paid, so the whole total is still due and paying
  // it counts as "full".
  Pay(total);
  ASSERT_EQ(payments_->Started.size(), 2u);
  EXPECT_EQ(payments_->Started[1].Purpose, "full");
  EXPECT_EQ(Stored().Status, "pending_payment");
}

// What a partner pays for the guest is not the guest's to pay online: the balance is what is left.
TEST_P(RenewalPay, ThePartnersShareIsNotAskedOfTheGuest) {
  // With a total of 10000 the partner takes 4000: 6001 is refused, and 6000 is accepted as "full"
  // because the purpose is judged against the balance, not the total.
  const Cents total = held_.TotalAmount;
  const Cents partner = total * 4 / 10;
  const std::string hotel = NewUUIDv7();
  db().Exec(ctx_, "INSERT INTO partners (id, establishment_id, name, kind, created_at, updated_at) "
            "VALUES ($1, $2, 'Hotel', 'altro', $3, $3)",
            {hotel, est(), std::string("2026-01-01T00:00:00Z")});
  db().Exec(ctx_,
            "UPDATE bookings SET partner_id = $1, partner_share_type = 'amount', partner_share_value = $2, "
            "partner_amount = $2 WHERE id = $3",
            {hotel, partner, held_.ID});
  EXPECT_EQ(pricingcfg::FieldsOf([&] { Pay(total - partner + 1); }),
            (std::vector<configerr::FieldError>{{"amount", "L'importo supera il saldo dovuto."}}));
  EXPECT_TRUE(payments_->Started.empty());
  Pay(total - partner);
  ASSERT_EQ(payments_->Started.size(), 1u);
  EXPECT_EQ(payments_->Started[0].Purpose, "full");
}

TEST_P(RenewalPay, AClickRacingAPaymentBeingStartedIsRefused) {
  // entered tells that the first payment has reached its start; release lets it go on.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  payments_->OnStart = [&] {
    entered.set_value();
    released.wait();
  };
  auto first = std::async(std::launch::async, [&] { return Pay(1000); });
  // Without this wait the second click could come before the first holds its claim, and the
  // outcome would depend on timing.
  entered.get_future().wait();
  errors::ExpectIs([&] { Pay(1000); }, ErrPaymentInProgress);
  // Must come before first.get(), which would otherwise wait for ever on a thread that is itself
  // waiting for release.
  release.set_value();
  EXPECT_EQ(first.get().Amount, 1000);
  EXPECT_EQ(payments_->Started.size(), 1u);

  // The claim ends with the start (the stand-in keeps no attempt open).
  payments_->OnStart = nullptr;
  // The callback had to be removed first: a second set_value on entered would throw.
  Pay(1000);
  EXPECT_EQ(payments_->Started.size(), 2u);
}

TEST_P(RenewalPay, AShortHoldIsExtendedToHalfAnHour) {
  const std::string token(43, 's');
  // Another spot, because held_ already takes spot_ for the same dates.
  const auto b = Hold(spots_[1], std::chrono::minutes(5), token);
  const PayOutcome out = checkout_->PayManagedAmount(ctx_, slug(), token, 1000, "");
  EXPECT_EQ(out.HoldExpiresAt, clock_->Now() + std::chrono::minutes(30));
  EXPECT_EQ(store::GetBooking(ctx_, db(), a_, b.ID).HoldExpiresAt, clock_->Now() + std::chrono::minutes(30));
}

TEST_P(RenewalPay, Refusals) {
  // The amount is checked after the card check, so this refusal shows only while the booking
  // itself can be paid.
  errors::ExpectIs([&] { Pay(0); }, ErrNothingToPay);
  settings_->pe.Online = false;
  errors::ExpectIs([&] { Pay(1000); }, ErrOnlinePaymentUnavailable);
  // Each setting is put back before the next is changed, so that every refusal has a single cause.
  settings_->pe.Online = true;
  settings_->pe.LivePaymentsBlocked = true;
  errors::ExpectIs([&] { Pay(1000); }, gateway::ErrTestModeRealBooking);
  settings_->pe.LivePaymentsBlocked = false;
  errors::ExpectIs([&] { checkout_->PayManagedAmount(ctx_, slug(), std::string(43, 'x'), 1000, ""); },
                   ErrLinkNotFound);
  // An expired hold has its own error; other statuses that cannot be paid, such as confirmed
  // below, give a TransitionError.
  db().Exec(ctx_, "UPDATE bookings SET status = 'expired', hold_expires_at = NULL WHERE id = $1", {held_.ID});
  errors::ExpectIs([&] { Pay(1000); }, availability::ErrHoldExpired);
  db().Exec(ctx_, "UPDATE bookings SET status = 'confirmed', hold_expires_at = NULL WHERE id = $1", {held_.ID});
  EXPECT_THROW(Pay(1000), booking::TransitionError);
  EXPECT_TRUE(payments_->Started.empty());
  EXPECT_EQ(Stored().Status, "confirmed");
}

// The suite runs once per dialect, so the raw SQL in these tests has to be valid in each of them.
INSTANTIATE_TEST_SUITE_P(Dialects, RenewalPay, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::checkout
