/*
 * Turns payments into a takings report and writes such a report as CSV. Corrispettivi authorizes
 * the caller, checks the query and has the store sum the payments, while BuildReport sums a list
 * already in memory. Both fill a map keyed by period, rate and method and hand it to finish, which
 * alone splits gross into taxable and tax, so the two ways round alike. WriteCSV formats a
 * finished report and calculates nothing.
 */
#include "domain/fiscal/takings.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "domain/configerr/configerr.h"
#include "domain/fiscal/internal.h"
#include "domain/fiscal/service.h"
#include "errors/prefixed.h"
#include "store/cash.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/establishments.h"
#include "store/takings.h"

namespace velmora::fiscal {

namespace {

const establishment::NotFoundError ErrRegisterNotFound("cash register");

using key = std::tuple<std::string, std::int64_t, std::string>;  // period, rate, method
struct acc {
  money::Cents Gross = 0;
  std::int64_t Count = 0;
};

// Months are padded to two digits so that byte order is also date order: 2026-09 sorts before
// 2026-10.
std::string periodOf(calendar::Date day, bool by_month) {
  return by_month ? fmt::format("{:04}-{:02}", day.Year(), day.Month()) : day.String();
}

// Rounds each row's split and adds the totals from the rounded rows. The map's order is the
// report's: period, rate, method in byte order.
Report finish(const std::map<key, acc>& rows, calendar::Date from, calendar::Date to, GroupBy group_by,
              std::string currency) {
  Report r{from, to, std::move(group_by), std::move(currency), {}, {}, 0};
  std::map<std::int64_t, RateTotal> totals;
  r.Rows.reserve(rows.size());
  for (const auto& [k, a] : rows) {
    const auto& [period, rate, method] = k;
    // Gross includes the tax and the rate is in basis points: 12200 at 2200 gives 12200 * 10000 /
    // 12200 = 10000. The tax is the remainder, 2200, so the two parts add up to the gross however
    // the division rounds.
    const auto taxable = money::MulRat(a.Gross, 10000, 10000 + rate);
    Row row{period, rate, method, a.Count, a.Gross, taxable, a.Gross - taxable};
    auto& t = totals[rate];
    t.RateBP = rate;
    t.Gross += row.Gross;
    t.Taxable += row.Taxable;
    t.Tax += row.Tax;
    r.GrandTotal += row.Gross;
    r.Rows.push_back(std::move(row));
  }
  for (const auto& [rate, t] : totals) r.Totals.push_back(t);
  return r;
}

const std::map<std::string, std::string, std::less<>> kMethodLabels = {
    {"cash", "Contanti"}, {"card", "Carta"},           {"bank_transfer", "Bonifico"},
    {"wallet", "Wallet"}, {"credit", "Credito cliente"}, {"other", "Altro"},
};

// Quotes a field only if it holds the separator, a quote or a line break, and doubles the quotes
// inside it.
void field(std::string& line, std::string_view f) {
  if (f.find_first_of(";\"\r\n") == std::string_view::npos) {
    line += f;
    return;
  }
  line += '"';
  for (char c : f) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

// The views may point at temporaries made in the caller's argument list, because the line is built
// and written before the call returns.
void writeLine(std::ostream& out, std::initializer_list<std::string_view> fields) {
  std::string line;
  bool first = true;
  for (auto f : fields) {
    if (!first) line += ';';
    first = false;
    field(line, f);
  }
  line += "\r\n";
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

}  // namespace

// The dates are only copied into the report, so the payments must already be limited to the range.
// The group is not validated: anything but "month" groups by day.
Report BuildReport(const std::vector<store::Payment>& payments, calendar::Date from, calendar::Date to,
                   const GroupBy& group_by, std::string currency, std::int64_t default_rate_bp) {
  const GroupBy g = group_by.Value.empty() ? GroupBy{"day"} : group_by;
  const bool by_month = g.Value == "month";
  std::map<key, acc> rows;
  for (const auto& p : payments) {
    if (p.Status != "succeeded") continue;
    const auto period = periodOf(p.BusinessDate, by_month);
    // A refund's amount is stored positive and turned negative here. It still raises the count,
    // which tells movements and not a net number.
    const money::Cents sign = p.Direction == "refund" ? -1 : 1;
    money::Cents sum = 0;
    for (const auto& s : p.VATBreakdown) sum += s.Gross;
    auto add = [&](std::int64_t rate, money::Cents gross) {
      auto& a = rows[{period, rate, p.Method}];
      a.Gross += sign * gross;
      ++a.Count;
    };
    // The empty check matters for an amount of 0: the sum would match, and the loop below would
    // add no row.
    if (p.VATBreakdown.empty() || sum != p.Amount) {
      add(default_rate_bp, p.Amount);
      continue;
    }
    // A payment split over two rates counts once in each of two rows, so counts added across rates
    // can exceed the number of payments.
    for (const auto& s : p.VATBreakdown) add(s.RateBP, s.Gross);
  }
  return finish(rows, from, to, g, std::move(currency));
}

void WriteCSV(std::ostream& out, const Report& report) {
  errors::Prefixed("fiscal: write csv", [&] {
    // Makes a failed write throw, so that it leaves through the prefix above. The mask stays set
    // on the caller's stream afterwards.
    out.exceptions(std::ios::badbit | std::ios::failbit);
    out.write("\xEF\xBB\xBF", 3);
    writeLine(out, {report.GroupBy.Value == "month" ? "Mese" : "Giorno", "Aliquota IVA %", "Metodo di pagamento",
                    "Movimenti", "Lordo", "Imponibile", "Imposta"});
    for (const auto& r : report.Rows) {
      auto label = kMethodLabels.find(r.Method);
      writeLine(out, {r.Period, FormatRate(r.RateBP), label == kMethodLabels.end() ? r.Method : label->second,
                      std::to_string(r.Count), FormatEuro(r.Gross), FormatEuro(r.Taxable), FormatEuro(r.Tax)});
    }
    for (const auto& t : report.Totals) {
      writeLine(out, {"Totale", FormatRate(t.RateBP), "", "", FormatEuro(t.Gross), FormatEuro(t.Taxable),
                      FormatEuro(t.Tax)});
    }
    writeLine(out, {"Totale generale", "", "", "", FormatEuro(report.GrandTotal), "", ""});
    out.flush();
  });
}

Report Service::Corrispettivi(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                              const CorrispettiviQuery& query) const {
  auto scope = authorize(ctx, p, establishment, "reports.read");
  const GroupBy g = query.GroupBy.Value.empty() ? GroupBy{"day"} : query.GroupBy;
  configerr::ValidationError invalid(std::vector<configerr::FieldError>{});
  if (!g.Valid()) invalid.Add("group_by", "Valori ammessi: day, month.");
  // The dates are compared only once both are known to be set, and the chain reports at most one
  // range error, besides a group error.
  if (!query.From || !query.To) {
    invalid.Add("from", "Indica il primo e l'ultimo giorno.");
  } else if (*query.To < *query.From) {
    invalid.Add("to", "L'ultimo giorno non può precedere il primo.");
  } else if (query.To->UnixDays() - query.From->UnixDays() >= kMaxReportDays) {
    // Both end days count, hence >=: a difference of 365 is 366 days and passes, a difference of
    // 366 is refused.
    invalid.Add("to", fmt::format("L'intervallo massimo è di {} giorni.", kMaxReportDays));
  }
  if (!invalid.Empty()) throw invalid;

  store::Establishment est =
      errors::Prefixed("fiscal: load establishment", [&] { return store::GetEstablishment(ctx, *deps_.DB, scope); });
  store::TakingsQuery q{*query.From, *query.To, g.Value == "month", std::nullopt, parseSettings(est.Settings).DefaultVATRateBP};
  std::vector<store::TakingsSum> sums;
  try {
    if (!query.RegisterID.empty()) {
      // The lookup's result is dropped; it is there so that an unknown register fails instead of
      // giving an empty report.
      store::NotFoundAs(ErrRegisterNotFound, [&] { store::GetCashRegister(ctx, *deps_.DB, scope, query.RegisterID); });
      q.RegisterID = query.RegisterID;
    }
    sums = store::SumTakings(ctx, *deps_.DB, scope, q);
  } catch (const establishment::NotFoundError&) {
    // Passes the register error on without the prefix that other failures get below.
    throw;
  } catch (...) {
    errors::Rethrow("fiscal");
  }
  // Going through the map again puts the rows in byte order, whatever order the store returned
  // them in.
  std::map<key, acc> rows;
  for (auto& s : sums) {
    auto& a = rows[{std::move(s.Period), s.RateBP, std::move(s.Method)}];
    a.Gross += s.Gross;
    a.Count += s.Count;
  }
  return finish(rows, *query.From, *query.To, g, est.Currency);
}

}  // namespace velmora::fiscal
