// Guaranteed refunds: one run of the refunds job over 100 due requests against the stand-in card
// provider answering each refund in 100 ms, within the job's 5-minute time-out; meanwhile another
// writer commits every 10 ms, and its slowest commit shows that no database lock is held across
// a provider call. SQLite always; PostgreSQL when VELMORA_TEST_DATABASE_URL is set.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "card_gateway.h"
#include "domain/audit/audit.h"
#include "domain/gateway/webhook.h"
#include "domain/refund/service.h"
#include "domain/stripe/driver.h"
#include "domain/stripe/standin_testing.h"
#include "quick.h"
#include "store/bookings.h"
#include "store/payment_intents.h"
#include "store_fill.h"

namespace velmora {
namespace {

using stripe::testing::StandIn;

// Brings n bookings through payment, notification and refund reservation, then times one RunDue
// while a second thread keeps writing to the same database. The result counts only if all n
// requests were processed and are stored as succeeded.
void BM_RunDue100AtSlowProvider(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  auto ctx = Context::Background();
  bench::CardRun run(dialect);
  // std::tie yields references, so these names stand for the members of run itself and not for
  // copies; run must outlive all that uses them.
  auto [q, es, clock, provider] = std::tie(run.q, run.es, run.clock, run.provider);
  provider.AddKey(std::string(gateway::testing::kStandInLiveKey), stripe::testing::Account{.ID = "acct_live"});
  // With no network retries in the driver, a failed provider call is not quietly repeated there
  // and hidden in the time.
  auto driver = stripe::Driver::New({.BaseURL = provider.URL(), .Clock = clock, .MaxNetworkRetries = 0});
  const long n = bench::Scale(100, 5);
  const auto latency = std::chrono::milliseconds(bench::Quick() ? 20 : 100);

  auto gw = bench::NewCardGateway(q, clock, driver, "live", "https://lido.example");
  refund::Service refunds(
      refund::Deps{&q, clock, std::make_shared<audit::Writer>(clock), nullptr, refund::GatewaySender(gw), nullptr, 10});

  // n bookings paid at the stand-in, each with its refund reserved and due.
  bench::FillAwaitingBookings(ctx, q, es, run.customer, n, clock->Now());
  std::vector<std::string> bookings;
  auto rows = q.Query(ctx, "SELECT id FROM bookings WHERE establishment_id = $1 ORDER BY id", {es.ID()});
  while (auto r = rows.Next()) bookings.push_back(r->Get<std::string>(0));
  for (const auto& id : bookings) {
    gateway::StartRequest req;
    req.BookingID = id;
    req.Amount = 5000;
    auto started = gw->Start(ctx, q, es, req);
    const auto session = store::GetPaymentIntent(ctx, q, es, started.IntentID).ExternalID;
    provider.Pay(session);
    gw->HandleWebhook(ctx, "stripe", es.ID(), provider.Notify("checkout.session.completed", session).Request());
    // The booking is read in the transaction that reserves its refund, after the notification has
    // been handled.
    store::RunInTx(ctx, q, [&](store::Tx& tx) {
      refunds.Reserve(ctx, tx, es, refund::ReserveInput{store::GetBooking(ctx, tx, es, id), 5000, "panel_cancellation", {}});
    });
  }
  // Refreshes the planner's statistics after the bulk inserts, which PostgreSQL may not have
  // analysed by itself yet.
  if (q.IsPostgres()) q.Exec(ctx, "ANALYZE");
  // Set only after the setup, and only for the refunds path. At 100 ms each, 100 calls made one
  // after the other would take at least 10 seconds.
  provider.Delay(latency, "/v1/refunds", static_cast<int>(n));

  int processed = 0;
  // Only the writer thread changes slowest_write_ms while it runs, and it is read after the join,
  // so it needs no lock.
  double seconds = 0, slowest_write_ms = 0;
  for (auto _ : state) {
    std::atomic<bool> done = false;
    std::thread writer([&] {
      while (!done) {
        const auto t0 = std::chrono::steady_clock::now();
        store::RunInTx(ctx, q, [&](store::Tx& tx) {
          // Touches a booking whose refund is part of the run, so a lock held on that row or on
          // the whole database would delay this update.
          tx.Exec(ctx, "UPDATE bookings SET notes_internal = 'x' WHERE id = $1", {bookings.front()});
        });
        // The time spans the whole transaction, including any wait for a lock and the commit; the
        // pause below is left out.
        slowest_write_ms = std::max(
            slowest_write_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    auto [job, cancel] = WithTimeout(ctx, std::chrono::minutes(5));
    const auto t0 = std::chrono::steady_clock::now();
    processed = refunds.RunDue(job);
    // Taken before the writer is stopped, so its last commit and pause do not count.
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cancel();
    // Must come before the join, as the writer loops until it sees the flag.
    done = true;
    writer.join();
  }
  const auto succeeded =
      q.QueryOne(ctx, "SELECT COUNT(*) FROM refund_requests WHERE status = 'succeeded'", {}).Get<std::int64_t>(0);
  // Compares both the job's own count and the stored status, so a run that handled requests
  // without refunding them is reported as an error.
  if (processed != n || succeeded != n) {
    state.SkipWithError(fmt::format("processed {} of {}, {} succeeded", processed, n, succeeded).c_str());
    return;
  }
  state.counters["requests"] = static_cast<double>(n);
  state.counters["seconds"] = seconds;
  state.counters["slowest_write_ms"] = slowest_write_ms;
  state.counters["provider_ms"] = static_cast<double>(latency.count());
}
// One iteration only: a second would find its refunds already made and fail the check against n.
BENCHMARK_CAPTURE(BM_RunDue100AtSlowProvider, sqlite, std::string("sqlite"))->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_RunDue100AtSlowProvider, postgres, std::string("postgres"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
