// Workbooks from report CSV: FromCSV over a 50k-row export (names, codes, counts, amounts with a
// decimal comma, days), and the row writer alone over the same rows already typed.
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "quick.h"
#include "xlsx/xlsx.h"

namespace velmora {
namespace {

long Rows() { return bench::Scale(50000, 200); }

// Built on the first call and kept, so the text is shared by the iterations. BM_FromCSV asks for
// it before its loop, which keeps the building out of the timing.
const std::string& CSV() {
  static const std::string csv = [] {
    // The literal is split after the byte order mark because a hex escape takes all hex digits
    // that follow, and the C of Codice is one.
    std::string s = "\xEF\xBB\xBF" "Codice;Cliente;Stato;Dal;Al;Totale;Pagato;Saldo\r\n";
    for (long i = 1; i <= Rows(); ++i) {
      // Row 1 reads B000001;"Rossi; Anna 1";Confermata;02/07/2026;03/07/2026;101,01;1;0,00. The
      // quoted name contains the separator, so a plain split on semicolons would break it. Days
      // stay between 1 and 29, valid for July.
      s += fmt::format("B{:06};\"Rossi; Anna {}\";Confermata;{:02}/07/2026;{:02}/07/2026;{},{:02};{};0,00\r\n", i, i,
                       1 + i % 28, 2 + i % 28, 100 + i % 900, i % 100, i % 77);
    }
    return s;
  }();
  return csv;
}

void BM_FromCSV(benchmark::State& state) {
  const auto& csv = CSV();
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    std::istringstream in(csv);
    std::ostringstream out;
    xlsx::FromCSV(out, in, "saldi-aperti");
    out_bytes = out.str().size();
  }
  state.counters["rows"] = static_cast<double>(Rows());
  state.counters["csv_bytes"] = static_cast<double>(csv.size());
  state.counters["xlsx_bytes"] = static_cast<double>(out_bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * csv.size()));
}

// A sink that only counts: the writer's own cost, with nothing kept.
class CountingBuf : public std::streambuf {
 public:
  std::size_t n = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize k) override {
    n += static_cast<std::size_t>(k);
    // Claims the whole block as written; a smaller number would make the stream report a failure.
    return k;
  }
  // No put area is set, so characters written one at a time arrive here.
  int_type overflow(int_type c) override {
    ++n;
    return c;
  }
};

void BM_RowWriter(benchmark::State& state) {
  std::vector<xlsx::Cell> row{{xlsx::KindText, "B000001"}, {xlsx::KindText, "Rossi Anna"},
                              {xlsx::KindInteger, {}, 3},  {xlsx::KindHundredths, {}, 123456},
                              {xlsx::KindDate, {}, 0, xlsx::ParseCell("05/07/2026").T}};
  for (auto _ : state) {
    CountingBuf buf;
    std::ostream out(&buf);
    auto w = xlsx::NewWriter(out, "clienti", true);
    for (long i = 0; i < Rows(); ++i) {
      row[2].N = i;
      w->Row(row);
    }
    // Closed before the count is read, so that what the writer puts out on closing is included.
    w->Close();
    benchmark::DoNotOptimize(buf.n);
  }
  state.counters["rows"] = static_cast<double>(Rows());
}

BENCHMARK(BM_FromCSV)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowWriter)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
