// E-mail delivery: composing one booking confirmation (goal: under 20 ms), and draining 1,000
// queued confirmations through the SMTP transport into a loopback aiosmtpd server.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/keyring.h"
#include "domain/notify/mail.h"
#include "domain/notify/service.h"
#include "domain/notify/smtp_sink_testing.h"
#include "quick.h"
#include "store/notify_messages.h"
#include "store/seed_testing.h"

namespace velmora {
namespace {

// A SQLite database with one establishment, customer and booking, from which both benchmarks build
// a notify service and queue confirmations. The composing one renders a single queued message
// again and again without sending it; the draining one queues many and lets Deliver push them to a
// sink. The service gets a plain pointer to the database, so a World has to outlive the services
// it makes.
struct World {
  std::unique_ptr<store::TestDB> t = store::seed::MigratedTestDB("sqlite");
  store::EstablishmentScope est;
  std::string customer, booking;
  std::shared_ptr<clock::SystemClock> clock = std::make_shared<clock::SystemClock>();

  World() {
    store::seed::World w;
    w.q = t->db.get();
    est = w.Establishment("lido");
    customer = w.Customer(est, "Rossi", "anna@example.it");
    booking = w.AddBooking(est, {.customer = customer,
                                 .starts = calendar::Date::FromYMD(2026, 8, 1),
                                 .ends = calendar::Date::FromYMD(2026, 8, 10),
                                 .code = "LIDO-1"});
  }
  std::unique_ptr<notify::Service> Service(std::shared_ptr<notify::Transport> transport) {
    notify::Deps d;
    d.DB = t->db.get();
    d.Clock = clock;
    d.Keys = std::make_shared<crypto::KeyRing>(crypto::NewKeyRing({std::string(32, 'k')}));
    d.BaseURL = "https://spiaggia.example";
    d.MailFrom = "noreply@spiaggia.example";
    d.Transport = std::move(transport);
    return std::make_unique<notify::Service>(std::move(d));
  }
  // Callers pass a different key for each message, so that many confirmations of the one booking
  // can wait in the queue together.
  store::Message Queue(notify::Service& svc, const std::string& key) {
    notify::Enqueue r;
    r.Template = "booking_confirmed";
    r.BookingID = booking;
    r.CustomerID = customer;
    r.Recipient = "anna@example.it";
    r.DedupeKey = key;
    return svc.Enqueue(Context::Background(), *t->db, est, r);
  }
};

void BM_ComposeConfirmation(benchmark::State& state) {
  World w;
  // No transport is needed, as this benchmark stops at the finished MIME text.
  auto svc = w.Service(nullptr);
  const auto m = w.Queue(*svc, "bench");
  const auto ctx = Context::Background();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto c = svc->compose(ctx, w.est, m, "anna@example.it");
    bytes = notify::BuildMIME(c.Email).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["mime_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ComposeConfirmation)->Unit(benchmark::kMillisecond);

void BM_DrainConfirmationsToSMTP(benchmark::State& state) {
  const long n = bench::Scale(1000, 10);
  for (auto _ : state) {
    state.PauseTiming();
    World w;
    notify::testing::SMTPSink sink({});
    auto svc = w.Service(std::make_shared<notify::SMTPTransport>(sink.URL()));
    // Queueing happens while timing is paused, so only the delivery is measured.
    for (long i = 0; i < n; ++i) w.Queue(*svc, "bench-" + std::to_string(i));
    state.ResumeTiming();
    // Deliver is called until it answers 0, and its answers are added up, so the total holds
    // however many rounds the queue takes.
    long sent = 0;
    while (const int k = svc->Deliver(Context::Background())) sent += k;
    state.PauseTiming();
    // Both sides must agree: what the service says it sent and what the sink received.
    if (sent != n || static_cast<long>(sink.Messages().size()) != n) state.SkipWithError("not every message arrived");
    // kIsRate divides by the measured time, so 1,000 messages in 2 seconds show as 500.
    state.counters["messages_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
    state.ResumeTiming();
  }
}
// Wall time, because waiting for the SMTP server's replies uses no CPU time here.
BENCHMARK(BM_DrainConfirmationsToSMTP)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
