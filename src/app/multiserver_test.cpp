// Two `velmora serve` processes on one PostgreSQL database: the jobs that run once across servers
// run under one server's lease, which a killed server loses; the limits count for both together;
// an answer one keeps follows the other's writes; both live streams keep up with what commits, as
// one server's on SQLite does.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/beach_testing.h"
#include "app/pgcluster_testing.h"
#include "app/served_testing.h"
#include "app/servers_testing.h"
#include "http/server/testing.h"
#include "store/ids.h"
#include "store/outbox.h"
#include "store/testing.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using apptest::Eventually;

// A `velmora serve` of its own data folder, on a port it picks; killed with the test.
class Server : public apptest::ServerProcess {
 public:
  Server(const fs::path& dir, const std::map<std::string, std::string>& env)
      : ServerProcess(Env(dir, env), (fs::create_directories(dir), dir)) {}

  // Serving within the time limit.
  bool Ready() {
    addr_ = WaitListening();
    return !addr_.empty();
  }
  void Kill() {
    Signal(SIGKILL);
    Wait();
  }
  const std::string& Addr() const { return addr_; }
  std::string Log() { return Err(); }

 private:
  static std::map<std::string, std::string> Env(const fs::path& dir, const std::map<std::string, std::string>& env) {
    auto vars = testing::ServedEnv(dir / "data");
    for (const auto& [k, v] : env) vars[k] = v;
    return vars;
  }
  std::string addr_;
};

class MultiServer : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT("postgres");
    db_ = std::make_unique<store::TestDB>("postgres");
    dir_ = fs::temp_directory_path() /
           ("velmora-multiserver-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    servers_.clear();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Starts a server on the test's database and waits until it serves.
  Server& Start(std::map<std::string, std::string> env = {}) {
    env["DATABASE_URL"] = db_->url;
    auto& s = *servers_.emplace_back(
        std::make_unique<Server>(dir_ / std::to_string(servers_.size()), env));
    EXPECT_TRUE(s.Ready()) << s.Log();
    return s;
  }

  // The holder of the job's lease; "" when none was taken.
  std::string Holder(const std::string& job) {
    auto r = db_->db->QueryRow(Context::Background(), "SELECT holder FROM job_leases WHERE name = $1", {job});
    return r ? r->Get<std::string>(0) : "";
  }
  static std::string HolderPrefix(const Server& s) { return std::to_string(s.Pid()) + "-"; }

  std::unique_ptr<store::TestDB> db_;
  fs::path dir_;
  std::vector<std::unique_ptr<Server>> servers_;
};

TEST_F(MultiServer, AJobRunsUnderOneServersLeaseWhichAKilledServerLoses) {
  auto& a = Start();
  // The hourly clean-up ran at a's start, under a lease that lasts the hour.
  ASSERT_TRUE(Eventually([&] { return !Holder("sessions.cleanup").empty(); }, 20s));
  auto& b = Start();
  std::this_thread::sleep_for(1s);  // b's jobs that run at start have had their turn
  for (const auto* job : {"sessions.cleanup", "idempotency.cleanup", "inventory.sweep_expired_holds"}) {
    EXPECT_TRUE(Holder(job).starts_with(HolderPrefix(a))) << job << " held by " << Holder(job);
  }
  // Jobs that claim their rows one by one take no lease.
  EXPECT_EQ(Holder("outbox.dispatch"), "");
  EXPECT_EQ(Holder("notify.deliver"), "");

  // a dies holding its leases. Once their time is over (moved here to now rather than waited
  // for), b takes the half-minute sweep at its next turn.
  const auto b_prefix = HolderPrefix(b);
  a.Kill();
  db_->db->Exec(Context::Background(), "UPDATE job_leases SET expires_at = now()");
  EXPECT_TRUE(Eventually([&] { return Holder("inventory.sweep_expired_holds").starts_with(b_prefix); }, 45s))
      << Holder("inventory.sweep_expired_holds");
}

TEST_F(MultiServer, LimitsCountTheAttemptsMadeOnEitherServer) {
  auto& a = Start({{"VELMORA_PUBLIC_CREATIONS_PER_MINUTE", "3"}});
  auto& b = Start({{"VELMORA_PUBLIC_CREATIONS_PER_MINUTE", "3"}});
  const std::string wrong = R"({"email":"owner@example.com","password":"not the password at all"})";
  struct Case {
    const char* what;
    std::function<int(const Server&)> attempt;
    int allowed;  // attempts allowed in the window, made in turn on a and b
    int refused_with;
    int first_status;
  };
  const Case cases[] = {
      {"public creations of one address",
       [](const Server& s) {
         return testing::SendJSON(s.Addr(), "POST", "/api/public/v1/nowhere/bookings", "",
                                  R"({"starts_on":"2026-07-01","ends_on":"2026-07-01","slots":"FULL","formula":"day","lines":[]})")
             .status;
       },
       3, 429, 404},
      {"failed sign-ins of one account",
       [&](const Server& s) { return testing::SendJSON(s.Addr(), "POST", "/api/admin/v1/auth/login", "", wrong).status; },
       8, 429, 401},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < c.allowed; ++i) {
      EXPECT_EQ(c.attempt(i % 2 == 0 ? a : b), c.first_status) << c.what << " " << i + 1;
    }
    EXPECT_EQ(c.attempt(a), c.refused_with) << c.what;
    EXPECT_EQ(c.attempt(b), c.refused_with) << c.what;
  }
}

// The establishment's budget of public creations that hold places is one for all servers: three
// a minute here, spent on a and b in turn; a refused creation holds nothing.
TEST_F(MultiServer, TheEstablishmentsCreationBudgetIsSharedByTheServers) {
  const std::map<std::string, std::string> env{{"VELMORA_ESTABLISHMENT_CREATIONS_PER_MINUTE", "3"}};
  auto& a = Start(env);
  auto& b = Start(env);
  apptest::Caller panel(a.Addr());
  panel.SignIn();
  const auto beach = apptest::SetUpBeach(panel);
  ASSERT_FALSE(beach.spot.empty());
  ASSERT_STATUS(panel.Replace(beach.api + "/online-settings",
                              {{"booking_enabled", true},
                               {"allowed_embed_origins", nlohmann::json::array()},
                               {"theme", nlohmann::json::object()},
                               {"flow", {{"formulas", {"day"}}, {"slots", {"FULL"}}, {"promo_codes_enabled", false},
                                         {"require_phone", false}, {"show_rate_periods", false}}}}),
                200);
  // A stay a day, each on a day of its own, so that only the budget can refuse one.
  auto create = [&](const Server& s, int day) {
    const auto on = apptest::DayFromToday(7 + day);
    return apptest::Caller(s.Addr()).Do("POST", "/api/public/v1/aurora/bookings",
                                        {{"starts_on", on}, {"ends_on", on}, {"slots", "FULL"}, {"formula", "day"},
                                         {"lines", {{{"pack_id", beach.pack}, {"spot_id", beach.spot}}}}});
  };
  EXPECT_STATUS(create(a, 0), 201);
  EXPECT_STATUS(create(b, 1), 201);
  EXPECT_STATUS(create(a, 2), 201);
  const auto refused = create(b, 3);
  EXPECT_STATUS(refused, 429);
  EXPECT_FALSE(refused.Header("Retry-After").empty());
  EXPECT_STATUS(create(a, 3), 429);
  auto held = db_->db->QueryOne(Context::Background(), "SELECT count(*) FROM bookings WHERE channel = 'online'");
  EXPECT_EQ(held.Get<std::int64_t>(0), 3);
}

// A desk on each server: the board that one server keeps for its desks shows the booking the
// other has just taken, and then its payment, on the next reload.
TEST_F(MultiServer, AKeptBoardShowsWhatTheOtherServerWrote) {
  auto& a = Start();
  auto& b = Start();
  apptest::Caller panel(a.Addr());
  panel.SignIn();
  const auto beach = apptest::SetUpBeach(panel);
  ASSERT_FALSE(beach.spot.empty());
  apptest::Caller desk(b.Addr());
  const auto board = beach.api + "/operations/day?date=" + beach.day;
  auto spot_on_b = [&] {
    auto r = desk.Do("GET", board, nullptr, panel.Headers());
    EXPECT_STATUS(r, 200);
    auto day = r.Json();
    return day.is_object() && !day["spots"].empty() ? day["spots"][0] : nlohmann::json();
  };
  EXPECT_EQ(spot_on_b()["status"], "free");
  EXPECT_EQ(spot_on_b()["status"], "free");

  auto booked = panel.Do("POST", beach.api + "/bookings",
                         {{"customer", {{"first_name", "Anna"}, {"last_name", "Rossi"}}},
                          {"starts_on", beach.day},
                          {"ends_on", beach.day},
                          {"slots", "FULL"},
                          {"formula", "day"},
                          {"lines", {{{"pack_id", beach.pack}, {"spot_id", beach.spot}}}},
                          {"status", "confirmed"}});
  ASSERT_STATUS(booked, 201);
  auto taken = spot_on_b();
  EXPECT_EQ(taken["status"], "booked");
  EXPECT_EQ(taken["booking"]["code"], booked.Json()["code"]);
  EXPECT_EQ(taken["booking"]["paid_amount"], 0);

  auto cash = panel.Do("POST", beach.api + "/cash-sessions", {{"opening_float", 0}});
  ASSERT_STATUS(cash, 201);
  ASSERT_STATUS(panel.Do("POST", beach.api + "/bookings/" + booked.Json().value("id", "") + "/payments",
                         {{"amount", 1000}, {"method", "cash"}, {"cash_session_id", cash.Json()["id"]}}),
                201);
  EXPECT_EQ(spot_on_b()["booking"]["paid_amount"], 1000);

  // The spot list each server keeps under the spots' token: a spot relabelled through a shows on b.
  const auto map_path = beach.api + "/maps/" + spot_on_b().value("map_id", "");
  auto drawn = panel.Do("GET", map_path);
  ASSERT_STATUS(drawn, 200);
  auto doc = drawn.Json();
  doc["spots"][0]["label"] = "A2";
  ASSERT_STATUS(panel.Replace(map_path, doc), 200);
  EXPECT_EQ(spot_on_b()["label"], "A2");
}

// Two servers on a PostgreSQL cluster of the test's own, each with a staff stream of one
// establishment open, read as fast as the events come.
class LiveStreams : public ::testing::Test {
 protected:


  void SetUp() override {
    cluster_ = std::make_unique<apptest::PGCluster>("-c max_connections=200");
    ASSERT_TRUE(cluster_->Ok()) << cluster_->Log();
    dir_ = fs::temp_directory_path() / ("velmora-streams-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    servers_ = apptest::StartServers(2, cluster_->URL(), dir_);
    ASSERT_EQ(servers_.size(), 2u);
    staff_ = testing::SignIn(servers_[0]->addr);
    est_ = testing::CreateEstablishment(servers_[0]->addr, staff_);
    ASSERT_FALSE(est_.empty());
    db_ = store::Open(ctx_, cluster_->URL(), "", false);
    std::this_thread::sleep_for(1s);  // the set-up's events out of the way of the streams
    for (const auto& s : servers_) watches_.push_back(std::make_unique<apptest::StaffStream>(s->addr, est_, staff_, 1s));
    for (const auto& w : watches_) ASSERT_TRUE(w->Open());
  }
  void TearDown() override {
    watches_.clear();
    servers_.clear();
    db_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // A committed transaction of n events of the establishment; their event ids.
  std::vector<std::string> Write(store::Querier& q, int n) {
    std::vector<std::string> ids;
    const auto now = std::chrono::system_clock::now();
    store::RunInTx(ctx_, q, [&](store::Tx& tx) {
      for (int i = 0; i < n; ++i) {
        const auto id = store::NewID();
        ids.push_back("evt_" + id);
        store::InsertOutboxEvent(ctx_, tx, {id, est_, "booking.changed", store::JSON("{}"), 1, now, now});
      }
    });
    return ids;
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<apptest::PGCluster> cluster_;
  fs::path dir_;
  std::vector<std::unique_ptr<apptest::ServerProcess>> servers_;
  std::string staff_, est_;
  std::unique_ptr<store::DB> db_;
  std::vector<std::unique_ptr<apptest::StaffStream>> watches_;
};

// A write transaction left open in another database of the cluster, and one in the servers' own
// that wrote an event: the bookings made meanwhile reach both streams within a second each, and
// the open one's event comes once it commits, on both in the same place.
TEST_F(LiveStreams, AnOpenTransactionHoldsBackNoStream) {
  db_->Exec(ctx_, "CREATE DATABASE elsewhere");
  auto elsewhere = store::Open(ctx_, cluster_->URL("elsewhere"), "", false);
  elsewhere->Exec(ctx_, "CREATE TABLE batch (n integer)");
  auto batch = elsewhere->BeginTx(ctx_);
  batch->Exec(ctx_, "INSERT INTO batch VALUES (1)");
  auto late_tx = db_->BeginTx(ctx_);
  const auto now = std::chrono::system_clock::now();
  const auto late = store::NewID();
  store::InsertOutboxEvent(ctx_, *late_tx, {late, est_, "booking.changed", store::JSON("{}"), 1, now, now});
  const auto late_event = "evt_" + late;

  std::vector<std::string> want;
  for (int i = 0; i < 3; ++i) {
    auto ids = Write(*db_, 1 + i);
    const auto wrote = std::chrono::steady_clock::now();
    for (std::size_t w = 0; w < watches_.size(); ++w) {
      ASSERT_TRUE(watches_[w]->Until(ids.back())) << "server " << w << ", write " << i;
      EXPECT_LT(std::chrono::steady_clock::now() - wrote, 1s) << "server " << w << ", write " << i;
    }
    want.insert(want.end(), ids.begin(), ids.end());
  }
  late_tx->Commit(ctx_);
  want.push_back(late_event);
  for (const auto& w : watches_) {
    ASSERT_TRUE(w->Until(late_event));
    EXPECT_EQ(w->Ids(), want);
  }
  batch->Rollback(ctx_);
}

// A burst of 120 transactions of three events, well past a subscription's queue: both streams
// read at full speed get all of it, in one order, and stay open.
TEST_F(LiveStreams, ABurstKeepsAStreamThatReads) {
  std::vector<std::string> want;
  for (int i = 0; i < 120; ++i) {
    auto ids = Write(*db_, 3);
    want.insert(want.end(), ids.begin(), ids.end());
  }
  for (std::size_t w = 0; w < watches_.size(); ++w) {
    EXPECT_TRUE(watches_[w]->Until(want.back())) << "server " << w << " after " << watches_[w]->Ids().size();
    EXPECT_EQ(watches_[w]->Ids(), want) << "server " << w;
  }
  // Still open: the next event comes too.
  const auto next = Write(*db_, 1);
  for (const auto& w : watches_) EXPECT_TRUE(w->Until(next.back()));
}

// One server on SQLite, whose dispatcher feeds its stream: 800 customers created on 8 connections
// at once reach a staff stream that reads all the time, each once, and the stream stays open.
TEST(OneServerOnSQLite, ABurstOfCreationsKeepsAStreamThatReads) {
  const auto dir = fs::temp_directory_path() / ("velmora-sqlite-stream-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    apptest::ServerProcess server(testing::ServedEnv(dir / "data"), dir);
    const auto addr = server.WaitListening();
    ASSERT_FALSE(addr.empty()) << server.Err();
    const auto staff = testing::SignIn(addr);
    const auto est = testing::CreateEstablishment(addr, staff);
    ASSERT_FALSE(est.empty());
    apptest::StaffStream stream(addr, est, staff, 30s);
    ASSERT_TRUE(stream.Open());
    constexpr int kConnections = 8, kEach = 100;
    bool whole = false;
    std::thread reader([&] { whole = stream.UntilCount("customer.created", kConnections * kEach); });
    std::atomic<int> made{0};
    {
      std::vector<std::jthread> desks;
      for (int d = 0; d < kConnections; ++d) {
        desks.emplace_back([&, d] {
          http::server::testing::Client c(addr);
          for (int i = 0; i < kEach; ++i) {
            const auto body = fmt::format(R"({{"first_name":"Anna","last_name":"Desk{}-{}"}})", d, i);
            c.Request("POST", "/api/admin/v1/establishments/" + est + "/customers",
                      fmt::format("{}Content-Type: application/json\r\nContent-Length: {}\r\n", staff, body.size()));
            c.Send(body);
            if (c.ReadAnswer().starts_with("HTTP/1.1 201 ")) ++made;
          }
        });
      }
    }
    ASSERT_EQ(made.load(), kConnections * kEach);
    reader.join();
    EXPECT_TRUE(whole) << "the stream ended or fell silent after " << stream.Ids().size() << " events";
    auto ids = stream.Ids();
    std::ranges::sort(ids);
    EXPECT_EQ(std::ranges::adjacent_find(ids), ids.end()) << "an event came twice";
    // Still open: the next one comes too.
    EXPECT_EQ(testing::SendJSON(addr, "POST", "/api/admin/v1/establishments/" + est + "/customers", staff,
                                R"({"first_name":"Anna","last_name":"Ultima"})")
                  .status,
              201);
    EXPECT_TRUE(stream.UntilCount("customer.created", kConnections * kEach + 1));
  }
  if (!HasFailure()) fs::remove_all(dir);
}

// SQLite takes one server per database file, and the second says why it does not start.
TEST(OneServerPerSQLiteFile, TheSecondServerStopsWithAClearLine) {
  const auto dir = fs::temp_directory_path() / ("velmora-sqlite-once-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  {
    Server first(dir / "first", {{"VELMORA_DATA_DIR", (dir / "data").string()}});
    ASSERT_TRUE(first.Ready()) << first.Log();
    Server second(dir / "second", {{"VELMORA_DATA_DIR", (dir / "data").string()}});
    EXPECT_TRUE(Eventually([&] { return second.Log().find("another velmora process") != std::string::npos; }, 30s))
        << second.Log();
    EXPECT_NE(second.Log().find("SQLite takes one server per database"), std::string::npos);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::app
