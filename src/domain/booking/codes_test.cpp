#include "domain/booking/codes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "domain/booking/status.h"
#include "errors/testing.h"
#include "store/booking_core.h"
#include "store/bookings_fixture_testing.h"
#include "store/errors.h"

namespace velmora::booking {
namespace {

TEST(Codes, Prefix) {
  const std::pair<std::string, std::string> cases[] = {
      {"lido-azzurro", "LA"}, {"bagni", "BA"}, {"3-spiagge", "3S"}, {"élite-mare", "LM"}, {"x", "VM"},
      {"", "VM"},             {"a-b", "AB"},   {"--x--", "VM"},     {"Lido Blu Mare", "LB"}, {"-_-", "VM"},
      {"a", "VM"},            {"x-", "VM"},    {"bagno_7", "B7"},   {"ÀÈ", "VM"},
  };
  for (const auto& [slug, want] : cases) EXPECT_EQ(CodePrefix(slug), want) << slug;
}

TEST(Codes, NextCode) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"LA-2026-", "", "LA-2026-000001"},
      {"LA-2026-", "LA-2026-000041", "LA-2026-000042"},
      {"LA-2026-", "LA-2026-999999", "LA-2026-1000000"},
      {"LA-2026-", "LA-2026-1000000", "LA-2026-1000001"},
      {"LA-2026-", "LA-2025-000041", "LA-2026-000001"},
      {"LA-2026-", "LA-2026-ABC", "LA-2026-000001"},
      {"LA-2026-", "LA-2026-", "LA-2026-000001"},
      {"LA-2026-", "LA-2026-00012x", "LA-2026-000001"},
      {"LA-2026-", "LA-2026--5", "LA-2026-000001"},
      {"LA-2026-", "LA-2026-000000", "LA-2026-000001"},
      {"LA-2026-", "LA-2026-99999999999999999999", "LA-2026-000001"},
      {"LA-2026-", "LA-2026-9223372036854775807", "LA-2026-000001"},
  };
  for (const auto& [prefix, last, want] : cases) EXPECT_EQ(NextCode(prefix, last), want) << last;
  EXPECT_EQ(YearPrefix("LA", store::D("2027-01-03")), "LA-2027-");
  EXPECT_EQ(YearPrefix("LA", store::D("2026-12-31")), "LA-2026-");
  EXPECT_EQ(YearPrefix("VM", store::D("0987-06-01")), "VM-0987-");
}

class CodeInserts : public store::BookingFixture {
 protected:
  // Inserts a booking of the first establishment under the code InsertWithCode hands over.
  std::string Create(store::Querier& q, std::string_view year_prefix, std::atomic<int>* attempts = nullptr) {
    std::string code;
    store::RunInTx(ctx_, q, [&](store::Tx& tx) {
      auto b = NewBooking("", store::D("2026-07-01"), store::D("2026-07-01"));
      code = InsertWithCode(ctx_, tx, a_, year_prefix, [&](store::Tx& sp, const std::string& c) {
        if (attempts) ++*attempts;
        b.Code = c;
        store::InsertBooking(ctx_, sp, a_, b);
      });
    });
    return code;
  }

  void Store(const std::string& code, const store::EstablishmentScope& s) {
    auto b = NewBooking(code, store::D("2026-07-01"), store::D("2026-07-01"));
    if (s.ID() == b_.ID()) b.CustomerID = cust_b_;
    store::InsertBooking(ctx_, db(), s, b);
  }

  std::int64_t Count() { return db().QueryOne(ctx_, "SELECT COUNT(*) FROM bookings").Get<std::int64_t>(0); }
};

TEST_P(CodeInserts, NumbersFollowTheStoredCodes) {
  EXPECT_EQ(Create(db(), "LA-2026-"), "LA-2026-000001");
  Store("LA-2026-000041", a_);
  Store("LA-2026-000900", b_);  // another establishment's numbers do not count
  Store("LA-2027-000007", a_);  // nor another year's
  EXPECT_EQ(Create(db(), "LA-2026-"), "LA-2026-000042");
  EXPECT_EQ(Create(db(), "LA-2027-"), "LA-2027-000008");
  EXPECT_EQ(Create(db(), "LA-2025-"), "LA-2025-000001");
  // A number past its padding is still the highest one.
  Store("LA-2026-999999", a_);
  Store("LA-2026-1000000", a_);
  EXPECT_EQ(Create(db(), "LA-2026-"), "LA-2026-1000001");
}

// A greatest code that is not a number restarts the count; the retries then move past the
// numbers that are taken instead of trying the same one again.
TEST_P(CodeInserts, RetriesMovePastTakenNumbers) {
  Store("BA-2026-000001", a_);
  Store("BA-2026-000002", a_);
  Store("BA-2026-IMPORTED", a_);
  std::atomic<int> attempts = 0;
  EXPECT_EQ(Create(db(), "BA-2026-", &attempts), "BA-2026-000003");
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(Count(), 4);
}

// An insert that finds its code taken writes nothing and leaves the transaction usable: the next
// number goes in within the same transaction, even when the last code read cannot see the taken ones.
TEST_P(CodeInserts, ATakenCodeInsertsNothingAndTheNextOneGoesIn) {
  Store("SO-2026-000001", a_);
  Store("SO-2026-000002", a_);
  std::vector<std::string> tried;
  std::string code;
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
    auto b = NewBooking("", store::D("2026-07-01"), store::D("2026-07-01"));
    code = InsertWithFreeCode(
        ctx_, tx, a_, "SO-2026-",
        [&](store::Tx& q, const std::string& c) {
          tried.push_back(c);
          b.Code = c;
          return store::InsertBookingUnlessCodeTaken(ctx_, q, a_, b);
        },
        [] { return std::string(); });
    EXPECT_EQ(tx.QueryOne(ctx_, "SELECT COUNT(*) FROM bookings").Get<std::int64_t>(0), 3);
  });
  EXPECT_EQ(code, "SO-2026-000003");
  EXPECT_EQ(tried, (std::vector<std::string>{"SO-2026-000001", "SO-2026-000002", "SO-2026-000003"}));
  EXPECT_EQ(Count(), 3);

  // The last code and the test mode come in one read.
  auto read = store::LastBookingCodeAndTestMode(ctx_, db(), a_, "SO-2026-");
  EXPECT_EQ(read.LastCode, "SO-2026-000003");
  EXPECT_FALSE(read.TestMode);
  db().Exec(ctx_,
            "INSERT INTO test_mode_settings (establishment_id, enabled, public_enabled, version, created_at, "
            "updated_at) VALUES ($1, $2, $2, 1, $3, $3)",
            {a_.ID(), true, store::kT0});
  read = store::LastBookingCodeAndTestMode(ctx_, db(), a_, "XX-2026-");
  EXPECT_EQ(read.LastCode, "");
  EXPECT_TRUE(read.TestMode);
}

TEST_P(CodeInserts, ContentionAndOtherFailures) {
  Store("VM-2026-000001", a_);
  int calls = 0;
  std::vector<std::string> tried;
  // Every attempt inserts and then reports a conflict: after the last, nothing of them is left.
  ExpectIs(
      [&] {
        store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
          InsertWithCode(ctx_, tx, a_, "VM-2026-", [&](store::Tx& sp, const std::string& code) {
            ++calls;
            tried.push_back(code);
            auto b = NewBooking(code, store::D("2026-07-01"), store::D("2026-07-01"));
            store::InsertBooking(ctx_, sp, a_, b);
            throw errors::Prefix("store: insert booking", std::make_exception_ptr(store::ErrConflict));
          });
          EXPECT_EQ(tx.QueryOne(ctx_, "SELECT COUNT(*) FROM bookings").Get<std::int64_t>(0), 1);
        });
      },
      ErrCodeContention);
  EXPECT_EQ(calls, kCodeAttempts);
  EXPECT_EQ(std::set<std::string>(tried.begin(), tried.end()).size(), tried.size()) << "a number tried twice";
  EXPECT_EQ(tried.front(), "VM-2026-000002");
  EXPECT_EQ(Count(), 1);

  // Anything else stops at once, wrapped, and is not taken for contention.
  calls = 0;
  try {
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
      InsertWithCode(ctx_, tx, a_, "VM-2026-", [&](store::Tx&, const std::string&) {
        ++calls;
        throw errors::Error("store: insert booking: check failed");
      });
    });
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "booking: store: insert booking: check failed");
    EXPECT_FALSE(errors::Is(e, ErrCodeContention));
  }
  EXPECT_EQ(calls, 1);

  // A failed read of the last code is the booking's failure too.
  try {
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
      InsertWithCode(ctx_, tx, store::EstablishmentScope(), "VM-2026-", [](store::Tx&, const std::string&) {});
    });
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("booking: ", 0), 0u) << e.what();
  }
}

// Creations that run at once on one prefix and year each end with a code of their own, one after
// the other. On PostgreSQL every creation reads the last code before any of them inserts, so all
// but one collide on the unique key and go round again.
TEST_P(CodeInserts, ConcurrentCreations) {
  constexpr int kN = 8;
  const bool together = db().IsPostgres();
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> attempts = 0;
  std::vector<std::string> codes(kN);
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&, i] {
      try {
        bool first = true;
        store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
          auto b = NewBooking("", store::D("2026-07-01"), store::D("2026-07-01"));
          codes[i] = InsertWithCode(ctx_, tx, a_, "SO-2026-", [&](store::Tx& sp, const std::string& code) {
            ++attempts;
            if (together && first) {
              first = false;
              std::unique_lock lock(mu);
              ++arrived;
              cv.notify_all();
              cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == kN; });
            }
            b.Code = code;
            store::InsertBooking(ctx_, sp, a_, b);
          });
        });
      } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        failures.push_back(e.what());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  std::set<std::string> got(codes.begin(), codes.end());
  std::set<std::string> want;
  for (int i = 1; i <= kN; ++i) want.insert(fmt::format("SO-2026-{:06}", i));
  EXPECT_EQ(got, want);
  EXPECT_EQ(Count(), kN);
  if (together) {
    EXPECT_EQ(arrived, kN);
    EXPECT_GE(attempts, 2 * kN - 1);  // every loser collided at least once
  } else {
    EXPECT_EQ(attempts, kN);  // the writer gate lets one creation in at a time
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, CodeInserts, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking
