// The notification plan and the reminders: the event sink over 100 booking confirmations (each
// queues the customer's and the staff's e-mail), and one reminder pass's candidate queries (both
// kinds, every establishment) over 25,000 bookings and 150,000 messages in 50 establishments.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "crypto/keyring.h"
#include "domain/notify/service.h"
#include "quick.h"
#include "store/reminder_candidates.h"
#include "store/seed_testing.h"
#include "store_fill.h"

namespace velmora {
namespace {

// Fills two kinds of test database and times the notification code on them. Each benchmark checks
// its dialect first, then takes its fixture from a map keyed by dialect, so the costly fill stays
// out of the timed loop. Beaches is filled in bulk by SQL and only read by the candidate queries,
// while Desk is seeded row by row and feeds its bookings to the sink as events. Start days in
// Beaches and the days the queries ask for all count from kBase, so they move together.
const calendar::Date kBase = calendar::Date::FromYMD(2026, 6, 1);

notify::Deps Deps(store::DB& db) {
  notify::Deps d;
  d.DB = &db;
  d.Clock = std::make_shared<clock::SystemClock>();
  d.Keys = std::make_shared<crypto::KeyRing>(crypto::NewKeyRing({std::string(32, 'k')}));
  d.BaseURL = "https://spiaggia.example";
  return d;
}

// 50 establishments of 500 bookings (confirmed but one in ten, over 100 start days, half unpaid)
// and 3000 messages each, the first 500 the day-before reminders already sent.
struct Beaches {
  std::unique_ptr<store::TestDB> t;
  std::vector<store::EstablishmentScope> ests;
  long per_est = 0;

  explicit Beaches(const std::string& dialect) {
    const auto ctx = Context::Background();
    t = store::seed::MigratedTestDB(dialect);
    auto& db = *t->db;
    const long n_est = bench::Scale(50, 5);
    per_est = bench::Scale(500, 100);
    const long messages = per_est * 6;
    store::seed::World w;
    w.q = &db;
    for (long e = 0; e < n_est; ++e) {
      auto est = w.Establishment("lido-" + std::to_string(e));
      const auto customer = w.Customer(est, "Rossi", "anna@example.it");
      // Booking prefixes run from 1000 to 1049 and message prefixes from 5000 to 5049, so the two
      // ranges never meet.
      const auto bk_prefix = fmt::format("{:04d}", 1000 + e), msg_prefix = fmt::format("{:04d}", 5000 + e);
      const auto booking_id = [&](std::string_view expr) { return bench::SeriesID(db, bk_prefix, expr); };
      store::RunInTx(ctx, db, [&](store::Tx& tx) {
        // The series number decides each booking's state. Every tenth is cancelled and even
        // numbers are unpaid, so the cancelled ones are all unpaid too: of 500 bookings, 250 are
        // confirmed and paid, 200 confirmed and unpaid, 50 cancelled and unpaid.
        bench::Fill(ctx, tx, per_est, "bookings",
                    "id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, slots, formula, "
                    "total_amount, paid_amount, test, created_at, updated_at, price_snapshot",
                    booking_id("n.i") + ", $1, 'B-' || n.i, $2, 'desk', CASE WHEN n.i % 10 = 0 THEN 'cancelled' "
                    "ELSE 'confirmed' END, " + bench::DayExpr(db, kBase.String(), "n.i % 100") + ", " +
                        bench::DayExpr(db, kBase.String(), "n.i % 100 + 2") +
                        ", 'FULL', 'day', 10000, CASE WHEN n.i % 2 = 0 THEN 0 ELSE 10000 END, $3, $4, $4, '{}'",
                    {est.ID(), customer, false, store::seed::kT0});
        // Inside the dedupe key the ID is joined to a string, so PostgreSQL gets it cast to text;
        // the booking_id column takes the uncast form.
        const auto booking_text = db.Dialect() == "postgres" ? "CAST(" + booking_id("((n.i - 1) % " +
                                                                   std::to_string(per_est) + ") + 1") + " AS TEXT)"
                                                             : booking_id("((n.i - 1) % " + std::to_string(per_est) +
                                                                          ") + 1");
        // Messages go round the bookings: with 500 of them, message 501 gives (500 % 500) + 1 and
        // lands on booking 1 again, so each booking has six. The first round's keys are a reminder
        // prefix plus the booking ID, and that prefix must stay the one the first candidate query
        // passes. Keys such as evt:501 recur in every establishment and are distinct only within
        // one.
        bench::Fill(ctx, tx, messages, "message_log",
                    "id, establishment_id, booking_id, customer_id, channel, template, locale, recipient_hash, "
                    "dedupe_key, status, attempts, payload, created_at, updated_at",
                    bench::SeriesID(db, msg_prefix, "n.i") + ", $1, " +
                        booking_id("((n.i - 1) % " + std::to_string(per_est) + ") + 1") +
                        ", $2, 'email', CASE WHEN n.i <= " + std::to_string(per_est) +
                        " THEN 'day_before_reminder' ELSE 'booking_confirmed' END, 'it', 'h', CASE WHEN n.i <= " +
                        std::to_string(per_est) + " THEN 'reminder:day_before_reminder:' || " + booking_text +
                        " ELSE 'evt:' || n.i END, 'sent', 1, '{}', $3, $3",
                    {est.ID(), customer, store::seed::kT0});
      });
      ests.push_back(est);
    }
    // A bulk load leaves PostgreSQL's planner without fresh statistics, and the timed plans could
    // then vary from run to run.
    if (db.IsPostgres()) db.Exec(ctx, "ANALYZE");
  }
};

void BM_ReminderCandidatesPass(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  // The library may call this function several times while it settles the iteration count;
  // try_emplace builds the fixture only when the dialect has none yet. The second argument goes to
  // the constructor.
  auto& f = bench::Fixtures<Beaches>().try_emplace(dialect, dialect).first->second;
  const auto ctx = Context::Background();
  const Instant before = store::seed::kT0 + std::chrono::hours(24 * 40);
  long rows = 0;
  for (auto _ : state) {
    // Reset each time, so that the counter shows one pass and not the sum of all iterations.
    rows = 0;
    for (const auto& est : f.ests) {
      // A single start day, 2026-06-12: of 500 bookings it belongs to 11, 111, 211, 311 and 411,
      // all confirmed and with their reminder already logged.
      const auto tomorrow = kBase.AddDays(11);
      rows += static_cast<long>(store::ListReminderCandidates(ctx, *f.t->db, est,
                                                              {tomorrow, tomorrow, before, false,
                                                               "reminder:day_before_reminder:", {}, {}, 2000})
                                    .size());
      // From 2026-06-13 on, the range takes in every later start day of the fill. Of 500 bookings,
      // 180 in it are confirmed and unpaid, 36 in each hundred.
      const auto target = kBase.AddDays(12);
      rows += static_cast<long>(store::ListReminderCandidates(ctx, *f.t->db, est,
                                                              {target, target.AddDays(366), before, true,
                                                               "reminder:balance_reminder:", {}, {}, 2000})
                                    .size());
    }
  }
  state.counters["establishments"] = static_cast<double>(f.ests.size());
  state.counters["candidates"] = static_cast<double>(rows);
}

// 100 confirmed online bookings of one establishment, each confirmation handed to the sink.
struct Desk {
  // Declared first and so destroyed last: the service's Deps hold a plain pointer to this
  // database.
  std::unique_ptr<store::TestDB> t;
  store::EstablishmentScope est;
  std::vector<std::string> bookings;
  std::shared_ptr<notify::Service> svc;

  explicit Desk(const std::string& dialect) {
    t = store::seed::MigratedTestDB(dialect);
    store::seed::World w;
    w.q = t->db.get();
    est = w.Establishment("lido");
    for (int i = 0; i < 100; ++i) {
      const auto customer = w.Customer(est, "Rossi" + std::to_string(i), "c" + std::to_string(i) + "@example.it");
      bookings.push_back(w.AddBooking(est, {.customer = customer,
                                            .starts = calendar::Date::FromYMD(2026, 8, 1),
                                            .ends = calendar::Date::FromYMD(2026, 8, 3),
                                            .total = 10000,
                                            .code = "L-" + std::to_string(i)}));
    }
    auto d = Deps(*t->db);
    svc = std::make_shared<notify::Service>(std::move(d));
    t->db->Exec(Context::Background(), "UPDATE establishments SET contact_email = 'desk@lido.example'");
  }
};

void BM_SinkOverBookingEvents(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  auto& f = bench::Fixtures<Desk>().try_emplace(dialect, dialect).first->second;
  const auto ctx = Context::Background();
  auto sink = notify::Sink(f.svc);
  long round = 0;
  for (auto _ : state) {
    ++round;
    for (const auto& b : f.bookings) {
      event::Event e;
      e.ID = "evt_" + std::to_string(round) + "_" + b;
      e.Type = "booking.confirmed";
      e.EstablishmentID = f.est.ID();
      e.Data = R"({"booking_id":")" + b + R"(","status":"confirmed","channel":"online"})";
      sink->Handle(ctx, e);
    }
  }
  // The 100 must match the number of bookings Desk makes, which bench::Scale does not shrink;
  // kIsRate turns the total into events per second.
  state.counters["events"] = benchmark::Counter(static_cast<double>(state.iterations() * 100),
                                                benchmark::Counter::kIsRate);
}

VELMORA_DIALECT_BENCH(BM_ReminderCandidatesPass);
VELMORA_DIALECT_BENCH(BM_SinkOverBookingEvents);

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  int rc = velmora::bench::RunThenDropFixtures<velmora::Beaches>(argc, argv);
  // The call above is given Beaches alone, so Desk is cleared here, once the run is over.
  velmora::bench::Fixtures<velmora::Desk>().clear();
  return rc;
}
