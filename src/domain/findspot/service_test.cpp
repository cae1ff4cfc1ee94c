/*
 * Covers the service in two parts. Plain tests exercise the query checks and the helpers that
 * derive formula, booking lines and proposal ids. The fixture tests run Search and Book with real
 * tables behind the authorization, while candidates, quotes and bookings come from fakes whose
 * counters show which steps were reached. That makes the order of the steps testable, as well as
 * their results.
 */
#include "domain/findspot/service.h"

#include <atomic>

#include <gtest/gtest.h>

#include "domain/booking/errors.h"
#include "domain/configerr/testing.h"
#include "domain/establishment/testing.h"
#include "domain/findspot/findspot_testing.h"
#include "domain/ticketing/errors.h"
#include "store/errors.h"
#include "store/ids.h"
#include "store/tables_fixture_testing.h"

namespace velmora::findspot {
namespace {

using calendar::Date;
using configerr::FieldError;
using configerr::ValidationError;
using configerr::testing::FieldsOf;
using testing::Day;

// Count and Limit stay 0, as in a request that leaves them out.
Query Stay(unsigned from, unsigned to, std::string slots = "FULL") {
  Query q;
  q.StartsOn = Day(from);
  q.EndsOn = Day(to);
  q.Slots = calendar::Slots(std::move(slots));
  return q;
}

TEST(FindSpotQuery, Validation) {
  struct Case {
    const char* name;
    std::function<void(Query&)> change;
    std::vector<FieldError> want;
  };
  const std::string bad_feature = "Caratteristica non valida.";
  // Each case changes a valid stay of days 1 to 3. The expected errors are compared as a list, so
  // they must stand in the order validate adds them.
  const Case cases[] = {
      {"dates missing",
       [](Query& q) { q.StartsOn = q.EndsOn = Date(); },
       {{"starts_on", "Campo obbligatorio."}, {"ends_on", "Campo obbligatorio."}}},
      {"91 days on is the longest stay", [](Query& q) { q.EndsOn = q.StartsOn.AddDays(91); }, {}},
      {"92 days on is too long",
       [](Query& q) { q.EndsOn = q.StartsOn.AddDays(92); },
       {{"ends_on", "Al massimo 92 giorni."}}},
      {"the end before the start is only an ordering error",
       [](Query& q) { q.EndsOn = q.StartsOn.AddDays(-200); },
       {{"ends_on", "Deve essere successiva o uguale a starts_on."}}},
      {"slots", [](Query& q) { q.Slots = calendar::Slots("full"); }, {{"slots", "Usa AM, PM o FULL."}}},
      {"formula", [](Query& q) { q.Formula = "weekend"; }, {{"formula", "Formula sconosciuta."}}},
      {"an empty formula follows from the stay", [](Query& q) { q.Formula = ""; }, {}},
      {"bounds",
       [](Query& q) {
         // Each value is one above its maximum, and all three are reported together.
         q.Count = 21;
         q.MaxSpotChanges = 4;
         q.Limit = 51;
       },
       {{"count", "Tra 1 e 20."}, {"max_spot_changes", "Tra 0 e 3."}, {"limit", "Tra 1 e 50."}}},
      {"negative bounds",
       [](Query& q) {
         // Zero is not among the bad values: for count and limit it stands for the default, and no
         // spot changes is a valid wish.
         q.Count = -1;
         q.MaxSpotChanges = -1;
         q.Limit = -1;
       },
       {{"count", "Tra 1 e 20."}, {"max_spot_changes", "Tra 0 e 3."}, {"limit", "Tra 1 e 50."}}},
      {"features too long or blank",
       [](Query& q) { q.Attributes = {"shade", "front", std::string(33, 'x'), "   "}; },
       {{"attributes[2]", bad_feature}, {"attributes[3]", bad_feature}}},
      {"32 bytes is a feature", [](Query& q) { q.Attributes = {std::string(32, 'x')}; }, {}},
      {"eleven features, each still checked",
       [](Query& q) {
         // Too many features does not stop the check of each one, so the blank at index 4 is
         // reported too.
         q.Attributes = std::vector<std::string>(11, "a");
         q.Attributes[4] = "";
       },
       {{"attributes", "Al massimo 10 attributi."}, {"attributes[4]", bad_feature}}},
  };
  for (const auto& c : cases) {
    Query q = Stay(1, 3);
    c.change(q);
    if (c.want.empty()) {
      EXPECT_NO_THROW(validate(q)) << c.name;
    } else {
      EXPECT_EQ(FieldsOf([&] { validate(q); }), c.want) << c.name;
    }
  }

  // validate also writes back: zero count and limit become 1 and 10, and the feature loses its
  // surrounding blanks.
  Query q = Stay(1, 1);
  q.Attributes = {"  shade\t"};
  validate(q);
  EXPECT_EQ(q.Count, 1);
  EXPECT_EQ(q.Limit, 10);
  EXPECT_EQ(q.Attributes, std::vector<std::string>{"shade"});
}

TEST(FindSpotQuery, FormulaLinesAndIDs) {
  struct Case {
    unsigned from, to;
    const char* slots;
    std::optional<std::string> formula;
    // A given formula wins even when it does not fit the stay, as "season" for one morning shows;
    // an empty one is derived like a missing one.
    const char* want;
  } cases[] = {
      {1, 2, "FULL", std::nullopt, "multi_day"}, {1, 1, "FULL", std::nullopt, "day"},
      {1, 1, "AM", std::nullopt, "half_day"},    {1, 1, "AM", "", "half_day"},
      {1, 1, "AM", "season", "season"},
  };
  for (const auto& c : cases) {
    Query q = Stay(c.from, c.to, c.slots);
    q.Formula = c.formula;
    EXPECT_EQ(formulaOf(q), c.want) << c.from << "-" << c.to << " " << c.slots;
  }

  // The first line changes from s1 to s2 on day 5, the second keeps s3 for all seven days, so both
  // forms of a booking line are covered.
  availability::Interval all{Day(1), Day(7), calendar::Slots("AM")};
  availability::Proposal p;
  p.Lines = {{{{"s1", {Day(1), Day(4), calendar::Slots("AM")}}, {"s2", {Day(5), Day(7), calendar::Slots("AM")}}}},
             {{{"s3", all}}}};
  auto lines = ProposalLines(p, "pack");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].PackID, "pack");
  EXPECT_EQ(lines[0].SpotID, "s1");
  EXPECT_EQ(lines[0].Segments, (std::vector<SegmentInput>{{"s1", Day(1), Day(4)}, {"s2", Day(5), Day(7)}}));
  EXPECT_EQ(lines[1].SpotID, "s3");
  // A line without a change names its spot in SpotID alone.
  EXPECT_TRUE(lines[1].Segments.empty());

  const std::string id = ProposalID(p);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Another half-day and another score leave the id as it was, while another spot must change it.
  auto other_slots = p;
  other_slots.Lines[1].Segments[0].Interval.Slots = calendar::Slots("PM");
  other_slots.score = 99;
  EXPECT_EQ(ProposalID(other_slots), id) << "slots and score are not part of the identity";
  auto moved = p;
  moved.Lines[1].Segments[0].SpotID = "s4";
  EXPECT_NE(ProposalID(moved), id);
}

// Fixture with one principal who owns the establishment's organisation and one who does not. The
// candidates come from a fake that counts its calls.
class FindSpotService : public store::TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    if (IsSkipped()) return;
    owner_.Kind = std::string(auth::KindUser);
    owner_.UserID = store::NewID();
    owner_.Grants = {{org_.ID, "", "owner"}};
    stranger_ = owner_;
    // The same user with the same role, but for an organisation that does not own the
    // establishment, so only the grant's target can make the difference.
    stranger_.Grants = {{store::NewID(), "", "owner"}};
    occupancy_ = std::make_shared<testing::FakeOccupancy>();
  }

  Service Make(std::shared_ptr<Quoter> quoter = nullptr, std::shared_ptr<Booker> booker = nullptr) {
    // The null clock and log are replaced by the constructor's defaults. The service holds the
    // fake in use at this moment, so a test that swaps occupancy_ must call Make again.
    return Service(Deps{&db(), nullptr, occupancy_, std::move(quoter), std::move(booker), nullptr});
  }

  // n spots in row A, all free over July 1..10.
  void Row(int n) {
    for (int i = 1; i <= n; ++i) occupancy_->Add(fmt::format("A{}", i), "A", i);
    occupancy_->OpenAll(1, 10);
  }

  auth::Principal owner_, stranger_;
  std::shared_ptr<testing::FakeOccupancy> occupancy_;
};

TEST_P(FindSpotService, SearchDefaultsTruncationAndSpots) {
  // Two more than the default limit of 10, so the answer has to be cut.
  Row(12);
  auto svc = Make();
  auto r = svc.Search(ctx_, &owner_, a_.ID(), Stay(1, 2));
  ASSERT_EQ(r.Proposals.size(), 10u) << "one spot, ten proposals by default";
  EXPECT_TRUE(r.Truncated);
  for (std::size_t i = 0; i < r.Proposals.size(); ++i) {
    const auto& p = r.Proposals[i];
    EXPECT_EQ(p.Rank, static_cast<int>(i) + 1);
    EXPECT_EQ(p.Placement.Lines.size(), 1u);
    // The id must match one computed from the finished placement, so nothing in its key may change
    // after the id is taken.
    EXPECT_EQ(p.ID, ProposalID(p.Placement));
    EXPECT_FALSE(p.Total);
    EXPECT_FALSE(p.Price);
    EXPECT_FALSE(p.AgreementApplied);
  }
  EXPECT_EQ(r.Spots.size(), 10u);
  const auto& first = r.Proposals[0].Placement.Lines[0].Segments[0].SpotID;
  EXPECT_EQ(r.Spots.at(first), (SpotInfo{"A1", testing::kZone, "front"}));

  // The two sides of the cut: six possible against a limit of 5 is truncated, exactly five is not.
  for (auto [limit, possible, truncated] : {std::tuple{5, 6, true}, {5, 5, false}}) {
    // A new fake for each round, or the rows would add up.
    occupancy_ = std::make_shared<testing::FakeOccupancy>();
    Row(possible);
    auto q = Stay(1, 1);
    q.Limit = limit;
    auto got = Make().Search(ctx_, &owner_, a_.ID(), q);
    EXPECT_EQ(got.Proposals.size(), 5u) << possible;
    EXPECT_EQ(got.Truncated, truncated) << possible;
  }
}

TEST_P(FindSpotService, SearchChecksBeforeLoadingAndScopes) {
  Row(2);
  auto svc = Make();
  // A bad query from someone without access: getting the field error proves that validation runs
  // first.
  auto bad = Stay(1, 1);
  bad.Count = 21;
  EXPECT_EQ(FieldsOf([&] { svc.Search(ctx_, &stranger_, a_.ID(), bad); }),
            (std::vector<FieldError>{{"count", "Tra 1 e 20."}}))
      << "the query is checked before the permission";
  // With a valid query the same person is told the establishment is not found. The call count of 0
  // below shows that no candidates were loaded in either case.
  errors::ExpectIs([&] { svc.Search(ctx_, &stranger_, a_.ID(), Stay(1, 1)); }, store::ErrNotFound,
                   "another organisation");
  EXPECT_EQ(occupancy_->calls, 0);
}

TEST_P(FindSpotService, PricesOnceForAllProposalsAndKeepsFailuresApart) {
  Row(4);
  auto quoter = std::make_shared<testing::FakeQuoter>();
  // One spot's quote fails and another's carries an agreement discount, so a mix-up between
  // proposals would show.
  quoter->fail_spot = occupancy_->ID("A2");
  quoter->agreement_spot = occupancy_->ID("A3");
  auto svc = Make(quoter);

  auto q = Stay(1, 2);
  svc.Search(ctx_, &owner_, a_.ID(), q);
  EXPECT_EQ(quoter->loads, 0) << "no pack, no pricing";

  q.PackID = "pack-1";
  q.CustomerID = "cust-1";
  q.AgreementID = "agr-1";
  auto r = svc.Search(ctx_, &owner_, a_.ID(), q);
  EXPECT_EQ(quoter->loads, 1) << "one price list per search";
  ASSERT_EQ(r.Proposals.size(), 4u);
  // Looked up by label, so the checks do not depend on the ranking. The pointers go into r, which
  // must outlive the map.
  std::map<std::string, const Proposal*> by_spot;
  for (const auto& p : r.Proposals) by_spot[r.Spots.at(p.Placement.SpotIDs()[0]).Label] = &p;
  EXPECT_EQ(by_spot["A1"]->Total, 1000);
  EXPECT_FALSE(by_spot["A1"]->AgreementApplied);
  EXPECT_FALSE(by_spot["A2"]->Total) << "its quote failed";
  EXPECT_FALSE(by_spot["A2"]->Price);
  EXPECT_TRUE(by_spot["A3"]->AgreementApplied);
  EXPECT_EQ(by_spot["A4"]->Price->Breakdown.Total, 1000);

  // All four requests reached the quoter, the failing one included, though the price list was
  // loaded once.
  ASSERT_EQ(quoter->seen.size(), 4u);
  const auto& in = quoter->seen[0];
  // No formula was given; two days make it "multi_day".
  EXPECT_EQ(in.Formula, "multi_day");
  EXPECT_EQ(in.CustomerID, "cust-1");
  EXPECT_EQ(in.AgreementID, "agr-1");
  EXPECT_EQ(in.StartsOn, Day(1));
  EXPECT_EQ(in.EndsOn, Day(2));
  ASSERT_EQ(in.Lines.size(), 1u);
  EXPECT_EQ(in.Lines[0].PackID, "pack-1");
  // A search only asks for prices; the expected total belongs to booking.
  EXPECT_FALSE(in.ExpectedTotal);
}

TEST_P(FindSpotService, BookChecksLinesAndTurnsAMovedTotalIntoAChangedPrice) {
  auto booker = std::make_shared<testing::FakeBooker>();
  auto svc = Make(nullptr, booker);
  CreateInput in;
  EXPECT_EQ(FieldsOf([&] { svc.Book(ctx_, &owner_, a_.ID(), in, 1000); }),
            (std::vector<FieldError>{{"booking.lines", "Almeno una riga."}}));
  in.Lines = {LineInput{.SpotID = "s1"}, LineInput{.PackID = "p"}, LineInput{}};
  EXPECT_EQ(FieldsOf([&] { svc.Book(ctx_, &owner_, a_.ID(), in, 1000); }),
            (std::vector<FieldError>{{"booking.lines[1].segments", "Ogni riga della proposta ha una postazione."}}));
  EXPECT_EQ(booker->calls, 0);

  // The second line names its spot through a segment only, which is enough.
  in.Lines = {LineInput{.SpotID = "s1"}, LineInput{.Segments = {{"s2", Day(1), Day(1)}}}};
  // The booking now costs 1200 while the desk was shown 1000.
  booker->total = 1200;
  try {
    svc.Book(ctx_, &owner_, a_.ID(), in, 1000);
    ADD_FAILURE() << "booked at a moved price";
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::Is(e, ticketing::ErrPriceChanged));
    // The prefix is added in front, and the error underneath can still be matched.
    EXPECT_STREQ(e.what(), "findspot: ticketing: price changed");
  }
  EXPECT_EQ(booker->created, 0);

  auto d = svc.Book(ctx_, &owner_, a_.ID(), in, std::nullopt);
  EXPECT_EQ(d.Booking.Version, 1) << "without an expected total the price is never compared";
  d = svc.Book(ctx_, &owner_, a_.ID(), in, 1200);
  EXPECT_EQ(booker->created, 2);
  // The total given to Book reaches the booking service inside the input.
  EXPECT_EQ(booker->last.ExpectedTotal, 1200);

  booker->fail = std::make_exception_ptr(store::ErrNotFound);
  errors::ExpectIs([&] { svc.Book(ctx_, &owner_, a_.ID(), in, 1200); }, store::ErrNotFound, "other errors unchanged");

  // The lines are valid here, so the call gets past their check and fails for want of a booker.
  errors::ExpectIs([&] { Make().Book(ctx_, &owner_, a_.ID(), in, 1200); }, configerr::ErrNotImplemented,
                   "no booking service");
}

INSTANTIATE_TEST_SUITE_P(Dialects, FindSpotService, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::findspot
