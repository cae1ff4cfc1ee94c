/*
 * Releases and revokes half-days of seeded season passes and checks the release rows, the spot
 * allocations, the audit log and the outbox together. SeedPass writes a pass with its allocations
 * straight to the store; the calls under test then go through passes_, and Held shows which
 * half-days the pass still has. The inventory port records removals and can run a step in the
 * middle of a release, which is how a race is staged without threads. The fixture's clock starts
 * on 2026-06-01, so May dates are past.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/availability/availability.h"
#include "domain/inventory/service.h"
#include "domain/pass/release_fixture_testing.h"
#include "domain/pricingcfg/fixture_testing.h"

namespace velmora::pass::testing {
namespace {

using errors::ExpectIs;
using Fields = std::vector<configerr::FieldError>;

class Releases : public ReleaseTest {};

TEST_P(Releases, DeskReleaseFreesTheHalfDaysWithRowsAuditAndEvent) {
  auto pass = SeedPass({});
  // Out of order and with one date twice: the plan must sort and merge them. No slots are given,
  // so the pass's own FULL applies and two days make four half-days.
  auto in = Days({"2026-07-11", "2026-07-10", "2026-07-11"});
  in.Note = "  ferie \n";
  auto rows = passes_->Release(ctx_, &owner_, "10.0.0.1", est(), pass.ID, in);

  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::string> got;
  for (const auto& r : rows) {
    got.push_back(r.Date.String() + r.Slot);
    EXPECT_EQ(r.SpotID, spots_[0]);
    EXPECT_EQ(r.BookingLineID, pass_line_);
    EXPECT_EQ(r.Note, "ferie");
    EXPECT_EQ(r.CreatedByUserID, owner_.UserID);
    EXPECT_FALSE(r.ResoldBookingLineID);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"2026-07-10AM", "2026-07-10PM", "2026-07-11AM", "2026-07-11PM"}));
  EXPECT_TRUE(Held(pass, "2026-07-10").empty());
  // A neighbouring day keeps both halves, so the removal did not reach beyond the plan.
  EXPECT_EQ(Held(pass, "2026-07-12"), (std::vector<std::string>{"AM0", "PM0"}));
  EXPECT_EQ(store::ListSeasonReleases(ctx_, db(), a_, pass.ID).size(), 4u);

  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.ID);
  auto audit = Audit(pass.ID);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].first, "season_pass.days_released");
  // The IDs must come in the order of the returned rows; dates and slots are listed once each, not
  // per half-day.
  EXPECT_EQ(audit[0].second, (nlohmann::json{{"release_ids", ids},
                                             {"dates", {"2026-07-10", "2026-07-11"}},
                                             {"slots", {"AM", "PM"}},
                                             {"actor_type", "user"}}));
  auto events = SeasonEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "season.day_released");
  EXPECT_EQ(events[0].second, (nlohmann::json{{"reason", "day_released"},
                                              {"booking_id", pass.ID},
                                              {"release_ids", ids},
                                              {"spot_ids", {spots_[0]}},
                                              {"dates", {"2026-07-10", "2026-07-11"}}}));
}

TEST_P(Releases, DaysHeldOnTwoSpotsGoBackPerSpot) {
  // The pass moves from the first spot to the second on 07-15, so the range below crosses the
  // change.
  auto pass = SeedPass({.second_spot = spots_[1], .switch_on = "2026-07-15"});
  ReleaseInput in;
  in.Slots = "PM";
  in.Range = ReleaseRange{D("2026-07-14"), D("2026-07-16"), std::nullopt};
  auto rows = passes_->Release(ctx_, &owner_, "", est(), pass.ID, in);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].SpotID, spots_[0]);
  EXPECT_EQ(rows[1].SpotID, spots_[1]);
  EXPECT_EQ(rows[2].SpotID, spots_[1]);
  // One removal per spot and not per day: the first covers the 14th, the second the 15th and 16th.
  ASSERT_EQ(inventory_port_->removed.size(), 2u);
  EXPECT_EQ(inventory_port_->removed[0].SpotID, spots_[0]);
  EXPECT_EQ(inventory_port_->removed[1].Days.size(), 2u);
  EXPECT_EQ(SeasonEvents().at(0).second["spot_ids"], (nlohmann::json{spots_[0], spots_[1]}));
  // Just the PM was released, so the AM stays, on the second spot.
  EXPECT_EQ(Held(pass, "2026-07-15"), (std::vector<std::string>{"AM1"}));
}

TEST_P(Releases, RangesPlanOnlyWhatThePassStillHolds) {
  auto pass = SeedPass({});
  passes_->Release(ctx_, &owner_, "", est(), pass.ID, Days({"2026-07-10"}, "AM"));
  ReleaseInput in = Days({"2026-07-11"});
  // An empty list in the third place restricts nothing: all three days of the range are planned.
  // The AM of 07-10, already released, is skipped here, whereas naming that date explicitly would
  // be refused.
  in.Range = ReleaseRange{D("2026-07-09"), D("2026-07-11"), std::vector<int>{}};
  auto rows = passes_->Release(ctx_, &owner_, "", est(), pass.ID, in);
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(r.Date.String() + r.Slot);
  // Explicit 07-11 and the range's 07-11 plan once; 07-10 AM is gone already.
  EXPECT_EQ(got, (std::vector<std::string>{"2026-07-09AM", "2026-07-09PM", "2026-07-10PM", "2026-07-11AM",
                                           "2026-07-11PM"}));

  // Everything in the range is released: an empty answer, no audit row, no event.
  in = ReleaseInput{};
  in.Range = ReleaseRange{D("2026-07-09"), D("2026-07-11"), std::nullopt};
  EXPECT_TRUE(passes_->Release(ctx_, &owner_, "", est(), pass.ID, in).empty());
  // Two entries and two events from the two releases before; the empty one added neither.
  EXPECT_EQ(Audit(pass.ID).size(), 2u);
  EXPECT_EQ(SeasonEvents().size(), 2u);

  // A range wholly in the past.
  in.Range = ReleaseRange{D("2026-05-01"), D("2026-05-31"), std::nullopt};
  // Unlike a range that is fully released, a range with no day of the pass left to release is an
  // input error on its first field.
  EXPECT_EQ(pricingcfg::FieldsOf([&] { passes_->Release(ctx_, &owner_, "", est(), pass.ID, in); }),
            (Fields{{"from", "Nessun giorno dell'abbonamento da rilasciare in questo intervallo."}}));
}

TEST_P(Releases, RefusalsWriteNothing) {
  auto pass = SeedPass({});
  // Placed on another spot because the first pass already holds spots_[0] for the whole season.
  auto pending = SeedPass({.status = "pending_payment", .spot = spots_[2]});
  passes_->Release(ctx_, &owner_, "", est(), pass.ID, Days({"2026-07-10"}, "PM"));
  // Counts the whole table, so a stray row for any booking would show.
  auto before = Where("season_releases", "1 = 1");

  ExpectIs([&] { passes_->Release(ctx_, &owner_, "", est(), pending.ID, Days({"2026-07-10"})); }, ErrPassNotActive);
  ExpectIs([&] { passes_->Release(ctx_, &owner_, "", est(), StoreBooking("confirmed", {}).Booking.ID,
                                  Days({"2026-07-10"})); },
           ErrPassNotFound);
  ExpectIs([&] { passes_->Release(ctx_, &viewer_, "", est(), pass.ID, Days({"2026-07-10"})); },
           auth::ErrForbidden, "viewer");
  try {
    // One taken half-day refuses the whole request: 07-12 is free to release but must stay held,
    // and the message names just 07-10.
    passes_->Release(ctx_, &owner_, "", est(), pass.ID, Days({"2026-07-12", "2026-07-10"}));
    ADD_FAILURE() << "released twice";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrAlreadyReleased));
    EXPECT_EQ(std::string(e.what()), ErrAlreadyReleased.Text() + " (2026-07-10)");
  }
  EXPECT_EQ(Where("season_releases", "1 = 1"), before);
  EXPECT_EQ(Held(pass, "2026-07-12"), (std::vector<std::string>{"AM0", "PM0"}));
  EXPECT_EQ(Held(pass, "2026-07-10"), (std::vector<std::string>{"AM0"}));
}

// Two requests that both passed the check: the unique key of live releases refuses the later one.
TEST_P(Releases, TheUniqueKeyDecidesARaceOfTwoReleases) {
  auto pass = SeedPass({});
  // Runs in the middle of the release, after the plan check and the removal but before the rows
  // are inserted. It writes through the same transaction, so the PM row is in place when the
  // release inserts its own AM and PM.
  inventory_port_->after_remove = [&](store::Querier& q) {
    store::SeasonRelease racer;
    racer.ID = store::NewID();
    racer.BookingID = pass.ID;
    racer.BookingLineID = pass_line_;
    racer.SpotID = spots_[0];
    racer.Date = D("2026-07-10");
    racer.Slot = "PM";
    racer.CreatedAt = racer.UpdatedAt = created_;
    store::InsertSeasonReleases(ctx_, q, a_, {racer});
  };
  try {
    passes_->Release(ctx_, &owner_, "", est(), pass.ID, Days({"2026-07-10"}));
    ADD_FAILURE() << "both releases went through";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrAlreadyReleased)) << e.what();
    // The text without dates shows that the unique key refused it; the plan check would have added
    // the date.
    EXPECT_EQ(std::string(e.what()), ErrAlreadyReleased.Text());
  }
  // Zero, because the competing row was written in the same transaction and went with the
  // rollback. The allocations are back for the same reason.
  EXPECT_EQ(Where("season_releases", "1 = 1"), 0);
  EXPECT_EQ(Held(pass, "2026-07-10"), (std::vector<std::string>{"AM0", "PM0"}));
}

TEST_P(Releases, ParallelReleasesOfOneDayLeaveOneRowPerHalfDay) {
  auto pass = SeedPass({});
  constexpr int kRequests = 4;
  // Atomic because the threads count in parallel.
  std::atomic<int> done = 0, refused = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&] {
      try {
        passes_->Release(ctx_, &owner_, "", est(), pass.ID, Days({"2026-07-10"}));
        ++done;
      } catch (const std::exception& e) {
        // Other errors are not counted, so an unexpected failure shows up as a refused total below
        // 3.
        if (errors::Is(e, ErrAlreadyReleased)) ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(refused, kRequests - 1);
  // Two rows, AM and PM, from the one request that won.
  EXPECT_EQ(Where("season_releases", "booking_id = $1", {pass.ID}), 2);
  EXPECT_EQ(SeasonEvents().size(), 1u);
}

TEST_P(Releases, TheHolderNeedsItsRulesAndAShortNote) {
  auto allowed = SeedPass({});
  auto denied = SeedPass({.rules = Rules(false, 50), .spot = spots_[1]});
  audit::Actor actor{"customer", "link-1", "10.0.0.9"};

  ExpectIs([&] { passes_->ReleaseAsCustomer(ctx_, actor, a_, denied.ID, Days({"2026-07-10"})); },
           ErrCustomerReleaseNotAllowed);
  // The rule binds the holder alone; the desk can release days of the same pass.
  EXPECT_EQ(passes_->Release(ctx_, &owner_, "", est(), denied.ID, Days({"2026-07-10"})).size(), 2u);

  auto in = Days({"2026-07-10"});
  in.Note = std::string(501, 'a');
  EXPECT_EQ(pricingcfg::FieldsOf([&] { passes_->ReleaseAsCustomer(ctx_, actor, a_, allowed.ID, in); }),
            (Fields{{"note", "Al massimo 500 caratteri."}}));
  // 500 code points (1000 bytes) inside the white space that goes.
  in.Note = "  ";
  // The limit applies to characters after trimming, so this note just fits; counting bytes or the
  // outer white space would refuse it.
  for (int i = 0; i < 500; ++i) in.Note += "è";
  in.Note += "\n";
  auto rows = passes_->ReleaseAsCustomer(ctx_, actor, a_, allowed.ID, in);
  ASSERT_EQ(rows.size(), 2u);
  // A release by the holder has no desk user; the audit entry carries the customer instead.
  EXPECT_FALSE(rows[0].CreatedByUserID);
  auto audit = Audit(allowed.ID);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].second["by"], "customer");
  EXPECT_EQ(audit[0].second["actor_type"], "customer");
  // One event is from the desk's release of the other pass and one from the holder, since the
  // count covers the whole establishment.
  EXPECT_EQ(SeasonEvents().size(), 2u);
}

TEST_P(Releases, APreviewLeavesNothingBehind) {
  auto pass = SeedPass({});
  audit::Actor actor{"customer", "link-1", ""};
  auto before_events = SeasonEvents().size();
  // The returned rows look like those of a real release, IDs included, but the checks below find
  // no trace of them in the store.
  auto rows = passes_->PreviewReleaseAsCustomer(ctx_, actor, a_, pass.ID, Days({"2026-07-10", "2026-07-20"}, "AM"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Where("season_releases", "id = $1 OR id = $2", {rows[0].ID, rows[1].ID}), 0);
  EXPECT_EQ(Held(pass, "2026-07-10"), (std::vector<std::string>{"AM0", "PM0"}));
  EXPECT_TRUE(Audit(pass.ID).empty());
  EXPECT_EQ(SeasonEvents().size(), before_events);
  // Its errors are the real release's.
  ExpectIs([&] { passes_->PreviewReleaseAsCustomer(ctx_, actor, a_, pass.ID, Days({"2026-05-20"}, "FULL")); },
           configerr::ErrValidationFailed);
}

TEST_P(Releases, RevokeGivesTheHalfDayBackWhileItIsFree) {
  auto pass = SeedPass({});
  auto other = SeedPass({.spot = spots_[1]});
  auto today = passes_->Release(ctx_, &owner_, "", est(), pass.ID, Days({"2026-06-01"}, "AM"));
  auto theirs = passes_->Release(ctx_, &owner_, "", est(), other.ID, Days({"2026-07-10"}, "AM"));

  // The release exists but belongs to the other pass, so its ID is unknown under this one.
  ExpectIs([&] { passes_->Revoke(ctx_, &owner_, "", est(), pass.ID, theirs[0].ID); }, ErrReleaseNotFound);
  ExpectIs([&] { passes_->Revoke(ctx_, &viewer_, "", est(), pass.ID, today[0].ID); }, auth::ErrForbidden,
           "viewer");
  // Today may still be revoked.
  passes_->Revoke(ctx_, &owner_, "", est(), pass.ID, today[0].ID);
  EXPECT_EQ(Held(pass, "2026-06-01"), (std::vector<std::string>{"AM0", "PM0"}));
  ExpectIs([&] { passes_->Revoke(ctx_, &owner_, "", est(), pass.ID, today[0].ID); }, ErrReleaseRevoked);
  auto events = SeasonEvents();
  EXPECT_EQ(events.back().first, "season.day_release_revoked");
  EXPECT_EQ(events.back().second, (nlohmann::json{{"reason", "release_revoked"},
                                                  {"booking_id", pass.ID},
                                                  {"release_ids", {today[0].ID}},
                                                  {"spot_ids", {spots_[0]}},
                                                  {"dates", {"2026-06-01"}}}));
  EXPECT_EQ(Audit(pass.ID).back().second, (nlohmann::json{{"release_id", today[0].ID},
                                                           {"date", "2026-06-01"},
                                                           {"slot", "AM"},
                                                           {"actor_type", "user"}}));
  // A revoked half-day may be released again.
  EXPECT_EQ(passes_->Release(ctx_, &owner_, "", est(), pass.ID, Days({"2026-06-01"}, "AM")).size(), 1u);

  // Resold: neither revoked nor released again.
  auto sold = passes_->Release(ctx_, &owner_, "", est(), pass.ID, Days({"2026-07-10"}));
  // An ordinary booking on the freed spot; the resale hook marks the release while the booking is
  // created.
  bookings_->Create(ctx_, &owner_, est(), Request(spots_[0], "2026-07-10", "2026-07-10"));
  ASSERT_TRUE(store::GetSeasonRelease(ctx_, db(), a_, pass.ID, sold[0].ID).ResoldBookingLineID);
  ExpectIs([&] { passes_->Revoke(ctx_, &owner_, "", est(), pass.ID, sold[0].ID); }, ErrReleaseResold);
  // The half-day is no longer the holder's, yet its release still counts as live, so a second one
  // is refused.
  ExpectIs([&] { passes_->Release(ctx_, &owner_, "", est(), pass.ID, Days({"2026-07-10"}, "AM")); },
           ErrAlreadyReleased);

  // Blocked meanwhile: the inventory's conflict, and the release stays.
  auto free = passes_->Release(ctx_, &owner_, "", est(), pass.ID, Days({"2026-07-20"}, "AM"));
  inventory::SpotBlockInput block{{spots_[0]}, D("2026-07-20"), D("2026-07-20"), "AM", "lavori", ""};
  // Takes the freed half-day, so giving it back must collide in the inventory.
  inventory_->CreateSpotBlocks(ctx_, &owner_, est(), block);
  ExpectIs([&] { passes_->Revoke(ctx_, &owner_, "", est(), pass.ID, free[0].ID); },
           availability::ErrSpotUnavailable);
  // The row was marked as revoked before the inventory refused, so an empty RevokedAt proves the
  // rollback.
  EXPECT_FALSE(store::GetSeasonRelease(ctx_, db(), a_, pass.ID, free[0].ID).RevokedAt);

  // The day after, it is past.
  clock_->Advance(std::chrono::hours(24 * 50));
  ExpectIs([&] { passes_->Revoke(ctx_, &owner_, "", est(), pass.ID, free[0].ID); }, ErrReleasePast);
}

// Runs the suite once per dialect, as the row lock and the unique key it relies on are the
// database's own.
INSTANTIATE_TEST_SUITE_P(Dialects, Releases, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::pass::testing
