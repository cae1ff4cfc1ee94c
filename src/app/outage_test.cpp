// `velmora serve` on a PostgreSQL server of the test's own that is stopped, started again and
// short of connections: the answers are 503 with Retry-After, never 500, and the log says it
// once an episode.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/pgcluster_testing.h"
#include "app/routes_testing.h"
#include "app/served_testing.h"
#include "app/servers_testing.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using apptest::Eventually;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

constexpr char kLogin[] = R"({"email":"owner@example.com","password":"a very long password"})";
constexpr char kUnavailable[] = "\"msg\":\"database unavailable";
constexpr char kAgain[] = "\"msg\":\"database answers again\"";
constexpr char kNoRoom[] = "\"msg\":\"the PostgreSQL server has fewer free connections than this server's pool";

// One connection held from outside, as another server's would be.
struct Held {
  explicit Held(const std::string& url) : c(PQconnectdb(url.c_str())) {}
  ~Held() { PQfinish(c); }
  bool Ok() const { return PQstatus(c) == CONNECTION_OK; }
  PGconn* c;
};

// The first value of the first row text answers on a connection of its own.
std::string Query(const apptest::PGCluster& cluster, const std::string& text) {
  Held admin(cluster.URL());
  PGresult* res = PQexec(admin.c, text.c_str());
  std::string out = PQntuples(res) > 0 ? PQgetvalue(res, 0, 0) : "";
  EXPECT_NE(PQresultStatus(res), PGRES_FATAL_ERROR) << PQresultErrorMessage(res);
  PQclear(res);
  return out;
}

class Outage : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmora-outage-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    server_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // A server on cluster's database, serving; its sign-in headers in staff_.
  bool Serve(const apptest::PGCluster& cluster, std::map<std::string, std::string> env = {}) {
    env["DATABASE_URL"] = cluster.URL();
    server_ = std::make_unique<apptest::ServerProcess>(testing::ServedEnv(dir_, env), dir_);
    server_->addr = server_->WaitListening();
    if (server_->addr.empty()) return false;
    // With few connections to spare, the jobs starting beside the sign-in may take them for a moment.
    Eventually([&] { return testing::SendJSON(server_->addr, "POST", "/api/admin/v1/auth/login", "", kLogin).status == 200; },
               10s);
    staff_ = testing::SignIn(server_->addr);
    return true;
  }
  // Serve, on a new establishment; its id.
  std::string ServeEstablishment(const apptest::PGCluster& cluster) {
    if (!Serve(cluster)) return "";
    return testing::CreateEstablishment(server_->addr, staff_);
  }
  testing::Answer List() { return testing::Send(server_->addr, "GET", "/api/admin/v1/establishments", staff_); }

  fs::path dir_;
  std::unique_ptr<apptest::ServerProcess> server_;
  std::string staff_;
};

TEST_F(Outage, AStoppedDatabaseAnswers503WithRetryAfterLoggedOnceAndServesAgainOnceBack) {
  apptest::PGCluster cluster;
  ASSERT_TRUE(cluster.Ok()) << cluster.Log();
  ASSERT_TRUE(Serve(cluster)) << server_->Err();
  ASSERT_EQ(List().status, 200);
  // The default room (100 connections) holds the default pool.
  EXPECT_EQ(Count(server_->Err(), kNoRoom), 0u) << server_->Err();

  ASSERT_TRUE(cluster.Stop()) << cluster.Log();
  // The connections the pool kept, then new ones refused; the sign-in and the probes alike.
  for (int i = 0; i < 6; ++i) {
    auto a = List();
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_EQ(a.json().value("type", ""), "service_unavailable") << a.body;
    EXPECT_NE(a.head.find("Retry-After: 5\r\n"), std::string::npos) << a.head;
  }
  auto login = testing::SendJSON(server_->addr, "POST", "/api/admin/v1/auth/login", "", kLogin);
  EXPECT_EQ(login.status, 503) << login.body;
  EXPECT_EQ(testing::Send(server_->addr, "GET", "/readyz").status, 503);
  // The background jobs, running each second meanwhile, add nothing to the one warning.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Count(server_->Err(), kUnavailable), 1u) << server_->Err();
  EXPECT_EQ(Count(server_->Err(), "\"msg\":\"request failed\""), 0u) << server_->Err();
  EXPECT_EQ(Count(server_->Err(), "\"msg\":\"job failed\""), 0u) << server_->Err();
  EXPECT_EQ(Count(server_->Err(), "\"msg\":\"job lease not taken\""), 0u) << server_->Err();

  ASSERT_TRUE(cluster.Start()) << cluster.Log();
  EXPECT_TRUE(Eventually([&] { return List().status == 200; }, 30s)) << server_->Err();
  EXPECT_TRUE(server_->WaitForErr(kAgain, 5s)) << server_->Err();
  EXPECT_EQ(Count(server_->Err(), kUnavailable), 1u) << server_->Err();

  // A second episode is told again.
  ASSERT_TRUE(cluster.Stop()) << cluster.Log();
  EXPECT_EQ(List().status, 503);
  // The log comes through a pipe, a moment after the answer.
  EXPECT_TRUE(Eventually([&] { return Count(server_->Err(), kUnavailable) == 2u; }, 5s)) << server_->Err();
}

// The limits' counters refused otherwise than by the database being away: a disk full (53100), a
// database read-only after a failover (25006), a count slower than the statement time-out (57014).
// Every call through a limiter (the public site, the pairing, an API key) answers 503
// service_unavailable with Retry-After and does not run; the log says so once an episode, however
// many calls and limiters meet it, and once that the limits count again.
TEST_F(Outage, LimitsThatCannotCountAnswer503AndAreToldOnceAnEpisode) {
  apptest::PGCluster cluster;
  ASSERT_TRUE(cluster.Ok()) << cluster.Log();
  const std::string est = ServeEstablishment(cluster);
  ASSERT_FALSE(est.empty()) << (server_ ? server_->Err() : "");
  const std::string api = "/api/admin/v1/establishments/" + est;
  auto key = testing::SendJSON(server_->addr, "POST", api + "/api-keys", staff_,
                               R"({"name":"Sito","scopes":["bookings.read"]})");
  ASSERT_EQ(key.status, 201) << key.body;
  const std::string bearer = "Authorization: Bearer " + key.json().value("secret", "") + "\r\n";
  struct Call {
    std::string method, target, headers, body;
  };
  const std::vector<Call> calls = {
      {"GET", "/api/public/v1/sole", "", ""},
      {"POST", "/api/device/v1/pair", "",
       R"({"code":"ABCD2345","name":"Tablet","platform":"android","kind":"mobile"})"},
      {"GET", api + "/customers", bearer, ""},
  };
  auto send = [&](const Call& c) {
    const std::string type = c.body.empty() ? "" : "application/json";
    return testing::Send(server_->addr, c.method, c.target, c.headers, type, c.body);
  };
  auto sql = [&](std::initializer_list<std::string> statements) {
    for (const auto& text : statements) Query(cluster, text);
  };
  sql({"CREATE FUNCTION disk_full() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
       "'could not extend file \"base/16384/16385\": No space left on device' USING ERRCODE = '53100'; END $$"});
  Held locker(cluster.URL());
  struct Failure {
    std::string name;
    std::function<void()> begin, end;
  };
  const std::vector<Failure> failures = {
      {"disk full",
       [&] {
         sql({"CREATE TRIGGER disk_full BEFORE INSERT OR UPDATE ON rate_counters FOR EACH ROW "
              "EXECUTE FUNCTION disk_full()"});
       },
       [&] { sql({"DROP TRIGGER disk_full ON rate_counters"}); }},
      {"read-only",
       [&] { sql({"ALTER SYSTEM SET default_transaction_read_only = on", "SELECT pg_reload_conf()"}); },
       [&] { sql({"ALTER SYSTEM RESET default_transaction_read_only", "SELECT pg_reload_conf()"}); }},
      {"statement timeout",
       [&] {
         sql({"ALTER SYSTEM SET statement_timeout = '200ms'", "SELECT pg_reload_conf()"});
         PQclear(PQexec(locker.c, "BEGIN; LOCK TABLE rate_counters IN ACCESS EXCLUSIVE MODE"));
       },
       [&] {
         PQclear(PQexec(locker.c, "COMMIT"));
         sql({"ALTER SYSTEM RESET statement_timeout", "SELECT pg_reload_conf()"});
       }},
  };
  constexpr char kCannot[] = "\"msg\":\"rate limits cannot count";
  constexpr char kCount[] = "\"msg\":\"rate limits count again\"";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    const auto& f = failures[i];
    SCOPED_TRACE(f.name);
    f.begin();
    // The servers' connections take a reloaded setting at their next statement.
    EXPECT_TRUE(Eventually([&] { return send(calls[0]).status == 503; }, 10s)) << server_->Err();
    for (int round = 0; round < 3; ++round) {
      for (const auto& c : calls) {
        SCOPED_TRACE(c.target);
        const auto a = send(c);
        EXPECT_EQ(a.status, 503) << a.body;
        EXPECT_EQ(a.json().value("type", ""), "service_unavailable") << a.body;
        EXPECT_NE(a.head.find("Retry-After: 5\r\n"), std::string::npos) << a.head;
      }
    }
    f.end();
    EXPECT_TRUE(Eventually([&] {
      return std::ranges::none_of(calls, [&](const Call& c) { return send(c).status == 503; });
    }, 10s)) << server_->Err();
    // The log comes through a pipe, a moment after the answers.
    EXPECT_TRUE(Eventually([&] { return Count(server_->Err(), kCount) == i + 1; }, 5s)) << server_->Err();
    EXPECT_EQ(Count(server_->Err(), kCannot), i + 1) << server_->Err();
  }
  EXPECT_EQ(Count(server_->Err(), "\"msg\":\"request failed\""), 0u) << server_->Err();
}

// The "Authorization" header line of a device paired on establishment est.
std::string PairedDevice(const std::string& addr, const std::string& staff, const std::string& est) {
  auto code = testing::SendJSON(addr, "POST", "/api/admin/v1/establishments/" + est + "/devices/pairing-codes", staff,
                                R"({"kind":"mobile"})");
  EXPECT_EQ(code.status, 201) << code.body;
  auto paired = testing::SendJSON(
      addr, "POST", "/api/device/v1/pair", "",
      nlohmann::json{{"code", code.json().value("code", "")}, {"name", "Tablet"}, {"platform", "android"}, {"kind", "mobile"}}
          .dump());
  EXPECT_EQ(paired.status, 201) << paired.body;
  return "Authorization: Bearer " + paired.json().value("token", "") + "\r\n";
}

// Every operation of the route table, once, with the database away: the staff's with their session,
// the devices' with their token, the public site's and the pairing as anyone. Each answers 503
// service_unavailable with Retry-After, the per-address limits in front of the public site and the
// pairing included, and nothing is logged as a crash.
TEST_F(Outage, EveryRouteAnswers503WithRetryAfterWhileTheDatabaseIsAway) {
  apptest::PGCluster cluster;
  ASSERT_TRUE(cluster.Ok()) << cluster.Log();
  const std::string est = ServeEstablishment(cluster);
  ASSERT_FALSE(est.empty()) << (server_ ? server_->Err() : "");
  const std::string device = PairedDevice(server_->addr, staff_, est);
  // Answered apart: the liveness probe (200), the readiness probe (503 with its own document) and
  // the desktop program's area, which a server does not offer (404).
  const std::set<std::string_view> apart{"/healthz", "/readyz"};

  ASSERT_TRUE(cluster.Stop()) << cluster.Log();
  std::set<std::string> groups;
  for (const auto& op : http::api::kOperations) {
    const auto r = testing::Build(op, {{"establishmentId", est}, {"slug", "sole"}, {"provider", "stripe"}});
    const bool device_area = r.target.starts_with("/api/device/") && !r.target.starts_with("/api/device/v1/pair");
    const std::string who = r.target.starts_with("/api/admin/") ? staff_ : device_area ? device : "";
    SCOPED_TRACE(std::string(op.name) + " " + r.method + " " + r.target);
    const auto a = testing::Send(server_->addr, r.method, r.target, r.headers + who, r.content_type, r.body);
    EXPECT_NE(a.status, 500) << a.body;
    if (apart.contains(op.path) || op.path.starts_with("/api/desktop/")) continue;
    groups.insert(r.target.substr(0, r.target.find('/', 5)));
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_NE(a.head.find("Retry-After: 5\r\n"), std::string::npos) << a.head;
    // A live stream is read to its head only.
    if (r.target.find("/stream") == std::string::npos) {
      EXPECT_EQ(a.json().value("type", ""), "service_unavailable") << a.body;
    }
  }
  EXPECT_EQ(groups, (std::set<std::string>{"/api/admin", "/api/device", "/api/public", "/webhooks"}));
  EXPECT_EQ(Count(server_->Err(), "panic"), 0u) << server_->Err();
}

// Over an outage of 5 seconds the log tells it once: "database unavailable" as it begins and
// "database answers again" as it ends. Nothing else, though the live stream reads the outbox five
// times a second meanwhile and the dispatcher was handing events to the sinks as it began.
TEST_F(Outage, AFiveSecondOutageIsToldByThePoolAloneOnceAsItBeginsAndOnceAsItEnds) {
  apptest::PGCluster cluster;
  ASSERT_TRUE(cluster.Ok()) << cluster.Log();
  const std::string est = ServeEstablishment(cluster);
  ASSERT_FALSE(est.empty()) << (server_ ? server_->Err() : "");
  // The notification sink reads the e-mail settings of each event's establishment: held behind a
  // lock on them, the dispatcher is still in its batch when the database goes.
  Held locker(cluster.URL());
  PQclear(PQexec(locker.c, "BEGIN; LOCK TABLE online_settings IN ACCESS EXCLUSIVE MODE"));
  Query(cluster, "INSERT INTO outbox_events (id, establishment_id, type, occurred_at, created_at) SELECT "
                 "gen_random_uuid(), '" + est + "', 'booking.modified', now(), now() FROM generate_series(1, 5)");
  EXPECT_TRUE(Eventually(
      [&] {
        return Query(cluster, "SELECT count(*) FROM outbox_events WHERE claimed_until IS NOT NULL AND "
                              "dispatched_at IS NULL") == "5" &&
               Query(cluster, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'") != "0";
      },
      10s)) << server_->Err();

  const auto before = server_->Err().size();
  ASSERT_TRUE(cluster.Stop()) << cluster.Log();
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(cluster.Start()) << cluster.Log();
  ASSERT_TRUE(server_->WaitForErr(kAgain, 30s)) << server_->Err();
  // Long enough for the stream's reads and the jobs to run again once it is back.
  std::this_thread::sleep_for(1500ms);
  const auto said = server_->Err().substr(before);
  EXPECT_EQ(Count(said, "\n"), 2u) << said;
  EXPECT_EQ(Count(said, kUnavailable), 1u) << said;
  EXPECT_EQ(Count(said, kAgain), 1u) << said;
}

TEST_F(Outage, APoolLargerThanTheFreeConnectionsIsToldAtStartAndABurstPastThemAnswers503) {
  // 12 connections, 3 of them kept for superusers, 5 taken by others (as other servers would):
  // 4 left for a pool of 12.
  apptest::PGCluster cluster("-c max_connections=12");
  ASSERT_TRUE(cluster.Ok()) << cluster.Log();
  std::vector<std::unique_ptr<Held>> others;
  for (int i = 0; i < 5; ++i) {
    others.push_back(std::make_unique<Held>(cluster.URL()));
    ASSERT_TRUE(others.back()->Ok()) << PQerrorMessage(others.back()->c);
  }
  ASSERT_TRUE(Serve(cluster, {{"VELMORA_WORKERS", "8"}})) << server_->Err();
  const auto log = server_->Err();
  ASSERT_EQ(Count(log, kNoRoom), 1u) << log;
  const auto at = log.find(kNoRoom);
  const auto line = log.substr(at, log.find('\n', at) - at);
  for (const char* says : {"max_connections", "VELMORA_DB_POOL_SIZE", "VELMORA_WORKERS", "\"pool\":12", "\"free\":4"}) {
    EXPECT_NE(line.find(says), std::string::npos) << says << " in " << line;
  }

  // Every request held inside the database by a lock on what it reads (taken by one of the others),
  // and the slots still free taken too: the requests beyond the connections the server holds need one more and are refused
  // it, however the burst falls.
  Held& locker = *others.front();
  for (int i = 0; i < 12; ++i) {
    auto more = std::make_unique<Held>(cluster.URL());
    if (!more->Ok()) break;
    others.push_back(std::move(more));
  }
  PQclear(PQexec(locker.c, "BEGIN; LOCK TABLE establishments IN ACCESS EXCLUSIVE MODE"));
  std::atomic<int> ok{0}, unavailable{0}, other{0};
  std::vector<std::thread> burst;
  for (int t = 0; t < 16; ++t) {
    burst.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        auto a = List();
        (a.status == 200 ? ok : a.status == 503 && a.json().value("type", "") == "service_unavailable" ? unavailable
                                                                                                       : other)++;
      }
    });
  }
  EXPECT_TRUE(Eventually([&] { return unavailable.load() > 0; }, 20s)) << server_->Err();
  PQclear(PQexec(locker.c, "COMMIT"));
  for (auto& t : burst) t.join();
  EXPECT_EQ(other.load(), 0) << server_->Err();
  EXPECT_EQ(Count(server_->Err(), "\"msg\":\"request failed\""), 0u) << server_->Err();

  others.clear();
  EXPECT_TRUE(Eventually([&] { return List().status == 200; }, 10s)) << server_->Err();
}

// A creation cut off by the outage while it ran answers 503, and its claim on the key, which could
// not be dropped then, is dropped once the database is back: the repetition runs instead of being
// refused as still in progress until the claim is 5 minutes old.
TEST_F(Outage, ACreationCutOffByTheOutageRunsWhenRepeatedOnceTheDatabaseIsBack) {
  apptest::PGCluster cluster;
  ASSERT_TRUE(cluster.Ok()) << cluster.Log();
  ASSERT_TRUE(Serve(cluster)) << server_->Err();
  auto sql = [&](const std::string& text) { return Query(cluster, text); };
  sql("CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(30); RETURN NEW; END $$; "
      "CREATE TRIGGER slow BEFORE INSERT ON establishments FOR EACH ROW EXECUTE FUNCTION slow()");
  const std::string headers = staff_ + "Idempotency-Key: cut-off-0001\r\n";
  const std::string body = R"({"name":"Lido Sole","slug":"sole"})";
  auto send = [&] { return testing::SendJSON(server_->addr, "POST", "/api/admin/v1/establishments", headers, body); };
  auto cut = std::async(std::launch::async, send);
  EXPECT_TRUE(Eventually([&] { return sql("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'") == "1"; },
                         10s));
  ASSERT_TRUE(cluster.Stop()) << cluster.Log();
  auto first = cut.get();
  EXPECT_EQ(first.status, 503) << first.body;

  ASSERT_TRUE(cluster.Start()) << cluster.Log();
  sql("DROP TRIGGER slow ON establishments");
  testing::Answer again;
  EXPECT_TRUE(Eventually([&] { return (again = send()).status != 503; }, 30s)) << server_->Err();
  EXPECT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(sql("SELECT count(*) FROM establishments WHERE slug = 'sole'"), "1");
  EXPECT_EQ(Count(server_->Err(), "\"msg\":\"release idempotency key\""), 0u) << server_->Err();
}

}  // namespace
}  // namespace velmora::app
