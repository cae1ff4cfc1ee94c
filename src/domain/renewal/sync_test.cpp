/*
 * Runs the renewal sweep and the event sink against a database in each test dialect, and checks
 * the proposal, its booking, the audit diff and the emitted events. Situations are set up by
 * writing statuses and deadlines directly or by moving the test clock, after which Sync or Handle
 * has to settle them. Versions serve as the sign of a write: an unchanged version means that the
 * proposal was left alone.
 */
#include <gtest/gtest.h>

#include "domain/renewal/page_fixture_testing.h"
#include "errors/testing.h"

namespace velmora::renewal {
namespace {

using errors::ExpectIs;

class Sync : public testing::RenewalPage {
 protected:
  // Writes straight to the table, so the version stays as it was and the booking keeps its held
  // status.
  void Accepted(const store::RenewalProposal& p) {
    db().Exec(ctx_, "UPDATE renewal_proposals SET status = 'accepted', responded_at = $1, response_channel = 'online' "
                    "WHERE id = $2",
              {created_, p.ID});
  }
  // With pass false the is_season_pass key is left out of the payload altogether, instead of being
  // sent as false.
  ext::Event BookingEvent(const std::string& type, const std::string& booking_id, bool pass = true) {
    nlohmann::json data{{"booking_id", booking_id}, {"status", "x"}, {"code", "c"}, {"channel", "desk"},
                        {"customer_id", customer_}, {"starts_on", "2026-07-01"}, {"ends_on", "2026-07-03"},
                        {"total_amount", 0}, {"paid_amount", 0}, {"version", 1}, {"spot_ids", nlohmann::json::array()},
                        {"dates", nlohmann::json::array()}};
    if (pass) data["is_season_pass"] = true;
    return ext::Event{"evt_1", type, est(), clock_->Now(), data.dump(), 1};
  }
};

TEST_P(Sync, SettlesEachProposalByWhatHappenedToItsBookings) {
  // A null diff marks a case where the sweep must leave the proposal untouched; the other cases
  // must be settled and audited.
  struct Case {
    const char* name;
    std::function<void(const store::RenewalProposal&)> arrange;
    const char* proposal;
    const char* booking;
    nlohmann::json diff;  // the audit change besides status and ids
    const char* channel;
  };
  // Far enough ahead to pass both the proposal's deadline and the hold on its booking.
  const auto later = std::chrono::hours(2);
  const Case cases[] = {
      {"deadline and hold gone",
       [&](const store::RenewalProposal&) { clock_->Advance(later); },
       "expired", "expired", {{"reason", "deadline_passed"}}, "system"},
      {"source pass cancelled",
       [&](const store::RenewalProposal& p) { SetStatus(p.SourceBookingID, "cancelled"); },
       "expired", "expired", {{"reason", "source_pass_cancelled"}}, "system"},
      {"booking confirmed after an online acceptance",
       [&](const store::RenewalProposal& p) {
         // The customer's answer came online, and conversion must keep that channel although
         // syncOne passes "system" to respond().
         Accepted(p);
         SetStatus(p.BookingID, "confirmed");
       },
       "converted", "confirmed", {{"booking_status", "confirmed"}}, "online"},
      {"booking awaiting approval",
       [&](const store::RenewalProposal& p) { SetStatus(p.BookingID, "awaiting_approval"); },
       "expired", "awaiting_approval", {{"booking_status", "awaiting_approval"}}, "system"},
      {"accepted past its deadline, hold still running",
       [&](const store::RenewalProposal& p) {
         // The deadline is a minute past but the hold is not, so syncOne returns false and the
         // acceptance stands.
         Accepted(p);
         SetDeadline(p, clock_->Now() - std::chrono::minutes(1));
       },
       "accepted", "held", nullptr, "online"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each round its own customer and token, as all rounds share one database.
    const auto p = Propose(AddCustomer("S" + std::to_string(n)), spots_[2], "tok-s" + std::to_string(n));
    ++n;
    c.arrange(p);
    const int changed = renewals_->Sync(ctx_);
    const auto after = Prop(p.ID);
    EXPECT_EQ(after.Status, c.proposal);
    EXPECT_EQ(Held(p).Status, c.booking);
    EXPECT_EQ(after.ResponseChannel, c.channel);
    if (c.diff.is_null()) {
      // The status alone would not reveal a needless save; the version does.
      EXPECT_EQ(Prop(p.ID).Version, p.Version);
    } else {
      // Not exactly one, because the first case also brings the fixture's own proposal past its
      // deadline, and the same run settles both.
      EXPECT_GE(changed, 1);
      auto rs = db().Query(ctx_, "SELECT diff FROM audit_log WHERE entity_id = $1", {p.ID});
      auto row = rs.Next();
      ASSERT_TRUE(row);
      auto diff = nlohmann::json::parse(row->Get<std::string>(0));
      // Only the expected keys are compared, so further ids in the diff do no harm.
      for (const auto& [k, v] : c.diff.items()) EXPECT_EQ(diff[k], v) << k;
      EXPECT_EQ(diff["status"], c.proposal);
    }
    EXPECT_EQ(renewals_->Sync(ctx_) >= 0, true);
    EXPECT_EQ(Prop(p.ID).Version, after.Version) << "settling twice changes nothing";
    // Leave the next case a clean slate.
    clock_->Set(created_);
    // Proposals a case left open, such as the accepted one with its hold still running, would
    // otherwise be candidates in the next round. Settled ones are not matched by the status
    // condition.
    for (const auto& id : proposals_) {
      db().Exec(ctx_, "UPDATE renewal_proposals SET status = 'declined', responded_at = $1, response_channel = 'desk' "
                      "WHERE id = $2 AND status IN ('proposed', 'accepted')",
                {created_, id});
    }
  }
}

// Two proposals are due and saving one of them fails. The sweep must settle the other, count only
// that one, and leave the failed one as it was so that a later run can finish it.
TEST_P(Sync, OneFailureDoesNotStopTheRun) {
  const auto other = Propose(AddCustomer("Verdi"), spots_[2], "tok-v");
  // The save comes after expire() has ended the booking, so this failure shows whether the earlier
  // step is rolled back as well.
  BreakSaves(prop_);
  clock_->Advance(std::chrono::hours(2));
  EXPECT_EQ(renewals_->Sync(ctx_), 1);
  EXPECT_EQ(Prop().Status, "proposed");
  EXPECT_EQ(Held(prop_).Status, "held") << "the failed step's booking change is undone";
  EXPECT_EQ(Prop(other.ID).Status, "expired");
  const auto events = RenewalEvents();
  // The failed attempt must leave no event behind, so the only one belongs to the other proposal.
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].first, "season.renewal_expired");
  EXPECT_EQ(events[0].second["proposal_id"], other.ID);
  MendSaves();
  EXPECT_EQ(renewals_->Sync(ctx_), 1) << "picked up again on the next run";
  EXPECT_EQ(Prop().Status, "expired");
}

// Pins the job's name and timing, since a change to either would go unnoticed by the tests that
// call Sync directly.
TEST_P(Sync, JobIsRenewalsSync) {
  const auto jobs = renewals_->Jobs();
  ASSERT_EQ(jobs.size(), 1U);
  EXPECT_EQ(jobs[0].Name, "renewals.sync");
  EXPECT_EQ(jobs[0].Interval, std::chrono::seconds(60));
  EXPECT_TRUE(jobs[0].RunOnStart);
  EXPECT_EQ(jobs[0].Timeout, std::chrono::seconds(120));
}

TEST_P(Sync, SinkSettlesAtOnceAndIgnoresTheRest) {
  EXPECT_EQ(renewals_->Name(), "renewal");
  // Only the booking row changes here, so the proposal stays open until an event reaches the sink.
  SetStatus(prop_.BookingID, "confirmed");
  renewals_->Handle(ctx_, BookingEvent("booking.modified", prop_.BookingID));
  renewals_->Handle(ctx_, BookingEvent("booking.confirmed", prop_.BookingID, false));
  EXPECT_EQ(Prop().Status, "proposed") << "other types and bookings that are no pass are not looked at";
  renewals_->Handle(ctx_, BookingEvent("booking.confirmed", prop_.BookingID));
  EXPECT_EQ(Prop().Status, "converted");
  const auto version = Prop().Version;
  renewals_->Handle(ctx_, BookingEvent("booking.confirmed", prop_.BookingID));
  EXPECT_EQ(Prop().Version, version) << "a repeated event changes nothing";

  const auto other = Propose(AddCustomer("Verdi"), spots_[2], "tok-v");
  renewals_->Handle(ctx_, BookingEvent("booking.cancelled", prop_.SourceBookingID));  // no open proposal left
  // The renewal booking itself is still held, so this takes the path that expires the proposal and
  // ends its booking too.
  SetStatus(other.SourceBookingID, "cancelled");
  renewals_->Handle(ctx_, BookingEvent("booking.cancelled", other.SourceBookingID));
  EXPECT_EQ(Prop(other.ID).Status, "expired");
  EXPECT_EQ(Held(other).Status, "expired");

  auto gone = BookingEvent("booking.cancelled", other.SourceBookingID);
  // A fresh id matches no establishment. Handle must return without throwing, so the bare call is
  // the whole check.
  gone.EstablishmentID = store::NewID();
  renewals_->Handle(ctx_, gone);
  auto bad = BookingEvent("booking.confirmed", prop_.BookingID);
  // This is well-formed JSON, so parsing succeeds and the conversion to the booking record fails.
  // The prefix has to cover that step as well.
  bad.Data = "[1]";
  try {
    renewals_->Handle(ctx_, bad);
    ADD_FAILURE() << "undecodable data accepted";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("renewal: decode booking.confirmed: ")) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, Sync, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::renewal
