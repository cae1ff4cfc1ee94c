// The credit ledger and balances on every test dialect, concurrent consumption included.
#include "store/credit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "errors/testing.h"
#include "store/customers_fixture_testing.h"
#include "store/date.h"
#include "store/errors.h"

namespace velmora::store {
namespace {

using calendar::Date;
using errors::ExpectIs;
using namespace testing_rows;

class Credit : public RowsTest {
 protected:
  // Writes a ledger row only and leaves the balance as it was; tests that need a balance call Fund
  // as well.
  CustomerCredit Grant(const EstablishmentScope& s, const std::string& customer, money::Cents amount,
                       std::string source = "manual", std::optional<Date> expires = std::nullopt, Instant at = kT0,
                       std::optional<std::string> reference = std::nullopt) {
    // The establishment is left empty on purpose, so the insert has to take it from the scope. It
    // is filled in afterwards because the insert works on its own copy, and the returned row must
    // equal what a read gives back.
    CustomerCredit c{
        NewID(), "",      customer,     amount, std::move(source),   std::nullopt, std::nullopt, std::nullopt,
        "",      expires, std::nullopt, at,     std::move(reference)};
    InsertCustomerCredit(ctx_, db(), s, c);
    c.EstablishmentID = s.ID();
    return c;
  }
  // The lock comes first because it creates the balance row; without it the add would return
  // false. A failed ASSERT here ends only this helper, not the calling test.
  void Fund(const EstablishmentScope& s, const std::string& customer, money::Cents amount) {
    LockCustomerCreditBalance(ctx_, db(), s, customer, kT0);
    ASSERT_TRUE(AddCustomerCreditBalance(ctx_, db(), s, amount, customer, kT0));
  }
};

TEST_P(Credit, BalanceNeverBelowZero) {
  auto cu = AddCustomer(a_, "Rossi");
  EXPECT_EQ(GetCustomerCreditBalance(ctx_, db(), a_, cu), 0);
  EXPECT_FALSE(AddCustomerCreditBalance(ctx_, db(), a_, 100, cu, kT0)) << "no balance row yet";
  RunInTx(ctx_, db(), [&](Tx& tx) {
    LockCustomerCreditBalance(ctx_, tx, a_, cu, kT0);
    LockCustomerCreditBalance(ctx_, tx, a_, cu, kT1);  // twice in one transaction
  });
  // Locking again with a later time, now outside an explicit transaction, must find the existing
  // row and add no second one, as the count of 1 confirms.
  LockCustomerCreditBalance(ctx_, db(), a_, cu, kT1);
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM customer_credit_balances", {}).Get<std::int64_t>(0), 1);
  EXPECT_EQ(GetCustomerCreditBalance(ctx_, db(), a_, cu), 0);

  ASSERT_TRUE(AddCustomerCreditBalance(ctx_, db(), a_, 500, cu, kT1));
  // 500 - 501 would be -1, so the call is refused and the 500 stays. Taking exactly 500 afterwards
  // is allowed, since zero is within the limit.
  EXPECT_FALSE(AddCustomerCreditBalance(ctx_, db(), a_, -501, cu, kT1));
  EXPECT_EQ(GetCustomerCreditBalance(ctx_, db(), a_, cu), 500);
  EXPECT_TRUE(AddCustomerCreditBalance(ctx_, db(), a_, -500, cu, kT1));
  EXPECT_EQ(GetCustomerCreditBalance(ctx_, db(), a_, cu), 0);
  EXPECT_FALSE(AddCustomerCreditBalance(ctx_, db(), b_, 100, cu, kT1)) << "other establishment";

  // One balance row per customer: the same customer under another establishment is a conflict.
  ExpectIs([&] { LockCustomerCreditBalance(ctx_, db(), b_, cu, kT0); }, ErrConflict, "balance elsewhere");
  // A fresh id is well formed, so it passes the plausibility check and is refused by the database
  // itself.
  try {
    LockCustomerCreditBalance(ctx_, db(), a_, NewID(), kT0);
    ADD_FAILURE() << "unknown customer";
  } catch (const std::exception& e) {
    // The prefix shows that the insert step failed, not the locking update, and the next check
    // keeps this failure distinct from the conflict above.
    EXPECT_TRUE(std::string(e.what()).starts_with("store: init credit balance: ")) << e.what();
    EXPECT_FALSE(errors::Is(e, ErrConflict)) << e.what();
  }
}

// Two spenders each want 300 out of 500. The first leaves 200, and the second must be refused
// because 200 - 300 is below zero.
TEST_P(Credit, ConcurrentConsumptionCannotOverdraw) {
  auto cu = AddCustomer(a_, "Rossi");
  Fund(a_, cu, 500);
  // Kept open by hand, so its uncommitted change is still pending when the other spender starts.
  auto first = db().BeginTx(ctx_);
  LockCustomerCreditBalance(ctx_, *first, a_, cu, kT1);
  ASSERT_TRUE(AddCustomerCreditBalance(ctx_, *first, a_, -300, cu, kT1));
  // The second spender runs while the first still holds its change uncommitted: it waits for
  // the row (PostgreSQL) or the writer gate (SQLite) and then sees 200 left.
  auto second = std::async(std::launch::async, [&] {
    bool applied = false;
    RunInTx(ctx_, db(), [&](Tx& tx) {
      LockCustomerCreditBalance(ctx_, tx, a_, cu, kT1);
      applied = AddCustomerCreditBalance(ctx_, tx, a_, -300, cu, kT1);
    });
    return applied;
  });
  // A timeout is the wanted result: had the second spender finished within 200 ms, it would not
  // have been held back by the open transaction.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "did not wait";
  // The commit has to come before second.get(), which would otherwise wait for a thread that is
  // itself waiting for this transaction.
  first->Commit(ctx_);
  EXPECT_FALSE(second.get());
  EXPECT_EQ(GetCustomerCreditBalance(ctx_, db(), a_, cu), 200);
}

TEST_P(Credit, LedgerOrdersPagesAndSums) {
  auto cu = AddCustomer(a_, "Rossi");
  std::vector<CustomerCredit> rows;
  // Odd rows get kT0 and even rows kT1, so time order differs from id order: the ledger runs 1, 3,
  // 0, 2, 4, while paging by id runs 4, 3, 2, 1, 0.
  for (int i = 0; i < 5; ++i) rows.push_back(Grant(a_, cu, 100 + i, "manual", std::nullopt, i % 2 ? kT0 : kT1));
  Grant(b_, AddCustomer(b_, "Verdi"), 999);
  auto ledger = LedgerCustomerCredits(ctx_, db(), a_, cu);
  ASSERT_EQ(ledger.size(), 5u);
  for (std::size_t i = 1; i < ledger.size(); ++i) {
    auto key = [](const CustomerCredit& c) { return std::pair(c.CreatedAt, c.ID); };
    EXPECT_LT(key(ledger[i - 1]), key(ledger[i]));
  }
  EXPECT_EQ(ledger.front().CreatedAt, kT0);
  auto listed = ListCustomerCredits(ctx_, db(), a_, cu);
  // Compares whole rows through operator==, so this also checks that each column survives being
  // written and read back.
  EXPECT_EQ(std::vector(listed.rbegin(), listed.rend()), ledger);
  EXPECT_TRUE(ListCustomerCredits(ctx_, db(), b_, cu).empty());

  auto p1 = PageCustomerCredits(ctx_, db(), a_, 2, cu, "");
  ASSERT_EQ(p1.Items.size(), 2u);
  EXPECT_EQ(p1.Items[0].ID, rows[4].ID);  // newest id first
  EXPECT_EQ(p1.Items[1].ID, rows[3].ID);
  auto p2 = PageCustomerCredits(ctx_, db(), a_, 2, cu, p1.NextCursor);
  ASSERT_EQ(p2.Items.size(), 2u);
  EXPECT_EQ(p2.Items[0].ID, rows[2].ID);
  // Five rows in pages of two leave one for the third page, and its empty cursor marks the end.
  auto p3 = PageCustomerCredits(ctx_, db(), a_, 2, cu, p2.NextCursor);
  EXPECT_EQ(p3.Items.size(), 1u);
  EXPECT_TRUE(p3.NextCursor.empty());
  ExpectIs([&] { PageCustomerCredits(ctx_, db(), a_, 2, cu, "k:1"); }, ErrInvalidCursor, "not an id cursor");
  // This cursor decodes properly, but to a text that is not a plausible id, so the check after
  // decoding is what refuses it.
  ExpectIs([&] { PageCustomerCredits(ctx_, db(), a_, 2, cu, EncodeCursor("x")); }, ErrInvalidCursor, "not an id");

  // Brings the customer to 205 rows, enough to fill a page of 200 and to show that out-of-range
  // limits fall back to 50 rather than being clamped.
  for (int i = 0; i < 200; ++i) Grant(a_, cu, 1);
  struct Case {
    int limit;
    std::size_t want;
  };
  for (auto c : {Case{0, 50}, Case{-1, 50}, Case{201, 50}, Case{200, 200}})
    EXPECT_EQ(PageCustomerCredits(ctx_, db(), a_, c.limit, cu, "").Items.size(), c.want) << c.limit;

  auto other = AddCustomer(a_, "Expiring");
  Grant(a_, other, 1000, "manual", Date::Parse("2026-07-10"));
  Grant(a_, other, 300, "manual", Date::Parse("2026-07-09"));
  Grant(a_, other, 50);
  Grant(a_, other, -20, "redemption");
  // On the 10th the 300 has expired, leaving 1000 + 50 - 20 = 1030. On the 9th, its last valid
  // day, it still counts and gives 1330.
  EXPECT_EQ(SumCustomerCredits(ctx_, db(), a_, other, Date::Parse("2026-07-10")), 1030);
  EXPECT_EQ(SumCustomerCredits(ctx_, db(), a_, other, Date::Parse("2026-07-09")), 1330);
  EXPECT_EQ(SumCustomerCredits(ctx_, db(), b_, other, Date::Parse("2026-07-09")), 0);
}

TEST_P(Credit, ExpiryRowsAndCandidates) {
  const auto day = Date::Parse("2026-07-10");
  const auto past = Date::Parse("2026-07-01");
  // Makes a customer with the given number of expired grants of 100 and sets the balance
  // separately, so the two can disagree when a case calls for it.
  auto cand = [&](const EstablishmentScope& s, const char* name, money::Cents balance, int grants) {
    auto cu = AddCustomer(s, name);
    for (int i = 0; i < grants; ++i) Grant(s, cu, 100, "manual", past);
    Fund(s, cu, balance);
    return CreditExpiryCandidate{s.ID(), cu};
  };
  std::vector<CreditExpiryCandidate> want{cand(a_, "Two grants", 200, 2), cand(a_, "One", 100, 1),
                                          cand(b_, "Other place", 100, 1)};
  // Has an expired grant but a balance of 0, so there is nothing left to write off and it stays
  // out of the wanted list.
  cand(a_, "Spent", 0, 1);
  auto written_off = AddCustomer(a_, "Written off");
  auto grant = Grant(a_, written_off, 100, "manual", past);
  // Expires on the very day asked about, and only earlier dates count as expired. The older grant
  // has its expiry row, so this customer is left out despite a positive balance.
  Grant(a_, written_off, 100, "manual", Date::Parse("2026-07-10"));  // not yet expired
  Fund(a_, written_off, 200);
  Grant(a_, written_off, -100, "expiry", std::nullopt, kT1, grant.ID);
  // The ids are generated, so the expected list is sorted the way the query orders its result.
  std::sort(want.begin(), want.end(), [](const auto& x, const auto& y) {
    return std::pair(x.EstablishmentID, x.CustomerID) < std::pair(y.EstablishmentID, y.CustomerID);
  });
  EXPECT_EQ(CustomersWithExpiredCredit(ctx_, db(), day, std::nullopt, 100), want);
  auto first = CustomersWithExpiredCredit(ctx_, db(), day, std::nullopt, 2);
  ASSERT_EQ(first.size(), 2u);
  // Continuing from the last pair of the first batch must give just the third candidate, with none
  // repeated.
  auto rest = CustomersWithExpiredCredit(ctx_, db(), day, first.back(), 2);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0], want[2]);
  // Asked for the day the grants expire on, the query finds none, because the date has to lie
  // before the given day.
  EXPECT_TRUE(CustomersWithExpiredCredit(ctx_, db(), past, std::nullopt, 100).empty());

  try {
    // The amount differs from the first write-off, which shows that the conflict depends on the
    // grant being referenced and not on equal rows.
    Grant(a_, written_off, -50, "expiry", std::nullopt, kT1, grant.ID);
    ADD_FAILURE() << "second expiry row of one grant";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "store: insert customer credit: store: conflict");
  }
  // Three rows the table must refuse: an expiry that names no grant, a negative goodwill credit,
  // and a manual credit that references a grant. None of them may be reported as a conflict.
  for (auto [amount, source, ref] :
       {std::tuple{-50, "expiry", false}, {-50, "goodwill", false}, {50, "manual", true}}) {
    try {
      Grant(a_, written_off, amount, source, std::nullopt, kT1,
            ref ? std::optional<std::string>(grant.ID) : std::nullopt);
      ADD_FAILURE() << source << " " << amount;
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("store: insert customer credit: ")) << e.what();
      EXPECT_FALSE(errors::Is(e, ErrConflict)) << e.what();
    }
  }
}

TEST_P(Credit, BookingCreditNetAndPolicy) {
  auto cu = AddCustomer(a_, "Rossi");
  auto bk = AddBooking(a_, cu, "confirmed", "2026-07-01", {{"policy_snapshot", R"({"credit_validity_days":30})"}});
  auto bare = AddBooking(a_, cu, "confirmed");
  auto pay = [&](const char* method, const char* direction, const char* status, int amount) {
    Insert("payments", {{"establishment_id", a_.ID()},
                        {"booking_id", bk},
                        {"provider", "manual"},
                        {"method", method},
                        {"direction", direction},
                        {"amount", amount},
                        {"status", status},
                        {"business_date", "2026-07-01"},
                        {"created_at", kT0},
                        {"updated_at", kT0}});
  };
  // Only the first two payments count, 3000 - 1000 = 2000. Each 700 below fails a single
  // condition, the status or the method, so a dropped filter would change the sum.
  pay("credit", "in", "succeeded", 3000);
  pay("credit", "refund", "succeeded", 1000);
  pay("credit", "in", "pending", 700);
  pay("credit", "in", "failed", 700);
  pay("cash", "in", "succeeded", 700);
  EXPECT_EQ(BookingCreditNet(ctx_, db(), a_, bk), 2000);
  // A booking without payments must give 0 rather than fail on an empty sum.
  EXPECT_EQ(BookingCreditNet(ctx_, db(), a_, bare), 0);
  EXPECT_EQ(BookingCreditNet(ctx_, db(), b_, bk), 0);

  nlohmann::json policy;
  CreditBookingPolicy(ctx_, db(), a_, bk).Unmarshal(policy);
  EXPECT_EQ(policy.value("credit_validity_days", 0), 30);
  ExpectIs([&] { CreditBookingPolicy(ctx_, db(), b_, bk); }, ErrNotFound, "other establishment");
  ExpectIs([&] { CreditBookingPolicy(ctx_, db(), a_, NewID()); }, ErrNotFound, "unknown booking");
}

// Runs every test above once for each dialect that TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, Credit, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
