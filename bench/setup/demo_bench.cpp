// The demonstration establishment from scratch: SeedDemo (template, price list, extras) and then
// SeedDemoOperations with the real customer and booking services (40 customers, 25 season passes,
// 70 day bookings and the resales), one fresh establishment per iteration, on SQLite and, when
// VELMORA_TEST_DATABASE_URL is set, PostgreSQL. Later benchmarks may build their fixtures on it.
#include <memory>

#include <benchmark/benchmark.h>

#include "domain/booking/adapters.h"
#include "domain/booking/service.h"
#include "domain/customer/service.h"
#include "domain/inventory/service.h"
#include "domain/pricingcfg/service.h"
#include "domain/setup/demo_ops.h"
#include "domain/setup/service.h"
#include "quick.h"
#include "store/ids.h"
#include "store/seed_testing.h"
#include "store/users.h"
#include "store_fill.h"

namespace velmora {
namespace {

// Times the seeding of a whole demonstration establishment through the real services. DemoOf wires
// them once per dialect over one database, clock, audit writer and outbox, and stores the owner
// they act for. BM_SeedDemo wraps the customer and booking services in callbacks, then for each
// new establishment runs SeedDemo and SeedDemoOperations in that order under the timer. The fake
// clock starts at this instant, which also stamps the owner's rows.
const Instant kNow = *ParseRFC3339("2026-06-01T08:00:00Z");

struct Demo {
  std::unique_ptr<store::TestDB> t;
  std::shared_ptr<clock::FakeClock> clock;
  std::unique_ptr<setup::Service> svc;
  std::shared_ptr<customer::Service> customers;
  std::shared_ptr<booking::Service> bookings;
  store::seed::World world;
  auth::Principal owner;
  int next = 0;
};

Demo& DemoOf(const std::string& dialect) {
  auto [it, fresh] = bench::Fixtures<Demo>().try_emplace(dialect);
  Demo& d = it->second;
  // The map never moves its entries, so the reference stays good when the other dialect's fixture
  // is added.
  if (!fresh) return d;
  d.t = store::seed::MigratedTestDB(dialect);
  auto& q = *d.t->db;
  auto ctx = Context::Background();
  d.world.q = &q;
  // Comes before the membership and the grant below, which both read world.org.
  d.world.Establishment("first");
  d.clock = std::make_shared<clock::FakeClock>(kNow);
  auto audit = std::make_shared<audit::Writer>(d.clock);
  auto outbox = std::make_shared<event::Outbox>(d.clock);
  d.svc = std::make_unique<setup::Service>(setup::Deps{&q, d.clock, audit, outbox, nullptr});
  store::User u;
  u.ID = store::NewID();
  u.Email = "demo@example.com";
  u.Name = "Demo";
  u.Locale = "it";
  u.Active = true;
  u.CreatedAt = u.UpdatedAt = kNow;
  // The user goes in before the membership that carries its id, and the principal takes the same
  // id, so the actor of the seeding is a stored user.
  store::InsertUser(ctx, q, u);
  store::InsertMembership(ctx, q, {store::NewID(), u.ID, d.world.org, std::nullopt, "owner", kNow, kNow});
  d.owner.Kind = std::string(auth::KindUser);
  d.owner.UserID = u.ID;
  d.owner.Grants = {{d.world.org, "", "owner"}};

  // Inventory and pricing are used only through the booking service's ports, so Demo has no field
  // for them; customers has one because the benchmark also calls it directly.
  auto inventory = std::make_shared<inventory::Service>(inventory::Deps{&q, d.clock, audit, outbox, nullptr, {}});
  auto pricing = std::make_shared<pricingcfg::Service>(pricingcfg::Deps{&q, d.clock, audit, outbox, nullptr});
  d.customers = std::make_shared<customer::Service>(customer::Deps{&q, d.clock, audit, outbox, nullptr});
  booking::Deps bd;
  bd.DB = &q;
  bd.Clock = d.clock;
  bd.Audit = audit;
  bd.Outbox = outbox;
  bd.Inventory = booking::InventoryPort(inventory);
  bd.Pricer = booking::PricerPort(pricing);
  bd.Customers = booking::CustomersPort(d.customers);
  bd.Payments = booking::StorePayments(d.clock);
  d.bookings = std::make_shared<booking::Service>(std::move(bd));
  return d;
}

void BM_SeedDemo(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  Demo& d = DemoOf(dialect);
  auto ctx = Context::Background();
  setup::DemoOperations ops;
  ops.Actor = &d.owner;
  // Both callbacks pass on the tx they are given, so customers and bookings are handled in the
  // seeding's own transaction. Each captures its own shared_ptr to the service.
  ops.Customers = [c = d.customers](const Context& cx, store::Tx& tx, const auth::Principal* p,
                                    const store::EstablishmentScope& es, std::string_view id,
                                    const std::optional<customer::Input>& in) { return c->Resolve(cx, tx, p, es, id, in); };
  ops.Bookings = [b = d.bookings](const Context& cx, store::Tx& tx, const auth::Principal* p,
                                  const store::EstablishmentScope& es, booking::CreateInput in) {
    return b->CreateInTx(cx, tx, p, es, std::move(in));
  };
  // Overwritten each time round, so the counters show the last establishment's figures and not a
  // sum over iterations.
  setup::DemoOperationsResult r;
  for (auto _ : state) {
    state.PauseTiming();
    // Nothing here removes earlier establishments, so the database grows as the run goes on; the
    // count kept in the fixture gives each one a new name, demo-0, demo-1 and so on.
    auto es = d.world.Establishment("demo-" + std::to_string(d.next++));
    state.ResumeTiming();
    // Both calls are timed as one figure; the operations come second because they book against
    // what this one lays down.
    d.svc->SeedDemo(ctx, es.ID());
    r = d.svc->SeedDemoOperations(ctx, es.ID(), ops);
  }
  state.counters["customers"] = static_cast<double>(r.Customers);
  state.counters["passes"] = static_cast<double>(r.SeasonPasses);
  state.counters["bookings"] = static_cast<double>(r.Bookings);
  state.counters["conflicts"] = static_cast<double>(r.Conflicts);
}

BENCHMARK_CAPTURE(BM_SeedDemo, sqlite, std::string("sqlite"))->Unit(benchmark::kMillisecond);
// Registered even with no PostgreSQL at hand: the check at the top of BM_SeedDemo then skips the
// run before a fixture is built.
BENCHMARK_CAPTURE(BM_SeedDemo, postgres, std::string("postgres"))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) { return velmora::bench::RunThenDropFixtures<velmora::Demo>(argc, argv); }
