// Fiscal documents and their per-day numbering, on every test dialect.
#include <algorithm>
#include <mutex>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "errors/testing.h"
#include "migrations/testing.h"
#include "store/errors.h"
#include "store/fiscal_documents.h"
#include "store/payments.h"
#include "store/tables_fixture_testing.h"

namespace velmora::store {
namespace {

using calendar::Date;
using errors::ExpectIs;

// Runs on the tables fixture, adding helpers that insert a payment and then the document hanging
// on it, and one that reads a document back. The helpers that write take a Querier, so the same
// code works on the plain database or inside a transaction.
class FiscalDocumentTables : public TablesTest {
 protected:
  std::string Pay(Querier& q, const EstablishmentScope& s, std::string day = "2026-07-01") {
    Payment p;
    p.ID = NewID();
    p.Provider = "manual";
    p.Method = "cash";
    p.Direction = "in";
    p.Amount = 1000;
    p.Status = "succeeded";
    p.BusinessDate = Date::Parse(day);
    p.CreatedAt = p.UpdatedAt = created_;
    InsertPayment(ctx_, q, s, p);
    return p.ID;
  }

  // Makes a payment of its own first, because a document whose payment does not exist is refused
  // (see the orphan in RowsAndOutcomeOnlyWhilePending).
  FiscalDocument Doc(Querier& q, const EstablishmentScope& s, std::string status = "pending",
                     std::string day = "2026-07-01") {
    FiscalDocument d;
    d.ID = NewID();
    d.PaymentID = Pay(q, s, day);
    d.Driver = "bridge";
    d.Status = std::move(status);
    d.BusinessDate = Date::Parse(day);
    d.CreatedAt = d.UpdatedAt = created_;
    InsertFiscalDocument(ctx_, q, s, d);
    // The insert takes its row by value, so the establishment it sets never reaches this copy; it
    // is filled in here to match the stored row.
    d.EstablishmentID = s.ID();
    return d;
  }

  // Searches only the first 200 documents of a_, so one belonging to b_ counts as missing. A miss
  // records a failure and returns an empty document, letting the test run on.
  FiscalDocument Get(const std::string& id) {
    for (const auto& d : ListFiscalDocuments(ctx_, db(), a_, 200, {}, "").Items) {
      if (d.ID == id) return d;
    }
    ADD_FAILURE() << "no document " << id;
    return {};
  }
};

// Payments of one day committed in parallel, each numbering its document inside its own
// transaction after it has read something (so a repeatable-read snapshot is already taken).
// Under repeatable read a loser is aborted as busy and tries again, as a caller would.
struct Isolation {
  const char* name;
  const char* statement;  // empty: the database's default
};

// Eight writers with four payments each must end up with exactly 1 to 32 per isolation level;
// comparing the sorted list catches a repeated number as well as a gap.
TEST_P(FiscalDocumentTables, ParallelPaymentsOfADayNumberOneToN) {
  const Isolation levels[] = {{"default", ""}, {"repeatable read", "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"}};
  const Date day = Date::Parse("2026-07-01");
  int round = 0;
  for (const auto& level : levels) {
    // The level with a statement runs on PostgreSQL only; the default one has an empty statement
    // and runs on every dialect.
    if (*level.statement && !db().IsPostgres()) continue;
    SCOPED_TRACE(level.name);
    // Each round gets its own establishment, "par0" then "par1", so its numbering starts at 1
    // again.
    const auto s = AddEstablishment("par" + std::to_string(round++));
    constexpr int kWriters = 8, kEach = 4;
    std::mutex mu;
    std::vector<std::int64_t> got;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          // Has no end condition: a commit or a recorded failure breaks out, and only a busy error
          // goes round again.
          for (int attempt = 0;; ++attempt) {
            std::int64_t seq = 0;
            try {
              RunInTx(ctx_, db(), [&](Tx& tx) {
                // PostgreSQL accepts this only before the transaction's first query, so it has to
                // precede the count below.
                if (*level.statement) tx.Exec(ctx_, level.statement);
                CountFiscalDocumentsOn(ctx_, tx, s, day);
                auto payment = Pay(tx, s);
                seq = NextFiscalSequence(ctx_, tx, s, day);
                FiscalDocument d;
                d.ID = NewID();
                d.PaymentID = payment;
                d.Driver = "none";
                d.Status = "issued";
                d.BusinessDate = day;
                d.Payload = JSON(nlohmann::json{{"sequence", seq}}.dump());
                d.CreatedAt = d.UpdatedAt = created_;
                InsertFiscalDocument(ctx_, tx, s, d);
              });
            } catch (const std::exception& e) {
              // Attempts 0 to 199 may be retried, so a payment gets at most 201 tries before its
              // busy error is recorded as a failure.
              if (errors::Is(e, ErrBusy) && attempt < 200) continue;
              std::lock_guard lock(mu);
              failures.push_back(e.what());
              break;
            }
            // Reached only after RunInTx has returned, so numbers taken by rolled-back attempts
            // never enter the list.
            std::lock_guard lock(mu);
            got.push_back(seq);
            break;
          }
        }
      });
    }
    // Once all writers are joined, the vectors can be read below without the mutex.
    for (auto& t : threads) t.join();
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(failures.empty()) << failures.front();
    std::sort(got.begin(), got.end());
    std::vector<std::int64_t> want(kWriters * kEach);
    std::iota(want.begin(), want.end(), 1);
    EXPECT_EQ(got, want);
    // Aborted attempts must have left no document behind either, so the count is 32 as well.
    EXPECT_EQ(CountFiscalDocumentsOn(ctx_, db(), s, day), kWriters * kEach);
  }
}

TEST_P(FiscalDocumentTables, SequenceIsPerEstablishmentAndDayAndGivenBackOnRollback) {
  const Date d1 = Date::Parse("2026-07-01"), d2 = Date::Parse("2026-07-02");
  EXPECT_EQ(NextFiscalSequence(ctx_, db(), a_, d1), 1);
  EXPECT_EQ(NextFiscalSequence(ctx_, db(), a_, d1), 2);
  EXPECT_EQ(NextFiscalSequence(ctx_, db(), a_, d2), 1);
  EXPECT_EQ(NextFiscalSequence(ctx_, db(), b_, d1), 1);
  // The transaction takes 3 and then throws; since the counter row rolls back with it, the next
  // call outside gets 3 again, not 4.
  EXPECT_THROW(RunInTx(ctx_, db(),
                       [&](Tx& tx) {
                         EXPECT_EQ(NextFiscalSequence(ctx_, tx, a_, d1), 3);
                         throw std::runtime_error("payment refused");
                       }),
               std::runtime_error);
  EXPECT_EQ(NextFiscalSequence(ctx_, db(), a_, d1), 3);
  // A default-constructed scope names no establishment and must be refused, not given a counter of
  // its own.
  EXPECT_THROW(NextFiscalSequence(ctx_, db(), EstablishmentScope(), d1), errors::Error);
}

TEST_P(FiscalDocumentTables, DaysWithDocumentsBeforeTheCounterGoOnAfterTheirCount) {
  // A database that numbered by counting: its documents of a day, of every status, set where the
  // counter starts.
  auto fresh = std::make_unique<TestDB>(GetParam());
  const auto& all = migrations::Embedded(fresh->db->Dialect());
  // Migrates only up to the step before "00025", so that the documents below exist before the
  // remaining migrations run.
  migrations::Runner(*fresh->db, migrations::testing::EmbeddedBefore(fresh->db->Dialect(), "00025")).Up(ctx_);
  // From here db() and the helpers use the partly migrated database; the fixture's first one stays
  // alive in fresh until the test ends. The new one is empty, so the organization and a_ are made
  // again.
  std::swap(t_, fresh);
  InsertOrganization(ctx_, db(), org_);
  a_ = AddEstablishment("sole");
  for (auto status : {"issued", "failed", "void"}) Doc(db(), a_, status);
  Doc(db(), a_, "issued", "2026-07-02");
  migrations::Runner(db(), all).Up(ctx_);
  // Three documents on the first day, failed and void included, make the next number 4; one on the
  // second day gives 2, and a day without any starts at 1.
  EXPECT_EQ(NextFiscalSequence(ctx_, db(), a_, Date::Parse("2026-07-01")), 4);
  EXPECT_EQ(NextFiscalSequence(ctx_, db(), a_, Date::Parse("2026-07-02")), 2);
  EXPECT_EQ(NextFiscalSequence(ctx_, db(), a_, Date::Parse("2026-07-03")), 1);
}

TEST_P(FiscalDocumentTables, RowsAndOutcomeOnlyWhilePending) {
  auto d = Doc(db(), a_);
  auto stored = Get(d.ID);
  EXPECT_EQ(stored.Payload.Text(), "{}");
  EXPECT_TRUE(stored.Response.Empty());
  EXPECT_FALSE(stored.DocumentNumber);
  EXPECT_EQ(stored.EstablishmentID, a_.ID());

  auto issued = d;
  issued.Status = "issued";
  issued.DocumentNumber = "20260701-0001";
  issued.Response = JSON(R"({"ref":"r1"})");
  issued.UpdatedAt = created_ + std::chrono::minutes(5);
  // Tried while the row is still pending, so only the foreign scope can be the reason for false.
  EXPECT_FALSE(UpdateFiscalDocumentOutcome(ctx_, db(), b_, issued)) << "another establishment's row";
  EXPECT_TRUE(UpdateFiscalDocumentOutcome(ctx_, db(), a_, issued));
  auto failed = d;
  failed.Status = "failed";
  failed.Error = "late";
  EXPECT_FALSE(UpdateFiscalDocumentOutcome(ctx_, db(), a_, failed)) << "no longer pending";

  stored = Get(d.ID);
  EXPECT_EQ(stored.Status, "issued");
  EXPECT_EQ(stored.DocumentNumber, "20260701-0001");
  // Compared as parsed JSON, because a database may store the text with different spacing.
  EXPECT_EQ(nlohmann::json::parse(stored.Response.Text()), nlohmann::json::parse(R"({"ref":"r1"})"));
  // The refused "failed" update carried the error "late"; its absence shows that nothing of that
  // update was written.
  EXPECT_FALSE(stored.Error);
  EXPECT_EQ(stored.UpdatedAt, issued.UpdatedAt);

  // A new ID rules out a duplicate key, leaving the unknown payment as the reason for the refusal.
  FiscalDocument orphan = d;
  orphan.ID = NewID();
  orphan.PaymentID = NewID();
  EXPECT_THROW(InsertFiscalDocument(ctx_, db(), a_, orphan), errors::Error);
}

// All documents share one CreatedAt, and d2 and d3 the business day too, so their expected order
// needs a further tie-break. The one in b_ falls on the filtered day but must appear in no list.
TEST_P(FiscalDocumentTables, ListFiltersAndPages) {
  auto d1 = Doc(db(), a_, "issued", "2026-07-01");
  auto d2 = Doc(db(), a_, "failed", "2026-07-02");
  auto d3 = Doc(db(), a_, "issued", "2026-07-02");
  auto d4 = Doc(db(), a_, "pending", "2026-07-03");
  Doc(db(), b_, "issued", "2026-07-02");
  auto ids = [](const Page<FiscalDocument>& p) {
    std::vector<std::string> out;
    for (const auto& d : p.Items) out.push_back(d.ID);
    return out;
  };
  const auto day2 = Date::Parse("2026-07-02");
  struct Case {
    const char* name;
    FiscalDocumentFilter filter;
    std::vector<std::string> want;
  } cases[] = {
      {"all", {}, {d4.ID, d3.ID, d2.ID, d1.ID}},
      {"one day", {day2, day2, ""}, {d3.ID, d2.ID}},
      {"from", {day2, std::nullopt, ""}, {d4.ID, d3.ID, d2.ID}},
      {"to", {std::nullopt, day2, ""}, {d3.ID, d2.ID, d1.ID}},
      {"status", {std::nullopt, std::nullopt, "issued"}, {d3.ID, d1.ID}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Limit 0 falls back to the default page size, which holds all four rows.
    EXPECT_EQ(ids(ListFiscalDocuments(ctx_, db(), a_, 0, c.filter, "")), c.want);
  }

  // Three of four rows leave one over, so a cursor is returned; following it yields d1 and no
  // further cursor. With a limit of 4 the page is full but nothing follows, so the cursor must be
  // empty.
  auto first = ListFiscalDocuments(ctx_, db(), a_, 3, {}, "");
  EXPECT_EQ(ids(first), (std::vector<std::string>{d4.ID, d3.ID, d2.ID}));
  ASSERT_FALSE(first.NextCursor.empty());
  auto rest = ListFiscalDocuments(ctx_, db(), a_, 3, {}, first.NextCursor);
  EXPECT_EQ(ids(rest), std::vector<std::string>{d1.ID});
  EXPECT_TRUE(rest.NextCursor.empty());
  EXPECT_TRUE(ListFiscalDocuments(ctx_, db(), a_, 4, {}, "").NextCursor.empty()) << "exactly a page";
  ExpectIs([&] { ListFiscalDocuments(ctx_, db(), a_, 10, {}, "garbage!"); }, ErrInvalidCursor);
}

// p2 belongs to b_ and sits between two documents of a_, so the expected order shows that
// establishments are merged, not listed one after another. The limit of 2 drops the newest.
TEST_P(FiscalDocumentTables, PendingOfEveryEstablishmentOldestFirst) {
  auto p1 = Doc(db(), a_);
  Doc(db(), a_, "issued");
  auto p2 = Doc(db(), b_);
  auto p3 = Doc(db(), a_);
  auto ids = [](const std::vector<FiscalDocument>& v) {
    std::vector<std::string> out;
    for (const auto& d : v) out.push_back(d.ID);
    return out;
  };
  EXPECT_EQ(ids(ListPendingFiscalDocuments(ctx_, db(), 100)), (std::vector<std::string>{p1.ID, p2.ID, p3.ID}));
  EXPECT_EQ(ids(ListPendingFiscalDocuments(ctx_, db(), 2)), (std::vector<std::string>{p1.ID, p2.ID}));
}

INSTANTIATE_TEST_SUITE_P(Dialects, FiscalDocumentTables, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
