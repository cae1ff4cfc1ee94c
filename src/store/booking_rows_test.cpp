// Checkout sessions, the move undo log and refund requests, on every test dialect.
#include <gtest/gtest.h>

#include <thread>

#include "errors/testing.h"
#include "store/bookings_fixture_testing.h"
#include "store/checkout_sessions.h"
#include "store/errors.h"
#include "store/move_undo.h"
#include "store/refund_requests.h"

namespace velmora::store {
namespace {

using errors::ExpectIs;

// Builds the rows that the tests need. NewSession and NewRefund return values the test may still
// change before inserting them, while AddIntent and AddPayment write to the database at once and
// return the new id.
class OnlineTables : public BookingFixture {
 protected:
  CheckoutSession NewSession(const Booking& b, std::string token) {
    // The second field, the establishment, stays empty because the insert fills it from the scope.
    // The token goes into TokenHash as given, without hashing.
    return CheckoutSession{NewID(), "", b.ID, std::move(token), "open", kT1, 0, "it", "https://hotel.example", kT0,
                           kT0};
  }

  std::string AddIntent(const Booking& b) {
    auto id = NewID();
    // The external id is built from the generated id, so several intents of one booking stay
    // distinct.
    db().Exec(ctx_,
              "INSERT INTO payment_intents (id, establishment_id, booking_id, provider, mode, kind, external_id, "
              "status, amount, created_at, updated_at) VALUES ($1, $2, $3, 'stripe', 'test', 'payment', $4, "
              "'succeeded', 5000, $5, $5)",
              {id, a_.ID(), b.ID, "ext-" + id, kT0});
    return id;
  }

  std::string AddPayment(const Booking& b) {
    auto id = NewID();
    // The row is an outgoing refund; tests put its id into PaymentID of a refund request that is
    // stored as succeeded.
    db().Exec(ctx_,
              "INSERT INTO payments (id, establishment_id, booking_id, provider, method, direction, amount, status, "
              "business_date, created_at, updated_at) VALUES ($1, $2, $3, 'stripe', 'card', 'refund', 1000, "
              "'succeeded', '2026-06-01', $4, $4)",
              {id, a_.ID(), b.ID, kT0});
    return id;
  }

  RefundRequest NewRefund(const Booking& b, const std::string& intent, std::string status = "pending") {
    RefundRequest r;
    r.ID = NewID();
    r.BookingID = b.ID;
    r.PaymentIntentID = intent;
    r.Provider = "stripe";
    r.Amount = 1000;
    r.Reason = "customer_cancellation";
    r.Status = std::move(status);
    // The key comes from the request's own id, so two requests for one booking and intent can
    // clash on that pair but not on the key.
    r.IdempotencyKey = "refund-" + r.ID;
    r.Version = 1;
    r.CreatedAt = r.UpdatedAt = kT0;
    // A finished request needs its completion time: the database refuses a cancelled one without
    // it, as a later test checks.
    if (r.Status == "succeeded" || r.Status == "cancelled") r.CompletedAt = kT1;
    return r;
  }
};

TEST_P(OnlineTables, CheckoutSessionsAndTerms) {
  auto b = AddBooking(Code(1), D("2026-07-01"), D("2026-07-01"), "held");
  auto other = AddBooking(Code(2), D("2026-07-01"), D("2026-07-01"), "held");
  auto s = NewSession(b, std::string(64, 'a'));
  // The odd 42 microseconds prove that the expiry comes back with microsecond precision and is not
  // cut to seconds or milliseconds.
  s.ExpiresAt = kT1 + std::chrono::microseconds(42);
  InsertCheckoutSession(ctx_, db(), a_, s);
  EXPECT_EQ(s.EstablishmentID, a_.ID());
  auto got = GetCheckoutSessionByToken(ctx_, db(), a_, b.ID, s.TokenHash);
  EXPECT_EQ(got.ID, s.ID);
  EXPECT_EQ(got.ExpiresAt, s.ExpiresAt);
  EXPECT_EQ(got.EmbedOrigin, "https://hotel.example");
  ExpectIs([&] { GetCheckoutSessionByToken(ctx_, db(), a_, other.ID, s.TokenHash); }, ErrNotFound, "other booking");
  ExpectIs([&] { GetCheckoutSessionByToken(ctx_, db(), b_, b.ID, s.TokenHash); }, ErrNotFound, "other place");
  ExpectIs([&] { GetCheckoutSessionByToken(ctx_, db(), a_, b.ID, std::string(64, 'b')); }, ErrNotFound, "token");

  // A token hash is unique across establishments.
  auto elsewhere = NewBooking(Code(1), D("2026-07-01"), D("2026-07-01"), "held");
  // The booking reuses Code(1), which is allowed because codes are unique per establishment. That
  // leaves the token hash as the one value that clashes below.
  elsewhere.CustomerID = cust_b_;
  InsertBooking(ctx_, db(), b_, elsewhere);
  auto dup = NewSession(elsewhere, s.TokenHash);
  ExpectIs([&] { InsertCheckoutSession(ctx_, db(), b_, dup); }, ErrConflict, "token reused");

  auto upd = got;
  upd.State = "paying";
  upd.PaymentAttempts = 1;
  upd.Locale = "en";
  // The hash and the origin are changed on the object although the update must not write them. The
  // old hash still finds the row afterwards, and the origin is unchanged.
  upd.TokenHash = std::string(64, 'c');
  upd.EmbedOrigin = "https://evil.example";
  upd.UpdatedAt = kT1;
  UpdateCheckoutSession(ctx_, db(), a_, upd);
  auto now = GetCheckoutSessionByToken(ctx_, db(), a_, b.ID, s.TokenHash);
  EXPECT_EQ(now.State, "paying");
  EXPECT_EQ(now.PaymentAttempts, 1);
  EXPECT_EQ(now.Locale, "en");
  EXPECT_EQ(now.EmbedOrigin, "https://hotel.example");
  ExpectIs([&] { UpdateCheckoutSession(ctx_, db(), b_, upd); }, ErrNotFound, "update elsewhere");
  // A negative count must be refused, but not as ErrConflict, which callers may take to mean a
  // uniqueness clash.
  upd.PaymentAttempts = -1;
  try {
    UpdateCheckoutSession(ctx_, db(), a_, upd);
    ADD_FAILURE() << "negative attempts";
  } catch (const std::exception& e) {
    EXPECT_FALSE(errors::Is(e, ErrConflict));
  }

  SetBookingOnlineTerms(ctx_, db(), a_, b.ID, std::string("2026.1"), kT1 + std::chrono::microseconds(5),
                        std::string("de"));
  auto termed = GetBooking(ctx_, db(), a_, b.ID);
  EXPECT_EQ(termed.TermsVersion, "2026.1");
  EXPECT_EQ(termed.TermsAcceptedAt, kT1 + std::chrono::microseconds(5));
  EXPECT_EQ(termed.Locale, "de");
  // Passing no values clears all three terms; they are not treated as "leave as it is".
  SetBookingOnlineTerms(ctx_, db(), a_, b.ID, std::nullopt, std::nullopt, std::nullopt);
  auto cleared = GetBooking(ctx_, db(), a_, b.ID);
  EXPECT_FALSE(cleared.TermsVersion || cleared.TermsAcceptedAt || cleared.Locale);
  // Writing the terms leaves version and updated_at alone, so a versioned update prepared before
  // it does not fail because of it.
  EXPECT_EQ(cleared.Version, b.Version);
  EXPECT_EQ(cleared.UpdatedAt, b.UpdatedAt);
  ExpectIs([&] { SetBookingOnlineTerms(ctx_, db(), b_, b.ID, std::nullopt, std::nullopt, std::nullopt); },
           ErrNotFound, "terms elsewhere");
}

// Sent with the commit: the client key goes in with the row, and a token hash in use fails the
// whole transaction instead of being lost with the exchange.
TEST_P(OnlineTables, ACheckoutSessionWrittenWithTheCommit) {
  auto b = AddBooking(Code(1), D("2026-07-01"), D("2026-07-01"), "held");
  auto other = AddBooking(Code(2), D("2026-07-01"), D("2026-07-01"), "held");
  auto s = NewSession(b, std::string(64, 'a'));
  // The insert is only queued inside the transaction; the row and its client key can be read once
  // RunInTx has committed.
  RunInTx(ctx_, db(), [&](Tx& tx) { InsertCheckoutSessionLater(ctx_, tx, a_, s, "k1"); });
  const auto keyOf = [&](const std::string& id) {
    return db().QueryOne(ctx_, "SELECT client_key FROM checkout_sessions WHERE id = $1", {id})
        .Get<std::optional<std::string>>(0);
  };
  EXPECT_EQ(keyOf(s.ID), "k1");
  EXPECT_EQ(GetCheckoutSessionByToken(ctx_, db(), a_, b.ID, s.TokenHash).EmbedOrigin, "https://hotel.example");

  auto fresh = NewSession(other, std::string(64, 'b'));
  auto dup = NewSession(other, s.TokenHash);
  // The first insert is valid by itself and the second reuses a hash. Both must vanish, which the
  // count of one remaining session proves.
  EXPECT_ANY_THROW(RunInTx(ctx_, db(), [&](Tx& tx) {
    InsertCheckoutSessionLater(ctx_, tx, a_, fresh, "");
    InsertCheckoutSessionLater(ctx_, tx, a_, dup, "");
  }));
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM checkout_sessions").Get<std::int64_t>(0), 1);

  // The same row goes in now, so the failed transaction left nothing of it behind. An empty client
  // key is stored as NULL, not as an empty text.
  RunInTx(ctx_, db(), [&](Tx& tx) { InsertCheckoutSessionLater(ctx_, tx, a_, fresh, ""); });
  EXPECT_FALSE(keyOf(fresh.ID));
}

TEST_P(OnlineTables, MoveUndoLog) {
  auto user = NewID();
  db().Exec(ctx_,
            "INSERT INTO users (id, email, password_hash, name, locale, created_at, updated_at) VALUES ($1, 'u@x.it', "
            "'h', 'U', 'it', $2, $2)",
            {user, kT0});
  // Inserts an entry for the one test user and returns it, so that each case differs just in its
  // creation time, expiry and bookings.
  auto entry = [&](Instant created, Instant expires, std::vector<std::string> bookings) {
    MoveUndoEntry e{NewID(), "", user, "move", JSON(R"({"lines":[]})"), std::move(bookings), created, expires, {}};
    InsertMoveUndo(ctx_, db(), a_, e);
    return e;
  };
  const Instant at = kT0 + std::chrono::microseconds(250);
  auto empty = entry(at, at + std::chrono::seconds(300), {});
  // An empty list is stored as the JSON text "[]", not as NULL.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT booking_ids FROM move_undo_log WHERE id = $1", {empty.ID})
                .Get<std::string>(0),
            "[]");
  auto twin = entry(at, at + std::chrono::seconds(300), {"b1", "b2"});  // same instant, greater id
  auto ending = entry(at - std::chrono::seconds(1), at + std::chrono::seconds(10), {"b3"});

  // Two entries share the creation instant, so the greater id decides which one is the last.
  EXPECT_EQ(LastMoveUndo(ctx_, db(), a_, user, at).ID, twin.ID);
  auto active = ListActiveMoveUndos(ctx_, db(), a_, at);
  ASSERT_EQ(active.size(), 3u);
  EXPECT_EQ(active[0].ID, twin.ID);
  EXPECT_EQ(active[0].BookingIDs, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(active[0].CreatedAt, at);
  EXPECT_EQ(active[2].ID, ending.ID);

  // At its expiry an entry is no longer undoable.
  const Instant end = at + std::chrono::seconds(10);
  // The entry that expires at this very instant is already out: three active entries become two.
  EXPECT_EQ(ListActiveMoveUndos(ctx_, db(), a_, end).size(), 2u);
  EXPECT_FALSE(MarkMoveUndone(ctx_, db(), a_, ending.ID, end));
  EXPECT_FALSE(GetMoveUndo(ctx_, db(), a_, ending.ID).UndoneAt);

  EXPECT_TRUE(MarkMoveUndone(ctx_, db(), a_, twin.ID, at));
  // The second mark returns false and does not move the time: UndoneAt keeps the first instant, so
  // an undo can be claimed once.
  EXPECT_FALSE(MarkMoveUndone(ctx_, db(), a_, twin.ID, at + std::chrono::seconds(1)));
  EXPECT_EQ(GetMoveUndo(ctx_, db(), a_, twin.ID).UndoneAt, at);
  // With the twin undone, the entry created at the same instant becomes the last one that can
  // still be undone.
  EXPECT_EQ(LastMoveUndo(ctx_, db(), a_, user, at).ID, empty.ID);
  EXPECT_FALSE(MarkMoveUndone(ctx_, db(), b_, empty.ID, at));
  ExpectIs([&] { GetMoveUndo(ctx_, db(), b_, empty.ID); }, ErrNotFound, "other establishment");
  ExpectIs([&] { LastMoveUndo(ctx_, db(), a_, user, at + std::chrono::hours(1)); }, ErrNotFound, "all expired");
}

TEST_P(OnlineTables, OneLiveRefundPerBookingAndIntent) {
  auto b = AddBooking(Code(1), D("2026-07-01"), D("2026-07-01"), "cancelled");
  auto intent = AddIntent(b);
  auto payment = AddPayment(b);
  // Each of these statuses, even failed and succeeded, keeps the pair of booking and intent taken.
  // The delete at the end of each round frees the pair for the next status.
  for (const char* status : {"pending", "processing", "failed", "succeeded"}) {
    auto first = NewRefund(b, intent, status);
    if (first.Status == "succeeded") first.PaymentID = payment;
    InsertRefundRequest(ctx_, db(), a_, first);
    auto second = NewRefund(b, intent);
    try {
      InsertRefundRequest(ctx_, db(), a_, second);
      ADD_FAILURE() << "second live request beside a " << status << " one";
    } catch (const std::exception& e) {
      EXPECT_TRUE(errors::Is(e, ErrConflict)) << e.what();
      // The text must hold the store's own message and sentinel, so that it reads the same on each
      // database engine.
      EXPECT_EQ(std::string(e.what()), "store: insert refund request: store: conflict");
    }
    db().Exec(ctx_, "DELETE FROM refund_requests WHERE id = $1", {first.ID});
  }
  InsertRefundRequest(ctx_, db(), a_, NewRefund(b, intent, "cancelled"));
  auto fresh = NewRefund(b, intent);
  InsertRefundRequest(ctx_, db(), a_, fresh);  // a cancelled request frees the pair
  // A new intent keeps the pair free, so the reused idempotency key is the one thing left to
  // clash.
  auto reused_key = NewRefund(b, AddIntent(b));
  reused_key.IdempotencyKey = fresh.IdempotencyKey;
  ExpectIs([&] { InsertRefundRequest(ctx_, db(), a_, reused_key); }, ErrConflict, "idempotency key");

  auto no_completion = NewRefund(b, AddIntent(b), "cancelled");
  no_completion.CompletedAt.reset();
  try {
    InsertRefundRequest(ctx_, db(), a_, no_completion);
    ADD_FAILURE() << "cancelled without completed_at";
  } catch (const std::exception& e) {
    // A broken completion rule is an error, but it must not look like a conflict.
    EXPECT_FALSE(errors::Is(e, ErrConflict)) << e.what();
  }
}

// Two transactions race for the same booking and intent: the unique index lets one commit and
// the other gets the conflict sentinel, not the database's error (on SQLite the second waits
// for the writer gate, on PostgreSQL for the first one's index entry).
TEST_P(OnlineTables, ConcurrentRefundInsertsOneWins) {
  auto b = AddBooking(Code(1), D("2026-07-01"), D("2026-07-01"), "cancelled");
  auto intent = AddIntent(b);
  // The first transaction is left open after its insert, so the second request meets a row that is
  // not committed yet.
  auto t1 = db().BeginTx(ctx_);
  InsertRefundRequest(ctx_, *t1, a_, NewRefund(b, intent));
  // An exception leaving a thread's function would end the whole program, so it is carried over to
  // the main thread and examined there.
  std::exception_ptr loser;
  std::thread other([&] {
    try {
      RunInTx(ctx_, db(), [&](Tx& tx) { InsertRefundRequest(ctx_, tx, a_, NewRefund(b, intent)); });
    } catch (...) {
      loser = std::current_exception();
    }
  });
  // Without the pause the commit could come before the second insert starts, and the waiting case
  // would go untested.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the second insert waits on the first
  // The commit must come before the join. The second insert waits for this transaction, so joining
  // first would block both for good.
  t1->Commit(ctx_);
  other.join();
  // Reading the pointer is free of a race because the join has already ended the thread that
  // writes it.
  ASSERT_TRUE(loser);
  try {
    std::rethrow_exception(loser);
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrConflict)) << e.what();
    EXPECT_EQ(std::string(e.what()), "store: insert refund request: store: conflict");
  }
  EXPECT_EQ(ListBookingRefundRequests(ctx_, db(), a_, b.ID).size(), 1u);
}

TEST_P(OnlineTables, RefundVersionedUpdate) {
  auto b = AddBooking(Code(1), D("2026-07-01"), D("2026-07-01"), "cancelled");
  auto r = NewRefund(b, AddIntent(b));
  InsertRefundRequest(ctx_, db(), a_, r);
  r.Attempts = 1;
  r.NextAttemptAt = kT1 + std::chrono::microseconds(3);
  r.LastError = "timeout";
  r.UpdatedAt = kT1;
  // Writes the named columns if the stored version is still 1, then raises the version to 2 in the
  // row and in the object. LastError was set but not named, so it stays empty in the database;
  // UpdatedAt is written without being named.
  UpdateRefundRequest(ctx_, db(), a_, r, 1, {"attempts", "next_attempt_at"});
  EXPECT_EQ(r.Version, 2);
  auto got = GetRefundRequest(ctx_, db(), a_, r.ID);
  EXPECT_EQ(got.Version, 2);
  EXPECT_EQ(got.Attempts, 1);
  EXPECT_EQ(got.NextAttemptAt, r.NextAttemptAt);
  EXPECT_FALSE(got.LastError);  // not named
  EXPECT_EQ(got.UpdatedAt, kT1);

  auto stale = got;
  stale.Attempts = 9;
  try {
    UpdateRefundRequest(ctx_, db(), a_, stale, 1, {"attempts"});
    ADD_FAILURE() << "stale version";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrConflict)) << e.what();
  }
  // The copy came in with version 2. After the refused update it holds 1, the version that the
  // caller expected.
  EXPECT_EQ(stale.Version, 1);
  EXPECT_EQ(GetRefundRequest(ctx_, db(), a_, r.ID).Attempts, 1);
  ExpectIs([&] { UpdateRefundRequest(ctx_, db(), b_, got, 2, {"attempts"}); }, ErrNotFound, "other establishment");
  // A text that is not a column name throws before anything changes, and the object keeps version
  // 2.
  EXPECT_THROW(UpdateRefundRequest(ctx_, db(), a_, got, 2, {"attempts; DROP TABLE bookings"}), std::exception);
  EXPECT_EQ(got.Version, 2);

  got.Status = "cancelled";
  got.CompletedAt = kT1;
  UpdateRefundRequest(ctx_, db(), a_, got, 2, {"status", "completed_at"});
  EXPECT_EQ(GetRefundRequest(ctx_, db(), a_, r.ID).Status, "cancelled");
  // The stored row still has its completion time, and naming just the status would leave a pending
  // request with one.
  got.Status = "pending";  // the completion check refuses it
  try {
    UpdateRefundRequest(ctx_, db(), a_, got, 3, {"status"});
    ADD_FAILURE() << "check";
  } catch (const std::exception& e) {
    EXPECT_FALSE(errors::Is(e, ErrConflict)) << e.what();
  }
  EXPECT_EQ(got.Version, 3);
}

TEST_P(OnlineTables, RefundListsSumsAndSweep) {
  auto b = AddBooking(Code(1), D("2026-07-01"), D("2026-07-01"), "cancelled");
  auto b2 = AddBooking(Code(2), D("2026-07-01"), D("2026-07-01"), "cancelled");
  // Each request needs an intent of its own, since one pair of booking and intent takes a single
  // live request.
  auto i1 = AddIntent(b), i2 = AddIntent(b), i3 = AddIntent(b), i4 = AddIntent(b), i5 = AddIntent(b2);
  auto payment = AddPayment(b);
  auto add = [&](const Booking& bk, const std::string& intent, std::string status, Cents amount,
                 std::optional<Instant> next) {
    auto r = NewRefund(bk, intent, std::move(status));
    r.Amount = amount;
    r.NextAttemptAt = next;
    if (r.Status == "succeeded") r.PaymentID = payment;
    InsertRefundRequest(ctx_, db(), a_, r);
    return r;
  };
  // The amounts double from 100 to 1600, so a sum shows which rows went into it: 300 can only be
  // pending 100 plus failed 200, without succeeded 400 or cancelled 800.
  auto pending = add(b, i1, "pending", 100, kT0);
  auto failed = add(b, i2, "failed", 200, kT0);
  add(b, i3, "succeeded", 400, std::nullopt);
  add(b, i4, "cancelled", 800, std::nullopt);
  auto later = add(b2, i5, "processing", 1600, kT1);

  EXPECT_EQ(SumOpenRefundRequests(ctx_, db(), a_, b.ID, ""), 300);
  EXPECT_EQ(SumOpenRefundRequests(ctx_, db(), a_, b2.ID, i2), 200);  // the intent wins over the booking
  EXPECT_EQ(SumOpenRefundRequests(ctx_, db(), a_, b.ID, i3), 0);
  EXPECT_EQ(SumOpenRefundRequests(ctx_, db(), b_, b.ID, ""), 0);
  EXPECT_TRUE(HasOpenRefundRequest(ctx_, db(), a_, b.ID));
  EXPECT_FALSE(HasOpenRefundRequest(ctx_, db(), b_, b.ID));

  auto listed = ListBookingRefundRequests(ctx_, db(), a_, b.ID);
  ASSERT_EQ(listed.size(), 4u);
  // This list starts with the oldest request, whereas the paged list further down starts with the
  // newest.
  EXPECT_EQ(listed[0].ID, pending.ID);

  // Another establishment's due request is swept too.
  auto other_b = NewBooking(Code(1), D("2026-07-01"), D("2026-07-01"), "cancelled");
  other_b.CustomerID = cust_b_;
  InsertBooking(ctx_, db(), b_, other_b);
  auto other_intent = NewID();
  db().Exec(ctx_,
            "INSERT INTO payment_intents (id, establishment_id, booking_id, provider, mode, kind, external_id, "
            "status, amount, created_at, updated_at) VALUES ($1, $2, $3, 'stripe', 'test', 'payment', 'x-b', "
            "'succeeded', 5000, $4, $4)",
            {other_intent, b_.ID(), other_b.ID, kT0});
  auto elsewhere = NewRefund(other_b, other_intent);
  // One second earlier than the others, so this request must come first in the sweep.
  elsewhere.NextAttemptAt = kT0 - std::chrono::seconds(1);
  InsertRefundRequest(ctx_, db(), b_, elsewhere);
  auto due = ListDueRefundRequests(ctx_, db(), kT0, 10);
  // The failed request is also timed at kT0 but is not swept. At kT1 the processing one falls due
  // as well, which makes three.
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].ID, elsewhere.ID);
  EXPECT_EQ(due[0].EstablishmentID, b_.ID());
  EXPECT_EQ(due[1].ID, pending.ID);
  EXPECT_EQ(ListDueRefundRequests(ctx_, db(), kT1, 10).size(), 3u);
  EXPECT_EQ(ListDueRefundRequests(ctx_, db(), kT1, 1).size(), 1u);
  (void)failed;
  (void)later;

  auto page = ListRefundRequests(ctx_, db(), a_, {"", "", "", 2});
  // The first establishment has five requests, so pages of two give two, two and one. They share
  // one creation time, which leaves the id to keep the pages apart.
  ASSERT_EQ(page.Items.size(), 2u);
  EXPECT_EQ(page.Items[0].ID, later.ID);  // newest first
  EXPECT_EQ(page.Items[0].BookingCode, Code(2));
  ASSERT_FALSE(page.NextCursor.empty());
  // The filter takes the cursor in decoded form, so the page's encoded NextCursor goes through
  // DecodeCursor first.
  auto next = ListRefundRequests(ctx_, db(), a_, {"", "", DecodeCursor(page.NextCursor), 2});
  EXPECT_EQ(next.Items.size(), 2u);
  EXPECT_EQ(ListRefundRequests(ctx_, db(), a_, {"", "", DecodeCursor(next.NextCursor), 2}).Items.size(), 1u);
  EXPECT_EQ(ListRefundRequests(ctx_, db(), a_, {"failed", b.ID, "", 0}).Items.size(), 1u);
  EXPECT_TRUE(ListRefundRequests(ctx_, db(), a_, {"", b2.ID, "", 0}).Items.size() == 1u);
  ExpectIs([&] { ListRefundRequests(ctx_, db(), a_, {"", "", "junk", 0}); }, ErrInvalidCursor, "cursor");
}

TEST_P(OnlineTables, RefundPageLimits) {
  auto b = AddBooking(Code(1), D("2026-07-01"), D("2026-07-01"), "cancelled");
  // With 201 rows a limit of 200 is really reached by the limit and not by the end of the table.
  for (int i = 0; i < 201; ++i) InsertRefundRequest(ctx_, db(), a_, NewRefund(b, AddIntent(b)));
  // A limit of 0 or above 200 falls back to 50; it is not cut down to 200.
  for (auto [limit, want] : std::vector<std::pair<int, std::size_t>>{{0, 50}, {201, 50}, {500, 50}, {200, 200}}) {
    EXPECT_EQ(ListRefundRequests(ctx_, db(), a_, {"", "", "", limit}).Items.size(), want) << limit;
  }
}

TEST_P(OnlineTables, RefundFailedNoticeOncePerKey) {
  // Each notice gets a new id but the same key, so a refused insert can only be due to the key.
  auto notice = [&](std::string kind) {
    AdminNotification n{NewID(), "", std::move(kind), "error", "manager", {{"attempts", "3"}}, "booking", NewID(),
                        "refund_failed:r:3", std::nullopt, std::nullopt, kT0};
    return n;
  };
  EXPECT_TRUE(InsertRefundFailedNotification(ctx_, db(), a_, notice("refund_failed")));
  // The key counts even when the kind differs. The first notice stays as it was, which the stored
  // kind shows below.
  EXPECT_FALSE(InsertRefundFailedNotification(ctx_, db(), a_, notice("other")));
  // The key is unique per establishment, so the same one is accepted for another.
  EXPECT_TRUE(InsertRefundFailedNotification(ctx_, db(), b_, notice("refund_failed")));
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT kind FROM admin_notifications WHERE establishment_id = $1", {a_.ID()})
                .Get<std::string>(0),
            "refund_failed");
  try {
    // A scope without an establishment must throw; it must not store a notice that belongs to
    // nobody.
    InsertRefundFailedNotification(ctx_, db(), EstablishmentScope(), notice("x"));
    ADD_FAILURE() << "empty scope";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "store: invalid establishment scope");
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, OnlineTables, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
