/*
 * Assigns spots to booking lines greedily, preferring one spot for the whole stay and splitting
 * the stay only where the line allows it. AutoAssign sorts the lines and feeds them to one
 * assigner, whose tables of free half-days shrink with each placement, so earlier lines limit
 * later ones. Placer keeps such an assigner alive over a fixed range of days, for placing lines
 * one at a time and for freeing or taking spots in between. Availability is read once, at
 * construction; afterwards the tables are the only record. Candidates are scored by previous spot,
 * closeness to the same booking's spots, wanted attributes and occupied neighbours, with ties
 * settled by spot order.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "domain/availability/placement.h"
#include "domain/availability/placement_internal.h"

namespace velmora::availability {

using calendar::Date;

bool IsNilID(std::string_view id) {
  return id.empty() || id == "00000000-0000-0000-0000-000000000000";
}

// Comparing the ID last gives distinct spots a strict order, so equal scores resolve the same way
// whatever order the caller lists the spots in.
std::strong_ordering tieBreak(const Spot& a, const Spot& b) {
  if (auto c = a.Row.compare(b.Row); c != 0) return c <=> 0;
  if (auto c = a.Number <=> b.Number; c != 0) return c;
  if (auto c = a.Label.compare(b.Label); c != 0) return c <=> 0;
  return a.ID.compare(b.ID) <=> 0;
}

// Ranges from 0 to 3000. In the same row, neighbours get 3000, two places apart 2900 and 20 places
// apart 1100. Otherwise the straight-line distance counts: 5 units give 1000 - 50 = 950, and 100
// units or more give 0. Another row therefore never beats the same row.
std::int64_t proximity(const Spot& a, const Spot& b) {
  if (!a.Row.empty() && a.Row == b.Row) {
    std::int64_t d = a.Number > b.Number ? a.Number - b.Number : b.Number - a.Number;
    if (d <= 1) return 3000;
    // Past 20 places the row bonus bottoms out; also keeps 100*d from overflowing.
    if (d >= 21) return 1000;
    return 3100 - 100 * d;
  }
  double dist = std::hypot(a.X - b.X, a.Y - b.Y);
  double tenths = std::round(10 * dist);  // half away from zero
  if (!(tenths < 1000)) return 0;         // also NaN
  return 1000 - static_cast<std::int64_t>(tenths);
}

namespace detail {

// Returns 0 for slots it does not recognise, which place and mark treat as an invalid interval.
// Other results must stay within 1 to 3, because run_ is indexed by mask - 1.
std::uint8_t SlotMask(const calendar::Slots& slots) {
  const auto& s = slots.String();
  if (s == calendar::Slots::kAM) return kAM;
  if (s == calendar::Slots::kPM) return kPM;
  if (s == calendar::Slots::kFull) return kAM | kPM;
  return 0;
}

std::vector<std::uint8_t> FreeDays(const std::vector<Spot>& spots, const FreeSpots* free, Date base, int days) {
  // One row of days per spot, addressed as s * days + d. Without availability data each cell stays
  // 0, meaning taken.
  std::vector<std::uint8_t> out(spots.size() * static_cast<std::size_t>(days), 0);
  if (free == nullptr) return out;
  for (std::size_t s = 0; s < spots.size(); ++s) {
    for (int d = 0; d < days; ++d) {
      Date day = base.AddDays(d);
      std::uint8_t m = 0;
      if (free->IsFree(day, calendar::Slot::AM, spots[s].ID)) m |= kAM;
      if (free->IsFree(day, calendar::Slot::PM, spots[s].ID)) m |= kPM;
      out[s * days + d] = m;
    }
  }
  return out;
}

std::vector<Spot> InSpotOrder(const std::vector<Spot>& spots) {
  std::vector<Spot> out;
  out.reserve(spots.size());
  // The views point into the caller's list, not into out. For a repeated ID the first entry wins.
  std::unordered_set<std::string_view> seen;
  for (const auto& s : spots)
    if (seen.insert(s.ID).second) out.push_back(s);
  std::sort(out.begin(), out.end(), [](const Spot& a, const Spot& b) { return tieBreak(a, b) < 0; });
  return out;
}

}  // namespace detail

namespace {

using detail::kAM;
using detail::kPM;

// One run's working state. Days are integer offsets from the earliest first date of the valid
// lines; for each spot and day the free slots, the runs of consecutive free days per slot mask
// and prefix counts of free half-days per slot are kept, so a whole-stay test and a neighbour's
// occupancy are O(1), and a commit rebuilds only the spot it took.
class assigner {
 public:
  assigner(const std::vector<Line>& lines, const std::vector<Spot>& spots, const FreeSpots* free,
           const std::vector<Placement>& placed)
      : spots_(detail::InSpotOrder(spots)) {
    for (std::size_t i = 0; i < spots_.size(); ++i) idx_.emplace(spots_[i].ID, static_cast<int>(i));
    bool any = false;
    Date first, last;
    for (const auto& l : lines) {
      // Invalid lines must not stretch the range of days; place reports them later without
      // touching the tables.
      if (l.Interval.Days() == 0 || detail::SlotMask(l.Interval.Slots) == 0) continue;
      if (!any || l.Interval.From < first) first = l.Interval.From;
      if (!any || l.Interval.To > last) last = l.Interval.To;
      any = true;
    }
    base_ = first;
    // Both ends count: 1 June to 3 June is a difference of 2, hence 3 days. With no valid line
    // there are no days at all.
    days_ = any ? static_cast<int>(first.DaysUntil(last)) + 1 : 0;
    bits_ = detail::FreeDays(spots_, free, base_, days_);
    const std::size_t n = spots_.size();
    // Each spot gets one extra column: a closing 0 for the runs, and room for the prefix counts,
    // which start with 0.
    for (auto& r : run_) r.assign(n * (days_ + 1), 0);
    for (auto& c : cnt_) c.assign(n * (days_ + 1), 0);
    for (std::size_t s = 0; s < n; ++s) rebuild(static_cast<int>(s));

    // Row positions: the first spot of the caller's list at a position keeps it.
    std::map<std::pair<std::string_view, std::int64_t>, int> by_pos;
    for (const auto& s : spots)
      if (!s.Row.empty()) by_pos.try_emplace({s.Row, s.Number}, idx_.at(s.ID));
    left_.assign(n, -1);
    right_.assign(n, -1);
    // A neighbour is the spot numbered exactly one lower or higher in the same row. A gap in the
    // numbering leaves -1, and that side adds nothing to the score.
    for (std::size_t s = 0; s < n; ++s) {
      if (spots_[s].Row.empty()) continue;
      if (auto it = by_pos.find({spots_[s].Row, spots_[s].Number - 1}); it != by_pos.end()) left_[s] = it->second;
      if (auto it = by_pos.find({spots_[s].Row, spots_[s].Number + 1}); it != by_pos.end()) right_[s] = it->second;
    }
    for (const auto& p : placed)
      if (auto it = idx_.find(p.SpotID); it != idx_.end()) siblings_[p.BookingID].push_back(it->second);
  }

  // The spot's index, or -1.
  int indexOf(std::string_view id) const {
    auto it = idx_.find(std::string(id));
    return it == idx_.end() ? -1 : it->second;
  }
  // True when the interval lies inside the run's days.
  bool covers(const Interval& in) const {
    return days_ > 0 && !in.From.Before(base_) && base_.DaysUntil(in.To) < days_ && !in.To.Before(in.From);
  }
  // Later lines of the same booking start a party of their own.
  void forgetParties() { siblings_.clear(); }
  // Marks the half-days of the interval free or taken on the spot.
  void set(int s, const Interval& in, bool free) {
    // Requires an interval that covers() accepts and a non-zero mask; the offsets are not checked
    // here. The spot's runs and counts are stale until the rebuild at the end.
    const std::uint8_t mask = detail::SlotMask(in.Slots);
    const int a = static_cast<int>(base_.DaysUntil(in.From)), b = static_cast<int>(base_.DaysUntil(in.To));
    for (int d = a; d <= b; ++d) {
      auto& bits = bits_[static_cast<std::size_t>(s) * days_ + d];
      bits = free ? (bits | mask) : (bits & ~mask);
    }
    rebuild(s);
  }

  // Adds exactly one entry to out: an assignment, or the line's ID with a reason. The tables
  // change only through commit, so a line that fails leaves them as they were.
  void place(const Line& line, AutoAssignResult& out) {
    const std::uint8_t mask = detail::SlotMask(line.Interval.Slots);
    if (mask == 0 || line.Interval.Days() == 0) {
      out.Unassigned.push_back({line.ID, std::string(kInvalidInterval)});
      return;
    }
    // A nil zone matches any zone, just as an empty list of kinds matches any kind.
    const bool any_zone = IsNilID(line.ZoneID);
    std::vector<int> compatible;
    for (std::size_t s = 0; s < spots_.size(); ++s) {
      const auto& sp = spots_[s];
      if (!any_zone && sp.ZoneID != line.ZoneID) continue;
      if (!line.SpotKinds.empty() &&
          std::find(line.SpotKinds.begin(), line.SpotKinds.end(), sp.Kind) == line.SpotKinds.end())
        continue;
      if (line.SelfService && sp.OnlineExcluded) continue;
      compatible.push_back(static_cast<int>(s));
    }
    if (compatible.empty()) {
      out.Unassigned.push_back({line.ID, std::string(kNoCompatibleSpot)});
      return;
    }
    scoring sc = scoringFor(line);
    const int a = static_cast<int>(base_.DaysUntil(line.Interval.From));
    const int b = static_cast<int>(base_.DaysUntil(line.Interval.To));
    const int len = b - a + 1;

    int best = -1;
    // Scores are never negative, so the first spot that fits replaces -1. The strict comparison
    // below then keeps the earlier spot on a tie.
    std::int64_t best_score = -1;
    for (int s : compatible) {
      // A run is counted from the first day, so this one lookup tells whether the spot is free for
      // the whole stay.
      if (runAt(s, a, mask) < len) continue;
      std::int64_t v = score(sc, s, a, b, mask);
      if (v > best_score) best = s, best_score = v;
    }
    if (best >= 0) {
      commit(line, {{best, a, b}}, mask, out);
      return;
    }
    // A one-day stay cannot be split, so failing the whole-stay search is final for it.
    if (!line.AllowSpotChange || len < 2) {
      out.Unassigned.push_back({line.ID, std::string(kNoSpotForWholePeriod)});
      return;
    }
    std::vector<seg> segs;
    // Each round takes the spot that stays free longest from the current day, which keeps the
    // number of moves minimal. For days 0 to 4, with A free on 0-2 and B on 1-4, the result is A
    // for 0-2 and B for 3-4.
    for (int cur = a; cur <= b;) {
      int pick = -1, pick_run = 0;
      std::int64_t pick_score = -1;
      for (int s : compatible) {
        // Clipping to the end of the stay makes spots that all last long enough equal, so the
        // score decides between them.
        int r = std::min(runAt(s, cur, mask), b - cur + 1);
        if (r == 0 || r < pick_run) continue;
        std::int64_t v = score(sc, s, cur, cur + r - 1, mask);
        if (r > pick_run || v > pick_score) pick = s, pick_run = r, pick_score = v;
      }
      if (pick < 0) {
        out.Unassigned.push_back({line.ID, std::string(kNoSpotOnSomeDates)});
        return;
      }
      // Segments are only collected here and committed together once the last day is covered.
      segs.push_back({pick, cur, cur + pick_run - 1});
      cur += pick_run;
    }
    commit(line, segs, mask, out);
  }

 private:
  struct seg {
    int spot, from, to;
  };
  struct scoring {
    const Line* line;
    int previous = -1;
    const std::vector<int>* siblings = nullptr;
    std::vector<std::string_view> preferred;  // distinct
  };

  scoring scoringFor(const Line& line) {
    scoring sc{&line};
    if (!IsNilID(line.PreviousSpotID))
      if (auto it = idx_.find(line.PreviousSpotID); it != idx_.end()) sc.previous = it->second;
    if (auto it = siblings_.find(line.BookingID); it != siblings_.end()) sc.siblings = &it->second;
    // Repeated preferences are dropped, so that naming an attribute twice does not earn its 500
    // points twice.
    for (const auto& p : line.PreferredAttributes)
      if (std::find(sc.preferred.begin(), sc.preferred.end(), p) == sc.preferred.end()) sc.preferred.push_back(p);
    return sc;
  }

  // The previous spot's 10000 outweighs the largest party bonus (3000), both neighbours (200) and
  // up to 13 matching attributes (6500) together.
  std::int64_t score(const scoring& sc, int s, int a, int b, std::uint8_t mask) const {
    const Spot& sp = spots_[s];
    std::int64_t v = 0;
    if (s == sc.previous) v += 10000;
    if (sc.siblings != nullptr) {
      std::int64_t party = 0;
      // Only the closest spot of the booking counts, so a large party does not add up to a larger
      // bonus.
      for (int o : *sc.siblings) party = std::max(party, proximity(sp, spots_[o]));
      v += party;
    }
    for (auto p : sc.preferred)
      if (std::find(sp.Attributes.begin(), sp.Attributes.end(), p) != sp.Attributes.end()) v += 500;
    if (!sp.Row.empty()) {
      const std::int64_t total = static_cast<std::int64_t>(b - a + 1) * detail::HalfDaysPerDay(mask);
      for (int n : {left_[s], right_[s]}) {
        if (n < 0) continue;
        // Up to 100 points per side for the share of the stay in which the neighbour is taken,
        // which draws stays together and leaves wider gaps elsewhere. For 3 full days (6
        // half-days) with 2 free next door: 4 * 100 / 6 = 66.
        v += (total - freeHalfDays(n, a, b, mask)) * 100 / total;
      }
    }
    return v;
  }

  // For run_ and cnt_ only. bits_ lacks the extra column and is addressed with s * days_ + d.
  std::size_t cell(int s, int d) const { return static_cast<std::size_t>(s) * (days_ + 1) + d; }
  int runAt(int s, int d, std::uint8_t mask) const { return run_[mask - 1][cell(s, d)]; }
  std::int64_t freeHalfDays(int s, int a, int b, std::uint8_t mask) const {
    std::int64_t n = 0;
    // Free half-days from a to b inclusive, as the difference of two prefix counts.
    if (mask & kAM) n += cnt_[0][cell(s, b + 1)] - cnt_[0][cell(s, a)];
    if (mask & kPM) n += cnt_[1][cell(s, b + 1)] - cnt_[1][cell(s, a)];
    return n;
  }

  // Recomputes one spot's tables from bits_ and must follow each change to them. Free days 1,1,0,1
  // give runs 2,1,0,1 with a closing 0, and counts 0,1,2,2,3; days 1 to 3 then hold 3 - 1 = 2
  // free.
  void rebuild(int s) {
    const std::uint8_t* bits = bits_.data() + static_cast<std::size_t>(s) * days_;
    for (int m = 1; m <= 3; ++m) {
      auto* r = run_[m - 1].data() + cell(s, 0);
      r[days_] = 0;
      // Counts backwards, since each run extends the next day's. A day belongs to the run only if
      // every slot in the mask is free.
      for (int d = days_ - 1; d >= 0; --d) r[d] = (bits[d] & m) == m ? r[d + 1] + 1 : 0;
    }
    for (int k = 0; k < 2; ++k) {
      auto* c = cnt_[k].data() + cell(s, 0);
      const std::uint8_t bit = k == 0 ? kAM : kPM;
      c[0] = 0;
      for (int d = 0; d < days_; ++d) c[d + 1] = c[d] + ((bits[d] & bit) ? 1 : 0);
    }
  }

  void commit(const Line& line, const std::vector<seg>& segs, std::uint8_t mask, AutoAssignResult& out) {
    Assignment as{line.ID, {}};
    auto& sib = siblings_[line.BookingID];
    for (const auto& g : segs) {
      // Clears only the line's own slots, so a morning stay leaves the afternoons available.
      for (int d = g.from; d <= g.to; ++d) bits_[static_cast<std::size_t>(g.spot) * days_ + d] &= ~mask;
      rebuild(g.spot);
      // Later lines of this booking are then drawn towards the spot.
      sib.push_back(g.spot);
      as.Segments.push_back(
          {spots_[g.spot].ID, Interval{base_.AddDays(g.from), base_.AddDays(g.to), line.Interval.Slots}});
    }
    out.Assignments.push_back(std::move(as));
  }

  std::vector<Spot> spots_;
  std::unordered_map<std::string, int> idx_;
  Date base_;
  int days_ = 0;
  std::vector<std::uint8_t> bits_;
  std::vector<std::int32_t> run_[3];  // by mask - 1
  std::vector<std::int32_t> cnt_[2];  // AM, PM
  std::vector<int> left_, right_;
  std::unordered_map<std::string, std::vector<int>> siblings_;
};

}  // namespace

struct Placer::State {
  // A made-up full-day line from first to last serves only to fix the range of days; it is never
  // placed.
  State(const std::vector<Spot>& spots, const FreeSpots* free, Date first, Date last)
      : run({Line{.Interval = Interval{first, last, calendar::Slots(calendar::Slots::kFull)}}}, spots, free, {}) {}
  assigner run;
};

Placer::Placer(const std::vector<Spot>& spots, const FreeSpots* free, Date first, Date last)
    : state_(std::make_unique<State>(spots, free, first, last)) {}
Placer::~Placer() = default;

AutoAssignResult Placer::Place(const Line& line) {
  AutoAssignResult out;
  // Offsets outside the range would index past the tables, so such lines are turned away first.
  // Invalid intervals pass through to place, which reports them with their own reason.
  if (detail::SlotMask(line.Interval.Slots) != 0 && line.Interval.Days() > 0 && !state_->run.covers(line.Interval)) {
    out.Unassigned.push_back({line.ID, std::string(kNoSpotForWholePeriod)});
    return out;
  }
  state_->run.place(line, out);
  state_->run.forgetParties();
  return out;
}

void Placer::Free(std::string_view spot_id, const Interval& interval) { mark(spot_id, interval, true); }
void Placer::Take(std::string_view spot_id, const Interval& interval) { mark(spot_id, interval, false); }

void Placer::mark(std::string_view spot_id, const Interval& interval, bool free) {
  const int s = state_->run.indexOf(spot_id);
  // Unknown spots, unrecognised slots and intervals reaching even partly outside the range are
  // ignored without notice; nothing is clipped.
  if (s < 0 || detail::SlotMask(interval.Slots) == 0 || !state_->run.covers(interval)) return;
  state_->run.set(s, interval, free);
}

AutoAssignResult AutoAssign(const std::vector<Line>& lines, const std::vector<Spot>& spots, const FreeSpots* free,
                            const std::vector<Placement>& placed) {
  std::vector<const Line*> order;
  order.reserve(lines.size());
  std::vector<std::int64_t> half_days(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    order.push_back(&lines[i]);
    half_days[i] = lines[i].Interval.Days() * detail::HalfDaysPerDay(detail::SlotMask(lines[i].Interval.Slots));
  }
  auto hd = [&](const Line* l) { return half_days[l - lines.data()]; };
  // Most half-days first, because long stays are the hardest to fit: 3 full days (6) go before 5
  // mornings (5). Then the earlier start, the booking and the line ID decide.
  std::stable_sort(order.begin(), order.end(), [&](const Line* a, const Line* b) {
    if (hd(a) != hd(b)) return hd(a) > hd(b);
    if (a->Interval.From != b->Interval.From) return a->Interval.From < b->Interval.From;
    if (auto c = a->BookingID.compare(b->BookingID); c != 0) return c < 0;
    return a->ID < b->ID;
  });
  assigner run(lines, spots, free, placed);
  AutoAssignResult out;
  // Results follow this placement order, not the order of the caller's list.
  for (const Line* l : order) run.place(*l, out);
  return out;
}

}  // namespace velmora::availability
