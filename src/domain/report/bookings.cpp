// What was sold, what was lost and what season-pass holders released, grouped in memory over one
// or three grouped store reads.
#include <algorithm>
#include <functional>

#include "domain/configerr/configerr.h"
#include "domain/report/csv.h"
#include "domain/report/service.h"
#include "errors/prefixed.h"

namespace velmora::report {
namespace {

// Builds three sales reports and prints them as CSV. A Service method opens the establishment,
// fills in a default grouping, checks the period and the grouping, reads the store and hands the
// rows to a build function, which does no reading of its own. The build functions create group
// rows on demand by key and add each accepted record to its group and to a separate total. Ratios
// wait until all counts are in, and seeding and sorting have to happen before the rows are copied
// out, because the key list alone decides the output order.
constexpr std::string_view kChannelOrder[] = {"desk", "online", "api", "counter"};
constexpr std::string_view kFormulaOrder[] = {"half_day", "day", "multi_day", "week", "fortnight", "month", "season"};
constexpr std::string_view kLeadTimeBuckets[] = {"same_day", "d1_3", "d4_7", "d8_14", "d15_30", "d31_60", "d61_plus"};

// Rows made once per key, read out in the order keys were first asked for; seeded keys first.
template <class Row>
class seededRows {
 public:
  explicit seededRows(std::function<Row(const std::string&)> mk) : mk_(std::move(mk)) {}
  // The key joins the order list only on its first request, so it appears there once however many
  // records share it. References stay valid while further keys are added, since std::map does not
  // move its nodes.
  Row& get(const std::string& key) {
    if (auto it = rows_.find(key); it != rows_.end()) return it->second;
    order_.push_back(key);
    return rows_.emplace(key, mk_(key)).first->second;
  }
  // Mutable so that callers can sort it in place. Only the sequence should change: a key added
  // here by hand has no row yet, and get() would then push it a second time while the list is
  // being walked.
  std::vector<std::string>& order() { return order_; }

 private:
  std::function<Row(const std::string&)> mk_;
  std::map<std::string, Row> rows_;
  std::vector<std::string> order_;
};

// Listed keys first in list order, the rest after them in byte order.
template <std::size_t N>
void sortByPosition(std::vector<std::string>& keys, const std::string_view (&list)[N]) {
  // An unlisted key gets position N, one past the last listed one. With kChannelOrder, "counter"
  // is 3 and an unknown "kiosk" is 4, so unknown channels land after the known ones.
  auto pos = [&](const std::string& k) {
    return static_cast<std::size_t>(std::find(std::begin(list), std::end(list), k) - std::begin(list));
  };
  std::stable_sort(keys.begin(), keys.end(), [&](const std::string& a, const std::string& b) {
    auto pa = pos(a), pb = pos(b);
    return pa != pb ? pa < pb : a < b;
  });
}

// Basis points, cut toward zero: 1 of 3 gives 10000 / 3 = 3333. Three equal groups therefore add
// up to 9999, not 10000. An empty group has a zero denominator and reports 0.
std::int64_t ratioBP(std::int64_t num, std::int64_t den) { return den == 0 ? 0 : num * 10000 / den; }

std::string dayKeyLabel(const std::string& key) {
  auto d = calendar::Date::TryParse(key);
  return d ? dayLabel(*d) : key;
}

// A month key lacks a day, so the first is appended to give the parser a whole date: "2026-07" is
// read as "2026-07-01" and labelled "Luglio 2026". A key that does not parse is shown unchanged.
std::string monthKeyLabel(const std::string& key) {
  auto d = calendar::Date::TryParse(key + "-01");
  return d ? monthLabel(*d) : key;
}

// Both ends are included. Days without records still get a row, and the forward walk puts them in
// date order, which no later sort repeats.
void seedDays(const Period& p, const std::function<void(const std::string&)>& get) {
  for (auto d = p.From; !d.After(p.To); d = d.AddDays(1)) get(d.String());
}

// Walks day by day so that a period starting or ending in mid-month needs no special case. Asking
// for the same month again just finds the row already made.
void seedMonths(const Period& p, const std::function<void(const std::string&)>& get) {
  for (auto d = p.From; !d.After(p.To); d = d.AddDays(1)) get(MonthKey(d));
}

// A pass counts as sold only in one of these statuses; one cancelled after its confirmation drops
// out of the season-pass totals.
bool bookedStatus(std::string_view s) {
  return s == "confirmed" || s == "checked_in" || s == "completed" || s == "no_show";
}

// Has to run before the build functions, because their last else branch takes any unknown grouping
// as a known one: buildCancellations, for instance, would group by channel.
void checkGroup(std::string_view group_by, std::initializer_list<std::string_view> allowed, const char* message) {
  if (std::find(allowed.begin(), allowed.end(), group_by) == allowed.end()) {
    throw configerr::Invalid("group_by", message);
  }
}

}  // namespace

// Upper limits are inclusive and tested in ascending order, so 3 days is d1_3, 4 is d4_7 and 61 is
// d61_plus. The names must match kLeadTimeBuckets and the label table: one missing from the former
// would add a row after the seeded ones, one missing from the latter would print as its raw key.
std::string_view leadTimeBucket(std::int64_t days) {
  if (days <= 0) return "same_day";
  if (days <= 3) return "d1_3";
  if (days <= 7) return "d4_7";
  if (days <= 14) return "d8_14";
  if (days <= 30) return "d15_30";
  if (days <= 60) return "d31_60";
  return "d61_plus";
}

// Dates each booking by the day it was created, not by its stay. Status is not looked at, so a
// cancelled booking among the rows still counts as sold.
report::Bookings buildBookings(const Period& p, const std::vector<store::ReportBooking>& rows, std::string_view group_by,
                               const calendar::Zone& loc) {
  const std::string by(group_by);
  // Keeps the sum of lead days next to the row until finish() can divide it by the number of
  // bookings.
  struct acc {
    BookingsRow row;
    std::int64_t lead = 0;
  };
  seededRows<acc> g([&](const std::string& key) {
    acc a;
    a.row.Key = key;
    if (by == "channel") a.row.Label = channelLabels(key);
    else if (by == "formula") a.row.Label = formulaLabels(key);
    else if (by == "lead_time") a.row.Label = leadTimeLabels(key);
    else a.row.Label = dayKeyLabel(key);
    return a;
  });
  if (by == "day") seedDays(p, [&](const std::string& k) { g.get(k); });
  // Seeding shows all the buckets, even empty ones, and is also what keeps them from shortest to
  // longest, as no sort follows for this grouping.
  if (by == "lead_time") {
    for (auto k : kLeadTimeBuckets) g.get(std::string(k));
  }
  acc total;
  total.row.Key = "total";
  total.row.Label = "Totale";
  for (const auto& b : rows) {
    // The establishment's zone decides the day: a booking made at 23:30 UTC on 30 June counts as 1
    // July where the clock is two hours ahead.
    auto sold = calendar::In(b.CreatedAt, loc);
    if (!p.Contains(sold)) continue;
    // A booking entered after its stay began has a negative distance. Created on 5 July for 3 July
    // it would be -2, which would lower the average, so it counts as 0.
    auto lead = std::max<std::int64_t>(0, sold.DaysUntil(b.StartsOn));
    std::string key = by == "channel"   ? b.Channel
                      : by == "formula" ? b.Formula
                      : by == "lead_time" ? std::string(leadTimeBucket(lead))
                                          : sold.String();
    // One body updates group and total alike, so the totals row always equals the sum of the
    // groups.
    for (acc* a : {&g.get(key), &total}) {
      a->row.Bookings += 1;
      a->row.Value += b.TotalAmount;
      a->lead += lead;
    }
  }
  if (by == "channel") sortByPosition(g.order(), kChannelOrder);
  if (by == "formula") sortByPosition(g.order(), kFormulaOrder);
  // Runs only after the counting loop, because the share divides by the final grand total. The
  // averages are cut to whole units, 10000 cents over 3 bookings giving 3333, and stay untouched
  // for an empty row, where the division would be by zero.
  auto finish = [&](acc& a) {
    if (a.row.Bookings > 0) {
      a.row.AverageValue = a.row.Value / a.row.Bookings;
      a.row.AverageLeadDays = a.lead / a.row.Bookings;
    }
    a.row.ShareBP = ratioBP(a.row.Bookings, total.row.Bookings);
  };
  report::Bookings out{p, by, {}, {}};
  for (const auto& k : g.order()) {
    auto& a = g.get(k);
    finish(a);
    out.Rows.push_back(a.row);
  }
  // The total is averaged from its own sums, not from the averages of the groups, which would give
  // small groups too much weight.
  finish(total);
  out.Totals = total.row;
  return out;
}

// Dates bookings by the first day of the stay, which is already a calendar day, so no time zone is
// needed here.
report::Cancellations buildCancellations(const Period& p, const std::vector<store::ReportBooking>& rows,
                                         std::string_view group_by) {
  const std::string by(group_by);
  seededRows<CancellationsRow> g([&](const std::string& key) {
    CancellationsRow r;
    r.Key = key;
    r.Label = by == "month" ? monthKeyLabel(key) : by == "channel" ? channelLabels(key) : dayKeyLabel(key);
    return r;
  });
  if (by == "day") seedDays(p, [&](const std::string& k) { g.get(k); });
  if (by == "month") seedMonths(p, [&](const std::string& k) { g.get(k); });
  CancellationsRow total;
  total.Key = "total";
  total.Label = "Totale";
  for (const auto& b : rows) {
    if (!p.Contains(b.StartsOn)) continue;
    std::string key = by == "day" ? b.StartsOn.String() : by == "month" ? MonthKey(b.StartsOn) : b.Channel;
    for (CancellationsRow* r : {&g.get(key), &total}) {
      // Counted whatever the status, because this is the denominator of both percentages.
      r->Bookings += 1;
      if (b.Status == "no_show") r->NoShows += 1;
      if (b.Status == "cancelled") {
        r->Cancelled += 1;
        // Only the unpaid part is lost value: 10000 booked with 2500 paid loses 7500. A booking
        // paid beyond its total adds 0 instead of reducing the loss of the others.
        r->LostValue += std::max<money::Cents>(0, b.TotalAmount - b.PaidAmount);
        r->Refunded += b.Refunded;
      }
    }
  }
  if (by == "channel") sortByPosition(g.order(), kChannelOrder);
  auto finish = [](CancellationsRow& r) {
    r.CancelledBP = ratioBP(r.Cancelled, r.Bookings);
    r.NoShowBP = ratioBP(r.NoShows, r.Bookings);
  };
  report::Cancellations out{p, by, {}, {}};
  for (const auto& k : g.order()) {
    auto& r = g.get(k);
    finish(r);
    out.Rows.push_back(r);
  }
  finish(total);
  out.Totals = total;
  return out;
}

// Splits a resold line's total over its units without losing a cent. Each release on the same line
// takes the next share, and the remainder goes one cent each to the first ones: 1000 over 3 units
// gives 334, 333, 333. The result runs parallel to the input.
std::vector<money::Cents> resaleShares(const std::vector<store::ReportRelease>& rows) {
  std::vector<money::Cents> shares(rows.size(), 0);
  std::map<std::string, std::int64_t> seen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // Leaves the share at 0 for a release that was not resold, and keeps a zero unit count away
    // from the division below.
    if (!r.ResoldLineID || r.LineUnits <= 0) continue;
    auto k = seen[*r.ResoldLineID]++;
    shares[i] = r.LineTotal / r.LineUnits + (k < r.LineTotal % r.LineUnits ? 1 : 0);
  }
  return shares;
}

// Works on two separate sets: releases are grouped by their date or zone, while pass sales are
// only totalled for the whole period, by the day of confirmation.
report::SeasonPasses buildSeasonPasses(const Period& p, const std::vector<store::ReportBooking>& bookings,
                                       const std::vector<store::ReportRelease>& releases,
                                       const std::vector<store::ReportZone>& zones, std::string_view group_by,
                                       const calendar::Zone& loc) {
  const std::string by(group_by);
  // Holds pointers into the caller's zones, which must stay unchanged until this function returns.
  std::map<std::string, const store::ReportZone*> zone_by_id;
  for (const auto& z : zones) zone_by_id.emplace(z.ID, &z);
  seededRows<SeasonPassesRow> g([&](const std::string& key) {
    SeasonPassesRow r;
    r.Key = key;
    if (by == "zone") {
      auto it = zone_by_id.find(key);
      r.Label = it == zone_by_id.end() ? "" : i18nName(it->second->Name, it->second->Code);
    } else {
      r.Label = by == "month" ? monthKeyLabel(key) : dayKeyLabel(key);
    }
    return r;
  });
  if (by == "day") seedDays(p, [&](const std::string& k) { g.get(k); });
  if (by == "month") seedMonths(p, [&](const std::string& k) { g.get(k); });
  // Computed over all releases before the period filter. A release's place on its line decides who
  // gets the odd cent, and filtering first would shift both the places and the index i.
  const auto shares = resaleShares(releases);
  SeasonPassesRow total;
  total.Key = "total";
  total.Label = "Totale";
  for (std::size_t i = 0; i < releases.size(); ++i) {
    const auto& r = releases[i];
    if (!p.Contains(r.Date)) continue;
    std::string key = by == "zone" ? r.ZoneID : by == "month" ? MonthKey(r.Date) : r.Date.String();
    for (SeasonPassesRow* row : {&g.get(key), &total}) {
      // Resold units are counted here too, as this is the base of ResaleBP: 2 resold out of 8
      // released gives 2500.
      row->ReleasedUnits += 1;
      row->CreditsIssued += r.CreditAmount;
      if (r.ResoldLineID) {
        row->ResoldUnits += 1;
        row->ResaleRevenue += shares[i];
      }
    }
  }
  if (by == "zone") {
    // Zones sort by sort order, then code, then id. An id not in the list ranks with sort order 0
    // rather than at the end.
    auto sort_of = [&](const std::string& id) {
      auto it = zone_by_id.find(id);
      return it == zone_by_id.end() ? std::pair<int, std::string_view>{0, ""}
                                    : std::pair<int, std::string_view>{it->second->SortOrder, it->second->Code};
    };
    std::stable_sort(g.order().begin(), g.order().end(), [&](const std::string& a, const std::string& b) {
      auto sa = sort_of(a), sb = sort_of(b);
      return sa != sb ? sa < sb : a < b;
    });
  }
  report::SeasonPasses out;
  out.Period = p;
  out.GroupBy = by;
  for (const auto& k : g.order()) {
    auto& r = g.get(k);
    r.ResaleBP = ratioBP(r.ResoldUnits, r.ReleasedUnits);
    out.Rows.push_back(r);
  }
  total.ResaleBP = ratioBP(total.ResoldUnits, total.ReleasedUnits);
  out.Totals = total;
  for (const auto& b : bookings) {
    if (!b.IsSeasonPass || !b.ConfirmedAt || !bookedStatus(b.Status)) continue;
    if (!p.Contains(calendar::In(*b.ConfirmedAt, loc))) continue;
    out.PassesSold += 1;
    out.PassesValue += b.TotalAmount;
    if (b.RenewalOf) out.Renewals += 1;
  }
  return out;
}

report::Bookings Service::Bookings(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                   std::string group_by, calendar::Date from, calendar::Date to) const {
  auto e = open(ctx, p, establishment);
  if (group_by.empty()) group_by = "channel";
  auto period = NewPeriod(from, to);
  checkGroup(group_by, {"channel", "formula", "lead_time", "day"}, "Valori ammessi: channel, lead_time, formula, day.");
  // The store filters on instants while the period is in local days, so the window is converted in
  // the establishment's zone. buildBookings tests the local day of each row again.
  auto [start, end] = dayWindow(period, e.loc);
  store::ReportBookingsFilter f;
  f.CreatedFrom = start;
  f.CreatedTo = end;
  auto rows = errors::Prefixed("report", [&] { return store::ReportBookings(ctx, *deps_.DB, e.es, f); });
  return buildBookings(period, rows, group_by, e.loc);
}

report::Cancellations Service::Cancellations(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment, std::string group_by,
                                             calendar::Date from, calendar::Date to) const {
  auto e = open(ctx, p, establishment);
  if (group_by.empty()) group_by = "month";
  auto period = NewPeriod(from, to);
  checkGroup(group_by, {"day", "month", "channel"}, "Valori ammessi: day, month, channel.");
  store::ReportBookingsFilter f;
  f.StartsFrom = period.From;
  f.StartsTo = period.To;
  auto rows = errors::Prefixed("report", [&] { return store::ReportBookings(ctx, *deps_.DB, e.es, f); });
  return buildCancellations(period, rows, group_by);
}

report::SeasonPasses Service::SeasonPasses(const Context& ctx, const auth::Principal* p,
                                           std::string_view establishment, std::string group_by,
                                           calendar::Date from, calendar::Date to) const {
  auto e = open(ctx, p, establishment);
  if (group_by.empty()) group_by = "month";
  auto period = NewPeriod(from, to);
  checkGroup(group_by, {"day", "month", "zone"}, "Valori ammessi: day, month, zone.");
  auto [start, end] = dayWindow(period, e.loc);
  store::ReportBookingsFilter f;
  f.ConfirmedFrom = start;
  f.ConfirmedTo = end;
  // Bookings are narrowed by confirmation instant, releases by plain calendar date; the zones
  // supply labels and sort order.
  return errors::Prefixed("report", [&] {
    auto bookings = store::ReportBookings(ctx, *deps_.DB, e.es, f);
    auto releases = store::ReportReleases(ctx, *deps_.DB, e.es, period.From, period.To);
    auto zones = store::ReportZones(ctx, *deps_.DB, e.es);
    return buildSeasonPasses(period, bookings, releases, zones, group_by, e.loc);
  });
}

// Cells must follow the header order. Keys and labels go through text(), but amounts do not, so a
// negative number keeps a bare minus sign.
void WriteBookingsCSV(std::ostream& out, const report::Bookings& b) {
  CSVWriter w(out);
  w.Row({"Chiave", "Gruppo", "Prenotazioni", "Valore", "Valore medio", "Quota %", "Anticipo medio (giorni)"});
  auto line = [&](const BookingsRow& r) {
    w.Row({text(r.Key), text(r.Label), count(r.Bookings), FormatEuro(r.Value), FormatEuro(r.AverageValue),
           FormatBP(r.ShareBP), count(r.AverageLeadDays)});
  };
  for (const auto& r : b.Rows) line(r);
  line(b.Totals);
  // Write errors surface only here, and rows still in the buffer reach the stream only here.
  w.Flush();
}

void WriteCancellationsCSV(std::ostream& out, const report::Cancellations& c) {
  CSVWriter w(out);
  w.Row({"Chiave", "Gruppo", "Prenotazioni", "Cancellate", "Mancate presentazioni", "Cancellate %",
         "Mancate presentazioni %", "Valore perso", "Rimborsato"});
  auto line = [&](const CancellationsRow& r) {
    w.Row({text(r.Key), text(r.Label), count(r.Bookings), count(r.Cancelled), count(r.NoShows), FormatBP(r.CancelledBP),
           FormatBP(r.NoShowBP), FormatEuro(r.LostValue), FormatEuro(r.Refunded)});
  };
  for (const auto& r : c.Rows) line(r);
  line(c.Totals);
  w.Flush();
}

void WriteSeasonPassesCSV(std::ostream& out, const report::SeasonPasses& s) {
  CSVWriter w(out);
  w.Row({"Chiave", "Gruppo", "Unità rilasciate", "Rivendute", "Rivendita %", "Ricavo rivendite", "Crediti riconosciuti"});
  auto line = [&](const SeasonPassesRow& r) {
    w.Row({text(r.Key), text(r.Label), count(r.ReleasedUnits), count(r.ResoldUnits), FormatBP(r.ResaleBP),
           FormatEuro(r.ResaleRevenue), FormatEuro(r.CreditsIssued)});
  };
  for (const auto& r : s.Rows) line(r);
  line(s.Totals);
  // An empty record leaves a blank line between the grouped table and the two-column summary of
  // passes.
  w.Row(std::span<const std::string>{});
  w.Row({"Abbonamenti venduti", count(s.PassesSold)});
  w.Row({"Valore abbonamenti", FormatEuro(s.PassesValue)});
  w.Row({"Di cui rinnovi", count(s.Renewals)});
  w.Flush();
}

}  // namespace velmora::report
