// The dates of a rollover: the new season's days and the closure days moved into its year.
#include <algorithm>

#include "domain/configerr/configerr.h"
#include "domain/pricing/shift.h"
#include "domain/rollover/service.h"

namespace velmora::rollover {

namespace {

Warning closureWarning(std::string code, calendar::Date from, calendar::Date to) {
  return Warning{std::move(code), from.String(), to.String(), {}};
}

}  // namespace

// Errors are gathered and thrown together, so one refusal can name all three fields. Only the
// opening day must lie in the target year: for 2026, 2026-10-01 to 2027-03-31 passes. One day may
// both open and close the season.
std::pair<calendar::Date, calendar::Date> TargetDates(int target_year, std::optional<calendar::Date> opens_on,
                                                      std::optional<calendar::Date> closes_on,
                                                      const store::Season& source) {
  const int years = target_year - source.Year;
  auto opens = opens_on.value_or(pricing::ShiftDate(source.OpensOn, years, false));
  auto closes = closes_on.value_or(pricing::ShiftDate(source.ClosesOn, years, true));
  configerr::ValidationError errs;
  if (target_year == source.Year) errs.Add("target_year", "Deve essere diverso dall'anno della stagione di origine.");
  if (opens.Year() != target_year) errs.Add("opens_on", "Deve cadere nell'anno di destinazione.");
  if (closes.Before(opens)) errs.Add("closes_on", "Deve essere successiva o uguale a opens_on.");
  errs.ThrowIfAny();
  return {opens, closes};
}

ClosurePlan PlanClosureDays(std::vector<store::ClosureDay> days, int years, calendar::Date opens,
                            const std::set<std::string>& closed, calendar::Date closes) {
  // Ascending source dates decide who gets a shared target day: 2025-08-16 and 2025-08-17 both
  // land on 2026-08-16, and the first keeps it.
  std::ranges::stable_sort(days, {}, &store::ClosureDay::Date);
  ClosurePlan plan;
  std::set<calendar::Date> taken;
  for (auto& d : days) {
    auto moved = pricing::ShiftDate(d.Date, years, false);
    // Both season bounds count as inside. The tests run in this order and stop at the first hit,
    // so a day gives one copy or one warning, and a day refused here or as already closed never
    // claims its target in taken.
    if (moved.Before(opens) || moved.After(closes)) {
      plan.Warnings.push_back(closureWarning("closure_outside_season", d.Date, moved));
    } else if (closed.contains(moved.String())) {
      plan.Warnings.push_back(closureWarning("closure_already_closed", d.Date, moved));
    } else if (!taken.insert(moved).second) {
      plan.Warnings.push_back(closureWarning("closure_duplicate", d.Date, moved));
    } else {
      plan.Copies.push_back(ClosureCopy{d.Date, moved, std::move(d.Slots), std::move(d.Reason)});
    }
  }
  return plan;
}

}  // namespace velmora::rollover
