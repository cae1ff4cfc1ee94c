// Desk bookings end to end: one-line one-day creations over HTTP (session, CSRF, idempotency,
// pricing, allocation, audit, events, detail) into a beach of 1,000 spots that already holds
// 30,000 bookings of 20,000 customers; and a season pass created through the service. Each is
// set against a raw transaction on the same database that inserts as many rows as the
// operation wrote: the ratio is raw time / operation time. SQLite always; PostgreSQL when
// VELMORA_TEST_DATABASE_URL is set.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/audit/audit.h"
#include "domain/auth/password.h"
#include "domain/auth/service.h"
#include "domain/beachmap/service.h"
#include "domain/booking/adapters.h"
#include "domain/booking/service.h"
#include "domain/catalog/service.h"
#include "domain/customer/service.h"
#include "domain/establishment/service.h"
#include "domain/event/outbox.h"
#include "domain/inventory/service.h"
#include "domain/pricingcfg/service.h"
#include "domain/season/service.h"
#include "http/httpserver/httpserver.h"
#include "http/middleware/test_http.h"
#include "quick.h"
#include "store/catalog.h"
#include "store/ids.h"
#include "store/mapping.h"
#include "store/pricing_rules.h"
#include "store/users.h"
#include "store_fill.h"

namespace velmora {
namespace {

using calendar::Date;
using nlohmann::json;

const Instant kNow = *ParseRFC3339("2026-05-20T10:00:00Z");
const std::string kCSRF(32, 'c');

// Every table a booking operation writes to.
constexpr const char* kWritten[] = {"bookings", "booking_lines", "booking_line_extras", "spot_allocations",
                                    "pool_allocations", "audit_log", "outbox_events", "idempotency_keys",
                                    "customers", "sessions"};

struct Desk {
  std::unique_ptr<store::TestDB> t;
  std::shared_ptr<clock::FakeClock> clock;
  store::EstablishmentScope es{"", ""};
  store::seed::World w;
  std::string zone, pack;
  long spots = 0, customers = 0;
  auth::Principal owner;
  std::shared_ptr<booking::Service> bookings;
  std::unique_ptr<http::testing::TestServer> srv;
  std::string headers;
  int raw_seq = 0;

  store::DB& db() { return *t->db; }

  std::int64_t Rows() {
    std::int64_t n = 0;
    for (const char* table : kWritten)
      n += db().QueryOne(Context::Background(), fmt::format("SELECT COUNT(*) FROM {}", table)).Get<std::int64_t>(0);
    return n;
  }

  std::string SpotID(long i) const { return fmt::format("00020000-0000-7000-8000-{:012d}", i); }
  std::string CustomerID(long i) const { return fmt::format("00030000-0000-7000-8000-{:012d}", i); }

  // rows inserted into a plain table in one transaction, as the operation's rows would be.
  double RawMillis(long rows) {
    auto ctx = Context::Background();
    auto t0 = std::chrono::steady_clock::now();
    store::RunInTx(ctx, db(), [&](store::Tx& tx) {
      for (long i = 0; i < rows; ++i)
        tx.Exec(ctx, "INSERT INTO bench_raw (id, establishment_id, payload, n, created_at) VALUES ($1, $2, $3, $4, $5)",
                {store::NewID(), es.ID(), std::string(120, 'x'), static_cast<std::int64_t>(++raw_seq), kNow});
    });
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
};

std::unique_ptr<Desk> NewDesk(const std::string& dialect) {
  auto ctx = Context::Background();
  auto d = std::make_unique<Desk>();
  d->t = store::seed::MigratedTestDB(dialect);
  auto& q = d->db();
  d->w.q = &q;
  d->es = d->w.Establishment("sole");
  d->spots = bench::Scale(1000, 20);
  d->customers = bench::Scale(20000, 200);
  const long filled = bench::Scale(30000, 300);
  d->clock = std::make_shared<clock::FakeClock>(kNow);

  store::Season season{store::NewID(), "", 2026, Date::Parse("2026-05-01"), Date::Parse("2026-09-30"), "draft", 1,
                       store::seed::kT0, store::seed::kT0};
  store::PricingInsertSeason(ctx, q, d->es, season);
  auto map = d->w.Map(d->es);
  d->zone = d->w.Zone(d->es, map, "A");
  q.Exec(ctx, "UPDATE zones SET price_category = 'A' WHERE id = $1", {d->zone});
  d->pack = d->w.Pack(d->es, "std");
  bench::Fill(ctx, q, d->spots, "spots", "id, establishment_id, map_id, zone_id, label, row_label, number, created_at, updated_at",
              bench::SeriesID(q, "0002", "n.i") + ", $1, $2, $3, 'S' || n.i, 'R' || ((n.i - 1) / 50), n.i, $4, $4",
              {d->es.ID(), map, d->zone, store::seed::kT0});
  bench::Fill(ctx, q, d->customers, "customers",
              "id, establishment_id, first_name, last_name, search_text, created_at, updated_at",
              bench::SeriesID(q, "0003", "n.i") + ", $1, 'Anna', 'C' || n.i, 'anna c' || n.i, $2, $2",
              {d->es.ID(), store::seed::kT0});
  // Booking i: customer i % customers, one full day in June and July on one of the spots but the
  // last, which stays free all season for the season pass.
  const long held = d->spots - 1;
  const std::string day = bench::DayExpr(q, "2026-06-01", fmt::format("(n.i - 1) / {}", held));
  const std::string spot = bench::SeriesID(q, "0002", fmt::format("((n.i - 1) % {}) + 1", held));
  bench::Fill(ctx, q, filled, "bookings",
              "id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, slots, formula, "
              "total_amount, paid_amount, created_at, updated_at, confirmed_at, price_snapshot",
              bench::SeriesID(q, "0004", "n.i") + ", $1, 'SO-2026-' || (100000 + n.i), " +
                  bench::SeriesID(q, "0003", fmt::format("((n.i - 1) % {}) + 1", d->customers)) +
                  ", 'desk', 'confirmed', " + day + ", " + day +
                  ", 'FULL', 'day', 2500, 0, $2, $2, $2, '{\"total\":2500}'",
              {d->es.ID(), store::seed::kT0});
  bench::Fill(ctx, q, filled, "booking_lines",
              "id, establishment_id, booking_id, pack_id, zone_id, spot_id, assignment_status, quantity, line_total, "
              "created_at, updated_at",
              bench::SeriesID(q, "0005", "n.i") + ", $1, " + bench::SeriesID(q, "0004", "n.i") + ", $2, $3, " +
                  spot + ", 'assigned', 1, 2500, $4, $4",
              {d->es.ID(), d->pack, d->zone, store::seed::kT0});
  for (const char* slot : {"AM", "PM"})
    bench::Fill(ctx, q, filled, "spot_allocations",
                "id, establishment_id, spot_id, date, slot, kind, booking_id, booking_line_id, created_at",
                bench::SeriesID(q, slot == std::string("AM") ? "0006" : "0007", "n.i") + ", $1, " + spot + ", " +
                    day + ", '" +
                    slot + "', 'booking', " + bench::SeriesID(q, "0004", "n.i") + ", " +
                    bench::SeriesID(q, "0005", "n.i") + ", $2",
                {d->es.ID(), store::seed::kT0});
  q.ExecScript(ctx, q.IsPostgres() ? "CREATE TABLE bench_raw (id uuid PRIMARY KEY, establishment_id uuid NOT NULL, "
                                     "payload text NOT NULL, n bigint NOT NULL, created_at timestamptz NOT NULL)"
                                   : "CREATE TABLE bench_raw (id TEXT PRIMARY KEY, establishment_id TEXT NOT NULL, "
                                     "payload TEXT NOT NULL, n INTEGER NOT NULL, created_at TEXT NOT NULL)");

  auto audit = std::make_shared<audit::Writer>(d->clock);
  auto outbox = std::make_shared<event::Outbox>(d->clock);
  auto identity = std::make_shared<auth::Service>(q, d->clock, nullptr, audit, nullptr,
                                                  auth::Options{.Argon2 = auth::Argon2Params{64, 1, 1, 16, 32}});
  store::User u;
  u.ID = store::NewID();
  u.Email = "desk@example.com";
  u.PasswordHash = auth::Hasher(auth::Argon2Params{64, 1, 1, 16, 32}).Hash("correct horse battery");
  u.Name = "Desk";
  u.Locale = "it";
  u.Active = true;
  u.CreatedAt = u.UpdatedAt = store::seed::kT0;
  store::InsertUser(ctx, q, u);
  store::InsertMembership(ctx, q, {store::NewID(), u.ID, d->w.org, std::nullopt, "owner", store::seed::kT0, store::seed::kT0});
  d->owner.Kind = std::string(auth::KindUser);
  d->owner.UserID = u.ID;
  d->owner.Grants = {{d->w.org, "", "owner"}};

  auto inventory = std::make_shared<inventory::Service>(inventory::Deps{&q, d->clock, audit, outbox, nullptr, {}});
  auto pricing = std::make_shared<pricingcfg::Service>(pricingcfg::Deps{&q, d->clock, audit, outbox, nullptr});
  auto customers = std::make_shared<customer::Service>(customer::Deps{&q, d->clock, audit, outbox, nullptr});
  pricingcfg::RuleInput base;
  base.SeasonID = season.ID;
  base.Name = "Base";
  base.TargetType = "pack";
  base.Stage = "base";
  base.TargetIDs = {d->pack};
  base.Action.Type = "set";
  base.Action.Amount = 2500;
  pricing->CreateRule(ctx, &d->owner, "", d->es.ID(), base);

  booking::Deps bd;
  bd.DB = &q;
  bd.Clock = d->clock;
  bd.Audit = audit;
  bd.Outbox = outbox;
  bd.Inventory = booking::InventoryPort(inventory);
  bd.Pricer = booking::PricerPort(pricing);
  bd.Customers = booking::CustomersPort(customers);
  bd.Payments = booking::StorePayments(d->clock);
  d->bookings = std::make_shared<booking::Service>(std::move(bd));

  http::httpserver::Deps hd;
  hd.DB = &q;
  hd.Clock = d->clock;
  hd.Auth = identity;
  hd.Establishments = std::make_shared<establishment::Service>(q, establishment::WriteDeps{d->clock, audit, outbox, nullptr});
  hd.Customers = customers;
  hd.Pricing = pricing;
  hd.Inventory = inventory;
  hd.Bookings = d->bookings;
  d->srv = std::make_unique<http::testing::TestServer>(http::httpserver::New(hd));
  auto login = identity->Login(ctx, {u.Email, "correct horse battery", "", "127.0.0.1", "bench", ""});
  d->headers = http::testing::SignedInHeaders(login.Token, kCSRF) + "Content-Type: application/json\r\n";
  return d;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(static_cast<double>(v.size() - 1) * p)];
}

// One iteration: a fresh beach, then one creation per spot on a day nobody holds, each with
// its own Idempotency-Key, as the panel sends them.
// p50/p95 of the operation beside the raw transaction of the same rows, as the ratio raw / operation.
void ReportAgainstRaw(benchmark::State& state, const std::vector<double>& ms, const std::vector<double>& raw,
                      long rows) {
  const double p50 = Percentile(ms, 0.5), raw50 = Percentile(raw, 0.5);
  state.counters["p50_ms"] = p50;
  state.counters["p95_ms"] = Percentile(ms, 0.95);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["raw_p50_ms"] = raw50;
  state.counters["ratio_pct"] = p50 > 0 ? 100.0 * raw50 / p50 : 0;
}

void BM_DeskCreationOverHTTP(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  const long creations = bench::Scale(1000, 10);
  for (auto _ : state) {
    state.PauseTiming();
    auto d = NewDesk(dialect);
    std::vector<double> ms, raw;
    const auto rows_before = d->Rows();
    const auto sent_before = d->db().Counted();
    state.ResumeTiming();
    for (long i = 0; i < creations; ++i) {
      json body = {{"customer_id", d->CustomerID(i % d->customers + 1)},
                   {"starts_on", "2026-08-20"},
                   {"ends_on", "2026-08-20"},
                   {"slots", "FULL"},
                   {"formula", "day"},
                   {"lines", {{{"pack_id", d->pack}, {"zone_id", d->zone}, {"spot_id", d->SpotID(i % d->spots + 1)}}}}};
      auto t0 = std::chrono::steady_clock::now();
      auto a = d->srv->Do("POST", "/api/admin/v1/establishments/" + d->es.ID() + "/bookings",
                          d->headers + fmt::format("Idempotency-Key: bench-create-{:06d}\r\n", i), body.dump());
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (a.status != 201) {
        state.SkipWithError(("creation answered " + std::to_string(a.status) + ": " + a.body).c_str());
        return;
      }
    }
    state.PauseTiming();
    const auto sent = d->db().Counted();
    state.counters["statements"] = static_cast<double>(sent.statements - sent_before.statements) / creations;
    state.counters["round_trips"] = static_cast<double>(sent.roundTrips - sent_before.roundTrips) / creations;
    const long rows = (d->Rows() - rows_before) / creations;
    for (long i = 0; i < creations; ++i) raw.push_back(d->RawMillis(rows));
    ReportAgainstRaw(state, ms, raw, rows);
    state.ResumeTiming();
  }
}

// The same creations straight through the service: what the HTTP layer adds is the difference.
void BM_DeskCreationInService(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  auto ctx = Context::Background();
  const long creations = bench::Scale(1000, 10);
  for (auto _ : state) {
    state.PauseTiming();
    auto d = NewDesk(dialect);
    std::vector<double> ms;
    const auto sent_before = d->db().Counted();
    state.ResumeTiming();
    for (long i = 0; i < creations; ++i) {
      booking::CreateInput in;
      in.CustomerID = d->CustomerID(i % d->customers + 1);
      in.StartsOn = in.EndsOn = Date::Parse("2026-08-20");
      in.Slots = calendar::Slots("FULL");
      in.Formula = "day";
      in.Lines = {booking::LineInput{d->pack, d->zone, d->SpotID(i % d->spots + 1), 1, {}, {}}};
      auto t0 = std::chrono::steady_clock::now();
      try {
        d->bookings->Create(ctx, &d->owner, d->es.ID(), std::move(in));
      } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    const auto sent = d->db().Counted();
    state.counters["statements"] = static_cast<double>(sent.statements - sent_before.statements) / creations;
    state.counters["round_trips"] = static_cast<double>(sent.roundTrips - sent_before.roundTrips) / creations;
    state.counters["p50_ms"] = Percentile(ms, 0.5);
    state.counters["p95_ms"] = Percentile(ms, 0.95);
  }
}

// A season pass: one line on one spot for the whole season (153 full days), created through the
// service in one transaction and rolled back, so every iteration does the same work.
void BM_SeasonPassCreation(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  auto ctx = Context::Background();
  auto d = NewDesk(dialect);
  booking::CreateInput in;
  in.CustomerID = d->CustomerID(1);
  in.StartsOn = Date::Parse("2026-05-01");
  in.EndsOn = Date::Parse("2026-09-30");
  in.Slots = calendar::Slots("FULL");
  in.Formula = "season";
  in.IsSeasonPass = true;
  in.Force = true;
  in.Lines = {booking::LineInput{d->pack, d->zone, d->SpotID(d->spots), 1, {}, {}}};
  std::vector<double> ms;
  long rows = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    try {
      auto tx = d->db().BeginTx(ctx);
      d->bookings->CreateInTx(ctx, *tx, &d->owner, d->es, in);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      state.PauseTiming();
      if (rows == 0) {
        for (const char* table : kWritten)
          rows += tx->QueryOne(ctx, fmt::format("SELECT COUNT(*) FROM {}", table)).Get<std::int64_t>(0);
      }
      tx->Rollback(ctx);
      state.ResumeTiming();
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  rows -= d->Rows();
  std::vector<double> raw;
  for (int i = 0; i < 20; ++i) raw.push_back(d->RawMillis(rows));
  ReportAgainstRaw(state, ms, raw, rows);
}

BENCHMARK_CAPTURE(BM_DeskCreationOverHTTP, sqlite, std::string("sqlite"))->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_DeskCreationOverHTTP, postgres, std::string("postgres"))->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_DeskCreationInService, sqlite, std::string("sqlite"))->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_DeskCreationInService, postgres, std::string("postgres"))->Unit(benchmark::kMillisecond)->Iterations(1);
VELMORA_DIALECT_BENCH(BM_SeasonPassCreation);

}  // namespace
}  // namespace velmora
BENCHMARK_MAIN();
