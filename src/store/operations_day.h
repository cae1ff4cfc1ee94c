#pragma once
// Detail for the day views of the map: the badges, setup extras, split stays and tickets of the
// bookings a board shows, and the season and released days of one spot's calendar. Plain reads;
// none looks at booking status or hold expiry: the caller chooses what it asks about.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "store/db.h"
#include "store/inventory_reads.h"
#include "store/scope.h"
#include "store/seasons.h"
#include "store/ticket_assignments.h"

namespace velmora::store {

struct SetupExtra {
  std::string BookingID;
  std::optional<std::string> BookingLineID;  // absent: an extra of the whole booking
  std::string ExtraID;
  std::string Code;
  std::string MapLabel;
  std::int64_t Quantity = 0;
};

struct BookingBadge {
  std::string ID;
  std::optional<std::string> AgreementID;
  std::optional<std::string> AgreementName;
  std::optional<std::string> AgreementCode;
  std::optional<std::string> AgreementRequirement;
  std::optional<std::string> AgreementPartnerID;
  std::optional<std::string> AgreementPartnerName;
  std::optional<std::string> PartnerID;
  std::optional<std::string> PartnerName;
  std::optional<std::string> PartnerKind;
  std::string GroupName;
  std::optional<std::int64_t> PartyAdults;
  std::optional<std::int64_t> PartyChildren;
};

struct LineSpotDay {
  std::string BookingLineID;
  std::string SpotID;
  calendar::Date Date;
};

// The extras shown on the map, summed per booking, line and extra; by booking, code and extra id.
std::vector<SetupExtra> SetupExtrasByBooking(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                             const std::vector<std::string>& booking_ids);
// The bookings in statuses whose stay covers day, as BookingSummariesOn gives them, each with its
// badge, its valid ticket and the distinct pack codes of its lines in line order (at the same
// index), and the lines among theirs that may be split: every line with a spot row off the line's
// own spot (or without one), a superset of those that SplitLineSpotDays finds.
struct BoardBookings {
  std::vector<BookingSummary> Summaries;
  std::vector<BookingBadge> Badges;
  std::vector<std::optional<TicketMapMark>> Tickets;
  std::vector<std::vector<std::string>> PackCodes;
  std::vector<std::string> MovedLines;

  // Another part's bookings after these.
  void Append(BoardBookings&& part);
};
// One of Of shares of the day's bookings, Of a power of two up to 64: the shares part the bookings
// so that each can be read on its own connection, beside the others.
struct BookingsShare {
  std::size_t Index = 0;
  std::size_t Of = 1;
};
// One statement; every booking without a share.
BoardBookings BoardBookingsOn(const Context& ctx, Querier& q, const EstablishmentScope& scope, calendar::Date day,
                              const std::vector<std::string>& statuses, const BookingsShare& share = {});
// One per booking of the establishment among ids, in no fixed order.
std::vector<BookingBadge> BookingBadges(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                        const std::vector<std::string>& booking_ids);
// Every (line, spot, day) of the lines among ids whose allocations lie on more than one spot, by
// line, date and spot; one statement.
std::vector<LineSpotDay> SplitLineSpotDays(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                           const std::vector<std::string>& line_ids);
// The spot's unrevoked releases of the range (both days included), by date, then "AM" before "PM".
std::vector<ActiveSeasonRelease> SpotSeasonReleases(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                    std::string_view spot_id, calendar::Date first,
                                                    calendar::Date last);
// The season covering day (the earliest opened), else the next to open, else the last to close,
// whatever its status; ErrNotFound when the establishment has none.
Season CalendarSeason(const Context& ctx, Querier& q, const EstablishmentScope& scope, calendar::Date day);
}  // namespace velmora::store
