// One spot over one season, half-day by half-day, with the bookings that use it.
#include <algorithm>
#include <unordered_map>

#include "calendar/zone.h"
#include "domain/configerr/configerr.h"
#include "domain/auth/authorize.h"
#include "domain/inventory/service.h"
#include "store/establishments.h"
#include "store/errors.h"
#include "store/inventory_reads.h"
#include "store/operations_day.h"
#include "store/seasons.h"

namespace velmora::inventory {

using availability::DateSlot;
using calendar::Slot;

// Access is granted by either of two rights: bookings.read is tried first, then operations.run.
// The second way in shows the same half-days and bookings, but the occupants' names are left
// blank.
inventory::SpotCalendar Service::SpotCalendar(const Context& ctx, const auth::Principal* p,
                                              std::string_view establishment, std::string_view spot_id,
                                              std::string_view season_id) const {
  store::EstablishmentScope scope;
  try {
    scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  } catch (const std::exception& e) {
    // Just a refusal leads to the second attempt; a failure of another kind, such as a lost
    // database, goes straight to the caller.
    if (!errors::Is(e, auth::ErrForbidden)) throw;
    scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "operations.run");
  }
  // Asked again from the principal and the scope, so the names depend on the right itself and not
  // on which attempt above succeeded.
  const bool labels = auth::Can(p, scope.ID(), scope.OrganizationID(), "bookings.read");
  return wrapped("spot calendar", [&] { return spotCalendar(ctx, scope, spot_id, season_id, labels); });
}

inventory::SpotCalendar Service::spotCalendar(const Context& ctx, const store::EstablishmentScope& scope,
                                              std::string_view spot_id, std::string_view season_id,
                                              bool labels) const {
  const Instant now = deps_.Clock->Now();
  auto spots = store::InventorySpotHeads(ctx, *deps_.DB, scope, "", std::nullopt,
                                         std::vector<std::string>{std::string(spot_id)}, false);
  if (spots.empty()) throw store::ErrNotFound;
  const auto& spot = spots.front();

  store::Season season;
  if (!season_id.empty()) {
    season = store::GetSeason(ctx, *deps_.DB, scope, season_id);
  } else {
    // Without a season ID the season is chosen by today's date at the establishment, so the time
    // zone matters around midnight. A zone that cannot be loaded falls back to UTC.
    auto est = store::GetEstablishment(ctx, *deps_.DB, scope);
    auto zone = calendar::LoadZone(est.Timezone).value_or(calendar::Zone::UTC());
    season = store::CalendarSeason(ctx, *deps_.DB, scope, calendar::In(now, zone));
  }
  // The difference may be 365, which is 366 days with both ends counted: 1 January to 31 December
  // of a leap year still passes.
  if (season.ClosesOn < season.OpensOn || season.OpensOn.DaysUntil(season.ClosesOn) > 365)
    throw configerr::Invalid("season_id", "Stagione non valida per il calendario.");
  const Date from = season.OpensOn, to = season.ClosesOn;

  auto closed = loadCalendar(ctx, scope, from, to);
  // The map points into allocs, so allocs must stay alive and unchanged until the last cell is
  // built.
  std::unordered_map<DateSlot, const store::SpotAllocation*, availability::DateSlotHash> by_half;
  auto allocs =
      store::SpotAllocationsInRange(ctx, *deps_.DB, scope, std::vector<std::string>{spot.ID}, from, to, true, now);
  std::vector<std::string> booking_ids;
  for (const auto& a : allocs) {
    // emplace keeps the first allocation of a half-day. A row whose slot does not parse fills no
    // cell, yet its booking is still collected below.
    if (auto s = calendar::ParseSlot(a.Slot)) by_half.emplace(DateSlot{a.Date, *s}, &a);
    // Each booking is kept once, in order of first appearance, and that is also the order of
    // out.Bookings.
    if (a.BookingID && std::find(booking_ids.begin(), booking_ids.end(), *a.BookingID) == booking_ids.end())
      booking_ids.push_back(*a.BookingID);
  }
  std::set<DateSlot> released;
  // A released half-day that was resold is left out, so it cannot show as released.
  for (const auto& r : store::SpotSeasonReleases(ctx, *deps_.DB, scope, spot.ID, from, to))
    if (!r.ResoldBookingLineID)
      if (auto s = calendar::ParseSlot(r.Slot)) released.insert(DateSlot{r.Date, *s});
  std::unordered_map<std::string, store::BookingSummary> summaries;
  for (auto& s : store::BookingSummariesByID(ctx, *deps_.DB, scope, booking_ids)) summaries.emplace(s.ID, std::move(s));

  // The order of the tests is the precedence: an inactive spot hides everything, an allocation
  // wins over a closed day, and closed wins over released.
  auto cell = [&](Date day, Slot slot) {
    if (!spot.Active) return CalendarCell{"inactive", ""};
    DateSlot ds{day, slot};
    if (auto it = by_half.find(ds); it != by_half.end()) {
      const auto& a = *it->second;
      // A kind other than hold, block or season reads as booked.
      std::string status = a.Kind == "hold" ? "held" : a.Kind == "block" ? "blocked" : a.Kind == "season" ? "season_pass" : "booked";
      return CalendarCell{std::move(status), a.BookingID.value_or("")};
    }
    if (closed.contains(ds)) return CalendarCell{"closed", ""};
    if (released.contains(ds)) return CalendarCell{"released", ""};
    return CalendarCell{"free", ""};
  };

  inventory::SpotCalendar out{spot.ID, spot.Label, season.ID, from, to, {}, {}};
  // Both ends are included: 1 to 3 July is 2 days apart and gives 3 entries.
  out.Days.reserve(static_cast<std::size_t>(from.DaysUntil(to) + 1));
  for (Date day = from; day <= to; day = day.AddDays(1)) out.Days.push_back(CalendarDay{day, cell(day, Slot::AM), cell(day, Slot::PM)});
  for (const auto& id : booking_ids) {
    auto it = summaries.find(id);
    // A booking without a summary is dropped from the list, though its cells still carry its ID.
    if (it == summaries.end()) continue;
    const auto& s = it->second;
    out.Bookings.push_back(CalendarBooking{s.ID, s.Code, s.Status,
                                           labels ? OccupantLabel(s.FirstName, s.LastName, s.AnonymizedAt.has_value()) : "",
                                           s.StartsOn, s.EndsOn, s.IsSeasonPass, s.BalanceDue()});
  }
  return out;
}

}  // namespace velmora::inventory
