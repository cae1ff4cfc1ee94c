// Placing stays: the automatic assignment of 300 pending zone lines on a 300-spot zone, and a
// 14-day find-a-spot search for a group of four on a busy 500-spot beach, priced through a quoter
// that spends 20 ms reading its price list once per call.
#include <chrono>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "domain/availability/placement.h"
#include "domain/findspot/service.h"
#include "quick.h"
#include "store/seed_testing.h"

namespace velmora {
namespace {

using availability::Interval;
using calendar::Date;
using calendar::Slot;
using calendar::Slots;

const Date kFirst = Date::Parse("2026-07-01");

std::string ID(std::string_view prefix, long n) { return fmt::format("{}-0000-4000-8000-{:012d}", prefix, n); }

// Rows of 20 spots.
std::vector<availability::Spot> Beach(long spots, const std::string& zone) {
  std::vector<availability::Spot> out;
  for (long i = 0; i < spots; ++i) {
    availability::Spot s;
    s.ID = ID("00000001", i);
    s.ZoneID = zone;
    s.Row = fmt::format("R{:02d}", i / 20);
    s.Number = i % 20 + 1;
    s.Label = fmt::format("{}-{}", s.Row, s.Number);
    s.Kind = "umbrella";
    s.X = static_cast<double>(s.Number);
    s.Y = static_cast<double>(i / 20) * 2;
    if (i % 7 == 0) s.Attributes = {"front"};
    out.push_back(std::move(s));
  }
  return out;
}

// Every spot free on the days, then stays start on about the given share of days.
availability::FreeSpots FreeSet(const std::vector<availability::Spot>& spots, int days, double taken,
                                unsigned seed) {
  availability::FreeSpots free;
  std::vector<std::string> ids;
  for (const auto& s : spots) ids.push_back(s.ID);
  free.AddInterval(Interval{kFirst, kFirst.AddDays(days - 1), Slots("FULL")}, ids);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  // Stays of one to five days, as bookings leave them.
  for (const auto& s : spots) {
    for (int d = 0; d < days;) {
      if (u(rng) >= taken) {
        ++d;
        continue;
      }
      const int len = 1 + static_cast<int>(rng() % 5);
      for (int k = d; k < std::min(days, d + len); ++k) {
        free.Remove(kFirst.AddDays(k), Slot::AM, s.ID);
        free.Remove(kFirst.AddDays(k), Slot::PM, s.ID);
      }
      d += len;
    }
  }
  return free;
}

void BM_AutoAssign(benchmark::State& state) {
  const long n = bench::Scale(300, 30);
  const std::string zone = ID("0000000a", 1);
  auto spots = Beach(n, zone);
  auto free = FreeSet(spots, 14, 0.15, 7);
  std::vector<availability::Line> lines;
  std::mt19937 rng(11);
  for (long i = 0; i < n; ++i) {
    availability::Line l;
    l.ID = ID("00000002", i);
    l.BookingID = ID("00000003", i / 2);  // parties of two
    l.ZoneID = zone;
    const int start = static_cast<int>(rng() % 10);
    const int len = 1 + static_cast<int>(rng() % 5);
    l.Interval = Interval{kFirst.AddDays(start), kFirst.AddDays(std::min(13, start + len - 1)),
                          Slots(i % 5 == 0 ? "AM" : "FULL")};
    if (i % 3 == 0) l.PreferredAttributes = {"front"};
    l.AllowSpotChange = i % 4 == 0;
    lines.push_back(std::move(l));
  }
  std::size_t placed = 0;
  for (auto _ : state) {
    auto r = availability::AutoAssign(lines, spots, &free);
    placed = r.Assignments.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["lines"] = static_cast<double>(n);
  state.counters["placed"] = static_cast<double>(placed);
}
BENCHMARK(BM_AutoAssign)->Unit(benchmark::kMillisecond);

class MemoryOccupancy : public findspot::Occupancy {
 public:
  findspot::Candidates FindSpotCandidates(const Context&, const store::EstablishmentScope&,
                                          const findspot::Query&) const override {
    return c;
  }
  findspot::Candidates c;
};

// Reading and resolving the price list costs load_cost once per call; each request then prices
// its lines for every day.
class ListQuoter : public findspot::Quoter {
 public:
  findspot::Quote Quote(const Context& ctx, const auth::Principal* p, std::string_view est,
                        const findspot::CreateInput& in) const override {
    return *QuoteAll(ctx, p, est, {in})[0].Quote;
  }
  std::vector<findspot::QuoteOutcome> QuoteAll(const Context&, const auth::Principal*, std::string_view,
                                               const std::vector<findspot::CreateInput>& ins) const override {
    ++loads;
    std::this_thread::sleep_for(load_cost);
    std::vector<findspot::QuoteOutcome> out;
    for (const auto& in : ins) {
      findspot::Quote q;
      for (const auto& l : in.Lines) {
        pricing::LineBreakdown lb;
        lb.Pack = l.PackID;
        lb.Spot = l.SpotID;
        for (auto d : calendar::Range(in.StartsOn, in.EndsOn)) {
          lb.Days.push_back({d, in.Slots.String(), 1500, {}, 1500});
          lb.Total += 1500;
        }
        q.Result.Breakdown.Total += lb.Total;
        q.Result.Breakdown.Lines.push_back(std::move(lb));
      }
      out.push_back({std::move(q), nullptr});
    }
    return out;
  }
  std::chrono::milliseconds load_cost{20};
  mutable long loads = 0;
};

void BM_GroupSearch(benchmark::State& state) {
  const long n = bench::Scale(500, 40);
  auto t = store::seed::MigratedTestDB("sqlite");
  store::seed::World w;
  w.q = t->db.get();
  auto est = w.Establishment("sole");
  auth::Principal owner;
  owner.Kind = std::string(auth::KindUser);
  owner.UserID = ID("00000009", 1);
  owner.Grants = {{w.org, "", "owner"}};

  auto occupancy = std::make_shared<MemoryOccupancy>();
  occupancy->c.Spots = Beach(n, ID("0000000a", 1));
  occupancy->c.Free = FreeSet(occupancy->c.Spots, 14, static_cast<double>(state.range(0)) / 100, 3);
  for (const auto& s : occupancy->c.Spots) occupancy->c.Info[s.ID] = {s.Label, s.ZoneID, "prima"};
  auto quoter = std::make_shared<ListQuoter>();
  findspot::Service svc(findspot::Deps{t->db.get(), nullptr, occupancy, quoter, nullptr, nullptr});

  findspot::Query q;
  q.StartsOn = kFirst;
  q.EndsOn = kFirst.AddDays(13);
  q.Slots = Slots("FULL");
  q.Count = 4;
  q.MaxSpotChanges = 2;
  q.PackID = ID("0000000b", 1);
  auto ctx = Context::Background();
  std::size_t proposals = 0, split = 0;
  for (auto _ : state) {
    auto r = svc.Search(ctx, &owner, est.ID(), q);
    proposals = r.Proposals.size();
    split = 0;
    for (const auto& p : r.Proposals) split += p.Placement.SpotChanges > 0 ? 1 : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["spots"] = static_cast<double>(n);
  state.counters["split"] = static_cast<double>(split);
  state.counters["proposals"] = static_cast<double>(proposals);
  state.counters["loads_per_search"] =
      static_cast<double>(quoter->loads) / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}
// The argument: the share of days, in percent, on which a stay starts; at 60 hardly a spot is
// free for the whole fortnight and the search works through changes of spot.
BENCHMARK(BM_GroupSearch)->Arg(20)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
