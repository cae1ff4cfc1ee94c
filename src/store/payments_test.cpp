// The ledger, provider intents and events, and the cash desk's rows, on every test dialect.
#include <tuple>

#include <gtest/gtest.h>

#include "errors/testing.h"

#include "crypto/base64.h"
#include "store/cash.h"
#include "store/errors.h"
#include "store/payment_intents.h"
#include "store/payments.h"
#include "store/sales_fixture_testing.h"

namespace velmora::store {
namespace {

using calendar::Date;
using errors::ExpectIs;
using salestest::At;

// Store tests for payments, provider intents, webhook events and cash desk rows, each run against
// a real database. The builders here fill a row with defaults, a test changes the fields it cares
// about, passes the row to a store function under a scope and reads it back. Rows are mostly
// written under a_; b_ is a second establishment, used to show that reads and writes stop at the
// scope and which unique keys reach across it. SetUp leaves one customer and one booking of a_,
// and every row is stamped from t0_, so times can be compared exactly.
class PaymentTables : public salestest::Fixture {
 protected:
  // Builds the row without storing it, so a test can still set a key, a reference or a refund
  // link. Each call takes a new ID, so two rows from the same arguments do not collide.
  // EstablishmentID stays empty, as the scope is passed at the insert.
  Payment Pay(std::optional<std::string> booking, std::string direction,
              money::Cents amount, std::string status = "succeeded", std::string day = "2026-06-01") {
    Payment p;
    p.ID = NewID();
    p.BookingID = std::move(booking);
    p.Provider = "manual";
    p.Method = "cash";
    p.Direction = std::move(direction);
    p.Amount = amount;
    p.Status = std::move(status);
    p.BusinessDate = Date::Parse(day);
    p.CreatedAt = p.UpdatedAt = t0_;
    return p;
  }

  // Not stored either. The amount is fixed at 1000, which the sums expected of open refund intents
  // rely on, and the booking is a_'s, so an intent meant for b_ has to drop it.
  PaymentIntent Intent(std::string kind, std::string external, std::string status = "pending") {
    PaymentIntent p;
    p.ID = NewID();
    p.BookingID = booking_;
    p.Provider = "card";
    p.Mode = "test";
    p.Kind = std::move(kind);
    p.ExternalID = std::move(external);
    p.Status = std::move(status);
    p.Amount = 1000;
    p.CreatedAt = p.UpdatedAt = t0_;
    return p;
  }

  // Unlike the other builders this one inserts, so a refused row throws from here. The parameters
  // run default then active, while the row's fields run active then default. Version starts at 1,
  // the number later updates and deletes must quote.
  CashRegister Register(const EstablishmentScope& s, std::string code, bool is_default = false, bool active = true) {
    CashRegister r{NewID(), "", code, "Cassa " + code, active, is_default, 0, 1, t0_, t0_};
    InsertCashRegister(ctx_, db(), s, r);
    return r;
  }

  // Names the register twice, by code and by ID, and leaves the insert to the test. The tests of a
  // refused opening change just one of the two.
  CashSession Session(const CashRegister& r, money::Cents opening_float = 0) {
    CashSession s;
    s.ID = NewID();
    s.Register = r.Code;
    s.RegisterID = r.ID;
    s.OpenedAt = s.CreatedAt = s.UpdatedAt = t0_;
    s.OpeningFloat = opening_float;
    return s;
  }

  void SetUp() override {
    salestest::Fixture::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked again here
    // before anything is written to the database.
    if (IsSkipped()) return;
    customer_ = Customer(a_);
    booking_ = Booking(a_, customer_, {.Code = "AB12"});
  }

  std::string customer_, booking_;
};

TEST_P(PaymentTables, RowsKeysAndScope) {
  auto p = Pay(booking_, "in", 2500);
  p.IdempotencyKey = "k1";
  p.ProviderRef = "ref-1";
  InsertPayment(ctx_, db(), a_, p);
  auto got = GetPayment(ctx_, db(), a_, p.ID);
  EXPECT_TRUE(got.VATBreakdown.empty());
  EXPECT_TRUE(got.Metadata.empty());
  EXPECT_EQ(got.CreatedAt, t0_);  // microseconds survive
  EXPECT_EQ(got.BusinessDate, Date::Parse("2026-06-01"));
  EXPECT_EQ(GetPaymentByIdempotencyKey(ctx_, db(), a_, "k1").ID, p.ID);
  EXPECT_EQ(GetPaymentByProviderRef(ctx_, db(), a_, "manual", "ref-1").ID, p.ID);
  // The ID exists, but under another scope it is reported just like one that does not.
  ExpectIs([&] { GetPayment(ctx_, db(), b_, p.ID); }, ErrNotFound, "other establishment");

  auto vat = Pay(std::nullopt, "in", 1220);
  // The fields are rate, gross, taxable and tax: 1220 gross splits into 1000 taxable and 220 tax,
  // which is 22% of 1000, written as 2200.
  vat.VATBreakdown = {{2200, 1220, 1000, 220}};
  vat.Metadata = {{"till", "2"}};
  InsertPayment(ctx_, db(), a_, vat);
  got = GetPayment(ctx_, db(), a_, vat.ID);
  EXPECT_EQ(got.VATBreakdown, vat.VATBreakdown);
  EXPECT_EQ(got.Metadata.at("till"), "2");
  InsertPayment(ctx_, db(), a_, Pay(booking_, "in", 1));  // no key twice is fine

  struct Case {
    const char* name;
    EstablishmentScope scope;
    std::optional<std::string> key, ref;
    bool conflict;
  };
  // The two unique keys differ in reach. An idempotency key may be used again by b_, while a
  // provider reference taken by a_ is refused there too.
  for (const auto& c : std::vector<Case>{{"key again", a_, "k1", std::nullopt, true},
                                         {"key elsewhere", b_, "k1", std::nullopt, false},
                                         {"provider ref elsewhere", b_, std::nullopt, "ref-1", true}}) {
    auto row = Pay(std::nullopt, "in", 100);
    row.IdempotencyKey = c.key;
    row.ProviderRef = c.ref;
    if (c.conflict) {
      ExpectIs([&] { InsertPayment(ctx_, db(), c.scope, row); }, ErrConflict, c.name);
    } else {
      InsertPayment(ctx_, db(), c.scope, row);
    }
  }
  // Uniqueness reaches further than the lookup: b_ could not store ref-1, yet it cannot see the
  // row that holds it.
  ExpectIs([&] { GetPaymentByProviderRef(ctx_, db(), b_, "manual", "ref-1"); }, ErrNotFound, "ref is looked up per establishment");
}

TEST_P(PaymentTables, TotalsAreExactSumsOfSucceededRows) {
  // More cents than 32 bits can hold, with an odd last digit, so a sum that goes through a
  // narrower or rounded type misses the exact totals below.
  auto paid = Pay(booking_, "in", 100'000'000'001);
  InsertPayment(ctx_, db(), a_, paid);
  struct Row {
    const char* direction;
    money::Cents amount;
    const char* status;
    bool refund_of_paid;
    bool test;
  };
  // The 999 rows carry the statuses that must stay out of the sums. Of the two succeeded refunds
  // only the 7 is linked to the first payment; the 5 belongs to the booking alone.
  for (const auto& r : std::vector<Row>{{"in", 33, "succeeded", false, true},
                                        {"in", 999, "pending", false, false},
                                        {"in", 999, "failed", false, false},
                                        {"refund", 7, "succeeded", true, false},
                                        {"refund", 5, "succeeded", false, false},
                                        {"refund", 999, "cancelled", true, false}}) {
    auto p = Pay(booking_, r.direction, r.amount, r.status);
    if (r.refund_of_paid) p.RefundOfPaymentID = paid.ID;
    p.Test = r.test;
    InsertPayment(ctx_, db(), a_, p);
  }
  auto t = BookingPaymentTotals(ctx_, db(), a_, booking_);
  // 100,000,000,001 plus the 33 of the test row, since test money counts in a booking's totals
  // although it is left out of ListSucceededPayments.
  EXPECT_EQ(t.InTotal, 100'000'000'034);
  // Both succeeded refunds count here, 7 + 5, linked or not.
  EXPECT_EQ(t.RefundTotal, 12);
  EXPECT_EQ(t.Net(), 100'000'000'022);
  // Only refunds that name this payment count: the 7. The unlinked 5 and the cancelled 999 do not.
  EXPECT_EQ(RefundedOfPayment(ctx_, db(), a_, paid.ID), 7);
  // With no rows in scope the total is 0, not an error.
  EXPECT_EQ(BookingPaymentTotals(ctx_, db(), b_, booking_).InTotal, 0);

  auto other = Booking(a_, customer_, {});
  InsertPayment(ctx_, db(), a_, Pay(other, "in", 40, "pending"));
  EXPECT_EQ(BookingPaymentTotals(ctx_, db(), a_, other).Net(), 0);

  // Dated one day past the range asked for next, so it checks the upper end of the range.
  InsertPayment(ctx_, db(), a_, Pay(other, "in", 40, "succeeded", "2026-06-03"));
  auto listed = ListSucceededPayments(ctx_, db(), a_, Date::Parse("2026-06-01"), Date::Parse("2026-06-02"));
  // What remains is the large payment and the refunds of 7 and 5.
  EXPECT_EQ(listed.size(), 3u);  // the test row, the pending and the later day are out
  for (const auto& p : listed) EXPECT_FALSE(p.Test);
  // The first payment and the six rows of the table, whatever their status; the two rows of the
  // other booking are not among them.
  EXPECT_EQ(ListBookingPayments(ctx_, db(), a_, booking_).size(), 7u);
}

TEST_P(PaymentTables, PanelPages) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // The row inserted first gets the later business day. That sets the order of insertion against
    // the order of days, so the pages below show which one is followed.
    auto p = Pay(booking_, "in", 100 + i, "succeeded", i == 0 ? "2026-06-02" : "2026-06-01");
    InsertPayment(ctx_, db(), a_, p);
    ids.push_back(p.ID);
  }
  // A payment without a booking must still be listed, only with no booking code.
  auto counter = Pay(std::nullopt, "in", 5, "succeeded", "2026-06-05");
  InsertPayment(ctx_, db(), a_, counter);

  auto first = ListPayments(ctx_, db(), a_, {}, "", 2);
  ASSERT_EQ(first.Items.size(), 2u);
  EXPECT_EQ(first.Items[0].Payment.ID, counter.ID);  // newest first
  EXPECT_FALSE(first.Items[0].BookingCode);
  EXPECT_EQ(first.Items[1].BookingCode, "AB12");
  auto second = ListPayments(ctx_, db(), a_, {}, first.NextCursor, 2);
  ASSERT_EQ(second.Items.size(), 2u);
  // The order is that of creation, not of business day: counter, ids[2], ids[1], ids[0]. Sorted by
  // day, ids[0] of 2 June would have been on the first page and ids[2] would stand here.
  EXPECT_EQ(second.Items[0].Payment.ID, ids[1]);
  // A full page does not by itself mean that more follows: the last two rows fill this page of two
  // and there is still no cursor. The same holds for four rows under a limit of 4.
  EXPECT_TRUE(second.NextCursor.empty());
  EXPECT_TRUE(ListPayments(ctx_, db(), a_, {}, "", 4).NextCursor.empty());
  // A limit of 0 falls back to the default of 50, so all four rows come back.
  EXPECT_EQ(ListPayments(ctx_, db(), a_, {}, "", 0).Items.size(), 4u);

  PaymentFilter day{.From = Date::Parse("2026-06-02"), .To = Date::Parse("2026-06-02")};
  auto one = ListPayments(ctx_, db(), a_, day, "", 10);
  ASSERT_EQ(one.Items.size(), 1u);
  EXPECT_EQ(one.Items[0].Payment.ID, ids[0]);
  // A day's page and the next one keep the newest-first order; a span of days takes both ends.
  PaymentFilter first_day{.From = Date::Parse("2026-06-01"), .To = Date::Parse("2026-06-01")};
  auto newest = ListPayments(ctx_, db(), a_, first_day, "", 1);
  ASSERT_EQ(newest.Items.size(), 1u);
  EXPECT_EQ(newest.Items[0].Payment.ID, ids[2]);
  auto older = ListPayments(ctx_, db(), a_, first_day, newest.NextCursor, 1);
  ASSERT_EQ(older.Items.size(), 1u);
  EXPECT_EQ(older.Items[0].Payment.ID, ids[1]);
  EXPECT_TRUE(older.NextCursor.empty());
  // 1 to 2 June takes the two rows of the first day and the one of the second; the counter payment
  // of 5 June is outside.
  EXPECT_EQ(ListPayments(ctx_, db(), a_, {.From = first_day.From, .To = day.To}, "", 10).Items.size(), 3u);
  EXPECT_EQ(ListPayments(ctx_, db(), a_, {.BookingID = booking_}, "", 10).Items.size(), 3u);
  EXPECT_TRUE(ListPayments(ctx_, db(), a_, {.Direction = "refund"}, "", 10).Items.empty());

  // Cursors are URL-alphabet Base64 without padding, so the bad ones are encoded the same way to
  // get past the decoding and fail on their content.
  auto b64 = [](std::string s) { return crypto::EncodeBase64(s, crypto::Alphabet::URL, crypto::Padding::Without); };
  // One cursor for each stage of reading: text that does not decode, a wrong prefix, and the right
  // prefix before something that is not an ID. None of them may quietly give the first page.
  for (const auto& bad : {std::string("%%%"), b64("xx:" + ids[0]), b64("id:not-an-id")}) {
    ExpectIs([&] { ListPayments(ctx_, db(), a_, {}, bad, 10); }, ErrInvalidCursor, bad);
  }
}

TEST_P(PaymentTables, ExistenceChecks) {
  // The row exists, yet the check must answer as if it did not, because an anonymised customer
  // does not count as present.
  auto gone = Customer(a_, "X", "Y", nullptr, true);
  EXPECT_TRUE(PaymentCustomerExists(ctx_, db(), a_, customer_));
  EXPECT_FALSE(PaymentCustomerExists(ctx_, db(), a_, gone));
  EXPECT_TRUE(PaymentBookingExists(ctx_, db(), a_, booking_));
  EXPECT_FALSE(PaymentBookingExists(ctx_, db(), b_, booking_));
  // Text that is not shaped like an ID must give a plain false, not an error from the database.
  EXPECT_FALSE(PaymentBookingExists(ctx_, db(), a_, "nonsense"));
}

TEST_P(PaymentTables, IntentsLookupsAndSums) {
  // Attempt 2 although it is the older row. The next intent is created five seconds later without
  // an attempt set, so a lookup by time and a lookup by attempt give different answers.
  auto checkout = Intent("payment", "cs_1");
  checkout.ExternalRef = "pi_1";
  checkout.Attempt = 2;
  InsertPaymentIntent(ctx_, db(), a_, checkout);
  EXPECT_TRUE(GetPaymentIntent(ctx_, db(), a_, checkout.ID).RawEventIDs.empty());

  auto later = Intent("payment", "cs_2", "failed");
  later.ExternalRef = "pi_1";
  later.CreatedAt = t0_ + std::chrono::seconds(5);
  InsertPaymentIntent(ctx_, db(), a_, later);
  auto refund = Intent("refund", "re_1");
  refund.ExternalRef = "pi_9";
  refund.RefundOfIntentID = checkout.ID;
  InsertPaymentIntent(ctx_, db(), a_, refund);

  // An external ID is unique within its provider across all establishments: b_ cannot take cs_1
  // under card, but the same text under wallet is accepted.
  ExpectIs([&] { InsertPaymentIntent(ctx_, db(), b_, Intent("payment", "cs_1")); }, ErrConflict, "external id is global");
  auto other_provider = Intent("payment", "cs_1");
  other_provider.Provider = "wallet";
  other_provider.BookingID.reset();
  InsertPaymentIntent(ctx_, db(), b_, other_provider);
  // b_ does hold a cs_1, but under wallet, and the card one belongs to a_. Provider and scope must
  // both match.
  ExpectIs([&] { FindPaymentIntentByRef(ctx_, db(), b_, "card", "cs_1"); }, ErrNotFound, "other establishment");

  // The lookup takes either the external ID or the secondary reference. A refund intent is not
  // found by the secondary one, so pi_9 gives nothing although a row carries it.
  EXPECT_EQ(FindPaymentIntentByRef(ctx_, db(), a_, "card", "cs_1").ID, checkout.ID);
  EXPECT_EQ(FindPaymentIntentByRef(ctx_, db(), a_, "card", "pi_1").ID, later.ID);  // newer of two
  ExpectIs([&] { FindPaymentIntentByRef(ctx_, db(), a_, "card", "pi_9"); }, ErrNotFound, "refund by secondary ref");
  EXPECT_EQ(LatestPaymentIntentForBooking(ctx_, db(), a_, booking_).ID, checkout.ID);  // highest attempt wins
  EXPECT_EQ(MaxPaymentAttempt(ctx_, db(), a_, booking_), 2);
  EXPECT_EQ(MaxPaymentAttempt(ctx_, db(), a_, Booking(a_, customer_, {})), 0);
  // Only the checkout is left: the later intent has failed, and the pending refund is not a
  // payment.
  EXPECT_EQ(ListOpenPaymentIntents(ctx_, db(), a_, booking_).size(), 1u);
  EXPECT_EQ(ListRefundIntents(ctx_, db(), a_, checkout.ID, true).size(), 1u);

  // Given an intent ID the booking argument plays no part; without one the booking selects the
  // refunds. With both empty the sum is 0, not the total of every open refund.
  EXPECT_EQ(SumOpenRefundIntents(ctx_, db(), a_, checkout.ID, "ignored"), 1000);
  EXPECT_EQ(SumOpenRefundIntents(ctx_, db(), a_, "", booking_), 1000);
  EXPECT_EQ(SumOpenRefundIntents(ctx_, db(), a_, "", ""), 0);

  auto pay = Pay(booking_, "in", 1000);
  InsertPayment(ctx_, db(), a_, pay);
  checkout.Status = "succeeded";
  checkout.PaymentID = pay.ID;
  checkout.RawEventIDs = {"evt_1"};
  checkout.UpdatedAt = t0_ + std::chrono::minutes(1);
  // Only the named columns are written, so a field changed in memory but left out of the list does
  // not reach the row.
  UpdatePaymentIntent(ctx_, db(), a_, checkout, {"status", "payment_id", "raw_event_ids", "updated_at"});
  auto got = GetPaymentIntentByPaymentID(ctx_, db(), a_, pay.ID);
  EXPECT_EQ(got.RawEventIDs, std::vector<std::string>{"evt_1"});
  EXPECT_EQ(got.UpdatedAt, checkout.UpdatedAt);
  checkout.Status = "failed";
  checkout.UpdatedAt = t0_ + std::chrono::minutes(2);
  UpdatePaymentIntent(ctx_, db(), a_, checkout, {});
  got = GetPaymentIntent(ctx_, db(), a_, checkout.ID);
  EXPECT_EQ(got.Status, "succeeded");  // only updated_at written
  EXPECT_EQ(got.UpdatedAt, checkout.UpdatedAt);
  ExpectIs([&] { UpdatePaymentIntent(ctx_, db(), b_, checkout, {"status"}); }, ErrNotFound, "other establishment");
  // A name that is not a plain column of the table is refused with an exception before it can take
  // effect.
  EXPECT_THROW(UpdatePaymentIntent(ctx_, db(), a_, checkout, {"status = 'x' --"}), std::exception);
  // A missing intent is an exception here, while the locks on cash sessions and registers answer
  // false.
  ExpectIs([&] { LockPaymentIntent(ctx_, db(), a_, NewID()); }, ErrNotFound, "lock missing");

  // The window includes its start and excludes its end: the checkout and the refund sit at t0_,
  // the later intent exactly at five seconds.
  auto report = ListPaymentIntents(ctx_, db(), a_, 10, t0_, t0_ + std::chrono::seconds(5));
  ASSERT_EQ(report.size(), 2u);  // the later one sits on the window's end
  EXPECT_EQ(report[0].BookingCode, "AB12");
  // Both rows were created at the same moment, so each is found by ID instead of by a place in the
  // list.
  for (const auto& r : report) {
    if (r.Intent.ID == checkout.ID) {
      // The amount comes from the ledger payment linked above. The refund intent has no payment
      // linked, so it has none to show.
      EXPECT_EQ(r.LedgerAmount, 1000);
    }
    if (r.Intent.ID == refund.ID) {
      EXPECT_FALSE(r.LedgerPayment);
    }
  }
}

// A booking's online money: each payment a provider took for a succeeded payment intent of the
// booking, with what its refunds gave back and what its open refund intents are giving back. A
// provider payment no intent took, the desk's money and an attempt still open are no part of it.
TEST_P(PaymentTables, OnlinePaymentsAreWhatSucceededIntentsTook) {
  // Stores a ledger payment taken through the given provider, with no intent attached to it yet.
  auto paid = [&](const std::string& booking, const std::string& provider, money::Cents amount) {
    auto p = Pay(booking, "in", amount);
    p.Provider = provider;
    p.Method = "card";
    InsertPayment(ctx_, db(), a_, p);
    return p;
  };
  // Stores an intent that points at the payment and copies its booking and amount. The intent's
  // own provider stays card, so for the desk payment below only the payment's provider tells it
  // apart.
  auto took = [&](const Payment& p, const std::string& external, const std::string& status = "succeeded") {
    auto i = Intent("payment", external, status);
    i.BookingID = p.BookingID;
    i.PaymentID = p.ID;
    i.Amount = p.Amount;
    InsertPaymentIntent(ctx_, db(), a_, i);
    return i;
  };
  const auto card = paid(booking_, "card", 3000);
  const auto intent = took(card, "cs_card");
  auto refund = Pay(booking_, "refund", 500);
  refund.RefundOfPaymentID = card.ID;
  InsertPayment(ctx_, db(), a_, refund);
  // The created refund intent is still under way and counts as 1000 being given back; the failed
  // one of 700 must not.
  for (const auto& [ext, status, amount] : {std::tuple{"re_open", "created", 1000}, {"re_failed", "failed", 700}}) {
    auto r = Intent("refund", ext, status);
    r.RefundOfIntentID = intent.ID;
    r.Amount = amount;
    InsertPaymentIntent(ctx_, db(), a_, r);
  }
  paid(booking_, "card", 2000);                  // no intent took it
  took(paid(booking_, "manual", 1000), "cs_desk");  // the desk's
  // The payment is in the ledger and linked, but its intent has not succeeded, and that alone
  // keeps it out.
  took(paid(booking_, "card", 800), "cs_open", "pending");
  took(paid(Booking(a_, customer_, {.Code = "CD34"}), "card", 900), "cs_other");

  const auto got = ListOnlinePayments(ctx_, db(), a_, booking_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Intent.ID, intent.ID);
  EXPECT_EQ(got[0].PaymentID, card.ID);
  EXPECT_EQ(got[0].Amount, 3000);
  EXPECT_EQ(got[0].Refunded, 500);
  EXPECT_EQ(got[0].Refunding, 1000);
  // What was taken less what has gone back: 3000 - 500.
  EXPECT_EQ(got[0].Held(), 2500);
  // Held less the refund still open: 2500 - 1000. This is what a further refund could still draw
  // on.
  EXPECT_EQ(got[0].Left(), 1500);
  EXPECT_TRUE(ListOnlinePayments(ctx_, db(), b_, booking_).empty()) << "another establishment";
}

TEST_P(PaymentTables, ReconcileSweepOrder) {
  auto at = [](const char* s) { return At(s); };
  auto fresh = Intent("payment", "a");
  fresh.CreatedAt = at("2026-06-01T10:00:00Z");
  auto checked = Intent("payment", "b");
  // Created before the fresh intent but checked at 10:05, after the fresh one was created at
  // 10:00. It must come second, so age alone does not set the order.
  checked.CreatedAt = at("2026-06-01T09:00:00Z");
  checked.LastCheckedAt = at("2026-06-01T10:05:00Z");
  // Created at the very moment passed as the cutoff, which is exclusive, so it is not returned.
  auto at_cutoff = Intent("refund", "c", "created");
  at_cutoff.CreatedAt = at("2026-06-01T11:00:00Z");
  auto done = Intent("payment", "d", "succeeded");
  done.CreatedAt = at("2026-06-01T08:00:00Z");
  for (auto* p : {&fresh, &checked, &at_cutoff, &done}) InsertPaymentIntent(ctx_, db(), a_, *p);
  // An empty establishment ID sweeps all of them. That is why each result carries its
  // establishment's ID next to the intent's.
  auto got = ListReconcilableIntents(ctx_, db(), "", at("2026-06-01T11:00:00Z"), 10);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, fresh.ID);
  EXPECT_EQ(got[1], (IntentRef{checked.ID, a_.ID()}));
  EXPECT_TRUE(ListReconcilableIntents(ctx_, db(), b_.ID(), at("2026-06-02T00:00:00Z"), 10).empty());
  EXPECT_EQ(ListReconcilableIntents(ctx_, db(), a_.ID(), at("2026-06-02T00:00:00Z"), 1).size(), 1u);
}

TEST_P(PaymentTables, WebhookEventStoredOnceAndReplayReported) {
  // Each call makes a new row ID, so a conflict can only come from the provider's event ID.
  auto ev = [&](std::string id) {
    return WebhookEvent{NewID(), "", "card", std::move(id), "checkout.completed", std::nullopt, "processed",
                        std::nullopt, t0_, t0_};
  };
  InsertWebhookEvent(ctx_, db(), a_, ev("evt_1"));
  InsertWebhookEvent(ctx_, db(), b_, ev("evt_1"));  // the other establishment's own copy
  // On PostgreSQL a failed statement normally makes the rest of its transaction unusable. A replay
  // must therefore be reported in a way that leaves the transaction working, which the insert of
  // evt_2 after it checks.
  RunInTx(ctx_, db(), [&](Tx& tx) {
    ExpectIs([&] { InsertWebhookEvent(ctx_, tx, a_, ev("evt_1")); }, ErrConflict, "replay");
    // The transaction goes on after a replay.
    InsertWebhookEvent(ctx_, tx, a_, ev("evt_2"));
  });
  EXPECT_TRUE(WebhookEventExists(ctx_, db(), a_, "card", "evt_2"));
  EXPECT_FALSE(WebhookEventExists(ctx_, db(), b_, "card", "evt_2"));
  // One copy for each establishment; the replay added none.
  auto n = db().QueryOne(ctx_, "SELECT COUNT(*) FROM webhook_events WHERE event_id = 'evt_1'").Get<int>(0);
  EXPECT_EQ(n, 2);

  // Two transactions store the same event at once. The loser must see the same ErrConflict as in a
  // plain replay, not a raw database error.
  auto lost = salestest::Race(
      db(), [&](Tx& tx) { InsertWebhookEvent(ctx_, tx, a_, ev("evt_3")); },
      [&](Tx& tx) { InsertWebhookEvent(ctx_, tx, a_, ev("evt_3")); });
  ASSERT_TRUE(lost);
  EXPECT_TRUE(errors::Is(lost, ErrConflict)) << errors::Text(lost);
}

TEST_P(PaymentTables, CashSessionsOnePerRegister) {
  auto main = Register(a_, "main", true);
  auto bar = Register(a_, "bar");
  auto s = Session(main, 10000);
  InsertCashSession(ctx_, db(), a_, s);
  auto got = GetOpenCashSession(ctx_, db(), a_, "main");
  // An open session has no count at all, which is different from a count that came to nothing.
  EXPECT_TRUE(got.ExpectedTotals.empty());
  EXPECT_FALSE(got.CountedTotals);
  EXPECT_EQ(got.OpenedAt, t0_);
  EXPECT_EQ(GetOpenCashSessionOfRegister(ctx_, db(), a_, main.ID).ID, s.ID);
  ExpectIs([&] { InsertCashSession(ctx_, db(), a_, Session(main)); }, ErrConflict, "second open session");
  // The register's code is unique among open sessions as well as its ID: this row points at the
  // free bar register but carries the code of main, and is refused.
  auto by_code = Session(bar);
  by_code.Register = "main";
  ExpectIs([&] { InsertCashSession(ctx_, db(), a_, by_code); }, ErrConflict, "same register code");
  auto foreign = Session(main);
  EXPECT_THROW(InsertCashSession(ctx_, db(), b_, foreign), std::exception);  // register of another establishment
  auto no_register = Session(bar);
  no_register.RegisterID.reset();
  EXPECT_THROW(InsertCashSession(ctx_, db(), a_, no_register), std::exception);
  // The refused openings left nothing behind, so bar can still be opened normally.
  InsertCashSession(ctx_, db(), a_, Session(bar));
  EXPECT_EQ(OpenCashSessionsByRegister(ctx_, db(), a_).size(), 2u);
  EXPECT_TRUE(OpenCashSessionsByRegister(ctx_, db(), b_).empty());

  // Movements: the float plus what moved is what the drawer should hold.
  money::Cents expected = got.OpeningFloat;
  // Amounts are positive and the kind gives the sign: 10000 + 2550 - 1001 + 1 = 11550, the figure
  // expected at closing.
  for (auto [kind, amount] : std::vector<std::pair<std::string, money::Cents>>{{"in", 2550}, {"out", 1001}, {"in", 1}}) {
    InsertCashMovement(ctx_, db(), a_, CashMovement{NewID(), "", s.ID, kind, amount, "", std::nullopt, t0_});
    expected += kind == "in" ? amount : -amount;
  }
  auto moves = ListCashMovements(ctx_, db(), a_, s.ID);
  ASSERT_EQ(moves.size(), 3u);
  EXPECT_EQ(moves[1].Amount, 1001);
  money::Cents drawer = got.OpeningFloat;
  for (const auto& m : moves) drawer += m.Kind == "in" ? m.Amount : -m.Amount;
  EXPECT_EQ(drawer, expected);
  EXPECT_TRUE(ListCashMovements(ctx_, db(), b_, s.ID).empty());

  // Both locks answer false, without throwing, when the session is closed or belongs to another
  // establishment, so callers have to look at the result.
  EXPECT_TRUE(LockOpenCashSession(ctx_, db(), a_, s.ID));
  EXPECT_FALSE(LockOpenCashSession(ctx_, db(), b_, s.ID));
  EXPECT_TRUE(ShareOpenCashSession(ctx_, db(), a_, s.ID));
  EXPECT_FALSE(ShareOpenCashSession(ctx_, db(), b_, s.ID));
  auto closing = got;
  closing.ClosedAt = t0_ + std::chrono::hours(8);
  closing.ExpectedTotals = {{"cash", expected}};
  // Counted is 11500 against 11550 expected, hence the difference of -50. The caller works out
  // both the difference and the next version; the store writes what it is given.
  closing.CountedTotals = MethodTotals{{"cash", expected - 50}};
  closing.Difference = -50;
  closing.Version = got.Version + 1;
  closing.UpdatedAt = *closing.ClosedAt;
  // The last argument is the version the caller read. The row is still at 1, so quoting 2 changes
  // nothing and returns false, and the session stays open.
  EXPECT_FALSE(CloseCashSession(ctx_, db(), a_, closing, got.Version + 1));  // stale
  EXPECT_FALSE(GetCashSession(ctx_, db(), a_, s.ID).ClosedAt);
  EXPECT_TRUE(CloseCashSession(ctx_, db(), a_, closing, got.Version));
  EXPECT_FALSE(CloseCashSession(ctx_, db(), a_, closing, got.Version));  // already closed
  EXPECT_FALSE(LockOpenCashSession(ctx_, db(), a_, s.ID));
  EXPECT_FALSE(ShareOpenCashSession(ctx_, db(), a_, s.ID));
  auto closed = GetCashSession(ctx_, db(), a_, s.ID);
  EXPECT_EQ(closed.Version, 2);
  EXPECT_EQ(closed.CountedTotals, closing.CountedTotals);
  EXPECT_EQ(closed.ExpectedTotals.at("cash"), 11550);
  EXPECT_EQ(closed.Difference, -50);
  InsertCashSession(ctx_, db(), a_, Session(main));  // reopening after a close is a new session
}

// Payments of one session do not wait for each other; a movement or a close waits for them.
TEST_P(PaymentTables, PaymentsShareTheOpenSessionAndAMovementWaits) {
  if (!db().IsPostgres()) GTEST_SKIP() << "SQLite runs one writer at a time; there is no lock wait";
  auto s = Session(Register(a_, "main", true));
  InsertCashSession(ctx_, db(), a_, s);
  auto first = db().BeginTx(ctx_);
  // Holds a shared lock on the session for as long as this transaction lives, so it is rolled back
  // only at the end of the test.
  ASSERT_TRUE(ShareOpenCashSession(ctx_, *first, a_, s.ID));
  auto second = db().BeginTx(ctx_);
  // Were two payments to block each other, this would end the wait with an error instead of
  // hanging the test.
  second->Exec(ctx_, "SET LOCAL lock_timeout = '2s'");
  EXPECT_TRUE(ShareOpenCashSession(ctx_, *second, a_, s.ID));
  second->Rollback(ctx_);
  auto writer = db().BeginTx(ctx_);
  // The exclusive lock has to wait for the first transaction, which is still open. The short
  // timeout turns that wait into an error the test can see.
  writer->Exec(ctx_, "SET LOCAL lock_timeout = '200ms'");
  EXPECT_ANY_THROW(LockOpenCashSession(ctx_, *writer, a_, s.ID));
  writer->Rollback(ctx_);
  first->Rollback(ctx_);
}

TEST_P(PaymentTables, CashSessionPages) {
  auto main = Register(a_, "main", true);
  auto bar = Register(a_, "bar");
  std::vector<CashSession> rows;
  for (int i = 0; i < 3; ++i) {
    // A register can have only one open session, so the first row on main is closed and the third
    // goes to bar. That leaves rows 1 and 2 open.
    auto s = Session(i == 2 ? bar : main);
    s.OpenedAt = t0_ + std::chrono::hours(i);
    if (i == 0) {
      s.ClosedAt = s.OpenedAt;
      s.CountedTotals = MethodTotals{};
      s.Difference = 0;
    }
    InsertCashSession(ctx_, db(), a_, s);
    rows.push_back(s);
  }
  auto page = ListCashSessions(ctx_, db(), a_, 2, {}, "");
  ASSERT_EQ(page.Items.size(), 2u);
  EXPECT_EQ(page.Items[0].ID, rows[2].ID);
  auto rest = ListCashSessions(ctx_, db(), a_, 2, {}, page.NextCursor);
  ASSERT_EQ(rest.Items.size(), 1u);
  EXPECT_EQ(rest.Items[0].ID, rows[0].ID);
  EXPECT_TRUE(rest.NextCursor.empty());
  EXPECT_TRUE(ListCashSessions(ctx_, db(), a_, 3, {}, "").NextCursor.empty());
  // A negative limit also falls back to a default instead of returning nothing.
  EXPECT_EQ(ListCashSessions(ctx_, db(), a_, -1, {}, "").Items.size(), 3u);

  struct Case {
    const char* name;
    CashSessionFilter filter;
    std::size_t want;
  };
  // Sessions open at t0_, one hour and two hours later. Before one hour leaves only the first,
  // from one hour the other two, so adjoining ranges neither overlap nor miss a row.
  for (const auto& c : std::vector<Case>{
           {"open", {.Open = true}, 2},
           {"closed", {.Open = false}, 1},
           {"code", {.Register = "main"}, 2},
           {"register id", {.RegisterID = bar.ID}, 1},
           {"opened before is exclusive", {.OpenedBefore = t0_ + std::chrono::hours(1)}, 1},
           {"opened from is inclusive", {.OpenedFrom = t0_ + std::chrono::hours(1)}, 2},
       }) {
    EXPECT_EQ(ListCashSessions(ctx_, db(), a_, 10, c.filter, "").Items.size(), c.want) << c.name;
  }
  auto b64 = [](std::string s) { return crypto::EncodeBase64(s, crypto::Alphabet::URL, crypto::Padding::Without); };
  // In order: a character outside the URL alphabet, a wrong prefix, an empty ID and an ID that is
  // too long.
  for (const auto& bad : {std::string("a+b"), b64("ix:" + rows[0].ID), b64("id:"), b64("id:" + std::string(70, 'a'))}) {
    ExpectIs([&] { ListCashSessions(ctx_, db(), a_, 10, {}, bad); }, ErrInvalidCursor, bad);
  }
  EXPECT_EQ(CountCashRegisterSessions(ctx_, db(), a_, main.ID), 2);
  EXPECT_EQ(CashSessionIDsOfRegister(ctx_, db(), a_, bar.ID), std::vector<std::string>{rows[2].ID});
}

TEST_P(PaymentTables, Registers) {
  auto main = Register(a_, "main", true);
  auto mid = Register(a_, "b2");
  auto off = Register(a_, "b1", false, false);
  ExpectIs([&] { Register(a_, "main"); }, ErrConflict, "code again");
  Register(b_, "main", true);  // same code elsewhere
  EXPECT_THROW(Register(a_, "x", true, false), std::exception);  // a default must be active

  auto listed = ListCashRegisters(ctx_, db(), a_, false);
  ASSERT_EQ(listed.size(), 2u);
  // Not sorted by code alone, since b2 would come before main.
  EXPECT_EQ(listed[0].ID, main.ID);
  EXPECT_EQ(ListCashRegisters(ctx_, db(), a_, true).size(), 3u);

  // Two ways to clash: a code already in use, and a new code that would make a second default.
  // Both inserts are skipped without an error, and the existing register keeps its name.
  CashRegister dup{NewID(), "", "main", "Altra", true, false, 0, 1, t0_, t0_};
  InsertCashRegisterIfAbsent(ctx_, db(), a_, dup);
  CashRegister second_default{NewID(), "", "fresh", "Altra", true, true, 0, 1, t0_, t0_};
  InsertCashRegisterIfAbsent(ctx_, db(), a_, second_default);
  EXPECT_EQ(ListCashRegisters(ctx_, db(), a_, true).size(), 3u);
  EXPECT_EQ(GetCashRegisterByCode(ctx_, db(), a_, "main").Name, "Cassa main");

  auto edit = mid;
  edit.Name = "Bar";
  edit.Version = 2;
  // The row holds the new version, the argument the one expected in the table. The stored version
  // is 1, so the first call returns false and the second succeeds.
  EXPECT_FALSE(UpdateCashRegister(ctx_, db(), a_, edit, 2));
  EXPECT_TRUE(UpdateCashRegister(ctx_, db(), a_, edit, 1));
  EXPECT_EQ(GetCashRegister(ctx_, db(), a_, mid.ID).Version, 2);
  auto deactivate = main;
  deactivate.Active = false;
  deactivate.Version = 2;
  // Here the version is right, so this is not a stale edit: a default register cannot be made
  // inactive, and that is an exception, not a false.
  EXPECT_THROW(UpdateCashRegister(ctx_, db(), a_, deactivate, 1), std::exception);

  EXPECT_FALSE(LockActiveCashRegister(ctx_, db(), a_, off.ID));
  EXPECT_FALSE(LockActiveCashRegister(ctx_, db(), a_, NewID()));
  EXPECT_TRUE(LockActiveCashRegister(ctx_, db(), a_, main.ID));
  // Neither the refused update nor the lock raised the version.
  EXPECT_EQ(GetCashRegister(ctx_, db(), a_, main.ID).Version, 1);

  // Refused with false even though version 1 is the current one.
  EXPECT_FALSE(DeleteCashRegister(ctx_, db(), a_, main.ID, 1));
  InsertCashSession(ctx_, db(), a_, Session(edit));
  // A register that has a session cannot be deleted, even at the right version, and this time the
  // refusal is an exception. The row must still be there afterwards.
  EXPECT_THROW(DeleteCashRegister(ctx_, db(), a_, mid.ID, 2), std::exception);
  EXPECT_EQ(GetCashRegister(ctx_, db(), a_, mid.ID).Name, "Bar");
  EXPECT_TRUE(DeleteCashRegister(ctx_, db(), a_, off.ID, 1));
  ExpectIs([&] { GetCashRegister(ctx_, db(), a_, off.ID); }, ErrNotFound, "deleted");
}

TEST_P(PaymentTables, ConcurrentOpeningsOfOneRegister) {
  auto main = Register(a_, "main", true);
  // One side inserts directly, the other locks the register first. Whichever comes second must get
  // ErrConflict, and only one session may remain.
  auto lost = salestest::Race(
      db(), [&](Tx& tx) { InsertCashSession(ctx_, tx, a_, Session(main)); },
      [&](Tx& tx) {
        EXPECT_TRUE(LockActiveCashRegister(ctx_, tx, a_, main.ID));
        InsertCashSession(ctx_, tx, a_, Session(main));
      });
  ASSERT_TRUE(lost);
  EXPECT_TRUE(errors::Is(lost, ErrConflict)) << errors::Text(lost);
  EXPECT_EQ(CountCashRegisterSessions(ctx_, db(), a_, main.ID), 1);
}

TEST_P(PaymentTables, InvalidScopeRefusedFirst) {
  EstablishmentScope none;
  // Several of these would otherwise answer false or an empty list, which looks like a normal
  // result. An empty scope must be an error instead.
  std::vector<std::function<void()>> calls{
      [&] { GetPayment(ctx_, db(), none, booking_); },
      [&] { ListPayments(ctx_, db(), none, {}, "", 1); },
      [&] { BookingPaymentTotals(ctx_, db(), none, booking_); },
      [&] { GetPaymentIntent(ctx_, db(), none, booking_); },
      [&] { WebhookEventExists(ctx_, db(), none, "card", "x"); },
      [&] { ListCashSessions(ctx_, db(), none, 1, {}, ""); },
      [&] { ListCashRegisters(ctx_, db(), none, true); },
      [&] { OpenCashSessionsByRegister(ctx_, db(), none); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "accepted an empty scope";
    } catch (const std::exception& e) {
      // The exact text is compared, so an error raised later for another reason, such as a missing
      // row, does not pass.
      EXPECT_STREQ(e.what(), "store: invalid establishment scope");
    }
  }
}

// Runs every test above once for each dialect that TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, PaymentTables, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
