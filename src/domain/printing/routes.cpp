/*
 * Keeps the rules that say which printer gets each kind of document, and answers whether a print
 * could go out now. Reads and updates build a RouteSet through routes(), whose version is a hash
 * of the rules, so a caller can send back the version it saw and is refused if the rules have
 * changed since. ResolveRoute() picks one rule with findRoute(), loads its printer and may refresh
 * its health through check(). The public Service methods here call authorize() first, and the
 * scope it returns goes into the later store calls.
 */
#include <array>
#include <set>

#include <fmt/format.h>

#include "domain/configerr/configerr.h"
#include "domain/printing/internal.h"
#include "domain/printing/service.h"
#include "store/errors.h"

namespace velmora::printing {
namespace {

constexpr std::array<std::string_view, 4> kKinds{"daily_ticket", "cash_z", "payment_receipt", "test_page"};
constexpr std::string_view kDuplicate = "Regola duplicata per questo documento e questa cassa.";

// Health older than this is checked again before a print is promised.
constexpr auto kFreshReachable = std::chrono::seconds(60);
// A printer in any other state is asked again sooner, so one that was just switched on is noticed
// after 10 s instead of 60.
constexpr auto kFreshOther = std::chrono::seconds(10);
constexpr auto kRefreshLimit = std::chrono::milliseconds(1500);

}  // namespace

bool ValidDocumentKind(std::string_view kind) {
  return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end();
}

// Hashes only what a rule says, in list order. Row ids and timestamps stay out, so saving the same
// rules again gives the same version.
std::int64_t RoutesVersion(const std::vector<PrinterRoute>& routes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const auto& r : routes) {
    const auto line = fmt::format("{}|{}|{}|{}|{};", r.DocumentKind, r.RegisterID.value_or(""), r.PrinterID,
                                  r.Copies, r.KickDrawer ? "true" : "false");
    for (unsigned char c : line) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
  }
  // Clearing the top bit keeps the value non-negative: an empty list leaves the start value, whose
  // leading 0xcb becomes 0x4b. A hash of 0 turns into 1, so a computed version never equals the 0
  // of a default RouteSet.
  const auto v = static_cast<std::int64_t>(h & 0x7FFFFFFFFFFFFFFFULL);
  return v == 0 ? 1 : v;
}

RouteSet Service::routes(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const {
  RouteSet set;
  set.Routes = store::ListPrinterRoutes(ctx, q, scope);
  set.Version = RoutesVersion(set.Routes);
  return set;
}

RouteSet Service::GetRoutes(const Context& ctx, const auth::Principal* p, std::string_view establishment) const {
  const auto scope = authorize(ctx, p, establishment, "cash.operate");
  return routes(ctx, *deps_.DB, scope);
}

RouteSet Service::UpdateRoutes(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                               std::optional<std::int64_t> expected, const std::vector<Route>& in) const {
  const auto scope = authorize(ctx, p, establishment, "establishment.configure");
  configerr::ValidationError v;
  std::vector<Route> rules = in;
  std::set<std::pair<std::string, std::string>> seen;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    auto& r = rules[i];
    const auto field = fmt::format("items[{}]", i);
    if (!ValidDocumentKind(r.DocumentKind)) v.Add(field + ".document_kind", "Tipo di documento non valido.");
    // 0 means not given and must become 1 before the range check. rules is a copy, so the caller's
    // list stays as it was.
    if (r.Copies == 0) r.Copies = 1;
    if (r.Copies < 1 || r.Copies > 3) v.Add(field + ".copies", "Da 1 a 3 copie.");
    if (!IsRowID(r.PrinterID)) v.Add(field + ".printer_id", "Identificativo non valido.");
    if (r.RegisterID && !IsRowID(*r.RegisterID)) v.Add(field + ".register_id", "Identificativo non valido.");
    // a default rule is keyed by a register id no rule can carry
    if (!seen.emplace(r.DocumentKind, r.RegisterID ? *r.RegisterID : std::string("\x01")).second)
      v.Add(field, std::string(kDuplicate));
  }
  v.ThrowIfAny();
  RouteSet out;
  try {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      // Compared inside the transaction that replaces the rules, so that the check and the write
      // belong together.
      configerr::CheckVersion(expected, routes(ctx, tx, scope).Version);
      std::set<std::string> printers, registers;
      for (const auto& r : rules) {
        // Each printer and register is looked up once, however many rules name it; an unknown one
        // ends the transaction before anything is replaced.
        if (printers.insert(r.PrinterID).second) printer(ctx, tx, scope, r.PrinterID);
        if (r.RegisterID && registers.insert(*r.RegisterID).second &&
            !store::CashRegisterExists(ctx, tx, scope, *r.RegisterID))
          throw ErrPrintingNotFound;
      }
      const auto at = deps_.Clock->Now();
      std::vector<PrinterRoute> rows;
      rows.reserve(rules.size());
      for (const auto& r : rules)
        rows.push_back(PrinterRoute{NewUUIDv7(), scope.ID(), r.DocumentKind, r.RegisterID, r.PrinterID, r.Copies,
                                    r.KickDrawer, at, at});
      store::ReplacePrinterRoutes(ctx, tx, scope, std::move(rows));
      out = routes(ctx, tx, scope);
      audit(ctx, tx, p, scope, "print_routes.updated", "establishment", scope.ID(),
            {{"routes", static_cast<std::int64_t>(in.size())}});
    });
  } catch (const std::exception& e) {
    if (errors::Is(e, store::ErrConflict)) throw configerr::Invalid("items", std::string(kDuplicate));
    throw;
  }
  return out;
}

std::optional<PrinterRoute> Service::findRoute(const Context& ctx, store::Querier& q,
                                               const store::EstablishmentScope& scope, std::string_view kind,
                                               const std::optional<std::string>& register_id) const {
  // The rule for the register wins wherever it stands in the list, so a default rule is only
  // remembered until the loop ends. Without a register_id only a default rule can match.
  std::optional<PrinterRoute> fallback;
  for (auto& r : store::ListPrinterRoutes(ctx, q, scope)) {
    if (r.DocumentKind != kind) continue;
    if (register_id && r.RegisterID == register_id) return r;
    if (!r.RegisterID) fallback = r;
  }
  return fallback;
}

Resolution Service::ResolveRoute(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                 std::string_view kind, const std::optional<std::string>& register_id) const {
  const auto scope = authorize(ctx, p, establishment, "cash.operate");
  if (!ValidDocumentKind(kind)) throw configerr::Invalid("document_kind", "Tipo di documento non valido.");
  if (register_id && !IsRowID(*register_id)) throw configerr::Invalid("register_id", "Identificativo non valido.");
  const auto rule = findRoute(ctx, *deps_.DB, scope, kind, register_id);
  Resolution r;
  r.DocumentKind = std::string(kind);
  if (rule) {
    r.Copies = rule->Copies;
    r.KickDrawer = rule->KickDrawer;
    r.Printer = printer(ctx, *deps_.DB, scope, rule->PrinterID);
  }
  // The order decides which reason is given: an unavailable service says so even if a rule exists,
  // and r.Printer is dereferenced only once a rule is known to exist.
  if (!deps_.Available) {
    r.Reason = "server_edition";
  } else if (!rule) {
    r.Reason = "no_route";
  } else if (!r.Printer->Active) {
    r.Reason = "printer_inactive";
  } else {
    // A reference, so that check() updates the printer the Resolution returns.
    auto& pr = *r.Printer;
    const auto at = deps_.Clock->Now();
    const auto fresh = pr.Status == "reachable" ? kFreshReachable : kFreshOther;
    // At an age of exactly 60 s or 10 s the stored health is already stale, and a printer with no
    // check on record is checked now.
    if (!pr.LastCheckedAt || at - *pr.LastCheckedAt >= fresh) {
      auto [cctx, cancel] = WithTimeout(ctx, kRefreshLimit);
      check(cctx, pr);
      cancel();
    }
    if (pr.Status == "unreachable")
      r.Reason = "printer_unreachable";
    else
      r.Ready = true;
  }
  return r;
}

}  // namespace velmora::printing
