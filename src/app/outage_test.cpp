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
#include "store/db.h"
#include "store/small_disk_testing.h"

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
// The start of a log line of msg (kUnavailable, kAgain) for the cause, whose field comes first.
std::string Told(std::string msg, const std::string& cause) {
  if (!msg.ends_with('"')) msg += '"';
  return msg + ",\"cause\":\"" + cause + "\"";
}
// 503 service_unavailable with Retry-After (a live stream is read to its head only: no body).
void ExpectServiceUnavailable(const testing::Answer& a, bool stream = false) {
  EXPECT_EQ(a.status, 503) << a.body;
  EXPECT_NE(a.head.find("Retry-After: 5\r\n"), std::string::npos) << a.head;
  if (!stream) {
    EXPECT_EQ(a.json().value("type", ""), "service_unavailable") << a.body;
  }
}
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
// service_unavailable with Retry-After and does not run; the log tells each cause once an episode,
// however many calls and limiters meet it, and once that it has passed.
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
    std::string name, cause;
    std::function<void()> begin, end;
  };
  const std::vector<Failure> failures = {
      {"disk full", "disk full",
       [&] {
         sql({"CREATE TRIGGER disk_full BEFORE INSERT OR UPDATE ON rate_counters FOR EACH ROW "
              "EXECUTE FUNCTION disk_full()"});
       },
       [&] { sql({"DROP TRIGGER disk_full ON rate_counters"}); }},
      {"read-only", "read-only",
       [&] { sql({"ALTER SYSTEM SET default_transaction_read_only = on", "SELECT pg_reload_conf()"}); },
       [&] { sql({"ALTER SYSTEM RESET default_transaction_read_only", "SELECT pg_reload_conf()"}); }},
      {"statement timeout", "statement timeout",
       [&] {
         sql({"ALTER SYSTEM SET statement_timeout = '200ms'", "SELECT pg_reload_conf()"});
         PQclear(PQexec(locker.c, "BEGIN; LOCK TABLE rate_counters IN ACCESS EXCLUSIVE MODE"));
       },
       [&] {
         PQclear(PQexec(locker.c, "COMMIT"));
         sql({"ALTER SYSTEM RESET statement_timeout", "SELECT pg_reload_conf()"});
       }},
  };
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
    // Its end is told once its failures have stopped for the quiet time and a count passes; the log
    // comes through a pipe, a moment after the answers.
    EXPECT_TRUE(Eventually([&] {
      send(calls[0]);
      return Count(server_->Err(), Told(kAgain, f.cause)) == 1u;
    }, 15s)) << server_->Err();
    EXPECT_EQ(Count(server_->Err(), Told(kUnavailable, f.cause)), 1u) << server_->Err();
  }
  EXPECT_EQ(Count(server_->Err(), "\"msg\":\"rate limits cannot count"), 0u) << server_->Err();
  EXPECT_EQ(Count(server_->Err(), "\"msg\":\"request failed\""), 0u) << server_->Err();
}

// The counts that the sign-in and the checkout keep themselves, past the middleware's limits,
// refused by a full disk (53100): the sign-in and a manage-link request answer 503
// service_unavailable with Retry-After, not 500, while the requests that count nothing go on.
TEST_F(Outage, TheSignInsAndTheCheckoutsOwnCountsRefusedAnswer503) {
  apptest::PGCluster cluster;
  ASSERT_TRUE(cluster.Ok()) << cluster.Log();
  ASSERT_FALSE(ServeEstablishment(cluster).empty()) << (server_ ? server_->Err() : "");
  Query(cluster, "CREATE FUNCTION disk_full() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
                 "'could not extend file: No space left on device' USING ERRCODE = '53100'; END $$");
  Query(cluster, "CREATE TRIGGER disk_full BEFORE INSERT OR UPDATE ON rate_counters FOR EACH ROW WHEN (NEW.bucket IN "
                 "('login.ip', 'checkout.links_ip')) EXECUTE FUNCTION disk_full()");
  auto login = [&] { return testing::SendJSON(server_->addr, "POST", "/api/admin/v1/auth/login", "", kLogin); };
  auto link = [&] {
    return testing::SendJSON(server_->addr, "POST", "/api/public/v1/sole/manage-links", "",
                             R"({"email":"anna@example.com","code":"ABC123"})");
  };
  ExpectServiceUnavailable(login());
  ExpectServiceUnavailable(link());
  EXPECT_EQ(List().status, 200);
  Query(cluster, "DROP TRIGGER disk_full ON rate_counters");
  EXPECT_EQ(login().status, 200);
  EXPECT_EQ(link().status, 202);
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

// Each operation of the route table, once: the staff's with their session, the devices' with their
// token, the public site's and the pairing as anyone, a few at a time.
struct Walked {
  const http::api::OperationInfo* op;
  testing::Route route;
  testing::Answer answer;
};
std::vector<Walked> WalkEveryRoute(const std::string& addr, const std::string& staff, const std::string& device,
                                   const std::string& est) {
  std::vector<Walked> out;
  for (const auto& op : http::api::kOperations) {
    auto r = testing::Build(op, {{"establishmentId", est}, {"slug", "sole"}, {"provider", "stripe"}});
    const bool device_area = r.target.starts_with("/api/device/") && !r.target.starts_with("/api/device/v1/pair");
    r.headers += r.target.starts_with("/api/admin/") ? staff : device_area ? device : "";
    out.push_back(Walked{&op, std::move(r), {}});
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> walkers;
  for (int t = 0; t < 8; ++t) {
    walkers.emplace_back([&] {
      for (std::size_t i = next++; i < out.size(); i = next++) {
        const auto& r = out[i].route;
        out[i].answer = testing::Send(addr, r.method, r.target, r.headers, r.content_type, r.body);
      }
    });
  }
  for (auto& w : walkers) w.join();
  return out;
}

// Answered apart from the database: the liveness probe (200), the readiness probe (503 with its own
// document) and the desktop program's area, which a server does not offer (404).
bool Apart(const http::api::OperationInfo& op) {
  return op.path == "/healthz" || op.path == "/readyz" || op.path.starts_with("/api/desktop/");
}

void ExpectUnavailable(const Walked& w) {
  SCOPED_TRACE(std::string(w.op->name) + " " + w.route.method + " " + w.route.target);
  ExpectServiceUnavailable(w.answer, w.route.target.find("/stream") != std::string::npos);
}

// Every operation of the route table, once, with the database away: each answers 503
// service_unavailable with Retry-After, the per-address limits in front of the public site and the
// pairing included, and nothing is logged as a crash.
TEST_F(Outage, EveryRouteAnswers503WithRetryAfterWhileTheDatabaseIsAway) {
  apptest::PGCluster cluster;
  ASSERT_TRUE(cluster.Ok()) << cluster.Log();
  const std::string est = ServeEstablishment(cluster);
  ASSERT_FALSE(est.empty()) << (server_ ? server_->Err() : "");
  const std::string device = PairedDevice(server_->addr, staff_, est);

  ASSERT_TRUE(cluster.Stop()) << cluster.Log();
  std::set<std::string> groups;
  for (const auto& w : WalkEveryRoute(server_->addr, staff_, device, est)) {
    EXPECT_NE(w.answer.status, 500) << w.op->name << ": " << w.answer.body;
    if (Apart(*w.op)) continue;
    groups.insert(w.route.target.substr(0, w.route.target.find('/', 5)));
    ExpectUnavailable(w);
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

// The log of the server written since from (an offset in it), but for the access log's line of
// each request.
std::string Since(apptest::ServerProcess& server, std::size_t from) {
  std::string out;
  const auto text = server.Err().substr(from);
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const auto line = text.substr(at, end - at);
    if (line.find("\"msg\":\"http request\"") == std::string::npos) out += line + "\n";
  }
  return out;
}

// After a failover the database is read-only (25006): every write that reaches it answers 503
// service_unavailable with Retry-After, the sign-in and keyed creations included, reads go on, and
// nothing of a refused request is kept. The log says it once, however many requests, jobs and
// stream reads meet it, and once that it has passed.
TEST_F(Outage, ADatabaseReadOnlyRefusesEveryWriteWith503KeepsNothingAndIsToldOnce) {
  apptest::PGCluster cluster;
  ASSERT_TRUE(cluster.Ok()) << cluster.Log();
  const std::string est = ServeEstablishment(cluster);
  ASSERT_FALSE(est.empty()) << (server_ ? server_->Err() : "");
  const std::string device = PairedDevice(server_->addr, staff_, est);
  const std::string api = "/api/admin/v1/establishments/" + est;
  // A live panel, so that the stream reads the outbox meanwhile.
  apptest::StaffStream panel(server_->addr, est, staff_);
  ASSERT_TRUE(panel.Open());
  int made = 0;
  auto create = [&](const std::string& key) {
    const std::string headers = staff_ + (key.empty() ? "" : "Idempotency-Key: " + key + "\r\n");
    auto a = testing::SendJSON(server_->addr, "POST", api + "/customers", headers,
                               R"({"first_name":"Anna","last_name":"Rossi"})");
    made += a.status == 201;
    return a;
  };
  auto sql = [&](std::initializer_list<std::string> statements) {
    for (const auto& text : statements) Query(cluster, text);
  };
  ASSERT_EQ(create("").status, 201);

  const auto from = server_->Err().size();
  sql({"ALTER SYSTEM SET default_transaction_read_only = on", "SELECT pg_reload_conf()"});
  ASSERT_TRUE(Eventually([&] { return create("").status == 503; }, 10s)) << server_->Err();
  for (const auto& a : {create(""), create("read-only-0001"), create("read-only-0001"),
                        testing::SendJSON(server_->addr, "POST", "/api/admin/v1/auth/login", "", kLogin)}) {
    ExpectServiceUnavailable(a);
  }
  EXPECT_EQ(List().status, 200);
  for (const auto& w : WalkEveryRoute(server_->addr, staff_, device, est)) {
    SCOPED_TRACE(std::string(w.op->name) + " " + w.route.method + " " + w.route.target);
    EXPECT_NE(w.answer.status, 500) << w.answer.body;
    if (w.answer.status == 503 && !Apart(*w.op)) ExpectUnavailable(w);
  }
  // The jobs and the stream's reads, every second and five times a second, add nothing.
  std::this_thread::sleep_for(2500ms);
  const auto said = Since(*server_, from);
  EXPECT_EQ(Count(said, "\n"), 1u) << said;
  EXPECT_EQ(Count(server_->Err(), Told(kUnavailable, "read-only")), 1u) << server_->Err();

  sql({"ALTER SYSTEM RESET default_transaction_read_only", "SELECT pg_reload_conf()"});
  // The key refused meanwhile was never taken: it runs now, once.
  testing::Answer again;
  ASSERT_TRUE(Eventually([&] { return (again = create("read-only-0001")).status != 503; }, 10s)) << server_->Err();
  EXPECT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(again.head.find("Idempotent-Replayed"), std::string::npos) << again.head;
  EXPECT_TRUE(Eventually([&] {
    create("");
    return Count(server_->Err(), Told(kAgain, "read-only")) == 1u;
  }, 15s)) << server_->Err();
  EXPECT_EQ(Query(cluster, "SELECT count(*) FROM customers"), std::to_string(made));
  EXPECT_EQ(Count(server_->Err(), "\"msg\":\"request failed\""), 0u) << server_->Err();
}

// Every statement slower than the statement time-out (57014), all the tables held locked from
// outside: every route answers 503 service_unavailable with Retry-After, as with the database away,
// and the log says it once, and once that it has passed.
TEST_F(Outage, AStatementTimeOutOnEveryTableAnswers503OnEveryRouteAndIsToldOnce) {
  apptest::PGCluster cluster;
  ASSERT_TRUE(cluster.Ok()) << cluster.Log();
  const std::string est = ServeEstablishment(cluster);
  ASSERT_FALSE(est.empty()) << (server_ ? server_->Err() : "");
  const std::string device = PairedDevice(server_->addr, staff_, est);
  Query(cluster, "ALTER SYSTEM SET statement_timeout = '200ms'");
  Query(cluster, "SELECT pg_reload_conf()");
  // The server's connections take the setting with their next statement; the locker keeps none.
  std::this_thread::sleep_for(500ms);
  Held locker(cluster.URL());
  auto locked = PQexec(locker.c,
                       "SET statement_timeout = 0; BEGIN; DO $$ DECLARE t text; BEGIN FOR t IN SELECT "
                       "quote_ident(tablename) FROM pg_tables WHERE schemaname = 'public' LOOP EXECUTE 'LOCK TABLE ' "
                       "|| t || ' IN ACCESS EXCLUSIVE MODE'; END LOOP; END $$");
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQresultErrorMessage(locked);
  PQclear(locked);

  const auto from = server_->Err().size();
  for (const auto& w : WalkEveryRoute(server_->addr, staff_, device, est)) {
    EXPECT_NE(w.answer.status, 500) << w.op->name << ": " << w.answer.body;
    if (!Apart(*w.op)) ExpectUnavailable(w);
  }
  std::this_thread::sleep_for(1500ms);
  const auto said = Since(*server_, from);
  EXPECT_EQ(Count(said, "\n"), 1u) << said;
  EXPECT_EQ(Count(said, Told(kUnavailable, "statement timeout")), 1u) << said;

  PQclear(PQexec(locker.c, "COMMIT"));
  EXPECT_TRUE(Eventually([&] { return List().status == 200 && Count(server_->Err(), Told(kAgain, "statement timeout")) == 1u; },
                         15s)) << server_->Err();
  EXPECT_EQ(Count(server_->Err(), "\"msg\":\"request failed\""), 0u) << server_->Err();
}

// On SQLite with the data folder on a disk that is full: keyed and unkeyed creations answer 503
// service_unavailable with Retry-After (a keyed one never the 409 of a claim lost to a repeat,
// since none ran), nothing is kept, and the key refused runs once the disk has room again.
TEST_F(Outage, AFullDiskAnswers503ToKeyedAndUnkeyedCreationsAndKeepsNothing) {
  store::testing::SmallDisk disk(64);
  if (!disk.Ok()) GTEST_SKIP() << "no file system of the test's own: " << disk.Why();
  server_ = std::make_unique<apptest::ServerProcess>(testing::ServedEnv(disk.Dir()), dir_);
  server_->addr = server_->WaitListening();
  ASSERT_FALSE(server_->addr.empty()) << server_->Err();
  staff_ = testing::SignIn(server_->addr);
  const std::string est = testing::CreateEstablishment(server_->addr, staff_);
  ASSERT_FALSE(est.empty());
  const std::string api = "/api/admin/v1/establishments/" + est;
  auto create = [&](const std::string& key) {
    const std::string headers = staff_ + (key.empty() ? "" : "Idempotency-Key: " + key + "\r\n");
    return testing::SendJSON(server_->addr, "POST", api + "/customers", headers,
                             R"({"first_name":"Anna","last_name":"Rossi"})");
  };
  // The log emptied into the database, then the disk filled: the next commit has to grow the log.
  auto db = store::Open(Context::Background(), "", (disk.Dir() / "velmora.db").string(), false);
  const auto wal = disk.Dir() / "velmora.db-wal";
  ASSERT_TRUE(Eventually([&] {
    db->QueryOne(Context::Background(), "PRAGMA wal_checkpoint(TRUNCATE)");
    return fs::file_size(wal) == 0;
  }, 10s));
  ASSERT_TRUE(disk.Fill());

  const auto from = server_->Err().size();
  for (const auto& key : {"full-disk-0001", "", "full-disk-0001", ""}) {
    SCOPED_TRACE(key);
    ExpectServiceUnavailable(create(key));
  }
  std::this_thread::sleep_for(1500ms);
  const auto said = Since(*server_, from);
  EXPECT_EQ(Count(said, "\n"), 1u) << said;
  EXPECT_EQ(Count(said, Told(kUnavailable, "disk full")), 1u) << said;

  disk.Free();
  const auto first = create("full-disk-0001");
  EXPECT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.head.find("Idempotent-Replayed"), std::string::npos) << first.head;
  const auto repeat = create("full-disk-0001");
  EXPECT_EQ(repeat.status, 201) << repeat.body;
  EXPECT_NE(repeat.head.find("Idempotent-Replayed: true"), std::string::npos) << repeat.head;
  EXPECT_EQ(db->QueryOne(Context::Background(), "SELECT count(*) FROM customers").Get<std::int64_t>(0), 1);
  db.reset();
  server_.reset();
}

}  // namespace
}  // namespace velmora::app
