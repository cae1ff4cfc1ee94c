/*
 * Tests moving several lines in one request: refused input, swaps among bookings, dry runs and
 * undo. The helpers build an item from a booking's detail and send the request as the owner unless
 * another principal is given. The tests then compare each booking's runs, written as spot and
 * first to last day, and where needed its version and last audit entry. A refused or dry run must
 * leave those runs as they were.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/booking/moves_fixture_testing.h"
#include "domain/configerr/configerr.h"
#include "errors/testing.h"

namespace velmora::booking {
namespace {

using pricingcfg::FieldsOf;
using testing::D;
using Spans = std::vector<std::string>;
using Fields = std::vector<configerr::FieldError>;

class GroupMoves : public testing::MoveTest {
 protected:
  // Sets no expected version, so tests that need one add it to the item afterwards.
  static GroupMoveItem Item(const Detail& d, const std::string& spot, std::size_t line = 0) {
    return GroupMoveItem{d.Booking.ID, d.Lines.at(line).ID, spot, std::nullopt};
  }
  GroupMoveResult Group(const std::vector<GroupMoveItem>& items, std::optional<Date> from = std::nullopt,
                        bool dry_run = false, const auth::Principal* p = nullptr) {
    return bookings_->GroupMove(ctx_, p ? p : &owner_, est(), items, from, dry_run);
  }
};

TEST_P(GroupMoves, BadRequestsAreRefusedWhole) {
  std::vector<GroupMoveItem> fifty(50, GroupMoveItem{"b", "", "s", std::nullopt});
  // Distinct line ids keep the fifty items free of repeats, so that they meet the limit exactly.
  for (std::size_t i = 0; i < fifty.size(); ++i) fifty[i].LineID = "l" + std::to_string(i);
  auto fifty_one = fifty;
  // The extra item repeats line "l0" and has no spot, so the request has three faults at once: its
  // length and two in item 50.
  fifty_one.push_back(GroupMoveItem{"b", "l0", "", std::nullopt});
  struct Case {
    const char* name;
    std::vector<GroupMoveItem> items;
    Fields want;
  } cases[] = {
      {"none", {}, {{"moves", "Almeno uno spostamento."}}},
      {"empty fields", {GroupMoveItem{}},
       {{"moves[0].booking_id", "Campo obbligatorio."},
        {"moves[0].line_id", "Campo obbligatorio."},
        {"moves[0].spot_id", "Campo obbligatorio."}}},
      {"51, still examined one by one", fifty_one,
       {{"moves", "Al massimo 50 spostamenti."},
        {"moves[50].line_id", "Riga ripetuta."},
        {"moves[50].spot_id", "Campo obbligatorio."}}},
  };
  for (auto& c : cases) EXPECT_EQ(FieldsOf([&] { Group(c.items); }), c.want) << c.name;
  // Fifty pass validation; these name no booking.
  errors::ExpectIs([&] { Group(fifty); }, ErrBookingNotFound);
  // The item has all its fields because validation runs before authorization and would otherwise
  // refuse the request first.
  errors::ExpectIs([&] { bookings_->GroupMove(ctx_, &viewer_, est(), {GroupMoveItem{"b", "l", "s"}}, {}, false); },
                   auth::ErrForbidden);
}

TEST_P(GroupMoves, TwoLinesOfOneBookingAndAnotherMoveTogether) {
  CreateInput in = Request(spots_[0], "2026-07-01", "2026-07-04");
  in.Lines.push_back(LineInput{pack_.ID, zone_.ID, spots_[1], 1, {}, {}});
  auto two = bookings_->Create(ctx_, &owner_, est(), in);
  auto other = Book(spots_[2]);
  // From 3 July the other booking goes from A3 to A1, the first line from A1 to A2 and the second
  // from A2 to A3. Each target is still occupied by a line that is moving too.
  auto res = Group({Item(other, spots_[0]), Item(two, spots_[1], 0), Item(two, spots_[2], 1)}, D("2026-07-03"));
  // A swap of three places in one step: every old spot goes first.
  EXPECT_TRUE(res.Applied);
  ASSERT_EQ(res.Results.size(), 2u);
  EXPECT_EQ(res.Results[0].Detail.Booking.ID, other.Booking.ID) << "in the order the items name them";
  EXPECT_TRUE(res.Results[1].Applied);
  EXPECT_EQ(res.Results[1].Detail.Booking.Version, 2) << "one update per booking";
  EXPECT_EQ(LastAction(two.Booking.ID), "booking.group_moved");
  auto diff = LastDiff(two.Booking.ID);
  // group_move counts the items of the whole request, here 3, while lines holds the 2 that belong
  // to this booking.
  EXPECT_EQ(diff["group_move"], 3);
  ASSERT_EQ(diff["lines"].size(), 2u);
  EXPECT_EQ(diff["lines"][1]["to_spot_id"], spots_[2]);
  // The nights before the move day stay on A3, so the stay is now split into two runs.
  EXPECT_EQ(Runs(other.Booking.ID), (Spans{"A3 2026-07-01..2026-07-02", "A1 2026-07-03..2026-07-04"}));
  ASSERT_TRUE(res.Undo);
  EXPECT_EQ(res.Undo->Kind, "group");

  auto undone = bookings_->UndoMove(ctx_, &owner_, est(), res.Undo->MoveID);
  EXPECT_EQ(undone.size(), 2u);
  // Undoing joins the two runs into one again.
  EXPECT_EQ(Runs(other.Booking.ID), (Spans{"A3 2026-07-01..2026-07-04"}));
  // Undo returns the bookings sorted by id and not in the order of the request.
  EXPECT_LT(undone[0].Booking.ID, undone[1].Booking.ID);
}

TEST_P(GroupMoves, ADryRunShowsConflictsARealRunFailsOnThem) {
  auto a = Book(spots_[0]);
  auto b = Book(spots_[1]);
  Book(spots_[2], "2026-07-04", "2026-07-04");
  // A2 would be freed by the second item, but A3 is taken on 4 July by the third booking. One
  // blocked item is enough to stop both.
  std::vector<GroupMoveItem> items{Item(a, spots_[1]), Item(b, spots_[2])};
  auto res = Group(items, std::nullopt, true);
  EXPECT_FALSE(res.Applied);
  EXPECT_EQ(res.Conflicts.size(), 2u);
  EXPECT_TRUE(res.Results.empty());
  errors::ExpectIs([&] { Group(items); }, availability::ErrSpotUnavailable);
  EXPECT_EQ(Runs(a.Booking.ID), (Spans{"A1 2026-07-01..2026-07-04"})) << "all or nothing";

  // A plain swap of A1 and A2 has no conflict, since each line leaves the spot the other wants.
  items = {Item(a, spots_[1]), Item(b, spots_[0])};
  res = Group(items, std::nullopt, true);
  EXPECT_TRUE(res.Conflicts.empty());
  ASSERT_EQ(res.Results.size(), 2u);
  EXPECT_FALSE(res.Results[0].Applied);
  EXPECT_EQ(res.Results[0].Detail.Lines.at(0).SpotID, spots_[1]) << "as the move would leave it";
  EXPECT_FALSE(res.Undo);
  EXPECT_EQ(Runs(a.Booking.ID), (Spans{"A1 2026-07-01..2026-07-04"}));

  res = Group(items, std::nullopt, false, &api_key_);
  EXPECT_TRUE(res.Applied);
  EXPECT_FALSE(res.Undo) << "API keys get no undo";
}

TEST_P(GroupMoves, RefusalsOfTheItems) {
  auto a = Book(spots_[0]);
  auto ended = Book(spots_[1], "2026-07-01", "2026-07-02");
  auto pending = StoreBooking("confirmed", {""}, "2026-07-01", "2026-07-04");
  // The second booking ends on 2 July, one day before the move. The field carries index 1, the
  // item's place in the request.
  EXPECT_EQ(FieldsOf([&] { Group({Item(a, spots_[2]), Item(ended, spots_[2])}, D("2026-07-03")); }),
            (Fields{{"moves[1].booking_id", "La prenotazione è già terminata alla data dello spostamento."}}));
  // A line still waiting for its spot cannot be moved. The field has no item index because the
  // refusal does not come from the loop over the items.
  EXPECT_EQ(FieldsOf([&] {
              Group({Item(a, spots_[2]), GroupMoveItem{pending.Booking.ID, pending.Lines[0].ID, spots_[1]}});
            }),
            (Fields{{"line_id", "La riga non ha una postazione assegnata."}}));
  // With today set to 10 June, the day before is already too early.
  Today("2026-06-10");
  EXPECT_EQ(FieldsOf([&] { Group({Item(a, spots_[2])}, D("2026-06-09")); }),
            (Fields{{"from", "La data non può essere nel passato."}}));

  CreateInput in = Request(spots_[1], "2026-07-03", "2026-07-04");
  in.Lines.push_back(LineInput{pack_.ID, zone_.ID, spots_[2], 1, {}, {}});
  auto two = bookings_->Create(ctx_, &owner_, est(), in);
  // The new booking is at version 1. The expectations 1 and 2 disagree and become -1, so the
  // request fails although one of them is right.
  auto right = Item(two, spots_[0], 0);
  right.ExpectedVersion = 1;
  // Both items also aim at A1, which the first booking occupies on those days, so the version
  // error has to come before the spot conflict.
  auto wrong = Item(two, spots_[0], 1);
  wrong.ExpectedVersion = 2;
  try {
    Group({right, wrong});
    ADD_FAILURE() << "disagreeing versions accepted";
  } catch (const configerr::VersionConflictError& e) {
    // The error carries the booking's real version and not the -1 it was compared with.
    EXPECT_EQ(e.Current(), 1);
  }
  EXPECT_EQ(Runs(a.Booking.ID), (Spans{"A1 2026-07-01..2026-07-04"}));
}

INSTANTIATE_TEST_SUITE_P(Dialects, GroupMoves, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking
