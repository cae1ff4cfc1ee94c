// One confirmation e-mail's worth of work: the booking view read from the database (a stay of
// three lines with spots, two extras and a cancellation policy), its rendered subject, text and
// HTML, the QR code as PNG and the calendar file; each step alone and all of them together, on
// SQLite and, when VELMORA_TEST_DATABASE_URL is set, PostgreSQL.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "domain/notify/view.h"
#include "domain/policy/resolve.h"
#include "store_fill.h"
#include "quick.h"

namespace velmora {
namespace {

// Seeds one detailed booking per dialect and times the way from its database rows to a finished
// confirmation. ConfirmationOf fills the fixture on its first call and hands out the same one
// afterwards, with the database, scope and booking ID that loadBooking needs. The data it loads
// picks the language catalog, and both go into bookingContent, whose result Render turns into the
// mail; the calendar file is made from the data directly. BM_Confirmation and BM_View read the
// booking in every iteration, while BM_Render and BM_Calendar work on a copy that LoadOnce reads
// beforehand.
struct Confirmation {
  std::unique_ptr<store::TestDB> t;
  store::EstablishmentScope est;
  std::string booking;
};

// Marshalled by the policy code itself, so that policy_snapshot holds the form that code writes.
// The tiers are listed from the highest first number to the lowest: 30, 7, 2.
std::string PolicySnapshot() {
  policy::Snapshot s;
  s.Version = 1;
  s.Channel = "online";
  s.Rules.Cancellation = std::vector<policy::CancellationTier>{{30, 100, ""}, {7, 50, "credit"}, {2, 0, ""}};
  s.Rules.Modification = policy::Modification{3, std::nullopt};
  s.Rules.Payment = policy::Payment{std::nullopt, std::nullopt, "days_before:3"};
  return policy::Marshal(s);
}

Confirmation& ConfirmationOf(const std::string& dialect) {
  // An absent dialect gets an empty Confirmation, which only this first call fills; later calls
  // leave at the check below with the rows already in place.
  auto [it, fresh] = bench::Fixtures<Confirmation>().try_emplace(dialect);
  Confirmation& f = it->second;
  if (!fresh) return f;
  f.t = store::seed::MigratedTestDB(dialect);
  store::seed::World w;
  w.q = f.t->db.get();
  f.est = w.Establishment("sole");
  w.Exec("UPDATE establishments SET name = 'Lido Sole', contact_email = 'info@lido.example', contact_phone = "
         "'+39 0541 000000' WHERE id = $1",
         {f.est.ID()});
  const auto map = w.Map(f.est);
  const auto front = w.Zone(f.est, map, "A");
  const auto back = w.Zone(f.est, map, "B");
  const auto spot1 = w.Spot(f.est, map, front, "A12");
  const auto spot2 = w.Spot(f.est, map, back, "B3");
  const auto umbrella = w.Pack(f.est, "OMB");
  const auto lounger = w.Pack(f.est, "LET");
  const auto towel = w.Extra(f.est, "TEL");
  const auto safe = w.Extra(f.est, "CAS");
  // The first entry spells out std::tuple because the list's element type is deduced from it; the
  // others are converted to that type. A table name cannot be a bound parameter, so it is
  // formatted into the statement, while ID and name are bound. Italian and English get the same
  // text, so the names do not depend on which of the two is read.
  for (const auto& [table, id, name] : {std::tuple{"zones", front, "Prima fila"}, {"zones", back, "Seconda fila"},
                                        {"packs", umbrella, "Ombrellone e 2 lettini"}, {"packs", lounger, "Lettino"},
                                        {"extras", towel, "Telo mare"}, {"extras", safe, "Cassetta di sicurezza"}}) {
    w.Exec(fmt::format("UPDATE {} SET name = $2 WHERE id = $1", table),
           {id, nlohmann::json{{"it", name}, {"en", name}}.dump()});
  }
  store::seed::World::Booking b;
  b.customer = w.Customer(f.est, "Rossi", "mario@example.com");
  b.starts = calendar::Date::Parse("2026-07-10");
  b.ends = calendar::Date::Parse("2026-07-24");
  // Equals the sum of the three lines added below, 60000 + 18000 + 6000. With 20000 paid, 5200 of
  // the 25200 deposit and 64000 of the total are still open.
  b.total = 84000;
  b.paid = 20000;
  b.code = "VM-2026-000042";
  f.booking = w.AddBooking(f.est, b);
  w.Exec("UPDATE bookings SET deposit_due = 25200, policy_snapshot = $2, version = 2 WHERE id = $1",
         {f.booking, PolicySnapshot()});
  const auto l1 = w.Line(f.est, f.booking, umbrella, front, 60000);
  const auto l2 = w.Line(f.est, f.booking, lounger, back, 18000, 2);
  // The ID of this line is dropped because nothing more is done to it: the updates below give a
  // spot to the other two lines only.
  w.Line(f.est, f.booking, lounger, back, 6000);
  // Line and spot have to lie in the same zone: l1 and A12 are both in front, l2 and B3 both in
  // back.
  w.Exec("UPDATE booking_lines SET spot_id = $2, assignment_status = 'assigned' WHERE id = $1", {l1, spot1});
  w.Exec("UPDATE booking_lines SET spot_id = $2, assignment_status = 'assigned' WHERE id = $1", {l2, spot2});
  w.LineExtra(f.est, f.booking, l1, towel, 2, 2000);
  // With no line ID this extra hangs on the booking as a whole, while the towels above belong to
  // l1, so both forms are loaded.
  w.LineExtra(f.est, f.booking, std::nullopt, safe, 1, 3000);
  if (f.t->db->IsPostgres()) w.Exec("ANALYZE", {});
  return f;
}

const Instant kNow = *ParseRFC3339("2026-06-01T08:00:00Z");
constexpr std::string_view kBaseURL = "https://prenota.lido.example";
constexpr std::string_view kLink = "https://prenota.lido.example/b/sole/m/0123456789abcdefghijABCDEFGHIJ_-";

notify::contentOptions ConfirmationOptions() {
  notify::contentOptions o;
  o.ShowQR = true;
  o.ICSNote = true;
  o.Policy = true;
  o.LinkURL = kLink;
  // Counted from the fixed kNow and not from the real time, this gives 2026-07-31, a week after
  // the stay ends, in every run.
  o.LinkExpiresAt = kNow + std::chrono::hours(24 * 60);
  return o;
}

// On false the run is already marked as skipped, and the caller must return before it asks for the
// fixture, which would need the database.
bool Available(benchmark::State& state, const std::string& dialect) {
  if (store::TestDialectAvailable(dialect)) return true;
  velmora::bench::SkipNoDatabase(state);
  return false;
}

// Everything one confirmation needs before it is put into MIME parts.
void BM_Confirmation(benchmark::State& state, const std::string& dialect) {
  if (!Available(state, dialect)) return;
  auto& f = ConfirmationOf(dialect);
  auto ctx = Context::Background();
  const auto options = ConfirmationOptions();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto d = notify::loadBooking(ctx, *f.t->db, f.est, f.booking);
    const auto [lang, cat] = notify::catalogFor(d.messageLocale());
    const auto content = notify::bookingContent(cat, d, options);
    const auto mail = notify::Render(cat, notify::builtinTemplate("booking_confirmed", lang),
                                     notify::BrandingFor(d.Est), content);
    const auto qr = notify::RenderQR("VELMORA:" + d.Booking.Code, "png");
    const auto ics = notify::bookingICS(cat, d, kBaseURL, kLink, kNow).Bytes();
    // Overwritten in each iteration, so the counter gives the size of one confirmation; the
    // subject is not counted.
    bytes = mail.HTML.size() + mail.Text.size() + qr.first.size() + ics.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_View(benchmark::State& state, const std::string& dialect) {
  if (!Available(state, dialect)) return;
  auto& f = ConfirmationOf(dialect);
  auto ctx = Context::Background();
  const auto options = ConfirmationOptions();
  // The same first steps as in BM_Confirmation, so the difference between the two is the cost of
  // rendering, QR code and calendar file.
  for (auto _ : state) {
    const auto d = notify::loadBooking(ctx, *f.t->db, f.est, f.booking);
    const auto [lang, cat] = notify::catalogFor(d.messageLocale());
    benchmark::DoNotOptimize(notify::bookingContent(cat, d, options));
  }
}

// The steps that touch no database, on a view read once.
struct Loaded {
  notify::bookingData d;
  std::string lang;
  notify::catalog cat;
  notify::mailContent content;
};

// Uses SQLite whatever dialects are available, since the database is read before the timing
// starts. ConfirmationOf builds the fixture if no other benchmark has, so a filtered run works
// too.
Loaded LoadOnce() {
  auto& f = ConfirmationOf("sqlite");
  Loaded l;
  l.d = notify::loadBooking(Context::Background(), *f.t->db, f.est, f.booking);
  // std::tie assigns to the existing members, where a structured binding would declare new
  // variables.
  std::tie(l.lang, l.cat) = notify::catalogFor(l.d.messageLocale());
  l.content = notify::bookingContent(l.cat, l.d, ConfirmationOptions());
  return l;
}

void BM_Render(benchmark::State& state) {
  const auto l = LoadOnce();
  // Template and branding are prepared outside the loop here, while BM_Confirmation pays for them
  // in every iteration.
  const auto tpl = notify::builtinTemplate("booking_confirmed", l.lang);
  const auto brand = notify::BrandingFor(l.d.Est);
  for (auto _ : state) benchmark::DoNotOptimize(notify::Render(l.cat, tpl, brand, l.content));
}

void BM_QRPNG(benchmark::State& state) {
  std::size_t size = 0;
  // The fixture's booking code written out, so the symbol matches the one in BM_Confirmation
  // without a database.
  for (auto _ : state) size = notify::RenderQR("VELMORA:VM-2026-000042", "png").first.size();
  state.counters["png_bytes"] = static_cast<double>(size);
}

// The same symbol without the PNG: what the encoder alone costs.
void BM_QRSVG(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(notify::RenderQR("VELMORA:VM-2026-000042", "svg"));
}

void BM_Calendar(benchmark::State& state) {
  const auto l = LoadOnce();
  for (auto _ : state) benchmark::DoNotOptimize(notify::bookingICS(l.cat, l.d, kBaseURL, kLink, kNow).Bytes());
}

BENCHMARK_CAPTURE(BM_Confirmation, sqlite, std::string("sqlite"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Confirmation, postgres, std::string("postgres"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_View, sqlite, std::string("sqlite"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_View, postgres, std::string("postgres"))->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Render)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QRPNG)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QRSVG)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Calendar)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) { return velmora::bench::RunThenDropFixtures<velmora::Confirmation>(argc, argv); }
