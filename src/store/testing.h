#pragma once
// For tests: a fresh database per test on each dialect. SQLite always (a private in-memory
// database); PostgreSQL when VELMORA_TEST_DATABASE_URL is set (a schema of its own, dropped at
// the end, so tests run in parallel).
//
//   class MyTest : public ::testing::TestWithParam<std::string> {};
//   TEST_P(MyTest, X) { store::TestDB t(GetParam()); t.db->Exec(...); }
//   INSTANTIATE_TEST_SUITE_P(Dialects, MyTest, ::testing::ValuesIn(store::TestDialects()));
#include <memory>
#include <string>
#include <vector>

#include "store/db.h"

namespace velmora::store {

// "sqlite", and "postgres" when a test server is given.
std::vector<std::string> TestDialects();

struct TestDB {
  explicit TestDB(const std::string& dialect);
  ~TestDB();
  TestDB(const TestDB&) = delete;
  TestDB& operator=(const TestDB&) = delete;

  std::unique_ptr<DB> db;
  std::string schema;  // PostgreSQL only
  std::string url;     // PostgreSQL only: the address that opens this schema
};

}  // namespace velmora::store
