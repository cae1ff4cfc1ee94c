// What `velmora serve` says, or refuses, at start about the database it finds: a schema never
// migrated, a schema behind the program, no user to sign in with.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/served_testing.h"
#include "app/servers_testing.h"
#include "store/db.h"
#include "store/testing.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;

// Matched against the raw log text, not parsed JSON: the key, the colon without a blank and the
// closing quote must all stand as the log writes them, and the quote pins the whole message.
constexpr char kPending[] = "\"msg\":\"database has pending migrations: run `velmora migrate up`\"";
// Left open at the end, without a closing quote, because the message goes on to name settings,
// which the last Startup test looks for in the same line.
constexpr char kNoUsers[] = "\"msg\":\"the database has no users";

class Startup : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    // Process id, dialect and test name keep runs side by side apart. The name of a parameterized
    // test holds a slash ("Name/0"), so this is a path of two levels and needs create_directories.
    dir_ = fs::temp_directory_path() / ("velmora-startup-" + std::to_string(::getpid()) + "-" + GetParam() + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (GetParam() == "postgres") pg_ = std::make_unique<store::TestDB>("postgres");
  }
  void TearDown() override {
    // After a failure the data folder stays, so the database can be looked at.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Takes extra by value to put the test database's address into it; on PostgreSQL that replaces a
  // DATABASE_URL given by the caller.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
    if (pg_) extra["DATABASE_URL"] = pg_->url;
    return testing::ServedEnv(dir_, extra);
  }
  // The database the servers use, opened beside them.
  std::unique_ptr<store::DB> Open() {
    // Has to name the same database as Env does, or the checks would look at one the server never
    // touched.
    return store::Open(Context::Background(), pg_ ? pg_->url : "", (dir_ / "velmora.db").string(), false);
  }

  fs::path dir_;
  // Null on SQLite; Env and Open choose the database by that.
  std::unique_ptr<store::TestDB> pg_;
};

TEST_P(Startup, WithoutAutomaticMigrationAnUnmigratedDatabaseRefusesToStartNamingTheCommand) {
  apptest::ServerProcess server(Env({{"VELMORA_AUTO_MIGRATE", "false"}}), dir_);
  EXPECT_EQ(server.Wait(), 1) << server.Err();
  const auto err = server.Err();
  // Cuts out the last line. The search starts at size - 2 to pass over the final newline: in
  // "a\nvelmora: x\n", 13 characters long, it starts at 11, finds the newline at 1, and the line
  // begins at 2. With a single line npos + 1 wraps to 0, the whole text.
  const auto last = err.substr(err.rfind('\n', err.size() - 2) + 1);
  EXPECT_TRUE(last.starts_with("velmora: ")) << err;
  EXPECT_NE(last.find("`velmora migrate up`"), std::string::npos) << err;
  EXPECT_EQ(err.find("velmora listening"), std::string::npos) << err;
  // Nothing was created on the way.
  auto db = Open();
  auto tables = db->QueryOne(Context::Background(),
                             db->IsPostgres()
                                 ? "SELECT count(*) FROM pg_tables WHERE schemaname = current_schema()"
                                 : "SELECT count(*) FROM sqlite_master WHERE type = 'table'");
  EXPECT_EQ(tables.Get<std::int64_t>(0), 0);
}

TEST_P(Startup, ASchemaBehindServesWithTheWarningAndReadinessSaysPending) {
  {
    apptest::ServerProcess first(Env(), dir_);
    ASSERT_FALSE(first.WaitListening().empty()) << first.Err();
    // The first owner was made from the settings: nothing to say about users.
    EXPECT_EQ(first.Err().find(kNoUsers), std::string::npos) << first.Err();
    // The first server must have ended before the row is deleted below, so that it neither uses
    // the database meanwhile nor overlaps the second start.
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(), 0) << first.Err();
  }
  // Only the record of the newest migration goes; its tables stay. With versions 1 to 12 recorded
  // the database then counts as being at 11, one migration pending, though nothing the server
  // reads is gone.
  Open()->Exec(Context::Background(),
               "DELETE FROM schema_migrations WHERE version = (SELECT max(version) FROM schema_migrations)");

  // With automatic migration left on, this start would take up the pending migration instead of
  // warning.
  apptest::ServerProcess server(Env({{"VELMORA_AUTO_MIGRATE", "false"}}), dir_);
  const auto addr = server.WaitListening();
  ASSERT_FALSE(addr.empty()) << server.Err();
  EXPECT_NE(server.Err().find(kPending), std::string::npos) << server.Err();
  auto ready = testing::Send(addr, "GET", "/readyz");
  // Not ready but alive: /readyz answers 503 for the migration alone, the database check being
  // "ok", while /healthz stays 200.
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.json()["checks"].value("migrations", ""), "pending") << ready.body;
  EXPECT_EQ(ready.json()["checks"].value("database", ""), "ok") << ready.body;
  EXPECT_EQ(testing::Send(addr, "GET", "/healthz").status, 200);
}

TEST_P(Startup, ADatabaseWithoutUsersIsToldWithTheSettingsThatMakeTheFirstOwner) {
  auto env = Env();
  for (const char* k : {"VELMORA_BOOTSTRAP_OWNER_EMAIL", "VELMORA_BOOTSTRAP_OWNER_NAME", "VELMORA_BOOTSTRAP_OWNER_ORG",
                        "VELMORA_ADMIN_PASSWORD"}) {
    // Erased from the finished map, since Env's argument can only add or replace settings.
    env.erase(k);
  }
  apptest::ServerProcess server(env, dir_);
  ASSERT_FALSE(server.WaitListening().empty()) << server.Err();
  const auto err = server.Err();
  const auto at = err.find(kNoUsers);
  ASSERT_NE(at, std::string::npos) << err;
  const auto from = err.rfind('\n', at) + 1;
  // The keys are sought in this one log line, so a mention elsewhere in the log doesn't count.
  const auto line = err.substr(from, err.find('\n', at) - from);
  for (const char* key : {"VELMORA_BOOTSTRAP_OWNER_EMAIL", "VELMORA_BOOTSTRAP_OWNER_NAME", "VELMORA_BOOTSTRAP_OWNER_ORG",
                          "VELMORA_ADMIN_PASSWORD"}) {
    EXPECT_NE(line.find(key), std::string::npos) << key << " in " << line;
  }
  // No closing quote after warn, so "warn" and "warning" both match.
  EXPECT_NE(line.find("\"level\":\"warn"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Dialects, Startup, ::testing::ValuesIn(store::TestDialects()));

// A mistyped data folder with automatic migration off: the refusal makes neither the folder nor a
// database, so the commands that guard against a missing database still say there is none.
TEST(StartupOnSQLite, ARefusedStartOnAMissingFolderLeavesNothingBehind) {
  const auto parent = fs::temp_directory_path() / ("velmora-startup-missing-" + std::to_string(::getpid()));
  fs::remove_all(parent);
  fs::create_directories(parent);
  // Named but not created; only the parent exists, and it is the folder handed to each program.
  const auto data = parent / "data";
  const auto env = testing::ServedEnv(data, {{"VELMORA_AUTO_MIGRATE", "false"}});
  {
    apptest::ServerProcess server(env, parent);
    EXPECT_EQ(server.Wait(), 1) << server.Err();
    EXPECT_NE(server.Err().find("`velmora migrate up`"), std::string::npos) << server.Err();
  }
  EXPECT_FALSE(fs::exists(data));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"migrate", "status"},
                                               std::vector<std::string>{"backup", (parent / "copy.db").string()}}) {
    velmora::testing::Program p(VELMORA_SERVER_PROGRAM, args, env, parent);
    EXPECT_EQ(p.Wait(), 1) << args[0];
    EXPECT_NE(p.Err().find("no database at " + (data / "velmora.db").string()), std::string::npos) << p.Err();
  }
  // Comparing lists of paths makes a failure print what was left. It covers the copy.db of the
  // refused backup as well as the data folder.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(parent), {}), std::vector<fs::path>{});
  if (!::testing::Test::HasFailure()) fs::remove_all(parent);
}

}  // namespace
}  // namespace velmora::app
