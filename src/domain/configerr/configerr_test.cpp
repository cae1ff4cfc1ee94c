/*
 * Pins the exact texts of the configuration errors and checks that each is still recognised after
 * wrapping. The tests raise an error, catch it as an exception pointer, wrap it with a prefix in
 * some cases, then look it up by sentinel with errors::Is and by type with errors::As to read its
 * data back.
 */
#include "domain/configerr/configerr.h"

#include <gtest/gtest.h>

namespace velmora::configerr {
namespace {

// Turns a throw into a value, so a test can assert on success (null) and failure alike; the
// returned pointer keeps the exception alive after the catch block ends.
std::exception_ptr Caught(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(ConfigErr, SentinelTextsAndAlias) {
  EXPECT_STREQ(ErrConfigNotFound.what(), "config: not found");
  EXPECT_STREQ(ErrValidationFailed.what(), "config: validation failed");
  EXPECT_STREQ(ErrConfigConflict.what(), "config: conflict");
  EXPECT_STREQ(ErrVersionConflict.what(), "config: version conflict");
  EXPECT_STREQ(ErrIfMatchRequired.what(), "config: if-match required");
  EXPECT_STREQ(ErrSpotsHaveAllocations.what(), "config: spot has future allocations");
  EXPECT_STREQ(ErrNotImplemented.what(), "not implemented");
  // Compares addresses: the alias must be a reference to the same sentinel, since an equal text in
  // a second object would not match by identity.
  EXPECT_EQ(&ErrConfigValidation, &ErrValidationFailed);
  // Identity, never text: a conflict wrapped with a detail stays a conflict and nothing else.
  auto e = errors::WithDetail(ErrConfigConflict, "pack");
  EXPECT_STREQ(e.what(), "config: conflict: pack");
  EXPECT_TRUE(errors::Is(e, ErrConfigConflict));
  EXPECT_FALSE(errors::Is(e, ErrConfigNotFound));
}

TEST(ConfigErr, ValidationErrorCollects) {
  ValidationError v;
  EXPECT_TRUE(v.Empty());
  // An empty collector must return normally, so callers can end their checks with ThrowIfAny
  // unconditionally.
  EXPECT_EQ(Caught([&] { v.ThrowIfAny(); }), nullptr);

  v.Add("ranges[2].to", "Data non valida.");
  v.Add("name.it", "Obbligatorio.");
  auto thrown = Caught([&] { v.ThrowIfAny(); });
  ASSERT_NE(thrown, nullptr);
  // The prefix goes in front of the text, yet the sentinel and the typed error must both still be
  // found beneath it.
  auto wrapped = errors::Prefix("pricing: create", thrown);
  EXPECT_STREQ(wrapped.what(),
               "pricing: create: config: validation failed: ranges[2].to: Data non valida.; "
               "name.it: Obbligatorio.");
  EXPECT_TRUE(errors::Is(wrapped, ErrValidationFailed));
  EXPECT_TRUE(errors::Is(wrapped, ErrConfigValidation));
  EXPECT_FALSE(errors::Is(wrapped, ErrVersionConflict));
  const auto* found = errors::As<ValidationError>(wrapped);
  ASSERT_NE(found, nullptr);
  // Entries come back in the order added, not sorted by field.
  EXPECT_EQ(found->Fields(), (std::vector<FieldError>{{"ranges[2].to", "Data non valida."},
                                                     {"name.it", "Obbligatorio."}}));
  // The collector itself reads the same when thrown directly.
  EXPECT_EQ(v.Text(), std::string(wrapped.what()).substr(std::string("pricing: create: ").size()));
}

TEST(ConfigErr, InvalidHoldsOneEntry) {
  auto e = Invalid("limit", "Valore tra 1 e 100.");
  EXPECT_STREQ(e.what(), "config: validation failed: limit: Valore tra 1 e 100.");
  ASSERT_EQ(e.Fields().size(), 1u);
  EXPECT_EQ(e.Fields()[0].Field, "limit");
  EXPECT_TRUE(errors::Is(e, ErrValidationFailed));
}

TEST(ConfigErr, CheckVersion) {
  // Three cases: no expected version passes, an equal one passes, and 6 against 7 throws with the
  // stored version.
  EXPECT_EQ(Caught([] { CheckVersion(std::nullopt, 7); }), nullptr);
  EXPECT_EQ(Caught([] { CheckVersion(7, 7); }), nullptr);
  auto e = Caught([] { CheckVersion(6, 7); });
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errors::Text(e), "config: version conflict (current 7)");
  EXPECT_TRUE(errors::Is(e, ErrVersionConflict));
  // A version conflict must not be taken for the general conflict, although their texts begin
  // alike.
  EXPECT_FALSE(errors::Is(e, ErrConfigConflict));
  const auto* v = errors::As<VersionConflictError>(e);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Current(), 7);
  // The number is printed as given, sign included.
  EXPECT_STREQ(VersionConflictError(-1).what(), "config: version conflict (current -1)");
}

TEST(ConfigErr, SpotsAllocatedError) {
  SpotsAllocatedError e({"s1", "s2", "s3"});
  // The text gives just the count; the ids themselves are read through SpotIDs.
  EXPECT_STREQ(e.what(), "config: 3 spots have future allocations");
  EXPECT_TRUE(errors::Is(e, ErrSpotsHaveAllocations));
  EXPECT_FALSE(errors::Is(e, ErrConfigConflict));
  // make_exception_ptr copies e, and the ids must survive both that copy and the prefix.
  auto wrapped = errors::Prefix("inventory: delete spots", std::make_exception_ptr(e));
  const auto* found = errors::As<SpotsAllocatedError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->SpotIDs(), (std::vector<std::string>{"s1", "s2", "s3"}));
}

}  // namespace
}  // namespace velmora::configerr
