// The read side over a 1,000-spot beach with a season of bookings (about 180k allocation rows):
// availability of every spot for one day and over the 153 days of the season, and the day
// board. The "queries" counter shows that the statements do not grow with spots or days.
#include <memory>

#include <benchmark/benchmark.h>

#include "clock/clock.h"
#include "domain/inventory/service.h"
#include "quick.h"
#include "store/inventory_reads.h"
#include "store/seed_testing.h"
#include "store_fill.h"

namespace velmora {
namespace {

using calendar::Date;

// Counts the statements a read sends.
class Counting : public store::Querier {
 public:
  explicit Counting(store::Querier& inner) : inner_(inner) {}
  std::string_view Dialect() const override { return inner_.Dialect(); }
  std::int64_t Exec(const Context& ctx, std::string_view sql, const store::Args& args) override {
    ++count;
    return inner_.Exec(ctx, sql, args);
  }
  store::Rows Query(const Context& ctx, std::string_view sql, const store::Args& args) override {
    ++count;
    return inner_.Query(ctx, sql, args);
  }
  void ExecScript(const Context& ctx, std::string_view sql) override { inner_.ExecScript(ctx, sql); }
  store::DB& Database() override { return inner_.Database(); }
  long count = 0;

 private:
  store::Querier& inner_;
};

struct Season {
  std::unique_ptr<store::TestDB> t;
  store::EstablishmentScope est;
  auth::Principal owner;
  long spots = 0, allocations = 0;
};

// Line i sits on spot 1 + (i - 1) % spots for the three days from 5k, k = (i - 1) / spots: every
// spot is taken three days in five over the season, one line in seven as a season pass.
Season& BeachOf(const std::string& dialect) {
  auto [it, fresh] = bench::Fixtures<Season>().try_emplace(dialect);
  Season& b = it->second;
  if (!fresh) return b;
  auto ctx = Context::Background();
  b.t = store::seed::MigratedTestDB(dialect);
  store::Querier& q = *b.t->db;
  store::seed::World w;
  w.q = &q;
  b.est = w.Establishment("sole");
  b.owner.Kind = "user";
  b.owner.UserID = "u1";
  b.owner.Grants = {{w.org, "", "owner"}};
  const long spots = bench::Scale(1000, 20);
  const long lines = spots * 30;
  auto pack = w.Pack(b.est, "P1");
  w.Exec("INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, status, created_at, updated_at) "
         "VALUES ($1, $2, 2026, '2026-05-01', '2026-09-30', 'active', $3, $3)",
         {store::NewID(), b.est.ID(), store::seed::kT0});
  auto id = [&](std::string_view prefix, std::string_view expr) { return bench::SeriesID(q, prefix, expr); };
  auto zone_of = [&](std::string_view spot) { return bench::ZoneOfSpot(q, spot); };
  auto beach = bench::FillBeach(ctx, q, w, b.est, spots);
  const auto& zones = beach.zones;
  store::RunInTx(ctx, q, [&](store::Tx& tx) {
    std::string spot = fmt::format("(1 + (n.i - 1) % {})", spots);
    std::string first = fmt::format("(5 * ((n.i - 1) / {}))", spots);
    bench::Fill(ctx, tx, lines, "bookings",
                "id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, slots, formula, "
                "total_amount, paid_amount, is_season_pass, created_at, updated_at",
                fmt::format("{}, $1, 'B' || n.i, {}, 'desk', CASE WHEN n.i % 9 = 0 THEN 'checked_in' ELSE "
                            "'confirmed' END, {}, {}, 'FULL', 'multi_day', 9000, CASE WHEN n.i % 3 = 0 THEN 4000 "
                            "ELSE 9000 END, n.i % 7 = 0, $2, $2",
                            id("0004", "n.i"), id("0003", "1 + n.i % 5000"), bench::DayExpr(q, "2026-05-01", first),
                            bench::DayExpr(q, "2026-05-01", first + " + 2")),
                {b.est.ID(), store::seed::kT0});
    bench::Fill(ctx, tx, lines, "booking_lines",
                "id, establishment_id, booking_id, pack_id, zone_id, spot_id, assignment_status, quantity, "
                "line_total, created_at, updated_at",
                fmt::format("{}, $1, {}, $7, {}, {}, 'assigned', 1, 9000, $6, $6", id("0005", "n.i"),
                            id("0004", "n.i"), zone_of(spot), id("0002", spot)),
                {b.est.ID(), zones[0], zones[1], zones[2], zones[3], store::seed::kT0, pack});
    std::string line = "(1 + (n.i - 1) / 6)";
    std::string aspot = fmt::format("(1 + ({} - 1) % {})", line, spots);
    std::string day = fmt::format("(5 * (({} - 1) / {}) + ((n.i - 1) % 6) / 2)", line, spots);
    bench::Fill(ctx, tx, lines * 6, "spot_allocations",
                "id, establishment_id, spot_id, date, slot, kind, booking_id, booking_line_id, created_at",
                fmt::format("{}, $1, {}, {}, CASE WHEN (n.i - 1) % 2 = 0 THEN 'AM' ELSE 'PM' END, CASE WHEN {} % 7 "
                            "= 0 THEN 'season' ELSE 'booking' END, {}, {}, $2",
                            id("0006", "n.i"), id("0002", aspot), bench::DayExpr(q, "2026-05-01", day), line,
                            id("0004", line), id("0005", line)),
                {b.est.ID(), store::seed::kT0});
  });
  if (q.IsPostgres()) q.Exec(ctx, "ANALYZE");
  b.spots = spots;
  b.allocations = q.QueryOne(ctx, "SELECT COUNT(*) FROM spot_allocations").Get<long>(0);
  return b;
}

template <class F>
void Measure(benchmark::State& state, const std::string& dialect, F&& run) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  Season& b = BeachOf(dialect);
  auto ctx = Context::Background();
  Counting counting(*b.t->db);
  auto clock = std::make_shared<clock::FakeClock>(*ParseRFC3339("2026-06-20T10:00:00Z"));
  inventory::Service svc(inventory::Deps{&counting, clock, nullptr, nullptr, nullptr, {}});
  std::size_t items = 0;
  long queries = 0;
  for (auto _ : state) {
    counting.count = 0;
    items = run(ctx, svc, b);
    queries = counting.count;
  }
  state.counters["spots"] = static_cast<double>(b.spots);
  state.counters["allocations"] = static_cast<double>(b.allocations);
  state.counters["queries"] = static_cast<double>(queries);
  state.counters["items"] = static_cast<double>(items);
}

std::size_t SpotsOf(const inventory::AvailabilityResult& r) {
  std::size_t n = 0;
  for (const auto& z : r.Zones) n += z.Spots ? z.Spots->size() : 0;
  return n;
}

void BM_AvailabilityOneDay(benchmark::State& state, const std::string& dialect) {
  Measure(state, dialect, [](const Context& ctx, const inventory::Service& svc, const Season& b) {
    return SpotsOf(svc.GetAvailability(ctx, &b.owner, b.est.ID(),
                                       {Date::Parse("2026-07-01"), Date::Parse("2026-07-01"), {}, "", "", "", ""}));
  });
}

void BM_AvailabilitySeason(benchmark::State& state, const std::string& dialect) {
  Measure(state, dialect, [](const Context& ctx, const inventory::Service& svc, const Season& b) {
    return SpotsOf(svc.GetAvailability(ctx, &b.owner, b.est.ID(),
                                       {Date::Parse("2026-05-01"), Date::Parse("2026-09-30"), {}, "", "", "", ""}));
  });
}

void BM_AvailabilitySeasonOnline(benchmark::State& state, const std::string& dialect) {
  Measure(state, dialect, [](const Context& ctx, const inventory::Service& svc, const Season& b) {
    return SpotsOf(svc.PublicAvailability(ctx, b.est,
                                          {Date::Parse("2026-05-01"), Date::Parse("2026-09-30"), {}, "", "", "", ""}));
  });
}

// The one read of the season availability that grows with the season, the taken half-days of
// every spot, to tell how much of the answer's time is the store's.
void BM_SeasonTakenHalfDays(benchmark::State& state, const std::string& dialect) {
  Measure(state, dialect, [](const Context& ctx, const inventory::Service&, const Season& b) {
    std::vector<std::string> ids;
    for (const auto& s : store::InventorySpots(ctx, *b.t->db, b.est, "", std::nullopt, std::nullopt, true))
      ids.push_back(s.ID);
    return store::SpotHalfDaysTaken(ctx, *b.t->db, b.est, ids, Date::Parse("2026-05-01"), Date::Parse("2026-09-30"),
                                    *ParseRFC3339("2026-06-20T10:00:00Z"))
        .size();
  });
}

void BM_OperationsDay(benchmark::State& state, const std::string& dialect) {
  Measure(state, dialect, [](const Context& ctx, const inventory::Service& svc, const Season& b) {
    return svc.GetOperationsDay(ctx, &b.owner, b.est.ID(), Date::Parse("2026-07-01"), "", "").Spots.size();
  });
}

VELMORA_DIALECT_BENCH(BM_AvailabilityOneDay);
VELMORA_DIALECT_BENCH(BM_AvailabilitySeason);
VELMORA_DIALECT_BENCH(BM_AvailabilitySeasonOnline);
VELMORA_DIALECT_BENCH(BM_SeasonTakenHalfDays);
VELMORA_DIALECT_BENCH(BM_OperationsDay);

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) { return velmora::bench::RunThenDropFixtures<velmora::Season>(argc, argv); }
