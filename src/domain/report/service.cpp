/*
 * Answers the occupancy, top customers and open balances queries of one establishment and writes
 * their results as CSV. Each query first goes through open, which checks access and settles the
 * time zone and default VAT rate; it then normalises its arguments, loads rows from the store and
 * passes them to a build function that does no loading itself. For occupancy, openUnits works out
 * which half days are open, and that map decides which spots, allocations and releases are
 * counted. The CSV writers take a finished report and add no filtering of their own.
 */
#include "domain/report/service.h"

#include <fmt/format.h>

#include "core/text.h"
#include "domain/auth/authorize.h"
#include "domain/configerr/configerr.h"
#include "domain/report/csv.h"
#include "domain/establishment/validate.h"
#include "errors/prefixed.h"
#include "store/balance.h"
#include "store/errors.h"
#include "store/establishments.h"

namespace velmora::report {

// Without a logger a discarding one is put in place, so later code can use Log without checking
// it.
Service::Service(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.Log) deps_.Log = DiscardLogger();
}

// First step of each query method. Authorization comes before anything is loaded, and the id it
// returns, not the caller's string, is what the store queries use from then on.
env Service::open(const Context& ctx, const auth::Principal* p, std::string_view establishment) const {
  env e;
  e.es = auth::AuthorizeOr(errEstablishmentNotFound, ctx, *deps_.DB, p, establishment, "reports.read");
  auto est =
      errors::Prefixed("report: load establishment", [&] { return store::GetEstablishment(ctx, *deps_.DB, e.es); });
  // An empty time zone keeps the default already in env. A name that cannot be loaded stops the
  // report, because days worked out in another zone would be wrong without anyone noticing.
  if (!est.Timezone.empty()) {
    auto zone = calendar::LoadZone(est.Timezone);
    if (!zone) {
      throw errors::Prefix(fmt::format("report: timezone {}", Quote(est.Timezone)),
                           std::make_exception_ptr(calendar::ErrUnknownZone));
    }
    e.loc = *zone;
  }
  try {
    e.defaultVAT = establishment::ParseSettings(est.Settings, est.Currency).Pricing.DefaultVATRateBP;
  } catch (const establishment::SettingsReadError& err) {
    // Unreadable settings never stop a report: it runs on the defaults.
    e.defaultVAT = err.Defaults().Pricing.DefaultVATRateBP;
  }
  return e;
}

// ---- Occupancy ------------------------------------------------------------------------------

std::map<std::string, std::pair<bool, bool>> openUnits(calendar::Date from, calendar::Date to,
                                                       const store::ReportOpenCalendar& cal) {
  // Keyed by day, with the morning first and the afternoon second. A day outside all seasons has
  // no entry, which readers must take as closed.
  std::map<std::string, std::pair<bool, bool>> open;
  for (auto d = from; !d.After(to); d = d.AddDays(1)) {
    for (const auto& s : cal.Seasons) {
      // Opening and closing day both belong to the season. One matching season is enough, so
      // overlapping seasons do not count a day twice.
      if (!d.Before(s.OpensOn) && !d.After(s.ClosesOn)) {
        open[d.String()] = {true, true};
        break;
      }
    }
  }
  // Closures only take away: one on a day out of season is skipped and does not create an entry. A
  // closure of 10 June with the single slot "PM" leaves that day as {true, false}.
  for (const auto& c : cal.Closures) {
    auto it = open.find(c.Date.String());
    if (it == open.end()) continue;
    for (const auto& slot : c.Slots) (slot == "PM" ? it->second.second : it->second.first) = false;
  }
  return open;
}

// Shorter labels come first, so that "9" precedes "10", which plain text order would reverse.
// Labels of equal length are compared as text. It also means that "B" precedes "AA".
int compareRowLabels(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

namespace {

// Share in basis points, cut down and not rounded: 1 of 3 gives 3333. A zero denominator gives 0,
// which covers days and rows without capacity.
std::int64_t ratioBP(std::int64_t num, std::int64_t den) { return den == 0 ? 0 : num * 10000 / den; }

// Holds the rows of one grouping and remembers the order in which they were created, which is the
// order of the report.
class occupancyGroups {
 public:
  occupancyGroups(std::string_view group_by, const std::vector<store::ReportZone>& zones) : by_(group_by) {
    // Stores pointers into the caller's vector, which must outlive this object and not be changed
    // meanwhile.
    for (const auto& z : zones) zones_.emplace(z.ID, &z);
  }

  // The row key includes the zone, so row 1 of two zones stays two rows.
  std::string keyOf(std::string_view day, std::string_view slot, const std::string& zone, const std::string& row_label) const {
    if (by_ == "slot") return std::string(slot);
    if (by_ == "zone") return zone;
    if (by_ == "row") return zone + ":" + row_label;
    return std::string(day);
  }

  // Finds or creates a row. Label and zone are set only at creation; for an existing key the other
  // two arguments are ignored.
  OccupancyRow& row(const std::string& key, const std::string& zone_id, const std::string& row_label) {
    if (auto it = rows_.find(key); it != rows_.end()) return it->second;
    OccupancyRow r;
    r.Key = key;
    r.Label = key;
    if (by_ == "zone" || by_ == "row") {
      r.ZoneID = zone_id;
      // A zone id that is not in the list keeps the key as its label, so its units still show up.
      if (auto z = zones_.find(zone_id); z != zones_.end()) r.Label = i18nName(z->second->Name, z->second->Code);
      if (by_ == "row") r.Label += row_label.empty() ? " · Senza fila" : " · Fila " + row_label;
    } else if (by_ == "slot") {
      r.Label = slotLabels(key);
    } else if (auto d = calendar::Date::TryParse(key)) {
      r.Label = dayLabel(*d);
    }
    // The map sorts by key, so the order of creation has to be kept apart. buildOccupancy relies
    // on it by creating rows in display order before it counts.
    order_.push_back(key);
    return rows_.emplace(key, std::move(r)).first->second;
  }

  const store::ReportZone* zone(const std::string& id) const {
    auto it = zones_.find(id);
    return it == zones_.end() ? nullptr : it->second;
  }
  const std::vector<std::string>& order() const { return order_; }
  OccupancyRow& at(const std::string& key) { return rows_.at(key); }

 private:
  std::string by_;
  std::map<std::string, const store::ReportZone*> zones_;
  std::map<std::string, OccupancyRow> rows_;
  std::vector<std::string> order_;
};

}  // namespace

// Creates the rows in display order, adds capacity for each open half day, applies allocations and
// releases, then computes ratios and totals. The unit is one spot for one half day: 10 spots over
// 30 fully open days make 600.
Occupancy buildOccupancy(std::string_view group_by, const occupancyInput& in) {
  // An unknown grouping is computed by day, though the result still carries the name that was
  // passed in.
  std::string by = group_by == "zone" || group_by == "row" || group_by == "slot" ? std::string(group_by) : "day";
  occupancyGroups g(by, in.zones);
  if (by == "day") {
    // Closed days get a row too, so the period has no gaps; their capacity stays 0.
    for (auto d = in.period.From; !d.After(in.period.To); d = d.AddDays(1)) g.row(d.String(), "", "");
  } else if (by == "slot") {
    g.row("AM", "", "");
    g.row("PM", "", "");
  } else {
    // Sorts a copy, since the input is const. Zones go by sort order, then code, then id, so that
    // two zones with equal order and code do not mix their rows.
    auto spots = in.spots;
    std::stable_sort(spots.begin(), spots.end(), [&](const store::ReportSpotCount& a, const store::ReportSpotCount& b) {
      const auto *za = g.zone(a.ZoneID), *zb = g.zone(b.ZoneID);
      int sa = za ? za->SortOrder : 0, sb = zb ? zb->SortOrder : 0;
      if (sa != sb) return sa < sb;
      std::string_view ca = za ? std::string_view(za->Code) : "", cb = zb ? std::string_view(zb->Code) : "";
      if (ca != cb) return ca < cb;
      if (a.ZoneID != b.ZoneID) return a.ZoneID < b.ZoneID;
      return compareRowLabels(a.RowLabel, b.RowLabel) < 0;
    });
    // When grouping by zone, several entries lead to the same key; only the first creates the row.
    for (const auto& s : spots) g.row(g.keyOf("", "", s.ZoneID, s.RowLabel), s.ZoneID, s.RowLabel);
  }
  auto isOpen = [&](const std::string& day, std::string_view slot) {
    auto it = in.open.find(day);
    if (it == in.open.end()) return false;
    return slot == "PM" ? it->second.second : it->second.first;
  };
  for (const auto& [day, halves] : in.open) {
    for (std::string_view slot : {"AM", "PM"}) {
      if (!(slot == "AM" ? halves.first : halves.second)) continue;
      for (const auto& s : in.spots) g.row(g.keyOf(day, slot, s.ZoneID, s.RowLabel), s.ZoneID, s.RowLabel).CapacityUnits += s.Spots;
    }
  }
  for (const auto& a : in.allocs) {
    auto day = a.Date.String();
    // An allocation on a closed half day is dropped, because no capacity was added for it and it
    // would push the ratio up.
    if (!isOpen(day, a.Slot)) continue;
    auto& r = g.row(g.keyOf(day, a.Slot, a.ZoneID, a.RowLabel), a.ZoneID, a.RowLabel);
    if (a.Kind == "block") {
      // Blocked units leave the capacity and do not count as occupied. With 10 spots, 2 blocked
      // and 4 taken, the ratio is 4 of 8, that is 5000.
      r.BlockedUnits += a.Units;
      r.CapacityUnits -= a.Units;
    } else if (a.Kind == "season") {
      // Season units are a part of the occupied ones, not an addition to them, so the two columns
      // must not be summed.
      r.OccupiedUnits += a.Units;
      r.SeasonUnits += a.Units;
    } else {
      r.OccupiedUnits += a.Units;
    }
  }
  for (const auto& f : in.free) {
    auto day = f.Date.String();
    if (!isOpen(day, f.Slot)) continue;
    // Releases are only reported; they change neither occupied units nor capacity.
    g.row(g.keyOf(day, f.Slot, f.ZoneID, f.RowLabel), f.ZoneID, f.RowLabel).ReleasedUnits += f.Units;
  }
  Occupancy out;
  out.Period = in.period;
  out.GroupBy = std::string(group_by);
  out.Totals.Key = "total";
  out.Totals.Label = "Totale";
  for (const auto& key : g.order()) {
    auto r = g.at(key);
    // More blocked units than spots would make the capacity negative. It is cut to 0 before the
    // ratio and before it enters the totals.
    if (r.CapacityUnits < 0) r.CapacityUnits = 0;
    r.OccupancyBP = ratioBP(r.OccupiedUnits, r.CapacityUnits);
    out.Totals.CapacityUnits += r.CapacityUnits;
    out.Totals.OccupiedUnits += r.OccupiedUnits;
    out.Totals.SeasonUnits += r.SeasonUnits;
    out.Totals.ReleasedUnits += r.ReleasedUnits;
    out.Totals.BlockedUnits += r.BlockedUnits;
    out.Rows.push_back(std::move(r));
  }
  // Computed from the summed units, not averaged over the rows: 1 of 2 and 0 of 8 give 1 of 10,
  // that is 1000, not 2500.
  out.Totals.OccupancyBP = ratioBP(out.Totals.OccupiedUnits, out.Totals.CapacityUnits);
  return out;
}

occupancyInput Service::loadOccupancy(const Context& ctx, const env& e, std::string_view zone_id,
                                      std::string_view map_id, const Period& p, std::string_view group_by) const {
  return errors::Prefixed("report", [&] {
    occupancyInput in;
    in.period = p;
    // One filter serves spots, allocations and releases, so that capacity and use cover the same
    // zone and map. Its last field is true for day and slot, the groupings whose keys hold no zone
    // or row.
    store::ReportSpotFilter f{std::string(zone_id), std::string(map_id), group_by == "day" || group_by == "slot"};
    in.open = openUnits(p.From, p.To, store::ReportCalendar(ctx, *deps_.DB, e.es, p.From, p.To));
    // Zones are loaded without the filter. That adds no empty rows, since rows come from spots,
    // allocations and releases.
    in.zones = store::ReportZones(ctx, *deps_.DB, e.es);
    in.spots = store::ReportSpotCounts(ctx, *deps_.DB, e.es, f);
    in.allocs = store::ReportAllocationCounts(ctx, *deps_.DB, e.es, p.From, p.To, f);
    in.free = store::ReportFreeReleaseCounts(ctx, *deps_.DB, e.es, p.From, p.To, f);
    return in;
  });
}

report::Occupancy Service::Occupancy(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                     OccupancyQuery q) const {
  auto e = open(ctx, p, establishment);
  if (q.GroupBy.empty()) q.GroupBy = "day";
  auto period = NewPeriod(q.Period.From, q.Period.To);
  // Refuses unknown groupings here, so the fallback to days in buildOccupancy is not reached from
  // this path.
  if (q.GroupBy != "day" && q.GroupBy != "row" && q.GroupBy != "slot" && q.GroupBy != "zone") {
    throw configerr::Invalid("group_by", "Valori ammessi: day, zone, row, slot.");
  }
  return buildOccupancy(q.GroupBy, loadOccupancy(ctx, e, q.ZoneID, q.MapID, period, q.GroupBy));
}

void WriteOccupancyCSV(std::ostream& out, const report::Occupancy& o) {
  CSVWriter w(out);
  w.Row({"Chiave", "Gruppo", "Unità disponibili", "Unità occupate", "Di cui abbonati", "Rilasciate libere", "Bloccate",
         "Occupazione %"});
  auto line = [&](const OccupancyRow& r) {
    w.Row({text(r.Key), text(r.Label), count(r.CapacityUnits), count(r.OccupiedUnits), count(r.SeasonUnits),
           count(r.ReleasedUnits), count(r.BlockedUnits), FormatBP(r.OccupancyBP)});
  };
  for (const auto& r : o.Rows) line(r);
  line(o.Totals);
  w.Flush();
}

// ---- Customers ------------------------------------------------------------------------------

TopCustomers buildTopCustomers(const Period& p, std::string_view sort, const std::map<std::string, std::int64_t>& spot_days,
                               const std::vector<store::ReportCustomer>& rows) {
  report::TopCustomers out{p, std::string(sort), {}};
  // Ranks follow the order in which the rows arrive, so they must come sorted already. Customers
  // with equal figures still get different ranks.
  int rank = 0;
  for (const auto& r : rows) {
    TopCustomerRow t;
    t.Rank = ++rank;
    t.CustomerID = r.CustomerID;
    t.DisplayName = displayName(r.FirstName, r.LastName, r.AnonymizedAt);
    t.Bookings = r.Bookings;
    t.Revenue = r.Revenue;
    // A customer missing from the map keeps the row's default spot days.
    if (auto it = spot_days.find(r.CustomerID); it != spot_days.end()) t.SpotDays = it->second;
    // A zero date is treated as no date, which leaves the CSV field empty.
    if (r.LastBookingOn && !r.LastBookingOn->IsZero()) t.LastBookingOn = r.LastBookingOn;
    out.Rows.push_back(std::move(t));
  }
  return out;
}

OpenBalances buildOpenBalances(const Period& p, const std::vector<store::ReportOpenBalance>& rows) {
  report::OpenBalances out{p, {}, 0};
  for (const auto& r : rows) {
    OpenBalanceRow o{r.BookingID, r.Code,      r.CustomerID, displayName(r.FirstName, r.LastName, r.AnonymizedAt),
                     r.Status,    r.StartsOn,  r.EndsOn,     r.TotalAmount, r.PaidAmount, 0};
    // The balance also depends on the status and on the partner's share, so it is left to
    // BalanceDueOf and not subtracted here. The total adds up these same balances.
    o.Balance = store::BalanceDueOf(r.Status, r.TotalAmount, r.PaidAmount, r.PartnerAmount);
    o.PartnerShare = r.PartnerAmount;
    out.TotalBalance += o.Balance;
    out.Rows.push_back(std::move(o));
  }
  return out;
}

report::TopCustomers Service::TopCustomers(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                           std::string sort, int limit, calendar::Date from, calendar::Date to) const {
  auto e = open(ctx, p, establishment);
  if (sort.empty()) sort = "revenue";
  // A limit of 0 means not given and becomes 20, so it is never refused; -1 and 101 are.
  if (limit == 0) limit = 20;
  auto period = NewPeriod(from, to);
  // Sort and limit are checked together, so a caller with both wrong learns of both at once.
  configerr::ValidationError errs;
  if (sort != "revenue" && sort != "bookings") errs.Add("sort", "Valori ammessi: revenue, bookings.");
  if (limit < 1 || limit > 100) errs.Add("limit", "Tra 1 e 100.");
  errs.ThrowIfAny();
  auto rows = errors::Prefixed("report", [&] {
    return store::ReportTopCustomers(ctx, *deps_.DB, e.es, sort == "bookings", period.From, period.To, limit);
  });
  std::vector<std::string> ids;
  // Spot days are then asked only for the customers listed, and an empty list skips that query
  // altogether.
  for (const auto& r : rows) ids.push_back(r.CustomerID);
  auto spot_days = errors::Prefixed("report", [&] {
    return ids.empty() ? std::map<std::string, std::int64_t>{}
                       : store::ReportCustomerSpotDays(ctx, *deps_.DB, e.es, period.From, period.To, ids);
  });
  return buildTopCustomers(period, sort, spot_days, rows);
}

// Takes no options besides the period. Authorization and the period check run before the balances
// are loaded.
report::OpenBalances Service::OpenBalances(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                           calendar::Date from, calendar::Date to) const {
  auto e = open(ctx, p, establishment);
  auto period = NewPeriod(from, to);
  auto rows = errors::Prefixed("report",
                               [&] { return store::ReportOpenBalances(ctx, *deps_.DB, e.es, period.From, period.To); });
  return buildOpenBalances(period, rows);
}

void WriteTopCustomersCSV(std::ostream& out, const report::TopCustomers& t) {
  CSVWriter w(out);
  w.Row({"Posizione", "Cliente", "Prenotazioni", "Giorni-postazione", "Incassato", "Ultima prenotazione"});
  for (const auto& r : t.Rows) {
    w.Row({count(r.Rank), text(r.DisplayName), count(r.Bookings), count(r.SpotDays), FormatEuro(r.Revenue),
           r.LastBookingOn ? dayLabel(*r.LastBookingOn) : ""});
  }
  w.Flush();
}

void WriteOpenBalancesCSV(std::ostream& out, const report::OpenBalances& o) {
  CSVWriter w(out);
  // The partner's share has its column, so each row reads total - paid - share = balance.
  w.Row({"Codice", "Cliente", "Stato", "Dal", "Al", "Totale", "Pagato", "A carico del partner", "Saldo"});
  // Three sums are built from the printed rows; the balance comes from the report, where
  // buildOpenBalances has already added it up.
  money::Cents total = 0, paid = 0, shares = 0;
  for (const auto& r : o.Rows) {
    w.Row({text(r.Code), text(r.DisplayName), bookedStatusLabels(r.Status), dayLabel(r.StartsOn), dayLabel(r.EndsOn),
           FormatEuro(r.Total), FormatEuro(r.Paid), FormatEuro(r.PartnerShare), FormatEuro(r.Balance)});
    total += r.Total;
    paid += r.Paid;
    shares += r.PartnerShare;
  }
  // The four empty fields stand for customer, status and the two dates, keeping the sums under
  // their own columns.
  w.Row({"Totale", "", "", "", "", FormatEuro(total), FormatEuro(paid), FormatEuro(shares),
         FormatEuro(o.TotalBalance)});
  w.Flush();
}

}  // namespace velmora::report
