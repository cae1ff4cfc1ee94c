// The cash desk's read of the current session, whose figures are computed from its rows on every
// read: 3,000 payments (cash, card and wallet, one in twenty a refund, each with its VAT split)
// and 200 movements, among 30,000 earlier payments of the establishment outside the session, on
// SQLite and, when VELMORA_TEST_DATABASE_URL is set, PostgreSQL.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "domain/cash/service.h"
#include "quick.h"
#include "store/ids.h"
#include "store/seed_testing.h"
#include "store_fill.h"

namespace velmora {
namespace {

// One dialect's prepared desk. Members are destroyed in reverse order of declaration, so svc,
// which was given a raw pointer to the database, goes before t; keep t declared first.
struct Desk {
  std::unique_ptr<store::TestDB> t;
  std::shared_ptr<clock::FakeClock> clock;
  std::unique_ptr<cash::Service> svc;
  store::EstablishmentScope est;
  auth::Principal owner;
  long payments = 0;
  long movements = 0;
  long history = 0;
};

// Fills the desk on the first call for a dialect and returns the same one afterwards: try_emplace
// reports through fresh whether the entry was just made. Benchmarks sharing a dialect therefore
// share rows and the open session.
Desk& DeskOf(const std::string& dialect) {
  auto [it, fresh] = bench::Fixtures<Desk>().try_emplace(dialect);
  Desk& d = it->second;
  if (!fresh) return d;
  auto ctx = Context::Background();
  d.t = store::seed::MigratedTestDB(dialect);
  store::Querier& q = *d.t->db;
  store::seed::World w;
  w.q = &q;
  d.est = w.Establishment("sole");
  d.clock = std::make_shared<clock::FakeClock>(store::seed::kT0);
  d.svc = std::make_unique<cash::Service>(cash::Deps{d.t->db.get(), d.clock, std::make_shared<audit::Writer>(d.clock),
                                                     std::make_shared<event::Outbox>(d.clock), nullptr});
  d.owner.Kind = std::string(auth::KindAPIKey);
  d.owner.APIKeyID = "bench";
  d.owner.APIKeyOrganizationID = d.est.OrganizationID();
  d.owner.APIKeyEstablishmentID = d.est.ID();
  d.owner.Scopes = {"cash.operate", "reports.read"};
  // The session has to be open before the fill, because its ID is bound into the payments and
  // movements below.
  const auto session = d.svc->Open(ctx, &d.owner, "", d.est.ID(), cash::OpenInput{.OpeningFloat = 50000});
  d.payments = bench::Scale(3000, 60);
  d.movements = bench::Scale(200, 10);
  d.history = bench::Scale(30000, 300);
  // The VAT split is built by joining text, which PostgreSQL does not assign to a jsonb column
  // without a cast; SQLite takes the text as it is.
  const std::string vat = q.IsPostgres() ? "::jsonb" : "";
  store::RunInTx(ctx, q, [&](store::Tx& tx) {
    // Method, direction and amount come from the row number. Row 60 is a cash refund (60 % 3 = 0,
    // 60 % 20 = 0) of 1000 + 60 = 1060. The gross in the VAT split repeats the amount's
    // expression, so change both together. The doubled braces are fmt's escape for literal ones.
    bench::Fill(ctx, tx, d.payments, "payments",
                "id, establishment_id, provider, method, direction, amount, status, cash_session_id, vat_breakdown, "
                "business_date, created_at, updated_at",
                fmt::format("{}, $1, 'manual', CASE n.i % 3 WHEN 0 THEN 'cash' WHEN 1 THEN 'card' ELSE 'wallet' END, "
                            "CASE WHEN n.i % 20 = 0 THEN 'refund' ELSE 'in' END, 1000 + n.i % 97, 'succeeded', $2, "
                            "('[{{\"rate_bp\":2200,\"gross\":' || (1000 + n.i % 97) || '}}]'){}, $3, $4, $4",
                            bench::SeriesID(tx, "0007", "n.i"), vat),
                {d.est.ID(), session.ID, calendar::Date::Parse("2026-06-01"), store::seed::kT0});
    // These rows leave cash_session_id unset, which keeps them outside the session. The prefix
    // 0006 keeps their ids apart from the 0007 ones in the same table.
    bench::Fill(ctx, tx, d.history, "payments",
                "id, establishment_id, provider, method, direction, amount, status, business_date, created_at, "
                "updated_at",
                fmt::format("{}, $1, 'manual', 'card', 'in', 2500, 'succeeded', $2, $3, $3",
                            bench::SeriesID(tx, "0006", "n.i")),
                {d.est.ID(), calendar::Date::Parse("2026-05-01"), store::seed::kT0});
    // Even rows go in and odd rows out, with amounts that grow by one: row 1 takes out 101 and row
    // 2 puts in 102, so neighbours nearly cancel and the net stays small.
    bench::Fill(ctx, tx, d.movements, "cash_movements",
                "id, establishment_id, cash_session_id, kind, amount, reason, created_at",
                fmt::format("{}, $1, $2, CASE WHEN n.i % 2 = 0 THEN 'in' ELSE 'out' END, 100 + n.i, 'fondo', $3",
                            bench::SeriesID(tx, "0008", "n.i")),
                {d.est.ID(), session.ID, store::seed::kT0});
  });
  // Run after the transaction, so that the planner's statistics cover the rows just loaded.
  if (q.IsPostgres()) q.Exec(ctx, "ANALYZE");
  return d;
}

void BM_CurrentSession(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  // The fill happens here, before the timed loop, and after the check that the dialect's database
  // can be used.
  Desk& d = DeskOf(dialect);
  auto ctx = Context::Background();
  money::Cents expected_cash = 0;
  std::size_t payments = 0;
  for (auto _ : state) {
    auto detail = d.svc->Current(ctx, &d.owner, d.est.ID(), "");
    expected_cash = detail.Session.ExpectedTotals.at("cash");
    payments = detail.Payments.size();
  }
  // The figures come from the last read. Payments is what the service returned, while movements
  // and history are the sizes asked of the fill.
  state.counters["payments"] = static_cast<double>(payments);
  state.counters["movements"] = static_cast<double>(d.movements);
  state.counters["history"] = static_cast<double>(d.history);
  state.counters["expected_cash"] = static_cast<double>(expected_cash);
}
VELMORA_DIALECT_BENCH(BM_CurrentSession);

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) { return velmora::bench::RunThenDropFixtures<velmora::Desk>(argc, argv); }
