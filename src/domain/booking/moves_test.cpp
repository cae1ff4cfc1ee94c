/*
 * Tests moving a booking line to another spot, from the helpers for segments, payloads and ids up
 * to the service's Move. The plain tests need no database. The parameterised ones store a booking,
 * move it and compare the result with the stored days, the version and the audit diff. Versions
 * start at 1 and rise by one with an applied move, so an unchanged version shows that a refused or
 * dry-run move wrote nothing.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/booking/change_peer_testing.h"
#include "domain/booking/moves.h"
#include "domain/booking/moves_fixture_testing.h"
#include "domain/configerr/configerr.h"
#include "errors/testing.h"
#include "store/catalog.h"
#include "store/season_releases.h"

namespace velmora::booking {
namespace {

using pricingcfg::FieldsOf;
using testing::D;
using Spans = std::vector<std::string>;

class Moves : public testing::MoveTest {};

TEST(SwapSegments, TakesTheOtherSpotOverTheWindowOnly) {
  std::vector<SegmentInput> mine{{"x", D("2026-08-01"), D("2026-08-10")}};
  std::vector<SegmentInput> theirs{{"y", D("2026-08-05"), D("2026-08-20")}};
  // The window 5 to 10 August is where both stays overlap. This booking ends with the window, so
  // the whole answer is the other line's spot y.
  EXPECT_EQ(swapSegments(mine, theirs, D("2026-08-05"), D("2026-08-10"), D("2026-08-10")),
            (std::vector<SegmentInput>{{"y", D("2026-08-05"), D("2026-08-10")}}));
  // Seen from the other booking, x fills the window 5 to 10 August and its own y resumes on the
  // 11th, because this booking runs on to the 20th.
  EXPECT_EQ(swapSegments(theirs, mine, D("2026-08-05"), D("2026-08-10"), D("2026-08-20")),
            (std::vector<SegmentInput>{{"x", D("2026-08-05"), D("2026-08-10")}, {"y", D("2026-08-11"), D("2026-08-20")}}));
  // The other line starts on 2 August, so the 1st becomes a segment with an empty spot id and does
  // not fall back to x.
  EXPECT_EQ(swapSegments({{"x", D("2026-08-01"), D("2026-08-02")}}, {{"y", D("2026-08-02"), D("2026-08-02")}},
                         D("2026-08-01"), D("2026-08-02"), D("2026-08-02")),
            (std::vector<SegmentInput>{{"", D("2026-08-01"), D("2026-08-01")}, {"y", D("2026-08-02"), D("2026-08-02")}}))
      << "a day the other line does not hold has no spot";
}

TEST(UndoPayload, ReadsBackWhatWasWritten) {
  std::vector<undoLine> lines{{"b1", "l1", D("2026-07-02"), {{"s1", D("2026-07-02"), D("2026-07-04")}},
                               {{"s2", D("2026-07-02"), D("2026-07-04")}}, "s1", "s2"},
                              {"b2", "l2", D("2026-07-03"), {}, {}, "", ""}};
  auto back = decodeUndoPayload(encodeUndoPayload(lines, {{"b1", 3}, {"b2", 5}}));
  ASSERT_EQ(back.Lines.size(), 2u);
  EXPECT_EQ(back.Lines[0].Before, lines[0].Before);
  EXPECT_EQ(back.Lines[0].After, lines[0].After);
  EXPECT_EQ(back.Lines[0].ToSpotID, "s2");
  EXPECT_EQ(back.Lines[1].From, D("2026-07-03"));
  EXPECT_EQ(back.Versions, (std::map<std::string, std::int64_t>{{"b1", 3}, {"b2", 5}}));
  // Three ways to fail: a number where the list should be, text that is no JSON, and a version
  // that is a string. All must come back with the same prefix.
  for (const char* bad : {"{\"lines\": 3}", "not json", "{\"lines\": [], \"versions\": {\"b\": \"x\"}}"}) {
    try {
      decodeUndoPayload(bad);
      ADD_FAILURE() << bad;
    } catch (const std::exception& e) {
      // rfind with position 0 can match only at the start, so a result of 0 means the message
      // begins with the prefix.
      EXPECT_EQ(std::string(e.what()).rfind("booking: undo payload: ", 0), 0u) << e.what();
    }
  }
}

TEST(ParseIDs, NamesTheFirstTextThatIsNoID) {
  // The first id is given in upper case and must come back in lower case, so ids can be compared
  // as text afterwards.
  auto [a, b] = parseIDs("0190A0B0-0000-7000-8000-000000000001", "0190a0b0-0000-7000-8000-000000000002");
  EXPECT_EQ(a, "0190a0b0-0000-7000-8000-000000000001");
  EXPECT_EQ(b, "0190a0b0-0000-7000-8000-000000000002");
  try {
    // Both texts are bad, and the error must name x, the first one.
    parseIDs("x", "y");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("booking: id \"x\": ", 0), 0u) << e.what();
  }
}

// Where the line stands after a move of a future stay (1-4 July), and what the audit says.
TEST_P(Moves, WholeAndPartialMoves) {
  struct Case {
    const char* name;
    std::optional<const char*> from;
    Spans want;
    const char* audit_from;
  } cases[] = {
      {"no first day: the whole stay", std::nullopt, {"A2 2026-07-01..2026-07-04"}, "2026-07-01"},
      {"a first day before the stay", "2026-06-20", {"A2 2026-07-01..2026-07-04"}, "2026-07-01"},
      {"from a day inside", "2026-07-03", {"A1 2026-07-01..2026-07-02", "A2 2026-07-03..2026-07-04"}, "2026-07-03"},
      {"the last day alone", "2026-07-04", {"A1 2026-07-01..2026-07-03", "A2 2026-07-04..2026-07-04"}, "2026-07-04"},
  };
  for (const auto& c : cases) {
    auto b = Book(spots_[0]);
    auto res = bookings_->Move(ctx_, &owner_, est(), b.Booking.ID, To(b, spots_[1], c.from));
    EXPECT_TRUE(res.Applied) << c.name;
    EXPECT_EQ(Runs(res.Detail.Booking.ID), c.want) << c.name;
    // The line names the spot it ends on, so even a move of the last day alone changes it, while
    // the earlier days stay on A1.
    EXPECT_EQ(res.Detail.Lines.at(0).SpotID, spots_[1]) << c.name;
    EXPECT_EQ(res.Detail.Booking.Version, 2) << c.name;
    EXPECT_EQ(res.PreviousTotal, 10000) << c.name;
    EXPECT_EQ(res.NewTotal, 10000) << c.name << ": same price per segment";
    EXPECT_EQ(LastAction(b.Booking.ID), "booking.moved");
    auto diff = LastDiff(b.Booking.ID);
    // The audit holds the day the move really took effect: 20 June lies before the stay and
    // becomes 1 July.
    EXPECT_EQ(diff["from"], c.audit_from) << c.name;
    EXPECT_EQ(diff["line_id"], b.Lines[0].ID);
    EXPECT_EQ(diff["from_spot_id"], spots_[0]);
    EXPECT_EQ(diff["to_spot_id"], spots_[1]);
    EXPECT_EQ(diff["new_total"], 10000);
    // Frees A1 and A2 again; without this the next round's booking on A1, or its move to A2, would
    // meet the days this one holds.
    bookings_->Cancel(ctx_, &owner_, est(), b.Booking.ID, CancelInput{.Reason = "next", .Settlement = "none"});
  }
  // The last step of each round is the cancellation, so its event must be the newest.
  EXPECT_EQ(EventTypes().back(), "booking.cancelled");
}

TEST_P(Moves, APartialMoveBackOntoTheEarlierSpotLeavesOneSegment) {
  auto b = Book(spots_[0]);
  // This leaves A1 on 1 and 2 July and A2 on 3 and 4 July. The second move takes the same two days
  // back, so all four read as one run on A1.
  bookings_->Move(ctx_, &owner_, est(), b.Booking.ID, To(b, spots_[1], "2026-07-03"));
  auto res = bookings_->Move(ctx_, &owner_, est(), b.Booking.ID, To(b, spots_[0], "2026-07-03"));
  EXPECT_EQ(Runs(b.Booking.ID), (Spans{"A1 2026-07-01..2026-07-04"}));
  EXPECT_EQ(res.Detail.Lines.at(0).SpotID, spots_[0]);
}

TEST_P(Moves, AStayUnderWayMovesFromToday) {
  // All three bookings are made before the clock moves to 2 July: one that will be under way, one
  // that starts that day and a draft. The draft can share spot and days with the first because a
  // draft holds nothing.
  auto confirmed = Book(spots_[0]);
  auto starting = Book(spots_[2], "2026-07-02", "2026-07-03");
  auto draft_in = Request(spots_[0], "2026-07-01", "2026-07-04");
  draft_in.Status = Status::kDraft;
  auto draft = bookings_->Create(ctx_, &owner_, est(), draft_in);
  Today("2026-07-02");

  // No first day is given. On 2 July the 1st is already past, so A1 keeps it and only the days
  // from today on go to A2.
  auto res = bookings_->Move(ctx_, &owner_, est(), confirmed.Booking.ID, To(confirmed, spots_[1]));
  EXPECT_EQ(Runs(confirmed.Booking.ID), (Spans{"A1 2026-07-01..2026-07-01", "A2 2026-07-02..2026-07-04"}));
  EXPECT_EQ(LastDiff(confirmed.Booking.ID)["from"], "2026-07-02");
  EXPECT_EQ(res.NewTotal, 10000);

  // This needs the move above to have run first: it freed A1 from 2 July on.
  bookings_->Move(ctx_, &owner_, est(), starting.Booking.ID, To(starting, spots_[0]));
  EXPECT_EQ(Runs(starting.Booking.ID), (Spans{"A1 2026-07-02..2026-07-03"})) << "a stay that begins today moves whole";

  res = bookings_->Move(ctx_, &owner_, est(), draft.Booking.ID, To(draft, spots_[2]));
  EXPECT_TRUE(Days(draft.Booking.ID).empty()) << "a draft holds nothing";
  EXPECT_EQ(res.Detail.Lines.at(0).SpotID, spots_[2]);
  // A draft is not cut at today: the clock says 2 July, yet the move counts from 1 July.
  EXPECT_EQ(LastDiff(draft.Booking.ID)["from"], "2026-07-01") << "the whole stay";
}

TEST_P(Moves, AnotherZoneWorksWhenItOffersThePack) {
  auto back = CategoryZone("back", "A", 1);
  auto b1 = AddSpot("B1", back.ID);
  auto b = Book(spots_[0]);
  auto res = bookings_->Move(ctx_, &owner_, est(), b.Booking.ID, To(b, b1));
  EXPECT_EQ(res.Detail.Lines.at(0).ZoneID, back.ID) << "the zone follows the spot";

  auto pack = store::GetPack(ctx_, db(), a_, pack_.ID);
  // From here on the pack is offered in the new zone only. The booking already stands there, so
  // moving it back to a spot of the first zone must be refused.
  pack.AllowedZoneIDs = {back.ID};
  ASSERT_TRUE(store::UpdatePack(ctx_, db(), a_, pack, pack.Version));
  EXPECT_EQ(FieldsOf([&] { bookings_->Move(ctx_, &owner_, est(), b.Booking.ID, To(b, spots_[1])); }),
            (std::vector<configerr::FieldError>{
                {"spot_id", "Postazione non valida per questa riga: Pack non disponibile in questa zona."}}));
}

TEST_P(Moves, Refusals) {
  auto b = Book(spots_[0]);
  // Holds A2 on 4 July only. The last refused move of this test runs into that one day.
  Book(spots_[1], "2026-07-04", "2026-07-04");
  auto cancelled = StoreBooking("cancelled", {spots_[2]});
  auto owned = Book(spots_[2], "2026-07-10", "2026-07-10");
  OwnByTicket(owned.Booking.ID);
  // Puts today between the two dates the cases need: 9 June is past, while the stay in July is
  // still ahead.
  Today("2026-06-10");

  // Each case expects a single field error. With line and spot both missing, only the line is
  // reported, so the spot is looked at after it.
  struct FieldCase {
    const char* name;
    MoveInput in;
    std::vector<configerr::FieldError> want;
  } fields[] = {
      {"both missing", MoveInput{}, {{"line_id", "Campo obbligatorio."}}},
      {"no spot", MoveInput{.LineID = b.Lines[0].ID}, {{"spot_id", "Campo obbligatorio."}}},
      {"in the past", To(b, spots_[2], "2026-06-09"), {{"from", "La data non può essere nel passato."}}},
      {"after the stay", To(b, spots_[2], "2026-07-05"),
       {{"from", "La data deve rientrare nel periodo della prenotazione."}}},
      {"no such spot", To(b, store::NewID()),
       {{"spot_id", "Postazione non valida per questa riga: Postazione inesistente."}}},
  };
  for (auto& c : fields) {
    EXPECT_EQ(FieldsOf([&] { bookings_->Move(ctx_, &owner_, est(), b.Booking.ID, c.in); }), c.want) << c.name;
  }
  auto in = To(b, spots_[2]);
  // The line exists but belongs to another booking, which must count as not found.
  in.LineID = cancelled.Lines[0].ID;
  errors::ExpectIs([&] { bookings_->Move(ctx_, &owner_, est(), b.Booking.ID, in); }, ErrLineNotFound);
  // The line id passed here is not one of the cancelled booking's, yet the answer is
  // ErrNotModifiable: the status is judged before the line is looked up.
  errors::ExpectIs([&] { bookings_->Move(ctx_, &owner_, est(), cancelled.Booking.ID, To(b, spots_[1])); },
                   ErrNotModifiable);
  // A plain Move refuses a booking that a ticket owns, even when the caller is the owner and the
  // target is another spot.
  errors::ExpectIs([&] { bookings_->Move(ctx_, &owner_, est(), owned.Booking.ID, To(owned, spots_[0])); },
                   ErrTicketOwned);
  errors::ExpectIs([&] { bookings_->Move(ctx_, &viewer_, est(), b.Booking.ID, To(b, spots_[2])); },
                   auth::ErrForbidden);
  in = To(b, spots_[2]);
  // The booking stands at version 1, so an expected 4 is a conflict, and the error must carry the
  // stored 1.
  in.ExpectedVersion = 4;
  try {
    bookings_->Move(ctx_, &owner_, est(), b.Booking.ID, in);
    ADD_FAILURE() << "stale version accepted";
  } catch (const configerr::VersionConflictError& e) {
    EXPECT_EQ(e.Current(), 1);
  }
  // Of the three days from 2 to 4 July only the last is taken on A2. One taken day refuses the
  // whole move, so the free days do not move either.
  errors::ExpectIs([&] { bookings_->Move(ctx_, &owner_, est(), b.Booking.ID, To(b, spots_[1], "2026-07-02")); },
                   availability::ErrSpotUnavailable);
  EXPECT_EQ(Runs(b.Booking.ID), (Spans{"A1 2026-07-01..2026-07-04"})) << "nothing of a refused move stays";
  EXPECT_EQ(bookings_->Get(ctx_, &owner_, est(), b.Booking.ID).Booking.Version, 1);
}

TEST_P(Moves, KeepPriceKeepsTheTotalButNotOverAManualPrice) {
  auto b = Book(spots_[0]);
  // Written straight to the table so that the stored total, 9000, differs from the 10000 the
  // engine gives. Only then can a kept price be told from a recalculated one. The odd deposit
  // shows the same for the deposit.
  db().Exec(ctx_, "UPDATE bookings SET total_amount = 9000, deposit_due = 1234 WHERE id = $1", {b.Booking.ID});
  auto in = To(b, spots_[1]);
  in.KeepPrice = true;
  auto res = bookings_->Move(ctx_, &owner_, est(), b.Booking.ID, in);
  EXPECT_EQ(res.PreviousTotal, 9000);
  EXPECT_EQ(res.NewTotal, 9000);
  EXPECT_EQ(res.Detail.Booking.TotalAmount, 9000);
  EXPECT_EQ(res.Detail.Booking.DepositDue, 1234);
  auto diff = LastDiff(b.Booking.ID);
  EXPECT_EQ(diff["price_kept"], true);
  // The total is kept, but the audit also records what the engine would have charged.
  EXPECT_EQ(diff["engine_total"], 10000);

  res = bookings_->Move(ctx_, &owner_, est(), b.Booking.ID, To(b, spots_[2]));
  EXPECT_EQ(res.NewTotal, 10000) << "without the option the price follows the engine";

  // Now the booking has a manual price. It keeps the total by itself, so the option has nothing to
  // do and the audit says price_override_kept in place of price_kept.
  db().Exec(ctx_, "UPDATE bookings SET total_amount = 8000, price_override_amount = 8000 WHERE id = $1",
            {b.Booking.ID});
  in = To(b, spots_[0]);
  in.KeepPrice = true;
  res = bookings_->Move(ctx_, &owner_, est(), b.Booking.ID, in);
  EXPECT_EQ(res.NewTotal, 8000);
  diff = LastDiff(b.Booking.ID);
  EXPECT_FALSE(diff.contains("price_kept"));
  EXPECT_EQ(diff["price_override_kept"], true);
}

TEST_P(Moves, ADryRunStoresNothing) {
  auto b = Book(spots_[0]);
  Book(spots_[1], "2026-07-03", "2026-07-03");
  auto in = To(b, spots_[1]);
  in.DryRun = true;
  // With a conflict a dry run returns normally and lists it, where a real move throws. The one
  // taken day, 3 July, counts twice, once for each half.
  auto res = bookings_->Move(ctx_, &owner_, est(), b.Booking.ID, in);
  EXPECT_FALSE(res.Applied);
  EXPECT_EQ(res.Conflicts.size(), 2u);
  EXPECT_EQ(res.Detail.Lines.at(0).SpotID, spots_[0]) << "the booking as stored";
  EXPECT_FALSE(res.Undo);

  in = To(b, spots_[2]);
  in.DryRun = true;
  res = bookings_->Move(ctx_, &owner_, est(), b.Booking.ID, in);
  EXPECT_FALSE(res.Applied);
  EXPECT_TRUE(res.Conflicts.empty());
  EXPECT_EQ(res.Detail.Lines.at(0).SpotID, spots_[2]) << "the booking as the move would leave it";
  EXPECT_FALSE(res.Undo);
  EXPECT_EQ(Runs(b.Booking.ID), (Spans{"A1 2026-07-01..2026-07-04"}));
  // Neither dry run may leave an undo entry, a changed day or a new version behind.
  EXPECT_EQ(Count("move_undo_log"), 0);
  EXPECT_EQ(bookings_->Get(ctx_, &owner_, est(), b.Booking.ID).Booking.Version, 1);
}

// A season pass moved from a day on takes its open releases along and leaves their half-days free.
TEST_P(Moves, ASeasonPassTakesItsReleasesAlong) {
  auto pass = StoreBooking("confirmed", {spots_[0]}, "2026-07-01", "2026-07-04");
  // The flag is set directly in the table; the move must then treat the booking as a season pass.
  db().Exec(ctx_, "UPDATE bookings SET is_season_pass = $1 WHERE id = $2", {true, pass.Booking.ID});
  store::SeasonRelease r;
  r.ID = store::NewID();
  r.BookingID = pass.Booking.ID;
  r.BookingLineID = pass.Lines[0].ID;
  r.SpotID = spots_[0];
  // The released half-day lies after the move's first day, 2 July, so the move has to carry it
  // along.
  r.Date = D("2026-07-03");
  r.Slot = "PM";
  r.CreatedAt = r.UpdatedAt = created_;
  store::InsertSeasonReleases(ctx_, db(), a_, {r});

  auto line = pass.Lines[0].ID;
  MoveInput in{.LineID = line, .SpotID = spots_[1], .From = D("2026-07-02")};
  bookings_->Move(ctx_, &owner_, est(), pass.Booking.ID, in);
  // Looks over the whole stay and not just the moved days, so a release left behind or doubled
  // would show in the count.
  auto released = store::ActiveSeasonReleases(ctx_, db(), a_, line, calendar::Range(D("2026-07-01"), D("2026-07-04")));
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].SpotID, spots_[1]) << "the release follows the line";
  int pm_on_the_3rd = 0;
  for (const auto& a : store::ListBookingSpotAllocations(ctx_, db(), a_, pass.Booking.ID)) {
    if (a.Date == D("2026-07-03") && a.Slot == "PM") ++pm_on_the_3rd;
  }
  EXPECT_EQ(pm_on_the_3rd, 0) << "the released half-day is not taken back";
  // The run starts on the 2nd, the move's first day; this booking has no allocation on the 1st.
  EXPECT_EQ(Runs(pass.Booking.ID), (Spans{"A2 2026-07-02..2026-07-04"}));
}

// Resales are marked only on the days the line holds each spot after the move.
TEST_P(Moves, ResalesFollowTheDaysTheLineHolds) {
  auto releases = std::make_shared<FakeReleases>();
  auto deps = NewDeps();
  deps.Releases = releases;
  // The service is rebuilt so that it uses the recording fake. It must be replaced before the
  // booking is made.
  bookings_ = std::make_unique<Service>(deps);
  auto b = Book(spots_[0]);
  // Drops what creating the booking marked, so the list below holds the move's marks alone.
  releases->marked.clear();
  bookings_->Move(ctx_, &owner_, est(), b.Booking.ID, To(b, spots_[1], "2026-07-03"));
  const auto line = b.Lines[0].ID;
  // A1 keeps 1 and 2 July and A2 takes 3 and 4 July, so each spot is marked with x2. Marking the
  // whole stay on either spot would give a different count.
  EXPECT_EQ(releases->marked, (std::vector<std::string>{line + "@" + spots_[0] + "x2", line + "@" + spots_[1] + "x2"}));
}

INSTANTIATE_TEST_SUITE_P(Dialects, Moves, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking
