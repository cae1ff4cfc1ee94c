// Imports on SQLite: decoding a 5 MiB file, and the preview and apply of a 2,000-row customers
// file through the real customer service, each in the one transaction the run holds (well inside
// the 60 s write time-out).
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/customer/service.h"
#include "domain/event/outbox.h"
#include "domain/importer/decode.h"
#include "domain/importer/service.h"
#include "domain/importer/writers.h"
#include "quick.h"
#include "seeded_sqlite.h"
#include "store/ids.h"
#include "store/seed_testing.h"

namespace velmora {
namespace {

std::string CustomersFile(long rows, std::size_t pad = 0) {
  std::string out = "cognome;nome;email;telefono;note\r\n";
  const std::string notes(pad, 'x');
  for (long i = 0; i < rows; ++i) {
    out += fmt::format("Rossi{0};Anna;anna{0}@example.com;+39 333 {0:07d};{1}\r\n", i, notes);
  }
  return out;
}

void BM_Decode5MiB(benchmark::State& state) {
  // 2,000 rows of about 2.6 KiB each.
  const auto file = CustomersFile(2000, 2560);
  for (auto _ : state) {
    auto t = importer::decodeCSV(importer::KindCustomers, file);
    benchmark::DoNotOptimize(t);
  }
  state.counters["bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_Decode5MiB)->Unit(benchmark::kMillisecond);

void BM_Customers2000(benchmark::State& state) {
  bench::SeededSQLite s;
  auto& [ctx, t, db, w, es, clock, audit, outbox, owner] = s;
  auto customers = std::make_shared<customer::Service>(customer::Deps{&db, clock, audit, outbox, nullptr});
  importer::Service svc(importer::Deps{&db, clock, audit, nullptr, importer::CustomerWriters(customers), nullptr});
  // The uploading user is kept with the job.
  db.Exec(ctx,
          "INSERT INTO users (id, email, password_hash, name, locale, created_at, updated_at) "
          "VALUES ($1, 'owner@example.com', 'x', 'Owner', 'it', $2, $2)",
          {owner.UserID, store::seed::kT0});
  const long n = bench::Scale(2000, 50);
  const bool apply = state.range(0) == 1;

  for (auto _ : state) {
    state.PauseTiming();
    db.Exec(ctx, "DELETE FROM import_jobs");
    auto job = svc.Create(ctx, &owner, es.ID(), importer::KindCustomers, "clienti.csv", CustomersFile(n));
    if (apply) job = svc.Preview(ctx, &owner, "", es.ID(), std::nullopt, job.ID, {});
    state.ResumeTiming();
    auto done = apply ? svc.Apply(ctx, &owner, "", es.ID(), std::nullopt, job.ID)
                      : svc.Preview(ctx, &owner, "", es.ID(), std::nullopt, job.ID, {});
    benchmark::DoNotOptimize(done);
    if (apply && done.Status != "applied") state.SkipWithError("the file was not applied");
  }
  state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(BM_Customers2000)->ArgName("apply")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
