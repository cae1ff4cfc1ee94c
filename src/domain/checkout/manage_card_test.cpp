// Paying through a manage link with the real card driver against the stand-in provider: a
// renewal's deposit confirms the held booking, the balance completes it, and a second click while
// an attempt is open reaches the provider not at all.
#include <gtest/gtest.h>

#include "domain/checkout/adapters.h"
#include "domain/checkout/manage_fixture_testing.h"
#include "domain/checkout/settings_double_testing.h"
#include "domain/gateway/fixture_testing.h"
#include "domain/refund/service.h"
#include "domain/stripe/driver.h"
#include "domain/stripe/standin_testing.h"

namespace velmora::checkout {
namespace {

using testing::kToken;

constexpr std::string_view kLiveKey = "sk_live_standin000000000000";

// Lets the checkout service send refunds through the refund service, whose ownership it shares, so
// the refund service lives as long as this adapter.
class SendsNow : public RefundSender {
 public:
  explicit SendsNow(std::shared_ptr<const refund::Service> r) : r_(std::move(r)) {}
  void SendNow(const Context& ctx, const store::EstablishmentScope& scope,
               const std::vector<std::string>& ids) const override {
    r_->SendNow(ctx, scope, ids);
  }

 private:
  std::shared_ptr<const refund::Service> r_;
};

class ManageCard : public gateway::testing::GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so the flag is tested here
    // before anything touches the database or the gateway.
    if (IsSkipped()) return;
    provider_ = std::make_unique<stripe::testing::StandIn>(clock_);
    provider_->AddKey(std::string(kLiveKey), stripe::testing::Account{.ID = "acct_live"});
    drivers_->drivers["stripe"] = stripe::Driver::New({.BaseURL = provider_->URL(), .Clock = clock_});
    settings_->active = gateway::ProviderConfig{
        .Code = "stripe",
        .Mode = "live",
        .Credentials = {{"secret_key", std::string(kLiveKey)},
                        {"webhook_secret", std::string(stripe::testing::kWebhookSecret)}},
        .Online = true};

    // settings_ above feeds the gateway, while site_ is what the checkout service reads. Online
    // therefore has to be set in both.
    site_->pe.Scope = a_;
    site_->pe.Establishment = store::GetEstablishment(ctx_, db(), a_);
    site_->pe.Online = true;
    Deps d;
    d.DB = &db();
    d.Clock = clock_;
    d.BaseURL = "https://spiaggia.example";
    d.Settings = site_;
    d.Notifier = notifier_;
    // This wraps the same gateway that PayAtProvider notifies, so a payment started by the
    // checkout service is found again when its webhook arrives.
    d.Payments = PaymentsFrom(gw_);
    d.Bookings = BookingsFrom(confirmer_);
    checkout_ = std::make_unique<Service>(std::move(d));
    refunds_ = std::make_shared<refund::Service>(
        refund::Deps{&db(), clock_, audit_, nullptr, refund::GatewaySender(gw_), nullptr, 10});
    // The booking side and the checkout side get one refund service, so the request ids a
    // cancellation returns are known to the service asked to send them.
    confirmer_->SetCancelRefunds(refunds_);
    checkout_->SetRefunds(std::make_shared<SendsNow>(refunds_));
  }

  void LinkTo(const store::Booking& b) {
    notifier_->Links[std::string(kToken)] = {"link-1", est(), b.ID, "", clock_->Now() + std::chrono::days(30), {}};
  }
  // The provider's session of the booking's latest attempt, paid and notified.
  void PayAtProvider(const store::Booking& b) {
    // A payment must have been started first, because back() on an empty list is undefined. The
    // last intent is taken since a booking paid in two steps has two of them.
    const std::string session = Intents(b.ID).back().ExternalID;
    // The session is paid before the notification is built, and the booking changes only once the
    // gateway has handled that notification.
    provider_->Pay(session);
    gw_->HandleWebhook(ctx_, "stripe", a_.ID(),
                       provider_->Notify("checkout.session.completed", session).Request());
  }
  std::size_t Sessions() { return provider_->RequestsTo("POST", "/v1/checkout/sessions").size(); }

  std::unique_ptr<stripe::testing::StandIn> provider_;
  std::shared_ptr<testing::FixedSettings> site_ = std::make_shared<testing::FixedSettings>();
  std::shared_ptr<testing::FakeNotifier> notifier_ = std::make_shared<testing::FakeNotifier>();
  std::unique_ptr<Service> checkout_;
  std::shared_ptr<refund::Service> refunds_;
};

TEST_P(ManageCard, ARenewalDepositConfirmsAndTheBalanceCompletesIt) {
  // The total is 50000 and the deposit 15000, which leaves 50000 - 15000 = 35000 for the balance
  // step.
  const auto held = Priced("held", 50000, 0, 15000);
  LinkTo(held);
  const PayOutcome dep = checkout_->PayManagedAmount(ctx_, site_->pe.Establishment.Slug, kToken, 15000, "k1");
  EXPECT_EQ(dep.Mode, "redirect");
  EXPECT_FALSE(dep.RedirectURL.empty());
  EXPECT_EQ(dep.Amount, 15000);
  EXPECT_EQ(Get(held.ID).Status, "pending_payment");

  // A second click while the session may still be paid: no second session.
  errors::ExpectIs([&] { checkout_->PayManagedAmount(ctx_, site_->pe.Establishment.Slug, kToken, 15000, "k2"); },
                   ErrPaymentInProgress);
  // The refused call had a different key from the first, so it is the open attempt that stops it
  // and not a repeated key.
  EXPECT_EQ(Sessions(), 1u);

  PayAtProvider(held);
  auto b = Get(held.ID);
  EXPECT_EQ(b.Status, "confirmed");
  EXPECT_EQ(b.PaidAmount, 15000);

  // ManagePay takes no amount and works out what is still due itself. The first session is settled
  // by now, so it no longer blocks a new attempt.
  const PayOutcome bal = checkout_->ManagePay(ctx_, site_->pe.Establishment.Slug, kToken, "k3");
  EXPECT_EQ(bal.Amount, 35000);
  EXPECT_EQ(Sessions(), 2u);
  PayAtProvider(held);
  b = Get(held.ID);
  EXPECT_EQ(b.PaidAmount, 50000);
  EXPECT_EQ(b.Status, "confirmed");
  // 50000 of 50000 is paid, so nothing is due and the call is refused before a third session.
  errors::ExpectIs([&] { checkout_->ManagePay(ctx_, site_->pe.Establishment.Slug, kToken, "k4"); }, ErrNothingToPay);
}

TEST_P(ManageCard, ACancellationOfACardPaidBookingIsRefundedToTheCardAtOnce) {
  const auto held = Priced("held", 10000);
  LinkTo(held);
  checkout_->PayManagedAmount(ctx_, site_->pe.Establishment.Slug, kToken, 10000, "");
  PayAtProvider(held);
  ASSERT_EQ(Get(held.ID).Status, "confirmed");
  // The rules are replaced on the booking after it was paid. The single tier holds up to the first
  // day and gives back half: 50 percent of 10000 is 5000.
  SetPolicy(held.ID, {{"cancellation", {{{"until_days_before", 0}, {"refund_percent", 50}}}}});

  // The dry run must name the amount and the expected refund path without sending the provider a
  // refund request.
  const CancelOutcome dry = checkout_->ManageCancel(ctx_, site_->pe.Establishment.Slug, kToken, std::nullopt,
                                                    {true, "", ""});
  EXPECT_EQ(dry.RefundStatus, "provider_pending");
  EXPECT_EQ(dry.Result.Refund.Amount, 5000);
  EXPECT_TRUE(provider_->RequestsTo("POST", "/v1/refunds").empty());

  // The version is read again because held is a copy taken before the payment changed the booking.
  const CancelOutcome done = checkout_->ManageCancel(ctx_, site_->pe.Establishment.Slug, kToken,
                                                     Get(held.ID).Version, {false, "", "refund"});
  // The refund is sent within the cancel call through SendsNow, so the outcome already carries the
  // provider's answer and the refreshed view shows the refund as succeeded.
  EXPECT_EQ(done.RefundStatus, "provider_succeeded");
  ASSERT_TRUE(done.Managed);
  EXPECT_EQ(done.Managed->Booking.Booking.Status, "cancelled");
  ASSERT_TRUE(done.Managed->Refund);
  EXPECT_EQ(done.Managed->Refund->Status, "succeeded");
  EXPECT_EQ(done.Managed->Refund->Amount, 5000);
  EXPECT_EQ(provider_->RequestsTo("POST", "/v1/refunds").size(), 1u);
}

TEST_P(ManageCard, LivePaymentsBlockedNeverReachTheProvider) {
  const auto held = Priced("held", 50000, 0, 15000);
  LinkTo(held);
  site_->pe.LivePaymentsBlocked = true;
  // Online is still true in site_ from SetUp, so the false seen here comes from the block alone.
  EXPECT_FALSE(checkout_->ResolveManage(ctx_, site_->pe.Establishment.Slug, kToken).Online);
  errors::ExpectIs([&] { checkout_->PayManagedAmount(ctx_, site_->pe.Establishment.Slug, kToken, 15000, ""); },
                   gateway::ErrTestModeRealBooking);
  // The refusal comes before the booking is touched: it stays held and does not move to
  // pending_payment.
  EXPECT_EQ(Sessions(), 0u);
  EXPECT_EQ(Get(held.ID).Status, "held");
}

INSTANTIATE_TEST_SUITE_P(Dialects, ManageCard, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::checkout
