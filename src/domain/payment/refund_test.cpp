// Ledger refunds on both dialects: money first then credit, the limits of the booking and of a
// named payment, the VAT split, the open-request refusal and the replay by key.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/audit/audit.h"
#include "domain/booking/ledger.h"
#include "domain/credit/service.h"
#include "domain/event/outbox.h"
#include "domain/payment/adapters.h"
#include "domain/payment/fixture_testing.h"
#include "domain/payment/refund_seeds_testing.h"
#include "domain/payment/service.h"
#include "errors/testing.h"
#include "store/bookings.h"
#include "store/credit.h"
#include "store/ids.h"
#include "store/payments.h"
#include "store/tables_fixture_testing.h"
#include "store/users.h"

namespace velmora::payment {
namespace {

using calendar::Date;
using Fields = std::vector<std::pair<std::string, std::string>>;

// f must fail with a validation error of exactly these fields, in order.
void ExpectFields(const std::function<void()>& f, const Fields& want) {
  // Any other type of exception is not caught here and fails the test by itself, so the helper
  // pins the error type as well.
  try {
    f();
    // ADD_FAILURE marks the test as failed but lets it run on, so later checks in the same test
    // still happen.
    ADD_FAILURE() << "no error";
  } catch (const configerr::ValidationError& e) {
    Fields got;
    for (const auto& fe : e.Fields()) got.emplace_back(fe.Field, fe.Message);
    // One comparison covers number, order, field names and messages; an extra field fails it just
    // as a missing one does.
    EXPECT_EQ(got, want);
  }
}

// A booking of 8,000 cents in "sole" with a 60/40 price over 10 % and 22 %, its customer, and the
// payment service over the real booking ledger and credit ledger.
class Refunds : public store::TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    // A skip in the base SetUp does not stop this one, so it must return by itself before it
    // touches db().
    if (IsSkipped()) return;
    clock_ = std::make_shared<clock::FakeClock>(created_);
    owner_.Kind = std::string(auth::KindUser);
    owner_.UserID = store::NewID();
    owner_.Grants = {{org_.ID, "", "owner"}};
    store::InsertUser(ctx_, db(), store::User{.ID = owner_.UserID, .Email = "owner@example.com", .PasswordHash = "x",
                                              .Name = "Owner", .CreatedAt = created_, .UpdatedAt = created_});
    // The cashier keeps the owner's user id and differs only in the grant, so a refusal can come
    // from nothing else.
    cashier_ = owner_;
    cashier_.Grants = {{org_.ID, a_.ID(), "cashier"}};
    customer_ = AddCustomer();
    booking_ = AddBooking(8000);
    audit_ = std::make_shared<audit::Writer>(clock_);
    Deps deps;
    deps.DB = &db();
    deps.Clock = clock_;
    deps.Audit = audit_;
    deps.Outbox = std::make_shared<event::Outbox>(clock_);
    deps.Bookings = LedgerPort(std::make_shared<booking::Ledger>(booking::LedgerDeps{clock_}));
    cash_->open = OpenSession();
    deps.Cash = cash_;
    deps.Fiscal = fiscal_;
    // Credit grants share the audit writer and the outbox with payments, so deps.Outbox must be
    // filled before this line.
    deps.Credits = std::make_shared<credit::Service>(credit::Deps{&db(), clock_, audit_, deps.Outbox, nullptr});
    deps.Providers = std::make_shared<testing::FakeProviders>();
    // deps is moved away, but the fixture keeps its own pointers to cash_, fiscal_, audit_ and
    // clock_, so tests can still look into them.
    svc_ = NewService(std::move(deps));
  }

  // The open session the cash desk hands out.
  std::string OpenSession() {
    // Writes the register before the session, since the session row refers to it by id.
    auto reg = store::NewID(), id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO cash_registers (id, establishment_id, code, name, created_at, updated_at) "
              "VALUES ($1, $2, 'main', 'main', $3, $3)",
              {reg, a_.ID(), created_});
    db().Exec(ctx_,
              "INSERT INTO cash_sessions (id, establishment_id, register, register_id, opened_at, created_at, "
              "updated_at) VALUES ($1, $2, 'main', $3, $4, $4, $4)",
              {id, a_.ID(), reg, created_});
    return id;
  }

  // Counts the whole table, so a test should compare a count taken before with one taken after.
  std::int64_t Documents() { return db().QueryOne(ctx_, "SELECT COUNT(*) FROM fiscal_documents").Get<std::int64_t>(0); }

  std::string AddCustomer() {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO customers (id, establishment_id, first_name, last_name, search_text, created_at, "
              "updated_at) VALUES ($1, $2, 'Anna', 'Rossi', 'anna rossi', $3, $3)",
              {id, a_.ID(), created_});
    return id;
  }

  std::string AddBooking(Cents total, std::string status = "confirmed") {
    store::Booking b;
    b.ID = store::NewID();
    b.Code = "SO-2026-" + std::to_string(++seq_);
    b.CustomerID = customer_;
    b.Channel = "desk";
    b.Status = std::move(status);
    b.StartsOn = b.EndsOn = Date::Parse("2026-07-10");
    b.Slots = calendar::Slots("FULL");
    b.Formula = "day";
    b.TotalAmount = total;
    // The VAT lines add up to the total: 4,364 + 436 = 4,800 at 10 % and 2,623 + 577 = 3,200 at 22
    // %. The text is fixed, so a total other than 8,000 would no longer agree with it.
    b.PriceSnapshot = store::JSON(R"({"total":8000,"vat":[{"rate":"10","taxable":4364,"tax":436},)"
                                  R"({"rate":"22","taxable":2623,"tax":577}]})");
    b.Version = 1;
    b.CreatedAt = b.UpdatedAt = created_;
    store::InsertBooking(ctx_, db(), a_, b);
    return b.ID;
  }

  // A payment row straight into the ledger, with its effect on the paid amount.
  store::Payment Put(const std::string& booking, std::string method, Cents amount, std::string direction = "in",
                     std::optional<std::string> refund_of = std::nullopt, std::string status = "succeeded",
                     std::vector<store::VATShare> vat = {}) {
    // Goes around the service, so a seeded payment brings no event and no customer credit entry.
    // Counts of those therefore measure the refund under test alone.
    store::Payment p;
    p.ID = store::NewID();
    p.EstablishmentID = a_.ID();
    p.BookingID = booking;
    p.CustomerID = customer_;
    p.Provider = "manual";
    p.Method = std::move(method);
    p.Direction = std::move(direction);
    p.Amount = amount;
    p.Status = std::move(status);
    p.RefundOfPaymentID = std::move(refund_of);
    p.VATBreakdown = std::move(vat);
    p.BusinessDate = Date::Parse("2026-06-01");
    p.CreatedAt = p.UpdatedAt = created_;
    store::InsertPayment(ctx_, db(), a_, p);
    // Signed is negative for a refund, so 5,000 in and 3,000 back leave 2,000 paid. A row that did
    // not succeed leaves the paid amount alone.
    if (p.Status == "succeeded") store::ApplyBookingPayment(ctx_, db(), a_, booking, p.Signed(), created_);
    return p;
  }

  // An online payment of the booking with a provider refund of it still open.
  void OpenProviderRefund(const std::string& booking, Cents amount) {
    // Writes intents but no payment row, so PaidAmount stays as it was while the pending refund
    // lowers what the desk may still give back.
    auto paid = testing::SeedIntent(ctx_, db(), a_, booking, "payment", "succeeded", 10000, created_);
    testing::SeedIntent(ctx_, db(), a_, booking, "refund", "pending", amount, created_, paid.ID);
  }

  void AddRefundRequest(const std::string& booking, std::string status) {
    testing::SeedRefundRequest(ctx_, db(), a_, booking, std::move(status), created_);
  }

  // Builds the plainest request, with no As, key, reason or named payment, so a test shows only
  // the fields it changes.
  RefundRequest Money(Cents amount, std::string method = "cash") {
    RefundRequest r;
    r.BookingID = booking_;
    r.Amount = amount;
    r.Method = std::move(method);
    return r;
  }

  // Calls as the owner from a fixed address that the audit test reads back. Tests of other
  // principals or establishments call the service directly.
  Result Refund(RefundRequest r) { return svc_->RefundBooking(ctx_, &owner_, "10.0.0.1", a_.ID(), std::move(r)); }

  // The booking's refund rows in writing order as "method amount".
  std::vector<std::string> RefundRows(const std::string& booking) {
    std::vector<std::string> out;
    for (const auto& p : store::ListBookingPayments(ctx_, db(), a_, booking)) {
      // Refunds seeded with Put show up here too, not just those the service wrote.
      if (p.Direction == "refund") out.push_back(p.Method + " " + std::to_string(p.Amount));
    }
    return out;
  }

  Cents Paid(const std::string& booking) { return store::GetBooking(ctx_, db(), a_, booking).PaidAmount; }
  // The balance belongs to the customer and not to a booking, so refunds of several bookings in
  // one test add up in it.
  Cents Credit() { return store::GetCustomerCreditBalance(ctx_, db(), a_, customer_); }

  std::shared_ptr<clock::FakeClock> clock_;
  std::shared_ptr<audit::Writer> audit_;
  std::shared_ptr<testing::FakeCash> cash_ = std::make_shared<testing::FakeCash>();
  std::shared_ptr<testing::FakeFiscal> fiscal_ = std::make_shared<testing::FakeFiscal>();
  std::shared_ptr<Service> svc_;
  auth::Principal owner_, cashier_;
  std::string customer_, booking_;
  // Last booking number given out. gtest builds a new fixture for each test, so the booking from
  // SetUp is SO-2026-1, which the description checks rely on.
  int seq_ = 0;
};

// The money part is limited to what was paid in money less open provider refunds, and the excess
// comes back as credit. With 5,000 in cash and 3,000 in credit, refunding 6,000 gives 5,000 in
// cash and 1,000 in credit.
TEST_P(Refunds, MoneyGoesBackFirstThenTheCreditTheBookingUsed) {
  struct Case {
    const char* name;
    Cents amount;
    Cents open_provider_refund;
    std::vector<std::string> rows;  // written in this order
    Cents credit_back;
  };
  // In the last case 5,000 - 1,000 = 4,000 of money is left, so 5,000 - 4,000 = 1,000 falls to
  // credit.
  const Case cases[] = {
      {"everything", 8000, 0, {"credit 3000", "cash 5000"}, 3000},
      {"within the money", 4000, 0, {"cash 4000"}, 0},
      {"beyond the money", 6000, 0, {"credit 1000", "cash 5000"}, 1000},
      {"an open provider refund counts as money already going back", 5000, 1000, {"credit 1000", "cash 4000"}, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new booking, so the refunds of one do not lower what the next may give
    // back.
    booking_ = AddBooking(8000);
    Put(booking_, "cash", 5000);
    Put(booking_, "credit", 3000);
    if (c.open_provider_refund > 0) OpenProviderRefund(booking_, c.open_provider_refund);
    // The customer is the same in all cases and keeps the credit of earlier ones, so only the
    // difference belongs to this case.
    const Cents credit_before = Credit();

    auto r = Refund(Money(c.amount));
    EXPECT_EQ(RefundRows(booking_), c.rows);
    EXPECT_EQ(Credit() - credit_before, c.credit_back);
    // The credit part lowers the paid amount as well: in the third case 8,000 - 6,000 = 2,000 stay
    // paid.
    EXPECT_EQ(Paid(booking_), 8000 - c.amount);
    // The answer is the money row; the booking as it stands after both rows.
    EXPECT_EQ(r.Payment.Method, "cash");
    ASSERT_TRUE(r.Booking);
    EXPECT_EQ(r.Booking->PaidAmount, 8000 - c.amount);
  }
}

// Both refunds settle as credit but leave different sources: "cancellation" when the named payment
// decides it, "manual" when As asks for it.
TEST_P(Refunds, CreditPartsAreCreditRowsWithTheirEntry) {
  Put(booking_, "cash", 5000);
  auto credit_paid = Put(booking_, "credit", 3000);

  // Naming a payment made with credit turns the money refund into credit.
  auto named = Money(1000);
  // The request keeps its cash method and an empty As, so the credit outcome can only come from
  // this id.
  named.PaymentID = credit_paid.ID;
  auto r = Refund(named);
  EXPECT_EQ(r.Payment.Method, "credit");
  EXPECT_FALSE(r.Payment.CashSessionID);
  EXPECT_EQ(r.Payment.RefundOfPaymentID, credit_paid.ID);
  EXPECT_EQ(r.Payment.Metadata.at("settlement"), "credit");
  EXPECT_EQ(r.Payment.Description, "Credito cliente da prenotazione SO-2026-1");

  // As credit with a cash method: stored as credit, the cash desk never asked, source "manual".
  auto as_credit = Money(500, "cash");
  as_credit.As = "credit";
  // The spaces around the reason must be gone both in the payment's note and in that of the credit
  // entry.
  as_credit.Reason = "  buono  ";
  auto c = Refund(as_credit);
  EXPECT_EQ(c.Payment.Method, "credit");
  EXPECT_EQ(c.Payment.Note, "buono");
  // Covers the refund by named payment too: the fake desk has recorded a request from neither.
  EXPECT_TRUE(cash_->methods.empty());

  auto entries = store::ListCustomerCredits(ctx_, db(), a_, customer_);  // newest first
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Source, "manual");
  EXPECT_EQ(entries[0].Amount, 500);
  EXPECT_EQ(entries[0].PaymentID, c.Payment.ID);
  EXPECT_EQ(entries[0].Note, "buono");
  EXPECT_EQ(entries[1].Source, "cancellation");
  EXPECT_EQ(entries[1].Amount, 1000);
  // The credit given back is 1,000 + 500, and the 8,000 paid on the booking fall by the same
  // 1,500.
  EXPECT_EQ(Credit(), 1500);
  EXPECT_EQ(Paid(booking_), 6500);
}

// Two limits hold at once. The booking has 5,000 + 5,000 - 3,000 - 1,000 = 6,000 paid, while the
// first payment has 5,000 - 1,000 = 4,000 left, because the refund of 3,000 names no payment.
TEST_P(Refunds, NeverBeyondWhatWasPaidOrWhatTheNamedPaymentHasLeft) {
  auto first = Put(booking_, "cash", 5000);
  Put(booking_, "card", 5000);
  Put(booking_, "cash", 3000, "refund");
  Put(booking_, "cash", 1000, "refund", first.ID);  // 4,000 refunded in all, 1,000 of them against the first

  auto named = [&](Cents amount) {
    auto r = Money(amount);
    r.PaymentID = first.ID;
    return r;
  };
  // 4,001 is within the booking's 6,000, so only the limit of the named payment can refuse it.
  ExpectFields([&] { Refund(named(4001)); },
                           {{"amount", "Il rimborso supera il pagamento scelto (residuo 40,00 €)."}});
  ExpectFields([&] { Refund(Money(6001)); },
                           {{"amount", "Il rimborso supera quanto pagato (massimo 60,00 €)."}});
  // The pending 1,000 lowers the booking's limit from 6,000 to 5,000 without a ledger row.
  OpenProviderRefund(booking_, 1000);
  ExpectFields([&] { Refund(Money(5001)); },
                           {{"amount", "Il rimborso supera quanto pagato (massimo 50,00 €)."}});
  // Uses up the first payment exactly. One cent more is refused although the booking still has
  // 6,000 - 4,000 - 1,000 = 1,000 to give.
  Refund(named(4000));
  ExpectFields([&] { Refund(named(1)); },
                           {{"amount", "Il rimborso supera il pagamento scelto (residuo 0,00 €)."}});
  Refund(Money(1000));
  ExpectFields([&] { Refund(Money(1)); },
                           {{"amount", "Il rimborso supera quanto pagato (massimo 0,00 €)."}});
  EXPECT_EQ(Paid(booking_), 1000);  // what the open provider refund is still to give back
}

TEST_P(Refunds, ANamedPaymentMustBeASucceededIncomeOfTheBooking) {
  Put(booking_, "cash", 5000);
  auto other = AddBooking(8000);
  auto foreign = Put(other, "cash", 1000);
  auto outgoing = Put(booking_, "cash", 100, "refund");
  auto failed = Put(booking_, "card", 1000, "in", std::nullopt, "failed");
  // These ids exist but do not qualify: another booking's payment, a refund and a failed payment.
  // Each is reported as a field error.
  for (const auto& id : {foreign.ID, outgoing.ID, failed.ID}) {
    auto r = Money(100);
    r.PaymentID = id;
    ExpectFields([&] { Refund(r); },
                             {{"payment_id", "Il pagamento scelto non è un incasso di questa prenotazione."}});
  }
  // An id with no row behind it gives a not-found error instead of a field error.
  auto unknown = Money(100);
  unknown.PaymentID = store::NewID();
  errors::ExpectIs([&] { Refund(unknown); }, ErrPaymentNotFound);
  // The only refund row is the seeded one, so the refused requests wrote nothing.
  EXPECT_EQ(RefundRows(booking_), std::vector<std::string>{"cash 100"});
}

TEST_P(Refunds, VATFollowsTheNamedPaymentElseTheBookingPrice) {
  // A share is the rate in basis points, then gross, taxable and tax: 600 = 545 + 55 at 10 % and
  // 400 = 328 + 72 at 22 %.
  auto src = Put(booking_, "card", 1000, "in", std::nullopt, "succeeded",
                 {{1000, 600, 545, 55}, {2200, 400, 328, 72}});
  Put(booking_, "cash", 7000);
  // 501 does not split evenly at 60/40: 300.6 and 200.4 become 301 and 200, which still add up to
  // 501.
  auto named = Money(501, "card");
  named.PaymentID = src.ID;
  auto r = Refund(named);
  ASSERT_EQ(r.Payment.VATBreakdown.size(), 2u);
  EXPECT_EQ(r.Payment.VATBreakdown[0].RateBP, 1000);
  EXPECT_EQ(r.Payment.VATBreakdown[0].Gross, 301);
  EXPECT_EQ(r.Payment.VATBreakdown[1].RateBP, 2200);
  EXPECT_EQ(r.Payment.VATBreakdown[1].Gross, 200);
  // The price is 4,800 at 10 % and 3,200 at 22 %: the same 60/40.
  auto plain = Refund(Money(1000)).Payment.VATBreakdown;
  ASSERT_EQ(plain.size(), 2u);
  // Rounding may not lose or add a cent, so the shares must sum to the refund.
  EXPECT_EQ(plain[0].Gross + plain[1].Gross, 1000);
  EXPECT_EQ(plain[0].Gross, 600);
  EXPECT_EQ(plain[1].Tax, plain[1].Gross - plain[1].Taxable);
}

TEST_P(Refunds, RequestsAreValidatedBeforeAnythingIsRead) {
  struct Case {
    const char* name;
    RefundRequest req;
    Fields fields;
  };
  // An empty As leaves the settlement to its default, which the last check of this test shows to
  // be "refund".
  auto with = [&](Cents amount, std::string method, std::string as) {
    auto r = Money(amount, std::move(method));
    r.As = std::move(as);
    return r;
  };
  auto long_reason = with(100, "cash", "");
  long_reason.Reason = std::string(501, 'x');
  auto long_key = with(100, "cash", "refund");
  long_key.IdempotencyKey = std::string(256, 'k');
  // Breaks every checked field but the method, which stays valid, so four errors are expected.
  auto everything = with(0, "cash", "voucher");
  everything.Reason = std::string(501, 'x');
  everything.IdempotencyKey = std::string(256, 'k');
  const std::string amount_msg = "L'importo deve essere positivo (massimo 1.000.000,00).";
  // 100,000,001 cents is one cent over the maximum of 1,000,000.00.
  const Case cases[] = {
      {"a refund as credit method", with(100, "credit", "refund"),
       {{"method", "Metodo di rimborso non valido (per il credito usa as=credit)."}}},
      {"an unknown method", with(100, "voucher", ""),
       {{"method", "Metodo di rimborso non valido (per il credito usa as=credit)."}}},
      {"an unknown settlement", with(100, "cash", "voucher"), {{"as", "Valori ammessi: refund, credit."}}},
      {"too much", with(100'000'001, "cash", "credit"), {{"amount", amount_msg}}},
      {"a long reason", long_reason, {{"reason", "Massimo 500 caratteri."}}},
      {"a long key", long_key, {{"Idempotency-Key", "Chiave di idempotenza troppo lunga."}}},
      {"every field in order", everything,
       {{"amount", amount_msg},
        {"as", "Valori ammessi: refund, credit."},
        {"reason", "Massimo 500 caratteri."},
        {"Idempotency-Key", "Chiave di idempotenza troppo lunga."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing is paid on booking_ yet, and still only the request's own fields are reported.
    ExpectFields([&] { Refund(c.req); }, c.fields);
    // A missing booking would be not found: validation came first.
    auto elsewhere = c.req;
    elsewhere.BookingID = store::NewID();
    ExpectFields([&] { Refund(elsewhere); }, c.fields);
  }
  // The longest reason and key allowed, 500 and 255, must pass.
  auto ok = with(100, "cash", "");
  ok.Reason = std::string(500, 'x');
  ok.IdempotencyKey = std::string(255, 'k');
  Put(booking_, "cash", 100);
  EXPECT_EQ(Refund(ok).Payment.Metadata.at("settlement"), "refund");
}

TEST_P(Refunds, RowAuditAndEventOfAMoneyRefund) {
  auto src = Put(booking_, "cash", 5000);
  auto req = Money(1200);
  req.PaymentID = src.ID;
  req.Reason = "ombrellone rotto";
  // Taken after the seeding, so the difference checked later is the refund's own document.
  const auto docs = Documents();
  auto r = Refund(req);
  const auto& row = r.Payment;
  EXPECT_EQ(row.Direction, "refund");
  EXPECT_EQ(row.Status, "succeeded");
  EXPECT_EQ(row.Provider, "manual");
  EXPECT_FALSE(row.ProviderRef);
  EXPECT_EQ(row.CustomerID, customer_);
  EXPECT_EQ(row.ReceivedByUserID, owner_.UserID);
  EXPECT_EQ(row.Description, "Rimborso prenotazione SO-2026-1");
  EXPECT_EQ(row.Note, "ombrellone rotto");
  EXPECT_EQ(row.Metadata.at("manual_refund"), true);
  EXPECT_EQ(row.BusinessDate, Date::Parse("2026-06-01"));
  EXPECT_EQ(store::GetPayment(ctx_, db(), a_, row.ID).Note, "ombrellone rotto");
  EXPECT_EQ(Documents(), docs + 1);
  EXPECT_EQ(cash_->methods, std::vector<std::string>{"cash"});
  EXPECT_EQ(row.CashSessionID, cash_->open);

  // Found by the id of the refund row: the audit entry belongs to the refund and names the payment
  // it pays back only in its diff.
  auto a = db().QueryOne(ctx_, "SELECT action, diff, ip FROM audit_log WHERE entity_id = $1", {row.ID});
  EXPECT_EQ(a.Get<std::string>(0), "payment.refunded");
  auto changes = nlohmann::json::parse(a.Get<std::string>(1));
  EXPECT_EQ(changes["settlement"], "refund");
  EXPECT_EQ(changes["refund_of_payment_id"], src.ID);
  EXPECT_EQ(changes["amount"], 1200);
  EXPECT_EQ(a.Get<std::string>(2), "10.0.0.1");
  // Seeded payments write no event, so a count of one in the whole table means the refund wrote it
  // exactly once.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM outbox_events WHERE type = 'payment.refunded'")
                .Get<std::int64_t>(0),
            1);
}

TEST_P(Refunds, OpenRefundRequestsStopDeskRefundsOnly) {
  Put(booking_, "cash", 5000);
  // A failed request still counts as open and blocks as much as a pending or processing one.
  for (const char* status : {"pending", "processing", "failed"}) {
    SCOPED_TRACE(status);
    // Each status gets its own booking, so an open request from an earlier round cannot cause the
    // refusal.
    auto b = AddBooking(8000);
    Put(b, "cash", 5000);
    AddRefundRequest(b, status);
    auto r = Money(100);
    r.BookingID = b;
    errors::ExpectIs([&] { Refund(r); }, ErrRefundInProgress);
    // The booking service's own refunds run inside its transaction and ask for the check only
    // when they want it.
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) { svc_->RecordRefund(ctx_, tx, nullptr, a_, r); });
    r.RefuseOpenRequests = true;
    errors::ExpectIs([&] { store::RunInTx(ctx_, db(), [&](store::Tx& tx) { svc_->RecordRefund(ctx_, tx, nullptr, a_, r); }); },
                     ErrRefundInProgress);
    // The one row comes from the call without the flag; both refusals wrote none.
    EXPECT_EQ(RefundRows(b), std::vector<std::string>{"cash 100"});
  }
  // A succeeded request is no longer open.
  auto done = AddBooking(8000);
  Put(done, "cash", 5000);
  AddRefundRequest(done, "succeeded");
  auto r = Money(100);
  r.BookingID = done;
  EXPECT_EQ(Refund(r).Payment.Amount, 100);
}

TEST_P(Refunds, AnyStatusMayBeRefundedButOnlyWithPermission) {
  // The booking's status plays no part in the check, so even a closed booking can give everything
  // back.
  for (const char* status : {"cancelled", "expired", "completed"}) {
    SCOPED_TRACE(status);
    auto b = AddBooking(8000, status);
    Put(b, "cash", 2000);
    auto r = Money(2000);
    r.BookingID = b;
    EXPECT_EQ(Refund(r).Booking->PaidAmount, 0);
  }
  Put(booking_, "cash", 2000);
  errors::ExpectIs([&] { svc_->RefundBooking(ctx_, &cashier_, "", a_.ID(), Money(100)); }, auth::ErrForbidden);
  auto unknown = Money(100);
  unknown.BookingID = store::NewID();
  errors::ExpectIs([&] { Refund(unknown); }, ErrBookingNotFound);
  // The owner passes authorization in the other establishment too, but the booking is looked up
  // within that scope and is not found there.
  errors::ExpectIs([&] { svc_->RefundBooking(ctx_, &owner_, "", b_.ID(), Money(100)); }, ErrBookingNotFound);
  EXPECT_TRUE(RefundRows(booking_).empty());
}

TEST_P(Refunds, AFailureAfterTheCreditPartLeavesNothing) {
  Put(booking_, "cash", 5000);
  Put(booking_, "credit", 3000);
  // 3,000 go back as credit, then the 6,000 left are more than the 5,000 of money.
  ExpectFields([&] { Refund(Money(9000)); },
                           {{"amount", "Il rimborso supera quanto pagato (massimo 50,00 €)."}});
  // The credit row, its entry and the lowered paid amount were written in one transaction, so the
  // exception undoes all three.
  EXPECT_TRUE(RefundRows(booking_).empty());
  EXPECT_EQ(Credit(), 0);
  EXPECT_EQ(Paid(booking_), 8000);
  EXPECT_EQ(store::ListCustomerCredits(ctx_, db(), a_, customer_).size(), 0u);
}

TEST_P(Refunds, ARepeatedKeyAnswersTheFirstRow) {
  Put(booking_, "cash", 5000);
  auto credit_paid = Put(booking_, "credit", 3000);
  auto req = Money(1000);
  req.IdempotencyKey = "k-1";
  auto first = Refund(req);
  // The reason is not among the fields samePayment compares, so changing it still answers the
  // first row.
  req.Reason = "another reason";
  auto again = Refund(req);
  EXPECT_TRUE(again.Replayed);
  // replay fills in the payment alone, so a repeated request gets no booking back.
  EXPECT_FALSE(again.Booking);
  EXPECT_EQ(again.Payment.ID, first.Payment.ID);
  // The same key with another amount does not match the stored 1,000 and is refused instead of
  // replayed.
  req.Amount = 900;
  errors::ExpectIs([&] { Refund(req); }, ErrIdempotencyKeyReused);

  // Stored as credit because the named payment was paid with credit: a money repeat is another row.
  auto named = Money(500);
  named.PaymentID = credit_paid.ID;
  named.IdempotencyKey = "k-2";
  EXPECT_EQ(Refund(named).Payment.Method, "credit");
  errors::ExpectIs([&] { Refund(named); }, ErrIdempotencyKeyReused);
  // Asking for credit makes the expected method "credit", which now matches the stored row.
  named.As = "credit";
  EXPECT_TRUE(Refund(named).Replayed);
  // Six calls leave two rows, because replays and refusals write nothing.
  EXPECT_EQ(RefundRows(booking_), (std::vector<std::string>{"cash 1000", "credit 500"}));
}

TEST_P(Refunds, CreditSplitAndCreditToReturnReadTheLedger) {
  auto at = [&](Cents amount) { return svc_->CreditRefundSplit(ctx_, db(), a_, amount, booking_); };
  auto to_return = [&] { return svc_->CreditToReturn(ctx_, db(), a_, booking_); };
  // With no payments there is no credit to give back, whatever the amount.
  EXPECT_EQ(at(1000), 0);
  EXPECT_EQ(to_return(), 0);
  Put(booking_, "cash", 5000);
  Put(booking_, "credit", 3000);
  EXPECT_EQ(at(0), 0);
  EXPECT_EQ(at(5000), 0);
  // The first cent beyond the 5,000 of money is the first to fall to credit.
  EXPECT_EQ(at(5001), 1);
  EXPECT_EQ(at(20000), 3000);  // never more than the credit used
  EXPECT_EQ(to_return(), 3000);
  // Gives back more credit than was used: 3,000 - 3,500 = -500 has to read as 0.
  Put(booking_, "credit", 3500, "refund");
  EXPECT_EQ(to_return(), 0);  // never below 0
}

// Runs each test once for every dialect that TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, Refunds, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::payment
