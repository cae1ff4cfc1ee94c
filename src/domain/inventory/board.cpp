// The day board: every spot of a date with the state it is in and who is on it, the lines still
// waiting for a spot, the pools and the day's counters, in a fixed number of reads.
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <unordered_map>

#include "core/text.h"
#include "domain/configerr/configerr.h"
#include "domain/auth/authorize.h"
#include "domain/inventory/alongside.h"
#include "domain/inventory/marks.h"
#include "domain/inventory/service.h"
#include "store/inventory_reads.h"
#include "store/operations_day.h"
#include "store/types.h"

namespace velmora::inventory {

using availability::DateSlot;
using calendar::Slot;

namespace {

// Decides which status stands for the whole spot when its two halves differ: the higher rank wins,
// so a free morning (0) and a booked afternoon (7) show as booked. A new status needs an entry
// here, or it ranks level with free.
const std::map<std::string_view, int>& StatusRank() {
  static const std::map<std::string_view, int> rank = {
      {"inactive", 9}, {"checked_in", 8}, {"booked", 7}, {"pass_holder", 6}, {"held", 5},
      {"blocked", 4},  {"released", 2},   {"closed", 1}, {"free", 0},
  };
  return rank;
}

// An unlisted status ranks 0, like free, and so never displaces a listed one above it.
int RankOf(std::string_view status) {
  auto it = StatusRank().find(status);
  return it == StatusRank().end() ? 0 : it->second;
}

// The length of the UTF-8 sequence that starts s.
std::size_t FirstCharLen(std::string_view s) {
  // Reads s[0], so s must not be empty; DisplayName checks that first. The unsigned cast matters
  // because a plain char may be negative for bytes above 0x7F, which would break the comparisons
  // below.
  auto c = static_cast<unsigned char>(s[0]);
  // The high bits of the first byte give the length: 0xC3 shifted right by 5 is 0x6, so two bytes.
  // A byte that cannot start a sequence counts as one, and the min below keeps a cut-off sequence
  // inside the string.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  return std::min(n, s.size());
}

// What one half of the day holds for a spot. Both pointers are borrowed from the lists read for
// the day, and at most one of them is set: an allocation takes the place of a release.
struct HalfDayState {
  std::string_view status = "free";
  const store::SpotAllocation* alloc = nullptr;
  const std::string* releaseID = nullptr;
};

}  // namespace

// Builds the last name plus the initial of the first: "Mario", "Rossi" gives "Rossi M.". The
// initial is cut by whole UTF-8 character, so an accented letter is not split. With no last name
// the final trim drops the leading space and leaves "M.".
std::string DisplayName(std::string_view first, std::string_view last) {
  first = TrimSpace(first);
  last = TrimSpace(last);
  if (first.empty()) return std::string(last);
  std::string out(last);
  out += ' ';
  out += first.substr(0, FirstCharLen(first));
  out += '.';
  return std::string(TrimSpace(out));
}

// Falls back to the first name when the last is blank, and gives nothing for an anonymized
// customer.
std::string OccupantLabel(std::string_view first, std::string_view last, bool anonymized) {
  if (anonymized) return {};
  last = TrimSpace(last);
  return std::string(last.empty() ? TrimSpace(first) : last);
}

// Expands both sides to halves and looks for a common one: a full day overlaps a morning, a
// morning does not overlap an afternoon.
bool SlotsOverlap(const Slots& a, const Slots& b) {
  for (Slot x : a.Expand())
    for (Slot y : b.Expand())
      if (x == y) return true;
  return false;
}

// Flattens a booking summary into the board's form. The row may be null and supplies only the line
// id, which stays unset when there is no row or the row names no line.
OperationalBooking OperationalBookingOf(const store::BookingSummary& s, const store::SpotAllocation* row,
                                        std::vector<std::string> pack_codes) {
  OperationalBooking b;
  b.BookingID = s.ID;
  b.Code = s.Code;
  b.Status = s.Status;
  b.Channel = s.Channel;
  b.CustomerID = s.CustomerID;
  b.CustomerDisplayName = DisplayName(s.FirstName, s.LastName);
  b.OccupantLabel = OccupantLabel(s.FirstName, s.LastName, s.AnonymizedAt.has_value());
  b.CustomerAnonymized = s.AnonymizedAt.has_value();
  b.CustomerTags = s.Tags;
  b.StartsOn = s.StartsOn;
  b.EndsOn = s.EndsOn;
  b.Slots = s.Slots;
  b.IsSeasonPass = s.IsSeasonPass;
  if (row && row->BookingLineID) b.LineID = *row->BookingLineID;
  b.PackCodes = std::move(pack_codes);
  b.TotalAmount = s.TotalAmount;
  b.PaidAmount = s.PaidAmount;
  b.BalanceDue = s.BalanceDue();
  b.HasExtras = s.HasExtras;
  b.HasNotes = !s.NotesCustomer.empty() || !s.NotesInternal.empty();
  b.Version = s.Version;
  b.Test = s.Test;
  return b;
}

// Common gate of the day reads. Authorization comes first, so a caller without the permission is
// refused before the date or slot is looked at.
store::EstablishmentScope Service::dayScope(const Context& ctx, const auth::Principal* p,
                                           std::string_view establishment, Date date, const Slots& slots) const {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  if (date.IsZero()) throw configerr::Invalid("date", "Data obbligatoria.");
  if (!slots.Valid()) throw configerr::Invalid("slot", "Fascia non valida.");
  return scope;
}

OperationsDay Service::GetOperationsDay(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                        Date date, std::string_view slot, std::string_view map_id) const {
  // An empty slot asks for the full day; anything else is checked by dayScope.
  Slots slots(slot.empty() ? Slots::kFull : slot);
  auto scope = dayScope(ctx, p, establishment, date, slots);
  return wrapped("operations day", [&] { return operationsDay(ctx, scope, date, slots, map_id, {}); });
}

// Shared frame for the day's text answers: it checks access, then passes answer the parts that
// identify the text and a callback that builds it.
std::shared_ptr<const std::string> Service::dayText(const Context& ctx, const auth::Principal* p,
                                                    std::string_view establishment, Date date, std::string_view slot,
                                                    std::string_view map_id, std::string_view screen,
                                                    const DayBuild& build) const {
  Slots slots(slot.empty() ? Slots::kFull : slot);
  auto scope = dayScope(ctx, p, establishment, date, slots);
  const auto day = date.String();
  // The slot is passed in its parsed form, so an empty slot and an explicit full day give the same
  // parts.
  return answer(ctx, scope, {screen, day, slots.String(), map_id},
                [&](const ReadsOver& over) { return build(scope, slots, over); });
}

// Has the spots written to text in runs while the day is being built, then lets write.Day join
// those runs with the rest of the day.
std::shared_ptr<const std::string> Service::OperationsDayText(const Context& ctx, const auth::Principal* p,
                                                              std::string_view establishment, Date date,
                                                              std::string_view slot, std::string_view map_id,
                                                              const DayWriter& write) const {
  return dayText(ctx, p, establishment, date, slot, map_id, "day",
                 [&](const auto& scope, const Slots& slots, const ReadsOver& over) {
                   // Filled by operationsDay through the Texts pointer, in spot order, and so must
                   // outlive that call.
                   std::vector<std::string> runs;
                   auto day = wrapped("operations day", [&] {
                     return operationsDay(ctx, scope, date, slots, map_id,
                                          {.Over = &over, .Write = &write.Spots, .Texts = &runs});
                   });
                   return write.Day(std::move(day), runs);
                 });
}

// Works in phases: start the independent reads, collect the bookings, read what only their ids can
// tell, join everything in memory, then build the spots. The joins use pointers and string views
// into the lists read, so these lists must stay put until the spots are done.
OperationsDay Service::operationsDay(const Context& ctx, const store::EstablishmentScope& scope, Date date,
                                     const Slots& slots, std::string_view map_id, const dayParts& parts) const {
  // One instant serves both the allocations and the pool occupancy, so a hold that expires between
  // the two reads is judged alike by both.
  const Instant now = deps_.Clock->Now();
  auto& db = *deps_.DB;
  auto allocs_read = Alongside(db, [&] { return store::SpotAllocationCellsOn(ctx, db, scope, date, now); });
  // The other reads, in groups that do not wait for each other: each a connection of its own.
  auto spots_read = Alongside(db, [&] {
    // Only the spot heads are narrowed to the map. Allocations, releases and bookings are read for
    // the whole establishment, and those on other maps find no spot to attach to.
    return std::pair(store::SpotHeadsAmong(*spotHeads(ctx, scope), map_id, std::nullopt, false),
                     store::ActiveSeasonReleasesInRange(ctx, db, scope, date, date));
  });
  auto pending_read = Alongside(db, [&] {
    return std::pair(store::PendingLinesInRange(ctx, db, scope, date, date, store::kOccupyingStatuses, {}, {}),
                     loadCalendar(ctx, scope, date, date));
  });
  auto pools_read = Alongside(db, [&] {
    auto pools = store::InventoryPools(ctx, db, scope, std::nullopt);
    if (!map_id.empty()) {
      std::vector<std::string> on_map;
      for (const auto& z : store::InventoryZones(ctx, db, scope, std::nullopt))
        if (z.MapID && *z.MapID == map_id) on_map.push_back(z.ID);
      // With a map asked for, a pool tied to a zone stays only if that zone is on the map; a pool
      // with no zone stays on every map.
      std::erase_if(pools, [&](const store::Pool& pl) {
        return pl.ZoneID && std::find(on_map.begin(), on_map.end(), *pl.ZoneID) == on_map.end();
      });
    }
    std::vector<std::string> pool_ids;
    for (const auto& pl : pools) pool_ids.push_back(pl.ID);
    // Stays empty, with no read made, when the map filter leaves no pool.
    std::vector<store::PoolOccupancy> occupancy;
    if (!pool_ids.empty())
      occupancy = store::PoolOccupancyInRange(ctx, db, scope, pool_ids, date, date, now, "", "");
    return std::pair(std::move(pools), std::move(occupancy));
  });
  // The day's bookings come with their badges, tickets and pack codes, in shares read side by side
  // (the first on this thread); the few on a spot outside them (another status) are read by id.
  // Past eight, a share's own cost (its statement, its pages) outweighs what it takes off the others.
  constexpr std::size_t kShares = 8;
  auto shares = InParts(db, kShares, [&](std::size_t i) {
    return store::BoardBookingsOn(ctx, db, scope, date, store::kOccupyingStatuses, {i, kShares});
  });
  // The first share becomes the board and the others are appended in order. Summaries, badges,
  // tickets and pack codes run parallel: position i is the same booking in all four.
  auto board = std::move(shares.front());
  {  // sized once: the rows are moved over, not moved again as the lists grow
    std::size_t n = 0, moved = 0;
    for (const auto& share : shares) {
      n += share.Summaries.size();
      moved += share.MovedLines.size();
    }
    board.Summaries.reserve(n);
    board.Badges.reserve(n);
    board.Tickets.reserve(n);
    board.PackCodes.reserve(n);
    board.MovedLines.reserve(moved);
    for (std::size_t i = 1; i < shares.size(); ++i) board.Append(std::move(shares[i]));
  }
  auto allocs = allocs_read.get();
  // From here on the board's lists must not grow: the maps below point into them.
  const auto& summaries = board.Summaries;

  // The rows are read once and pointed at: a booking on many spots is not copied per spot.
  DayMarks marks;
  marks.Date = date;
  // The keys are views of the ids inside the summaries, not copies, so an entry is good only as
  // long as its summary.
  std::unordered_map<std::string_view, const store::BookingSummary*> index;
  std::unordered_map<std::string_view, const std::vector<std::string>*> pack_codes;
  index.reserve(summaries.size());
  marks.Badges.reserve(summaries.size());
  pack_codes.reserve(summaries.size());
  // Only a booking with extras can have a setup: the others are not asked about.
  std::vector<std::string> with_extras;
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    index.emplace(summaries[i].ID, &summaries[i]);
    marks.Badges.emplace(summaries[i].ID, &board.Badges[i]);
    pack_codes.emplace(summaries[i].ID, &board.PackCodes[i]);
    if (board.Tickets[i]) marks.Tickets.emplace(summaries[i].ID, &*board.Tickets[i]);
    if (summaries[i].HasExtras) with_extras.push_back(summaries[i].ID);
  }
  // The lines of the bookings read by id may be split too: they are asked about as they are.
  std::vector<std::string> block_ids, missing, maybe_split = std::move(board.MovedLines);
  for (const auto& a : allocs) {
    // An allocation can name a booking that no share returned. Its id is noted once, even when the
    // booking holds several spots, while its line ids are added for every row.
    if (a.BookingID && !index.contains(*a.BookingID)) {
      if (std::find(missing.begin(), missing.end(), *a.BookingID) == missing.end()) missing.push_back(*a.BookingID);
      if (a.BookingLineID) maybe_split.push_back(*a.BookingLineID);
    }
    // May repeat an id, as a full-day block has a row per half; BlockReasons collapses repeats
    // into one entry.
    if (a.BlockID) block_ids.push_back(*a.BlockID);
  }
  // What is left to read needs only the ids above, and no read the others: all side by side. A
  // booking read by id without extras has no setup rows, so it is asked about as it is.
  with_extras.insert(with_extras.end(), missing.begin(), missing.end());
  // The sort is needed because unique only drops equal neighbours.
  std::sort(with_extras.begin(), with_extras.end());
  with_extras.erase(std::unique(with_extras.begin(), with_extras.end()), with_extras.end());
  auto setup_read = Alongside(db, [&] {
    return setupByLine(ctx, scope, store::SetupExtrasByBooking(ctx, db, scope, with_extras));
  });
  auto split_read = Alongside(db, [&] { return store::SplitLineSpotDays(ctx, db, scope, maybe_split); });
  auto reasons_read = Alongside(db, [&] { return BlockReasons(ctx, db, scope, block_ids); });
  // Declared outside the branch because the lookup maps keep pointers into these lists until the
  // spots are built.
  std::vector<store::BookingSummary> others;
  std::vector<store::BookingBadge> other_badges;
  std::unordered_map<std::string, std::vector<std::string>> other_packs;
  std::vector<store::TicketMapMark> other_tickets;
  if (!missing.empty()) {
    auto badges_read = Alongside(db, [&] { return store::BookingBadges(ctx, db, scope, missing); });
    auto packs_read = Alongside(db, [&] { return store::LinePacksByBooking(ctx, db, scope, missing); });
    auto tickets_read = Alongside(db, [&] { return store::TicketMapMarks(ctx, db, scope, missing); });
    // Runs on this thread while the three reads started above are under way; their results are
    // collected afterwards.
    others = store::BookingSummariesByID(ctx, db, scope, missing);
    other_badges = badges_read.get();
    for (const auto& lp : packs_read.get()) {
      // Keeps each pack code once per booking, in the order first met: two lines with the same
      // pack show it once.
      auto& codes = other_packs[lp.BookingID];
      if (std::find(codes.begin(), codes.end(), lp.PackCode) == codes.end()) codes.push_back(lp.PackCode);
    }
    other_tickets = tickets_read.get();
  }
  // Entries are added only now that the lists are complete, since a growing vector would move the
  // rows they point to.
  for (const auto& s : others) index.emplace(s.ID, &s);
  for (const auto& b : other_badges) marks.Badges.emplace(b.ID, &b);
  for (const auto& [id, codes] : other_packs) pack_codes.emplace(id, &codes);
  for (const auto& t : other_tickets) marks.Tickets.emplace(t.BookingID, &t);
  auto [spots, releases] = spots_read.get();
  auto [pending, closed] = pending_read.get();
  auto [pools, pool_rows] = pools_read.get();
  marks.Setup = setup_read.get();
  // Groups the split days by line. The move is safe next to the key because the row is emptied
  // only inside push_back, after the key has been read.
  for (auto& day_row : split_read.get()) marks.Split[day_row.BookingLineID].push_back(std::move(day_row));
  auto block_reasons = reasons_read.get();
  // Signals that every read is in; what follows works on memory alone. The callback is optional.
  if (parts.Over) (*parts.Over)();

  // Per spot, the row (or release) of each half: the first met, as before any ranking.
  std::unordered_map<std::string_view, std::array<const store::SpotAllocation*, 2>> by_half;
  // Index 0 is the morning and 1 the afternoon. A row whose slot text does not parse is skipped,
  // and a later row for the same half does not replace the first.
  for (const auto& a : allocs)
    if (auto s = calendar::ParseSlot(a.Slot)) {
      auto& at = by_half.try_emplace(a.SpotID, std::array<const store::SpotAllocation*, 2>{})
                     .first->second[*s == Slot::AM ? 0 : 1];
      if (!at) at = &a;
    }
  std::unordered_map<std::string_view, std::array<const std::string*, 2>> released;
  // A release already resold is left out, so it cannot show its spot as released.
  for (const auto& r : releases)
    if (!r.ResoldBookingLineID)
      if (auto s = calendar::ParseSlot(r.Slot)) {
        auto& at = released.try_emplace(r.SpotID, std::array<const std::string*, 2>{}).first->second[*s == Slot::AM ? 0 : 1];
        if (!at) at = &r.ID;
      }

  // One half or two, depending on the slot asked for; the two-element arrays in spotOf rely on
  // that limit.
  const auto halves = slots.Expand();
  OperationsDay day;
  day.Date = date;
  day.Slot = slots;
  // Assumes closed until one requested half is found open: a day closed only in the afternoon is
  // not closed as a whole.
  day.Closed = true;
  for (Slot s : halves)
    if (!closed.contains(DateSlot{date, s})) day.Closed = false;

  // counts: the spot's part of the day's totals.
  auto spotOf = [&](const store::SpotHead& sp, OperationsTotals& counts) {
    OperationalSpot os;
    os.SpotID = sp.ID;
    os.Label = sp.Label;
    os.MapID = sp.MapID;
    os.ZoneID = sp.ZoneID;
    std::array<HalfDayState, 2> states;
    std::size_t n_states = 0;
    auto rows = by_half.find(sp.ID);
    auto rels = released.find(sp.ID);
    for (Slot s : halves) {
      const std::size_t h = s == Slot::AM ? 0 : 1;
      HalfDayState& st = states[n_states++];
      // The order of the tests sets what wins: inactive hides everything, an allocation beats a
      // closure, a closure beats a release, and with none of these the half stays free. A booked
      // spot on a closed day therefore still shows its booking.
      if (!sp.Active) {
        st.status = "inactive";
      } else if (rows != by_half.end() && rows->second[h]) {
        st.alloc = rows->second[h];
        const auto& kind = st.alloc->Kind;
        if (kind == "hold") {
          st.status = "held";
        } else if (kind == "block") {
          st.status = "blocked";
        } else if (kind == "season") {
          st.status = "pass_holder";
        } else {
          // A row whose booking was not found still counts as booked: the spot is taken even if
          // the details are lacking.
          auto sum = st.alloc->BookingID ? index.find(*st.alloc->BookingID) : index.end();
          st.status = sum != index.end() && sum->second->Status == "checked_in" ? "checked_in" : "booked";
        }
      } else if (closed.contains(DateSlot{date, s})) {
        st.status = "closed";
      } else if (rels != released.end() && rels->second[h]) {
        st.status = "released";
        st.releaseID = rels->second[h];
      }
    }
    // On equal rank the earlier half is kept. A released morning (2) with a closed afternoon (1)
    // gives released.
    std::string_view status = states[0].status;
    for (std::size_t i = 1; i < n_states; ++i)
      if (RankOf(states[i].status) > RankOf(status)) status = states[i].status;
    os.Status = status;
    // Separate statuses are given only for a full day; for a single half the overall status
    // already says it.
    if (n_states == 2) {
      os.AMStatus = states[0].status;
      os.PMStatus = states[1].status;
    }
    // The morning fills the fields first and the afternoon only those still empty. With a
    // different booking in each half, the spot carries the morning's booking.
    for (std::size_t i = 0; i < n_states; ++i) {
      const auto& st = states[i];
      if (os.ReleaseID.empty() && st.releaseID) os.ReleaseID = *st.releaseID;
      const auto* a = st.alloc;
      if (!a) continue;
      // If the booking is not in the index the field stays unset, so the other half may still
      // provide one.
      if (!os.Booking && a->BookingID) {
        if (auto it = index.find(*a->BookingID); it != index.end()) {
          auto pc = pack_codes.find(*a->BookingID);
          os.Booking = OperationalBookingOf(*it->second, a, pc == pack_codes.end() ? std::vector<std::string>{} : *pc->second);
        }
      }
      if (os.HoldID.empty() && a->HoldID) {
        os.HoldID = *a->HoldID;
        os.HoldExpiresAt = a->ExpiresAt;
      }
      // A hold made for a booking may carry no hold id; its expiry is still shown.
      if (!os.HoldExpiresAt && a->Kind == "hold" && a->BookingID) os.HoldExpiresAt = a->ExpiresAt;
      if (os.BlockID.empty() && a->BlockID) {
        os.BlockID = *a->BlockID;
        auto r = block_reasons.find(*a->BlockID);
        // A block with no reason on record gets an empty text rather than failing the board.
        os.BlockReason = r == block_reasons.end() ? "" : r->second;
      }
    }
    // Comes after the fields above are filled, so the marks are applied to a spot whose booking
    // and status are known.
    marks.Apply(os);
    // Inactive spots enter no counter. A closed spot counts in Spots but is neither occupied nor
    // free: of 10 spots with 3 booked and 2 closed, 5 are free.
    if (sp.Active) {
      ++counts.Spots;
      if (status == "held" || status == "booked" || status == "blocked" || status == "checked_in" ||
          status == "pass_holder")
        ++counts.Occupied;
      else if (status == "free" || status == "released")
        ++counts.Free;
    }
    return os;
  };
  // Builds the spots from up to but not including to, adding to the counters it is given.
  auto build = [&](std::size_t from, std::size_t to, OperationsTotals& counts) {
    std::vector<OperationalSpot> run;
    run.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) run.push_back(spotOf(spots[i], counts));
    return run;
  };
  for (auto& l : pending) {
    // The pending lines are read by date alone, so a morning line is dropped here when the
    // afternoon is asked for. The total below counts only the lines kept.
    if (!SlotsOverlap(l.Slots, slots)) continue;
    day.PendingAssignments.push_back(PendingAssignment{l.BookingID, l.LineID, l.Code,
                                                       DisplayName(l.FirstName, l.LastName), l.ZoneID, l.StartsOn,
                                                       l.EndsOn, l.Slots, std::nullopt});
    marks.Apply(day.PendingAssignments.back());
  }
  day.Totals.PendingAssignments = static_cast<std::int64_t>(day.PendingAssignments.size());
  // Movements and balance come from the bookings in the shares, not from those read by id, and
  // cover the whole establishment even when one map is shown.
  auto moves = store::DayMovementsOf(summaries, date);
  day.Totals.Arrivals = moves.Arrivals;
  day.Totals.Departures = moves.Departures;
  day.Totals.CheckedIn = moves.CheckedIn;
  // Test bookings are left out of the amount due.
  for (const auto& s : summaries)
    if (!s.Test) day.Totals.BalanceDue += s.BalanceDue();
  PoolOccupancyIndex occupancy(pool_rows);
  auto open = OpenHalfDays(closed, date, date, slots);
  for (const auto& pl : pools) day.Pools.push_back(PoolAvailabilityOf(pl, open, occupancy));

  // A run of spots is built, marked and written by one thread: its records stay in that thread's
  // caches and are freed there once written, while the others write theirs.
  if (parts.Write) {
    constexpr std::size_t kRuns = 8;
    // Rounds up so that at most eight runs cover all spots: 20 spots give 3 per run and 7 runs,
    // the last with 2. The minimum of 1 avoids dividing by zero when there are no spots.
    const std::size_t per = std::max<std::size_t>(1, (spots.size() + kRuns - 1) / kRuns);
    auto runs = InParts(db, (spots.size() + per - 1) / per, [&](std::size_t i) {
      OperationsTotals counts;
      // A statement of its own, so the counters are complete before they are copied into the pair.
      auto text = (*parts.Write)(build(i * per, std::min((i + 1) * per, spots.size()), counts));
      return std::pair(std::move(text), counts);
    });
    // Taken in run order, which keeps the texts in spot order. The counters are added up here, on
    // one thread; day.Spots itself stays empty on this path.
    for (auto& [text, counts] : runs) {
      parts.Texts->push_back(std::move(text));
      day.Totals.Spots += counts.Spots;
      day.Totals.Occupied += counts.Occupied;
      day.Totals.Free += counts.Free;
    }
  } else {
    day.Spots = build(0, spots.size(), day.Totals);
  }
  // Hands the spot heads to a caller that wants them, and only now, because spotOf reads them
  // until the last run is done.
  if (parts.Spots) *parts.Spots = std::move(spots);
  // Has to come last: the index, the half-day maps and the marks point into the other lists, so no
  // spot can be built after this.
  FreeAlongside(std::move(board), std::move(allocs), std::move(others), std::move(other_badges), std::move(other_packs),
                std::move(other_tickets), std::move(index), std::move(pack_codes), std::move(marks), std::move(by_half),
                std::move(released), std::move(releases), std::move(pending), std::move(spots), std::move(block_reasons));
  return day;
}

}  // namespace velmora::inventory
