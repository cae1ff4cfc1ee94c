/*
 * Checks how a changed booking takes over a new price. The first tests run applyTotals on bookings
 * built in memory, before and after confirmation and with a manual price, and look at totals,
 * deposit and snapshots. The last one runs rewriteRows against a database in each test dialect and
 * follows line ids and extras through three rewrites, each starting from the rows the previous one
 * left. The old and new policies differ in percent, so a deposit shows which one produced it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/booking/catalog_steps.h"
#include "domain/booking/change_peer_testing.h"
#include "domain/booking/service.h"
#include "domain/policy/resolve.h"
#include "domain/priceoverride/override.h"
#include "store/bookings_fixture_testing.h"

namespace velmora::booking {

namespace {

const Instant kAgreed = store::kT0;
const Instant kNow = store::kT1;

policy::Resolution DepositPolicy(std::int64_t percent) {
  policy::Resolution r;
  // The percent is part of the id, so a parsed snapshot tells which policy it came from: 50 gives
  // "p50".
  r.PolicyID = "p" + std::to_string(percent);
  r.Rules.Payment = policy::Payment{.Mode = "deposit", .Deposit = policy::DepositRule{"percent", percent}};
  return r;
}

// A quote of the given total under a 50 % deposit policy, whose own deposit is a marker value.
priced Quote(Cents total) {
  priced pr;
  pr.res.SeasonID = "season-2026";
  pr.res.Breakdown.Currency = "EUR";
  pr.res.Breakdown.Total = total;
  pr.res.Policy = DepositPolicy(50);
  // Matches no percentage of the totals used here (half of 6000 is 3000), so finding it in a
  // booking proves the deposit was copied from the quote.
  pr.res.DepositDue = 4321;
  return pr;
}

// A booking last priced at 4000 under a 30 % deposit policy.
store::Booking Agreed(bool confirmed, std::optional<Cents> override_amount = std::nullopt) {
  store::Booking b;
  b.Channel = "desk";
  // With a manual price the total departs from the price snapshot, which stays at 4000.
  b.TotalAmount = override_amount.value_or(4000);
  b.PriceSnapshot = store::JSON(R"({"total":4000})");
  b.PolicySnapshot = store::JSON(policy::Marshal(policy::NewSnapshot(DepositPolicy(30), "desk", kAgreed)));
  if (confirmed) b.ConfirmedAt = kAgreed;
  b.PriceOverrideAmount = override_amount;
  return b;
}

// Only the clock is set. The tested methods get their querier as an argument, and a test that
// reached the audit, outbox or inventory would need more dependencies here.
Service NewService() {
  Deps d;
  d.Clock = std::make_shared<clock::FakeClock>(kNow);
  return Service(std::move(d));
}

TEST(ApplyTotals, BeforeConfirmationTheQuoteReplacesTheSnapshots) {
  auto s = NewService();
  auto b = Agreed(false);
  // A leftover current price, so that the check for an empty one below cannot pass by default.
  b.PriceCurrent = store::JSON(R"({"total":1})");
  nlohmann::json diff = nlohmann::json::object();
  ServiceTestPeer(s).ApplyTotals(b, Quote(6000), kNow, &diff);
  EXPECT_EQ(b.TotalAmount, 6000);
  EXPECT_EQ(b.DepositDue, 4321);
  EXPECT_TRUE(b.PriceCurrent.Empty());
  EXPECT_EQ(nlohmann::json::parse(b.PriceSnapshot.Text())["total"], 6000);
  EXPECT_EQ(policy::ParseSnapshot(b.PolicySnapshot.Text()).PolicyID, "p50");
  EXPECT_EQ(b.SeasonID, "season-2026");
  // The diff gets entries only when a manual price is kept.
  EXPECT_TRUE(diff.empty());
}

TEST(ApplyTotals, AfterConfirmationTheSnapshotsStayAndTheStoredRulesSetTheDeposit) {
  auto s = NewService();
  auto b = Agreed(true);
  // Copied first because ApplyTotals changes the booking in place.
  const auto agreed_price = b.PriceSnapshot, agreed_policy = b.PolicySnapshot;
  ServiceTestPeer(s).ApplyTotals(b, Quote(6000), kNow, nullptr);
  EXPECT_EQ(b.TotalAmount, 6000);
  EXPECT_EQ(b.DepositDue, 1800) << "30 % of the new total under the stored policy";
  EXPECT_EQ(b.PriceSnapshot, agreed_price);
  EXPECT_EQ(b.PolicySnapshot, agreed_policy);
  EXPECT_EQ(nlohmann::json::parse(b.PriceCurrent.Text())["total"], 6000);

  b.PolicySnapshot = store::JSON("not json");
  ServiceTestPeer(s).ApplyTotals(b, Quote(6000), kNow, nullptr);
  EXPECT_EQ(b.DepositDue, 6000) << "an unreadable snapshot has no rules: the whole total";
}

TEST(ApplyTotals, AManualPriceSurvivesAndKeepsTheEngineTotalBesideIt) {
  auto s = NewService();
  for (bool confirmed : {true, false}) {
    // The agreed 4000, the manual 5000 and the engine's 6200 all differ, so each amount checked
    // below points to a single source.
    auto b = Agreed(confirmed, 5000);
    const auto agreed_price = b.PriceSnapshot;
    nlohmann::json diff = nlohmann::json::object();
    ServiceTestPeer(s).ApplyTotals(b, Quote(6200), kNow, &diff);
    EXPECT_EQ(b.TotalAmount, 5000) << confirmed;
    EXPECT_EQ(b.PriceOverrideEngineAmount, 6200) << confirmed;
    EXPECT_EQ(diff, (nlohmann::json{{"engine_total", 6200}, {"price_override_kept", true}})) << confirmed;
    // Removing the manual price later gives back the engine's price of this change.
    auto [restored, engine] = priceoverride::Restore({b.PriceCurrent.Text(), b.PriceSnapshot.Text()});
    EXPECT_EQ(engine, 6200) << confirmed;
    if (confirmed) {
      EXPECT_EQ(b.PriceSnapshot, agreed_price);
      EXPECT_EQ(b.DepositDue, 1500) << "30 % of the manual price, stored rules";
      // ASSERT, because the next line dereferences the value.
      ASSERT_TRUE(restored.has_value());
      EXPECT_EQ(nlohmann::json::parse(*restored)["total"], 6200);
    } else {
      EXPECT_EQ(nlohmann::json::parse(b.PriceSnapshot.Text())["total"], 6200);
      EXPECT_EQ(b.DepositDue, 2500) << "50 % of the manual price, the new policy";
      // Nothing to restore before confirmation: no earlier current price was handed to Apply, and
      // the engine's price is found in the snapshot.
      EXPECT_FALSE(restored.has_value());
    }
  }
}

class RewriteRows : public store::BookingFixture {};

TEST_P(RewriteRows, KeepsLineIdsOnlyWhileTheCountStaysAndNothingReplacesThem) {
  auto s = NewService();
  auto b = AddBooking(Code(1), store::D("2026-07-01"), store::D("2026-07-03"));
  // Two lines with a spot and one without. The first rewrite puts spot_b_ on the first line and
  // none on the second, so the rows must change while their ids stay.
  std::vector<store::BookingLine> current = {NewLine(b, spot_a_, 0), NewLine(b, spot_b_, 1), NewLine(b, {}, 2)};
  store::InsertBookingLines(ctx_, db(), a_, current);
  catalog cat;
  cat.zones[zone_].ID = zone_;
  cat.zones[zone_].AssignmentMode = "seat";
  // Builds n priced lines with totals of 1000, 2000 and so on. lines, totals and extraTotals run
  // in parallel and need one entry per line, even an empty one. The first line has an extra at
  // 300, and the booking itself has one at 150.
  auto priced_with = [&](std::size_t n) {
    priced pr = Quote(0);
    for (std::size_t i = 0; i < n; ++i) {
      pr.lines.push_back({pack_, zone_, i == 0 ? spot_b_ : "", 1, i == 0 ? std::vector<ExtraInput>{{extra_, 2}}
                                                                         : std::vector<ExtraInput>{}, {}});
      pr.totals.push_back(1000 * static_cast<Cents>(i + 1));
      pr.extraTotals.push_back(i == 0 ? std::vector<Cents>{300} : std::vector<Cents>{});
    }
    pr.extras = {{extra_, 1}};
    pr.bookingExtraTotals = {150};
    return pr;
  };
  auto ids = [](const std::vector<store::BookingLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.ID);
    return out;
  };
  auto stored = [&] { return store::ListBookingLines(ctx_, db(), a_, {b.ID}); };

  auto kept = ServiceTestPeer(s).RewriteRows(ctx_, db(), a_, b, current, priced_with(3), cat, kNow, false);
  EXPECT_EQ(ids(kept), ids(current));
  auto rows = stored();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(ids(rows), ids(current));
  EXPECT_EQ(rows[0].SpotID, spot_b_);
  EXPECT_EQ(rows[1].SpotID, std::nullopt);
  // In a zone with seat assignment, a line left without a spot waits for one.
  EXPECT_EQ(rows[1].AssignmentStatus, "pending");
  EXPECT_EQ(rows[2].LineTotal, 3000);
  EXPECT_EQ(rows[0].CreatedAt, current[0].CreatedAt);
  auto extras = store::ListBookingLineExtras(ctx_, db(), a_, b.ID);
  // One extra of the first line and one of the booking; the loop tells them apart by whether they
  // name a line.
  ASSERT_EQ(extras.size(), 2u);
  int attached = 0;
  for (const auto& e : extras) {
    if (e.BookingLineID) {
      ++attached;
      EXPECT_EQ(*e.BookingLineID, current[0].ID) << "the line's extra follows the kept id";
      EXPECT_EQ(e.Total, 300);
    } else {
      EXPECT_EQ(e.Total, 150);
    }
  }
  EXPECT_EQ(attached, 1);

  struct Case {
    const char* name;
    std::size_t lines;
    // The order of the cases matters: the first goes from three lines to two, so in the second the
    // count is already equal and only the flag can force new ids.
    bool replace;
  } renew[] = {{"fewer lines", 2, false}, {"same count, lines replaced", 2, true}};
  for (const auto& c : renew) {
    // Read before the rewrite, which removes these rows.
    const auto before = ids(stored());
    auto fresh = ServiceTestPeer(s).RewriteRows(ctx_, db(), a_, b, stored(), priced_with(c.lines), cat, kNow, c.replace);
    auto now_stored = stored();
    ASSERT_EQ(now_stored.size(), c.lines) << c.name;
    EXPECT_EQ(ids(now_stored), ids(fresh)) << c.name;
    for (const auto& id : ids(fresh)) {
      EXPECT_EQ(std::count(before.begin(), before.end(), id), 0) << c.name << ": a new id for every line";
    }
    // Still two, so the extras of the earlier rewrite do not pile up beside the new ones.
    EXPECT_EQ(store::ListBookingLineExtras(ctx_, db(), a_, b.ID).size(), 2u) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, RewriteRows, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking
