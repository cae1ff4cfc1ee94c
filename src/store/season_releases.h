#pragma once
// Half-days that a season pass holder gives back, so the spot can be sold to someone else.
// One row per line, day and half-day; a revoked release keeps its row.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "money/money.h"
#include "store/db.h"
#include "store/scope.h"
#include "store/seasons.h"

namespace velmora::store {

struct SeasonRelease {
  std::string ID;
  std::string EstablishmentID;
  std::string BookingID;
  std::string BookingLineID;
  std::string SpotID;
  calendar::Date Date;
  store::Slot Slot;
  std::optional<std::string> ResoldBookingLineID;
  money::Cents CreditAmount = 0;
  std::string Note;
  std::optional<std::string> CreatedByUserID;
  std::optional<Instant> RevokedAt;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// Revoked ones included; day, half-day, creation.
std::vector<SeasonRelease> ListSeasonReleases(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              std::string_view booking_id);
// ErrNotFound itself when the pass has no such release.
SeasonRelease GetSeasonRelease(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::string_view booking_id, std::string_view id);
// The unrevoked rows (resold ones included) of the line on those days.
std::vector<SeasonRelease> ActiveSeasonReleases(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                std::string_view booking_line_id,
                                                const std::vector<calendar::Date>& days);
// One statement; an unrevoked release of the same line, day and half-day, also one of a
// concurrent transaction, is ErrConflict under "insert season releases".
void InsertSeasonReleases(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                          std::vector<SeasonRelease> rows);
// Open releases only.
bool RevokeSeasonRelease(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                         Instant at);
// The open releases of the spot on those days and half-days.
std::vector<SeasonRelease> ResellableSeasonReleases(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                    std::string_view spot_id, const std::vector<calendar::Date>& days,
                                                    const std::vector<store::Slot>& slots);
// Open releases only.
bool MarkSeasonReleaseResold(const Context& ctx, Querier& q, const EstablishmentScope& scope, money::Cents credit,
                             std::string_view id, std::string_view buyer_line_id, Instant at);
std::vector<SeasonRelease> SeasonReleasesResoldBy(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                  std::string_view buyer_line_id);
// Only when buyer_line_id is the buyer; the credit goes back to 0.
bool UnmarkSeasonReleaseResold(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                               std::string_view buyer_line_id, Instant at);
// Moves the line's open releases of first..last to the target spot.
void MoveSeasonReleases(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                        std::string_view booking_line_id, calendar::Date first, calendar::Date last,
                        std::string_view target_spot_id, Instant at);

}  // namespace velmora::store
