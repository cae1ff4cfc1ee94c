// The panel's automatic assignment: spots for the lines still waiting in zone-sold zones over a
// range of days, planned from committed data and carried out one move per line.
#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "domain/auth/authorize.h"
#include "domain/availability/placement.h"
#include "domain/booking/service.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/catalog.h"
#include "store/found.h"
#include "store/mapping.h"

namespace velmora::booking {

namespace {

// The limit applies to the difference between the dates, with 62 itself refused: 2026-07-01 to
// 2026-08-31 is 61 days apart and passes, to 2026-09-01 is 62 and fails.
constexpr std::int64_t kMaxRangeDays = 62;

}  // namespace

// Works out the plan without writing: it gathers the pending lines, subtracts the occupied
// half-days from a free map, lets the planner place the lines and translates its answer back to
// stored rows. AutoAssign uses the same plan for a dry run and for a real one.
autoAssignPlanned Service::autoAssignPlan(const Context& ctx, const store::EstablishmentScope& scope, Date from,
                                          Date to, std::string_view zone_id) const {
  auto& q = *deps_.DB;
  static const std::vector<std::string> kWaiting{std::string(Status::kHeld), std::string(Status::kPendingPayment),
                                                 std::string(Status::kAwaitingApproval),
                                                 std::string(Status::kConfirmed), std::string(Status::kCheckedIn)};
  auto pending = withoutTicketLines(ctx, q, scope, store::ListPendingLines(ctx, q, scope, from, to, zone_id, kWaiting));
  autoAssignPlanned out;
  // Besides saving the queries, this return guarantees that pending.front() below exists.
  if (pending.empty()) return out;

  // A line is planned for its booking's whole stay, so the map spans every selected stay.
  Date first = pending.front().StartsOn, last = pending.front().EndsOn;
  std::vector<std::string> zones;
  for (const auto& l : pending) {
    first = std::min(first, l.StartsOn);
    last = std::max(last, l.EndsOn);
    if (std::find(zones.begin(), zones.end(), l.ZoneID) == zones.end()) zones.push_back(l.ZoneID);
  }
  auto rows = store::ListZoneSpots(ctx, q, scope, zones);
  std::map<std::string, std::vector<std::string>> kinds;  // pack id -> required spot kinds
  errors::Prefixed("booking: packs", [&] {
    for (auto& pk : store::ListAllPacks(ctx, q, scope)) kinds[pk.ID] = std::move(pk.RequiresSpotKind);
  });

  std::vector<availability::Spot> spots;
  std::vector<std::string> ids;
  // The planner answers in parsed ids, while the moves and the labels are keyed by the stored
  // ones; this map leads back.
  std::map<std::string, std::string> original;  // parsed id -> stored id
  for (auto& sp : rows) {
    availability::Spot s;
    std::tie(s.ID, s.ZoneID) = parseIDs(sp.ID, sp.ZoneID);
    s.Label = sp.Label;
    s.Row = sp.RowLabel;
    s.Number = sp.Number;
    s.Kind = sp.Kind;
    // Only the attributes are moved out: the row's id is still read below, and again when
    // stored_ids is filled.
    s.Attributes = std::move(sp.Attributes);
    s.OnlineExcluded = sp.OnlineExcluded;
    original[s.ID] = sp.ID;
    out.Labels[sp.ID] = sp.Label;
    ids.push_back(s.ID);
    spots.push_back(std::move(s));
  }
  availability::FreeSpots free;
  // Stays of 1 to 3 July and 3 to 4 July give a map from 1 to 4 July, even if the requested range
  // starts on the 3rd.
  free.AddInterval(availability::Interval{first, last, calendar::Slots(calendar::Slots::kFull)}, ids);
  std::vector<std::string> stored_ids;
  for (const auto& sp : rows) stored_ids.push_back(sp.ID);
  for (const auto& a : store::OccupiedHalfDays(ctx, q, scope, stored_ids, first, last, deps_.Clock->Now())) {
    if (auto slot = calendar::ParseSlot(a.Slot)) free.Remove(a.Date, *slot, parseIDs(a.SpotID, a.SpotID).first);
  }

  std::vector<availability::Line> lines;
  // The pointers lead into pending, which must not grow or be reordered while this map is in use.
  std::map<std::string, const store::PendingLine*> by_line;  // parsed line id -> its row
  for (const auto& l : pending) {
    availability::Line line;
    std::tie(line.ID, line.BookingID) = parseIDs(l.ID, l.BookingID);
    std::tie(line.CustomerID, line.ZoneID) = parseIDs(l.CustomerID, l.ZoneID);
    line.Interval = availability::Interval{l.StartsOn, l.EndsOn, l.Slots};
    if (auto it = kinds.find(l.PackID); it != kinds.end()) line.SpotKinds = it->second;
    line.SelfService = l.Channel != "desk";
    by_line[line.ID] = &l;
    lines.push_back(std::move(line));
  }

  auto placed = availability::AutoAssign(lines, spots, &free);
  for (const auto& a : placed.Assignments) {
    const auto* l = by_line.at(a.LineID);
    // The label is left empty here; AutoAssign fills it in from Labels.
    out.Assigned.push_back(AutoAssignment{l->BookingID, l->ID, original.at(a.Segments.front().SpotID), ""});
  }
  for (const auto& u : placed.Unassigned) {
    const auto* l = by_line.at(u.LineID);
    out.Unassigned.push_back(AutoUnassigned{l->BookingID, l->ID, u.Reason});
  }
  return out;
}

AutoAssignResult Service::AutoAssign(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                     const AutoAssignInput& in) const {
  // Permission comes first, so a caller without it is refused before any field is checked.
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.write");
  configerr::ValidationError v;
  if (in.From.IsZero()) v.Add("from", "Campo obbligatorio.");
  // The order is compared only when both dates are present: a missing from with a valid to reports
  // from alone.
  if (in.To.IsZero() || (!in.From.IsZero() && in.To < in.From)) {
    v.Add("to", "Deve essere successiva o uguale a from.");
  } else if (!in.From.IsZero() && in.From.DaysUntil(in.To) >= kMaxRangeDays) {
    v.Add("to", fmt::format("Intervallo massimo {} giorni.", kMaxRangeDays));
  }
  // Another establishment's zone would plan nothing and answer as if all were placed.
  if (!in.ZoneID.empty() && !store::IfFound([&] { return store::GetZone(ctx, *deps_.DB, scope, in.ZoneID); }))
    v.Add("zone_id", "Zona inesistente.");
  v.ThrowIfAny();

  auto plan = autoAssignPlan(ctx, scope, in.From, in.To, in.ZoneID);
  AutoAssignResult out;
  out.Unassigned = std::move(plan.Unassigned);
  auto labelled = [&](AutoAssignment a) {
    if (auto it = plan.Labels.find(a.SpotID); it != plan.Labels.end()) a.SpotLabel = it->second;
    return a;
  };
  // A dry run leaves before any move, with Applied still false.
  if (in.DryRun) {
    for (auto& a : plan.Assigned) out.Assigned.push_back(labelled(std::move(a)));
    return out;
  }
  // Each move stands on its own, so lines already placed keep their spots when a later one fails.
  for (auto& a : plan.Assigned) {
    try {
      moveAssigned(ctx, p, establishment, a);
    } catch (...) {
      auto e = std::current_exception();
      // Taken or changed since the plan was read: the next line is tried.
      if (errors::As<availability::ConflictError>(e) || errors::Is(e, availability::ErrSpotUnavailable) ||
          errors::As<configerr::VersionConflictError>(e)) {
        out.Unassigned.push_back(AutoUnassigned{a.BookingID, a.LineID, "conflict"});
        continue;
      }
      throw;
    }
    // The assignment may be moved from only here, since the handler above still reads its ids.
    out.Assigned.push_back(labelled(std::move(a)));
  }
  // Tells that the run was real, not that something was placed: it is true for an empty plan too.
  out.Applied = true;
  return out;
}

// Goes through the ordinary move, which re-prices the booking and may throw the conflicts that
// AutoAssign sorts out.
void Service::moveAssigned(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                           const AutoAssignment& a) const {
  MoveInput in;
  in.LineID = a.LineID;
  in.SpotID = a.SpotID;
  move(ctx, p, establishment, a.BookingID, std::move(in), false);
}

}  // namespace velmora::booking
