/*
 * Runs spot swaps through the booking service and reads back what was stored, once for each store
 * dialect. The tests book stays on the fixture's spots, turn two of the resulting details into a
 * swap request with Of, and compare the answer with the day runs, versions and audit entries. They
 * cover the shared period and its undo, two lines of one booking, the refusals with their exact
 * texts, and dry runs with and without a conflict.
 */
#include <gtest/gtest.h>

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

class Swaps : public testing::MoveTest {
 protected:
  // Picks the lines by position, the first of each booking by default; at() throws if there is
  // none. No expected version is set and the swap is real, so a test that needs otherwise changes
  // the returned input.
  static SwapInput Of(const Detail& a, const Detail& b, const char* from, std::size_t line_a = 0,
                      std::size_t line_b = 0) {
    return SwapInput{{a.Booking.ID, a.Lines.at(line_a).ID, std::nullopt},
                     {b.Booking.ID, b.Lines.at(line_b).ID, std::nullopt},
                     D(from),
                     false};
  }
};

TEST_P(Swaps, OnlyTheCommonDaysAreSwapped) {
  auto a = Book(spots_[0], "2026-08-01", "2026-08-10");
  auto b = Book(spots_[1], "2026-08-05", "2026-08-20");
  auto res = bookings_->Swap(ctx_, &owner_, est(), Of(a, b, "2026-08-01"));
  EXPECT_TRUE(res.Applied);
  // Asked from the 1st, but b starts on the 5th and a ends on the 10th, so the swap covers 5..10.
  EXPECT_EQ(res.From, D("2026-08-05"));
  EXPECT_EQ(res.To, D("2026-08-10"));
  // Outside the shared days each booking keeps its own spot: a on A1 until the 4th, b on A2 from
  // the 11th.
  EXPECT_EQ(Runs(a.Booking.ID), (Spans{"A1 2026-08-01..2026-08-04", "A2 2026-08-05..2026-08-10"}));
  EXPECT_EQ(Runs(b.Booking.ID), (Spans{"A1 2026-08-05..2026-08-10", "A2 2026-08-11..2026-08-20"}));
  EXPECT_EQ(res.A.FromSpotID, spots_[0]);
  EXPECT_EQ(res.A.ToSpotID, spots_[1]);
  EXPECT_EQ(res.B.FromSpotID, spots_[1]);
  EXPECT_EQ(res.B.ToSpotID, spots_[0]);
  EXPECT_EQ(res.A.Detail.Booking.Version, 2);
  EXPECT_EQ(res.B.NewTotal, res.B.PreviousTotal);
  ASSERT_TRUE(res.Undo);
  EXPECT_EQ(res.Undo->Kind, "swap");
  EXPECT_EQ(LastAction(b.Booking.ID), "booking.swapped");
  EXPECT_EQ(LastDiff(b.Booking.ID)["swap"],
            (nlohmann::json{{"a_booking_id", a.Booking.ID}, {"b_booking_id", b.Booking.ID},
                            {"from", "2026-08-05"}, {"to", "2026-08-10"}}));

  // The undo must also join the split runs again, leaving one run per booking as before the swap.
  bookings_->UndoMove(ctx_, &owner_, est(), res.Undo->MoveID);
  EXPECT_EQ(Runs(a.Booking.ID), (Spans{"A1 2026-08-01..2026-08-10"}));
  EXPECT_EQ(Runs(b.Booking.ID), (Spans{"A2 2026-08-05..2026-08-20"}));
}

TEST_P(Swaps, TwoLinesOfOneBooking) {
  CreateInput in = Request(spots_[0], "2026-07-01", "2026-07-02");
  in.Lines.push_back(LineInput{pack_.ID, zone_.ID, spots_[1], 1, {}, {}});
  auto two = bookings_->Create(ctx_, &owner_, est(), in);
  auto res = bookings_->Swap(ctx_, &api_key_, est(), Of(two, two, "2026-07-01", 0, 1));
  EXPECT_FALSE(res.Undo) << "API keys get no undo";
  // Two lines change but the booking moves from version 1 to 2 only, since both changes are stored
  // in one write.
  EXPECT_EQ(res.A.Detail.Booking.Version, 2);
  EXPECT_EQ(res.B.Detail.Booking.Version, 2);
  EXPECT_EQ(res.A.NewTotal, res.B.NewTotal);
  EXPECT_EQ(res.A.Detail.Lines.at(0).SpotID, spots_[1]);
  EXPECT_EQ(res.A.Detail.Lines.at(1).SpotID, spots_[0]);
}

TEST_P(Swaps, SwapsThatCannotBe) {
  auto a = Book(spots_[0], "2026-07-01", "2026-07-04");
  auto later = Book(spots_[1], "2026-07-10", "2026-07-12");
  // Two half days can share a spot on one date without a conflict, which is how two different
  // lines come to stand on the same spot.
  auto morning = bookings_->Create(ctx_, &owner_, est(), [&] {
    auto in = Request(spots_[2], "2026-07-20", "2026-07-20");
    in.Slots = calendar::Slots("AM");
    return in;
  }());
  auto afternoon = bookings_->Create(ctx_, &owner_, est(), [&] {
    auto in = Request(spots_[2], "2026-07-20", "2026-07-20");
    in.Slots = calendar::Slots("PM");
    return in;
  }());
  // Stored directly with an empty spot, so the line exists but has no place to give in exchange.
  auto pending = StoreBooking("confirmed", {""}, "2026-07-01", "2026-07-04");
  Detail pending_detail = bookings_->Get(ctx_, &owner_, est(), pending.Booking.ID);
  struct Case {
    const char* name;
    SwapInput in;
    const char* want;
  } cases[] = {
      {"no common day", Of(a, later, "2026-07-01"), "booking: swap not possible: nessun giorno in comune dal 2026-07-01"},
      {"a zone line", Of(a, pending_detail, "2026-07-01"), "booking: swap not possible: riga senza postazione"},
      {"same spot", Of(morning, afternoon, "2026-07-20"),
       "booking: swap not possible: le due righe sono sulla stessa postazione"},
  };
  for (auto& c : cases) {
    try {
      bookings_->Swap(ctx_, &owner_, est(), c.in);
      ADD_FAILURE() << c.name;
    } catch (const std::exception& e) {
      EXPECT_TRUE(errors::Is(e, ErrSwapNotPossible)) << c.name;
      // Compares the whole message, so a change to the wording fails here too.
      EXPECT_EQ(std::string(e.what()), c.want) << c.name;
    }
  }
  // Names a's booking together with a line of the later one. The line exists, but not in that
  // booking, so it counts as not found.
  auto foreign = Of(a, later, "2026-07-01");
  foreign.B.BookingID = a.Booking.ID;
  errors::ExpectIs([&] { bookings_->Swap(ctx_, &owner_, est(), foreign); }, ErrLineNotFound);

  // Five errors and not six: with both line ids empty, the check for two different lines stays
  // silent.
  EXPECT_EQ(FieldsOf([&] { bookings_->Swap(ctx_, &owner_, est(), SwapInput{}); }),
            (Fields{{"a.booking_id", "Campo obbligatorio."},
                    {"a.line_id", "Campo obbligatorio."},
                    {"b.booking_id", "Campo obbligatorio."},
                    {"b.line_id", "Campo obbligatorio."},
                    {"from", "Campo obbligatorio."}}));
  EXPECT_EQ(FieldsOf([&] { bookings_->Swap(ctx_, &owner_, est(), Of(a, a, "2026-07-01")); }),
            (Fields{{"b.line_id", "Scegli due righe diverse."}}));
  // With the clock on the 2nd, a swap from the 1st is refused although a's stay began that day.
  Today("2026-07-02");
  auto b = Book(spots_[1], "2026-07-02", "2026-07-04");
  EXPECT_EQ(FieldsOf([&] { bookings_->Swap(ctx_, &owner_, est(), Of(a, b, "2026-07-01")); }),
            (Fields{{"from", "La data non può essere nel passato."}}));
  // A's version is right and B's is not: one stale side is enough to refuse the whole swap.
  auto stale = Of(a, b, "2026-07-02");
  stale.A.ExpectedVersion = 1;
  stale.B.ExpectedVersion = 5;
  errors::ExpectIs([&] { bookings_->Swap(ctx_, &owner_, est(), stale); }, configerr::ErrVersionConflict);
  auto res = bookings_->Swap(ctx_, &owner_, est(), Of(a, b, "2026-07-02"));
  // The day already spent stays on A1; the exchange starts on the 2nd.
  EXPECT_EQ(Runs(a.Booking.ID), (Spans{"A1 2026-07-01..2026-07-01", "A2 2026-07-02..2026-07-04"}))
      << "from today is accepted";
}

TEST_P(Swaps, ADryRunStoresNothing) {
  auto a = Book(spots_[0], "2026-07-01", "2026-07-04");
  auto b = Book(spots_[1], "2026-07-01", "2026-07-02");
  auto in = Of(a, b, "2026-07-01");
  in.DryRun = true;
  auto res = bookings_->Swap(ctx_, &owner_, est(), in);
  EXPECT_FALSE(res.Applied);
  EXPECT_FALSE(res.Undo);
  EXPECT_TRUE(res.Conflicts.empty());
  EXPECT_EQ(res.A.Detail.Lines.at(0).SpotID, spots_[1]) << "as the swap would leave it";
  EXPECT_EQ(Runs(a.Booking.ID), (Spans{"A1 2026-07-01..2026-07-04"}));
  EXPECT_EQ(Count("move_undo_log"), 0);

  // b holds A2 in the morning only; a third booking has its afternoon, which a would need.
  auto half = [&](const char* slots) {
    auto r = Request(spots_[1], "2026-07-10", "2026-07-10");
    r.Slots = calendar::Slots(slots);
    return bookings_->Create(ctx_, &owner_, est(), r);
  };
  // Full days on A1 against a morning on A2. The morning booking could move to A1, but a whole day
  // does not fit on A2 while the third booking has the afternoon.
  auto full = Book(spots_[0], "2026-07-10", "2026-07-11");
  auto morning = half("AM");
  half("PM");
  in = Of(full, morning, "2026-07-10");
  in.DryRun = true;
  res = bookings_->Swap(ctx_, &owner_, est(), in);
  // The dry run reports the taken spot in its answer, while the same request made for real, below,
  // throws.
  ASSERT_EQ(res.Conflicts.size(), 1u);
  EXPECT_EQ(res.Conflicts[0].SpotID, spots_[1]);
  // After a conflict the answer falls back to the stored bookings: old spot, equal totals and no
  // spots to move between.
  EXPECT_EQ(res.A.Detail.Lines.at(0).SpotID, spots_[0]) << "the bookings as stored";
  EXPECT_EQ(res.A.PreviousTotal, full.Booking.TotalAmount);
  EXPECT_EQ(res.A.NewTotal, full.Booking.TotalAmount);
  EXPECT_TRUE(res.A.FromSpotID.empty());
  in.DryRun = false;
  errors::ExpectIs([&] { bookings_->Swap(ctx_, &owner_, est(), in); }, availability::ErrSpotUnavailable);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Swaps, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking
