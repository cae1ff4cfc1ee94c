#pragma once
// Seasons, their rate periods and the establishment's closure days. Plain statements inside the
// caller's transaction; the rules on dates, statuses and ranges belong to the season service.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "calendar/date.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/db.h"
#include "store/page.h"
#include "store/scope.h"
#include "store/types.h"

namespace velmora::store {

struct Season {
  std::string ID;
  std::string EstablishmentID;
  int Year = 0;
  calendar::Date OpensOn;
  calendar::Date ClosesOn;
  std::string Status;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// Both days included; JSON members "from" and "to".
struct DateRange {
  calendar::Date From;
  calendar::Date To;
  bool operator==(const DateRange&) const = default;
};
void to_json(nlohmann::json& j, const DateRange& r);
void from_json(const nlohmann::json& j, DateRange& r);

struct RatePeriod {
  std::string ID;
  std::string EstablishmentID;
  std::string SeasonID;
  std::string Code;
  I18nText Name;
  std::string Color;
  std::vector<DateRange> Ranges;
  int SortOrder = 0;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// "AM" or "PM".
using Slot = std::string;

struct ClosureDay {
  std::string ID;
  std::string EstablishmentID;
  calendar::Date Date;
  std::vector<Slot> Slots;
  std::string Reason;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// Rows in the column order of their table, shared with the pricing reads of the same tables.
Season ScanSeason(const Row& r);
RatePeriod ScanRatePeriod(const Row& r);
ClosureDay ScanClosureDay(const Row& r);
Args SeasonArgs(const Season& s);
Args RatePeriodArgs(const RatePeriod& r);

// The multi-part cursor of lists not ordered by id: unpadded base64url of "k:" + parts joined by "|".
std::string SeasonEncodeCursor(const std::vector<std::string>& parts);
// Empty text: no parts. Otherwise exactly `parts` parts, else ErrInvalidCursor (bare); texts
// longer than 256 characters are refused.
std::vector<std::string> SeasonDecodeCursor(std::string_view cursor, std::size_t parts);

// The id-ordered page of a configuration list. select is the list's statement up to and
// including its WHERE conditions (table aliased as qualifier); the page adds "AND
// qualifier.id > cursor", orders by qualifier.id and reads limit + 1 rows (0 or less is 50). A
// malformed cursor is ErrInvalidCursor (bare) before any statement; a failure is
// "store: <op>: <cause>".
template <class T, class Scan, class IdOf>
Page<T> IDKeysetPage(const Context& ctx, Querier& q, std::string select, Args args, std::string_view qualifier,
                     std::string_view cursor, int limit, Scan scan, IdOf id_of, std::string_view op) {
  std::string after = DecodeCursor(cursor);
  std::size_t n = limit <= 0 ? 50 : static_cast<std::size_t>(limit);
  if (!after.empty()) {
    args.emplace_back(after);
    select += " AND " + std::string(qualifier) + ".id > $" + std::to_string(args.size());
  }
  args.emplace_back(static_cast<std::int64_t>(n) + 1);
  select += " ORDER BY " + std::string(qualifier) + ".id LIMIT $" + std::to_string(args.size());
  std::vector<T> rows;
  errors::Prefixed("store: " + std::string(op), [&] {
    auto rs = q.Query(ctx, select, args);
    while (auto r = rs.Next()) rows.push_back(scan(*r));
  });
  return MakePage(std::move(rows), n, id_of);
}
// The catalog-side and pricing-side lists page alike.
template <class T, class Scan, class IdOf>
Page<T> CatalogKeysetPage(const Context& ctx, Querier& q, std::string select, Args args, std::string_view qualifier,
                          std::string_view cursor, int limit, Scan scan, IdOf id_of, std::string_view op) {
  return IDKeysetPage<T>(ctx, q, std::move(select), std::move(args), qualifier, cursor, limit, scan, id_of, op);
}
template <class T, class Scan, class IdOf>
Page<T> PricingKeysetPage(const Context& ctx, Querier& q, std::string select, Args args, std::string_view qualifier,
                          std::string_view cursor, int limit, Scan scan, IdOf id_of, std::string_view op) {
  return IDKeysetPage<T>(ctx, q, std::move(select), std::move(args), qualifier, cursor, limit, scan, id_of, op);
}
// The map-side lists' default limit: 0 or less is 50.
inline int MappingPageLimit(int limit) { return limit <= 0 ? 50 : limit; }

// Single rows: ErrNotFound itself when missing.
Season GetSeason(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
Season GetSeasonByYear(const Context& ctx, Querier& q, const EstablishmentScope& scope, int year);
RatePeriod GetRatePeriod(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
ClosureDay GetClosureDay(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);

// Seasons whose dates include day (both ends), year ascending.
std::vector<Season> SeasonsCovering(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    calendar::Date day);
// A season's rate periods by sort order, then id.
std::vector<RatePeriod> ListSeasonRatePeriods(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              std::string_view season_id);

// Keyset pages; a limit of 0 or less is 50, no upper bound here.
// Year descending.
Page<Season> ListSeasons(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                         std::string_view cursor);
// season_id (all seasons when empty), sort order, id.
Page<RatePeriod> ListRatePeriods(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                                 std::string_view season_id, std::string_view cursor);
// Date ascending; a zero bound is no bound; both bounds included.
Page<ClosureDay> ListClosureDays(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                                 calendar::Date from, calendar::Date to, std::string_view cursor);

// Inserts write every column from the row, under the scope's establishment; a version of 0 is
// stored as 1. A unique violation is ErrConflict under "insert season" and its twins.
void InsertSeason(const Context& ctx, Querier& q, const EstablishmentScope& scope, Season row);
void InsertRatePeriod(const Context& ctx, Querier& q, const EstablishmentScope& scope, RatePeriod row);
void InsertClosureDay(const Context& ctx, Querier& q, const EstablishmentScope& scope, ClosureDay row);

// Write every column but the id where the stored version equals expected. False (no error) for
// a stale version, a missing row or one of another establishment.
bool UpdateSeasonIfVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope, Season row,
                           std::int64_t expected);
bool UpdateRatePeriodIfVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope, RatePeriod row,
                               std::int64_t expected);
bool UpdateClosureDayIfVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope, ClosureDay row,
                               std::int64_t expected);
bool DeleteSeasonIfVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                           std::int64_t expected);
bool DeleteRatePeriodIfVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::string_view id, std::int64_t expected);
bool DeleteClosureDayIfVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::string_view id, std::int64_t expected);

// Locks the season row for the rest of the transaction without changing it (neither version
// nor updated_at). ErrNotFound when the establishment has no such season.
void LockSeason(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);

}  // namespace velmora::store
