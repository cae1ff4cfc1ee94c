#include "reqctx/reqctx.h"

#include <gtest/gtest.h>

namespace velmora::reqctx {
namespace {

TEST(Reqctx, ChangeInPlaceSeenByLaterReaders) {
  auto [base, cancel] = WithCancel(Context::Background());
  Context ctx = With(base, Info{.RequestID = "req-1", .ClientIP = "203.0.113.7", .HTTPS = true});
  // A context derived later (timeouts, jobs detached from cancellation) shares the same Info.
  auto [handler_ctx, cancel_handler] = WithTimeout(ctx, std::chrono::seconds(5));
  Context detached = WithoutCancel(handler_ctx);

  From(ctx)->AuthMethod = "cookie";
  From(ctx)->SessionToken = "tok";

  for (const Context* c : {&ctx, &handler_ctx, &detached}) {
    auto info = From(*c);
    EXPECT_EQ(info->RequestID, "req-1");
    EXPECT_EQ(info->ClientIP, "203.0.113.7");
    EXPECT_TRUE(info->HTTPS);
    EXPECT_EQ(info->AuthMethod, "cookie");
    EXPECT_EQ(info->SessionToken, "tok");
  }
  cancel_handler();
  cancel();
}

TEST(Reqctx, FromWithoutInfoGivesFreshEmptyOne) {
  Context ctx = Context::Background();
  auto first = From(ctx);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->RequestID, "");
  EXPECT_FALSE(first->HTTPS);
  // Attached to nothing: a change is not seen by the next reader.
  first->ClientIP = "10.0.0.1";
  EXPECT_EQ(From(ctx)->ClientIP, "");
}

}  // namespace
}  // namespace velmora::reqctx
