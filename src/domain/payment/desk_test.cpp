/*
 * Exercises desk payments, counter sales and the payment lists against a database, once per
 * dialect, with fakes for the cash desk, the fiscal service and the provider lookup. A test
 * usually prepares a booking with Priced, calls the service, then compares the result with what
 * was stored. Written() counts payments, fiscal documents, audit rows and events, so equal counts
 * before and after a call show that a failure or a repeat left nothing behind. Amounts are in
 * cents, and expected field errors are compared in the order they were added.
 */
#include <thread>

#include <gtest/gtest.h>

#include "domain/payment/fixture_testing.h"
#include "store/credit.h"
#include "store/errors.h"

namespace velmora::payment::testing {
namespace {

using configerr::FieldError;
using Fields = std::vector<FieldError>;

// Returns the field errors in order. If the call does not fail with a ValidationError the list is
// empty, so a comparison with expected errors fails instead of dereferencing nothing.
Fields FieldsOf(auto f) {
  auto v = FailsWith<configerr::ValidationError>(f);
  return v ? v->Fields() : Fields{};
}

class DeskPayments : public LedgerTest {};

TEST_P(DeskPayments, OnePaymentWritesEveryTraceInOneTransaction) {
  // 2000 of 10000 is already paid, so the 5000 below must add up to 7000, not replace it.
  auto b = Priced("confirmed", 10000, 2000);
  auto in = Desk(5000, "cash", "k-1");
  // The blanks must be gone from the stored note.
  in.Note = "  acconto  ";
  auto res = svc_->RecordPayment(ctx_, &cashier_, "10.0.0.7", est(), b.ID, in);

  const auto& p = res.Payment;
  EXPECT_FALSE(res.Replayed);
  // The booking was confirmed beforehand; the flag tells whether this payment did it.
  EXPECT_FALSE(res.Confirmed);
  EXPECT_FALSE(res.Excess);
  EXPECT_EQ(p.BookingID, b.ID);
  EXPECT_EQ(p.CustomerID, b.CustomerID);
  EXPECT_EQ(p.Provider, "manual");
  ASSERT_TRUE(p.ProviderRef);
  EXPECT_TRUE(p.ProviderRef->starts_with("manual_"));
  EXPECT_EQ(p.Method, "cash");
  EXPECT_EQ(p.Direction, "in");
  EXPECT_EQ(p.Status, "succeeded");
  EXPECT_EQ(p.IdempotencyKey, "k-1");
  EXPECT_EQ(p.CashSessionID, cash_->open);
  EXPECT_EQ(p.ReceivedByUserID, cashier_.UserID);
  EXPECT_EQ(p.Description, "Prenotazione " + b.Code);
  EXPECT_EQ(p.Note, "acconto");
  EXPECT_EQ(p.BusinessDate, D("2026-06-01"));
  // 61 % of 5000 is 3050, which holds 2500 net and 550 VAT at 22 %; the other 1950 holds 1773 and
  // 177 at 10 %. Net and VAT add up to the gross share after rounding, and the lower rate comes
  // first.
  EXPECT_EQ(p.VATBreakdown, (std::vector<store::VATShare>{{1000, 1950, 1773, 177}, {2200, 3050, 2500, 550}}));
  EXPECT_EQ(p.CreatedAt, clock_->Now());
  // Read back from the database, so the split is known to survive storage and not just to be in
  // the returned object.
  EXPECT_EQ(store::GetPayment(ctx_, db(), a_, p.ID).VATBreakdown, p.VATBreakdown);
  ASSERT_TRUE(res.Booking);
  EXPECT_EQ(res.Booking->PaidAmount, 7000);
  EXPECT_EQ(Get(b.ID).PaidAmount, 7000);
  EXPECT_EQ(Written(), (Traces{1, 1, 1, 1}));
  EXPECT_EQ(cash_->methods, std::vector<std::string>{"cash"});

  auto audit = db().QueryOne(ctx_,
                             "SELECT action, actor_type, actor_id, ip, diff FROM audit_log WHERE entity_type = "
                             "'payment' AND entity_id = $1",
                             {p.ID});
  EXPECT_EQ(audit.Get<std::string>(0), "payment.recorded");
  EXPECT_EQ(audit.Get<std::string>(1), "user");
  EXPECT_EQ(audit.Get<std::string>(2), cashier_.UserID);
  EXPECT_EQ(audit.Get<std::string>(3), "10.0.0.7");
  // Comparing parsed JSON ignores the order of keys but fails on an extra one, so the diff holds
  // exactly these fields and the note is not among them.
  EXPECT_EQ(nlohmann::json::parse(audit.Get<std::string>(4)),
            (nlohmann::json{{"amount", 5000},
                            {"method", "cash"},
                            {"direction", "in"},
                            {"provider", "manual"},
                            {"business_date", "2026-06-01"},
                            {"booking_id", b.ID},
                            {"cash_session_id", cash_->open}}));
  // The type filter keeps out events that other parts of the system may write to the same table.
  auto ev = db().QueryOne(ctx_, "SELECT type, payload FROM outbox_events WHERE type LIKE 'payment.%'");
  EXPECT_EQ(ev.Get<std::string>(0), "payment.succeeded");
  EXPECT_EQ(nlohmann::json::parse(ev.Get<std::string>(1)),
            (nlohmann::json{{"payment_id", p.ID},
                            {"booking_id", b.ID},
                            {"cash_session_id", cash_->open},
                            {"provider", "manual"},
                            {"method", "cash"},
                            {"direction", "in"},
                            {"amount", 5000},
                            {"status", "succeeded"}}));
}

TEST_P(DeskPayments, AFailureAnywhereLeavesNothing) {
  auto b = Priced("confirmed", 10000);
  GiveCredit(customer_, 1000);
  // Taken after the credit grant, so the comparison at the end covers just the three failing
  // payments.
  const auto before = Written();

  // The fake throws inside the payment's transaction, when the payment row is already there to be
  // undone.
  fiscal_->fail = true;
  try {
    svc_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(500));
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    // The fake throws "printer on fire"; the two prefixes are added on the way out through the
    // service.
    EXPECT_STREQ(e.what(), "payment: fiscal: printer on fire");
  }
  fiscal_->fail = false;

  // The row and its fiscal document are written before the credit is found short.
  EXPECT_EQ(FieldsOf([&] { svc_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(1500, "credit")); }),
            (Fields{{"amount", "Credito del cliente insufficiente (disponibile 10,00 €)."}}));

  // The lookup for "manual" now returns null, which must stop the payment with its own error.
  providers_->present = false;
  errors::ExpectIs([&] { svc_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(500)); }, ErrNoManualProvider);
  providers_->present = true;

  EXPECT_EQ(Written(), before);
  EXPECT_EQ(Get(b.ID).PaidAmount, 0);
  // An unchanged version shows that no update of the booking survived, even one that left the
  // amount as it was.
  EXPECT_EQ(Get(b.ID).Version, b.Version);
  // The refused redemption of 1500 must not have taken the 1000 that were available.
  EXPECT_EQ(Balance(customer_), 1000);
}

TEST_P(DeskPayments, ACopyOnACallersTransactionIsUndoneWithIt) {
  auto b = Priced("held", 3000, 0, 1000);
  try {
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
      // The copy works on the caller's transaction. 1000 reaches the deposit, so the booking is
      // confirmed too and there is a status change to undo as well as a payment.
      auto res = svc_->WithDB(&tx).RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(1000, "cash", "day-sale"));
      EXPECT_TRUE(res.Confirmed);
      // Read through tx, since the change is not committed yet.
      EXPECT_EQ(store::GetBooking(ctx_, tx, a_, b.ID).Status, "confirmed");
      // Thrown after the payment has succeeded, so what undoes it is the outer rollback and not
      // the service's own error handling.
      throw errors::Error("the ticket failed");
    });
  } catch (const errors::Error&) {
  }
  // Nothing else in this test writes payment traces, so the counts go back to zero.
  EXPECT_EQ(Written(), (Traces{0, 0, 0, 0}));
  EXPECT_EQ(Get(b.ID).Status, "held");
  EXPECT_EQ(Get(b.ID).PaidAmount, 0);
}

TEST_P(DeskPayments, ChecksComeInOrderBeforeAnythingIsRead) {
  // One character over the limit. The key below is one byte over its own, the amount is zero and
  // the method is unknown, so four checks fail in a single call.
  std::string long_note(501, 'x');
  auto in = Desk(0, "cheque", std::string(256, 'k'));
  in.Note = long_note;
  // Not even the booking is looked up.
  EXPECT_EQ(FieldsOf([&] { svc_->RecordPayment(ctx_, &cashier_, "", est(), store::NewID(), in); }),
            (Fields{{"amount", "L'importo deve essere positivo (massimo 1.000.000,00)."},
                    {"method", "Metodo di pagamento non valido."},
                    {"note", "Massimo 500 caratteri."},
                    {"Idempotency-Key", "Chiave di idempotenza troppo lunga."}}));
  // One cent above the largest amount, which is 100'000'000 cents.
  EXPECT_EQ(FieldsOf([&] { svc_->RecordPayment(ctx_, &cashier_, "", est(), store::NewID(), Desk(100'000'001)); }),
            (Fields{{"amount", "L'importo deve essere positivo (massimo 1.000.000,00)."}}));

  // The limits themselves pass: the largest amount, 500 characters of two bytes, a 255-byte key.
  auto b = Priced("confirmed", 100'000'000);
  in = Desk(100'000'000, "card", std::string(255, 'k'));
  for (int i = 0; i < 500; ++i) in.Note += "è";
  auto res = svc_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, in);
  EXPECT_EQ(res.Booking->PaidAmount, 100'000'000);
  // size() counts bytes, 500 times two, so the note was stored uncut.
  EXPECT_EQ(res.Payment.Note.size(), 1000u);
}

TEST_P(DeskPayments, TheAmountDueBoundsAPayment) {
  auto b = Priced("confirmed", 10000, 8000);
  // 8000 of 10000 is paid, so 2000 is due and the message names it as 20,00 €.
  EXPECT_EQ(FieldsOf([&] { svc_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(2500)); }),
            (Fields{{"amount", "L'importo supera il saldo dovuto (20,00 €)."}}));
  // Paying exactly what is due is allowed; the bound is inclusive.
  EXPECT_EQ(svc_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(2000)).Booking->PaidAmount, 10000);
  EXPECT_EQ(FieldsOf([&] { svc_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(1)); }),
            (Fields{{"amount", "La prenotazione è già saldata."}}));
  // Paid beyond its total. The message must be the one for a settled booking and not name a
  // balance of zero or less.
  auto over = Priced("confirmed", 1000, 1500);
  EXPECT_EQ(FieldsOf([&] { svc_->RecordPayment(ctx_, &cashier_, "", est(), over.ID, Desk(1)); }),
            (Fields{{"amount", "La prenotazione è già saldata."}}));
}

TEST_P(DeskPayments, AnOverpaymentGoesBackAsCredit) {
  // 2000 is due and 2500 is paid, so 500 is left over.
  auto b = Priced("confirmed", 10000, 8000);
  auto in = Desk(2500);
  in.OverpaymentAsCredit = true;
  auto res = svc_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, in);
  // The payment keeps the full sum handed over; the 500 is a refund row of its own that points
  // back to it.
  EXPECT_EQ(res.Payment.Amount, 2500);
  ASSERT_TRUE(res.Excess);
  EXPECT_EQ(res.Excess->Direction, "refund");
  EXPECT_EQ(res.Excess->Method, "credit");
  EXPECT_EQ(res.Excess->Amount, 500);
  EXPECT_EQ(res.Excess->RefundOfPaymentID, res.Payment.ID);
  EXPECT_EQ(res.Excess->Note, "Eccedenza del pagamento accreditata al cliente");
  // 8000 plus 2500 less 500: the booking ends at its total, not above it.
  EXPECT_EQ(res.Booking->PaidAmount, 10000);
  EXPECT_EQ(Get(b.ID).PaidAmount, 10000);
  EXPECT_EQ(Balance(customer_), 500);

  // Paid in full already: the whole amount is recorded and given back.
  auto again = svc_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, in);
  EXPECT_EQ(again.Excess->Amount, 2500);
  EXPECT_EQ(Get(b.ID).PaidAmount, 10000);
  // The 500 from the first call plus the 2500 from this one.
  EXPECT_EQ(Balance(customer_), 3000);
  // Two calls, each with a payment and a refund, and both kinds of row leave a fiscal document, an
  // audit row and an event.
  EXPECT_EQ(Written(), (Traces{4, 4, 4, 4}));
}

TEST_P(DeskPayments, StatusesThatTakePayments) {
  struct Case {
    const char* status;
    bool payable;
  };
  for (const auto& c : std::vector<Case>{{"draft", true},
                                         {"awaiting_approval", true},
                                         {"completed", true},
                                         {"no_show", true},
                                         {"checked_in", true},
                                         {"expired", false},
                                         {"rejected", false},
                                         {"cancelled", false}}) {
    auto b = Priced(c.status, 10000);
    if (c.payable) {
      // The full price is paid, so an unchanged status shows that these statuses are not ones a
      // payment confirms.
      auto res = svc_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(10000));
      EXPECT_EQ(res.Booking->Status, c.status);
      EXPECT_FALSE(res.Confirmed) << c.status;
    } else {
      // 100 is far below the 10000 due, so the status is the reason for the refusal.
      errors::ExpectIs([&] { svc_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(100)); },
                       ErrBookingNotPayable, c.status);
    }
  }
}

TEST_P(DeskPayments, AHeldBookingIsConfirmedWhenPaidReachesItsDeposit) {
  // The deposit is 3000 of 10000, and the first payment stops one cent short of it.
  auto held = Priced("held", 10000, 0, 3000);
  auto first = svc_->RecordPayment(ctx_, &cashier_, "", est(), held.ID, Desk(2999));
  EXPECT_FALSE(first.Confirmed);
  EXPECT_EQ(Get(held.ID).Status, "held");
  // 2999 plus 1 reaches the deposit exactly, and that is enough. What counts is the booking's paid
  // total, not the size of this payment.
  auto second = svc_->RecordPayment(ctx_, &cashier_, "", est(), held.ID, Desk(1));
  EXPECT_TRUE(second.Confirmed);
  EXPECT_EQ(Get(held.ID).Status, "confirmed");
  // The audit row names the payment that crossed the threshold, not the earlier one.
  EXPECT_EQ(LastAudit(held.ID).diff["payment_id"], second.Payment.ID);

  // Without a deposit the threshold is the total.
  auto pending = Priced("pending_payment", 4000);
  // The same one-cent step as above, now at the full 4000.
  EXPECT_FALSE(svc_->RecordPayment(ctx_, &cashier_, "", est(), pending.ID, Desk(3999)).Confirmed);
  EXPECT_TRUE(svc_->RecordPayment(ctx_, &cashier_, "", est(), pending.ID, Desk(1)).Confirmed);
  EXPECT_EQ(Get(pending.ID).Status, "confirmed");

  // A booking needing approval goes to wait for it; once there no payment confirms it.
  auto approval = Priced("held", 4000, 0, 1000);
  SetPolicy(approval.ID, {{"approval_required", true}});
  // Confirmed is true although the booking now awaits approval: the flag says that the confirmer
  // acted, not which status came out.
  EXPECT_TRUE(svc_->RecordPayment(ctx_, &cashier_, "", est(), approval.ID, Desk(1000)).Confirmed);
  EXPECT_EQ(Get(approval.ID).Status, "awaiting_approval");
  // This pays the remaining 3000, and even the full price does not stand in for the approval.
  EXPECT_FALSE(svc_->RecordPayment(ctx_, &cashier_, "", est(), approval.ID, Desk(3000)).Confirmed);
  EXPECT_EQ(Get(approval.ID).Status, "awaiting_approval");

  // Without a confirmer nothing is confirmed.
  auto bare = NewService(PaymentDeps());
  auto other = Priced("held", 1000);
  // The fixture calls SetConfirmer on svc_ alone, so this service has none and the booking stays
  // held although it is paid in full.
  EXPECT_FALSE(bare->RecordPayment(ctx_, &cashier_, "", est(), other.ID, Desk(1000)).Confirmed);
  EXPECT_EQ(Get(other.ID).Status, "held");
}

// Answers the booking ledger and, without being given as the confirmer, confirms.
class ConfirmingLedger final : public BookingLedger, public BookingConfirmer {
 public:
  // Wraps the real ledger, so bookings are loaded and amounts applied as in the other tests.
  explicit ConfirmingLedger(std::shared_ptr<const BookingLedger> l) : l_(std::move(l)) {}
  store::Booking LoadForPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                std::string_view id) const override {
    return l_->LoadForPayment(ctx, q, scope, id);
  }
  store::Booking ApplyPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                              std::string_view id, Cents amount) const override {
    return l_->ApplyPayment(ctx, q, scope, id, amount);
  }
  std::optional<store::Booking> ConfirmFromPayment(const Context&, store::Querier&, const auth::Principal*,
                                                   const store::EstablishmentScope&, const store::Booking& b,
                                                   const store::Payment&) const override {
    // Notes the booking and returns it with its status untouched; a filled optional is enough for
    // the service to report a confirmation.
    confirmed.push_back(b.ID);
    return b;
  }
  // Mutable because the port's methods are const.
  mutable std::vector<std::string> confirmed;

 private:
  std::shared_ptr<const BookingLedger> l_;
};

TEST_P(DeskPayments, ABookingsPortThatConfirmsIsTheDefaultConfirmer) {
  auto d = PaymentDeps();
  // The typed pointer is kept so that the test can read the confirmed list after the service has
  // used the object.
  auto ledger = std::make_shared<ConfirmingLedger>(d.Bookings);
  // Set as the booking ledger and nowhere else, so the service has to find the confirmer on this
  // same object.
  d.Bookings = ledger;
  auto svc = NewService(d);
  auto held = Priced("held", 1000);
  EXPECT_TRUE(svc->RecordPayment(ctx_, &cashier_, "", est(), held.ID, Desk(1000)).Confirmed);
  // One entry also shows that a single payment asks for confirmation once.
  EXPECT_EQ(ledger->confirmed, std::vector<std::string>{held.ID});
}

TEST_P(DeskPayments, AKeyAnswersItsFirstRowOnly) {
  auto b = Priced("confirmed", 10000);
  auto first = svc_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(1000, "card", "key"));
  const auto after = Written();

  auto in = Desk(1000, "card", "key");
  // The note and the session differ from the first call, but neither is compared under a key.
  in.Note = "another note";
  in.CashSessionID = OpenSession(a_);
  auto again = svc_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, in);
  EXPECT_TRUE(again.Replayed);
  EXPECT_EQ(again.Payment.ID, first.Payment.ID);
  // The answer is the first row as stored, so the new note is dropped.
  EXPECT_EQ(again.Payment.Note, "");
  // A repeat returns the payment without the booking, so callers cannot count on Booking being
  // set.
  EXPECT_FALSE(again.Booking);
  EXPECT_EQ(Written(), after);
  EXPECT_EQ(Get(b.ID).PaidAmount, 1000);

  // Another amount, method or booking under the key is refused.
  auto other = Priced("confirmed", 10000);
  // Against the first call, these change the amount, the method and the booking in turn, one at a
  // time.
  for (auto [booking, amount, method] : std::vector<std::tuple<std::string, Cents, std::string>>{
           {b.ID, 1001, "card"}, {b.ID, 1000, "cash"}, {other.ID, 1000, "card"}}) {
    errors::ExpectIs(
        [&] { svc_->RecordPayment(ctx_, &cashier_, "", est(), booking, Desk(amount, method, "key")); },
        ErrIdempotencyKeyReused);
  }
  // A counter sale's key does not serve a booking payment.
  CounterSaleInput sale{500, "cash", "Gelato", "", std::nullopt, std::nullopt, "sale-key"};
  svc_->RecordCounterSale(ctx_, &cashier_, "", est(), sale);
  // Amount and method equal the sale's, so the booking is the one difference left to refuse.
  errors::ExpectIs([&] { svc_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(500, "cash", "sale-key")); },
                   ErrIdempotencyKeyReused);

  // A cancelled booking still replays its keyed payment, and takes no new one.
  db().Exec(ctx_, "UPDATE bookings SET status = 'cancelled' WHERE id = $1", {b.ID});
  // The replay is looked up before the status is checked, so the cancellation does not get in its
  // way.
  EXPECT_EQ(svc_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(1000, "card", "key")).Payment.ID,
            first.Payment.ID);
  // Without a key there is nothing to replay, and the status check is reached.
  errors::ExpectIs([&] { svc_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(1000)); }, ErrBookingNotPayable);
  // The first payment and the counter sale; repeats and refusals added none.
  EXPECT_EQ(Count("payments"), 2);
}

TEST_P(DeskPayments, ParallelRequestsWithOneKeyLeaveOneRow) {
  // The total is high enough that four separate payments of 1000 would fit, so the balance check
  // cannot hide a duplicate.
  auto b = Priced("confirmed", 100000);
  constexpr int kRequests = 8;
  // Sized beforehand, and each thread writes just its own slot, so no lock is needed; the slots
  // are read after the joins.
  std::vector<std::string> ids(kRequests);
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      try {
        // Even requests pay the booking under "same" and odd ones sell under "sale", so two keys
        // are contended at once by four threads each.
        if (i % 2 == 0) {
          ids[i] = svc_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(1000, "cash", "same")).Payment.ID;
        } else {
          CounterSaleInput sale{700, "cash", "Ombrellone", "", std::nullopt, std::nullopt, "sale"};
          ids[i] = svc_->RecordCounterSale(ctx_, &cashier_, "", est(), sale).Payment.ID;
        }
      } catch (const std::exception& e) {
        // Caught here because an exception that leaves a thread's function ends the whole process.
        ++failures;
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Count("payments"), 2);
  EXPECT_EQ(Count("fiscal_documents"), 2);
  EXPECT_EQ(Written().events, 2);
  // Slots 0 and 1 hold the first ID of each key; later ones must match the slot of the same
  // parity.
  for (int i = 2; i < kRequests; ++i) EXPECT_EQ(ids[i], ids[i % 2]);
  // Four requests paid 1000 each under one key, and it counts once.
  EXPECT_EQ(Get(b.ID).PaidAmount, 1000);
}

TEST_P(DeskPayments, CreditPaysFromTheCustomersBalance) {
  auto b = Priced("confirmed", 10000);
  GiveCredit(customer_, 3000);
  auto res = svc_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(2500, "credit"));
  // Credit moves no money through a register. FakeCash would hand back its open session, so the
  // empty list below shows that it was not even asked.
  EXPECT_FALSE(res.Payment.CashSessionID);
  EXPECT_TRUE(cash_->methods.empty());
  EXPECT_EQ(Balance(customer_), 500);
  // The negative amount picks out the redemption; the grant of 3000 is a positive row in the same
  // table.
  auto entry = db().QueryOne(ctx_,
                             "SELECT amount, source, payment_id, booking_id, created_by_user_id FROM "
                             "customer_credits WHERE amount < 0");
  EXPECT_EQ(entry.Get<std::int64_t>(0), -2500);
  EXPECT_EQ(entry.Get<std::string>(1), "redemption");
  EXPECT_EQ(entry.Get<std::string>(2), res.Payment.ID);
  EXPECT_EQ(entry.Get<std::string>(3), b.ID);
  EXPECT_EQ(entry.Get<std::string>(4), cashier_.UserID);
}

TEST_P(DeskPayments, BodyIDsAreResolvedInThePathsEstablishment) {
  auto foreign_customer = store::NewID();
  db().Exec(ctx_,
            "INSERT INTO customers (id, establishment_id, first_name, last_name, search_text, created_at, updated_at) "
            "VALUES ($1, $2, 'Anna', 'Altrove', 'anna altrove', $3, $3)",
            {foreign_customer, b_.ID(), created_});
  auto foreign = StoreBooking("confirmed", {}).Booking;
  // The booking is made in this establishment and then moved to the other together with its
  // customer, so it exists but lies outside the path's scope.
  db().Exec(ctx_, "UPDATE bookings SET establishment_id = $1, customer_id = $2 WHERE id = $3",
            {b_.ID(), foreign_customer, foreign.ID});
  errors::ExpectIs([&] { svc_->RecordPayment(ctx_, &cashier_, "", est(), foreign.ID, Desk(100)); },
                   ErrBookingNotFound);
  errors::ExpectIs([&] { svc_->BookingPayments(ctx_, &cashier_, est(), foreign.ID); }, ErrBookingNotFound);
  // A malformed ID must give the same answer as an unknown one, not a database error.
  for (const std::string& id : {store::NewID(), std::string("not-an-id")}) {
    errors::ExpectIs([&] { svc_->RecordPayment(ctx_, &cashier_, "", est(), id, Desk(100)); }, ErrBookingNotFound);
  }
  auto gone = AddCustomer("Cancellata");
  // An anonymized customer still has a row but counts as missing for a sale.
  db().Exec(ctx_, "UPDATE customers SET anonymized_at = $1 WHERE id = $2", {created_, gone});
  for (const auto& id : {foreign_customer, gone, store::NewID(), std::string("not-an-id")}) {
    // A customer ID is present, so the field checks pass and the refusal comes from the lookup in
    // the transaction.
    CounterSaleInput sale{500, "credit", "Gelato", id, std::nullopt, std::nullopt, ""};
    errors::ExpectIs([&] { svc_->RecordCounterSale(ctx_, &cashier_, "", est(), sale); }, ErrCustomerNotFound);
  }

  auth::Principal stranger = owner_;
  // An owner, but of another establishment: the answer is that this one is not found, which does
  // not reveal that it exists.
  stranger.Grants = {{store::NewID(), "", "owner"}};
  errors::ExpectIs([&] { svc_->RecordPayment(ctx_, &stranger, "", est(), store::NewID(), Desk(100)); },
                   ErrEstablishmentNotFound);
  // The viewer belongs to this establishment but lacks cash.operate, so here the answer is
  // forbidden. The booking ID is unknown in both calls, which shows that authorization comes
  // first.
  errors::ExpectIs([&] { svc_->RecordPayment(ctx_, &viewer_, "", est(), store::NewID(), Desk(100)); },
                   auth::ErrForbidden);
  EXPECT_EQ(Count("payments"), 0);
}

TEST_P(DeskPayments, CounterSales) {
  // Just enough for the credit sale of 800 further down.
  GiveCredit(customer_, 800);
  CounterSaleInput sale{1220, "cash", "  Gelato  ", "", std::nullopt, std::nullopt, ""};
  auto res = svc_->RecordCounterSale(ctx_, &cashier_, "", est(), sale);
  const auto& p = res.Payment;
  EXPECT_FALSE(res.Booking);
  EXPECT_FALSE(p.BookingID);
  EXPECT_FALSE(p.CustomerID);
  EXPECT_EQ(p.Description, "Gelato");
  EXPECT_EQ(p.Note, "");
  EXPECT_EQ(p.CashSessionID, cash_->open);
  EXPECT_EQ(p.Metadata, (std::map<std::string, nlohmann::json>{{"counter_sale", true}}));
  EXPECT_EQ(p.VATBreakdown, (std::vector<store::VATShare>{{0, 1220, 1220, 0}}));  // the establishment's default
  EXPECT_FALSE(p.Test);
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT action FROM audit_log WHERE entity_id = $1", {p.ID}).Get<std::string>(0),
            "payment.counter_sale");

  // The fifth value is the VAT rate in basis points, so 2200 is 22 % and replaces the
  // establishment's default.
  sale = CounterSaleInput{800, "credit", "Lettino", customer_, 2200, std::nullopt, ""};
  auto credit = svc_->RecordCounterSale(ctx_, &cashier_, "", est(), sale).Payment;
  // 800 divided by 1.22 rounds to 656, and the remaining 144 is VAT.
  EXPECT_EQ(credit.VATBreakdown, (std::vector<store::VATShare>{{2200, 800, 656, 144}}));
  EXPECT_EQ(credit.CustomerID, customer_);
  EXPECT_FALSE(credit.CashSessionID);
  EXPECT_EQ(Balance(customer_), 0);
  // The same sale without a key is a new one, not a repeat, and the balance is already zero.
  EXPECT_EQ(FieldsOf([&] { svc_->RecordCounterSale(ctx_, &cashier_, "", est(), sale); }),
            (Fields{{"amount", "Credito del cliente insufficiente (disponibile 0,00 €)."}}));

  // A test-mode establishment marks its sales as test rows, which get no fiscal document.
  db().Exec(ctx_,
            "INSERT INTO test_mode_settings (establishment_id, enabled, created_at, updated_at) VALUES ($1, $2, $3, $3)",
            {a_.ID(), true, created_});
  sale = CounterSaleInput{100, "card", "Acqua", "", 0, std::nullopt, ""};
  EXPECT_TRUE(svc_->RecordCounterSale(ctx_, &cashier_, "", est(), sale).Payment.Test);
  // The documents of the cash sale and the first credit sale; the refused sale was rolled back and
  // the test sale gets none.
  EXPECT_EQ(Count("fiscal_documents"), 2);
}

TEST_P(DeskPayments, CounterSaleChecksInOrder) {
  struct Case {
    CounterSaleInput in;
    Fields want;
  };
  // The first case breaks every rule but the customer's, which applies to credit alone; the second
  // goes one over the description and rate limits and omits the customer that credit needs. The
  // third shows that a description of blanks is trimmed to nothing and counts as missing.
  const Case cases[] = {
      {{0, "iou", "", "", -1, std::nullopt, std::string(256, 'k')},
       {{"amount", "L'importo deve essere positivo (massimo 1.000.000,00)."},
        {"method", "Metodo di pagamento non valido."},
        {"description", "Indica cosa è stato venduto."},
        {"vat_rate_bp", "Aliquota in punti base tra 0 e 10000."},
        {"Idempotency-Key", "Chiave di idempotenza troppo lunga."}}},
      {{100, "credit", std::string(201, 'd'), "", 10001, std::nullopt, ""},
       {{"description", "Massimo 200 caratteri."},
        {"vat_rate_bp", "Aliquota in punti base tra 0 e 10000."},
        {"customer_id", "Il pagamento con credito richiede il cliente."}}},
      {{100, "cash", "   ", "", std::nullopt, std::nullopt, ""}, {{"description", "Indica cosa è stato venduto."}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FieldsOf([&] { svc_->RecordCounterSale(ctx_, &cashier_, "", est(), c.in); }), c.want);
  }
  EXPECT_EQ(Count("payments"), 0);
}

TEST_P(DeskPayments, Lists) {
  auto b = Priced("confirmed", 10000);
  auto first = svc_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(1000, "cash")).Payment;
  // Gives the two payments different creation times, so their order in the lists is fixed.
  clock_->Advance(std::chrono::minutes(1));
  auto second = svc_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(2000, "card")).Payment;
  svc_->RecordCounterSale(ctx_, &cashier_, "", est(), {300, "cash", "Gelato", "", std::nullopt, std::nullopt, ""});

  auto mine = svc_->BookingPayments(ctx_, &viewer_, est(), b.ID);
  ASSERT_EQ(mine.size(), 2u);
  // A booking's own payments come oldest first, while the paged list below starts with the newest.
  EXPECT_EQ(mine[0].ID, first.ID);
  EXPECT_EQ(mine[1].ID, second.ID);

  store::PaymentFilter f;
  f.BookingID = b.ID;
  // A page of one item forces the second call to go on from the cursor. The booking filter keeps
  // the counter sale out.
  auto page = svc_->List(ctx_, &viewer_, est(), "", 1, f);
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Items[0].Payment.ID, second.ID);
  EXPECT_EQ(page.Items[0].BookingCode, b.Code);
  page = svc_->List(ctx_, &viewer_, est(), page.NextCursor, 1, f);
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Items[0].Payment.ID, first.ID);
  f = {};
  f.Method = "cash";
  // The cash payment and the counter sale; the card payment is left out.
  EXPECT_EQ(svc_->List(ctx_, &viewer_, est(), "", 10, f).Items.size(), 2u);

  f = {};
  f.Method = "iou";
  // "out" is not a direction the ledger knows, and the end date lies one day before the start, so
  // three errors come back together.
  f.Direction = "out";
  f.From = D("2026-06-02");
  f.To = D("2026-06-01");
  EXPECT_EQ(FieldsOf([&] { svc_->List(ctx_, &viewer_, est(), "", 10, f); }),
            (Fields{{"method", "Metodo di pagamento non valido."},
                    {"direction", "Valori ammessi: in, refund."},
                    {"to", "La data finale non può precedere quella iniziale."}}));
  // List does not check the cursor itself; the store refuses it, and the error can still be
  // recognized after the service has added its prefix.
  errors::ExpectIs([&] { svc_->List(ctx_, &viewer_, est(), "not a cursor", 10, {}); }, store::ErrInvalidCursor);
}

// Supplies the dialects as parameters; without it the TEST_P cases above would have nothing to run
// with.
INSTANTIATE_TEST_SUITE_P(Dialects, DeskPayments, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::payment::testing
