// Money of a period split into taxable and VAT per amount cell: collected from the ledger by
// business date, or booked from the bookings by confirmation day, by pack or by extra.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "domain/configerr/configerr.h"
#include "domain/fiscal/format.h"
#include "domain/payment/vat.h"
#include "domain/report/csv.h"
#include "domain/report/service.h"
#include "errors/prefixed.h"

namespace velmora::report {
namespace {

// Display order of the rows. A key missing from its list is not lost: it sorts after the listed
// ones.
constexpr std::string_view kChannelOrder[] = {"desk", "online", "api", "counter"};
constexpr std::string_view kMethodOrder[] = {"cash", "card", "bank_transfer", "wallet", "credit", "other"};
// The error text in validateRevenue repeats this list by hand, so the two have to change together.
constexpr std::string_view kGroupings[] = {"day",     "week",  "month",          "channel",
                                           "pack",    "extra", "payment_method", "vat_rate"};

// Statuses that count as a sale. A booking in another status stays out of booked revenue even when
// it has a confirmation time.
bool isBooked(std::string_view s) {
  return s == "confirmed" || s == "checked_in" || s == "completed" || s == "no_show";
}

// Returns the sort key and the label of a date's row. Anything but "week" and "month" is treated
// as a day, so callers must have dealt with the other groupings first.
std::pair<std::string, std::string> timeKey(calendar::Date d, std::string_view group_by) {
  if (group_by == "week") return {WeekKey(d), weekLabel(d)};
  if (group_by == "month") return {MonthKey(d), monthLabel(d)};
  return {d.String(), dayLabel(d)};
}

std::string rateLabel(std::int64_t bp) { return fiscal::FormatRate(bp) + "%"; }

// How finish sorts the rows. ByKey keeps the map's byte order, ByRate compares keys as numbers,
// and the other two follow the fixed lists above.
enum class Order { ByKey, ByRate, Channels, Methods };

// Gathers amounts in two steps. While reading, rows take counts, gross and refunds, and cells take
// the same gross divided more finely; finish then splits each cell into taxable and VAT. Call
// finish once, at the end, since it moves the rows out.
struct revenueAcc {
  std::map<std::string, RevenueRow> rows;
  // (row, date, rate, method) -> amount
  std::map<std::tuple<std::string, std::string, std::int64_t, std::string>, money::Cents> cells;
  // Payments, bookings or catalog units counted once each. It can be lower than the sum of the row
  // counts: a payment with two VAT rates appears in two rate rows but adds 1 here.
  std::int64_t items = 0;

  // Finds or creates a row. The label of the first call stays, and the reference remains valid
  // while more rows are added because map nodes do not move.
  RevenueRow& row(const std::string& key, const std::string& label) {
    auto [it, fresh] = rows.try_emplace(key);
    if (fresh) {
      it->second.Key = key;
      it->second.Label = label;
    }
    return it->second;
  }

  // VAT is split on the sum of a cell, not on each movement, so rounding happens once per cell.
  // Three amounts of 100 in one cell are split as 300, and a refund is netted against them before
  // the split.
  void finish(report::Revenue& out, Order order) {
    for (const auto& [cell, amount] : cells) {
      // Relies on the builders calling row with the same key before they write a cell; a cell
      // without its row would throw here.
      auto& r = rows.at(std::get<0>(cell));
      auto parts = money::VATSplit(amount, std::get<2>(cell));
      r.Taxable += parts.Taxable;
      r.Tax += parts.Tax;
    }
    std::vector<RevenueRow> list;
    for (auto& [k, r] : rows) list.push_back(std::move(r));  // byte order already
    // Index in the fixed list, or the list's length for an unknown key, which puts it last. The
    // stable sort keeps several unknown keys in byte order.
    auto position = [&](const std::string& key) -> std::size_t {
      auto find = [&](const auto& l) {
        return static_cast<std::size_t>(std::find(std::begin(l), std::end(l), key) - std::begin(l));
      };
      return order == Order::Channels ? find(kChannelOrder) : find(kMethodOrder);
    };
    // As text "1000" comes before "400", so rates are compared as numbers. The keys must be plain
    // integers, as std::to_string writes them for vat_rate.
    if (order == Order::ByRate) {
      std::stable_sort(list.begin(), list.end(),
                       [](const RevenueRow& a, const RevenueRow& b) { return std::stoll(a.Key) < std::stoll(b.Key); });
    } else if (order != Order::ByKey) {
      std::stable_sort(list.begin(), list.end(),
                       [&](const RevenueRow& a, const RevenueRow& b) { return position(a.Key) < position(b.Key); });
    }
    // The count comes from items, while the money below is summed from the rows, so the total
    // always equals what is listed.
    out.Totals = RevenueRow{"total", "Totale", items};
    for (const auto& r : list) {
      out.Totals.Gross += r.Gross;
      out.Totals.Taxable += r.Taxable;
      out.Totals.Tax += r.Tax;
      out.Totals.Refunds += r.Refunds;
    }
    out.Rows = std::move(list);
  }
};

}  // namespace

// Collects a bad basis and a bad grouping into one error. The ledger does not serve packs and
// extras, and booked sales do not serve payment methods, so those pairs are refused although each
// value is valid alone.
void validateRevenue(std::string_view group_by, std::string_view basis) {
  configerr::ValidationError errs;
  if (basis != "collected" && basis != "booked") errs.Add("basis", "Valori ammessi: collected, booked.");
  if (std::find(std::begin(kGroupings), std::end(kGroupings), group_by) == std::end(kGroupings)) {
    errs.Add("group_by", "Valori ammessi: day, week, month, channel, pack, extra, payment_method, vat_rate.");
  } else if ((group_by == "pack" || group_by == "extra") && basis == "collected") {
    errs.Add("group_by", "Pack ed extra sono disponibili solo sul venduto (basis=booked).");
  } else if (group_by == "payment_method" && basis == "booked") {
    errs.Add("group_by", "Il metodo di pagamento è disponibile solo sull'incassato (basis=collected).");
  }
  errs.ThrowIfAny();
}

// The day on which a booking counts as sold, or nothing if it was not confirmed, has a status
// outside isBooked or falls outside the period. The day is the local one: 23:30 UTC on 30 June is
// already 1 July in a zone two hours ahead.
std::optional<calendar::Date> bookedOn(const store::ReportBooking& b, const Period& p, const calendar::Zone& loc) {
  if (!b.ConfirmedAt || !isBooked(b.Status)) return std::nullopt;
  auto day = calendar::In(*b.ConfirmedAt, loc);
  if (!p.Contains(day)) return std::nullopt;
  return day;
}

report::Revenue buildRevenueCollected(const Period& p, const std::vector<store::ReportPayment>& payments,
                                      std::string_view group_by, std::int64_t default_vat) {
  revenueAcc acc;
  for (const auto& pm : payments) {
    if (!p.Contains(pm.BusinessDate)) continue;
    // A payment without a booking, or whose booking channel is absent or empty, goes under
    // "counter".
    std::string channel = pm.BookingID && pm.Channel && !pm.Channel->empty() ? *pm.Channel : "counter";
    // The stored breakdown is used only if it adds up to the payment. With an amount of 1000 and
    // shares of 600 and 300, the sum is 900, so the whole 1000 is split at the default rate
    // instead.
    money::Cents sum = 0;
    for (const auto& s : pm.VATBreakdown) sum += s.Gross;
    auto shares = !pm.VATBreakdown.empty() && sum == pm.Amount ? pm.VATBreakdown
                                                               : payment::FlatSplit(pm.Amount, default_vat);
    acc.items += 1;
    // Refund amounts are taken as positive and the direction gives the sign. A payment of 5000 and
    // a refund of 2000 in one row give Gross 3000 and Refunds 2000.
    const money::Cents sign = pm.Direction == "refund" ? -1 : 1;
    // Keys this payment has already counted in. Grouped by day, two shares of one payment fall in
    // the same row and must raise its count only once.
    std::set<std::string> reached;
    for (const auto& s : shares) {
      std::string key, label;
      if (group_by == "vat_rate") {
        key = std::to_string(s.RateBP), label = rateLabel(s.RateBP);
      } else if (group_by == "channel") {
        key = channel, label = channelLabels(channel);
      } else if (group_by == "payment_method") {
        key = pm.Method, label = methodLabels(pm.Method);
      } else {
        std::tie(key, label) = timeKey(pm.BusinessDate, group_by);
      }
      auto& r = acc.row(key, label);
      if (reached.insert(key).second) r.Count += 1;
      r.Gross += sign * s.Gross;
      if (sign < 0) r.Refunds += s.Gross;
      // Date and method are part of the cell even when the rows are grouped otherwise, so VAT is
      // rounded per day, rate and method within each row.
      acc.cells[{key, pm.BusinessDate.String(), s.RateBP, pm.Method}] += sign * s.Gross;
    }
  }
  report::Revenue out{p, std::string(group_by), "collected", {}, {}};
  acc.finish(out, group_by == "channel"          ? Order::Channels
                  : group_by == "payment_method" ? Order::Methods
                  : group_by == "vat_rate"       ? Order::ByRate
                                                 : Order::ByKey);
  return out;
}

report::Revenue buildRevenueBooked(const Period& p, const std::vector<store::ReportBooking>& bookings,
                                   std::string_view group_by, const calendar::Zone& loc, std::int64_t default_vat) {
  revenueAcc acc;
  // Packs, extras and payment methods do not get here from Service::Revenue, so what is left after
  // rate and channel is a time grouping.
  auto keyOf = [&](const store::ReportBooking& b, calendar::Date day, std::int64_t rate) {
    if (group_by == "vat_rate") return std::pair{std::to_string(rate), rateLabel(rate)};
    if (group_by == "channel") return std::pair{b.Channel, channelLabels(b.Channel)};
    return timeKey(day, group_by);
  };
  for (const auto& b : bookings) {
    auto day = bookedOn(b, p, loc);
    if (!day) continue;
    auto shares = payment::SplitBySnapshot(b.CurrentPrice(), b.TotalAmount, default_vat);
    acc.items += 1;
    // A booking with no shares still counts as a booking, with no money. Grouped by rate, it goes
    // under the default one.
    if (shares.empty()) {
      auto [key, label] = keyOf(b, *day, default_vat);
      acc.row(key, label).Count += 1;
      continue;
    }
    std::set<std::string> reached;
    for (const auto& s : shares) {
      auto [key, label] = keyOf(b, *day, s.RateBP);
      auto& r = acc.row(key, label);
      if (reached.insert(key).second) r.Count += 1;
      r.Gross += s.Gross;
      // Date and method stay empty, so each row has one cell per rate for the whole period.
      acc.cells[{key, "", s.RateBP, ""}] += s.Gross;
    }
  }
  report::Revenue out{p, std::string(group_by), "booked", {}, {}};
  acc.finish(out, group_by == "channel" ? Order::Channels : group_by == "vat_rate" ? Order::ByRate : Order::ByKey);
  return out;
}

// Rows come from the store already summed per item. Entries sharing a code merge into one row
// under the first one's label, but keep separate cells when their rates differ, so each part is
// split at its own rate.
report::Revenue buildRevenueCatalog(const Period& p, std::string_view group_by, std::int64_t default_vat,
                                    const std::vector<store::ReportCatalogRevenue>& items) {
  revenueAcc acc;
  for (const auto& it : items) {
    // Only a missing rate takes the default; an explicit rate of 0 is kept.
    auto rate = it.VATRateBP.value_or(default_vat);
    auto& r = acc.row(it.Code, i18nName(it.Name, it.Code));
    r.Count += it.Count;
    acc.items += it.Count;
    r.Gross += it.Gross;
    acc.cells[{it.Code, "", rate, ""}] += it.Gross;
  }
  report::Revenue out{p, std::string(group_by), "booked", {}, {}};
  acc.finish(out, Order::ByKey);
  return out;
}

// Access is checked first, then defaults are filled in, and period and grouping are validated
// before a report query runs. Validation sits outside Prefixed, so its errors reach the caller
// without the "report" prefix.
report::Revenue Service::Revenue(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                 RevenueQuery q) const {
  auto e = open(ctx, p, establishment);
  if (q.GroupBy.empty()) q.GroupBy = "day";
  if (q.Basis.empty()) q.Basis = "collected";
  auto period = NewPeriod(q.Period.From, q.Period.To);
  validateRevenue(q.GroupBy, q.Basis);
  return errors::Prefixed("report", [&] {
    if (q.Basis == "collected") {
      return buildRevenueCollected(period, store::ReportPayments(ctx, *deps_.DB, e.es, period.From, period.To),
                                   q.GroupBy, e.defaultVAT);
    }
    // Confirmation is an instant, not a date, so the period is turned into a time window in the
    // establishment's zone.
    auto [start, end] = dayWindow(period, e.loc);
    if (q.GroupBy == "pack" || q.GroupBy == "extra") {
      auto items = q.GroupBy == "pack" ? store::ReportBookedPacks(ctx, *deps_.DB, e.es, start, end)
                                       : store::ReportBookedExtras(ctx, *deps_.DB, e.es, start, end);
      return buildRevenueCatalog(period, q.GroupBy, e.defaultVAT, items);
    }
    store::ReportBookingsFilter f;
    f.ConfirmedFrom = start;
    f.ConfirmedTo = end;
    // buildRevenueBooked splits each total by the booking's price, so the price has to be loaded
    // too.
    f.WithPrice = true;
    return buildRevenueBooked(period, store::ReportBookings(ctx, *deps_.DB, e.es, f), q.GroupBy, e.loc, e.defaultVAT);
  });
}

void WriteRevenueCSV(std::ostream& out, const report::Revenue& r) {
  CSVWriter w(out);
  // The count column holds different things, so its header follows the basis and grouping:
  // movements, lines, quantity or bookings.
  std::string count_header = r.Basis == "collected" ? "Movimenti"
                             : r.GroupBy == "pack"  ? "Righe"
                             : r.GroupBy == "extra" ? "Quantità"
                                                    : "Prenotazioni";
  w.Row({"Chiave", "Gruppo", count_header, "Lordo", "Imponibile", "IVA", "Rimborsi"});
  auto line = [&](const RevenueRow& row) {
    w.Row({text(row.Key), text(row.Label), count(row.Count), FormatEuro(row.Gross), FormatEuro(row.Taxable),
           FormatEuro(row.Tax), FormatEuro(row.Refunds)});
  };
  for (const auto& row : r.Rows) line(row);
  line(r.Totals);
  w.Flush();
}

}  // namespace velmora::report
