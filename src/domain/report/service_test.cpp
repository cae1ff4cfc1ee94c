// The reports on a small seeded season whose figures are worked out by hand, on every dialect.
#include "domain/report/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "clock/clock.h"
#include "domain/auth/auth.h"
#include "domain/configerr/configerr.h"
#include "domain/report/csv.h"
#include "errors/testing.h"
#include "store/ids.h"
#include "store/seed_testing.h"

namespace velmora::report {
namespace {

using calendar::Date;
using store::seed::kT0;

// Keeps the many literal days below short.
Date D(const char* s) { return Date::Parse(s); }

// Builds a user with one grant on the given organisation. Passing a fresh id as org gives somebody
// who is an owner, but of another organisation.
auth::Principal Person(const std::string& org, std::string role) {
  auth::Principal p;
  p.Kind = std::string(auth::KindUser);
  p.UserID = store::NewID();
  p.Grants = {{org, "", std::move(role)}};
  return p;
}

// Runs a call and returns its refusals as "field: message" in the order they were raised, so one
// comparison checks wording, order and completeness. Other exceptions pass through and fail the
// test.
std::vector<std::string> Fields(const std::function<void()>& f) {
  try {
    f();
  } catch (const configerr::ValidationError& e) {
    std::vector<std::string> out;
    for (const auto& fe : e.Fields()) out.push_back(fe.Field + ": " + fe.Message);
    return out;
  }
  // A visible marker: an empty list could be mistaken for a refusal that names no field.
  return {"(accepted)"};
}

// 2026-07-01..03 on four active spots: Z2 (first by sort order) holds S4 on row "2"; Z1 holds S1
// and S2 on row "A" and S3 without a row. The afternoon of the 3rd is closed; S4 is blocked all
// day on the 2nd. Open half-days: 5 x 4 spots = 20, less 2 blocked = 18.
class ReportService : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = store::seed::MigratedTestDB(GetParam());
    w_.q = t_->db.get();
    es_ = w_.Establishment("sole");
    owner_ = Person(w_.org, "owner");
    // The clock stands still at kT0, so GeneratedAt can be compared exactly. The third member, the
    // logger, is null.
    svc_ = std::make_unique<Service>(Deps{t_->db.get(), clock_, nullptr});

    // The season covers June to September 2026 only. The days of 2025 therefore have no capacity,
    // which the comparison test relies on for its missing ratios.
    w_.Exec("INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, status, created_at, updated_at) "
            "VALUES ($1, $2, 2026, $3, $4, 'active', $5, $5)",
            {store::NewID(), es_.ID(), D("2026-06-01"), D("2026-09-30"), kT0});
    w_.Exec("INSERT INTO closure_days (id, establishment_id, date, slots, reason, created_at, updated_at) "
            "VALUES ($1, $2, $3, '[\"PM\"]', 'vento', $4, $4)",
            {store::NewID(), es_.ID(), D("2026-07-03"), kT0});
    auto map = w_.Map(es_);
    z1_ = w_.Zone(es_, map, "Z1", 1);
    // Z2 gets the lower sort order on purpose: the zone and row reports must list it before Z1,
    // which the names alone would not do.
    z2_ = w_.Zone(es_, map, "Z2", 0);
    s1_ = w_.Spot(es_, map, z1_, "S1", "A");
    s2_ = w_.Spot(es_, map, z1_, "S2", "A");
    s3_ = w_.Spot(es_, map, z1_, "S3", "");
    s4_ = w_.Spot(es_, map, z2_, "S4", "2");
    // Inactive, so it must add nothing to the capacity. If it counted, five open half-days would
    // give 25 units and not 20.
    w_.Spot(es_, map, z1_, "S5", "A", false);
    auto pack = w_.Pack(es_, "P1");
    c1_ = w_.Customer(es_, "Rossi");
    c2_ = w_.Customer(es_, "Bianchi");
    c3_ = w_.Customer(es_, "Verdi");
    auto walkin = w_.Customer(es_, "Banco", "", "|walk-in|");

    int codes = 0;
    // The codes follow the order of the calls, K1 for the first. A booking inserted in the middle
    // renumbers the later ones and breaks the checks that name K1 and K5.
    auto booking = [&](const std::string& c, const char* status, const char* starts, std::int64_t total,
                       std::int64_t paid, bool test = false) {
      auto b = w_.AddBooking(es_, {.customer = c, .status = status, .starts = D(starts), .ends = D(starts),
                                   .total = total, .paid = paid, .test = test, .code = "K" + std::to_string(++codes)});
      // Returns the booking together with its line, since an allocation needs both ids.
      return std::pair{b, w_.Line(es_, b, pack, z1_)};
    };
    // Takes one half-day, so a full day needs two calls.
    auto alloc = [&](const std::pair<std::string, std::string>& b, const std::string& spot, const char* day,
                     const char* slot, const char* kind = "booking") {
      w_.Allocation(es_, spot, D(day), slot, kind, b.first, b.second);
    };
    // B1: two days on S1 and a morning on S2; 6000 still owed.
    auto b1 = booking(c1_, "confirmed", "2026-07-01", 10000, 4000);
    for (const char* day : {"2026-07-01", "2026-07-02"})
      for (const char* slot : {"AM", "PM"}) alloc(b1, s1_, day, slot);
    // A second line of the same booking. The lone morning gives one unit but a whole spot day,
    // which makes 5 units and 3 spot days for this customer.
    alloc({b1.first, w_.Line(es_, b1.first, pack, z1_)}, s2_, "2026-07-01", "AM");
    // B2: a season pass on S3, paid; its afternoon of the 3rd falls on the closure.
    auto b2 = booking(c2_, "confirmed", "2026-07-02", 50000, 50000);
    w_.Exec("UPDATE bookings SET is_season_pass = $1 WHERE id = $2", {true, b2.first});
    for (const char* day : {"2026-07-02", "2026-07-03"})
      for (const char* slot : {"AM", "PM"}) alloc(b2, s3_, day, slot, "season");
    // Released by its holder and left free: shown, not counted.
    w_.Release(es_, b2.first, b2.second, s4_, D("2026-07-01"), "PM");
    // Cancelled: still one of the five bookings of the period and part of their value, but in
    // neither the booked revenue nor the open balances. The 1000 paid on it stays with the
    // customer, 4000 + 1000 = 5000.
    booking(c1_, "cancelled", "2026-07-03", 3000, 1000);
    // A test booking with amounts large enough to spoil any figure it leaked into. Its allocation
    // on S2 would also raise the 2nd from 4 occupied units to 5.
    auto test = booking(c2_, "confirmed", "2026-07-01", 99999, 99999, true);
    alloc(test, s2_, "2026-07-02", "AM");
    // A no-show keeps its value: 2000 enters the booked revenue and, being unpaid, the open
    // balances.
    booking(c3_, "no_show", "2026-07-03", 2000, 0);
    // Awaiting approval: counted as a booking with its value, but its 7000 is neither sold nor
    // owed yet.
    booking(c3_, "awaiting_approval", "2026-07-02", 7000, 0);
    // Starts after the three days, so it appears only where the period is chosen by creation day.
    booking(walkin, "confirmed", "2026-07-10", 800, 800);
    auto hold = w_.Hold(es_, D("2026-07-01"));
    // A hold is no sale. The 1st stays at 3 occupied units out of 8.
    w_.Allocation(es_, s3_, D("2026-07-01"), "AM", "hold", std::nullopt, std::nullopt, hold);
    auto block = w_.Block(es_, s4_, D("2026-07-02"));
    for (const char* slot : {"AM", "PM"})
      w_.Allocation(es_, s4_, D("2026-07-02"), slot, "block", std::nullopt, std::nullopt, std::nullopt, block);
    auto closed = w_.Block(es_, s1_, D("2026-07-03"));
    // Blocks a half-day that is already closed. The 3rd keeps 4 units of capacity and 0 blocked;
    // deducting this one too would give 3.
    w_.Allocation(es_, s1_, D("2026-07-03"), "PM", "block", std::nullopt, std::nullopt, std::nullopt, closed);

    w_.Payment(es_, b1.first, "in", 4000, "succeeded", D("2026-07-01"));
    w_.Payment(es_, b2.first, "in", 50000, "succeeded", D("2026-07-02"), false, "card");
    w_.Payment(es_, std::nullopt, "in", 1000, "succeeded", D("2026-07-03"));
    // Refunds are stored as positive amounts, and the direction makes them count down: 4000 +
    // 50000 + 1000 - 500 = 54500.
    w_.Payment(es_, std::nullopt, "refund", 500, "succeeded", D("2026-07-03"));
    // This test payment and the failed one after it must stay out of the takings.
    w_.Payment(es_, std::nullopt, "in", 7777, "succeeded", D("2026-07-01"), true);
    w_.Payment(es_, std::nullopt, "in", 1234, "failed", D("2026-07-01"));

    // The year before: one booking and its payment, no season.
    auto old = booking(c1_, "confirmed", "2025-07-02", 4000, 4000);
    w_.Payment(es_, old.first, "in", 4000, "succeeded", D("2025-07-02"));
  }

  std::string id() const { return es_.ID(); }

  Context ctx_ = Context::Background();
  // Declared before the service, so it is destroyed after it. The service and w_ hold plain
  // pointers into this database.
  std::unique_ptr<store::TestDB> t_;
  store::seed::World w_;
  store::EstablishmentScope es_;
  std::shared_ptr<clock::FakeClock> clock_ = std::make_shared<clock::FakeClock>(kT0);
  std::unique_ptr<Service> svc_;
  auth::Principal owner_;
  std::string z1_, z2_, s1_, s2_, s3_, s4_, c1_, c2_, c3_;
  const Date from_ = D("2026-07-01"), to_ = D("2026-07-03");
};

TEST_P(ReportService, Summary) {
  auto s = svc_->Summary(ctx_, &owner_, id(), from_, to_);
  EXPECT_EQ(s.Period.Days(), 3);
  // Four spots over five open half-days make 20, less the two half-days on which S4 is blocked.
  EXPECT_EQ(s.CapacityUnits, 18);
  EXPECT_EQ(s.OccupiedUnits, 8);  // 5 booked + 3 season half-days
  // 8 x 10000 / 18 = 4444.4, cut to whole basis points.
  EXPECT_EQ(s.OccupancyBP, 4444);
  EXPECT_EQ(s.RevenueCollected, 54500);
  // 10000 + 50000 + 2000; the cancelled booking and the one awaiting approval are not sold.
  EXPECT_EQ(s.RevenueBooked, 62000);  // confirmed, season pass and no-show
  EXPECT_EQ(s.Bookings, 5);
  // 72000 / 5, where the sum takes in the 3000 cancelled and the 7000 awaiting approval. Dividing
  // the booked revenue instead would give 12400.
  EXPECT_EQ(s.AverageBookingValue, 14400);
  EXPECT_EQ(s.Cancellations, 1);
  EXPECT_EQ(s.NoShows, 1);
  EXPECT_EQ(s.SeasonPassesSold, 1);
  // 6000 left on the first booking and 2000 on the no-show.
  EXPECT_EQ(s.OpenBalanceTotal, 8000);
  EXPECT_EQ(s.OpenBalanceBookings, 2);
  EXPECT_EQ(s.GeneratedAt, kT0);

  std::ostringstream csv;
  WriteSummaryCSV(csv, s);
  // Pins the number format as well as the figures: a semicolon between cells, a comma for decimals
  // and CRLF at the end of a line.
  EXPECT_NE(csv.str().find("Occupazione %;44,44\r\nUnità occupate;8\r\n"), std::string::npos) << csv.str();
  EXPECT_NE(csv.str().find("Incassato;545,00\r\n"), std::string::npos);
}

TEST_P(ReportService, OccupancyGroupings) {
  struct Case {
    const char* group_by;
    std::vector<std::string> rows;  // key|label|capacity|occupied|season|released|blocked|bp
  };
  // Flattens a row into one string, so that a failure shows all of its columns side by side.
  auto row = [](const OccupancyRow& r) {
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", r.Key, r.Label, r.CapacityUnits, r.OccupiedUnits, r.SeasonUnits,
                       r.ReleasedUnits, r.BlockedUnits, r.OccupancyBP);
  };
  // The same 18 units cut in four ways. By slot, mornings are 3 x 4 - 1 = 11 and afternoons, one
  // of them closed, 2 x 4 - 1 = 7. By row, the spot without a row gets a group of its own, listed
  // before the named one.
  const Case cases[] = {
      {"", {"2026-07-01|01/07/2026|8|3|0|1|0|3750", "2026-07-02|02/07/2026|6|4|2|0|2|6666",
            "2026-07-03|03/07/2026|4|1|1|0|0|2500"}},
      {"slot", {"AM|Mattina|11|5|2|0|1|4545", "PM|Pomeriggio|7|3|1|1|1|4285"}},
      {"zone", {z2_ + "|Zona Z2|3|0|0|1|2|0", z1_ + "|Zona Z1|15|8|3|0|0|5333"}},
      {"row", {z2_ + ":2|Zona Z2 · Fila 2|3|0|0|1|2|0", z1_ + ":|Zona Z1 · Senza fila|5|3|3|0|0|6000",
               z1_ + ":A|Zona Z1 · Fila A|10|5|0|0|0|5000"}},
  };
  for (const auto& c : cases) {
    auto o = svc_->Occupancy(ctx_, &owner_, id(), {{from_, to_}, c.group_by, "", ""});
    std::vector<std::string> got;
    for (const auto& r : o.Rows) got.push_back(row(r));
    EXPECT_EQ(got, c.rows) << c.group_by;
    // The totals must not depend on the grouping, which catches a unit lost or counted twice by
    // one of them.
    EXPECT_EQ(row(o.Totals), "total|Totale|18|8|3|1|2|4444") << c.group_by;
    EXPECT_EQ(o.GroupBy, c.group_by[0] ? c.group_by : "day");
    // The std::string on the right makes this compare text. Two plain char pointers would be
    // compared by address.
    for (const auto& r : o.Rows) EXPECT_EQ(r.ZoneID.empty(), c.group_by == std::string("") || c.group_by == std::string("slot"));
  }
  // A zone filter that names nothing: day rows stay, all zero.
  auto none = svc_->Occupancy(ctx_, &owner_, id(), {{from_, to_}, "day", store::NewID(), ""});
  EXPECT_EQ(none.Rows.size(), 3u);
  EXPECT_EQ(none.Totals.CapacityUnits + none.Totals.OccupiedUnits, 0);
  // Zone rows come from the zones themselves, so a filter that matches none leaves no rows, unlike
  // the day rows above.
  EXPECT_TRUE(svc_->Occupancy(ctx_, &owner_, id(), {{from_, to_}, "zone", store::NewID(), ""}).Rows.empty());
  // "week" is a grouping of other reports, not of this one.
  EXPECT_EQ(Fields([&] { svc_->Occupancy(ctx_, &owner_, id(), {{from_, to_}, "week", "", ""}); }),
            std::vector<std::string>{"group_by: Valori ammessi: day, zone, row, slot."});

  std::ostringstream csv;
  WriteOccupancyCSV(csv, svc_->Occupancy(ctx_, &owner_, id(), {{from_, to_}, "slot", "", ""}));
  // The whole output, from the three-byte UTF-8 mark to the totals line. 4285 is printed as 42,85:
  // the cut happened in the ratio and the CSV adds no rounding.
  EXPECT_EQ(csv.str(),
            "\xEF\xBB\xBF" "Chiave;Gruppo;Unità disponibili;Unità occupate;Di cui abbonati;Rilasciate libere;Bloccate;"
            "Occupazione %\r\nAM;Mattina;11;5;2;0;1;45,45\r\nPM;Pomeriggio;7;3;1;1;1;42,85\r\n"
            "total;Totale;18;8;3;1;2;44,44\r\n");
}

TEST_P(ReportService, CustomersAndBalances) {
  // Shows the fields that matter for the order, with "-" for a customer without a last booking.
  auto rank = [](const TopCustomers& t) {
    std::vector<std::string> out;
    for (const auto& r : t.Rows)
      out.push_back(fmt::format("{} {} b{} d{} {} {}", r.Rank, r.DisplayName, r.Bookings, r.SpotDays, r.Revenue,
                                r.LastBookingOn ? r.LastBookingOn->String() : "-"));
    return out;
  };
  // An empty sort and a limit of 0 both mean that nothing was asked for, so the defaults apply.
  auto by_revenue = svc_->TopCustomers(ctx_, &owner_, id(), "", 0, from_, to_);
  EXPECT_EQ(by_revenue.Sort, "revenue");
  // Revenue is what was paid: Verdi has two bookings and 0. The last day of Rossi is that of the
  // cancelled booking, which is not in the count. Paid season half-days on the 2nd and 3rd make
  // two spot days for Bianchi.
  EXPECT_EQ(rank(by_revenue), (std::vector<std::string>{"1 Anna Bianchi b1 d2 50000 2026-07-02",
                                                         "2 Anna Rossi b1 d3 5000 2026-07-03",
                                                         "3 Anna Verdi b2 d0 0 2026-07-03"}));
  // The order changes before the cut: with a limit of 2 the customer who was third by revenue now
  // leads, and Rossi drops out.
  auto by_bookings = svc_->TopCustomers(ctx_, &owner_, id(), "bookings", 2, from_, to_);
  EXPECT_EQ(rank(by_bookings), (std::vector<std::string>{"1 Anna Verdi b2 d0 0 2026-07-03",
                                                          "2 Anna Bianchi b1 d2 50000 2026-07-02"}));
  // Both mistakes are reported in one refusal, so the caller need not correct them one at a time.
  EXPECT_EQ(Fields([&] { svc_->TopCustomers(ctx_, &owner_, id(), "name", 101, from_, to_); }),
            (std::vector<std::string>{"sort: Valori ammessi: revenue, bookings.", "limit: Tra 1 e 100."}));
  // A negative limit is refused and not read as unset; 0 alone has that meaning.
  EXPECT_EQ(Fields([&] { svc_->TopCustomers(ctx_, &owner_, id(), "", -1, from_, to_); }),
            std::vector<std::string>{"limit: Tra 1 e 100."});
  // The highest limit allowed, next to the 101 refused above.
  EXPECT_NO_THROW(svc_->TopCustomers(ctx_, &owner_, id(), "", 100, from_, to_));

  // Two rows out of five bookings: the pass is paid in full, and the cancelled and unapproved ones
  // owe nothing.
  auto ob = svc_->OpenBalances(ctx_, &owner_, id(), from_, to_);
  ASSERT_EQ(ob.Rows.size(), 2u);
  EXPECT_EQ(ob.Rows[0].DisplayName, "Anna Rossi");
  EXPECT_EQ(ob.Rows[0].Balance, 6000);
  EXPECT_EQ(ob.Rows[1].Status, "no_show");
  EXPECT_EQ(ob.Rows[1].Balance, 2000);
  EXPECT_EQ(ob.TotalBalance, 8000);

  // Anonymised customers keep their figures under the fixed name.
  w_.Exec("UPDATE customers SET anonymized_at = $1 WHERE id = $2", {kT0, c1_});
  // The name is replaced while reading, and the row with its balance stays in place.
  EXPECT_EQ(svc_->OpenBalances(ctx_, &owner_, id(), from_, to_).Rows[0].DisplayName, "Cliente anonimizzato");
}

// What a partner is charged is the partner's to pay: the guest's open balance is what is left after
// it, in the report, its CSV and the summary, while the partner report still charges it.
TEST_P(ReportService, APartnersShareIsNotTheGuestsOpenBalance) {
  auto hotel = w_.Partner(es_, "Hotel Sole");
  struct Case {
    const char* code;
    std::int64_t total, paid, partner;
  };
  // Each case is total - paid - partner: 0, 0, 3000 and -500. Two reach zero by different routes,
  // and the last one checks that a negative rest is dropped.
  const std::vector<Case> cases = {
      {"H1", 2179, 0, 2179},     // the share "full": nothing for the guest
      {"H2", 10000, 4000, 6000}, // the guest paid the rest
      {"H3", 10000, 1000, 6000}, // 30,00 left
      {"H4", 5000, 4500, 1000},  // overpaid once the partner's part is counted: never below 0
  };
  for (const auto& c : cases) {
    w_.AddBooking(es_, {.customer = c2_, .starts = D("2026-07-02"), .ends = D("2026-07-02"), .total = c.total,
                        .paid = c.paid, .partner = hotel, .partner_amount = c.partner, .code = c.code});
  }
  auto ob = svc_->OpenBalances(ctx_, &owner_, id(), from_, to_);
  std::vector<std::string> got;
  for (const auto& r : ob.Rows) got.push_back(fmt::format("{} {}", r.Code, r.Balance));
  // H3 joins the two seeded debts, and its day, the 2nd, puts it between them. H1, H2 and H4 have
  // no row at all, not a row with 0.
  EXPECT_EQ(got, (std::vector<std::string>{"K1 6000", "H3 3000", "K5 2000"}));
  // 6000 + 3000 + 2000. Had the -500 of H4 been added, the total would be 10500.
  EXPECT_EQ(ob.TotalBalance, 11000);
  std::ostringstream csv;
  WriteOpenBalancesCSV(csv, ob);
  // The share has its own column: total - paid - share = balance on every row and the totals.
  EXPECT_NE(csv.str().find(";100,00;10,00;60,00;30,00\r\n"), std::string::npos) << csv.str();
  // The columns balance as on a single row: 220,00 - 50,00 - 60,00 = 110,00.
  EXPECT_NE(csv.str().find("Totale;;;;;220,00;50,00;60,00;110,00\r\n"), std::string::npos) << csv.str();
  auto s = svc_->Summary(ctx_, &owner_, id(), from_, to_);
  // The summary takes its figure from the same rows, so the two reports must agree.
  EXPECT_EQ(s.OpenBalanceTotal, 11000);
  EXPECT_EQ(s.OpenBalanceBookings, 3);

  auto partners = svc_->Partners(ctx_, &owner_, id(), hotel, from_, to_);
  ASSERT_EQ(partners.Rows.size(), 1u);
  // The partner is charged its full share on all four, whatever the guest has paid, including the
  // two cases where the guest owes nothing.
  EXPECT_EQ(partners.Rows[0].Charged, 2179 + 6000 + 6000 + 1000);

  // The bookings list, read back from its CSV by the column headed "Saldo".
  std::ostringstream out;
  CSVWriter w(out);
  svc_->PrepareList(ctx_, &owner_, id(), "bookings", D("2026-07-02"), D("2026-07-02")).Write(ctx_, w);
  // Needed before reading the stream: Write leaves flushing to the caller, so rows could still sit
  // in the writer.
  w.Flush();
  std::map<std::string, std::string> saldo;
  // Skips the three bytes of the UTF-8 mark, which would otherwise stick to the first header cell.
  std::istringstream lines(out.str().substr(3));
  std::vector<std::string> header;
  for (std::string line; std::getline(lines, line);) {
    // getline stops at the line feed and leaves the carriage return of the CRLF behind.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells;
    std::istringstream fields(line);
    // A plain split, enough for cells without quotes or semicolons, which is what this list holds
    // here.
    for (std::string cell; std::getline(fields, cell, ';');) cells.push_back(cell);
    if (header.empty()) {
      header = cells;
      continue;
    }
    // Finding the column by its heading keeps the test valid when columns are added or moved.
    const auto at = std::find(header.begin(), header.end(), "Saldo") - header.begin();
    // Also catches a missing heading: the index is then the number of headings, which a row of the
    // same width cannot exceed.
    ASSERT_LT(static_cast<std::size_t>(at), cells.size()) << line;
    // The seeded bookings that start on the same day are in the list too, so the codes are
    // filtered.
    if (cells[0].starts_with("H")) saldo[cells[0]] = cells[at];
  }
  // H4 prints 0,00 here. The list keeps settled bookings that the balance report leaves out, with
  // the balance held at zero.
  EXPECT_EQ(saldo, (std::map<std::string, std::string>{{"H1", "0,00"}, {"H2", "0,00"}, {"H3", "30,00"},
                                                       {"H4", "0,00"}}));
}

TEST_P(ReportService, Comparison) {
  // A compare year of 0 and an empty alignment: the year before, day against the same calendar
  // day.
  auto c = svc_->Comparison(ctx_, &owner_, id(), {{from_, to_}, 0, "day", ""});
  EXPECT_EQ(c.Previous.From, D("2025-07-01"));
  EXPECT_EQ(c.Previous.To, D("2025-07-03"));
  EXPECT_EQ(c.Align, "calendar");
  ASSERT_EQ(c.Metrics.size(), 10u);
  auto metric = [&](const char* name) {
    for (const auto& m : c.Metrics)
      if (m.Metric == name)
        return fmt::format("{} {} {} {} {}", m.Unit, m.Current, m.Previous, m.Delta,
                           m.DeltaBP ? std::to_string(*m.DeltaBP) : "-");
    return std::string("missing");
  };
  // No season in 2025 means no capacity, hence 0 and no relative change.
  EXPECT_EQ(metric("occupancy_bp"), "basis_points 4444 0 4444 -");
  // 50500 x 10000 / 4000 = 126250, a rise of 1262.5 %.
  EXPECT_EQ(metric("revenue_collected"), "cents 54500 4000 50500 126250");
  EXPECT_EQ(metric("bookings"), "count 5 1 4 40000");
  // The change is taken between the two averages: 10400 x 10000 / 4000 = 26000.
  EXPECT_EQ(metric("average_booking_value"), "cents 14400 4000 10400 26000");
  EXPECT_EQ(metric("released_units"), "count 1 0 1 -");
  ASSERT_EQ(c.Series.size(), 3u);
  EXPECT_EQ(c.Series[1].PreviousFrom, D("2025-07-02"));
  // The old booking was created in 2026 but starts on 2 July 2025, so bookings are placed by the
  // first day of the stay.
  EXPECT_EQ(c.Series[1].PreviousBookings, 1);
  EXPECT_EQ(c.Series[1].PreviousRevenue, 4000);
  EXPECT_EQ(c.Series[1].CurrentRevenue, 50000);
  EXPECT_EQ(c.Series[1].Label, "02/07/2026");

  // By weekday the Wednesday 2026-07-01 meets Wednesday 2025-07-02, so the old booking moves to day 0.
  auto wd = svc_->Comparison(ctx_, &owner_, id(), {{from_, to_}, 2025, "week", "weekday"});
  // Both ends move by 364 days, exactly 52 weeks, which keeps weekdays together and the length at
  // three days.
  EXPECT_EQ(wd.Previous.From, D("2025-07-02"));
  EXPECT_EQ(wd.Previous.To, D("2025-07-04"));
  ASSERT_EQ(wd.Series.size(), 1u);
  // 1 to 3 July 2026 lie within one week, so the three days fold into a single point.
  EXPECT_EQ(wd.Series[0].Key, "2026-W27");
  EXPECT_EQ(wd.Series[0].Label, "Settimana 27/2026");
  EXPECT_EQ(wd.Series[0].PreviousFrom, D("2025-07-02"));
  EXPECT_EQ(wd.Series[0].PreviousBookings, 1);

  // The three refusals come together. A compare year equal to the year of the period is refused
  // because it does not precede it.
  EXPECT_EQ(Fields([&] { svc_->Comparison(ctx_, &owner_, id(), {{from_, to_}, 2026, "hour", "lunar"}); }),
            (std::vector<std::string>{"granularity: Valori ammessi: day, week, month.",
                                      "align: Valori ammessi: calendar, weekday.",
                                      "compare_year: Deve precedere l'anno di from."}));
  // These years are refused for their range, with another message than a year that is merely too
  // late.
  for (int year : {1999, 3000, -1}) {
    EXPECT_EQ(Fields([&] { svc_->Comparison(ctx_, &owner_, id(), {{from_, to_}, year, "", ""}); }),
              std::vector<std::string>{"compare_year: Anno non valido."})
        << year;
  }
  // The first accepted days have no year before them to compare with.
  for (const char* align : {"calendar", "weekday"}) {
    // Both alignments would step back before 1900-01-01. The field named is compare_year although
    // it was left at 0, because the dates of the period itself are allowed.
    EXPECT_EQ(Fields([&] {
                svc_->Comparison(ctx_, &owner_, id(), {{D("1900-01-01"), D("1900-01-31")}, 0, "", align});
              }),
              std::vector<std::string>{"compare_year: Il periodo di confronto cadrebbe fuori dall'intervallo ammesso, "
                                       "dal 1900-01-01 al 2200-12-31."})
        << align;
  }
  // One year later the default comparison just fits and starts on the first allowed day.
  EXPECT_EQ(svc_->Comparison(ctx_, &owner_, id(), {{D("1901-01-01"), D("1901-01-31")}, 0, "", ""}).Previous.From,
            D("1900-01-01"));

  std::ostringstream csv;
  WriteComparisonCSV(csv, c);
  EXPECT_NE(csv.str().find("Periodo;01/07/2026 - 03/07/2026;01/07/2025 - 03/07/2025;;\r\n"), std::string::npos);
  // The final cell is empty, not 0,00, as the ratio is absent. The metrics and the series are then
  // two tables parted by a blank line.
  EXPECT_NE(csv.str().find("Occupazione %;44,44;0,00;44,44;\r\n"), std::string::npos) << csv.str();
  EXPECT_NE(csv.str().find("\r\n\r\nPeriodo;Dal;Dal (confronto);"), std::string::npos);
}

// Pure functions on hand-made spans; the seeded figures play no part here.
TEST_P(ReportService, Buckets) {
  // Wednesday to the next Tuesday in weeks: two points; every day of 400 in days.
  spanFacts cur{{D("2026-07-01"), D("2026-07-07")}, std::vector<dayFacts>(7)};
  auto weeks = buildComparison(cur, cur, "week", "weekday");
  ASSERT_EQ(weeks.Series.size(), 2u);
  // The first point runs from Wednesday to Sunday and the second begins on Monday, so points
  // follow calendar weeks and not blocks of seven days from the start.
  EXPECT_EQ(weeks.Series[1].CurrentFrom, D("2026-07-06"));
  spanFacts long_span{{D("2026-01-01"), D("2027-02-04")}, std::vector<dayFacts>(400)};
  // 365 days of 2026 and 35 of 2027: daily points are neither merged nor capped.
  EXPECT_EQ(buildComparison(long_span, long_span, "day", "calendar").Series.size(), 400u);

  // 28 and 29 February of a leap year both land on the 28th of a common year.
  spanFacts leap{{D("2028-02-27"), D("2028-03-01")}, std::vector<dayFacts>(4)};
  // One booking on each day, so a count after aligning shows how many source days landed there.
  for (auto& d : leap.days) d.bookings = 1;
  spanFacts common{{D("2027-02-27"), D("2027-03-01")}, std::vector<dayFacts>(3)};
  auto aligned = alignPrevious(common, leap, "calendar");
  // Four source days go onto three, 1 + 2 + 1, and nothing is lost.
  EXPECT_EQ(aligned.days[1].bookings, 2);
  for (auto& d : common.days) d.bookings = 1;
  auto back = alignPrevious(leap, common, "calendar");
  EXPECT_EQ(back.days[2].bookings, 0);  // the 29th gets nothing
  EXPECT_EQ(back.days[3].bookings, 1);
}

TEST_P(ReportService, OpeningChecks) {
  // Without the permission the refusal comes before the period check.
  auto cashier = Person(w_.org, "cashier");
  // The empty dates are deliberate. If the period were checked first, this would be a validation
  // error and not a refusal of the right.
  errors::ExpectIs([&] { svc_->Summary(ctx_, &cashier, id(), Date{}, Date{}); }, auth::ErrForbidden);
  // Another organisation's establishment, by id or slug, is simply not there.
  auto stranger = Person(store::NewID(), "owner");
  // Not found and not forbidden, so an answer does not reveal that the establishment exists.
  errors::ExpectIs([&] { svc_->Summary(ctx_, &stranger, id(), from_, to_); }, configerr::ErrConfigNotFound);
  errors::ExpectIs([&] { svc_->Summary(ctx_, &stranger, "sole", from_, to_); }, configerr::ErrConfigNotFound);
  // Repeats the call for its message, which ExpectIs does not compare. That the call throws at all
  // is checked just above.
  try {
    svc_->Summary(ctx_, &stranger, "sole", from_, to_);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "config: not found: establishment");
  }
  // With both days empty, the missing start is the one refusal reported.
  EXPECT_EQ(Fields([&] { svc_->Summary(ctx_, &owner_, id(), Date{}, Date{}); }),
            std::vector<std::string>{"from: Obbligatorio."});
  // Broken settings never stop a report.
  w_.Exec("UPDATE establishments SET settings = '{\"pricing\": 12}' WHERE id = $1", {id()});
  // The settings hold a number where an object belongs, and the report must still be produced.
  EXPECT_NO_THROW(svc_->Summary(ctx_, &owner_, id(), from_, to_));
}


TEST_P(ReportService, BookingsCancellationsAndPasses) {
  // Every seeded booking was created on 2026-06-01 (the counted ones: six this season, one old).
  const auto june1 = D("2026-06-01");
  auto lead = svc_->Bookings(ctx_, &owner_, id(), "lead_time", june1, june1);
  // A row for each of the seven lead-time buckets, in fixed order, including those without
  // bookings.
  ASSERT_EQ(lead.Rows.size(), 7u);
  std::vector<std::string> got;
  for (const auto& r : lead.Rows) got.push_back(fmt::format("{} {} {} {}", r.Key, r.Bookings, r.ShareBP, r.AverageLeadDays));
  // The 2025 stay starts before its creation day and falls into same_day with 0 days. In d31_60
  // the lead times are 31, 31, 32, 32 and 39, and 165 / 5 = 33. Shares are cut: 5 of 7 is 7142.
  EXPECT_EQ(got, (std::vector<std::string>{"same_day 1 1428 0", "d1_3 0 0 0", "d4_7 0 0 0", "d8_14 0 0 0",
                                           "d15_30 1 1428 30", "d31_60 5 7142 33", "d61_plus 0 0 0"}));
  EXPECT_EQ(lead.Totals.Bookings, 7);
  // The sum of all seeded bookings but the test one, with the cancelled and the old one included.
  EXPECT_EQ(lead.Totals.Value, 76800);
  EXPECT_EQ(lead.Totals.AverageValue, 10971);
  // Set for the whole and not added up: the cut shares of the rows make 9998.
  EXPECT_EQ(lead.Totals.ShareBP, 10000);
  // (0 + 30 + 165) / 7 = 27.8, cut to 27. It is weighted by bookings and is not the mean of the
  // row averages.
  EXPECT_EQ(lead.Totals.AverageLeadDays, 27);
  EXPECT_TRUE(svc_->Bookings(ctx_, &owner_, id(), "", from_, to_).Rows.empty());  // nothing sold in July
  // Groupings are matched exactly, capitals included.
  EXPECT_EQ(Fields([&] { svc_->Bookings(ctx_, &owner_, id(), "Channel", from_, to_); }),
            std::vector<std::string>{"group_by: Valori ammessi: channel, lead_time, formula, day."});

  // Here the period applies to the first day of the stay, which gives the five bookings of July
  // and not the seven created on 1 June.
  auto c = svc_->Cancellations(ctx_, &owner_, id(), "", from_, to_);
  EXPECT_EQ(c.GroupBy, "month");
  ASSERT_EQ(c.Rows.size(), 1u);
  const auto& m = c.Rows[0];
  EXPECT_EQ(fmt::format("{} {} {} {} {} {} {} {}", m.Key, m.Label, m.Bookings, m.Cancelled, m.NoShows, m.CancelledBP,
                        m.NoShowBP, m.LostValue),
            "2026-07 Luglio 2026 5 1 1 2000 2000 2000");
  EXPECT_EQ(Fields([&] { svc_->Cancellations(ctx_, &owner_, id(), "week", from_, to_); }),
            std::vector<std::string>{"group_by: Valori ammessi: day, month, channel."});

  // The season pass counts once confirmed in the period.
  w_.Exec("UPDATE bookings SET confirmed_at = $1 WHERE is_season_pass = $2",
          {*ParseRFC3339("2026-07-01T22:30:00Z"), true});  // 00:30 on 2 July in Rome
  auto sp = svc_->SeasonPasses(ctx_, &owner_, id(), "zone", from_, to_);
  EXPECT_EQ(sp.PassesSold, 1);
  EXPECT_EQ(sp.PassesValue, 50000);
  EXPECT_EQ(sp.Renewals, 0);
  // One zone with a release, one row: Z1 has none and is left out.
  ASSERT_EQ(sp.Rows.size(), 1u);
  EXPECT_EQ(sp.Rows[0].Key, z2_);
  EXPECT_EQ(sp.Rows[0].Label, "Zona Z2");
  EXPECT_EQ(sp.Rows[0].ReleasedUnits, 1);
  EXPECT_EQ(sp.Rows[0].ResoldUnits, 0);
  // In UTC the confirmation is still on the 1st. Counting it on the 2nd alone, and not on the 1st
  // in the next check, shows that the local day decides.
  EXPECT_EQ(svc_->SeasonPasses(ctx_, &owner_, id(), "", D("2026-07-02"), D("2026-07-02")).PassesSold, 1);
  EXPECT_EQ(svc_->SeasonPasses(ctx_, &owner_, id(), "day", from_, from_).PassesSold, 0);
  EXPECT_EQ(Fields([&] { svc_->SeasonPasses(ctx_, &owner_, id(), "Zone", from_, to_); }),
            std::vector<std::string>{"group_by: Valori ammessi: day, month, zone."});
}

// Works on rows built by hand, for cases the seeded season does not contain.
TEST_P(ReportService, GroupingRules) {
  const std::pair<std::int64_t, const char*> buckets[] = {{-3, "same_day"}, {0, "same_day"}, {1, "d1_3"},
                                                          {7, "d4_7"},      {14, "d8_14"},   {30, "d15_30"},
                                                          {60, "d31_60"},   {61, "d61_plus"}};
  // Upper edges of the buckets: 60 still belongs to d31_60, and 61 opens the last one. A negative
  // lead time counts as the same day.
  for (const auto& [days, want] : buckets) EXPECT_EQ(leadTimeBucket(days), want) << days;

  // Three channels share the bookings evenly; an unknown channel comes last under its own name.
  const Period june{D("2026-06-01"), D("2026-06-30")};
  std::vector<store::ReportBooking> rows(3);
  // The unknown channel comes first in the input, so its last place in the result is due to
  // sorting.
  const char* channels[] = {"kiosk", "online", "desk"};
  for (int i = 0; i < 3; ++i) {
    rows[i].Channel = channels[i];
    rows[i].CreatedAt = kT0;
    rows[i].StartsOn = D("2026-06-10");
    rows[i].TotalAmount = 1000;
  }
  auto b = buildBookings(june, rows, "channel", calendar::Zone::UTC());
  ASSERT_EQ(b.Rows.size(), 3u);
  EXPECT_EQ(b.Rows[0].Label, "Cassa");
  EXPECT_EQ(b.Rows[1].Label, "Online");
  EXPECT_EQ(b.Rows[2].Label, "kiosk");
  // 1 of 3 cut to 3333, three times 9999 in all, while the total still reads 10000.
  EXPECT_EQ(b.Rows[2].ShareBP, 3333);
  EXPECT_EQ(b.Totals.ShareBP, 10000);
  // No bookings at all, yet June, July and August each get a row, even though June and August are
  // covered in part.
  EXPECT_EQ(buildCancellations({D("2026-06-15"), D("2026-08-10")}, {}, "month").Rows.size(), 3u);

  // A resale line of 100,00 over three released half-days: 33,34 then 33,33 twice.
  std::vector<store::ReportRelease> rel(4);
  for (auto& r : rel) {
    r.Date = D("2026-06-10");
    r.ResoldLineID = "L1";
    r.LineTotal = 10000;
    r.LineUnits = 3;
  }
  // A release that nobody bought. It takes no share of the money but stays among the released
  // units.
  rel[3].ResoldLineID.reset();
  // 10000 / 3 leaves one cent over, which goes to the first unit, so the parts add up to the line
  // again.
  EXPECT_EQ(resaleShares(rel), (std::vector<money::Cents>{3334, 3333, 3333, 0}));
  auto sp = buildSeasonPasses(june, {}, rel, {}, "month", calendar::Zone::UTC());
  ASSERT_EQ(sp.Rows.size(), 1u);
  EXPECT_EQ(sp.Rows[0].Label, "Giugno 2026");
  // The three parts make up exactly the line total, which would fail with 3333 three times.
  EXPECT_EQ(sp.Totals.ResaleRevenue, 10000);
  // 3 resold of 4 released.
  EXPECT_EQ(sp.Totals.ResaleBP, 7500);
  // Without releases the zone grouping is empty, whereas the months above appear in any case.
  EXPECT_TRUE(buildSeasonPasses(june, {}, {}, {}, "zone", calendar::Zone::UTC()).Rows.empty());
}

TEST_P(ReportService, Revenue) {
  auto by_method = svc_->Revenue(ctx_, &owner_, id(), {{from_, to_}, "payment_method", ""});
  EXPECT_EQ(by_method.Basis, "collected");
  std::vector<std::string> got;
  for (const auto& r : by_method.Rows)
    got.push_back(fmt::format("{} {} {} {} {} {}", r.Key, r.Label, r.Count, r.Gross, r.Taxable, r.Refunds));
  // Three cash movements: 4000 + 1000 - 500 = 4500, with the refund counted as a movement and
  // shown in its own column. Taxable equals gross because no VAT applies to these payments.
  EXPECT_EQ(got, (std::vector<std::string>{"cash Contanti 3 4500 4500 500", "card Carta 1 50000 50000 0"}));
  EXPECT_EQ(by_method.Totals.Count, 4);
  EXPECT_EQ(by_method.Totals.Gross, 54500);

  struct Case {
    const char *group_by, *basis;
    std::vector<std::string> fields;
  };
  // The first two groupings exist but do not fit the basis, and the message says which basis to
  // use. In the last case both names are unknown, and the basis is reported first.
  const Case refused[] = {
      {"pack", "", {"group_by: Pack ed extra sono disponibili solo sul venduto (basis=booked)."}},
      {"payment_method", "booked",
       {"group_by: Il metodo di pagamento è disponibile solo sull'incassato (basis=collected)."}},
      {"hourly", "weekly",
       {"basis: Valori ammessi: collected, booked.",
        "group_by: Valori ammessi: day, week, month, channel, pack, extra, payment_method, vat_rate."}},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(Fields([&] { svc_->Revenue(ctx_, &owner_, id(), {{from_, to_}, c.group_by, c.basis}); }), c.fields)
        << c.group_by;
  }
  // The same groupings that are refused on the collected basis pass on the booked one.
  EXPECT_NO_THROW(svc_->Revenue(ctx_, &owner_, id(), {{from_, to_}, "pack", "booked"}));
  EXPECT_NO_THROW(svc_->Revenue(ctx_, &owner_, id(), {{from_, to_}, "extra", "booked"}));
}

TEST_P(ReportService, RevenueCells) {
  const Period july{D("2026-07-01"), D("2026-08-31")};
  // Without a channel the payment stays free of any booking, as a sale at the counter does.
  // Amounts are positive in both directions.
  auto pay = [](const char* day, const char* dir, money::Cents amount, std::vector<store::VATShare> vat,
                std::optional<std::string> channel = std::nullopt) {
    store::ReportPayment p;
    p.BusinessDate = D(day);
    p.Method = "card";
    p.Direction = dir;
    p.Amount = amount;
    p.VATBreakdown = std::move(vat);
    if (channel) {
      p.BookingID = "b";
      p.Channel = channel;
    }
    return p;
  };
  // 100,00 in and 10,00 back at 22 % on one day: one cell, rounded once.
  auto day = buildRevenueCollected(
      july, {pay("2026-07-05", "in", 10000, {{2200, 10000}}), pay("2026-07-05", "refund", 1000, {{2200, 1000}})},
      "day", 0);
  ASSERT_EQ(day.Rows.size(), 1u);
  const auto& r = day.Rows[0];
  // 10000 - 1000 = 9000 and 9000 / 1.22 = 7377.05, so 7377 is taxable and the tax is the rest,
  // 1623.
  EXPECT_EQ(fmt::format("{} {} {} {} {} {}", r.Label, r.Count, r.Gross, r.Refunds, r.Taxable, r.Tax),
            "05/07/2026 2 9000 1000 7377 1623");

  // Counter sales come after the booking channels; a breakdown a cent short is taken at the default rate.
  auto channels = buildRevenueCollected(
      july, {pay("2026-07-05", "in", 500, {}), pay("2026-07-05", "in", 1000, {{2200, 999}}, "online")}, "channel",
      1000);
  ASSERT_EQ(channels.Rows.size(), 2u);
  EXPECT_EQ(channels.Rows[0].Key, "online");
  // The breakdown covers 999 of 1000, so it is dropped whole and the default applies: 1000 / 1.10
  // = 909. At the 22 % it states, the result would be 820.
  EXPECT_EQ(channels.Rows[0].Taxable, 909);  // at 10 %
  EXPECT_EQ(channels.Rows[1].Label, "Vendita al banco");

  auto rates = buildRevenueCollected(july, {pay("2026-07-05", "in", 3200, {{2200, 2200}, {1000, 1000}})}, "vat_rate", 0);
  ASSERT_EQ(rates.Rows.size(), 2u);
  EXPECT_EQ(rates.Rows[0].Key, "1000");
  EXPECT_EQ(rates.Rows[0].Label, "10%");
  EXPECT_EQ(rates.Rows[1].Label, "22%");
  // One payment touches two rates and counts in each row, while the total below counts it once.
  // The rows must not be added up to get the total.
  EXPECT_EQ(rates.Rows[0].Count + rates.Rows[1].Count, 2);
  EXPECT_EQ(rates.Totals.Count, 1);

  // Booked by confirmation day in Rome; a booking of total 0 counts without amounts.
  auto rome = calendar::RequireZone("Europe/Rome");
  auto booking = [](const char* status, const char* confirmed, money::Cents total) {
    store::ReportBooking b;
    b.Status = status;
    b.Channel = "desk";
    b.ConfirmedAt = ParseRFC3339(confirmed);
    b.TotalAmount = total;
    return b;
  };
  // The first booking is confirmed at 00:30 on 1 August in Rome. The cancelled and the pending one
  // do not count as sold, which leaves two of four.
  auto booked = buildRevenueBooked(july,
                                   {booking("confirmed", "2026-07-31T22:30:00Z", 12200),
                                    booking("no_show", "2026-08-02T10:00:00Z", 0),
                                    booking("cancelled", "2026-08-02T10:00:00Z", 5000),
                                    booking("pending_payment", "2026-08-02T10:00:00Z", 5000)},
                                   "day", rome, 2200);
  ASSERT_EQ(booked.Rows.size(), 2u);
  EXPECT_EQ(booked.Rows[0].Key, "2026-08-01");
  // 12200 / 1.22 = 10000, at the default rate passed in.
  EXPECT_EQ(booked.Rows[0].Taxable, 10000);
  EXPECT_EQ(booked.Rows[1].Count, 1);
  EXPECT_EQ(booked.Rows[1].Gross, 0);
  EXPECT_EQ(booked.Totals.Count, 2);
  EXPECT_EQ(booked.Totals.Refunds, 0);

  std::ostringstream csv;
  WriteRevenueCSV(csv, day);
  // Position 0 is required: the UTF-8 mark and the headings have to open the output.
  EXPECT_EQ(csv.str().rfind("\xEF\xBB\xBF" "Chiave;Gruppo;Movimenti;Lordo;Imponibile;IVA;Rimborsi\r\n", 0), 0u);
  EXPECT_NE(csv.str().find("2026-07-05;05/07/2026;2;90,00;73,77;16,23;10,00\r\ntotal;Totale;2;90,00;73,77;16,23;10,00\r\n"),
            std::string::npos) << csv.str();
}

TEST_P(ReportService, Partners) {
  auto hotel = w_.Partner(es_, "Hotel Sole");
  auto club = w_.Partner(es_, "Circolo");
  auto idle = w_.Partner(es_, "Zeta");
  auto agreement = w_.Agreement(es_, "Ospiti Hotel");
  // A stay from 28 June to 5 July on two lines, three people, 60,00 charged to the hotel.
  auto b = w_.AddBooking(es_, {.customer = c1_, .starts = D("2026-06-28"), .ends = D("2026-07-05"), .total = 20000,
                               .partner = hotel, .agreement = agreement, .partner_amount = 6000, .code = "P1",
                               .price_current = R"({"discounts":[{"source":"agreement:x","amount":-300},)"
                                                R"({"source":"agreement:y","amount":-200},{"source":"promo:z","amount":-100}]})"});
  w_.Exec("UPDATE bookings SET party_adults = 2, party_children = 1 WHERE id = $1", {b});
  auto pack = w_.Pack(es_, "P2");
  w_.Line(es_, b, pack, z1_, 0, 2);
  // Ended before the period: only in the opening balance.
  w_.AddBooking(es_, {.customer = c1_, .starts = D("2026-06-20"), .ends = D("2026-06-30"), .total = 5000,
                      .partner = hotel, .partner_amount = 1500, .code = "P0"});
  // Four payments around the period: before it, on its last day, voided within it, and the day
  // after. July should count the 2500 alone.
  w_.PartnerPayment(es_, hotel, 1000, D("2026-06-15"));
  w_.PartnerPayment(es_, hotel, 2500, D("2026-07-31"));
  w_.PartnerPayment(es_, hotel, 400, D("2026-07-10"), true);
  w_.PartnerPayment(es_, hotel, 900, D("2026-08-01"));
  w_.PartnerPayment(es_, club, 700, D("2026-07-02"));
  // This partner's one payment is voided, so it has no activity and gets no row in the full
  // report.
  w_.PartnerPayment(es_, idle, 300, D("2026-07-02"), true);

  const auto july1 = D("2026-07-01"), july31 = D("2026-07-31");
  auto r = svc_->Partners(ctx_, &owner_, id(), "", july1, july31);
  std::vector<std::string> got;
  for (const auto& x : r.Rows)
    got.push_back(fmt::format("{} {} b{} p{} d{} {} {} {} {}", x.PartnerName, x.Kind, x.Bookings, x.People, x.SpotDays,
                              x.Revenue, x.Discount, x.Charged, x.Paid));
  // Five July days of the stay times two give 10 spot days, but revenue and charge are taken whole
  // and not split by days. The discount is 300 + 200; the promotion's 100 comes from no agreement.
  EXPECT_EQ(got, (std::vector<std::string>{"Circolo altro b0 p0 d0 0 0 0 700",
                                           "Hotel Sole altro b1 p3 d10 20000 500 6000 2500"}));
  // 700 + 2500, without the voided payments.
  EXPECT_EQ(r.Totals.Paid, 3200);
  // Asked for by id, the partner without activity does get its row, with zeros.
  auto one = svc_->Partners(ctx_, &owner_, id(), idle, july1, july31);
  ASSERT_EQ(one.Rows.size(), 1u);
  EXPECT_EQ(one.Rows[0].PartnerName, "Zeta");
  EXPECT_EQ(one.Rows[0].Paid, 0);
  errors::ExpectIs([&] { svc_->Partners(ctx_, &owner_, id(), store::NewID(), july1, july31); },
                   configerr::ErrConfigNotFound);
  // An id that is not even well formed gives the same answer as an unknown one.
  errors::ExpectIs([&] { svc_->Partners(ctx_, &owner_, id(), "x", july1, july31); }, configerr::ErrConfigNotFound);

  auto s = svc_->PartnerStatement(ctx_, &owner_, id(), hotel, july1, july31);
  ASSERT_EQ(s.Bookings.size(), 1u);
  // The statement puts the surname first, unlike the customer reports above.
  EXPECT_EQ(s.Bookings[0].CustomerDisplayName, "Rossi Anna");
  EXPECT_EQ(s.Bookings[0].AgreementName, "Ospiti Hotel");
  EXPECT_EQ(s.Bookings[0].SpotDays, 10);
  EXPECT_EQ(s.Payments.size(), 2u);  // the voided one is listed too
  // The stay began in June but reaches into July, so it is charged here and must not be in the
  // opening balance as well.
  EXPECT_EQ(s.Charged, 6000);
  EXPECT_EQ(s.Paid, 2500);
  EXPECT_EQ(s.OpeningBalance, 500);  // 15,00 charged, 10,00 paid before July
  // 500 + 6000 - 2500. Neither the voided 400 nor the 900 of August moves it.
  EXPECT_EQ(s.ClosingBalance, 4000);
  EXPECT_EQ(s.GeneratedAt, kT0);
  std::ostringstream csv;
  WriteStatementCSV(csv, s);
  EXPECT_NE(csv.str().find("\r\n\r\nPagamento ricevuto il;Metodo;Riferimento;Importo;Annullato\r\n"), std::string::npos);
  // The voided payment is printed and marked, so the list can be matched with the partner's own
  // records while Pagato stays at 25,00.
  EXPECT_NE(csv.str().find("10/07/2026;Contanti;;4,00;sì\r\n"), std::string::npos) << csv.str();
  EXPECT_NE(csv.str().find("Saldo iniziale;5,00\r\nAddebitato;60,00\r\nPagato;25,00\r\nSaldo finale;40,00\r\n"),
            std::string::npos);
}

TEST_P(ReportService, PartnerMeasures) {
  EXPECT_EQ(AgreementDiscount(store::JSON()), 0);
  // A price that cannot be read counts as no discount and does not stop the report.
  EXPECT_EQ(AgreementDiscount(store::JSON("not json")), 0);
  EXPECT_EQ(AgreementDiscount(store::JSON(R"({"discounts":[{"source":"promo:a","amount":-100}]})")), 0);
  // A positive amount would be a surcharge, and the discount stays at 0 instead of turning
  // negative.
  EXPECT_EQ(AgreementDiscount(store::JSON(R"({"discounts":[{"source":"agreement:a","amount":250}]})")), 0);
  // 1 to 5 July with both ends counted.
  EXPECT_EQ(overlapDays(D("2026-06-28"), D("2026-07-05"), D("2026-07-01"), D("2026-07-31")), 5);
  // The stay ends the day before the period, where a plain difference would start to go below
  // zero.
  EXPECT_EQ(overlapDays(D("2026-06-01"), D("2026-06-30"), D("2026-07-01"), D("2026-07-31")), 0);
  // Equal names keep the list's order; capitals sort first.
  std::vector<store::Partner> partners(3);
  partners[0].ID = "a", partners[0].Name = "sole";
  partners[1].ID = "b", partners[1].Name = "Sole";
  partners[2].ID = "c", partners[2].Name = "Sole";
  std::vector<store::PartnerPayment> pays(3);
  // A payment for each partner, since one without any activity would be left out and the order
  // could not be seen.
  for (int i = 0; i < 3; ++i) {
    pays[i].PartnerID = partners[i].ID;
    pays[i].Amount = 100;
    pays[i].ReceivedOn = D("2026-07-01");
  }
  auto r = BuildPartnersReport(D("2026-07-01"), D("2026-07-01"), partners, {}, pays, "");
  ASSERT_EQ(r.Rows.size(), 3u);
  // "Sole" precedes "sole" because names are compared as stored, without folding case. The two
  // equal names stay in input order, b before c.
  EXPECT_EQ(r.Rows[0].PartnerID, "b");
  EXPECT_EQ(r.Rows[1].PartnerID, "c");
  EXPECT_EQ(r.Rows[2].PartnerID, "a");
}

// Runs each test once per database dialect, the ones on pure functions included.
INSTANTIATE_TEST_SUITE_P(Dialects, ReportService, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::report
