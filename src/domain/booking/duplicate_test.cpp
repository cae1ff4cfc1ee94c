/*
 * Checks how a booking is copied onto new dates, first the formula choice on its own and then the
 * whole service call for each store dialect. Most service tests create a source through the desk
 * creation, duplicate it, and compare the new booking, its lines and its allocations with what the
 * source and the request imply. Conflicts, dry runs, split stays and refusals are covered too.
 */
#include <gtest/gtest.h>

#include "domain/booking/fixture_testing.h"

namespace velmora::booking::testing {
namespace {

TEST(DuplicateFormula, FollowsTheNewStay) {
  // Runs from 1 to 7 July, 6 days apart, so only a target with the same distance may keep "week".
  store::Booking week;
  week.StartsOn = D("2026-07-01");
  week.EndsOn = D("2026-07-07");
  week.Formula = "week";
  store::Booking season = week;
  // Same dates as the week, so the last case differs from the third only by formula and shows that
  // "season" is not carried over even at equal length.
  season.Formula = "season";
  struct Case {
    // A reference, so week and season must outlive the table.
    const store::Booking& src;
    const char *from, *to, *slots, *want;
  } cases[] = {
      {week, "2026-08-01", "2026-08-01", "AM", "half_day"},
      {week, "2026-08-01", "2026-08-01", "FULL", "day"},
      {week, "2026-08-01", "2026-08-07", "FULL", "week"},
      {week, "2026-08-01", "2026-08-08", "FULL", "multi_day"},
      {season, "2026-08-01", "2026-08-07", "FULL", "multi_day"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(duplicateFormula(c.src, D(c.from), D(c.to), calendar::Slots(c.slots)), c.want)
        << c.src.Formula << " " << c.from << ".." << c.to << " " << c.slots;
  }
}

class DuplicateTest : public BookingTest {
 protected:
  // A confirmed two-line booking of the customer, with a group and notes that the copy leaves out.
  Detail Source() {
    auto in = Request(spots_[0], "2026-07-10", "2026-07-12");
    // The second line sits on its own spot, which doubles the price and the allocations in the
    // tests below.
    in.Lines.push_back(LineInput{pack_.ID, zone_.ID, spots_[1], 1, {}, {}});
    in.NotesInternal = "vip";
    in.Group.GroupName = "Scout";
    in.Group.PartyAdults = 2;
    in.Group.PartyChildren = 3;
    return bookings_->Create(ctx_, &owner_, est(), std::move(in));
  }

  // Status, slots and formula stay unset, so the copy falls back to confirmed, the source's slots
  // and a derived formula.
  DuplicateInput Onto(const char* from, const char* to) {
    DuplicateInput in;
    in.StartsOn = D(from);
    in.EndsOn = D(to);
    return in;
  }
};

TEST_P(DuplicateTest, CopiesLinesSpotsAndGroupOntoNewDates) {
  auto src = Source();
  auto res = bookings_->Duplicate(ctx_, &owner_, est(), src.Booking.ID, Onto("2026-07-20", "2026-07-21"));
  ASSERT_TRUE(res.Applied);
  ASSERT_TRUE(res.Detail);
  const auto& b = res.Detail->Booking;
  EXPECT_NE(b.ID, src.Booking.ID);
  EXPECT_EQ(b.Status, "confirmed");
  EXPECT_EQ(b.Channel, "desk");
  EXPECT_EQ(b.CustomerID, customer_);
  EXPECT_EQ(b.StartsOn, D("2026-07-20"));
  EXPECT_EQ(b.Formula, "multi_day");
  EXPECT_EQ(b.GroupName, "Scout");
  EXPECT_EQ(b.PartyAdults, 2);
  EXPECT_EQ(b.PartyChildren, 3);
  // The source's note "vip" must not follow the copy.
  EXPECT_EQ(b.NotesInternal, "");
  EXPECT_EQ(res.Total, b.TotalAmount);
  // Two lines for two days at 2500 each, 10000 in all. The source's three days play no part.
  EXPECT_EQ(res.Total, 2 * 2 * 2500);
  EXPECT_TRUE(res.Conflicts.empty());
  // Price is filled only by a dry run; an applied copy returns Detail instead.
  EXPECT_FALSE(res.Price);
  ASSERT_EQ(res.Detail->Lines.size(), 2u);
  EXPECT_EQ(res.Detail->Lines[0].SpotID, spots_[0]);
  EXPECT_EQ(res.Detail->Lines[1].SpotID, spots_[1]);
  // The request cleared the zone because the line names a spot, so the zone stored here was found
  // from the spot.
  EXPECT_EQ(res.Detail->Lines[1].ZoneID, zone_.ID);
  // Two lines, two days and two half days make 8 rows.
  EXPECT_EQ(res.Detail->SpotAllocations.size(), 2u * 2 * 2);
}

TEST_P(DuplicateTest, OwnDatesConflictAndADryRunReportsThem) {
  auto src = Source();
  // Taken after the source exists, so the final comparison covers both the refused copy and the
  // dry run.
  const auto bookings = Count("bookings");
  // The new stay starts on 12 July, the source's last day, so the same spots are still taken.
  EXPECT_THROW(bookings_->Duplicate(ctx_, &owner_, est(), src.Booking.ID, Onto("2026-07-12", "2026-07-13")),
               availability::ConflictError);

  auto in = Onto("2026-07-12", "2026-07-13");
  in.DryRun = true;
  auto res = bookings_->Duplicate(ctx_, &owner_, est(), src.Booking.ID, in);
  EXPECT_FALSE(res.Applied);
  EXPECT_FALSE(res.Detail);
  ASSERT_TRUE(res.Price);
  EXPECT_EQ(res.Total, res.Price->Breakdown.Total);
  // The quote prices the full stay, 10000, despite the conflicts.
  EXPECT_EQ(res.Total, 2 * 2 * 2500);
  // Both lines' spots on the 12th, both half days; the 13th is free.
  EXPECT_EQ(res.Conflicts.size(), 4u);
  for (const auto& c : res.Conflicts) EXPECT_EQ(c.Date, D("2026-07-12"));
  EXPECT_EQ(Count("bookings"), bookings);
}

TEST_P(DuplicateTest, StatusAndFormulaGiven) {
  auto src = Source();
  auto in = Onto("2026-07-20", "2026-07-20");
  in.Status = "held";
  // Overrides the source's slots. With a single day this makes the derived formula "half_day".
  in.Slots = calendar::Slots("AM");
  auto held = bookings_->Duplicate(ctx_, &owner_, est(), src.Booking.ID, in);
  EXPECT_EQ(held.Detail->Booking.Status, "held");
  EXPECT_TRUE(held.Detail->Booking.HoldExpiresAt);
  EXPECT_EQ(held.Detail->Booking.Formula, "half_day");
  EXPECT_EQ(held.Detail->Booking.Slots.String(), "AM");

  in = Onto("2026-07-22", "2026-07-24");
  // A given formula is passed on without being derived or checked by the copying step, so the
  // refusal comes from the creation.
  in.Formula = "nonsense";
  EXPECT_THROW(bookings_->Duplicate(ctx_, &owner_, est(), src.Booking.ID, in), configerr::ValidationError);
}

// Segments are not copied: the line is asked for the whole new stay on the spot its row names.
TEST_P(DuplicateTest, SplitStaySourceIsCopiedWhole) {
  auto in = Request("", "2026-07-10", "2026-07-12");
  // Two days on the first spot and one on the second, with no spot named on the line itself.
  in.Lines[0].Segments = {{spots_[0], D("2026-07-10"), D("2026-07-11")}, {spots_[1], D("2026-07-12"), D("2026-07-12")}};
  auto src = bookings_->Create(ctx_, &owner_, est(), std::move(in));
  // The stored line still names one spot. The copy uses it, and the test dereferences it below.
  ASSERT_TRUE(src.Lines[0].SpotID);
  auto res = bookings_->Duplicate(ctx_, &owner_, est(), src.Booking.ID, Onto("2026-07-20", "2026-07-22"));
  ASSERT_TRUE(res.Detail);
  std::map<std::string, int> rows;
  for (const auto& a : res.Detail->SpotAllocations) ++rows[a.SpotID];
  // Three days times two half days give 6 rows, all on one spot instead of split over two.
  EXPECT_EQ(rows, (std::map<std::string, int>{{*src.Lines[0].SpotID, 6}}));
}

TEST_P(DuplicateTest, Refusals) {
  auto src = Source();
  DuplicateInput bad;
  // With no start date the end has nothing to be compared with, so only starts_on and the status
  // are reported.
  bad.EndsOn = D("2026-07-01");
  bad.Status = "pending_payment";
  EXPECT_EQ(pricingcfg::FieldsOf([&] { bookings_->Duplicate(ctx_, &owner_, est(), src.Booking.ID, bad); }),
            (pricingcfg::Fields{{"starts_on", "Campo obbligatorio."},
                                {"status", "Usa draft, held o confirmed."}}));
  bad = Onto("2026-07-20", "2026-07-19");
  EXPECT_EQ(pricingcfg::FieldsOf([&] { bookings_->Duplicate(ctx_, &owner_, est(), src.Booking.ID, bad); }),
            (pricingcfg::Fields{{"ends_on", "Deve essere successiva o uguale a starts_on."}}));

  // Sets the flag directly in the store, because Source makes an ordinary booking. It stays set
  // for the rest of the test.
  db().Exec(ctx_, "UPDATE bookings SET is_season_pass = $1 WHERE id = $2", {true, src.Booking.ID});
  EXPECT_EQ(pricingcfg::FieldsOf([&] {
              bookings_->Duplicate(ctx_, &owner_, est(), src.Booking.ID, Onto("2026-07-20", "2026-07-21"));
            }),
            (pricingcfg::Fields{{"booking_id", "Un abbonamento si rinnova, non si duplica."}}));

  errors::ExpectIs(
      [&] { bookings_->Duplicate(ctx_, &owner_, est(), store::NewID(), Onto("2026-07-20", "2026-07-21")); },
      ErrBookingNotFound);
  // The source is a season pass by now, yet the viewer gets the permission error, since
  // authorization runs before the booking is read.
  errors::ExpectIs(
      [&] { bookings_->Duplicate(ctx_, &viewer_, est(), src.Booking.ID, Onto("2026-07-20", "2026-07-21")); },
      auth::ErrForbidden);
}

INSTANTIATE_TEST_SUITE_P(Dialects, DuplicateTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking::testing
