/*
 * Builds a complete desk for a benchmark: NewDesk fills a new database in bulk, sets the services
 * on it, starts a test server over them and signs the owner in. Bulk rows get ids computed from
 * their row number, so Desk can name the n-th spot or customer without a query. A caller reads
 * Rows before and after its operations to learn how many rows they wrote, then has RawMillis
 * insert as many for comparison. Percentile condenses the timings of both sides. The filling order
 * matters, since bookings point at spots and customers, and allocations at bookings and their
 * lines.
 */
#pragma once
// The beach the desk-booking benchmarks book into: 1,000 spots already holding 30,000 bookings of
// 20,000 customers, an owner signed in over HTTP, and a plain table for the raw transactions the
// operations are set against.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/audit/audit.h"
#include "domain/auth/password.h"
#include "domain/auth/service.h"
#include "domain/beachmap/service.h"
#include "domain/booking/adapters.h"
#include "domain/booking/service.h"
#include "domain/catalog/service.h"
#include "domain/customer/service.h"
#include "domain/establishment/service.h"
#include "domain/event/outbox.h"
#include "domain/inventory/service.h"
#include "domain/pricingcfg/service.h"
#include "domain/season/service.h"
#include "http/httpserver/httpserver.h"
#include "http/middleware/testing.h"
#include "quick.h"
#include "store/catalog.h"
#include "store/ids.h"
#include "store/mapping.h"
#include "store/pricing_rules.h"
#include "store/users.h"
#include "store_fill.h"

namespace velmora::bench {

// The time the desk's fake clock is set to: inside the season that NewDesk inserts, and before
// both the filled bookings and the 20 August ones. The parse result is dereferenced unchecked, so
// the text must stay valid RFC 3339.
inline const Instant kNow = *ParseRFC3339("2026-05-20T10:00:00Z");
inline const std::string kCSRF(32, 'c');

// Every table a booking operation writes to.
inline constexpr const char* kWritten[] = {"bookings",        "booking_lines", "booking_line_extras",
                                           "spot_allocations", "pool_allocations", "audit_log",
                                           "outbox_events",    "idempotency_keys", "customers",
                                           "sessions"};

// Owns everything a run needs. The services keep raw pointers to the database in t, so t comes
// first and is destroyed last, after srv and bookings. The atomic member makes the struct
// impossible to copy or move, which is why NewDesk hands it out by pointer.
struct Desk {
  std::unique_ptr<store::TestDB> t;
  std::shared_ptr<clock::FakeClock> clock;
  store::EstablishmentScope es{"", ""};
  store::seed::World w;
  std::string zone, pack;
  // Also the divisors in Create, which wraps its index around them; both are zero until NewDesk
  // sets them, so Create must not run earlier.
  long spots = 0, customers = 0;
  auth::Principal owner;
  std::shared_ptr<booking::Service> bookings;
  std::unique_ptr<http::testing::TestServer> srv;
  std::string headers;
  std::atomic<std::int64_t> raw_seq{0};  // raw transactions may run on several threads

  store::DB& db() { return *t->db; }

  // Counts whole tables, the filled rows included, so only the difference between two calls says
  // anything: 60 rows more after 10 creations means 6 for each. Updated rows do not show. The
  // counts take time of their own and belong outside the measured part.
  std::int64_t Rows() {
    std::int64_t n = 0;
    // A table name cannot be a bound parameter, so it is formatted into the text; the names come
    // from the constant list above.
    for (const char* table : kWritten)
      n += db().QueryOne(Context::Background(), fmt::format("SELECT COUNT(*) FROM {}", table)).Get<std::int64_t>(0);
    return n;
  }

  // Must give the same text as bench::SeriesID with prefix "0002", which made the spot rows;
  // CustomerID does the same with "0003". SpotID(7) ends in twelve digits, 000000000007. Numbers
  // start at 1.
  std::string SpotID(long i) const { return fmt::format("00020000-0000-7000-8000-{:012d}", i); }
  std::string CustomerID(long i) const { return fmt::format("00030000-0000-7000-8000-{:012d}", i); }

  // One one-line, one-day creation over HTTP for 20 August, the i-th customer on the i-th spot,
  // with its own Idempotency-Key as the panel sends them.
  http::testing::Answer Create(long i, std::string_view key_prefix) const {
    // Index 0 takes customer 1 and spot 1. With 1,000 spots, index 999 takes the last one and
    // index 1000 comes back to spot 1, already asked for on that day, so callers keep i below
    // spots. The doubled braces around the line make "lines" an array holding one object.
    nlohmann::json body = {
        {"customer_id", CustomerID(i % customers + 1)},
        {"starts_on", "2026-08-20"},
        {"ends_on", "2026-08-20"},
        {"slots", "FULL"},
        {"formula", "day"},
        {"lines", {{{"pack_id", pack}, {"zone_id", zone}, {"spot_id", SpotID(i % spots + 1)}}}}};
    // Index 42 with prefix "bench-create" sends the key bench-create-000042. Reusing a prefix and
    // index on one desk would repeat a key. The headers are only read here, so several threads may
    // call Create on one desk.
    return srv->Do("POST", "/api/admin/v1/establishments/" + es.ID() + "/bookings",
                   headers + fmt::format("Idempotency-Key: {}-{:06d}\r\n", key_prefix, i), body.dump());
  }

  // rows inserted into a plain table in one transaction, as the operation's rows would be.
  double RawMillis(long rows) {
    auto ctx = Context::Background();
    auto t0 = std::chrono::steady_clock::now();
    // The time is taken before the transaction begins and after RunInTx returns, so beginning and
    // ending it are part of the figure, as is making the ids and payloads. Rows go in one
    // statement at a time.
    store::RunInTx(ctx, db(), [&](store::Tx& tx) {
      for (long i = 0; i < rows; ++i)
        tx.Exec(ctx, "INSERT INTO bench_raw (id, establishment_id, payload, n, created_at) VALUES ($1, $2, $3, $4, $5)",
                {store::NewID(), es.ID(), std::string(120, 'x'), std::int64_t{++raw_seq}, kNow});
    });
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
};

// server: the HTTP server's threads (unset: a small test server).
inline std::unique_ptr<Desk> NewDesk(const std::string& dialect, std::optional<http::server::Options> server = {}) {
  auto ctx = Context::Background();
  auto d = std::make_unique<Desk>();
  d->t = store::seed::MigratedTestDB(dialect);
  // A reference into the database that d->t owns; every service below receives its address.
  auto& q = d->db();
  d->w.q = &q;
  d->es = d->w.Establishment("sole");
  d->spots = bench::Scale(1000, 20);
  d->customers = bench::Scale(20000, 200);
  const long filled = bench::Scale(30000, 300);
  d->clock = std::make_shared<clock::FakeClock>(kNow);

  // Runs from 1 May to 30 September, 153 days, and so covers the filled bookings, the 20 August
  // creations and the season pass. Its id is needed again for the base price rule.
  store::Season season{store::NewID(),
                       "",
                       2026,
                       calendar::Date::Parse("2026-05-01"),
                       calendar::Date::Parse("2026-09-30"),
                       "draft",
                       1,
                       store::seed::kT0,
                       store::seed::kT0};
  store::PricingInsertSeason(ctx, q, d->es, season);
  auto map = d->w.Map(d->es);
  d->zone = d->w.Zone(d->es, map, "A");
  q.Exec(ctx, "UPDATE zones SET price_category = 'A' WHERE id = $1", {d->zone});
  d->pack = d->w.Pack(d->es, "std");
  // n.i is the row number and the division is on integers: spots 1 to 50 get row R0, spot 51 gets
  // R1. $4 serves both timestamps.
  bench::Fill(ctx, q, d->spots, "spots", "id, establishment_id, map_id, zone_id, label, row_label, number, created_at, updated_at",
              bench::SeriesID(q, "0002", "n.i") + ", $1, $2, $3, 'S' || n.i, 'R' || ((n.i - 1) / 50), n.i, $4, $4",
              {d->es.ID(), map, d->zone, store::seed::kT0});
  bench::Fill(ctx, q, d->customers, "customers",
              "id, establishment_id, first_name, last_name, search_text, created_at, updated_at",
              bench::SeriesID(q, "0003", "n.i") + ", $1, 'Anna', 'C' || n.i, 'anna c' || n.i, $2, $2",
              {d->es.ID(), store::seed::kT0});
  // Booking i: customer i % customers, one full day in June and July on one of the spots but the
  // last, which stays free all season for the season pass.
  const long held = d->spots - 1;
  // Fills one day's spots before going on to the next day. With 999 spots held, bookings 1 to 999
  // fall on 1 June and booking 1000 on 2 June; booking 30000 has offset 29999 / 999 = 30, which is
  // 1 July.
  const std::string day = bench::DayExpr(q, "2026-06-01", fmt::format("(n.i - 1) / {}", held));
  // The remainder picks the spot: booking 999 gets spot 999 and booking 1000 spot 1 again, a day
  // later. No spot is thus held twice on one day, and the last spot is never picked.
  const std::string spot = bench::SeriesID(q, "0002", fmt::format("((n.i - 1) % {}) + 1", held));
  // Customers repeat after the last one: with 20,000 of them, booking 20001 belongs to customer 1.
  bench::Fill(ctx, q, filled, "bookings",
              "id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, slots, formula, "
              "total_amount, paid_amount, created_at, updated_at, confirmed_at, price_snapshot",
              bench::SeriesID(q, "0004", "n.i") + ", $1, 'SO-2026-' || (100000 + n.i), " +
                  bench::SeriesID(q, "0003", fmt::format("((n.i - 1) % {}) + 1", d->customers)) +
                  ", 'desk', 'confirmed', " + day + ", " + day +
                  ", 'FULL', 'day', 2500, 0, $2, $2, $2, '{\"total\":2500}'",
              {d->es.ID(), store::seed::kT0});
  // Line i belongs to booking i, and takes its spot from the same expression as the allocations
  // below; the two must stay in step.
  bench::Fill(ctx, q, filled, "booking_lines",
              "id, establishment_id, booking_id, pack_id, zone_id, spot_id, assignment_status, quantity, line_total, "
              "created_at, updated_at",
              bench::SeriesID(q, "0005", "n.i") + ", $1, " + bench::SeriesID(q, "0004", "n.i") + ", $2, $3, " +
                  spot + ", 'assigned', 1, 2500, $4, $4",
              {d->es.ID(), d->pack, d->zone, store::seed::kT0});
  // A full day is held as two rows, morning and afternoon, so 30,000 bookings make 60,000
  // allocations. Each half has its own id prefix to keep the ids apart. The std::string makes the
  // comparison one of text, not of pointers.
  for (const char* slot : {"AM", "PM"})
    bench::Fill(ctx, q, filled, "spot_allocations",
                "id, establishment_id, spot_id, date, slot, kind, booking_id, booking_line_id, created_at",
                bench::SeriesID(q, slot == std::string("AM") ? "0006" : "0007", "n.i") + ", $1, " + spot + ", " +
                    day + ", '" +
                    slot + "', 'booking', " + bench::SeriesID(q, "0004", "n.i") + ", " +
                    bench::SeriesID(q, "0005", "n.i") + ", $2",
                {d->es.ID(), store::seed::kT0});
  // Not listed in kWritten, so raw inserts leave the result of Rows unchanged.
  q.ExecScript(ctx, q.IsPostgres() ? "CREATE TABLE bench_raw (id uuid PRIMARY KEY, establishment_id uuid NOT NULL, "
                                     "payload text NOT NULL, n bigint NOT NULL, created_at timestamptz NOT NULL)"
                                   : "CREATE TABLE bench_raw (id TEXT PRIMARY KEY, establishment_id TEXT NOT NULL, "
                                     "payload TEXT NOT NULL, n INTEGER NOT NULL, created_at TEXT NOT NULL)");

  auto audit = std::make_shared<audit::Writer>(d->clock);
  auto outbox = std::make_shared<event::Outbox>(d->clock);
  auto identity = std::make_shared<auth::Service>(q, d->clock, nullptr, audit, nullptr,
                                                  auth::Options{.Argon2 = auth::Argon2Params{64, 1, 1, 16, 32}});
  store::User u;
  u.ID = store::NewID();
  u.Email = "desk@example.com";
  u.PasswordHash = auth::Hasher(auth::Argon2Params{64, 1, 1, 16, 32}).Hash("correct horse battery");
  u.Name = "Desk";
  u.Locale = "it";
  u.Active = true;
  u.CreatedAt = u.UpdatedAt = store::seed::kT0;
  store::InsertUser(ctx, q, u);
  store::InsertMembership(ctx, q, {store::NewID(), u.ID, d->w.org, std::nullopt, "owner", store::seed::kT0, store::seed::kT0});
  // The same user and owner role as the rows just inserted, for calls that go straight to a
  // service without a session.
  d->owner.Kind = std::string(auth::KindUser);
  d->owner.UserID = u.ID;
  d->owner.Grants = {{d->w.org, "", "owner"}};

  auto inventory = std::make_shared<inventory::Service>(inventory::Deps{&q, d->clock, audit, outbox, nullptr, {}});
  auto pricing = std::make_shared<pricingcfg::Service>(pricingcfg::Deps{&q, d->clock, audit, outbox, nullptr});
  auto customers = std::make_shared<customer::Service>(customer::Deps{&q, d->clock, audit, outbox, nullptr});
  // Sets the pack's base price to 2500, the amount the filled bookings carry. It goes through the
  // service, so whatever that writes is already there when a caller first reads Rows.
  pricingcfg::RuleInput base;
  base.SeasonID = season.ID;
  base.Name = "Base";
  base.TargetType = "pack";
  base.Stage = "base";
  base.TargetIDs = {d->pack};
  base.Action.Type = "set";
  base.Action.Amount = 2500;
  pricing->CreateRule(ctx, &d->owner, "", d->es.ID(), base);

  booking::Deps bd;
  bd.DB = &q;
  bd.Clock = d->clock;
  bd.Audit = audit;
  bd.Outbox = outbox;
  bd.Inventory = booking::InventoryPort(inventory);
  bd.Pricer = booking::PricerPort(pricing);
  bd.Customers = booking::CustomersPort(customers);
  bd.Payments = booking::StorePayments(d->clock);
  d->bookings = std::make_shared<booking::Service>(std::move(bd));

  http::httpserver::Deps hd;
  hd.DB = &q;
  hd.Clock = d->clock;
  hd.Auth = identity;
  hd.Establishments = std::make_shared<establishment::Service>(q, establishment::WriteDeps{d->clock, audit, outbox, nullptr});
  hd.Customers = customers;
  hd.Pricing = pricing;
  hd.Inventory = inventory;
  // The server gets the very object that callers reach through d->bookings, so a creation over
  // HTTP and a direct one run the same booking code.
  hd.Bookings = d->bookings;
  d->srv = server ? std::make_unique<http::testing::TestServer>(http::httpserver::New(hd), *server)
                  : std::make_unique<http::testing::TestServer>(http::httpserver::New(hd));
  // Needs the user and membership rows inserted above. It asks the same auth service the server
  // uses, so the server can recognise the token.
  auto login = identity->Login(ctx, {u.Email, "correct horse battery", "", "127.0.0.1", "bench", ""});
  // The block ends in a line break, which lets Create append its own header line directly.
  d->headers = http::testing::SignedInHeaders(login.Token, kCSRF) + "Content-Type: application/json\r\n";
  return d;
}

// Sorts its own copy and picks an existing value, rounding the position down without
// interpolation: for 10 values and p = 0.95, 9 * 0.95 = 8.55 gives index 8, the ninth smallest. p
// must lie between 0 and 1.
inline double Percentile(std::vector<double> v, double p) {
  // Without this, size() - 1 would wrap around to a huge index on an empty list.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(static_cast<double>(v.size() - 1) * p)];
}

}  // namespace velmora::bench
