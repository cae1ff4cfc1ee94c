// The desk's large screens through the assembled server over loopback HTTP, on a 1,000-spot map
// where every spot is taken on 1 July of next year: the day board, availability, the planning grid
// of a week, a spot's season calendar, the lifeguard list and the public site's availability and
// calendar, each beside the session list read of the same run as the yardstick. One client, then 16 at once
// on kept-alive connections, reading answers the server keeps ("kept"), then each round after a
// change to a booking on the beach ("changed"); p50 and p99 per request in milliseconds.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "app/app.h"
#include "core/context.h"
#include "crypto/base64.h"
#include "core/uuid.h"
#include "http/server/testing.h"
#include "quick.h"
#include "store/seed_testing.h"
#include "store/testing.h"
#include "store_fill.h"

namespace velmora {
namespace {

constexpr char kEmail[] = "owner@bench.example";
constexpr char kPassword[] = "correct horse battery staple";

std::string NewSecretKey() {
  std::string key(32, '\0');
  RandomBytes(key.data(), key.size());
  return crypto::EncodeBase64(key);
}

// The values of the cookies an answer's head sets, as one Cookie header value.
std::string CookiesOf(const std::string& head) {
  std::string out;
  for (std::size_t at = 0; (at = head.find("\r\nSet-Cookie: ", at)) != std::string::npos;) {
    at += 14;
    auto end = head.find_first_of(";\r", at);
    if (!out.empty()) out += "; ";
    out += head.substr(at, end - at);
  }
  return out;
}

int StatusOf(const std::string& head) { return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0; }

// The assembled server of one dialect, its beach seeded, the owner signed in.
struct Served {
  std::filesystem::path dir;
  std::unique_ptr<store::TestDB> pg;  // the schema the PostgreSQL server runs in
  std::unique_ptr<app::App> app;
  CancelFunc stop;
  std::thread run;
  std::string addr, headers, base, spot, booking;
  std::string year;  // of the season: the next, so that no stay of the beach is over
  long changes = 0;
  std::string failure;

  ~Served() {
    if (run.joinable()) {
      stop();
      run.join();
    }
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void Start(Served& s, const std::string& dialect) {
  s.dir = std::filesystem::temp_directory_path() / ("velmora-screens-" + NewUUIDv7());
  std::filesystem::create_directories(s.dir);
  std::map<std::string, std::string> env = {
      {"VELMORA_ADDR", "127.0.0.1:0"},
      {"VELMORA_DATA_DIR", s.dir.string()},
      {"VELMORA_BASE_URL", "http://127.0.0.1"},
      {"VELMORA_SECRET_KEY", NewSecretKey()},
      {"VELMORA_BOOTSTRAP_OWNER_EMAIL", kEmail},
      {"VELMORA_BOOTSTRAP_OWNER_NAME", "Bench Owner"},
      {"VELMORA_BOOTSTRAP_OWNER_ORG", "Bench"},
      {"VELMORA_ADMIN_PASSWORD", kPassword},
      {"VELMORA_REQUIRE_TOTP_FOR_OWNERS", "false"},
      {"VELMORA_LOG_LEVEL", "error"},
      // The load comes from one address: the public site's limit per address would answer 429.
      {"VELMORA_PUBLIC_READS_PER_MINUTE", "100000000"},
  };
  if (dialect == "postgres") {
    // An empty schema of the test server: the server migrates it as it would its own database.
    s.pg = std::make_unique<store::TestDB>(dialect);
    env["DATABASE_URL"] = s.pg->url;
  }
  app::Options opts;
  opts.Version = "bench";
  opts.Signals = false;
  s.app = app::App::New(config::Parse(config::MapLookup(env)), opts);

  auto ctx = Context::Background();
  store::DB& db = s.app->DB();
  store::seed::World w;
  w.q = &db;
  w.org = db.QueryOne(ctx, "SELECT id FROM organizations", {}).Get<std::string>(0);
  auto est = w.Establishment("lido-bench");
  const long spots = bench::Scale(1000, 20);
  auto beach = bench::FillBeach(ctx, db, w, est, spots);
  // Stays already over would be completed by the server as it starts, and read as such.
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  s.year = std::to_string(utc.tm_year + 1900 + 1);
  bench::FillSeason(ctx, db, w, est, beach, spots, std::stoi(s.year));
  // Open to the public site, whose zones are all shown online.
  w.Exec("UPDATE establishments SET booking_enabled = $1 WHERE id = $2", {true, est.ID()});
  s.base = "/api/admin/v1/establishments/" + est.ID();
  s.spot = db.QueryOne(ctx, "SELECT id FROM spots WHERE establishment_id = $1 ORDER BY number LIMIT 1", {est.ID()})
               .Get<std::string>(0);
  s.booking = db.QueryOne(ctx, "SELECT id FROM bookings WHERE establishment_id = $1 ORDER BY id LIMIT 1", {est.ID()})
                  .Get<std::string>(0);

  auto [run_ctx, stop] = WithCancel(Context::Background());
  s.stop = stop;
  s.run = std::thread([&s, c = run_ctx] { s.app->Run(c); });
  if (!s.app->WaitReady(Context::Background())) {
    s.failure = "server did not start";
    return;
  }
  s.addr = s.app->Addr();
  http::server::testing::Client c(s.addr);
  const std::string login = std::string(R"({"email":")") + kEmail + R"(","password":")" + kPassword + R"("})";
  c.Send("POST /api/admin/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(login.size()) + "\r\n\r\n" + login);
  auto answer = c.ReadAnswer();
  if (StatusOf(answer) != 200) {
    s.failure = "login: " + answer.substr(0, 300);
    return;
  }
  s.headers = "Cookie: " + CookiesOf(answer.substr(0, answer.find("\r\n\r\n") + 2)) + "\r\n";
}

Served& ServerOf(const std::string& dialect) {
  auto [it, fresh] = bench::Fixtures<Served>().try_emplace(dialect);
  if (fresh) Start(it->second, dialect);
  return it->second;
}

struct Screen {
  const char* name;
  std::string (*target)(const Served&);
};

const Screen kScreens[] = {
    {"session_list", [](const Served&) { return std::string("/api/admin/v1/establishments"); }},
    {"day_board", [](const Served& s) { return s.base + "/operations/day?date=" + s.year + "-07-01"; }},
    {"availability",
     [](const Served& s) { return s.base + "/availability?from=" + s.year + "-07-01&to=" + s.year + "-07-01"; }},
    {"planning_week",
     [](const Served& s) { return s.base + "/planning?from=" + s.year + "-06-29&to=" + s.year + "-07-05"; }},
    {"spot_calendar", [](const Served& s) { return s.base + "/spots/" + s.spot + "/calendar"; }},
    {"lifeguard_list", [](const Served& s) { return s.base + "/operations/lifeguard-list?date=" + s.year + "-07-01"; }},
    {"public_availability",
     [](const Served& s) {
       return "/api/public/v1/lido-bench/availability?from=" + s.year + "-07-01&to=" + s.year + "-07-01&slots=FULL";
     }},
    {"public_calendar", [](const Served& s) { return "/api/public/v1/lido-bench/calendar?month=" + s.year + "-07"; }},
};

double Percentile(std::vector<double>& ms, double p) {
  if (ms.empty()) return 0;
  auto k = static_cast<std::size_t>(p * static_cast<double>(ms.size() - 1) + 0.5);
  std::nth_element(ms.begin(), ms.begin() + static_cast<long>(k), ms.end());
  return ms[k];
}

// A change to a row every screen of the beach shows, as a desk's note on a booking is: the answers
// kept until then are of no more use.
void Change(Served& s) {
  s.app->DB().Exec(Context::Background(), "UPDATE bookings SET notes_internal = $1 WHERE id = $2",
                   {"nota " + std::to_string(++s.changes), s.booking});
}

// Each round, a change first when `changed`, then each of `clients` threads on its own kept-alive
// connection sends one request; one client sends its requests one after the other. Without
// changes the answers come from what the server keeps; after each, the first reader builds it.
void BM_Screen(benchmark::State& state, const std::string& dialect, const Screen& screen, int clients, bool changed) {
  if (!store::TestDialectAvailable(dialect)) return bench::SkipNoDatabase(state);
  Served& s = ServerOf(dialect);
  if (!s.failure.empty()) return state.SkipWithError(s.failure.c_str());
  const std::string target = screen.target(s);
  const int rounds = static_cast<int>(bench::Scale(clients == 1 ? 100 : 16, 2));
  std::vector<double> ms;
  std::size_t bytes = 0;
  std::string error;
  for (auto _ : state) {
    std::vector<std::unique_ptr<http::server::testing::Client>> conns;
    try {
      for (int c = 0; c < clients; ++c) {
        conns.push_back(std::make_unique<http::server::testing::Client>(s.addr));
        conns.back()->ReadTimeout(std::chrono::seconds(60));
      }
    } catch (const std::exception& e) {
      error = e.what();
      break;
    }
    std::vector<std::vector<double>> took(static_cast<std::size_t>(clients));
    std::vector<std::string> errors(static_cast<std::size_t>(clients));
    auto one = [&](int c) {
      try {
        auto t0 = std::chrono::steady_clock::now();
        auto [head, body] = conns[static_cast<std::size_t>(c)]->Exchange("GET", target, s.headers);
        auto t1 = std::chrono::steady_clock::now();
        if (StatusOf(head) != 200) {
          errors[static_cast<std::size_t>(c)] = target + ": " + head.substr(0, 40) + body.substr(0, 300);
          return;
        }
        if (c == 0) bytes = body.size();
        took[static_cast<std::size_t>(c)].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      } catch (const std::exception& e) {
        errors[static_cast<std::size_t>(c)] = e.what();
      }
    };
    for (int round = 0; round < rounds && error.empty(); ++round) {
      if (changed) Change(s);
      if (clients == 1) {
        one(0);
      } else {
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) threads.emplace_back(one, c);
        for (auto& t : threads) t.join();
      }
      for (auto& e : errors)
        if (!e.empty()) error = e;
    }
    for (auto& t : took) ms.insert(ms.end(), t.begin(), t.end());
  }
  if (!error.empty()) return state.SkipWithError(error.c_str());
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  state.counters["KB"] = static_cast<double>(bytes) / 1024.0;
  state.counters["requests"] = static_cast<double>(ms.size());
}

// Every screen, dialect and client count, the yardstick first in each group.
int Register() {
  for (const char* dialect : {"sqlite", "postgres"})
    for (bool changed : {false, true})
      for (int clients : {1, 16})
        for (const auto& screen : kScreens)
          benchmark::RegisterBenchmark((std::string(screen.name) + "/" + dialect + (changed ? "/changed" : "/kept") +
                                        "/clients:" + std::to_string(clients))
                                           .c_str(),
                                       [dialect, &screen, clients, changed](benchmark::State& st) {
                                         BM_Screen(st, dialect, screen, clients, changed);
                                       })
              ->Iterations(1)
              ->UseRealTime()
              ->Unit(benchmark::kMillisecond);
  return 0;
}
const int registered = Register();

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) { return velmora::bench::RunThenDropFixtures<velmora::Served>(argc, argv); }
