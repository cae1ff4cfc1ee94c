// Card payments under load: provider notifications arriving at 200/s on the webhook route over
// 50,000 open payment intents and 500,000 stored events (each event sent twice, as providers
// do), each timed from its scheduled arrival; the signature check of a 256 KiB body; and the
// reconciliation job over 200 open intents against a stand-in provider that takes 100 ms per
// look-up, within the job's 5-minute time-out. SQLite always; PostgreSQL when
// VELMORA_TEST_DATABASE_URL is set.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "card_gateway.h"
#include "crypto/hash.h"
#include "domain/gateway/webhook.h"
#include "domain/stripe/driver.h"
#include "domain/stripe/standin_testing.h"
#include "http/httpserver/httpserver.h"
#include "http/middleware/testing.h"
#include "quick.h"
#include "store/payment_intents.h"
#include "store_fill.h"

namespace velmora {
namespace {

using nlohmann::json;
using stripe::testing::StandIn;

// n open intents "cs_bench_<i>", each with its booking awaiting payment, created at `at`.
void FillOpenIntents(const Context& ctx, store::DB& q, const store::EstablishmentScope& es, const std::string& customer,
                     long n, Instant at) {
  bench::FillAwaitingBookings(ctx, q, es, customer, n, at);
  const std::string jsonb = q.IsPostgres() ? "::jsonb" : "";
  bench::Fill(ctx, q, n, "payment_intents",
              "id, establishment_id, booking_id, provider, mode, kind, external_id, status, amount, currency, attempt, "
              "idempotency_key, raw_event_ids, created_at, updated_at",
              fmt::format("{}, $1, {}, 'stripe', 'test', 'payment', 'cs_bench_' || n.i, 'pending', 5000, 'EUR', 1, "
                          "'bench:' || n.i, '[]'{}, $2, $2",
                          bench::SeriesID(q, "0002", "n.i"), bench::SeriesID(q, "0001", "n.i"), jsonb),
              {es.ID(), at});
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(static_cast<double>(v.size() - 1) * p)];
}

struct Hooks {
  std::unique_ptr<store::TestDB> t;
  std::unique_ptr<http::testing::TestServer> srv;
  std::string route, establishment;
  long intents = 0;
  long next = 0;  // the next intent no event has closed yet
};

Hooks& HooksOf(const std::string& dialect) {
  auto [it, fresh] = bench::Fixtures<Hooks>().try_emplace(dialect);
  Hooks& h = it->second;
  if (!fresh) return h;
  auto ctx = Context::Background();
  h.t = store::seed::MigratedTestDB(dialect);
  store::DB& q = *h.t->db;
  store::seed::World w;
  w.q = &q;
  auto es = w.Establishment("sole");
  h.establishment = es.ID();
  h.intents = bench::Scale(50000, 500);
  FillOpenIntents(ctx, q, es, w.Customer(es, "Rossi"), h.intents, store::seed::kT0);
  // Events applied before: ten per intent on average.
  bench::Fill(ctx, q, bench::Scale(500000, 5000), "webhook_events",
              "id, establishment_id, provider, event_id, event_type, payment_intent_id, status, received_at, "
              "processed_at",
              fmt::format("{}, $1, 'stripe', 'evt_seed_' || n.i, 'payment.pending', {}, 'processed', $2, $2",
                          bench::SeriesID(q, "0003", "n.i"),
                          bench::SeriesID(q, "0002", fmt::format("1 + n.i % {}", h.intents))),
              {es.ID(), store::seed::kT0});
  if (q.IsPostgres()) q.Exec(ctx, "ANALYZE");

  auto clock = clock::System();
  auto gw = bench::NewCardGateway(q, clock, stripe::Driver::New({.Clock = clock}));
  http::httpserver::Deps hd;
  hd.DB = &q;
  hd.Clock = clock;
  hd.Gateway = gw;
  h.srv = std::make_unique<http::testing::TestServer>(http::httpserver::New(hd));
  h.route = "/webhooks/payments/stripe/" + es.ID();
  return h;
}

// The provider's event about session cs_bench_<i>: half leave it pending, a quarter expire it,
// a quarter fail it; signed now.
std::pair<std::string, std::string> SessionEvent(const Hooks& h, long i) {
  static const char* kTypes[] = {"checkout.session.completed", "checkout.session.completed",
                                 "checkout.session.expired", "checkout.session.async_payment_failed"};
  const std::string type = kTypes[i % 4];
  json session = {{"id", fmt::format("cs_bench_{}", i)},
                  {"object", "checkout.session"},
                  {"amount_total", 5000},
                  {"currency", "eur"},
                  {"payment_status", "unpaid"},
                  {"status", type == "checkout.session.expired" ? "expired" : "complete"},
                  {"metadata", {{"establishment_id", h.establishment}}}};
  const auto now = UnixSeconds(clock::System()->Now());
  json evt = {{"id", fmt::format("evt_bench_{}", i)}, {"object", "event"},     {"type", type},
              {"created", now},                       {"livemode", false}, {"data", {{"object", session}}}};
  auto body = evt.dump();
  auto header = "Stripe-Signature: " + StandIn::SignatureHeader(body, now, stripe::testing::kWebhookSecret) +
                "\r\nContent-Type: application/json\r\n";
  return {std::move(header), std::move(body)};
}

// Deliveries at a fixed arrival rate from a few senders; each event's second delivery follows
// its first. Latency counts from the scheduled arrival, so a slow answer delays what queues behind it.
void BM_WebhooksAt200PerSecond(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  Hooks& h = HooksOf(dialect);
  constexpr int kSenders = 4;
  constexpr auto kGap = std::chrono::microseconds(5000);  // 200 deliveries a second
  const long deliveries = bench::Scale(2000, 20);
  std::vector<double> ms;
  std::atomic<int> failed{0};
  std::string failure;
  for (auto _ : state) {
    if (h.next + deliveries / 2 > h.intents) {
      state.SkipWithError("every intent of the fixture has been closed");
      return;
    }
    const long first = h.next;
    h.next += deliveries / 2;
    std::vector<std::vector<double>> each(kSenders);
    const auto t0 = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (long k = s; k < deliveries; k += kSenders) {
          const auto due = t0 + k * kGap;
          std::this_thread::sleep_until(due);
          auto [headers, body] = SessionEvent(h, first + k / 2 + 1);
          auto a = h.srv->Do("POST", h.route, headers, body);
          each[static_cast<std::size_t>(s)].push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count());
          if (a.status != 200 && failed++ == 0) failure = std::to_string(a.status) + ": " + a.body;
        }
      });
    }
    for (auto& t : senders) t.join();
    for (const auto& v : each) ms.insert(ms.end(), v.begin(), v.end());
  }
  if (failed > 0) {
    state.SkipWithError(("webhook answered " + failure).c_str());
    return;
  }
  // Each event applied to its intent once, not ignored: the path measured is the real one.
  auto applied = h.t->db->QueryRow(Context::Background(),
                                   "SELECT COUNT(*) FROM webhook_events WHERE event_id LIKE 'evt_bench_%' AND "
                                   "status = 'processed' AND payment_intent_id IS NOT NULL",
                                   {});
  if (!applied || applied->Get<std::int64_t>(0) != h.next) {
    state.SkipWithError("the events were not applied to their intents");
    return;
  }
  state.counters["deliveries"] = static_cast<double>(ms.size());
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["p95_ms"] = Percentile(ms, 0.95);
  state.counters["max_ms"] = Percentile(ms, 1.0);
}
BENCHMARK_CAPTURE(BM_WebhooksAt200PerSecond, sqlite, std::string("sqlite"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_WebhooksAt200PerSecond, postgres, std::string("postgres"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A body at the route's limit, signed three times (key rotation), the valid entry last.
struct Signed256KiB {
  std::string body, header;
  std::int64_t t = 0;
  Signed256KiB() {
    t = UnixSeconds(clock::System()->Now());
    json evt = {{"id", "evt_big"}, {"type", "checkout.session.completed"}, {"pad", ""}};
    const auto frame = evt.dump().size();
    evt["pad"] = std::string(stripe::kMaxWebhookBody - frame, 'x');
    body = evt.dump();
    header = StandIn::SignatureHeader(body, t, "whsec_old_one") + ",v1=" +
             crypto::HmacSha256Hex("whsec_old_two", std::to_string(t) + "." + body) + ",v1=" +
             crypto::HmacSha256Hex(stripe::testing::kWebhookSecret, std::to_string(t) + "." + body);
  }
};

void BM_HMACOf256KiB(benchmark::State& state) {
  Signed256KiB s;
  const std::string signed_text = std::to_string(s.t) + "." + s.body;
  for (auto _ : state) benchmark::DoNotOptimize(crypto::HmacSha256Hex(stripe::testing::kWebhookSecret, signed_text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(signed_text.size()));
}
BENCHMARK(BM_HMACOf256KiB)->Unit(benchmark::kMicrosecond);

// The driver's whole check: header parsing, the tolerance, three entries compared in constant time.
void BM_VerifySignatureOf256KiB(benchmark::State& state) {
  Signed256KiB s;
  auto driver = stripe::Driver::New({.Clock = clock::System()});
  for (auto _ : state) driver->Verify(s.body, s.header, stripe::testing::kWebhookSecret);
}
BENCHMARK(BM_VerifySignatureOf256KiB)->Unit(benchmark::kMicrosecond);

// The job's run over 200 intents left open by lost notifications: half of them lapsed at the
// provider, the rest still open; each look-up held 100 ms by the stand-in.
void BM_Reconcile200AtSlowProvider(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  auto ctx = Context::Background();
  bench::CardRun run(dialect);
  auto [q, es, clock, provider] = std::tie(run.q, run.es, run.clock, run.provider);
  auto driver = stripe::Driver::New({.BaseURL = provider.URL(), .Clock = clock});
  const long n = bench::Scale(200, 5);
  const auto latency = std::chrono::milliseconds(bench::Quick() ? 20 : 100);

  // Started 20 minutes ago as far as the gateway knows: past the time left to notifications.
  FillOpenIntents(ctx, q, es, run.customer, n, clock->Now() - std::chrono::minutes(20));
  for (long i = 1; i <= n; ++i) {
    ext::CreatePaymentRequest req;
    req.EstablishmentID = es.ID();
    req.Amount = 5000;
    req.Currency = "EUR";
    req.ReturnURL = req.CancelURL = "https://lido.example.com/";
    req.IdempotencyKey = fmt::format("bench:{}", i);
    req.Credentials = StandIn::Credentials();
    auto ref = driver->CreatePayment(ctx, req).ProviderRef;
    q.Exec(ctx, "UPDATE payment_intents SET external_id = $1 WHERE external_id = $2",
           {ref, fmt::format("cs_bench_{}", i)});
    if (i % 2 == 0) provider.Expire(ref);
  }
  provider.Delay(latency, "/v1/", static_cast<int>(n * 4));
  auto gw = bench::NewCardGateway(q, clock, driver);

  gateway::ReconcileStats st;
  double seconds = 0;
  for (auto _ : state) {
    auto [job, cancel] = WithTimeout(ctx, std::chrono::minutes(5));
    const auto t0 = std::chrono::steady_clock::now();
    st = gw->Reconcile(job);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cancel();
  }
  if (st.Checked != n || st.Failed != 0) {
    state.SkipWithError(fmt::format("checked {} of {}, {} failed", st.Checked, n, st.Failed).c_str());
    return;
  }
  state.counters["intents"] = static_cast<double>(n);
  state.counters["updated"] = st.Updated;
  state.counters["seconds"] = seconds;
  state.counters["timeout_share"] = seconds / 300.0;
}
BENCHMARK_CAPTURE(BM_Reconcile200AtSlowProvider, sqlite, std::string("sqlite"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Reconcile200AtSlowProvider, postgres, std::string("postgres"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) { return velmora::bench::RunThenDropFixtures<velmora::Hooks>(argc, argv); }
