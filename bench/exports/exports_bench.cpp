// The list exports over 50k customers, 100k bookings (a tenth of them season passes) and 60k
// payments, as CSV and as a workbook into a stream that only counts bytes, on SQLite and, when
// VELMORA_TEST_DATABASE_URL is set, PostgreSQL: rows per second, the process's peak RSS and how
// far the export raised it above what the filled database already took (it must stay near 0
// whatever the list's length); and the printable register of 300 agreements.
#include <sys/resource.h>

#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <streambuf>

#include <benchmark/benchmark.h>

#include "clock/clock.h"
#include "domain/auth/auth.h"
#include "domain/report/service.h"
#include "http/admin/exports.h"
#include "printout/pages.h"
#include "quick.h"
#include "store/seed_testing.h"
#include "store_fill.h"

namespace velmora {
namespace {

// One dialect's filled database with the service and the principal that export from it. The
// service holds a raw pointer to the database, so t is declared first and destroyed last.
struct Lists {
  std::unique_ptr<store::TestDB> t;
  store::EstablishmentScope est;
  std::unique_ptr<report::Service> svc;
  std::unique_ptr<auth::Principal> owner;
};

// The three sizes are functions because the fill and the rows-per-second figure both need them: a
// changed size then stays the same in both places.
long Customers() { return bench::Scale(50000, 300); }
long Bookings() { return bench::Scale(100000, 600); }
long Payments() { return bench::Scale(60000, 400); }

// Fills the lists on the first call for a dialect and returns them as they are later. Customers go
// in before bookings and bookings before payments, since the later rows refer to the earlier ones.
Lists& ListsOf(const std::string& dialect) {
  auto [it, fresh] = bench::Fixtures<Lists>().try_emplace(dialect);
  Lists& l = it->second;
  if (!fresh) return l;
  auto ctx = Context::Background();
  l.t = store::seed::MigratedTestDB(dialect);
  store::Querier& q = *l.t->db;
  store::seed::World w;
  w.q = &q;
  l.est = w.Establishment("sole");
  // The same prefix and number give the same id, so a row can refer to another by computing its id
  // rather than looking it up.
  auto id = [&](std::string_view prefix, std::string_view expr) { return bench::SeriesID(q, prefix, expr); };
  store::RunInTx(ctx, q, [&](store::Tx& tx) {
    bench::Fill(ctx, tx, Customers(), "customers",
                "id, establishment_id, first_name, last_name, tags, created_at, updated_at",
                id("0003", "n.i") + ", $1, 'Anna', 'Rossi ' || n.i, '[\"vip\",\"estate\"]', $2, $2",
                {l.est.ID(), store::seed::kT0});
    // The customer number wraps round: with 50,000 customers, booking 50,000 belongs to customer
    // 1, and 100,000 bookings give each customer two. Starts spread over 150 days from 1 May, the
    // last on 27 September, and a stay ends two days after it starts. Rows divisible by 10 are
    // season passes.
    bench::Fill(ctx, tx, Bookings(), "bookings",
                "id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, slots, formula, "
                "is_season_pass, total_amount, paid_amount, created_at, updated_at",
                fmt::format("{}, $1, 'B' || n.i, {}, 'desk', 'confirmed', {}, {}, 'FULL', 'day', n.i % 10 = 0, "
                            "12000, 5000, $2, $2",
                            id("0004", "n.i"), id("0003", fmt::format("1 + n.i % {}", Customers())),
                            bench::DayExpr(q, "2026-05-01", "n.i % 150"),
                            bench::DayExpr(q, "2026-05-01", "n.i % 150 + 2")),
                {l.est.ID(), store::seed::kT0});
    // Payment n belongs to booking n, so there must not be more payments than bookings: 60,000
    // against 100,000, or 400 against 600. Rows divisible by 9 are refunds.
    bench::Fill(ctx, tx, Payments(), "payments",
                "id, establishment_id, booking_id, provider, method, direction, amount, status, business_date, "
                "vat_breakdown, created_at, updated_at",
                fmt::format("{}, $1, {}, 'manual', 'cash', CASE WHEN n.i % 9 = 0 THEN 'refund' ELSE 'in' END, "
                            "5000, 'succeeded', {}, '[]', $2, $2",
                            id("0006", "n.i"), id("0004", "n.i"), bench::DayExpr(q, "2026-05-01", "n.i % 150")),
                {l.est.ID(), store::seed::kT0});
  });
  l.svc = std::make_unique<report::Service>(
      report::Deps{l.t->db.get(), std::make_shared<clock::FakeClock>(store::seed::kT0), nullptr});
  l.owner = std::make_unique<auth::Principal>();
  // A user with the owner role on the whole organization, the principal that PrepareList is called
  // with.
  l.owner->Kind = std::string(auth::KindUser);
  l.owner->UserID = store::NewID();
  l.owner->Grants = {{l.est.OrganizationID(), "", "owner"}};
  return l;
}

// A stream that counts what it is given and keeps nothing.
class countingBuf final : public std::streambuf {
 public:
  std::int64_t bytes = 0;

 protected:
  // Claims the full length as written; a smaller number would make the stream report a failure.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    bytes += n;
    return n;
  }
  // The buffer has no storage of its own, so characters put one at a time arrive here. not_eof
  // makes sure that the returned value does not read as a failure.
  int_type overflow(int_type ch) override {
    ++bytes;
    return traits_type::not_eof(ch);
  }
};

// The kernel's high-water mark for the whole process, which does not fall when memory is freed.
// Linux gives it in KiB, hence the division by 1024.
double PeakRSSMiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Shared body of the list benchmarks. The rows argument serves the rate alone and is not checked
// against what is written, so it must match the number of rows the fill made for that kind.
void Export(benchmark::State& state, const std::string& dialect, const std::string& kind, long rows, bool workbook) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  auto& l = ListsOf(dialect);
  auto ctx = Context::Background();
  auto x = l.svc->PrepareList(ctx, l.owner.get(), l.est.ID(), kind, std::nullopt, std::nullopt);
  std::int64_t bytes = 0;
  // Read after the fill and PrepareList, so the growth is what the writing adds. Because the mark
  // does not fall, a peak left by an earlier benchmark hides a smaller one: after a peak of 180
  // MiB, an export that reaches 150 shows a growth of 0. Run one benchmark alone, through the
  // library's filter, to see its own figure.
  const double before = PeakRSSMiB();
  for (auto _ : state) {
    // A new counter for each pass, so bytes is the size of one export and not a running total.
    countingBuf buf;
    std::ostream out(&buf);
    if (workbook) {
      http::admin::xlsxSink sink(xlsx::NewWriter(out, kind, true));
      x.Write(ctx, sink);
      // Must come before buf.bytes is read, or output still held by the sink would be missing from
      // the count.
      sink.Flush();
    } else {
      report::CSVWriter sink(out);
      x.Write(ctx, sink);
      sink.Flush();
    }
    bytes = buf.bytes;
  }
  // The library divides this total by the elapsed time: 50,000 rows over 4 iterations in 2 seconds
  // give 100,000 a second.
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss_mib"] = PeakRSSMiB();
  state.counters["rss_growth_mib"] = PeakRSSMiB() - before;
}

void BM_CustomersCSV(benchmark::State& s, std::string d) { Export(s, d, "customers", Customers(), false); }
void BM_CustomersXLSX(benchmark::State& s, std::string d) { Export(s, d, "customers", Customers(), true); }
void BM_BookingsCSV(benchmark::State& s, std::string d) { Export(s, d, "bookings", Bookings(), false); }
void BM_BookingsXLSX(benchmark::State& s, std::string d) { Export(s, d, "bookings", Bookings(), true); }
// A tenth of the bookings, matching the n.i % 10 = 0 in the fill: 10,000 of 100,000, or 60 of 600.
void BM_PassesCSV(benchmark::State& s, std::string d) { Export(s, d, "season-passes", Bookings() / 10, false); }
void BM_PaymentsCSV(benchmark::State& s, std::string d) { Export(s, d, "payments", Payments(), false); }
void BM_PaymentsXLSX(benchmark::State& s, std::string d) { Export(s, d, "payments", Payments(), true); }

VELMORA_DIALECT_BENCH(BM_CustomersCSV);
VELMORA_DIALECT_BENCH(BM_CustomersXLSX);
VELMORA_DIALECT_BENCH(BM_BookingsCSV);
VELMORA_DIALECT_BENCH(BM_BookingsXLSX);
VELMORA_DIALECT_BENCH(BM_PassesCSV);
VELMORA_DIALECT_BENCH(BM_PaymentsCSV);
VELMORA_DIALECT_BENCH(BM_PaymentsXLSX);

// The printable register of 300 agreements in six categories.
void BM_RegisterPage(benchmark::State& state) {
  // Needs no database, so it runs whichever dialects are available. The document is built once,
  // and the loop times its rendering alone.
  printout::pages::RegisterDoc doc;
  doc.Locale = "it";
  doc.Currency = "EUR";
  doc.Header = {"Bagno Sole", {"Via del Mare 1", "47921 Rimini (RN)"}, "Lidi S.r.l.", "IT01234567890", "", ""};
  doc.From = calendar::Date::Parse("2026-05-01");
  doc.To = calendar::Date::Parse("2026-09-30");
  for (const char* c : {"residents", "accommodation", "protected", "companies", "associations", "other"}) {
    printout::pages::RegisterCategory cat{c, {}, {}};
    for (int i = 0; i < 50; ++i) {
      // The names contain angle brackets and an ampersand, which markup has to escape, so the text
      // is not just plain letters.
      cat.Entries.push_back({fmt::format("Convenzione {} <{}>", c, i), "C" + std::to_string(i), "Ospiti di Hotel & Co",
                             "Sconto del 10%. Valida dal 01/05/2026 al 30/09/2026. Canali: cassa", std::nullopt,
                             std::nullopt, {1, 12, 40, 30, 120000, 12000}});
    }
    doc.Categories.push_back(std::move(cat));
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::ostringstream out;
    printout::pages::RenderAgreementsRegister(out, doc);
    // str() copies the page, and that copy is part of the measured time.
    bytes = out.str().size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RegisterPage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) { return velmora::bench::RunThenDropFixtures<velmora::Lists>(argc, argv); }
