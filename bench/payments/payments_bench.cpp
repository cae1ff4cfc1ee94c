// Desk payments end to end over HTTP (session, CSRF, idempotency, booking lock, VAT split, cash
// session, fiscal document numbered after the day's 5,000, paid amount, audit, event): eight desks
// paying their bookings at once, each request timed; and the establishment's payment list, one
// page among 50,000 payments of the season. SQLite always; PostgreSQL when
// VELMORA_TEST_DATABASE_URL is set.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/audit/audit.h"
#include "domain/auth/password.h"
#include "domain/auth/service.h"
#include "domain/credit/service.h"
#include "domain/establishment/service.h"
#include "domain/event/outbox.h"
#include "http/admin/cash_desk_testing.h"
#include "http/httpserver/httpserver.h"
#include "http/middleware/testing.h"
#include "quick.h"
#include "store/ids.h"
#include "store/users.h"
#include "store_fill.h"

namespace velmora {
namespace {

using nlohmann::json;

// The fake clock stands still at this instant and kToday spells the same day for the SQL and the
// query strings, so the two must change together.
const Instant kNow = *ParseRFC3339("2026-07-10T10:00:00Z");
constexpr char kToday[] = "2026-07-10";
// One booking is seeded per desk, and DesksPaying indexes them by desk number, so it must not be
// asked for more desks than this.
constexpr int kDesks = 8;

// A seeded database and the server on top of it, one per dialect, shared by the benchmarks of that
// dialect: payments posted by one are still there for the next. Members are destroyed in reverse
// order, so srv goes before t, whose database it uses.
struct Ledger {
  std::unique_ptr<store::TestDB> t;
  std::unique_ptr<http::testing::TestServer> srv;
  std::string base, headers;
  std::vector<std::string> bookings;  // one per desk
  long today = 0, season = 0;
  // Lives here and not in a benchmark because the library may call a benchmark function several
  // times over the same database; a key used twice would stand for the earlier payment and not for
  // a new one.
  std::atomic<long> keys{0};
};

// Seeds on the first call for a dialect and returns the same ledger afterwards. try_emplace
// constructs the entry in place, which the atomic member requires, as it can be neither copied nor
// moved.
Ledger& LedgerOf(const std::string& dialect) {
  auto [it, fresh] = bench::Fixtures<Ledger>().try_emplace(dialect);
  Ledger& d = it->second;
  if (!fresh) return d;
  auto ctx = Context::Background();
  d.t = store::seed::MigratedTestDB(dialect);
  store::DB& q = *d.t->db;
  store::seed::World w;
  w.q = &q;
  auto es = w.Establishment("sole");
  d.base = "/api/admin/v1/establishments/" + es.ID();
  d.today = bench::Scale(5000, 100);
  d.season = bench::Scale(45000, 400);
  auto clock = std::make_shared<clock::FakeClock>(kNow);
  // PostgreSQL does not turn a concatenated text into jsonb by itself, so the expressions below
  // need the cast; SQLite does not know the syntax.
  const std::string jsonb = q.IsPostgres() ? "::jsonb" : "";

  // The desks' bookings: large enough to take every payment of the run.
  for (int i = 0; i < kDesks; ++i) d.bookings.push_back(store::NewID());
  auto customer = w.Customer(es, "Rossi");
  for (int i = 0; i < kDesks; ++i) {
    // At 1,000 a payment the total lasts for a million payments per booking. The snapshot has to
    // add up to it: 500,000,000 + 110,000,000 at 22% and 354,545,455 + 35,454,545 at 10% make
    // 1,000,000,000.
    q.Exec(ctx,
           "INSERT INTO bookings (id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, "
           "slots, formula, total_amount, paid_amount, created_at, updated_at, confirmed_at, price_snapshot) "
           "VALUES ($1, $2, $3, $4, 'desk', 'confirmed', $5, $5, 'FULL', 'day', 1000000000, 0, $6, $6, $6, $7)",
           {d.bookings[static_cast<std::size_t>(i)], es.ID(), fmt::format("SO-2026-{:06d}", i + 1), customer,
            calendar::Date::Parse(kToday), store::seed::kT0,
            store::JSON(R"({"total":1000000000,"vat":[{"rate":"22","taxable":500000000,"tax":110000000},)"
                        R"({"rate":"10","taxable":354545455,"tax":35454545}]})")});
  }
  // The season so far: counter sales of the 60 days before today, then today's 5,000 with their
  // fiscal documents and the day's counter.
  auto payments = [&](long count, const std::string& prefix, const std::string& day) {
    // Everything varies with the row number n.i. Row 40 is a card payment (40 % 3 = 1), a refund
    // (40 % 20 = 0) and amounts to 540; the VAT breakdown repeats the amount expression so that
    // its gross agrees. Doubled braces are fmt's escape for the single ones in the JSON.
    bench::Fill(ctx, q, count, "payments",
                "id, establishment_id, provider, method, direction, amount, status, vat_breakdown, business_date, "
                "description, metadata, created_at, updated_at",
                fmt::format("{}, $1, 'manual', CASE n.i % 3 WHEN 0 THEN 'cash' WHEN 1 THEN 'card' ELSE 'wallet' END, "
                            "CASE WHEN n.i % 20 = 0 THEN 'refund' ELSE 'in' END, 500 + n.i % 97, 'succeeded', "
                            "('[{{\"rate_bp\":2200,\"gross\":' || (500 + n.i % 97) || '}}]'){}, {}, 'Vendita', "
                            "'{{\"counter_sale\":true}}'{}, $2, $2",
                            bench::SeriesID(q, prefix, "n.i"), jsonb, day, jsonb),
                {es.ID(), store::seed::kT0});
  };
  // The offsets 0 to 59 run from 2026-05-11 to 2026-07-09, the day before kToday. The prefixes
  // 0007 and 0008 keep the ids of the two fills apart.
  payments(d.season, "0007", bench::DayExpr(q, "2026-05-11", "n.i % 60"));
  payments(d.today, "0008", bench::DayExpr(q, kToday, "0"));
  // Both forms pad to four digits: row 37 becomes 20260710-0037. They also cut longer numbers to
  // four characters, so d.today must stay below 10,000 for the numbers to remain distinct.
  const std::string number = q.IsPostgres() ? "'20260710-' || lpad(n.i::text, 4, '0')"
                                            : "'20260710-' || substr('0000' || n.i, -4)";
  // The payment id is rebuilt from prefix 0008 and the same row number, which pairs each document
  // with one of today's payments. Both fills must therefore use the same count and prefix.
  bench::Fill(ctx, q, d.today, "fiscal_documents",
              "id, establishment_id, payment_id, driver, status, document_number, business_date, created_at, updated_at",
              bench::SeriesID(q, "0009", "n.i") + ", $1, " + bench::SeriesID(q, "0008", "n.i") + ", 'none', 'issued', " +
                  number + ", " + bench::DayExpr(q, kToday, "0") + ", $2, $2",
              {es.ID(), store::seed::kT0});
  // The counter has to stand at the last number seeded above, so that the first payment of the run
  // continues the series and does not repeat an issued number.
  q.Exec(ctx, "INSERT INTO fiscal_sequences (establishment_id, business_date, last_sequence) VALUES ($1, $2, $3)",
         {es.ID(), calendar::Date::Parse(kToday), static_cast<std::int64_t>(d.today)});
  // After a bulk load the planner has no current statistics until they are gathered; without this
  // the timings could come from plans made for empty tables.
  if (q.IsPostgres()) q.Exec(ctx, "ANALYZE");

  auto audit = std::make_shared<audit::Writer>(clock);
  auto outbox = std::make_shared<event::Outbox>(clock);
  // Hashing is not what is measured, so it is kept cheap. The service and the hasher of the stored
  // password share these parameters.
  const auth::Argon2Params cheap{64, 1, 1, 16, 32};
  auto identity = std::make_shared<auth::Service>(q, clock, nullptr, audit, nullptr, auth::Options{.Argon2 = cheap});
  store::User u;
  u.ID = store::NewID();
  u.Email = "cassa@example.com";
  u.PasswordHash = auth::Hasher(cheap).Hash("correct horse battery");
  u.Name = "Cassa";
  u.Locale = "it";
  u.CreatedAt = u.UpdatedAt = store::seed::kT0;
  store::InsertUser(ctx, q, u);
  store::InsertMembership(ctx, q, {store::NewID(), u.ID, es.OrganizationID(), std::nullopt, "owner", store::seed::kT0,
                                   store::seed::kT0});

  http::httpserver::Deps hd;
  hd.DB = &q;
  hd.Clock = clock;
  hd.Auth = identity;
  hd.Establishments = std::make_shared<establishment::Service>(q, establishment::WriteDeps{clock, audit, outbox, nullptr});
  hd.Credits = std::make_shared<credit::Service>(credit::Deps{&q, clock, audit, outbox, nullptr});
  // Receives hd itself, so it has to run before New(hd) builds the server from it.
  http::admin::paneltest::PlugCashDesk(hd, q, clock, audit, outbox);
  // Sized as in production: a test server's four workers would make the eight desks queue for them.
  d.srv = std::make_unique<http::testing::TestServer>(http::httpserver::New(hd), http::server::Options{});
  // Logs in through the service directly; the token then signs every request of the run.
  auto login = identity->Login(ctx, {u.Email, "correct horse battery", "", "127.0.0.1", "bench", ""});
  // The block ends in a line break because DesksPaying appends its Idempotency-Key line straight
  // to it.
  d.headers = http::testing::SignedInHeaders(login.Token, std::string(32, 'c')) + "Content-Type: application/json\r\n";
  // The cash session must be open before the desks take cash. Any answer but 201 ends the setup
  // here, with the body as the reason.
  auto open = d.srv->Do("POST", d.base + "/cash-sessions", d.headers, R"({"opening_float":20000})");
  if (open.status != 201) throw std::runtime_error("open session: " + open.body);
  return d;
}

// Takes the element at the rank rounded down, without interpolation: for 320 samples and p = 0.95,
// 319 * 0.95 = 303.05 gives index 303. p must lie between 0 and 1. The vector is a copy, so the
// caller's order survives the sort.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(static_cast<double>(v.size() - 1) * p)];
}

// One iteration: every desk pays its own booking in turn, as fast as it is answered, each
// payment with its own Idempotency-Key as the panel sends them. All desks share the cash session.
void DesksPaying(benchmark::State& state, const std::string& dialect, int desks_at_once) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  Ledger& d = LedgerOf(dialect);
  const long per_desk = bench::Scale(40, 3);
  std::vector<double> ms;
  std::atomic<int> failed{0};
  std::string failure;
  // The database has already counted the seeding and earlier benchmarks, so only the difference
  // from here belongs to this run.
  const auto sent_before = d.t->db->Counted();
  for (auto _ : state) {
    // Each thread appends to its own vector, which needs no lock; they are merged once all have
    // been joined.
    std::vector<std::vector<double>> each(static_cast<std::size_t>(desks_at_once));
    std::vector<std::thread> desks;
    for (int i = 0; i < desks_at_once; ++i) {
      // i is captured by value because the loop goes on changing it while the thread runs. The
      // references stay valid since the threads are joined within the same iteration.
      desks.emplace_back([&, i] {
        const auto& booking = d.bookings[static_cast<std::size_t>(i)];
        for (long n = 0; n < per_desk; ++n) {
          const auto key = fmt::format("Idempotency-Key: bench-pay-{:08d}\r\n", ++d.keys);
          auto t0 = std::chrono::steady_clock::now();
          auto a = d.srv->Do("POST", d.base + "/bookings/" + booking + "/payments", d.headers + key,
                             R"({"amount":1000,"method":"cash"})");
          each[static_cast<std::size_t>(i)].push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
          // Only one thread can see the atomic counter at 0, so failure has a single writer, and
          // it is read only after the join. A failed desk carries on with its remaining payments.
          if (a.status != 201 && failed++ == 0) failure = std::to_string(a.status) + ": " + a.body;
        }
      });
    }
    for (auto& t : desks) t.join();
    for (const auto& v : each) ms.insert(ms.end(), v.begin(), v.end());
  }
  if (failed > 0) {
    state.SkipWithError(("payment answered " + failure).c_str());
    return;
  }
  const auto sent = d.t->db->Counted();
  // Payments over all iterations, 320 for each one with eight desks at 40; the two counters below
  // are averages per payment.
  const auto n = static_cast<double>(ms.size());
  state.counters["payments"] = n;
  state.counters["statements"] = static_cast<double>(sent.statements - sent_before.statements) / n;
  state.counters["round_trips"] = static_cast<double>(sent.roundTrips - sent_before.roundTrips) / n;
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["p95_ms"] = Percentile(ms, 0.95);
  state.counters["max_ms"] = Percentile(ms, 1.0);
}
void BM_EightDesksPaying(benchmark::State& state, const std::string& dialect) { DesksPaying(state, dialect, kDesks); }
// One desk alone: the latency of a payment without waiting for the others.
void BM_OneDeskPaying(benchmark::State& state, const std::string& dialect) { DesksPaying(state, dialect, 1); }
VELMORA_DIALECT_BENCH(BM_EightDesksPaying);
VELMORA_DIALECT_BENCH(BM_OneDeskPaying);

// One page of the establishment's list, newest first with booking codes: the first page,
// today's card payments and the season's first day.
void ListPage(benchmark::State& state, const std::string& dialect, const std::string& query) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  Ledger& d = LedgerOf(dialect);
  std::size_t items = 0;
  for (auto _ : state) {
    auto a = d.srv->Do("GET", d.base + "/payments" + query, d.headers);
    if (a.status != 200) {
      state.SkipWithError(("list answered " + std::to_string(a.status) + ": " + a.body).c_str());
      return;
    }
    // Parsing the answer is the benchmark's own work and is kept out of the time.
    state.PauseTiming();
    items = json::parse(a.body)["items"].size();
    state.ResumeTiming();
  }
  state.counters["items"] = static_cast<double>(items);
  // The seeded rows only; payments posted by the desk benchmarks are not included.
  state.counters["rows"] = static_cast<double>(d.season + d.today);
}
void BM_PaymentListPage(benchmark::State& state, const std::string& dialect) { ListPage(state, dialect, ""); }
void BM_PaymentListTodayByMethod(benchmark::State& state, const std::string& dialect) {
  ListPage(state, dialect, std::string("?from=") + kToday + "&to=" + kToday + "&method=card");
}
// The season's first day: the page lies behind every later payment in id order.
void BM_PaymentListFirstDay(benchmark::State& state, const std::string& dialect) {
  // These are the rows with n.i % 60 = 0, 750 out of 45,000. As 60 is a multiple of both 3 and 20,
  // all of them are cash refunds.
  ListPage(state, dialect, "?from=2026-05-11&to=2026-05-11");
}
VELMORA_DIALECT_BENCH(BM_PaymentListPage);
VELMORA_DIALECT_BENCH(BM_PaymentListTodayByMethod);
VELMORA_DIALECT_BENCH(BM_PaymentListFirstDay);

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) { return velmora::bench::RunThenDropFixtures<velmora::Ledger>(argc, argv); }
