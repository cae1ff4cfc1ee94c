// The public page through the real checkout's manage links, over the real booking service.
#include <gtest/gtest.h>

#include "domain/checkout/manage_real_fixture_testing.h"
#include "domain/renewal/adapters.h"
#include "domain/renewal/checkout_port.h"
#include "domain/renewal/seeds_testing.h"
#include "domain/renewal/service.h"
#include "errors/testing.h"

namespace velmora::renewal {
namespace {

using checkout::testing::kToken;

// A renewal of last season's pass held for a day behind the manage link.
class PageThroughCheckout : public checkout::testing::RealManage {
 protected:
  void SetUp() override {
    RealManage::SetUp();
    if (IsSkipped()) return;
    auto pass = Seed("confirmed", {spots_[1]}, "2026-08-01", "2026-08-05");
    db().Exec(ctx_, "UPDATE bookings SET is_season_pass = $1 WHERE id = $2", {true, pass.ID});
    auto in = Request(spot_, "2026-07-01", "2026-07-20");
    in.Status = "held";
    in.HoldTTL = std::chrono::hours(24);
    held_ = bookings_->Create(ctx_, &owner_, est(), in).Booking;
    db().Exec(ctx_, "UPDATE bookings SET renewal_of_booking_id = $1, is_season_pass = $2 WHERE id = $3",
              {pass.ID, true, held_.ID});
    LinkTo(held_.ID, kToken);

    const auto campaign =
        testing::InsertCampaign(ctx_, db(), a_, Season(a_, 2025), season_, *held_.HoldExpiresAt, created_);
    prop_ = testing::InsertProposal(ctx_, db(), a_, campaign, pass.ID, 0, Get(held_.ID), spot_, pack_.ID, created_).ID;

    Deps deps;
    deps.DB = &db();
    deps.Clock = clock_;
    deps.Bookings = BookingsPort(std::shared_ptr<const booking::Service>(bookings_.get(), [](const auto*) {}));
    deps.Checkout = CheckoutPort(std::shared_ptr<const checkout::Service>(checkout_.get(), [](const auto*) {}));
    renewals_ = NewService(deps);
  }

  store::Booking held_;
  std::string prop_;
  std::shared_ptr<Service> renewals_;
};

TEST_P(PageThroughCheckout, OneAcceptanceAndOnePayableAttempt) {
  settings_->Current = online::TermsVersion{.Version = "t7"};
  const auto view = renewals_->GetByToken(ctx_, slug(), kToken);
  EXPECT_EQ(view.TermsVersion, "t7");
  EXPECT_TRUE(view.CanPayFull);
  errors::ExpectIs([&] { renewals_->AcceptByToken(ctx_, slug(), kToken, {"full", false, "t6", ""}); },
                   checkout::ErrTermsChanged);

  const auto out = renewals_->AcceptByToken(ctx_, slug(), kToken, {"full", false, "t7", ""});
  EXPECT_EQ(out.Pay.Status, "pending_payment");
  ASSERT_EQ(payments_->Started.size(), 1U);
  EXPECT_EQ(payments_->Started[0].Purpose, "full");
  EXPECT_EQ(payments_->Started[0].Amount, held_.TotalAmount);
  EXPECT_EQ(Get(held_.ID).Status, "pending_payment");
  EXPECT_EQ(store::GetRenewalProposal(ctx_, db(), a_, prop_).Status, "accepted");

  // A second click while the first attempt may still be paid starts nothing.
  store::PaymentIntent open;
  open.Kind = "payment";
  open.Status = "pending";
  open.ExpiresAt = clock_->Now() + std::chrono::minutes(20);
  payments_->Latest = open;
  errors::ExpectIs([&] { renewals_->AcceptByToken(ctx_, slug(), kToken, {"full", false, "t7", ""}); },
                   checkout::ErrPaymentInProgress);
  EXPECT_EQ(payments_->Started.size(), 1U);
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM audit_log WHERE action = 'renewal_proposal.accepted'")
                .Get<std::int64_t>(0),
            1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, PageThroughCheckout, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::renewal
