/*
 * Checks the panel's automatic assignment against a real store, in each dialect the suite is run
 * with. Tests store bookings, with an empty spot for a waiting line, take up spots through the
 * inventory, then call AutoAssign and compare its answer with the rows read back. The service
 * under test is built with a pricer that can be made to throw, and since each move prices its
 * booking once, the call number picks the line whose move fails. The hook has to be set before the
 * run, because only calls made while it is present are counted.
 */
#include <gtest/gtest.h>

#include "domain/booking/fixture_testing.h"
#include "domain/configerr/testing.h"
#include "store/catalog.h"

namespace velmora::booking::testing {
namespace {

// The real pricer, after a hook that may fail the nth re-pricing (counted from 1).
class HookedPricer : public booking::Pricer {
 public:
  explicit HookedPricer(std::shared_ptr<const booking::Pricer> inner) : inner_(std::move(inner)) {}
  pricingcfg::SimulateResult Quote(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                   const pricingcfg::SimulateInput& in) const override {
    // The count advances before the hook runs, so the first call gets 1; a throw here keeps the
    // inner pricer from being reached.
    if (hook) hook(++calls);
    return inner_->Quote(ctx, q, scope, in);
  }
  std::function<void(int)> hook;
  mutable int calls = 0;

 private:
  std::shared_ptr<const booking::Pricer> inner_;
};

// Takes the fixture's dependencies and swaps only the pricer, keeping a handle on it so that a
// test can set the hook after the service is built.
class PanelAssign : public BookingTest {
 protected:
  void SetUp() override {
    BookingTest::SetUp();
    // A skip in the base SetUp returns only from that method, so it has to be checked before the
    // dependencies are used.
    if (IsSkipped()) return;
    auto deps = NewDeps();
    pricer_ = std::make_shared<HookedPricer>(deps.Pricer);
    deps.Pricer = pricer_;
    bookings_ = std::make_unique<Service>(deps);
  }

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
      // A waiting line has no stored spot and sends an empty id, which takes it in the zone
      // instead.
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
  // The booking's spot allocation rows: spot and day of each, in date order.
  std::vector<std::pair<std::string, std::string>> SpotDays(const Stored& s) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& a : store::ListBookingSpotAllocations(ctx_, db(), a_, s.Booking.ID)) {
      out.emplace_back(a.SpotID, a.Date.String());
    }
    return out;
  }

  std::shared_ptr<HookedPricer> pricer_;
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
    // An empty string stands for a missing date and becomes a zero Date, so D is not asked to
    // parse it.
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
  // This line already has its spot, so nothing is pending and the run has no move to make.
  StoreBooking("confirmed", {spots_[0]});
  auto res = Run("2026-07-01", "2026-07-31", false);
  EXPECT_TRUE(res.Applied);
  EXPECT_TRUE(res.Assigned.empty());
  EXPECT_TRUE(res.Unassigned.empty());
  // A dry run needs the write permission as well.
  errors::ExpectIs([&] { bookings_->AutoAssign(ctx_, &viewer_, est(), AutoAssignInput{D("2026-07-01"), D("2026-07-02"), "", true}); },
                   auth::ErrForbidden);
}

// The range only selects the lines: each is planned for its booking's whole stay, so a spot taken
// on a day before the range is not chosen.
TEST_P(PanelAssign, DryRunPlansWholeStaysWithLabelsAndChangesNothing) {
  // A1 is taken on 1 July only, two days before the range asked for below.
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
  // A1 is free again on 3 and 4 July, so the shorter stay gets it, while the stay from 1 July had
  // to take A2.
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
  // With all the fixture's spots taken on 12 July, the stay of 11 and 12 July has only its first
  // day free. The line of 10 July is untouched by this, so its refusal can come only from the
  // required kind.
  for (const auto& s : spots_) Occupy(s, "2026-07-12", "2026-07-12");
  auto full = StoreBooking("confirmed", {""}, "2026-07-11", "2026-07-12");

  auto res = Run("2026-07-10", "2026-07-12", true, zone_.ID);
  EXPECT_TRUE(res.Assigned.empty());
  ASSERT_EQ(res.Unassigned.size(), 2u);
  // The two-day stay is listed before the one-day stay, though it was stored later.
  EXPECT_EQ(res.Unassigned[0].LineID, full.Lines[0].ID);
  EXPECT_EQ(res.Unassigned[0].Reason, "no_spot_for_whole_period");
  EXPECT_EQ(res.Unassigned[1].LineID, odd.Lines[0].ID);
  EXPECT_EQ(res.Unassigned[1].Reason, "no_compatible_spot");

  // Another zone's lines only; a zone that is not the establishment's is refused.
  EXPECT_TRUE(Run("2026-07-10", "2026-07-12", true, CategoryZone("back", "A").ID).Unassigned.empty());
  EXPECT_EQ(configerr::testing::FieldsOf([&] { Run("2026-07-10", "2026-07-12", true, store::NewID()); }),
            (std::vector<configerr::FieldError>{{"zone_id", "Zona inesistente."}}));
}

// Each planned line is moved in a transaction of its own: a lost spot lists the line as a
// conflict and the next one is tried; no move is recorded for undo.
TEST_P(PanelAssign, RealRunMovesLineByLine) {
  auto first = StoreBooking("confirmed", {""}, "2026-07-01", "2026-07-02");
  auto lost = StoreBooking("confirmed", {""}, "2026-07-01", "2026-07-02");
  auto third = StoreBooking("confirmed", {""}, "2026-07-01", "2026-07-02");
  // The second priced call belongs to the second planned line, so its move fails as if the spot
  // had just been taken.
  pricer_->hook = [](int call) {
    if (call == 2) {
      throw availability::ConflictError(availability::ErrSpotUnavailable, {{"", "", "", D("2026-07-01"), calendar::Slot::AM, "spot_unavailable"}});
    }
  };
  auto res = Run("2026-07-01", "2026-07-01", false);
  EXPECT_TRUE(res.Applied);
  ASSERT_EQ(res.Assigned.size(), 2u);
  EXPECT_EQ(res.Assigned[0].LineID, first.Lines[0].ID);
  EXPECT_EQ(res.Assigned[0].SpotLabel, "A1");
  EXPECT_EQ(res.Assigned[1].LineID, third.Lines[0].ID);
  // The plan is not redone after the loss: the third line keeps A3 although A2 stayed free.
  EXPECT_EQ(res.Assigned[1].SpotLabel, "A3");
  ASSERT_EQ(res.Unassigned.size(), 1u);
  EXPECT_EQ(res.Unassigned[0].LineID, lost.Lines[0].ID);
  EXPECT_EQ(res.Unassigned[0].Reason, "conflict");

  auto lines = store::ListBookingLines(ctx_, db(), a_, {first.Booking.ID});
  EXPECT_EQ(lines[0].AssignmentStatus, "assigned");
  EXPECT_EQ(lines[0].SpotID, spots_[0]);
  // Two days of two half-days each.
  EXPECT_EQ(SpotDays(first).size(), 4u);
  EXPECT_EQ(LineStatus(lost), "pending");
  EXPECT_TRUE(SpotDays(lost).empty());
  EXPECT_EQ(store::GetBooking(ctx_, db(), a_, first.Booking.ID).TotalAmount, 2 * 2500) << "re-priced";
  EXPECT_EQ(Count("move_undo_log"), 0);

  // Nothing is left to plan.
  pricer_->hook = nullptr;
  // Only the lost line is still pending, so a new plan holds one line.
  EXPECT_EQ(Run("2026-07-01", "2026-07-01", true).Assigned.size(), 1u);
}

TEST_P(PanelAssign, OtherFailuresEndTheRunAndKeepEarlierMoves) {
  auto first = StoreBooking("confirmed", {""}, "2026-07-01", "2026-07-02");
  auto second = StoreBooking("confirmed", {""}, "2026-07-01", "2026-07-02");
  // A plain runtime error is not among the conflicts that AutoAssign turns into unassigned lines,
  // so it must reach the caller.
  pricer_->hook = [](int call) {
    if (call == 2) throw std::runtime_error("pricing down");
  };
  EXPECT_THROW(Run("2026-07-01", "2026-07-01", false), std::runtime_error);
  // The first move was committed before the failure.
  EXPECT_EQ(LineStatus(first), "assigned");
  EXPECT_EQ(LineStatus(second), "pending");
}

// A stay under way takes its spot from today; its earlier days stay as they were.
TEST_P(PanelAssign, StayUnderWayGetsItsSpotFromToday) {
  // The clock stands on the second day of the stay.
  clock_->Set(*ParseRFC3339("2026-07-02T09:00:00Z"));
  auto s = StoreBooking("checked_in", {""}, "2026-07-01", "2026-07-03");
  auto res = Run("2026-07-02", "2026-07-03", false);
  ASSERT_EQ(res.Assigned.size(), 1u);
  auto days = SpotDays(s);
  // Only 2 and 3 July count, at two half-days each; the whole stay would have made six rows.
  ASSERT_EQ(days.size(), 4u);
  EXPECT_EQ(days.front(), (std::pair<std::string, std::string>{spots_[0], "2026-07-02"}));
  EXPECT_EQ(days.back().second, "2026-07-03");
}

INSTANTIATE_TEST_SUITE_P(Dialects, PanelAssign, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking::testing
