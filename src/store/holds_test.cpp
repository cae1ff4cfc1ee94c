// Hold rows on the migrated schema, on every test dialect.
#include "store/holds.h"

#include <gtest/gtest.h>

#include "errors/testing.h"
#include "store/errors.h"
#include "store/ids.h"
#include "store/inventory_fixture_testing.h"
#include "store/seed_testing.h"
#include "store/testing.h"

namespace velmora::store {
namespace {

using calendar::Date;
using errors::ExpectIs;
using seed::kT0;
using std::chrono::minutes;
using std::chrono::seconds;

Date D(const char* s) { return Date::Parse(s); }

// Each case runs against two establishment scopes, a_ and b_, so that a statement which forgot to
// filter by establishment would show up as a wrong result.
class Holds : public inventorytest::TwoEstablishments {
 protected:
  // Builds a hold in memory and stores nothing. Left to its default, the list holds one blank
  // item, which is not the same as the empty list that Add passes.
  Hold Make(Instant expires, std::vector<HoldItem> items = {{"", "", "", 0}}) {
    Hold h;
    h.ID = NewID();
    // Tests that insert under a_ thereby carry the wrong establishment on purpose: the round trip
    // expects a_.ID() back and would fail if this field reached the row.
    h.EstablishmentID = b_.ID();  // the scope wins
    h.Channel = "online";
    h.StartsOn = D("2026-07-01");
    h.EndsOn = D("2026-07-03");
    h.Slots = "FULL";
    h.Items = std::move(items);
    h.Note = "per Rossi";
    h.ExpiresAt = expires;
    h.CreatedAt = h.UpdatedAt = kT0;
    return h;
  }
  // Returns the hold as it was built, not as it was stored, so its EstablishmentID still names b_
  // even for a row inserted under a_. Read the row back with GetHold when that field matters.
  Hold Add(const EstablishmentScope& s, Instant expires) {
    auto h = Make(expires, {});
    InsertHold(ctx_, db(), s, h);
    return h;
  }
  // Stores a booking with its own customer in the given scope, over the same dates as the holds,
  // so that a conversion has an existing booking to name.
  std::string Booking(const EstablishmentScope& s) {
    return w_.AddBooking(s, {.customer = w_.Customer(s, "Rossi"), .starts = D("2026-07-01"), .ends = D("2026-07-03")});
  }
};

TEST_P(Holds, RowsRoundTripInsideTheirEstablishment) {
  // One item for each way of naming what is held. The spot has quantity 0, so its key must vanish
  // from the stored JSON, while 3 and 2 must stay.
  auto h = Make(kT0 + minutes(10), {{"11111111-1111-7111-8111-111111111111", "", "", 0},
                                    {"", "22222222-2222-7222-8222-222222222222", "", 3},
                                    {"", "", "33333333-3333-7333-8333-333333333333", 2}});
  InsertHold(ctx_, db(), a_, h);
  auto got = GetHold(ctx_, db(), a_, h.ID);
  EXPECT_EQ(got.EstablishmentID, a_.ID());
  EXPECT_EQ(got.Channel, "online");
  EXPECT_EQ(got.StartsOn, h.StartsOn);
  EXPECT_EQ(got.EndsOn, h.EndsOn);
  EXPECT_EQ(got.Slots, "FULL");
  EXPECT_EQ(got.Items, h.Items);
  EXPECT_EQ(got.Note, "per Rossi");
  EXPECT_EQ(got.ExpiresAt, h.ExpiresAt);
  EXPECT_FALSE(got.ReleasedAt);
  EXPECT_FALSE(got.ConvertedBookingID);
  EXPECT_FALSE(got.CreatedByUserID);

  // Reads the raw column, since a round trip through GetHold would also pass if writing and
  // reading shared the same mistake. Both sides are parsed, so spacing and key order don't matter,
  // but the order of the items does.
  auto items = db().QueryOne(ctx_, "SELECT items FROM holds WHERE id = $1", {h.ID}).Get<std::string>(0);
  EXPECT_EQ(nlohmann::json::parse(items),
            nlohmann::json::parse(R"([{"spot_id":"11111111-1111-7111-8111-111111111111"},)"
                                  R"({"zone_id":"22222222-2222-7222-8222-222222222222","quantity":3},)"
                                  R"({"pool_id":"33333333-3333-7333-8333-333333333333","quantity":2}])"))
      << "empty and zero keys are left out";

  auto empty = Add(a_, kT0);
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT items FROM holds WHERE id = $1", {empty.ID}).Get<std::string>(0), "[]");
  EXPECT_TRUE(GetHold(ctx_, db(), a_, empty.ID).Items.empty());

  // The id exists under a_, so only the establishment filter can make this lookup miss.
  ExpectIs([&] { GetHold(ctx_, db(), b_, h.ID); }, ErrNotFound, "other establishment");
  ExpectIs([&] { GetHold(ctx_, db(), a_, "nope"); }, ErrNotFound, "not an id");
  ExpectIs([&] { InsertHold(ctx_, db(), a_, h); }, ErrConflict, "same id twice");
  // A default-constructed scope must throw even though the id is a stored one.
  EXPECT_THROW(GetHold(ctx_, db(), EstablishmentScope(), h.ID), errors::Error);
}

TEST_P(Holds, ClosingHappensOnceAndSetsOneOutcome) {
  auto released = Add(a_, kT0 + minutes(10));
  auto converted = Add(a_, kT0 + minutes(10));
  auto booking = Booking(a_);
  auto later = kT0 + minutes(1);

  // Tried while the hold is still open, so the false comes from the scope and not from an earlier
  // close.
  EXPECT_FALSE(CloseHold(ctx_, db(), b_, released.ID, "", later)) << "other establishment";
  EXPECT_TRUE(CloseHold(ctx_, db(), a_, released.ID, "", later));
  // The refused calls pass a time one minute after the release. ReleasedAt and UpdatedAt still
  // equal to later below show that they wrote nothing.
  EXPECT_FALSE(CloseHold(ctx_, db(), a_, released.ID, "", later + minutes(1))) << "second release";
  EXPECT_FALSE(CloseHold(ctx_, db(), a_, released.ID, booking, later + minutes(1))) << "convert after release";
  auto r = GetHold(ctx_, db(), a_, released.ID);
  EXPECT_EQ(r.ReleasedAt, later);
  EXPECT_EQ(r.UpdatedAt, later);
  EXPECT_FALSE(r.ConvertedBookingID) << "a released hold never gets a booking";

  EXPECT_TRUE(CloseHold(ctx_, db(), a_, converted.ID, booking, later));
  EXPECT_FALSE(CloseHold(ctx_, db(), a_, converted.ID, "", later)) << "release after convert";
  auto c = GetHold(ctx_, db(), a_, converted.ID);
  EXPECT_EQ(c.ConvertedBookingID, booking);
  EXPECT_FALSE(c.ReleasedAt);
  EXPECT_EQ(c.UpdatedAt, later);

  EXPECT_FALSE(CloseHold(ctx_, db(), a_, NewID(), "", later)) << "missing hold";
}

TEST_P(Holds, ExpiredOpenHoldsComeEarliestFirstAcrossEstablishments) {
  auto now = kT0 + minutes(30);
  // Two holds at the same expiry order by id; the one that ends exactly now is expired.
  auto first = Add(b_, kT0);
  // tie1 must be made before tie2, because ids from one process increase and the id breaks the
  // tie. Placing them in different establishments shows that the order does not group by
  // establishment.
  auto tie1 = Add(a_, kT0 + minutes(5));
  auto tie2 = Add(b_, kT0 + minutes(5));
  auto at_now = Add(a_, now);
  Add(a_, now + seconds(1));  // still live
  // Expired as early as first, so it would be near the head of the list if closed holds were not
  // left out.
  auto closed = Add(a_, kT0);
  ASSERT_TRUE(CloseHold(ctx_, db(), a_, closed.ID, "", kT0));

  auto all = ListExpiredOpenHolds(ctx_, db(), now, 200);
  std::vector<std::string> ids;
  for (const auto& h : all) ids.push_back(h.ID);
  // The expected order below rests on this, so the test stops here if it does not hold.
  ASSERT_LT(tie1.ID, tie2.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{first.ID, tie1.ID, tie2.ID, at_now.ID}));
  EXPECT_EQ(all[0].EstablishmentID, b_.ID());
  EXPECT_EQ(all[1].EstablishmentID, a_.ID());
  EXPECT_EQ(all[3].ExpiresAt, now);

  // With a limit of 2 the page ends between the two ties: first at kT0, then tie1 at five minutes.
  auto page = ListExpiredOpenHolds(ctx_, db(), now, 2);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[1].ID, tie1.ID);
  // Behind the tie's first hold comes its second, though both expire at the same instant.
  auto rest = ListExpiredOpenHolds(ctx_, db(), now, 200, &page[1]);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].ID, tie2.ID);
  EXPECT_EQ(rest[1].ID, at_now.ID);
  // Resuming behind the last expired hold gives an empty list, which is how paging ends.
  EXPECT_TRUE(ListExpiredOpenHolds(ctx_, db(), now, 200, &rest[1]).empty());
  EXPECT_TRUE(ListExpiredOpenHolds(ctx_, db(), now, 0).empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, Holds, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
