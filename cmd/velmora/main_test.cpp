// The server program itself, started as an operator starts it: its own process, environment,
// working folder and signals.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/program_testing.h"
#include "http/server/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Beside this test in the build tree.
fs::path ProgramPath() { return fs::read_symlink("/proc/self/exe").parent_path() / "velmora"; }

// One run of the server program; its output is collected as it comes.
class Program : public velmora::testing::Program {
 public:
  Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const fs::path& cwd = fs::current_path())
      : velmora::testing::Program(ProgramPath(), args, env, cwd) {}

  // The address of "velmora listening"; empty when the program never got there.
  std::string ListeningAddr() {
    if (!WaitForErr("\"msg\":\"velmora listening\"")) return "";
    const auto text = Err();
    auto at = text.find("\"msg\":\"velmora listening\"");
    auto begin = text.rfind('\n', at);
    auto line = text.substr(begin == std::string::npos ? 0 : begin + 1, text.find('\n', at) - begin - 1);
    return nlohmann::json::parse(line).value("addr", "");
  }
};

// Holds the database's write lock from outside, as a long transaction of another program would.
class WriteLock {
 public:
  explicit WriteLock(const fs::path& db) {
    if (sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("open " + db.string());
    }
    sqlite3_busy_timeout(db_, 10000);
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("lock: ") + sqlite3_errmsg(db_));
    }
  }
  ~WriteLock() { Release(); }
  void Release() {
    if (!db_) return;
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

fs::perms Mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

// The first column of the first row of a query on a SQLite file, as text.
std::string QueryOne(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    } else {
      out = std::string("error: ") + sqlite3_errmsg(h);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

constexpr const char* kKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
constexpr const char* kPassword = "a very long password";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("velmora-program-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A development server on a free loopback port with a first owner.
  std::map<std::string, std::string> ServeEnv(const fs::path& data) const {
    return {{"VELMORA_ADDR", "127.0.0.1:0"},
            {"VELMORA_DATA_DIR", data.string()},
            {"VELMORA_DEV", "true"},
            {"VELMORA_SECRET_KEY", kKey},
            {"VELMORA_BOOTSTRAP_OWNER_EMAIL", "owner@example.com"},
            {"VELMORA_BOOTSTRAP_OWNER_NAME", "Anna"},
            {"VELMORA_BOOTSTRAP_OWNER_ORG", "Lidi"},
            {"VELMORA_ADMIN_PASSWORD", kPassword}};
  }

  fs::path root_;
};

std::string SignInRequest() {
  const std::string body = std::string(R"({"email":"owner@example.com","password":")") + kPassword + "\"}";
  return "POST /api/admin/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(ProgramTest, AStopSignalLetsTheRequestInFlightFinishAndExitsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(sig));
    const fs::path data = root_ / std::to_string(sig);
    Program p({"serve"}, ServeEnv(data));
    const std::string addr = p.ListeningAddr();
    ASSERT_FALSE(addr.empty()) << p.Err();

    // The sign-in writes a session: with the database held it waits inside its handler while the
    // jobs go on around it.
    WriteLock lock(data / "velmora.db");
    velmora::http::server::testing::Client c(addr);
    c.Send(SignInRequest());
    std::this_thread::sleep_for(1500ms);  // read and in its handler long before
    p.Signal(sig);
    ASSERT_TRUE(p.WaitForErr("\"msg\":\"shutting down\"", 10s)) << p.Err();
    lock.Release();
    const std::string answer = c.ReadAnswer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_EQ(p.Wait(), 0) << p.Err();
  }
}

TEST_F(ProgramTest, DataFilesArePrivateAlsoInAFolderLeftWider) {
  const fs::path data = root_ / "data";
  fs::create_directories(data / "old");
  std::ofstream(data / "secret.key") << "key\n";
  for (const auto& p : {data, data / "old", data / "secret.key"}) {
    fs::permissions(p, Mode(p) | fs::perms::group_read | fs::perms::others_read);
  }
  Program p({"serve"}, ServeEnv(data));
  ASSERT_FALSE(p.ListeningAddr().empty()) << p.Err();
  EXPECT_TRUE(p.WaitForErr("\"msg\":\"data files made private\"", 0s)) << p.Err();
  EXPECT_EQ(Mode(data), fs::perms::owner_all);
  EXPECT_EQ(Mode(data / "old"), fs::perms::owner_all);
  for (const char* name : {"velmora.db", "velmora.db-wal", "velmora.db-shm", "secret.key"}) {
    EXPECT_EQ(Mode(data / name), fs::perms::owner_read | fs::perms::owner_write) << name;
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Err();
}

TEST_F(ProgramTest, ABackupTakenDuringWritesOpensWhole) {
  const fs::path data = root_ / "data";
  Program server({"serve"}, ServeEnv(data));
  const std::string addr = server.ListeningAddr();
  ASSERT_FALSE(addr.empty()) << server.Err();

  // Sign-ins write a session each until told to stop.
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (!stop) {
      velmora::http::server::testing::Client c(addr);
      c.Send(SignInRequest());
      if (c.ReadAnswer().starts_with("HTTP/1.1 200 ")) ++written;
    }
  });
  std::shared_ptr<void> joined(nullptr, [&](void*) {
    stop = true;
    writer.join();
  });
  for (int i = 0; i < 6000 && written < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(written, 3) << server.Err();
  const fs::path copy = root_ / "backups" / "velmora.db";
  Program backup({"backup", copy.string()}, {{"VELMORA_DATA_DIR", data.string()}});
  EXPECT_EQ(backup.Wait(), 0) << backup.Err();
  joined.reset();

  EXPECT_EQ(QueryOne(copy, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryOne(copy, "SELECT email FROM users"), "owner@example.com");
  EXPECT_GE(std::stoi(QueryOne(copy, "SELECT count(*) FROM sessions")), 3);
  EXPECT_EQ(Mode(copy), fs::perms::owner_read | fs::perms::owner_write);

  const auto size = fs::file_size(copy);
  Program again({"backup", copy.string()}, {{"VELMORA_DATA_DIR", data.string()}});
  EXPECT_EQ(again.Wait(), 1);
  EXPECT_NE(again.Err().find("already exists"), std::string::npos) << again.Err();
  EXPECT_EQ(fs::file_size(copy), size);

  const fs::path elsewhere = root_ / "pg.db";
  Program pg({"backup", elsewhere.string()}, {{"DATABASE_URL", "postgres://velmora@127.0.0.1:1/velmora"}});
  EXPECT_EQ(pg.Wait(), 1);
  EXPECT_NE(pg.Err().find("pg_dump"), std::string::npos) << pg.Err();
  EXPECT_FALSE(fs::exists(elsewhere));

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Err();
}

TEST_F(ProgramTest, AnUnusableAddressOrOwnerStopsTheStartBeforeTheDatabase) {
  // A port another program holds.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string held = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  struct Case {
    std::string addr;
    std::string password;
    std::string says;
    int lines;  // 0: not counted
    std::string email = "owner@example.com";
  };
  for (const Case& tc : {
           Case{"nonsense", kPassword, "VELMORA_ADDR: must be an IP address and a port", 0},
           // One line, naming the setting that moves it.
           Case{held, kPassword,
                "velmora: app: listen " + held + ": bind: Address already in use (VELMORA_ADDR chooses another "
                "address and port, for instance VELMORA_ADDR=127.0.0.1:9090)\n",
                1},
           // The first owner's password is checked before the data folder is made.
           Case{"127.0.0.1:0", "corta",
                "velmora: invalid configuration\nVELMORA_ADMIN_PASSWORD: auth: password does not meet policy: at "
                "least 10 characters\n",
                2},
           // So is the form of its e-mail address, with the password in the same report.
           Case{"127.0.0.1:0", "corta",
                "velmora: invalid configuration\nVELMORA_BOOTSTRAP_OWNER_EMAIL: must be an e-mail address like "
                "name@example.com\nVELMORA_ADMIN_PASSWORD: auth: password does not meet policy: at least 10 "
                "characters\n",
                3, "anna-at-example"},
       }) {
    SCOPED_TRACE(tc.addr + " " + tc.password);
    const fs::path data = root_ / std::to_string(std::hash<std::string>{}(tc.addr + tc.password));
    auto env = ServeEnv(data);
    env["VELMORA_ADDR"] = tc.addr;
    env["VELMORA_ADMIN_PASSWORD"] = tc.password;
    env["VELMORA_BOOTSTRAP_OWNER_EMAIL"] = tc.email;
    Program p({"serve"}, env);
    EXPECT_EQ(p.Wait(), 1);
    const std::string err = p.Err();
    EXPECT_NE(err.find(tc.says), std::string::npos) << err;
    if (tc.lines > 0) {
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), tc.lines) << err;
    }
    EXPECT_FALSE(fs::exists(data)) << "nothing is written";
  }
  ::close(fd);
}

// A mistyped variable would start the server on the defaults without a word: one warning line
// names each such variable and the key it most likely meant.
TEST_F(ProgramTest, UnknownVariablesAreNamedInOneWarning) {
  auto env = ServeEnv(root_ / "data");
  env["VELMORA_ADRR"] = "127.0.0.1:9999";
  env["VELMORA_DATABASE_URL"] = "postgres://nobody@127.0.0.1/none";
  Program p({"serve"}, env);
  ASSERT_FALSE(p.ListeningAddr().empty()) << p.Err();
  const std::string err = p.Err();
  const std::string warning =
      R"x("msg":"unknown configuration variables, ignored","variables":"VELMORA_ADRR (did you mean VELMORA_ADDR?), )x"
      R"x(VELMORA_DATABASE_URL (did you mean DATABASE_URL?)")x";
  EXPECT_NE(err.find(warning), std::string::npos) << err;
  EXPECT_EQ(err.find("unknown configuration"), err.rfind("unknown configuration")) << "one line";
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Err();
}

// Help asked for is an answer on standard output; a command line the program does not know is an
// error with the usage on standard error, after the command it does not know, if that is the fault.
TEST_F(ProgramTest, HelpAnswersAndABadCommandLineFails) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string first;  // the line before the usage
  };
  for (const Case& tc : {Case{{"help"}, 0, ""}, Case{{"--help"}, 0, ""}, Case{{"-h"}, 0, ""},
                         Case{{"serve", "now"}, 2, ""}, Case{{"migrate", "sideways"}, 2, ""}, Case{{"backup"}, 2, ""},
                         Case{{"--helpme"}, 2, "velmora: unknown command \"--helpme\"\n"},
                         Case{{"frobnicate", "now"}, 2, "velmora: unknown command \"frobnicate\"\n"}}) {
    SCOPED_TRACE(tc.args[0]);
    Program p(tc.args, {}, root_);
    EXPECT_EQ(p.Wait(), tc.code);
    const std::string said = tc.code == 0 ? p.Out() : p.Err();
    const std::string other = tc.code == 0 ? p.Err() : p.Out();
    EXPECT_EQ(said.substr(0, tc.first.size()), tc.first) << said;
    EXPECT_EQ(said.find("usage: velmora ["), tc.first.size()) << said;
    EXPECT_EQ(other, "");
  }
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(ProgramTest, ARelativeDataFolderIsTakenFromTheWorkingFolder) {
  const fs::path here = root_ / "here", elsewhere = root_ / "elsewhere";
  fs::create_directories(here);
  fs::create_directories(elsewhere);
  const std::map<std::string, std::string> env{{"VELMORA_DATA_DIR", "rel/"}};

  Program up({"migrate", "up"}, env, here);
  EXPECT_EQ(up.Wait(), 0) << up.Err();
  EXPECT_NE(up.Err().find("\"msg\":\"data folder\",\"path\":\"" + (here / "rel").string() + "\""), std::string::npos)
      << up.Err();
  EXPECT_TRUE(fs::exists(here / "rel" / "velmora.db"));

  Program status({"migrate", "status"}, env, here);
  EXPECT_EQ(status.Wait(), 0) << status.Err();
  EXPECT_NE(status.Out().find("applied"), std::string::npos) << status.Out();
  EXPECT_EQ(status.Out().find("pending"), std::string::npos) << status.Out();

  // From another folder the same setting names a folder with no database: said, with the setting
  // that decides it, and nothing made.
  const std::vector<std::vector<std::string>> readers{{"migrate", "status"}, {"backup", "copy.db"}};
  for (const auto& args : readers) {
    SCOPED_TRACE(args[0]);
    Program lost(args, env, elsewhere);
    EXPECT_EQ(lost.Wait(), 1);
    EXPECT_NE(lost.Err().find("no database at " + (elsewhere / "rel" / "velmora.db").string()), std::string::npos)
        << lost.Err();
    EXPECT_NE(lost.Err().find("VELMORA_DATA_DIR"), std::string::npos) << lost.Err();
    EXPECT_FALSE(fs::exists(elsewhere / "rel"));
    EXPECT_FALSE(fs::exists(elsewhere / "copy.db"));
  }
}

}  // namespace
