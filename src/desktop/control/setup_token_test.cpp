/*
 * Walks one SetupToken through its life: unset, wrongly guessed, kept after a failed creation,
 * then used up; runs counts the creations.
 */
#include "desktop/control/setup_token.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "desktop/errors.h"
#include "errors/testing.h"

namespace velmora::desktop::control {
namespace {

TEST(SetupToken, UsedOnceAndOnlyBySuccess) {
  SetupToken t;
  int runs = 0;
  auto ok = [&] { ++runs; };
  errors::ExpectIs([&] { t.Consume("anything", ok); }, ErrSetupTokenInvalid);  // none set yet

  t.Set("tok-123");
  errors::ExpectIs([&] { t.Consume("tok-124", ok); }, ErrSetupTokenInvalid);
  // A mere prefix of the token must not pass.
  errors::ExpectIs([&] { t.Consume("tok-12", ok); }, ErrSetupTokenInvalid);
  errors::ExpectIs([&] { t.Consume("", ok); }, ErrSetupTokenInvalid);
  EXPECT_EQ(runs, 0);

  // A failed creation keeps the token usable.
  EXPECT_THROW(t.Consume("tok-123", [] { throw std::runtime_error("db down"); }), std::runtime_error);
  t.Consume("tok-123", ok);
  EXPECT_EQ(runs, 1);
  // The right token fails now, and runs stays at 1.
  errors::ExpectIs([&] { t.Consume("tok-123", ok); }, ErrSetupTokenInvalid);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace velmora::desktop::control
