#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "domain/availability/availability.h"
#include "domain/renewal/proposals_fixture_testing.h"
#include "errors/testing.h"
#include "store/errors.h"

namespace velmora::renewal::testing {
namespace {

using booking::testing::FailsWith;

class Proposals : public ProposalTest {
 protected:
  Proposal Accept(const std::string& id, bool confirm, std::string note = "",
                  std::optional<std::int64_t> expected = std::nullopt) {
    return renewals_->Accept(ctx_, &owner_, est(), id, expected, AcceptInput{confirm, std::move(note), "10.0.0.7"});
  }
  Proposal Decline(const std::string& id, std::string_view reason = "") {
    return renewals_->Decline(ctx_, &owner_, est(), id, std::nullopt, reason, "10.0.0.7");
  }
  Proposal Send(const std::string& id) { return renewals_->Send(ctx_, &owner_, est(), id, "10.0.0.7"); }
};

TEST_P(Proposals, ListFiltersAndRead) {
  auto a = Propose(spots_[0]);
  auto b = Propose(spots_[1], "accepted", 2);
  auto c = Propose(spots_[2], "proposed", 1);
  auto ids = [&](ProposalFilter f, int limit = 0) {
    std::vector<std::string> out;
    for (const auto& p : renewals_->ListProposals(ctx_, &viewer_, est(), campaign_.ID, limit, f, "").Items)
      out.push_back(p.ID);
    return out;
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(ids({}), sorted({a.ID, b.ID, c.ID}));
  EXPECT_EQ(ids({.Status = "accepted"}), std::vector{b.ID});
  EXPECT_EQ(ids({.Sent = false}), std::vector{a.ID});
  EXPECT_EQ(ids({.Sent = true}), sorted({b.ID, c.ID}));
  EXPECT_EQ(ids({.Query = " a2 "}), std::vector{b.ID});  // spot label, any case
  EXPECT_EQ(ids({.ZoneID = store::NewID()}), std::vector<std::string>{});

  auto page = renewals_->ListProposals(ctx_, &viewer_, est(), campaign_.ID, 2, {}, "");
  EXPECT_EQ(page.Items.size(), 2u);
  EXPECT_EQ(renewals_->ListProposals(ctx_, &viewer_, est(), campaign_.ID, 2, {}, page.NextCursor).Items.size(), 1u);

  auto got = renewals_->GetProposal(ctx_, &viewer_, est(), a.ID);
  EXPECT_EQ(got.SpotLabel, "A1");
  EXPECT_EQ(got.BookingStatus, "held");
  EXPECT_EQ(got.StartsOn, "2026-08-01");
  EXPECT_EQ(got.EndsOn, "2026-08-03");
  EXPECT_EQ(got.Slots, "FULL");
  EXPECT_TRUE(got.CustomerHasEmail);
  EXPECT_EQ(got.ZoneID, zone_.ID);

  errors::ExpectIs([&] { renewals_->ListProposals(ctx_, &viewer_, est(), store::NewID(), 0, {}, ""); },
                   store::ErrNotFound);
  errors::ExpectIs([&] { renewals_->GetProposal(ctx_, &viewer_, est(), store::NewID()); }, store::ErrNotFound);
  errors::ExpectIs([&] { renewals_->GetProposal(ctx_, nullptr, est(), a.ID); }, auth::ErrUnauthenticated);
}

TEST_P(Proposals, AcceptWithConfirmationConvertsAndConfirmsTheBooking) {
  auto p = Propose(spots_[0]);
  auto v = Accept(p.ID, true, "  pagherà in cassa  ");
  EXPECT_EQ(v.Status, "converted");
  EXPECT_EQ(v.BookingStatus, "confirmed");
  EXPECT_EQ(v.ResponseChannel, "desk");
  EXPECT_EQ(v.RespondedAt, clock_->Now());
  EXPECT_EQ(v.Version, p.Version + 1);
  auto audits = Audits(p.ID);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].first, "renewal_proposal.accepted");
  EXPECT_EQ(audits[0].second["confirmed"], true);
  EXPECT_EQ(audits[0].second["note"], true);
  EXPECT_EQ(audits[0].second["status"], "converted");
  auto events = RenewalEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "season.renewal_accepted");
  EXPECT_EQ(events[0].second["channel"], "desk");
  EXPECT_EQ(events[0].second["source_pass_id"], p.SourceBookingID);

  // Converted is final.
  errors::ExpectIs([&] { Accept(p.ID, true); }, ErrNotOpen);
}

TEST_P(Proposals, AcceptWithoutConfirmationStartsPaymentOnce) {
  auto p = Propose(spots_[0]);
  const auto hold = Get(p.BookingID).HoldExpiresAt;
  auto v = Accept(p.ID, false);
  EXPECT_EQ(v.Status, "accepted");
  EXPECT_EQ(v.BookingStatus, "pending_payment");
  EXPECT_EQ(Get(p.BookingID).HoldExpiresAt, hold);

  // Again: nothing to do, nothing written.
  auto again = Accept(p.ID, false);
  EXPECT_EQ(again.Version, v.Version);
  EXPECT_EQ(Audits(p.ID).size(), 1u);

  // Confirming later keeps the first answer and sends no second acceptance event.
  clock_->Advance(minutes(5));
  auto converted = Accept(p.ID, true);
  EXPECT_EQ(converted.Status, "converted");
  EXPECT_EQ(converted.RespondedAt, v.RespondedAt);
  EXPECT_EQ(RenewalEvents().size(), 1u);
}

TEST_P(Proposals, AcceptRefusalsChangeNothing) {
  auto p = Propose(spots_[0]);
  const std::string letters(1000, 'x');
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "è";  // two bytes each, one character
  EXPECT_EQ(FailsWith<configerr::ValidationError>([&] { Accept(p.ID, true, many + "x"); })->Fields(),
            (std::vector<configerr::FieldError>{{"note", "Massimo 1000 caratteri."}}));
  EXPECT_EQ(FailsWith<configerr::VersionConflictError>([&] { Accept(p.ID, true, "", 7); })->Current(), p.Version);
  errors::ExpectIs([&] { renewals_->Accept(ctx_, &viewer_, est(), p.ID, std::nullopt, {true, "", ""}); },
                   auth::ErrForbidden);

  // The pass behind it was cancelled.
  auto cancelled = Propose(spots_[1]);
  db().Exec(ctx_, "UPDATE bookings SET status = 'cancelled' WHERE id = $1", {cancelled.SourceBookingID});
  errors::ExpectIs([&] { Accept(cancelled.ID, true); }, ErrSourcePassCancelled);

  // Past the deadline a proposed one has lapsed.
  clock_->Advance(minutes(31));
  errors::ExpectIs([&] { Accept(p.ID, true, many); }, ErrProposalExpired);
  EXPECT_EQ(Stored(p.ID).Version, p.Version);
  EXPECT_EQ(Get(p.BookingID).Status, "held");
  EXPECT_TRUE(Audits(p.ID).empty());
  clock_->Set(created_);
  EXPECT_EQ(Accept(p.ID, true, many).Status, "converted");  // 1000 characters pass
}

// A double click, or two desks at once: the row lock lets one acceptance through.
TEST_P(Proposals, RacingAcceptsLeaveOneAcceptance) {
  auto p = Propose(spots_[0]);
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> desks;
  for (int i = 0; i < 4; ++i) {
    desks.emplace_back([&] {
      try {
        Accept(p.ID, true);
        ++accepted;
      } catch (const std::exception& e) {
        if (errors::Is(e, ErrNotOpen)) ++refused;
      }
    });
  }
  for (auto& t : desks) t.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(Audits(p.ID).size(), 1u);
  EXPECT_EQ(RenewalEvents().size(), 1u);
}

TEST_P(Proposals, DeclineEndsTheHeldBooking) {
  auto p = Propose(spots_[0]);
  // Past the deadline but not yet expired by the job: the desk may still decline.
  clock_->Advance(minutes(40));
  auto v = Decline(p.ID, "  si trasferisce  ");
  EXPECT_EQ(v.Status, "declined");
  EXPECT_EQ(v.DeclineReason, "si trasferisce");
  EXPECT_EQ(v.ResponseChannel, "desk");
  EXPECT_EQ(v.BookingStatus, "cancelled");
  EXPECT_EQ(SpotRows(p.BookingID), 0);
  auto audits = Audits(p.ID);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].first, "renewal_proposal.declined");
  EXPECT_EQ(audits[0].second["reason"], true);
  EXPECT_EQ(RenewalEvents().at(0).first, "season.renewal_declined");
  errors::ExpectIs([&] { Decline(p.ID); }, ErrNotOpen);

  auto expired = Propose(spots_[1], "expired");
  errors::ExpectIs([&] { Decline(expired.ID); }, ErrProposalExpired);
  auto accepted = Propose(spots_[2], "accepted");
  EXPECT_EQ(FailsWith<configerr::ValidationError>([&] { Decline(accepted.ID, " " + std::string(501, 'r')); })
                ->Fields()
                .at(0)
                .Message,
            "Massimo 500 caratteri.");
  EXPECT_EQ(Decline(accepted.ID, "  " + std::string(500, 'r') + "  ").Status, "declined");
}

TEST_P(Proposals, SendQueuesTheOfferThenReminders) {
  auto p = Propose(spots_[0]);
  auto first = Send(p.ID);
  EXPECT_EQ(first.SendCount, 1);
  EXPECT_EQ(first.LastSentAt, clock_->Now());
  EXPECT_EQ(first.Status, "proposed");
  ASSERT_EQ(notifier_->queued.size(), 1u);
  const auto& q = notifier_->queued[0];
  EXPECT_EQ(q.Template, "renewal_proposal");
  EXPECT_EQ(q.DedupeKey, "renewal:" + p.ID + ":1");
  EXPECT_EQ(q.Recipient, "anna@example.com");
  EXPECT_EQ(q.Locale, "de");  // the booking has none
  EXPECT_EQ(q.BookingID, p.BookingID);
  EXPECT_EQ(*q.Payload, (nlohmann::json{{"renewal_deadline", FormatRFC3339(p.DeadlineAt)},
                                        {"deposit_due", 30000},
                                        {"previous_amount", 90000}}));
  Send(p.ID);
  auto third = Send(p.ID);
  EXPECT_EQ(third.SendCount, 3);
  EXPECT_EQ(notifier_->queued[2].Template, "renewal_reminder");
  EXPECT_EQ(notifier_->queued[2].DedupeKey, "renewal:" + p.ID + ":3");
  auto events = RenewalEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "season.renewal_offered");
  EXPECT_FALSE(events[0].second.contains("channel"));
  EXPECT_EQ(Audits(p.ID).back().second["template"], "renewal_reminder");
  EXPECT_EQ(Audits(p.ID).back().second["send_count"], 3);
}

TEST_P(Proposals, SendRefusals) {
  auto accepted = Propose(spots_[0], "accepted");
  errors::ExpectIs([&] { Send(accepted.ID); }, ErrNotOpen);

  auto p = Propose(spots_[1]);
  db().Exec(ctx_, "UPDATE customers SET email = '  ' WHERE id = $1", {customer_});
  errors::ExpectIs([&] { Send(p.ID); }, notify::ErrCustomerNoEmail);
  EXPECT_EQ(Stored(p.ID).SendCount, 0);
  EXPECT_TRUE(notifier_->queued.empty());

  auto quiet = NewService(Deps(nullptr));
  errors::ExpectIs([&] { quiet->Send(ctx_, &owner_, est(), p.ID, ""); }, configerr::ErrNotImplemented);

  clock_->Advance(minutes(31));
  errors::ExpectIs([&] { Send(p.ID); }, ErrProposalExpired);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Proposals, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::renewal::testing
