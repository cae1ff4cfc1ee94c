// The credit ledger replayed first in, first out over ledgers of 50, 500 and 2,000 rows, and the
// customer search over 30,000 customers of one establishment (the folded search column and its
// index, on SQLite and, when VELMORA_TEST_DATABASE_URL is set, PostgreSQL).
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "domain/credit/ledger.h"
#include "quick.h"
#include "store/customers.h"
#include "store/seed_testing.h"
#include "store_fill.h"

namespace velmora {
namespace {

// Grants every third row, some expiring, the rest uses that take part of what is left, in the
// order a long-standing customer's ledger would hold them.
std::vector<store::CustomerCredit> Ledger(long rows) {
  std::vector<store::CustomerCredit> out;
  const auto t0 = *ParseRFC3339("2026-05-01T08:00:00Z");
  const auto day = calendar::Date::Parse("2026-05-01");
  for (long i = 0; i < rows; ++i) {
    store::CustomerCredit c;
    c.ID = fmt::format("01900000-0000-7000-8000-{:012}", i);
    c.CustomerID = "c";
    c.CreatedAt = t0 + std::chrono::hours(i);
    if (i % 3 == 0) {
      c.Amount = 2000 + (i % 7) * 100;
      c.Source = "goodwill";
      if (i % 2 == 0) c.ExpiresOn = day.AddDays(static_cast<int>(i / 24 + 30));
    } else {
      c.Amount = -(300 + (i % 5) * 50);
      c.Source = "redemption";
    }
    out.push_back(std::move(c));
  }
  return out;
}

void BM_CreditReplay(benchmark::State& state) {
  auto rows = Ledger(state.range(0));
  auto zone = calendar::RequireZone("Europe/Rome");
  const auto today = calendar::Date::Parse("2026-08-01");
  money::Cents available = 0;
  for (auto _ : state) {
    auto a = credit::allocate(rows, &zone);
    money::Cents due = 0;
    for (const auto& g : a.dueExpiries(today)) due += g.Remaining;
    available = a.Total - due;
    benchmark::DoNotOptimize(a.expiring(today));
  }
  state.counters["available"] = static_cast<double>(available);
}
BENCHMARK(BM_CreditReplay)->Arg(50)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);

struct Register {
  std::unique_ptr<store::TestDB> t;
  store::EstablishmentScope est;
  long customers = 0;
};

// Folded search texts as the customer service writes them: last name, first name, e-mail and a
// tag, from small lists so that a term matches a realistic share of the register.
Register& RegisterOf(const std::string& dialect) {
  auto [it, fresh] = bench::Fixtures<Register>().try_emplace(dialect);
  Register& r = it->second;
  if (!fresh) return r;
  auto ctx = Context::Background();
  r.t = store::seed::MigratedTestDB(dialect);
  store::Querier& q = *r.t->db;
  store::seed::World w;
  w.q = &q;
  r.est = w.Establishment("sole");
  r.customers = bench::Scale(30000, 500);
  const std::string last =
      "CASE n.i % 8 WHEN 0 THEN 'rossi' WHEN 1 THEN 'bianchi' WHEN 2 THEN 'ferrari' WHEN 3 THEN 'esposito' WHEN 4 "
      "THEN 'romano' WHEN 5 THEN 'colombo' WHEN 6 THEN 'ricci' ELSE 'marino' END";
  const std::string first =
      "CASE n.i % 7 WHEN 0 THEN 'giulia' WHEN 1 THEN 'marco' WHEN 2 THEN 'luca' WHEN 3 THEN 'sofia' WHEN 4 THEN "
      "'niccolo' WHEN 5 THEN 'anna' ELSE 'matteo' END";
  store::RunInTx(ctx, q, [&](store::Tx& tx) {
    bench::Fill(ctx, tx, r.customers, "customers",
                "id, establishment_id, first_name, last_name, email, search_text, created_at, updated_at",
                fmt::format("{}, $1, {}, {} || n.i, {} || n.i || '@example.it', {} || n.i || ' ' || {} || ' ' || {} "
                            "|| n.i || '@example.it' || CASE WHEN n.i % 50 = 0 THEN ' |vip|' ELSE '' END, $2, $2",
                            bench::SeriesID(q, "0003", "n.i"), first, last, last, last, first, last),
                {r.est.ID(), store::seed::kT0});
  });
  if (q.IsPostgres()) q.Exec(ctx, "ANALYZE");
  return r;
}

void BM_CustomerSearch(benchmark::State& state, const std::string& dialect, std::vector<std::string> words,
                       std::string tag) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  Register& r = RegisterOf(dialect);
  auto ctx = Context::Background();
  std::size_t found = 0;
  store::CustomerFilter f{std::move(words), std::move(tag), false, ""};
  for (auto _ : state) found = store::ListCustomers(ctx, *r.t->db, r.est, 50, f, "").Items.size();
  state.counters["found"] = static_cast<double>(found);
  state.counters["customers"] = static_cast<double>(r.customers);
}

#define VELMORA_SEARCH_BENCH(name, words, tag)                                                                   \
  BENCHMARK_CAPTURE(BM_CustomerSearch, name##_sqlite, std::string("sqlite"), words, tag)                          \
      ->Unit(benchmark::kMillisecond);                                                                           \
  BENCHMARK_CAPTURE(BM_CustomerSearch, name##_postgres, std::string("postgres"), words, tag)                      \
      ->Unit(benchmark::kMillisecond)

const std::vector<std::string> kCommon{"ross", "giul"};  // many matches: the first page comes early
const std::vector<std::string> kRare{"rossi2984"};         // two matches: the whole register is read
VELMORA_SEARCH_BENCH(common_words, kCommon, "");
VELMORA_SEARCH_BENCH(rare_word, kRare, "");
VELMORA_SEARCH_BENCH(tag, std::vector<std::string>{}, std::string("vip"));

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) { return velmora::bench::RunThenDropFixtures<velmora::Register>(argc, argv); }
