#include <functional>

#include <gtest/gtest.h>

#include "domain/booking/adapters.h"
#include "domain/booking/fixture_testing.h"
#include "domain/booking/jobs_peer_testing.h"

namespace velmora::booking::testing {
namespace {

// The real inventory, with a hook that may refuse an allocation before it reaches it.
class RefusingInventory : public booking::Inventory {
 public:
  explicit RefusingInventory(std::shared_ptr<const booking::Inventory> inner) : inner_(std::move(inner)) {}
  Allocation Allocate(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                      const AllocateRequest& req) const override {
    ++allocations;
    if (refuse && refuse(req)) {
      throw availability::ConflictError(availability::ErrSpotUnavailable, {availability::Conflict{req.Lines.front().SpotID, "", "", req.StartsOn,
                                                                calendar::Slot::AM, "spot_unavailable"}});
    }
    return inner_->Allocate(ctx, q, scope, req);
  }
  std::vector<availability::Conflict> Check(const Context& ctx, store::Querier& q,
                                            const store::EstablishmentScope& scope,
                                            const AllocateRequest& req) const override {
    return inner_->Check(ctx, q, scope, req);
  }
  void Confirm(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
               std::string_view id) const override {
    inner_->Confirm(ctx, q, scope, id);
  }
  Allocation ConvertHold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         const ConvertHoldRequest& req) const override {
    return inner_->ConvertHold(ctx, q, scope, req);
  }
  void ExtendHold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, std::string_view id,
                  Instant at) const override {
    inner_->ExtendHold(ctx, q, scope, id, at);
  }
  Allocation Release(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                     const ReleaseRequest& req) const override {
    return inner_->Release(ctx, q, scope, req);
  }

  std::function<bool(const AllocateRequest&)> refuse;
  mutable int allocations = 0;

 private:
  std::shared_ptr<const booking::Inventory> inner_;
};

class AutoAssign : public BookingTest {
 protected:
  void SetUp() override {
    BookingTest::SetUp();
    if (IsSkipped()) return;
    auto_zone_ = ZoneOfMode("sand", true);
    for (const char* label : {"S1", "S2"}) sand_.push_back(AddSpot(label, auto_zone_));
    auto deps = NewDeps();
    inventory_port_ = std::make_shared<RefusingInventory>(deps.Inventory);
    deps.Inventory = inventory_port_;
    service_ = std::make_unique<Service>(deps);
  }

  // A zone that assigns places later, with its system pool of ten units.
  std::string ZoneOfMode(std::string code, bool auto_assign) {
    store::Zone z;
    z.ID = store::NewID();
    z.Code = std::move(code);
    z.AssignmentMode = "zone";
    z.AutoAssign = auto_assign;
    z.CreatedAt = z.UpdatedAt = created_;
    store::InsertZone(ctx_, db(), a_, z);
    db().Exec(ctx_,
              "INSERT INTO pools (id, establishment_id, zone_id, component_code, capacity, capacity_overrides, "
              "system_managed, created_at, updated_at) VALUES ($1, $2, $3, 'posto', 10, '[]', $4, $5, $5)",
              {store::NewID(), a_.ID(), z.ID, true, created_});
    return z.ID;
  }

  // A confirmed online booking with n lines waiting in the zone, each holding a unit of its stock.
  Stored Waiting(int n, const std::string& zone, const char* from = "2026-07-01", const char* to = "2026-07-03") {
    auto s = StoreBooking("confirmed", std::vector<std::string>(n, ""), from, to);
    s.Booking.Channel = "online";
    db().Exec(ctx_, "UPDATE bookings SET channel = 'online' WHERE id = $1", {s.Booking.ID});
    for (auto& l : s.Lines) {
      l.ZoneID = zone;
      store::UpdateBookingLine(ctx_, db(), a_, l);
    }
    Take(s, zone);
    return s;
  }

  // The stored booking's lines taken in the zone (on their spots, if any) for its stay; a hold
  // when it expires.
  void Take(const Stored& s, const std::string& zone, std::optional<Instant> expires = std::nullopt) {
    inventory::AllocateRequest req;
    req.BookingID = s.Booking.ID;
    req.Channel = s.Booking.Channel;
    req.StartsOn = s.Booking.StartsOn;
    req.EndsOn = s.Booking.EndsOn;
    req.Slots = s.Booking.Slots;
    req.Kind = expires ? "hold" : "booking";
    req.ExpiresAt = expires;
    for (const auto& l : s.Lines) {
      req.Lines.push_back(inventory::LineRequest{.LineID = l.ID, .ZoneID = zone, .SpotID = l.SpotID.value_or("")});
    }
    inventory_->Allocate(ctx_, db(), a_, req);
  }

  // A booking of one seat on the spot for the days; held until expires when given.
  void Occupy(const std::string& spot, const char* from, const char* to,
              std::optional<Instant> expires = std::nullopt) {
    auto s = StoreBooking(expires ? "held" : "confirmed", {spot}, from, to);
    db().Exec(ctx_, "UPDATE booking_lines SET zone_id = $1 WHERE id = $2", {auto_zone_, s.Lines[0].ID});
    Take(s, auto_zone_, expires);
  }

  std::optional<Allocation> Assign(const store::Booking& b) {
    std::optional<Allocation> out;
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
      out = ServiceTestPeer(*service_).AssignOnline(ctx_, tx, a_, b, clock_->Now());
    });
    return out;
  }

  std::vector<store::BookingLine> Lines(const store::Booking& b) { return store::ListBookingLines(ctx_, db(), a_, {b.ID}); }
  std::int64_t PoolRows(const store::Booking& b) {
    return db()
        .QueryOne(ctx_, "SELECT COUNT(*) FROM pool_allocations WHERE booking_id = $1", {b.ID})
        .Get<std::int64_t>(0);
  }

  std::string auto_zone_;
  std::vector<std::string> sand_;
  std::shared_ptr<RefusingInventory> inventory_port_;
  std::unique_ptr<Service> service_;
};

// Spots kept out of online sale are candidates too.
TEST_P(AutoAssign, WaitingLinesTakeOneSpotEach) {
  db().Exec(ctx_, "UPDATE spots SET online_excluded = $1 WHERE id = $2", {true, sand_[1]});
  auto s = Waiting(2, auto_zone_);
  auto pool_rows = PoolRows(s.Booking);
  ASSERT_GT(pool_rows, 0);
  auto alloc = Assign(s.Booking);
  ASSERT_TRUE(alloc);
  auto lines = Lines(s.Booking);
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> spots;
  for (const auto& l : lines) {
    EXPECT_EQ(l.AssignmentStatus, "assigned");
    ASSERT_TRUE(l.SpotID);
    spots.push_back(*l.SpotID);
  }
  std::sort(spots.begin(), spots.end());
  auto want = sand_;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(spots, want);
  EXPECT_EQ(alloc->SpotIDs.size(), 2u);
  EXPECT_EQ(alloc->Dates.size(), 3u);
  // Each line swapped its unit of stock for its spot: the spot rows are there, and the stock too.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM spot_allocations WHERE booking_id = $1", {s.Booking.ID})
                .Get<std::int64_t>(0),
            2 * 3 * 2);
}

TEST_P(AutoAssign, NothingToAssign) {
  auto manual = ZoneOfMode("dune", false);
  auto off = Waiting(1, manual);
  EXPECT_FALSE(Assign(off.Booking));
  EXPECT_EQ(Lines(off.Booking)[0].AssignmentStatus, "pending");
  auto seats = StoreBooking("confirmed", {spots_[0]});
  EXPECT_FALSE(Assign(seats.Booking));
  EXPECT_EQ(inventory_port_->allocations, 0);
}

// Each spot is taken on one day of the stay: no spot covers it whole, and the line is not split.
TEST_P(AutoAssign, AStayNoSpotCoversWaits) {
  Occupy(sand_[0], "2026-07-01", "2026-07-01");
  Occupy(sand_[1], "2026-07-03", "2026-07-03");
  auto s = Waiting(1, auto_zone_);
  EXPECT_FALSE(Assign(s.Booking));
  auto lines = Lines(s.Booking);
  EXPECT_EQ(lines[0].AssignmentStatus, "pending");
  EXPECT_FALSE(lines[0].SpotID);
}

TEST_P(AutoAssign, AnExpiredHoldLeavesItsSpotFree) {
  Occupy(sand_[0], "2026-07-01", "2026-07-03", clock_->Now() + std::chrono::minutes(1));
  Occupy(sand_[1], "2026-07-01", "2026-07-03", clock_->Now() + std::chrono::hours(1));
  auto s = Waiting(1, auto_zone_);
  clock_->Advance(std::chrono::minutes(2));
  ASSERT_TRUE(Assign(s.Booking));
  EXPECT_EQ(Lines(s.Booking)[0].SpotID, sand_[0]);
}

// A refused try is rolled back to its savepoint: the line keeps its stock, and the next pass tries
// again; a spot that is always refused leaves the line waiting after the last pass.
TEST_P(AutoAssign, RefusedTriesAreRolledBack) {
  auto s = Waiting(1, auto_zone_);
  auto pool_rows = PoolRows(s.Booking);
  int refused = 0;
  inventory_port_->refuse = [&](const AllocateRequest&) { return refused++ == 0; };
  ASSERT_TRUE(Assign(s.Booking));
  EXPECT_EQ(inventory_port_->allocations, 2);
  EXPECT_EQ(Lines(s.Booking)[0].AssignmentStatus, "assigned");

  auto t = Waiting(1, auto_zone_, "2026-07-10", "2026-07-10");
  inventory_port_->allocations = 0;
  inventory_port_->refuse = [](const AllocateRequest&) { return true; };
  EXPECT_FALSE(Assign(t.Booking));
  EXPECT_EQ(inventory_port_->allocations, 5);
  EXPECT_EQ(Lines(t.Booking)[0].AssignmentStatus, "pending");
  EXPECT_EQ(PoolRows(t.Booking), pool_rows / 3);  // one day instead of three, its stock intact
}

INSTANTIATE_TEST_SUITE_P(Dialects, AutoAssign, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking::testing
