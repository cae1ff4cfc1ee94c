/*
 * Keeps the rows that give a spot, on a date and slot, to a booking, a hold or a block, and
 * handles the pool rows beside them where holds are locked, counted, extended or reclaimed. The
 * functions build SQL text and its Args side by side, then run both on the caller's Querier. A
 * hold stands while its expires_at lies after now; from that instant it can be neither confirmed
 * nor extended, and it may be reclaimed. To reclaim, ExpiredHoldOwners yields the owner lists that
 * LockBookings and DeleteExpiredHoldsOfOwners take. Locks last as long as the transaction, so the
 * lock functions serve a caller that is inside one.
 */
#include "store/spot_allocations.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "store/date.h"
#include "store/errors.h"
#include "store/pool_usage.h"
#include "store/rows_sql.h"
#include "store/types.h"

namespace velmora::store {
namespace {

// Rows per INSERT. At 12 columns a row, a full batch binds 4,800 values, well under PostgreSQL's
// limit of 65,535 parameters a statement. A new column raises that figure by 400.
constexpr std::size_t kInsertBatch = 400;
// Applies to each lock wait, not to LockBookings as a whole: three contended bookings can take
// close to 15 seconds together. The error text there spells out "5s", so the two must change
// together.
constexpr int kLockTimeoutMillis = 5000;

// This order is a contract with SpotArgs, which must list its values the same way, and with
// ScanSpotAllocation, which reads the rows that the DELETE statements return in it.
constexpr std::string_view kSpotColumns =
    "id, establishment_id, spot_id, date, slot, kind, booking_id, booking_line_id, hold_id, block_id, expires_at, "
    "created_at";

Args SpotArgs(const SpotAllocation& r) {
  return {r.ID,     r.EstablishmentID, r.SpotID, r.Date,    r.Slot,      r.Kind,
          r.BookingID, r.BookingLineID, r.HoldID, r.BlockID, r.ExpiresAt, r.CreatedAt};
}

// std::unique drops equal neighbours only, so the sort has to come first. The sorted order matters
// in itself to LockBookings.
std::vector<std::string> SortedUnique(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The PostgreSQL lock time-out fired (SQLSTATE 55P03), however deep the database error sits.
bool IsLockTimedOut(const std::exception_ptr& e) {
  // An error that holds no DatabaseError gives null here and counts as no time-out.
  const auto* db = errors::As<DatabaseError>(e);
  return db != nullptr && db->IsPostgres() && db->SQLState() == "55P03";
}

// Appends a spot or pool owner query's rows to the two lists.
void AppendExpiredOwners(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view table,
                         std::string_view column, const std::vector<std::string>& ids, calendar::Date from,
                         calendar::Date to, Instant now, ExpiredOwners& out) {
  // An empty list must stop here, since "IN ()" is not valid SQL in PostgreSQL.
  auto clean = rows::DistinctIDs(ids);
  if (clean.empty()) return;
  // These five fill $1 to $5 of the text below; AppendIn then adds the ids behind them, so its
  // placeholders start at $6. A value added here shifts the numbers and needs the text changed
  // too.
  Args args{scope.ID(), "hold", now, from, to};
  auto sql = fmt::format(
      "SELECT DISTINCT booking_id, hold_id FROM {} WHERE establishment_id = $1 AND kind = $2 AND expires_at <= $3 "
      "AND date >= $4 AND date <= $5 AND {} IN ({})",
      table, column, rows::AppendIn(args, clean));
  rows::Prefixed("store: expired hold owners", [&] {
    auto rs = q.Query(ctx, sql, args);
    while (auto r = rs.Next()) {
      auto booking = r->Get<std::optional<std::string>>(0);
      auto hold = r->Get<std::optional<std::string>>(1);
      if (booking) {
        // A row that names both a booking and a hold is filed under its booking alone. The same
        // owner may be appended many times, by either table; ExpiredHoldOwners removes the
        // repeats.
        out.BookingIDs.push_back(*booking);
      } else if (hold) {
        out.HoldIDs.push_back(*hold);
      }
    }
  });
}

// Runs the statement (its table as "{}") on the spot and then the pool allocation table; the
// rows it changed, added up.
std::int64_t ExecOnBothTables(const Context& ctx, Querier& q, std::string_view sql, const Args& args) {
  // The text goes through fmt at run time, so it needs "{}" for the table and would need any other
  // brace doubled. Both tables share one Args, so the placeholders must fit both. Keeping spots
  // before pools gives the callers one order of taking row locks.
  std::int64_t n = 0;
  for (std::string_view table : {"spot_allocations", "pool_allocations"}) {
    n += q.Exec(ctx, fmt::format(fmt::runtime(sql), table), args);
  }
  return n;
}

}  // namespace

// Filter takes the first owner that is set, booking before hold before block, and would silently
// ignore a second one. This check must therefore run before a filter is used to delete.
void AllocationOwner::Validate() const {
  int owners = (BookingID.empty() ? 0 : 1) + (HoldID.empty() ? 0 : 1) + (BlockID.empty() ? 0 : 1);
  if (owners != 1) throw errors::Error("store: allocation owner: exactly one owner required");
}

// Builds a WHERE condition and appends its values to args, so text and args belong together and
// must go into the same statement. An empty SpotID or Kind, or an absent From or DateSlots, adds
// no condition. A restriction that is given but can match nothing becomes "1 = 0", so a bad id
// narrows the result to no rows instead of widening it to the owner's whole set.
std::string AllocationOwner::Filter(const EstablishmentScope& scope, Args& args) const {
  // A text that cannot be a row id names no row (and PostgreSQL would refuse it against a uuid).
  auto id_equals = [&](std::string_view column, const std::string& id) {
    return PlausibleID(id) ? fmt::format(" AND {} = {}", column, rows::Bind(args, id)) : std::string(" AND 1 = 0");
  };
  std::string sql = "establishment_id = " + rows::Bind(args, scope.ID());
  if (!BookingID.empty()) {
    sql += id_equals("booking_id", BookingID);
    if (!LineIDs.empty()) {
      // LineIDs was not empty, yet DistinctIDs may leave nothing of it. Dropping the condition
      // then would match every line of the booking.
      auto lines = rows::DistinctIDs(LineIDs);
      sql += lines.empty() ? " AND 1 = 0" : " AND booking_line_id IN (" + rows::AppendIn(args, lines) + ")";
    }
  } else if (!HoldID.empty()) {
    sql += id_equals("hold_id", HoldID);
  } else {
    sql += id_equals("block_id", BlockID);
  }
  if (!SpotID.empty()) sql += id_equals("spot_id", SpotID);
  if (!Kind.empty()) sql += " AND kind = " + rows::Bind(args, Kind);
  if (From) sql += " AND date >= " + rows::Bind(args, *From);
  // Dates are grouped by slot, so AM on the 1st and PM on the 2nd do not also match PM on the 1st.
  // With two AM dates and no PM dates the result is one group: slot = AM and date IN (both). Keys
  // other than AM and PM are ignored.
  if (DateSlots) {
    std::vector<std::string> groups;
    for (std::string_view slot : {"AM", "PM"}) {
      auto it = DateSlots->find(std::string(slot));
      if (it == DateSlots->end() || it->second.empty()) continue;
      std::string dates;
      for (const auto& d : it->second) {
        if (!dates.empty()) dates += ", ";
        dates += rows::Bind(args, d);
      }
      groups.push_back("(slot = " + rows::Bind(args, std::string(slot)) + " AND date IN (" + dates + "))");
    }
    // DateSlots was given but names no date, which means no rows, unlike an absent DateSlots,
    // which means all dates.
    if (groups.empty()) {
      sql += " AND 1 = 0";
    } else {
      std::string joined;
      for (const auto& g : groups) joined += (joined.empty() ? "" : " OR ") + g;
      // The outer parentheses keep the OR between the slots from escaping the establishment and
      // owner conditions before it.
      sql += " AND (" + joined + ")";
    }
  }
  return sql;
}

// At least one of the lists must hold an id, or the text ends in an empty "AND ()";
// DeleteExpiredHoldsOfOwners returns early in that case. The date and spot play no part: an
// owner's lapsed holds match wherever they are.
std::string ExpiredHoldsOfOwnersFilter(const EstablishmentScope& scope, const std::vector<std::string>& booking_ids,
                                       const std::vector<std::string>& hold_ids, Instant now, Args& args) {
  std::string sql = "establishment_id = " + rows::Bind(args, scope.ID()) + " AND kind = " + rows::Bind(args, "hold") +
                    " AND expires_at <= " + rows::Bind(args, now) + " AND (";
  // The lists are joined with OR because a row need match just one of its owners; the parentheses
  // hold that OR inside the expiry and establishment conditions.
  if (!booking_ids.empty()) sql += "booking_id IN (" + rows::AppendIn(args, booking_ids) + ")";
  if (!hold_ids.empty()) {
    if (!booking_ids.empty()) sql += " OR ";
    sql += "hold_id IN (" + rows::AppendIn(args, hold_ids) + ")";
  }
  return sql + ")";
}

// Returns how many rows went in. A spot already taken for that date and slot is skipped without an
// error, so a result below rows.size() is how the caller learns that something was not allocated.
// Each batch is a statement of its own: 1,000 rows go as 400, 400 and 200, and outside a
// transaction the earlier batches stay if a later one fails.
std::int64_t InsertSpotAllocations(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::vector<SpotAllocation> rows) {
  scope.MustBeValid();
  std::int64_t inserted = 0;
  const auto width = ColumnCount(kSpotColumns);
  // The scope decides the establishment, whatever the caller put in the rows.
  for (auto& r : rows) r.EstablishmentID = scope.ID();
  for (std::size_t i = 0; i < rows.size(); i += kInsertBatch) {
    Args args;
    auto values = InsertValues(rows, i, std::min(rows.size(), i + kInsertBatch), width, args, SpotArgs);
    inserted += Write("insert spot allocations", [&] {
      return q.Exec(ctx,
                    fmt::format("INSERT INTO spot_allocations ({}) VALUES {} ON CONFLICT (spot_id, date, slot) DO NOTHING",
                                kSpotColumns, values),
                    args);
    });
  }
  return inserted;
}

namespace {

// The columns of a day's screen, all in spot_allocations_report_idx: the read never visits the table.
constexpr std::string_view kCellColumns =
    "sa.spot_id, sa.date, sa.slot, sa.kind, sa.booking_id, sa.booking_line_id, sa.hold_id, sa.block_id, "
    "sa.expires_at";

// Reads by position, so the indexes must follow kCellColumns. ID, EstablishmentID and CreatedAt
// are not selected and keep their defaults; a caller that needs them has to use
// SpotAllocationsInRange.
SpotAllocation ScanCell(const Row& r) {
  SpotAllocation a;
  a.SpotID = r.Get<std::string>(0);
  a.Date = r.Get<calendar::Date>(1);
  a.Slot = r.Get<std::string>(2);
  a.Kind = r.Get<std::string>(3);
  a.BookingID = r.Get<std::optional<std::string>>(4);
  a.BookingLineID = r.Get<std::optional<std::string>>(5);
  a.HoldID = r.Get<std::optional<std::string>>(6);
  a.BlockID = r.Get<std::optional<std::string>>(7);
  a.ExpiresAt = r.Get<std::optional<Instant>>(8);
  return a;
}

// The select of the rows dated from..to, or "" when the spot list is empty.
std::string RangeSQL(const EstablishmentScope& scope, std::string_view columns,
                     const std::optional<std::vector<std::string>>& spot_ids, calendar::Date from, calendar::Date to,
                     bool skip_expired, Instant now, Args& args) {
  scope.MustBeValid();
  // Replaces whatever args held, because the text below relies on $1 to $3 being these three
  // values. Later values are numbered from there on.
  args = {scope.ID(), from, to};
  std::string sql = "SELECT " + std::string(columns) +
                    " FROM spot_allocations AS sa WHERE sa.establishment_id = $1 AND sa.date >= $2 AND sa.date <= $3";
  // An absent list means every spot, while a list with no usable id means none and gives the empty
  // text that callers take as "no rows, no query".
  if (spot_ids) {
    auto ids = rows::DistinctIDs(*spot_ids);
    if (ids.empty()) return {};
    sql += " AND sa.spot_id IN (" + rows::AppendIn(args, ids) + ")";
  }
  // The end is exclusive: a hold that expires at 10:00 is left out when now is 10:00. Rows of
  // other kinds stay in whatever their expires_at, and a hold without one is dropped, as a
  // comparison with NULL is not true.
  if (skip_expired) sql += " AND (sa.kind <> 'hold' OR sa.expires_at > " + rows::Bind(args, now) + ")";
  return sql;
}

// The columns and the scan function must match, since scan reads by position. The columns also
// need the "sa" alias that RangeSQL gives the table.
template <class Scan>
std::vector<SpotAllocation> AllocationsInRange(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               std::string_view columns, Scan scan,
                                               const std::optional<std::vector<std::string>>& spot_ids,
                                               calendar::Date from, calendar::Date to, bool skip_expired,
                                               Instant now, bool ordered = true) {
  Args args;
  auto sql = RangeSQL(scope, columns, spot_ids, from, to, skip_expired, now, args);
  if (sql.empty()) return {};
  if (ordered) sql += " ORDER BY sa.spot_id, sa.date, sa.slot";
  return rows::Prefixed("store: spot allocations in range",
                        [&] { return Collect<SpotAllocation>(ctx, q, sql, args, scan); });
}

// Ids kept once each, numbered in order of first meeting; NULL is -1.
class Interned {
 public:
  explicit Interned(std::vector<std::string>& ids) : ids_(ids) {}
  std::int32_t Of(const Value& v) {
    if (v.IsNull()) return -1;
    const auto& id = v.Text();
    // The size is read before the id is added, so a new id gets the index it is about to have in
    // ids_. Meeting s1, s2, s1 gives 0, 1, 0. The list must change through this object alone, or
    // the numbers stop matching.
    auto [it, fresh] = at_.try_emplace(id, static_cast<std::int32_t>(ids_.size()));
    if (fresh) ids_.push_back(id);
    return it->second;
  }

 private:
  std::vector<std::string>& ids_;
  std::unordered_map<std::string, std::int32_t> at_;
};

}  // namespace

std::vector<SpotAllocation> SpotAllocationsInRange(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                   const std::optional<std::vector<std::string>>& spot_ids,
                                                   calendar::Date from, calendar::Date to, bool skip_expired,
                                                   Instant now) {
  return AllocationsInRange(ctx, q, scope, SpotAllocationColumns("sa"), ScanSpotAllocation, spot_ids, from, to,
                            skip_expired, now);
}

std::vector<SpotAllocation> SpotAllocationCellsInRange(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                       const std::optional<std::vector<std::string>>& spot_ids,
                                                       calendar::Date from, calendar::Date to, Instant now) {
  return AllocationsInRange(ctx, q, scope, kCellColumns, ScanCell, spot_ids, from, to, true, now);
}

std::vector<SpotAllocation> SpotAllocationCellsOn(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                  calendar::Date day, Instant now) {
  // The last argument drops the ORDER BY, so the rows of the day come in no set order and the
  // caller must not rely on one.
  return AllocationsInRange(ctx, q, scope, kCellColumns, ScanCell, std::nullopt, day, day, true, now, false);
}

// Returns cells that carry indexes into two lists of ids, so an id repeated over many cells is
// stored once. Nothing sorts the rows, so neither the cells nor the numbering have a fixed order
// between calls.
AllocationGrid SpotAllocationGridInRange(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                         const std::optional<std::vector<std::string>>& spot_ids,
                                         calendar::Date from, calendar::Date to, Instant now) {
  Args args;
  const auto sql = RangeSQL(scope, "sa.spot_id, sa.date, sa.slot, sa.kind, sa.booking_id, sa.hold_id, sa.block_id",
                            spot_ids, from, to, true, now, args);
  AllocationGrid out;
  if (sql.empty()) return out;
  // Bookings, holds and blocks share the one Owners list and its numbering; which field of the
  // cell holds the index tells the kind of owner.
  Interned spots(out.Spots), owners(out.Owners);
  rows::Prefixed("store: spot allocation grid", [&] {
    auto rs = q.Query(ctx, sql, args);
    while (auto r = rs.Next()) {
      // The positions follow the column list above, which has no booking_line_id, so they differ
      // from those in ScanCell from 5 on.
      out.Cells.push_back(AllocationGrid::Cell{spots.Of(r->At(0)), owners.Of(r->At(4)), owners.Of(r->At(5)),
                                               owners.Of(r->At(6)), r->Get<calendar::Date>(1),
                                               r->At(2).Text() != "AM", r->At(3).Text()});
    }
  });
  return out;
}

// Joins grids that were numbered apart into one numbering. With spots [s1, s2] in the first and
// [s2, s3] in the second, the result has [s1, s2, s3], and a cell of the second part with Spot 0
// becomes 1. The parts are consumed: their ids and cells are moved out. No parts give an empty
// grid.
AllocationGrid MergedGrids(std::vector<AllocationGrid>&& parts) {
  if (parts.size() == 1) return std::move(parts.front());
  AllocationGrid out;
  std::size_t spots = 0, owners = 0, cells = 0;
  for (const auto& p : parts) {
    spots += p.Spots.size();
    owners += p.Owners.size();
    cells += p.Cells.size();
  }
  // Sized once, so the views into the ids stay valid.
  out.Spots.reserve(spots);
  // The sums count an id once per part, so they are upper bounds and push_back never has to
  // reallocate.
  out.Owners.reserve(owners);
  out.Cells.reserve(cells);
  std::unordered_map<std::string_view, std::int32_t> spot_at, owner_at;
  // Each of a part's ids as numbered in out.
  auto take = [](std::vector<std::string>& ids, std::vector<std::string>& into,
                 std::unordered_map<std::string_view, std::int32_t>& at) {
    std::vector<std::int32_t> numbered(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (auto it = at.find(ids[i]); it != at.end()) {
        numbered[i] = it->second;
        continue;
      }
      numbered[i] = static_cast<std::int32_t>(into.size());
      into.push_back(std::move(ids[i]));
      // The key must view the string now stored in the result; a view of ids[i] would refer to a
      // string that has just been moved from.
      at.emplace(into.back(), numbered[i]);
    }
    return numbered;
  };
  for (auto& p : parts) {
    const auto spot_no = take(p.Spots, out.Spots, spot_at);
    const auto owner_no = take(p.Owners, out.Owners, owner_at);
    // An owner of -1 means none and stays -1. Spot gets no such test below, so each cell must have
    // one.
    auto owner = [&](std::int32_t i) { return i < 0 ? -1 : owner_no[static_cast<std::size_t>(i)]; };
    for (auto& c : p.Cells) {
      c.Spot = spot_no[static_cast<std::size_t>(c.Spot)];
      c.Booking = owner(c.Booking);
      c.Hold = owner(c.Hold);
      c.Block = owner(c.Block);
      out.Cells.push_back(std::move(c));
    }
  }
  return out;
}

// Removes what the owner's filter selects and returns the deleted rows, so the caller can still
// see what was freed. Expiry plays no part here: lapsed and running holds go alike.
std::vector<SpotAllocation> DeleteSpotAllocations(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                  const AllocationOwner& owner) {
  scope.MustBeValid();
  owner.Validate();
  Args args;
  auto sql = "DELETE FROM spot_allocations WHERE " + owner.Filter(scope, args) + " RETURNING " + std::string(kSpotColumns);
  return rows::Prefixed("store: delete spot allocations",
                        [&] { return Collect<SpotAllocation>(ctx, q, sql, args, ScanSpotAllocation); });
}

std::vector<OnlineSpotCount> OnlineSpotCounts(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              const std::vector<std::string>& zone_ids, calendar::Date from,
                                              calendar::Date to, Instant now, std::string_view ignore_booking,
                                              std::string_view ignore_hold) {
  // Counts per zone, date and slot the spots taken by online bookings and holds. A group without
  // such a row is missing from the result, so the caller has to read absence as zero.
  scope.MustBeValid();
  auto ids = rows::DistinctIDs(zone_ids);
  if (ids.empty()) return {};
  Args args{scope.ID(), from, to, now};
  // The LEFT JOINs keep rows that have a booking but no hold, or the reverse. The missing side's
  // channel is NULL, so the OR rests on the other side: an online booking gives true OR NULL,
  // which counts, and a desk booking gives false OR NULL, which does not. A block has neither and
  // is left out.
  std::string sql =
      "SELECT sp.zone_id, sa.date, sa.slot, COUNT(*) AS n FROM spot_allocations AS sa "
      "JOIN spots AS sp ON sp.id = sa.spot_id LEFT JOIN bookings AS bk ON bk.id = sa.booking_id "
      "LEFT JOIN holds AS ho ON ho.id = sa.hold_id WHERE sa.establishment_id = $1 AND sa.date >= $2 AND "
      "sa.date <= $3 AND (sa.kind <> 'hold' OR sa.expires_at > $4) AND (bk.channel <> 'desk' OR ho.channel <> 'desk') "
      "AND sp.zone_id IN (" +
      rows::AppendIn(args, ids) + ")";
  // This must come before GROUP BY, as it extends the WHERE clause. It takes the given booking's
  // and hold's own rows out of the count.
  sql += rows::ExceptOwners(args, "sa", ignore_booking, ignore_hold);
  sql += " GROUP BY sp.zone_id, sa.date, sa.slot";
  return rows::Prefixed("store: online spot counts", [&] {
    return Collect<OnlineSpotCount>(ctx, q, sql, args, [](const Row& r) {
      return OnlineSpotCount{r.Get<std::string>(0), r.Get<calendar::Date>(1), r.Get<std::string>(2),
                             r.Get<std::int64_t>(3)};
    });
  });
}

std::vector<std::string> SpotsWithAllocationsFrom(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                  const std::vector<std::string>& spot_ids, calendar::Date from,
                                                  Instant now) {
  scope.MustBeValid();
  auto ids = rows::DistinctIDs(spot_ids);
  if (ids.empty()) return {};
  Args args{scope.ID(), from, now};
  // The range has no upper end. DISTINCT gives a spot once however many dates it is taken on, in
  // order of id.
  auto sql =
      "SELECT DISTINCT sa.spot_id FROM spot_allocations AS sa WHERE sa.establishment_id = $1 AND sa.date >= $2 AND "
      "(sa.kind <> 'hold' OR sa.expires_at > $3) AND sa.spot_id IN (" +
      rows::AppendIn(args, ids) + ") ORDER BY sa.spot_id";
  return rows::Prefixed("store: spots with allocations", [&] {
    return Collect<std::string>(ctx, q, sql, args, [](const Row& r) { return r.Get<std::string>(0); });
  });
}

BookingHoldState GetBookingHoldState(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                     std::string_view booking_id) {
  scope.MustBeValid();
  return Read("get booking hold state", [&] {
    // Thrown inside Read, so an id that cannot exist passes through the same error handling as a
    // failure of the query itself.
    if (!PlausibleID(booking_id)) throw ErrNoRows;
    auto r = q.QueryOne(ctx,
                        "SELECT id, status, is_season_pass, hold_expires_at FROM bookings WHERE id = $1 AND "
                        "establishment_id = $2",
                        {booking_id, scope.ID()});
    return BookingHoldState{r.Get<std::string>(0), r.Get<std::string>(1), r.Get<bool>(2),
                            r.Get<std::optional<Instant>>(3)};
  });
}

// Setting expires_at to itself changes no value but takes the row locks, which keeps other
// transactions from changing these holds until this one ends. Lapsed holds are locked and counted
// as well.
std::int64_t LockHoldRows(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                          std::string_view booking_id) {
  scope.MustBeValid();
  if (!PlausibleID(booking_id)) return 0;
  return Write("lock hold rows", [&] {
    return ExecOnBothTables(ctx, q,
                            "UPDATE {} SET expires_at = expires_at WHERE establishment_id = $1 AND booking_id = $2 AND "
                            "kind = $3",
                            {scope.ID(), booking_id, "hold"});
  });
}

std::int64_t CountExpiredHoldRows(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                  std::string_view booking_id, Instant now) {
  scope.MustBeValid();
  if (!PlausibleID(booking_id)) return 0;
  return rows::Prefixed("store: count expired holds", [&] {
    std::int64_t n = 0;
    // The test is the exact opposite of the one in ConfirmSpotHolds and ExtendHoldRows. For the
    // same now, a hold with an end is either counted here or open to those two.
    for (std::string_view table : {"spot_allocations", "pool_allocations"}) {
      n += q.QueryOne(ctx,
                      fmt::format("SELECT COUNT(*) FROM {} WHERE establishment_id = $1 AND booking_id = $2 AND kind = $3 "
                                  "AND expires_at <= $4",
                                  table),
                      {scope.ID(), booking_id, "hold", now})
               .Get<std::int64_t>(0);
    }
    return n;
  });
}

// Turns the booking's running holds into rows of the given kind. Clearing expires_at goes with it,
// as such a row no longer ends by itself. Lapsed holds are passed over, so the result can be lower
// than the number of holds. Pool rows are not touched here.
std::int64_t ConfirmSpotHolds(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                              std::string_view booking_id, std::string_view kind, Instant now) {
  scope.MustBeValid();
  if (!PlausibleID(booking_id)) return 0;
  return Write("confirm spot holds", [&] {
    return q.Exec(ctx,
                  "UPDATE spot_allocations SET kind = $1, expires_at = NULL WHERE establishment_id = $2 AND "
                  "booking_id = $3 AND kind = $4 AND expires_at > $5",
                  {kind, scope.ID(), booking_id, "hold", now});
  });
}

// Sets the end outright, so an earlier expires_at shortens the hold. A hold already over at now is
// not revived, even if its row is still there.
std::int64_t ExtendHoldRows(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                            std::string_view booking_id, Instant expires_at, Instant now) {
  scope.MustBeValid();
  if (!PlausibleID(booking_id)) return 0;
  return Write("extend holds", [&] {
    return ExecOnBothTables(ctx, q,
                            "UPDATE {} SET expires_at = $1 WHERE establishment_id = $2 AND booking_id = $3 AND "
                            "kind = $4 AND expires_at > $5",
                            {expires_at, scope.ID(), booking_id, "hold", now});
  });
}

// Looks for lapsed holds on the given spots and pools in the date range, and answers with their
// owners, each once and sorted. It locks nothing, so an owner found here may have extended its
// hold by the time the caller acts.
ExpiredOwners ExpiredHoldOwners(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                const std::vector<std::string>& spot_ids, const std::vector<std::string>& pool_ids,
                                calendar::Date from, calendar::Date to, Instant now) {
  scope.MustBeValid();
  ExpiredOwners out;
  AppendExpiredOwners(ctx, q, scope, "spot_allocations", "spot_id", spot_ids, from, to, now, out);
  AppendExpiredOwners(ctx, q, scope, "pool_allocations", "pool_id", pool_ids, from, to, now, out);
  out.BookingIDs = SortedUnique(std::move(out.BookingIDs));
  out.HoldIDs = SortedUnique(std::move(out.HoldIDs));
  return out;
}

void LockBookings(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                  const std::vector<std::string>& booking_ids) {
  scope.MustBeValid();
  // The time-out and its reset are PostgreSQL settings; on another dialect the updates run without
  // one set here.
  const bool pg = q.IsPostgres();
  if (pg) {
    rows::Prefixed("store: lock bookings",
                   [&] { q.Exec(ctx, fmt::format("SET LOCAL lock_timeout = {}", kLockTimeoutMillis)); });
  }
  // One order for every transaction, so two that reclaim each other's holds wait instead of deadlocking.
  for (const auto& id : SortedUnique(rows::DistinctIDs(booking_ids))) {
    try {
      // Writes the version back unchanged to take the row lock. An id that is not in this
      // establishment updates no row and raises no error.
      q.Exec(ctx, "UPDATE bookings SET version = version WHERE id = $1 AND establishment_id = $2", {id, scope.ID()});
    } catch (...) {
      auto cause = std::current_exception();
      // Contention, not the database failing: the database's own error is kept as text only.
      if (IsLockTimedOut(cause) && !ctx.Done()) {
        throw errors::Error(fmt::format("{}: {}: store: lock bookings: waited more than 5s: {}", ErrConflict.Text(),
                                        ErrBusy.Text(), errors::Text(cause)),
                            {std::make_exception_ptr(ErrConflict), std::make_exception_ptr(ErrBusy)});
      }
      throw errors::Prefix("store: lock bookings", cause);
    }
  }
  if (pg) {
    // SET LOCAL lasts to the end of the transaction, so without this the short time-out would also
    // apply to the caller's later statements. DEFAULT restores the session's default, not a value
    // set earlier in the same transaction.
    rows::Prefixed("store: lock bookings", [&] { q.Exec(ctx, "SET LOCAL lock_timeout TO DEFAULT"); });
  }
}

// Deletes all lapsed holds of these owners, also on spots and dates that the search for owners did
// not cover. The expiry is tested again in the DELETE, so a hold extended past now in the meantime
// survives. The removed rows are returned by table.
ReclaimedHolds DeleteExpiredHoldsOfOwners(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                          const std::vector<std::string>& booking_ids,
                                          const std::vector<std::string>& hold_ids, Instant now) {
  scope.MustBeValid();
  ReclaimedHolds out;
  auto bookings = rows::DistinctIDs(booking_ids);
  auto holds = rows::DistinctIDs(hold_ids);
  if (bookings.empty() && holds.empty()) return out;
  {
    // Each statement needs an Args of its own, because the filter numbers its placeholders from
    // the values already there.
    Args args;
    auto sql = "DELETE FROM spot_allocations WHERE " + ExpiredHoldsOfOwnersFilter(scope, bookings, holds, now, args) +
               " RETURNING " + std::string(kSpotColumns);
    out.Spots = rows::Prefixed("store: reclaim spot holds",
                               [&] { return Collect<SpotAllocation>(ctx, q, sql, args, ScanSpotAllocation); });
  }
  Args args;
  auto sql = "DELETE FROM pool_allocations WHERE " + ExpiredHoldsOfOwnersFilter(scope, bookings, holds, now, args) +
             " RETURNING " + std::string(kPoolAllocationColumns);
  out.Pools = rows::Prefixed("store: reclaim pool holds",
                             [&] { return Collect<PoolAllocation>(ctx, q, sql, args, ScanPoolAllocation); });
  return out;
}

}  // namespace velmora::store
