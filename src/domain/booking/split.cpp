#include "domain/booking/split.h"

#include "store/season_releases.h"

namespace velmora::booking {

std::string coverError(const std::vector<SegmentInput>& segments, calendar::Date first, calendar::Date last) {
  auto expected = first;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const auto& s = segments[k];
    if (s.SpotID.empty()) return "Ogni segmento richiede la postazione.";
    if (s.StartsOn.IsZero() || s.EndsOn.IsZero() || s.EndsOn.Before(s.StartsOn)) return "Date del segmento non valide.";
    if (s.StartsOn != expected) return "I segmenti devono essere consecutivi e iniziare con la prenotazione.";
    if (k > 0 && s.SpotID == segments[k - 1].SpotID) return "Due segmenti consecutivi sulla stessa postazione.";
    expected = s.EndsOn.AddDays(1);
  }
  if (segments.empty() || expected != last.AddDays(1)) return "I segmenti devono coprire tutte le date della prenotazione.";
  return {};
}

SegmentMap SegmentsFromAllocations(const std::vector<store::SpotAllocation>& rows, calendar::Date first,
                                   calendar::Date last) {
  // Keyed by date, so each line's days come out sorted and a day keeps the spot of its first row.
  std::map<std::string, std::map<calendar::Date, std::string>> days;
  for (const auto& r : rows) {
    if (!r.BookingLineID) continue;
    days[*r.BookingLineID].emplace(r.Date, r.SpotID);
  }
  SegmentMap out;
  for (const auto& [line, by_date] : days) {
    auto& segs = out[line];
    for (const auto& [date, spot] : by_date) {
      if (!segs.empty() && segs.back().SpotID == spot) {
        segs.back().EndsOn = date;
        continue;
      }
      if (!segs.empty()) segs.back().EndsOn = date.AddDays(-1);
      segs.push_back({spot, date, date});
    }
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
  if (!b.IsSeasonPass || last.Before(first)) return out;
  for (const auto& r : store::ActiveSeasonReleases(ctx, q, scope, line_id, calendar::Range(first, last))) {
    if (auto slot = calendar::ParseSlot(r.Slot)) out.push_back({r.Date, *slot});
  }
  return out;
}

std::vector<SegmentInput> clipBefore(const std::vector<SegmentInput>& segments, calendar::Date day) {
  std::vector<SegmentInput> out;
  for (auto s : segments) {
    if (!s.StartsOn.Before(day)) break;
    if (!s.EndsOn.Before(day)) s.EndsOn = day.AddDays(-1);
    out.push_back(std::move(s));
  }
  return out;
}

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

}  // namespace velmora::booking
