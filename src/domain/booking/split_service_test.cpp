// Allocating split stays and season passes through the real inventory.
#include <gtest/gtest.h>

#include "domain/booking/catalog_steps.h"
#include "domain/booking/fixture_testing.h"
#include "store/date.h"
#include "domain/booking/split.h"
#include "errors/testing.h"
#include "store/season_releases.h"

namespace velmora::booking {

// Forwards to Service's methods for the tests and fixes the arguments they do not vary: no expiry,
// no extras, and the desk as the one allocating. It keeps a reference, so the service must outlive
// it.
class ServiceTestPeer {
 public:
  explicit ServiceTestPeer(const Service& s) : s_(s) {}
  std::optional<Allocation> AllocateSplit(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                          const store::Booking& b, std::string_view kind,
                                          std::vector<store::BookingLine>& lines, const catalog& cat,
                                          const std::vector<PricedLine>& resolved, Instant at) {
    return s_.allocateSplit(ctx, q, scope, b, kind, std::nullopt, lines, {}, cat, resolved, at, true);
  }
  priced Price(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
               const priceRequest& req) {
    return s_.price(ctx, q, scope, req);
  }
  storedLines CurrentLines(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                           const store::Booking& b) {
    return s_.currentLines(ctx, q, scope, b);
  }

 private:
  const Service& s_;
};

namespace {

using testing::D;

// The arguments of one MarkResold call in comparable form; the defaulted equality lets a test
// compare the whole list of calls, order included.
struct Mark {
  std::string line, spot;
  std::vector<Date> days;
  std::string slots;
  bool operator==(const Mark&) const = default;
};

// Stands in for the real releases and writes nothing to the store, so a test sees which line, spot
// and days were reported as resold.
class RecordingReleases : public Releases {
 public:
  void MarkResold(const Context&, store::Querier&, const store::EstablishmentScope&, std::string_view line_id,
                  std::string_view spot_id, const std::vector<Date>& days, const calendar::Slots& slots) const override {
    marks.push_back({std::string(line_id), std::string(spot_id), days, slots.String()});
  }
  void UnmarkResold(const Context&, store::Querier&, const store::EstablishmentScope&, std::string_view) const override {}
  // Mutable because MarkResold is const in the interface.
  mutable std::vector<Mark> marks;
};

class SplitAllocation : public testing::BookingTest {
 protected:
  void SetUp() override {
    BookingTest::SetUp();
    // A skip raised in the base SetUp returns only from that function, so this one has to stop by
    // itself before it uses the fixture.
    if (IsSkipped()) return;
    auto deps = NewDeps();
    // Set before the service is built from deps, so that its calls reach the recorder.
    deps.Releases = releases_;
    bookings_ = std::make_unique<Service>(deps);
  }

  // The stored lines with the requested segments, resolved against their catalog.
  struct Plan {
    catalog cat;
    std::vector<PricedLine> resolved;
  };
  // The outer list is matched to the lines by index and may be shorter: lines beyond it stay
  // plain, and an empty list gives a plan without any split.
  Plan Resolve(const Stored& s, const std::vector<std::vector<SegmentInput>>& segments) {
    auto [lines, extras] = linesToInput(s.Lines, {});
    // Done before loadCatalog, which receives the lines with their segments already in place.
    for (std::size_t i = 0; i < segments.size(); ++i) lines[i].Segments = segments[i];
    Plan p{loadCatalog(ctx_, db(), a_, lines, extras), {}};
    p.resolved = p.cat.resolve(lines, "lines");
    return p;
  }

  // Hands over s.Lines itself, so the spots that the allocation writes into the rows are visible
  // in s afterwards.
  std::optional<Allocation> Allocate(Stored& s, std::string_view kind, const Plan& p) {
    return ServiceTestPeer(*bookings_).AllocateSplit(ctx_, db(), a_, s.Booking, kind, s.Lines, p.cat, p.resolved,
                                                     created_);
  }

  // "spot date slot" of every row of the booking, in the store's order.
  std::vector<std::string> Rows(const std::string& booking) {
    std::vector<std::string> out;
    for (const auto& r : store::ListBookingSpotAllocations(ctx_, db(), a_, booking)) {
      // substr(8) keeps the day of the month: "2026-07-03" becomes "03".
      out.push_back(Label(r.SpotID) + " " + r.Date.String().substr(8) + " " + r.Slot + " " + r.Kind);
    }
    return out;
  }
  // Names a spot by its position in the fixture, spots_[0] being A1, so expectations do not depend
  // on generated ids. An id not in the list is returned as it is.
  std::string Label(const std::string& spot) {
    for (std::size_t i = 0; i < spots_.size(); ++i) {
      if (spots_[i] == spot) return "A" + std::to_string(i + 1);
    }
    return spot;
  }

  // Inserts a release of the booking's first line directly, in one of three states: open by
  // default, resold when a buyer's line is given, revoked when the flag is set.
  std::string Release(const Stored& s, const std::string& spot, const char* day, const char* slot,
                      std::optional<std::string> resold_to = std::nullopt, bool revoked = false) {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO season_releases (id, establishment_id, booking_id, booking_line_id, spot_id, date, slot, "
              "resold_booking_line_id, revoked_at, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
              "$9, $10, $10)",
              {id, a_.ID(), s.Booking.ID, s.Lines[0].ID, spot, D(day), std::string(slot), resold_to,
               revoked ? store::Value(created_) : store::Value(), created_});
    return id;
  }
  // Reads the release from the store again, since a move changes the row and not anything the test
  // holds.
  std::string ReleaseSpot(const Stored& s, const std::string& id) {
    return Label(store::GetSeasonRelease(ctx_, db(), a_, s.Booking.ID, id).SpotID);
  }

  Stored SeasonPass(const std::string& spot) {
    auto s = StoreBooking("confirmed", {spot}, "2026-07-01", "2026-07-03");
    db().Exec(ctx_, "UPDATE bookings SET is_season_pass = $1 WHERE id = $2", {true, s.Booking.ID});
    // The flag is set in the row and in memory alike, because seasonSkips looks at the booking it
    // is handed and does not reload it.
    s.Booking.IsSeasonPass = true;
    return s;
  }

  // Shared with the service, so the test can read the marks while the service uses the same
  // object.
  std::shared_ptr<RecordingReleases> releases_ = std::make_shared<RecordingReleases>();
};

TEST_P(SplitAllocation, SegmentsAreAllocatedOnTheirSpotsAndResold) {
  // Line 0 on A1 the 1st and 2nd, on A2 the 3rd; line 1 on A3 throughout.
  auto s = StoreBooking("confirmed", {spots_[0], spots_[2]}, "2026-07-01", "2026-07-03");
  auto p = Resolve(s, {{{spots_[0], D("2026-07-01"), D("2026-07-02")}, {spots_[1], D("2026-07-03"), D("2026-07-03")}}});
  auto got = Allocate(s, "booking", p);

  EXPECT_EQ(Rows(s.Booking.ID),
            (std::vector<std::string>{"A1 01 AM booking", "A3 01 AM booking", "A1 01 PM booking", "A3 01 PM booking",
                                      "A1 02 AM booking", "A3 02 AM booking", "A1 02 PM booking", "A3 02 PM booking",
                                      "A2 03 AM booking", "A3 03 AM booking", "A2 03 PM booking", "A3 03 PM booking"}));
  // Rebuilding from the rows must give back the segments that were requested; the plain line comes
  // out as one segment over its whole stay.
  EXPECT_EQ(allocSegments(ctx_, db(), a_, s.Booking),
            (SegmentMap{{s.Lines[0].ID, p.resolved[0].Segments},
                        {s.Lines[1].ID, {{spots_[2], D("2026-07-01"), D("2026-07-03")}}}}));
  ASSERT_TRUE(got);
  // Two lines over three days with two half-days each: 4 rows on A1, 2 on A2 and 6 on A3. The
  // count is the sum of three requests, while the dates below appear once each.
  EXPECT_EQ(got->SpotRows, 12);
  EXPECT_EQ(got->Dates, (std::vector<Date>{D("2026-07-01"), D("2026-07-02"), D("2026-07-03")}));
  // Each segment resells only its own days; the plain line through the allocation's results.
  EXPECT_EQ(releases_->marks,
            (std::vector<Mark>{{s.Lines[0].ID, spots_[0], {D("2026-07-01"), D("2026-07-02")}, "FULL"},
                               {s.Lines[0].ID, spots_[1], {D("2026-07-03")}, "FULL"},
                               {s.Lines[1].ID, spots_[2], {D("2026-07-01"), D("2026-07-02"), D("2026-07-03")}, "FULL"}}));
  // The split line keeps its first segment's spot.
  EXPECT_EQ(s.Lines[0].SpotID, spots_[0]);
}

// The first segment is free and the second is not, so the error has to come through from a later
// request of the same line.
TEST_P(SplitAllocation, ATakenSegmentFailsTheWholeAllocation) {
  auto other = StoreBooking("confirmed", {spots_[1]}, "2026-07-03", "2026-07-03");
  auto o = Resolve(other, {});
  // Puts the other booking on A2 for the 3rd before the split line asks for that day.
  Allocate(other, "booking", o);
  auto s = StoreBooking("confirmed", {spots_[0]}, "2026-07-01", "2026-07-03");
  auto p = Resolve(s, {{{spots_[0], D("2026-07-01"), D("2026-07-02")}, {spots_[1], D("2026-07-03"), D("2026-07-03")}}});
  errors::ExpectIs([&] { Allocate(s, "booking", p); }, availability::ErrSpotUnavailable);
}

TEST_P(SplitAllocation, ASeasonPassKeepsItsReleasedHalfDays) {
  auto pass = SeasonPass(spots_[0]);
  // The holder gave back the 2nd's morning (open) and the 3rd's afternoon, which another booking
  // bought; a revoked release of the 1st's morning counts for nothing.
  auto buyer = StoreBooking("confirmed", {spots_[0]}, "2026-07-03", "2026-07-03");
  // Written by hand to occupy the afternoon alone. The morning of the 3rd must stay free, since
  // the pass still holds it.
  db().Exec(ctx_,
            "INSERT INTO spot_allocations (id, establishment_id, spot_id, date, slot, kind, booking_id, booking_line_id, "
            "created_at) VALUES ($1, $2, $3, $4, 'PM', 'booking', $5, $6, $7)",
            {store::NewID(), a_.ID(), spots_[0], D("2026-07-03"), buyer.Booking.ID, buyer.Lines[0].ID, created_});
  auto open = Release(pass, spots_[0], "2026-07-02", "AM");
  auto resold = Release(pass, spots_[0], "2026-07-03", "PM", buyer.Lines[0].ID);
  Release(pass, spots_[0], "2026-07-01", "AM", std::nullopt, /*revoked=*/true);

  // Allocated again on its spot (as a change does after releasing everything): no conflict with
  // the buyer, and the open release stays free for resale.
  auto p = Resolve(pass, {});
  Allocate(pass, "season", p);
  // Six half-days less the two given back leaves four. The morning of the 1st is present because
  // its release was revoked.
  EXPECT_EQ(Rows(pass.Booking.ID), (std::vector<std::string>{"A1 01 AM season", "A1 01 PM season", "A1 02 PM season",
                                                             "A1 03 AM season"}));
  // Allocating a pass is no resale, so nothing may be reported even though releases exist on the
  // same spot.
  EXPECT_TRUE(releases_->marks.empty());

  // Moved to A2: the half-days stay given back and the open release follows the line; the
  // resold one stays where its buyer sits.
  inventory_->Release(ctx_, db(), a_, ReleaseRequest{pass.Booking.ID, {}, std::nullopt});
  // A plain line is allocated on the spot in its row, so changing it here is what moves the pass.
  pass.Lines[0].SpotID = spots_[1];
  p = Resolve(pass, {});
  Allocate(pass, "season", p);
  EXPECT_EQ(Rows(pass.Booking.ID), (std::vector<std::string>{"A2 01 AM season", "A2 01 PM season", "A2 02 PM season",
                                                             "A2 03 AM season"}));
  EXPECT_EQ(ReleaseSpot(pass, open), "A2");
  EXPECT_EQ(ReleaseSpot(pass, resold), "A1");

  // Split over A3 then A1: each segment leaves out its released half-days, and the open release
  // of the 2nd moves to that day's spot.
  inventory_->Release(ctx_, db(), a_, ReleaseRequest{pass.Booking.ID, {}, std::nullopt});
  pass.Lines[0].SpotID = spots_[2];
  // The last segment returns to A1 on the 3rd, where the buyer has the afternoon. It fits only
  // because that half-day is skipped and the pass asks for the morning alone.
  p = Resolve(pass, {{{spots_[2], D("2026-07-01"), D("2026-07-02")}, {spots_[0], D("2026-07-03"), D("2026-07-03")}}});
  Allocate(pass, "season", p);
  EXPECT_EQ(Rows(pass.Booking.ID), (std::vector<std::string>{"A3 01 AM season", "A3 01 PM season", "A3 02 PM season",
                                                             "A1 03 AM season"}));
  // The 2nd lies in the first segment, so its release goes to A3 and not to the spot on which the
  // line ends.
  EXPECT_EQ(ReleaseSpot(pass, open), "A3");
  EXPECT_EQ(ReleaseSpot(pass, resold), "A1");
  EXPECT_TRUE(releases_->marks.empty());
}

// Follows stored lines through reading, conversion to input, resolving and pricing, first with an
// ordinary pack and then with one that needs approval.
TEST_P(SplitAllocation, PriceAndCurrentLines) {
  auto s = StoreBooking("confirmed", {spots_[0], spots_[1]}, "2026-07-10", "2026-07-11");
  auto extra = store::NewID();
  db().Exec(ctx_,
            "INSERT INTO extras (id, establishment_id, code, name, pricing_unit, max_quantity, created_at, updated_at) "
            "VALUES ($1, $2, 'TELO', '{}', 'per_booking', 5, $3, $3)",
            {extra, a_.ID(), created_});
  store::BookingLineExtra x;
  x.ID = store::NewID();
  x.BookingID = s.Booking.ID;
  x.ExtraID = extra;
  x.Quantity = 2;
  x.CreatedAt = x.UpdatedAt = created_;
  std::vector<store::BookingLineExtra> xs = {x};
  store::InsertBookingLineExtras(ctx_, db(), a_, xs);

  ServiceTestPeer peer(*bookings_);
  auto cur = peer.CurrentLines(ctx_, db(), a_, s.Booking);
  ASSERT_EQ(cur.lines.size(), 2u);
  EXPECT_EQ(cur.extras.size(), 1u);
  // The catalog has to hold the spots and zone that the stored lines use, or they could not be
  // resolved again below.
  EXPECT_NE(cur.cat.spot(spots_[1]), nullptr);
  EXPECT_NE(cur.cat.zone(zone_.ID), nullptr);

  auto [lines, extras] = linesToInput(cur.lines, cur.extras);
  // The extra has no price in the list: priced without it.
  priceRequest req;
  req.StartsOn = s.Booking.StartsOn;
  req.EndsOn = s.Booking.EndsOn;
  req.Slots = s.Booking.Slots;
  req.Formula = s.Booking.Formula;
  req.Channel = "desk";
  req.Lines = cur.cat.resolve(lines, "lines");
  EXPECT_EQ(extras, (std::vector<ExtraInput>{{extra, 2}}));
  // A pointer, so cur has to stay alive while req is priced.
  req.Catalog = &cur.cat;
  auto p = peer.Price(ctx_, db(), a_, req);
  // One total per line, in cents: 50.00 each for the two days, with nothing added for the extra.
  EXPECT_EQ(p.totals, (std::vector<money::Cents>{5000, 5000}));
  EXPECT_EQ(p.res.SeasonID, season_);
  EXPECT_FALSE(p.approval);

  // A pack that needs the manager's approval makes the booking need it.
  db().Exec(ctx_, "UPDATE packs SET requires_approval = $1 WHERE id = $2", {true, pack_.ID});
  // Loaded again because the first catalog was read before the update and would still show the
  // pack without approval. The resolved lines in req are reused.
  auto again = peer.CurrentLines(ctx_, db(), a_, s.Booking);
  req.Catalog = &again.cat;
  EXPECT_TRUE(peer.Price(ctx_, db(), a_, req).approval);
}

// Runs each test above once per database dialect that the store offers for testing.
INSTANTIATE_TEST_SUITE_P(Dialects, SplitAllocation, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking
