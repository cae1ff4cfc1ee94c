// Receipt printing: a day ticket with a 1000 × 500 logo rendered the first time (dithered) and
// from the cached raster; and the delivery of queued test pages to four printers at once, one of
// them unreachable, on SQLite (PostgreSQL when VELMORA_TEST_DATABASE_URL is set).
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "domain/auth/auth.h"
#include "domain/printing/fake_printer_testing.h"
#include "domain/printing/service.h"
#include "escpos/raster.h"
#include "printout/printout.h"
#include "quick.h"
#include "store/seed_testing.h"
#include "store/users.h"

namespace velmora {
namespace {

// Draws the logo in memory as opaque RGBA, four bytes a pixel, which makes 2,000,000 bytes for
// 1000 × 500. The pixels depend only on x and y, so both ticket benchmarks dither the same
// picture.
escpos::Image logo() {
  escpos::Image img{1000, 500, std::vector<std::uint8_t>(1000 * 500 * 4)};
  for (int y = 0; y < 500; ++y)
    for (int x = 0; x < 1000; ++x) {
      // Rows lie one after another without padding: the pixel x = 3, y = 2 starts at byte (2 *
      // 1000 + 3) * 4 = 8012.
      auto* p = &img.RGBA[static_cast<std::size_t>((y * 1000 + x) * 4)];
      // Three equal channels give grey, in diagonal ramps that restart after 255: x = 200, y = 100
      // gives 300 % 256 = 44.
      p[0] = p[1] = p[2] = static_cast<std::uint8_t>((x + y) % 256);
      p[3] = 255;
    }
  return img;
}

// The amounts agree with each other, in cents: the pack's 2500 and the extras' 1000 (for both
// pieces together) make the total of 3500, and so do the VAT line's 2869 net and 631 tax.
printout::TicketDoc ticket() {
  printout::TicketDoc d;
  d.Header = {"Lido Azzurro", "Via Roma 1, 47921 Rimini (RN)", "IT01234567890", "0541 123456"};
  d.Number = "#042";
  d.Date = calendar::Date::FromYMD(2026, 7, 25);
  d.Spot = "A12";
  d.Pack = "Ombrellone + 2 lettini";
  d.PackAmount = 2500;
  d.Extras = {{"Lettino", 2, 1000}};
  d.Total = 3500;
  d.VAT = {{2200, 2869, 631}};
  d.PaymentMethod = "Contanti";
  d.BookingCode = "BK7QX2";
  d.QRPayload = "GATE2TOKENGATE2TOKENGATE2T";
  return d;
}

void BM_TicketWithLogoFirstTime(benchmark::State& state) {
  const auto img = logo();
  const auto doc = ticket();
  for (auto _ : state) {
    printout::Layout l{.PaperWidthMM = 80};
    // Dithering stays inside the loop because it is the cost that sets this case apart from the
    // cached one.
    l.Logo = escpos::Dither(img, escpos::LogoBoxDots(80), escpos::kLogoMaxRows);
    // Encodes the raster too, as the first rendering has to produce the form the cached benchmark
    // starts from.
    benchmark::DoNotOptimize(escpos::EncodeRaster(*l.Logo));
    benchmark::DoNotOptimize(printout::Ticket(doc, l));
  }
}
BENCHMARK(BM_TicketWithLogoFirstTime)->Unit(benchmark::kMillisecond);

void BM_TicketWithLogoCached(benchmark::State& state) {
  // Made once before the loop, so drawing, dithering and encoding stay out of the figure; each
  // iteration pays only for decoding and the ticket.
  const auto cached = escpos::EncodeRaster(escpos::Dither(logo(), escpos::LogoBoxDots(80), escpos::kLogoMaxRows));
  const auto doc = ticket();
  for (auto _ : state) {
    printout::Layout l{.PaperWidthMM = 80};
    l.Logo = escpos::DecodeRaster(cached).first;
    benchmark::DoNotOptimize(printout::Ticket(doc, l));
  }
}
BENCHMARK(BM_TicketWithLogoCached)->Unit(benchmark::kMicrosecond);

void BM_DeliverDueFourPrintersOneUnreachable(benchmark::State& state) {
  auto ctx = Context::Background();
  auto t = store::seed::MigratedTestDB(store::TestDialects().back());
  store::seed::World w;
  w.q = t->db.get();
  const auto es = w.Establishment("sole");
  auth::Principal owner;
  owner.Kind = std::string(auth::KindUser);
  store::User u{.ID = store::NewID(), .Email = "owner@example.com", .PasswordHash = "x", .Name = "Carla",
                .Locale = "it", .CreatedAt = store::seed::kT0, .UpdatedAt = store::seed::kT0};
  store::InsertUser(ctx, *t->db, u);
  owner.UserID = u.ID;
  owner.Grants = {{w.org, "", "owner"}};
  printing::Deps d;
  d.DB = t->db.get();
  d.Available = true;
  d.AllowLoopback = true;
  printing::Service svc(d);
  // Borrows a port from a fake printer that is destroyed at the end of the block, so nothing
  // listens there when the first printer is pointed at it.
  int closed = 0;
  {
    printing::testing::FakePrinter gone;
    closed = gone.Port();
  }
  // Keeps the three reachable fakes alive, and their ports open, until the benchmark returns.
  std::vector<std::unique_ptr<printing::testing::FakePrinter>> fakes;
  std::vector<std::string> printers;
  for (int i = 0; i < 4; ++i) {
    printing::PrinterInput in;
    in.Name = "P" + std::to_string(i);
    in.Host = "127.0.0.1";
    in.PaperWidthMM = 80;
    if (i == 0) {
      in.Port = closed;
    } else {
      fakes.push_back(std::make_unique<printing::testing::FakePrinter>());
      in.Port = fakes.back()->Port();
    }
    printers.push_back(svc.CreatePrinter(ctx, &owner, es.ID(), in).ID);
  }
  const long per_printer = bench::Scale(50, 3);
  std::int64_t printed = 0;
  for (auto _ : state) {
    // Queueing is not timed: 50 pages for each of 4 printers make 200 jobs per full run, 12 in a
    // quick one.
    state.PauseTiming();
    for (long n = 0; n < per_printer; ++n)
      for (const auto& p : printers) svc.TestPrint(ctx, &owner, es.ID(), p, "");
    state.ResumeTiming();
    // the unreachable printer's jobs wait out their backoff; the others drain
    for (long run = 0; run < per_printer; ++run) printed += svc.DeliverDue(ctx, 20);
  }
  state.counters["printed/s"] = benchmark::Counter(static_cast<double>(printed), benchmark::Counter::kIsRate);
}
// A single iteration, as the unreachable printer's undelivered jobs would otherwise pile up into
// the next one.
BENCHMARK(BM_DeliverDueFourPrintersOneUnreachable)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
