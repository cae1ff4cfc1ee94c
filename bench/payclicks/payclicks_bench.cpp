// Pay clicks never stall the server: payment starts through the HTTP server as production sets
// it up (8 loops, 16 handler slots), against a stand-in provider that opens a session in 0.3 s or
// 8 s, while a reader beside them times a panel read and a public read, one after the other. The
// clicks are 40 visitors clicking fresh bookings and one visitor clicking one booking 15 times at
// once, again and again. The reader's p99 is reported with the clicks and without them (the same
// run, first); with clicks it should stay within twice the quiet one. SQLite always; PostgreSQL
// when VELMORA_TEST_DATABASE_URL is set.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "card_gateway.h"
#include "domain/stripe/driver.h"
#include "http/server/server.h"
#include "http/server/testing.h"
#include "quick.h"
#include "store/bookings.h"
#include "store/establishments.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(static_cast<double>(v.size() - 1) * p)];
}

struct Clicks {
  std::unique_ptr<bench::CardRun> run;
  std::shared_ptr<gateway::Service> gw;
  std::unique_ptr<http::server::Server> srv;
  std::vector<std::string> bookings;
  std::atomic<std::size_t> next{1};  // bookings[0] is the one clicked again and again
};

// One fixture per dialect and provider delay: the stand-in's delay is set once, for good.
Clicks& ClicksOf(const std::string& dialect, std::chrono::milliseconds delay) {
  auto [it, fresh] = bench::Fixtures<Clicks>().try_emplace(fmt::format("{}:{}", dialect, delay.count()));
  Clicks& c = it->second;
  if (!fresh) return c;
  auto ctx = Context::Background();
  c.run = std::make_unique<bench::CardRun>(dialect);
  auto& r = *c.run;
  bench::FillAwaitingBookings(ctx, r.q, r.es, r.customer, bench::Scale(40000, 400), r.clock->Now());
  // A provider in test mode takes only test bookings.
  r.q.Exec(ctx, "UPDATE bookings SET test = TRUE WHERE establishment_id = $1", {r.es.ID()});
  auto rows = r.q.Query(ctx, "SELECT id FROM bookings WHERE establishment_id = $1 ORDER BY id", {r.es.ID()});
  while (auto row = rows.Next()) c.bookings.push_back(row->Get<std::string>(0));
  r.provider.Delay(delay, "/v1/checkout/sessions", 1 << 30);
  auto driver = stripe::Driver::New({.BaseURL = r.provider.URL(), .Clock = r.clock});
  c.gw = bench::NewCardGateway(r.q, r.clock, driver, "test", "https://lido.example");
  http::server::Options o;
  o.Addr = "127.0.0.1:0";
  c.srv = std::make_unique<http::server::Server>(
      o,
      [&c](http::api::ResponseWriter& w, http::api::Request& req) {
        auto& run = *c.run;
        const std::string path(req.path);
        if (path.starts_with("/pay/")) {
          gateway::StartRequest s;
          s.BookingID = path.substr(5);
          s.Amount = 5000;
          try {
            c.gw->Start(req.ctx, run.q, run.es, s);
            w.WriteHeader(201);
          } catch (...) {
            w.WriteHeader(errors::Is(std::current_exception(), gateway::ErrPaymentInProgress) ? 409 : 503);
          }
          return;
        }
        if (path == "/admin") {
          store::GetBooking(req.ctx, run.q, run.es, c.bookings.back());
        } else {
          store::GetEstablishment(req.ctx, run.q, run.es);
        }
        w.Write("ok");
      },
      nullptr);
  c.srv->Listen();
  c.srv->Start();
  return c;
}

// The reader's latencies of each route over the window.
struct Reads {
  std::vector<double> admin, pub;
};
Reads ReadFor(const std::string& addr, Clock::duration window) {
  Reads out;
  const auto until = Clock::now() + window;
  while (Clock::now() < until) {
    // A connection of its own each time: the server spreads connections over its loops.
    http::server::testing::Client client(addr);
    for (auto* route : {"/admin", "/public"}) {
      const auto t0 = Clock::now();
      client.Exchange("GET", route);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      (route[1] == 'a' ? out.admin : out.pub).push_back(ms);
    }
    std::this_thread::sleep_for(2ms);
  }
  return out;
}

void BM_ReadsBesidePayClicks(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  // A quick run keeps the benchmark working, not its figures: the provider is never slow.
  const auto delay = bench::Quick() ? 300ms : std::chrono::milliseconds(state.range(0));
  Clicks& c = ClicksOf(dialect, delay);
  const auto window = bench::Quick() ? 1s : 20s;
  const std::string addr = c.srv->Addr();
  Reads quiet, busy;
  std::atomic<long> clicks{0}, refused{0};
  std::int64_t started = 0;
  for (auto _ : state) {
    quiet = ReadFor(addr, bench::Quick() ? 300ms : 5s);
    std::atomic<bool> stop{false};
    std::vector<std::thread> visitors;
    auto click = [&](const std::string& booking) {
      http::server::testing::Client cl(addr);
      // A visitor who left would cancel the start with its request: this one waits out the
      // slowest provider.
      cl.ReadTimeout(30s);
      cl.Request("POST", "/pay/" + booking, "Content-Length: 0\r\nConnection: close\r\n");
      const auto answer = cl.ReadAll();
      ++clicks;
      if (answer.starts_with("HTTP/1.1 409") || answer.starts_with("HTTP/1.1 503")) ++refused;
    };
    for (int v = 0; v < 40; ++v) {
      visitors.emplace_back([&] {
        while (!stop) {
          const auto i = c.next++;
          if (i >= c.bookings.size()) return;
          click(c.bookings[i]);
          std::this_thread::sleep_for(50ms);
        }
      });
    }
    for (int v = 0; v < 15; ++v) {
      visitors.emplace_back([&] {
        while (!stop) {
          click(c.bookings[0]);
          std::this_thread::sleep_for(50ms);
        }
      });
    }
    busy = ReadFor(addr, window);
    stop = true;
    for (auto& t : visitors) t.join();
    started = c.run->q.QueryRow(Context::Background(), "SELECT COUNT(*) FROM payment_intents", {})->Get<std::int64_t>(0);
  }
  if (started == 0) {
    state.SkipWithError("no click started a payment");
    return;
  }
  state.counters["clicks"] = static_cast<double>(clicks);
  state.counters["started"] = static_cast<double>(started);
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["quiet_admin_p99_ms"] = Percentile(quiet.admin, 0.99);
  state.counters["quiet_public_p99_ms"] = Percentile(quiet.pub, 0.99);
  state.counters["admin_p99_ms"] = Percentile(busy.admin, 0.99);
  state.counters["public_p99_ms"] = Percentile(busy.pub, 0.99);
  state.counters["admin_max_ms"] = Percentile(busy.admin, 1.0);
  state.counters["public_max_ms"] = Percentile(busy.pub, 1.0);
}
BENCHMARK_CAPTURE(BM_ReadsBesidePayClicks, sqlite, std::string("sqlite"))
    ->Arg(300)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ReadsBesidePayClicks, postgres, std::string("postgres"))
    ->Arg(300)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) { return velmora::bench::RunThenDropFixtures<velmora::Clicks>(argc, argv); }
