/*
 * Checks how clients are grouped into rate-limit keys, which requests count as creations, and how
 * the two limiting middlewares spend their budgets. The limiter tests call the chained handler
 * directly, with no server, and set the remote address by hand to play different clients. Limiters
 * made by one fixture share its fake clock, so a window ends when the test advances that clock and
 * not with real time.
 */
#include "http/middleware/limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "crypto/hash.h"
#include "domain/auth/auth.h"
#include "http/problem/problem.h"
#include "http/middleware/testing.h"
#include "migrations/runner.h"
#include "reqctx/reqctx.h"
#include "store/idempotency.h"
#include "store/outbox.h"
#include "store/testing.h"

namespace velmora::http::middleware {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::Chain;
using testing::TestServer;

TEST(IPPrefixKey, IPv6ByNetworkOthersUnchanged) {
  EXPECT_EQ(IPPrefixKey("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(IPPrefixKey("2001:db8:1:2:ffff:ffff:ffff:ffff"), "2001:db8:1:2::/64");
  EXPECT_EQ(IPPrefixKey("192.0.2.1"), "192.0.2.1");
  // An IPv4-mapped address keeps its text here, while ParseAddr would reduce it to 192.0.2.1.
  EXPECT_EQ(IPPrefixKey("::ffff:192.0.2.1"), "::ffff:192.0.2.1");
  EXPECT_EQ(IPPrefixKey("unknown"), "unknown");
}

TEST(IsPublicCreation, PostsToCreationPaths) {
  struct Case {
    std::string method, path;
    bool want;
  };
  // The "waitlist//" case needs more than one trailing slash removed; the "quote" case shows that
  // the creation word must be the last segment.
  for (const Case& c : {Case{"POST", "/api/public/v1/e/lido/bookings/", true},
                        Case{"POST", "/api/public/v1/e/lido/manage-links", true},
                        Case{"POST", "/api/public/v1/e/lido/waitlist//", true},
                        Case{"GET", "/api/public/v1/e/lido/bookings", false},
                        Case{"POST", "/api/public/v1/e/lido/bookings/quote", false}}) {
    api::Request r = api::Request::FromTarget(c.method, c.path);
    EXPECT_EQ(IsPublicCreation(r), c.want) << c.method << " " << c.path;
  }
}

class Limits : public ::testing::Test {
 protected:
  // Sends one request from remote and returns its status. A 429 is also checked for its type and
  // for a Retry-After of at least 1; a missing header reads as "0" and fails.
  int Call(const Handler& h, std::string method, std::string path, std::string remote) {
    api::Request r = api::Request::FromTarget(method, path);
    r.remote_addr = std::move(remote);
    api::ResponseRecorder w;
    h(w, r);
    if (w.Status() == 429) {
      EXPECT_EQ(Json::parse(w.Body())["type"], "rate_limited");
      EXPECT_GE(std::stoi(std::string(w.Sent().Get("Retry-After").value_or("0"))), 1);
    }
    return w.Status();
  }
  std::shared_ptr<auth::RateLimiter> Limiter(int n, std::chrono::nanoseconds window) {
    return std::make_shared<auth::RateLimiter>(clock_, n, window);
  }
  std::shared_ptr<clock::FakeClock> clock_ = std::make_shared<clock::FakeClock>(Instant{});
  Handler ok_ = [](api::ResponseWriter& w, api::Request&) { w.Write("ok"); };
};

TEST_F(Limits, PublicReadsAndCreationsPerAddress) {
  auto h = Chain({RequestContext({}), PublicRateLimit(Limiter(60, 1min), Limiter(10, 1min), nullptr)}, ok_);
  const std::string create = "/api/public/v1/e/lido/bookings/";
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Call(h, "POST", create, "192.0.2.1:1"), 200);
  EXPECT_EQ(Call(h, "POST", create, "192.0.2.1:1"), 429);
  EXPECT_EQ(Call(h, "POST", create, "192.0.2.2:1"), 200);
  // Same path and address as the refused POST, yet 60 GETs pass: they spend the reads budget,
  // which the creations left untouched.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(Call(h, "GET", create, "192.0.2.1:1"), 200);
  EXPECT_EQ(Call(h, "GET", create, "192.0.2.1:1"), 429);
  // The addresses of one IPv6 network share one budget.
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(Call(h, "POST", create, "[2001:db8:1:2::" + std::to_string(i) + "]:1"), 200);
  EXPECT_EQ(Call(h, "POST", create, "[2001:db8:1:2:ffff::1]:1"), 429);
  EXPECT_EQ(Call(h, "POST", create, "[2001:db8:1:3::1]:1"), 200);
  clock_->Advance(1min);
  EXPECT_EQ(Call(h, "GET", create, "192.0.2.1:1"), 200);
}

TEST_F(Limits, ByIPPrefixSharesAnIPv6NetworkAndHasAGlobalCeiling) {
  auto h = Chain({RequestContext({}), RateLimitByIPPrefix(Limiter(2, 1h), Limiter(8, 1h), nullptr)}, ok_);
  EXPECT_EQ(Call(h, "POST", "/p", "[2001:db8:1:2::1]:1"), 200);
  EXPECT_EQ(Call(h, "POST", "/p", "[2001:db8:1:2::2]:1"), 200);
  EXPECT_EQ(Call(h, "POST", "/p", "[2001:db8:1:2:ffff::9]:1"), 429);
  EXPECT_EQ(Call(h, "POST", "/p", "192.0.2.1:1"), 200);
  EXPECT_EQ(Call(h, "POST", "/p", "192.0.2.1:1"), 200);
  EXPECT_EQ(Call(h, "POST", "/p", "192.0.2.2:1"), 200);
  EXPECT_EQ(Call(h, "POST", "/p", "garbage"), 200);
  EXPECT_EQ(Call(h, "POST", "/p", "other garbage"), 200);  // "unknown" is one shared key
  EXPECT_EQ(Call(h, "POST", "/p", "more garbage"), 429);
  // The eighth request let through. The two refusals above came from the per-network limit and
  // took nothing from the global count; had they counted, this would be the tenth and refused.
  EXPECT_EQ(Call(h, "POST", "/p", "192.0.2.3:1"), 200);
  EXPECT_EQ(Call(h, "POST", "/p", "192.0.2.4:1"), 429);  // the global ceiling of 8
}

}  // namespace
}  // namespace velmora::http::middleware
