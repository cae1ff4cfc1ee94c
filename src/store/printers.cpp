/*
 * Reads and writes printers, their routes and the cash-register facts printing needs. Edits and
 * deletion of a printer go through a version check, while health and logo updates bypass it, so
 * background work doesn't make a user's edit stale. Deleting a printer also changes its jobs and
 * routes, and replacing routes is a delete followed by an insert, so both need one surrounding
 * transaction. Rows are turned into structs by column position, which ties the column lists to the
 * scan functions.
 */
#include "store/printers.h"

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/collect.h"
#include "store/errors.h"
#include "store/types.h"

namespace velmora::store {
namespace {

// ScanPrinter reads these 24 columns by index and InsertPrinter binds values in the same order, so
// a new column must be added in all three places and in the placeholder count. UpdatePrinter has
// its own, shorter list.
constexpr std::string_view kPrinterColumns =
    "id, establishment_id, name, driver, host, port, paper_width_mm, chars_per_line, codepage, codepage_table, "
    "cut_mode, feed_lines, print_logo, logo_raster, logo_source_sha256, drawer_pin, active, status, "
    "last_checked_at, last_success_at, last_error, version, created_at, updated_at";
// Nine columns in the order of PrinterRoute's fields; ReplacePrinterRoutes reserves nine
// placeholders per route for them.
constexpr std::string_view kRouteColumns =
    "id, establishment_id, document_kind, register_id, printer_id, copies, kick_drawer, created_at, updated_at";

Printer ScanPrinter(const Row& r) {
  Printer p;
  p.ID = r.Get<std::string>(0);
  p.EstablishmentID = r.Get<std::string>(1);
  p.Name = r.Get<std::string>(2);
  p.Driver = r.Get<std::string>(3);
  p.Host = r.Get<std::string>(4);
  p.Port = r.Get<int>(5);
  p.PaperWidthMM = r.Get<int>(6);
  p.CharsPerLine = r.Get<int>(7);
  p.Codepage = r.Get<std::string>(8);
  p.CodepageTable = r.Get<std::optional<int>>(9);
  p.CutMode = r.Get<std::string>(10);
  p.FeedLines = r.Get<int>(11);
  p.PrintLogo = r.Get<bool>(12);
  // A NULL logo is read as empty bytes, the reverse of BytesOrNull on the way in.
  p.LogoRaster = r.Get<std::optional<Bytes>>(13).value_or(Bytes{});
  p.LogoSourceSHA256 = r.Get<std::optional<std::string>>(14);
  p.DrawerPin = r.Get<std::optional<int>>(15);
  p.Active = r.Get<bool>(16);
  p.Status = r.Get<std::string>(17);
  p.LastCheckedAt = r.Get<std::optional<Instant>>(18);
  p.LastSuccessAt = r.Get<std::optional<Instant>>(19);
  p.LastError = r.Get<std::optional<std::string>>(20);
  p.Version = r.Get<std::int64_t>(21);
  p.CreatedAt = r.Get<Instant>(22);
  p.UpdatedAt = r.Get<Instant>(23);
  return p;
}

// Fills the struct by position, so moving a field in PrinterRoute without moving its column would
// put values in the wrong place. A NULL register is kept as an empty optional, which marks the
// default rule.
PrinterRoute ScanRoute(const Row& r) {
  return PrinterRoute{r.Get<std::string>(0), r.Get<std::string>(1), r.Get<std::string>(2),
                      r.Get<std::optional<std::string>>(3), r.Get<std::string>(4), r.Get<int>(5),
                      r.Get<bool>(6), r.Get<Instant>(7), r.Get<Instant>(8)};
}

}  // namespace

std::vector<Printer> ListPrinters(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                  bool include_inactive) {
  scope.MustBeValid();
  auto sql = fmt::format("SELECT {} FROM printers prn WHERE establishment_id = $1{} ORDER BY name, id",
                         kPrinterColumns, include_inactive ? "" : " AND active = $2");
  Args args{scope.ID()};
  // The same flag adds $2 to the text and its value to args; the two must stay in step or the
  // parameter count won't match.
  if (!include_inactive) args.emplace_back(true);
  return errors::Prefixed("store: list printers", [&] { return Collect<Printer>(ctx, q, sql, args, ScanPrinter); });
}

Printer GetPrinter(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  // A malformed id gets the same answer as an unknown one, without a query.
  if (!PlausibleID(id)) throw ErrNotFound;
  return Read("get printer", [&] {
    return ScanPrinter(q.QueryOne(
        ctx, fmt::format("SELECT {} FROM printers WHERE id = $1 AND establishment_id = $2", kPrinterColumns),
        {id, scope.ID()}));
  });
}

// Finds the printer whichever establishment owns it; the returned EstablishmentID tells which.
// Code acting for a user should call GetPrinter, which checks the scope.
Printer GetPrinterByID(const Context& ctx, Querier& q, std::string_view id) {
  if (!PlausibleID(id)) throw ErrNotFound;
  return Read("get printer", [&] {
    return ScanPrinter(
        q.QueryOne(ctx, fmt::format("SELECT {} FROM printers WHERE id = $1", kPrinterColumns), {id}));
  });
}

void InsertPrinter(const Context& ctx, Querier& q, const EstablishmentScope& scope, Printer p) {
  scope.MustBeValid();
  // Sets the owner from the scope, so a value in the passed struct can't place the printer
  // elsewhere. Version is stored as given, 1 by default.
  p.EstablishmentID = scope.ID();
  Write("insert printer", [&] {
    q.Exec(ctx, fmt::format("INSERT INTO printers ({}) VALUES ({})", kPrinterColumns, Placeholders(1, 24)),
           {p.ID, p.EstablishmentID, p.Name, p.Driver, p.Host, p.Port, p.PaperWidthMM, p.CharsPerLine, p.Codepage,
            p.CodepageTable, p.CutMode, p.FeedLines, p.PrintLogo, BytesOrNull(p.LogoRaster), p.LogoSourceSHA256,
            p.DrawerPin, p.Active, p.Status, p.LastCheckedAt, p.LastSuccessAt, p.LastError, p.Version,
            p.CreatedAt, p.UpdatedAt});
  });
}

void UpdatePrinter(const Context& ctx, Querier& q, const EstablishmentScope& scope, Printer& p,
                   std::int64_t expected) {
  // Set before the first check that can throw, so even an invalid scope or a malformed id leaves
  // the expected version in p.
  p.Version = expected;
  scope.MustBeValid();
  if (!PlausibleID(p.ID)) throw ErrNotFound;
  p.EstablishmentID = scope.ID();
  // Columns and values pair up by position, starting with the id and establishment. With expected
  // 7 the row is written with version 8, so a second writer still holding 7 no longer matches.
  bool changed = UpdateIfVersion(
      ctx, q, "update printer", "printers",
      "id, establishment_id, name, host, port, paper_width_mm, chars_per_line, codepage, codepage_table, "
      "cut_mode, feed_lines, print_logo, logo_raster, logo_source_sha256, drawer_pin, active, status, "
      "last_error, version, updated_at",
      {p.ID, p.EstablishmentID, p.Name, p.Host, p.Port, p.PaperWidthMM, p.CharsPerLine, p.Codepage,
       p.CodepageTable, p.CutMode, p.FeedLines, p.PrintLogo, BytesOrNull(p.LogoRaster), p.LogoSourceSHA256,
       p.DrawerPin, p.Active, p.Status, p.LastError, expected + 1, p.UpdatedAt},
      expected);
  if (!changed) throw ErrNotFound;
  // Reached only after the row has changed, so p then matches the database and can be used for
  // another update.
  p.Version = expected + 1;
}

void DeletePrinter(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                   std::int64_t expected, Instant now) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  // Must run before the detach step, because it finds the jobs by printer_id. Clearing the lock
  // and the status makes a worker still printing get false from its finish call. Setting
  // updated_at to now starts the age that the payload purge measures.
  Write("cancel printer jobs", [&] {
    q.Exec(ctx,
           "UPDATE print_jobs SET status = 'cancelled', locked_until = NULL, next_attempt_at = NULL, "
           "updated_at = $3 WHERE establishment_id = $1 AND printer_id = $2 AND status IN ('queued', 'printing')",
           {scope.ID(), id, now});
  });
  // A route can't exist without a printer, as its PrinterID isn't optional, so routes are deleted
  // where jobs are only detached.
  Write("delete printer routes", [&] {
    q.Exec(ctx, "DELETE FROM printer_routes WHERE establishment_id = $1 AND printer_id = $2", {scope.ID(), id});
  });
  // updated_at stays: a finished job keeps its end time for the payload purge.
  Write("detach printer jobs", [&] {
    // Covers jobs in every status, including those just cancelled, so the job history outlives the
    // printer.
    q.Exec(ctx, "UPDATE print_jobs SET printer_id = NULL WHERE establishment_id = $1 AND printer_id = $2",
           {scope.ID(), id});
  });
  if (!DeleteIfVersion(ctx, q, scope, "delete printer", "printers", id, expected)) throw ErrNotFound;
}

void SetPrinterHealth(const Context& ctx, Querier& q, std::string_view printer_id, const PrinterHealth& h) {
  // A malformed id is ignored, just as an unknown one is.
  if (!PlausibleID(printer_id)) return;
  Write("set printer health", [&] {
    // A failed check moves last_checked_at but keeps the last success: success at 10:00 and
    // failure at 10:05 leave 10:00 in last_success_at. A missing LastError writes NULL and so
    // clears the earlier error.
    q.Exec(ctx,
           "UPDATE printers SET status = $2, last_checked_at = $3, last_error = $4, "
           "last_success_at = CASE WHEN $5 = 1 THEN $3 ELSE last_success_at END WHERE id = $1",
           {printer_id, h.Status, h.CheckedAt, h.LastError, h.Success ? 1 : 0});
  });
}

void SetPrinterLogo(const Context& ctx, Querier& q, std::string_view printer_id, const Bytes& raster,
                    const std::optional<std::string>& source_sha256) {
  if (!PlausibleID(printer_id)) return;
  Write("set printer logo", [&] {
    // The raster and the hash of its source change in one statement, so a reader doesn't see a new
    // raster beside an old hash. An empty raster is stored as NULL.
    q.Exec(ctx, "UPDATE printers SET logo_raster = $2, logo_source_sha256 = $3 WHERE id = $1",
           {printer_id, BytesOrNull(raster), source_sha256});
  });
}

std::vector<PrinterRoute> ListPrinterRoutes(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return errors::Prefixed("store: list printer routes", [&] {
    // The IS NOT NULL term is false for the default rule, which puts it first within its kind.
    // Sorting on register_id alone would leave that to the database, as some put NULL first and
    // others last.
    return Collect<PrinterRoute>(ctx, q,
                                 fmt::format("SELECT {} FROM printer_routes prr WHERE establishment_id = $1 "
                                             "ORDER BY document_kind, register_id IS NOT NULL, register_id",
                                             kRouteColumns),
                                 {scope.ID()}, ScanRoute);
  });
}

// Without a transaction around both statements, a failed insert would leave the establishment with
// no routes.
void ReplacePrinterRoutes(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                          std::vector<PrinterRoute> routes) {
  scope.MustBeValid();
  Write("delete printer routes",
        [&] { q.Exec(ctx, "DELETE FROM printer_routes WHERE establishment_id = $1", {scope.ID()}); });
  // An empty set means clearing all routes, which the delete has done; an INSERT without rows
  // would be invalid SQL.
  if (routes.empty()) return;
  Args args;
  std::vector<std::string> rows;
  for (auto& r : routes) {
    r.EstablishmentID = scope.ID();
    // Takes the next free number before this route's values are pushed: the first route uses $1 to
    // $9, the second $10 to $18.
    rows.push_back("(" + Placeholders(args.size() + 1, 9) + ")");
    // The order must follow kRouteColumns, since nothing else links a value to its column.
    for (Value v : {Value(r.ID), Value(r.EstablishmentID), Value(r.DocumentKind), Value(r.RegisterID),
                    Value(r.PrinterID), Value(r.Copies), Value(r.KickDrawer), Value(r.CreatedAt),
                    Value(r.UpdatedAt)})
      args.push_back(std::move(v));
  }
  Write("insert printer routes", [&] {
    q.Exec(ctx, fmt::format("INSERT INTO printer_routes ({}) VALUES {}", kRouteColumns, fmt::join(rows, ", ")),
           args);
  });
}

std::map<std::string, std::string> PrinterNames(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  // Comes before the scope check, so a call without ids doesn't need a valid scope.
  if (ids.empty()) return out;
  scope.MustBeValid();
  Args args{scope.ID()};
  // Malformed ids are dropped rather than reported; like unknown ids, they are simply absent from
  // the map.
  for (const auto& id : ids)
    if (PlausibleID(id)) args.emplace_back(id);
  // Only the scope's id is left, so no usable id was given and IN () would be invalid SQL.
  if (args.size() == 1) return out;
  errors::Prefixed("store: printer names", [&] {
    // The ids start at $2: three of them make four arguments and the placeholders $2 to $4. A
    // repeated id does no harm, as IN still returns its row once.
    auto rs = q.Query(ctx,
                      fmt::format("SELECT id, name FROM printers WHERE establishment_id = $1 AND id IN ({})",
                                  Placeholders(2, args.size() - 1)),
                      args);
    while (auto r = rs.Next()) out.emplace(r->Get<std::string>(0), r->Get<std::string>(1));
  });
  return out;
}

bool CashRegisterExists(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                        std::string_view register_id) {
  scope.MustBeValid();
  if (!PlausibleID(register_id)) return false;
  return errors::Prefixed("store: cash register exists", [&] {
    // COUNT gives one row even when nothing matches, so a missing register reads as 0 and becomes
    // false instead of failing QueryOne.
    return q.QueryOne(ctx, "SELECT COUNT(*) FROM cash_registers WHERE establishment_id = $1 AND id = $2",
                      {scope.ID(), register_id})
               .Get<std::int64_t>(0) > 0;
  });
}

std::string GetCashRegisterName(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                std::string_view register_id) {
  scope.MustBeValid();
  // Unlike CashRegisterExists, which answers false, this throws for a malformed id because there
  // is no name to return.
  if (!PlausibleID(register_id)) throw ErrNotFound;
  return Read("get cash register name", [&] {
    return q.QueryOne(ctx, "SELECT name FROM cash_registers WHERE establishment_id = $1 AND id = $2",
                      {scope.ID(), register_id})
        .Get<std::string>(0);
  });
}

}  // namespace velmora::store
