/*
 * Tests taking a move back: who may do it, for how long, and what stops it. A test typically moves
 * a booking, changes the clock or the data, calls UndoMove and then reads the stored days again.
 * The inherited clock stands still unless a test sets it, so the window of 300 seconds can be
 * checked to the second. The last test covers MoveThen, whose moves leave no undo entry.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/booking/moves_fixture_testing.h"
#include "domain/configerr/configerr.h"
#include "errors/testing.h"
#include "store/move_undo.h"

namespace velmora::booking {
namespace {

using testing::D;
using Spans = std::vector<std::string>;

class MoveUndo : public testing::MoveTest {};

TEST_P(MoveUndo, AUserUndoesWithinTheWindowOnce) {
  auto b = Book(spots_[0]);
  auto res = bookings_->Move(ctx_, &owner_, est(), b.Booking.ID, To(b, spots_[1], "2026-07-03"));
  ASSERT_TRUE(res.Undo);
  EXPECT_EQ(res.Undo->Kind, "move");
  EXPECT_EQ(res.Undo->BookingIDs, std::vector<std::string>{b.Booking.ID});
  // The clock has not moved since the fixture's creation time, so the window's end can be given
  // exactly.
  EXPECT_EQ(res.Undo->ExpiresAt, created_ + std::chrono::seconds(300));
  auto payload = nlohmann::json::parse(store::GetMoveUndo(ctx_, db(), a_, res.Undo->MoveID).Payload.Text());
  EXPECT_EQ(payload["lines"][0]["from"], "2026-07-03") << "before starts on the move day";
  // Only the moved days, 3 and 4 July, are recorded. The undo rewrites those and leaves 1 and 2
  // July as they are.
  EXPECT_EQ(payload["lines"][0]["before"],
            nlohmann::json::parse(R"([{"spot_id":")" + spots_[0] + R"(","starts_on":"2026-07-03","ends_on":"2026-07-04"}])"));
  // This is the version after the move, not before it, because the undo has to find the booking as
  // the move left it.
  EXPECT_EQ(payload["versions"][b.Booking.ID], 2);

  auto last = bookings_->LastMove(ctx_, &owner_, est());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->MoveID, res.Undo->MoveID);
  EXPECT_EQ(bookings_->Get(ctx_, &owner_, est(), b.Booking.ID).LastMove->MoveID, res.Undo->MoveID);
  EXPECT_FALSE(bookings_->LastMove(ctx_, &api_key_, est())) << "API keys have no undo";
  EXPECT_FALSE(bookings_->LastMove(ctx_, &other_user_, est()));
  // Another user's entry, an API key's attempt and an unknown id all give the same error, so none
  // of them reveals that the entry exists.
  errors::ExpectIs([&] { bookings_->UndoMove(ctx_, &other_user_, est(), res.Undo->MoveID); }, ErrBookingNotFound);
  errors::ExpectIs([&] { bookings_->UndoMove(ctx_, &api_key_, est(), res.Undo->MoveID); }, ErrBookingNotFound);
  errors::ExpectIs([&] { bookings_->UndoMove(ctx_, &owner_, est(), store::NewID()); }, ErrBookingNotFound);

  // The last full second inside the window.
  clock_->Advance(std::chrono::seconds(299));
  auto undone = bookings_->UndoMove(ctx_, &owner_, est(), res.Undo->MoveID);
  ASSERT_EQ(undone.size(), 1u);
  // An undo is a change of its own: it raises the version from 2 to 3 and does not return it to 1.
  EXPECT_EQ(undone[0].Booking.Version, 3);
  EXPECT_EQ(Runs(b.Booking.ID), (Spans{"A1 2026-07-01..2026-07-04"}));
  EXPECT_EQ(LastAction(b.Booking.ID), "booking.move_undone");
  auto diff = LastDiff(b.Booking.ID);
  EXPECT_EQ(diff["move_id"], res.Undo->MoveID);
  EXPECT_EQ(diff["kind"], "move");
  EXPECT_FALSE(bookings_->LastMove(ctx_, &owner_, est()));
  errors::ExpectIs([&] { bookings_->UndoMove(ctx_, &owner_, est(), res.Undo->MoveID); }, ErrNotUndoable);
}

TEST_P(MoveUndo, TheWindowEndsAt300Seconds) {
  auto b = Book(spots_[0]);
  auto res = bookings_->Move(ctx_, &owner_, est(), b.Booking.ID, To(b, spots_[1]));
  // Exactly the end of the window, which already counts as expired. Both ways of reading the last
  // move must stop offering it at the same moment.
  clock_->Advance(std::chrono::seconds(300));
  errors::ExpectIs([&] { bookings_->UndoMove(ctx_, &owner_, est(), res.Undo->MoveID); }, ErrUndoExpired);
  EXPECT_FALSE(bookings_->LastMove(ctx_, &owner_, est()));
  EXPECT_FALSE(bookings_->Get(ctx_, &owner_, est(), b.Booking.ID).LastMove);
}

TEST_P(MoveUndo, NothingIsRecordedWithoutAUserOrAnEarlierSpot) {
  auto b = Book(spots_[0]);
  // The move itself is applied, so the booking now stands on A2; it just gets no undo, since no
  // user made it.
  EXPECT_FALSE(bookings_->Move(ctx_, &api_key_, est(), b.Booking.ID, To(b, spots_[1])).Undo);
  // An empty spot id stores a line that has no spot yet, so moving it leaves nothing an undo could
  // restore.
  auto pending = StoreBooking("confirmed", {""});
  auto res = bookings_->Move(ctx_, &owner_, est(), pending.Booking.ID,
                             MoveInput{.LineID = pending.Lines[0].ID, .SpotID = spots_[2]});
  EXPECT_TRUE(res.Applied);
  EXPECT_FALSE(res.Undo) << "the line had no spot before";
  EXPECT_EQ(Count("move_undo_log"), 0);
}

TEST_P(MoveUndo, AChangeAfterTheMoveStopsTheUndo) {
  auto b = Book(spots_[0]);
  auto res = bookings_->Move(ctx_, &owner_, est(), b.Booking.ID, To(b, spots_[1]));
  // Adding a note raises the version past the 2 the undo expects, although it touches neither spot
  // nor days.
  bookings_->AddNote(ctx_, &owner_, est(), b.Booking.ID, NoteInput{.Text = "ombrellone rotto"});
  try {
    bookings_->UndoMove(ctx_, &owner_, est(), res.Undo->MoveID);
    ADD_FAILURE() << "undo over a later change";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrNotUndoable));
    EXPECT_TRUE(errors::Is(e, configerr::ErrVersionConflict));
    // The message starts with the general refusal and a colon, and the cause follows.
    EXPECT_EQ(std::string(e.what()).rfind(std::string(ErrNotUndoable.Text()) + ": ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(bookings_->LastMove(ctx_, &owner_, est())) << "a failed undo leaves the entry undoable";
  EXPECT_EQ(Runs(b.Booking.ID), (Spans{"A2 2026-07-01..2026-07-04"}));
}

TEST_P(MoveUndo, AnotherUsersMoveShowsOnTheBookingButOnlyTheyUndoIt) {
  auto b = Book(spots_[0]);
  auto res = bookings_->Move(ctx_, &other_user_, est(), b.Booking.ID, To(b, spots_[1]));
  // Get shows a booking's last move whoever made it, while the service's LastMove looks up the
  // caller's own.
  auto seen = bookings_->Get(ctx_, &owner_, est(), b.Booking.ID).LastMove;
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->MoveID, res.Undo->MoveID);
  errors::ExpectIs([&] { bookings_->UndoMove(ctx_, &owner_, est(), res.Undo->MoveID); }, ErrBookingNotFound);
  // The refused attempt before must not have used up the entry: its owner can still undo it, and a
  // throw here would fail the test.
  bookings_->UndoMove(ctx_, &other_user_, est(), res.Undo->MoveID);
}

TEST_P(MoveUndo, AStayUnderWayGetsItsWholeStayBack) {
  auto b = Book(spots_[0]);
  Today("2026-07-02");
  // Today is 2 July, so the move leaves the 1st on A1. The undo gives back the 2nd to the 4th, and
  // together they make the whole stay again.
  auto res = bookings_->Move(ctx_, &owner_, est(), b.Booking.ID, To(b, spots_[1]));
  EXPECT_EQ(Runs(b.Booking.ID), (Spans{"A1 2026-07-01..2026-07-01", "A2 2026-07-02..2026-07-04"}));
  bookings_->UndoMove(ctx_, &owner_, est(), res.Undo->MoveID);
  EXPECT_EQ(Runs(b.Booking.ID), (Spans{"A1 2026-07-01..2026-07-04"}));
}

TEST_P(MoveUndo, ASpotTakenMeanwhileStopsTheUndo) {
  auto b = Book(spots_[0]);
  auto res = bookings_->Move(ctx_, &owner_, est(), b.Booking.ID, To(b, spots_[1]));
  // One day of the four on the old spot is enough. The moved booking itself is unchanged, so its
  // version still fits and the refusal comes from the taken spot.
  Book(spots_[0], "2026-07-02", "2026-07-02");
  try {
    bookings_->UndoMove(ctx_, &owner_, est(), res.Undo->MoveID);
    ADD_FAILURE() << "undo onto a taken spot";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrNotUndoable)) << e.what();
    EXPECT_TRUE(errors::Is(e, availability::ErrSpotUnavailable)) << e.what();
  }
  EXPECT_EQ(Runs(b.Booking.ID), (Spans{"A2 2026-07-01..2026-07-04"}));
}

// A ticket's move: also for a booking the ticket owns, never recorded, and the hook's failure
// takes the whole move back.
TEST_P(MoveUndo, MoveThenRunsTheHookInTheMove) {
  auto b = Book(spots_[0]);
  // A plain Move would refuse this booking with ErrTicketOwned; MoveThen accepts it.
  OwnByTicket(b.Booking.ID);
  std::int64_t seen_version = 0;
  auto res = bookings_->MoveThen(ctx_, &owner_, est(), b.Booking.ID, To(b, spots_[1]),
                                 [&](const Context&, store::Querier&, const store::EstablishmentScope&,
                                     const store::Booking& written) { seen_version = written.Version; });
  EXPECT_TRUE(res.Applied);
  // The hook is given the booking as already written, at version 2 and not the earlier 1.
  EXPECT_EQ(seen_version, 2);
  EXPECT_FALSE(res.Undo);
  EXPECT_EQ(Count("move_undo_log"), 0);

  const errors::Sentinel kHookFailed("ticket: assignment failed");
  // The hook throws after the booking was written, so its error must undo that write and reach the
  // caller unchanged. The booking stays on A2 at version 2, as the first MoveThen left it.
  errors::ExpectIs([&] {
    bookings_->MoveThen(ctx_, &owner_, est(), b.Booking.ID, To(b, spots_[2]),
                        [&](const Context&, store::Querier&, const store::EstablishmentScope&,
                            const store::Booking&) { throw kHookFailed; });
  }, kHookFailed);
  EXPECT_EQ(Runs(b.Booking.ID), (Spans{"A2 2026-07-01..2026-07-04"}));
  auto now = bookings_->Get(ctx_, &owner_, est(), b.Booking.ID);
  EXPECT_EQ(now.Booking.Version, 2);
  EXPECT_EQ(now.Lines.at(0).SpotID, spots_[1]);
  // The empty input is refused by validation, so the null hook is never reached.
  errors::ExpectIs([&] { bookings_->MoveThen(ctx_, &owner_, est(), b.Booking.ID, MoveInput{}, nullptr); },
                   configerr::ErrValidationFailed);
}

INSTANTIATE_TEST_SUITE_P(Dialects, MoveUndo, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking
