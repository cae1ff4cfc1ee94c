// The daily takings of a whole season: 150k payments over 150 days (six methods, fifty prices,
// one in five split over two rates, one in fifty a refund), summed by day and by month and written as the
// accountant's CSV, on SQLite and, when VELMORA_TEST_DATABASE_URL is set, PostgreSQL.
#include <memory>
#include <sstream>

#include <benchmark/benchmark.h>

#include "clock/clock.h"
#include "domain/fiscal/service.h"
#include "quick.h"
#include "store/ids.h"
#include "store/seed_testing.h"
#include "store/users.h"
#include "store_fill.h"

namespace velmora {
namespace {

// Times the takings report together with its CSV, over a season of generated payments. LedgerOf
// fills one database per dialect on first use and keeps with it the fiscal service and the owner
// who asks. The benchmark then runs the report grouped by day or by month and writes it to a
// string, both inside the timed loop. The payments are computed in SQL from their number n.i, so a
// given size holds the same amounts, methods and days on each dialect.
struct Ledger {
  std::unique_ptr<store::TestDB> t;
  store::EstablishmentScope est;
  std::unique_ptr<fiscal::Service> svc;
  auth::Principal owner;
  long payments = 0;
};

Ledger& LedgerOf(const std::string& dialect) {
  auto [it, fresh] = bench::Fixtures<Ledger>().try_emplace(dialect);
  Ledger& l = it->second;
  if (!fresh) return l;
  auto ctx = Context::Background();
  l.t = store::seed::MigratedTestDB(dialect);
  store::Querier& q = *l.t->db;
  store::seed::World w;
  w.q = &q;
  l.est = w.Establishment("sole");
  const long n = bench::Scale(150000, 3000);
  const bool pg = q.IsPostgres();
  // Fifty prices from 1000 to 5900. Payment 7 costs 1000 + 7 * 100 = 1700.
  const std::string amount = "(1000 + (n.i % 50) * 100)";
  const std::string one = fmt::format("'[{{\"rate_bp\":2200,\"gross\":' || {} || ',\"taxable\":0,\"tax\":0}}]'", amount);
  // The shares add up to the amount: payment 5 costs 1500, split into 1200 at rate 2200 and 300 at
  // rate 1000. The lowest price is 1000, so taking 300 away leaves at least 700. The doubled
  // braces are fmt's way to write a single one.
  const std::string two = fmt::format(
      "'[{{\"rate_bp\":2200,\"gross\":' || ({} - 300) || ',\"taxable\":0,\"tax\":0}},"
      "{{\"rate_bp\":1000,\"gross\":300,\"taxable\":0,\"tax\":0}}]'",
      amount);
  // Joining strings gives text, which PostgreSQL does not store in a jsonb column without a cast;
  // SQLite has no such cast syntax.
  const std::string split = fmt::format("(CASE WHEN n.i % 5 = 0 THEN {} ELSE {} END){}", two, one, pg ? "::jsonb" : "");
  store::RunInTx(ctx, q, [&](store::Tx& tx) {
    // The day is (n.i - 1) * 150 / n, multiplied first because integer division would otherwise
    // give 0 throughout. With 150,000 payments, number 1000 is still on day 0 and 1001 is on day
    // 1, so each day has 1000. Refunds are the multiples of 50, which all cost 1000 and are split.
    bench::Fill(ctx, tx, n, "payments",
                "id, establishment_id, provider, method, direction, amount, status, vat_breakdown, business_date, "
                "created_at, updated_at",
                fmt::format("{}, $1, 'manual', CASE n.i % 6 WHEN 0 THEN 'cash' WHEN 1 THEN 'card' WHEN 2 THEN "
                            "'bank_transfer' WHEN 3 THEN 'wallet' WHEN 4 THEN 'credit' ELSE 'other' END, CASE WHEN "
                            "n.i % 50 = 0 THEN 'refund' ELSE 'in' END, {}, 'succeeded', {}, {}, $2, $2",
                            bench::SeriesID(q, "0009", "n.i"), amount, split,
                            bench::DayExpr(q, "2026-05-01", fmt::format("((n.i - 1) * 150 / {})", n))),
                {l.est.ID(), store::seed::kT0});
  });
  if (pg) q.Exec(ctx, "ANALYZE");
  auto clock = std::make_shared<clock::FakeClock>(store::seed::kT0);
  // The service keeps a pointer to the database owned by l.t. Ledger declares t before svc, so the
  // service is destroyed first.
  l.svc = std::make_unique<fiscal::Service>(fiscal::Deps{&q, clock, std::make_shared<audit::Writer>(clock),
                                                         std::make_shared<event::Outbox>(clock), nullptr, nullptr});
  l.owner.Kind = std::string(auth::KindUser);
  l.owner.UserID = store::NewID();
  l.owner.Grants = {{l.est.OrganizationID(), "", "owner"}};
  // The user row takes the same id as the principal above, so the two must stay in step.
  store::InsertUser(ctx, q, store::User{.ID = l.owner.UserID, .Email = "owner@example.com", .Name = "Owner",
                                        .Locale = "it", .CreatedAt = store::seed::kT0, .UpdatedAt = store::seed::kT0});
  l.payments = n;
  return l;
}

void BM_TakingsReportAndCSV(benchmark::State& state, const std::string& dialect, const std::string& group) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  Ledger& l = LedgerOf(dialect);
  auto ctx = Context::Background();
  std::size_t rows = 0, bytes = 0;
  fiscal::CorrispettiviQuery query{calendar::Date::Parse("2026-05-01"), calendar::Date::Parse("2026-09-30"), {group}, ""};
  for (auto _ : state) {
    auto report = l.svc->Corrispettivi(ctx, &l.owner, l.est.ID(), query);
    // A new stream per iteration, so csv_bytes is the size of one report and not a running total.
    std::ostringstream csv;
    fiscal::WriteCSV(csv, report);
    rows = report.Rows.size();
    bytes = csv.str().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["payments"] = static_cast<double>(l.payments);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["csv_bytes"] = static_cast<double>(bytes);
}

// The fixture is keyed by dialect alone, so the day and month runs read the same ledger.
BENCHMARK_CAPTURE(BM_TakingsReportAndCSV, sqlite_day, std::string("sqlite"), std::string("day"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TakingsReportAndCSV, sqlite_month, std::string("sqlite"), std::string("month"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TakingsReportAndCSV, postgres_day, std::string("postgres"), std::string("day"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TakingsReportAndCSV, postgres_month, std::string("postgres"), std::string("month"))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

// Must name the type LedgerOf stores in Fixtures.
int main(int argc, char** argv) { return velmora::bench::RunThenDropFixtures<velmora::Ledger>(argc, argv); }
