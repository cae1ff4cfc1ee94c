// Job leases and shared attempt counters on the migrated schema, on every test dialect.
#include "store/shared_state.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "migrations/runner.h"
#include "store/testing.h"

namespace velmora::store {
namespace {

using namespace std::chrono_literals;

const Instant kT0 = *ParseRFC3339("2026-06-01T08:00:00Z");

class SharedState : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = std::make_unique<TestDB>(GetParam());
    migrations::Runner(*t_->db, migrations::Embedded(t_->db->Dialect())).Up(ctx_);
  }
  DB& db() { return *t_->db; }
  Context ctx_ = Context::Background();
  std::unique_ptr<TestDB> t_;
};

TEST_P(SharedState, ALeaseHasOneHolderUntilItsTimeRunsOut) {
  ASSERT_TRUE(TakeJobLease(ctx_, db(), "j", "a", kT0, kT0 + 60s));
  struct Case {
    const char* what;
    const char* holder;
    Instant at;
    bool taken;
  };
  // Each row runs on what the rows above it left.
  const Case cases[] = {
      {"another holder while it runs", "b", kT0 + 59s, false},
      {"the holder again, longer", "a", kT0 + 30s, true},  // now until kT0 + 90s
      {"another holder at the old end", "b", kT0 + 60s, false},
      {"another holder at the new end", "b", kT0 + 90s, true},
      {"the first holder once lost", "a", kT0 + 100s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TakeJobLease(ctx_, db(), "j", c.holder, c.at, c.at + 60s), c.taken) << c.what;
  }
  EXPECT_TRUE(TakeJobLease(ctx_, db(), "other", "a", kT0 + 100s, kT0 + 160s)) << "a lease per job";

  // A run over early gives the lease back at the end it names; another's end is left alone.
  SetJobLeaseEnd(ctx_, db(), "j", "a", kT0 + 91s);
  EXPECT_FALSE(TakeJobLease(ctx_, db(), "j", "a", kT0 + 120s, kT0 + 180s));
  SetJobLeaseEnd(ctx_, db(), "j", "b", kT0 + 121s);
  EXPECT_FALSE(TakeJobLease(ctx_, db(), "j", "c", kT0 + 120s, kT0 + 180s));
  EXPECT_TRUE(TakeJobLease(ctx_, db(), "j", "c", kT0 + 121s, kT0 + 180s));
}

TEST_P(SharedState, CountsAddUpInTheirWindowAndRestartAfterIt) {
  EXPECT_EQ(GetRateCount(ctx_, db(), "login", "k", kT0).Count, 0);
  EXPECT_EQ(AddRateCount(ctx_, db(), "login", "k", kT0, 60s).Count, 1);
  const auto second = AddRateCount(ctx_, db(), "login", "k", kT0 + 30s, 60s, 2);
  EXPECT_EQ(second.Count, 3);
  EXPECT_EQ(second.ExpiresAt, kT0 + 60s) << "later additions do not move the window";
  EXPECT_EQ(AddRateCount(ctx_, db(), "public", "k", kT0 + 30s, 60s).Count, 1) << "buckets are apart";
  EXPECT_EQ(GetRateCount(ctx_, db(), "login", "k", kT0 + 59s).Count, 3);
  EXPECT_EQ(GetRateCount(ctx_, db(), "login", "k", kT0 + 60s).Count, 0);

  const auto again = AddRateCount(ctx_, db(), "login", "k", kT0 + 61s, 60s);
  EXPECT_EQ(again.Count, 1);
  EXPECT_EQ(again.ExpiresAt, kT0 + 121s);

  // Inside a transaction a rollback takes the addition back.
  try {
    RunInTx(ctx_, db(), [&](Tx& tx) {
      EXPECT_EQ(AddRateCount(ctx_, tx, "login", "k", kT0 + 62s, 60s).Count, 2);
      throw std::runtime_error("refused");
    });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(GetRateCount(ctx_, db(), "login", "k", kT0 + 62s).Count, 1);

  DeleteRateCount(ctx_, db(), "login", "k");
  EXPECT_EQ(GetRateCount(ctx_, db(), "login", "k", kT0 + 62s).Count, 0);
  AddRateCount(ctx_, db(), "login", "k", kT0 + 62s, 60s);
  // Only the windows over are cleared: "public" ended at kT0 + 90s, "login" ends at kT0 + 122s.
  EXPECT_EQ(DeleteExpiredRateCounts(ctx_, db(), kT0 + 100s), 1);
  EXPECT_EQ(GetRateCount(ctx_, db(), "login", "k", kT0 + 100s).Count, 1);
}

TEST_P(SharedState, ConcurrentAdditionsAreNeverLost) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) AddRateCount(ctx_, db(), "b", "k", kT0, 60s);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(GetRateCount(ctx_, db(), "b", "k", kT0).Count, kThreads * kEach);
}

INSTANTIATE_TEST_SUITE_P(Dialects, SharedState, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
