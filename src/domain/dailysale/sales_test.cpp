/*
 * Tests the sale checks as plain functions and the walk-in customer against a database. The check
 * tests are tables: each row edits or supplies an input and lists the expected result, with
 * findings compared in order. The walk-in tests run once per database dialect and cover reuse,
 * replacement after anonymisation and two first calls racing each other.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "domain/configerr/testing.h"
#include "domain/dailysale/fixture_testing.h"
#include "errors/testing.h"
#include "store/ids.h"

namespace velmora::dailysale {
namespace {

using configerr::FieldError;
using configerr::testing::Findings;


// A request with no findings, for the cases to edit. Date stays unset because ValidateSale does
// not look at it.
SaleInput Sale() {
  SaleInput in;
  in.Target.SpotID = "s1";
  in.Slots = "FULL";
  in.PackID = "p1";
  in.Payment.Method = "cash";
  return in;
}

TEST(SaleChecks, RequestFindingsInOrder) {
  struct Case {
    std::string name;
    std::function<void(SaleInput&)> edit;
    std::vector<FieldError> want;
  } cases[] = {
      {"valid", [](auto&) {}, {}},
      {"zone only", [](auto& in) { in.Target = {"", "z1"}; }, {}},
      {"spot and zone", [](auto& in) { in.Target.ZoneID = "z1"; },
       {{"spot_id", "Indica la postazione oppure la zona (una sola delle due)."}}},
      {"everything wrong",
       [](auto& in) {
         in.Target = {};
         // Slots are compared exactly, so lower case is refused.
         in.Slots = "full";
         in.PackID = "";
         // The first extra is valid, so the findings start at extras[1], for the empty ID, and go
         // on to extras[2], for the quantity of 0.
         in.Extras = {{"e1", 1}, {"", 1}, {"e2", 0}};
         in.NotesInternal = std::string(2001, 'n');
       },
       {{"spot_id", "Indica la postazione oppure la zona (una sola delle due)."},
        {"slots", "Usa AM, PM o FULL."},
        {"pack_id", "Campo obbligatorio."},
        {"extras[1]", "Extra o quantità non validi."},
        {"extras[2]", "Extra o quantità non validi."},
        {"notes_internal", "Massimo 2000 caratteri."}}},
      {"2000 characters of notes inside blanks", [](auto& in) { in.NotesInternal = "  " + std::string(2000, 'n') + " "; },
       {}},
  };
  for (auto& c : cases) {
    auto in = Sale();
    c.edit(in);
    EXPECT_EQ(Findings([&] { ValidateSale(in); }), c.want) << c.name;
  }
  auto in = Sale();
  in.NotesInternal = "  tavolo vicino al bar \n";
  ValidateSale(in);
  EXPECT_EQ(in.NotesInternal, "tavolo vicino al bar");
  // Target{} has neither ID and the next one has both; Validate throws for each.
  EXPECT_ANY_THROW(Target{}.Validate());
  EXPECT_ANY_THROW((Target{"s", "z"}.Validate()));
  EXPECT_NO_THROW((Target{"", "z"}.Validate()));
  EXPECT_TRUE((Target{"", "z"}.ZoneFirst()));
  EXPECT_FALSE((Target{"s", ""}.ZoneFirst()));
}

TEST(SaleChecks, PaymentFindings) {
  const FieldError method{"payment.method", "Usa cash o card."};
  const FieldError tendered{"payment.tendered_amount", "Solo per il pagamento in contante, importo non negativo."};
  struct Case {
    // Reads as method, cash session, tendered cents: 100'000'000 is 1,000,000.00, the highest
    // amount accepted, and one cent more brings the other message.
    SalePayment p;
    std::vector<FieldError> want;
  } cases[] = {
      {{"cash", std::nullopt, 2000}, {}},
      {{"cash", std::nullopt, 0}, {}},
      {{"card", std::nullopt, std::nullopt}, {}},
      {{"card", std::nullopt, 2000}, {tendered}},
      {{"cash", std::nullopt, -1}, {tendered}},
      {{"credit", std::nullopt, std::nullopt}, {method}},
      {{"", std::nullopt, 100}, {method, tendered}},
      {{"cash", std::nullopt, 100'000'000}, {}},
      {{"cash", std::nullopt, 100'000'001},
       {{"payment.tendered_amount", "Il contante ricevuto può essere al massimo 1.000.000,00."}}},
      {{"cash", std::nullopt, INT64_MAX},
       {{"payment.tendered_amount", "Il contante ricevuto può essere al massimo 1.000.000,00."}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Findings([&] { ValidatePayment(c.p); }), c.want) << c.p.Method;
}

TEST(SaleChecks, HolderName) {
  std::string seventy(70, 'x'), accented;
  // Two bytes per letter make 122 bytes; a cut at 60 bytes would keep only 30 letters.
  for (int i = 0; i < 61; ++i) accented += "à";
  struct Case {
    std::string first, last, want;
  } cases[] = {
      {"Anna", "  Rossi ", "Rossi"},
      {" Anna ", "   ", "Anna"},
      {"Anna", "", "Anna"},
      {"", "", ""},
      {"", seventy, std::string(60, 'x')},
      {"", accented, accented.substr(0, 120)},  // 60 characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(HolderName(c.first, c.last), c.want) << c.last;
}

class WalkInTest : public testing::Fixture {
 protected:
  // Counts by name rather than through the settings row, so a second customer that nothing points
  // to would show.
  std::int64_t WalkIns() {
    return db()
        .QueryOne(ctx_, "SELECT COUNT(*) FROM customers WHERE establishment_id = $1 AND last_name = 'Cliente al banco'",
                  {est_.ID()})
        .Get<std::int64_t>(0);
  }

};

TEST_P(WalkInTest, MadeOnceReusedAndReplacedWhenAnonymised) {
  auto first = svc_->WalkIn(ctx_, &owner_, est_);
  auto c = store::GetCustomer(ctx_, db(), est_, first);
  EXPECT_EQ(c.LastName, "Cliente al banco");
  EXPECT_EQ(c.FirstName, "");
  EXPECT_EQ(c.Tags, (std::vector<std::string>{"walk-in"}));
  auto row = store::GetDailySaleSettings(ctx_, db(), est_);
  EXPECT_EQ(row.WalkInCustomerID, first);
  // The walk-in ID was written to this row as well, yet the version is still 1: that write does
  // not count as a settings edit.
  EXPECT_EQ(row.Version, 1);
  EXPECT_EQ(row.PrintFormat, "thermal_80");

  EXPECT_EQ(svc_->WalkIn(ctx_, &owner_, est_), first);
  EXPECT_EQ(WalkIns(), 1);

  // WalkIn rejects a customer that has this timestamp, so setting it directly is enough to force a
  // new one.
  db().Exec(ctx_, "UPDATE customers SET anonymized_at = $1 WHERE id = $2", {auth::testing::kT0, first});
  auto second = svc_->WalkIn(ctx_, &owner_, est_);
  EXPECT_NE(second, first);
  EXPECT_EQ(store::GetDailySaleSettings(ctx_, db(), est_).WalkInCustomerID, second);
  EXPECT_EQ(store::GetDailySaleSettings(ctx_, db(), est_).Version, 1);
}

TEST_P(WalkInTest, TwoFirstSalesMakeOne) {
  std::string ids[2];
  std::exception_ptr errs[2];
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // Holds both threads back until each is running, so that their calls are likely to overlap.
      ready++;
      while (ready < 2) std::this_thread::yield();
      try {
        ids[i] = svc_->WalkIn(ctx_, &owner_, est_);
      } catch (...) {
        // An exception leaving a thread function would end the whole process, so it is kept for
        // the main thread to rethrow.
        errs[i] = std::current_exception();
      }
    });
  }
  // Joining comes before the rethrow: destroying a thread that is still joinable calls
  // std::terminate.
  for (auto& t : threads) t.join();
  for (auto& e : errs)
    if (e) std::rethrow_exception(e);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(WalkIns(), 1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, WalkInTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::dailysale
