// Allocate, Check, Confirm and Release on both dialects: the database decides taken half days and
// pool counters, expired holds in the way are reclaimed, and Check judges what Allocate would.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "domain/configerr/configerr.h"
#include "domain/inventory/fixture_testing.h"
#include "errors/testing.h"
#include "store/bookings.h"
#include "store/errors.h"

namespace velmora::inventory {
namespace {

using availability::Conflict;
using availability::ConflictError;
using errors::ExpectIs;
using testing::D;

// Runs requests against a real database with a fixed clock, so expiry is tested by moving the
// clock instead of waiting. Unless a test says otherwise, a request is a desk booking for the full
// days of 1 and 2 July, which makes four half days per spot.
class Allocation_ : public testing::InventoryTest {
 protected:
  AllocateRequest Req(std::vector<LineRequest> lines, const char* from = "2026-07-01", const char* to = "2026-07-02",
                      std::string booking = {}) {
    AllocateRequest r;
    // An empty booking stands for the fixture's own one.
    r.BookingID = booking.empty() ? booking_ : booking;
    r.Channel = "desk";
    r.StartsOn = D(from);
    r.EndsOn = D(to);
    r.Slots = calendar::Slots("FULL");
    r.Kind = "booking";
    r.Lines = std::move(lines);
    return r;
  }
  // The owner stays the fixture's booking; a test that wants another sets BookingID on the result.
  AllocateRequest HoldReq(std::vector<LineRequest> lines, Instant expires, const char* from = "2026-07-01",
                          const char* to = "2026-07-02") {
    auto r = Req(std::move(lines), from, to);
    r.Kind = "hold";
    r.ExpiresAt = expires;
    return r;
  }

  Allocation Run(const AllocateRequest& r) {
    Allocation out;
    // The transaction ends inside Run, so an exception from Allocate undoes its partial writes
    // before the test looks at the tables.
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) { out = svc_->Allocate(ctx_, tx, a_, r); });
    return out;
  }

  // The refused allocation's cause and its conflicts as "id date slot reason".
  std::vector<std::string> Refused(const AllocateRequest& r, const errors::Sentinel& cause) {
    try {
      // Only a ConflictError is caught. Another exception leaves the helper and fails the test,
      // and a request that passes reaches ADD_FAILURE below.
      Run(r);
    } catch (const ConflictError& e) {
      EXPECT_TRUE(errors::Is(e, cause)) << e.what();
      return Texts(e.Conflicts);
    }
    ADD_FAILURE() << "allocation passed";
    return {};
  }
  static std::vector<std::string> Texts(const std::vector<Conflict>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) {
      // The three IDs can simply be joined, because the conflicts compared here fill just one of
      // them.
      out.push_back(c.SpotID + c.PoolID + c.ZoneID + " " + c.Date.String() + " " +
                    std::string(calendar::SlotText(c.Slot)) + " " + c.Reason);
    }
    return out;
  }
  store::PoolUsage Usage(const std::string& pool, const char* day = "2026-07-01", std::string slot = "AM") {
    return store::GetPoolUsage(ctx_, db(), a_, pool, D(day), slot);
  }
  std::vector<Conflict> CheckOf(const AllocateRequest& r) { return svc_->Check(ctx_, db(), a_, r); }
};

TEST_P(Allocation_, SpotHalfDaysAreTakenOnce) {
  auto r = Req({{.LineID = line1_, .SpotID = spots_[0]}});
  auto a = Run(r);
  // Two days with AM and PM each.
  EXPECT_EQ(a.SpotRows, 4);
  EXPECT_EQ(a.SpotIDs, std::vector<std::string>{spots_[0]});
  EXPECT_EQ(a.Dates, (std::vector<calendar::Date>{D("2026-07-01"), D("2026-07-02")}));
  EXPECT_EQ(a.Lines, (std::vector<LineAllocation>{{line1_, spots_[0], "assigned"}}));

  auto other = AddBooking("confirmed", "desk");
  auto other_line = w_.Line(a_, other, pack_, zone_);
  // Overlaps the first allocation on 2 July only. The free half days of 3 July are not reported,
  // but they are not kept either: the table count below stays at 4.
  auto clash = Req({{.LineID = other_line, .SpotID = spots_[0]}}, "2026-07-02", "2026-07-03", other);
  EXPECT_EQ(Refused(clash, availability::ErrSpotUnavailable),
            (std::vector<std::string>{spots_[0] + " 2026-07-02 AM spot_unavailable",
                                      spots_[0] + " 2026-07-02 PM spot_unavailable"}));
  EXPECT_EQ(Count("spot_allocations"), 4) << "the refused allocation rolled back";

  // A live hold of another booking blocks too; Check sees what Allocate refuses.
  auto held = AddBooking("held", "desk");
  auto held_line = w_.Line(a_, held, pack_, zone_);
  Run(HoldReq({{.LineID = held_line, .SpotID = spots_[1]}}, now_ + std::chrono::minutes(10), "2026-07-05", "2026-07-05"));
  auto want = std::vector<std::string>{spots_[1] + " 2026-07-05 AM spot_unavailable",
                                       spots_[1] + " 2026-07-05 PM spot_unavailable"};
  auto blocked = Req({{.LineID = other_line, .SpotID = spots_[1]}}, "2026-07-05", "2026-07-05", other);
  // Check and Allocate find this conflict in different ways, one by reading the rows and the other
  // by a short insert, yet they must report the same list.
  EXPECT_EQ(Texts(CheckOf(blocked)), want);
  EXPECT_EQ(Refused(blocked, availability::ErrSpotUnavailable), want);
}

TEST_P(Allocation_, PlanConflictsAndOwnerRule) {
  // An inactive spot is refused by the plan itself, so the reason is "inactive" although no other
  // row is in the way. The cause is the same sentinel as for a taken spot.
  w_.Exec("UPDATE spots SET active = $1 WHERE id = $2", {false, spots_[2]});
  auto r = Req({{.LineID = line1_, .SpotID = spots_[2]}}, "2026-07-01", "2026-07-01");
  r.Slots = calendar::Slots("AM");
  EXPECT_EQ(Refused(r, availability::ErrSpotUnavailable),
            std::vector<std::string>{spots_[2] + " 2026-07-01 AM inactive"});
  // Neither owner, then both: the two ways to break the rule of exactly one.
  for (auto [booking, hold] : {std::pair<std::string, std::string>{"", ""}, {booking_, hold_}}) {
    auto bad = r;
    bad.BookingID = booking;
    bad.HoldID = hold;
    try {
      svc_->Allocate(ctx_, db(), a_, bad);
      ADD_FAILURE() << "no error";
    } catch (const configerr::ValidationError& e) {
      EXPECT_EQ(e.Fields(), (std::vector<configerr::FieldError>{{"owner", "Indicare una prenotazione oppure un hold."}}));
    }
  }
}

TEST_P(Allocation_, ExpiredHoldsInTheWayAreReclaimedWithAllTheirOwnersRows) {
  auto zone = AddZone("Z", "zone", 5);
  auto pool = w_.q->QueryOne(ctx_, "SELECT id FROM pools WHERE zone_id = $1", {zone}).Get<std::string>(0);
  // Booking B holds a spot and pool units; its hold lapses.
  auto b = AddBooking("pending_payment", "online");
  // One line takes a spot and the other pool units, so the reclaim has to clean up both kinds of
  // rows.
  auto b1 = w_.Line(a_, b, pack_, zone_), b2 = w_.Line(a_, b, pack_, zone);
  auto hold = Req({{.LineID = b1, .SpotID = spots_[0]}, {.LineID = b2, .ZoneID = zone, .Quantity = 2}}, "2026-07-01",
                  "2026-07-03", b);
  hold.Kind = "hold";
  hold.Channel = "online";
  hold.ExpiresAt = now_ + std::chrono::minutes(10);
  Run(hold);
  EXPECT_EQ(Usage(pool).Held, 2);
  clock_->Advance(std::chrono::minutes(10));  // expiry equals now: expired

  EXPECT_TRUE(CheckOf(Req({{.LineID = line1_, .SpotID = spots_[0]}}, "2026-07-01", "2026-07-01")).empty())
      << "Check ignores an expired hold; Allocate will reclaim it";
  // Asks for one spot on one day only. B's pool and its rows on the later days are not part of
  // this request, which shows that the reclaim goes by owner.
  auto a = Run(Req({{.LineID = line1_, .SpotID = spots_[0]}}, "2026-07-01", "2026-07-01"));
  EXPECT_EQ(a.SpotRows, 2);
  EXPECT_EQ(w_.q->QueryOne(ctx_, "SELECT COUNT(*) FROM spot_allocations WHERE booking_id = $1", {b}).Get<std::int64_t>(0), 0)
      << "every expired hold row of B went, also on 2 and 3 July";
  EXPECT_EQ(w_.q->QueryOne(ctx_, "SELECT COUNT(*) FROM pool_allocations WHERE booking_id = $1", {b}).Get<std::int64_t>(0), 0);
  for (const char* day : {"2026-07-01", "2026-07-03"}) {
    // The hold was taken online, so both the held and the online counter must come back to 0, also
    // on a day the new request did not touch.
    auto u = Usage(pool, day, "PM");
    EXPECT_EQ(std::tuple(u.Held, u.OnlineUsed), std::tuple(0, 0)) << day;
  }
  // B still has a status that holds units but no hold rows, so it must not be confirmed as if it
  // had kept its places.
  ExpectIs([&] { svc_->Confirm(ctx_, db(), a_, b); }, availability::ErrHoldExpired);
}

TEST_P(Allocation_, PoolsAndOnlineQuotas) {
  auto small = AddZone("S", "zone", 5);
  auto small_pool = w_.q->QueryOne(ctx_, "SELECT id FROM pools WHERE zone_id = $1", {small}).Get<std::string>(0);
  // Ten units in all, of which online bookings may take three.
  auto quota = AddZone("Q", "zone", 10, R"({"type":"count","value":3})");
  auto quota_pool = w_.q->QueryOne(ctx_, "SELECT id FROM pools WHERE zone_id = $1", {quota}).Get<std::string>(0);

  Run(Req({{.LineID = line1_, .ZoneID = small, .Quantity = 4}}, "2026-07-01", "2026-07-02"));
  auto other = AddBooking("confirmed", "online");
  auto ol = w_.Line(a_, other, pack_, small);
  // 4 used + 2 wanted = 6 against a capacity of 5, on each of the four half days.
  auto more = Req({{.LineID = ol, .ZoneID = small, .Quantity = 2}}, "2026-07-01", "2026-07-02", other);
  auto want = std::vector<std::string>{small_pool + " 2026-07-01 AM pool_exhausted", small_pool + " 2026-07-01 PM pool_exhausted",
                                       small_pool + " 2026-07-02 AM pool_exhausted", small_pool + " 2026-07-02 PM pool_exhausted"};
  EXPECT_EQ(Texts(CheckOf(more)), want);
  EXPECT_EQ(Refused(more, availability::ErrPoolExhausted), want);
  // The refused request left the counter at 4.
  EXPECT_EQ(Usage(small_pool).Used, 4);

  auto online = Req({{.LineID = line2_, .ZoneID = quota, .Quantity = 3}}, "2026-07-01", "2026-07-01");
  online.Channel = "online";
  online.Slots = calendar::Slots("AM");
  // Fills the online quota exactly, which is still allowed.
  Run(online);
  EXPECT_EQ(Usage(quota_pool).OnlineUsed, 3);
  auto ql = w_.Line(a_, other, pack_, quota);
  auto one = Req({{.LineID = ql, .ZoneID = quota}}, "2026-07-01", "2026-07-01", other);
  one.Slots = calendar::Slots("AM");
  one.Channel = "online";
  // One unit more is 4 of 10, so the pool has room and only the online quota refuses. The conflict
  // therefore names the zone, not the pool.
  EXPECT_EQ(Texts(CheckOf(one)), std::vector<std::string>{quota + " 2026-07-01 AM quota_exceeded"});
  EXPECT_EQ(Refused(one, availability::ErrOnlineQuotaExceeded),
            std::vector<std::string>{quota + " 2026-07-01 AM quota_exceeded"});
  // Mixed with a short pool the cause is the pool.
  auto mixed = one;
  mixed.Lines.push_back({.LineID = ol, .ZoneID = small, .Quantity = 2});
  // One conflict per pool for the single morning: the quota of one and the exhaustion of the
  // other. Both are reported, though only one can be the cause.
  EXPECT_EQ(Refused(mixed, availability::ErrPoolExhausted).size(), 2u);
  one.Channel = "desk";
  EXPECT_EQ(Run(one).PoolRows, 1) << "the desk is not bound by the online quota";
  // Three online units plus the one from the desk.
  EXPECT_EQ(Usage(quota_pool).Used, 4);
}

TEST_P(Allocation_, CheckLeavesTheBookingsOwnRowsOut) {
  auto quota = AddZone("Q", "zone", 2);
  auto seat = AddZone("SQ", "seat", 0, R"({"type":"count","value":1})");
  auto seat_spot = w_.Spot(a_, map_, seat, "S1");
  w_.Spot(a_, map_, seat, "S2");
  // Takes the only online seat allowed and both units of the pool, so a later online request meets
  // all three limits.
  auto mine = Req({{.LineID = line1_, .ZoneID = seat, .SpotID = seat_spot}, {.LineID = line2_, .ZoneID = quota, .Quantity = 2}},
                  "2026-07-01", "2026-07-01");
  mine.Channel = "online";
  Run(mine);
  // A change of the same booking over its own rows: nothing stands in its way.
  EXPECT_TRUE(CheckOf(mine).empty());
  // Another online booking meets the spot, the pool and the seat quota.
  auto other = AddBooking("confirmed", "online");
  auto o1 = w_.Line(a_, other, pack_, seat), o2 = w_.Line(a_, other, pack_, quota);
  auto theirs = mine;
  theirs.BookingID = other;
  // Here the pool line asks for one unit, which is already too many: 2 used + 1 = 3 against a
  // capacity of 2.
  theirs.Lines = {{.LineID = o1, .ZoneID = seat, .SpotID = seat_spot}, {.LineID = o2, .ZoneID = quota}};
  auto conflicts = Texts(CheckOf(theirs));
  // Three reasons on two half days: the spot is taken, the pool is exhausted, and the seat quota
  // is passed with 1 + 1 = 2 against 1. Check gathers them all, where Allocate would stop at the
  // first kind.
  EXPECT_EQ(conflicts.size(), 6u) << ::testing::PrintToString(conflicts);
}

TEST_P(Allocation_, SeatQuotaIsJudgedOnTheHalfDaysTaken) {
  auto seat = AddZone("SQ", "seat", 0, R"({"type":"count","value":1})");
  auto s1 = w_.Spot(a_, map_, seat, "S1"), s2 = w_.Spot(a_, map_, seat, "S2");
  auto am = Req({{.LineID = line1_, .ZoneID = seat, .SpotID = s1}}, "2026-07-01", "2026-07-01");
  am.Channel = "online";
  am.Slots = calendar::Slots("AM");
  Run(am);
  // Lowering the quota to 0 makes the morning over-quota; an afternoon request does not take it.
  w_.Exec("UPDATE zones SET online_quota = $1 WHERE id = $2", {R"({"type":"count","value":0})", seat});
  auto other = AddBooking("confirmed", "online");
  auto ol = w_.Line(a_, other, pack_, seat);
  auto pm = Req({{.LineID = ol, .ZoneID = seat, .SpotID = s2}}, "2026-07-01", "2026-07-01", other);
  pm.Channel = "online";
  pm.Slots = calendar::Slots("PM");
  // Only the afternoon appears: 0 counted + 1 planned is above 0. The morning is over its limit
  // too, but this request takes nothing there.
  auto want = std::vector<std::string>{seat + " 2026-07-01 PM quota_exceeded"};
  EXPECT_EQ(Texts(CheckOf(pm)), want);
  EXPECT_EQ(Refused(pm, availability::ErrOnlineQuotaExceeded), want);
  w_.Exec("UPDATE zones SET online_quota = $1 WHERE id = $2", {R"({"type":"count","value":1})", seat});
  // With the limit back at 1, each half day has one online seat, which reaches the limit without
  // passing it.
  EXPECT_TRUE(CheckOf(pm).empty());
  EXPECT_EQ(Run(pm).SpotRows, 1);
}

TEST_P(Allocation_, ConfirmTurnsLiveHoldsFirm) {
  // The flag decides the kind that confirmed spot rows get: "season" instead of "booking".
  w_.Exec("UPDATE bookings SET is_season_pass = $1 WHERE id = $2", {true, booking_});
  auto zone = AddZone("Z", "zone", 10);
  auto pool = w_.q->QueryOne(ctx_, "SELECT id FROM pools WHERE zone_id = $1", {zone}).Get<std::string>(0);
  auto r = HoldReq({{.LineID = line1_, .SpotID = spots_[0]}, {.LineID = line2_, .ZoneID = zone, .Quantity = 2}},
                   now_ + std::chrono::minutes(10), "2026-07-01", "2026-07-01");
  r.Channel = "online";
  Run(r);
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) { svc_->Confirm(ctx_, tx, a_, booking_); });
  // Equal MIN and MAX prove that all rows have the same kind. COUNT(expires_at) skips NULLs, so 0
  // means that no confirmed row can expire any more.
  auto kinds = w_.q->QueryOne(ctx_, "SELECT MIN(kind), MAX(kind), COUNT(expires_at) FROM spot_allocations WHERE booking_id = $1",
                              {booking_});
  EXPECT_EQ(kinds.Get<std::string>(0), "season");
  EXPECT_EQ(kinds.Get<std::string>(1), "season");
  EXPECT_EQ(kinds.Get<std::int64_t>(2), 0);
  auto u = Usage(pool);
  // The two units moved from held to used, while the online count stays at 2 and is not raised a
  // second time.
  EXPECT_EQ(std::tuple(u.Used, u.Held, u.OnlineUsed), std::tuple(2, 0, 2));
  w_.Exec("UPDATE bookings SET status = 'confirmed' WHERE id = $1", {booking_});
  // A confirmed booking no longer holds units, so Confirm returns before looking for hold rows,
  // whose absence would otherwise count as expired.
  EXPECT_NO_THROW(svc_->Confirm(ctx_, db(), a_, booking_)) << "nothing left to confirm";

  // A hold expiry that has passed wins over everything, even with its rows still there.
  auto late = AddBooking("held", "desk");
  auto late_line = w_.Line(a_, late, pack_, zone_);
  auto lr = HoldReq({{.LineID = late_line, .SpotID = spots_[1]}}, now_ + std::chrono::minutes(10), "2026-07-01", "2026-07-01");
  lr.BookingID = late;
  Run(lr);
  // Sets the booking's expiry to exactly now while its rows still have ten minutes left; the
  // booking's own time is enough to refuse.
  w_.Exec("UPDATE bookings SET hold_expires_at = $1 WHERE id = $2", {now_, late});
  ExpectIs([&] { svc_->Confirm(ctx_, db(), a_, late); }, availability::ErrHoldExpired);
  // Now the other way round: the booking has no expiry, and after the advance the row's expiry
  // equals now.
  w_.Exec("UPDATE bookings SET hold_expires_at = NULL WHERE id = $1", {late});
  clock_->Advance(std::chrono::minutes(10));
  ExpectIs([&] { svc_->Confirm(ctx_, db(), a_, late); }, availability::ErrHoldExpired, "an expired row is never confirmed");
  auto none = AddBooking("held", "desk");
  ExpectIs([&] { svc_->Confirm(ctx_, db(), a_, none); }, availability::ErrHoldExpired, "no hold rows left");
  try {
    // An unknown booking is a store failure and not an expired hold, so it carries the prefix and
    // still matches ErrNotFound.
    svc_->Confirm(ctx_, db(), a_, store::NewID());
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("inventory: confirm: ")) << e.what();
    EXPECT_TRUE(errors::Is(e, store::ErrNotFound));
  }
}

TEST_P(Allocation_, ReleaseLinesFromADate) {
  auto zone = AddZone("Z", "zone", 10);
  auto pool = w_.q->QueryOne(ctx_, "SELECT id FROM pools WHERE zone_id = $1", {zone}).Get<std::string>(0);
  // Three full days give six spot rows and six pool rows; the releases below take them away in two
  // parts.
  Run(Req({{.LineID = line1_, .SpotID = spots_[0]}, {.LineID = line2_, .ZoneID = zone, .Quantity = 3}}, "2026-07-01",
          "2026-07-03"));
  Allocation a;
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
    a = svc_->Release(ctx_, tx, a_, {.BookingID = booking_, .LineIDs = {line2_}, .From = D("2026-07-02")});
  });
  EXPECT_EQ(a.SpotRows, 0);
  // Two days with two slots each. The spot of the other line is untouched, hence no spot rows
  // above.
  EXPECT_EQ(a.PoolRows, 4);
  EXPECT_EQ(a.PoolIDs, std::vector<std::string>{pool});
  EXPECT_EQ(a.Dates, (std::vector<calendar::Date>{D("2026-07-02"), D("2026-07-03")}));
  // 1 July lies before the release date, so its units stay taken.
  EXPECT_EQ(Usage(pool, "2026-07-01").Used, 3);
  EXPECT_EQ(Usage(pool, "2026-07-02").Used, 0);

  auto rest = svc_->Release(ctx_, db(), a_, {.BookingID = booking_});
  // All six spot rows are left from the first release, and the two pool rows of 1 July.
  EXPECT_EQ(rest.SpotRows, 6);
  EXPECT_EQ(rest.PoolRows, 2);
  auto empty = svc_->Release(ctx_, db(), a_, {.BookingID = booking_});
  // Releasing a booking without rows is not an error and reports nothing.
  EXPECT_EQ(std::tuple(empty.SpotRows, empty.PoolRows, empty.Dates.size()), std::tuple(0, 0, 0u));
  try {
    svc_->Release(ctx_, db(), a_, {});
    ADD_FAILURE() << "no error";
  } catch (const configerr::ValidationError& e) {
    EXPECT_EQ(e.Fields(), (std::vector<configerr::FieldError>{{"booking_id", "Prenotazione obbligatoria."}}));
  }
}

TEST_P(Allocation_, ConcurrentAllocationsOfOneHalfDay) {
  std::vector<std::string> bookings, lines;
  for (int i = 0; i < 6; ++i) {
    bookings.push_back(AddBooking("confirmed", "desk"));
    lines.push_back(w_.Line(a_, bookings.back(), pack_, zone_));
  }
  std::atomic<int> refused{0};
  // Six transactions compete for the same spot and day, each with its own booking, so none of them
  // can pass as the owner of the others' rows.
  auto wins = RaceWriters(6, [&](store::Tx& tx, int i) {
    auto r = Req({{.LineID = lines[static_cast<std::size_t>(i)], .SpotID = spots_[0]}}, "2026-07-09", "2026-07-09",
                 bookings[static_cast<std::size_t>(i)]);
    try {
      svc_->Allocate(ctx_, tx, a_, r);
      return true;
    } catch (const ConflictError& e) {
      if (errors::Is(e, availability::ErrSpotUnavailable)) ++refused;
      // Thrown on so that the loser's transaction fails and rolls back; returning from here would
      // let it commit.
      throw;
    }
  }, /*expect_failures=*/true);
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(refused, 5);
  // The winner's AM and PM rows, and nothing left over from the five losers.
  EXPECT_EQ(Count("spot_allocations"), 2);
}

// Two bookings, each locked by its own change, reclaim each other's expired holds: the loser
// gets a retryable conflict, never another failure.
TEST_P(Allocation_, CrossReclaimEndsInAConflictNotAFailure) {
  if (!db().IsPostgres()) GTEST_SKIP() << "SQLite runs one writer at a time";
  auto b1 = AddBooking("pending_payment", "desk"), b2 = AddBooking("pending_payment", "desk");
  auto l1 = w_.Line(a_, b1, pack_, zone_), l2 = w_.Line(a_, b2, pack_, zone_);
  auto hold = [&](const std::string& b, const std::string& l, const std::string& spot) {
    auto r = HoldReq({{.LineID = l, .SpotID = spot}}, now_ + std::chrono::minutes(1), "2026-07-01", "2026-07-01");
    r.BookingID = b;
    Run(r);
  };
  hold(b1, l1, spots_[0]);
  hold(b2, l2, spots_[1]);
  // Both holds of one minute are now expired, so each booking is free to reclaim the other's.
  clock_->Advance(std::chrono::minutes(2));
  std::barrier both_locked(2);
  std::atomic<int> ok{0}, conflicts{0};
  auto worker = [&](const std::string& mine, const std::string& line, const std::string& theirs_spot) {
    try {
      store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
        store::LockBooking(ctx_, tx, a_, mine);
        // Neither worker goes on until both hold the lock on their own booking. Each allocation
        // then needs the lock the other one has, and this circular wait is what the test is after.
        both_locked.arrive_and_wait();
        auto r = Req({{.LineID = line, .SpotID = theirs_spot}}, "2026-07-01", "2026-07-01", mine);
        svc_->Allocate(ctx_, tx, a_, r);
      });
      ++ok;
    } catch (const std::exception& e) {
      // Ending the circular wait makes the database abort a transaction; that must arrive as
      // ErrConflict, which a caller can retry.
      if (errors::Is(e, store::ErrConflict)) {
        ++conflicts;
      } else {
        ADD_FAILURE() << e.what();
      }
    }
  };
  // New lines: a line never holds two spots on one half day.
  std::thread t1(worker, b1, w_.Line(a_, b1, pack_, zone_), spots_[1]);
  std::thread t2(worker, b2, w_.Line(a_, b2, pack_, zone_), spots_[0]);
  t1.join();
  t2.join();
  EXPECT_EQ(ok + conflicts, 2);
  // Once one transaction is aborted its locks are gone, so the other must be able to finish.
  EXPECT_GE(ok, 1);
}

// Runs the suite once per test dialect, so the same expectations hold for SQLite and Postgres
// alike.
INSTANTIATE_TEST_SUITE_P(Dialects, Allocation_, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::inventory
