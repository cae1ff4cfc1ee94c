/*
 * Runs the ticket functions of the store against the fixture's database, once for each dialect in
 * TestDialects. The fixture provides a context, a start time and two establishments, a_ and b_;
 * tickets are sold in a_, while b_ serves to show that nothing crosses over. Sell makes a booking,
 * draws the day's next number and inserts the ticket, and most tests start from its result. The
 * checks cover numbering under rollback and parallel sales, unique keys, lookups, single
 * admission, versioned updates and day lists.
 */
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "errors/testing.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/sales_fixture_testing.h"
#include "store/tickets.h"

namespace velmora::store {
namespace {

using calendar::Date;

// Adds a zone and a customer of a_ to the sales fixture, which tickets made by Sell refer to.
class TicketTables : public salestest::Fixture {
 protected:
  void SetUp() override {
    salestest::Fixture::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the insert
    // below would still run.
    if (IsSkipped()) return;
    zone_ = NewID();
    db().Exec(ctx_,
              "INSERT INTO zones (id, establishment_id, code, assignment_mode, created_at, updated_at) VALUES ($1, $2, "
              "'Z1', 'seat', $3, $3)",
              {zone_, a_.ID(), t0_});
    customer_ = Customer(a_);
  }

  // A ticket of a fresh booking, numbered from the day's counter, on q.
  Ticket Sell(Querier& q, const char* day = "2026-07-01", std::string kind = "entry", bool waiting = false) {
    Ticket t;
    t.ID = NewID();
    t.BookingID = NewID();
    // The code is T plus what follows the first 24 characters of the booking id, twelve digits for
    // a UUID, so bookings made here get different codes.
    q.Exec(ctx_,
           "INSERT INTO bookings (id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, slots, "
           "formula, total_amount, created_at, updated_at) VALUES ($1, $2, $3, $4, 'desk', 'confirmed', $5, $5, "
           "'FULL', 'day', 1200, $6, $6)",
           {t.BookingID, a_.ID(), "T" + t.BookingID.substr(24), customer_, std::string(day), t0_});
    t.TicketDate = Date::Parse(day);
    // The number is drawn through the same q as both inserts. When q is a transaction, counter,
    // booking and ticket are kept or undone together.
    t.TicketNumber = NextTicketNumber(ctx_, q, a_, t.TicketDate, t0_);
    t.Kind = std::move(kind);
    t.ZoneID = zone_;
    t.NeedsAssignment = waiting;
    t.TotalAmount = 1200;
    t.PaymentMethod = "cash";
    // Built from the ticket's own id, so that two sales do not collide on the token.
    t.GateToken = "GATETOKEN" + t.ID.substr(0, 8) + t.ID.substr(24);
    t.CreatedAt = t.UpdatedAt = t0_;
    InsertTicket(ctx_, q, a_, t);
    return t;
  }

  std::string zone_, customer_;
};

TEST_P(TicketTables, NumbersRestartPerDayAndEstablishmentAndRollBackWithTheSale) {
  const Date d1 = Date::Parse("2026-07-01"), d2 = Date::Parse("2026-07-02");
  EXPECT_EQ(NextTicketNumber(ctx_, db(), a_, d1, t0_), 1);
  EXPECT_EQ(NextTicketNumber(ctx_, db(), a_, d1, t0_), 2);
  EXPECT_EQ(NextTicketNumber(ctx_, db(), a_, d2, t0_), 1);
  EXPECT_EQ(NextTicketNumber(ctx_, db(), b_, d1, t0_), 1);
  // The third number is seen inside the transaction, then the exception leaves RunInTx and undoes
  // it.
  EXPECT_THROW(RunInTx(ctx_, db(),
                       [&](Tx& tx) {
                         EXPECT_EQ(NextTicketNumber(ctx_, tx, a_, d1, t0_), 3);
                         throw std::runtime_error("sale refused");
                       }),
               std::runtime_error);
  // Again 3, not 4: the counter went back with the refused sale, so the day has no gap.
  EXPECT_EQ(NextTicketNumber(ctx_, db(), a_, d1, t0_), 3);
  // A default-made scope names no establishment and has to be refused. The try block is there
  // because the exact message is compared.
  try {
    NextTicketNumber(ctx_, db(), EstablishmentScope(), d1, t0_);
    ADD_FAILURE() << "no scope accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "store: invalid establishment scope");
  }
}

TEST_P(TicketTables, ParallelSalesOfADayGetConsecutiveNumbersNoneTwice) {
  // Six desks with four sales each must end up with exactly the numbers 1 to 24.
  constexpr int kDesks = 6, kEach = 4;
  // Guards got and failures, which all desks append to.
  std::mutex mu;
  std::vector<std::int64_t> got;
  std::vector<std::string> failures;
  std::vector<std::thread> desks;
  for (int w = 0; w < kDesks; ++w) {
    // w is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference.
    desks.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        for (int attempt = 0;; ++attempt) {
          std::int64_t number = 0;
          // Failures are caught within the thread, since an exception that leaves a thread
          // function ends the whole process.
          try {
            RunInTx(ctx_, db(), [&](Tx& tx) {
              number = Sell(tx).TicketNumber;
              // Every third sale of one desk fails after taking its number: the number must come back.
              if (w == 0 && i % 3 == 0 && attempt == 0) throw std::runtime_error("refused");
            });
          } catch (const std::exception& e) {
            // Busy and the planned refusal are retried with a new booking and ticket, a bounded
            // number of times. Comparing through string_view compares the text, not the pointers.
            if ((errors::Is(e, ErrBusy) || std::string_view(e.what()) == "refused") && attempt < 200) continue;
            std::lock_guard lock(mu);
            failures.push_back(e.what());
            break;
          }
          // Reached only after RunInTx has returned, so numbers of rolled back sales are not
          // collected.
          std::lock_guard lock(mu);
          got.push_back(number);
          break;
        }
      }
    });
  }
  // Once all desks are joined, got and failures can be read without the lock.
  for (auto& d : desks) d.join();
  ASSERT_TRUE(failures.empty()) << failures.front();
  // Desks finish in no fixed order, so the numbers are sorted before they are compared. A gap or a
  // duplicate would show up as a difference.
  std::sort(got.begin(), got.end());
  std::vector<std::int64_t> want(kDesks * kEach);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(got, want);
  // The stored rows must tell the same story, and the list is not sorted here, so it has to come
  // back in number order.
  auto listed = ListDayTickets(ctx_, db(), a_, Date::Parse("2026-07-01"), "", "", false);
  ASSERT_EQ(listed.size(), want.size());
  for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i].TicketNumber, want[i]);
}

TEST_P(TicketTables, TakenNumberBookingOrTokenIsAConflictAndAUniqueViolation) {
  auto first = Sell(db());
  struct Case {
    const char* name;
    std::function<void(Ticket&)> change;
  } cases[] = {
      {"number", [&](Ticket& t) { t.TicketNumber = first.TicketNumber; }},
      {"booking", [&](Ticket& t) { t.BookingID = first.BookingID; }},
      {"token", [&](Ticket& t) { t.GateToken = first.GateToken; }},
  };
  // Each case starts with an id, booking, number and token of its own, then change puts one value
  // of the first ticket back. The insert can thus collide on that value alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = first;
    t.ID = NewID();
    t.BookingID = Booking(a_, customer_, {});
    t.TicketNumber = 99;
    t.GateToken = "OTHERTOKEN" + t.ID.substr(24);
    c.change(t);
    try {
      InsertTicket(ctx_, db(), a_, t);
      ADD_FAILURE() << "inserted";
    } catch (...) {
      // Both checks look at the same exception: it must count as a conflict for callers and still
      // be recognisable as a unique violation.
      auto e = std::current_exception();
      EXPECT_TRUE(errors::Is(e, ErrConflict));
      EXPECT_TRUE(IsUniqueViolation(e));
    }
  }
}

TEST_P(TicketTables, ReadsByKeyStayInTheEstablishment) {
  auto t = Sell(db());
  auto code = db().QueryOne(ctx_, "SELECT code FROM bookings WHERE id = $1", {t.BookingID}).Get<std::string>(0);
  EXPECT_EQ(GetTicket(ctx_, db(), a_, t.ID).GateToken, t.GateToken);
  EXPECT_EQ(GetTicketByGateToken(ctx_, db(), a_, t.GateToken).ID, t.ID);
  EXPECT_EQ(GetTicketByNumber(ctx_, db(), a_, t.TicketDate, t.TicketNumber).ID, t.ID);
  EXPECT_EQ(GetTicketByBookingCode(ctx_, db(), a_, code).ID, t.ID);
  EXPECT_EQ(LockTicket(ctx_, db(), a_, t.ID).Version, 1);
  auto other_code = db().QueryOne(ctx_, "SELECT code FROM bookings WHERE id = $1", {Booking(b_, Customer(b_), {})})
                        .Get<std::string>(0);
  // Another establishment, a malformed id, an unknown token and a wrong day all have to give the
  // same ErrNotFound, so callers cannot tell them apart.
  std::function<void()> misses[] = {
      [&] { GetTicket(ctx_, db(), b_, t.ID); },
      [&] { GetTicket(ctx_, db(), a_, "not-an-id"); },
      [&] { GetTicketByGateToken(ctx_, db(), b_, t.GateToken); },
      [&] { GetTicketByGateToken(ctx_, db(), a_, "gatetoken"); },
      [&] { GetTicketByNumber(ctx_, db(), a_, Date::Parse("2026-07-02"), t.TicketNumber); },
      [&] { GetTicketByBookingCode(ctx_, db(), a_, other_code); },
      [&] { LockTicket(ctx_, db(), b_, t.ID); },
      [&] { IncrementTicketPrints(ctx_, db(), b_, t.ID, t0_); },
  };
  for (auto& miss : misses) errors::ExpectIs(miss, ErrNotFound);
}

TEST_P(TicketTables, EntryIsMarkedOnceAndNeverOnAVoidedTicket) {
  auto t = Sell(db());
  auto voided = Sell(db());
  // Differs from t0_, so the entry time can be told from the creation time.
  const auto later = t0_ + std::chrono::minutes(5);
  voided.Status = "voided";
  voided.VoidedAt = later;
  ASSERT_TRUE(UpdateTicketVersioned(ctx_, db(), a_, voided, 1));

  // Tried while the ticket is still unentered, so the refusal can only come from the
  // establishment.
  EXPECT_FALSE(MarkTicketEntered(ctx_, db(), b_, t.ID, std::nullopt, later));
  EXPECT_FALSE(MarkTicketEntered(ctx_, db(), a_, voided.ID, std::nullopt, later));
  EXPECT_TRUE(MarkTicketEntered(ctx_, db(), a_, t.ID, std::nullopt, later));
  // The second entry comes a minute later; the checks below show that it did not move the first
  // time.
  EXPECT_FALSE(MarkTicketEntered(ctx_, db(), a_, t.ID, std::nullopt, later + std::chrono::minutes(1)));
  auto got = GetTicket(ctx_, db(), a_, t.ID);
  EXPECT_EQ(got.EnteredAt, later);
  EXPECT_EQ(got.UpdatedAt, later);
  // A new ticket has version 1 and the one successful entry makes it 2. Refused attempts add
  // nothing.
  EXPECT_EQ(got.Version, 2);
  EXPECT_EQ(GetTicket(ctx_, db(), a_, voided.ID).Version, 2);

  // Two gates at once: one admission.
  auto raced = Sell(db());
  std::atomic<int> admitted = 0;
  std::vector<std::thread> gates;
  for (int g = 0; g < 4; ++g)
    gates.emplace_back([&] {
      for (int attempt = 0;; ++attempt) {
        try {
          RunInTx(ctx_, db(), [&](Tx& tx) {
            if (MarkTicketEntered(ctx_, tx, a_, raced.ID, std::nullopt, later)) ++admitted;
          });
          return;
        } catch (const std::exception& e) {
          // Busy only means that another gate was in the way, so the attempt is repeated. A gate
          // that lost the race gets false, not an error.
          if (!errors::Is(e, ErrBusy) || attempt > 200) throw;
        }
      }
    });
  for (auto& g : gates) g.join();
  EXPECT_EQ(admitted.load(), 1);
}

TEST_P(TicketTables, PrintsCountOnAnyStatusAndVersionedUpdateKeepsTheRestFixed) {
  auto t = Sell(db(), "2026-07-01", "sale", true);
  EXPECT_EQ(IncrementTicketPrints(ctx_, db(), a_, t.ID, t0_), 1);
  EXPECT_EQ(IncrementTicketPrints(ctx_, db(), a_, t.ID, t0_), 2);

  auto stale = GetTicket(ctx_, db(), a_, t.ID);
  stale.Status = "voided";
  stale.VoidedAt = t0_;
  stale.NeedsAssignment = false;
  // Version 1 is out of date because each of the two prints raised it. The update answers false
  // and does not throw.
  EXPECT_FALSE(UpdateTicketVersioned(ctx_, db(), a_, stale, 1));
  EXPECT_EQ(stale.Version, 1);

  auto row = GetTicket(ctx_, db(), a_, t.ID);
  row.Status = "voided";
  row.VoidedAt = t0_;
  row.VoidReason = "errore";
  row.NeedsAssignment = false;
  row.TicketNumber = 77;  // never written by the update
  row.TotalAmount = 1;
  // The version is 3 by now: 1 from the sale and one more for each print.
  ASSERT_TRUE(UpdateTicketVersioned(ctx_, db(), a_, row, 3));
  EXPECT_EQ(row.Version, 4);
  auto got = GetTicket(ctx_, db(), a_, t.ID);
  EXPECT_EQ(got.Status, "voided");
  EXPECT_EQ(got.VoidReason, "errore");
  EXPECT_EQ(got.TicketNumber, t.TicketNumber);
  EXPECT_EQ(got.TotalAmount, 1200);
  // Voiding does not stop the print count, which goes on from 2 to 3.
  EXPECT_EQ(IncrementTicketPrints(ctx_, db(), a_, t.ID, t0_), 3);

  // A void without its time breaks the row check and fails.
  auto broken = Sell(db());
  broken.Status = "voided";
  EXPECT_ANY_THROW(UpdateTicketVersioned(ctx_, db(), a_, broken, 1));
  EXPECT_EQ(broken.Version, 1);
}

TEST_P(TicketTables, DayListsFilterAndBulkReadsStayInTheEstablishment) {
  auto e1 = Sell(db());
  auto s2 = Sell(db(), "2026-07-01", "sale", true);
  auto s3 = Sell(db(), "2026-07-01", "sale", false);
  auto s4 = Sell(db(), "2026-07-01", "sale", true);
  Sell(db(), "2026-07-02");
  s4.Status = "voided";
  s4.VoidedAt = t0_;
  s4.NeedsAssignment = false;
  ASSERT_TRUE(UpdateTicketVersioned(ctx_, db(), a_, s4, 1));
  // Despite its name this gives ticket numbers, in the order of the list.
  auto ids = [](const std::vector<Ticket>& ts) {
    std::vector<std::int64_t> out;
    for (const auto& t : ts) out.push_back(t.TicketNumber);
    return out;
  };
  const auto day = Date::Parse("2026-07-01");
  // Empty kind and zone do not filter, and the voided ticket 4 stays in the list.
  EXPECT_EQ(ids(ListDayTickets(ctx_, db(), a_, day, "", "", false)), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(ids(ListDayTickets(ctx_, db(), a_, day, "sale", zone_, false)), (std::vector<std::int64_t>{2, 3, 4}));
  // Only 2 still waits: 3 was sold without waiting and 4 stopped waiting when it was voided.
  EXPECT_EQ(ids(ListDayTickets(ctx_, db(), a_, day, "", "", true)), (std::vector<std::int64_t>{2}));
  EXPECT_TRUE(ListDayTickets(ctx_, db(), a_, day, "", NewID(), false).empty());
  EXPECT_TRUE(ListDayTickets(ctx_, db(), b_, day, "", "", false).empty());

  auto other = Booking(b_, Customer(b_), {});
  // The booking of b_ is dropped and the repeated id gives one row.
  auto got = BookingsByIDs(ctx_, db(), a_, {e1.BookingID, other, s2.BookingID, e1.BookingID});
  std::vector<std::string> found;
  for (const auto& b : got) found.push_back(b.ID);
  std::sort(found.begin(), found.end());
  std::vector<std::string> want{e1.BookingID, s2.BookingID};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(found, want);
  EXPECT_TRUE(BookingsByIDs(ctx_, db(), a_, {}).empty());
  EXPECT_TRUE(BookingLineExtrasOf(ctx_, db(), a_, {}).empty());
  EXPECT_TRUE(BookingLineExtrasOf(ctx_, db(), a_, {e1.BookingID}).empty());
}

// Without this the parameterised tests above would have no dialect to run on.
INSTANTIATE_TEST_SUITE_P(Dialects, TicketTables, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
