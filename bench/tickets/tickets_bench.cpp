// The desk's day list of tickets: a page with the whole day's summary, and the day's CSV with no
// limit, for a day of 2,000 tickets among three such days. Each ticket has its booking, a line
// on a spot and a VAT snapshot, so the views read what a real day reads. SQLite always;
// PostgreSQL when VELMORA_TEST_DATABASE_URL is set.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "calendar/zone.h"
#include "domain/audit/audit.h"
#include "domain/ticketing/service.h"
#include "http/admin/kit.h"
#include "http/admin/tickets.h"
#include "quick.h"
#include "store/testing.h"
#include "store_fill.h"

namespace velmora {
namespace {

// Times the two ways the desk reads a day of tickets: the JSON page with its summary, and the full
// CSV. NewDay fills three equal days with bookings, lines and tickets that share a running number,
// and Fixture keeps the result per dialect for both benchmarks. Each of them lists the middle day,
// 2 July, through the ticketing service, turns the list into text inside the timed loop, and
// checks that no ticket of the day is missing. The service's fake clock starts on that same day.
const Instant kNow = *ParseRFC3339("2026-07-02T10:00:00Z");

// The service points into the database owned by t. Members are destroyed in reverse order, so t
// must stay declared before svc.
struct Day {
  std::unique_ptr<store::TestDB> t;
  store::EstablishmentScope es{"", ""};
  store::seed::World w;
  auth::Principal owner;
  std::unique_ptr<ticketing::Service> svc;
  long per_day = 0;
};

std::unique_ptr<Day> NewDay(const std::string& dialect) {
  auto ctx = Context::Background();
  auto d = std::make_unique<Day>();
  d->t = store::seed::MigratedTestDB(dialect);
  auto& q = *d->t->db;
  d->w.q = &q;
  d->es = d->w.Establishment("sole");
  d->per_day = bench::Scale(2000, 40);
  const long total = 3 * d->per_day;
  // As many spots as tickets in a day, so each ticket of a day can have a spot of its own.
  auto beach = bench::FillBeach(ctx, q, d->w, d->es, d->per_day);
  auto pack = d->w.Pack(d->es, "std", 2200);
  // With 2000 tickets a day, numbers 1 to 2000 fall on 1 July, 2001 to 4000 on 2 July and the rest
  // on 3 July. The spot below starts again at 1 on each day, so ticket 2001 has spot 1.
  const std::string day = bench::DayExpr(q, "2026-07-01", fmt::format("(n.i - 1) / {}", d->per_day));
  const std::string spot = bench::SeriesID(q, "0002", fmt::format("((n.i - 1) % {}) + 1", d->per_day));
  // The VAT in the snapshot adds up to the price, 2049 + 451 = 2500, and must follow if the total
  // changes. The parentheses around 100000 + n.i are needed because || binds tighter than + in
  // SQLite.
  bench::Fill(ctx, q, total, "bookings",
              "id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, slots, formula, "
              "total_amount, paid_amount, created_at, updated_at, confirmed_at, price_snapshot",
              bench::SeriesID(q, "0004", "n.i") + ", $1, 'TK-' || (100000 + n.i), " +
                  bench::SeriesID(q, "0003", "((n.i - 1) % 5000) + 1") + ", 'desk', 'confirmed', " + day + ", " + day +
                  ", 'FULL', 'day', 2500, 2500, $2, $2, $2, "
                  "'{\"total\":2500,\"vat\":[{\"rate\":\"22\",\"taxable\":2049,\"tax\":451}]}'",
              {d->es.ID(), store::seed::kT0});
  // Line i belongs to booking i. The lines and the tickets below all use the first zone, whatever
  // the spot.
  bench::Fill(ctx, q, total, "booking_lines",
              "id, establishment_id, booking_id, pack_id, zone_id, spot_id, assignment_status, quantity, line_total, "
              "created_at, updated_at",
              bench::SeriesID(q, "0005", "n.i") + ", $1, " + bench::SeriesID(q, "0004", "n.i") + ", $2, $3, " + spot +
                  ", 'assigned', 1, 2500, $4, $4",
              {d->es.ID(), pack, beach.zones[0], store::seed::kT0});
  // Ticket numbers run from 1 to per_day and start again each day, while ids and gate tokens use
  // the running number and stay distinct over all three days. Every third ticket is paid by card,
  // the others in cash.
  bench::Fill(ctx, q, total, "tickets",
              "id, establishment_id, booking_id, ticket_date, ticket_number, kind, zone_id, holder_name, "
              "total_amount, payment_method, gate_token, created_at, updated_at",
              bench::SeriesID(q, "0006", "n.i") + ", $1, " + bench::SeriesID(q, "0004", "n.i") + ", " + day +
                  fmt::format(", ((n.i - 1) % {}) + 1", d->per_day) +
                  ", 'sale', $2, 'Anna C' || n.i, 2500, CASE n.i % 3 WHEN 0 THEN 'card' ELSE 'cash' END, "
                  "'GATETOKEN' || (100000000000 + n.i), " +
                  bench::InstantExpr(q, "2026-07-01", "n.i") + ", " + bench::InstantExpr(q, "2026-07-01", "n.i"),
              {d->es.ID(), beach.zones[0]});
  d->owner.Kind = std::string(auth::KindUser);
  d->owner.UserID = store::NewID();
  // The organization id comes from the World that made the establishment, so the grant covers it.
  d->owner.Grants = {{d->w.org, "", "owner"}};
  auto clock = std::make_shared<clock::FakeClock>(kNow);
  d->svc = std::make_unique<ticketing::Service>(ticketing::Deps{&q, clock, std::make_shared<audit::Writer>(clock)});
  return d;
}

Day& Fixture(const std::string& dialect) {
  // The first lookup creates an empty pointer, which NewDay then fills. If NewDay throws, the
  // pointer stays empty and the next call tries again.
  auto& f = bench::Fixtures<std::unique_ptr<Day>>()[dialect];
  if (!f) f = NewDay(dialect);
  return *f;
}

// The JSON page the panel opens: 50 tickets and the summary of all 2,000.
void BM_DayListPage(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  auto& d = Fixture(dialect);
  ticketing::ListInput in{.Date = calendar::Date::Parse("2026-07-02")};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto list = d.svc->List(Context::Background(), &d.owner, d.es.ID(), in);
    auto text = http::admin::Encode(http::admin::TicketListToAPI(list));
    // The page holds only part of the day, so this catches a summary counted from the page instead
    // of from the whole day.
    if (list.Summary.Issued != d.per_day) state.SkipWithError("summary does not count the whole day");
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["day_tickets"] = static_cast<double>(d.per_day);
  state.counters["bytes"] = static_cast<double>(bytes);
}
VELMORA_DIALECT_BENCH(BM_DayListPage);

// The whole day's CSV, built in memory as the download is.
void BM_DayCSV(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  auto& d = Fixture(dialect);
  // A limit of -1 asks for the whole day; the check on the item count below would catch a page
  // limit still in force.
  ticketing::ListInput in{.Date = calendar::Date::Parse("2026-07-02"), .Limit = -1};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto list = d.svc->List(Context::Background(), &d.owner, d.es.ID(), in);
    if (list.Items.size() != static_cast<std::size_t>(d.per_day)) state.SkipWithError("the CSV lost tickets");
    std::string csv;
    // Times are written in the zone that came with the list, not in the zone of the machine
    // running the benchmark.
    http::admin::WriteTicketsCSV(csv, list.Items, "it", calendar::RequireZone(list.TimeZone));
    bytes = csv.size();
    benchmark::DoNotOptimize(csv);
  }
  state.counters["rows"] = static_cast<double>(d.per_day);
  state.counters["bytes"] = static_cast<double>(bytes);
}
VELMORA_DIALECT_BENCH(BM_DayCSV);

}  // namespace
}  // namespace velmora

// The map holds pointers, so the type named here is the unique_ptr and not Day itself.
int main(int argc, char** argv) { return velmora::bench::RunThenDropFixtures<std::unique_ptr<velmora::Day>>(argc, argv); }
