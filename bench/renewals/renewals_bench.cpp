// Renewal campaigns: a real campaign over 500 and 1,500 season passes (one held booking of the
// whole next season per pass, each in its own savepoint), while a desk pays its bookings and the
// card provider's notifications arrive, each 10 ms after the answer to the one before; their p99
// shows how long the campaign keeps other writers waiting. SQLite always; PostgreSQL when VELMORA_TEST_DATABASE_URL is set.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "card_gateway.h"
#include "domain/booking/adapters.h"
#include "domain/customer/service.h"
#include "domain/inventory/service.h"
#include "domain/pricingcfg/service.h"
#include "domain/renewal/adapters.h"
#include "quick.h"
#include "store/seasons.h"
#include "store/seed_testing.h"
#include "store/users.h"
#include "store_fill.h"

namespace velmora {
namespace {

using nlohmann::json;
using stripe::testing::StandIn;
using Clock = std::chrono::steady_clock;

// The pause before each desk payment and each notification, counted from the end of the call
// before.
constexpr auto kGap = std::chrono::milliseconds(10);

// Everything the benchmark needs from one seeded database. The services work on the database owned
// by t, which is declared first and therefore destroyed last, after the services that point to it.
struct Concession {
  std::unique_ptr<store::TestDB> t;
  store::EstablishmentScope es;
  auth::Principal desk;
  std::string source, target;
  std::shared_ptr<renewal::Service> renewals;
  std::shared_ptr<payment::Service> payments;
  std::shared_ptr<gateway::Service> gateway;
  std::string session;                // the desk's cash session
  std::vector<std::string> desk_due;  // bookings the desk pays, round robin
  long intents = 0;                   // open card payments "cs_bench_<i>"
};

// Inserts a draft season from 1 May to 30 September of the given year and returns its id; the
// source and target seasons differ only in year and id.
std::string SeasonOf(const Context& ctx, store::DB& q, const store::EstablishmentScope& es, int year) {
  store::Season s{store::NewID(), "", year, calendar::Date::FromYMD(year, 5, 1), calendar::Date::FromYMD(year, 9, 30),
                  "draft", 1, store::seed::kT0, store::seed::kT0};
  store::InsertSeason(ctx, q, es, s);
  return s.ID;
}

// Builds the whole scene in dependency order: beach, pack and seasons, then the passes to renew,
// then the bookings and card payments for the two background threads, and last the services. The
// campaign's services and the desk's get separate clocks, audit writers and outboxes but share one
// database.
std::unique_ptr<Concession> NewConcession(const std::string& dialect, long passes) {
  auto c = std::make_unique<Concession>();
  auto ctx = Context::Background();
  c->t = store::seed::MigratedTestDB(dialect);
  store::DB& q = *c->t->db;
  store::seed::World w;
  w.q = &q;
  c->es = w.Establishment("sole");
  const auto& es = c->es;
  // As many spots as passes, so that each pass can have a spot of its own.
  auto beach = bench::FillBeach(ctx, q, w, es, passes);
  const auto pack = w.Pack(es, "STAGIONALE");
  c->source = SeasonOf(ctx, q, es, 2026);
  c->target = SeasonOf(ctx, q, es, 2027);

  // One whole-season pass per spot, each of its own customer.
  bench::Fill(ctx, q, passes, "bookings",
              "id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, slots, formula, "
              "season_id, is_season_pass, total_amount, paid_amount, created_at, updated_at, confirmed_at",
              fmt::format("{}, $1, 'SO-2026-' || n.i, {}, 'desk', 'confirmed', $2, $3, 'FULL', 'season', $4, $5, "
                          "250000, 250000, $6, $6, $6",
                          bench::SeriesID(q, "0004", "n.i"), bench::SeriesID(q, "0003", "n.i")),
              {es.ID(), calendar::Date::Parse("2026-05-01"), calendar::Date::Parse("2026-09-30"), c->source, true,
               store::seed::kT0});
  bench::Fill(ctx, q, passes, "booking_lines",
              "id, establishment_id, booking_id, pack_id, zone_id, spot_id, assignment_status, quantity, line_total, "
              "sort_order, created_at, updated_at",
              fmt::format("{}, $1, {}, $6, {}, {}, 'assigned', 1, 250000, 0, $7, $7", bench::SeriesID(q, "0005", "n.i"),
                          bench::SeriesID(q, "0004", "n.i"), bench::ZoneOfSpot(q, "n.i"),
                          bench::SeriesID(q, "0002", "n.i")),
              {es.ID(), beach.zones[0], beach.zones[1], beach.zones[2], beach.zones[3], pack, store::seed::kT0});

  // The desk's bookings, large enough for every payment of the run, and the card payments open at
  // the provider, each with its booking awaiting payment.
  const std::string jsonb = q.IsPostgres() ? "::jsonb" : "";
  // Eight confirmed bookings of 1,000,000,000 each. The desk pays 1,000 at a time, so one booking
  // could take a million payments before it is settled. The doubled braces are fmt's escape for
  // the literal ones of the JSON.
  bench::Fill(ctx, q, 8, "bookings",
              "id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, slots, formula, "
              "total_amount, paid_amount, created_at, updated_at, confirmed_at, price_snapshot",
              fmt::format("{}, $1, 'SO-2026-D' || n.i, {}, 'desk', 'confirmed', $2, $2, 'FULL', 'day', 1000000000, 0, "
                          "$3, $3, $3, '{{\"total\":1000000000}}'{}",
                          bench::SeriesID(q, "0006", "n.i"), bench::SeriesID(q, "0003", "4000 + n.i"), jsonb),
              {es.ID(), calendar::Date::Parse("2026-07-10"), store::seed::kT0});
  // Spells out the ids that SeriesID gives series 0006, the twelve last digits being the row
  // number; the two must stay alike or the payments would name bookings that do not exist.
  for (int i = 1; i <= 8; ++i) c->desk_due.push_back(fmt::format("00060000-0000-7000-8000-{:012d}", i));
  // With at least 10 ms between notifications, 20,000 sessions last for 200 seconds or more, and
  // the 200 of a quick run for 2.
  c->intents = bench::Scale(20000, 200);
  // One unpaid booking for each card payment. The customers repeat, as 1 + n.i % 3000 stays within
  // 1 to 3000: row 2999 gets customer 3000 and row 3000 starts again at 1.
  bench::Fill(ctx, q, c->intents, "bookings",
              "id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, slots, formula, "
              "total_amount, paid_amount, created_at, updated_at, price_snapshot",
              fmt::format("{}, $1, 'SO-2026-P' || n.i, {}, 'desk', 'pending_payment', $2, $2, 'FULL', 'day', 5000, 0, "
                          "$3, $3, '{{\"total\":5000}}'{}",
                          bench::SeriesID(q, "0007", "n.i"), bench::SeriesID(q, "0003", "1 + n.i % 3000"), jsonb),
              {es.ID(), calendar::Date::Parse("2026-07-20"), store::seed::kT0});
  // The external id must match the session id SessionEvent writes, and the amount of 5000 its
  // amount_total. Each intent belongs to the booking of the same row number in series 0007.
  bench::Fill(ctx, q, c->intents, "payment_intents",
              "id, establishment_id, booking_id, provider, mode, kind, external_id, status, amount, currency, attempt, "
              "idempotency_key, raw_event_ids, created_at, updated_at",
              fmt::format("{}, $1, {}, 'stripe', 'test', 'payment', 'cs_bench_' || n.i, 'pending', 5000, 'EUR', 1, "
                          "'bench:' || n.i, '[]'{}, $2, $2",
                          bench::SeriesID(q, "0008", "n.i"), bench::SeriesID(q, "0007", "n.i"), jsonb),
              {es.ID(), store::seed::kT0});
  // The tables were just filled in bulk; fresh statistics keep PostgreSQL from planning the timed
  // queries as if they were still empty.
  if (q.IsPostgres()) q.Exec(ctx, "ANALYZE");

  c->desk.Kind = std::string(auth::KindUser);
  c->desk.UserID = store::NewID();
  c->desk.Grants = {{w.org, "", "owner"}};
  // The principal's id gets a stored user behind it, since the desk acts under it in the campaign,
  // the payments and the cash session.
  store::InsertUser(ctx, q,
                    store::User{.ID = c->desk.UserID, .Email = "desk@example.com", .PasswordHash = "x", .Name = "Desk",
                                .CreatedAt = store::seed::kT0, .UpdatedAt = store::seed::kT0});

  // The campaign runs on the pass season's calendar; payments and notifications on the real one.
  auto season_clock = std::make_shared<clock::FakeClock>(store::seed::kT0);
  auto audit = std::make_shared<audit::Writer>(season_clock);
  auto outbox = std::make_shared<event::Outbox>(season_clock);
  auto pricing = std::make_shared<pricingcfg::Service>(pricingcfg::Deps{&q, season_clock, audit, outbox, nullptr});
  // Gives the target season a base price for the pack: the new season has no rules of its own, and
  // the campaign's bookings are priced through this same pricing service.
  pricingcfg::RuleInput base;
  base.SeasonID = c->target;
  base.Name = "Base";
  base.TargetType = "pack";
  base.Stage = "base";
  base.TargetIDs = {pack};
  base.Action.Type = "set";
  base.Action.Amount = 2000;
  pricing->CreateRule(ctx, &c->desk, "", es.ID(), base);
  // The booking service reaches inventory, prices, customers and payments through ports, all on
  // the season clock and with the campaign's audit writer and outbox.
  booking::Deps bd;
  bd.DB = &q;
  bd.Clock = season_clock;
  bd.Audit = audit;
  bd.Outbox = outbox;
  bd.Inventory = booking::InventoryPort(
      std::make_shared<inventory::Service>(inventory::Deps{&q, season_clock, audit, outbox, nullptr, {}}));
  bd.Pricer = booking::PricerPort(pricing);
  bd.Customers =
      booking::CustomersPort(std::make_shared<customer::Service>(customer::Deps{&q, season_clock, audit, outbox, nullptr}));
  bd.Payments = booking::StorePayments(season_clock);
  renewal::Deps rd;
  rd.DB = &q;
  rd.Clock = season_clock;
  // The campaign makes its bookings through a real booking service, so its time includes that
  // service's work. bd is moved from here and must not be used again.
  rd.Bookings = renewal::BookingsPort(std::make_shared<booking::Service>(std::move(bd)));
  c->renewals = renewal::NewService(std::move(rd));

  // From here on, clock alone means this variable, while clock:: still finds the namespace,
  // because a name before :: is looked up only among namespaces and types.
  auto clock = clock::System();
  auto desk_audit = std::make_shared<audit::Writer>(clock);
  auto desk_outbox = std::make_shared<event::Outbox>(clock);
  http::httpserver::Deps hd;
  // Must run before the next lines: it fills hd with the payment and cash services they read, on
  // the real clock.
  http::admin::paneltest::PlugCashDesk(hd, q, clock, desk_audit, desk_outbox);
  c->payments = hd.Payments;
  c->gateway = bench::NewCardGateway(q, clock, hd, desk_audit, desk_outbox, stripe::Driver::New({.Clock = clock}));
  // The cash payments name this session, so it is opened before the desk thread starts.
  c->session = hd.Cash->Open(ctx, &c->desk, "", es.ID(), {.OpeningFloat = 20000}).ID;
  return c;
}

// The provider's notification about session cs_bench_<i>, signed now; none confirms a booking.
HTTPRequestView SessionEvent(const Concession& c, long i) {
  // The types take turns by i % 3: session 1 expires, session 2 has its late payment fail, session
  // 3 completes. The completed one still says "unpaid", which is why it confirms nothing.
  static const char* kTypes[] = {"checkout.session.completed", "checkout.session.expired",
                                 "checkout.session.async_payment_failed"};
  const std::string type = kTypes[i % 3];
  json session = {{"id", fmt::format("cs_bench_{}", i)},
                  {"object", "checkout.session"},
                  {"amount_total", 5000},
                  {"currency", "eur"},
                  {"payment_status", "unpaid"},
                  {"status", type == "checkout.session.expired" ? "expired" : "complete"},
                  {"metadata", {{"establishment_id", c.es.ID()}}}};
  // Read once and used both as the event's creation time and in the signature, which has to be
  // recent for a receiver that checks its age against the real clock.
  const auto now = UnixSeconds(clock::System()->Now());
  json evt = {{"id", fmt::format("evt_bench_{}", i)}, {"object", "event"},     {"type", type},
              {"created", now},                       {"livemode", false}, {"data", {{"object", session}}}};
  HTTPRequestView r;
  r.method = "POST";
  // Serialised once, because the signature covers the exact bytes sent; changing the body after
  // the next line would make it invalid.
  r.body = evt.dump();
  r.headers = {{"Stripe-Signature", StandIn::SignatureHeader(r.body, now, stripe::testing::kWebhookSecret)},
               {"Content-Type", "application/json"}};
  return r;
}

// Takes its own copy, as sorting must not reorder the caller's samples. The position is rounded
// down: of 200 samples, 0.99 gives 199 * 0.99 = 197.01, so index 197, and 1.0 gives the last, the
// maximum. Without samples the result is 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(static_cast<double>(v.size() - 1) * p)];
}

// Calls step until stop, kGap apart, each call timed: a desk or the provider waiting for its answer.
// The first failure's text goes to failure.
std::thread Every(std::atomic<bool>& stop, std::vector<double>& ms, std::string& failure,
                  std::function<void(long)> step) {
  // The thread outlives this call, so step is moved into the lambda. The other three are held by
  // reference: the caller must keep them alive, and leave ms and failure alone, until it has
  // joined the thread.
  return std::thread([&stop, &ms, &failure, step = std::move(step)] {
    // The flag is looked at only between rounds, so a call already under way is finished and timed
    // before the thread ends.
    for (long k = 0; !stop; ++k) {
      std::this_thread::sleep_for(kGap);
      const auto t0 = Clock::now();
      // An exception leaving a thread's function would end the whole process; here the loop goes
      // on, and the caller finds the text after the join.
      try {
        step(k);
      } catch (const std::exception& e) {
        if (failure.empty()) failure = e.what();
      }
      // Failed calls are timed as well, since this stands after the catch.
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  });
}

// Runs the campaign on the benchmark's own thread while a desk thread and a notification thread
// work against the same database, then checks the outcome before reporting any figure.
void BM_CreateCampaign(benchmark::State& state, const std::string& dialect, long passes) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  const long n = bench::Scale(passes, 5);
  auto c = NewConcession(dialect, n);
  auto ctx = Context::Background();
  renewal::CreateInput in;
  in.SourceSeasonID = c->source;
  in.TargetSeasonID = c->target;
  // The deadline falls between the end of the source season and the start of the target one.
  in.DeadlineAt = *ParseRFC3339("2026-12-01T00:00:00Z");
  renewal::CreateResult r;
  std::vector<double> pay_ms, hook_ms;
  std::string pay_failure, hook_failure;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    auto desk = Every(stop, pay_ms, pay_failure, [&](long k) {
      payment::Input p;
      p.Amount = 1000;
      p.Method = "cash";
      p.CashSessionID = c->session;
      // A new key for each payment, so that none is taken for a repeat of an earlier one.
      p.IdempotencyKey = fmt::format("bench-pay-{}", k);
      c->payments->RecordPayment(ctx, &c->desk, "", c->es.ID(), c->desk_due[static_cast<std::size_t>(k % 8)], p);
    });
    auto hooks = Every(stop, hook_ms, hook_failure, [&](long k) {
      // Sessions exist only for 1 to intents, so nothing is sent beyond them; k counts from 0 and
      // therefore becomes k + 1 below.
      if (k >= c->intents) return;
      c->gateway->HandleWebhook(ctx, stripe::kCode, c->es.ID(), SessionEvent(*c, k + 1));
    });
    const auto t0 = Clock::now();
    r = c->renewals->CreateCampaign(ctx, &c->desk, c->es.ID(), in);
    // Measured before the other threads are told to stop, so that waiting for their last calls is
    // not charged to the campaign.
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Set before both joins, which would otherwise never return. After them the sample vectors and
    // failure texts can be read without a lock.
    stop = true;
    desk.join();
    hooks.join();
  }
  // Each pass must have become a proposal; if not, the first skipped one's reason goes into the
  // error, as a time for fewer passes would mislead.
  if (r.Proposals.size() != static_cast<std::size_t>(n)) {
    const auto why = r.Skipped.empty() ? std::string("none made") : r.Skipped[0].Reason + ": " + r.Skipped[0].Detail;
    state.SkipWithError(fmt::format("{} proposals of {} ({})", r.Proposals.size(), n, why).c_str());
    return;
  }
  // One failed payment or notification is enough to discard the run.
  if (!pay_failure.empty() || !hook_failure.empty()) {
    state.SkipWithError(("meanwhile: " + pay_failure + " " + hook_failure).c_str());
    return;
  }
  state.counters["passes"] = static_cast<double>(n);
  state.counters["seconds"] = seconds;
  // The average cost of a pass, comparable between sizes: 30 seconds for 1,500 passes would be 20
  // ms each.
  state.counters["ms_per_pass"] = seconds * 1000 / static_cast<double>(n);
  state.counters["payments"] = static_cast<double>(pay_ms.size());
  state.counters["pay_p99_ms"] = Percentile(pay_ms, 0.99);
  state.counters["pay_max_ms"] = Percentile(pay_ms, 1.0);
  state.counters["webhooks"] = static_cast<double>(hook_ms.size());
  state.counters["hook_p99_ms"] = Percentile(hook_ms, 0.99);
  state.counters["hook_max_ms"] = Percentile(hook_ms, 1.0);
}
// A second iteration would meet the first one's campaign in the same database, and the payment
// keys would start again at bench-pay-0.
BENCHMARK_CAPTURE(BM_CreateCampaign, sqlite_500, std::string("sqlite"), 500L)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_CreateCampaign, sqlite_1500, std::string("sqlite"), 1500L)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_CreateCampaign, postgres_500, std::string("postgres"), 500L)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_CreateCampaign, postgres_1500, std::string("postgres"), 1500L)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
