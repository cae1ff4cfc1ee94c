// Reassignment: lines of one or several bookings put on other spots from a day on, every old
// spot released before any new one is taken; the undo record of a move; the dry-run runner.
#include "domain/booking/reassign.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "domain/booking/catalog_steps.h"
#include "domain/booking/change.h"
#include "domain/booking/split.h"
#include "domain/booking/transitions.h"
#include "domain/configerr/configerr.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/ids.h"
#include "store/move_undo.h"
#include "store/season_releases.h"
#include "store/spot_allocations.h"

namespace velmora::booking {
namespace {

// Only a booking that occupies resources has spots to release and take again.
bool reassignable(std::string_view status) { return Status(status).OccupiesResources(); }

// Stops at the first bad field, so callers get one error at a time instead of a collected list.
[[noreturn]] void fieldError(std::string field, std::string message) {
  configerr::ValidationError v;
  v.Add(std::move(field), std::move(message));
  throw v;
}

// The line's full segment list after the change: what it kept before From, then the new ones.
std::vector<SegmentInput> afterChange(const std::vector<SegmentInput>& before, const lineChange& c) {
  // With spot A on days 1 to 10 and a move to B from day 5, the kept part is A on 1 to 4 and the
  // result is A 1 to 4, B 5 to 10.
  return joinSegments(clipBefore(before, c.From), c.Segments);
}

}  // namespace

// Runs body in a transaction. A dry run does all the real work and then leaves by throwing
// ErrDryRun, so the transaction ends in an exception and not in a normal return. The returned
// conflicts are filled only in a dry run; in a real run a conflict reaches the caller as an
// exception.
std::vector<availability::Conflict> Service::runChange(const Context& ctx, bool dry_run,
                                                       const std::function<void(store::Tx& tx)>& body) const {
  std::vector<availability::Conflict> conflicts;
  try {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      try {
        body(tx);
      } catch (const std::exception& e) {
        // The pointer stays null in a real run, so the conflict is rethrown like any other error.
        const auto* conflict = dry_run ? errors::As<availability::ConflictError>(e) : nullptr;
        if (conflict == nullptr) throw;
        // Copied out before the throw, because the conflict error is gone once this handler is
        // left.
        conflicts = conflict->Conflicts;
        throw ErrDryRun;
      }
      if (dry_run) throw ErrDryRun;
    });
  } catch (const std::exception& e) {
    // Only the marker is swallowed; real failures in a dry run still reach the caller.
    if (!errors::Is(e, ErrDryRun)) throw;
  }
  return conflicts;
}

// Stores what is needed to take a move back. Only a signed-in user with an id gets a record; for
// API keys, a missing principal or an empty line list the result is nullopt and nothing is
// written. The insert goes through the caller's q, so it shares whatever transaction that belongs
// to.
std::optional<UndoInfo> Service::recordUndo(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                            std::string_view kind, const std::map<std::string, std::int64_t>& versions,
                                            const store::EstablishmentScope& scope,
                                            const std::vector<undoLine>& lines) const {
  if (p == nullptr || p->Kind != auth::KindUser || p->UserID.empty() || lines.empty()) return std::nullopt;
  store::MoveUndoEntry e;
  e.ID = store::NewID();
  e.EstablishmentID = scope.ID();
  e.UserID = p->UserID;
  e.Kind = std::string(kind);
  e.Payload = store::JSON(encodeUndoPayload(lines, versions));
  e.BookingIDs = undoBookingIDs(lines);
  e.CreatedAt = deps_.Clock->Now();
  // Counted from the stored creation time, not from a second clock reading, so the window is
  // exactly kUndoSeconds.
  e.ExpiresAt = e.CreatedAt + std::chrono::seconds(kUndoSeconds);
  errors::Prefixed("booking", [&] { store::InsertMoveUndo(ctx, q, scope, e); });
  return UndoInfo{e.ID, e.Kind, e.ExpiresAt, e.BookingIDs};
}

// Works in passes over all bookings: lock, check, release, then reprice and allocate one booking
// at a time. A failure can come after spots were released, so it relies on the caller's
// transaction to undo the earlier steps.
reassignOutcome Service::reassignInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                                      const store::EstablishmentScope& scope, const reassignSpec& spec) const {
  const auto actor = actorOf(ctx, p);
  std::map<std::string, std::vector<lineChange>> by_booking;
  for (const auto& c : spec.Changes) by_booking[c.BookingID].push_back(c);
  reassignOutcome out;
  for (const auto& [id, _] : by_booking) out.Order.push_back(id);  // the map keeps them ascending
  // Locked before anything is read, so the versions, statuses and segments checked below still
  // hold when the changes are written.
  store::LockBookings(ctx, tx, scope, out.Order);

  std::map<std::string, store::Booking> bookings;
  std::map<std::string, std::vector<SegmentInput>> before;  // line id -> segments before the change
  for (const auto& id : out.Order) {
    store::Booking b = getBooking(ctx, tx, scope, id);
    // A booking that is absent from Expected, or present with no value, skips the version check.
    if (auto it = spec.Expected.find(id); it != spec.Expected.end() && it->second && *it->second != b.Version) {
      throw configerr::VersionConflictError(b.Version);
    }
    if (!reassignable(b.Status)) throw ErrNotModifiable;
    refuseTicketOwned(ctx, tx, scope, b);
    const auto lines = store::ListBookingLines(ctx, tx, scope, {id});
    const auto segments = allocSegments(ctx, tx, scope, b);
    for (const auto& c : by_booking[id]) {
      if (std::none_of(lines.begin(), lines.end(), [&](const store::BookingLine& l) { return l.ID == c.LineID; })) {
        throw ErrLineNotFound;
      }
      // Both ends are allowed: for a stay from the 10th to the 12th, the 10th and the 12th pass,
      // the 9th and the 13th do not.
      if (c.From < b.StartsOn || c.From > b.EndsOn) {
        fieldError("from", "La data deve rientrare nel periodo della prenotazione.");
      }
      auto it = segments.find(c.LineID);
      if (it == segments.end() || it->second.empty()) {
        fieldError("line_id", "La riga non ha una postazione assegnata.");
      }
      if (auto msg = coverError(c.Segments, c.From, b.EndsOn); !msg.empty()) fieldError("segments", msg);
      // Kept now because the release below cuts the stored segments; pricing, the diff and the
      // undo lines all need the old ones.
      before[c.LineID] = it->second;
    }
    bookings.emplace(id, std::move(b));
  }

  // Every old spot goes before any new one is taken, so lines can exchange spots.
  std::map<std::string, std::optional<Allocation>> released;
  for (const auto& id : out.Order) {
    const auto& b = bookings.at(id);
    for (const auto& c : by_booking[id]) {
      // Frees the line from From on; the days before it stay allocated.
      auto freed = deps_.Inventory->Release(ctx, tx, scope, ReleaseRequest{id, {c.LineID}, c.From});
      // Several lines of one booking add up to a single release, which is reported with its new
      // allocation later.
      released[id] = mergeAlloc(released[id], freed);
      if (!deps_.Releases) continue;
      // Resales the line still covers after the change stay linked (no credit taken back
      // and granted again); the others are given back.
      const auto resold = store::SeasonReleasesResoldBy(ctx, tx, scope, c.LineID);
      if (resold.empty() ||
          resaleHolds(resold, b.StartsOn, b.EndsOn, b.Slots, afterChange(before.at(c.LineID), c))) {
        continue;
      }
      unmarkResold(ctx, tx, scope, {c.LineID});
    }
  }

  // Filled by reassignLocked for each booking in turn and read once all of them are done.
  std::map<std::string, std::vector<SegmentInput>> after;
  for (const auto& id : out.Order) {
    ChangeResult res;
    auto detail = mutateInTx(ctx, tx, scope, actor, id, std::nullopt,
                             [&](const Context& c, store::Tx& t, const store::EstablishmentScope& s,
                                 store::Booking& b) {
                               return reassignLocked(c, t, p, b, before, after, by_booking[id], released[id], res,
                                                     spec, s);
                             });
    out.Versions[id] = detail.Booking.Version;
    res.Detail = std::move(detail);
    out.Results[id] = std::move(res);
  }

  // Undo lines follow the order of the request, not the ascending booking order. Both lists are
  // cut at From: a move from A to B on day 5 of 10 gives A 5 to 10 before and B 5 to 10 after.
  for (const auto& c : spec.Changes) {
    const auto& was = before.at(c.LineID);
    const auto& is = after[c.LineID];
    out.Lines.push_back(
        undoLine{c.BookingID, c.LineID, c.From, clipFrom(was, c.From), clipFrom(is, c.From), spotOn(was, c.From),
                 spotOn(is, c.From)});
  }
  return out;
}

// Reprices the whole booking with the moved lines, takes the new spots and rewrites the rows. The
// old spots must already be released and each changed line must have an entry in before, both of
// which reassignInTx sees to. It adds the new segments to after and the totals to res.
outcome Service::reassignLocked(const Context& ctx, store::Tx& tx, const auth::Principal* p, store::Booking& b,
                                const std::map<std::string, std::vector<SegmentInput>>& before,
                                std::map<std::string, std::vector<SegmentInput>>& after,
                                const std::vector<lineChange>& changes, const std::optional<Allocation>& released,
                                ChangeResult& res, const reassignSpec& spec,
                                const store::EstablishmentScope& scope) const {
  auto rows = store::ListBookingLines(ctx, tx, scope, {b.ID});
  const auto extra_rows = store::ListBookingLineExtras(ctx, tx, scope, b.ID);
  auto [inputs, booking_extras] = linesToInput(rows, extra_rows);
  // The index serves rows, inputs and resolved alike, so the three must stay in the same order. An
  // unknown id would give rows.size(); reassignInTx has already refused those.
  auto index_of = [&](const std::string& line_id) {
    return static_cast<std::size_t>(
        std::find_if(rows.begin(), rows.end(), [&](const store::BookingLine& l) { return l.ID == line_id; }) -
        rows.begin());
  };
  std::vector<LineInput> catalog_lines = inputs;
  for (const auto& c : changes) {
    auto& in = inputs[index_of(c.LineID)];
    in.SpotID = c.Segments.front().SpotID;
    // The old zone need not be the new spot's; the row takes its zone from the resolved line
    // further down.
    in.ZoneID.clear();
    // These extra lines only make the catalog load every segment's spot, which the allocation
    // looks up below. They are not priced.
    for (const auto& s : c.Segments) catalog_lines.push_back(LineInput{.SpotID = s.SpotID});
  }
  const auto cat = loadCatalog(ctx, tx, scope, catalog_lines, booking_extras);
  std::vector<PricedLine> resolved;
  try {
    resolved = cat.resolve(inputs, "lines");
  } catch (...) {
    // With a Validate hook the caller chooses the error that is thrown; without one the original
    // passes through.
    if (!spec.Validate) throw;
    std::rethrow_exception(spec.Validate(std::current_exception()));
  }

  // Read after the release, so moved lines have already lost their days from From on. That is why
  // changed lines use after and only the others use this.
  const auto now_segments = allocSegments(ctx, tx, scope, b);
  for (const auto& c : changes) after[c.LineID] = afterChange(before.at(c.LineID), c);
  for (std::size_t i = 0; i < resolved.size() && i < rows.size(); ++i) {
    auto& pl = resolved[i];
    const bool changed = std::any_of(changes.begin(), changes.end(),
                                     [&](const lineChange& c) { return c.LineID == rows[i].ID; });
    const std::vector<SegmentInput>* segs = nullptr;
    if (changed) {
      segs = &after.at(rows[i].ID);
    } else if (auto it = now_segments.find(rows[i].ID); it != now_segments.end()) {
      segs = &it->second;
    }
    // A single segment on the line's own spot is no split. A move from day 5 leaves A 1 to 4 and B
    // 5 to 10, a split; a move of the whole stay to B leaves one segment on B, which is also the
    // line's spot.
    const bool split = segs != nullptr && (segs->size() >= 2 || (segs->size() == 1 && (*segs)[0].SpotID != pl.SpotID));
    if (split) {
      pl.Segments = *segs;
    } else {
      pl.Segments.clear();
    }
  }

  const changeStay st{b.StartsOn, b.EndsOn, b.Slots, b.Formula, b.Channel,
                      b.IsSeasonPass && b.SeasonID ? *b.SeasonID : std::string()};
  auto pr = repriceAs(ctx, tx, scope, b, st, resolved, booking_extras, cat);
  // Keys given by the caller are kept; anything that is not an object is replaced by an empty one,
  // as named keys are added below.
  nlohmann::json diff = spec.Diff.is_object() ? spec.Diff : nlohmann::json::object();
  // Comes before the new spots are taken and the rows rewritten, so a refused change gets no
  // further.
  checkModifyApproval(ctx, tx, p, b, pr.approval, false, scope, &diff);
  res.PreviousTotal = b.TotalAmount;
  res.NewTotal = pr.res.Breakdown.Total;

  std::string kind = std::string(b.IsSeasonPass ? AllocationSeason : AllocationBooking);
  // A hold keeps the hold kind even on a season pass, so this test has to come second.
  if (Status(b.Status).IsHold()) kind = std::string(AllocationHold);
  const bool by_desk = p != nullptr && p->Kind == auth::KindUser;
  const Instant at = deps_.Clock->Now();
  std::optional<Allocation> allocated;
  for (const auto& c : changes) {
    const std::size_t i = index_of(c.LineID);
    rows[i].SpotID = resolved[i].SpotID.empty() ? std::nullopt : std::optional<std::string>(resolved[i].SpotID);
    rows[i].ZoneID = resolved[i].ZoneID;
    std::vector<store::BookingLineExtra> own;
    for (const auto& e : extra_rows) {
      // Extras tied to no line go with the first row, so they are part of the request only when
      // that line moves.
      if (e.BookingLineID ? *e.BookingLineID == c.LineID : i == 0) own.push_back(e);
    }
    auto req = allocRequest(b, kind, b.HoldExpiresAt, {rows[i]}, cat, own);
    req.ByDesk = by_desk;
    if (b.IsSeasonPass) req.Skip = seasonSkips(ctx, tx, scope, b, c.LineID, c.From, b.EndsOn);
    for (const auto& s : c.Segments) {
      // Each segment gets its own request. B on 5 to 7 and C on 8 to 10 make two calls that differ
      // in dates, spot and zone; the row itself names only the first spot, so its zone could be
      // wrong for C.
      auto part = req;
      part.StartsOn = s.StartsOn;
      part.EndsOn = s.EndsOn;
      part.Lines[0].SpotID = s.SpotID;
      if (const auto* spot = cat.spot(s.SpotID)) part.Lines[0].ZoneID = spot->ZoneID;
      allocated = mergeAlloc(allocated, deps_.Inventory->Allocate(ctx, tx, scope, part));
    }
  }

  // Written after all allocations, so a conflict on a spot is thrown before the rows change.
  rewriteRows(ctx, tx, scope, b, rows, pr, cat, at, false);

  auto entries = nlohmann::json::array();
  for (const auto& c : changes) {
    const auto& line_after = after.at(c.LineID);
    // Bookings and holds are matched against the line's full segment list, days before From
    // included; season passes pass on only the new segments.
    if (kind != AllocationSeason) {
      markSegmentsResold(ctx, tx, scope, c.LineID, line_after, b.Slots);
    } else {
      moveSeasonReleases(ctx, tx, scope, b, kind, c.LineID, c.Segments);
    }
    entries.push_back({{"line_id", c.LineID},
                       {"from", c.From.String()},
                       {"from_spot_id", spotOn(before.at(c.LineID), c.From)},
                       {"to_spot_id", spotOn(line_after, c.From)}});
  }
  diff["lines"] = std::move(entries);
  applyTotals(b, pr, at, &diff);
  // Read back from the booking once the totals are applied, so the result and the diff agree with
  // the booking itself.
  res.NewTotal = b.TotalAmount;
  diff["previous_total"] = res.PreviousTotal;
  diff["new_total"] = res.NewTotal;

  outcome out;
  out.action = spec.Action;
  out.event = "booking.modified";
  out.diff = std::move(diff);
  // Old and new spots are reported together, as one change to what the booking occupies.
  out.alloc = mergeAlloc(released, allocated);
  return out;
}

}  // namespace velmora::booking
