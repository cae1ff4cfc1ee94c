// Printers, routes and the print job queue on the migrated schema, on every test dialect.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "errors/testing.h"
#include "store/errors.h"
#include "store/print_jobs.h"
#include "store/printers.h"
#include "store/seed_testing.h"
#include "store/testing.h"

namespace velmora::store {
namespace {

using errors::ExpectIs;
using seed::kT0;
using std::chrono::microseconds;
using std::chrono::seconds;

// Runs each test once per dialect name on a freshly migrated database. Two establishments, a_ and
// b_, are always present, so a test can show that a row written under one scope stays out of reach
// of the other.
class Printing : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = seed::MigratedTestDB(GetParam());
    w_.q = t_->db.get();
    a_ = w_.Establishment("sole");
    b_ = w_.Establishment("mare");
  }
  DB& db() { return *t_->db; }

  // Stores a printer without setting EstablishmentID, since the scope given to InsertPrinter
  // supplies it, and returns the row as read back, so tests compare what the database holds and
  // not the struct built here.
  Printer AddPrinter(const EstablishmentScope& s, std::string name) {
    Printer p;
    p.ID = NewID();
    p.Name = std::move(name);
    p.Host = "192.168.1.50";
    p.CreatedAt = p.UpdatedAt = kT0;
    InsertPrinter(ctx_, db(), s, p);
    return GetPrinter(ctx_, db(), s, p.ID);
  }

  // Queues a job and returns the stored row. The insert must report true, so each key passed here
  // has to be new in its establishment. With the default next the job is due at kT0.
  PrintJob AddJob(const EstablishmentScope& s, std::optional<std::string> printer, std::string key,
                  Instant next = kT0) {
    PrintJob j;
    j.ID = NewID();
    j.PrinterID = std::move(printer);
    j.DocumentKind = "test_page";
    j.IdempotencyKey = std::move(key);
    j.Payload = Bytes{{0x1b, 0x40, 'x'}};
    j.NextAttemptAt = next;
    j.CreatedAt = j.UpdatedAt = kT0;
    EXPECT_TRUE(InsertPrintJob(ctx_, db(), s, j));
    return GetPrintJob(ctx_, db(), s, j.ID);
  }

  // Moves a job to a state without going through the queue operations.
  void Force(const std::string& id, std::string status, std::optional<Instant> locked, Instant updated) {
    // Only a forced "printed" gets a printed_at, equal to updated; any other status writes NULL
    // there. Payload, attempts and next_attempt_at keep the values AddJob gave them.
    w_.Exec("UPDATE print_jobs SET status = $2, locked_until = $3, updated_at = $4, printed_at = $5 WHERE id = $1",
            {id, status, locked, updated, status == "printed" ? Value(updated) : Value()});
  }

  Context ctx_ = Context::Background();
  // Declared before w_, which holds a raw pointer into it: members are destroyed in reverse order,
  // so the database outlives the pointer.
  std::unique_ptr<TestDB> t_;
  seed::World w_;
  EstablishmentScope a_, b_;
};

TEST_P(Printing, PrinterRowsVersionsHealthAndLogo) {
  auto p = AddPrinter(a_, "Cassa");
  EXPECT_EQ(p.EstablishmentID, a_.ID());
  EXPECT_TRUE(p.LogoRaster.data.empty());
  ExpectIs([&] { AddPrinter(a_, "Cassa"); }, ErrConflict, "same name, same establishment");
  // A printer name is unique within one establishment only, so b_ may have its own "Cassa".
  AddPrinter(b_, "Cassa");
  ExpectIs([&] { GetPrinter(ctx_, db(), b_, p.ID); }, ErrNotFound, "other establishment");
  EXPECT_EQ(GetPrinterByID(ctx_, db(), p.ID).Name, "Cassa");

  // The boolean says whether the check succeeded and decides if LastSuccessAt moves. The success
  // at +5 sets both times; the failure at +9 moves only LastCheckedAt, which leaves 9 and 5.
  SetPrinterHealth(ctx_, db(), p.ID, {"reachable", kT0 + seconds(5), true, std::nullopt});
  SetPrinterHealth(ctx_, db(), p.ID, {"unreachable", kT0 + seconds(9), false, "timeout"});
  auto h = GetPrinter(ctx_, db(), a_, p.ID);
  EXPECT_EQ(h.Status, "unreachable");
  EXPECT_EQ(h.LastCheckedAt, kT0 + seconds(9));
  EXPECT_EQ(h.LastSuccessAt, kT0 + seconds(5));  // a failure keeps the last success
  EXPECT_EQ(h.LastError, "timeout");
  // Health writes do not raise the version, and neither does the logo write below, so an edit that
  // expects version 1 still goes through after them.
  EXPECT_EQ(h.Version, 1);
  SetPrinterHealth(ctx_, db(), p.ID, {"reachable", kT0 + seconds(12), true, std::nullopt});
  EXPECT_EQ(GetPrinter(ctx_, db(), a_, p.ID).LastError, std::nullopt);
  SetPrinterLogo(ctx_, db(), p.ID, Bytes{{1, 2, 3}}, "abc");
  EXPECT_EQ(GetPrinter(ctx_, db(), a_, p.ID).LogoRaster, (Bytes{{1, 2, 3}}));

  auto edit = GetPrinter(ctx_, db(), a_, p.ID);
  edit.Name = "Banco";
  // UpdatePrinter must ignore the driver and the two check times set here: the row read back still
  // says "network" and +12 seconds. The emptied logo, in contrast, is written.
  edit.Driver = "other";
  edit.LastCheckedAt = edit.LastSuccessAt = std::nullopt;
  edit.LogoRaster = Bytes{};
  edit.UpdatedAt = kT0 + seconds(60);
  auto stale = edit;
  // The call writes to the row it is given, hence the separate copy. After the refusal the copy
  // carries the expected version, 7, and not the 8 that a successful update would have left.
  ExpectIs([&] { UpdatePrinter(ctx_, db(), a_, stale, 7); }, ErrNotFound, "stale version");
  EXPECT_EQ(stale.Version, 7);
  UpdatePrinter(ctx_, db(), a_, edit, 1);
  EXPECT_EQ(edit.Version, 2);
  auto got = GetPrinter(ctx_, db(), a_, p.ID);
  EXPECT_EQ(got.Version, 2);
  EXPECT_EQ(got.Name, "Banco");
  EXPECT_EQ(got.Driver, "network");
  EXPECT_EQ(got.LastCheckedAt, kT0 + seconds(12));
  EXPECT_EQ(got.LastSuccessAt, kT0 + seconds(12));
  EXPECT_TRUE(got.LogoRaster.data.empty());
  // An empty raster has to be stored as NULL. The read alone could not tell that from a
  // zero-length value.
  EXPECT_EQ(w_.q->QueryOne(ctx_, "SELECT COUNT(*) FROM printers WHERE logo_raster IS NULL AND id = $1", {p.ID})
                .Get<int>(0),
            1);

  auto inactive = AddPrinter(a_, "Archivio");
  inactive.Active = false;
  UpdatePrinter(ctx_, db(), a_, inactive, 1);
  // Without the flag only the active "Banco" is listed. With it both are, and "Archivio" comes
  // first although it was added last.
  EXPECT_EQ(ListPrinters(ctx_, db(), a_, false).size(), 1u);
  auto all = ListPrinters(ctx_, db(), a_, true);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Name, "Archivio");
  // A default-constructed scope names no establishment and must be refused, not treated as every
  // establishment.
  EXPECT_THROW(ListPrinters(ctx_, db(), EstablishmentScope(), true), errors::Error);
}

// Deleting a printer touches its routes, its jobs and the printer row, so it runs in a
// transaction. One job in each of four states shows which are cancelled and which are merely
// detached.
TEST_P(Printing, DeletePrinterCancelsDetachesAndRollsBackWhenStale) {
  auto p = AddPrinter(a_, "Cassa");
  auto reg = w_.CashRegister(a_, "R1", "Banco");
  ReplacePrinterRoutes(ctx_, db(), a_, {{NewID(), "", "payment_receipt", reg, p.ID, 1, true, kT0, kT0}});
  auto queued = AddJob(a_, p.ID, "k1");
  auto printing = AddJob(a_, p.ID, "k2");
  auto printed = AddJob(a_, p.ID, "k3");
  auto failed = AddJob(a_, p.ID, "k4");
  Instant old = kT0 + seconds(1);
  Force(printing.ID, "printing", kT0 + seconds(60), old);
  Force(printed.ID, "printed", std::nullopt, old);
  Force(failed.ID, "failed", std::nullopt, old);

  Instant now = kT0 + seconds(100);
  // The stored version is 1, so expecting 5 fails, and the exception rolls the transaction back.
  // The checks after it show that no job was cancelled or detached and that the route is still
  // there.
  ExpectIs([&] { RunInTx(ctx_, db(), [&](Tx& tx) { DeletePrinter(ctx_, tx, a_, p.ID, 5, now); }); }, ErrNotFound,
           "stale version");
  EXPECT_EQ(GetPrintJob(ctx_, db(), a_, queued.ID).Status, "queued");
  EXPECT_EQ(GetPrintJob(ctx_, db(), a_, printed.ID).PrinterID, p.ID);
  EXPECT_EQ(ListPrinterRoutes(ctx_, db(), a_).size(), 1u);

  RunInTx(ctx_, db(), [&](Tx& tx) { DeletePrinter(ctx_, tx, a_, p.ID, 1, now); });
  ExpectIs([&] { GetPrinter(ctx_, db(), a_, p.ID); }, ErrNotFound, "deleted");
  EXPECT_TRUE(ListPrinterRoutes(ctx_, db(), a_).empty());
  // Jobs not yet ended become cancelled and take the deletion time. Ended ones keep their status
  // and their old UpdatedAt, which matters because the payload purge goes by that time. All four
  // lose their printer.
  for (const auto& [id, status, updated] : {std::tuple{queued.ID, "cancelled", now}, {printing.ID, "cancelled", now},
                                            {printed.ID, "printed", old}, {failed.ID, "failed", old}}) {
    auto j = GetPrintJob(ctx_, db(), a_, id);
    EXPECT_EQ(j.Status, status);
    EXPECT_EQ(j.PrinterID, std::nullopt);
    EXPECT_EQ(j.UpdatedAt, updated) << status;
    if (j.Status == "cancelled") {
      EXPECT_EQ(j.LockedUntil, std::nullopt);
      EXPECT_EQ(j.NextAttemptAt, std::nullopt);
    }
  }
}

TEST_P(Printing, RoutesAreReplacedWholeAndListedInVersionOrder) {
  auto p = AddPrinter(a_, "Cassa");
  auto r1 = w_.CashRegister(a_, "R1", "Banco");
  auto r2 = w_.CashRegister(a_, "R2", "Bar");
  auto other = w_.CashRegister(b_, "R1", "Altro");
  // Builds a route that carries b_'s ID although it is written under a_. The scope has to win,
  // which the EstablishmentID check on the listed routes confirms.
  auto route = [&](std::string kind, std::optional<std::string> reg) {
    return PrinterRoute{NewID(), b_.ID(), std::move(kind), std::move(reg), p.ID, 1, false, kT0, kT0};
  };
  // The input is out of order, and the register IDs are generated, so min and max give their
  // sorted order. The list must sort by kind, then put the route without a register first, then go
  // by register ID. PostgreSQL and SQLite place NULLs differently by default, so this order has to
  // hold on each dialect.
  ReplacePrinterRoutes(ctx_, db(), a_,
                       {route("test_page", std::nullopt), route("payment_receipt", std::max(r1, r2)),
                        route("payment_receipt", std::nullopt), route("payment_receipt", std::min(r1, r2)),
                        route("cash_z", std::nullopt), route("daily_ticket", std::nullopt)});
  auto list = ListPrinterRoutes(ctx_, db(), a_);
  std::vector<std::string> got;
  for (const auto& r : list) got.push_back(r.DocumentKind + ":" + r.RegisterID.value_or("-"));
  EXPECT_EQ(got, (std::vector<std::string>{"cash_z:-", "daily_ticket:-", "payment_receipt:-",
                                           "payment_receipt:" + std::min(r1, r2),
                                           "payment_receipt:" + std::max(r1, r2), "test_page:-"}));
  EXPECT_EQ(list[0].EstablishmentID, a_.ID());

  ExpectIs(
      [&] {
        // Two routes of one kind without a register must clash, although a plain SQL unique index
        // treats NULLs as distinct. The transaction also has to bring back the six routes that the
        // replacement removed.
        RunInTx(ctx_, db(), [&](Tx& tx) {
          ReplacePrinterRoutes(ctx_, tx, a_, {route("cash_z", std::nullopt), route("cash_z", std::nullopt)});
        });
      },
      ErrConflict, "two default rules of one kind");
  EXPECT_EQ(ListPrinterRoutes(ctx_, db(), a_).size(), 6u);
  // Replacing with an empty list clears the establishment's routes.
  ReplacePrinterRoutes(ctx_, db(), a_, {});
  EXPECT_TRUE(ListPrinterRoutes(ctx_, db(), a_).empty());

  // With no IDs to look up the answer is empty even for an invalid scope, which ListPrinters
  // refuses.
  EXPECT_TRUE(PrinterNames(ctx_, db(), EstablishmentScope(), {}).empty());
  // Unknown and malformed IDs are left out of the map and raise no error.
  EXPECT_EQ(PrinterNames(ctx_, db(), a_, {p.ID, NewID(), "junk"}),
            (std::map<std::string, std::string>{{p.ID, "Cassa"}}));
  EXPECT_TRUE(PrinterNames(ctx_, db(), b_, {p.ID}).empty());
  EXPECT_TRUE(CashRegisterExists(ctx_, db(), a_, r1));
  EXPECT_FALSE(CashRegisterExists(ctx_, db(), a_, other));
  EXPECT_EQ(GetCashRegisterName(ctx_, db(), a_, r2), "Bar");
  ExpectIs([&] { GetCashRegisterName(ctx_, db(), a_, other); }, ErrNotFound);
}

TEST_P(Printing, OneJobPerKeyAndEstablishment) {
  auto first = AddJob(a_, std::nullopt, "same");
  PrintJob again = first;
  again.ID = NewID();
  again.Copies = 3;
  // A repeated key is reported as false, not as an error, and the stored job stays as it was:
  // Copies remains 1 although the second insert asked for 3.
  EXPECT_FALSE(InsertPrintJob(ctx_, db(), a_, again));
  EXPECT_EQ(GetPrintJobByKey(ctx_, db(), a_, "same").ID, first.ID);
  EXPECT_EQ(GetPrintJobByKey(ctx_, db(), a_, "same").Copies, 1);
  EXPECT_EQ(GetPrintJobByKey(ctx_, db(), a_, "same").Payload, (Bytes{{0x1b, 0x40, 'x'}}));
  again.IdempotencyKey = "same";
  // Keys are unique per establishment, so b_ accepts the same one. The ID is free as well, since
  // the refused insert stored nothing.
  EXPECT_TRUE(InsertPrintJob(ctx_, db(), b_, again));
  ExpectIs([&] { GetPrintJobByKey(ctx_, db(), a_, "other"); }, ErrNotFound);
  PrintJob clash = first;
  clash.IdempotencyKey = "fresh";
  // Only a repeated key gives false. A repeated ID under a new key is a real conflict and throws.
  ExpectIs([&] { InsertPrintJob(ctx_, db(), a_, clash); }, ErrConflict, "same id, new key");
}

TEST_P(Printing, DueClaimAndFinishFollowTheLockExactly) {
  Instant next = kT0 + seconds(10);
  auto j = AddJob(a_, std::nullopt, "k", next);
  // Counts the due jobs at an instant, across establishments, since DuePrintJobs takes no scope.
  auto due = [&](Instant now) { return DuePrintJobs(ctx_, db(), now, 20).size(); };
  EXPECT_EQ(due(next - seconds(1)), 0u);
  ExpectIs([&] { ClaimPrintJob(ctx_, db(), j.ID, next - seconds(1), next + seconds(60)); }, ErrNotFound,
           "a second early");
  // The bound is inclusive: a job is due at exactly its NextAttemptAt.
  EXPECT_EQ(due(next), 1u);

  // The odd microseconds check that the lock survives storage unchanged. Finishing a job compares
  // the lock value exactly, so a dialect that rounded it would turn away the rightful holder.
  Instant lock = next + seconds(60) + microseconds(123456);
  auto claimed = ClaimPrintJob(ctx_, db(), j.ID, next, lock);
  EXPECT_EQ(claimed.Status, "printing");
  // Claiming does not count an attempt. It is counted when the job is finished, or when another
  // worker takes over an expired lock.
  EXPECT_EQ(claimed.Attempts, 0);
  EXPECT_EQ(claimed.LockedUntil, lock);
  EXPECT_EQ(claimed.Payload, (Bytes{{0x1b, 0x40, 'x'}}));
  ExpectIs([&] { ClaimPrintJob(ctx_, db(), j.ID, next, lock); }, ErrNotFound, "held");

  EXPECT_EQ(due(lock), 0u) << "a lock that ends now still holds";
  ExpectIs([&] { ClaimPrintJob(ctx_, db(), j.ID, lock, lock + seconds(60)); }, ErrNotFound);
  // One microsecond past the lock the job is due again. The lock is at +70.123456 seconds, so the
  // takeover happens at +70.123457.
  Instant later = lock + microseconds(1);
  EXPECT_EQ(due(later), 1u);
  Instant lock2 = later + seconds(60);
  EXPECT_EQ(ClaimPrintJob(ctx_, db(), j.ID, later, lock2).Attempts, 1) << "the lost attempt counts";

  // The lock value identifies the holder. The first worker's lock was replaced at the takeover, so
  // its late finish must change nothing, and a value one microsecond off is refused in the same
  // way.
  EXPECT_FALSE(FinishPrintJobPrinted(ctx_, db(), j.ID, lock, later)) << "the earlier holder";
  EXPECT_FALSE(FinishPrintJobPrinted(ctx_, db(), j.ID, lock2 + microseconds(1), later));
  EXPECT_TRUE(FinishPrintJobPrinted(ctx_, db(), j.ID, lock2, later));
  auto done = GetPrintJob(ctx_, db(), a_, j.ID);
  EXPECT_EQ(done.Status, "printed");
  // Two attempts: the one lost when the first lock ran out and the one that printed.
  EXPECT_EQ(done.Attempts, 2);
  EXPECT_EQ(done.PrintedAt, later);
  EXPECT_EQ(done.LockedUntil, std::nullopt);
  EXPECT_EQ(done.NextAttemptAt, std::nullopt);
  EXPECT_FALSE(FinishPrintJobPrinted(ctx_, db(), j.ID, lock2, later)) << "already ended";
}

// Follows one job through a failure with a next attempt, a final failure and a manual retry, then
// checks which payloads the purge removes.
TEST_P(Printing, FailRetryAndPurge) {
  auto j = AddJob(a_, std::nullopt, "k");
  Instant lock = kT0 + seconds(60);
  ClaimPrintJob(ctx_, db(), j.ID, kT0, lock);
  // Only a failed job can be retried by hand. One that is printing or queued gives ErrNotFound, as
  // does a job of another establishment.
  ExpectIs([&] { RetryPrintJob(ctx_, db(), a_, j.ID, kT0); }, ErrNotFound, "printing");
  // A next attempt time puts the job back in the queue. The later call passes nullopt, which ends
  // the job as failed.
  EXPECT_TRUE(FinishPrintJobFailed(ctx_, db(), j.ID, lock, kT0, kT0 + seconds(5), "refused"));
  auto back = GetPrintJob(ctx_, db(), a_, j.ID);
  EXPECT_EQ(back.Status, "queued");
  EXPECT_EQ(back.LastError, "refused");
  EXPECT_EQ(back.NextAttemptAt, kT0 + seconds(5));
  ExpectIs([&] { RetryPrintJob(ctx_, db(), a_, j.ID, kT0); }, ErrNotFound, "queued");

  ClaimPrintJob(ctx_, db(), j.ID, kT0 + seconds(5), lock);
  EXPECT_TRUE(FinishPrintJobFailed(ctx_, db(), j.ID, lock, kT0 + seconds(6), std::nullopt, "paper"));
  auto failed = GetPrintJob(ctx_, db(), a_, j.ID);
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.Attempts, 2);
  EXPECT_EQ(failed.NextAttemptAt, std::nullopt);
  ExpectIs([&] { RetryPrintJob(ctx_, db(), b_, j.ID, kT0); }, ErrNotFound, "other establishment");
  // A retry starts afresh: attempts go from 2 to 0, the last error is cleared and the job is due
  // at the given time.
  RetryPrintJob(ctx_, db(), a_, j.ID, kT0 + seconds(7));
  auto retried = GetPrintJob(ctx_, db(), a_, j.ID);
  EXPECT_EQ(retried.Status, "queued");
  EXPECT_EQ(retried.Attempts, 0);
  EXPECT_EQ(retried.LastError, std::nullopt);
  EXPECT_EQ(DuePrintJobs(ctx_, db(), kT0 + seconds(7), 20).size(), 1u);

  // Purge: only ended jobs changed before the cut-off lose their payload.
  Instant cut = kT0 + seconds(1000);
  auto live_q = AddJob(a_, std::nullopt, "q");
  auto live_p = AddJob(a_, std::nullopt, "p");
  // Old enough to purge by its UpdatedAt, but still printing, so its payload has to stay.
  Force(live_p.ID, "printing", cut, kT0);
  auto old_done = AddJob(b_, std::nullopt, "d");
  Force(old_done.ID, "printed", std::nullopt, kT0);
  auto at_cut = AddJob(a_, std::nullopt, "c");
  // Changed exactly at the cut-off, which does not count as before it.
  Force(at_cut.ID, "cancelled", std::nullopt, cut);
  Force(j.ID, "failed", std::nullopt, kT0);
  // The two are old_done in b_ and j in a_, as the purge covers all establishments. A second run
  // finds no payload left to remove and returns 0.
  EXPECT_EQ(PurgePrintJobPayloads(ctx_, db(), cut), 2);
  EXPECT_EQ(PurgePrintJobPayloads(ctx_, db(), cut), 0);
  EXPECT_TRUE(GetPrintJob(ctx_, db(), b_, old_done.ID).Payload.data.empty());
  // The purge must not count as a change to the job.
  EXPECT_EQ(GetPrintJob(ctx_, db(), b_, old_done.ID).UpdatedAt, kT0);
  for (const auto& id : {live_q.ID, live_p.ID, at_cut.ID})
    EXPECT_FALSE(GetPrintJob(ctx_, db(), a_, id).Payload.data.empty());
}

TEST_P(Printing, JobListPagesNewestFirstWithoutPayloads) {
  auto p = AddPrinter(a_, "Cassa");
  std::vector<std::string> ids;
  // Odd numbers get the printer, so 26 of the 53 jobs have one. All share the same CreatedAt, so
  // newest first depends on NewID giving IDs that sort in the order they were made.
  for (int i = 0; i < 53; ++i) ids.push_back(AddJob(a_, i % 2 ? std::optional(p.ID) : std::nullopt,
                                                    "k" + std::to_string(i)).ID);
  AddJob(b_, std::nullopt, "k0");
  // A limit of 0 means the default of 50. The 53 jobs split into pages of 50 and 3, and the job of
  // b_ is in neither.
  auto first = ListPrintJobs(ctx_, db(), a_, {}, 0, "");
  ASSERT_EQ(first.Items.size(), 50u);
  EXPECT_EQ(first.Items[0].ID, ids.back());
  EXPECT_TRUE(first.Items[0].Payload.data.empty());
  auto second = ListPrintJobs(ctx_, db(), a_, {}, 0, first.NextCursor);
  EXPECT_EQ(second.Items.size(), 3u);
  // An empty cursor marks the last page.
  EXPECT_EQ(second.NextCursor, "");
  EXPECT_EQ(ListPrintJobs(ctx_, db(), a_, {"queued", p.ID}, 100, "").Items.size(), 26u);
  EXPECT_TRUE(ListPrintJobs(ctx_, db(), a_, {"printed", ""}, 100, "").Items.empty());
  ExpectIs([&] { ListPrintJobs(ctx_, db(), a_, {}, 10, "%%%"); }, ErrInvalidCursor);
}

// Many workers race for the same due jobs: each job is claimed exactly once.
TEST_P(Printing, RacingClaimsTakeEachJobOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(AddJob(a_, std::nullopt, "k" + std::to_string(i)).ID);
  // Atomic because six threads update them. Of 6 × 20 = 120 claims, 20 must win and 100 must lose.
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w)
    workers.emplace_back([&] {
      for (const auto& id : ids) {
        // An exception that left the thread function would end the whole test process, so each one
        // is caught here. Only ErrNotFound counts as a lost race; any other error fails the test.
        try {
          // All workers claim at kT0 with a lock 60 seconds later, so no lock can expire during
          // the race and a second win would be a true double claim.
          ClaimPrintJob(ctx_, db(), id, kT0, kT0 + seconds(60));
          ++won;
        } catch (const std::exception& e) {
          if (errors::Is(e, ErrNotFound)) ++lost;
          else ADD_FAILURE() << e.what();
        }
      }
    });
  // Joined before the counters are read, and because destroying a thread that is still joinable
  // terminates the process.
  for (auto& t : workers) t.join();
  EXPECT_EQ(won.load(), 20);
  EXPECT_EQ(lost.load(), 100);
  // Still zero, so no claim was taken for the takeover of an expired lock.
  for (const auto& id : ids) EXPECT_EQ(GetPrintJob(ctx_, db(), a_, id).Attempts, 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Printing, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
