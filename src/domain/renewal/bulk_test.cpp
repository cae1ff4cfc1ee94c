/*
 * Exercises one bulk action over a campaign's proposals on each test dialect, checking the counts,
 * the stored proposals, their bookings and the audit trail. The tests set up proposals in chosen
 * states, run an action, and compare matched, succeeded, skipped and failed. Skipped means the
 * action does not apply to that proposal; failed means it was tried and its own transaction was
 * undone. The last tests repeat a request under one idempotency key, passing the stored effect
 * back through the context as a retry would.
 */
#include <gtest/gtest.h>

#include "domain/availability/availability.h"
#include "domain/renewal/proposals_fixture_testing.h"
#include "errors/testing.h"
#include "store/errors.h"
#include "store/idempotency.h"

namespace velmora::renewal::testing {
namespace {

using booking::testing::FailsWith;

// Adds a shortcut for running an action as the owner on the fixture's campaign, and readers for
// the failed ids and the latest audit reason.
class Bulk : public ProposalTest {
 protected:
  BulkResult Run(BulkInput in) {
    in.IP = "10.0.0.7";
    return renewals_->Bulk(ctx_, &owner_, est(), campaign_.ID, in);
  }
  static std::vector<std::string> FailedIDs(const BulkResult& r) {
    std::vector<std::string> out;
    for (const auto& f : r.Failed) out.push_back(f.ProposalID);
    return out;
  }
  // Gives an empty string both when there is no audit entry and when the last one has no reason.
  std::string LastReason(const std::string& id) {
    auto a = Audits(id);
    return a.empty() ? "" : a.back().second.value("reason", "");
  }
};

// Bad input is reported field by field in one error, so an empty request names both the action and
// the missing selection. The list of 2001 ids is one over the limit.
TEST_P(Bulk, RefusesBadRequestsBeforeReadingAnything) {
  struct Case {
    const char* name;
    BulkInput in;
    std::vector<configerr::FieldError> want;
  } cases[] = {
      {"nothing", {}, {{"action", "Azione sconosciuta."}, {"proposal_ids", "Indica le offerte di rinnovo o lo stato."}}},
      {"extend without deadline",
       {.Action = "extend_deadline", .Status = "proposed"},
       {{"deadline_at", "Obbligatoria per extend_deadline."}}},
      {"too many ids",
       {.Action = "send", .ProposalIDs = std::vector<std::string>(2001, "x")},
       {{"proposal_ids", "Massimo 2000 elementi per richiesta."}}},
  };
  for (const auto& c : cases) {
    auto v = FailsWith<configerr::ValidationError>([&] { Run(c.in); });
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(v->Fields(), c.want) << c.name;
  }
  // A well-formed request still fails as a whole when the campaign is unknown or the caller may
  // not write; neither is turned into a per-proposal failure.
  errors::ExpectIs([&] { renewals_->Bulk(ctx_, &owner_, est(), store::NewID(), {.Action = "send", .Status = "proposed"}); },
                   store::ErrNotFound);
  errors::ExpectIs([&] { renewals_->Bulk(ctx_, &viewer_, est(), campaign_.ID, {.Action = "send", .Status = "proposed"}); },
                   auth::ErrForbidden);
  // The target season opens on 1 May 2027 at midnight in the establishment's zone.
  auto late = FailsWith<configerr::ValidationError>([&] {
    // This is exactly the opening moment, so the test pins the edge: a deadline equal to the
    // opening is refused, not just a later one.
    Run({.Action = "extend_deadline", .Status = "proposed", .DeadlineAt = *ParseRFC3339("2027-05-01T00:00:00+02:00")});
  });
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Fields().at(0).Message,
            "La scadenza della prelazione deve precedere l'apertura della nuova stagione.");
}

TEST_P(Bulk, SendSelectsByIdsAndStatusAndKeepsGoingPastAFailure) {
  auto fresh = Propose(spots_[0]);
  auto sent = Propose(spots_[1], "proposed", 1);
  auto accepted = Propose(spots_[2], "accepted");
  // Another customer, without an address.
  auto silent = Propose(AddSpot("A4", zone_.ID));
  const auto other = AddCustomer("Verdi");
  db().Exec(ctx_, "UPDATE renewal_proposals SET customer_id = $1 WHERE id = $2", {other, silent.ID});

  // The status filter leaves out the accepted proposal, so three match: fresh is sent, sent is
  // skipped because of OnlyUnsent, and silent fails for want of an address.
  auto r = Run({.Action = "send", .Status = "proposed", .OnlyUnsent = true});
  EXPECT_EQ(r.Matched, 3);
  EXPECT_EQ(r.Succeeded, 1);
  EXPECT_EQ(r.Skipped, 1);  // sent before
  EXPECT_EQ(FailedIDs(r), std::vector{silent.ID});
  EXPECT_TRUE(errors::Is(r.Failed[0].Err, notify::ErrCustomerNoEmail));
  EXPECT_EQ(Stored(fresh.ID).SendCount, 1);
  // The failed sending left no trace on its proposal, since its transaction was rolled back.
  EXPECT_EQ(Stored(silent.ID).SendCount, 0);

  // Ids and status together: only ids in that status; unknown ids match nothing.
  auto both = Run({.Action = "send", .ProposalIDs = {sent.ID, accepted.ID, store::NewID()}, .Status = "proposed"});
  EXPECT_EQ(both.Matched, 1);
  EXPECT_EQ(both.Succeeded, 1);
  // Without OnlyUnsent a proposal sent before goes out again, this time with the reminder
  // template.
  EXPECT_EQ(Stored(sent.ID).SendCount, 2);
  EXPECT_EQ(notifier_->queued.back().Template, "renewal_reminder");
}

TEST_P(Bulk, AcceptAndDeclineOneTransactionEach) {
  auto a = Propose(spots_[0]);
  auto b = Propose(spots_[1]);
  auto c = Propose(spots_[2], "declined");
  // The hold of b ran out before its deadline.
  db().Exec(ctx_, "UPDATE bookings SET hold_expires_at = $1 WHERE id = $2", {clock_->Now() - minutes(1), b.BookingID});
  auto r = Run({.Action = "accept", .ProposalIDs = {a.ID, b.ID, c.ID}, .Confirm = true});
  EXPECT_EQ(r.Matched, 3);
  EXPECT_EQ(r.Succeeded, 1);
  EXPECT_EQ(r.Skipped, 1);
  ASSERT_EQ(FailedIDs(r), std::vector{b.ID});
  EXPECT_TRUE(errors::Is(r.Failed[0].Err, availability::ErrHoldExpired));
  EXPECT_EQ(Stored(a.ID).Status, "converted");
  // The failure of b neither changes its status nor undoes the conversion of a in the same run.
  EXPECT_EQ(Stored(b.ID).Status, "proposed");

  // Only b is still proposed by now, and declining it works although its hold has expired.
  auto d = Run({.Action = "decline", .Status = "proposed"});
  EXPECT_EQ(d.Succeeded, 1);
  EXPECT_EQ(Stored(b.ID).Status, "declined");
  EXPECT_EQ(Stored(b.ID).ResponseChannel, "desk");
}

TEST_P(Bulk, ReleaseExpiresLapsedOnesAndForcedOnesWithTheirReason) {
  auto lapsing = Propose(spots_[0]);
  auto running = Propose(spots_[1]);
  auto accepted = Propose(spots_[2], "accepted");
  db().Exec(ctx_, "UPDATE renewal_proposals SET deadline_at = $1 WHERE id = $2",
            {clock_->Now() + minutes(10), lapsing.ID});
  // The deadline was ten minutes ahead, so after fifteen minutes it has passed by five, while
  // running still has time left.
  clock_->Advance(minutes(15));

  // Without Force a proposal whose deadline is ahead is skipped; the lapsed one expires together
  // with its booking.
  auto r = Run({.Action = "release", .Status = "proposed"});
  EXPECT_EQ(r.Succeeded, 1);
  EXPECT_EQ(r.Skipped, 1);
  EXPECT_EQ(Stored(lapsing.ID).Status, "expired");
  EXPECT_EQ(Stored(lapsing.ID).ResponseChannel, "system");
  EXPECT_EQ(LastReason(lapsing.ID), "deadline_passed");
  EXPECT_EQ(Get(lapsing.BookingID).Status, "expired");

  // Force overrides the deadline but not the status, so the accepted proposal is still skipped.
  auto forced = Run({.Action = "release", .ProposalIDs = {running.ID, accepted.ID}, .Force = true});
  EXPECT_EQ(forced.Succeeded, 1);
  EXPECT_EQ(forced.Skipped, 1);  // accepted ones stay
  EXPECT_EQ(LastReason(running.ID), "forced_release");
  EXPECT_EQ(Stored(accepted.ID).Status, "accepted");
}

TEST_P(Bulk, ExtendDeadlineMovesWaitingProposalsAndTheirHolds) {
  auto waiting = Propose(spots_[0]);
  auto lapsed = Propose(spots_[1]);
  auto accepted = Propose(spots_[2], "accepted");
  db().Exec(ctx_, "UPDATE renewal_proposals SET deadline_at = $1 WHERE id = $2", {clock_->Now() - minutes(1), lapsed.ID});
  const Instant later = clock_->Now() + hours(48);

  // Extending does not revive a lapsed proposal: it is skipped like the accepted one, and its old
  // deadline stands.
  auto r = Run({.Action = "extend_deadline", .ProposalIDs = {waiting.ID, lapsed.ID, accepted.ID}, .DeadlineAt = later});
  EXPECT_EQ(r.Matched, 3);
  EXPECT_EQ(r.Succeeded, 1);
  EXPECT_EQ(r.Skipped, 2);
  EXPECT_TRUE(r.Failed.empty());
  EXPECT_EQ(Stored(waiting.ID).DeadlineAt, later);
  // The booking's hold must move with the deadline, or the spot could be lost while the customer
  // may still answer.
  EXPECT_EQ(Get(waiting.BookingID).HoldExpiresAt, later);
  EXPECT_EQ(Stored(lapsed.ID).DeadlineAt, clock_->Now() - minutes(1));
  EXPECT_EQ(Audits(waiting.ID).back().first, "renewal_proposal.deadline_moved");
}

// A sending under a key whose answer was lost, repeated: the earlier run's e-mails are not sent
// again, whether one proposal was sent or many ("send again" included), and what it had not yet
// reached is sent now.
TEST_P(Bulk, ARepeatAfterALostAnswerSendsNothingTwice) {
  auto sent_before = Propose(spots_[0], "proposed", 1);
  auto reached = Propose(spots_[1]);
  auto not_reached = Propose(spots_[2]);
  const auto claimed = store::ClaimIdempotencyKey(ctx_, db(), {owner_.ID(), "bulk-key-1", "h", {}, {}, {}, {}, {}});
  ASSERT_TRUE(claimed.claimed);
  // The held claim carries the creation time of the claimed row, which identifies this holding of
  // the key.
  const store::HeldClaim claim{owner_.ID(), "bulk-key-1", claimed.row.CreatedAt};
  const auto keyed = store::WithIdempotentRequest(ctx_, claim, "");
  // OnlyUnsent is off on purpose: the repeat then cannot rely on the send count to skip what was
  // sent, and must use the time the first run began.
  const BulkInput again{.Action = "send", .ProposalIDs = {sent_before.ID, reached.ID}, .OnlyUnsent = false, .IP = "ip"};
  EXPECT_EQ(renewals_->Bulk(keyed, &owner_, est(), campaign_.ID, again).Succeeded, 2);
  const auto effect = store::ClaimIdempotencyKey(ctx_, db(), {owner_.ID(), "bulk-key-1", "h", {}, {}, {}, {}, {}});
  ASSERT_EQ(effect.row.State, store::KeyState::kEffectStored);
  const std::string named = effect.row.Effect.value_or("");
  // The stored effect names when the run began, not which proposals it sent; the clock has not
  // moved, so that is the current time.
  EXPECT_EQ(named, "renewal_bulk:" + FormatRFC3339Micros(clock_->Now()));

  clock_->Advance(minutes(1));
  auto all = again;
  all.ProposalIDs.push_back(not_reached.ID);
  // The first two were last sent at the stored start time, which counts as sent by the earlier
  // run, so they are skipped. The third was never sent and goes out now.
  const auto resumed = renewals_->Bulk(store::WithIdempotentRequest(ctx_, claim, named), &owner_, est(), campaign_.ID, all);
  EXPECT_EQ(resumed.Succeeded, 1);
  EXPECT_EQ(resumed.Skipped, 2);
  EXPECT_EQ(Stored(sent_before.ID).SendCount, 2);
  EXPECT_EQ(Stored(reached.ID).SendCount, 1);
  EXPECT_EQ(Stored(not_reached.ID).SendCount, 1);
  // Two e-mails from the first run and one from the second.
  EXPECT_EQ(notifier_->queued.size(), 3u);
}

// One proposal sent under a key whose answer was lost: the repeat answers it as it is, with no
// second e-mail.
TEST_P(Bulk, ARepeatedSendingAfterALostAnswerIsAnsweredNotSentAgain) {
  auto p = Propose(spots_[0]);
  const auto claimed = store::ClaimIdempotencyKey(ctx_, db(), {owner_.ID(), "send-key-1", "h", {}, {}, {}, {}, {}});
  const store::HeldClaim claim{owner_.ID(), "send-key-1", claimed.row.CreatedAt};
  auto first = renewals_->Send(store::WithIdempotentRequest(ctx_, claim, ""), &owner_, est(), p.ID, "ip");
  EXPECT_EQ(first.SendCount, 1);
  // For a single sending the stored effect names the proposal, so the repeat returns it as stored:
  // the count stays at one and nothing more is queued.
  auto again = renewals_->Send(store::WithIdempotentRequest(ctx_, claim, "renewal_send:" + p.ID), &owner_, est(), p.ID, "ip");
  EXPECT_EQ(again.SendCount, 1);
  EXPECT_EQ(again.ID, p.ID);
  EXPECT_EQ(notifier_->queued.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Bulk, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::renewal::testing
