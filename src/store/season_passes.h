#pragma once
// Season passes are bookings flagged as such; these are the pass-side writes and look-ups that
// need no booking record of their own.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "money/money.h"
#include "store/bookings.h"
#include "store/db.h"
#include "store/inventory_rows.h"
#include "store/mapping.h"
#include "store/page.h"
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


// One season pass as the panel and the services see it.
struct SeasonPassView {
  store::Booking Booking;
  std::string LineID;  // empty when the booking has no line
  std::string PackID;
  std::string SpotID;     // empty when the line has no spot
  std::string SpotLabel;  // empty when the line has no spot
  std::string CustomerDisplayName;  // empty when the customer is not of the establishment
  std::int64_t ReleasedDays = 0;    // unrevoked release rows, one half-day each
  money::Cents CreditAmount = 0;
};

// An empty field does not filter; the spot matches a pass with any line on it.
struct SeasonPassFilter {
  std::string SeasonID;
  std::string CustomerID;
  std::string SpotID;
  std::string Status;
};

// By id (creation order); a limit of 0 or less is 50.
Page<SeasonPassView> ListSeasonPasses(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                      const SeasonPassFilter& filter, int limit, std::string_view cursor);
// Every status, the latest start first.
std::vector<SeasonPassView> SeasonPassesOfCustomer(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                   std::string_view customer_id);
// ErrNotFound for an ordinary booking too.
SeasonPassView GetSeasonPass(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                             std::string_view booking_id);
// Views of the given bookings in their order, in three statements whatever their number.
std::vector<SeasonPassView> SeasonPassViews(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            std::vector<Booking> bookings);

// Scoped single rows: ErrNotFound when missing or of another establishment.
Booking PassGetBooking(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
BookingLine PassGetBookingLine(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
Spot PassGetSpot(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);

// The line's "season" spot allocations from first to last (both included), by day then slot.
std::vector<SpotAllocation> SeasonAllocationsOfLine(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                    std::string_view line_id, calendar::Date first,
                                                    calendar::Date last);

}  // namespace velmora::store
