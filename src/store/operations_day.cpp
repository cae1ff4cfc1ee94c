/*
 * Builds the SQL for three establishment-scoped reads and turns the rows into plain structs. The
 * two list reads share one path: check the scope, reduce the ids, return early when none remain,
 * then bind the ids behind the fixed arguments and collect rows by column position. The season
 * read instead tries up to three queries in turn and stops at the first row. Nothing is kept
 * between calls.
 */
#include "store/operations_day.h"

#include <fmt/format.h>

#include "store/date.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/row_reads.h"
#include "store/types.h"

namespace velmora::store {

namespace {

// CalendarSeason passes rows of these columns to ScanSeason, so list and scan have to change
// together.
constexpr std::string_view kSeasonCols =
    "sn.id, sn.establishment_id, sn.year, sn.opens_on, sn.closes_on, sn.status, sn.version, sn.created_at, "
    "sn.updated_at";

}  // namespace

std::vector<SetupExtra> SetupExtrasByBooking(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                             const std::vector<std::string>& booking_ids) {
  // Checked ahead of the early return, so it runs for an empty id list too.
  scope.MustBeValid();
  auto ids = DistinctRowIDs(booking_ids);
  // PostgreSQL rejects an empty IN ().
  if (ids.empty()) return {};
  // The order fixes $1 and $2 in the text below; BindIn numbers the ids after them, so two ids
  // become $3 and $4.
  Args args{scope.ID(), true};
  // GROUP BY puts NULL line ids together: two whole-booking rows of one extra with quantities 1
  // and 2 come back as one row of 3.
  auto sql =
      "SELECT ble.booking_id, ble.booking_line_id, ble.extra_id, ex.code, ex.map_label, SUM(ble.quantity) AS "
      "quantity FROM booking_line_extras AS ble JOIN extras AS ex ON ex.id = ble.extra_id WHERE "
      "ble.establishment_id = $1 AND ex.establishment_id = $1 AND ex.show_on_map = $2 AND ble.booking_id IN (" +
      BindIn(args, ids) +
      ") GROUP BY ble.booking_id, ble.booking_line_id, ble.extra_id, ex.code, ex.map_label "
      "ORDER BY ble.booking_id, ex.code, ble.extra_id";
  return Read("setup extras", [&] {
    return Collect<SetupExtra>(ctx, q, sql, args, [](const Row& r) {
      return SetupExtra{r.Get<std::string>(0), r.Get<std::optional<std::string>>(1), r.Get<std::string>(2),
                        r.Get<std::string>(3), r.Get<std::string>(4),                  r.Get<std::int64_t>(5)};
    });
  });
}

// A line on spots A and B qualifies through either row, and the outer select then returns its days
// on both; a line with rows only on A matches neither EXISTS.
std::vector<LineSpotDay> SplitLineSpotDays(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                           const std::vector<std::string>& line_ids) {
  scope.MustBeValid();
  auto ids = DistinctRowIDs(line_ids);
  if (ids.empty()) return {};
  Args args{scope.ID()};
  // Each line looked up by the establishment's line index; whether it lies on two spots is a seek
  // on each side of one of its spots.
  auto sql = "SELECT DISTINCT o.booking_line_id, o.spot_id, o.date FROM spot_allocations AS o WHERE "
             "o.establishment_id = $1 AND o.booking_line_id IN (SELECT sa.booking_line_id FROM spot_allocations AS "
             "sa WHERE sa.establishment_id = $1 AND sa.booking_line_id IN (" +
             BindIn(args, ids) +
             ") AND (EXISTS (SELECT 1 FROM spot_allocations AS x WHERE x.establishment_id = $1 AND "
             "x.booking_line_id = sa.booking_line_id AND x.spot_id < sa.spot_id) OR EXISTS (SELECT 1 FROM "
             "spot_allocations AS x WHERE x.establishment_id = $1 AND x.booking_line_id = sa.booking_line_id AND "
             "x.spot_id > sa.spot_id))) "
             "ORDER BY o.booking_line_id, o.date, o.spot_id";
  return Read("split line days", [&] {
    return Collect<LineSpotDay>(ctx, q, sql, args, [](const Row& r) {
      return LineSpotDay{r.Get<std::string>(0), r.Get<std::string>(1), r.Get<calendar::Date>(2)};
    });
  });
}

Season CalendarSeason(const Context& ctx, Querier& q, const EstablishmentScope& scope, calendar::Date day) {
  scope.MustBeValid();
  const std::string select = fmt::format("SELECT {} FROM seasons AS sn WHERE sn.establishment_id = $1", kSeasonCols);
  // With seasons of May to September in 2024 and 2025, July 2024 matches the first step, December
  // 2024 the second (2025), December 2025 the third (2025 again).
  const std::pair<std::string_view, bool> steps[] = {
      {" AND sn.opens_on <= $2 AND sn.closes_on >= $2 ORDER BY sn.opens_on ASC LIMIT 1", true},
      {" AND sn.opens_on > $2 ORDER BY sn.opens_on ASC LIMIT 1", true},
      {" ORDER BY sn.closes_on DESC LIMIT 1", false},
  };
  for (const auto& [tail, with_day] : steps) {
    Args args{scope.ID()};
    // Bound only where the tail names $2, since PostgreSQL refuses a surplus parameter.
    if (with_day) args.emplace_back(day);
    auto season = IfFound(
        [&] { return ReadOneRow<Season>(ctx, q, "calendar season", select + std::string(tail), args, ScanSeason); });
    if (season) return std::move(*season);
  }
  // The last step has no date condition, so coming here means no season row at all.
  throw ErrNotFound;
}

}  // namespace velmora::store
