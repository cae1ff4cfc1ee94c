#include "domain/auth/ratelimit.h"

#include <gtest/gtest.h>

#include "migrations/runner.h"
#include "store/testing.h"

namespace velmora::auth {
namespace {

using namespace std::chrono_literals;

Instant At(int h, int m, int s = 0) {
  return Instant(std::chrono::sys_days(std::chrono::year(2026) / 7 / 1)) + std::chrono::hours(h) +
         std::chrono::minutes(m) + std::chrono::seconds(s);
}

TEST(RateLimiter, WindowStartsAtFirstCallAndRefusalsDoNotCount) {
  auto clk = std::make_shared<clock::FakeClock>(At(10, 0));
  RateLimiter rl(clk, 8, 15min);
  for (int i = 0; i < 8; ++i) rl.Hit("a");
  clk->Set(At(10, 5));
  auto d = rl.Peek("a");
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.retry_after, 10min);
  clk->Set(At(10, 15));
  EXPECT_TRUE(rl.Peek("a").allowed);  // a new window with count 0

  // The window began with a peek, not with the first hit.
  clk->Set(At(11, 0));
  rl.Peek("b");
  clk->Set(At(11, 14));
  for (int i = 0; i < 8; ++i) rl.Hit("b");
  EXPECT_FALSE(rl.Peek("b").allowed);
  clk->Set(At(11, 15));
  EXPECT_TRUE(rl.Peek("b").allowed);
}

// An episode of failures to count is told once as it begins and once as it ends: when each
// limiter that failed counts again, or, once none has failed for a while, with any count.
TEST(CountFailures, AnEpisodeEndsWhenAllCountAgainOrOnceItHasBeenQuiet) {
  auto clk = std::make_shared<clock::FakeClock>(At(10, 0));
  auto failures = std::make_shared<CountFailures>();
  RateLimiter global(clk, 8, 1min, nullptr, "", failures), network(clk, 8, 1min, nullptr, "", failures),
      pairing(clk, 8, 1min, nullptr, "", failures);
  EXPECT_FALSE(network.CountSucceeded());
  EXPECT_TRUE(global.CountFailed());
  EXPECT_FALSE(network.CountFailed());
  // One still failing, or failing but a moment ago, keeps it open.
  EXPECT_FALSE(network.CountSucceeded());
  clk->Set(At(10, 0, 4));
  EXPECT_FALSE(global.CountFailed());
  EXPECT_FALSE(network.CountSucceeded());
  EXPECT_TRUE(global.CountSucceeded());
  EXPECT_FALSE(global.CountSucceeded());

  // The pairing that failed is not asked again: the others' counts end the episode once quiet,
  // and the next outage is told again.
  EXPECT_TRUE(pairing.CountFailed());
  EXPECT_FALSE(global.CountSucceeded());
  clk->Set(At(10, 0, 10));
  EXPECT_TRUE(global.CountSucceeded());
  EXPECT_TRUE(network.CountFailed());
}

// The limiters' behaviour in memory and, with a PostgreSQL server, on counters in the database.
class Limits : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "memory") return;
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = std::make_unique<store::TestDB>(GetParam());
    migrations::Runner(*t_->db, migrations::Embedded(t_->db->Dialect())).Up(ctx);
  }
  store::DB* db() { return t_ ? t_->db.get() : nullptr; }
  Context ctx = Context::Background();
  std::unique_ptr<store::TestDB> t_;
};

TEST_P(Limits, AllowCountsUpToTheLimit) {
  auto clk = std::make_shared<clock::FakeClock>(At(9, 0));
  RateLimiter rl(clk, 30, 15min, db(), "t");
  EXPECT_EQ(rl.Shared(), GetParam() == "postgres");
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(rl.Allow(ctx, "ip").allowed) << i;
  clk->Set(At(9, 1));
  auto first = rl.Allow(ctx, "ip");
  EXPECT_FALSE(first.allowed);
  EXPECT_EQ(first.retry_after, 14min);
  clk->Set(At(9, 2));
  EXPECT_EQ(rl.Allow(ctx, "ip").retry_after, 13min);  // refusals do not move the window
  rl.Reset(ctx, "missing");
  rl.Reset(ctx, "ip");
  EXPECT_TRUE(rl.Allow(ctx, "ip").allowed);
}

TEST_P(Limits, LoginThrottleCountsAccountFailuresAndAddressAttempts) {
  auto clk = std::make_shared<clock::FakeClock>(At(8, 0));
  LoginThrottle t(clk, db());
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(t.Check(ctx, "1.1.1.1", "anna@example.com").allowed);
    t.Failure(ctx, "anna@example.com");
  }
  // Refused before the password is looked at, from any address; the refusal does not count.
  EXPECT_FALSE(t.Check(ctx, "2.2.2.2", "anna@example.com").allowed);
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(t.Check(ctx, "2.2.2.2", "x" + std::to_string(i)).allowed);
  EXPECT_FALSE(t.Check(ctx, "2.2.2.2", "y").allowed);
  t.Success(ctx, "y");
  EXPECT_FALSE(t.Check(ctx, "2.2.2.2", "y").allowed);  // success does not clear the address
  t.Success(ctx, "anna@example.com");
  EXPECT_TRUE(t.Check(ctx, "3.3.3.3", "anna@example.com").allowed);
}

// Two servers on one PostgreSQL database: what either counts, both refuse; a rolled-back
// attempt was never made.
TEST_P(Limits, SharedCountersHoldForEveryServer) {
  if (GetParam() != "postgres") GTEST_SKIP() << "only PostgreSQL shares counters";
  auto clk = std::make_shared<clock::FakeClock>(At(9, 0));
  RateLimiter one(clk, 3, 1min, db(), "budget"), two(clk, 3, 1min, db(), "budget"), other(clk, 3, 1min, db(), "else");
  EXPECT_TRUE(one.Allow(ctx, "e").allowed);
  EXPECT_TRUE(two.Allow(ctx, "e").allowed);
  try {
    store::RunInTx(ctx, *db(), [&](store::Tx& tx) {
      EXPECT_TRUE(one.Allow(ctx, tx, "e").allowed);
      throw std::runtime_error("rolled back");
    });
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(two.Peek(ctx, "e").allowed);
  EXPECT_TRUE(one.Allow(ctx, "e").allowed);
  EXPECT_FALSE(two.Peek(ctx, "e").allowed);
  const auto refused = two.Allow(ctx, "e");
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retry_after, 1min);
  EXPECT_TRUE(other.Allow(ctx, "e").allowed) << "another bucket counts apart";
  clk->Set(At(9, 1));
  EXPECT_TRUE(one.Allow(ctx, "e").allowed) << "a new window";
}

INSTANTIATE_TEST_SUITE_P(Backends, Limits, ::testing::Values("memory", "sqlite", "postgres"));

}  // namespace
}  // namespace velmora::auth
