/*
 * Exercises campaign updates on a campaign with three proposals: renaming under a version, moving
 * the deadline, and closing. The fixture creates the passes and the campaign, and the tests then
 * alter single proposals by SQL or helper so that each of the three stands for a different
 * situation. Results are read back from proposals, bookings, audit entries and the outbox, because
 * one update has to keep all of them in step.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/inventory/service.h"
#include "domain/renewal/fixture_testing.h"
#include "store/errors.h"

namespace velmora::renewal {
namespace {

using testing::At;
using testing::Failure;
using testing::FieldsOf;

class UpdateTest : public testing::RenewalTest {
 protected:
  // Returning from the base SetUp does not end this one, so a skipped dialect has to be caught
  // here before the database is used.
  void SetUp() override {
    RenewalTest::SetUp();
    if (IsSkipped()) return;
    // One pass per spot, so the campaign yields three proposals. The tests address them by index
    // and give each a role.
    passes_ = {PassOf(spot_, "Bianchi"), PassOf(spots_[1], "Verdi"), PassOf(spots_[2], "Neri")};
    auto r = Create(Campaign());
    campaign_ = r.Campaign.ID;
    for (const auto& p : r.Proposals) proposals_.push_back(p.ID);
  }

  // Acts as the owner and, unless a version is given, skips the version check.
  renewal::Campaign Update(UpdateInput in, std::optional<std::int64_t> expected = std::nullopt) {
    return renewals_->UpdateCampaign(ctx_, &owner_, est(), campaign_, expected, std::move(in));
  }

  std::string campaign_;
  std::vector<std::string> passes_, proposals_;
};

TEST_P(UpdateTest, RenameAndNotesUnderTheVersion) {
  // A new campaign is at version 1, so this update passes the check and leaves it at 2.
  auto c = Update({.Name = "  Rinnovi estate  ", .Notes = "chiamare prima"}, 1);
  EXPECT_EQ(c.Name, "Rinnovi estate");
  EXPECT_EQ(c.Notes, "chiamare prima");
  EXPECT_EQ(c.Version, 2);
  EXPECT_EQ(c.Counts.Proposed, 3);
  auto audits = Audits(campaign_, "renewal_campaign.updated");
  ASSERT_EQ(audits.size(), 1U);
  // The name is logged with both values, the notes only as changed.
  EXPECT_EQ(audits[0], (nlohmann::json{{"name", {{"before", "Rinnovi 2027"}, {"after", "Rinnovi estate"}}},
                                       {"notes", true}}));

  // Version 1 was used up by the first update. The error must carry the current version, 2.
  auto stale = Failure([&] { Update({.Name = "altro"}, 1); });
  ASSERT_NE(errors::As<configerr::VersionConflictError>(stale), nullptr);
  EXPECT_EQ(errors::As<configerr::VersionConflictError>(stale)->Current(), 2);

  // Blanks are trimmed before the length check, so this counts as an empty name.
  EXPECT_EQ(FieldsOf(Failure([&] { Update({.Name = "   "}); })),
            std::vector<std::string>{"name: Da 1 a 200 caratteri."});
  // One character over the limit of 2000.
  EXPECT_EQ(FieldsOf(Failure([&] { Update({.Notes = std::string(2001, 'n')}); })),
            std::vector<std::string>{"notes: Massimo 2000 caratteri."});
  // The empty input passes validation, so the failure comes from looking up the campaign.
  EXPECT_TRUE(errors::Is(Failure([&] {
                           renewals_->UpdateCampaign(ctx_, &owner_, est(), store::NewID(), std::nullopt, {});
                         }),
                         store::ErrNotFound));
  EXPECT_TRUE(errors::Is(Failure([&] {
                           renewals_->UpdateCampaign(ctx_, &viewer_, est(), campaign_, std::nullopt, {.Name = "x"});
                         }),
                         auth::ErrForbidden));
}

TEST_P(UpdateTest, MovingTheDeadlineMovesTheWaitingHolds) {
  // The three proposals now differ: the first waits under the campaign's deadline, the second is
  // accepted, the third gets a deadline of its own. Only the first may move.
  MarkAccepted(proposals_[1]);
  // A deadline set apart from the campaign's keeps it.
  const auto apart = At("2026-11-15T00:00:00Z");
  db().Exec(ctx_, "UPDATE renewal_proposals SET deadline_at = $1 WHERE id = $2", {apart, proposals_[2]});

  const auto moved_to = At("2027-01-15T00:00:00Z");
  auto c = Update({.DeadlineAt = moved_to});
  EXPECT_EQ(c.DeadlineAt, moved_to);
  EXPECT_EQ(ProposalOf(proposals_[0]).DeadlineAt, moved_to);
  // The hold must move with the proposal, or the place would be released before the new deadline.
  EXPECT_EQ(BookingOf(ProposalOf(proposals_[0]).BookingID).HoldExpiresAt, moved_to);
  EXPECT_EQ(ProposalOf(proposals_[1]).DeadlineAt, At("2026-12-01T00:00:00Z"));
  EXPECT_EQ(ProposalOf(proposals_[2]).DeadlineAt, apart);
  auto audits = Audits(campaign_, "renewal_campaign.updated");
  ASSERT_EQ(audits.size(), 1U);
  // One of three moved, which matches the roles set up above.
  EXPECT_EQ(audits[0], (nlohmann::json{{"deadline_at", {{"before", "2026-12-01T00:00:00Z"}, {"after", "2027-01-15T00:00:00Z"}}},
                                       {"proposals_moved", 1}}));
  auto moved = Audits(proposals_[0], "renewal_proposal.deadline_moved");
  ASSERT_EQ(moved.size(), 1U);
  EXPECT_EQ(moved[0]["previous_deadline_at"], "2026-12-01T00:00:00Z");
  EXPECT_EQ(moved[0]["deadline_at"], "2027-01-15T00:00:00Z");

  // The same instant again moves nothing and is not recorded.
  Update({.DeadlineAt = moved_to});
  // An audit entry is still written, but its diff is empty because an equal deadline skips
  // moveDeadline.
  EXPECT_EQ(Audits(campaign_, "renewal_campaign.updated").back(), nlohmann::json::object());
  // The deadline rule holds for the new one.
  EXPECT_EQ(FieldsOf(Failure([&] { Update({.DeadlineAt = At("2027-05-01T00:00:00Z")}); })),
            std::vector<std::string>{
                "deadline_at: La scadenza della prelazione deve precedere l'apertura della nuova stagione."});
}

TEST_P(UpdateTest, AHoldThatRanOutFailsTheWholeMove) {
  // The proposal itself still waits under the campaign's deadline, so the move reaches it and
  // fails when extending its booking's hold.
  db().Exec(ctx_, "UPDATE bookings SET hold_expires_at = $1 WHERE id = $2",
            {At("2026-06-01T07:00:00Z"), ProposalOf(proposals_[2]).BookingID});
  // Taken after the setup, so an equal count later proves that no entry of the failed update
  // survived.
  const auto before = Count("audit_log");
  EXPECT_NE(Failure([&] { Update({.Name = "nuovo", .DeadlineAt = At("2027-01-15T00:00:00Z")}); }), nullptr);
  EXPECT_EQ(Count("audit_log"), before);
  // The first proposal may already have been extended when the third one fails, so its old
  // deadline and hold show the rollback.
  EXPECT_EQ(ProposalOf(proposals_[0]).DeadlineAt, At("2026-12-01T00:00:00Z"));
  EXPECT_EQ(BookingOf(ProposalOf(proposals_[0]).BookingID).HoldExpiresAt, At("2026-12-01T00:00:00Z"));
  // The rename came in the same request and must be dropped with the rest.
  EXPECT_EQ(renewals_->GetCampaign(ctx_, &owner_, est(), campaign_).Name, "Rinnovi 2027");
}

// Moves the deadline and closes in one request, with one proposal waiting, one accepted and one
// declined. The first two must expire and the declined one must stay as it is.
TEST_P(UpdateTest, ClosingExpiresEveryOpenProposalAndFreesItsPlaces) {
  MarkAccepted(proposals_[1]);
  db().Exec(ctx_,
            "UPDATE renewal_proposals SET status = 'declined', responded_at = $1, response_channel = 'desk' "
            "WHERE id = $2",
            {clock_->Now(), proposals_[2]});
  const auto moved_to = At("2027-01-15T00:00:00Z");
  auto c = Update({.DeadlineAt = moved_to, .Close = true, .IP = "10.0.0.3"});
  EXPECT_EQ(c.Status, "closed");
  EXPECT_EQ(c.ClosedAt, clock_->Now());
  // The waiting and the accepted proposal make two; the declined one is counted apart.
  EXPECT_EQ(c.Counts.Expired, 2);
  EXPECT_EQ(c.Counts.Declined, 1);
  EXPECT_EQ(c.TotalAmount, 0);
  for (int i : {0, 1}) {
    auto p = ProposalOf(proposals_[i]);
    EXPECT_EQ(p.Status, "expired");
    // This holds for the accepted proposal as well, whose earlier answer is replaced.
    EXPECT_EQ(p.ResponseChannel, "system");
    EXPECT_EQ(p.RespondedAt, clock_->Now());
    EXPECT_EQ(BookingOf(p.BookingID).Status, "expired");
    auto expired = Audits(p.ID, "renewal_proposal.expired");
    ASSERT_EQ(expired.size(), 1U);
    EXPECT_EQ(expired[0]["reason"], "campaign_closed");
  }
  // Two expiries give two events. The deadline move in the same request adds none.
  EXPECT_EQ(OutboxTypes(), (std::vector<std::string>{"season.renewal_expired", "season.renewal_expired"}));
  auto audits = Audits(campaign_, "renewal_campaign.closed");
  ASSERT_EQ(audits.size(), 1U);
  // The waiting proposal alone was moved, yet it is also among the two expired, because the move
  // runs before the close.
  EXPECT_EQ(audits[0]["proposals_moved"], 1);
  EXPECT_EQ(audits[0]["proposals_expired"], 2);
  // The freed spot can be proposed again in another campaign.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM spot_allocations WHERE booking_id = $1",
                          {ProposalOf(proposals_[0]).BookingID})
                .Get<std::int64_t>(0),
            0);

  // Closed is final for the deadline and the close; a rename still passes.
  EXPECT_TRUE(errors::Is(Failure([&] { Update({.Close = true}); }), ErrNotOpen));
  // The deadline itself would be acceptable for an open campaign, so the refusal comes from the
  // closed status.
  auto late = Failure([&] { Update({.DeadlineAt = At("2027-02-01T00:00:00Z")}); });
  EXPECT_TRUE(errors::Is(late, configerr::ErrConfigConflict));
  EXPECT_EQ(errors::Text(late), "config: conflict: la proposta di rinnovo non è più aperta");
  EXPECT_EQ(Update({.Name = "archivio"}).Name, "archivio");
}

// With every proposal declined, closing must still succeed and be audited, with a count of zero
// and no events.
TEST_P(UpdateTest, ClosingWithNothingOpenExpiresNothing) {
  db().Exec(ctx_,
            "UPDATE renewal_proposals SET status = 'declined', responded_at = $1, response_channel = 'desk' "
            "WHERE campaign_id = $2",
            {clock_->Now(), campaign_});
  Update({.Close = true});
  // at(0) throws if no closing entry was written, so this also checks that one exists.
  EXPECT_EQ(Audits(campaign_, "renewal_campaign.closed").at(0)["proposals_expired"], 0);
  EXPECT_TRUE(OutboxTypes().empty());
}

// Runs each test once per dialect returned by the store's test helper.
INSTANTIATE_TEST_SUITE_P(Dialects, UpdateTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::renewal
