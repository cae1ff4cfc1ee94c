#pragma once
// Steps of a booking change that need no service: fitting kept split-stay segments to a new stay,
// telling whether the stay moved, and deciding which resales of a line survive the change.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "calendar/slots.h"
#include "domain/configerr/configerr.h"
#include "domain/booking/pricing_lines.h"
#include "store/bookings.h"
#include "store/season_releases.h"

namespace velmora::booking {

// Notes that were given must hold no control character; each failure one field error appended to v.
void validateNotes(configerr::ValidationError& v, std::optional<std::string_view> customer,
                   std::optional<std::string_view> internal);

// The stay a change prices and allocates: the booking's, with the patch's days, slots and formula.
struct changeStay {
  calendar::Date StartsOn, EndsOn;
  calendar::Slots Slots;
  std::string Formula;
  std::string Channel;
  std::string SeasonID;  // a season pass's own season; empty lets pricing choose
};

// The segments (in date order) cut to the new stay; the outer ones stretch when the stay grows.
std::vector<SegmentInput> fitSegments(const std::vector<SegmentInput>& segments, calendar::Date first,
                                      calendar::Date last);

// True when first day, last day, slots or formula differ from the booking's.
bool diffDates(const store::Booking& b, calendar::Date first, calendar::Date last, const calendar::Slots& slots,
               const std::string& formula);

// Whether every half-day the line resold is still its own after the change: on a day of the
// stay, in one of its slots, and on the spot the line holds that day (segments in date order
// covering the days the line keeps). A line whose resales all hold keeps them, so the change
// neither takes the holder's credit back nor grants it again.
bool resaleHolds(const std::vector<store::SeasonRelease>& resold, calendar::Date first, calendar::Date last,
                 const calendar::Slots& slots, const std::vector<SegmentInput>& segments);

}  // namespace velmora::booking
