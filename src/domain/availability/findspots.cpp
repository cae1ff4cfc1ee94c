/*
 * Turns a stay request into ranked spot proposals. FindSpots turns away unusable input, then
 * finder's constructor filters and orders the spots and marks which days are free, and run
 * collects candidates, drops repeats, sorts and cuts to the limit. Candidates come from single for
 * one spot and from group for several; both draw on placements, which adds split stays through
 * cover when whole stays are too few. Inside finder, spots and days are integer positions, turned
 * back into ids and dates by lineOf. The full_ matrix stays as the constructor built it, and group
 * takes spots out of copies.
 */
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "domain/availability/placement.h"
#include "domain/availability/placement_internal.h"

namespace velmora::availability {

using calendar::Date;

// Line order counts: the same spots with their lines swapped give another key, so group sorts its
// lines before calling make.
std::string Proposal::Key() const {
  std::string k;
  for (std::size_t i = 0; i < Lines.size(); ++i) {
    if (i > 0) k += ';';
    for (std::size_t j = 0; j < Lines[i].Segments.size(); ++j) {
      const auto& s = Lines[i].Segments[j];
      if (j > 0) k += '|';
      k += s.SpotID;
      k += ':';
      k += s.Interval.From.String();
      k += ':';
      k += s.Interval.To.String();
    }
  }
  return k;
}

std::vector<std::string> Proposal::SpotIDs() const {
  std::vector<std::string> ids;
  for (const auto& l : Lines)
    for (const auto& s : l.Segments)
      if (std::find(ids.begin(), ids.end(), s.SpotID) == ids.end()) ids.push_back(s.SpotID);
  return ids;
}

namespace {

// Counts finished covers, not steps: a branch that runs out of spots or changes costs nothing.
// Dead ends are bounded by kBranches and the depth, at most 6 + 36 + 216 + 1296 segments tried
// with three changes.
constexpr int kCoverBudget = 500;
constexpr int kBranches = 6;
constexpr int kSeeds = 12;

// Both ends are inclusive, so a length is to - from + 1 and one day has from equal to to.
struct seg {
  int spot, from, to;  // positions in the finder's spots and dates
};
struct placement {
  std::vector<seg> segs;
  std::int64_t score = 0;
};

// Which spot is free on which date of the stay, with the run of consecutive free dates from
// every cell; taking a placement out rebuilds the runs of its spots only.
struct matrix {
  int n = 0, days = 0;
  std::vector<std::uint8_t> free;
  // Each spot has days + 1 cells here but only days cells in free. The extra one holds 0, so the
  // last day can read the cell after it.
  std::vector<std::int32_t> run;

  bool at(int s, int d) const { return free[static_cast<std::size_t>(s) * days + d] != 0; }
  int runAt(int s, int d) const { return run[static_cast<std::size_t>(s) * (days + 1) + d]; }
  // Goes backwards because each run builds on the next day's: free days 1 1 0 1 give runs 2 1 0 1,
  // then the closing 0.
  void rebuild(int s) {
    auto* r = run.data() + static_cast<std::size_t>(s) * (days + 1);
    r[days] = 0;
    for (int d = days - 1; d >= 0; --d) r[d] = at(s, d) ? r[d + 1] + 1 : 0;
  }
  // Runs must follow the cleared days at once, since placements and cover read them to decide what
  // still fits.
  void take(const placement& p) {
    for (const auto& g : p.segs) {
      for (int d = g.from; d <= g.to; ++d) free[static_cast<std::size_t>(g.spot) * days + d] = 0;
      rebuild(g.spot);
    }
  }
};

struct candidate {
  Proposal p;
  std::vector<int> ids;  // distinct spots by first appearance, as positions in spot order
};

class finder {
 public:
  explicit finder(const FindInput& in) : in_(in) {
    std::vector<Spot> kept;
    for (const auto& s : in.Spots) {
      // An exact text match on every attribute; an empty list keeps all spots.
      bool ok = std::all_of(in.RequiredAttributes.begin(), in.RequiredAttributes.end(), [&](const std::string& a) {
        return std::find(s.Attributes.begin(), s.Attributes.end(), a) != s.Attributes.end();
      });
      if (ok) kept.push_back(s);
    }
    // From here on a smaller position means an earlier spot, which nextInRow, the windows in group
    // and the tie-break in compare rely on.
    spots_ = detail::InSpotOrder(kept);
    for (std::size_t i = 0; i < spots_.size(); ++i) idx_.emplace(spots_[i].ID, static_cast<int>(i));
    days_ = static_cast<int>(in.Interval.Days());
    count_ = in.Count <= 0 ? 1 : in.Count;
    changes_ = std::clamp(in.MaxSpotChanges, 0, 3);
    limit_ = in.Limit <= 0 ? 10 : in.Limit;
    // Stays -1 when the previous spot is none or was filtered out; no segment has that position,
    // so no bonus is given.
    previous_ = -1;
    if (!IsNilID(in.PreviousSpotID))
      if (auto it = idx_.find(in.PreviousSpotID); it != idx_.end()) previous_ = it->second;
    const std::uint8_t mask = detail::SlotMask(in.Interval.Slots);
    full_.n = static_cast<int>(spots_.size());
    full_.days = days_;
    auto bits = detail::FreeDays(spots_, in.Free, in.Interval.From, days_);
    full_.free.resize(bits.size());
    // A day counts as free only if every wanted slot is: for FULL (3) a spot free in the morning
    // only has 1 & 3 = 1 and is out, while an AM stay accepts it.
    for (std::size_t i = 0; i < bits.size(); ++i) full_.free[i] = (bits[i] & mask) == mask ? 1 : 0;
    full_.run.assign(spots_.size() * (days_ + 1), 0);
    for (int s = 0; s < full_.n; ++s) full_.rebuild(s);
  }

  std::vector<Proposal> run() {
    std::vector<candidate> all = count_ == 1 ? single() : group();
    std::unordered_set<std::string> keys;
    std::vector<candidate> unique;
    // Repeats go before the limit is applied, so they take no places from other proposals.
    for (auto& c : all)
      if (keys.insert(c.p.Key()).second) unique.push_back(std::move(c));
    std::stable_sort(unique.begin(), unique.end(), [this](const candidate& a, const candidate& b) {
      return compare(a, b) < 0;
    });
    std::vector<Proposal> out;
    for (auto& c : unique) {
      if (static_cast<int>(out.size()) >= limit_) break;
      out.push_back(std::move(c.p));
    }
    return out;
  }

 private:
  // Gives every spot free for the whole stay, even beyond wanted; wanted only decides whether
  // splits are sought too. Callers cut the list themselves.
  std::vector<placement> placements(const matrix& m, int wanted) const {
    std::vector<placement> out;
    for (int s = 0; s < m.n; ++s)
      if (m.runAt(s, 0) >= days_) out.push_back(scored({{s, 0, days_ - 1}}));
    if (changes_ > 0 && days_ >= 2 && static_cast<int>(out.size()) < wanted) {
      int budget = kCoverBudget;
      std::vector<seg> chosen;
      cover(m, 0, chosen, budget, out);
    }
    std::stable_sort(out.begin(), out.end(), [](const placement& a, const placement& b) {
      if (a.segs.size() != b.segs.size()) return a.segs.size() < b.segs.size();
      return a.score > b.score;
    });
    return out;
  }

  // Depth first: picks a spot free on day p, takes its whole run and goes on from the day after.
  // With A free on days 0-3 and B on 4-6 of a seven-day stay, p goes 0, 4, 7 and the cover is
  // complete.
  void cover(const matrix& m, int p, std::vector<seg>& chosen, int& budget, std::vector<placement>& out) const {
    if (budget <= 0) return;
    if (p >= days_) {
      --budget;
      // A lone segment is a whole stay, which placements has added already.
      if (chosen.size() >= 2) out.push_back(scored(chosen));
      return;
    }
    // Comes after the completeness check, so a cover with exactly changes_ + 1 segments is still
    // accepted.
    if (static_cast<int>(chosen.size()) > changes_) return;
    struct opt {
      int i, run;
      std::int64_t near;
    };
    std::vector<opt> opts;
    const int last = chosen.empty() ? -1 : chosen.back().spot;
    for (int s = 0; s < m.n; ++s) {
      if (s == last || !m.at(s, p)) continue;
      opts.push_back({s, m.runAt(s, p), last >= 0 ? proximity(spots_[s], spots_[last]) : 0});
    }
    // Longest run first, then the spot nearest the one being left, so the few branches tried are
    // those likely to need the fewest changes.
    std::stable_sort(opts.begin(), opts.end(), [](const opt& a, const opt& b) {
      if (a.run != b.run) return a.run > b.run;
      return a.near > b.near;
    });
    for (std::size_t k = 0; k < opts.size() && k < kBranches; ++k) {
      if (budget <= 0) return;
      chosen.push_back({opts[k].i, p, p + opts[k].run - 1});
      cover(m, p + opts[k].run, chosen, budget, out);
      chosen.pop_back();
    }
  }

  placement scored(std::vector<seg> segs) const {
    placement pl{std::move(segs), 0};
    int longest = 0;
    for (std::size_t k = 0; k < pl.segs.size(); ++k) {
      const auto& g = pl.segs[k];
      const int len = g.to - g.from + 1;
      longest = std::max(longest, len);
      // A whole stay in the previous spot earns 10000, part of it a share rounded down: 4 of 7
      // days give 40000 / 7 = 5714. days_ is not 0 here, as FindSpots rejects such stays.
      if (g.spot == previous_) pl.score += static_cast<std::int64_t>(len) * 10000 / days_;
      if (k > 0) pl.score += proximity(spots_[g.spot], spots_[pl.segs[k - 1].spot]);
    }
    pl.score += 50 * static_cast<std::int64_t>(longest);
    return pl;
  }

  ProposalLine lineOf(const placement& pl) const {
    ProposalLine l;
    for (const auto& g : pl.segs)
      l.Segments.push_back({spots_[g.spot].ID, Interval{in_.Interval.From.AddDays(g.from),
                                                        in_.Interval.From.AddDays(g.to), in_.Interval.Slots}});
    return l;
  }

  candidate make(const std::vector<const placement*>& lines, bool adjacent) const {
    candidate c;
    std::int64_t score = 0;
    for (const auto* pl : lines) {
      c.p.Lines.push_back(lineOf(*pl));
      c.p.SpotChanges += c.p.Lines.back().Changes();
      score += pl->score;
      for (const auto& g : pl->segs)
        if (std::find(c.ids.begin(), c.ids.end(), g.spot) == c.ids.end()) c.ids.push_back(g.spot);
    }
    // Each pair of lines adds a tenth of the closeness of their first spots, so two neighbours at
    // 3000 add 300.
    if (lines.size() >= 2)
      for (std::size_t i = 0; i < lines.size(); ++i)
        for (std::size_t j = i + 1; j < lines.size(); ++j)
          score += proximity(spots_[lines[i]->segs.front().spot], spots_[lines[j]->segs.front().spot]) / 10;
    c.p.Adjacent = adjacent;
    c.p.score = score;
    return c;
  }

  std::vector<candidate> single() const {
    std::vector<candidate> out;
    for (const auto& pl : placements(full_, limit_ + 1)) out.push_back(make({&pl}, false));
    return out;
  }

  // One-way: b must come right after a. Numbers 1 and 3 do not qualify even when no spot lies
  // between them.
  bool nextInRow(int a, int b) const {
    const Spot& x = spots_[a];
    const Spot& y = spots_[b];
    return !x.Row.empty() && y.Row == x.Row && y.Number == x.Number + 1;
  }

  // First every run of count_ neighbours free all stay, then groups grown greedily from the best
  // placements, which also reach spots apart and split stays.
  std::vector<candidate> group() const {
    std::vector<candidate> out;
    const int n = full_.n;
    int made = 0;
    // Sized up front so the pointers in lines stay valid; its cells are reused for the next
    // window, which works because make copies what it needs.
    std::vector<placement> window(count_);
    for (int s = 0; s + count_ <= n && made <= limit_; ++s) {
      bool ok = true;
      for (int k = 0; k < count_ && ok; ++k) {
        const int i = s + k;
        ok = !spots_[i].Row.empty() && full_.runAt(i, 0) >= days_ && (k == 0 || nextInRow(i - 1, i));
      }
      if (!ok) continue;
      std::vector<const placement*> lines;
      for (int k = 0; k < count_; ++k) {
        window[k] = scored({{s + k, 0, days_ - 1}});
        lines.push_back(&window[k]);
      }
      out.push_back(make(lines, true));
      ++made;
    }

    auto seeds = placements(full_, kSeeds);
    for (std::size_t k = 0; k < seeds.size() && k < kSeeds; ++k) {
      // Each seed starts from the untouched matrix; the copy then loses the days of every chosen
      // placement, so no two lines share a spot on the same day.
      matrix m = full_;
      m.take(seeds[k]);
      std::vector<placement> chosen{seeds[k]};
      while (static_cast<int>(chosen.size()) < count_) {
        auto more = placements(m, count_);
        if (more.empty()) break;
        std::size_t pick = 0;
        std::int64_t pick_value = 0;
        for (std::size_t j = 0; j < more.size(); ++j) {
          std::int64_t near = 0;
          for (const auto& g : more[j].segs)
            for (const auto& c : chosen)
              for (const auto& h : c.segs) near = std::max(near, proximity(spots_[g.spot], spots_[h.spot]));
          // Each segment costs as much as a direct neighbour is worth: a whole stay next door gets
          // 3000 - 3000 = 0, a split one 3000 - 6000 = -3000.
          std::int64_t v = near - 3000 * static_cast<std::int64_t>(more[j].segs.size());
          // Values can be negative, so the first entry sets the mark. On a tie the earlier one
          // stays, which placements ranked higher.
          if (j == 0 || v > pick_value) pick = j, pick_value = v;
        }
        // Must come before the move on the next line, which empties the picked placement.
        m.take(more[pick]);
        chosen.push_back(std::move(more[pick]));
      }
      if (static_cast<int>(chosen.size()) < count_) continue;
      // Gives equal groups equal keys whichever seed they grew from, and puts the lines in the
      // order adjacent expects.
      std::stable_sort(chosen.begin(), chosen.end(), [this](const placement& a, const placement& b) {
        return a.segs.front().spot < b.segs.front().spot;
      });
      std::vector<const placement*> lines;
      int changes = 0;
      for (const auto& c : chosen) {
        lines.push_back(&c);
        changes += static_cast<int>(c.segs.size()) - 1;
      }
      out.push_back(make(lines, changes == 0 && adjacent(chosen)));
    }
    return out;
  }

  // Lines are in spot order already.
  bool adjacent(const std::vector<placement>& lines) const {
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (lines[k].segs.size() != 1) return false;
      if (spots_[lines[k].segs[0].spot].Row.empty()) return false;
      if (k > 0 && !nextInRow(lines[k - 1].segs[0].spot, lines[k].segs[0].spot)) return false;
    }
    return true;
  }

  // Positions in spots_ follow the spot order, so comparing them compares the spots.
  static int compare(const candidate& a, const candidate& b) {
    // Strict precedence: no score makes up for an extra change or for lines that are not adjacent.
    if (a.p.SpotChanges != b.p.SpotChanges) return a.p.SpotChanges < b.p.SpotChanges ? -1 : 1;
    if (a.p.Adjacent != b.p.Adjacent) return a.p.Adjacent ? -1 : 1;
    if (a.p.score != b.p.score) return a.p.score > b.p.score ? -1 : 1;
    for (std::size_t i = 0; i < a.ids.size() && i < b.ids.size(); ++i)
      if (a.ids[i] != b.ids[i]) return a.ids[i] < b.ids[i] ? -1 : 1;
    if (a.ids.size() != b.ids.size()) return a.ids.size() < b.ids.size() ? -1 : 1;
    return 0;
  }

  // Held by reference, so the input must outlive the finder; FindSpots uses it within one
  // expression.
  const FindInput& in_;
  std::vector<Spot> spots_;
  std::unordered_map<std::string, int> idx_;
  int days_ = 0, count_ = 1, changes_ = 0, limit_ = 10, previous_ = -1;
  matrix full_;
};

}  // namespace

// The checks protect the finder: a zero mask would make every day look free, and zero days would
// divide by zero in scored.
std::vector<Proposal> FindSpots(const FindInput& in) {
  if (in.Free == nullptr || detail::SlotMask(in.Interval.Slots) == 0 || in.Interval.Days() == 0) return {};
  return finder(in).run();
}

}  // namespace velmora::availability
