// Booking policy rows on the fully migrated schema of every test dialect.
#include "store/policies.h"

#include "store/pricing_fixture_testing.h"

namespace velmora::store::pricingtest {
namespace {

class PolicyRows : public PricingRows {
 protected:
  // Returns the record as the insert left it: EstablishmentID goes in empty and comes back holding
  // the scope's id. Version starts at 1, which is what the first update has to expect.
  BookingPolicy Add(const EstablishmentScope& s, const std::string& season, int priority, bool active = true) {
    BookingPolicy p{NewID(), "", season, "Anticipo", JSON(R"({"zones":[]})"), JSON(R"({"min_days":2})"), priority,
                    active, 1, kT0, kT0};
    InsertBookingPolicy(ctx_, db(), s, p);
    return p;
  }
};

std::vector<std::string> IDs(const std::vector<BookingPolicy>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ID);
  return out;
}

TEST_P(PolicyRows, SeasonOrderPagesAndInactiveRows) {
  auto s1 = AddSeason(a_, 2026);
  auto s2 = AddSeason(a_, 2027);
  auto low = Add(a_, s1, 5);
  auto high = Add(a_, s1, 10, false);
  auto tie = Add(a_, s1, 5);
  auto other = Add(a_, s2, 1);
  // A row of the other establishment, which must not show up in the lists read through a_ below.
  Add(b_, AddSeason(b_, 2026), 1);

  auto season = ListSeasonBookingPolicies(ctx_, db(), a_, s1);
  // Priority 10 comes first although that row is inactive; the two rows at priority 5 fall back to
  // id order.
  EXPECT_EQ(IDs(season), (std::vector<std::string>{high.ID, low.ID, tie.ID}));  // ids grow with creation
  EXPECT_FALSE(season[0].Active);
  EXPECT_EQ(season[0].CreatedAt, kT0);
  // A season without policies and a season id that does not exist both give an empty list, not an
  // error.
  EXPECT_TRUE(ListSeasonBookingPolicies(ctx_, db(), a_, AddSeason(a_, 2028)).empty());
  EXPECT_TRUE(ListSeasonBookingPolicies(ctx_, db(), a_, NewID()).empty());

  // Four rows with a limit of 3: the first page holds low, high and tie in id order, ignoring
  // priority, and its cursor leads to the one row left.
  auto p1 = ListBookingPolicies(ctx_, db(), a_, "", "", 3);
  EXPECT_EQ(IDs(p1.Items), (std::vector<std::string>{low.ID, high.ID, tie.ID}));
  ASSERT_FALSE(p1.NextCursor.empty());
  auto p2 = ListBookingPolicies(ctx_, db(), a_, "", p1.NextCursor, 3);
  EXPECT_EQ(IDs(p2.Items), (std::vector<std::string>{other.ID}));
  EXPECT_TRUE(p2.NextCursor.empty());
  // A limit of 0 still returns the matching row, so it does not mean an empty page.
  EXPECT_EQ(ListBookingPolicies(ctx_, db(), a_, s2, "", 0).Items.size(), 1u);
  ExpectIs([&] { ListBookingPolicies(ctx_, db(), a_, "", SeasonEncodeCursor({"1"}), 0); }, ErrInvalidCursor);
}

TEST_P(PolicyRows, VersionedUpdateScopedGetAndDelete) {
  auto season = AddSeason(a_, 2026);
  auto p = Add(a_, season, 1);
  EXPECT_EQ(p.EstablishmentID, a_.ID());
  auto got = GetBookingPolicy(ctx_, db(), a_, p.ID);
  got.Name = "Saldo";
  got.Priority = 7;
  got.Version = 2;
  got.UpdatedAt = kT1;
  // The wrong establishment changes nothing, so the stored version is still 1 and the next call
  // can succeed with it.
  EXPECT_FALSE(UpdateBookingPolicy(ctx_, db(), b_, got, 1));
  EXPECT_TRUE(UpdateBookingPolicy(ctx_, db(), a_, got, 1));
  auto stale = got;
  stale.Name = "late";
  // The stored version is 2 by now, so expecting 1 matches no row and the name stays Saldo.
  EXPECT_FALSE(UpdateBookingPolicy(ctx_, db(), a_, stale, 1));
  auto now = GetBookingPolicy(ctx_, db(), a_, p.ID);
  EXPECT_EQ(now.Name, "Saldo");
  EXPECT_EQ(now.Version, 2);
  EXPECT_EQ(now.UpdatedAt, kT1);
  EXPECT_EQ(nlohmann::json::parse(now.Rules.Text())["min_days"], 2);

  // Expecting 2 matches the stored version, so the failure comes from the unknown season. It must
  // surface as a prefixed store error and not as a conflict.
  auto orphan = got;
  orphan.SeasonID = NewID();
  orphan.Version = 3;
  try {
    UpdateBookingPolicy(ctx_, db(), a_, orphan, 2);
    ADD_FAILURE() << "unknown season";
  } catch (const std::exception& e) {
    EXPECT_FALSE(errors::Is(e, ErrConflict)) << e.what();
    EXPECT_TRUE(std::string(e.what()).starts_with("store: update booking policy: ")) << e.what();
  }

  // A policy of another establishment answers just like a missing one, for reads and deletes
  // alike.
  ExpectIs([&] { GetBookingPolicy(ctx_, db(), b_, p.ID); }, ErrNotFound, "other establishment");
  ExpectIs([&] { DeleteBookingPolicy(ctx_, db(), b_, p.ID); }, ErrNotFound, "delete elsewhere");
  DeleteBookingPolicy(ctx_, db(), a_, p.ID);
  ExpectIs([&] { DeleteBookingPolicy(ctx_, db(), a_, p.ID); }, ErrNotFound, "deleted twice");
  try {
    // A default-built scope is invalid and must throw instead of listing nothing.
    ListSeasonBookingPolicies(ctx_, db(), EstablishmentScope(), season);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "store: invalid establishment scope");
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, PolicyRows, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store::pricingtest
