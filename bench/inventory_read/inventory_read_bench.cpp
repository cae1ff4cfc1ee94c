// The read side over a 1,000-spot beach with a season of bookings (about 180k allocation rows):
// availability of every spot for one day and over the 153 days of the season, the day board and
// the planning grid of a week; and the day board of a beach let by season passes (306k rows). The
// "queries" counter shows that the statements do not grow with spots or days.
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

// passes: the beach let by the season instead of the one of short stays.
Season& BeachOf(const std::string& dialect, bool passes) {
  auto [it, fresh] = bench::Fixtures<Season>().try_emplace(dialect + (passes ? "/passes" : ""));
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
  auto beach = bench::FillBeach(ctx, q, w, b.est, spots);
  if (passes) {
    bench::FillPasses(ctx, q, w, b.est, beach, spots);
  } else {
    bench::FillSeason(ctx, q, w, b.est, beach, spots);
  }
  b.spots = spots;
  b.allocations = q.QueryOne(ctx, "SELECT COUNT(*) FROM spot_allocations").Get<long>(0);
  return b;
}

template <class F>
void Measure(benchmark::State& state, const std::string& dialect, F&& run, bool passes = false) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  Season& b = BeachOf(dialect, passes);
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

// The day board of the beach let by the season: whether each pass's line lies on one spot is
// asked of its 306 rows.
void BM_OperationsDayPasses(benchmark::State& state, const std::string& dialect) {
  Measure(
      state, dialect,
      [](const Context& ctx, const inventory::Service& svc, const Season& b) {
        return svc.GetOperationsDay(ctx, &b.owner, b.est.ID(), Date::Parse("2026-07-01"), "", "").Spots.size();
      },
      true);
}

// The planning grid of a week: about 12k allocation rows of 1,000 spots.
void BM_PlanningWeek(benchmark::State& state, const std::string& dialect) {
  Measure(state, dialect, [](const Context& ctx, const inventory::Service& svc, const Season& b) {
    return svc.GetPlanning(ctx, &b.owner, b.est.ID(), Date::Parse("2026-07-01"), Date::Parse("2026-07-07"), "", "")
        .Rows.size();
  });
}

VELMORA_DIALECT_BENCH(BM_AvailabilityOneDay);
VELMORA_DIALECT_BENCH(BM_AvailabilitySeason);
VELMORA_DIALECT_BENCH(BM_AvailabilitySeasonOnline);
VELMORA_DIALECT_BENCH(BM_SeasonTakenHalfDays);
VELMORA_DIALECT_BENCH(BM_OperationsDay);
VELMORA_DIALECT_BENCH(BM_OperationsDayPasses);
VELMORA_DIALECT_BENCH(BM_PlanningWeek);

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) { return velmora::bench::RunThenDropFixtures<velmora::Season>(argc, argv); }
