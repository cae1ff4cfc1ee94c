// The day's automatic assignment plan (a dry run): 300 tickets waiting in four zones of 400 spots
// each, half of every zone already booked for the day. Goal: under 200 ms.
#include <memory>

#include <benchmark/benchmark.h>

#include "domain/ticketassign/service.h"
#include "quick.h"
#include "store_fill.h"

namespace velmora {
namespace {

// Times the planning of spots for tickets that wait without one, on a day when half the beach is
// taken. Get fills a database per dialect once: the beach, the booked half with its lines and
// allocations, then the waiting bookings with a pending line and a ticket each. The benchmark asks
// the service for a plan as the establishment's owner and reports how many tickets were placed or
// left over. The plan is a dry run, so the iterations all start from the same waiting tickets.
const calendar::Date kDay = calendar::Date::Parse("2026-07-10");

// The empty scope only lets the struct be built before the establishment exists; Get replaces it.
struct Fixture {
  std::unique_ptr<store::TestDB> t;
  store::EstablishmentScope est{"", ""};
  long tickets = 0;
};

Fixture& Get(const std::string& dialect) {
  auto& all = bench::Fixtures<Fixture>();
  if (auto it = all.find(dialect); it != all.end()) return it->second;
  // Filled as a local and stored only at the end, so a failure halfway leaves no entry and the
  // next call starts again. Moving it at the end does not move the database, which is held by
  // pointer.
  Fixture f;
  f.t = store::seed::MigratedTestDB(dialect);
  auto& q = *f.t->db;
  const auto ctx = Context::Background();
  store::seed::World w{ctx, &q, {}};
  f.est = w.Establishment("sole");
  const long spots = bench::Scale(1600, 80);
  f.tickets = bench::Scale(300, 20);
  auto beach = bench::FillBeach(ctx, q, w, f.est, spots);
  auto pack = w.Pack(f.est, "std");
  // Two argument lists shared by several fills, whose SQL counts on these positions: in dated $2
  // is the timestamp and $3 the day; in zoned $2 to $5 are the zones, $6 the timestamp and $7 the
  // pack.
  const store::Args dated{f.est.ID(), store::seed::kT0, kDay};
  const store::Args zoned{f.est.ID(), beach.zones[0], beach.zones[1], beach.zones[2], beach.zones[3],
                          store::seed::kT0, pack};
  const auto customer = bench::SeriesID(q, "0003", "1 + n.i % 5000");
  // Called for the booked and for the waiting bookings. Both number their rows from 1, so the id
  // prefix and the code letter must differ between calls.
  auto bookings = [&](long count, std::string_view prefix, std::string_view code) {
    bench::Fill(ctx, q, count, "bookings",
                "id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, slots, formula, "
                "total_amount, created_at, updated_at",
                bench::SeriesID(q, prefix, "n.i") + ", $1, '" + std::string(code) + "' || n.i, " + customer +
                    ", 'desk', 'confirmed', $3, $3, 'FULL', 'day', 2500, $2, $2",
                dated);
  };
  // Half the spots of every zone booked for the whole day: 1-4, 9-12, 17-20, ...
  const std::string taken = "(n.i + 4 * ((n.i - 1) / 4))";
  bookings(spots / 2, "0004", "B");
  bench::Fill(ctx, q, spots / 2, "booking_lines",
              "id, establishment_id, booking_id, pack_id, zone_id, spot_id, assignment_status, created_at, updated_at",
              bench::SeriesID(q, "0005", "n.i") + ", $1, " + bench::SeriesID(q, "0004", "n.i") + ", $7, " +
                  bench::ZoneOfSpot(q, taken) + ", " + bench::SeriesID(q, "0002", taken) +
                  ", 'assigned', $6, $6",
              zoned);
  // AM and PM together take the whole day. Each pass numbers its rows from 1 again, so each slot
  // needs its own id prefix.
  for (std::string slot : {"AM", "PM"}) {
    bench::Fill(ctx, q, spots / 2, "spot_allocations",
                "id, establishment_id, spot_id, date, slot, kind, booking_id, booking_line_id, created_at",
                bench::SeriesID(q, slot == "AM" ? "0006" : "0007", "n.i") + ", $1, " +
                    bench::SeriesID(q, "0002", taken) + ", $3, '" + slot + "', 'booking', " +
                    bench::SeriesID(q, "0004", "n.i") + ", " + bench::SeriesID(q, "0005", "n.i") + ", $2",
                dated);
  }
  // The waiting tickets, spread over the four zones, each with its line in the zone and no spot.
  bookings(f.tickets, "0008", "W");
  // Line i belongs to waiting booking i. It has a zone but leaves out spot_id, and its status is
  // pending where the booked lines say assigned.
  bench::Fill(ctx, q, f.tickets, "booking_lines",
              "id, establishment_id, booking_id, pack_id, zone_id, assignment_status, created_at, updated_at",
              bench::SeriesID(q, "0009", "n.i") + ", $1, " + bench::SeriesID(q, "0008", "n.i") + ", $7, " +
                  bench::ZoneOfSpot(q, "n.i") + ", 'pending', $6, $6",
              zoned);
  // Keeps positions 1 to 6 of zoned, puts the day in $7 where the pack was, and adds
  // needs_assignment as $8.
  auto ticketed = zoned;
  ticketed.back() = kDay;
  ticketed.push_back(true);
  // The ticket takes its zone from the same expression as its line, so the two agree. The number
  // n.i is different for each ticket of the day and also makes the gate tokens distinct.
  bench::Fill(ctx, q, f.tickets, "tickets",
              "id, establishment_id, booking_id, ticket_date, ticket_number, kind, zone_id, needs_assignment, "
              "payment_method, gate_token, created_at, updated_at",
              bench::SeriesID(q, "000a", "n.i") + ", $1, " + bench::SeriesID(q, "0008", "n.i") +
                  ", $7, n.i, 'sale', " + bench::ZoneOfSpot(q, "n.i") + ", $8, 'cash', 'gate-token-' || n.i || "
                  "'-0000000000', $6, $6",
              ticketed);
  return all.emplace(dialect, std::move(f)).first->second;
}

void BM_AutoAssignPlan(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  auto& f = Get(dialect);
  ticketassign::Service svc(ticketassign::Deps{f.t->db.get(), clock::System(), nullptr});
  auth::Principal owner;
  owner.Kind = std::string(auth::KindUser);
  owner.UserID = store::NewID();
  owner.Grants = {{f.est.OrganizationID(), "", "owner"}};
  const auto ctx = Context::Background();
  std::size_t placed = 0, left = 0;
  for (auto _ : state) {
    // The final true asks for the plan only. If the assignments were written, later iterations
    // would have fewer tickets left to place and the average time would mean little.
    auto r = svc.AutoAssign(ctx, &owner, f.est.ID(), ticketassign::AutoInput{kDay, "", true});
    placed = r.Assigned.size();
    left = r.Unassigned.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["tickets"] = static_cast<double>(f.tickets);
  state.counters["placed"] = static_cast<double>(placed);
  state.counters["unplaced"] = static_cast<double>(left);
}
VELMORA_DIALECT_BENCH(BM_AutoAssignPlan);

}  // namespace
}  // namespace velmora

// Must name the type that Get keeps in Fixtures.
int main(int argc, char** argv) { return velmora::bench::RunThenDropFixtures<velmora::Fixture>(argc, argv); }
