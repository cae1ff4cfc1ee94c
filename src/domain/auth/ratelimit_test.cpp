#include "domain/auth/ratelimit.h"

#include <gtest/gtest.h>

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

TEST(RateLimiter, AllowCountsUpToTheLimit) {
  auto clk = std::make_shared<clock::FakeClock>(At(9, 0));
  RateLimiter rl(clk, 30, 15min);
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(rl.Allow("ip").allowed) << i;
  clk->Set(At(9, 1));
  auto first = rl.Allow("ip");
  EXPECT_FALSE(first.allowed);
  EXPECT_EQ(first.retry_after, 14min);
  clk->Set(At(9, 2));
  EXPECT_EQ(rl.Allow("ip").retry_after, 13min);  // refusals do not move the window
  rl.Reset("missing");
  rl.Reset("ip");
  EXPECT_TRUE(rl.Allow("ip").allowed);
}

TEST(LoginThrottle, AccountFailuresAndAddressAttempts) {
  auto clk = std::make_shared<clock::FakeClock>(At(8, 0));
  LoginThrottle t(clk);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(t.Check("1.1.1.1", "anna@example.com").allowed);
    t.Failure("anna@example.com");
  }
  // Refused before the password is looked at, from any address; the refusal does not count.
  EXPECT_FALSE(t.Check("2.2.2.2", "anna@example.com").allowed);
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(t.Check("2.2.2.2", "x" + std::to_string(i)).allowed);
  EXPECT_FALSE(t.Check("2.2.2.2", "y").allowed);
  t.Success("y");
  EXPECT_FALSE(t.Check("2.2.2.2", "y").allowed);  // success does not clear the address
  t.Success("anna@example.com");
  EXPECT_TRUE(t.Check("3.3.3.3", "anna@example.com").allowed);
}

}  // namespace
}  // namespace velmora::auth
