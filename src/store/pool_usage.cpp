/*
 * Keeps per-pool, per-date and per-slot counters in pool_usage, and the allocation rows that
 * account for them in pool_allocations. A counter row has to exist before it can be consumed or
 * adjusted, so EnsurePoolUsageRows comes first; ConsumePool then raises counters within limits,
 * while ApplyPoolDeltas moves them without a check here. Allocation rows are inserted, deleted and
 * confirmed separately, and the functions that remove or change them return the affected rows.
 * PoolOccupancyInRange sums the live allocation rows directly, without reading the counters.
 * Statements are limited to the scope's establishment.
 */
#include "store/pool_usage.h"

#include <algorithm>

#include <fmt/format.h>

#include "store/collect.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/rows_sql.h"
#include "store/types.h"

namespace velmora::store {
namespace {

// Rows per INSERT, which bounds the arguments of one statement: 1000 rows go out as 400, 400 and
// 200. With 13 columns a full allocation batch carries 5200 values.
constexpr std::size_t kInsertBatch = 400;
constexpr std::string_view kUsageColumns = "establishment_id, pool_id, date, slot, used, held, online_used, updated_at";

// Reads by index in kUsageColumns order, so the two must change together.
PoolUsage ScanPoolUsage(const Row& r) {
  return PoolUsage{r.Get<std::string>(0), r.Get<std::string>(1),  r.Get<calendar::Date>(2), r.Get<std::string>(3),
                   r.Get<std::int64_t>(4), r.Get<std::int64_t>(5), r.Get<std::int64_t>(6),  r.Get<Instant>(7)};
}

}  // namespace

void EnsurePoolUsageRows(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                         const std::vector<PoolKey>& keys, Instant at) {
  scope.MustBeValid();
  std::vector<PoolKey> clean;
  for (const auto& k : keys) {
    // Keys with an implausible pool id are dropped without an error, and ConsumePool later answers
    // false for them.
    if (PlausibleID(k.PoolID)) clean.push_back(k);
  }
  const auto width = ColumnCount(kUsageColumns);
  for (std::size_t i = 0; i < clean.size(); i += kInsertBatch) {
    Args args;
    auto values = InsertValues(clean, i, std::min(clean.size(), i + kInsertBatch), width, args, [&](const PoolKey& k) {
      // The three zeros are used, held and online_used; the values follow kUsageColumns.
      return Args{scope.ID(), k.PoolID, k.Date, k.Slot, 0, 0, 0, at};
    });
    Write("ensure pool usage", [&] {
      // The conflict clause lets two transactions ensure the same key: the later one leaves the
      // existing counters and updated_at alone.
      q.Exec(ctx,
             fmt::format("INSERT INTO pool_usage ({}) VALUES {} ON CONFLICT (pool_id, date, slot) DO NOTHING",
                         kUsageColumns, values),
             args);
    });
  }
}

// Checks and changes the row in one UPDATE, so there is no gap between reading the counters and
// raising them. With Capacity 10, used 6 and held 2, N of 2 reaches 10 and passes, while N of 3
// would reach 11 and matches no row.
bool ConsumePool(const Context& ctx, Querier& q, const EstablishmentScope& scope, const PoolConsumption& c,
                 Instant at) {
  scope.MustBeValid();
  if (!PlausibleID(c.Key.PoolID)) return false;
  Args args;
  std::string set = fmt::format("{} = {} + {}, updated_at = {}", c.Hold ? "held" : "used", c.Hold ? "held" : "used",
                                rows::Bind(args, c.N), rows::Bind(args, at));
  // Giving a limit counts the units as online even when Online is false; otherwise the limit would
  // be compared with a counter that these units never raised.
  if (c.Online || c.OnlineLimit) set += " , online_used = online_used + " + rows::Bind(args, c.N);
  std::string where = "establishment_id = " + rows::Bind(args, scope.ID()) + " AND pool_id = " +
                      rows::Bind(args, c.Key.PoolID) + " AND date = " + rows::Bind(args, c.Key.Date) +
                      " AND slot = " + rows::Bind(args, c.Key.Slot);
  // The guard is evaluated on the row being changed, after any concurrent writer committed.
  where += " AND used + held + " + rows::Bind(args, c.N) + " <= " + rows::Bind(args, c.Capacity);
  // Part of the same condition, so both limits hold or nothing changes. With online_used 3 and a
  // limit of 4, N of 2 is refused even if capacity remains.
  if (c.OnlineLimit) {
    where += " AND online_used + " + rows::Bind(args, c.N) + " <= " + rows::Bind(args, *c.OnlineLimit);
  }
  // One changed row is success. Zero rows can mean a missing counter row or a passed limit, and
  // the caller cannot tell which from the result.
  return Write("consume pool",
               [&] { return q.Exec(ctx, "UPDATE pool_usage SET " + set + " WHERE " + where, args) == 1; });
}

// Sends one UPDATE per delta in the order given, so callers that sort by PoolKey lock rows in a
// common order. If a later delta fails, nothing here undoes the earlier ones.
void ApplyPoolDeltas(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                     const std::vector<PoolDelta>& deltas, Instant at) {
  scope.MustBeValid();
  for (const auto& d : deltas) {
    // An all-zero delta is skipped entirely, so it does not move updated_at either.
    if ((d.Used == 0 && d.Held == 0 && d.Online == 0) || !PlausibleID(d.Key.PoolID)) continue;
    Write("apply pool delta", [&] {
      // The number of changed rows is not looked at: a delta for a missing counter row has no
      // effect and raises no error.
      q.Exec(ctx,
             "UPDATE pool_usage SET used = used + $1, held = held + $2, online_used = online_used + $3, "
             "updated_at = $4 WHERE establishment_id = $5 AND pool_id = $6 AND date = $7 AND slot = $8",
             {d.Used, d.Held, d.Online, at, scope.ID(), d.Key.PoolID, d.Key.Date, d.Key.Slot});
    });
  }
}

PoolUsage GetPoolUsage(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view pool_id,
                       calendar::Date date, std::string_view slot) {
  scope.MustBeValid();
  // Answer for a missing row or an implausible pool id: the requested key with zero counters and a
  // default UpdatedAt. No row is created.
  PoolUsage zero{scope.ID(), std::string(pool_id), date, std::string(slot)};
  if (!PlausibleID(pool_id)) return zero;
  auto row = Read("get pool usage", [&] {
    return q.QueryRow(ctx,
                      fmt::format("SELECT {} FROM pool_usage WHERE establishment_id = $1 AND pool_id = $2 AND "
                                  "date = $3 AND slot = $4",
                                  kUsageColumns),
                      {scope.ID(), pool_id, date, slot});
  });
  return row ? ScanPoolUsage(*row) : zero;
}

std::vector<PoolUsage> ListPoolUsage(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                     const std::vector<std::string>& pool_ids, calendar::Date from,
                                     calendar::Date to) {
  scope.MustBeValid();
  auto ids = rows::DistinctIDs(pool_ids);
  // Without ids the IN list would be empty, so the answer is given without a query.
  if (ids.empty()) return {};
  // These take $1 to $3, as written in the SQL; the pool ids are appended after them. Both dates
  // are inclusive.
  Args args{scope.ID(), from, to};
  auto sql = fmt::format(
      "SELECT {} FROM pool_usage WHERE establishment_id = $1 AND date >= $2 AND date <= $3 AND pool_id IN ({}) "
      "ORDER BY pool_id, date, slot",
      kUsageColumns, rows::AppendIn(args, ids));
  return rows::Prefixed("store: list pool usage",
                        [&] { return Collect<PoolUsage>(ctx, q, sql, args, ScanPoolUsage); });
}

void InsertPoolAllocations(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                           std::vector<PoolAllocation> rows) {
  scope.MustBeValid();
  const auto width = ColumnCount(kPoolAllocationColumns);
  // Overwrites whatever establishment the rows carried, so they cannot land in another one. The
  // rows were taken by value, so the caller's own copies do not receive the id.
  for (auto& r : rows) r.EstablishmentID = scope.ID();
  for (std::size_t i = 0; i < rows.size(); i += kInsertBatch) {
    Args args;
    auto values =
        InsertValues(rows, i, std::min(rows.size(), i + kInsertBatch), width, args, [](const PoolAllocation& r) {
          return Args{r.ID,        r.EstablishmentID, r.PoolID,    r.Date,   r.Slot,      r.Kind,     r.Channel,
                      r.Quantity, r.BookingID,        r.BookingLineID, r.HoldID, r.ExpiresAt, r.CreatedAt};
        });
    // Unlike the counter rows there is no conflict clause: a row that the table refuses fails its
    // whole batch, after earlier batches were already sent.
    Write("insert pool allocations", [&] {
      q.Exec(ctx, fmt::format("INSERT INTO pool_allocations ({}) VALUES {}", kPoolAllocationColumns, values), args);
    });
  }
}

std::vector<PoolAllocation> DeletePoolAllocations(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                  const AllocationOwner& owner) {
  scope.MustBeValid();
  // Comes before Validate, so an owner naming a block or a spot gets an empty list without being
  // validated.
  if (!owner.BlockID.empty() || !owner.SpotID.empty()) return {};
  owner.Validate();
  Args args;
  // RETURNING hands back the deleted rows, from which the caller can work out how far to lower the
  // counters.
  auto sql = "DELETE FROM pool_allocations WHERE " + owner.Filter(scope, args) + " RETURNING " +
             std::string(kPoolAllocationColumns);
  return rows::Prefixed("store: delete pool allocations",
                        [&] { return Collect<PoolAllocation>(ctx, q, sql, args, ScanPoolAllocation); });
}

std::vector<PoolAllocation> ConfirmPoolHolds(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                             std::string_view booking_id, Instant now) {
  scope.MustBeValid();
  if (!PlausibleID(booking_id)) return {};
  // A hold expiring exactly at now is no longer live and stays as it is. Confirmed rows lose their
  // expiry and stop being holds, so a second call for the same booking does not return them again.
  auto sql = fmt::format(
      "UPDATE pool_allocations SET kind = $1, expires_at = NULL WHERE establishment_id = $2 AND booking_id = $3 AND "
      "kind = $4 AND expires_at > $5 RETURNING {}",
      kPoolAllocationColumns);
  return rows::Prefixed("store: confirm pool holds", [&] {
    return Collect<PoolAllocation>(ctx, q, sql, {"booking", scope.ID(), booking_id, "hold", now},
                                   ScanPoolAllocation);
  });
}

// Adds up bookings and unexpired holds from the allocation rows. Online overlaps the other two
// sums: 3 booked at the desk and 2 held through another channel give used 3, held 2 and online 2,
// so the total is 5 and not 7.
std::vector<PoolOccupancy> PoolOccupancyInRange(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                const std::vector<std::string>& pool_ids, calendar::Date from,
                                                calendar::Date to, Instant now, std::string_view ignore_booking,
                                                std::string_view ignore_hold) {
  scope.MustBeValid();
  auto ids = rows::DistinctIDs(pool_ids);
  if (ids.empty()) return {};
  // The order fixes $1 to $4 in the text below; pool ids and ignored owners are bound after them.
  Args args{scope.ID(), from, to, now};
  std::string sql =
      "SELECT pla.pool_id, pla.date, pla.slot, "
      "COALESCE(SUM(CASE WHEN pla.kind = 'booking' THEN pla.quantity ELSE 0 END), 0) AS used, "
      "COALESCE(SUM(CASE WHEN pla.kind = 'hold' THEN pla.quantity ELSE 0 END), 0) AS held, "
      "COALESCE(SUM(CASE WHEN pla.channel <> 'desk' THEN pla.quantity ELSE 0 END), 0) AS online "
      "FROM pool_allocations AS pla WHERE pla.establishment_id = $1 AND pla.date >= $2 AND pla.date <= $3 AND "
      "(pla.kind <> 'hold' OR pla.expires_at > $4) AND pla.pool_id IN (" +
      rows::AppendIn(args, ids) + ")";
  // Adds to the WHERE condition, so it has to come before GROUP BY.
  sql += rows::ExceptOwners(args, "pla", ignore_booking, ignore_hold);
  sql += " GROUP BY pla.pool_id, pla.date, pla.slot";
  return rows::Prefixed("store: pool occupancy", [&] {
    return Collect<PoolOccupancy>(ctx, q, sql, args, [](const Row& r) {
      return PoolOccupancy{r.Get<std::string>(0),  r.Get<calendar::Date>(1), r.Get<std::string>(2),
                           r.Get<std::int64_t>(3), r.Get<std::int64_t>(4),   r.Get<std::int64_t>(5)};
    });
  });
}

}  // namespace velmora::store
