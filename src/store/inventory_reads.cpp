/*
 * Reads what the inventory views need: spots, zones, pools, seasons, closures, bookings with their
 * lines, and the half-days already taken. Most functions check the scope, build one statement with
 * the establishment as $1, and pass it to ReadAll with a scanner that picks columns by position.
 * Select lists and scanners therefore have to change together. Bookings by date go through a pair
 * of index ranges joined by UNION ALL, shared by the summary, label and board reads. Version
 * tokens and the next expiry of a hold are read separately. No state is kept between calls.
 */
#include "store/inventory_reads.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "store/date.h"
#include "store/errors.h"
#include "store/operations_day.h"
#include "store/row_reads.h"
#include "store/types.h"

namespace velmora::store {

namespace {

// The sn prefix must match the alias in SeasonsOverlapping, and the list goes with ScanSeason,
// which receives its rows.
constexpr std::string_view kSeasonCols =
    "sn.id, sn.establishment_id, sn.year, sn.opens_on, sn.closes_on, sn.status, sn.version, sn.created_at, "
    "sn.updated_at";
// Tied in the same way to the alias cd in ClosureDaysInRange and to ScanClosureDay.
constexpr std::string_view kClosureCols =
    "cd.id, cd.establishment_id, cd.date, cd.slots, cd.reason, cd.version, cd.created_at, cd.updated_at";

// An IN list over values; none gives NULL, which matches nothing.
std::string InValues(Args& args, const std::vector<std::string>& values) {
  // PostgreSQL rejects an empty IN () as a syntax error, while IN (NULL) is valid and true for no
  // row.
  if (values.empty()) return "NULL";
  // Values are bound after those already in args, so arguments with a fixed number such as $1 or
  // $2 must be added before this call.
  return BindIn(args, values);
}

// Ids that cannot name a row are dropped: on PostgreSQL they would fail the uuid comparison.
std::string InIDs(Args& args, const std::vector<std::string>& ids) { return InValues(args, DistinctRowIDs(ids)); }

// Runs the statement and turns each row into a T through scan, whose column positions must fit the
// select list. The result is held in memory as a whole, and op names the read.
template <class T, class Scan>
std::vector<T> ReadAll(const Context& ctx, Querier& q, std::string_view op, const std::string& sql,
                       const Args& args, Scan scan) {
  return Read(op, [&] { return Collect<T>(ctx, q, sql, args, scan); });
}

// A macro, so that the compiler can join it with the neighbouring literals into constant
// statements. ScanSummary reads these columns as 0 to 20, so inserting one in the middle shifts
// each later position.
#define VELMORA_SUMMARY_COLUMNS                                                                                  \
  "bk.id, bk.code, bk.status, bk.channel, bk.customer_id, bk.starts_on, bk.ends_on, bk.slots, "                  \
  "bk.is_season_pass, bk.total_amount, bk.paid_amount, bk.notes_customer, bk.notes_internal, bk.version, bk.test, " \
  "c.first_name, c.last_name, c.anonymized_at, c.tags, "                                                          \
  "EXISTS (SELECT 1 FROM booking_line_extras AS ble WHERE ble.booking_id = bk.id) AS has_extras, "            \
  "bk.partner_amount"
// SummarySelectIndexed searches for the text " JOIN customers" to place its index hint, so this
// wording has to stay as it is.
#define VELMORA_SUMMARY_FROM "FROM bookings AS bk JOIN customers AS c ON c.id = bk.customer_id"
// Also the position of the first badge column in a board row; it has to grow with the column list
// above.
constexpr int kSummaryWidth = 21;
// A booking's badge after its id, and the joins they come from.
#define VELMORA_BADGE_COLUMNS                                                                                  \
  "bk.agreement_id, ag.name AS agreement_name, ag.code AS agreement_code, ag.requirement AS "                  \
  "agreement_requirement, ag.partner_id AS agreement_partner_id, COALESCE(agp.name, NULLIF(ag.partner_name, "  \
  "'')) AS agreement_partner_name, bk.partner_id, pa.name AS partner_name, pa.kind AS partner_kind, "           \
  "bk.group_name, bk.party_adults, bk.party_children"
// Left joins keep a booking that has no agreement or partner, with NULLs in those columns. The
// establishment is tested in each ON clause, so a mismatch also gives NULLs instead of dropping
// the booking. agp is the partner of the agreement, pa the booking's own.
#define VELMORA_BADGE_JOINS                                                                                 \
  " LEFT JOIN agreements AS ag ON ag.id = bk.agreement_id AND ag.establishment_id = bk.establishment_id "  \
  "LEFT JOIN partners AS agp ON agp.id = ag.partner_id AND agp.establishment_id = bk.establishment_id "    \
  "LEFT JOIN partners AS pa ON pa.id = bk.partner_id AND pa.establishment_id = bk.establishment_id"
// Counts the badge columns without the booking id; on the board it places the ticket columns at 21
// + 12 = 33.
constexpr int kBadgeWidth = 12;

// Ends inside the WHERE clause, so callers add their own conditions with a leading AND.
constexpr std::string_view kSummarySelect =
    "SELECT " VELMORA_SUMMARY_COLUMNS " " VELMORA_SUMMARY_FROM " WHERE bk.establishment_id = $1";
// A spot row of line bl whose spot compares so with bl's own, looked up in the line index.
#define VELMORA_LINE_ROW(cmp)                                                                                   \
  "EXISTS (SELECT 1 FROM spot_allocations AS x WHERE x.establishment_id = bk.establishment_id AND "            \
  "x.booking_line_id = bl.id" cmp ")"
// The summary, the badge, the valid ticket (a booking has one ticket at most), then the booking's
// lines with their pack (none: NULLs) and whether the line has a spot row off its own spot, a row
// per line. A split line is always so marked: one probe per line instead of one per row of the day,
// and a seek on each side of the line's spot instead of a walk over all its days.
constexpr std::string_view kBoardSelect =
    "SELECT " VELMORA_SUMMARY_COLUMNS ", " VELMORA_BADGE_COLUMNS ", tk.id, tk.ticket_number, tk.holder_name, "
    "tk.needs_assignment, tk.version, bl.id, bl.sort_order, pk.code, (" VELMORA_LINE_ROW(" AND x.spot_id < bl.spot_id")
    " OR " VELMORA_LINE_ROW(" AND x.spot_id > bl.spot_id") " OR (bl.spot_id IS NULL AND " VELMORA_LINE_ROW("")
    ")) AS moved " VELMORA_SUMMARY_FROM VELMORA_BADGE_JOINS
    " LEFT JOIN tickets AS tk ON tk.booking_id = bk.id AND tk.establishment_id = bk.establishment_id AND "
    "tk.status = 'valid' "
    "LEFT JOIN booking_lines AS bl ON bl.booking_id = bk.id AND bl.establishment_id = bk.establishment_id "
    "LEFT JOIN packs AS pk ON pk.id = bl.pack_id WHERE bk.establishment_id = $1";
// With the summary and the badge before it, this puts the first line column at 21 + 12 + 5 = 38.
constexpr int kTicketWidth = 5;

// A summary select reading bookings through the named index on SQLite, whose planner has no
// statistics to choose between the date indexes.
std::string SummarySelectIndexed(const Querier& q, std::string_view index, std::string_view select = kSummarySelect) {
  // Works on a copy, as the constants are shared. The hint lands right after "bookings AS bk",
  // where SQLite expects it. A select without " JOIN customers" would make insert throw, and
  // SQLite refuses a statement whose named index is missing or can't serve it.
  std::string sql(select);
  if (!q.IsPostgres()) sql.insert(sql.find(" JOIN customers"), fmt::format(" INDEXED BY {}", index));
  return sql;
}

// at is the position of the first badge column: 21 in a board row, 1 in BookingBadges. The id
// comes in separately because the badge columns don't include it.
BookingBadge ScanBadge(const Row& r, std::string id, int at) {
  using OS = std::optional<std::string>;
  return BookingBadge{std::move(id),
                      r.Get<OS>(at),
                      r.Get<OS>(at + 1),
                      r.Get<OS>(at + 2),
                      r.Get<OS>(at + 3),
                      r.Get<OS>(at + 4),
                      r.Get<OS>(at + 5),
                      r.Get<OS>(at + 6),
                      r.Get<OS>(at + 7),
                      r.Get<OS>(at + 8),
                      r.Get<std::string>(at + 9),
                      r.Get<std::optional<std::int64_t>>(at + 10),
                      r.Get<std::optional<std::int64_t>>(at + 11)};
}

// Stays longer than this many nights are in the partial index of long stays (migration 00051).
constexpr std::int64_t kShortStayDays = 7;

// Also fits board rows, since those begin with the same columns; what follows position 20 is left
// to the caller.
BookingSummary ScanSummary(const Row& r) {
  BookingSummary s;
  s.ID = r.Get<std::string>(0);
  s.Code = r.Get<std::string>(1);
  s.Status = r.Get<std::string>(2);
  s.Channel = r.Get<std::string>(3);
  s.CustomerID = r.Get<std::string>(4);
  s.StartsOn = r.Get<calendar::Date>(5);
  s.EndsOn = r.Get<calendar::Date>(6);
  s.Slots = calendar::Slots(r.Get<std::string>(7));
  s.IsSeasonPass = r.Get<bool>(8);
  s.TotalAmount = r.Get<money::Cents>(9);
  s.PaidAmount = r.Get<money::Cents>(10);
  s.NotesCustomer = r.Get<std::string>(11);
  s.NotesInternal = r.Get<std::string>(12);
  s.Version = r.Get<std::int64_t>(13);
  s.Test = r.Get<bool>(14);
  s.FirstName = r.Get<std::string>(15);
  s.LastName = r.Get<std::string>(16);
  s.AnonymizedAt = r.Get<std::optional<Instant>>(17);
  s.Tags = FromJSONColumn<std::vector<std::string>>(r.At(18));
  s.HasExtras = r.Get<bool>(19);
  s.PartnerAmount = r.Get<money::Cents>(20);
  return s;
}

// Both release statements select these six columns in this order. The last one may be NULL, which
// gives an empty optional.
ActiveSeasonRelease ScanRelease(const Row& r) {
  return ActiveSeasonRelease{r.Get<std::string>(0),    r.Get<std::string>(1), r.Get<std::string>(2),
                             r.Get<calendar::Date>(3), r.Get<std::string>(4), r.Get<std::optional<std::string>>(5)};
}

}  // namespace

namespace {

// The spots of the filters in the views' order, scanned by scan over the columns.
template <class T, class Scan>
std::vector<T> SpotsWhere(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view columns,
                          std::string_view map_id, const std::optional<std::vector<std::string>>& zone_ids,
                          const std::optional<std::vector<std::string>>& spot_ids, bool active_only, Scan scan) {
  // Checked before the early returns, so an invalid scope is noticed even when the filters already
  // rule out any spot.
  scope.MustBeValid();
  // An absent filter means no restriction, while a filter that is present but empty asks for
  // nothing and is answered without a query.
  if ((zone_ids && zone_ids->empty()) || (spot_ids && spot_ids->empty())) return {};
  Args args{scope.ID()};
  auto sql = fmt::format("SELECT {} FROM spots AS sp WHERE sp.establishment_id = $1", columns);
  // An empty map id stands for all maps. An implausible one can't match a spot and returns before
  // it reaches the database.
  if (!map_id.empty()) {
    if (!PlausibleID(map_id)) return {};
    AndBound(sql, args, "sp.map_id =", std::string(map_id));
  }
  // If the list holds only implausible ids, InIDs yields NULL and the result is empty; it doesn't
  // fall back to all zones.
  if (zone_ids) sql += " AND sp.zone_id IN (" + InIDs(args, *zone_ids) + ")";
  if (spot_ids) sql += " AND sp.id IN (" + InIDs(args, *spot_ids) + ")";
  if (active_only) AndBound(sql, args, "sp.active =", true);
  // The id at the end settles ties, so spots with equal labels come in the same order on each
  // read.
  sql += " ORDER BY sp.map_id, sp.row_label, sp.number, sp.label, sp.id";
  return ReadAll<T>(ctx, q, "inventory spots", sql, args, scan);
}

// The positions follow the column list written out in InventorySpotHeads.
SpotHead ScanSpotHead(const Row& r) {
  return SpotHead{r.Get<std::string>(0), r.Get<std::string>(1), r.Get<std::string>(2), r.Get<std::string>(3),
                  r.Get<std::string>(4), r.Get<std::string>(5), r.Get<bool>(6),        r.Get<bool>(7)};
}

}  // namespace

// Full spot rows; the filters and the order are those of SpotsWhere, shared with the shorter heads
// below.
std::vector<Spot> InventorySpots(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 std::string_view map_id, const std::optional<std::vector<std::string>>& zone_ids,
                                 const std::optional<std::vector<std::string>>& spot_ids, bool active_only) {
  return SpotsWhere<Spot>(ctx, q, scope, SpotColumns("sp"), map_id, zone_ids, spot_ids, active_only, ScanSpot);
}

std::vector<SpotHead> InventorySpotHeads(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                         std::string_view map_id,
                                         const std::optional<std::vector<std::string>>& zone_ids,
                                         const std::optional<std::vector<std::string>>& spot_ids, bool active_only) {
  // Only the eight columns of a head are selected, in the order ScanSpotHead reads them.
  return SpotsWhere<SpotHead>(ctx, q, scope,
                              "sp.id, sp.map_id, sp.zone_id, sp.label, sp.row_label, sp.kind, sp.active, "
                              "sp.online_excluded",
                              map_id, zone_ids, spot_ids, active_only, ScanSpotHead);
}

// Answers from heads already in memory what InventorySpotHeads would ask the database, without the
// filter by spot id. The order of the input is kept, so the result is sorted as the views need
// only if the input was. The input must also contain inactive spots when active_only is false.
std::vector<SpotHead> SpotHeadsAmong(const std::vector<SpotHead>& all, std::string_view map_id,
                                     const std::optional<std::vector<std::string>>& zone_ids, bool active_only) {
  // Ids are compared as text, as the statement's plausible ids are: an implausible one matches none.
  if ((zone_ids && zone_ids->empty()) || (!map_id.empty() && !PlausibleID(map_id))) return {};
  std::vector<SpotHead> out;
  for (const auto& sp : all) {
    if (active_only && !sp.Active) continue;
    if (!map_id.empty() && sp.MapID != map_id) continue;
    // As in the statement, an absent zone list lets each zone through.
    if (zone_ids && std::find(zone_ids->begin(), zone_ids->end(), sp.ZoneID) == zone_ids->end()) continue;
    out.push_back(sp);
  }
  return out;
}

namespace {

// One of the establishment's tokens (a column of inventory_versions); empty when it has none.
std::string TokenOf(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view column) {
  // The column name is written into the SQL text and can't be bound as a value, so it must be a
  // fixed name from the code, as both callers pass it.
  scope.MustBeValid();
  return Read(column, [&] {
    auto rs = q.Query(ctx, fmt::format("SELECT {} FROM inventory_versions WHERE establishment_id = $1", column),
                      {scope.ID()});
    auto r = rs.Next();
    // An establishment without a row in inventory_versions gets an empty token, not an error.
    return r ? r->Get<std::string>(0) : std::string();
  });
}

}  // namespace

// Reads a column of its own, apart from the token that InventoryVersionOf returns.
std::string SpotsVersionOf(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  return TokenOf(ctx, q, scope, "spots_version");
}

std::vector<Zone> InventoryZones(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 const std::optional<std::vector<std::string>>& zone_ids) {
  scope.MustBeValid();
  // Without a list all zones are read; an empty list gives none.
  if (zone_ids && zone_ids->empty()) return {};
  Args args{scope.ID()};
  auto sql = fmt::format("SELECT {} FROM zones AS z WHERE z.establishment_id = $1", ZoneColumns("z"));
  if (zone_ids) sql += " AND z.id IN (" + InIDs(args, *zone_ids) + ")";
  // Code and id decide between zones with the same sort order.
  sql += " ORDER BY z.sort_order, z.code, z.id";
  return ReadAll<Zone>(ctx, q, "inventory zones", sql, args, ScanZone);
}

std::vector<Pool> InventoryPools(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 const std::optional<std::vector<std::string>>& pool_ids) {
  scope.MustBeValid();
  if (pool_ids && pool_ids->empty()) return {};
  Args args{scope.ID()};
  auto sql = fmt::format("SELECT {} FROM pools AS pl WHERE pl.establishment_id = $1", PoolColumns("pl"));
  if (pool_ids) sql += " AND pl.id IN (" + InIDs(args, *pool_ids) + ")";
  // True sorts above false, so descending order puts the system-managed pools first, then the
  // others by id.
  sql += " ORDER BY pl.system_managed DESC, pl.id ASC";
  return ReadAll<Pool>(ctx, q, "inventory pools", sql, args, ScanPool);
}

// Maps a component code to the id of its pool. Untracked components and those without a pool are
// absent from the map, so a caller must treat a missing code as not tracked.
std::map<std::string, std::string> TrackedComponentPools(const Context& ctx, Querier& q,
                                                         const EstablishmentScope& scope,
                                                         const std::optional<std::vector<std::string>>& codes) {
  scope.MustBeValid();
  std::map<std::string, std::string> out;
  if (codes && codes->empty()) return out;
  Args args{scope.ID(), true};
  std::string sql = "SELECT code, pool_id FROM components WHERE establishment_id = $1 AND tracked = $2 AND pool_id IS NOT NULL";
  // Codes go through InValues and not InIDs, because a code is not a row id and would be dropped
  // by the id check.
  if (codes) sql += " AND code IN (" + InValues(args, *codes) + ")";
  Read("tracked component pools", [&] {
    auto rs = q.Query(ctx, sql, args);
    while (auto r = rs.Next()) out[r->Get<std::string>(0)] = r->Get<std::string>(1);
  });
  return out;
}

std::vector<ClosureDay> ClosureDaysInRange(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                           calendar::Date first, calendar::Date last) {
  // Both ends of the range count, so first equal to last asks for a single day, and a reversed
  // range finds nothing.
  scope.MustBeValid();
  auto sql = fmt::format(
      "SELECT {} FROM closure_days AS cd WHERE cd.establishment_id = $1 AND cd.date >= $2 AND cd.date <= $3 "
      "ORDER BY cd.date",
      kClosureCols);
  return ReadAll<ClosureDay>(ctx, q, "closure days in range", sql, {scope.ID(), first, last}, ScanClosureDay);
}

// Two spans overlap when each begins no later than the other ends. A season from 2026-05-01 to
// 2026-09-30 is therefore found for a range starting on 2026-09-30, on the strength of that one
// shared day.
std::vector<Season> SeasonsOverlapping(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                       calendar::Date first, calendar::Date last) {
  scope.MustBeValid();
  auto sql = fmt::format(
      "SELECT {} FROM seasons AS sn WHERE sn.establishment_id = $1 AND sn.opens_on <= $2 AND sn.closes_on >= $3 "
      "ORDER BY sn.opens_on",
      kSeasonCols);
  // last is bound before first here, because $2 is compared with the opening day and $3 with the
  // closing day.
  return ReadAll<Season>(ctx, q, "seasons overlapping", sql, {scope.ID(), last, first}, ScanSeason);
}

Pack GetPackForInventory(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  return GetPack(ctx, q, scope, id);
}

// The result doesn't follow the order of ids: the statement has no ORDER BY, repeated ids give one
// row, and ids unknown to the establishment are left out silently. Callers have to match rows by
// their ID.
std::vector<BookingSummary> BookingSummariesByID(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                 const std::vector<std::string>& ids) {
  scope.MustBeValid();
  auto plausible = DistinctRowIDs(ids);
  if (plausible.empty()) return {};
  Args args{scope.ID()};
  auto sql = std::string(kSummarySelect) + " AND bk.id IN (" + BindIn(args, plausible) + ")";
  return ReadAll<BookingSummary>(ctx, q, "booking summaries", sql, args, ScanSummary);
}

namespace {

// A narrow select for labels, without notes, tags or the probe for extras. It keeps the " JOIN
// customers" text that SummarySelectIndexed needs, and ScanLabel reads its nine columns in order.
constexpr std::string_view kLabelSelect =
    "SELECT bk.id, bk.code, bk.status, bk.channel, c.first_name, c.last_name, bk.total_amount, bk.paid_amount, "
    "bk.partner_amount FROM bookings AS bk JOIN customers AS c ON c.id = bk.customer_id WHERE bk.establishment_id = $1";

BookingLabel ScanLabel(const Row& r) {
  return BookingLabel{r.Get<std::string>(0), r.Get<std::string>(1), r.Get<std::string>(2),
                      r.Get<std::string>(3), r.Get<std::string>(4), r.Get<std::string>(5),
                      r.Get<money::Cents>(6),  r.Get<money::Cents>(7),  r.Get<money::Cents>(8)};
}

// The long-stay condition of the partial index, as its migration writes it.
std::string_view LongStay(const Querier& q) {
  // SQLite has no date type, so the difference in days goes through julianday. The 7 is the value
  // of kShortStayDays and part of the index condition; all of them must change together, or the
  // partial index no longer covers the stays that the other range leaves out.
  return q.IsPostgres() ? "bk.ends_on - bk.starts_on > 7" : "julianday(bk.ends_on) - julianday(bk.starts_on) > 7";
}

}  // namespace

// Follows the same rules as BookingSummariesByID: implausible ids are dropped, and rows come in no
// set order.
std::vector<BookingLabel> BookingLabelsByID(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            const std::vector<std::string>& ids) {
  scope.MustBeValid();
  auto plausible = DistinctRowIDs(ids);
  if (plausible.empty()) return {};
  Args args{scope.ID()};
  auto sql = std::string(kLabelSelect) + " AND bk.id IN (" + BindIn(args, plausible) + ")";
  return ReadAll<BookingLabel>(ctx, q, "booking labels", sql, args, ScanLabel);
}

std::vector<BookingLabel> BookingLabelsOver(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            calendar::Date first, calendar::Date last) {
  scope.MustBeValid();
  // Two index ranges, as for one day: the stays begun from the week before first up to last,
  // and the longer ones begun earlier, which the partial index of long stays holds.
  Args args{scope.ID(), first, last, first.AddDays(-kShortStayDays)};
  // With first on 10 July, $4 is 3 July. A stay from 3 to 12 July falls in the first range, one
  // from 2 to 10 July in the second. A stay begun before 3 July that reaches 10 July has at least
  // 8 nights, so the long-stay condition excludes no booking and only lets the partial index be
  // used. The start day decides the range, so UNION ALL returns no booking twice.
  auto sql = SummarySelectIndexed(q, "bookings_establishment_dates_idx", kLabelSelect) +
             " AND bk.starts_on >= $4 AND bk.starts_on <= $3 AND bk.ends_on >= $2 UNION ALL " +
             SummarySelectIndexed(q, "bookings_establishment_long_ends_idx", kLabelSelect) +
             " AND bk.starts_on < $4 AND bk.ends_on >= $2 AND " + std::string(LongStay(q));
  return ReadAll<BookingLabel>(ctx, q, "booking labels over", sql, args, ScanLabel);
}

namespace {

// The select over the bookings in statuses whose stay covers day, as an interval lookup in two
// index ranges: the stays begun in the week before the day, and the longer ones begun earlier,
// which the partial index of long stays holds (same condition as there). Of a share, only its
// bookings: those whose row number on SQLite (which the index entry already holds) or id's hash on
// PostgreSQL falls in it, so that no booking is in two shares or in none. On SQLite the shares
// take runs of 16 row numbers in turn: neighbouring rows share table pages, which each
// connection reads anew after any commit, so a share then reads few pages another one reads.
std::string BookingsOnSQL(const Querier& q, Args& args, calendar::Date day, const std::vector<std::string>& statuses,
                          std::string_view select, const BookingsShare& share = {}) {
  // The statement names $2 and $3 directly, so on entry args must hold the establishment id and
  // nothing else.
  args.insert(args.end(), {Value(day), Value(day.AddDays(-kShortStayDays))});
  // Closes the IN list here, so that the share condition can follow it. The same text goes into
  // both ranges, which thus use the same bound values. With no statuses the list is NULL and no
  // booking matches.
  std::string in = InValues(args, statuses) + ")";
  // The mask Of - 1 picks the low bits. With Of 4 and Index 1 on SQLite, rows 16 to 31 shift to 1
  // and rows 80 to 95 to 5; both give 1 under mask 3 and belong to this share.
  if (share.Of > 1) {
    args.push_back(Value(static_cast<std::int64_t>(share.Of - 1)));
    args.push_back(Value(static_cast<std::int64_t>(share.Index)));
    in += fmt::format(" AND ({} & ${}) = ${}", q.IsPostgres() ? "uuid_hash(bk.id)" : "(bk.rowid >> 4)", args.size() - 1,
                      args.size());
  }
  const std::string_view long_stay = LongStay(q);
  // $3 is the day minus seven. A stay begun exactly on it belongs to the first range only, since
  // the second asks for an earlier start.
  return SummarySelectIndexed(q, "bookings_establishment_dates_idx", select) +
         " AND bk.starts_on >= $3 AND bk.starts_on <= $2 AND bk.ends_on >= $2 AND bk.status IN (" + in +
         " UNION ALL " + SummarySelectIndexed(q, "bookings_establishment_long_ends_idx", select) +
         " AND bk.starts_on < $3 AND bk.ends_on >= $2 AND " + std::string(long_stay) + " AND bk.status IN (" + in;
}

}  // namespace

// Bookings whose first or last day is the given day are included. The union has no ORDER BY, so
// callers must not rely on the order.
std::vector<BookingSummary> BookingSummariesOn(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               calendar::Date day, const std::vector<std::string>& statuses) {
  scope.MustBeValid();
  Args args{scope.ID()};
  auto sql = BookingsOnSQL(q, args, day, statuses, kSummarySelect);
  return ReadAll<BookingSummary>(ctx, q, "booking summaries on", sql, args, ScanSummary);
}

// Joins the result of another share to this one. Summaries, badges, tickets and pack codes belong
// together by index, so all of them have to be appended from the same part; moved lines are a
// plain list of line ids. The elements of part are moved out and should not be read afterwards.
void BoardBookings::Append(BoardBookings&& part) {
  auto move_into = [](auto& to, auto& from) { std::move(from.begin(), from.end(), std::back_inserter(to)); };
  move_into(Summaries, part.Summaries);
  move_into(Badges, part.Badges);
  move_into(Tickets, part.Tickets);
  move_into(PackCodes, part.PackCodes);
  move_into(MovedLines, part.MovedLines);
}

// Reads the board's bookings with their badges, tickets and lines in one statement and folds the
// rows, one per line, into one entry per booking. Calls with the same Of and each Index from 0 to
// Of - 1 together cover the day, and Append puts their results together.
BoardBookings BoardBookingsOn(const Context& ctx, Querier& q, const EstablishmentScope& scope, calendar::Date day,
                              const std::vector<std::string>& statuses, const BookingsShare& share) {
  scope.MustBeValid();
  // BookingsOnSQL uses Of - 1 as a bit mask, which divides evenly only for powers of two: Of 6
  // would give mask 5 and leave shares 2 and 3 empty. Of 1 passes with Index 0 and means the whole
  // day.
  if (share.Of < 1 || share.Of > 64 || share.Of & (share.Of - 1) || share.Index >= share.Of)
    throw std::logic_error("store: bookings share out of range");
  Args args{scope.ID()};
  auto sql = BookingsOnSQL(q, args, day, statuses, kBoardSelect, share);
  // Sort order and id are kept beside the pack code because the rows arrive unordered and are
  // sorted after the read.
  struct Line {
    std::int64_t sort;
    std::string id, code;
  };
  BoardBookings out;
  // Maps a booking id to its index, which is the same in the summaries, badges, tickets and lines.
  std::unordered_map<std::string, std::size_t> at;
  std::vector<std::vector<Line>> lines;
  Read("board bookings on", [&] {
    auto rs = q.Query(ctx, sql, args);
    while (auto r = rs.Next()) {
      auto id = r->Get<std::string>(0);
      // The size before the push is the index the new booking will get. Later rows of the same
      // booking find the existing entry, even if other bookings came between.
      auto [it, fresh] = at.try_emplace(id, out.Summaries.size());
      if (fresh) {
        out.Summaries.push_back(ScanSummary(*r));
        constexpr int kTicket = kSummaryWidth + kBadgeWidth;
        // An entry is added even without a ticket; otherwise the tickets of later bookings would
        // shift against their summaries.
        auto& ticket = out.Tickets.emplace_back();
        // The id is NULL when the join found no valid ticket, and then the other ticket columns
        // are not read.
        if (auto ticket_id = r->Get<std::optional<std::string>>(kTicket))
          ticket = TicketMapMark{std::move(*ticket_id), id, r->Get<std::int64_t>(kTicket + 1),
                                 r->Get<std::string>(kTicket + 2), r->Get<bool>(kTicket + 3),
                                 r->Get<std::int64_t>(kTicket + 4)};
        // The id is moved away only here, after the map has copied it as a key and the ticket has
        // used it.
        out.Badges.push_back(ScanBadge(*r, std::move(id), kSummaryWidth));
        lines.emplace_back();
      }
      // From here the columns are line id, sort order, pack code and the moved mark, at 38 to 41.
      constexpr int kLine = kSummaryWidth + kBadgeWidth + kTicketWidth;
      // For a booking without lines the probes compare with a NULL line id and find nothing, so
      // the mark is false and the NULL id is never read as a string.
      if (r->Get<bool>(kLine + 3)) out.MovedLines.push_back(r->Get<std::string>(kLine));
      // NULL both for a line without a pack and for a booking without lines; neither adds a code.
      if (auto code = r->Get<std::optional<std::string>>(kLine + 2))
        lines[it->second].push_back(
            Line{r->Get<std::int64_t>(kLine + 1), r->Get<std::string>(kLine), std::move(*code)});
    }
    return 0;
  });
  // Bookings without pack codes keep an empty list, so this vector also lines up with the
  // summaries.
  out.PackCodes.resize(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto& ls = lines[i];
    // The line id decides between lines of equal sort order, which makes the order of codes
    // repeatable.
    std::sort(ls.begin(), ls.end(), [](const Line& a, const Line& b) { return std::tie(a.sort, a.id) < std::tie(b.sort, b.id); });
    auto& codes = out.PackCodes[i];
    // Each code is listed once, at its first place: lines with packs A, B and A give A, B.
    for (auto& l : ls)
      if (std::find(codes.begin(), codes.end(), l.code) == codes.end()) codes.push_back(std::move(l.code));
  }
  return out;
}

std::vector<BookingBadge> BookingBadges(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                        const std::vector<std::string>& booking_ids) {
  scope.MustBeValid();
  auto ids = DistinctRowIDs(booking_ids);
  if (ids.empty()) return {};
  Args args{scope.ID()};
  // Selects from bookings alone, without customers, and puts the id in column 0, so the badge
  // starts at column 1. Implausible ids are already gone at this point, and an empty list has
  // returned earlier.
  auto sql = "SELECT bk.id, " VELMORA_BADGE_COLUMNS " FROM bookings AS bk" VELMORA_BADGE_JOINS
             " WHERE bk.establishment_id = $1 AND bk.id IN (" +
             BindIn(args, ids) + ")";
  return ReadAll<BookingBadge>(ctx, q, "booking badges", sql, args,
                               [](const Row& r) { return ScanBadge(r, r.Get<std::string>(0), 1); });
}

// One entry per line, grouped by booking and in line order. The inner join leaves out lines
// without a pack. In this statement pa stands for packs, whereas in the badge joins it is a
// partner.
std::vector<LinePack> LinePacksByBooking(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                         const std::vector<std::string>& booking_ids) {
  scope.MustBeValid();
  auto plausible = DistinctRowIDs(booking_ids);
  if (plausible.empty()) return {};
  Args args{scope.ID()};
  auto sql =
      "SELECT bl.id AS line_id, bl.booking_id, pa.code AS pack_code FROM booking_lines AS bl JOIN packs AS pa ON "
      "pa.id = bl.pack_id WHERE bl.establishment_id = $1 AND bl.booking_id IN (" +
      BindIn(args, plausible) + ") ORDER BY bl.booking_id, bl.sort_order, bl.id";
  return ReadAll<LinePack>(ctx, q, "line packs", sql, args, [](const Row& r) {
    return LinePack{r.Get<std::string>(0), r.Get<std::string>(1), r.Get<std::string>(2)};
  });
}

// Lists the lines still waiting for a spot whose booking touches the range. Empty lists differ in
// meaning: no statuses matches nothing, while no zone ids or no line ids means no such
// restriction.
std::vector<InventoryPendingLine> PendingLinesInRange(const Context& ctx, Querier& q,
                                                      const EstablishmentScope& scope, calendar::Date first,
                                                      calendar::Date last, const std::vector<std::string>& statuses,
                                                      const std::vector<std::string>& zone_ids,
                                                      const std::vector<std::string>& line_ids) {
  scope.MustBeValid();
  // last precedes first because $3 limits the start of the stay and $4 its end.
  Args args{scope.ID(), "pending", last, first};
  std::string sql =
      "SELECT bl.id AS line_id, bl.booking_id, bl.zone_id, bl.pack_id, bk.code, bk.status, bk.customer_id, "
      "c.first_name, c.last_name, bk.starts_on, bk.ends_on, bk.slots, bk.policy_snapshot, pa.requires_spot_kind, "
      "bk.is_season_pass, bk.hold_expires_at FROM booking_lines AS bl JOIN bookings AS bk ON bk.id = bl.booking_id "
      "JOIN customers AS c ON c.id = bk.customer_id JOIN packs AS pa ON pa.id = bl.pack_id "
      "WHERE bl.establishment_id = $1 AND bl.assignment_status = $2 AND bk.starts_on <= $3 AND bk.ends_on >= $4 "
      "AND bk.status IN (" +
      InValues(args, statuses) + ")";
  if (!zone_ids.empty()) sql += " AND bl.zone_id IN (" + InIDs(args, zone_ids) + ")";
  if (!line_ids.empty()) sql += " AND bl.id IN (" + InIDs(args, line_ids) + ")";
  // Earlier stays come first, and the lines of one booking stay together in their own order.
  sql += " ORDER BY bk.starts_on, bk.id, bl.sort_order, bl.id";
  // The positions 0 to 15 follow the select list above; the spot kinds are a JSON list in a column
  // of the pack.
  return ReadAll<InventoryPendingLine>(ctx, q, "pending lines", sql, args, [](const Row& r) {
    InventoryPendingLine l;
    l.LineID = r.Get<std::string>(0);
    l.BookingID = r.Get<std::string>(1);
    l.ZoneID = r.Get<std::string>(2);
    l.PackID = r.Get<std::string>(3);
    l.Code = r.Get<std::string>(4);
    l.Status = r.Get<std::string>(5);
    l.CustomerID = r.Get<std::string>(6);
    l.FirstName = r.Get<std::string>(7);
    l.LastName = r.Get<std::string>(8);
    l.StartsOn = r.Get<calendar::Date>(9);
    l.EndsOn = r.Get<calendar::Date>(10);
    l.Slots = calendar::Slots(r.Get<std::string>(11));
    l.PolicySnapshot = r.Get<JSON>(12);
    l.SpotKinds = FromJSONColumn<std::vector<std::string>>(r.At(13));
    l.IsSeasonPass = r.Get<bool>(14);
    l.HoldExpiresAt = r.Get<std::optional<Instant>>(15);
    return l;
  });
}

// Finds for each customer the spot of their most recent stay that ended before day. Only
// confirmed, checked-in and completed bookings count, and customers without such a stay are absent
// from the map.
std::map<std::string, std::string> PreviousSpots(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                 const std::vector<std::string>& customer_ids, calendar::Date day) {
  scope.MustBeValid();
  std::map<std::string, std::string> out;
  auto plausible = DistinctRowIDs(customer_ids);
  if (plausible.empty()) return out;
  Args args{scope.ID(), day};
  auto sql =
      "SELECT bk.customer_id, bl.spot_id, bk.ends_on FROM booking_lines AS bl JOIN bookings AS bk ON bk.id = "
      "bl.booking_id WHERE bl.establishment_id = $1 AND bk.establishment_id = $1 AND bl.spot_id IS NOT NULL AND "
      "bk.ends_on < $2 AND "
      "bk.customer_id IN (" +
      BindIn(args, plausible) + ") AND bk.status IN (" +
      BindIn(args, {"confirmed", "checked_in", "completed"}) + ") ORDER BY bk.ends_on DESC, bl.id DESC";
  // Rows come latest end first and try_emplace keeps the first one per customer. With stays ended
  // on 10 July at A1 and 20 July at B2, B2 is stored and A1 ignored; on equal end days the higher
  // line id wins.
  Read("previous spots", [&] {
    auto rs = q.Query(ctx, sql, args);
    while (auto r = rs.Next()) out.try_emplace(r->Get<std::string>(0), r->Get<std::string>(1));
  });
  return out;
}

// Releases that were not revoked, over all spots and with both end days included; rows come in no
// set order.
std::vector<ActiveSeasonRelease> ActiveSeasonReleasesInRange(const Context& ctx, Querier& q,
                                                             const EstablishmentScope& scope, calendar::Date first,
                                                             calendar::Date last) {
  scope.MustBeValid();
  return ReadAll<ActiveSeasonRelease>(
      ctx, q, "season releases in range",
      "SELECT sr.id, sr.booking_id, sr.spot_id, sr.date, sr.slot, sr.resold_booking_line_id FROM season_releases AS "
      "sr WHERE sr.establishment_id = $1 AND sr.revoked_at IS NULL AND sr.date >= $2 AND sr.date <= $3",
      {scope.ID(), first, last}, ScanRelease);
}

std::vector<ActiveSeasonRelease> SpotSeasonReleases(const Context& ctx, Querier& q,
                                                    const EstablishmentScope& scope, std::string_view spot_id,
                                                    calendar::Date first, calendar::Date last) {
  scope.MustBeValid();
  // An implausible spot id can't have releases and would fail the id comparison on PostgreSQL.
  if (!PlausibleID(spot_id)) return {};
  return ReadAll<ActiveSeasonRelease>(
      ctx, q, "spot season releases",
      "SELECT sr.id, sr.booking_id, sr.spot_id, sr.date, sr.slot, sr.resold_booking_line_id FROM season_releases AS "
      "sr WHERE sr.establishment_id = $1 AND sr.spot_id = $2 AND sr.revoked_at IS NULL AND sr.date >= $3 AND "
      "sr.date <= $4 ORDER BY sr.date, sr.slot",
      {scope.ID(), std::string(spot_id), first, last}, ScanRelease);
}

namespace {

// A null spot_ids means all spots, while an empty list means none. A hold counts only while its
// expiry is later than now, so one that lapses exactly at now is already free; rows of other kinds
// count whatever their expiry.
std::vector<TakenHalfDay> TakenWhere(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                     const std::vector<std::string>* spot_ids, calendar::Date first,
                                     calendar::Date last, Instant now) {
  scope.MustBeValid();
  Args args{scope.ID(), first, last, now};
  std::string sql = "SELECT sa.spot_id, sa.date, sa.slot FROM spot_allocations AS sa WHERE sa.establishment_id = $1 AND "
                    "sa.date >= $2 AND sa.date <= $3 AND (sa.kind <> 'hold' OR sa.expires_at > $4)";
  if (spot_ids) {
    auto ids = DistinctRowIDs(*spot_ids);
    if (ids.empty()) return {};
    // Only this branch sorts, by spot, date and slot; the read over all spots leaves the order
    // open.
    sql += " AND sa.spot_id IN (" + BindIn(args, ids) + ") ORDER BY sa.spot_id, sa.date, sa.slot";
  }
  return ReadAll<TakenHalfDay>(ctx, q, "spot half-days taken", sql, args, [](const Row& r) {
    return TakenHalfDay{r.Get<std::string>(0), r.Get<calendar::Date>(1), r.Get<std::string>(2)};
  });
}

}  // namespace

std::vector<TakenHalfDay> SpotHalfDaysTaken(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            const std::vector<std::string>& spot_ids, calendar::Date first,
                                            calendar::Date last, Instant now) {
  // Passes the address of the list, so an empty list stays distinct from the null pointer used for
  // all spots.
  return TakenWhere(ctx, q, scope, &spot_ids, first, last, now);
}

std::vector<TakenHalfDay> HalfDaysTaken(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                        calendar::Date first, calendar::Date last, Instant now) {
  return TakenWhere(ctx, q, scope, nullptr, first, last, now);
}

DayMovements DayMovementsOn(const Context& ctx, Querier& q, const EstablishmentScope& scope, calendar::Date day,
                            const std::vector<std::string>& statuses) {
  // A booking outside the given statuses is not counted, so checked_in must be among them for that
  // count to be more than zero.
  return DayMovementsOf(BookingSummariesOn(ctx, q, scope, day, statuses), day);
}

// Expects bookings that cover the day, since the checked-in count doesn't look at dates. One
// booking can count several times: a one-day stay that is checked in adds to arrivals, departures
// and checked-in. Season passes are left out of the first two but do count as checked in.
DayMovements DayMovementsOf(const std::vector<BookingSummary>& on_day, calendar::Date day) {
  DayMovements m;
  for (const auto& b : on_day) {
    if (b.StartsOn == day && !b.IsSeasonPass) ++m.Arrivals;
    if (b.EndsOn == day && !b.IsSeasonPass) ++m.Departures;
    if (b.Status == "checked_in") ++m.CheckedIn;
  }
  return m;
}

// Returns an opaque token, empty when the establishment has no row yet.
std::string InventoryVersionOf(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  return TokenOf(ctx, q, scope, "version");
}

InventoryState InventoryStateOf(const Context& ctx, Querier& q, const EstablishmentScope& scope, Instant now) {
  scope.MustBeValid();
  // Each lapse is a seek in the expiry index: only hold rows carry an expiry. Written as the first
  // row in index order rather than min(), whose plan for any moment PostgreSQL costs as a walk over
  // the index: it then planned the statement afresh on every read.
  return Read("inventory state", [&] {
    // Three scalar subqueries give exactly one row even if no table has a match, so QueryOne
    // always has something to return and missing values arrive as NULL.
    auto r = q.QueryOne(ctx,
                        "SELECT (SELECT version FROM inventory_versions WHERE establishment_id = $1), "
                        "(SELECT expires_at FROM spot_allocations WHERE establishment_id = $1 AND expires_at > $2 "
                        "ORDER BY establishment_id, expires_at LIMIT 1), "
                        "(SELECT expires_at FROM pool_allocations WHERE establishment_id = $1 AND expires_at > $2 "
                        "ORDER BY establishment_id, expires_at LIMIT 1)",
                        {scope.ID(), now});
    InventoryState st{r.Get<std::optional<std::string>>(0).value_or(""), r.Get<std::optional<Instant>>(1)};
    // Keeps the earlier of the two expiries: with a spot hold until 10:15 and a pool hold until
    // 10:05 the next lapse is 10:05. If only one exists it is used, and with neither NextLapse
    // stays empty.
    if (auto pool = r.Get<std::optional<Instant>>(2); pool && (!st.NextLapse || *pool < *st.NextLapse))
      st.NextLapse = pool;
    return st;
  });
}

}  // namespace velmora::store
