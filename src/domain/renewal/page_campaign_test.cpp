// The public page and the sync over the held bookings a real campaign makes.
#include <gtest/gtest.h>

#include "domain/renewal/fixture_testing.h"
#include "domain/renewal/checkout_double_testing.h"

namespace velmora::renewal {
namespace {

class CampaignPage : public testing::RenewalTest {
 protected:
  void SetUp() override {
    RenewalTest::SetUp();
    if (IsSkipped()) return;
    auto deps = RenewalDeps();
    deps.Checkout = checkout_;
    renewals_ = NewService(deps);
  }
  // The campaign's proposal of the pass, reachable by token.
  store::RenewalProposal Linked(const CreateResult& r, std::size_t i, const std::string& token) {
    const auto& p = r.Proposals.at(i);
    checkout_->links[token] = ManageRef{a_, store::GetEstablishment(ctx_, db(), a_), p.BookingID, store::NewID(), true, ""};
    return ProposalOf(p.ID);
  }
  std::shared_ptr<testing::FakeCheckout> checkout_ = std::make_shared<testing::FakeCheckout>();
};

TEST_P(CampaignPage, HeldRenewalsAreAnsweredOnlineOrLapse) {
  PassOf(spots_[0], "Rossi");
  PassOf(spots_[1], "Verdi");
  const auto made = Create(Campaign());
  ASSERT_EQ(made.Proposals.size(), 2U);
  const auto a = Linked(made, 0, "tok-a"), b = Linked(made, 1, "tok-b");

  const auto view = renewals_->GetByToken(ctx_, "sole", "tok-a");
  EXPECT_EQ(view.SeasonYear, 2027);
  EXPECT_TRUE(view.CanAccept && view.CanPayFull);
  const auto paid = renewals_->AcceptByToken(ctx_, "sole", "tok-a", {"full", false, "", "k-a-1234"});
  EXPECT_EQ(paid.Pay.Amount, BookingOf(a.BookingID).TotalAmount);
  EXPECT_EQ(ProposalOf(a.ID).Status, "accepted");
  EXPECT_TRUE(BookingOf(a.BookingID).TermsAcceptedAt);

  renewals_->DeclineByToken(ctx_, "sole", "tok-b", "");
  EXPECT_EQ(BookingOf(b.BookingID).Status, "cancelled");

  // Past the deadline and the hold, the accepted but unpaid renewal lapses and frees its spot.
  clock_->Set(testing::At("2026-12-02T00:00:00Z"));
  EXPECT_EQ(renewals_->Sync(ctx_), 1);
  EXPECT_EQ(ProposalOf(a.ID).Status, "expired");
  EXPECT_EQ(BookingOf(a.BookingID).Status, "expired");
  EXPECT_EQ(renewals_->Sync(ctx_), 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, CampaignPage, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::renewal
