/*
 * Checks that wrapping an error changes its text but not what Is and As can find in it. Sentinels,
 * typed errors, a capability and a standard exception are each wrapped and then looked for through
 * the resulting exception_ptr.
 */
#include "errors/errors.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmora::errors {
namespace {

const Sentinel ErrA("a: failed");
const Sentinel ErrB("b: failed");

class ValidationLike : public Error {
 public:
  explicit ValidationLike(int n) : Error("v: invalid"), n(n) {}
  // Hands the question to ErrA, so Is(e, ErrA) is true for this type although it is not a
  // Sentinel.
  bool Matches(const Sentinel& s) const noexcept override { return ErrA.Matches(s); }
  int n;
};

// Temporary does not derive from Error, so As<Temporary> reaches it by a dynamic_cast across the
// two bases.
class Flaky : public Error, public Temporary {
 public:
  Flaky() : Error("flaky") {}
  bool IsTemporary() const noexcept override { return true; }
};

template <class F>
std::exception_ptr Capture(F f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(Errors, SentinelIdentitySurvivesCopiesAndWrapping) {
  auto e = Capture([] {
    try {
      throw ErrA;
    } catch (...) {
      try {
        Rethrow("store: get booking");
      } catch (...) {
        // Wraps the error thrown by the inner Rethrow, so the text grows from the left and ErrA
        // ends up two levels down.
        Rethrow("booking: confirm");
      }
    }
  });
  EXPECT_EQ(Text(e), "booking: confirm: store: get booking: a: failed");
  EXPECT_TRUE(Is(e, ErrA));
  EXPECT_FALSE(Is(e, ErrB));
  // Another sentinel with the same text is a different identity.
  const Sentinel look_alike("a: failed");
  EXPECT_FALSE(Is(e, look_alike));
}

TEST(Errors, TypedErrorDeclaredEqualAndFoundByAs) {
  auto e = std::make_exception_ptr(Suffix(std::make_exception_ptr(ValidationLike(7)), "pack"));
  EXPECT_EQ(Text(e), "v: invalid: pack");
  EXPECT_TRUE(Is(e, ErrA));
  const auto* v = As<ValidationLike>(e);
  ASSERT_NE(v, nullptr);
  // The pointer leads into an exception that e keeps alive, so it must not outlive e.
  EXPECT_EQ(v->n, 7);
  EXPECT_EQ(As<Flaky>(e), nullptr);
}

TEST(Errors, JoinKeepsEveryCauseReachable) {
  auto joined = std::make_exception_ptr(Join(
      {std::make_exception_ptr(ErrA), std::make_exception_ptr(Prefix("x", std::make_exception_ptr(Flaky())))}));
  EXPECT_EQ(Text(joined), "a: failed\nx: flaky");
  EXPECT_TRUE(Is(joined, ErrA));
  const auto* t = As<Temporary>(joined);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->IsTemporary());
}

TEST(Errors, ForeignExceptionsAreLeaves) {
  auto e = std::make_exception_ptr(Prefix("app", std::make_exception_ptr(std::runtime_error("boom"))));
  EXPECT_EQ(Text(e), "app: boom");
  EXPECT_NE(As<std::runtime_error>(e), nullptr);
  EXPECT_FALSE(Is(e, ErrA));
  // A null pointer gives empty text, not "unknown error".
  EXPECT_EQ(Text(nullptr), "");
}

TEST(Errors, WithDetail) {
  auto e = std::make_exception_ptr(WithDetail(ErrB, "booking"));
  EXPECT_EQ(Text(e), "b: failed: booking");
  EXPECT_TRUE(Is(e, ErrB));
}

}  // namespace
}  // namespace velmora::errors
