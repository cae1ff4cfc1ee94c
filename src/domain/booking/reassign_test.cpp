/*
 * Exercises the reassignment step against a real store: lines move to other spots from a given
 * day, and the tests read back the spots per day, versions, audit rows, events, undo records and
 * season releases. Each test creates or stores its bookings, builds a reassignSpec from their ids
 * and runs it through ServiceTestPeer inside a transaction. Checks then read the store again, so
 * they see what was really kept. The order matters: a change needs the ids of a booking that
 * already exists, and each successful run raises the booking's version.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/booking/change_peer_testing.h"
#include "domain/booking/fixture_testing.h"
#include "domain/booking/seeds_testing.h"
#include "domain/configerr/configerr.h"
#include "errors/testing.h"
#include "store/move_undo.h"
#include "store/season_releases.h"

namespace velmora::booking {
namespace {

using pricingcfg::FieldsOf;
using testing::BookingTest;
using testing::D;
using testing::DaySpots;


class ReassignTest : public BookingTest {
 protected:
  // The default stay is four days, July 1 to 4 with both ends included, and the dates in the tests
  // below are chosen against it.
  Detail Create(const std::string& spot, const char* from = "2026-07-01", const char* to = "2026-07-04") {
    return bookings_->Create(ctx_, &owner_, est(), Request(spot, from, to));
  }
  // Builds one segment running from the given day through the booking's last day, which is the
  // coverage a change must have. A test that wants a gap has to shorten the segment afterwards.
  static lineChange Move(const Detail& d, const char* from, const std::string& spot, std::size_t line = 0) {
    return lineChange{d.Booking.ID, d.Lines.at(line).ID, D(from), {{spot, D(from), d.Booking.EndsOn}}};
  }
  // A null principal stands for the owner here, so a test that needs a call without a principal
  // must use the peer directly. The spec is taken by value, so the default action never reaches
  // the caller's copy. A refusal leaves as an exception through RunInTx.
  reassignOutcome Reassign(reassignSpec spec, const auth::Principal* p = nullptr) {
    if (spec.Action.empty()) spec.Action = "booking.swapped";
    reassignOutcome out;
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
      out = ServiceTestPeer(*bookings_).Reassign(ctx_, tx, p ? p : &owner_, a_, spec);
    });
    return out;
  }
  // For these full-day stays the result holds one pair of spot and day per day, so its size is the
  // number of days occupied.
  DaySpots Days(const std::string& booking_id) { return testing::AllocatedDays(ctx_, db(), a_, booking_id); }
};

// Each booking wants days the other still holds, so handling the changes one after the other,
// freeing and taking in turn, would run into a conflict on the first one.
TEST_P(ReassignTest, ASwapWorksBecauseEveryOldSpotGoesFirst) {
  auto x = Create(spots_[0]);
  auto y = Create(spots_[1]);
  reassignSpec spec;
  // y is named before x on purpose: Lines must follow this order, while Order must be sorted by
  // booking id.
  spec.Changes = {Move(y, "2026-07-03", spots_[0]), Move(x, "2026-07-03", spots_[1])};
  spec.Diff = {{"swap", true}};
  auto out = Reassign(spec);

  EXPECT_EQ(Days(x.Booking.ID), (DaySpots{{spots_[0], "2026-07-01"},
                                          {spots_[0], "2026-07-02"},
                                          {spots_[1], "2026-07-03"},
                                          {spots_[1], "2026-07-04"}}));
  EXPECT_EQ(Days(y.Booking.ID).back(), (std::pair<std::string, std::string>{spots_[0], "2026-07-04"}));
  auto ascending = std::vector<std::string>{x.Booking.ID, y.Booking.ID};
  // The order of the ids need not be the order of creation, so the expected list is sorted rather
  // than written out.
  std::sort(ascending.begin(), ascending.end());
  EXPECT_EQ(out.Order, ascending);
  EXPECT_EQ(out.Versions.at(x.Booking.ID), 2);
  EXPECT_EQ(out.Results.at(x.Booking.ID).Detail.Booking.Version, 2);
  EXPECT_EQ(out.Results.at(x.Booking.ID).NewTotal, 10000) << "same price on the other spot";

  ASSERT_EQ(out.Lines.size(), 2u);
  const auto& ux = out.Lines[1];  // request order
  EXPECT_EQ(ux.BookingID, x.Booking.ID);
  // Before and After cover only the days from the change's first day on: July 3 to 4, not the
  // whole stay from July 1.
  EXPECT_EQ(ux.Before, (std::vector<SegmentInput>{{spots_[0], D("2026-07-03"), D("2026-07-04")}}));
  EXPECT_EQ(ux.After, (std::vector<SegmentInput>{{spots_[1], D("2026-07-03"), D("2026-07-04")}}));
  EXPECT_EQ(ux.FromSpotID, spots_[0]);
  EXPECT_EQ(ux.ToSpotID, spots_[1]);

  auto history = bookings_->Get(ctx_, &owner_, est(), x.Booking.ID).History;
  EXPECT_EQ(history.back().Action, "booking.swapped");
  auto diff = nlohmann::json::parse(history.back().Diff.Text());
  EXPECT_EQ(diff["swap"], true);
  EXPECT_EQ(diff["lines"], (nlohmann::json::array({{{"line_id", x.Lines[0].ID},
                                                    {"from", "2026-07-03"},
                                                    {"from_spot_id", spots_[0]},
                                                    {"to_spot_id", spots_[1]}}})));
  EXPECT_EQ(diff["previous_total"], 10000);

  // Each event names the spots and days freed and taken.
  auto events = BookingEvents();
  ASSERT_GE(events.size(), 2u);
  // Only the last two events belong to the swap, one per booking. The order of the spot ids is
  // left open, hence the sorting on both sides, but the dates are expected in ascending order.
  for (const auto& [type, data] : std::vector(events.end() - 2, events.end())) {
    EXPECT_EQ(type, "booking.modified");
    auto spots = data["spot_ids"].get<std::vector<std::string>>();
    std::sort(spots.begin(), spots.end());
    auto both = std::vector<std::string>{spots_[0], spots_[1]};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(spots, both);
    EXPECT_EQ(data["dates"], nlohmann::json::array({"2026-07-03", "2026-07-04"}));
  }
}

// The two lines of one booking trade spots. Both changes must land in a single update, so the
// version goes from 1 to 2 and not to 3, and the lines keep their ids.
TEST_P(ReassignTest, TwoChangesOfOneBookingAreOneVersionedUpdate) {
  CreateInput in = Request(spots_[0], "2026-07-01", "2026-07-02");
  in.Lines.push_back(LineInput{pack_.ID, zone_.ID, spots_[1], 1, {}, {}});
  auto b = bookings_->Create(ctx_, &owner_, est(), in);
  reassignSpec spec;
  spec.Changes = {Move(b, "2026-07-01", spots_[1], 0), Move(b, "2026-07-01", spots_[0], 1)};
  auto out = Reassign(spec);
  EXPECT_EQ(out.Results.size(), 1u);
  EXPECT_EQ(out.Versions.at(b.Booking.ID), 2);
  auto lines = store::ListBookingLines(ctx_, db(), a_, {b.Booking.ID});
  EXPECT_EQ(lines.at(0).SpotID, spots_[1]);
  EXPECT_EQ(lines.at(1).SpotID, spots_[0]);
  EXPECT_EQ(lines.at(0).ID, b.Lines.at(0).ID) << "ids kept";
}

// Every refused change must leave b as it was: four days, all still on its first spot. The checks
// after the refusals would catch a partial write from any of them.
TEST_P(ReassignTest, RefusalsChangeNothing) {
  auto b = Create(spots_[0]);
  auto draft = StoreBooking("draft", {spots_[1]});
  auto pending = StoreBooking("confirmed", {""}, "2026-07-01", "2026-07-04");
  auto gap = Move(b, "2026-07-02", spots_[2]);
  // The stay ends on July 4, so stopping on July 3 leaves its last day without a spot.
  gap.Segments[0].EndsOn = D("2026-07-03");
  struct Case {
    const char* name;
    lineChange change;
    std::vector<configerr::FieldError> want;
  } fields[] = {
      {"from on the last day is fine, the day after is not", Move(b, "2026-07-05", spots_[2]),
       {{"from", "La data deve rientrare nel periodo della prenotazione."}}},
      {"before the first day", Move(b, "2026-06-30", spots_[2]),
       {{"from", "La data deve rientrare nel periodo della prenotazione."}}},
      {"a line waiting for its spot", lineChange{pending.Booking.ID, pending.Lines[0].ID, D("2026-07-02"),
                                                 {{spots_[2], D("2026-07-02"), D("2026-07-04")}}},
       {{"line_id", "La riga non ha una postazione assegnata."}}},
      {"segments short of the last day", gap,
       {{"segments", "I segmenti devono coprire tutte le date della prenotazione."}}},
  };
  for (auto& c : fields) {
    reassignSpec spec;
    spec.Changes = {c.change};
    EXPECT_EQ(FieldsOf([&] { Reassign(spec); }), c.want) << c.name;
  }
  reassignSpec spec;
  spec.Changes = {lineChange{draft.Booking.ID, draft.Lines[0].ID, D("2026-07-01"),
                             {{spots_[2], D("2026-07-01"), D("2026-07-03")}}}};
  errors::ExpectIs([&] { Reassign(spec); }, ErrNotModifiable, "draft");
  spec.Changes = {Move(b, "2026-07-02", spots_[2])};
  // The line exists but belongs to the pending booking, so finding it by id alone is not enough:
  // it must be a line of the booking named in the change.
  spec.Changes[0].LineID = pending.Lines[0].ID;
  errors::ExpectIs([&] { Reassign(spec); }, ErrLineNotFound, "another booking's line");
  spec.Changes = {Move(b, "2026-07-02", spots_[2])};
  // b is still at version 1, since nothing above changed it. The entry stays in the spec and would
  // refuse the later valid move too, which is why it is cleared before that one.
  spec.Expected[b.Booking.ID] = 7;
  try {
    Reassign(spec);
    ADD_FAILURE() << "stale version accepted";
  } catch (const configerr::VersionConflictError& e) {
    EXPECT_EQ(e.Current(), 1);
  }
  EXPECT_EQ(Days(b.Booking.ID).size(), 4u);
  EXPECT_EQ(Days(b.Booking.ID).back().first, spots_[0]);

  // The last day itself is inside the stay.
  spec.Expected.clear();
  spec.Changes = {Move(b, "2026-07-04", spots_[2])};
  Reassign(spec);
  EXPECT_EQ(Days(b.Booking.ID).back(), (std::pair<std::string, std::string>{spots_[2], "2026-07-04"}));
}

// The move itself succeeds once; only the recording is tried with different callers. Three of the
// four calls must return nothing and store nothing, so the log ends with exactly one row.
TEST_P(ReassignTest, UndoRecordsOnlyForUsers) {
  auto b = Create(spots_[0]);
  reassignSpec spec;
  spec.Changes = {Move(b, "2026-07-02", spots_[1])};
  auto out = Reassign(spec);
  ServiceTestPeer peer(*bookings_);
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
    EXPECT_FALSE(peer.RecordUndo(ctx_, tx, &api_key_, "move", out.Versions, a_, out.Lines)) << "API key";
    EXPECT_FALSE(peer.RecordUndo(ctx_, tx, nullptr, "move", out.Versions, a_, out.Lines)) << "system";
    EXPECT_FALSE(peer.RecordUndo(ctx_, tx, &owner_, "move", out.Versions, a_, {})) << "no lines";
    auto undo = peer.RecordUndo(ctx_, tx, &owner_, "move", out.Versions, a_, out.Lines);
    ASSERT_TRUE(undo);
    EXPECT_EQ(undo->Kind, "move");
    EXPECT_EQ(undo->ExpiresAt, created_ + std::chrono::seconds(300));
    EXPECT_EQ(undo->BookingIDs, std::vector<std::string>{b.Booking.ID});
    auto stored = store::GetMoveUndo(ctx_, tx, a_, undo->MoveID);
    EXPECT_EQ(stored.UserID, owner_.UserID);
    auto payload = nlohmann::json::parse(stored.Payload.Text());
    // The payload keeps the version reached by the move, 2, next to the spots held before it.
    EXPECT_EQ(payload["versions"][b.Booking.ID], 2);
    EXPECT_EQ(payload["lines"][0]["before"][0]["spot_id"], spots_[0]);
  });
  EXPECT_EQ(Count("move_undo_log"), 1);
}

// The same body runs through RunChange in both modes: a dry run returns the conflicts as a list, a
// real run throws on them.
TEST_P(ReassignTest, ADryRunReportsConflictsAndKeepsNothing) {
  auto b = Create(spots_[0]);
  Create(spots_[1], "2026-07-04", "2026-07-04");
  ServiceTestPeer peer(*bookings_);
  reassignSpec spec;
  spec.Action = "booking.group_moved";
  // The move wants July 2 to 4 on a spot that is taken on July 4 only, so the conflicts are the
  // two half-days of that one day.
  spec.Changes = {Move(b, "2026-07-02", spots_[1])};
  auto body = [&](store::Tx& tx) { peer.Reassign(ctx_, tx, &owner_, a_, spec); };
  auto conflicts = peer.RunChange(ctx_, true, body);
  ASSERT_EQ(conflicts.size(), 2u) << "AM and PM of the taken day";
  EXPECT_EQ(conflicts[0].SpotID, spots_[1]);
  errors::ExpectIs([&] { peer.RunChange(ctx_, false, body); }, availability::ErrSpotUnavailable, "outside a dry run");

  spec.Changes = {Move(b, "2026-07-02", spots_[2])};
  EXPECT_TRUE(peer.RunChange(ctx_, true, body).empty());
  EXPECT_EQ(Days(b.Booking.ID).back().first, spots_[0]) << "a dry run rolls back";
  EXPECT_EQ(bookings_->Get(ctx_, &owner_, est(), b.Booking.ID).Booking.Version, 1);
}

// The booking's line bought the pass holder's released afternoon of July 2. The resale may be
// unmarked only once the line no longer uses that spot on that day.
TEST_P(ReassignTest, AMoveKeepsTheResalesItStillCovers) {
  auto pass = StoreBooking("confirmed", {spots_[0]}, "2026-06-01", "2026-09-30");
  auto b = Create(spots_[0]);
  const auto line = b.Lines.at(0).ID;
  SeedResold(ctx_, db(), a_, pass.Booking, pass.Lines.at(0), "2026-07-02", "PM", line, created_);
  auto releases = std::make_shared<FakeReleases>();
  auto deps = NewDeps();
  deps.Releases = releases;
  // The service is rebuilt so that its calls reach the fake, which records the lines unmarked.
  // Reassign looks up bookings_ on each call, so both moves below use the new service.
  bookings_ = std::make_unique<Service>(deps);

  reassignSpec spec;
  spec.Changes = {Move(b, "2026-07-03", spots_[1])};
  Reassign(spec);
  EXPECT_TRUE(releases->unmarked.empty()) << "the resold day lies before the move";

  // Now the change starts on July 2 itself, so the resold afternoon leaves the spot it was sold
  // on.
  spec.Changes = {lineChange{b.Booking.ID, line, D("2026-07-02"), {{spots_[2], D("2026-07-02"), D("2026-07-04")}}}};
  Reassign(spec);
  EXPECT_EQ(releases->unmarked, std::vector<std::string>{line}) << "the move takes the resold day elsewhere";
}

// The segment handed in spans July 2 to 4, yet July 3 was given up by the pass and must not be
// taken again on the new spot.
TEST_P(ReassignTest, ASeasonPassLeavesItsReleasedDaysFreeAndTakesTheUnsoldOnesAlong) {
  auto in = Request(spots_[0], "2026-07-01", "2026-07-04");
  in.IsSeasonPass = true;
  in.AllocationKind = "season";
  auto pass = bookings_->Create(ctx_, &owner_, est(), in);
  const auto& line = pass.Lines.at(0);
  inventory_->RemoveSeasonDays(
      ctx_, db(), a_,
      inventory::SeasonDays{pass.Booking.ID, line.ID, spots_[0],
                            {{D("2026-07-03"), calendar::Slot::AM}, {D("2026-07-03"), calendar::Slot::PM}}});
  auto buyer = Create(spots_[0], "2026-07-03", "2026-07-03");
  SeedResold(ctx_, db(), a_, pass.Booking, line, "2026-07-03", "AM", buyer.Lines.at(0).ID, created_);
  SeedResold(ctx_, db(), a_, pass.Booking, line, "2026-07-03", "PM", buyer.Lines.at(0).ID, created_);
  // Clearing the buyer turns the afternoon into a release nobody bought, while the morning stays
  // resold. The two halves of July 3 thus cover both cases in one move.
  db().Exec(ctx_, "UPDATE season_releases SET resold_booking_line_id = NULL WHERE slot = 'PM'");

  reassignSpec spec;
  spec.Changes = {Move(pass, "2026-07-02", spots_[1])};
  Reassign(spec);
  EXPECT_EQ(Days(pass.Booking.ID),
            (DaySpots{{spots_[0], "2026-07-01"}, {spots_[1], "2026-07-02"}, {spots_[1], "2026-07-04"}}))
      << "the released day stays free";
  std::map<std::string, std::string> spot_of;
  for (const auto& r : store::ListSeasonReleases(ctx_, db(), a_, pass.Booking.ID)) spot_of[r.Slot] = r.SpotID;
  EXPECT_EQ(spot_of["AM"], spots_[0]) << "the resold half-day stays where it was sold";
  EXPECT_EQ(spot_of["PM"], spots_[1]) << "the unsold one follows the line";
}

// Runs every test above once per dialect the store offers for testing.
INSTANTIATE_TEST_SUITE_P(Dialects, ReassignTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking
