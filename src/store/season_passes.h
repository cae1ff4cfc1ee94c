#pragma once
// Season passes are bookings flagged as such; these are the pass-side writes and look-ups that
// need no booking record of their own.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "money/money.h"
#include "store/db.h"
#include "store/scope.h"

namespace velmora::store {

// Compare-and-set of the pass's two notes; false (no error) for a stale version, an ordinary
// booking or one of another establishment. Lengths are the service's to check.
bool UpdateSeasonPassNotes(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view pass_id,
                           std::int64_t expected_version, std::string_view customer_notes,
                           std::string_view internal_notes, Instant at);
// Line id -> its booking id; lines not found are absent.
std::map<std::string, std::string> PassLineBookingIDs(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                      const std::vector<std::string>& line_ids);

// What a pass's view takes besides its booking and customer: the line it shows (lowest sort
// order, then lowest id) and its unrevoked releases, each one half-day, resold ones included.
struct SeasonPassParts {
  std::string LineID;
  std::string PackID;
  std::string SpotID;     // empty when the line has no spot
  std::string SpotLabel;  // empty when the line has no spot
  std::int64_t ReleasedDays = 0;
  money::Cents CreditAmount = 0;
};
// Two statements whatever the number of bookings, none for an empty list; bookings without
// lines or releases are absent.
std::map<std::string, SeasonPassParts> SeasonPassPartsOf(const Context& ctx, Querier& q,
                                                         const EstablishmentScope& scope,
                                                         const std::vector<std::string>& booking_ids);

}  // namespace velmora::store
