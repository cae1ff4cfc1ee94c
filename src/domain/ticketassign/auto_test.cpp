/*
 * Seeds tickets and occupied spots through the fixture, runs the whole-day placement dry or for
 * real, and compares the outcome as short text lines. A dry run must leave the store and the
 * booking port untouched, while a real run is checked against the ticket and its booking line read
 * back. The port's step before a move stands for another desk acting after the plan was made. The
 * suite runs once per store dialect.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "domain/ticketassign/fixture_testing.h"
#include "errors/testing.h"

namespace velmora::ticketassign {
namespace {

class AutoAssigning : public AssignTest {
 protected:
  AutoResult Run(bool dry_run, std::string zone = "") {
    return svc_->AutoAssign(ctx_, &owner_, est(), AutoInput{D("2026-07-10"), std::move(zone), dry_run});
  }
  // "#number spot-label" per placement and "#number reason" per ticket left over.
  static std::vector<std::string> Plan(const AutoResult& r) {
    // Placed tickets come before those left over whatever their numbers, so an expected list can
    // hold "#11 A3" ahead of "#9 no_free_spot".
    std::vector<std::string> out;
    for (const auto& a : r.Assigned) out.push_back("#" + std::to_string(a.TicketNumber) + " " + a.SpotLabel);
    for (const auto& u : r.Unassigned) out.push_back("#" + std::to_string(u.TicketNumber) + " " + u.Reason);
    return out;
  }
  using Lines = std::vector<std::string>;
};

TEST_P(AutoAssigning, ADayWithoutWaitingTicketsAnswersEmptyLists) {
  for (bool dry : {true, false}) {
    auto r = Run(dry);
    EXPECT_EQ(r.Applied, !dry);
    EXPECT_TRUE(r.Assigned.empty());
    EXPECT_TRUE(r.Unassigned.empty());
  }
  // The owner sends no date and gets a validation error; the viewer sends a good date and is
  // refused for lack of the write right.
  errors::ExpectIs([&] { svc_->AutoAssign(ctx_, &owner_, est(), AutoInput{}); }, configerr::ErrValidationFailed);
  errors::ExpectIs([&] { svc_->AutoAssign(ctx_, &viewer_, est(), AutoInput{D("2026-07-10")}); }, auth::ErrForbidden);
}

TEST_P(AutoAssigning, TheFirstNumbersGetTheFreeSpotsAndADryRunChangesNothing) {
  // Created as 3, 1, 2 so that creation order cannot pass for number order. With A2 taken, two
  // spots remain for three tickets and number 3 goes without.
  auto t3 = Waiting(3);
  auto t1 = Waiting(1);
  auto t2 = Waiting(2);
  Taken(spots_[1]);

  auto dry = Run(true);
  EXPECT_FALSE(dry.Applied);
  EXPECT_EQ(Plan(dry), (Lines{"#1 A1", "#2 A3", "#3 no_free_spot"}));
  EXPECT_EQ(port_->calls, 0);
  EXPECT_TRUE(Reread(t1).NeedsAssignment);
  EXPECT_FALSE(LineSpot(t1.BookingID));

  auto real = Run(false);
  EXPECT_TRUE(real.Applied);
  EXPECT_EQ(Plan(real), Plan(dry));
  EXPECT_EQ(real.Assigned.at(0).TicketID, t1.ID);
  EXPECT_EQ(real.Assigned.at(0).SpotID, spots_[0]);
  EXPECT_EQ(LineSpot(t1.BookingID), spots_[0]);
  EXPECT_EQ(LineSpot(t2.BookingID), spots_[2]);
  EXPECT_FALSE(Reread(t2).NeedsAssignment);
  EXPECT_TRUE(Reread(t3).NeedsAssignment);
  EXPECT_EQ(Plan(Run(false)), (Lines{"#3 no_free_spot"})) << "only the one left waits";
}

TEST_P(AutoAssigning, AStayIsNeverSplitAcrossSpots) {
  // A1 is free only in the morning and A2 only in the afternoon. Together they would cover the
  // full day, but one stay needs both halves on one spot.
  Waiting(1);
  Taken(spots_[0], "PM");
  Taken(spots_[1], "AM");
  Taken(spots_[2]);
  EXPECT_EQ(Plan(Run(true)), (Lines{"#1 no_free_spot"}));
}

TEST_P(AutoAssigning, APackThatNeedsASpotKindGetsOnlyThatKind) {
  auto pack = GazeboPack();
  MakeGazebo(spots_[2]);
  auto t = Waiting(1);
  // The pack is set on the stored line before the run plans it. Ticket 1 must pass over the free
  // A1 and A2 for the gazebo A3, which leaves A1 to ticket 2.
  db().Exec(ctx_, "UPDATE booking_lines SET pack_id = $1 WHERE booking_id = $2", {pack, t.BookingID});
  Waiting(2);
  EXPECT_EQ(Plan(Run(false)), (Lines{"#1 A3", "#2 A1"}));
  EXPECT_EQ(LineSpot(t.BookingID), spots_[2]);
}

// A seat sold zone first already holds its provisional spot: that spot is the ticket's own to
// plan on, and stays taken for everyone else when the ticket gets nothing.
TEST_P(AutoAssigning, AProvisionalSpotIsFreeOnlyForItsOwnTicket) {
  Taken(spots_[0]);
  // This is a real booking on A2, so all three spots are occupied and only the ticket's own
  // booking can make A2 usable.
  auto own = Provisional(1, spots_[1]);
  Taken(spots_[2]);
  auto r = Run(false);
  EXPECT_EQ(Plan(r), (Lines{"#1 A2"}));
  EXPECT_EQ(LineSpot(own.BookingID), spots_[1]);
  EXPECT_FALSE(Reread(own).ProvisionalSpotID);

  // The gazebo pack cannot stay on A1: ticket 9 gets nothing and ticket 11 must not take A1.
  db().Exec(ctx_, "DELETE FROM spot_allocations WHERE spot_id <> $1", {spots_[1]});
  // Ticket 1 still occupies A2 and ticket 9 now occupies A1. No spot has been made a gazebo, so 9
  // cannot be placed and A3 is the one spot left for 11.
  auto pack = GazeboPack();
  auto stuck = Provisional(9, spots_[0]);
  db().Exec(ctx_, "UPDATE booking_lines SET pack_id = $1 WHERE booking_id = $2", {pack, stuck.BookingID});
  Waiting(11);
  EXPECT_EQ(Plan(Run(true)), (Lines{"#11 A3", "#9 no_free_spot"}));
}

TEST_P(AutoAssigning, ACollisionSinceThePlanIsAConflictAndTheRunGoesOn) {
  auto t1 = Waiting(1);
  auto t2 = Waiting(2);
  // The plan already pairs ticket 1 with A1 and ticket 2 with A2. Selling A1 just before the first
  // move spoils that move alone, and ticket 2 keeps its planned spot.
  port_->before = [&](int call, const booking::MoveInput& in) {
    if (call == 1) Taken(in.SpotID);
  };
  auto r = Run(false);
  EXPECT_EQ(Plan(r), (Lines{"#2 A2", "#1 conflict"}));
  EXPECT_TRUE(Reread(t1).NeedsAssignment);
  EXPECT_FALSE(LineSpot(t1.BookingID));
  EXPECT_EQ(LineSpot(t2.BookingID), spots_[1]);
}

TEST_P(AutoAssigning, AnyOtherFailureStopsTheRunAndKeepsWhatWasApplied) {
  auto t1 = Waiting(1);
  auto t2 = Waiting(2);
  // A plain runtime error is no conflict, so it leaves the run as it is. The first move has
  // committed by then and must survive the failure of the second.
  port_->before = [&](int call, const booking::MoveInput&) {
    if (call == 2) throw std::runtime_error("booking: store down");
  };
  EXPECT_THROW(Run(false), std::runtime_error);
  EXPECT_FALSE(Reread(t1).NeedsAssignment);
  EXPECT_TRUE(Reread(t2).NeedsAssignment);
}

INSTANTIATE_TEST_SUITE_P(Dialects, AutoAssigning, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::ticketassign
