// The list exports' keyset batches, on every test dialect.
#include <gtest/gtest.h>

#include "store/inventory_fixture_testing.h"
#include "store/reports.h"
#include "store/seed_testing.h"
#include "store/testing.h"

namespace velmora::store {
namespace {

using calendar::Date;
using seed::kT0;

Date D(const char* s) { return Date::Parse(s); }

// Deriving from the shared fixture without adding to it gives these tests a suite name of their
// own; the establishments a_ and b_ and the seeding helper w_ come from it.
class ExportBatches : public inventorytest::TwoEstablishments {};

TEST_P(ExportBatches, CustomersComeInAscendingIdBatchesOfTheirEstablishmentOnly) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(w_.Customer(a_, "C" + std::to_string(i)));
  w_.Customer(b_, "Other");
  // Batches are ordered by id, so the expected list is sorted the same way and not left in
  // creation order.
  std::sort(ids.begin(), ids.end());
  w_.Exec("UPDATE customers SET tags = '[\"vip\",\"_online_placeholder\"]', marketing_consent = "
          "'{\"given_at\":\"2026-06-01T08:00:00Z\",\"source\":\"desk\"}', locale = 'de' WHERE id = $1",
          {ids[0]});

  std::vector<std::string> seen;
  std::string after;
  int calls = 0;
  // Each call continues after the last id seen, and a batch shorter than the limit ends the walk.
  // Five customers in batches of 2 come as 2, 2 and 1, hence three calls; an exact multiple would
  // take one more, empty, call.
  for (;;) {
    auto batch = ExportCustomersBatch(ctx_, db(), a_, 2, after);
    ++calls;
    for (const auto& c : batch) seen.push_back(c.ID);
    if (batch.size() < 2) break;
    after = batch.back().ID;
  }
  EXPECT_EQ(seen, ids);
  EXPECT_EQ(calls, 3);

  auto first = ExportCustomersBatch(ctx_, db(), a_, 1, "");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Tags, (std::vector<std::string>{"vip", "_online_placeholder"}));
  EXPECT_TRUE(first[0].MarketingConsent);
  EXPECT_EQ(first[0].Locale, "de");
  EXPECT_EQ(first[0].CreatedAt, kT0);
  // Continuing after ids[1] returns ids[2], who was given no consent.
  EXPECT_FALSE(ExportCustomersBatch(ctx_, db(), a_, 1, ids[1])[0].MarketingConsent);
  EXPECT_TRUE(ExportCustomersBatch(ctx_, db(), a_, 10, ids[4]).empty());
}

TEST_P(ExportBatches, BookingsFilterOnOverlapPassesAndTests) {
  auto c = w_.Customer(a_, "Rossi");
  // The bookings are cancelled by default here, so the results also show that the export does not
  // filter on status.
  auto add = [&](const char* code, const char* from, const char* to, bool test = false) {
    return w_.AddBooking(a_, {.customer = c, .status = "cancelled", .starts = D(from), .ends = D(to), .test = test,
                              .code = code});
  };
  auto early = add("EARLY", "2025-05-01", "2025-05-31");
  auto across = add("ACROSS", "2025-05-30", "2025-06-02");
  auto late = add("LATE", "2025-07-01", "2025-07-05");
  add("TEST", "2025-06-01", "2025-06-01", true);
  w_.Exec("UPDATE bookings SET is_season_pass = $1 WHERE id = $2", {true, late});
  auto cb = w_.Customer(b_, "Bianchi");
  w_.AddBooking(b_, {.customer = cb, .starts = D("2025-06-01"), .ends = D("2025-06-01"), .code = "B"});

  auto codes = [&](std::optional<Date> from, std::optional<Date> to, bool passes) {
    std::vector<std::string> out;
    for (const auto& b : ExportBookingsBatch(ctx_, db(), a_, from, to, passes, "", 500)) out.push_back(b.Code);
    // The export's order follows the ids, so the codes are sorted to compare them with a fixed
    // list.
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(codes(std::nullopt, std::nullopt, false), (V{"ACROSS", "EARLY", "LATE"}));
  // EARLY ends on May 31 and falls out, while ACROSS runs until June 2 and overlaps.
  EXPECT_EQ(codes(D("2025-06-01"), std::nullopt, false), (V{"ACROSS", "LATE"}));
  // ACROSS starts on May 30 itself, so the upper bound counts as inside.
  EXPECT_EQ(codes(std::nullopt, D("2025-05-30"), false), (V{"ACROSS", "EARLY"}));
  // With both bounds set LATE goes too, as it starts on July 1.
  EXPECT_EQ(codes(D("2025-06-01"), D("2025-06-30"), false), (V{"ACROSS"}));
  EXPECT_EQ(codes(std::nullopt, std::nullopt, true), (V{"LATE"}));

  auto all = ExportBookingsBatch(ctx_, db(), a_, std::nullopt, std::nullopt, false, "", 500);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& x, auto& y) { return x.ID < y.ID; }));
  const auto& b = *std::find_if(all.begin(), all.end(), [&](auto& x) { return x.ID == across; });
  EXPECT_EQ(b.Status, "cancelled");
  EXPECT_EQ(b.Channel, "desk");
  EXPECT_EQ(b.Slots, "FULL");
  EXPECT_EQ(b.Formula, "day");
  EXPECT_EQ(b.LastName, "Rossi");
  EXPECT_EQ(b.StartsOn, D("2025-05-30"));
  (void)early;
}

TEST_P(ExportBatches, PassSpotsTakeTheFirstLineWithASpot) {
  auto c = w_.Customer(a_, "Rossi");
  auto map = w_.Map(a_);
  auto zone = w_.Zone(a_, map, "Z1");
  auto pack = w_.Pack(a_, "P1");
  auto s1 = w_.Spot(a_, map, zone, "A1");
  auto s2 = w_.Spot(a_, map, zone, "A2");
  auto pass = w_.AddBooking(a_, {.customer = c, .starts = D("2025-06-01"), .ends = D("2025-09-01")});
  auto bare = w_.AddBooking(a_, {.customer = c, .starts = D("2025-06-01"), .ends = D("2025-09-01")});
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) lines.push_back(w_.Line(a_, pass, pack, zone));
  // Sorted by id, so that lines[0] is the lowest whatever order they were created in.
  std::sort(lines.begin(), lines.end());
  w_.Line(a_, bare, pack, zone);
  // The lowest line has no spot; of the two with one, the lower id wins.
  w_.Exec("UPDATE booking_lines SET spot_id = $1, assignment_status = 'assigned' WHERE id = $2", {s2, lines[1]});
  w_.Exec("UPDATE booking_lines SET spot_id = $1, assignment_status = 'assigned' WHERE id = $2", {s1, lines[2]});

  auto spots = ExportPassSpots(ctx_, db(), a_, {pass, bare});
  // lines[1] has A2 and lines[2] has A1: the line's id decides, not the spot's label. A pass
  // without a spot has no entry at all.
  EXPECT_EQ(spots, (std::map<std::string, std::string>{{pass, "A2"}}));
  EXPECT_TRUE(ExportPassSpots(ctx_, db(), b_, {pass}).empty());
  EXPECT_TRUE(ExportPassSpots(ctx_, db(), a_, {}).empty());
}

TEST_P(ExportBatches, PaymentsByBusinessDateWithTheirBookingCode) {
  auto c = w_.Customer(a_, "Rossi");
  auto bk = w_.AddBooking(a_, {.customer = c, .starts = D("2025-06-01"), .ends = D("2025-06-01"), .code = "=X1"});
  w_.Payment(a_, bk, "refund", 1200, "succeeded", D("2025-06-01"));
  // A failed payment without a booking must still be exported, with no booking code.
  w_.Payment(a_, std::nullopt, "in", 500, "failed", D("2025-06-30"));
  w_.Payment(a_, bk, "in", 700, "succeeded", D("2025-06-15"), /*test=*/true);
  w_.Payment(b_, std::nullopt, "in", 900, "succeeded", D("2025-06-15"));

  auto all = ExportPaymentsBatch(ctx_, db(), a_, std::nullopt, std::nullopt, "", 500);
  ASSERT_EQ(all.size(), 2u);
  // Ids decide the export's order, so sorting by amount puts the refund of 1200 ahead of the
  // payment of 500 each time.
  std::sort(all.begin(), all.end(), [](auto& x, auto& y) { return x.Amount > y.Amount; });
  // The leading "=" must come back unchanged from the store.
  EXPECT_EQ(all[0].BookingCode, "=X1");
  EXPECT_EQ(all[0].Direction, "refund");
  EXPECT_EQ(all[0].Amount, 1200);
  EXPECT_EQ(all[0].Provider, "manual");
  EXPECT_EQ(all[1].BookingCode, std::nullopt);
  EXPECT_EQ(all[1].Status, "failed");

  // An end of June 29 leaves only the refund of June 1.
  EXPECT_EQ(ExportPaymentsBatch(ctx_, db(), a_, std::nullopt, D("2025-06-29"), "", 500).size(), 1u);
  // The payment dated June 30 is kept, so the lower bound counts as inside.
  EXPECT_EQ(ExportPaymentsBatch(ctx_, db(), a_, D("2025-06-30"), std::nullopt, "", 500).size(), 1u);
  auto one = ExportPaymentsBatch(ctx_, db(), a_, std::nullopt, std::nullopt, "", 1);
  ASSERT_EQ(one.size(), 1u);
  // Continuing after the first of two payments leaves one, even with room for five.
  EXPECT_EQ(ExportPaymentsBatch(ctx_, db(), a_, std::nullopt, std::nullopt, one[0].ID, 5).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ExportBatches, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
