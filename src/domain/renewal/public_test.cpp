/*
 * Runs the public renewal page end to end against a test database: a token opens the offer, an
 * acceptance or refusal is sent, and the stored proposal, booking, audits and events are read
 * back. The checkout is a fake whose links can be edited and which records the payments asked of
 * it, so a test sees the exact amount sent to the card step. The fixture's offer totals 30000 with
 * a 9000 deposit, and most expected amounts follow from those two figures. Time moves only through
 * the fixture's clock in the deadline test.
 */
#include <thread>

#include <gtest/gtest.h>

#include "core/text.h"
#include "domain/renewal/page_fixture_testing.h"
#include "errors/testing.h"

namespace velmora::renewal {
namespace {

using errors::ExpectIs;
using pricingcfg::Fields;
using pricingcfg::FieldsOf;
using testing::kToken;

class PublicPage : public testing::RenewalPage {
 protected:
  // The terms version "v1" matches the one on the fixture's link; another value is refused before
  // the acceptance is written. An empty key makes the service name the credit charge after the
  // proposal.
  PublicAcceptInput Accept(std::string payment = "deposit", bool credit = false, std::string key = "") {
    return {std::move(payment), credit, "v1", std::move(key)};
  }
};

TEST_P(PublicPage, OfferShowsNamesCreditAndWhatMayBeDone) {
  GiveCredit(customer_, 4000);
  const auto v = renewals_->GetByToken(ctx_, "sole", kToken);
  EXPECT_EQ(v.Proposal.ID, prop_.ID);
  EXPECT_EQ(v.Proposal.SpotLabel, "A2");
  EXPECT_EQ(v.SeasonYear, 2027);
  EXPECT_EQ(v.PackName, "Pack");
  EXPECT_EQ(v.CreditAvailable, 4000);
  EXPECT_EQ(v.TermsVersion, "v1");
  EXPECT_TRUE(v.CanAccept && v.CanDecline && v.CanPayDeposit && v.CanPayFull && v.CanUseCredit);

  // Going offline removes both card choices but not the acceptance or the credit, because
  // PublicActions ties only the card flags to Online.
  checkout_->links[std::string(kToken)].Online = false;
  db().Exec(ctx_, "UPDATE bookings SET season_id = NULL WHERE id = $1", {prop_.BookingID});
  const auto offline = renewals_->GetByToken(ctx_, "sole", kToken);
  EXPECT_EQ(offline.SeasonYear, 2026) << "the year of the stay without a season";
  EXPECT_FALSE(offline.CanPayDeposit || offline.CanPayFull);
  EXPECT_TRUE(offline.CanAccept && offline.CanUseCredit);

  ExpectIs([&] { renewals_->GetByToken(ctx_, "sole", "other"); }, checkout::ErrLinkNotFound);
  // This link is valid but leads to the source booking, which no proposal was made for, so the
  // link resolves and the proposal lookup is what fails.
  checkout_->links["plain"] = checkout_->links[std::string(kToken)];
  checkout_->links["plain"].BookingID = prop_.SourceBookingID;
  ExpectIs([&] { renewals_->GetByToken(ctx_, "sole", "plain"); }, ErrProposalNotFound);
  auto deps = RenewalDeps();
  deps.Checkout = nullptr;
  ExpectIs([&] { NewService(deps)->GetByToken(ctx_, "sole", kToken); }, configerr::ErrNotImplemented);
}

// The hotel pays half: the page shows the guest their half and its deposit (30 % of that half),
// and the credit and the card are asked for no more.
TEST_P(PublicPage, AGuestSharingWithAPartnerSeesAndPaysTheirOwnPart) {
  // The partner row has to exist before the booking is pointed at it in the next statement.
  const auto hotel = store::NewID();
  db().Exec(ctx_,
            "INSERT INTO partners (id, establishment_id, name, kind, created_at, updated_at) "
            "VALUES ($1, $2, 'Hotel', 'azienda', $3, $3)",
            {hotel, a_.ID(), created_});
  db().Exec(ctx_,
            "UPDATE bookings SET partner_id = $1, partner_share_type = 'percent', partner_share_value = 5000, "
            "partner_amount = 15000, policy_snapshot = $2 WHERE id = $3",
            {hotel,
             R"({"version":1,"rules":{"payment":{"mode":"deposit","deposit":{"type":"percent","value":30}}}})",
             prop_.BookingID});
  GiveCredit(customer_, 2000);
  const auto v = renewals_->GetByToken(ctx_, "sole", kToken);
  // The total of 30000 less the partner's 15000 leaves the guest 15000, and 30 % of that is a 4500
  // deposit.
  EXPECT_EQ(v.Proposal.TotalAmount, 15000);
  EXPECT_EQ(v.Proposal.DepositDue, 4500);
  EXPECT_TRUE(v.CanPayDeposit && v.CanPayFull && v.CanUseCredit);

  const auto out = renewals_->AcceptByToken(ctx_, "sole", kToken, Accept("deposit", true, "key-half"));
  EXPECT_EQ(out.CreditApplied, 2000);
  // The 2000 of credit is applied first, so the card is asked for 4500 - 2000 = 2500.
  EXPECT_EQ(checkout_->pays, (std::vector<testing::FakeCheckout::Pay>{{"tok-renewal", 2500, "key-half"}}));
  EXPECT_EQ(Held(prop_).Status, "held") << "2,000 of a 4,500 deposit confirms nothing";
}

TEST_P(PublicPage, BadAcceptsChangeNothing) {
  // Payment names are compared exactly, so a capital letter is enough for a refusal.
  auto in = Accept("Deposit");
  EXPECT_EQ(FieldsOf([&] { renewals_->AcceptByToken(ctx_, "sole", kToken, in); }),
            (Fields{{"payment", "Usa deposit o full."}}));
  in = Accept();
  // The outer spaces are trimmed before counting, which leaves 41 characters against a limit of
  // 40.
  in.AcceptTermsVersion = " " + std::string(41, 'v') + " ";
  EXPECT_EQ(FieldsOf([&] { renewals_->AcceptByToken(ctx_, "sole", kToken, in); }),
            (Fields{{"accept_terms_version", "Versione non valida."}}));
  // Exactly 40 characters pass the length check, so the refusal now comes from the comparison with
  // the link's version.
  in.AcceptTermsVersion = std::string(40, 'v');
  ExpectIs([&] { renewals_->AcceptByToken(ctx_, "sole", kToken, in); }, checkout::ErrTermsChanged);
  // A deposit equal to the whole total does not count as a deposit, so only full payment remains
  // on offer and the default "deposit" choice is refused.
  db().Exec(ctx_, "UPDATE bookings SET deposit_due = 30000 WHERE id = $1", {prop_.BookingID});
  EXPECT_EQ(FieldsOf([&] { renewals_->AcceptByToken(ctx_, "sole", kToken, Accept()); }),
            (Fields{{"payment", "L'acconto non è previsto per questo rinnovo: scegli il pagamento intero."}}));

  // The four refusals above are thrown before the acceptance transaction opens, which is why
  // neither the proposal, the audit trail nor the terms on the booking have moved.
  EXPECT_EQ(Prop().Status, "proposed");
  EXPECT_EQ(Audits("renewal_proposal.accepted"), 0);
  EXPECT_FALSE(Held(prop_).TermsAcceptedAt);
  EXPECT_TRUE(checkout_->pays.empty());
}

TEST_P(PublicPage, DepositAcceptanceRecordsTermsAndStartsThePayment) {
  const auto out = renewals_->AcceptByToken(ctx_, "sole", kToken, Accept("deposit", false, "key-12345"));
  EXPECT_EQ(out.Proposal.Proposal.Status, "accepted");
  EXPECT_EQ(out.Pay.Mode, "redirect");
  EXPECT_EQ(out.CreditApplied, 0);
  EXPECT_EQ(checkout_->pays, (std::vector<testing::FakeCheckout::Pay>{{"tok-renewal", 9000, "key-12345"}}));
  const auto p = Prop();
  EXPECT_EQ(p.ResponseChannel, "online");
  EXPECT_EQ(Held(prop_).TermsVersion, "v1");
  EXPECT_EQ(Audits("renewal_proposal.accepted"), 1);
  const auto events = RenewalEvents();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].first, "season.renewal_accepted");
  EXPECT_EQ(events[0].second["channel"], "online");

  // Accepting again only records the terms again and asks for what is still due.
  renewals_->AcceptByToken(ctx_, "sole", kToken, Accept("full"));
  EXPECT_EQ(Audits("renewal_proposal.accepted"), 1);
  EXPECT_EQ(RenewalEvents().size(), 1U);
  // Nothing has been paid yet, as the fake only records the first request, so choosing "full" asks
  // for the entire 30000 rather than the 21000 beyond the deposit.
  EXPECT_EQ(checkout_->pays.back().Amount, 30000);
  // An unchanged version shows that the second acceptance returned before saving the proposal; the
  // terms are recorded ahead of that return.
  EXPECT_EQ(Prop().Version, p.Version);
}

// Credit is capped by what is unpaid of the total, not by the deposit. With 12000 of credit and a
// 9000 deposit, all 12000 is applied; with 50000, only 30000 is taken and 20000 stays on the
// balance. Credit that reaches the chosen amount confirms the booking and converts the proposal in
// the same call. Otherwise the card is asked for the remainder: 9000 - 5000 = 4000 for the
// deposit, or 30000 - 5000 = 25000 for the whole.
TEST_P(PublicPage, CreditPaysAtMostWhatIsDueAndOnce) {
  struct Case {
    const char* name;
    Cents credit;
    const char* payment;
    Cents applied;
    const char* booking;     // after the acceptance
    const char* proposal;
    Cents charged;           // asked of the provider, 0: nothing
  };
  const Case cases[] = {
      {"covers everything", 50000, "full", 30000, "confirmed", "converted", 0},
      {"covers the deposit", 12000, "deposit", 12000, "confirmed", "converted", 0},
      {"part of the deposit", 5000, "deposit", 5000, "held", "accepted", 4000},
      {"part of the whole", 5000, "full", 5000, "held", "accepted", 25000},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string customer = AddCustomer("Cliente" + std::to_string(n));
    const std::string token = "tok-" + std::to_string(n++);
    const auto p = Propose(customer, spots_[2], token);
    GiveCredit(customer, c.credit);
    // Clears the requests left by the previous case, so the count and the first amount below
    // belong to this one.
    checkout_->pays.clear();
    const auto out = renewals_->AcceptByToken(ctx_, "sole", token, Accept(c.payment, true));
    EXPECT_EQ(out.CreditApplied, c.applied);
    EXPECT_EQ(Held(p).Status, c.booking);
    EXPECT_EQ(Prop(p.ID).Status, c.proposal);
    EXPECT_EQ(out.Proposal.Proposal.Status, c.proposal);
    EXPECT_EQ(Balance(customer), c.credit - c.applied);
    if (c.charged == 0) {
      EXPECT_EQ(out.Pay.Mode, "none");
      EXPECT_EQ(out.Pay.Status, c.booking);
      EXPECT_TRUE(checkout_->pays.empty());
    } else {
      ASSERT_EQ(checkout_->pays.size(), 1U);
      EXPECT_EQ(checkout_->pays[0].Amount, c.charged);
      // A repeat without a key finds no credit left to use and charges nothing more.
      renewals_->AcceptByToken(ctx_, "sole", token, Accept(c.payment, true));
      EXPECT_EQ(Held(p).PaidAmount, c.applied);
    }
  }
}

// With 30000 already paid nothing is due, so the acceptance goes on to confirmFree, which confirms
// the booking and converts the proposal without calling the checkout.
TEST_P(PublicPage, NothingLeftToPayConfirmsWithoutPayment) {
  db().Exec(ctx_, "UPDATE bookings SET paid_amount = 30000 WHERE id = $1", {prop_.BookingID});
  const auto out = renewals_->AcceptByToken(ctx_, "sole", kToken, Accept("full"));
  EXPECT_EQ(out.Pay.Mode, "none");
  EXPECT_EQ(out.Pay.Status, "confirmed");
  EXPECT_EQ(Prop().Status, "converted");
  EXPECT_EQ(Prop().ResponseChannel, "online");
  EXPECT_EQ(Audits("renewal_proposal.converted"), 1);
  EXPECT_TRUE(checkout_->pays.empty());
  // A converted proposal is no longer open, so checkOpen refuses the repeat before any write.
  ExpectIs([&] { renewals_->AcceptByToken(ctx_, "sole", kToken, Accept("full")); }, ErrNotOpen);
}

// Offline, the "deposit" choice is accepted even though the booking has no deposit, since that
// refusal applies only to online links. The unpaid total keeps confirmFree out of play, so the
// booking stays held and the page gets its hold expiry.
TEST_P(PublicPage, WithoutOnlinePaymentTheHoldStays) {
  checkout_->links[std::string(kToken)].Online = false;
  db().Exec(ctx_, "UPDATE bookings SET deposit_due = 0 WHERE id = $1", {prop_.BookingID});
  const auto out = renewals_->AcceptByToken(ctx_, "sole", kToken, Accept("deposit"));
  EXPECT_EQ(out.Pay.Mode, "none");
  EXPECT_EQ(out.Pay.Status, "held");
  EXPECT_EQ(out.Pay.HoldExpiresAt, Held(prop_).HoldExpiresAt);
  EXPECT_EQ(Prop().Status, "accepted");
  EXPECT_TRUE(checkout_->pays.empty());
}

TEST_P(PublicPage, LapsedAndSettledProposals) {
  // Past its deadline, a proposed offer is gone while an accepted one still runs on its hold.
  SetDeadline(prop_, clock_->Now() + std::chrono::minutes(10));
  // Twenty minutes on, the deadline is ten minutes past, while the booking's hold is still
  // running.
  clock_->Advance(std::chrono::minutes(20));
  ExpectIs([&] { renewals_->AcceptByToken(ctx_, "sole", kToken, Accept()); }, ErrProposalExpired);
  ExpectIs([&] { renewals_->DeclineByToken(ctx_, "sole", kToken, ""); }, ErrProposalExpired);
  // Sets the acceptance directly in the table, because the page itself would refuse it now. The
  // "desk" channel lets the later check tell this first answer from an online one.
  db().Exec(ctx_, "UPDATE renewal_proposals SET status = 'accepted', responded_at = $1, response_channel = 'desk' "
                  "WHERE id = $2",
            {created_, prop_.ID});
  EXPECT_TRUE(renewals_->GetByToken(ctx_, "sole", kToken).CanAccept);
  EXPECT_EQ(renewals_->AcceptByToken(ctx_, "sole", kToken, Accept()).Proposal.Proposal.Status, "accepted");
  EXPECT_EQ(Prop().ResponseChannel, "desk") << "an accepted offer keeps its first answer";
  // An accepted proposal can still be declined after the deadline, as checkOpen looks at the
  // deadline only while the status is "proposed".
  EXPECT_EQ(renewals_->DeclineByToken(ctx_, "sole", kToken, "").Proposal.Status, "declined");

  const auto other = Propose(AddCustomer("Verdi"), spots_[2], "tok-confirmed");
  // The booking is confirmed behind the proposal's back. The proposal still reads as open, so it
  // is the booking's status that leads to ErrNotOpen rather than to an expiry.
  SetStatus(other.BookingID, "confirmed");
  ExpectIs([&] { renewals_->AcceptByToken(ctx_, "sole", "tok-confirmed", Accept()); }, ErrNotOpen);
  EXPECT_EQ(Prop(other.ID).Status, "proposed");
}

TEST_P(PublicPage, DeclineEndsTheHoldWithTheReason) {
  // One character over the limit of 500 is refused before the link is even resolved.
  EXPECT_EQ(FieldsOf([&] { renewals_->DeclineByToken(ctx_, "sole", kToken, std::string(501, 'x')); }),
            (Fields{{"reason", "Massimo 500 caratteri."}}));
  const auto v = renewals_->DeclineByToken(ctx_, "sole", kToken, "  cambio spiaggia  ");
  EXPECT_EQ(v.Proposal.Status, "declined");
  EXPECT_FALSE(v.CanAccept || v.CanDecline);
  const auto p = Prop();
  EXPECT_EQ(p.DeclineReason, "cambio spiaggia");
  EXPECT_EQ(p.ResponseChannel, "online");
  EXPECT_EQ(Held(prop_).Status, "cancelled");
  // Declining must also free the spot, so no allocation may remain for the cancelled booking.
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM spot_allocations WHERE booking_id = $1", {prop_.BookingID}), 0);
  const auto events = RenewalEvents();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].first, "season.renewal_declined");
  EXPECT_EQ(events[0].second["channel"], "online");
  ExpectIs([&] { renewals_->DeclineByToken(ctx_, "sole", kToken, ""); }, ErrNotOpen);
}

// The mended key fault: without a client key every holder's credit charge had the same key.
TEST_P(PublicPage, HoldersWithoutKeysEachPayWithCredit) {
  const std::string other = AddCustomer("Bianchi");
  Propose(other, spots_[2], "tok-b");
  GiveCredit(customer_, 3000);
  GiveCredit(other, 2000);
  // Neither call sends a key, so the two charges are named after two different proposals. Were the
  // names equal, the second holder's 2000 could be mistaken for a repeat of the first charge.
  EXPECT_EQ(renewals_->AcceptByToken(ctx_, "sole", kToken, Accept("deposit", true)).CreditApplied, 3000);
  EXPECT_EQ(renewals_->AcceptByToken(ctx_, "sole", "tok-b", Accept("deposit", true)).CreditApplied, 2000);
  EXPECT_EQ(Balance(customer_) + Balance(other), 0);
}

// Four tabs accept at once without a key. The row lock lets the first one write the acceptance,
// and the others find it accepted and skip the audit. They share one credit key, as the proposal
// is the same, so the 5000 is charged once.
TEST_P(PublicPage, ParallelAcceptsLeaveOneAcceptanceAndOneCreditCharge) {
  GiveCredit(customer_, 5000);
  std::vector<std::thread> tabs;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 4; ++i) {
    tabs.emplace_back([&] {
      try {
        renewals_->AcceptByToken(ctx_, "sole", kToken, Accept("deposit", true));
        ++ok;
      } catch (const std::exception&) {
      }
    });
  }
  for (auto& t : tabs) t.join();
  // A tab that loses the race may throw, so only one success is required; the stored counts below
  // carry the real guarantee.
  EXPECT_GE(ok.load(), 1);
  EXPECT_EQ(Audits("renewal_proposal.accepted"), 1);
  EXPECT_EQ(Held(prop_).PaidAmount, 5000);
  EXPECT_EQ(Balance(customer_), 0);
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM payments WHERE booking_id = $1", {prop_.BookingID}), 1);
}

// Supplies the database dialects as parameters; without it the TEST_P bodies above would have
// nothing to run with.
INSTANTIATE_TEST_SUITE_P(Dialects, PublicPage, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::renewal
