/*
 * Moves the lines of a booking that wait in zone stock onto definite spots. assignOnline selects
 * the waiting lines and works in rounds: assignPlan proposes a spot per line from the occupancy at
 * that moment, then each proposal is carried out on its own, giving back the zone stock and
 * allocating the spot together. Lines refused because the spot is gone go into the next round with
 * a fresh plan; those still unplaced at the end stay pending. The result merges what the
 * successful attempts released and took.
 */
#include "domain/booking/autoassign.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "core/uuid.h"
#include "domain/availability/placement.h"
#include "domain/availability/store_rows.h"
#include "domain/booking/service.h"
#include "errors/errors.h"

namespace velmora::booking {

namespace {

// Bounds the rounds: a line whose spot is refused every time costs five allocation attempts and
// then stays pending.
constexpr int kAssignPasses = 5;

// A bad identifier would make the assignment pass meaningless: it ends the confirmation.
const std::string& uuidOrThrow(const std::string& id, std::string_view what) {
  if (!IsUUID(id)) throw errors::Error(fmt::format("booking: auto assign: invalid {} id {}", what, velmora::Quote(id)));
  return id;
}

bool waitsForAssignment(const store::BookingLine& l, const catalog& cat) {
  if (l.AssignmentStatus != "pending") return false;
  const auto* z = cat.zone(l.ZoneID);
  return z != nullptr && z->AssignmentMode == "zone" && z->AutoAssign;
}

}  // namespace

std::map<std::string, std::string> assignPlan(const Context& ctx, store::Querier& q,
                                              const store::EstablishmentScope& scope, const store::Booking& b,
                                              const std::vector<const store::BookingLine*>& waiting,
                                              const std::vector<std::string>& zone_ids, const catalog& cat,
                                              Instant at) {
  auto rows = store::ListZoneSpots(ctx, q, scope, zone_ids);
  if (rows.empty()) return {};
  std::vector<availability::Spot> spots;
  std::vector<std::string> ids;
  for (auto& sp : rows) {
    // The id is copied before the row is moved from on the next line.
    ids.push_back(uuidOrThrow(sp.ID, "spot"));
    spots.push_back(availability::SpotFromRow(std::move(sp)));
  }
  availability::FreeSpots free;
  // The map starts with every spot free all day for the whole stay, and the occupied half-days are
  // then taken out: three days give six half-days per spot.
  free.AddInterval(availability::Interval{b.StartsOn, b.EndsOn, calendar::Slots(calendar::Slots::kFull)}, ids);
  for (const auto& a : store::OccupiedHalfDays(ctx, q, scope, ids, b.StartsOn, b.EndsOn, at)) {
    if (auto slot = calendar::ParseSlot(a.Slot)) free.Remove(a.Date, *slot, a.SpotID);
  }

  std::vector<availability::Line> lines;
  for (const auto* l : waiting) {
    availability::Line line;
    line.ID = uuidOrThrow(l->ID, "line");
    line.BookingID = uuidOrThrow(b.ID, "booking");
    line.CustomerID = uuidOrThrow(b.CustomerID, "customer");
    line.ZoneID = uuidOrThrow(l->ZoneID, "zone");
    line.Interval = availability::Interval{b.StartsOn, b.EndsOn, b.Slots};
    if (const auto* pk = cat.pack(l->PackID)) line.SpotKinds = pk->RequiresSpotKind;
    lines.push_back(std::move(line));
  }
  std::map<std::string, std::string> plan;
  for (const auto& a : availability::AutoAssign(lines, spots, &free).Assignments) {
    // More than one segment means a change of spot during the stay: such a line is left out and
    // keeps waiting.
    if (a.Segments.size() == 1) plan[a.LineID] = a.Segments.front().SpotID;
  }
  return plan;
}

std::optional<Allocation> Service::assignOnline(const Context& ctx, store::Querier& q,
                                                const store::EstablishmentScope& scope, const store::Booking& b,
                                                Instant at) const {
  auto lines = store::ListBookingLines(ctx, q, scope, {b.ID});
  auto extras = store::ListBookingLineExtras(ctx, q, scope, b.ID);
  auto [line_inputs, extra_inputs] = linesToInput(lines, extras);
  auto cat = loadCatalog(ctx, q, scope, line_inputs, extra_inputs);

  std::vector<std::size_t> waiting;  // positions in lines
  std::vector<std::string> zone_ids;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!waitsForAssignment(lines[i], cat)) continue;
    waiting.push_back(i);
    if (std::find(zone_ids.begin(), zone_ids.end(), lines[i].ZoneID) == zone_ids.end()) {
      zone_ids.push_back(lines[i].ZoneID);
    }
  }
  if (waiting.empty()) return std::nullopt;

  const Status status(b.Status);
  // A hold wins over a season pass: a held season booking allocates as a hold.
  const std::string kind(status.IsHold() ? AllocationHold : b.IsSeasonPass ? AllocationSeason : AllocationBooking);
  std::optional<Allocation> merged;
  for (int pass = 0; pass < kAssignPasses && !waiting.empty(); ++pass) {
    std::vector<const store::BookingLine*> still;
    for (auto i : waiting) still.push_back(&lines[i]);
    auto plan = assignPlan(ctx, q, scope, b, still, zone_ids, cat, at);
    if (plan.empty()) break;
    std::vector<std::size_t> left;
    for (auto i : waiting) {
      auto it = plan.find(lines[i].ID);
      if (it == plan.end()) {
        left.push_back(i);
        continue;
      }
      // The attempt works on a copy, so a refused one leaves lines[i] as it was for the next
      // round.
      auto line = lines[i];
      std::optional<Allocation> released, taken;
      try {
        // Nested transaction: a refusal by Allocate also undoes the Release, without which the
        // line would end with neither stock nor spot.
        store::RunInTx(ctx, q, [&](store::Tx& sp) {
          released = deps_.Inventory->Release(ctx, sp, scope, ReleaseRequest{b.ID, {line.ID}, std::nullopt});
          auto placed = line;
          placed.SpotID = it->second;
          std::vector<store::BookingLineExtra> own;
          for (const auto& x : extras) {
            if (x.BookingLineID ? *x.BookingLineID == line.ID : i == 0) own.push_back(x);
          }
          auto req = allocRequest(b, kind, b.HoldExpiresAt, {placed}, cat, own);
          req.ByDesk = true;  // the plan may choose spots kept out of online sale
          taken = deps_.Inventory->Allocate(ctx, sp, scope, req);
          std::vector<store::BookingLine> one{line};
          applyAllocation(ctx, sp, scope, b, one, taken, kind, at);
          line = one.front();
        });
      } catch (...) {
        auto e = std::current_exception();
        // Taken meanwhile: the line keeps its zone stock and waits for the next pass.
        if (errors::As<availability::ConflictError>(e) || errors::Is(e, availability::ErrSpotUnavailable)) {
          left.push_back(i);
          continue;
        }
        throw;
      }
      // Reached only when the nested transaction went through, so the merged result never includes
      // a rolled-back attempt.
      lines[i] = line;
      merged = mergeAlloc(mergeAlloc(merged, released), taken);
    }
    waiting = std::move(left);
  }
  return merged;
}

}  // namespace velmora::booking
