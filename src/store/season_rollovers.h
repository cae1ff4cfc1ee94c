#pragma once
// Season rollovers: the record of each applied copy of a season into a later (or earlier) year,
// written once, and the two reads of other tables the rollover needs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "store/db.h"
#include "store/json.h"
#include "store/page.h"
#include "store/scope.h"
#include "store/seasons.h"

namespace velmora::store {

// No version and no updated_at: a record is never changed.
struct SeasonRollover {
  std::string ID;
  std::string EstablishmentID;
  std::string SourceSeasonID;
  std::string TargetSeasonID;
  int TargetYear = 0;
  JSON Options;  // the include flags requested (shape owned by the rollover service)
  JSON Result;   // the counts, passes and warnings (shape owned by the rollover service)
  std::optional<std::string> CreatedByUserID;  // none when an API key applied it
  Instant CreatedAt{};
};

// ErrNotFound itself when the source season was not rolled into that year.
SeasonRollover GetSeasonRollover(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 std::string_view source_season_id, int target_year);
// Empty options or result are stored as "{}". The same source and year, or the same target
// season, again is ErrConflict.
void InsertSeasonRollover(const Context& ctx, Querier& q, const EstablishmentScope& scope, SeasonRollover row);
// Newest first; a limit below 1 is 50, no upper bound here.
Page<SeasonRollover> ListSeasonRollovers(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                         std::string_view cursor, int limit);

// The establishment's closure days from first to last, both included, date ascending, unbounded.
std::vector<ClosureDay> RolloverClosureDays(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            calendar::Date first, calendar::Date last);
// Season passes of the season that may be renewed: "confirmed", "checked_in" or "completed".
std::int64_t CountRenewableSeasonPasses(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                        std::string_view season_id);

}  // namespace velmora::store
