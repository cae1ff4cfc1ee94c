// The report queries on a small seeded season, on every test dialect.
#include "store/reports.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "store/seed_testing.h"
#include "store/testing.h"

namespace velmora::store {
namespace {

using calendar::Date;
using seed::kT0;
using std::chrono::hours;
using std::chrono::microseconds;

// Seeds a small establishment and runs the report queries over it, comparing the rows with figures
// worked out by hand. The fixture opens a migrated database for the dialect under test, points the
// seed world at it and creates the maps, zones, customer and pack that the tests share. Each test
// then adds its own rows, many of them near misses that break a single rule, such as a test
// booking or a date just past the window. Order matters inside a test: rows added after a query
// would change its figures if they came before it.
Date D(const char* s) { return Date::Parse(s); }
// The expected strings and some windows spell this day out as 2026-07-10, so changing it here
// alone breaks them.
const Date kDay = D("2026-07-10");

// The parameter is the dialect name. `a_` owns the seeded rows, while `b_` has none beyond what a
// test adds, so a query on it shows whether the establishment scope holds.
class Reports : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Comes before the database is opened, so the dialect check precedes any work on it.
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = seed::MigratedTestDB(GetParam());
    w_.q = t_->db.get();
    a_ = w_.Establishment("sole");
    b_ = w_.Establishment("mare");
    map_ = w_.Map(a_);
    map2_ = w_.Map(a_);
    // The last arguments run against the codes: Z2 has 1 and Z1 has 2. ReportZones is expected to
    // give Z2 first, which ordering by code or by creation would not do.
    z1_ = w_.Zone(a_, map_, "Z1", 2);
    z2_ = w_.Zone(a_, map2_, "Z2", 1);
    cust_ = w_.Customer(a_, "Rossi");
    pack_ = w_.Pack(a_, "P1", 1000);
  }
  DB& db() { return *t_->db; }

  // A confirmed booking with one line, for the allocation rows that need an owner.
  std::pair<std::string, std::string> Booked(bool test = false, std::string status = "confirmed",
                                             std::string zone = {}) {
    // Every call adds a new booking and a new line, both on the fixture's customer and pack, and
    // returns the booking id first, then the line id. Without a zone the line goes to `z1_`.
    auto b = w_.AddBooking(a_, {.customer = cust_, .status = status, .starts = kDay, .ends = kDay, .test = test});
    return {b, w_.Line(a_, b, pack_, zone.empty() ? z1_ : zone)};
  }

  // unit counts as "date slot kind zone row=units", sorted.
  static std::vector<std::string> Units(const std::vector<ReportUnitCount>& rows) {
    // Zone ids are generated, so a row shows only whether it has one: "z" or "-". These strings
    // cannot tell one zone from another; a check on the zone needs the filter or the ids
    // themselves. An empty row label leaves nothing before the "=", as in "season z =1".
    std::vector<std::string> out;
    for (const auto& r : rows)
      out.push_back(fmt::format("{} {} {} {} {}={}", r.Date.String(), r.Slot, r.Kind, r.ZoneID == "" ? "-" : "z",
                                r.RowLabel, r.Units));
    std::sort(out.begin(), out.end());
    return out;
  }

  Context ctx_ = Context::Background();
  // Declared before `w_`, which keeps a raw pointer to this database: members are destroyed in
  // reverse order, so the database outlives the world that uses it.
  std::unique_ptr<TestDB> t_;
  seed::World w_;
  EstablishmentScope a_, b_;
  std::string map_, map2_, z1_, z2_, cust_, pack_;
};

TEST_P(Reports, AllocationsAndFreeReleases) {
  // The four spots differ on purpose: `s1` has a row label, `s2` an empty one, `s3` lies on the
  // other map and zone, and `off` is inactive.
  auto s1 = w_.Spot(a_, map_, z1_, "1", "A");
  auto s2 = w_.Spot(a_, map_, z1_, "2", "");
  auto s3 = w_.Spot(a_, map2_, z2_, "3", "A");
  auto off = w_.Spot(a_, map_, z1_, "4", "A", false);
  auto [bk, line] = Booked();
  auto [tb, tline] = Booked(true);
  auto more = [&] { return w_.Line(a_, bk, pack_, z1_); };  // one line per spot and half-day
  w_.Allocation(a_, s1, kDay, "AM", "booking", bk, line);
  w_.Allocation(a_, s1, kDay, "PM", "booking", bk, line);
  w_.Allocation(a_, s2, kDay, "AM", "season", bk, more());
  w_.Allocation(a_, s3, kDay, "AM", "block", std::nullopt, std::nullopt, std::nullopt, w_.Block(a_, s3, kDay));
  w_.Allocation(a_, s3, kDay, "PM", "hold", std::nullopt, std::nullopt, w_.Hold(a_, kDay));
  // A test booking's allocation is left out of the counts, yet it still occupies the half-day. The
  // release of `s2` PM further down depends on that.
  w_.Allocation(a_, s2, kDay, "PM", "booking", tb, tline);
  w_.Allocation(a_, off, kDay, "AM", "booking", bk, more());
  w_.Allocation(a_, s1, kDay.AddDays(1), "AM", "booking", bk, line);

  // Eight allocations go in and four come out. The hold on `s3`, the test booking on `s2`, the
  // inactive spot and the row of the next day are dropped; what remains is one unit in each group.
  EXPECT_EQ(Units(ReportAllocationCounts(ctx_, db(), a_, kDay, kDay, {})),
            (std::vector<std::string>{"2026-07-10 AM block z A=1", "2026-07-10 AM booking z A=1",
                                      "2026-07-10 AM season z =1", "2026-07-10 PM booking z A=1"}));
  // Of the two rows on `s3` only the block counts, since the other is a hold.
  EXPECT_EQ(ReportAllocationCounts(ctx_, db(), a_, kDay, kDay, {z2_, map2_}).size(), 1u);
  EXPECT_TRUE(ReportAllocationCounts(ctx_, db(), a_, kDay, kDay, {z2_, map_}).empty()) << "both must hold";
  EXPECT_TRUE(ReportAllocationCounts(ctx_, db(), a_, D("2026-08-01"), D("2026-08-31"), {}).empty());
  EXPECT_TRUE(ReportAllocationCounts(ctx_, db(), b_, kDay, kDay, {}).empty());

  // Releases: free, resold to a test booking (still taken), under a hold, revoked, inactive spot.
  auto s5 = w_.Spot(a_, map_, z1_, "5", "B");
  // A separate booking owns the releases, so they refer to other lines than the allocations above.
  auto [season, sline] = Booked();
  auto spot_line = [&] { return w_.Line(a_, season, pack_, z1_); };
  w_.Release(a_, season, sline, s5, kDay, "AM");
  // Same spot and line as the free release, but revoked: only AM may show up.
  w_.Release(a_, season, sline, s5, kDay, "PM", 0, true);
  w_.Release(a_, season, spot_line(), s2, kDay, "PM");  // the test booking sits there
  w_.Release(a_, season, spot_line(), s3, kDay, "PM");  // held
  w_.Release(a_, season, spot_line(), off, kDay, "PM");
  // Five releases, one left: `s5` AM. `s5` PM is revoked, `s2` PM has the test booking, `s3` PM
  // has the hold, and the last one is on the inactive spot.
  EXPECT_EQ(Units(ReportFreeReleaseCounts(ctx_, db(), a_, kDay, kDay, {})),
            std::vector<std::string>{"2026-07-10 AM release z B=1"});

  // Spots without a row label form their own group, hence the "z1:" key for `s2`. Zone Z1 has four
  // spots, but the inactive one is missing, which leaves one under each of "", "A" and "B".
  std::map<std::string, std::int64_t> spots;
  for (const auto& c : ReportSpotCounts(ctx_, db(), a_, {}))
    spots[(c.ZoneID == z1_ ? "z1:" : "z2:") + c.RowLabel] = c.Spots;
  EXPECT_EQ(spots, (std::map<std::string, std::int64_t>{{"z1:", 1}, {"z1:A", 1}, {"z1:B", 1}, {"z2:A", 1}}));
  auto zones = ReportZones(ctx_, db(), a_);
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[0].Code, "Z2");
  EXPECT_EQ(zones[1].Name.at("it"), "Zona Z1");
  EXPECT_TRUE(ReportZones(ctx_, db(), b_).empty());
}

TEST_P(Reports, CalendarSpansAndClosures) {
  // `$2` and `$5` serve both rows, so eight arguments fill two seasons. Both are drafts, and the
  // expectations below still want them back: the status does not keep a season out of the
  // calendar.
  w_.Exec("INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, status, created_at, updated_at) "
          "VALUES ($1, $2, 2026, $3, $4, 'draft', $5, $5), ($6, $2, 2025, $7, $8, 'draft', $5, $5)",
          {NewID(), a_.ID(), D("2026-05-01"), D("2026-07-15"), kT0, NewID(), D("2025-05-01"), D("2026-06-30")});
  // The slots are stored as JSON text and must come back as a vector of strings.
  w_.Exec("INSERT INTO closure_days (id, establishment_id, date, slots, reason, created_at, updated_at) "
          "VALUES ($1, $2, $3, '[\"PM\"]', 'vento', $4, $4)",
          {NewID(), a_.ID(), D("2026-07-03"), kT0});
  auto cal = ReportCalendar(ctx_, db(), a_, D("2026-07-01"), D("2026-07-31"));
  ASSERT_EQ(cal.Seasons.size(), 1u) << "a season that ends the day before is out";
  EXPECT_EQ(cal.Seasons[0].OpensOn, D("2026-05-01"));
  ASSERT_EQ(cal.Closures.size(), 1u);
  EXPECT_EQ(cal.Closures[0].Slots, std::vector<std::string>{"PM"});
  // 30 June is the last day of one season and lies inside the other. A closing day belongs to its
  // season, so this single day finds both.
  EXPECT_EQ(ReportCalendar(ctx_, db(), a_, D("2026-06-30"), D("2026-06-30")).Seasons.size(), 2u);
}

// Covers the three OR-ed windows of ReportBookings, then the refunds and prices on its rows, then
// ReportPayments on the same bookings.
TEST_P(Reports, BookingWindowsRefundsAndPayments) {
  Instant from = kT0 + hours(24), to = kT0 + hours(48);
  // Most seeds meet one window or sit on its edge: "confirmed-at-end" is confirmed exactly at
  // `to`, which is excluded. "draft" and "test" fall inside windows too, and only their status or
  // test flag keeps them out.
  struct Seed {
    const char* name;
    std::string status;
    Instant created;
    std::optional<Instant> confirmed;
    Date starts;
    bool test = false;
  } seeds[] = {
      {"created", "pending_payment", from, std::nullopt, D("2026-09-01")},
      {"confirmed-in", "confirmed", kT0, from, D("2026-09-01")},
      {"confirmed-at-end", "confirmed", kT0, to, D("2026-09-01")},
      {"starts", "cancelled", kT0, std::nullopt, D("2026-07-10")},
      {"all-three", "confirmed", from, from, D("2026-07-10")},
      {"draft", "draft", from, std::nullopt, D("2026-07-10")},
      {"test", "confirmed", from, from, D("2026-07-10"), true},
  };
  std::map<std::string, std::string> id;
  // Only "all-three" gets a re-quoted price, so CurrentPrice must fall back to the snapshot for
  // the others.
  for (const auto& s : seeds)
    id[s.name] = w_.AddBooking(a_, {.customer = cust_, .status = s.status, .starts = s.starts, .ends = s.starts,
                                    .test = s.test, .created = s.created, .confirmed = s.confirmed,
                                    .price_current = std::string(s.name) == "all-three"
                                                         ? std::optional<std::string>("{\"total\":2}")
                                                         : std::nullopt});
  w_.Payment(a_, id["starts"], "refund", 1000, "succeeded", kDay);
  w_.Payment(a_, id["starts"], "refund", 500, "succeeded", kDay);
  w_.Payment(a_, id["starts"], "refund", 700, "failed", kDay);
  w_.Payment(a_, id["confirmed-in"], "refund", 300, "succeeded", kDay);

  // Turns the returned ids back into seed names. A booking returned twice would be listed twice
  // and fail the comparison, which matters for "all-three", as it matches every window at once.
  auto names = [&](const ReportBookingsFilter& f) {
    std::vector<std::string> out;
    for (const auto& b : ReportBookings(ctx_, db(), a_, f))
      for (const auto& [n, i] : id)
        if (i == b.ID) out.push_back(n);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names({.CreatedFrom = from, .CreatedTo = to}), (V{"all-three", "created"}));
  EXPECT_EQ(names({.ConfirmedFrom = from, .ConfirmedTo = to}), (V{"all-three", "confirmed-in"}));
  EXPECT_EQ(names({.StartsFrom = D("2026-07-10"), .StartsTo = D("2026-07-10")}), (V{"all-three", "starts"}));
  EXPECT_EQ(names({from, to, from, to, D("2026-07-10"), D("2026-07-10")}),
            (V{"all-three", "confirmed-in", "created", "starts"}));
  // With all bounds at zero the filter selects nothing, rather than everything.
  EXPECT_TRUE(names({}).empty());

  auto rows = ReportBookings(ctx_, db(), a_, {.StartsFrom = D("2026-07-01"), .StartsTo = D("2026-09-30")});
  for (const auto& b : rows) {
    EXPECT_TRUE(b.CurrentPrice().Empty()) << "no prices asked";
    // The cancelled booking has 1000 + 500 = 1500, without its failed 700. The 300 refunded on the
    // confirmed booking is expected to read 0 here.
    EXPECT_EQ(b.Refunded, b.ID == id["starts"] ? 1500 : 0) << b.Status;
  }
  // The re-quote is {"total":2}, so a "2" in the text marks the current price. This works only
  // while the seeded default snapshot contains no "2".
  for (const auto& b : ReportBookings(ctx_, db(), a_, {.ConfirmedFrom = from, .ConfirmedTo = to, .WithPrice = true}))
    EXPECT_EQ(b.CurrentPrice().Text().find("2") != std::string::npos, b.ID == id["all-three"]) << b.CurrentPrice().Text();

  // Of these payments only the 2000 and the first 400 count for the day. The others are pending, a
  // test, or dated a day later.
  w_.Payment(a_, id["created"], "in", 2000, "succeeded", kDay, false, "card");
  w_.Payment(a_, std::nullopt, "in", 400, "succeeded", kDay);
  w_.Payment(a_, std::nullopt, "in", 400, "pending", kDay);
  w_.Payment(a_, std::nullopt, "in", 400, "succeeded", kDay, true);
  w_.Payment(a_, std::nullopt, "in", 400, "succeeded", kDay.AddDays(1));
  // Written as plain SQL to set the VAT breakdown. One share splits 1220 into 1000 + 220; the
  // other is all zeros and must be kept, not dropped.
  db().Exec(ctx_,
            "INSERT INTO payments (id, establishment_id, provider, method, direction, amount, status, business_date, "
            "test, vat_breakdown, created_at, updated_at) VALUES ($1, $2, 'manual', 'cash', 'in', 1220, 'succeeded', "
            "$3, $4, $5, $6, $6)",
            {NewID(), a_.ID(), kDay, false,
             R"([{"rate_bp":2200,"gross":1220,"taxable":1000,"tax":220},{"rate_bp":1000,"gross":0,"taxable":0,"tax":0}])",
             kT0});
  auto pays = ReportPayments(ctx_, db(), a_, kDay, kDay);
  ASSERT_EQ(pays.size(), 6u);  // three refunds and three payments in
  // No other payment here is of 1220, so the amount is enough to find the row. The assertion that
  // follows guards the dereference.
  auto split = std::find_if(pays.begin(), pays.end(), [](const auto& p) { return p.Amount == 1220; });
  ASSERT_NE(split, pays.end());
  EXPECT_EQ(split->VATBreakdown, (std::vector<VATShare>{{2200, 1220, 1000, 220}, {1000, 0, 0, 0}}));
  int counter = 0;
  for (const auto& p : pays) {
    // Refunds come back as positive amounts as well; Direction alone tells them from takings.
    EXPECT_GT(p.Amount, 0);
    if (!p.BookingID) {
      ++counter;
      EXPECT_EQ(p.Channel, std::nullopt);
    } else {
      EXPECT_EQ(p.Channel, "desk");
    }
  }
  // The two payments without a booking are the 400 and the 1220, and neither has a channel.
  EXPECT_EQ(counter, 2);
}

TEST_P(Reports, BookedPacksAndExtras) {
  Instant from = kT0, to = kT0 + hours(24);
  auto extra = w_.Extra(a_, "E1");
  auto pack2 = w_.Pack(a_, "A0");
  auto sold = [&](Instant confirmed, std::string status = "confirmed", bool test = false) {
    return w_.AddBooking(a_, {.customer = cust_, .status = status, .starts = kDay, .ends = kDay, .test = test,
                              .confirmed = confirmed});
  };
  auto b1 = sold(from);
  // One line of three units worth 10000. The 1500 of extras attached to it is taken off, so the
  // pack's gross is 8500, and its count is 1 because lines are counted, not units.
  auto l1 = w_.Line(a_, b1, pack_, z1_, 10000, 3);
  w_.LineExtra(a_, b1, l1, extra, 2, 1500);
  w_.LineExtra(a_, b1, std::nullopt, extra, 1, 200);  // of the whole booking: not taken off any line
  // The last microsecond before the end still counts, while the next line, confirmed exactly at
  // `to`, does not.
  w_.Line(a_, sold(to - microseconds(1)), pack2, z1_, 700);
  w_.Line(a_, sold(to), pack_, z1_, 9999);                      // confirmed at the window's end
  w_.Line(a_, sold(from, "pending_payment"), pack_, z1_, 9999);  // not sold
  w_.Line(a_, sold(from, "confirmed", true), pack_, z1_, 9999);  // test

  auto packs = ReportBookedPacks(ctx_, db(), a_, from, to);
  ASSERT_EQ(packs.size(), 2u);
  // A0 was created after P1 and is expected first, so the order cannot be that of creation.
  EXPECT_EQ(packs[0].Code, "A0");
  EXPECT_EQ(packs[0].VATRateBP, std::nullopt);
  EXPECT_EQ(packs[1].Code, "P1");
  EXPECT_EQ(packs[1].Count, 1);
  EXPECT_EQ(packs[1].Gross, 8500);
  EXPECT_EQ(packs[1].VATRateBP, 1000);
  auto extras = ReportBookedExtras(ctx_, db(), a_, from, to);
  ASSERT_EQ(extras.size(), 1u);
  // Quantities add up across both kinds of extra: 2 + 1 = 3, and 1500 + 200 = 1700 gross.
  EXPECT_EQ(extras[0].Count, 3);
  EXPECT_EQ(extras[0].Gross, 1700);
}

TEST_P(Reports, ReleasesWithTheirResale) {
  auto s1 = w_.Spot(a_, map_, z1_, "1");
  auto s2 = w_.Spot(a_, map_, z1_, "2");
  auto [season, sline] = Booked();
  auto [resale, rline] = Booked();
  w_.Exec("UPDATE booking_lines SET line_total = 3000 WHERE id = $1", {rline});
  auto [tb, tline] = Booked(true);
  w_.Allocation(a_, s1, kDay, "AM", "booking", resale, rline);
  w_.Allocation(a_, s1, kDay, "PM", "booking", resale, rline);
  // The same spot as the released half-days below, but on the next day. It must not be taken for
  // the resale of the AM release on `kDay`.
  w_.Allocation(a_, s2, kDay.AddDays(1), "AM", "booking", resale, rline);
  w_.Allocation(a_, s2, kDay, "AM", "booking", tb, tline);
  auto sline2 = w_.Line(a_, season, pack_, z1_);
  w_.Allocation(a_, s2, kDay, "PM", "season", season, sline2);
  // PM goes in before AM, so the check that the first row is AM tests the query's order and not
  // that of insertion.
  w_.Release(a_, season, sline, s1, kDay, "PM", 50);
  w_.Release(a_, season, sline, s1, kDay, "AM", 50);
  // The test booking sits on this half-day and the season's own allocation on the next one.
  // Neither counts as a resale, so both rows come back without a line and with zeros.
  w_.Release(a_, season, sline2, s2, kDay, "AM");
  w_.Release(a_, season, sline2, s2, kDay, "PM");
  w_.Release(a_, season, sline2, s2, kDay.AddDays(1), "PM", 0, true);

  auto rows = ReportReleases(ctx_, db(), a_, kDay, kDay.AddDays(1));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Slot, "AM");
  // Sorted here because rows with the same slot are not held to an order; an empty optional sorts
  // before a line id. Both halves resold on one line carry its full 3000 and 3 units, so adding
  // LineTotal over the rows would count it twice.
  std::vector<std::tuple<std::string, std::optional<std::string>, std::int64_t, std::int64_t>> got;
  for (const auto& r : rows) got.emplace_back(r.Slot, r.ResoldLineID, r.LineTotal, r.LineUnits);
  std::sort(got.begin(), got.end());
  using T = decltype(got)::value_type;
  EXPECT_EQ(got, (decltype(got){T{"AM", std::nullopt, 0, 0}, T{"AM", rline, 3000, 3}, T{"PM", std::nullopt, 0, 0},
                                T{"PM", rline, 3000, 3}}));
}

TEST_P(Reports, TopCustomersSpotDaysAndOpenBalances) {
  auto c2 = w_.Customer(a_, "Bianchi");
  auto c3 = w_.Customer(a_, "Verdi");
  // The tag keeps this customer out of the ranking: with 99999 paid it would otherwise come first
  // by revenue.
  auto walkin = w_.Customer(a_, "Banco", "", "|walk-in|");
  auto only_cancelled = w_.Customer(a_, "Neri");
  auto add = [&](const std::string& c, std::string status, std::int64_t total, std::int64_t paid, Date on) {
    return w_.AddBooking(a_, {.customer = c, .status = status, .starts = on, .ends = on, .total = total,
                              .paid = paid, .code = NewID()});
  };
  // Revenue is what was paid, cancelled bookings included, but those do not add to the booking
  // count. Rossi: 1000 + 300 + 0 = 1300 over 2 bookings. Bianchi: 600 + 700 = 1300 over 2, the
  // no-show counting. Verdi: 900 from the cancelled one, with the pending one as the single
  // booking. Neri, with one unpaid cancellation, is absent.
  add(cust_, "confirmed", 1000, 1000, kDay);
  add(cust_, "cancelled", 500, 300, kDay.AddDays(2));
  add(cust_, "completed", 0, 0, kDay.AddDays(1));
  add(c2, "confirmed", 1000, 600, kDay);
  add(c2, "no_show", 1000, 700, kDay);
  add(c3, "cancelled", 900, 900, kDay);
  add(walkin, "confirmed", 99999, 99999, kDay);
  add(only_cancelled, "cancelled", 100, 0, kDay);
  add(c3, "pending_payment", 100, 0, kDay.AddDays(1));

  auto top = ReportTopCustomers(ctx_, db(), a_, false, kDay, kDay.AddDays(5), 0);
  std::vector<std::string> order;
  for (const auto& c : top) order.push_back(c.LastName + ":" + std::to_string(c.Bookings) + ":" +
                                            std::to_string(c.Revenue));
  // Rossi and Bianchi tie on revenue and bookings: the customer id decides.
  std::vector<std::string> tie = {"Rossi:2:1300", "Bianchi:2:1300"};
  if (c2 < cust_) std::swap(tie[0], tie[1]);
  EXPECT_EQ(order, (std::vector<std::string>{tie[0], tie[1], "Verdi:1:900"}));
  ASSERT_EQ(ReportTopCustomers(ctx_, db(), a_, true, kDay, kDay.AddDays(5), 1).size(), 1u);
  auto rossi = std::find_if(top.begin(), top.end(), [&](const auto& c) { return c.CustomerID == cust_; });
  // The latest day is that of the cancelled booking, which therefore counts for this date.
  EXPECT_EQ(rossi->LastBookingOn, kDay.AddDays(2));

  auto s1 = w_.Spot(a_, map_, z1_, "1");
  auto s2 = w_.Spot(a_, map_, z1_, "2");
  // Added after the ranking was read: one more booking for this customer would have broken the tie
  // above.
  auto [bk, line] = Booked();
  w_.Allocation(a_, s1, kDay, "AM", "booking", bk, line);
  w_.Allocation(a_, s1, kDay, "PM", "booking", bk, line);
  w_.Allocation(a_, s2, kDay, "AM", "season", bk, w_.Line(a_, bk, pack_, z1_));
  auto other = w_.AddBooking(a_, {.customer = c2, .starts = kDay, .ends = kDay});
  w_.Allocation(a_, s1, kDay.AddDays(1), "AM", "booking", other, w_.Line(a_, other, pack_, z1_));
  // AM and PM on `s1` make one spot-day and the season half-day on `s2` another, hence 2. `c3` was
  // asked for but holds nothing, so it has no entry; `c2` holds a spot but was not asked for.
  EXPECT_EQ(ReportCustomerSpotDays(ctx_, db(), a_, kDay, kDay.AddDays(3), {cust_, c3}),
            (std::map<std::string, std::int64_t>{{cust_, 2}}));
  EXPECT_TRUE(ReportCustomerSpotDays(ctx_, db(), a_, kDay, kDay, {}).empty());

  // Only Bianchi's two bookings owe: 1000 - 600 = 400 and 1000 - 700 = 300, the no-show included.
  // Verdi's pending 100 is not a sale yet, and Neri's was cancelled.
  auto open = ReportOpenBalances(ctx_, db(), a_, kDay, kDay.AddDays(5));
  std::vector<std::string> balances;
  for (const auto& b : open) balances.push_back(b.LastName + ":" + std::to_string(b.TotalAmount - b.PaidAmount));
  std::sort(balances.begin(), balances.end());
  // Booked() adds a fully paid 0 total booking; overpaid and cancelled ones never show.
  EXPECT_EQ(balances, (std::vector<std::string>{"Bianchi:300", "Bianchi:400"}));
}

TEST_P(Reports, AgreementAndPartnerRows) {
  auto p1 = w_.Partner(a_, "Hotel Mare");
  auto p2 = w_.Partner(a_, "Hotel Sole");
  auto ag = w_.Agreement(a_, "Convenzione");
  auto add = [&](std::optional<std::string> partner, std::optional<std::string> agreement, Date s, Date e,
                 std::string status = "confirmed", bool test = false) {
    return w_.AddBooking(a_, {.customer = cust_, .status = status, .starts = s, .ends = e, .test = test,
                              .partner = partner, .agreement = agreement, .partner_amount = 1000});
  };
  // This stay crosses the month's end, so it belongs to both the June and the July report: a
  // booking counts when it overlaps the period, not only when it starts in it.
  auto across = add(p1, ag, D("2026-06-28"), D("2026-07-05"));
  auto june = add(p1, std::nullopt, D("2026-06-20"), D("2026-06-30"));
  auto plain = add(std::nullopt, std::nullopt, D("2026-07-10"), D("2026-07-12"));
  add(p1, ag, D("2026-07-10"), D("2026-07-12"), "pending_payment");
  add(p1, ag, D("2026-07-10"), D("2026-07-12"), "cancelled");
  add(p1, ag, D("2026-07-10"), D("2026-07-12"), "confirmed", true);
  add(p2, std::nullopt, D("2026-07-10"), D("2026-07-12"));
  w_.Line(a_, across, pack_, z1_, 0, 1);
  w_.Line(a_, across, pack_, z1_, 0, 3);

  auto ids = [&](AffiliationReportFilter f) {
    std::vector<std::string> out;
    for (const auto& b : ReportAffiliationBookings(ctx_, db(), a_, f)) out.push_back(b.ID);
    return out;
  };
  const Date jul1 = D("2026-07-01"), jul31 = D("2026-07-31");
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({jul1, jul31, {p1}, false, {}, false}), V{across});
  EXPECT_EQ(ids({D("2026-06-01"), D("2026-06-30"), {p1}, false, {}, false}), (V{june, across}));
  // Blank and repeated ids in the list change nothing.
  EXPECT_EQ(ids({jul1, jul31, {p1, "", p1}, false, {}, false}), V{across});
  // A list with nothing but a blank id still filters, and matches no booking. It must not widen to
  // all partners as an empty list does.
  EXPECT_TRUE(ids({jul1, jul31, {""}, false, {}, false}).empty());
  // The flag asks for bookings with any partner: the stay across June and July, and the one of
  // `p2`.
  EXPECT_EQ(ids({jul1, jul31, {}, true, {}, false}).size(), 2u);
  EXPECT_EQ(ids({jul1, jul31, {}, false, {}, true}), V{across});
  EXPECT_EQ(ids({jul1, jul31, {}, false, {}, false}).size(), 3u);
  auto rows = ReportAffiliationBookings(ctx_, db(), a_, {jul1, jul31, {}, false, {ag}, false});
  ASSERT_EQ(rows.size(), 1u);
  // The units of both lines are summed, 1 + 3 = 4, and the booking still gives a single row.
  EXPECT_EQ(rows[0].Units, 4);
  EXPECT_EQ(rows[0].FirstName, "Anna");
  EXPECT_FALSE(rows[0].Price().Empty());
  auto all = ReportAffiliationBookings(ctx_, db(), a_, {jul1, jul31, {}, false, {}, false});
  EXPECT_EQ(all.front().ID, across) << "starts_on first";
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const auto& b) { return b.ID == plain; }));

  // The account before 5 July: the June stay only (the stay ending that day is not counted yet).
  w_.PartnerPayment(a_, p1, 300, D("2026-07-04"));
  // Dated on the day asked for, so it is outside the first balance (300) and inside the one a day
  // later (300 + 200 = 500). The flagged 900 that follows is in neither.
  w_.PartnerPayment(a_, p1, 200, D("2026-07-05"));
  w_.PartnerPayment(a_, p1, 900, D("2026-07-01"), true);
  auto before = PartnerAccountBefore(ctx_, db(), a_, p1, D("2026-07-05"));
  EXPECT_EQ(before.Charged, 1000);
  EXPECT_EQ(before.Paid, 300);
  auto later = PartnerAccountBefore(ctx_, db(), a_, p1, D("2026-07-06"));
  // The stay ending on 5 July now counts as well: 1000 + 1000.
  EXPECT_EQ(later.Charged, 2000);
  EXPECT_EQ(later.Paid, 500);
  auto nuovo = w_.Partner(a_, "Nuovo", false);
  EXPECT_EQ(PartnerAccountBefore(ctx_, db(), a_, nuovo, D("2026-12-31")), PartnerBalance{});

  // Every row, inactive ones too, by name then id; the other establishment's stay out.
  auto twin = w_.Partner(a_, "Hotel Mare");
  w_.Partner(b_, "Altro");
  std::vector<std::string> partners;
  for (const auto& p : ListAllPartners(ctx_, db(), a_)) partners.push_back(p.Name + (p.Active ? "" : "-"));
  EXPECT_EQ(partners, (std::vector<std::string>{"Hotel Mare", "Hotel Mare", "Hotel Sole", "Nuovo-"}));
  auto listed = ListAllPartners(ctx_, db(), a_);
  EXPECT_EQ(listed[0].ID, std::min(p1, twin));
  w_.Agreement(a_, "Alfa");
  w_.Agreement(b_, "Beta");
  std::vector<std::string> agreements;
  for (const auto& a : ListAllAgreements(ctx_, db(), a_)) agreements.push_back(a.Name);
  EXPECT_EQ(agreements, (std::vector<std::string>{"Alfa", "Convenzione"}));
}

// Runs every test above once for each dialect name in the list; GetParam hands that name to SetUp.
INSTANTIATE_TEST_SUITE_P(Dialects, Reports, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
