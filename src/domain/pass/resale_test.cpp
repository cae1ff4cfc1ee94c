/*
 * Checks what a resold half-day is worth and what the resale hook does to release rows and the
 * holder's balance. The amounts are tested as plain functions; the rest runs against a store
 * through the ReleaseTest fixture, once per dialect. One test goes through the booking service, so
 * the hook runs as create, change, move and cancel trigger it. The others store a booking directly
 * and call the hook themselves, which fixes the line total and lets two transactions overlap.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/pass/release_fixture_testing.h"
#include "domain/pass/resale.h"

namespace velmora::pass::testing {
namespace {

using errors::ExpectIs;

// The first table divides a line total by days times slots: 10000 over ten PM days is 1000, and 5
// over the two half-days of one FULL day is 2.5, which rounds to the even 2. A negative total, or
// slots that count as no half-days, gives 0 instead of a negative credit or a division by zero.
TEST(ResaleAmounts, HalfDayValueAndTheHoldersShare) {
  auto booking = [](const char* from, const char* to, const char* slots) {
    store::Booking b;
    b.StartsOn = D(from);
    b.EndsOn = D(to);
    b.Slots = calendar::Slots(slots);
    return b;
  };
  auto line = [](money::Cents total) {
    store::BookingLine l;
    l.LineTotal = total;
    return l;
  };
  struct Case {
    const char* name;
    store::Booking b;
    money::Cents total;
    money::Cents value;
  } values[] = {
      {"ten PM days", booking("2026-07-01", "2026-07-10", "PM"), 10000, 1000},
      {"half to even", booking("2026-07-01", "2026-07-01", "FULL"), 5, 2},
      {"negative total", booking("2026-07-01", "2026-07-01", "FULL"), -400, 0},
      {"unknown slots", booking("2026-07-01", "2026-07-01", "X"), 400, 0},
  };
  for (const auto& c : values) EXPECT_EQ(resaleAmountPerHalfDay(line(c.total), c.b), c.value) << c.name;
  EXPECT_EQ(halfDays(booking("2026-07-01", "2026-07-03", "FULL")), 6);

  // Marshalling a real snapshot sends its text through the same parser as a stored one; only the
  // credit rule differs between cases.
  auto snapshot = [](std::optional<policy::SeasonReleaseCredit> credit) {
    policy::Snapshot s;
    s.Version = 1;
    s.Rules.SeasonReleaseCredit = credit;
    return store::JSON(policy::Marshal(s));
  };
  // The share is capped at the value, so 150 percent of 1000 still credits 1000. Text that fails
  // to parse credits 0 because snapshotRules catches the error and returns empty rules.
  struct Share {
    const char* name;
    store::JSON snapshot;
    money::Cents value;
    money::Cents credit;
  } shares[] = {
      {"half", snapshot(policy::SeasonReleaseCredit{true, 50}), 1000, 500},
      {"all at 100", snapshot(policy::SeasonReleaseCredit{true, 100}), 1000, 1000},
      {"all above 100", snapshot(policy::SeasonReleaseCredit{true, 150}), 1000, 1000},
      {"disabled", snapshot(policy::SeasonReleaseCredit{false, 50}), 1000, 0},
      {"no percent", snapshot(policy::SeasonReleaseCredit{true, std::nullopt}), 1000, 0},
      {"no rule", snapshot(std::nullopt), 1000, 0},
      {"no value", snapshot(policy::SeasonReleaseCredit{true, 50}), 0, 0},
      {"unreadable", store::JSON("{not json"), 1000, 0},
  };
  for (const auto& c : shares) EXPECT_EQ(releaseCredit(c.value, c.snapshot), c.credit) << c.name;
}

class Resales : public ReleaseTest {
 protected:
  // A booking written to the store with one line on the spot, its total as given.
  store::BookingLine Buyer(const std::string& spot, const char* from, const char* to, const char* slots,
                           money::Cents total) {
    // Slots and total are overwritten after the booking is stored, so the test sets the price
    // itself. The line is read again at the end because the copy in b still has the earlier total.
    auto b = StoreBooking("confirmed", {spot}, from, to);
    db().Exec(ctx_, "UPDATE bookings SET slots = $1 WHERE id = $2", {std::string(slots), b.Booking.ID});
    db().Exec(ctx_, "UPDATE booking_lines SET line_total = $1 WHERE id = $2", {total, b.Lines[0].ID});
    return store::PassGetBookingLine(ctx_, db(), a_, b.Lines[0].ID);
  }
  // Commits its own transaction before returning, so a second call sees the links of the first.
  // The line must have a spot, since SpotID is dereferenced.
  void Mark(const store::BookingLine& l, const std::vector<Date>& days, const char* slots) {
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
      resale_->MarkResold(ctx_, tx, a_, l.ID, *l.SpotID, days, calendar::Slots(slots));
    });
  }
  void Unmark(const store::BookingLine& l) {
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) { resale_->UnmarkResold(ctx_, tx, a_, l.ID); });
  }
  // "date slot -> buyer line (credit)" of every live release row of the pass.
  std::vector<std::string> Rows(const store::Booking& pass) {
    // The lists compared in the tests also fix the order, by date and then AM before PM. A
    // half-day still open shows "-" and a credit of 0.
    std::vector<std::string> out;
    for (const auto& r : store::ListSeasonReleases(ctx_, db(), a_, pass.ID)) {
      if (r.RevokedAt) continue;
      out.push_back(r.Date.String() + r.Slot + " " + r.ResoldBookingLineID.value_or("-") + " " +
                    std::to_string(r.CreditAmount));
    }
    return out;
  }
};

TEST_P(Resales, ABookingTakingAReleasedDayCreditsTheHolderOnceUntilItGivesItUp) {
  auto pass = SeedPass({});
  passes_->Release(ctx_, &owner_, "", est(), pass.ID, Days({"2026-07-10", "2026-07-11"}));

  auto created = bookings_->Create(ctx_, &owner_, est(), Request(spots_[0], "2026-07-10", "2026-07-10"));
  const auto& line = created.Lines.at(0);
  const auto per_row = line.LineTotal / 2 / 2;  // two half-days, half of each to the holder
  // With a share of 0 the hook grants nothing, and the balance checks below would prove nothing.
  ASSERT_GT(per_row, 0);
  EXPECT_EQ(Rows(pass), (std::vector<std::string>{
                            "2026-07-10AM " + line.ID + " " + std::to_string(per_row),
                            "2026-07-10PM " + line.ID + " " + std::to_string(per_row), "2026-07-11AM - 0",
                            "2026-07-11PM - 0"}));
  EXPECT_EQ(Balance(), 2 * per_row);
  EXPECT_EQ(Movements(), 2);
  auto id = created.Booking.ID;

  // A change that keeps the day, then one that adds the next day: only the new half-days earn.
  booking::PatchInput notes;
  notes.NotesInternal = "ombrellone in prima fila";
  bookings_->Update(ctx_, &owner_, est(), id, std::nullopt, notes);
  EXPECT_EQ(Balance(), 2 * per_row);
  booking::PatchInput longer;
  longer.EndsOn = D("2026-07-11");
  longer.Formula = "multi_day";
  auto changed = bookings_->Update(ctx_, &owner_, est(), id, std::nullopt, longer);
  // The new total pays for four half-days, half of each going to the holder. The hook counts the
  // line's allocations to get the four; the booking row still has the one-day stay at that point
  // and would give two, doubling the credit.
  const auto two_days = changed.Detail.Lines.at(0).LineTotal / 4 / 2;
  EXPECT_EQ(Rows(pass).size(), 4u);
  for (const auto& r : store::ListSeasonReleases(ctx_, db(), a_, pass.ID)) EXPECT_TRUE(r.ResoldBookingLineID);
  // The first two rows keep the credit of the one-day price; a row already linked is not priced
  // again.
  EXPECT_EQ(Balance(), 2 * per_row + 2 * two_days);
  auto movements = Movements();
  EXPECT_EQ(movements, 4);

  // Moved away and back: taken back, then earned again; nothing on top.
  booking::MoveInput away;
  away.LineID = line.ID;
  away.SpotID = spots_[1];
  bookings_->Move(ctx_, &owner_, est(), id, away);
  // Each reversal uses the amount stored on its row, so rows credited at different prices still
  // sum to exactly 0.
  EXPECT_EQ(Balance(), 0);
  for (const auto& r : store::ListSeasonReleases(ctx_, db(), a_, pass.ID)) EXPECT_FALSE(r.ResoldBookingLineID);
  booking::MoveInput back = away;
  back.SpotID = spots_[0];
  bookings_->Move(ctx_, &owner_, est(), id, back);
  // All four rows were opened again, so all are now credited at the two-day price, the first two
  // included. Four reversals and four new grants make the eight movements.
  EXPECT_EQ(Balance(), 4 * two_days);
  EXPECT_EQ(Movements(), movements + 8);

  // Given up: the credit goes back and the half-days can be sold again.
  booking::CancelInput cancel;
  cancel.Settlement = "none";
  bookings_->Cancel(ctx_, &owner_, est(), id, cancel);
  EXPECT_EQ(Balance(), 0);
  EXPECT_EQ(Rows(pass), (std::vector<std::string>{"2026-07-10AM - 0", "2026-07-10PM - 0", "2026-07-11AM - 0",
                                                  "2026-07-11PM - 0"}));
}

TEST_P(Resales, TheHookLinksOnlyOpenHalfDaysOfTheSpot) {
  auto pass = SeedPass({});
  // This pass has its credit rule enabled but without a percentage, which makes the share 0.
  auto stingy = SeedPass({.rules = Rules(true, std::nullopt), .spot = spots_[1]});
  passes_->Release(ctx_, &owner_, "", est(), pass.ID, Days({"2026-07-10"}));
  passes_->Release(ctx_, &owner_, "", est(), stingy.ID, Days({"2026-07-10"}));

  // A PM booking of 10 days at 10000: 1000 a half-day, 500 to the holder.
  auto pm = Buyer(spots_[0], "2026-07-01", "2026-07-10", "PM", 10000);
  // The range covers ten days, but only the 10th was released, and PM leaves that day's AM row
  // open.
  Mark(pm, calendar::Range(D("2026-07-01"), D("2026-07-10")), "PM");
  Mark(pm, calendar::Range(D("2026-07-01"), D("2026-07-10")), "PM");  // again: nothing more
  EXPECT_EQ(Rows(pass), (std::vector<std::string>{"2026-07-10AM - 0", "2026-07-10PM " + pm.ID + " 500"}));
  EXPECT_EQ(Balance(), 500);
  EXPECT_EQ(Movements(), 1);

  // No credit rule: linked at 0, no movement.
  auto other = Buyer(spots_[1], "2026-07-10", "2026-07-10", "FULL", 3000);
  Mark(other, {D("2026-07-10")}, "FULL");
  EXPECT_EQ(Rows(stingy), (std::vector<std::string>{"2026-07-10AM " + other.ID + " 0",
                                                    "2026-07-10PM " + other.ID + " 0"}));
  EXPECT_EQ(Movements(), 1);

  // Days without releases, or another spot's: nothing happens.
  auto elsewhere = Buyer(spots_[2], "2026-07-10", "2026-07-10", "FULL", 3000);
  Mark(elsewhere, {D("2026-07-10")}, "FULL");
  // No release row matches the 20th, so the hook returns before it reads the line or credits
  // anyone.
  Mark(pm, {D("2026-07-20")}, "FULL");
  EXPECT_EQ(Movements(), 1);

  Unmark(pm);
  Unmark(pm);  // again: nothing more
  EXPECT_EQ(Rows(pass), (std::vector<std::string>{"2026-07-10AM - 0", "2026-07-10PM - 0"}));
  EXPECT_EQ(Balance(), 0);
  // One grant of 500 and one reversal of 500; the second Unmark finds no row linked to the line.
  EXPECT_EQ(Movements(), 2);
}

// The resale and the revocation each change the row only while it is open: whichever commits
// first wins, the other gets nothing, in both orders.
TEST_P(Resales, AResaleRacingARevokeLetsOneWin) {
  auto pass = SeedPass({});
  // AM alone gives one row per day, so rows[0] is the 10th and rows[1] the 11th. Each buyer pays
  // 2000 for a single half-day, worth 1000 to the holder.
  auto rows = passes_->Release(ctx_, &owner_, "", est(), pass.ID, Days({"2026-07-10", "2026-07-11"}, "AM"));
  auto first = Buyer(spots_[0], "2026-07-10", "2026-07-10", "AM", 2000);
  auto second = Buyer(spots_[0], "2026-07-11", "2026-07-11", "AM", 2000);

  // Resale first, held open while the revocation starts.
  std::atomic<bool> marked = false;
  std::thread resale([&] {
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
      resale_->MarkResold(ctx_, tx, a_, first.ID, *first.SpotID, {D("2026-07-10")}, calendar::Slots("AM"));
      // Set after the hook has written its link but before the transaction commits; the sleep
      // keeps that gap open so the revocation starts inside it.
      marked = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
  });
  while (!marked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ExpectIs([&] { passes_->Revoke(ctx_, &owner_, "", est(), pass.ID, rows[0].ID); }, ErrReleaseResold);
  resale.join();
  EXPECT_EQ(Balance(), 1000);

  // Revocation first, held open while the resale starts.
  std::atomic<bool> restored = false;
  // The callback signals from inside the revocation and then delays it. It captures a local by
  // reference, so the thread must be joined before the test ends.
  inventory_port_->after_restore = [&](store::Querier&) {
    restored = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  std::thread revoke([&] { passes_->Revoke(ctx_, &owner_, "", est(), pass.ID, rows[1].ID); });
  while (!restored) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The losing resale raises no error: the hook links nothing and grants nothing, so the balance
  // stays at the first sale's 1000.
  Mark(second, {D("2026-07-11")}, "AM");
  revoke.join();
  EXPECT_TRUE(store::GetSeasonRelease(ctx_, db(), a_, pass.ID, rows[1].ID).RevokedAt);
  EXPECT_FALSE(store::GetSeasonRelease(ctx_, db(), a_, pass.ID, rows[1].ID).ResoldBookingLineID);
  EXPECT_EQ(Balance(), 1000);
  EXPECT_EQ(Movements(), 1);
}

// Repeats each TEST_P above for every dialect the store offers; the plain amounts test needs no
// store and runs once.
INSTANTIATE_TEST_SUITE_P(Dialects, Resales, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::pass::testing
