/*
 * Tests the steps that the booking service's areas share: merging allocation summaries, filling in
 * default time limits, writing audit entries with their events, and applying an allocation to a
 * booking's lines. A peer class forwards to the service's private members, so the steps run
 * directly and not through a public operation. FrameTest stores one booking before each of its
 * tests, which hand that booking to the peer and then read back the database or a recording
 * double. Its tests run once per store dialect; the merge test needs no database and runs once.
 */
#include <gtest/gtest.h>

#include "domain/booking/fixture_testing.h"
#include "store/bookings.h"

namespace velmora::booking {

// Reaches the shared steps the areas build on.
class ServiceTestPeer {
 public:
  explicit ServiceTestPeer(const Service& s) : s_(s) {}
  // Fixes the system actor and the action "booking.test", so a test varies just the event type,
  // the previous status and the changes.
  void RecordAs(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                const store::Booking& b, std::string_view event, std::string_view prev, nlohmann::json changes) {
    s_.recordAs(ctx, q, audit::SystemActor(), scope, b, "booking.test", event, prev, std::move(changes),
                std::nullopt);
  }
  void ApplyAllocation(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       const store::Booking& b, std::vector<store::BookingLine>& lines,
                       const std::optional<Allocation>& a, std::string_view kind, Instant at) {
    s_.applyAllocation(ctx, q, scope, b, lines, a, kind, at);
  }
  // The reference points into the service and not into the peer, so it stays valid when the peer
  // is a temporary, as in SettingsDefaults.
  const Deps& D() const { return s_.deps_; }

 private:
  const Service& s_;
};

namespace {

using testing::BookingTest;
using testing::D;

// Row counts add up (2 + 3 = 5 spot rows, 1 + 0 = 1 pool row), while ids and dates become a union.
TEST(Frame, MergeAlloc) {
  Allocation early;
  early.Lines = {{"l1", "s1", "assigned"}};
  early.SpotRows = 2;
  early.PoolRows = 1;
  early.SpotIDs = {"a"};
  early.PoolIDs = {"p"};
  early.Dates = {D("2026-07-01")};
  Allocation late;
  late.Lines = {{"l2", "s2", "pending"}};
  late.SpotRows = 3;
  // "a" is also in the early summary, so a merge that merely appended would give it twice.
  late.SpotIDs = {"b", "a"};
  late.PoolIDs = {"q", "p"};
  late.Dates = {D("2026-07-01"), D("2026-07-02")};

  // With one side missing the other comes back as it is; with both missing there is no summary at
  // all.
  EXPECT_FALSE(mergeAlloc(std::nullopt, std::nullopt));
  EXPECT_EQ(mergeAlloc(early, std::nullopt)->SpotIDs, early.SpotIDs);
  EXPECT_EQ(mergeAlloc(std::nullopt, late)->SpotIDs, late.SpotIDs);

  auto m = mergeAlloc(early, late);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Lines, late.Lines);  // only the later line results
  EXPECT_EQ(m->SpotRows, 5);
  EXPECT_EQ(m->PoolRows, 1);
  EXPECT_EQ(m->SpotIDs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m->PoolIDs, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(m->Dates, (std::vector<Date>{D("2026-07-01"), D("2026-07-02")}));
}

class FrameTest : public BookingTest {
 protected:
  // A stored booking with a pending line and one on A2.
  void SetUp() override {
    BookingTest::SetUp();
    // A skip in the base setup only ends that function, so without this check the booking would be
    // stored on a half-built fixture.
    if (IsSkipped()) return;
    auto s = StoreBooking("confirmed", {"", spots_[1]});
    booking_ = s.Booking;
    lines_ = s.Lines;
  }

  store::Booking booking_;
  std::vector<store::BookingLine> lines_;
};

// Zero and negative limits both fall back to 10 minutes for a hold and 72 hours for an approval,
// while a positive value is kept, even one as short as 30 seconds.
TEST_P(FrameTest, SettingsDefaults) {
  struct Case {
    Duration hold, approval, want_hold, want_approval;
  } cases[] = {
      {Duration::zero(), Duration::zero(), std::chrono::minutes(10), std::chrono::hours(72)},
      {-std::chrono::seconds(5), -std::chrono::seconds(1), std::chrono::minutes(10), std::chrono::hours(72)},
      {std::chrono::seconds(30), std::chrono::hours(1), std::chrono::seconds(30), std::chrono::hours(1)},
  };
  for (const auto& c : cases) {
    auto deps = NewDeps();
    deps.HoldTTL = c.hold;
    deps.ApprovalTTL = c.approval;
    Service s(deps);
    EXPECT_EQ(ServiceTestPeer(s).D().HoldTTL, c.want_hold);
    EXPECT_EQ(ServiceTestPeer(s).D().ApprovalTTL, c.want_approval);
    // WithDB yields a second service with its own dependencies, so the first keeps its database.
    // The null one is stored here and no query runs on it.
    auto other = s.WithDB(nullptr);
    EXPECT_EQ(ServiceTestPeer(other).D().DB, nullptr);
    EXPECT_EQ(ServiceTestPeer(s).D().DB, &db());
  }
}

TEST_P(FrameTest, RecordAsWritesStatusChangeOnlyWhenItChanged) {
  ServiceTestPeer peer(*bookings_);
  // Reads the newest audit entry of the booking, which relies on later entries having greater ids.
  auto diff = [&]() {
    auto r = db().QueryOne(ctx_, "SELECT diff FROM audit_log WHERE entity_id = $1 ORDER BY id DESC LIMIT 1",
                           {booking_.ID});
    return nlohmann::json::parse(r.Get<std::string>(0));
  };
  // The booking is stored as confirmed, so a previous status of "held" adds both status fields
  // beside the caller's note.
  peer.RecordAs(ctx_, db(), a_, booking_, "", "held", nlohmann::json{{"note", 1}});
  EXPECT_EQ(diff(), (nlohmann::json{{"note", 1}, {"from_status", "held"}, {"to_status", "confirmed"}}));
  // Here the previous status equals the current one, so no status fields are added, and null
  // changes are stored as an empty object.
  peer.RecordAs(ctx_, db(), a_, booking_, "booking.confirmed", "confirmed", nullptr);
  EXPECT_EQ(diff(), nlohmann::json::object());
  // The empty event type wrote no event; the other wrote one with the previous status.
  auto events = BookingEvents();
  // The fixture inserts its booking straight through the store, so the one event counted here
  // comes from the second call.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "booking.confirmed");
  const auto& payload = events[0].second;
  EXPECT_EQ(payload["booking_id"], booking_.ID);
  EXPECT_EQ(payload["previous_status"], "confirmed");
  EXPECT_EQ(payload["starts_on"], "2026-07-01");
}

// Records every resale mark it is asked for.
class recordingReleases final : public Releases {
 public:
  struct Mark {
    std::string line, spot;
    std::vector<Date> days;
  };
  void MarkResold(const Context&, store::Querier&, const store::EstablishmentScope&, std::string_view line_id,
                  std::string_view spot_id, const std::vector<Date>& days, const calendar::Slots&) const override {
    marks.push_back({std::string(line_id), std::string(spot_id), days});
  }
  void UnmarkResold(const Context&, store::Querier&, const store::EstablishmentScope&,
                    std::string_view line_id) const override {
    unmarked.emplace_back(line_id);
  }
  // The interface's methods are const, so the lists must be mutable for the calls to be recorded.
  mutable std::vector<Mark> marks;
  mutable std::vector<std::string> unmarked;
};

TEST_P(FrameTest, ApplyAllocation) {
  auto releases = std::make_shared<recordingReleases>();
  auto deps = NewDeps();
  deps.Releases = releases;
  Service svc(deps);
  ServiceTestPeer peer(svc);
  Instant later = created_ + std::chrono::hours(1);

  Allocation a;
  // The second entry names no line of this booking, so it must change nothing; the line on A2
  // keeps its spot and its update time.
  a.Lines = {{lines_[0].ID, spots_[0], "assigned"}, {"not-a-line-of-these", spots_[2], "assigned"}};
  // Season rows never mark resales.
  auto lines = lines_;
  peer.ApplyAllocation(ctx_, db(), a_, booking_, lines, a, "season", later);
  EXPECT_TRUE(releases->marks.empty());
  // The caller's lines are updated in place, as well as the stored rows checked below.
  EXPECT_EQ(lines[0].SpotID, spots_[0]);
  EXPECT_EQ(lines[0].UpdatedAt, later);
  EXPECT_EQ(lines[1].UpdatedAt, created_);  // untouched by the summary

  auto stored = store::ListBookingLines(ctx_, db(), a_, {booking_.ID});
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].SpotID, spots_[0]);
  EXPECT_EQ(stored[0].AssignmentStatus, "assigned");

  // Any other kind marks every assigned line with a spot, changed or not, over the whole stay.
  lines = lines_;
  peer.ApplyAllocation(ctx_, db(), a_, booking_, lines, a, "booking", later);
  // The first line is marked because the summary has just given it A1, the second because it was
  // already assigned to A2.
  ASSERT_EQ(releases->marks.size(), 2u);
  EXPECT_EQ(releases->marks[0].line, lines_[0].ID);
  EXPECT_EQ(releases->marks[1].line, lines_[1].ID);
  EXPECT_EQ(releases->marks[1].spot, spots_[1]);
  // Both ends of the stay count: 1 to 3 July gives three days.
  EXPECT_EQ(releases->marks[1].days, (std::vector<Date>{D("2026-07-01"), D("2026-07-02"), D("2026-07-03")}));

  // Without a summary nothing happens.
  releases->marks.clear();
  peer.ApplyAllocation(ctx_, db(), a_, booking_, lines, std::nullopt, "booking", later);
  EXPECT_TRUE(releases->marks.empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, FrameTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking
