/*
 * Runs the credit service against a real store, once per database dialect, with a fake clock that
 * moves days forward. The fixture makes one owner and one customer. Staff grants go through Grant
 * and movements of other services through Move, and the tests then compare the ledger rows with
 * the cached balance, which must agree after each change. Payments are replaced by a recording
 * fake, attached only in the last test so that the state without it is covered as well.
 */
#include "domain/credit/service.h"

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "errors/testing.h"
#include "store/customers.h"
#include "store/errors.h"
#include "store/idempotency.h"
#include "store/ids.h"
#include "store/outbox.h"
#include "store/tables_fixture_testing.h"
#include "store/users.h"

namespace velmora::credit {
namespace {

using configerr::FieldError;
using errors::ExpectIs;

class CreditService : public store::TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    // The base may skip a dialect, and a return there leaves only the base function, so the
    // database must not be touched here.
    if (IsSkipped()) return;
    clock_ = std::make_shared<clock::FakeClock>(created_);
    // Audit, outbox and log are null, so the constructor's defaults are in use; Payments is absent
    // until SetPayments.
    svc_ = std::make_unique<Service>(Deps{&db(), clock_, nullptr, nullptr, nullptr});
    owner_.Kind = std::string(auth::KindUser);
    owner_.UserID = store::NewID();
    owner_.Grants = {{org_.ID, "", "owner"}};
    store::InsertUser(ctx_, db(), store::User{.ID = owner_.UserID, .Email = "owner@example.com", .Name = "Owner",
                                              .Locale = "it", .CreatedAt = created_, .UpdatedAt = created_});
    store::Customer c{.ID = store::NewID(), .LastName = "Rossi", .Locale = "it", .Version = 1,
                      .CreatedAt = created_, .UpdatedAt = created_};
    store::InsertCustomer(ctx_, db(), a_, c);
    customer_ = c.ID;
  }

  // The service counts days in the establishment's own zone. This zone has to match it, or the
  // tests at the day's edge would be off by one.
  calendar::Date Today() { return calendar::In(clock_->Now(), calendar::RequireZone("Europe/Rome")); }

  store::CustomerCredit Grant(GrantInput in) { return svc_->Grant(ctx_, &owner_, a_.ID(), customer_, std::move(in)); }

  // Each movement has its own transaction, so one that throws is rolled back before the ledger is
  // read again.
  void Move(money::Cents amount, std::string source) {
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
      svc_->GrantCredit(ctx_, tx, a_, store::CustomerCredit{.CustomerID = customer_, .Amount = amount,
                                                            .Source = std::move(source)});
    });
  }

  std::vector<money::Cents> Amounts() {
    std::vector<money::Cents> out;
    for (const auto& r : store::LedgerCustomerCredits(ctx_, db(), a_, customer_)) out.push_back(r.Amount);
    return out;
  }
  // Read separately from the rows, to catch a change that reaches one and not the other.
  money::Cents Cached() { return store::GetCustomerCreditBalance(ctx_, db(), a_, customer_); }

  std::shared_ptr<clock::FakeClock> clock_;
  std::unique_ptr<Service> svc_;
  auth::Principal owner_;
  std::string customer_;
};

TEST_P(CreditService, StaffGrantsAreValidated) {
  struct Case {
    GrantInput in;
    std::vector<FieldError> want;
  };
  auto tomorrow = Today().AddDays(1);
  // Each input breaks a single rule, so the full list of field errors can be compared. The amount
  // 10'000'001 and the note of 501 characters are one past their limits.
  for (const auto& c : std::vector<Case>{
           {{.Amount = -500, .Source = "manual"}, {{"amount", "L'importo del credito deve essere positivo."}}},
           {{.Amount = 0, .Source = "adjustment"}, {{"amount", "L'importo della rettifica non può essere zero."}}},
           {{.Amount = 100, .Source = "redemption"}, {{"source", "Valori ammessi: goodwill, manual, adjustment."}}},
           {{.Amount = 10'000'001, .Source = "goodwill"}, {{"amount", "Importo troppo alto."}}},
           {{.Amount = -500, .Source = "adjustment", .ExpiresOn = tomorrow},
            {{"expires_on", "Una rettifica negativa non ha scadenza."}}},
           {{.Amount = 500, .Source = "manual", .ExpiresOn = Today().AddDays(-1)},
            {{"expires_on", "La scadenza non può essere nel passato."}}},
           {{.Amount = 500, .Source = "manual", .Note = std::string(501, 'n')}, {{"note", "Massimo 500 caratteri."}}},
       }) {
    try {
      Grant(c.in);
      ADD_FAILURE() << "accepted " << c.in.Source << " " << c.in.Amount;
    } catch (const configerr::ValidationError& e) {
      EXPECT_EQ(e.Fields(), c.want) << c.in.Source << " " << c.in.Amount;
    }
  }
  // The largest amount allowed passes, and the blanks around the note are gone from the stored
  // row.
  auto big = Grant({.Amount = 10'000'000, .Source = "goodwill", .Note = "  scuse  "});
  EXPECT_EQ(big.Note, "scuse");
  EXPECT_EQ(big.CreatedByUserID, owner_.UserID);
  Grant({.Amount = -500, .Source = "adjustment"});
  // 10'000'000 less the adjustment of 500.
  EXPECT_EQ(Cached(), 9'999'500);
  ExpectIs([&] { svc_->Grant(ctx_, &owner_, a_.ID(), store::NewID(), {.Amount = 1, .Source = "manual"}); },
           ErrCustomerNotFound);
  // The customer exists here, so the booking check is what fails.
  ExpectIs([&] { Grant({.Amount = 1, .Source = "manual", .BookingID = store::NewID()}); }, ErrBookingNotFound);
}

TEST_P(CreditService, BalanceNeverBelowZeroAndReversalsAreCapped) {
  Move(1500, "cancellation");
  // The row is inserted before the balance refuses it, so finding only 1500 below also proves the
  // rollback.
  ExpectIs([&] { Move(-2000, "redemption"); }, ErrInsufficientBalance);
  EXPECT_EQ(Amounts(), std::vector<money::Cents>{1500});
  EXPECT_EQ(Cached(), 1500);

  Move(-300, "redemption");
  Move(-3000, "season_release");  // a reversal takes only what is left
  // After the use of 300, 1200 is left, so the reversal of 3000 is written as -1200.
  EXPECT_EQ(Amounts(), (std::vector<money::Cents>{1500, -300, -1200}));
  Move(-100, "weather");  // nothing left: nothing written
  EXPECT_EQ(Amounts().size(), 3U);
  EXPECT_EQ(Cached(), 0);

  try {
    // Expiry rows come from the service itself; other services may not send them.
    Move(100, "expiry");
    ADD_FAILURE() << "expiry accepted";
  } catch (const configerr::ValidationError& e) {
    EXPECT_EQ(e.Fields(), (std::vector<FieldError>{{"source", "Origine del credito non valida."}}));
  }
  ExpectIs([&] { Move(0, "manual"); }, configerr::ErrValidationFailed);
  // Goodwill may only add credit, so the sign alone makes this fail.
  ExpectIs([&] { Move(-5, "goodwill"); }, configerr::ErrValidationFailed);
}

TEST_P(CreditService, LapsedGrantsExpireBeforeAUse) {
  Grant({.Amount = 800, .Source = "manual", .ExpiresOn = Today()});
  Grant({.Amount = 1000, .Source = "goodwill"});
  // A grant still counts on its expiry date: 800 + 1000 today, only 1000 tomorrow. No expiry row
  // has been written yet.
  EXPECT_EQ(svc_->CreditBalance(ctx_, db(), a_, customer_, Today()), 1800);
  EXPECT_EQ(svc_->CreditBalance(ctx_, db(), a_, customer_, Today().AddDays(1)), 1000);

  clock_->Advance(std::chrono::hours(24));
  Move(-300, "redemption");
  // The lapsed 800 is booked out before the use, which then draws on the 1000: 800 + 1000 - 800 -
  // 300 = 700.
  EXPECT_EQ(Amounts(), (std::vector<money::Cents>{800, 1000, -800, -300}));
  EXPECT_EQ(Cached(), 700);
  auto rows = store::LedgerCustomerCredits(ctx_, db(), a_, customer_);
  EXPECT_EQ(rows[2].Source, "expiry");
  EXPECT_EQ(rows[2].ReferenceCreditID, rows[0].ID);

  // The use has already expired the grant, so a second pass finds nothing left to take.
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) { EXPECT_EQ(svc_->ExpireDue(ctx_, tx, a_, customer_, Today()), 0); });
  auto ledger = svc_->LedgerOf(ctx_, &owner_, a_.ID(), customer_, 0, "");
  EXPECT_EQ(ledger.Balance, 700);
  EXPECT_EQ(ledger.Available, 700);
  EXPECT_EQ(ledger.Items.Items.size(), 4U);
  ExpectIs([&] { svc_->LedgerOf(ctx_, &owner_, a_.ID(), customer_, 0, "bad"); }, configerr::ErrValidationFailed);
}

// A grant whose answer was lost, repeated with its key after midnight: the stored credit is the
// answer, though its expiry date lies in the past now; a stored credit no longer found is a conflict.
TEST_P(CreditService, ARepeatedGrantAnswersItsStoredCreditOnAnotherDay) {
  const auto claimed = store::ClaimIdempotencyKey(ctx_, db(),
                                                  {owner_.ID(), "grant-key-1", "h", std::nullopt, std::nullopt,
                                                   std::nullopt, created_, created_ + std::chrono::hours(24)});
  ASSERT_TRUE(claimed.claimed);
  const store::HeldClaim claim{owner_.ID(), "grant-key-1", claimed.row.CreatedAt};
  const GrantInput in{.Amount = 800, .Source = "manual", .ExpiresOn = Today()};
  // The first request carries the claim but no earlier credit, so this call makes one.
  const auto made = svc_->Grant(store::WithIdempotentRequest(ctx_, claim, ""), &owner_, a_.ID(), customer_, in);

  clock_->Advance(std::chrono::hours(24));
  // Now the request names the credit already made. Validation would refuse yesterday's expiry
  // date, so Grant has to answer before it gets that far.
  const auto again = svc_->Grant(store::WithIdempotentRequest(ctx_, claim, "customer_credit:" + made.ID), &owner_,
                                 a_.ID(), customer_, in);
  EXPECT_EQ(again.ID, made.ID);
  EXPECT_EQ(Amounts(), (std::vector<money::Cents>{800}));
  // An id that matches no credit must end in a conflict, not in a second grant.
  ExpectIs([&] {
    svc_->Grant(store::WithIdempotentRequest(ctx_, claim, "customer_credit:" + store::NewID()), &owner_, a_.ID(),
                customer_, in);
  }, store::ErrConflict);
}

TEST_P(CreditService, TheJobExpiresLapsedGrantsOnly) {
  Grant({.Amount = 800, .Source = "manual", .ExpiresOn = Today()});
  store::Customer other{.ID = store::NewID(), .LastName = "Bianchi", .Locale = "it", .Version = 1,
                        .CreatedAt = created_, .UpdatedAt = created_};
  store::InsertCustomer(ctx_, db(), a_, other);
  // Expires three days from now, so it must survive a run that happens one day later.
  svc_->Grant(ctx_, &owner_, a_.ID(), other.ID, {.Amount = 500, .Source = "manual", .ExpiresOn = Today().AddDays(3)});

  // The job's cutoff lies a day ahead, so this customer can be picked as a candidate; the local
  // date then keeps the grant, and the count stays 0.
  EXPECT_EQ(svc_->ExpireAll(ctx_), 0) << "a grant expiring today is still good";
  clock_->Advance(std::chrono::hours(24));
  // Counts customers whose credit expired, not candidates looked at or rows written.
  EXPECT_EQ(svc_->ExpireAll(ctx_), 1);
  EXPECT_EQ(Amounts(), (std::vector<money::Cents>{800, -800}));
  EXPECT_EQ(Cached(), 0);
  EXPECT_EQ(store::GetCustomerCreditBalance(ctx_, db(), a_, other.ID), 500);
  // The expiry row closed the grant, so running the job again changes nothing.
  EXPECT_EQ(svc_->ExpireAll(ctx_), 0);
  auto jobs = svc_->Jobs();
  ASSERT_EQ(jobs.size(), 1U);
  EXPECT_EQ(jobs[0].Name, "credits.expire");
}

// What the payment service would do, recorded for the test.
class FakePayments : public Payments {
 public:
  std::optional<store::Payment> PayHeldWithCredit(const Context&, const store::EstablishmentScope& scope,
                                                  std::string_view booking_id, money::Cents amount,
                                                  std::string_view key) const override {
    calls.push_back({"held", scope.ID(), std::string(booking_id), amount, std::string(key)});
    // Zero stands for nothing paid. The held call reports that as none, while the link call
    // throws, so the service has to handle both.
    if (pay == 0) return std::nullopt;
    return store::Payment{.ID = "p", .Amount = pay};
  }
  store::Payment PayWithCredit(const Context&, const store::EstablishmentScope& scope, std::string_view booking_id,
                               money::Cents amount, std::string_view key) const override {
    calls.push_back({"link", scope.ID(), std::string(booking_id), amount, std::string(key)});
    if (pay == 0) throw configerr::ErrValidationFailed;
    return store::Payment{.ID = "p", .Amount = pay};
  }
  struct Call {
    std::string op, establishment, booking;
    money::Cents amount;
    std::string key;
    bool operator==(const Call&) const = default;
  };
  // Mutable because the overridden methods are const and still have to record.
  mutable std::vector<Call> calls;
  money::Cents pay = 0;
};

TEST_P(CreditService, SummaryAndPayingFromCredit) {
  Grant({.Amount = 1500, .Source = "goodwill", .ExpiresOn = Today()});
  Grant({.Amount = 500, .Source = "manual"});
  auto s = svc_->Summary(ctx_, a_.ID(), customer_);
  EXPECT_EQ(s.Balance, 2000);
  EXPECT_EQ(s.Available, 2000);
  // Only the grant with a date is listed as expiring.
  ASSERT_EQ(s.Expiring.size(), 1U);
  EXPECT_EQ(s.Expiring[0].Amount, 1500);
  EXPECT_EQ(svc_->Summary(ctx_, a_.ID(), store::NewID()).Balance, 0) << "an unknown customer has nothing";
  ExpectIs([&] { svc_->Summary(ctx_, store::NewID(), customer_); }, ErrEstablishmentNotFound);
  clock_->Advance(std::chrono::hours(48));
  // No job and no debit has run, so the lapsed 1500 is still in the ledger; it is taken off when
  // the available amount is worked out.
  EXPECT_EQ(svc_->Summary(ctx_, a_.ID(), customer_).Available, 500) << "a lapsed grant is no longer available";

  // No payment service is attached yet, and both ways of paying must say so.
  ExpectIs([&] { svc_->ApplyFromLink(ctx_, a_.ID(), "b", 100, "k"); }, configerr::ErrNotImplemented);
  ExpectIs([&] { svc_->ApplyCreditToBooking(ctx_, a_, "b", 100, "k"); }, configerr::ErrNotImplemented);
  auto payments = std::make_shared<FakePayments>();
  svc_->SetPayments(payments);
  try {
    svc_->ApplyFromLink(ctx_, a_.ID(), "b", -1, "k");
    ADD_FAILURE() << "negative amount accepted";
  } catch (const configerr::ValidationError& v) {
    EXPECT_EQ(v.Fields(), (std::vector<FieldError>{{"amount", "L'importo non può essere negativo."}}));
  }
  // The establishment is looked up before the payment service is called, so the fake records
  // nothing.
  ExpectIs([&] { svc_->ApplyFromLink(ctx_, store::NewID(), "b", 0, "k"); }, ErrEstablishmentNotFound);
  EXPECT_TRUE(payments->calls.empty()) << "refused before the payment service";
  // Zero is a valid amount, so this call reaches the fake, and the fake's refusal passes through
  // unchanged.
  ExpectIs([&] { svc_->ApplyFromLink(ctx_, a_.ID(), "b", 0, "k"); }, configerr::ErrValidationFailed);
  EXPECT_EQ(svc_->ApplyCreditToBooking(ctx_, a_, "b", 300, "renewal-credit:x"), 0) << "nothing paid is no error";
  payments->pay = 250;
  EXPECT_EQ(svc_->ApplyFromLink(ctx_, a_.ID(), "b", 0, "k").Amount, 250);
  // 300 was asked for and 250 paid; the service returns what was paid.
  EXPECT_EQ(svc_->ApplyCreditToBooking(ctx_, a_, "b", 300, "renewal-credit:x"), 250);
  EXPECT_EQ(payments->calls.back(), (FakePayments::Call{"held", a_.ID(), "b", 300, "renewal-credit:x"}));
  // Two calls while pay was 0 and two after it became 250; the refused ones above never arrived.
  EXPECT_EQ(payments->calls.size(), 4U);
}

// Without this line the TEST_P cases have no parameters and would not run.
INSTANTIATE_TEST_SUITE_P(Dialects, CreditService, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::credit
