#pragma once
// For tests: a fresh database per test on each dialect. SQLite always (a private in-memory
// database); PostgreSQL when VELMORA_TEST_DATABASE_URL is set (a schema of its own, dropped at
// the end, so tests run in parallel).
//
//   class MyTest : public ::testing::TestWithParam<std::string> {
//     void SetUp() override { VELMORA_SKIP_UNLESS_DIALECT(GetParam()); t_ = std::make_unique<store::TestDB>(GetParam()); }
//   };
//   INSTANTIATE_TEST_SUITE_P(Dialects, MyTest, ::testing::ValuesIn(store::TestDialects()));
//
// CTest lists the tests when it runs them, so the PostgreSQL cases appear exactly when a server
// is given; VELMORA_SKIP_UNLESS_DIALECT guards a suite that lists both anyway.
#include <memory>
#include <string>
#include <vector>

#include "store/db.h"

namespace velmora::store {

// "sqlite", and "postgres" when VELMORA_TEST_DATABASE_URL is set.
std::vector<std::string> TestDialects();
// SQLite always; PostgreSQL when VELMORA_TEST_DATABASE_URL is set.
bool TestDialectAvailable(const std::string& dialect);

// For SetUp of a fixture parameterised by dialect (GoogleTest's GTEST_SKIP).
#define VELMORA_SKIP_UNLESS_DIALECT(dialect)                    \
  if (!::velmora::store::TestDialectAvailable(dialect)) {       \
    GTEST_SKIP() << "VELMORA_TEST_DATABASE_URL is not set";     \
  }

// VELMORA_TEST_STATEMENT_CACHE, when set, is the statement cache of every test database (1 runs a
// suite with the cache evicting on every new statement).
struct TestDB {
  explicit TestDB(const std::string& dialect) : TestDB(dialect, TestOptions()) {}
  TestDB(const std::string& dialect, const OpenOptions& options);
  static OpenOptions TestOptions();
  ~TestDB();
  TestDB(const TestDB&) = delete;
  TestDB& operator=(const TestDB&) = delete;

  std::unique_ptr<DB> db;
  std::string schema;  // PostgreSQL only
  std::string url;     // PostgreSQL only: the address that opens this schema
};

}  // namespace velmora::store
