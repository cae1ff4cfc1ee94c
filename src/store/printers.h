#pragma once
// ESC/POS network printers, the routes that pick a printer per document kind and register, and
// the two cash-register reads printing needs. Plain statements in the caller's transaction; the
// printing service validates, audits and computes the route set's version.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/scope.h"

namespace velmora::store {

struct Printer {
  std::string ID;
  std::string EstablishmentID;
  std::string Name;
  std::string Driver = "network";
  std::string Host;
  int Port = 9100;
  int PaperWidthMM = 80;
  int CharsPerLine = 48;
  std::string Codepage = "cp858";
  std::optional<int> CodepageTable;
  std::string CutMode = "partial";
  int FeedLines = 3;
  bool PrintLogo = false;
  Bytes LogoRaster;  // empty is stored as NULL
  std::optional<std::string> LogoSourceSHA256;
  std::optional<int> DrawerPin;
  bool Active = true;
  std::string Status = "unknown";
  std::optional<Instant> LastCheckedAt;
  std::optional<Instant> LastSuccessAt;
  std::optional<std::string> LastError;
  std::int64_t Version = 1;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

struct PrinterRoute {
  std::string ID;
  std::string EstablishmentID;
  std::string DocumentKind;
  std::optional<std::string> RegisterID;  // none: the kind's default rule
  std::string PrinterID;
  int Copies = 1;
  bool KickDrawer = false;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// The outcome of a check or a job.
struct PrinterHealth {
  std::string Status;
  Instant CheckedAt{};
  bool Success = false;
  std::optional<std::string> LastError;
};

// Name, then id; inactive printers only when asked.
std::vector<Printer> ListPrinters(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                  bool include_inactive);
Printer GetPrinter(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// By id alone, for the delivery worker.
Printer GetPrinterByID(const Context& ctx, Querier& q, std::string_view id);
// A name already used in the establishment is ErrConflict.
void InsertPrinter(const Context& ctx, Querier& q, const EstablishmentScope& scope, Printer row);
// Writes the editable columns and version expected + 1 (never driver, the check instants or
// created_at). Stale or missing: ErrNotFound. row.Version holds the new version on success and
// the expected one on any failure.
void UpdatePrinter(const Context& ctx, Querier& q, const EstablishmentScope& scope, Printer& row,
                   std::int64_t expected);
// Cancels the printer's unfinished jobs, drops its routes, detaches every job, then deletes the
// printer at the expected version. ErrNotFound when the last step deletes nothing: the caller
// must roll back (RunInTx does), or the first three steps stay.
void DeletePrinter(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                   std::int64_t expected, Instant now);
// Neither touches version nor updated_at; a missing printer is no error.
void SetPrinterHealth(const Context& ctx, Querier& q, std::string_view printer_id, const PrinterHealth& h);
void SetPrinterLogo(const Context& ctx, Querier& q, std::string_view printer_id, const Bytes& raster,
                    const std::optional<std::string>& source_sha256);

// Kind, then the default rule, then register id: the order the route set's version is made from.
std::vector<PrinterRoute> ListPrinterRoutes(const Context& ctx, Querier& q, const EstablishmentScope& scope);
// Replaces the establishment's whole route set with routes (one multi-row insert).
void ReplacePrinterRoutes(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                          std::vector<PrinterRoute> routes);
// id -> name of the establishment's printers among ids; no ids: an empty map, no statement.
std::map<std::string, std::string> PrinterNames(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                const std::vector<std::string>& ids);

bool CashRegisterExists(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                        std::string_view register_id);
std::string GetCashRegisterName(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                std::string_view register_id);

}  // namespace velmora::store
