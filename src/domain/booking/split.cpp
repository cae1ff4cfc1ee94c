/*
 * Checks, rebuilds, cuts and allocates stays in which one booking line changes spot along the way.
 * Requested segments go through validateSegments and on to coverError, while the segments of a
 * booking already allocated are derived from its spot rows. allocateSplit turns each segment into
 * a request of its own, sends the remaining lines afterwards and merges the results; checkSplit
 * divides a request the same way to gather conflicts. Segment lists are in date order with both
 * end days included, and resolved lines must keep the order of the request's lines, because the
 * two are paired by index.
 */
#include "domain/booking/split.h"

#include <fmt/format.h>

#include "domain/booking/catalog_steps.h"
#include "store/season_releases.h"

namespace velmora::booking {

// Walks the segments with the day the next one must start on. For a stay of the 1st to the 5th
// with segments 1-2 and 3-5, expected goes 1, 3, 6, and 6 is the day after the last, so the stay
// is covered.
std::string coverError(const std::vector<SegmentInput>& segments, calendar::Date first, calendar::Date last) {
  auto expected = first;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const auto& s = segments[k];
    if (s.SpotID.empty()) return "Ogni segmento richiede la postazione.";
    if (s.StartsOn.IsZero() || s.EndsOn.IsZero() || s.EndsOn.Before(s.StartsOn)) return "Date del segmento non valide.";
    // One comparison catches a gap, an overlap, wrong order and, for the first segment, a start
    // other than the stay's.
    if (s.StartsOn != expected) return "I segmenti devono essere consecutivi e iniziare con la prenotazione.";
    // Two neighbours on one spot would come back as a single segment from SegmentsFromAllocations,
    // so they must be sent as one.
    if (k > 0 && s.SpotID == segments[k - 1].SpotID) return "Due segmenti consecutivi sulla stessa postazione.";
    expected = s.EndsOn.AddDays(1);
  }
  // Emptiness is tested on its own because the loop then never moves expected away from first.
  if (segments.empty() || expected != last.AddDays(1)) return "I segmenti devono coprire tutte le date della prenotazione.";
  return {};
}

void validateSegments(configerr::ValidationError& v, const CreateInput& in) {
  for (std::size_t i = 0; i < in.Lines.size(); ++i) {
    const auto& l = in.Lines[i];
    // A line without segments is an ordinary one; passing it on would make coverError report it as
    // uncovered.
    if (l.Segments.empty()) continue;
    std::string msg;
    // The chain stops at the first rule broken, so the dates are looked at only when a split is
    // allowed for this line at all.
    if (l.Segments.size() > kMaxSegments) {
      msg = fmt::format("Al massimo {} segmenti.", kMaxSegments);
    } else if (in.Status == Status::kDraft) {
      msg = "Una bozza non può avere segmenti.";
    } else if (!in.HoldID.empty()) {
      msg = "I segmenti non si usano con un hold del pannello.";
    } else if (l.Quantity > 1) {
      msg = "I segmenti valgono per una sola postazione.";
    } else {
      msg = coverError(l.Segments, in.StartsOn, in.EndsOn);
    }
    if (!msg.empty()) v.Add(fmt::format("lines[{}].segments", i), std::move(msg));
  }
}

// Works in two passes: group the rows by line and day, then stretch segments over the days. With A
// on the 1st and 2nd, B on the 4th and a stay of 1 to 5, A first grows to 1-2, is extended to the
// 3rd when B appears, and B ends on the 5th: A 1-3, B 4-5.
SegmentMap SegmentsFromAllocations(const std::vector<store::SpotAllocation>& rows, calendar::Date first,
                                   calendar::Date last) {
  // Keyed by date, so each line's days come out sorted and a day keeps the spot of its first row.
  std::map<std::string, std::map<calendar::Date, std::string>> days;
  for (const auto& r : rows) {
    if (!r.BookingLineID) continue;
    // emplace leaves an existing day alone, so the order of the rows decides which spot a day gets
    // when its half-days differ.
    days[*r.BookingLineID].emplace(r.Date, r.SpotID);
  }
  SegmentMap out;
  for (const auto& [line, by_date] : days) {
    auto& segs = out[line];
    for (const auto& [date, spot] : by_date) {
      // The same spot again extends the open segment, even across days without rows: A on the 1st
      // and on the 3rd gives A 1-3.
      if (!segs.empty() && segs.back().SpotID == spot) {
        segs.back().EndsOn = date;
        continue;
      }
      if (!segs.empty()) segs.back().EndsOn = date.AddDays(-1);
      segs.push_back({spot, date, date});
    }
    // front and back exist because a line enters the map together with its first day. These two
    // steps only widen; rows outside the stay are not cut off.
    if (first.Before(segs.front().StartsOn)) segs.front().StartsOn = first;
    if (segs.back().EndsOn.Before(last)) segs.back().EndsOn = last;
  }
  return out;
}

SegmentMap allocSegments(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         const store::Booking& b) {
  return SegmentsFromAllocations(store::ListBookingSpotAllocations(ctx, q, scope, b.ID), b.StartsOn, b.EndsOn);
}

std::vector<availability::DateSlot> seasonSkips(const Context& ctx, store::Querier& q,
                                                const store::EstablishmentScope& scope, const store::Booking& b,
                                                std::string_view line_id, calendar::Date first,
                                                calendar::Date last) {
  std::vector<availability::DateSlot> out;
  // Returns before the query, so an ordinary booking costs no read and calendar::Range is not
  // asked for a reversed range.
  if (!b.IsSeasonPass || last.Before(first)) return out;
  for (const auto& r : store::ActiveSeasonReleases(ctx, q, scope, line_id, calendar::Range(first, last))) {
    if (auto slot = calendar::ParseSlot(r.Slot)) out.push_back({r.Date, *slot});
  }
  return out;
}

// Cutting A 1-4, B 5-6 at the 3rd gives A 1-2. Stopping at the first segment that starts on or
// after the day relies on date order.
std::vector<SegmentInput> clipBefore(const std::vector<SegmentInput>& segments, calendar::Date day) {
  std::vector<SegmentInput> out;
  for (auto s : segments) {
    if (!s.StartsOn.Before(day)) break;
    if (!s.EndsOn.Before(day)) s.EndsOn = day.AddDays(-1);
    out.push_back(std::move(s));
  }
  return out;
}

// The counterpart of clipBefore: the same list cut at the 3rd gives A 3-4, B 5-6. Joining both
// parts with joinSegments restores A 1-4, B 5-6.
std::vector<SegmentInput> clipFrom(const std::vector<SegmentInput>& segments, calendar::Date day) {
  std::vector<SegmentInput> out;
  for (auto s : segments) {
    if (s.EndsOn.Before(day)) continue;
    if (s.StartsOn.Before(day)) s.StartsOn = day;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<SegmentInput> joinSegments(const std::vector<SegmentInput>& segments,
                                       const std::vector<SegmentInput>& more) {
  auto out = segments;
  for (const auto& s : more) {
    // Both conditions are needed: the same spot after a gap stays a separate segment, so no
    // uncovered day is silently added.
    if (!out.empty() && out.back().SpotID == s.SpotID && out.back().EndsOn.AddDays(1) == s.StartsOn) {
      out.back().EndsOn = s.EndsOn;
    } else {
      out.push_back(s);
    }
  }
  return out;
}

std::string spotOn(const std::vector<SegmentInput>& segments, calendar::Date day) {
  for (const auto& s : segments) {
    if (!day.Before(s.StartsOn) && !day.After(s.EndsOn)) return s.SpotID;
  }
  return {};
}

namespace {

// The request of one segment of a line: its days, and its spot with that spot's zone.
AllocateRequest segmentRequest(const AllocateRequest& base, const LineRequest& line, const SegmentInput& seg,
                               const catalog& cat) {
  AllocateRequest req = base;
  req.StartsOn = seg.StartsOn;
  req.EndsOn = seg.EndsOn;
  LineRequest one = line;
  one.SpotID = seg.SpotID;
  // A spot that the catalog does not know leaves the line's own zone in place.
  if (const auto* s = cat.spot(seg.SpotID)) one.ZoneID = s->ZoneID;
  req.Lines = {std::move(one)};
  return req;
}

// The bounds test lets resolved be shorter than the request; lines past its end count as plain.
bool hasSegments(const std::vector<PricedLine>& resolved, std::size_t j) {
  return j < resolved.size() && !resolved[j].Segments.empty();
}

}  // namespace

// Split lines go first, one request per segment, then the plain ones in groups. For plain lines
// the rows in lines are replaced with what applyAllocation leaves in them; the rows of split lines
// are not touched here.
std::optional<Allocation> Service::allocateSplit(const Context& ctx, store::Querier& q,
                                                 const store::EstablishmentScope& scope, const store::Booking& b,
                                                 std::string_view kind, std::optional<Instant> expires,
                                                 std::vector<store::BookingLine>& lines,
                                                 const std::vector<store::BookingLineExtra>& extras,
                                                 const catalog& cat, const std::vector<PricedLine>& resolved,
                                                 Instant at, bool by_desk) const {
  auto base = allocRequest(b, kind, expires, lines, cat, extras);
  base.ByDesk = by_desk;
  const bool season = kind == inventory::KindSeason;
  std::optional<Allocation> merged;
  // A season pass must not take back the half-days its holder released (some may be resold to
  // another booking): each of its line requests leaves the line's released half-days out.
  auto skipsOf = [&](const LineRequest& l, Date first, Date last) {
    return seasonSkips(ctx, q, scope, b, l.LineID, first, last);
  };

  std::vector<std::size_t> plain;
  for (std::size_t j = 0; j < base.Lines.size(); ++j) {
    if (!hasSegments(resolved, j)) {
      plain.push_back(j);
      continue;
    }
    const auto& segs = resolved[j].Segments;
    bool released = false;
    for (const auto& seg : segs) {
      auto req = segmentRequest(base, base.Lines[j], seg, cat);
      req.Skip = skipsOf(base.Lines[j], seg.StartsOn, seg.EndsOn);
      // Remembers whether any segment left out a half-day, since the line's releases need moving
      // only then.
      released = released || !req.Skip.empty();
      merged = mergeAlloc(merged, deps_.Inventory->Allocate(ctx, q, scope, req));
    }
    // Plain lines get their result through applyAllocation below; segments bypass it, so their
    // resale is marked here.
    if (!season) markSegmentsResold(ctx, q, scope, base.Lines[j].LineID, segs, b.Slots);
    if (released) moveSeasonReleases(ctx, q, scope, b, kind, base.Lines[j].LineID, segs);
  }

  // The plain lines in one request; a pass line with released half-days in one of its own, since
  // the half-days to skip are the request's.
  std::vector<std::vector<std::size_t>> groups(1);
  std::vector<std::vector<availability::DateSlot>> skips(1);
  for (auto j : plain) {
    auto s = skipsOf(base.Lines[j], b.StartsOn, b.EndsOn);
    if (s.empty()) {
      groups[0].push_back(j);
    } else {
      groups.push_back({j});
      skips.push_back(std::move(s));
    }
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // The shared group is empty when each line is split or has half-days to skip.
    if (groups[g].empty()) continue;
    auto req = base;
    req.Lines.clear();
    std::vector<store::BookingLine> rows;
    for (auto j : groups[g]) {
      req.Lines.push_back(base.Lines[j]);
      rows.push_back(lines[j]);
    }
    req.Skip = std::move(skips[g]);
    std::optional<Allocation> got = deps_.Inventory->Allocate(ctx, q, scope, req);
    applyAllocation(ctx, q, scope, b, rows, got, kind, at);
    // Copied back before the spot is read below, so the move of releases uses the row as
    // applyAllocation left it.
    for (std::size_t k = 0; k < rows.size(); ++k) lines[groups[g][k]] = std::move(rows[k]);
    merged = mergeAlloc(merged, got);
    // Groups after the first hold exactly one line, hence index 0. A line without a spot has
    // nowhere to move its releases to.
    if (g > 0 && lines[groups[g][0]].SpotID) {
      const auto& row = lines[groups[g][0]];
      moveSeasonReleases(ctx, q, scope, b, kind, row.ID, {{*row.SpotID, b.StartsOn, b.EndsOn}});
    }
  }
  return merged;
}

void Service::markSegmentsResold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                 std::string_view line_id, const std::vector<SegmentInput>& segments,
                                 const calendar::Slots& slots) const {
  // The dependency is optional; without it nothing is marked.
  if (!deps_.Releases) return;
  for (const auto& seg : segments) {
    deps_.Releases->MarkResold(ctx, q, scope, line_id, seg.SpotID, calendar::Range(seg.StartsOn, seg.EndsOn), slots);
  }
}

// Conflicts come segment by segment for the split lines, then for the plain lines together. A
// request without any split line is passed on whole and unchanged.
std::vector<availability::Conflict> Service::checkSplit(const Context& ctx, store::Querier& q,
                                                        const store::EstablishmentScope& scope,
                                                        const AllocateRequest& req,
                                                        const std::vector<PricedLine>& resolved,
                                                        const catalog& cat) const {
  std::vector<availability::Conflict> out;
  auto add = [&](const AllocateRequest& r) {
    auto got = deps_.Inventory->Check(ctx, q, scope, r);
    out.insert(out.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  };
  bool split = false;
  for (std::size_t j = 0; j < req.Lines.size(); ++j) split = split || hasSegments(resolved, j);
  if (!split) {
    add(req);
    return out;
  }
  auto rest = req;
  rest.Lines.clear();
  for (std::size_t j = 0; j < req.Lines.size(); ++j) {
    if (!hasSegments(resolved, j)) {
      rest.Lines.push_back(req.Lines[j]);
      continue;
    }
    for (const auto& seg : resolved[j].Segments) add(segmentRequest(req, req.Lines[j], seg, cat));
  }
  if (!rest.Lines.empty()) add(rest);
  return out;
}

void Service::moveSeasonReleases(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                 const store::Booking& /*b*/, std::string_view kind, std::string_view line_id,
                                 const std::vector<SegmentInput>& segments) const {
  // Callers need not test the kind themselves: allocateSplit calls this whenever half-days were
  // skipped.
  if (kind != inventory::KindSeason) return;
  // Read once so that the moves of one call share a timestamp.
  const auto at = deps_.Clock->Now();
  for (const auto& seg : segments) {
    store::MoveSeasonReleases(ctx, q, scope, line_id, seg.StartsOn, seg.EndsOn, seg.SpotID, at);
  }
}

}  // namespace velmora::booking
