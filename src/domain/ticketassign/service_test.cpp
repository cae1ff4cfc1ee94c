/*
 * Exercises placing one ticket at a time and listing those that wait, against real booking,
 * inventory and store code. The tests cover the normal path, refusals before the booking service
 * is reached, changes slipped in just before the move, and several desks racing for one ticket.
 * After a refusal or a race they read back versions, line spots or allocations, because an error
 * alone does not show that nothing was written. The suite runs once per store dialect.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "domain/availability/availability.h"
#include "domain/configerr/configerr.h"
#include "domain/ticketassign/fixture_testing.h"
#include "domain/ticketing/errors.h"
#include "errors/testing.h"
#include "store/errors.h"

namespace velmora::ticketassign {
namespace {

// "field: message" of a refusal for a field, else the error's text; empty when nothing failed.
template <class F>
std::string Refusal(F&& f) {
  // Several field errors are joined with "; ", so a test can pin their number and order in one
  // string. A call that succeeds gives an empty string, which fails against any expected refusal.
  try {
    f();
  } catch (const std::exception& e) {
    if (const auto* v = errors::As<configerr::ValidationError>(e)) {
      std::string out;
      for (const auto& fe : v->Fields()) out += (out.empty() ? "" : "; ") + fe.Field + ": " + fe.Message;
      return out;
    }
    return e.what();
  }
  return "";
}

class Placing : public AssignTest {
 protected:
  // Version 1 is what a newly stored ticket has, so the default suits a first assignment. Move
  // defaults to no version because the test's copy of the ticket is outdated once it has been
  // assigned.
  ticketing::View Assign(const store::Ticket& t, const std::string& spot, std::optional<std::int64_t> v = 1,
                         const auth::Principal* who = nullptr) {
    return svc_->Assign(ctx_, who ? who : &owner_, est(), t.ID, Input{spot, v});
  }
  ticketing::View Move(const store::Ticket& t, const std::string& spot, std::optional<std::int64_t> v = std::nullopt) {
    return svc_->Move(ctx_, &owner_, est(), t.ID, Input{spot, v});
  }
};

TEST_P(Placing, AssignPlacesTheTicketThenOnlyAMoveChangesItsSpot) {
  auto t = Waiting(1);
  auto v = Assign(t, spots_[0]);
  EXPECT_EQ(v.State, "assigned");
  EXPECT_FALSE(v.Ticket.NeedsAssignment);
  EXPECT_FALSE(v.Ticket.ProvisionalSpotID);
  EXPECT_EQ(v.Ticket.Version, 2);
  EXPECT_EQ(v.SpotID, spots_[0]);
  EXPECT_EQ(v.SpotLabel, "A1");
  EXPECT_EQ(LineSpot(t.BookingID), spots_[0]);
  // The fixture wrote 2500 straight onto the booking, so a repriced move would be free to replace
  // it.
  EXPECT_EQ(bookings_->Get(ctx_, &owner_, est(), t.BookingID).Booking.TotalAmount, 2500) << "the price is kept";
  EXPECT_EQ(booking::testing::AllocatedDays(ctx_, db(), a_, t.BookingID),
            (booking::testing::DaySpots{{spots_[0], "2026-07-10"}}));

  try {
    // No version is sent: the copy still says 1 while the stored ticket is at 2, and the version
    // conflict would come before the refusal wanted here.
    Assign(t, spots_[1], std::nullopt);
    ADD_FAILURE() << "assigned twice";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ticketing::ErrAssignmentConflict)) << e.what();
    EXPECT_NE(std::string(e.what()).find("ticket already assigned"), std::string::npos) << e.what();
  }
  // Version 2 is the one the assignment left, and the move raises it to 3.
  auto moved = Move(t, spots_[1], 2);
  EXPECT_EQ(moved.SpotID, spots_[1]);
  EXPECT_EQ(moved.Ticket.Version, 3);
  EXPECT_EQ(moved.State, "assigned");
  // Comparing the whole allocation list also proves that A1 was released; a leftover row would
  // make it longer.
  EXPECT_EQ(booking::testing::AllocatedDays(ctx_, db(), a_, t.BookingID),
            (booking::testing::DaySpots{{spots_[1], "2026-07-10"}}));
}

TEST_P(Placing, AMoveMayLeaveTheZoneAndTheTicketFollows) {
  auto back = CategoryZone("back", "A");
  auto b1 = AddSpot("B1", back.ID);
  auto t = Waiting(1);
  // The ticket was sold for the front zone and B1 lies in the back. The refusal leaves the ticket
  // waiting at version 1, so the assignment to A1 that follows still succeeds.
  EXPECT_EQ(Refusal([&] { Assign(t, b1); }), "spot_id: La postazione non appartiene alla zona del biglietto.");
  Assign(t, spots_[0]);
  auto v = Move(t, b1);
  EXPECT_EQ(v.Ticket.ZoneID, back.ID);
  EXPECT_EQ(v.SpotLabel, "B1");
  EXPECT_EQ(LineSpot(t.BookingID), b1);
}

TEST_P(Placing, RefusalsChangeNothing) {
  auto t = Waiting(1);
  // Stored as not waiting and used with Move, which does not ask for a waiting ticket, so only its
  // kind can refuse it.
  auto entry = Ticket(StoreBooking("confirmed", {""}).Booking.ID, 2, zone_.ID, std::nullopt, false, "entry");
  auto voided = Waiting(3);
  Void(voided);
  auto inactive = AddSpot("A9", zone_.ID);
  db().Exec(ctx_, "UPDATE spots SET active = $1 WHERE id = $2", {false, inactive});

  struct Case {
    const char* name;
    std::function<void()> call;
    std::string want;  // the refusal's text, or a field refusal
  };
  // The cases share one ticket, so each refusal must leave it waiting at version 1 for the next.
  // The first case breaks two rules, a malformed spot id and a viewer without the right, and
  // expects the field message, which pins the order of those checks.
  const Case cases[] = {
      {"spot id", [&] { Assign(t, "A1", 1, &viewer_); }, "spot_id: Postazione non valida."},
      {"forbidden", [&] { Assign(t, spots_[0], 1, &viewer_); }, auth::ErrForbidden.Text()},
      {"unknown ticket", [&] { svc_->Assign(ctx_, &owner_, est(), store::NewID(), {spots_[0], {}}); },
       ticketing::ErrTicketNotFound.Text()},
      {"ticket id", [&] { svc_->Move(ctx_, &owner_, est(), "nope", {spots_[0], {}}); },
       ticketing::ErrTicketNotFound.Text()},
      {"entry ticket", [&] { Move(entry, spots_[0]); }, "ticket_id: Un biglietto d'ingresso non occupa una postazione."},
      {"voided", [&] { Move(voided, spots_[0]); }, ticketing::ErrTicketVoided.Text()},
      {"unknown spot", [&] { Assign(t, store::NewID()); }, "spot_id: Postazione inesistente."},
      {"inactive spot", [&] { Assign(t, inactive); }, "spot_id: Postazione non attiva."},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.call), c.want) << c.name;

  // Kept out of the table because the error must also carry the current version: 7 was sent and 1
  // is stored.
  try {
    Assign(t, spots_[0], 7);
    ADD_FAILURE() << "stale version";
  } catch (const std::exception& e) {
    const auto* v = errors::As<configerr::VersionConflictError>(e);
    ASSERT_NE(v, nullptr) << e.what();
    EXPECT_EQ(v->Current(), 1);
  }
  EXPECT_EQ(Reread(t).Version, 1);
  EXPECT_FALSE(LineSpot(t.BookingID));
  EXPECT_EQ(port_->calls, 0) << "nothing reached the booking service";
}

TEST_P(Placing, ASpotTakenOnTheStayIsRefusedWithItsHalfDays) {
  // The stay covers four half days and only the afternoon of the 10th is sold. The error must list
  // that one half and leave out the three that are free.
  auto t = Waiting(1, "FULL", "2026-07-10", "2026-07-11");
  Taken(spots_[0], "PM");
  try {
    Assign(t, spots_[0]);
    ADD_FAILURE() << "placed on a taken spot";
  } catch (const std::exception& e) {
    const auto* u = errors::As<availability::SpotUnavailableError>(e);
    ASSERT_NE(u, nullptr) << e.what();
    EXPECT_EQ(u->SpotID, spots_[0]);
    EXPECT_EQ(u->Conflicts, (std::vector<availability::DateSlot>{{D("2026-07-10"), calendar::Slot::PM}}));
  }
  // The free test refused the spot, so no move was attempted.
  EXPECT_EQ(port_->calls, 0);
}

TEST_P(Placing, AHoldCountsUntilItExpires) {
  auto t = Waiting(1);
  // A hold has no booking behind it, so it cannot be taken for the ticket's own occupation and
  // blocks the spot like a sale.
  inventory_->CreateHold(ctx_, &owner_, est(),
                         inventory::HoldInput{.StartsOn = D("2026-07-10"), .EndsOn = D("2026-07-10"), .Slots = "FULL",
                                              .Items = {{.SpotID = spots_[0]}}, .TTL = std::chrono::minutes(10)});
  errors::ExpectIs([&] { Assign(t, spots_[0]); }, availability::ErrSpotUnavailable);
  // Eleven minutes pass the ten-minute life of the hold. The service reads the same clock, so the
  // spot opens with no release call.
  clock_->Advance(std::chrono::minutes(11));
  EXPECT_EQ(Assign(t, spots_[0]).SpotID, spots_[0]);
}

// What another desk does between the checks and the move: the move is rolled back whole.
TEST_P(Placing, AChangeMeanwhileRollsTheMoveBack) {
  struct Case {
    const char* name;
    std::function<void(const store::Ticket&)> meanwhile;
    const errors::Sentinel& want;
    // Null where the hook itself refuses, since it throws the ticket error directly and joins no
    // cause to it.
    const errors::Sentinel* cause;
  };
  const Case cases[] = {
      {"assigned elsewhere",
       [&](const store::Ticket& t) {
         // The ticket stays valid but no longer waits, so the hook's update marks nothing and its
         // second read leads to a conflict.
         db().Exec(ctx_, "UPDATE tickets SET needs_assignment = $1 WHERE id = $2", {false, t.ID});
       },
       ticketing::ErrAssignmentConflict, nullptr},
      {"voided",
       [&](const store::Ticket& t) { Void(t); },
       ticketing::ErrTicketVoided, nullptr},
      {"spot sold", [&](const store::Ticket&) { Taken(spots_[0]); }, ticketing::ErrAssignmentConflict,
       &availability::ErrSpotUnavailable},
      {"booking cancelled",
       [&](const store::Ticket& t) {
         // The ticket itself is untouched here. The booking service refuses to change a cancelled
         // booking, and that refusal is turned into a voided ticket.
         db().Exec(ctx_, "UPDATE bookings SET status = 'cancelled' WHERE id = $1", {t.BookingID});
       },
       ticketing::ErrTicketVoided, &booking::ErrNotModifiable},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto t = Waiting(++n);
    // The port runs this step after the placement's own checks have passed and before the real
    // move, which is the gap under test. The fixture sells spots through the booking service
    // directly, so the step does not trigger itself.
    port_->before = [&](int, const booking::MoveInput&) { c.meanwhile(t); };
    try {
      Assign(t, spots_[0], std::nullopt);
      ADD_FAILURE() << c.name << ": placed";
    } catch (const std::exception& e) {
      EXPECT_TRUE(errors::Is(e, c.want)) << c.name << ": " << e.what();
      if (c.cause) {
        EXPECT_TRUE(errors::Is(e, *c.cause)) << c.name << ": " << e.what();
      }
    }
    // The step refers to this round's ticket, so it is cleared before that ticket goes out of
    // scope.
    port_->before = nullptr;
    EXPECT_FALSE(LineSpot(t.BookingID)) << c.name;
    // The cases write to the store directly and do not touch the version, so a value other than 1
    // would mean that part of the move was kept.
    EXPECT_EQ(bookings_->Get(ctx_, &owner_, est(), t.BookingID).Booking.Version, 1) << c.name;
    // The "spot sold" case leaves A1 occupied. Without this cleanup the next ticket would fail the
    // free test and not reach the step before the move.
    db().Exec(ctx_, "DELETE FROM spot_allocations WHERE spot_id = $1", {spots_[0]});
  }
}

TEST_P(Placing, TwoDesksPlacingOneTicketOneWins) {
  auto t = Waiting(1);
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> desks;
  for (int d = 0; d < 3; ++d) {
    // Each of the three desks aims at a different spot, so they compete for the ticket and not for
    // a place. The desk number is captured by value because the loop goes on changing it.
    desks.emplace_back([&, d] {
      for (int attempt = 0;; ++attempt) {
        try {
          // Sent without a version, so a late desk meets the assignment conflict counted as a
          // loss; a version conflict would fall into the failure branch.
          Assign(t, spots_[d], std::nullopt);
          ++won;
          return;
        } catch (const std::exception& e) {
          // A busy store is a matter of timing, not a lost race, so the desk tries again. After
          // 200 retries a further busy error is reported as a failure, which keeps the loop from
          // running forever.
          if (errors::Is(e, store::ErrBusy) && attempt < 200) continue;
          if (errors::Is(e, ticketing::ErrAssignmentConflict)) {
            ++lost;
          } else {
            ADD_FAILURE() << e.what();
          }
          return;
        }
      }
    });
  }
  for (auto& d : desks) d.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), 2);
  auto now = Reread(t);
  // One step from version 1 to 2 shows that a single desk updated the ticket.
  EXPECT_EQ(now.Version, 2);
  ASSERT_TRUE(LineSpot(t.BookingID));
  // The only allocation is on the spot of the booking line, so the losing desks left nothing
  // behind on theirs.
  EXPECT_EQ(booking::testing::AllocatedDays(ctx_, db(), a_, t.BookingID),
            (booking::testing::DaySpots{{*LineSpot(t.BookingID), "2026-07-10"}}));
}

TEST_P(Placing, TheWaitingListIsTheDaysValidWaitingTicketsByNumber) {
  auto back = CategoryZone("back", "A");
  // Created as 3, 1, 2 with number 1 in another zone, so the list can be checked for number order
  // and for the zone filter. Number 4 is already placed and number 5 is voided, and both must be
  // absent.
  auto third = Waiting(3);
  auto first = Waiting(1, "FULL", "2026-07-10", "2026-07-10", back.ID);
  auto second = Waiting(2);
  Assign(Waiting(4), spots_[0]);
  auto voided = Waiting(5);
  Void(voided);

  auto ids = [](const std::vector<ticketing::View>& vs) {
    std::vector<std::string> out;
    for (const auto& v : vs) out.push_back(v.Ticket.ID);
    return out;
  };
  // The viewer may read the list although the same principal is refused when placing a ticket.
  auto all = svc_->ListUnassigned(ctx_, &viewer_, est(), D("2026-07-10"), "");
  EXPECT_EQ(ids(all), (std::vector<std::string>{first.ID, second.ID, third.ID}));
  EXPECT_EQ(all[0].State, "unassigned");
  EXPECT_EQ(ids(svc_->ListUnassigned(ctx_, &viewer_, est(), D("2026-07-10"), zone_.ID)),
            (std::vector<std::string>{second.ID, third.ID}));
  EXPECT_TRUE(svc_->ListUnassigned(ctx_, &viewer_, est(), D("2026-07-11"), "").empty());
  // An empty date and a malformed zone are reported together, the date first.
  EXPECT_EQ(Refusal([&] { svc_->ListUnassigned(ctx_, &viewer_, est(), calendar::Date{}, "x"); }),
            "date: Campo obbligatorio.; zone_id: Zona non valida.");
}

INSTANTIATE_TEST_SUITE_P(Dialects, Placing, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::ticketassign
