#include <gtest/gtest.h>

#include "domain/booking/fixture_test.h"
#include "store/catalog.h"

namespace velmora::booking::testing {
namespace {

class PanelAssign : public BookingTest {
 protected:
  // The stored booking's lines taken on their spots (or in the zone) for its stay.
  void Take(const Stored& s) {
    inventory::AllocateRequest req;
    req.BookingID = s.Booking.ID;
    req.Channel = s.Booking.Channel;
    req.StartsOn = s.Booking.StartsOn;
    req.EndsOn = s.Booking.EndsOn;
    req.Slots = s.Booking.Slots;
    req.Kind = "booking";
    for (const auto& l : s.Lines) {
      req.Lines.push_back(inventory::LineRequest{.LineID = l.ID, .ZoneID = l.ZoneID, .SpotID = l.SpotID.value_or("")});
    }
    inventory_->Allocate(ctx_, db(), a_, req);
  }
  void Occupy(const std::string& spot, const char* from, const char* to) { Take(StoreBooking("confirmed", {spot}, from, to)); }

  AutoAssignResult Run(const char* from, const char* to, bool dry_run, std::string zone = "") {
    return bookings_->AutoAssign(ctx_, &owner_, est(), AutoAssignInput{D(from), D(to), std::move(zone), dry_run});
  }

  std::string LineStatus(const Stored& s, std::size_t i = 0) {
    return store::ListBookingLines(ctx_, db(), a_, {s.Booking.ID}).at(i).AssignmentStatus;
  }
};

TEST_P(PanelAssign, RangeRules) {
  struct Case {
    const char *from, *to;
    pricingcfg::Fields want;
  } cases[] = {
      {"2026-07-01", "2026-08-31", {}},  // 61 days after
      {"2026-07-01", "2026-09-01", {{"to", "Intervallo massimo 62 giorni."}}},
      {"2026-07-02", "2026-07-01", {{"to", "Deve essere successiva o uguale a from."}}},
      {"", "", {{"from", "Campo obbligatorio."}, {"to", "Deve essere successiva o uguale a from."}}},
  };
  for (const auto& c : cases) {
    AutoAssignInput in{*c.from ? D(c.from) : Date{}, *c.to ? D(c.to) : Date{}, "", true};
    if (c.want.empty()) {
      auto res = bookings_->AutoAssign(ctx_, &owner_, est(), in);
      EXPECT_TRUE(res.Assigned.empty() && res.Unassigned.empty()) << c.to;
      continue;
    }
    EXPECT_EQ(pricingcfg::FieldsOf([&] { bookings_->AutoAssign(ctx_, &owner_, est(), in); }), c.want) << c.to;
  }
}

TEST_P(PanelAssign, NothingWaitingAnswersAppliedAndEmpty) {
  StoreBooking("confirmed", {spots_[0]});
  auto res = Run("2026-07-01", "2026-07-31", false);
  EXPECT_TRUE(res.Applied);
  EXPECT_TRUE(res.Assigned.empty());
  EXPECT_TRUE(res.Unassigned.empty());
  errors::ExpectIs([&] { bookings_->AutoAssign(ctx_, &viewer_, est(), AutoAssignInput{D("2026-07-01"), D("2026-07-02"), "", true}); },
                   auth::ErrForbidden);
}

// The range only selects the lines: each is planned for its booking's whole stay, so a spot taken
// on a day before the range is not chosen.
TEST_P(PanelAssign, DryRunPlansWholeStaysWithLabelsAndChangesNothing) {
  Occupy(spots_[0], "2026-07-01", "2026-07-01");
  auto waiting = StoreBooking("confirmed", {""}, "2026-07-01", "2026-07-03");
  auto later = StoreBooking("held", {""}, "2026-07-03", "2026-07-04");
  StoreBooking("cancelled", {""}, "2026-07-03", "2026-07-03");
  StoreBooking("confirmed", {""}, "2026-07-05", "2026-07-05");  // outside the range

  auto res = Run("2026-07-03", "2026-07-04", true);
  EXPECT_FALSE(res.Applied);
  EXPECT_TRUE(res.Unassigned.empty());
  ASSERT_EQ(res.Assigned.size(), 2u);
  // Longer stays first.
  EXPECT_EQ(res.Assigned[0].BookingID, waiting.Booking.ID);
  EXPECT_EQ(res.Assigned[0].LineID, waiting.Lines[0].ID);
  EXPECT_EQ(res.Assigned[0].SpotID, spots_[1]);
  EXPECT_EQ(res.Assigned[0].SpotLabel, "A2");
  EXPECT_EQ(res.Assigned[1].BookingID, later.Booking.ID);
  EXPECT_EQ(res.Assigned[1].SpotID, spots_[0]);
  EXPECT_EQ(res.Assigned[1].SpotLabel, "A1");
  EXPECT_EQ(LineStatus(waiting), "pending");
  EXPECT_EQ(LineStatus(later), "pending");
}

TEST_P(PanelAssign, UnplaceableLinesCarryTheirReason) {
  store::Pack gazebo = pack_;
  gazebo.ID = store::NewID();
  gazebo.Code = "gazebo";
  gazebo.RequiresSpotKind = {"gazebo"};
  store::InsertPack(ctx_, db(), a_, gazebo);
  auto odd = StoreBooking("confirmed", {""}, "2026-07-10", "2026-07-10");
  db().Exec(ctx_, "UPDATE booking_lines SET pack_id = $1 WHERE id = $2", {gazebo.ID, odd.Lines[0].ID});
  for (const auto& s : spots_) Occupy(s, "2026-07-12", "2026-07-12");
  auto full = StoreBooking("confirmed", {""}, "2026-07-11", "2026-07-12");

  auto res = Run("2026-07-10", "2026-07-12", true, zone_.ID);
  EXPECT_TRUE(res.Assigned.empty());
  ASSERT_EQ(res.Unassigned.size(), 2u);
  EXPECT_EQ(res.Unassigned[0].LineID, full.Lines[0].ID);
  EXPECT_EQ(res.Unassigned[0].Reason, "no_spot_for_whole_period");
  EXPECT_EQ(res.Unassigned[1].LineID, odd.Lines[0].ID);
  EXPECT_EQ(res.Unassigned[1].Reason, "no_compatible_spot");

  // Another zone's lines only.
  EXPECT_TRUE(Run("2026-07-10", "2026-07-12", true, store::NewID()).Unassigned.empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, PanelAssign, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking::testing
