// Moving one line of a booking to another spot, for the whole stay or from a day on, with the
// undo record of a user's move and the follow-up hook of a ticket's move.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/uuid.h"
#include "domain/booking/catalog_steps.h"
#include "domain/booking/change.h"
#include "domain/booking/moves.h"
#include "domain/booking/reassign.h"
#include "domain/booking/service.h"
#include "domain/booking/split.h"
#include "domain/booking/transitions.h"
#include "domain/configerr/configerr.h"
#include "errors/errors.h"

namespace velmora::booking {
namespace {

// Called before a transaction is opened, so an incomplete request costs no database work and the
// error names the field to fill in.
void requireLineAndSpot(const MoveInput& in) {
  if (in.LineID.empty()) throw configerr::Invalid("line_id", "Campo obbligatorio.");
  if (in.SpotID.empty()) throw configerr::Invalid("spot_id", "Campo obbligatorio.");
}

// The hold status is tested before the season flag, so a season pass that is still on hold is
// allocated as a hold.
std::string allocationKindOf(const store::Booking& b) {
  if (Status(b.Status).IsHold()) return std::string(AllocationHold);
  return std::string(b.IsSeasonPass ? AllocationSeason : AllocationBooking);
}

// Returns a reference into m, so m must outlive its use; the static empty list gives lines without
// segments something valid to refer to.
const std::vector<SegmentInput>& segmentsOf(const SegmentMap& m, const std::string& line_id) {
  static const std::vector<SegmentInput> kNone;
  auto it = m.find(line_id);
  return it == m.end() ? kNone : it->second;
}

}  // namespace

// Checks both ids and puts them in lower case, so two spellings of one id compare equal as text.
std::pair<std::string, std::string> parseIDs(std::string_view first, std::string_view second) {
  auto one = [](std::string_view text) {
    if (!IsUUID(text)) {
      throw errors::Error(fmt::format("booking: id {}: not a UUID", velmora::Quote(text)));
    }
    std::string id(text);
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    return id;
  };
  auto a = one(first);
  return {std::move(a), one(second)};
}

ChangeResult Service::Move(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                           std::string_view booking_id, MoveInput in) const {
  return move(ctx, p, establishment, booking_id, std::move(in), true);
}

ChangeResult Service::move(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                           std::string_view booking_id, MoveInput in, bool record) const {
  requireLineAndSpot(in);
  auto res = changeInTx(ctx, p, establishment, booking_id, in.ExpectedVersion, in.DryRun,
                        [&](const Context& c, store::Tx& tx, const store::EstablishmentScope& scope,
                            store::Booking& b, ChangeResult& r) {
                          // Only this path refuses bookings owned by a ticket; MoveThen does not
                          // make the check.
                          refuseTicketOwned(c, tx, scope, b);
                          return record ? moveRecorded(c, tx, p, b, r, scope, in) : moveLocked(c, tx, p, b, r, scope, in);
                        });
  // A dry run can pass through the same steps, so any undo record is dropped unless the move was
  // applied.
  if (!res.Applied) res.Undo.reset();
  return res;
}

// Moves a line without an undo record and adds hook to the after step, where it receives the
// booking as written.
ChangeResult Service::MoveThen(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                               std::string_view booking_id, MoveInput in, const MoveHook& hook) const {
  requireLineAndSpot(in);
  return changeInTx(ctx, p, establishment, booking_id, in.ExpectedVersion, in.DryRun,
                    [&](const Context& c, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b,
                        ChangeResult& r) {
                      auto out = moveLocked(c, tx, p, b, r, scope, in);
                      if (hook) {
                        // The earlier step is kept and runs first, so the hook adds to it and does
                        // not replace it. Hook and scope are copied because the step runs after
                        // this lambda has returned.
                        out.after = [hook, scope, earlier = std::move(out.after)](
                                        const Context& hc, store::Tx& htx, const store::Booking& written) {
                          if (earlier) earlier(hc, htx, written);
                          hook(hc, htx, scope, written);
                        };
                      }
                      return out;
                    });
}

// Does the move inside the caller's transaction: fixes the first day it applies to, builds the
// line's new segments, reprices the booking, swaps the inventory, then rewrites rows and totals.
// The checks on input, catalog and approval come before the first inventory write. Both b and res
// are changed in place.
outcome Service::moveLocked(const Context& ctx, store::Tx& tx, const auth::Principal* p, store::Booking& b,
                            ChangeResult& res, const store::EstablishmentScope& scope, const MoveInput& in) const {
  const Status status(b.Status);
  // A draft may be moved although it holds no inventory; occupies then switches off the inventory
  // steps, and only rows and price change.
  if (!status.OccupiesResources() && b.Status != Status::kDraft) throw ErrNotModifiable;
  const bool occupies = status.OccupiesResources();

  // The stored rows only: the catalog is loaded once below, with the target spot.
  struct {
    std::vector<store::BookingLine> lines;
    std::vector<store::BookingLineExtra> extras;
  } current{store::ListBookingLines(ctx, tx, scope, {b.ID}), store::ListBookingLineExtras(ctx, tx, scope, b.ID)};
  const auto line_it = std::find_if(current.lines.begin(), current.lines.end(),
                                    [&](const store::BookingLine& l) { return l.ID == in.LineID; });
  if (line_it == current.lines.end()) throw ErrLineNotFound;
  // The same index is used for inputs and resolved below, so those lists must keep the order of
  // current.lines.
  const auto idx = static_cast<std::size_t>(line_it - current.lines.begin());
  const std::string from_spot = line_it->SpotID.value_or("");

  const Date now_day = today(ctx, tx, scope);
  std::optional<Date> from = in.From;
  if (from && from->Before(now_day)) throw configerr::Invalid("from", "La data non può essere nel passato.");
  // A stay under way keeps its past days where they were.
  if (!from && occupies && now_day.After(b.StartsOn) && !now_day.After(b.EndsOn)) from = now_day;
  if (from && from->After(b.EndsOn)) {
    throw configerr::Invalid("from", "La data deve rientrare nel periodo della prenotazione.");
  }
  // A start on or before the first day means the whole stay. For a stay of 10 to 14 July, from 12
  // July is partial and starts on the 12th; from 10 July is not.
  const bool partial = from && from->After(b.StartsOn);
  const Date start = partial ? *from : b.StartsOn;

  auto [inputs, booking_extras] = linesToInput(current.lines, current.extras);
  inputs[idx].SpotID = in.SpotID;
  // The old zone belonged to the old spot; the new one comes from the resolved line.
  inputs[idx].ZoneID.clear();
  const auto segments = allocSegments(ctx, tx, scope, b);
  std::vector<SegmentInput> moved;  // the moved line's segments over the whole stay
  if (partial) {
    // Keeps the days already spent elsewhere and puts the rest on the new spot. A line on spot A
    // from 10 to 14 July, moved to B from the 12th, becomes A for 10 and 11 July and B for 12 to
    // 14 July.
    moved = joinSegments(clipBefore(segmentsOf(segments, in.LineID), start), {{in.SpotID, start, b.EndsOn}});
  } else {
    moved = {{in.SpotID, b.StartsOn, b.EndsOn}};
  }
  // Earlier moves can leave segments on spots that no line names any more, so these are added for
  // the single catalog load to cover them.
  std::vector<LineInput> catalog_lines = inputs;
  for (const auto& [_, segs] : segments) {
    for (const auto& s : segs) catalog_lines.push_back(LineInput{.SpotID = s.SpotID});
  }
  const auto cat = loadCatalog(ctx, tx, scope, catalog_lines, booking_extras);
  std::vector<PricedLine> resolved;
  try {
    resolved = cat.resolve(inputs, "lines");
  } catch (const std::exception& e) {
    // The spot is what the caller chose, so a validation error is reported under spot_id with its
    // first message; any other error passes on unchanged.
    const auto* v = errors::As<configerr::ValidationError>(e);
    if (v == nullptr) throw;
    throw configerr::Invalid("spot_id", "Postazione non valida per questa riga: " +
                                            (v->Fields().empty() ? std::string() : v->Fields().front().Message));
  }
  for (std::size_t i = 0; i < resolved.size() && i < current.lines.size(); ++i) {
    const auto& segs = i == idx ? moved : segmentsOf(segments, current.lines[i].ID);
    // One segment on the line's own spot says no more than the line itself, so it is left out. Two
    // or more, or a single one on another spot, must be priced as segments.
    const bool split = segs.size() >= 2 || (segs.size() == 1 && segs[0].SpotID != resolved[i].SpotID);
    resolved[i].Segments = split ? segs : std::vector<SegmentInput>{};
  }

  const changeStay st{b.StartsOn, b.EndsOn, b.Slots, b.Formula, b.Channel,
                      b.IsSeasonPass && b.SeasonID ? *b.SeasonID : std::string()};
  // Dates, slots, formula and channel are the booking's own, so the move brings in only the new
  // spot and segments.
  auto pr = repriceAs(ctx, tx, scope, b, st, resolved, booking_extras, cat);
  nlohmann::json diff = nlohmann::json::object();
  checkModifyApproval(ctx, tx, p, b, pr.approval, false, scope, &diff);
  // Taken before applyTotals changes b. The new total is provisional here and is set again once
  // KeepPrice has been applied.
  res.PreviousTotal = b.TotalAmount;
  res.NewTotal = pr.res.Breakdown.Total;

  const Instant at = deps_.Clock->Now();
  const auto kind = allocationKindOf(b);
  std::optional<Allocation> released, allocated;
  if (occupies) {
    // The old days are given up first, so the line does not stand in its own way when the new ones
    // are taken. In a partial move only the days from start on are released.
    released = deps_.Inventory->Release(ctx, tx, scope,
                                    ReleaseRequest{b.ID, {in.LineID}, partial ? std::optional<Date>(start) : std::nullopt});
    // Resales the line still covers on its new segments stay linked: giving them back and
    // marking them again would take the holder's credit and grant it once more.
    if (!resalesKept(ctx, tx, scope, {in.LineID}, {moved}, b.StartsOn, b.EndsOn, b.Slots).contains(in.LineID)) {
      unmarkResold(ctx, tx, scope, {in.LineID});
    }
    // A copy with the new spot and zone, since the stored rows are rewritten only after the
    // allocation has succeeded.
    auto row = *line_it;
    row.SpotID = in.SpotID;
    row.ZoneID = resolved[idx].ZoneID;
    std::vector<store::BookingLineExtra> own;
    for (const auto& e : current.extras) {
      // Extras tied to no line go with the first line, so they are claimed once and not again with
      // each line moved.
      if (e.BookingLineID ? *e.BookingLineID == in.LineID : idx == 0) own.push_back(e);
    }
    // Only a missing expiry is filled in; a hold that has one keeps it, so moving does not prolong
    // it.
    if (kind == AllocationHold && !b.HoldExpiresAt) b.HoldExpiresAt = at + deps_.HoldTTL;
    auto req = allocRequest(b, kind, b.HoldExpiresAt, {row}, cat, own);
    req.StartsOn = start;
    req.EndsOn = b.EndsOn;
    // p can be null, and only a user counts as the desk.
    req.ByDesk = p != nullptr && p->Kind == auth::KindUser;
    req.Skip = seasonSkips(ctx, tx, scope, b, in.LineID, start, b.EndsOn);
    allocated = deps_.Inventory->Allocate(ctx, tx, scope, req);
  }

  // Runs for drafts too, unlike the inventory steps around it.
  rewriteRows(ctx, tx, scope, b, current.lines, pr, cat, at, false);
  if (occupies) {
    if (kind != AllocationSeason) {
      // Only the days the line really holds on each spot are resold to it.
      markSegmentsResold(ctx, tx, scope, in.LineID, moved, b.Slots);
    } else {
      // A season booking passes only the span newly taken, from start on, while the other kinds
      // pass the line's segments over the whole stay.
      moveSeasonReleases(ctx, tx, scope, b, kind, in.LineID, {{in.SpotID, start, b.EndsOn}});
    }
  }

  diff["line_id"] = in.LineID;
  diff["from_spot_id"] = from_spot;
  diff["to_spot_id"] = in.SpotID;
  diff["from"] = start.String();
  const bool manual = b.PriceOverrideAmount.has_value();
  // Saved before applyTotals overwrites them, so that KeepPrice can put them back.
  const Cents total_before = b.TotalAmount;
  const auto price_before = b.PriceCurrent;
  const Cents deposit_before = b.DepositDue;
  applyTotals(b, pr, at, &diff);
  // If the old total is 10000 and the engine now says 12000, the booking stays at 10000 and the
  // diff notes 12000 as engine_total. With a manual price the flag has no effect, and what
  // applyTotals set stands.
  if (in.KeepPrice && !manual) {
    diff["price_kept"] = true;
    diff["engine_total"] = pr.res.Breakdown.Total;
    b.TotalAmount = total_before;
    b.PriceCurrent = price_before;
    b.DepositDue = deposit_before;
  }
  // Read from b and not from the new pricing, so a kept price shows equal totals before and after.
  res.NewTotal = b.TotalAmount;
  diff["previous_total"] = res.PreviousTotal;
  diff["new_total"] = res.NewTotal;

  outcome out;
  out.action = "booking.moved";
  out.event = "booking.modified";
  out.diff = std::move(diff);
  // Both are empty for a draft, which released and allocated nothing.
  out.alloc = mergeAlloc(released, allocated);
  return out;
}

// Wraps moveLocked with what an undo needs: the line's segments from before the move, and a step
// that stores them beside the new ones.
outcome Service::moveRecorded(const Context& ctx, store::Tx& tx, const auth::Principal* p, store::Booking& b,
                              ChangeResult& res, const store::EstablishmentScope& scope, const MoveInput& in) const {
  // Must be read before moveLocked replaces the allocations, and is copied because the map it
  // comes from is a temporary.
  const auto before = segmentsOf(allocSegments(ctx, tx, scope, b), in.LineID);
  // The caller's first day only: a stay under way moved from today is undone whole.
  const Date day = in.From && in.From->After(b.StartsOn) ? *in.From : b.StartsOn;
  auto out = moveLocked(ctx, tx, p, b, res, scope, in);
  // A line with no segments before the move has nothing to go back to, so no undo is recorded.
  if (before.empty()) return out;
  // Left to the after step because the record needs the version of the booking as written. The ids
  // are copied, since in may be gone by then, while res must still be alive.
  out.after = [this, p, &res, scope, before, day, line_id = in.LineID, spot_id = in.SpotID,
               earlier = std::move(out.after)](const Context& c, store::Tx& t, const store::Booking& written) {
    if (earlier) earlier(c, t, written);
    const auto after = segmentsOf(allocSegments(c, t, scope, written), line_id);
    // Both lists are cut to start at day, so an undo leaves the days before it alone.
    undoLine line{written.ID, line_id, day, clipFrom(before, day), clipFrom(after, day), spotOn(before, day), spot_id};
    res.Undo = recordUndo(c, t, p, "move", {{written.ID, written.Version}}, scope, {line});
  };
  return out;
}

}  // namespace velmora::booking
