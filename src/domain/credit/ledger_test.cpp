/*
 * Checks the credit ledger replay by building small ledgers from rows and comparing what is left
 * of each grant. The first tests work by hand through expiry order, lapsed grants, expiry rows and
 * overdraw. The last one runs generated ledgers through both allocate and a slower replay written
 * here, and requires the same totals and remainders from the two.
 */
#include "domain/credit/ledger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/time.h"

namespace velmora::credit {
namespace {

calendar::Date D(unsigned m, unsigned d) { return calendar::Date::FromYMD(2026, m, d); }
// Instants are in UTC, at 10:00 unless an hour is given, which matches the zone allocate uses by
// default.
Instant At(unsigned m, unsigned d, int h = 10) { return calendar::StartOfDay(D(m, d), calendar::RequireZone("UTC")) + std::chrono::hours(h); }

store::CustomerCredit Row(std::string id, money::Cents amount, Instant at, std::optional<calendar::Date> expires = {},
                          std::string source = "", std::optional<std::string> ref = {}) {
  // An empty source is filled in from the sign, so a test names one only for expiry rows, which
  // allocate tells apart by source and not by amount.
  if (source.empty()) source = amount > 0 ? "manual" : "redemption";
  return store::CustomerCredit{.ID = std::move(id), .Amount = amount, .Source = std::move(source),
                               .ExpiresOn = expires, .CreatedAt = at, .ReferenceCreditID = std::move(ref)};
}

// Keyed by grant id, so a comparison doesn't depend on the order of Grants.
std::map<std::string, money::Cents> Remaining(const allocation& a) {
  std::map<std::string, money::Cents> out;
  for (const auto& g : a.Grants) out[g.ID] = g.Remaining;
  return out;
}

TEST(LedgerTest, UsesTakeEarliestExpiryFirst) {
  auto a = allocate({Row("g10", 1000, At(6, 1), D(7, 31)), Row("g5", 500, At(6, 2)),
                     Row("g8", 800, At(6, 3), D(7, 15)), Row("u", -1200, At(7, 1))});
  EXPECT_EQ(a.Total, 1100);
  // The use of 1200 empties g8 (15 July) first, takes the other 400 from g10 (31 July) and never
  // reaches g5, which has no expiry.
  EXPECT_EQ(Remaining(a), (std::map<std::string, money::Cents>{{"g10", 600}, {"g5", 500}, {"g8", 0}}));

  // Same expiry day: written first, used first.
  auto same = allocate({Row("b", 300, At(6, 2), D(7, 1)), Row("a", 300, At(6, 1), D(7, 1)), Row("u", -400, At(6, 5))});
  // Row b is passed first but dated later, so a gives its 300 and b the remaining 100.
  EXPECT_EQ(Remaining(same), (std::map<std::string, money::Cents>{{"a", 0}, {"b", 200}}));
}

TEST(LedgerTest, LapsedGrantsAreSkippedAndDue) {
  auto rows = std::vector{Row("lapsed", 800, At(6, 1), D(7, 15)), Row("open", 1000, At(6, 2)),
                          Row("u", -300, At(7, 16))};
  auto a = allocate(rows);
  EXPECT_EQ(Remaining(a), (std::map<std::string, money::Cents>{{"lapsed", 800}, {"open", 700}}));
  // A grant is still good on its expiry day; it becomes due from the day after.
  EXPECT_TRUE(a.dueExpiries(D(7, 15)).empty());
  ASSERT_EQ(a.dueExpiries(D(7, 16)).size(), 1U);
  EXPECT_EQ(a.dueExpiries(D(7, 16))[0].ID, "lapsed");

  // 22:30 UTC on 15 July is already the 16th in Rome, after the expiry.
  auto rows_late = std::vector{Row("lapsed", 800, At(6, 1), D(7, 15)),
                               Row("u", -300, At(7, 15, 22) + std::chrono::minutes(30))};
  auto rome = calendar::RequireZone("Europe/Rome");
  // In UTC the use falls on the 15th and takes 300 of the 800. In Rome the grant has lapsed, so it
  // stays whole and the use finds nothing to take.
  EXPECT_EQ(Remaining(allocate(rows_late))["lapsed"], 500);
  EXPECT_EQ(Remaining(allocate(rows_late, &rome))["lapsed"], 800);
}

TEST(LedgerTest, ExpiryRowsAndOverdraw) {
  // An expiry row at the same instant as a use is replayed first.
  auto a = allocate({Row("g", 1000, At(6, 1), D(6, 30)), Row("o", 500, At(6, 1)),
                     Row("u", -200, At(7, 2)), Row("x", -600, At(7, 2), {}, "expiry", "g")});
  EXPECT_EQ(a.Total, 700);
  // Row x cuts g from 1000 to 400; the use on 2 July then skips g, lapsed since 30 June, and takes
  // its 200 from o.
  EXPECT_EQ(Remaining(a), (std::map<std::string, money::Cents>{{"g", 400}, {"o", 300}}));
  EXPECT_TRUE(a.Grants[0].Expired);
  // The 400 left on g is not due again, because an expiry row has already marked it Expired.
  EXPECT_TRUE(a.dueExpiries(D(8, 1)).empty());

  auto over = allocate({Row("g", 500, At(6, 1)), Row("u", -800, At(6, 2)),
                        Row("x", -100, At(6, 3), {}, "expiry", "nobody")});
  // Total sums the rows as they are, 500 - 800 - 100, even where the use exceeds the credit and
  // the expiry row refers to an unknown grant. A grant's remainder stops at zero.
  EXPECT_EQ(over.Total, -400);
  EXPECT_EQ(Remaining(over), (std::map<std::string, money::Cents>{{"g", 0}}));

  auto empty = allocate({});
  EXPECT_EQ(empty.Total, 0);
  EXPECT_TRUE(empty.Grants.empty());
  EXPECT_TRUE(empty.dueExpiries(D(7, 1)).empty());
  EXPECT_TRUE(empty.expiring(D(7, 1)).empty());
}

TEST(LedgerTest, ExpiringPerDay) {
  auto a = allocate({Row("a", 100, At(6, 1), D(7, 10)), Row("b", 200, At(6, 2), D(7, 10)),
                     Row("c", 300, At(6, 3), D(7, 1)), Row("d", 400, At(6, 4), D(6, 30)), Row("e", 50, At(6, 5))});
  // The given day counts, so c is listed; a and b share 10 July and are added up; d has lapsed and
  // e never expires.
  EXPECT_EQ(a.expiring(D(7, 1)), (std::vector<Expiring>{{D(7, 1), 300}, {D(7, 10), 300}}));
  EXPECT_EQ(fifoOrder(a.Grants).front().ID, "d");
  EXPECT_EQ(fifoOrder(a.Grants).back().ID, "e");
}

// The replay as first written: every use walks all grants in first-in first-out order. The
// ordered replay must give the same remainders on any ledger.
allocation Reference(const std::vector<store::CustomerCredit>& rows) {
  allocation a;
  for (const auto& row : chronological(rows)) {
    a.Total += row.Amount;
    auto at = [&](const std::string& id) {
      return std::ranges::find_if(a.Grants, [&](const grant& g) { return g.ID == id; });
    };
    if (row.Source == "expiry") {
      // Dereferences the reference unchecked, so expiry rows passed here must carry one.
      if (auto g = at(*row.ReferenceCreditID); g != a.Grants.end()) {
        g->Remaining = std::max<money::Cents>(0, g->Remaining + row.Amount);
        g->Expired = true;
      }
    } else if (row.Amount > 0) {
      // Only the relative order matters for breaking ties, so a number that grows with each grant
      // is enough. It differs from the row index allocate stores.
      a.Grants.push_back(grant{row.ID, row.ExpiresOn, row.Amount, false, a.Grants.size() + 1000});
    } else {
      money::Cents due = -row.Amount;
      auto day = calendar::In(row.CreatedAt, calendar::RequireZone("UTC"));
      // fifoOrder returns copies, so each grant is looked up again by id to change the real one.
      for (const auto& c : fifoOrder(a.Grants)) {
        auto g = at(c.ID);
        if (g->Remaining == 0 || (g->ExpiresOn && *g->ExpiresOn < day)) continue;
        auto take = std::min(g->Remaining, due);
        g->Remaining -= take;
        due -= take;
      }
    }
  }
  return a;
}

TEST(LedgerTest, OrderedReplayMatchesTheWalkOverAllGrants) {
  // Grants with and without expiry (ties on the day included), uses larger and smaller than what
  // is left, uses after a lapse, and expiry rows written off lapsed grants.
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::vector<store::CustomerCredit> rows;
    unsigned x = seed;
    // Unsigned arithmetic wraps, so a seed gives the same ledger on each run; the result lies
    // between 0 and 999.
    auto next = [&x] { return x = x * 1103515245u + 12345u, (x >> 8) % 1000; };
    std::vector<std::string> lapsed;
    for (int i = 0; i < 120; ++i) {
      // Six hours apart means four rows a day and no two at the same instant.
      auto at = At(6, 1, 0) + std::chrono::hours(6 * i);
      auto id = "r" + std::to_string(i);
      auto r = next();
      if (r < 350) {
        std::optional<calendar::Date> expires;
        // i / 4 is the day the row is written, so a grant expires between that day and nine days
        // later. With i = 10 and r = 100, it is written and expires on 3 June.
        if (r % 3 != 0) expires = D(6, 1).AddDays(static_cast<int>(i / 4 + r % 10));
        rows.push_back(Row(id, 100 + static_cast<money::Cents>(r), at, expires));
      } else if (r < 900 || rows.empty()) {
        rows.push_back(Row(id, -(50 + static_cast<money::Cents>(r % 400)), at));
      } else {
        // An expiry row against an earlier expiring grant that has lapsed by now.
        for (const auto& g : rows)
          if (g.Amount > 0 && g.ExpiresOn && *g.ExpiresOn < calendar::In(at, calendar::RequireZone("UTC")) &&
              std::ranges::find(lapsed, g.ID) == lapsed.end()) {
            lapsed.push_back(g.ID);
            rows.push_back(Row(id, -30, at, {}, "expiry", g.ID));
            // The loop must end here: push_back may reallocate rows and invalidate both g and the
            // iteration.
            break;
          }
      }
    }
    auto got = allocate(rows);
    auto want = Reference(rows);
    EXPECT_EQ(got.Total, want.Total) << seed;
    EXPECT_EQ(Remaining(got), Remaining(want)) << seed;
    auto day = D(7, 15);
    EXPECT_EQ(got.expiring(day), want.expiring(day)) << seed;
    // Sizes are compared because the grants themselves differ in their order field between the two
    // replays.
    EXPECT_EQ(got.dueExpiries(day).size(), want.dueExpiries(day).size()) << seed;
  }
}

}  // namespace
}  // namespace velmora::credit
