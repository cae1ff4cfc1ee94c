/*
 * Reads the figures behind the reports and the rows of the list exports, without writing anything.
 * Each read checks its establishment scope, builds one or more statements and turns the rows into
 * plain structs by column position, so a select list and its scan function must change together.
 * Most of them keep the SQL text and its arguments side by side in a Query and hand it to Run,
 * which collects the rows and names the read in errors. The shared status texts kSold and
 * kExcluded keep the figures comparable between reports. Exports are read in batches, each
 * continuing after the last id of the one before.
 */
#include "store/reports.h"

#include <unordered_set>

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/balance.h"
#include "store/collect.h"
#include "store/date.h"
#include "store/errors.h"

namespace velmora::store {
namespace {

// The constant status lists as SQL text; they are ours, never outside input.
template <std::size_t N>
std::string SQLList(const std::array<std::string_view, N>& items) {
  // Items "a" and "b" give ('a', 'b'), parentheses included, ready to follow IN or NOT IN. Quotes
  // inside an item are not escaped, so a status containing one would break the statement.
  std::string out = "(";
  for (std::size_t i = 0; i < N; ++i) out += fmt::format("{}'{}'", i ? ", " : "", items[i]);
  return out + ")";
}
// A sold booking: the booked-window reports, the open balances and the partner account count
// the same statuses as every other figure of who owes.
const std::string kSold = SoldSQL("bk");
// Follows "bk.status NOT IN" as it stands. This test is wider than kSold: it only leaves out the
// listed statuses, while kSold names what counts as a sale.
const std::string kExcluded = SQLList(kReportExcludedStatuses);

// A statement's text grown condition by condition, with its arguments.
struct Query {
  // Several helpers append " AND ..." here, so the text must already have its WHERE, and must not
  // yet have its GROUP BY or ORDER BY, when they run.
  std::string sql;
  // Position is meaning: args[0] is $1, args[1] is $2. Removing or inserting an argument in the
  // middle shifts every later placeholder away from its value.
  Args args;
  // Binds v and answers its placeholder.
  std::string Bind(Value v) {
    // The push comes before the count, so with two arguments already held the new one is third and
    // the answer is "$3". Several Bind calls inside one fmt::format may run in any order, since
    // C++ does not fix it; that does no harm, because each returned text carries the number of its
    // own value. For the same reason, never write a fixed number for a value bound that way.
    args.push_back(std::move(v));
    return "$" + std::to_string(args.size());
  }
};

// Runs the finished query and gives one T per row through scan. The text only serves to name the
// read in the error prefix, as in "store: report zones".
template <class T, class Scan>
std::vector<T> Run(const Context& ctx, Querier& q, std::string_view text, const Query& query, Scan scan) {
  return errors::Prefixed("store: " + std::string(text),
                          [&] { return Collect<T>(ctx, q, query.sql, query.args, scan); });
}

// Shared by the allocation and the free release counts, so both must select date, slot, kind,
// zone, row label and count in this order, also when they group by day only.
ReportUnitCount ScanUnits(const Row& r) {
  return ReportUnitCount{r.Get<calendar::Date>(0), r.Get<std::string>(1), r.Get<std::string>(2),
                         r.Get<std::string>(3),    r.Get<std::string>(4), r.Get<std::int64_t>(5)};
}

// Non-empty ids once each, in first-seen order; ids that cannot name a row are dropped too.
std::vector<std::string> CleanIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  // Only answers whether an id was met before; the order comes from the vector. So b, a, b gives
  // b, a. The check runs last in the condition, so a rejected id never enters the set.
  std::unordered_set<std::string> seen;
  for (const auto& id : ids)
    if (!id.empty() && PlausibleID(id) && seen.insert(id).second) out.push_back(id);
  return out;
}

// "column IN (...)" for a given list (a list that cleans to nothing matches no row), else
// "column IS NOT NULL" when asked.
void IDCondition(Query& qy, std::string_view column, const std::vector<std::string>& ids, bool require) {
  // A given list wins over require. The test is on the list as given, not as cleaned: a list
  // holding only unusable ids becomes IN (NULL), which is true for no row, instead of quietly
  // dropping the filter and returning everything.
  if (!ids.empty()) {
    auto clean = CleanIDs(ids);
    std::vector<std::string> marks;
    for (const auto& id : clean) marks.push_back(qy.Bind(id));
    qy.sql += fmt::format(" AND {} IN ({})", column, marks.empty() ? "NULL" : fmt::to_string(fmt::join(marks, ", ")));
  } else if (require) {
    qy.sql += fmt::format(" AND {} IS NOT NULL", column);
  }
}

// The booked window over bookings AS bk: sold, not a test, confirmed in [from, to).
void BookedWindow(Query& qy, const EstablishmentScope& scope, Instant from, Instant to) {
  // Opens the WHERE clause itself, so it must come right after the joins, and the caller's GROUP
  // BY after it. The window is half-open: a booking confirmed exactly at `to` belongs to the next
  // window, and adjacent windows never count one twice. A booking without a confirmation time
  // fails both comparisons and stays out.
  qy.sql += fmt::format(
      " WHERE bk.establishment_id = {} AND bk.test = {} AND {} AND bk.confirmed_at >= {} AND "
      "bk.confirmed_at < {}",
      qy.Bind(scope.ID()), qy.Bind(false), kSold, qy.Bind(from), qy.Bind(to));
}

// Packs and extras share this scan, so both statements select id, code, name, VAT rate, items and
// gross in that order. The VAT rate may be null and is passed on as such rather than as zero.
ReportCatalogRevenue ScanRevenue(const Row& r) {
  return ReportCatalogRevenue{r.Get<std::string>(0), r.Get<std::string>(1), FromJSONColumn<I18nText>(r.At(2)),
                              r.Get<std::optional<std::int64_t>>(3), r.Get<std::int64_t>(4),
                              r.Get<std::int64_t>(5)};
}

}  // namespace

// Appends the conditions to a statement that already has a WHERE and no GROUP BY yet; alias must
// be that of a table with zone_id and map_id. An empty id does not filter, and when both are set a
// spot must match both.
void ApplyReportSpotFilter(const ReportSpotFilter& f, std::string& sql, Args& args, std::string_view alias) {
  // A zone or map id that cannot name a row keeps every row out on both dialects.
  auto add = [&](std::string_view column, const std::string& id) {
    if (id.empty()) return;
    if (!PlausibleID(id)) {
      sql += " AND 1 = 0";
      return;
    }
    // Added before the number is taken: with four arguments already bound, the id becomes the
    // fifth and the condition reads $5.
    args.emplace_back(id);
    sql += fmt::format(" AND {}.{} = ${}", alias, column, args.size());
  };
  add("zone_id", f.ZoneID);
  add("map_id", f.MapID);
}

// All zones of the establishment, including those without spots. The code settles the order
// between zones that share a sort order.
std::vector<ReportZone> ReportZones(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  Query qy{"SELECT z.id, z.code, z.name, z.sort_order FROM zones z WHERE z.establishment_id = $1 "
           "ORDER BY z.sort_order, z.code",
           {scope.ID()}};
  return Run<ReportZone>(ctx, q, "report zones", qy, [](const Row& r) {
    return ReportZone{r.Get<std::string>(0), r.Get<std::string>(1), FromJSONColumn<I18nText>(r.At(2)),
                      r.Get<int>(3)};
  });
}

// Active spots per zone and row label. A zone or row without an active spot gives no entry rather
// than a zero.
std::vector<ReportSpotCount> ReportSpotCounts(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              const ReportSpotFilter& filter) {
  scope.MustBeValid();
  Query qy{"SELECT s.zone_id, s.row_label, COUNT(*) AS spots FROM spots s WHERE s.establishment_id = $1 AND "
           "s.active = $2",
           {scope.ID(), true}};
  ApplyReportSpotFilter(filter, qy.sql, qy.args, "s");
  qy.sql += " GROUP BY s.zone_id, s.row_label";
  return Run<ReportSpotCount>(ctx, q, "report spot counts", qy, [](const Row& r) {
    return ReportSpotCount{r.Get<std::string>(0), r.Get<std::string>(1), r.Get<std::int64_t>(2)};
  });
}

// Counts allocations per date, slot and kind, and also per zone and row unless the filter is
// DayOnly. Both ends of the date range are included. Only allocations on spots active now are
// counted, so deactivating a spot also changes the figures of past days.
std::vector<ReportUnitCount> ReportAllocationCounts(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                    calendar::Date from, calendar::Date to,
                                                    const ReportSpotFilter& filter) {
  scope.MustBeValid();
  // DayOnly selects empty texts in place of zone and row label, which keeps the six columns
  // ScanUnits expects. $4 is true and serves twice, for active spots and for test bookings. The IS
  // NULL branch is needed because NULL NOT IN (...) is not true once the list has an entry:
  // without it, allocations that have no booking would vanish as soon as one test booking exists.
  Query qy{fmt::format("SELECT sa.date, sa.slot, sa.kind, {}, COUNT(*) AS units "
                       "FROM spot_allocations sa JOIN spots s ON s.id = sa.spot_id ",
                       filter.DayOnly ? "'' AS zone_id, '' AS row_label" : "s.zone_id, s.row_label") +
           "WHERE sa.establishment_id = $1 AND sa.date >= $2 AND sa.date <= $3 "
           "AND sa.kind IN ('booking', 'season', 'block') AND s.active = $4 "
           // No test booking owns it: the few test bookings are read once, not looked up per row.
           "AND (sa.booking_id IS NULL OR sa.booking_id NOT IN (SELECT tb.id FROM bookings tb "
           "WHERE tb.establishment_id = $1 AND tb.test = $4))",
           {scope.ID(), from, to, true}};
  // Must stay between the WHERE conditions above and the grouping below, since it adds further AND
  // conditions.
  ApplyReportSpotFilter(filter, qy.sql, qy.args, "s");
  // The grouping follows the order of spot_allocations_report_idx, which the sort then finds
  // mostly done: a season's allocations group in a fraction of the time.
  qy.sql += filter.DayOnly ? " GROUP BY sa.date, sa.kind, sa.slot" : " GROUP BY sa.date, sa.kind, sa.slot, s.zone_id, s.row_label";
  return Run<ReportUnitCount>(ctx, q, "report allocation counts", qy, ScanUnits);
}

// Counts released spots that nobody has taken since, in the same shape as the allocation counts
// but with the fixed kind 'release'.
std::vector<ReportUnitCount> ReportFreeReleaseCounts(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                     calendar::Date from, calendar::Date to,
                                                     const ReportSpotFilter& filter) {
  scope.MustBeValid();
  // The left join looks for an allocation of the same spot, date and slot, and "sa.id IS NULL"
  // keeps the releases where there is none. The allocation's kind does not matter here: a block on
  // the spot also means the release is no longer free. Revoked releases are left out.
  Query qy{fmt::format("SELECT sr.date, sr.slot, 'release' AS kind, {}, COUNT(*) AS units "
                       "FROM season_releases sr JOIN spots s ON s.id = sr.spot_id ",
                       filter.DayOnly ? "'' AS zone_id, '' AS row_label" : "s.zone_id, s.row_label") +
           "LEFT JOIN spot_allocations sa ON sa.spot_id = sr.spot_id AND sa.date = sr.date AND sa.slot = sr.slot "
           "WHERE sr.establishment_id = $1 AND sr.date >= $2 AND sr.date <= $3 AND sr.revoked_at IS NULL "
           "AND sa.id IS NULL AND s.active = $4",
           {scope.ID(), from, to, true}};
  ApplyReportSpotFilter(filter, qy.sql, qy.args, "s");
  qy.sql += filter.DayOnly ? " GROUP BY sr.date, sr.slot" : " GROUP BY sr.date, sr.slot, s.zone_id, s.row_label";
  return Run<ReportUnitCount>(ctx, q, "report free releases", qy, ScanUnits);
}

// The seasons and closure days touching the range, from two separate reads.
ReportOpenCalendar ReportCalendar(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                  calendar::Date from, calendar::Date to) {
  scope.MustBeValid();
  ReportOpenCalendar cal;
  // Finds overlap, not containment: a season counts when it opens by the end of the range and
  // closes on or after its start. This is why `to` is bound before `from`. The spans keep their
  // own dates, so a season from May to September asked for June still comes back as May to
  // September, and the caller has to cut it.
  cal.Seasons = Run<ReportSeasonSpan>(
      ctx, q, "report seasons",
      Query{"SELECT sn.opens_on, sn.closes_on FROM seasons sn WHERE sn.establishment_id = $1 AND sn.opens_on <= $2 "
            "AND sn.closes_on >= $3 ORDER BY sn.opens_on",
            {scope.ID(), to, from}},
      [](const Row& r) { return ReportSeasonSpan{r.Get<calendar::Date>(0), r.Get<calendar::Date>(1)}; });
  cal.Closures = Run<ClosureDay>(
      ctx, q, "report closures",
      Query{"SELECT cd.id, cd.establishment_id, cd.date, cd.slots, cd.reason, cd.version, cd.created_at, "
            "cd.updated_at FROM closure_days cd WHERE cd.establishment_id = $1 AND cd.date >= $2 AND cd.date <= $3 "
            "ORDER BY cd.date",
            {scope.ID(), from, to}},
      [](const Row& r) {
        return ClosureDay{r.Get<std::string>(0), r.Get<std::string>(1), r.Get<calendar::Date>(2),
                          FromJSONColumn<std::vector<Slot>>(r.At(3)), r.Get<std::string>(4),
                          r.Get<std::int64_t>(5), r.Get<Instant>(6), r.Get<Instant>(7)};
      });
  return cal;
}

// Succeeded, non-test payments by business date, with the id as tie-break for a stable order.
// Amounts come as stored next to their direction, so a caller adding them up must subtract refunds
// itself, as ReportTakingsByDay does in SQL.
std::vector<ReportPayment> ReportPayments(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                          calendar::Date from, calendar::Date to) {
  scope.MustBeValid();
  // The left join keeps payments without a booking; their channel is then null, which is why it is
  // read as optional.
  Query qy{"SELECT pm.business_date, pm.method, pm.direction, pm.amount, pm.vat_breakdown, pm.booking_id, "
           "bk.channel FROM payments pm LEFT JOIN bookings bk ON bk.id = pm.booking_id "
           "WHERE pm.establishment_id = $1 AND pm.status = 'succeeded' AND pm.test = $2 "
           "AND pm.business_date >= $3 AND pm.business_date <= $4 ORDER BY pm.business_date, pm.id",
           {scope.ID(), false, from, to}};
  return Run<ReportPayment>(ctx, q, "report payments", qy, [](const Row& r) {
    return ReportPayment{r.Get<calendar::Date>(0),
                         r.Get<std::string>(1),
                         r.Get<std::string>(2),
                         r.Get<std::int64_t>(3),
                         FromJSONColumn<std::vector<VATShare>>(r.At(4)),
                         r.Get<std::optional<std::string>>(5),
                         r.Get<std::optional<std::string>>(6)};
  });
}

// Bookings falling in at least one of the given windows. The windows are joined with OR inside one
// statement, so a booking that was created and also confirmed in range appears once.
std::vector<ReportBooking> ReportBookings(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                          const ReportBookingsFilter& f) {
  scope.MustBeValid();
  Query qy;
  // The refunded sum is worked out for cancelled bookings only; every other status reports 0, even
  // if money was paid back. The price columns come last, so that leaving them out does not move
  // the positions of the others.
  qy.sql = fmt::format(
      "SELECT bk.id, bk.customer_id, bk.channel, bk.status, bk.formula, bk.starts_on, bk.ends_on, "
      "bk.is_season_pass, bk.renewal_of_booking_id, bk.total_amount, bk.paid_amount, bk.created_at, "
      "bk.confirmed_at, CASE WHEN bk.status = 'cancelled' THEN COALESCE((SELECT SUM(pm.amount) FROM payments pm "
      "WHERE pm.booking_id = bk.id AND pm.direction = 'refund' AND pm.status = 'succeeded'), 0) ELSE 0 END AS "
      "refunded{} FROM bookings bk WHERE bk.establishment_id = {} AND bk.test = {} AND bk.status NOT IN {}",
      f.WithPrice ? ", bk.price_snapshot, bk.price_current" : "", qy.Bind(scope.ID()), qy.Bind(false), kExcluded);
  // A window left at zero matches nothing, so it is left out of the statement; each one kept
  // is a range its own index serves.
  std::vector<std::string> windows;
  // One end set is enough for the window to be kept, with the other end still at its zero value,
  // so callers should set both. The two time windows exclude their upper end, while the start-day
  // window below includes it.
  if (f.CreatedFrom != Instant{} || f.CreatedTo != Instant{})
    windows.push_back(fmt::format("(bk.created_at >= {} AND bk.created_at < {})", qy.Bind(f.CreatedFrom),
                                  qy.Bind(f.CreatedTo)));
  if (f.ConfirmedFrom != Instant{} || f.ConfirmedTo != Instant{})
    windows.push_back(fmt::format("(bk.confirmed_at >= {} AND bk.confirmed_at < {})", qy.Bind(f.ConfirmedFrom),
                                  qy.Bind(f.ConfirmedTo)));
  if (!f.StartsFrom.IsZero() || !f.StartsTo.IsZero())
    windows.push_back(fmt::format("(bk.starts_on >= {} AND bk.starts_on <= {})", qy.Bind(f.StartsFrom),
                                  qy.Bind(f.StartsTo)));
  // No window given means no rows, without asking the database. Going on would produce an empty
  // pair of parentheses, which is not valid SQL.
  if (windows.empty()) return {};
  qy.sql += fmt::format(" AND ({}) ORDER BY bk.id", fmt::join(windows, " OR "));
  bool with_price = f.WithPrice;
  // Columns 14 and 15 exist only when the prices were selected, so the scan has to follow the same
  // flag as the select list. Otherwise PriceSnapshot and PriceCurrentRaw keep their defaults.
  return Run<ReportBooking>(ctx, q, "report bookings", qy, [with_price](const Row& r) {
    ReportBooking b;
    b.ID = r.Get<std::string>(0);
    b.CustomerID = r.Get<std::string>(1);
    b.Channel = r.Get<std::string>(2);
    b.Status = r.Get<std::string>(3);
    b.Formula = r.Get<std::string>(4);
    b.StartsOn = r.Get<calendar::Date>(5);
    b.EndsOn = r.Get<calendar::Date>(6);
    b.IsSeasonPass = r.Get<bool>(7);
    b.RenewalOf = r.Get<std::optional<std::string>>(8);
    b.TotalAmount = r.Get<std::int64_t>(9);
    b.PaidAmount = r.Get<std::int64_t>(10);
    b.CreatedAt = r.Get<Instant>(11);
    b.ConfirmedAt = r.Get<std::optional<Instant>>(12);
    b.Refunded = r.Get<std::int64_t>(13);
    if (with_price) {
      b.PriceSnapshot = r.Get<JSON>(14);
      b.PriceCurrentRaw = r.Get<JSON>(15);
    }
    return b;
  });
}

// Net takings per business date: 10000 taken and 3000 refunded on one day gives 7000, and a day
// with more refunds than payments goes negative. Days without a succeeded payment have no entry.
std::vector<ReportDayTakings> ReportTakingsByDay(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                 calendar::Date from, calendar::Date to) {
  scope.MustBeValid();
  Query qy{"SELECT pm.business_date, SUM(CASE WHEN pm.direction = 'refund' THEN -pm.amount ELSE pm.amount END) "
           "FROM payments pm WHERE pm.establishment_id = $1 AND pm.status = 'succeeded' AND pm.test = $2 "
           "AND pm.business_date >= $3 AND pm.business_date <= $4 GROUP BY pm.business_date",
           {scope.ID(), false, from, to}};
  return Run<ReportDayTakings>(ctx, q, "report takings by day", qy, [](const Row& r) {
    return ReportDayTakings{r.Get<calendar::Date>(0), r.Get<std::int64_t>(1)};
  });
}

// Bookings grouped by their first day, so a stay of several days counts once, on the day it
// starts. Days on which none starts are missing from the result, not zero.
std::vector<ReportDayBookings> ReportBookingsByStartDay(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                        calendar::Date from, calendar::Date to) {
  scope.MustBeValid();
  Query qy;
  const auto& booked = kSold;
  // The columns are: bookings, their total, the total of the sold ones, sold season passes,
  // no-shows and cancellations. The first two cover every status not in kExcluded, so they can
  // exceed the sold figures. kSold is used twice and stands in the text without arguments of its
  // own.
  qy.sql = fmt::format(
      "SELECT bk.starts_on, COUNT(*), SUM(bk.total_amount), SUM(CASE WHEN {0} THEN bk.total_amount ELSE 0 END), "
      "SUM(CASE WHEN {0} AND bk.is_season_pass = {1} THEN 1 ELSE 0 END), "
      "SUM(CASE WHEN bk.status = {2} THEN 1 ELSE 0 END), SUM(CASE WHEN bk.status = {3} THEN 1 ELSE 0 END) "
      "FROM bookings bk WHERE bk.establishment_id = {4} AND bk.test = {5} AND bk.status NOT IN {6} "
      "AND bk.starts_on >= {7} AND bk.starts_on <= {8} GROUP BY bk.starts_on",
      booked, qy.Bind(true), qy.Bind("no_show"), qy.Bind("cancelled"), qy.Bind(scope.ID()), qy.Bind(false),
      kExcluded, qy.Bind(from), qy.Bind(to));
  return Run<ReportDayBookings>(ctx, q, "report bookings by day", qy, [](const Row& r) {
    return ReportDayBookings{r.Get<calendar::Date>(0), r.Get<std::int64_t>(1), r.Get<std::int64_t>(2),
                             r.Get<std::int64_t>(3),   r.Get<std::int64_t>(4), r.Get<std::int64_t>(5),
                             r.Get<std::int64_t>(6)};
  });
}

// Sold booking lines per pack, counted by line, with the revenue left to the pack once the extras
// are taken off. Lines without a matching pack drop out through the join.
std::vector<ReportCatalogRevenue> ReportBookedPacks(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                    Instant from, Instant to) {
  scope.MustBeValid();
  // A line of 5000 with extras of 1200 counts 3800 here, and the 1200 shows up in
  // ReportBookedExtras, so the two reports can be added without counting extras twice. The extras
  // are summed in a subquery because joining them would repeat the line once per extra and inflate
  // both count and total. COALESCE covers lines without extras, whose sum is null and would make
  // the difference null.
  Query qy{"SELECT pa.id, pa.code, pa.name, pa.vat_rate_bp, COUNT(*) AS items, "
           "SUM(bl.line_total - COALESCE((SELECT SUM(bx.total) FROM booking_line_extras bx "
           "WHERE bx.booking_line_id = bl.id), 0)) AS gross "
           "FROM booking_lines bl JOIN bookings bk ON bk.id = bl.booking_id JOIN packs pa ON pa.id = bl.pack_id",
           {}};
  BookedWindow(qy, scope, from, to);
  qy.sql += " GROUP BY pa.id, pa.code, pa.name, pa.vat_rate_bp ORDER BY pa.code";
  return Run<ReportCatalogRevenue>(ctx, q, "report booked packs", qy, ScanRevenue);
}

// The other half of ReportBookedPacks, over the same booked window. Items adds up quantities, so
// one booking line with three of an extra counts 3, not 1.
std::vector<ReportCatalogRevenue> ReportBookedExtras(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                     Instant from, Instant to) {
  scope.MustBeValid();
  Query qy{"SELECT ex.id, ex.code, ex.name, ex.vat_rate_bp, SUM(bx.quantity) AS items, SUM(bx.total) AS gross "
           "FROM booking_line_extras bx JOIN bookings bk ON bk.id = bx.booking_id "
           "JOIN extras ex ON ex.id = bx.extra_id",
           {}};
  BookedWindow(qy, scope, from, to);
  qy.sql += " GROUP BY ex.id, ex.code, ex.name, ex.vat_rate_bp ORDER BY ex.code";
  return Run<ReportCatalogRevenue>(ctx, q, "report booked extras", qy, ScanRevenue);
}

// Every unrevoked release in the range, each with the line that resold it, if there is one. Unlike
// the free release counts, these also include spots that have been taken again.
std::vector<ReportRelease> ReportReleases(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                          calendar::Date from, calendar::Date to) {
  scope.MustBeValid();
  // line_total covers the whole reselling line, not this one release, and line_units says how many
  // allocations that line has. A line of 9000 with three allocations gives 9000 and 3 on each
  // release it took, so adding up line_total would count it several times; the share of one
  // release is 3000. Only allocations of kind 'booking' outside test bookings count as a resale.
  // They are filtered in the join rather than in WHERE, so that a release without one still
  // appears, with no line and zeros.
  Query qy{"SELECT sr.date, sr.slot, s.zone_id, sr.credit_amount, sa.booking_line_id AS resold_line_id, "
           "COALESCE(bl.line_total, 0) AS line_total, CASE WHEN sa.booking_line_id IS NULL THEN 0 ELSE "
           "(SELECT COUNT(*) FROM spot_allocations la WHERE la.booking_line_id = sa.booking_line_id) END AS "
           "line_units FROM season_releases sr JOIN spots s ON s.id = sr.spot_id "
           "LEFT JOIN spot_allocations sa ON sa.spot_id = sr.spot_id AND sa.date = sr.date AND sa.slot = sr.slot "
           "AND sa.kind = 'booking' AND NOT EXISTS (SELECT 1 FROM bookings tb WHERE tb.id = sa.booking_id AND "
           "tb.test = $4) LEFT JOIN booking_lines bl ON bl.id = sa.booking_line_id "
           "WHERE sr.establishment_id = $1 AND sr.date >= $2 AND sr.date <= $3 AND sr.revoked_at IS NULL "
           "ORDER BY sr.date, sr.slot, sr.id",
           {scope.ID(), from, to, true}};
  return Run<ReportRelease>(ctx, q, "report releases", qy, [](const Row& r) {
    return ReportRelease{r.Get<calendar::Date>(0),
                         r.Get<std::string>(1),
                         r.Get<std::string>(2),
                         r.Get<std::int64_t>(3),
                         r.Get<std::optional<std::string>>(4),
                         r.Get<std::int64_t>(5),
                         r.Get<std::int64_t>(6)};
  });
}

// Ranks customers by number of bookings or by money paid, over bookings that start in the range. A
// limit of 0 or less means no limit.
std::vector<ReportCustomer> ReportTopCustomers(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               bool by_bookings, calendar::Date from, calendar::Date to, int limit) {
  scope.MustBeValid();
  Query qy;
  // Used both as a column and in HAVING, sharing one bound argument. A cancelled booking adds 0 to
  // the count, but its paid amount is still part of the revenue. HAVING therefore keeps a customer
  // with no other booking if the amount paid is not zero, and drops one with neither bookings nor
  // money. Customers whose search text holds the walk-in mark are left out of the ranking.
  std::string not_cancelled = fmt::format("SUM(CASE WHEN bk.status = {} THEN 0 ELSE 1 END)", qy.Bind("cancelled"));
  qy.sql = fmt::format(
      "SELECT bk.customer_id, cu.first_name, cu.last_name, cu.anonymized_at, {0} AS bookings, "
      "SUM(bk.paid_amount) AS revenue, MAX(bk.starts_on) AS last_booking_on "
      "FROM bookings bk JOIN customers cu ON cu.id = bk.customer_id "
      "WHERE bk.establishment_id = {1} AND bk.test = {2} AND bk.status NOT IN {3} AND bk.starts_on >= {4} "
      "AND bk.starts_on <= {5} AND cu.search_text NOT LIKE {6} ESCAPE '\\' "
      "GROUP BY bk.customer_id, cu.first_name, cu.last_name, cu.anonymized_at "
      "HAVING {0} > 0 OR SUM(bk.paid_amount) <> 0 ORDER BY {7}",
      not_cancelled, qy.Bind(scope.ID()), qy.Bind(false), kExcluded, qy.Bind(from), qy.Bind(to),
      qy.Bind("%|walk-in|%"),
      by_bookings ? "bookings DESC, revenue DESC, bk.customer_id ASC" : "revenue DESC, bookings DESC, bk.customer_id ASC");
  // The customer id closes both sort orders, so customers level on bookings and revenue are cut at
  // the limit the same way each time.
  if (limit > 0) qy.sql += " LIMIT " + qy.Bind(limit);
  return Run<ReportCustomer>(ctx, q, "report top customers", qy, [](const Row& r) {
    // The trailing 0 is a field this statement does not fill.
    return ReportCustomer{r.Get<std::string>(0),
                          r.Get<std::string>(1),
                          r.Get<std::string>(2),
                          r.Get<std::optional<Instant>>(3),
                          r.Get<std::int64_t>(4),
                          r.Get<std::int64_t>(5),
                          r.At(6).IsNull() ? std::nullopt : std::optional(r.Get<calendar::Date>(6)),
                          0};
  });
}

// Days per customer, counted per spot. Customers without allocations in the range have no entry in
// the map, so a lookup must allow for a missing key.
std::map<std::string, std::int64_t> ReportCustomerSpotDays(const Context& ctx, Querier& q,
                                                           const EstablishmentScope& scope, calendar::Date from,
                                                           calendar::Date to,
                                                           const std::vector<std::string>& customer_ids) {
  scope.MustBeValid();
  std::map<std::string, std::int64_t> out;
  auto ids = CleanIDs(customer_ids);
  // With no usable id the IN list would be empty, which is not valid SQL, so the answer is given
  // without a read.
  if (ids.empty()) return out;
  Query qy;
  std::vector<std::string> marks;
  // DISTINCT over customer, spot and date leaves the slot out: two slots of one spot on the same
  // day count as 1, while two spots over three days count as 6. It also merges two bookings of the
  // same customer that share a spot on a day.
  std::string head = fmt::format(
      "SELECT d.customer_id, COUNT(*) AS days FROM (SELECT DISTINCT bk.customer_id, sa.spot_id, sa.date "
      "FROM spot_allocations sa JOIN bookings bk ON bk.id = sa.booking_id WHERE sa.establishment_id = {} "
      "AND sa.date >= {} AND sa.date <= {} AND sa.kind IN ('booking', 'season') AND bk.test = {}",
      qy.Bind(scope.ID()), qy.Bind(from), qy.Bind(to), qy.Bind(false));
  for (const auto& id : ids) marks.push_back(qy.Bind(id));
  qy.sql = fmt::format("{} AND bk.customer_id IN ({})) d GROUP BY d.customer_id", head, fmt::join(marks, ", "));
  for (auto& [id, days] : Run<std::pair<std::string, std::int64_t>>(ctx, q, "report spot days", qy, [](const Row& r) {
         return std::pair{r.Get<std::string>(0), r.Get<std::int64_t>(1)};
       }))
    out[id] = days;
  return out;
}

// Sold bookings starting in the range that still owe money, earliest first. What counts as owing
// is decided by OwesBalanceSQL, not here.
std::vector<ReportOpenBalance> ReportOpenBalances(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                  calendar::Date from, calendar::Date to) {
  scope.MustBeValid();
  // The statement uses fixed numbers $1 to $4, so the two inserted conditions must not bring
  // placeholders of their own.
  Query qy{fmt::format("SELECT bk.id, bk.code, bk.customer_id, cu.first_name, cu.last_name, cu.anonymized_at, "
                       "bk.status, bk.starts_on, bk.ends_on, bk.total_amount, bk.paid_amount, bk.partner_amount "
                       "FROM bookings bk JOIN customers cu ON cu.id = bk.customer_id "
                       "WHERE bk.establishment_id = $1 AND bk.test = $2 AND {} "
                       "AND {} AND bk.starts_on >= $3 AND bk.starts_on <= $4 "
                       "ORDER BY bk.starts_on, bk.code",
                       kSold, OwesBalanceSQL("bk")),
           {scope.ID(), false, from, to}};
  return Run<ReportOpenBalance>(ctx, q, "report open balances", qy, [](const Row& r) {
    return ReportOpenBalance{r.Get<std::string>(0),     r.Get<std::string>(1),
                             r.Get<std::string>(2),     r.Get<std::string>(3),
                             r.Get<std::string>(4),     r.Get<std::optional<Instant>>(5),
                             r.Get<std::string>(6),     r.Get<calendar::Date>(7),
                             r.Get<calendar::Date>(8),  r.Get<std::int64_t>(9),
                             r.Get<std::int64_t>(10),   r.Get<std::int64_t>(11)};
  });
}

// Sold bookings for the partner and agreement report, chosen by overlap with the period: a stay
// from the 3rd to the 10th is found for a period starting on the 10th. A booking can thus appear
// in two neighbouring periods with its full amounts.
std::vector<AffiliationReportBooking> ReportAffiliationBookings(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              const AffiliationReportFilter& f) {
  scope.MustBeValid();
  Query qy;
  qy.sql = fmt::format(
      "SELECT bk.id, bk.code, bk.status, bk.customer_id, cu.first_name, cu.last_name, bk.partner_id, "
      "bk.agreement_id, bk.group_name, bk.starts_on, bk.ends_on, bk.total_amount, bk.partner_amount, "
      "bk.party_adults, bk.party_children, bk.price_snapshot, bk.price_current, "
      "COALESCE((SELECT SUM(bl.quantity) FROM booking_lines bl WHERE bl.booking_id = bk.id), 0) AS units "
      "FROM bookings bk JOIN customers cu ON cu.id = bk.customer_id "
      "WHERE bk.establishment_id = {} AND bk.test = {} AND {} AND bk.starts_on <= {} "
      "AND bk.ends_on >= {}",
      qy.Bind(scope.ID()), qy.Bind(false), kSold, qy.Bind(f.To), qy.Bind(f.From));
  // Partner and agreement conditions add up, so a booking must meet both when both are given. The
  // With flags only matter where the matching id list is empty.
  IDCondition(qy, "bk.partner_id", f.PartnerIDs, f.WithPartner);
  IDCondition(qy, "bk.agreement_id", f.AgreementIDs, f.WithAgreement);
  qy.sql += " ORDER BY bk.starts_on, bk.code";
  return Run<AffiliationReportBooking>(ctx, q, "report m8 bookings", qy, [](const Row& r) {
    AffiliationReportBooking b;
    b.ID = r.Get<std::string>(0);
    b.Code = r.Get<std::string>(1);
    b.Status = r.Get<std::string>(2);
    b.CustomerID = r.Get<std::string>(3);
    b.FirstName = r.Get<std::string>(4);
    b.LastName = r.Get<std::string>(5);
    b.PartnerID = r.Get<std::optional<std::string>>(6);
    b.AgreementID = r.Get<std::optional<std::string>>(7);
    b.GroupName = r.Get<std::string>(8);
    b.StartsOn = r.Get<calendar::Date>(9);
    b.EndsOn = r.Get<calendar::Date>(10);
    b.TotalAmount = r.Get<std::int64_t>(11);
    b.PartnerAmount = r.Get<std::int64_t>(12);
    b.PartyAdults = r.Get<std::optional<int>>(13);
    b.PartyChildren = r.Get<std::optional<int>>(14);
    b.PriceSnapshot = r.Get<JSON>(15);
    b.PriceCurrent = r.Get<JSON>(16);
    b.Units = r.Get<std::int64_t>(17);
    return b;
  });
}

// What a partner was charged and has paid before the given day. An id that cannot name a row gives
// zeros, as does a partner without any bookings or payments.
PartnerBalance PartnerAccountBefore(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    std::string_view partner_id, calendar::Date day) {
  scope.MustBeValid();
  PartnerBalance out;
  if (!PlausibleID(partner_id)) return out;
  // Both sums are strictly before the day. Bookings count by their last day, the counterpart of
  // ReportAffiliationBookings, which takes those ending on or after its From: with the same day, a
  // booking ending on the 9th falls in the balance before the 10th and one ending on the 10th in
  // the rows. Payments count by the day received, without voided ones. COALESCE turns the null sum
  // of no rows into 0.
  errors::Prefixed("store: partner account before", [&] {
    // The same booked statuses as the partner rows, so the opening balance agrees with them.
    out.Charged = q.QueryOne(ctx,
                             fmt::format("SELECT COALESCE(SUM(bk.partner_amount), 0) FROM bookings bk "
                                         "WHERE bk.establishment_id = $1 AND bk.partner_id = $2 AND bk.test = $3 "
                                         "AND {} AND bk.ends_on < $4",
                                         kSold),
                             {scope.ID(), partner_id, false, day})
                      .Get<std::int64_t>(0);
    out.Paid = q.QueryOne(ctx,
                          "SELECT COALESCE(SUM(pp.amount), 0) FROM partner_payments pp WHERE pp.establishment_id = $1 "
                          "AND pp.partner_id = $2 AND pp.voided_at IS NULL AND pp.received_on < $3",
                          {scope.ID(), partner_id, day})
                   .Get<std::int64_t>(0);
  });
  return out;
}

// Every agreement in one list, without paging. The shared select takes the establishment as its
// only argument, and the id settles the order between equal names.
std::vector<Agreement> ListAllAgreements(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return PricingReadRows<Agreement>(ctx, q, "list all agreements",
                                    PricingSelect<Agreement>("ag") + " ORDER BY ag.name ASC, ag.id ASC", {scope.ID()});
}

std::vector<Partner> ListAllPartners(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  Query qy{"SELECT " + PartnerColumns("pa") +
               " FROM partners AS pa WHERE pa.establishment_id = $1 ORDER BY pa.name ASC, pa.id ASC",
           {scope.ID()}};
  return Run<Partner>(ctx, q, "list all partners", qy, ScanPartner);
}

// ---- List exports --------------------------------------------------------------------------

namespace {

// " AND <column> > $n" after a given id, then the order and the bound.
void Keyset(Query& qy, std::string_view column, std::string_view after, int limit) {
  // The first batch passes an empty id and gets no lower bound; each later one passes the last id
  // it received. Filter and order must use the same unique column, or rows would be skipped or
  // repeated between batches. A row inserted meanwhile with a smaller id does not shift the
  // following batches, as an offset would.
  if (!after.empty()) qy.sql += fmt::format(" AND {} > {}", column, qy.Bind(std::string(after)));
  // Closes the statement, so every other condition has to be appended before Keyset is called.
  qy.sql += fmt::format(" ORDER BY {} LIMIT {}", column, qy.Bind(static_cast<std::int64_t>(limit)));
}

}  // namespace

// One batch of customers in id order, anonymised ones included with the time it happened. The
// consent column is reduced to whether anything is recorded in it; its content is not exported.
std::vector<ExportCustomer> ExportCustomersBatch(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                 int limit, std::string_view after) {
  scope.MustBeValid();
  Query qy;
  qy.sql = fmt::format(
      "SELECT cu.id, cu.first_name, cu.last_name, cu.locale, cu.tags, cu.marketing_consent IS NOT NULL, "
      "cu.anonymized_at, cu.created_at FROM customers cu WHERE cu.establishment_id = {}",
      qy.Bind(scope.ID()));
  Keyset(qy, "cu.id", after, limit);
  return Run<ExportCustomer>(ctx, q, "export customers", qy, [](const Row& r) {
    ExportCustomer c;
    c.ID = r.Get<std::string>(0);
    c.FirstName = r.Get<std::string>(1);
    c.LastName = r.Get<std::string>(2);
    c.Locale = r.Get<std::string>(3);
    c.Tags = FromJSONColumn<std::vector<std::string>>(r.At(4));
    c.MarketingConsent = r.Get<bool>(5);
    c.AnonymizedAt = r.Get<std::optional<Instant>>(6);
    c.CreatedAt = r.Get<Instant>(7);
    return c;
  });
}

// One batch of non-test bookings of any status. The optional dates select by overlap: `from` is
// held against the last day and `to` against the first, so a stay running across either edge is
// included. Leaving one out leaves that side open.
std::vector<ExportBooking> ExportBookingsBatch(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               std::optional<calendar::Date> from, std::optional<calendar::Date> to,
                                               bool season_passes_only, std::string_view after, int limit) {
  scope.MustBeValid();
  Query qy;
  qy.sql = fmt::format(
      "SELECT bk.id, bk.code, bk.status, bk.channel, bk.starts_on, bk.ends_on, bk.slots, bk.formula, "
      "bk.is_season_pass, bk.total_amount, bk.paid_amount, bk.created_at, cu.first_name, cu.last_name, "
      "cu.anonymized_at, bk.partner_amount FROM bookings bk JOIN customers cu ON cu.id = bk.customer_id AND cu.establishment_id = "
      "bk.establishment_id WHERE bk.establishment_id = {} AND bk.test = {}",
      qy.Bind(scope.ID()), qy.Bind(false));
  if (season_passes_only) qy.sql += fmt::format(" AND bk.is_season_pass = {}", qy.Bind(true));
  if (from) qy.sql += fmt::format(" AND bk.ends_on >= {}", qy.Bind(*from));
  if (to) qy.sql += fmt::format(" AND bk.starts_on <= {}", qy.Bind(*to));
  Keyset(qy, "bk.id", after, limit);
  return Run<ExportBooking>(ctx, q, "export bookings", qy, [](const Row& r) {
    ExportBooking b;
    b.ID = r.Get<std::string>(0);
    b.Code = r.Get<std::string>(1);
    b.Status = r.Get<std::string>(2);
    b.Channel = r.Get<std::string>(3);
    b.StartsOn = r.Get<calendar::Date>(4);
    b.EndsOn = r.Get<calendar::Date>(5);
    b.Slots = r.Get<std::string>(6);
    b.Formula = r.Get<std::string>(7);
    b.IsSeasonPass = r.Get<bool>(8);
    b.TotalAmount = r.Get<std::int64_t>(9);
    b.PaidAmount = r.Get<std::int64_t>(10);
    b.CreatedAt = r.Get<Instant>(11);
    b.FirstName = r.Get<std::string>(12);
    b.LastName = r.Get<std::string>(13);
    b.AnonymizedAt = r.Get<std::optional<Instant>>(14);
    b.PartnerAmount = r.Get<std::int64_t>(15);
    return b;
  });
}

// One spot label per booking, for those of the given bookings that have a line with a spot. The
// others are missing from the map.
std::map<std::string, std::string> ExportPassSpots(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                   const std::vector<std::string>& booking_ids) {
  scope.MustBeValid();
  std::map<std::string, std::string> out;
  // Needed before IDCondition, which would turn an empty list into "IS NOT NULL" and read the
  // lines of the whole establishment.
  if (booking_ids.empty()) return out;
  Query qy;
  qy.sql = fmt::format(
      "SELECT bl.booking_id, sp.label FROM booking_lines bl JOIN spots sp ON sp.id = bl.spot_id "
      "WHERE bl.establishment_id = {}",
      qy.Bind(scope.ID()));
  IDCondition(qy, "bl.booking_id", booking_ids, true);
  qy.sql += " ORDER BY bl.booking_id, bl.id";
  auto rows = Run<std::pair<std::string, std::string>>(ctx, q, "export pass spots", qy, [](const Row& r) {
    return std::pair{r.Get<std::string>(0), r.Get<std::string>(1)};
  });
  // try_emplace keeps the first label met and ignores the rest. With the rows ordered by line id,
  // a booking whose lines carry A1 and then A2 always gives A1; without that order the choice
  // could change between runs.
  for (auto& [booking, label] : rows) out.try_emplace(std::move(booking), std::move(label));
  return out;
}

// One batch of non-test payments. Every status is exported, with the status as a column, so the
// amounts do not add up to the takings, which count succeeded payments only. Refunds are marked by
// their direction, not by a changed sign.
std::vector<ExportPayment> ExportPaymentsBatch(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               std::optional<calendar::Date> from, std::optional<calendar::Date> to,
                                               std::string_view after, int limit) {
  scope.MustBeValid();
  Query qy;
  // The establishment is part of the join condition, not of WHERE, so a payment without a matching
  // booking is still exported, with no booking code.
  qy.sql = fmt::format(
      "SELECT pm.id, pm.business_date, pm.direction, pm.method, pm.provider, pm.status, pm.amount, bk.code "
      "FROM payments pm LEFT JOIN bookings bk ON bk.id = pm.booking_id AND bk.establishment_id = "
      "pm.establishment_id WHERE pm.establishment_id = {} AND pm.test = {}",
      qy.Bind(scope.ID()), qy.Bind(false));
  if (from) qy.sql += fmt::format(" AND pm.business_date >= {}", qy.Bind(*from));
  if (to) qy.sql += fmt::format(" AND pm.business_date <= {}", qy.Bind(*to));
  Keyset(qy, "pm.id", after, limit);
  return Run<ExportPayment>(ctx, q, "export payments", qy, [](const Row& r) {
    ExportPayment p;
    p.ID = r.Get<std::string>(0);
    p.BusinessDate = r.Get<calendar::Date>(1);
    p.Direction = r.Get<std::string>(2);
    p.Method = r.Get<std::string>(3);
    p.Provider = r.Get<std::string>(4);
    p.Status = r.Get<std::string>(5);
    p.Amount = r.Get<std::int64_t>(6);
    p.BookingCode = r.Get<std::optional<std::string>>(7);
    return p;
  });
}

}  // namespace velmora::store
