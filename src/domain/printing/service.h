#pragma once
// The receipt printers of an establishment, the routes that pick one per document and register,
// the documents rendered for them and the print-job queue that delivers them over raw TCP.
// ESC/POS printing answers only where it is available (the desktop edition); lists and reads
// answer everywhere.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/printing/errors.h"
#include "domain/printing/net.h"
#include "domain/ticketing/service.h"
#include "escpos/raster.h"
#include "jobs/jobs.h"
#include "store/db.h"
#include "store/page.h"
#include "store/print_jobs.h"
#include "store/establishments.h"
#include "store/printers.h"
#include "store/scope.h"

namespace velmora::printing {

using store::Printer;
using store::PrinterRoute;
using store::PrintJob;

// Loads the establishment's logo image.
class LogoLoader {
 public:
  virtual ~LogoLoader() = default;
  virtual escpos::Image LoadLogo(const Context& ctx, std::string_view url) = 0;
};

// Day tickets as the receipt printer shows them (answered by the ticketing service).
class TicketSource {
 public:
  virtual ~TicketSource() = default;
  virtual ticketing::PrintableDoc PrintableTicket(const Context& ctx, const store::EstablishmentScope& scope,
                                                  std::string_view ticket_id) = 0;
};

// The ticketing service as the ticket source.
std::shared_ptr<TicketSource> TicketPort(ticketing::Service svc);

struct Deps {
  store::DB* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<Logger> Log;
  bool Available = false;
  printing::Drivers Drivers;  // empty: "network" with default time-outs and AllowLoopback
  std::shared_ptr<printing::Resolver> Resolver;
  std::shared_ptr<LogoLoader> Logos;
  std::shared_ptr<TicketSource> Tickets;
  std::chrono::nanoseconds Lease{0};  // 60 s
  bool AllowLoopback = false;
};

struct PrinterInput {
  std::string Name;
  std::string Host;
  int Port = 0;
  int PaperWidthMM = 0;
  int CharsPerLine = 0;
  std::string Codepage;
  std::optional<int> CodepageTable;
  std::string CutMode;
  std::optional<int> FeedLines;
  bool PrintLogo = false;
  std::optional<int> DrawerPin;
  std::optional<bool> Active;
};

struct CheckResult {
  std::string Status;  // "reachable" or "unreachable"
  std::optional<std::chrono::nanoseconds> Latency;
  std::string Error;
  std::optional<bool> PaperLow;
  std::optional<bool> CoverOpen;
  Instant CheckedAt{};
};

struct Route {
  std::string DocumentKind;
  std::optional<std::string> RegisterID;
  std::string PrinterID;
  int Copies = 0;
  bool KickDrawer = false;
};

struct RouteSet {
  std::vector<PrinterRoute> Routes;
  std::int64_t Version = 0;
};

struct Resolution {
  std::string DocumentKind;
  bool Ready = false;
  std::string Reason;  // "no_route", "printer_inactive", "printer_unreachable", "server_edition"
  std::optional<store::Printer> Printer;
  int Copies = 1;
  bool KickDrawer = false;
};

struct JobInput {
  std::string DocumentKind;
  std::string DocumentID;
  std::optional<std::string> RegisterID;
  std::optional<std::string> PrinterID;
  std::optional<int> Copies;
  std::optional<bool> KickDrawer;
};

struct JobPage {
  std::vector<PrintJob> Items;
  std::string NextCursor;
  std::map<std::string, std::string> PrinterNames;
};

struct Enqueued {
  PrintJob Job;
  bool Created = false;
};

// The four document kinds.
bool ValidDocumentKind(std::string_view kind);
// The content version of a route set (FNV-1a over its rules, top bit cleared).
std::int64_t RoutesVersion(const std::vector<PrinterRoute>& routes);
// The stored text of a failure: the message, or the fixed text for a refused address; 300 code points at most.
std::string Technical(const std::exception_ptr& e);
// The stream without drawer pulses.
escpos::Bytes StripDrawerKick(escpos::Bytes payload);
// The backoff after the given attempt (1: 5 s, 2: 15 s, 3: 60 s, then 5 min).
std::chrono::seconds RetryDelay(int attempt);

class Service {
 public:
  explicit Service(Deps deps);

  bool Available() const { return deps_.Available; }
  bool TicketsAvailable() const { return deps_.Available && deps_.Tickets != nullptr; }

  // printers
  std::vector<Printer> ListPrinters(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                    bool include_inactive) const;
  Printer GetPrinter(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                     std::string_view id) const;
  Printer CreatePrinter(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                        PrinterInput in) const;
  Printer UpdatePrinter(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                        std::string_view id, std::optional<std::int64_t> expected, PrinterInput in) const;
  void DeletePrinter(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                     std::string_view id, std::optional<std::int64_t> expected) const;
  CheckResult CheckPrinter(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                           std::string_view id) const;

  // routes
  RouteSet GetRoutes(const Context& ctx, const auth::Principal* p, std::string_view establishment) const;
  RouteSet UpdateRoutes(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                        std::optional<std::int64_t> expected, const std::vector<Route>& routes) const;
  Resolution ResolveRoute(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                          std::string_view kind, const std::optional<std::string>& register_id) const;

  // print jobs
  Enqueued Enqueue(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                   std::string_view idempotency_key, const JobInput& in) const;
  Enqueued TestPrint(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                     std::string_view printer_id, std::string_view idempotency_key) const;
  PrintJob GetJob(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                  std::string_view id) const;
  JobPage ListJobs(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                   std::string_view cursor, int limit, std::string_view status, std::string_view printer_id) const;
  std::string JobPrinterName(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                             const PrintJob& job) const;
  PrintJob RetryJob(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                    std::string_view id) const;

  void Wake() const;
  std::vector<jobs::Job> Jobs() const;
  // Delivers up to limit due jobs, one printer's jobs in order, four printers at once.
  int DeliverDue(const Context& ctx, int limit) const;
  std::int64_t PurgePayloads(const Context& ctx) const;

  // The ESC/POS stream of one document on one printer. A document that a job printed before (or
  // still has to) is a reprint: it says so and never opens the drawer.
  escpos::Bytes RenderDocument(const Context& ctx, const store::EstablishmentScope& scope, Printer& printer,
                               int copies, std::string_view kind, std::string_view document_id,
                               bool kick_drawer) const;

 private:
  enum class Outcome { Printed, SendFailed, Skipped };
  struct Shared;

  store::EstablishmentScope authorize(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::string_view permission) const;
  void requireAvailable() const;
  Printer printer(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                  std::string_view id) const;
  CheckResult check(const Context& ctx, Printer& p) const;
  void storeHealth(const Context& ctx, const Printer& p, const store::PrinterHealth& h) const;
  [[noreturn]] void lostUpdate(const Context& ctx, const store::EstablishmentScope& scope,
                               std::string_view id) const;
  void audit(const Context& ctx, store::Querier& q, const auth::Principal* p, const store::EstablishmentScope& scope,
             std::string_view action, std::string_view entity_type, std::string_view entity_id,
             nlohmann::json changes) const;
  RouteSet routes(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const;
  std::optional<PrinterRoute> findRoute(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                        std::string_view kind, const std::optional<std::string>& register_id) const;
  Enqueued enqueue(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                   std::string_view key, JobInput in) const;
  std::map<std::string, std::string> printerNames(const Context& ctx, const store::EstablishmentScope& scope,
                                                  const std::vector<PrintJob>& jobs) const;
  std::pair<int, std::exception_ptr> deliverGroup(const Context& ctx, const std::vector<std::string>& ids) const;
  Outcome deliver(const Context& ctx, const std::string& id) const;
  bool finishFailed(const Context& ctx, const PrintJob& job, Instant lease_end, std::string_view message,
                    bool retryable) const;
  std::optional<escpos::Raster> logo(const Context& ctx, Printer& p, const store::Establishment& e) const;
  void logError(const Context& ctx, std::string_view message, std::string_view printer_id,
                const std::exception_ptr& e) const;

  Deps deps_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora::printing
