/*
 * Stores and reads the records of season rollovers, and answers two questions about other tables:
 * which closure days fall in a range and how many passes of a season qualify for renewal. Nothing
 * here updates a record; it is inserted once and then read singly by source season and year, or in
 * pages. The scope's establishment id goes into each statement.
 */
#include "store/season_rollovers.h"

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/row_reads.h"
#include "store/types.h"

namespace velmora::store {
namespace {

// ScanRollover reads these by position 0 to 8 and InsertSeasonRollover binds its nine values in
// the same order, so the three change together.
constexpr std::string_view kColumns =
    "id, establishment_id, source_season_id, target_season_id, target_year, options, result, created_by_user_id, "
    "created_at";
// Selected for ScanClosureDay, so the order has to suit that function.
constexpr std::string_view kClosureColumns = "id, establishment_id, date, slots, reason, version, created_at, updated_at";

SeasonRollover ScanRollover(const Row& r) {
  return SeasonRollover{r.Get<std::string>(0), r.Get<std::string>(1), r.Get<std::string>(2),
                        r.Get<std::string>(3), r.Get<int>(4),         r.Get<JSON>(5),
                        r.Get<JSON>(6),        r.Get<std::optional<std::string>>(7), r.Get<Instant>(8)};
}

// Gives the JSON columns a parseable object when the caller supplied nothing; other content passes
// through unchanged.
JSON OrEmptyObject(JSON j) { return j.Empty() ? JSON("{}") : std::move(j); }

}  // namespace

SeasonRollover GetSeasonRollover(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 std::string_view source_season_id, int target_year) {
  scope.MustBeValid();
  // An implausible id fails like a missing record, without a query.
  if (!PlausibleID(source_season_id)) throw ErrNotFound;
  return ReadOneRow<SeasonRollover>(
      ctx, q, "get season rollover",
      fmt::format("SELECT {} FROM season_rollovers AS sro WHERE sro.establishment_id = $1 AND "
                  "sro.source_season_id = $2 AND sro.target_year = $3",
                  QualifiedColumns("sro", kColumns)),
      {scope.ID(), source_season_id, target_year}, ScanRollover);
}

void InsertSeasonRollover(const Context& ctx, Querier& q, const EstablishmentScope& scope, SeasonRollover row) {
  scope.MustBeValid();
  // row is a copy, so the scope decides the establishment and the caller's value is ignored.
  row.EstablishmentID = scope.ID();
  row.Options = OrEmptyObject(std::move(row.Options));
  row.Result = OrEmptyObject(std::move(row.Result));
  Write("insert season rollover", [&] {
    q.Exec(ctx, fmt::format("INSERT INTO season_rollovers ({}) VALUES ({})", kColumns, Placeholders(1, 9)),
           {row.ID, row.EstablishmentID, row.SourceSeasonID, row.TargetSeasonID, row.TargetYear, row.Options,
            row.Result, row.CreatedByUserID, row.CreatedAt});
  });
}

Page<SeasonRollover> ListSeasonRollovers(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                         std::string_view cursor, int limit) {
  scope.MustBeValid();
  auto page = StartDescPage(cursor, limit);
  // The query text has neither ORDER BY nor LIMIT, because ReadDescPage pages it using the alias
  // and the state from StartDescPage. The small lambda supplies the record's id as the paging key.
  return ReadDescPage<SeasonRollover>(
      ctx, q,
      fmt::format("SELECT {} FROM season_rollovers AS sro WHERE sro.establishment_id = $1",
                  QualifiedColumns("sro", kColumns)),
      {scope.ID()}, "sro", page, ScanRollover, [](const SeasonRollover& r) { return r.ID; },
      "store: list season rollovers");
}

std::vector<ClosureDay> RolloverClosureDays(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            calendar::Date first, calendar::Date last) {
  scope.MustBeValid();
  return errors::Prefixed("store: rollover closure days", [&] {
    // Dates are compared inclusively at both ends, so a first later than last simply yields no
    // days.
    return Collect<ClosureDay>(
        ctx, q,
        fmt::format("SELECT {} FROM closure_days AS cld WHERE cld.establishment_id = $1 AND cld.date >= $2 AND "
                    "cld.date <= $3 ORDER BY cld.date",
                    QualifiedColumns("cld", kClosureColumns)),
        {scope.ID(), first, last}, ScanClosureDay);
  });
}

std::int64_t CountRenewableSeasonPasses(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                        std::string_view season_id) {
  scope.MustBeValid();
  if (!PlausibleID(season_id)) return 0;
  return errors::Prefixed("store: count renewable passes", [&] {
    // COUNT(*) returns a row even when nothing matches, so a season without such passes reads as
    // 0, the same answer as for an implausible id.
    return q
        .QueryOne(ctx,
                  "SELECT COUNT(*) FROM bookings AS b WHERE b.establishment_id = $1 AND b.season_id = $2 AND "
                  "b.is_season_pass = $3 AND b.status IN ('confirmed', 'checked_in', 'completed')",
                  {scope.ID(), season_id, true})
        .Get<std::int64_t>(0);
  });
}

}  // namespace velmora::store
