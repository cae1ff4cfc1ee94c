// Season releases, renewal campaigns and renewal proposals on every test dialect.
#include <algorithm>
#include <tuple>

#include <gtest/gtest.h>

#include "errors/testing.h"

#include "store/date.h"
#include "store/errors.h"
#include "store/renewals.h"
#include "store/sales_fixture_testing.h"
#include "store/season_passes.h"
#include "store/season_releases.h"
#include "store/seasons.h"
#include "store/ticket_assignments.h"
#include "store/tickets.h"

namespace velmora::store {
namespace {

using calendar::Date;
using errors::ExpectIs;
using salestest::At;

// Short form for the many literal days in the tests below.
Date D(const char* s) { return Date::Parse(s); }

// Fixture for season passes. SetUp lays down the map, zone, pack, customer and two seasons that
// the helpers fall back on. Some helpers store a row and return its id, while Release and Proposal
// only build one, so a test can alter it or insert it where a failure is expected.
class PassTables : public salestest::Fixture {
 protected:
  void SetUp() override {
    salestest::Fixture::SetUp();
    // A skip raised in the base SetUp only ends that function, so it has to be checked here before
    // the database is used.
    if (IsSkipped()) return;
    map_ = NewID();
    db().Exec(ctx_,
              "INSERT INTO maps (id, establishment_id, width, height, created_at, updated_at) VALUES ($1, $2, 10, 10, "
              "$3, $3)",
              {map_, a_.ID(), t0_});
    // Zones, spots and lines made later refer to the map, zone and pack, so these come first.
    // Passes are sold in the 2026 season and their renewals are held in 2027.
    zone_ = Zone("Z1");
    pack_ = NewID();
    db().Exec(ctx_, "INSERT INTO packs (id, establishment_id, code, created_at, updated_at) VALUES ($1, $2, 'P', $3, $3)",
              {pack_, a_.ID(), t0_});
    customer_ = Customer(a_);
    source_ = AddSeason(2026);
    target_ = AddSeason(2027);
  }

  std::string Zone(const std::string& code) {
    auto id = NewID();
    db().Exec(ctx_,
              "INSERT INTO zones (id, establishment_id, code, assignment_mode, created_at, updated_at) VALUES ($1, $2, "
              "$3, 'seat', $4, $4)",
              {id, a_.ID(), code, t0_});
    return id;
  }

  // An empty zone means the fixture's own zone. All spots go on the one map made in SetUp.
  std::string Spot(const std::string& label, std::string zone = "") {
    auto id = NewID();
    db().Exec(ctx_,
              "INSERT INTO spots (id, establishment_id, map_id, zone_id, label, created_at, updated_at) VALUES ($1, $2, "
              "$3, $4, $5, $6, $6)",
              {id, a_.ID(), map_, zone.empty() ? zone_ : zone, label, t0_});
    return id;
  }

  // Adds an assigned line with the fixture's pack and zone, whatever zone the spot itself is in.
  // No sort order is given, so a test that depends on which line comes first sets it with an
  // update.
  std::string Line(const std::string& booking, const std::string& spot) {
    auto id = NewID();
    db().Exec(ctx_,
              "INSERT INTO booking_lines (id, establishment_id, booking_id, pack_id, zone_id, spot_id, "
              "assignment_status, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, 'assigned', $7, $7)",
              {id, a_.ID(), booking, pack_, zone_, spot, t0_});
    return id;
  }

  // A draft season from 1 May to 30 September of the year. The callers use a different year each
  // time within a test.
  std::string AddSeason(int year) {
    Season s{NewID(), "", year, Date::FromYMD(year, 5, 1), Date::FromYMD(year, 9, 30), "draft", 1, t0_, t0_};
    InsertSeason(ctx_, db(), a_, s);
    return s.ID;
  }

  // What makes the booking a pass is the SeasonPass flag, not its season. Tests use a booking with
  // the same season but no flag to show the difference.
  std::string Pass(std::string status = "confirmed") {
    return Booking(a_, customer_, {.Status = std::move(status), .SeasonID = source_, .SeasonPass = true});
  }

  // Only builds the release, open and with no credit, so a test can insert several in one call or
  // keep the row for a later comparison.
  SeasonRelease Release(const std::string& booking, const std::string& line, const std::string& spot, const char* day,
                        const char* slot) {
    return SeasonRelease{NewID(), "", booking, line, spot, D(day), slot, std::nullopt, 0, "", std::nullopt,
                         std::nullopt, t0_, t0_};
  }

  // Stores an open campaign and returns the row as given. The version can start above 1, which
  // lets a test tell a real version check from one that merely assumes the first version.
  RenewalCampaign Campaign(std::string source, std::string target, std::int64_t version = 1) {
    RenewalCampaign c{NewID(), "", "Rinnovi", "open", std::move(source), std::move(target), t0_, "", std::nullopt,
                      std::nullopt, version, t0_, t0_};
    InsertRenewalCampaign(ctx_, db(), a_, c);
    return c;
  }

  // Builds a proposal but does not store it. The held booking in the target season is stored right
  // away, so each call leaves a new booking behind even when the proposal itself is never
  // inserted.
  RenewalProposal Proposal(const std::string& campaign, const std::string& source, std::string status = "proposed",
                           money::Cents total = 0, int sent = 0) {
    RenewalProposal p;
    p.ID = NewID();
    p.CampaignID = campaign;
    p.SourceBookingID = source;
    p.BookingID = Booking(a_, customer_, {.Status = "held", .SeasonID = target_});
    p.CustomerID = customer_;
    // The first call creates spot A1 and keeps it for later calls, so proposals of one test share
    // a spot. A test that needs another one assigns spot_ before building the proposal.
    p.SpotID = spot_.empty() ? (spot_ = Spot("A1")) : spot_;
    p.PackID = pack_;
    p.Status = std::move(status);
    // An answered proposal needs the time of the answer: the test of open proposals shows an
    // accepted one without it being refused. Any status other than "proposed" therefore gets a
    // time and a channel here.
    if (p.Status != "proposed") {
      p.RespondedAt = t0_;
      p.ResponseChannel = "desk";
    }
    p.TotalAmount = total;
    p.SendCount = sent;
    p.DeadlineAt = t0_ + std::chrono::hours(24 * 30);
    p.CreatedAt = p.UpdatedAt = t0_;
    return p;
  }

  std::string map_, zone_, pack_, customer_, source_, target_, spot_;
};

// The rule tested is one open release per line, day and half day. A revoked release no longer
// counts towards it, and neither does a release of another line.
TEST_P(PassTables, ReleasesOnePerHalfDayOfALine) {
  auto pass = Pass();
  auto spot = Spot("A1");
  auto line = Line(pass, spot);
  auto other_pass = Pass();
  auto other_line = Line(other_pass, spot);
  auto first = Release(pass, line, spot, "2026-07-01", "AM");
  InsertSeasonReleases(ctx_, db(), a_, {first, Release(pass, line, spot, "2026-07-01", "PM")});
  ExpectIs([&] { InsertSeasonReleases(ctx_, db(), a_, {Release(pass, line, spot, "2026-07-01", "AM")}); }, ErrConflict,
           "second open release");
  // Same spot, day and half day, but the line of another pass. It must be accepted, because the
  // rule goes by line and not by spot.
  InsertSeasonReleases(ctx_, db(), a_, {Release(other_pass, other_line, spot, "2026-07-01", "AM")});

  // Revoking works once. The second attempt carries a later time and must not replace the first,
  // which is checked on RevokedAt below.
  EXPECT_TRUE(RevokeSeasonRelease(ctx_, db(), a_, first.ID, t0_ + std::chrono::hours(1)));
  EXPECT_FALSE(RevokeSeasonRelease(ctx_, db(), a_, first.ID, t0_ + std::chrono::hours(2)));
  // The half day is free again after the revocation. The later creation time decides the order
  // between this release and the revoked one.
  auto again = Release(pass, line, spot, "2026-07-01", "AM");
  again.CreatedAt = again.UpdatedAt = t0_ + std::chrono::hours(3);
  InsertSeasonReleases(ctx_, db(), a_, {again});
  auto all = ListSeasonReleases(ctx_, db(), a_, pass);
  // Sorted by half day before creation time: the PM release was created three hours before the
  // second AM one and still comes last.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ID, first.ID);  // the revoked one first
  EXPECT_EQ(all[0].RevokedAt, t0_ + std::chrono::hours(1));
  EXPECT_EQ(all[1].ID, again.ID);
  EXPECT_EQ(all[2].Slot, "PM");
  EXPECT_EQ(GetSeasonRelease(ctx_, db(), a_, pass, again.ID).Date, D("2026-07-01"));
  // Pass() makes a fresh booking here, so the release exists but the pass asked for does not own
  // it.
  ExpectIs([&] { GetSeasonRelease(ctx_, db(), a_, Pass(), again.ID); }, ErrNotFound, "release of another pass");
  EXPECT_TRUE(ListSeasonReleases(ctx_, db(), a_, Pass()).empty());
  EXPECT_TRUE(ListSeasonReleases(ctx_, db(), b_, pass).empty());
  // Two active releases on 1 July, the new AM one and the PM one. The revoked one is left out and
  // 2 July has none.
  EXPECT_EQ(ActiveSeasonReleases(ctx_, db(), a_, line, {D("2026-07-01"), D("2026-07-02")}).size(), 2u);
  EXPECT_TRUE(ActiveSeasonReleases(ctx_, db(), a_, line, {}).empty());
}

// Takes releases through open, revoked, resold and open again, and checks which of the moves are
// refused.
TEST_P(PassTables, ResaleLifecycle) {
  auto pass = Pass();
  auto spot = Spot("A1");
  auto line = Line(pass, spot);
  auto buyer = Line(Booking(a_, customer_, {}), spot);
  auto other_buyer = Line(Booking(a_, customer_, {}), spot);
  std::vector<SeasonRelease> rows;
  // Three days with two halves each, inserted out of order in both day and half day, so the sorted
  // result below cannot come from insertion order.
  for (const char* day : {"2026-07-03", "2026-07-01", "2026-07-02"}) {
    for (const char* slot : {"PM", "AM"}) rows.push_back(Release(pass, line, spot, day, slot));
  }
  InsertSeasonReleases(ctx_, db(), a_, rows);
  // These references point into the vector, so rows must not grow from here on.
  const auto& sold = rows[0];     // 07-03 PM
  const auto& revoked = rows[1];  // 07-03 AM
  EXPECT_TRUE(RevokeSeasonRelease(ctx_, db(), a_, revoked.ID, t0_));
  // A revoked release cannot be sold. A sold one can neither be sold again, at any credit, nor be
  // revoked, so the stored credit stays 500 with the first buyer.
  EXPECT_FALSE(MarkSeasonReleaseResold(ctx_, db(), a_, 500, revoked.ID, buyer, t0_));
  EXPECT_TRUE(MarkSeasonReleaseResold(ctx_, db(), a_, 500, sold.ID, buyer, t0_));
  EXPECT_FALSE(MarkSeasonReleaseResold(ctx_, db(), a_, 700, sold.ID, other_buyer, t0_));
  EXPECT_FALSE(RevokeSeasonRelease(ctx_, db(), a_, sold.ID, t0_));
  auto got = GetSeasonRelease(ctx_, db(), a_, pass, sold.ID);
  EXPECT_EQ(got.CreditAmount, 500);
  EXPECT_EQ(got.ResoldBookingLineID, buyer);
  EXPECT_EQ(SeasonReleasesResoldBy(ctx_, db(), a_, buyer).size(), 1u);

  std::vector<Date> days{D("2026-07-01"), D("2026-07-02"), D("2026-07-03")};
  auto open = ResellableSeasonReleases(ctx_, db(), a_, spot, days, {"AM", "PM"});
  // Six releases less the sold and the revoked one, both on 3 July, leave four. They run from 1
  // July AM to 2 July PM, by day and then half day.
  ASSERT_EQ(open.size(), 4u);  // the resold and the revoked one are out
  EXPECT_EQ(open[0].Date, D("2026-07-01"));
  EXPECT_EQ(open[0].Slot, "AM");
  EXPECT_EQ(open[3].Date, D("2026-07-02"));
  EXPECT_EQ(open[3].Slot, "PM");
  // Asking for PM alone leaves 1 and 2 July, since the PM of 3 July is sold. An empty list of half
  // days means none, not all of them.
  EXPECT_EQ(ResellableSeasonReleases(ctx_, db(), a_, spot, days, {"PM"}).size(), 2u);
  EXPECT_TRUE(ResellableSeasonReleases(ctx_, db(), a_, spot, days, {}).empty());
  EXPECT_EQ(ActiveSeasonReleases(ctx_, db(), a_, line, {D("2026-07-03")}).size(), 1u);  // resold counts

  // Undoing a sale needs the line that bought it, so another buyer's line changes nothing. The
  // right one sets the credit back to 0 and opens the release for a new sale.
  EXPECT_FALSE(UnmarkSeasonReleaseResold(ctx_, db(), a_, sold.ID, other_buyer, t0_));
  EXPECT_TRUE(UnmarkSeasonReleaseResold(ctx_, db(), a_, sold.ID, buyer, t0_));
  EXPECT_EQ(GetSeasonRelease(ctx_, db(), a_, pass, sold.ID).CreditAmount, 0);
  // A credit of 0 is accepted for a sale, so the amount alone does not tell a resold release from
  // an open one.
  EXPECT_TRUE(MarkSeasonReleaseResold(ctx_, db(), a_, 0, sold.ID, other_buyer, t0_));
}

// Releases follow their line to its new spot only while they are open and within the given days.
// Each row below fails or meets one of those conditions.
TEST_P(PassTables, MovingALineMovesItsOpenReleasesInRange) {
  auto pass = Pass();
  auto from = Spot("A1");
  auto to = Spot("A2");
  auto line = Line(pass, from);
  auto buyer = Line(Booking(a_, customer_, {}), from);
  // With a range of 1 to 3 July, the first is open and inside it, the second falls on 5 July. Then
  // come a resold one, a revoked one and one already on the new spot.
  auto open_in = Release(pass, line, from, "2026-07-02", "AM");
  auto open_out = Release(pass, line, from, "2026-07-05", "AM");
  auto resold = Release(pass, line, from, "2026-07-02", "PM");
  auto revoked = Release(pass, line, from, "2026-07-03", "AM");
  auto already = Release(pass, line, to, "2026-07-03", "PM");
  InsertSeasonReleases(ctx_, db(), a_, {open_in, open_out, resold, revoked, already});
  ASSERT_TRUE(MarkSeasonReleaseResold(ctx_, db(), a_, 100, resold.ID, buyer, t0_));
  ASSERT_TRUE(RevokeSeasonRelease(ctx_, db(), a_, revoked.ID, t0_));
  // Differs from every time stored so far, so finding it in UpdatedAt proves that the move wrote
  // the row.
  auto later = t0_ + std::chrono::hours(5);
  MoveSeasonReleases(ctx_, db(), a_, line, D("2026-07-01"), D("2026-07-03"), to, later);
  // The spot and the touched flag are checked apart because of the release already on the target:
  // its spot is right either way, and only its unchanged UpdatedAt shows it was left alone.
  struct Want {
    const SeasonRelease* row;
    std::string spot;
    bool touched;
  };
  for (const auto& w : std::vector<Want>{{&open_in, to, true},
                                         {&open_out, from, false},
                                         {&resold, from, false},
                                         {&revoked, from, false},
                                         {&already, to, false}}) {
    auto got = GetSeasonRelease(ctx_, db(), a_, pass, w.row->ID);
    EXPECT_EQ(got.SpotID, w.spot) << FormatRFC3339(got.CreatedAt);
    EXPECT_EQ(got.UpdatedAt == later, w.touched);
  }
}

// Two transactions insert the same half day of one line. One must fail with the store's conflict
// and not with a raw database error, and a single row must remain.
TEST_P(PassTables, ConcurrentReleasesOfOneHalfDay) {
  auto pass = Pass();
  auto spot = Spot("A1");
  auto line = Line(pass, spot);
  auto lost = salestest::Race(
      db(), [&](Tx& tx) { InsertSeasonReleases(ctx_, tx, a_, {Release(pass, line, spot, "2026-07-01", "AM")}); },
      [&](Tx& tx) { InsertSeasonReleases(ctx_, tx, a_, {Release(pass, line, spot, "2026-07-01", "AM")}); });
  // A missing error would mean both inserts went through, so the test stops here before looking
  // into it.
  ASSERT_TRUE(lost);
  EXPECT_TRUE(errors::Is(lost, ErrConflict)) << errors::Text(lost);
  EXPECT_EQ(ListSeasonReleases(ctx_, db(), a_, pass).size(), 1u);
}

// Covers the rule on season pairs, versioned edits and the list with its filters and cursor.
TEST_P(PassTables, Campaigns) {
  auto c = Campaign(source_, target_);
  EXPECT_EQ(FindRenewalCampaign(ctx_, db(), a_, source_, target_).ID, c.ID);
  // The same source and target are refused as a conflict, and a season cannot be renewed into
  // itself. The reversed pair used below is a different pair and is accepted.
  ExpectIs([&] { Campaign(source_, target_); }, ErrConflict, "same seasons again");
  EXPECT_THROW(Campaign(source_, source_), std::exception);
  ExpectIs([&] { LockRenewalCampaign(ctx_, db(), b_, c.ID); }, ErrNotFound, "other establishment");
  EXPECT_EQ(LockRenewalCampaign(ctx_, db(), a_, c.ID).Version, 1);

  // Starts at version 4, so the update that expects 3 is refused. The passed row must then keep
  // version 4, because the next call uses it again.
  auto at4 = Campaign(target_, source_, 4);
  auto edit = at4;
  edit.Name = "Nuovo";
  EXPECT_FALSE(UpdateRenewalCampaignVersioned(ctx_, db(), a_, edit, 3));
  EXPECT_EQ(edit.Version, 4);
  EXPECT_EQ(GetRenewalCampaign(ctx_, db(), a_, at4.ID).Name, "Rinnovi");
  edit.Status = "closed";
  edit.ClosedAt = t0_;
  // With the right version the stored one becomes 5, along with the closing time.
  EXPECT_TRUE(UpdateRenewalCampaignVersioned(ctx_, db(), a_, edit, 4));
  auto got = GetRenewalCampaign(ctx_, db(), a_, at4.ID);
  EXPECT_EQ(got.Version, 5);
  EXPECT_EQ(got.ClosedAt, t0_);
  // Version 5 is the current one, so the exception comes from the table check and not from a stale
  // version, which would only return false.
  edit.ClosedAt.reset();  // closed without a closing time breaks the table check
  EXPECT_THROW(UpdateRenewalCampaignVersioned(ctx_, db(), a_, edit, 5), std::exception);

  // Campaigns come newest first: the third heads the first page and the first one made is alone on
  // the second.
  auto third = Campaign(AddSeason(2028), target_);
  auto page = ListRenewalCampaigns(ctx_, db(), a_, 2, "", "", "");
  ASSERT_EQ(page.Items.size(), 2u);
  EXPECT_EQ(page.Items[0].ID, third.ID);
  auto rest = ListRenewalCampaigns(ctx_, db(), a_, 2, "", "", page.NextCursor);
  ASSERT_EQ(rest.Items.size(), 1u);
  EXPECT_EQ(rest.Items[0].ID, c.ID);
  EXPECT_TRUE(rest.NextCursor.empty());
  // The two open campaigns into target_ are c and third. The one closed above is the only match
  // for "closed".
  EXPECT_EQ(ListRenewalCampaigns(ctx_, db(), a_, 0, target_, "open", "").Items.size(), 2u);
  EXPECT_EQ(ListRenewalCampaigns(ctx_, db(), a_, 0, "", "closed", "").Items.size(), 1u);
  ExpectIs([&] { ListRenewalCampaigns(ctx_, db(), a_, 0, "", "", "!!"); }, ErrInvalidCursor, "bad cursor");
}

// One campaign with four proposals and one with none, to show what enters each sum.
TEST_P(PassTables, CampaignStatsSummedByTheDatabase) {
  auto c = Campaign(source_, target_);
  auto empty = Campaign(target_, source_);
  for (auto [status, total, sent] : std::vector<std::tuple<std::string, money::Cents, int>>{
           {"proposed", 10000, 1}, {"proposed", 10000, 0}, {"declined", 8000, 1}, {"converted", 12000, 2}}) {
    InsertRenewalProposal(ctx_, db(), a_, Proposal(c.ID, Pass(), status, total, sent));
  }
  // Sent is 3 although the counts add up to 4 sends: it counts proposals sent at least once, and
  // one was sent twice. The total is 10000 + 10000 + 12000 = 32000, so the declined 8000 is left
  // out.
  auto stats = RenewalCampaignStatsOf(ctx_, db(), a_, {c.ID, empty.ID});
  const auto& s = stats.at(c.ID);
  EXPECT_EQ(s.ByStatus, (std::map<std::string, std::int64_t>{{"converted", 1}, {"declined", 1}, {"proposed", 2}}));
  EXPECT_EQ(s.Sent, 3);
  EXPECT_EQ(s.TotalAmount, 32000);
  EXPECT_EQ(s.ConvertedAmount, 12000);
  // A campaign without proposals still has an entry with zeros, unlike the grouped counts of
  // partners, so it can be read without a presence check.
  EXPECT_TRUE(stats.at(empty.ID).ByStatus.empty());
  EXPECT_EQ(stats.at(empty.ID).TotalAmount, 0);
  EXPECT_TRUE(RenewalCampaignStatsOf(ctx_, db(), a_, {}).empty());
}

// A pass can have one open proposal across all campaigns. Once that one is declined, expired or
// converted, another campaign may propose the pass again.
TEST_P(PassTables, OneOpenProposalPerPass) {
  auto c1 = Campaign(source_, target_);
  auto c2 = Campaign(AddSeason(2028), target_);
  auto pass = Pass();
  auto open = Proposal(c1.ID, pass);
  InsertRenewalProposal(ctx_, db(), a_, open);
  ExpectIs([&] { InsertRenewalProposal(ctx_, db(), a_, Proposal(c2.ID, pass)); }, ErrConflict, "open elsewhere");
  // The pass is new and only the held booking is shared with the first proposal, so the conflict
  // can come from nothing else.
  auto held_twice = Proposal(c2.ID, Pass());
  held_twice.BookingID = open.BookingID;
  ExpectIs([&] { InsertRenewalProposal(ctx_, db(), a_, held_twice); }, ErrConflict, "held booking used twice");
  // The helper fills in the time of the answer, and it is removed here to show that an accepted
  // proposal without one cannot be stored.
  auto no_answer = Proposal(c2.ID, Pass(), "accepted");
  no_answer.RespondedAt.reset();
  EXPECT_THROW(InsertRenewalProposal(ctx_, db(), a_, no_answer), std::exception);

  // Starts well past the seasons used so far, since each round needs a new source season to make a
  // campaign with a pair of its own.
  int year = 2030;
  for (const char* final_status : {"declined", "expired", "converted"}) {
    // The proposal closed in a round is the one inserted at the end of the round before, so the
    // loop is a chain: close, check that nothing is open, propose again.
    auto p = LockRenewalProposal(ctx_, db(), a_, GetOpenRenewalProposalBySource(ctx_, db(), a_, pass).ID);
    // Kept apart because the update raises the version in the row it is given; afterwards
    // p.Version is no longer the value to compare with.
    auto v = p.Version;
    p.Status = final_status;
    p.RespondedAt = t0_;
    p.ResponseChannel = "system";
    ASSERT_TRUE(UpdateRenewalProposalVersioned(ctx_, db(), a_, p, v)) << final_status;
    EXPECT_EQ(p.Version, v + 1);
    ExpectIs([&] { GetOpenRenewalProposalBySource(ctx_, db(), a_, pass); }, ErrNotFound, final_status);
    // A fresh campaign may propose the pass again.
    auto next = Proposal(Campaign(AddSeason(year++), target_).ID, pass);
    InsertRenewalProposal(ctx_, db(), a_, next);
    // The held booking leads to one proposal, since it cannot be shared between two.
    EXPECT_EQ(GetRenewalProposalByBooking(ctx_, db(), a_, next.BookingID).ID, next.ID);
  }
  // The first proposal was updated in round one, so its version has moved on. Naming the version
  // before it must return false.
  auto stale = GetRenewalProposal(ctx_, db(), a_, open.ID);
  EXPECT_FALSE(UpdateRenewalProposalVersioned(ctx_, db(), a_, stale, stale.Version - 1));
  ExpectIs([&] { LockRenewalProposal(ctx_, db(), b_, open.ID); }, ErrNotFound, "other establishment");
}

// The same rule under concurrency: two campaigns propose one pass at once. Both proposals are
// built before the race, so their held bookings exist and the transactions differ only in the
// insert.
TEST_P(PassTables, ConcurrentProposalsOfOnePass) {
  auto c1 = Campaign(source_, target_);
  auto c2 = Campaign(AddSeason(2028), target_);
  auto pass = Pass();
  auto p1 = Proposal(c1.ID, pass);
  auto p2 = Proposal(c2.ID, pass);
  auto lost = salestest::Race(
      db(), [&](Tx& tx) { InsertRenewalProposal(ctx_, tx, a_, p1); },
      [&](Tx& tx) { InsertRenewalProposal(ctx_, tx, a_, p2); });
  ASSERT_TRUE(lost);
  EXPECT_TRUE(errors::Is(lost, ErrConflict)) << errors::Text(lost);
  // The first transaction is the one expected to win, so its proposal is the open one left for the
  // pass.
  EXPECT_EQ(GetOpenRenewalProposalBySource(ctx_, db(), a_, pass).ID, p1.ID);
}

// First which passes already count as taken for renewal, then which proposals are due for
// settling.
TEST_P(PassTables, OpenSourcesAndSync) {
  auto c = Campaign(source_, target_);
  // Four passes: one with a converted proposal, one with a live renewal booking, one whose renewal
  // was cancelled, and one untouched. Only the first two must be reported.
  auto converted = Pass(), held_renewal = Pass(), cancelled_renewal = Pass(), free = Pass();
  InsertRenewalProposal(ctx_, db(), a_, Proposal(c.ID, converted, "converted"));
  Booking(a_, customer_, {.Status = "held", .RenewalOf = held_renewal});
  Booking(a_, customer_, {.Status = "cancelled", .RenewalOf = cancelled_renewal});
  EXPECT_EQ(OpenRenewalSources(ctx_, db(), a_, {converted, held_renewal, cancelled_renewal, free, ""}),
            (std::set<std::string>{converted, held_renewal}));
  EXPECT_TRUE(OpenRenewalSources(ctx_, db(), a_, {}).empty());

  // What the job must settle: a confirmed held booking, a cancelled source, a passed deadline.
  auto now = t0_ + std::chrono::hours(24);
  // Makes one proposal with the given states of its pass and its held booking. The held booking's
  // status is set by a direct update, because the helper always creates it as "held".
  auto settle = [&](std::string pass_status, std::string held_status, Instant deadline, std::string status) {
    auto p = Proposal(c.ID, Pass(pass_status), status);
    p.DeadlineAt = deadline;
    db().Exec(ctx_, "UPDATE bookings SET status = $1 WHERE id = $2", {held_status, p.BookingID});
    InsertRenewalProposal(ctx_, db(), a_, p);
    return p.ID;
  };
  // The deadlines differ on purpose, because the result is expected in deadline order.
  auto later = now + std::chrono::hours(48);
  auto confirmed = settle("confirmed", "confirmed", later, "proposed");
  auto source_gone = settle("cancelled", "held", later + std::chrono::hours(1), "accepted");
  // The deadline equals now, and that already counts as passed.
  auto overdue = settle("confirmed", "held", now, "proposed");
  // Neither of these two may be returned. The declined one has both a confirmed booking and a
  // passed deadline but is already answered for good; the other has nothing to settle yet.
  settle("confirmed", "confirmed", now - std::chrono::hours(1), "declined");
  settle("confirmed", "held", later, "proposed");
  // No establishment is passed, so the call looks across all of them and each result carries its
  // establishment's id. The deadlines are now, 48 and 49 hours later, which gives the order below.
  auto got = RenewalProposalsToSync(ctx_, db(), now, 10);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (RenewalProposalRef{overdue, a_.ID()}));
  EXPECT_EQ(got[1].ID, confirmed);
  EXPECT_EQ(got[2].ID, source_gone);
  EXPECT_EQ(RenewalProposalsToSync(ctx_, db(), now, 2).size(), 2u);
}

// Five proposals, three of which match the search "ab" through a different field each: the spot
// label, the booking code and the customer's search text.
TEST_P(PassTables, ProposalListsAndDisplayRows) {
  auto c = Campaign(source_, target_);
  auto other_zone = Zone("Z2");
  // spot_ is changed before each proposal that needs its own spot, because the helper takes
  // whatever it holds at that moment. The proposals after the last change all share Z9.
  spot_ = Spot("Ab3");
  auto by_spot = Proposal(c.ID, Pass());
  spot_ = Spot("C1", other_zone);
  auto by_code = Proposal(c.ID, Pass(), "proposed", 0, 1);
  spot_ = Spot("Z9");
  db().Exec(ctx_, "UPDATE bookings SET code = 'AB77', paid_amount = 250 WHERE id = $1", {by_code.BookingID});
  auto by_name = Proposal(c.ID, Pass());
  // An address of blanks only. The next customer has a real address but is anonymised. Both must
  // be shown as having no email.
  by_name.CustomerID = Customer(a_, "Verdi", "Luca", "  ", false, "verdi luca xab");
  auto anonymous = Proposal(c.ID, Pass());
  anonymous.CustomerID = Customer(a_, "Neri", "", "x@y.it", true);
  auto plain = Proposal(c.ID, Pass());
  plain.CustomerID = Customer(a_, "Bianchi", "Sara", "s@b.it");
  for (const auto* p : {&by_spot, &by_code, &by_name, &anonymous, &plain}) InsertRenewalProposal(ctx_, db(), a_, *p);

  struct Case {
    const char* name;
    RenewalProposalFilter filter;
    std::vector<std::string> want;
  };
  // The search is trimmed and ignores case, so " aB " finds Ab3, AB77 and xab. "a_b" gives the
  // same three and a lone percent sign limits nothing, while a backslash is looked for as it
  // stands. Ids may repeat or be malformed without causing an error.
  for (const auto& k : std::vector<Case>{
           {"search", {.Search = " aB "}, {by_spot.ID, by_code.ID, by_name.ID}},
           {"percent alone", {.Search = "%"}, {by_spot.ID, by_code.ID, by_name.ID, anonymous.ID, plain.ID}},
           {"underscore is dropped", {.Search = "a_b"}, {by_spot.ID, by_code.ID, by_name.ID}},
           {"backslash is plain", {.Search = "a\\"}, {}},
           {"never sent", {.Sent = false}, {by_spot.ID, by_name.ID, anonymous.ID, plain.ID}},
           {"sent", {.Sent = true}, {by_code.ID}},
           {"zone", {.ZoneID = other_zone}, {by_code.ID}},
           {"ids", {.IDs = {plain.ID, "junk", plain.ID}}, {plain.ID}},
           {"status", {.Status = "accepted"}, {}},
       }) {
    EXPECT_EQ(ListRenewalProposalIDs(ctx_, db(), a_, c.ID, k.filter), k.want) << k.name;
  }
  EXPECT_TRUE(ListRenewalProposalIDs(ctx_, db(), b_, c.ID, {}).empty());

  // An empty filter gives the five rows in the order they were made, so the positions used below
  // refer to that order.
  auto page = ListRenewalProposalRows(ctx_, db(), a_, 0, c.ID, {}, "");
  ASSERT_EQ(page.Items.size(), 5u);
  EXPECT_TRUE(page.NextCursor.empty());
  const auto& code_row = page.Items[1];
  EXPECT_EQ(code_row.BookingCode, "AB77");
  EXPECT_EQ(code_row.PaidAmount, 250);
  EXPECT_EQ(code_row.BookingStatus, "held");
  // Zone and label come from the proposal's spot, which lies in the second zone.
  EXPECT_EQ(code_row.ZoneID, other_zone);
  EXPECT_EQ(code_row.SpotLabel, "C1");
  EXPECT_EQ(code_row.CustomerDisplayName, "Rossi Anna");
  EXPECT_FALSE(page.Items[2].CustomerHasEmail);  // blanks only
  EXPECT_FALSE(page.Items[3].CustomerHasEmail);  // anonymised
  EXPECT_EQ(page.Items[3].CustomerDisplayName, "Neri");
  EXPECT_TRUE(page.Items[4].CustomerHasEmail);
  // An empty campaign id means proposals of any campaign. Five rows with a limit of three split
  // into three and two, so the second page starts with the fourth one made, the anonymised
  // customer's.
  auto first = ListRenewalProposalRows(ctx_, db(), a_, 3, "", {}, "");
  ASSERT_EQ(first.Items.size(), 3u);
  auto second = ListRenewalProposalRows(ctx_, db(), a_, 3, "", {}, first.NextCursor);
  ASSERT_EQ(second.Items.size(), 2u);
  EXPECT_EQ(second.Items[0].Proposal.ID, anonymous.ID);
  ExpectIs([&] { ListRenewalProposalRows(ctx_, db(), a_, 3, "", {}, "x"); }, ErrInvalidCursor, "bad cursor");
  EXPECT_TRUE(RenewalProposalRows(ctx_, db(), a_, {}).empty());
}

// Covers the notes of a pass, then the lookup from lines to their bookings, which also works for
// ordinary ones.
TEST_P(PassTables, PassNotesAndLineBookings) {
  auto pass = Pass();
  auto ordinary = Booking(a_, customer_, {});
  auto later = t0_ + std::chrono::hours(1);
  // Each refused call has one thing wrong: the version, the kind of booking, or the establishment.
  // The last call succeeds with version 1, which shows that the refused ones had not raised it.
  EXPECT_FALSE(UpdateSeasonPassNotes(ctx_, db(), a_, pass, 0, "c", "i", later));  // a version behind
  EXPECT_FALSE(UpdateSeasonPassNotes(ctx_, db(), a_, ordinary, 1, "c", "i", later));
  EXPECT_FALSE(UpdateSeasonPassNotes(ctx_, db(), b_, pass, 1, "c", "i", later));
  EXPECT_TRUE(UpdateSeasonPassNotes(ctx_, db(), a_, pass, 1, "per il cliente", "interno", later));
  auto row = db().QueryOne(ctx_, "SELECT notes_customer, notes_internal, version, updated_at FROM bookings WHERE id = $1",
                           {pass});
  EXPECT_EQ(row.Get<std::string>(0), "per il cliente");
  EXPECT_EQ(row.Get<std::string>(1), "interno");
  EXPECT_EQ(row.Get<std::int64_t>(2), 2);
  EXPECT_EQ(row.Get<Instant>(3), later);

  auto spot = Spot("A1");
  auto l1 = Line(pass, spot);
  auto l2 = Line(ordinary, spot);
  // A repeated line appears once, while the empty and unknown ids are left out.
  EXPECT_EQ(PassLineBookingIDs(ctx_, db(), a_, {l2, "", l1, l2, NewID()}),
            (std::map<std::string, std::string>{{l1, pass}, {l2, ordinary}}));
  EXPECT_TRUE(PassLineBookingIDs(ctx_, db(), a_, {"", ""}).empty());
  EXPECT_TRUE(PassLineBookingIDs(ctx_, db(), b_, {l1}).empty());
}

// A ticket marks its booking on the map while it is valid, but owns that booking even after being
// voided. Assignment and moving exclude each other: a waiting ticket can only be assigned, and a
// placed one only moved.
TEST_P(PassTables, TicketOwnershipMarksAndAssignment) {
  auto spot = Spot("A1");
  auto other_zone = Zone("Z2");
  int number = 0;
  // The state columns are set together: a waiting ticket gets a provisional spot, and a voided one
  // gets both the status and the time. The number rises with each call, so no two tickets share
  // one on the same day.
  auto ticket = [&](std::string booking, bool waiting, bool voided, std::string kind = "sale") {
    auto id = NewID();
    db().Exec(ctx_,
              "INSERT INTO tickets (id, establishment_id, booking_id, ticket_date, ticket_number, kind, status, zone_id, "
              "needs_assignment, provisional_spot_id, holder_name, payment_method, gate_token, voided_at, created_at, "
              "updated_at) VALUES ($1, $2, $3, '2026-07-01', $4, $5, $6, $7, $8, $9, 'Anna', 'cash', $10, $11, $12, $12)",
              {id, a_.ID(), booking, ++number, kind, voided ? "voided" : "valid", zone_, waiting,
               waiting ? Value(spot) : Value(), "gate-token-" + id, voided ? Value(t0_) : Value(), t0_});
    return id;
  };
  auto waiting_bk = Booking(a_, customer_, {}), placed_bk = Booking(a_, customer_, {}),
       voided_bk = Booking(a_, customer_, {}), free_bk = Booking(a_, customer_, {});
  auto waiting = ticket(waiting_bk, true, false);
  auto placed = ticket(placed_bk, false, false, "entry");
  auto voided = ticket(voided_bk, false, true);

  auto marks = TicketMapMarks(ctx_, db(), a_, {waiting_bk, placed_bk, voided_bk, free_bk});
  // Of the four bookings, one has a voided ticket and one has none, which leaves two marks.
  ASSERT_EQ(marks.size(), 2u);
  for (const auto& m : marks) {
    EXPECT_EQ(m.NeedsAssignment, m.ID == waiting);
    EXPECT_EQ(m.HolderName, "Anna");
  }
  EXPECT_TRUE(TicketMapMarks(ctx_, db(), a_, {}).empty());
  // The voided ticket still owns its booking, although it no longer gives a mark.
  EXPECT_TRUE(TicketOwnsBooking(ctx_, db(), a_, voided_bk));
  EXPECT_FALSE(TicketOwnsBooking(ctx_, db(), a_, free_bk));
  EXPECT_FALSE(TicketOwnsBooking(ctx_, db(), b_, waiting_bk));
  EXPECT_EQ(TicketOwnedBookingIDs(ctx_, db(), a_, {free_bk, voided_bk, waiting_bk}),
            (std::set<std::string>{voided_bk, waiting_bk}));
  EXPECT_TRUE(TicketOwnedBookingIDs(ctx_, db(), a_, {}).empty());

  auto now = t0_ + std::chrono::hours(1);
  // Of the four refusals around the one success, the last repeats the same call: the ticket is no
  // longer waiting after being assigned, so a second assignment must not raise the version again.
  EXPECT_FALSE(MarkTicketMoved(ctx_, db(), a_, waiting, other_zone, now));  // still waiting for a spot
  EXPECT_FALSE(MarkTicketAssigned(ctx_, db(), a_, voided, zone_, now));
  EXPECT_FALSE(MarkTicketAssigned(ctx_, db(), b_, waiting, zone_, now));
  EXPECT_TRUE(MarkTicketAssigned(ctx_, db(), a_, waiting, zone_, now));
  EXPECT_FALSE(MarkTicketAssigned(ctx_, db(), a_, waiting, zone_, now));
  auto row = db().QueryOne(ctx_, "SELECT needs_assignment, provisional_spot_id, version FROM tickets WHERE id = $1",
                           {waiting});
  // Assigning clears both the waiting flag and the provisional spot and raises the version from 1
  // to 2. The move below then raises it to 3.
  EXPECT_FALSE(row.Get<bool>(0));
  EXPECT_TRUE(row.At(1).IsNull());
  EXPECT_EQ(row.Get<std::int64_t>(2), 2);
  EXPECT_TRUE(MarkTicketMoved(ctx_, db(), a_, waiting, other_zone, now));
  EXPECT_TRUE(MarkTicketMoved(ctx_, db(), a_, placed, other_zone, now));
  row = db().QueryOne(ctx_, "SELECT zone_id, version FROM tickets WHERE id = $1", {waiting});
  EXPECT_EQ(row.Get<std::string>(0), other_zone);
  EXPECT_EQ(row.Get<std::int64_t>(1), 3);
  EXPECT_FALSE(MarkTicketMoved(ctx_, db(), a_, voided, other_zone, now));
}

// Checks what a pass view takes from the lines and releases of its booking, read for many passes
// at once.
TEST_P(PassTables, PassViewPartsPickTheFirstLineAndCountReleases) {
  auto two_lines = Pass();
  auto no_spot = Pass();
  auto released = Pass();
  auto bare = Pass();
  auto a1 = Spot("A1"), a2 = Spot("A2");
  auto line = [&](const std::string& booking, const std::string& spot, int order) {
    auto id = Line(booking, spot);
    db().Exec(ctx_, "UPDATE booking_lines SET sort_order = $1 WHERE id = $2", {order, id});
    return id;
  };
  // The line to pick has order 1 and was made second. It beats a smaller id with order 2 and a
  // larger id with the same order, so sort order decides first and the id breaks ties.
  line(two_lines, a2, 2);
  auto first = line(two_lines, a1, 1);
  line(two_lines, a2, 1);  // same order, larger id
  auto spotless = NewID();
  // A pending line without a spot. It must still be picked, with its pack, and with an empty spot
  // id and label.
  db().Exec(ctx_,
            "INSERT INTO booking_lines (id, establishment_id, booking_id, pack_id, zone_id, assignment_status, "
            "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, 'pending', $6, $6)",
            {spotless, a_.ID(), no_spot, pack_, zone_, t0_});
  auto rl = line(released, a1, 0);
  auto buyer = Line(Booking(a_, customer_, {}), a1);
  auto r1 = Release(released, rl, a1, "2026-07-01", "AM");
  auto r2 = Release(released, rl, a1, "2026-07-01", "PM");
  auto r3 = Release(released, rl, a1, "2026-07-02", "AM");
  InsertSeasonReleases(ctx_, db(), a_, {r1, r2, r3});
  ASSERT_TRUE(RevokeSeasonRelease(ctx_, db(), a_, r1.ID, t0_));
  ASSERT_TRUE(MarkSeasonReleaseResold(ctx_, db(), a_, 500, r3.ID, buyer, t0_));

  auto parts = SeasonPassPartsOf(ctx_, db(), a_, {two_lines, no_spot, released, bare, "", two_lines});
  EXPECT_EQ(parts.at(two_lines).LineID, first);
  EXPECT_EQ(parts.at(two_lines).SpotLabel, "A1");
  EXPECT_EQ(parts.at(no_spot).LineID, spotless);
  EXPECT_EQ(parts.at(no_spot).PackID, pack_);
  EXPECT_EQ(parts.at(no_spot).SpotID, "");
  EXPECT_EQ(parts.at(no_spot).SpotLabel, "");
  // Three releases, of which the revoked one does not count: the open one on 1 July and the resold
  // one on 2 July make 2. The credit of 500 comes from the resale alone.
  EXPECT_EQ(parts.at(released).ReleasedDays, 2);
  EXPECT_EQ(parts.at(released).CreditAmount, 500);
  // A pass without lines has no entry, so callers must look before they read. The repeated and
  // empty ids in the request are harmless.
  EXPECT_FALSE(parts.contains(bare));
  EXPECT_TRUE(SeasonPassPartsOf(ctx_, db(), a_, {}).empty());
  EXPECT_TRUE(SeasonPassPartsOf(ctx_, db(), b_, {two_lines}).empty());
}

// Covers the list filters, the single view with its joined fields, and the plain reads, which are
// all bound to the establishment.
TEST_P(PassTables, PassViewsListsAndScopedReads) {
  // The first name is only blanks, and the display name must come out as "Bianchi" with no
  // trailing space.
  auto other = Customer(a_, "Bianchi", "  ");
  auto p1 = Booking(a_, customer_, {.Status = "confirmed", .SeasonID = source_, .SeasonPass = true,
                                    .StartsOn = "2026-05-01"});
  auto p2 = Booking(a_, customer_, {.Status = "cancelled", .SeasonID = target_, .SeasonPass = true,
                                    .StartsOn = "2026-06-15"});
  auto p3 = Booking(a_, other, {.Status = "confirmed", .SeasonID = source_, .SeasonPass = true});
  auto ordinary = Booking(a_, customer_, {});
  auto a1 = Spot("A1"), a2 = Spot("A2");
  // The first pass has two lines, A1 first by sort order. An ordinary booking also has a line on
  // A2, so the spot filter must still leave out bookings that are not passes.
  auto l1 = Line(p1, a1);
  db().Exec(ctx_, "UPDATE booking_lines SET sort_order = 0 WHERE id = $1", {l1});
  auto second = Line(p1, a2);
  db().Exec(ctx_, "UPDATE booking_lines SET sort_order = 5 WHERE id = $1", {second});
  Line(ordinary, a2);
  auto r = Release(p1, l1, a1, "2026-07-01", "AM");
  InsertSeasonReleases(ctx_, db(), a_, {r});

  auto ids = [](const auto& views) {
    std::vector<std::string> out;
    for (const auto& v : views) out.push_back(v.Booking.ID);
    return out;
  };
  using V = std::vector<std::string>;
  // The spot filter looks at any line of a pass: p1 is found through A2 although its view shows
  // A1. A filter value that is not an id gives an empty list, not an error.
  const struct {
    const char* what;
    SeasonPassFilter filter;
    V want;
  } cases[] = {
      {"all passes by id", {}, {p1, p2, p3}},
      {"season", {.SeasonID = source_}, {p1, p3}},
      {"customer", {.CustomerID = other}, {p3}},
      {"status", {.Status = "cancelled"}, {p2}},
      {"spot of a second line", {.SpotID = a2}, {p1}},
      {"unknown spot", {.SpotID = NewID()}, {}},
      {"not an id", {.SeasonID = "x"}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(ListSeasonPasses(ctx_, db(), a_, c.filter, 0, "").Items), c.want) << c.what;
  // Three passes with a limit of two: the cursor of the first page must lead to the third pass and
  // then end.
  auto page = ListSeasonPasses(ctx_, db(), a_, {}, 2, "");
  EXPECT_EQ(ids(page.Items), (V{p1, p2}));
  auto rest = ListSeasonPasses(ctx_, db(), a_, {}, 2, page.NextCursor);
  EXPECT_EQ(ids(rest.Items), V{p3});
  EXPECT_EQ(rest.NextCursor, "");
  EXPECT_TRUE(ListSeasonPasses(ctx_, db(), b_, {}, 0, "").Items.empty());

  auto v = GetSeasonPass(ctx_, db(), a_, p1);
  EXPECT_EQ(v.LineID, l1);
  EXPECT_EQ(v.SpotID, a1);
  EXPECT_EQ(v.SpotLabel, "A1");
  EXPECT_EQ(v.PackID, pack_);
  EXPECT_EQ(v.ReleasedDays, 1);
  EXPECT_EQ(v.CustomerDisplayName, "Rossi Anna");
  EXPECT_EQ(GetSeasonPass(ctx_, db(), a_, p3).CustomerDisplayName, "Bianchi");
  // A pass without lines is still returned, with an empty line id.
  EXPECT_EQ(GetSeasonPass(ctx_, db(), a_, p2).LineID, "");
  ExpectIs([&] { GetSeasonPass(ctx_, db(), a_, ordinary); }, ErrNotFound, "ordinary booking");
  ExpectIs([&] { GetSeasonPass(ctx_, db(), b_, p1); }, ErrNotFound, "other establishment");
  // The customer's passes include the cancelled one and start with the later: p2 begins on 15
  // June, p1 on 1 May.
  EXPECT_EQ(ids(SeasonPassesOfCustomer(ctx_, db(), a_, customer_)), (V{p2, p1}));
  EXPECT_TRUE(SeasonPassesOfCustomer(ctx_, db(), b_, customer_).empty());

  // Unlike GetSeasonPass, this read accepts an ordinary booking. Malformed ids and rows of another
  // establishment give ErrNotFound alike.
  EXPECT_EQ(PassGetBooking(ctx_, db(), a_, ordinary).ID, ordinary);
  EXPECT_EQ(PassGetBookingLine(ctx_, db(), a_, second).SortOrder, 5);
  EXPECT_EQ(PassGetSpot(ctx_, db(), a_, a2).Label, "A2");
  ExpectIs([&] { PassGetBookingLine(ctx_, db(), b_, l1); }, ErrNotFound, "line elsewhere");
  ExpectIs([&] { PassGetSpot(ctx_, db(), b_, a1); }, ErrNotFound, "spot elsewhere");
  ExpectIs([&] { PassGetBooking(ctx_, db(), a_, "x"); }, ErrNotFound, "not an id");

  // Inserted out of order. Asked for 1 to 4 July, the one on 5 July is outside the range and the
  // one on 3 July is of kind "booking", so three remain, by day and then half day.
  for (auto [day, slot, kind] : {std::tuple{"2026-07-02", "PM", "season"}, {"2026-07-02", "AM", "season"},
                                 {"2026-07-01", "PM", "season"}, {"2026-07-05", "AM", "season"},
                                 {"2026-07-03", "AM", "booking"}}) {
    db().Exec(ctx_,
              "INSERT INTO spot_allocations (id, establishment_id, spot_id, date, slot, kind, booking_id, "
              "booking_line_id, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
              {NewID(), a_.ID(), a1, D(day), slot, kind, p1, l1, t0_});
  }
  std::vector<std::string> got;
  for (const auto& sa : SeasonAllocationsOfLine(ctx_, db(), a_, l1, D("2026-07-01"), D("2026-07-04")))
    got.push_back(sa.Date.String() + sa.Slot);
  EXPECT_EQ(got, (V{"2026-07-01PM", "2026-07-02AM", "2026-07-02PM"}));
  EXPECT_TRUE(SeasonAllocationsOfLine(ctx_, db(), b_, l1, D("2026-07-01"), D("2026-07-31")).empty());
}

// First which passes of a season can be proposed for renewal, then the extras of a single line.
TEST_P(PassTables, RenewalCandidatesAndLineExtras) {
  auto seed = [&](std::string status, std::string season) {
    return Booking(a_, customer_, {.Status = std::move(status), .SeasonID = std::move(season), .SeasonPass = true});
  };
  auto confirmed = seed("confirmed", source_);
  auto cancelled = seed("cancelled", source_);
  auto completed = seed("completed", source_);
  auto checked_in = seed("checked_in", source_);
  auto elsewhere = seed("confirmed", target_);
  Booking(a_, customer_, {.Status = "confirmed", .SeasonID = source_});  // not a pass
  auto line = Line(confirmed, Spot("A1"));
  auto ids = [](const auto& views) {
    std::vector<std::string> out;
    for (const auto& v : views) out.push_back(v.Booking.ID);
    return out;
  };
  using V = std::vector<std::string>;
  // No list at all means the season's passes in a renewable status, so the cancelled one is out. A
  // given list takes any status but still only that season's passes. A list holding just an empty
  // id is a request for nothing, not for everything.
  const struct {
    const char* what;
    std::optional<V> asked;
    V want;
  } cases[] = {
      {"renewable statuses", std::nullopt, {confirmed, completed, checked_in}},
      {"asked for, any status", V{cancelled, confirmed, "", cancelled}, {confirmed, cancelled}},
      {"another season's pass", V{elsewhere}, {}},
      {"nothing asked", V{""}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(RenewalCandidates(ctx_, db(), a_, source_, c.asked)), c.want) << c.what;
  auto views = RenewalCandidates(ctx_, db(), a_, source_, V{confirmed});
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].LineID, line);
  EXPECT_TRUE(RenewalCandidates(ctx_, db(), b_, source_, std::nullopt).empty());

  auto extra = NewID();
  db().Exec(ctx_,
            "INSERT INTO extras (id, establishment_id, code, pricing_unit, created_at, updated_at) VALUES ($1, $2, "
            "'OMB', 'per_day', $3, $3)",
            {extra, a_.ID(), t0_});
  // A second line of the same booking, so its extra shows whether the read goes by line or by the
  // whole booking.
  auto other_line = Line(confirmed, Spot("A2"));
  V want;
  // The first line holds the same extra twice, and both rows must be returned. Their ids are
  // collected and sorted because the result is expected in id order.
  for (auto [on, qty] : {std::pair{line, 2}, {line, 1}, {other_line, 3}}) {
    auto id = NewID();
    db().Exec(ctx_,
              "INSERT INTO booking_line_extras (id, establishment_id, booking_id, booking_line_id, extra_id, quantity, "
              "total, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, 0, $7, $7)",
              {id, a_.ID(), confirmed, on, extra, qty, t0_});
    if (on == line) want.push_back(id);
  }
  std::ranges::sort(want);
  auto extras = LineExtrasOf(ctx_, db(), a_, line);
  V got;
  for (const auto& e : extras) got.push_back(e.ID);
  EXPECT_EQ(got, want);
  EXPECT_EQ(extras.front().ExtraID, extra);
  EXPECT_TRUE(LineExtrasOf(ctx_, db(), b_, line).empty());
  EXPECT_TRUE(LineExtrasOf(ctx_, db(), a_, NewID()).empty());
}

// Covers the reads used when a waiting ticket is given its spot, and the rule that a number is
// used once a day.
TEST_P(PassTables, TicketRowsForAssignment) {
  auto z2 = Zone("Z2");
  auto spot = Spot("A1");
  // The spot is switched off to show that the read for assignment still returns it, leaving its
  // state for the caller to judge.
  db().Exec(ctx_, "UPDATE spots SET active = $1 WHERE id = $2", {false, spot});
  // Stores the ticket through InsertTicket and returns the row, which the last part copies to
  // build a clash. Each ticket gets a booking of its own and a gate token made from its id.
  auto ticket = [&](std::int64_t number, std::string zone, bool waiting, bool voided, std::string kind = "sale",
                    const char* day = "2026-07-01") {
    Ticket t;
    t.ID = NewID();
    t.BookingID = Booking(a_, customer_, {});
    t.TicketDate = D(day);
    t.TicketNumber = number;
    t.Kind = std::move(kind);
    t.Status = voided ? "voided" : "valid";
    t.ZoneID = std::move(zone);
    t.NeedsAssignment = waiting;
    t.ProvisionalSpotID = waiting ? std::optional(spot) : std::nullopt;
    t.HolderName = "Anna";
    t.TotalAmount = 1500;
    t.PaymentMethod = "card";
    if (voided) t.VoidedAt = t0_;
    t.GateToken = "gate-token-" + t.ID;
    t.CreatedAt = t.UpdatedAt = t0_;
    InsertTicket(ctx_, db(), a_, t);
    return t;
  };
  // Of six tickets only 3 and 1 qualify for 1 July: 2 and 4 are not waiting, 5 is voided and 6
  // waits on the next day. Number 3 is stored first, so the order 1, 3 shows sorting by number.
  auto third = ticket(3, zone_, true, false);
  auto first = ticket(1, z2, true, false);
  ticket(2, zone_, false, false);
  ticket(4, zone_, false, false, "entry");
  auto voided = ticket(5, zone_, false, true);
  ticket(6, zone_, true, false, "sale", "2026-07-02");

  // An empty zone means any zone, while an unknown one gives an empty list.
  auto numbers = [&](std::string_view zone) {
    std::vector<std::int64_t> out;
    for (const auto& t : ListUnassignedTicketRows(ctx_, db(), a_, D("2026-07-01"), zone)) out.push_back(t.TicketNumber);
    return out;
  };
  using N = std::vector<std::int64_t>;
  EXPECT_EQ(numbers(""), (N{1, 3}));
  EXPECT_EQ(numbers(zone_), N{3});
  EXPECT_EQ(numbers(NewID()), N{});
  EXPECT_TRUE(ListUnassignedTicketRows(ctx_, db(), b_, D("2026-07-01"), "").empty());

  auto got = GetTicketForAssignment(ctx_, db(), a_, third.ID);
  EXPECT_EQ(got.ProvisionalSpotID, spot);
  EXPECT_EQ(got.TotalAmount, 1500);
  EXPECT_EQ(got.TicketDate, D("2026-07-01"));
  EXPECT_EQ(got.CreatedAt, t0_);
  // A voided ticket can still be read for assignment, with its voiding time, so callers have to
  // check for it.
  EXPECT_EQ(GetTicketForAssignment(ctx_, db(), a_, voided.ID).VoidedAt, t0_);
  ExpectIs([&] { GetTicketForAssignment(ctx_, db(), b_, first.ID); }, ErrNotFound, "ticket elsewhere");
  EXPECT_FALSE(GetSpotForAssignment(ctx_, db(), a_, spot).Active);
  ExpectIs([&] { GetSpotForAssignment(ctx_, db(), b_, spot); }, ErrNotFound, "spot elsewhere");

  // A copy with a new id, booking and gate token. Only the day and the number are left to clash,
  // so the error cannot come from another unique column.
  auto twin = first;
  twin.ID = NewID();
  twin.BookingID = Booking(a_, customer_, {});
  twin.GateToken = "gate-token-" + twin.ID;
  try {
    InsertTicket(ctx_, db(), a_, twin);  // the day's number 1 again
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    // Both tests must hold for the same exception: it counts as the store's conflict and is still
    // recognised as the database's unique violation.
    EXPECT_TRUE(errors::Is(e, ErrConflict)) << e.what();
    EXPECT_TRUE(IsUniqueViolation(e)) << e.what();
  }
}

// Runs the whole suite once for each dialect that TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, PassTables, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
