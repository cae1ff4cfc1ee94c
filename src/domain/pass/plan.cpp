/*
 * Turns a release request into the half-days to give back. Explicit days go through planRelease,
 * which refuses the whole request if one day is unsuitable, while a range goes through
 * expandRange, which clips silently to the pass and to today. planReleaseDays joins the two: it
 * takes the explicit plan as it is, adds the range's half-days that the pass line still holds,
 * drops repeats and sorts. Input errors are thrown as field errors.
 */
#include "domain/pass/plan.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "domain/configerr/configerr.h"
#include "errors/errors.h"
#include "errors/prefixed.h"

namespace velmora::pass {
namespace {

using calendar::Date;
using calendar::Slot;

// The request's slots, or the pass's own; checked against the pass's half-days.
std::vector<Slot> checkedSlots(const store::SeasonPassView& pass, std::string_view slots) {
  // Empty text stands for the pass's own slots, so a morning pass released without a slot gives
  // back mornings.
  calendar::Slots asked(slots.empty() ? std::string_view(pass.Booking.Slots.String()) : slots);
  if (!asked.Valid()) throw configerr::Invalid("slots", "Fascia non valida (AM, PM o FULL).");
  auto own = pass.Booking.Slots.Expand();
  auto wanted = asked.Expand();
  // Every half-day asked for must be covered. FULL on an AM pass expands to AM and PM; PM is not
  // found, so the request is refused rather than cut down to AM.
  for (auto s : wanted) {
    if (std::find(own.begin(), own.end(), s) == own.end()) {
      throw configerr::Invalid("slots", "L'abbonamento non copre la fascia richiesta.");
    }
  }
  return {wanted.begin(), wanted.end()};
}

}  // namespace

std::vector<Slot> slotsOf(std::string_view slots) {
  auto s = calendar::Slots(slots).Expand();
  return {s.begin(), s.end()};
}

// Reads front() before looping, so the list must not be empty; expandRange passes fixed lists of
// three and two dates.
Date latest(const std::vector<Date>& days) {
  auto best = days.front();
  for (auto d : days) best = d > best ? d : best;
  return best;
}

Date earliest(const std::vector<Date>& days) {
  auto best = days.front();
  for (auto d : days) best = d < best ? d : best;
  return best;
}

Plan planRelease(const store::SeasonPassView& pass, const std::vector<Date>& dates, std::string_view slots,
                 Date today) {
  auto half = checkedSlots(pass, slots);
  if (dates.empty()) throw configerr::Invalid("dates", "Indica almeno un giorno da rilasciare.");
  // Checked before repeats are removed, so 201 copies of one day are refused although they would
  // reduce to a single day.
  if (dates.size() > kMaxReleaseDays) throw configerr::Invalid("dates", "Al massimo 200 giorni per richiesta.");
  // Date order is the order of their "YYYY-MM-DD" texts.
  std::vector<Date> days(dates);
  std::sort(days.begin(), days.end());
  // unique only drops neighbours, so it depends on the sort above. The error positions below index
  // this reduced list, not the caller's.
  days.erase(std::unique(days.begin(), days.end()), days.end());
  configerr::ValidationError bad;
  Plan plan;
  plan.reserve(days.size() * half.size());
  for (std::size_t i = 0; i < days.size(); ++i) {
    auto d = days[i];
    // The two checks exclude each other: a day before the pass that is also past gets only the
    // first message.
    if (d < pass.Booking.StartsOn || d > pass.Booking.EndsOn) {
      bad.Add(fmt::format("dates[{}]", i), fmt::format("Il giorno {} è fuori dal periodo dell'abbonamento.", d));
    } else if (d < today) {
      bad.Add(fmt::format("dates[{}]", i), fmt::format("Il giorno {} è già passato.", d));
    } else {
      // Days are ascending and the slots come AM before PM, so the plan comes out sorted without
      // another sort.
      for (auto s : half) plan.push_back({d, s});
    }
  }
  // Bad days are collected and thrown together; the half-days already planned for good days are
  // then discarded.
  bad.ThrowIfAny();
  return plan;
}

std::vector<Date> expandRange(const store::SeasonPassView& pass, Date today, const ReleaseRange& range) {
  configerr::ValidationError bad;
  if (range.From.IsZero()) bad.Add("from", "Indica il primo giorno dell'intervallo.");
  if (range.To.IsZero()) bad.Add("to", "Indica l'ultimo giorno dell'intervallo.");
  // Thrown early because the comparisons below mean nothing with a missing date.
  bad.ThrowIfAny();
  auto from = range.From, to = range.To;
  static const std::vector<int> kEveryDay;
  // A missing list and an empty one both mean every weekday. The static empty list gives the
  // reference something that outlives the expression.
  const auto& weekdays = range.Weekdays ? *range.Weekdays : kEveryDay;
  // The length is measured only for a forward range, and the +1 counts both ends: 2025-01-01 to
  // 2026-01-01 is 365 days apart and passes as 366.
  if (to < from) {
    bad.Add("to", "La data di fine non può precedere quella di inizio.");
  } else if (from.DaysUntil(to) + 1 > kMaxRangeDays) {
    bad.Add("to", fmt::format("Al massimo {} giorni per intervallo.", kMaxRangeDays));
  }
  for (std::size_t i = 0; i < weekdays.size(); ++i) {
    if (weekdays[i] < 1 || weekdays[i] > 7) {
      bad.Add(fmt::format("weekdays[{}]", i), "Giorno della settimana non valido (1 = lunedì … 7 = domenica).");
    }
  }
  bad.ThrowIfAny();
  // For a pass from 15 June to 15 September, with today 1 July, a range from 1 June to 1 October
  // becomes 1 July to 15 September. Without overlap the start falls after the end and the loop
  // yields nothing.
  auto start = latest({from, pass.Booking.StartsOn, today});
  auto end = earliest({to, pass.Booking.EndsOn});
  std::vector<Date> out;
  for (auto d = start; d <= end; d = d.AddDays(1)) {
    if (weekdays.empty() || std::find(weekdays.begin(), weekdays.end(), d.ISOWeekday()) != weekdays.end()) {
      out.push_back(d);
    }
  }
  return out;
}

std::vector<Slot> releaseSlots(const store::SeasonPassView& pass, std::string_view slots) {
  return checkedSlots(pass, slots);
}

Plan planReleaseDays(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                     const PlanRequest& req) {
  if (!req.Range) return planRelease(req.Pass, req.Dates, req.Slots, req.Today);
  // The range is validated before the explicit days, so its errors are the ones reported when both
  // are wrong.
  auto days = expandRange(req.Pass, req.Today, *req.Range);
  Plan plan;
  if (!req.Dates.empty()) plan = planRelease(req.Pass, req.Dates, req.Slots, req.Today);
  // An empty range is an error only when it is all that was asked; with explicit days their plan
  // stands alone.
  if (days.empty()) {
    if (req.Dates.empty()) {
      throw configerr::Invalid("from", "Nessun giorno dell'abbonamento da rilasciare in questo intervallo.");
    }
    return plan;
  }
  auto half = releaseSlots(req.Pass, req.Slots);
  // One read spans the first to the last day. It may return days that the weekday filter left out,
  // which does no harm because only the range's own days are looked up.
  std::vector<store::SpotAllocation> held = errors::Prefixed("pass: release range", [&] {
    return store::SeasonAllocationsOfLine(ctx, q, scope, req.Pass.LineID, days.front(), days.back());
  });
  // Seeding the planned set with the explicit half-days keeps a day named both ways from appearing
  // twice.
  std::unordered_set<HalfDay, availability::DateSlotHash> holds, planned(plan.begin(), plan.end());
  for (const auto& a : held) {
    if (auto s = calendar::ParseSlot(a.Slot)) holds.insert({a.Date, *s});
  }
  for (auto d : days) {
    for (auto s : half) {
      HalfDay h{d, s};
      // The order of the test matters: a half-day enters the planned set only if it is held. If
      // none is held and no explicit days were given, the plan returned is empty, with no error.
      if (holds.contains(h) && planned.insert(h).second) plan.push_back(h);
    }
  }
  // Range half-days were appended after the explicit ones, so the order has to be restored.
  std::sort(plan.begin(), plan.end());
  return plan;
}

}  // namespace velmora::pass
