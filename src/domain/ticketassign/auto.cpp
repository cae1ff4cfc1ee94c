// The day's automatic assignment: one plan in memory over the zones' free half days, first
// ticket numbers first, then one booking move per planned ticket.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/uuid.h"
#include "domain/auth/authorize.h"
#include "domain/availability/placement.h"
#include "domain/availability/store_rows.h"
#include "domain/configerr/configerr.h"
#include "domain/ticketassign/service.h"
#include "domain/ticketassign/target.h"
#include "domain/ticketing/errors.h"
#include "errors/prefixed.h"
#include "store/bookings.h"
#include "store/catalog.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/mapping.h"

namespace velmora::ticketassign {
namespace {

// The engine compares ids as canonical text.
std::string canonical(std::string_view id, std::string_view what) {
  // The parser takes a pair of ids, so the same id fills both places and the first result is kept.
  // The prefix tells which id was malformed.
  return errors::Prefixed(fmt::format("ticketassign: {}", what), [&] { return booking::parseIDs(id, id).first; });
}

// For ids that may be absent: anything that is not a UUID becomes empty text instead of an error.
std::string canonicalOrNil(std::string_view id) { return IsUUID(id) ? canonical(id, "id") : std::string(); }

// The failures that concern a single ticket, because it or its spot changed after the plan was
// read. Any other error ends the whole run.
bool isPlanConflict(const std::exception_ptr& e) {
  return errors::Is(e, ticketing::ErrAssignmentConflict) || errors::Is(e, ticketing::ErrTicketVoided) ||
         errors::Is(e, configerr::ErrVersionConflict);
}

}  // namespace

// Validates, plans all waiting tickets in memory, then books the planned spots one by one. A dry
// run takes the same path without the booking step, so it shows the same plan as long as the data
// stays the same.
AutoResult Service::AutoAssign(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                               const AutoInput& in) const {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.write");
  configerr::ValidationError v;
  if (in.Date.IsZero()) v.Add("date", "Campo obbligatorio.");
  if (!in.ZoneID.empty() && !IsUUID(in.ZoneID)) {
    v.Add("zone_id", "Zona non valida.");
  } else if (!in.ZoneID.empty() &&
             !store::IfFound([&] { return store::GetZone(ctx, *deps_.DB, scope, in.ZoneID); })) {
    // Another establishment's zone would find no ticket and answer as if none waited.
    v.Add("zone_id", "Zona inesistente.");
  }
  v.ThrowIfAny();
  // Only the moves need the booking service, so a dry run works without it.
  if (!in.DryRun && !deps_.Bookings) throw configerr::ErrNotImplemented;

  AutoResult out;
  out.Applied = !in.DryRun;
  auto tickets = waiting(ctx, scope, in.Date, in.ZoneID);
  // autoPlan reads the first target to open its date window, so it must not be called with an
  // empty list.
  if (tickets.empty()) return out;

  for (auto& step : autoPlan(ctx, scope, std::move(tickets))) {
    const auto& t = step.t.ticket;
    // No single spot was free for the whole stay. The ticket is reported and the loop goes on.
    if (!step.spot) {
      out.Unassigned.push_back({t.ID, t.TicketNumber, std::string(ReasonNoFreeSpot)});
      continue;
    }
    if (!in.DryRun) {
      try {
        apply(ctx, p, establishment, step.t, *step.spot);
      } catch (...) {
        // Taken, voided or changed since the plan was read: the other tickets still go on.
        if (!isPlanConflict(std::current_exception())) throw;
        out.Unassigned.push_back({t.ID, t.TicketNumber, std::string(ReasonConflict)});
        continue;
      }
    }
    out.Assigned.push_back({t.ID, t.TicketNumber, step.spot->ID, step.spot->Label});
  }
  return out;
}

// Returns one step per ticket in the order given, with an empty spot where none fits. Nothing is
// written: earlier placements count for later tickets only through free and engine.
std::vector<Service::autoStep> Service::autoPlan(const Context& ctx, const store::EstablishmentScope& scope,
                                                 std::vector<store::Ticket> tickets) const {
  auto& q = *deps_.DB;
  // Every booking and line in two reads, whatever the number of tickets.
  std::vector<std::string> booking_ids;
  for (const auto& t : tickets) {
    RequirePlaceable(t);
    booking_ids.push_back(t.BookingID);
  }
  std::map<std::string, store::Booking> bookings;
  errors::Prefixed("ticketassign: booking", [&] {
    for (auto& b : store::BookingsByIDs(ctx, q, scope, booking_ids)) bookings.emplace(b.ID, std::move(b));
  });
  std::map<std::string, std::vector<store::BookingLine>> lines;
  errors::Prefixed("ticketassign: lines", [&] {
    for (auto& l : store::ListBookingLines(ctx, q, scope, booking_ids)) lines[l.BookingID].push_back(std::move(l));
  });

  std::vector<target> targets;
  targets.reserve(tickets.size());
  std::vector<std::string> zones;
  for (auto& t : tickets) {
    auto b = bookings.find(t.BookingID);
    // A ticket whose booking was not among the rows read stops the plan with a not-found error.
    if (b == bookings.end()) throw errors::Prefix("ticketassign: booking", std::make_exception_ptr(store::ErrNotFound));
    // Has to come before the ticket is moved into its target on the next statement. Each zone is
    // kept once, so its spots are loaded once.
    if (std::find(zones.begin(), zones.end(), t.ZoneID) == zones.end()) zones.push_back(t.ZoneID);
    targets.push_back(TargetOf(std::move(t), b->second, lines[b->first]));
  }
  // The window spans all stays: bookings of 8 to 10 July and 10 to 12 July give 8 to 12 July.
  calendar::Date first = targets.front().bk.StartsOn, last = targets.front().bk.EndsOn;
  for (const auto& t : targets) {
    first = std::min(first, t.bk.StartsOn);
    last = std::max(last, t.bk.EndsOn);
  }

  std::map<std::string, std::vector<std::string>> kinds;  // pack id -> required spot kinds
  auto rows = store::ListZoneSpots(ctx, q, scope, zones);
  errors::Prefixed("ticketassign: packs", [&] {
    for (auto& pk : store::ListAllPacks(ctx, q, scope)) kinds[pk.ID] = std::move(pk.RequiresSpotKind);
  });
  std::map<std::string, store::Spot> by_id;  // engine id -> row
  std::vector<availability::Spot> spots;
  // Two spellings of the same ids: canonical for the engine, and as stored for the database query.
  std::vector<std::string> ids, stored_ids;
  for (const auto& row : rows) {
    auto s = availability::SpotFromRow(row);
    s.ID = canonical(row.ID, "spot id");
    s.ZoneID = canonical(row.ZoneID, "zone id");
    ids.push_back(s.ID);
    stored_ids.push_back(row.ID);
    by_id.emplace(s.ID, row);
    spots.push_back(std::move(s));
  }
  availability::FreeSpots free;
  // Every spot starts free for both halves of each day in the window. The loop below then takes
  // out what is occupied.
  free.AddInterval(availability::Interval{first, last, calendar::Slots(calendar::Slots::kFull)}, ids);
  for (const auto& a : store::OccupiedHalfDays(ctx, q, scope, stored_ids, first, last, deps_.Clock->Now())) {
    auto slot = calendar::ParseSlot(a.Slot);
    if (!slot || !IsUUID(a.SpotID)) continue;
    free.Remove(a.Date, *slot, canonical(a.SpotID, "spot id"));
  }
  // One engine over the whole window; each ticket is then placed as the engine would place it
  // alone on what the tickets before it left.
  availability::Placer engine(spots, &free, first, last);

  std::vector<autoStep> steps;
  steps.reserve(targets.size());
  // Order matters: a ticket sees only what the earlier ones left. The free set and the engine both
  // track this, so each change made to one here needs its counterpart in the other.
  for (auto& t : targets) {
    const availability::Interval stay{t.bk.StartsOn, t.bk.EndsOn, t.bk.Slots};
    // A provisional spot is held by this very booking: free for it, and only for it.
    std::string own;
    std::vector<availability::DateSlot> freed;
    if (t.line.SpotID && IsUUID(*t.line.SpotID)) {
      own = canonical(*t.line.SpotID, "spot id");
      // A provisional spot outside the loaded zones is unknown to the engine and is not opened.
      if (by_id.contains(own)) {
        for (const auto& ds : stay.DateSlots()) {
          // Half days already free are skipped, so freed lists just those opened here and the undo
          // below takes back no more than that.
          if (free.IsFree(ds.Date, ds.Slot, own)) continue;
          free.Add(ds.Date, ds.Slot, {own});
          freed.push_back(ds);
        }
      }
    }
    // The engine takes intervals, so one half day becomes an interval that starts and ends on the
    // same date.
    auto halfDay = [](const availability::DateSlot& ds) {
      return availability::Interval{ds.Date, ds.Date, calendar::Slots(calendar::SlotText(ds.Slot))};
    };
    for (const auto& ds : freed) engine.Free(own, halfDay(ds));

    availability::Line line;
    line.ID = canonical(t.line.ID, "line id");
    line.BookingID = canonical(t.bk.ID, "booking id");
    line.CustomerID = canonicalOrNil(t.bk.CustomerID);
    line.ZoneID = canonicalOrNil(t.ticket.ZoneID);
    line.Interval = stay;
    // A pack that is not in the map leaves the line without required spot kinds.
    if (auto k = kinds.find(t.line.PackID); k != kinds.end()) line.SpotKinds = k->second;
    auto placed = engine.Place(line);

    std::optional<store::Spot> spot;
    for (const auto& a : placed.Assignments) {
      // Accepts only one spot for the whole stay. The engine already counts it as taken, so only
      // the free set is updated here.
      if (a.Segments.size() == 1 && placed.Assignments.size() == 1) {
        spot = by_id.at(a.Segments.front().SpotID);
        for (const auto& ds : stay.DateSlots()) free.Remove(ds.Date, ds.Slot, a.Segments.front().SpotID);
        continue;
      }
      // A stay of 10 and 11 July split over two spots is given back to the engine piece by piece.
      // The free set was not touched for it.
      for (const auto& g : a.Segments) engine.Free(g.SpotID, g.Interval);  // a split is no placement
    }
    // Without a placement the provisional spot goes back to its booking in both places, or a later
    // ticket could be planned onto it. When the ticket did get another spot, the old one stays
    // open for the tickets that follow.
    if (!spot) {
      for (const auto& ds : freed) {
        free.Remove(ds.Date, ds.Slot, own);
        engine.Take(own, halfDay(ds));
      }
    }
    steps.push_back(autoStep{std::move(t), std::move(spot)});
  }
  return steps;
}

}  // namespace velmora::ticketassign
