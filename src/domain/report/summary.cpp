/*
 * Turns per-day figures for one establishment into a summary of a period, and into a comparison of
 * that period with an earlier one. Service::facts loads the raw rows and buildFacts folds them
 * into one dayFacts slot per day, indexed by distance from the start of the period. The builders
 * work on sums of those slots without further loading, so ratios come from totals and not from
 * averages of daily ratios. The two public Service methods open the request, fix the period, load
 * and then build; the CSV writers only format the finished structures.
 */
#include <fmt/format.h>

#include "domain/configerr/configerr.h"
#include "domain/report/csv.h"
#include "domain/report/service.h"
#include "errors/prefixed.h"

namespace velmora::report {
namespace {

// Multiplies before dividing so the integer division keeps its precision, and truncates toward
// zero: 3 of 7 at scale 10000 gives 30000 / 7 = 4285. A zero denominator yields 0, so empty days
// and periods need no special case in callers. num * scale has to fit in 64 bits.
std::int64_t ratio(std::int64_t num, std::int64_t den, std::int64_t scale) { return den == 0 ? 0 : num * scale / den; }

std::int64_t occupancyOf(const dayFacts& f) { return ratio(f.occupied, f.capacity, 10000); }

}  // namespace

// Every sum over days goes through here, so a counter added to dayFacts but not to this list would
// be missing from all totals.
dayFacts& dayFacts::operator+=(const dayFacts& o) {
  capacity += o.capacity;
  occupied += o.occupied;
  collected += o.collected;
  booked += o.booked;
  bookings += o.bookings;
  bookingsValue += o.bookingsValue;
  cancellations += o.cancellations;
  noShows += o.noShows;
  passes += o.passes;
  released += o.released;
  resold += o.resold;
  return *this;
}

// Sums the half-open range [start, end) of day indexes. Both ends are clamped to the stored days,
// and a range that is empty after clamping returns a default dayFacts.
dayFacts spanFacts::total(std::int64_t start, std::int64_t end) const {
  dayFacts t;
  start = std::max<std::int64_t>(start, 0);
  end = std::min<std::int64_t>(end, static_cast<std::int64_t>(days.size()));
  for (auto i = start; i < end; ++i) t += days[static_cast<std::size_t>(i)];
  return t;
}

// Rows are added to their day, never assigned, so several rows for one date accumulate and the
// order of rows does not matter. Days without rows keep their default values.
spanFacts buildFacts(const Period& p, const report::Occupancy& occ, const std::vector<store::ReportDayTakings>& takings,
                     const std::vector<store::ReportDayBookings>& bookings,
                     const std::vector<store::ReportRelease>& releases) {
  // One slot per day of the period. The index computed in the lambda below stays in bounds only
  // while Days() agrees with Contains() and DaysUntil(): for a period starting 1 June, 3 June is
  // slot 2.
  spanFacts f{p, std::vector<dayFacts>(static_cast<std::size_t>(p.Days()))};
  // Days index by their distance from From; anything outside the period is skipped.
  auto at = [&](calendar::Date d) -> dayFacts* {
    if (!p.Contains(d)) return nullptr;
    return &f.days[static_cast<std::size_t>(p.From.DaysUntil(d))];
  };
  for (const auto& r : occ.Rows) {
    // Occupancy rows carry their date as text, so a key that does not parse as a date is skipped
    // just like a date outside the period.
    auto d = calendar::Date::TryParse(r.Key);
    if (auto* day = d ? at(*d) : nullptr) {
      day->capacity += r.CapacityUnits;
      day->occupied += r.OccupiedUnits;
    }
  }
  for (const auto& t : takings) {
    if (auto* day = at(t.Date)) day->collected += t.Amount;
  }
  for (const auto& b : bookings) {
    auto* day = at(b.Date);
    if (!day) continue;
    day->bookings += b.Bookings;
    day->bookingsValue += b.Value;
    day->booked += b.Booked;
    day->passes += b.Passes;
    day->noShows += b.NoShows;
    day->cancellations += b.Cancellations;
  }
  for (const auto& r : releases) {
    if (auto* day = at(r.Date)) {
      // Each release row counts as one, and a resold one counts in both fields, so resold never
      // exceeds released.
      day->released += 1;
      if (r.ResoldLineID) day->resold += 1;
    }
  }
  return f;
}

// Occupancy is loaded outside the Prefixed wrapper, so only failures of the three store reads and
// of the folding get the "report" prefix here. The "day" granularity matters: buildFacts reads
// each occupancy key as a date.
spanFacts Service::facts(const Context& ctx, const env& e, const Period& p) const {
  auto in = loadOccupancy(ctx, e, "", "", p, "day");
  return errors::Prefixed("report", [&] {
    auto takings = store::ReportTakingsByDay(ctx, *deps_.DB, e.es, p.From, p.To);
    auto bookings = store::ReportBookingsByStartDay(ctx, *deps_.DB, e.es, p.From, p.To);
    auto releases = store::ReportReleases(ctx, *deps_.DB, e.es, p.From, p.To);
    return buildFacts(p, buildOccupancy("day", in), takings, bookings, releases);
  });
}

report::Summary buildSummary(const spanFacts& f, const report::OpenBalances& ob, Instant now) {
  auto t = f.total(0, static_cast<std::int64_t>(f.days.size()));
  report::Summary s;
  s.Period = f.period;
  // Computed from the summed units, which weights days by capacity: 1 of 10 on one day and 90 of
  // 90 on the next give 91 of 100, or 9100, not the mean of 1000 and 10000.
  s.OccupancyBP = occupancyOf(t);
  s.AverageBookingValue = ratio(t.bookingsValue, t.bookings, 1);
  s.OccupiedUnits = t.occupied;
  s.CapacityUnits = t.capacity;
  s.RevenueCollected = t.collected;
  s.RevenueBooked = t.booked;
  s.Bookings = t.bookings;
  s.Cancellations = t.cancellations;
  s.NoShows = t.noShows;
  s.SeasonPassesSold = t.passes;
  s.OpenBalanceTotal = ob.TotalBalance;
  s.OpenBalanceBookings = static_cast<std::int64_t>(ob.Rows.size());
  s.GeneratedAt = now;
  return s;
}

report::Summary Service::Summary(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                 calendar::Date from, calendar::Date to) const {
  auto e = open(ctx, p, establishment);
  auto period = NewPeriod(from, to);
  auto f = facts(ctx, e, period);
  auto rows = errors::Prefixed("report",
                               [&] { return store::ReportOpenBalances(ctx, *deps_.DB, e.es, period.From, period.To); });
  return buildSummary(f, buildOpenBalances(period, rows), deps_.Clock->Now());
}

// Lays the previous period's days onto the current period's indexes, so that one index range
// selects matching days in both. The result always has as many days as the current period.
spanFacts alignPrevious(const spanFacts& current, const spanFacts& previous, std::string_view align) {
  spanFacts out{current.period, std::vector<dayFacts>(current.days.size())};
  // Weekday alignment pairs days purely by position. Surplus previous days are dropped and
  // unmatched current days keep default values; matching weekdays depend on both periods starting
  // on the same weekday.
  if (align == "weekday") {
    for (std::size_t i = 0; i < std::min(current.days.size(), previous.days.size()); ++i) out.days[i] = previous.days[i];
    return out;
  }
  // A constant year offset, added to each date's own year, keeps periods that cross New Year
  // intact: with December 2022 to January 2023 against the following winter, the offset is 1 and 5
  // January 2023 lands on 5 January 2024.
  const int years = current.period.From.Year() - previous.period.From.Year();
  for (std::size_t i = 0; i < previous.days.size(); ++i) {
    auto d = previous.period.From.AddDays(static_cast<std::int64_t>(i));
    auto shifted = ShiftToYear(d, d.Year() + years);
    if (current.period.Contains(shifted)) {
      // Adds instead of assigning, so if two previous dates shift onto the same current date, both
      // are kept.
      out.days[static_cast<std::size_t>(current.period.From.DaysUntil(shifted))] += previous.days[i];
    }
  }
  return out;
}

// Consecutive days with equal keys form one bucket. Any granularity other than "day" and "month"
// falls through to weeks, so values must be validated beforehand.
std::string bucketKey(calendar::Date d, std::string_view granularity) {
  if (granularity == "day") return d.String();
  if (granularity == "month") return MonthKey(d);
  return WeekKey(d);
}

// The branches must match those of bucketKey, or labels would describe a different grouping.
std::string bucketLabel(calendar::Date d, std::string_view granularity) {
  if (granularity == "day") return dayLabel(d);
  if (granularity == "month") return monthLabel(d);
  return weekLabel(d);
}

// The metrics compare the full totals of both periods, while the series uses the aligned previous
// days. Series points can therefore add up to less than the previous metric when alignment drops
// days.
report::Comparison buildComparison(const spanFacts& current, const spanFacts& previous, std::string_view granularity,
                                   std::string_view align) {
  report::Comparison c;
  c.Current = current.period;
  c.Previous = previous.period;
  c.Granularity = std::string(granularity);
  c.Align = std::string(align);
  const auto cur = current.total(0, static_cast<std::int64_t>(current.days.size()));
  const auto prev = previous.total(0, static_cast<std::int64_t>(previous.days.size()));
  struct Def {
    const char* metric;
    const char* unit;
    std::int64_t (*value)(const dayFacts&);
  };
  // Table order is the order of the metrics in the result. The lambdas capture nothing, which lets
  // them convert to plain function pointers.
  static constexpr Def defs[] = {
      {"occupancy_bp", "basis_points", [](const dayFacts& f) { return occupancyOf(f); }},
      {"revenue_collected", "cents", [](const dayFacts& f) { return f.collected; }},
      {"revenue_booked", "cents", [](const dayFacts& f) { return f.booked; }},
      {"bookings", "count", [](const dayFacts& f) { return f.bookings; }},
      {"average_booking_value", "cents", [](const dayFacts& f) { return ratio(f.bookingsValue, f.bookings, 1); }},
      {"cancellations", "count", [](const dayFacts& f) { return f.cancellations; }},
      {"no_shows", "count", [](const dayFacts& f) { return f.noShows; }},
      {"season_passes_sold", "count", [](const dayFacts& f) { return f.passes; }},
      {"released_units", "count", [](const dayFacts& f) { return f.released; }},
      {"resold_units", "count", [](const dayFacts& f) { return f.resold; }},
  };
  for (const auto& d : defs) {
    ComparisonMetric m{d.metric, d.unit, d.value(cur), d.value(prev), 0, std::nullopt};
    m.Delta = m.Current - m.Previous;
    // Relative change in basis points: 150 against 120 gives 30 * 10000 / 120 = 2500. With a
    // previous value of 0 it stays empty, since no ratio exists. For occupancy, Delta is the
    // difference in basis points and DeltaBP the change relative to the earlier rate.
    if (m.Previous != 0) m.DeltaBP = m.Delta * 10000 / m.Previous;
    c.Metrics.push_back(std::move(m));
  }
  const auto aligned = alignPrevious(current, previous, align);
  const auto n = static_cast<std::int64_t>(current.days.size());
  const auto prev_days = static_cast<std::int64_t>(previous.days.size());
  const int years = current.period.From.Year() - previous.period.From.Year();
  // Each pass consumes one bucket [j, i). Since i starts at j + 1, the loop always advances.
  // Buckets are cut at the period's edges: a monthly series starting 15 March has a first point
  // covering only 15 to 31 March.
  for (std::int64_t j = 0; j < n;) {
    auto first = current.period.From.AddDays(j);
    auto key = bucketKey(first, granularity);
    auto i = j + 1;
    while (i < n && bucketKey(current.period.From.AddDays(i), granularity) == key) ++i;
    ComparisonPoint pt;
    pt.Key = key;
    pt.Label = bucketLabel(first, granularity);
    pt.CurrentFrom = first;
    // With weekday alignment the start is found by position, held at the last previous day when
    // that period is shorter; otherwise the same date is moved back by the year offset.
    pt.PreviousFrom = align == "weekday" ? previous.period.From.AddDays(std::min(j, prev_days - 1))
                                         : ShiftToYear(first, first.Year() - years);
    auto ct = current.total(j, i), pt_ = aligned.total(j, i);
    pt.CurrentRevenue = ct.collected;
    pt.PreviousRevenue = pt_.collected;
    pt.CurrentOccupancyBP = occupancyOf(ct);
    pt.PreviousOccupancyBP = occupancyOf(pt_);
    pt.CurrentBookings = ct.bookings;
    pt.PreviousBookings = pt_.bookings;
    c.Series.push_back(std::move(pt));
    j = i;
  }
  return c;
}

// Takes the query by value so that defaults can be filled in before validation. Field errors are
// collected and thrown together, ahead of computing the comparison span and loading any facts.
report::Comparison Service::Comparison(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                       ComparisonQuery q) const {
  auto e = open(ctx, p, establishment);
  if (q.Granularity.empty()) q.Granularity = "week";
  if (q.Align.empty()) q.Align = "calendar";
  auto period = NewPeriod(q.Period.From, q.Period.To);
  configerr::ValidationError errs;
  if (q.Granularity != "day" && q.Granularity != "week" && q.Granularity != "month") {
    errs.Add("granularity", "Valori ammessi: day, week, month.");
  }
  if (q.Align != "calendar" && q.Align != "weekday") errs.Add("align", "Valori ammessi: calendar, weekday.");
  // Zero means no year was chosen and passes unchecked to ComparisonSpan. The nesting gives a bad
  // year a single message: the order against the period is tested only once the range is valid.
  if (q.CompareYear != 0) {
    if (q.CompareYear >= 2000 && q.CompareYear <= 2999) {
      if (q.CompareYear >= period.From.Year()) errs.Add("compare_year", "Deve precedere l'anno di from.");
    } else {
      errs.Add("compare_year", "Anno non valido.");
    }
  }
  errs.ThrowIfAny();
  auto previous = ComparisonSpan(period, q.CompareYear, q.Align);
  // The year before the first accepted days is none of them.
  if (const auto& days = calendar::kAcceptedDays; !days.Contains(previous.From)) {
    // Thrown separately because the start of the comparison period is known only after the other
    // fields have passed.
    throw configerr::Invalid("compare_year",
                             "Il periodo di confronto cadrebbe fuori dall'intervallo ammesso, " + days.Italian() + ".");
  }
  auto cur = facts(ctx, e, period);
  auto prev = facts(ctx, e, previous);
  return buildComparison(cur, prev, q.Granularity, q.Align);
}

void WriteSummaryCSV(std::ostream& out, const report::Summary& s) {
  CSVWriter w(out);
  w.Row({"Indicatore", "Valore"});
  w.Row({"Dal", dayLabel(s.Period.From)});
  w.Row({"Al", dayLabel(s.Period.To)});
  w.Row({"Occupazione %", FormatBP(s.OccupancyBP)});
  w.Row({"Unità occupate", count(s.OccupiedUnits)});
  w.Row({"Unità disponibili", count(s.CapacityUnits)});
  w.Row({"Incassato", FormatEuro(s.RevenueCollected)});
  w.Row({"Venduto", FormatEuro(s.RevenueBooked)});
  w.Row({"Prenotazioni", count(s.Bookings)});
  w.Row({"Valore medio prenotazione", FormatEuro(s.AverageBookingValue)});
  w.Row({"Cancellazioni", count(s.Cancellations)});
  w.Row({"Mancate presentazioni", count(s.NoShows)});
  w.Row({"Abbonamenti venduti", count(s.SeasonPassesSold)});
  w.Row({"Saldi aperti", FormatEuro(s.OpenBalanceTotal)});
  w.Row({"Prenotazioni con saldo aperto", count(s.OpenBalanceBookings)});
  w.Flush();
}

// Writes two tables to one output: the metrics with five columns, then the series with nine.
void WriteComparisonCSV(std::ostream& out, const report::Comparison& c) {
  CSVWriter w(out);
  auto span = [](const Period& p) { return dayLabel(p.From) + " - " + dayLabel(p.To); };
  w.Row({"Indicatore", "Periodo corrente", "Periodo di confronto", "Differenza", "Variazione %"});
  // The blank cells keep this row at five columns, as a span of dates has no difference or
  // variation.
  w.Row({"Periodo", span(c.Current), span(c.Previous), "", ""});
  for (const auto& m : c.Metrics) {
    // The difference uses the metric's own unit. An empty last cell means the previous value was
    // zero, which differs from a variation of 0.
    w.Row({metricLabels(m.Metric), formatMetric(m.Unit, m.Current), formatMetric(m.Unit, m.Previous),
           formatMetric(m.Unit, m.Delta), m.DeltaBP ? FormatBP(*m.DeltaBP) : ""});
  }
  // A row without cells separates the two tables.
  w.Row(std::span<const std::string>{});
  w.Row({"Periodo", "Dal", "Dal (confronto)", "Incassato", "Incassato (confronto)", "Occupazione %",
         "Occupazione % (confronto)", "Prenotazioni", "Prenotazioni (confronto)"});
  for (const auto& p : c.Series) {
    w.Row({p.Label, dayLabel(p.CurrentFrom), dayLabel(p.PreviousFrom), FormatEuro(p.CurrentRevenue),
           FormatEuro(p.PreviousRevenue), FormatBP(p.CurrentOccupancyBP), FormatBP(p.PreviousOccupancyBP),
           count(p.CurrentBookings), count(p.PreviousBookings)});
  }
  w.Flush();
}

}  // namespace velmora::report
