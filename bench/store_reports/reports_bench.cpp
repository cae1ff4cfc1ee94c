// The heaviest report queries over a whole season of a 1,000-spot beach: allocation counts over
// about 300k allocation rows, the booking report over 50k bookings and the release report; then
// the report service's whole answers over the same season with 60k payments (summary and year
// comparison over the season and over 400 days, occupancy by row, booked revenue by VAT rate), on
// SQLite and, when VELMORA_TEST_DATABASE_URL is set, PostgreSQL.
#include <map>
#include <memory>

#include <benchmark/benchmark.h>

#include "quick.h"
#include "domain/auth/auth.h"
#include "domain/report/service.h"
#include "clock/clock.h"
#include "store/reports.h"
#include "store/seed_testing.h"
#include "store_fill.h"

namespace velmora {
namespace {

using calendar::Date;

// Times report queries called directly on the store, and whole answers of the report service,
// against one generated season per dialect. SeasonOf builds the database on the first call for a
// dialect and hands the same one back afterwards. Measure passes the store queries a context, the
// database and the establishment, while MeasureService puts a service and an owner on top. Each
// benchmark is a lambda given to one of these two, which check the dialect before building
// anything and keep the building outside the timed loop. The rows are made by SQL from a running
// number n.i, and tables refer to each other by computing the same id again from that number.
const Date kOpens = Date::Parse("2026-05-01");
// Both ends included, the season has 153 days. The booking lines fill offsets 0 to 149, so 1 May
// to 27 September, and only the payments reach the last three days.
const Date kCloses = Date::Parse("2026-09-30");

// One dialect's database with the scope the queries run in. The counts are taken once after
// filling and only feed the counters printed beside the timings.
struct Season {
  std::unique_ptr<store::TestDB> t;
  store::EstablishmentScope est;
  long spots = 0, bookings = 0, allocations = 0, releases = 0, payments = 0;
};

// The table name goes into the SQL text because an identifier cannot be a bound parameter, so pass
// only fixed names, as SeasonOf does. COUNT(*) gives one row even for an empty table, so QueryOne
// has a row to read.
long Count(const Context& ctx, store::Querier& q, std::string_view table) {
  return q.QueryOne(ctx, fmt::format("SELECT COUNT(*) FROM {}", table)).Get<long>(0);
}

// Every spot is sold in lines of three days (six half-days), one booking per line, over the 150
// days of the season; one line in seven is a season pass, one booking in twenty is a test. A
// few half-days stay empty, and season-pass half-days are released, some of them resold.
Season& SeasonOf(const std::string& dialect) {
  // try_emplace leaves an existing entry alone, so fresh is true only on the first call for this
  // dialect and the filling below runs once.
  auto [it, fresh] = bench::Fixtures<Season>().try_emplace(dialect);
  Season& s = it->second;
  if (!fresh) return s;
  auto ctx = Context::Background();
  s.t = store::seed::MigratedTestDB(dialect);
  store::Querier& q = *s.t->db;
  store::seed::World w;
  w.q = &q;
  s.est = w.Establishment("sole");
  const long spots = bench::Scale(1000, 20);
  // Fifty lines of three days fill 150 days on each spot: 1000 spots give 50,000 lines and as many
  // bookings.
  const long lines = spots * 50;
  auto pack = w.Pack(s.est, "P1");
  // The same prefix and number must give the same id wherever they appear: the bookings are
  // written as 0004 with n.i, and lines, allocations, releases and payments find them by the same
  // 0004. Changing a prefix in one fill breaks the links in the others.
  auto id = [&](std::string_view prefix, std::string_view expr) { return bench::SeriesID(q, prefix, expr); };
  auto zone_of = [&](std::string_view spot) { return bench::ZoneOfSpot(q, spot); };
  auto beach = bench::FillBeach(ctx, q, w, s.est, spots);
  const auto& zones = beach.zones;
  // The fills, the season and the payments commit together. They go through tx, while q is used
  // inside only to build SQL fragments for its dialect.
  store::RunInTx(ctx, q, [&](store::Tx& tx) {
    // Line i: spot 1 + (i - 1) % spots, days 3k .. 3k + 2 with k = (i - 1) / spots.
    std::string spot = fmt::format("(1 + (n.i - 1) % {})", spots);
    std::string first = fmt::format("(3 * ((n.i - 1) / {}))", spots);
    // The last digit of the number sets the status: 0 is cancelled, 1 is pending, and the other
    // eight are confirmed. Those first two get a NULL confirmed_at, so the two CASE expressions
    // must change together. As 20 is a multiple of 10, the test bookings all fall among the
    // cancelled ones. Every third booking is paid 4000 of its 9000, the others in full.
    bench::Fill(ctx, tx, lines, "bookings",
                "id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, slots, formula, "
                "total_amount, paid_amount, test, created_at, updated_at, confirmed_at",
                fmt::format("{}, $1, 'B' || n.i, {}, 'desk', CASE WHEN n.i % 10 = 0 THEN 'cancelled' WHEN n.i % 10 "
                            "= 1 THEN 'pending_payment' ELSE 'confirmed' END, {}, {}, 'FULL', 'multi_day', 9000, "
                            "CASE WHEN n.i % 3 = 0 THEN 4000 ELSE 9000 END, n.i % 20 = 0, {}, {}, CASE WHEN n.i % 10 "
                            "IN (0, 1) THEN NULL ELSE {} END",
                            id("0004", "n.i"), id("0003", "1 + n.i % 5000"), bench::DayExpr(q, "2026-05-01", first),
                            bench::DayExpr(q, "2026-05-01", first + " + 2"),
                            bench::InstantExpr(q, "2026-03-01", "n.i * 2"),
                            bench::InstantExpr(q, "2026-03-01", "n.i * 2"),
                            bench::InstantExpr(q, "2026-03-01", "n.i * 2 + 60")),
                {s.est.ID()});
    // Line i belongs to booking i. The arguments are positional: $2 to $5 are the four zones,
    // there for the zone expression, $6 is the timestamp and $7 the pack, so a new argument
    // belongs at the end.
    bench::Fill(ctx, tx, lines, "booking_lines",
                "id, establishment_id, booking_id, pack_id, zone_id, spot_id, assignment_status, quantity, "
                "line_total, created_at, updated_at",
                fmt::format("{}, $1, {}, $7, {}, {}, 'assigned', 1, 9000, $6, $6", id("0005", "n.i"),
                            id("0004", "n.i"), zone_of(spot), id("0002", spot)),
                {s.est.ID(), zones[0], zones[1], zones[2], zones[3], store::seed::kT0, pack});
    // Allocation i: line 1 + (i - 1) / 6, its half-day (i - 1) % 6.
    std::string line = "(1 + (n.i - 1) / 6)";
    std::string aspot = fmt::format("(1 + ({} - 1) % {})", line, spots);
    std::string day = fmt::format("(3 * (({} - 1) / {}) + ((n.i - 1) % 6) / 2)", line, spots);
    // Three columns in one fragment: spot_id, date and slot. Both fills that use it must list
    // those columns side by side in this order.
    std::string half = fmt::format(
        "{}, {}, CASE WHEN (n.i - 1) % 2 = 0 THEN 'AM' ELSE 'PM' END", id("0002", aspot),
        bench::DayExpr(q, "2026-05-01", day));
    // The last argument filters the generated rows. A spot loses the days where spot + day is a
    // multiple of 30, five of its 150, in both half-days. With 1000 spots that takes 10,000 from
    // 300,000 and leaves 290,000. The id keeps the unfiltered number, so the ids have gaps.
    bench::Fill(ctx, tx, lines * 6, "spot_allocations",
                "id, establishment_id, spot_id, date, slot, kind, booking_id, booking_line_id, created_at",
                fmt::format("{}, $1, {}, CASE WHEN {} % 7 = 0 THEN 'season' ELSE 'booking' END, {}, {}, $2",
                            id("0006", "n.i"), half, line, id("0004", line), id("0005", line)),
                {s.est.ID(), store::seed::kT0}, fmt::format("({} + {}) % 30 <> 0", aspot, day));
    // Spot + day is a multiple of 15 on ten days of each spot, which makes 20,000 releases for
    // 1000 spots. Where the sum is also a multiple of 30 the allocation fill left the half-day
    // empty; on the other half, such as a sum of 15 or 45, an allocation stands beside the
    // release. Changing either divisor changes that balance.
    bench::Fill(ctx, tx, lines * 6, "season_releases",
                "id, establishment_id, booking_id, booking_line_id, spot_id, date, slot, credit_amount, created_at, "
                "updated_at",
                fmt::format("{}, $1, {}, {}, {}, 500, $2, $2", id("0007", "n.i"), id("0004", line), id("0005", line),
                            half),
                {s.est.ID(), store::seed::kT0}, fmt::format("({} + {}) % 15 = 0", aspot, day));
    // The open season, and 60k payments spread over its days, one in ten a refund.
    tx.Exec(ctx,
            "INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, status, created_at, updated_at) "
            "VALUES ($1, $2, 2026, $3, $4, 'active', $5, $5)",
            {store::NewID(), s.est.ID(), kOpens, kCloses, store::seed::kT0});
    // The booking number 1 + n.i % lines stays between 1 and lines, so each payment points at a
    // booking that exists, whichever of the two counts is larger. The test flag is written as a
    // literal per dialect because PostgreSQL does not take the integer 0 for a boolean column; the
    // bookings avoid this by using a comparison.
    bench::Fill(ctx, tx, bench::Scale(60000, 200), "payments",
                "id, establishment_id, booking_id, provider, method, direction, amount, status, business_date, test, "
                "vat_breakdown, created_at, updated_at",
                fmt::format("{}, $1, {}, 'manual', CASE WHEN n.i % 3 = 0 THEN 'card' ELSE 'cash' END, CASE WHEN n.i "
                            "% 10 = 0 THEN 'refund' ELSE 'in' END, 3000, 'succeeded', {}, {}, '[]', $2, $2",
                            id("0008", "n.i"), id("0004", fmt::format("1 + n.i % {}", lines)),
                            bench::DayExpr(q, "2026-05-01", "n.i % 153"), q.IsPostgres() ? "false" : "0"),
                {s.est.ID(), store::seed::kT0});
  });
  // PostgreSQL's autovacuum would gather statistics soon; a SQLite file has none unless asked.
  if (q.IsPostgres()) q.Exec(ctx, "ANALYZE");
  s.spots = spots;
  // Counted from the tables instead of computed from lines, because the filters make allocations
  // and releases fewer than lines * 6.
  s.bookings = Count(ctx, q, "bookings");
  s.allocations = Count(ctx, q, "spot_allocations");
  s.releases = Count(ctx, q, "season_releases");
  s.payments = Count(ctx, q, "payments");
  return s;
}

// Runs a store query over the shared season. The callable takes the context, the database and the
// scope, and returns the number of rows it got.
template <class F>
void Measure(benchmark::State& state, const std::string& dialect, F&& run) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  // Must stay after the availability check, which returns without opening a database, and before
  // the loop, so that the first run's long filling is not timed.
  Season& s = SeasonOf(dialect);
  auto ctx = Context::Background();
  std::size_t rows = 0;
  // The last iteration's count is read after the loop as a counter. That shows whether two runs
  // returned the same amount of data before their times are compared.
  for (auto _ : state) rows = run(ctx, *s.t->db, s.est);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["bookings"] = static_cast<double>(s.bookings);
  state.counters["allocations"] = static_cast<double>(s.allocations);
  state.counters["releases"] = static_cast<double>(s.releases);
}

void BM_AllocationCounts(benchmark::State& state, const std::string& dialect) {
  Measure(state, dialect, [](const Context& ctx, store::Querier& q, const store::EstablishmentScope& est) {
    return store::ReportAllocationCounts(ctx, q, est, kOpens, kCloses, {}).size();
  });
}

// The fixture gives this query releases both with and without an allocation on the same spot, date
// and slot, in equal numbers at 1000 spots.
void BM_FreeReleaseCounts(benchmark::State& state, const std::string& dialect) {
  Measure(state, dialect, [](const Context& ctx, store::Querier& q, const store::EstablishmentScope& est) {
    return store::ReportFreeReleaseCounts(ctx, q, est, kOpens, kCloses, {}).size();
  });
}

// Only the creation window is set, to the whole of 2026; the filter's other fields keep their
// defaults.
void BM_BookingReport(benchmark::State& state, const std::string& dialect) {
  Measure(state, dialect, [](const Context& ctx, store::Querier& q, const store::EstablishmentScope& est) {
    store::ReportBookingsFilter f;
    f.CreatedFrom = *ParseRFC3339("2026-01-01T00:00:00Z");
    f.CreatedTo = *ParseRFC3339("2027-01-01T00:00:00Z");
    return store::ReportBookings(ctx, q, est, f).size();
  });
}

// Sets the creation, confirmation and start windows together, to compare with the query that has
// one window. Cancelled and pending bookings have no confirmation time, so they cannot fall inside
// that window.
void BM_BookingReportAllWindows(benchmark::State& state, const std::string& dialect) {
  Measure(state, dialect, [](const Context& ctx, store::Querier& q, const store::EstablishmentScope& est) {
    store::ReportBookingsFilter f;
    f.CreatedFrom = f.ConfirmedFrom = *ParseRFC3339("2026-03-10T00:00:00Z");
    f.CreatedTo = f.ConfirmedTo = *ParseRFC3339("2026-03-20T00:00:00Z");
    f.StartsFrom = Date::Parse("2026-07-01");
    f.StartsTo = Date::Parse("2026-07-31");
    return store::ReportBookings(ctx, q, est, f).size();
  });
}

void BM_ReleaseReport(benchmark::State& state, const std::string& dialect) {
  Measure(state, dialect, [](const Context& ctx, store::Querier& q, const store::EstablishmentScope& est) {
    return store::ReportReleases(ctx, q, est, kOpens, kCloses).size();
  });
}

// The window is given as instants, not dates. All booking lines of the fixture carry the one pack
// P1, so this measures the volume of bookings and not a variety of packs.
void BM_BookedPacks(benchmark::State& state, const std::string& dialect) {
  Measure(state, dialect, [](const Context& ctx, store::Querier& q, const store::EstablishmentScope& est) {
    return store::ReportBookedPacks(ctx, q, est, *ParseRFC3339("2026-03-01T00:00:00Z"),
                                    *ParseRFC3339("2026-06-01T00:00:00Z"))
        .size();
  });
}

// The service's whole answer, as the panel asks for it: the opening checks, every read and the
// shaping in memory.
template <class F>
void MeasureService(benchmark::State& state, const std::string& dialect, F&& run) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  Season& s = SeasonOf(dialect);
  // A new service per run, over the shared database. The fake clock starts at kT0, the instant
  // used for the fixture's fixed timestamps, so the answers do not depend on the date of the run.
  report::Service svc(report::Deps{s.t->db.get(), std::make_shared<clock::FakeClock>(store::seed::kT0), nullptr});
  auth::Principal owner;
  owner.Kind = std::string(auth::KindUser);
  owner.UserID = store::NewID();
  // The grant must name the organization of the fixture's establishment, so it is taken from the
  // scope. The owner exists only in memory; no user row is written for it.
  owner.Grants = {{s.est.OrganizationID(), "", "owner"}};
  auto ctx = Context::Background();
  // The lambdas return one small value out of the answer. DoNotOptimize keeps it in use, since
  // nothing reads it after the loop.
  for (auto _ : state) benchmark::DoNotOptimize(run(ctx, svc, owner, s.est.ID()));
  state.counters["bookings"] = static_cast<double>(s.bookings);
  state.counters["allocations"] = static_cast<double>(s.allocations);
  state.counters["payments"] = static_cast<double>(s.payments);
}

// 399 days after the first makes 400 with both ends, up to 4 June 2027. It is built from kOpens
// when the program starts, so it must stay below it in this file.
const Date k400To = kOpens.AddDays(399);

void BM_SummarySeason(benchmark::State& state, const std::string& dialect) {
  MeasureService(state, dialect, [](const Context& ctx, report::Service& svc, auth::Principal& p, const std::string& e) {
    return svc.Summary(ctx, &p, e, kOpens, kCloses).Bookings;
  });
}

// The range runs past the season's close into months without bookings or payments, so the extra
// cost over the season's summary comes from the longer range, not from more rows.
void BM_Summary400Days(benchmark::State& state, const std::string& dialect) {
  MeasureService(state, dialect, [](const Context& ctx, report::Service& svc, auth::Principal& p, const std::string& e) {
    return svc.Summary(ctx, &p, e, kOpens, k400To).Bookings;
  });
}

// Season range, with a weekly series and weekday alignment; the 400-day run below asks for days
// and calendar alignment instead, so the two differ in more than length.
void BM_ComparisonSeason(benchmark::State& state, const std::string& dialect) {
  MeasureService(state, dialect, [](const Context& ctx, report::Service& svc, auth::Principal& p, const std::string& e) {
    return svc.Comparison(ctx, &p, e, {{kOpens, kCloses}, 0, "week", "weekday"}).Series.size();
  });
}

void BM_Comparison400Days(benchmark::State& state, const std::string& dialect) {
  MeasureService(state, dialect, [](const Context& ctx, report::Service& svc, auth::Principal& p, const std::string& e) {
    return svc.Comparison(ctx, &p, e, {{kOpens, k400To}, 0, "day", "calendar"}).Series.size();
  });
}

void BM_OccupancyByRow(benchmark::State& state, const std::string& dialect) {
  MeasureService(state, dialect, [](const Context& ctx, report::Service& svc, auth::Principal& p, const std::string& e) {
    return svc.Occupancy(ctx, &p, e, {{kOpens, kCloses}, "row", "", ""}).Rows.size();
  });
}

// Bookings are created from 1 March on, two months before the season opens, so a range of creation
// dates has to start there. The payments begin only on 1 May.
void BM_BookedRevenueByVAT(benchmark::State& state, const std::string& dialect) {
  MeasureService(state, dialect, [](const Context& ctx, report::Service& svc, auth::Principal& p, const std::string& e) {
    return svc.Revenue(ctx, &p, e, {{Date::Parse("2026-03-01"), Date::Parse("2026-05-31")}, "vat_rate", "booked"})
        .Totals.Count;
  });
}

// Whichever of these runs first for a dialect builds its season and the others reuse it, so they
// can be reordered or filtered from the command line.
VELMORA_DIALECT_BENCH(BM_AllocationCounts);
VELMORA_DIALECT_BENCH(BM_FreeReleaseCounts);
VELMORA_DIALECT_BENCH(BM_BookingReport);
VELMORA_DIALECT_BENCH(BM_BookingReportAllWindows);
VELMORA_DIALECT_BENCH(BM_ReleaseReport);
VELMORA_DIALECT_BENCH(BM_BookedPacks);
VELMORA_DIALECT_BENCH(BM_SummarySeason);
VELMORA_DIALECT_BENCH(BM_Summary400Days);
VELMORA_DIALECT_BENCH(BM_ComparisonSeason);
VELMORA_DIALECT_BENCH(BM_Comparison400Days);
VELMORA_DIALECT_BENCH(BM_OccupancyByRow);
VELMORA_DIALECT_BENCH(BM_BookedRevenueByVAT);

}  // namespace
}  // namespace velmora

// The type here must be the one SeasonOf keeps in Fixtures, or the databases it built are not the
// ones dropped.
int main(int argc, char** argv) { return velmora::bench::RunThenDropFixtures<velmora::Season>(argc, argv); }
