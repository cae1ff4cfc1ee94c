/*
 * Answers the HTTP requests for printers, print routes and print jobs by calling the printing
 * service and turning its results into API types. Each handler first answers notImplemented when
 * no service is set, then does its work inside runPrinting, which catches whatever is thrown and
 * hands it to printingError. Requests that carry a body decode it before the service is called,
 * and the answer is written as the last step. Updates and deletes of printers, and updates of
 * routes, also pass on the version expected by If-Match.
 */
#include "http/admin/printing.h"

#include "http/admin/printing_handlers.h"
#include "http/admin/query_filter.h"
#include "http/problem/problem.h"

namespace velmora::http::admin {
namespace {

// The printing service's refusals as problem answers; anything else goes to the problem writer.
void printingError(ResponseWriter& w, Request& r, const Logger* log, const std::exception_ptr& e) {
  // Rethrowing the stored exception is how its type is recovered. The pointer keeps it alive after
  // the catch blocks, so the same exception can still be passed on at the end.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    if (errors::Is(x, printing::ErrPrintingUnavailable)) return problem::Write(w, &r, "printing_unavailable");
    // The refusal is tied to the "host" field, the input that has to change.
    if (errors::Is(x, printing::ErrAddressNotAllowed))
      return problem::Write(
          w, &r, "printer_address_not_allowed",
          {problem::Fields({{.field = "host", .message = "Usa un indirizzo della rete locale (es. 192.168.1.50)."}})});
    if (errors::Is(x, printing::ErrNoRoute)) return problem::Write(w, &r, "print_route_missing");
    if (errors::Is(x, printing::ErrPrinterInactive))
      return problem::Write(w, &r, "conflict", {problem::Detail("La stampante è disattivata.")});
    // The wording is about retrying, since only a job that failed can be queued again.
    if (errors::Is(x, printing::ErrInvalidJobTransition))
      return problem::Write(w, &r, "invalid_transition",
                            {problem::Detail("Si può riprovare solo un lavoro non riuscito.")});
    if (errors::Is(x, printing::ErrIdempotencyKeyReused)) return problem::Write(w, &r, "idempotency_key_reused");
    if (errors::Is(x, printing::ErrPrintingNotFound)) return problem::Write(w, &r, "not_found");
  } catch (...) {
    // not one of ours: the general mapping below answers
  }
  // Reached in two ways: by a standard exception that matched no case above, and by a thrown
  // object that is not a std::exception.
  problem::Error(w, r, log, e);
}

// The body should finish everything that can throw before it writes its answer, because a later
// exception would make printingError write a second answer to the same writer.
template <class F>
void runPrinting(ResponseWriter& w, Request& r, const Logger* log, F&& body) {
  try {
    std::forward<F>(body)();
  } catch (...) {
    printingError(w, r, log, std::current_exception());
  }
}

// The set's version is not part of this result; the route handlers pass it to writeVersioned
// separately.
api::PrintRouteSet routesToAPI(const printing::RouteSet& set) {
  api::PrintRouteSet out;
  for (const auto& r : set.Routes)
    out.items.push_back(api::PrintRoute{.copies = r.Copies,
                                        .document_kind = api::PrintDocumentKind(r.DocumentKind),
                                        .kick_drawer = r.KickDrawer,
                                        .printer_id = r.PrinterID,
                                        .register_id = r.RegisterID});
  return out;
}

}  // namespace

api::Printer PrinterToAPI(const store::Printer& p) {
  api::Printer out;
  out.id = p.ID;
  out.name = p.Name;
  out.driver = api::PrinterDriver(p.Driver);
  out.host = p.Host;
  out.port = p.Port;
  out.paper_width_mm = api::PrinterPaperWidth(p.PaperWidthMM);
  out.chars_per_line = p.CharsPerLine;
  out.codepage = api::PrinterCodepage(p.Codepage);
  out.codepage_table = p.CodepageTable;
  out.cut_mode = api::PrinterCutMode(p.CutMode);
  out.feed_lines = p.FeedLines;
  out.print_logo = p.PrintLogo;
  // The logo's bytes are not copied to the answer. The flag comes from trying to decode the stored
  // raster, so data that is present but does not decode counts as not cached.
  out.logo_cached = escpos::DecodeRaster(p.LogoRaster.data).second;
  if (p.DrawerPin) out.drawer_pin = api::PrinterDrawerPin(*p.DrawerPin);
  out.active = p.Active;
  out.status = api::PrinterStatus(p.Status);
  out.last_checked_at = p.LastCheckedAt;
  out.last_success_at = p.LastSuccessAt;
  // The stored error goes through PanelError instead of being copied raw; with no stored error the
  // field stays unset. Print jobs do the same.
  if (p.LastError) out.last_error = printing::PanelError(*p.LastError);
  out.version = p.Version;
  out.created_at = p.CreatedAt;
  out.updated_at = p.UpdatedAt;
  return out;
}

// A job carries only its printer's id, so the caller must find the name and pass it in. An empty
// string stands for no known name.
api::PrintJob PrintJobToAPI(const store::PrintJob& j, const std::string& printer_name) {
  api::PrintJob out;
  out.id = j.ID;
  out.printer_id = j.PrinterID;
  out.printer_name = NonEmpty(printer_name);
  out.document_kind = api::PrintDocumentKind(j.DocumentKind);
  out.document_id = j.DocumentID;
  out.register_id = j.RegisterID;
  out.copies = j.Copies;
  out.status = api::PrintJobStatus(j.Status);
  out.attempts = j.Attempts;
  out.max_attempts = j.MaxAttempts;
  if (j.LastError) out.last_error = printing::PanelError(*j.LastError);
  out.next_attempt_at = j.NextAttemptAt;
  out.printed_at = j.PrintedAt;
  out.created_at = j.CreatedAt;
  out.updated_at = j.UpdatedAt;
  return out;
}

// Omitted options become 0, an empty string or false. A body with just a name, a host and paper
// width 80 gives Port 0, CharsPerLine 0, an empty Codepage and PrintLogo false, so the service
// cannot tell an omitted port from one sent as 0. The code page table, feed lines and active flag
// are handed over just as they came.
printing::PrinterInput printerInputFromAPI(const api::PrinterInput& in) {
  printing::PrinterInput out;
  out.Name = in.name;
  out.Host = in.host;
  out.Port = in.port.value_or(0);
  out.PaperWidthMM = in.paper_width_mm.Value();
  out.CharsPerLine = in.chars_per_line.value_or(0);
  out.Codepage = in.codepage ? in.codepage->Value() : "";
  out.CodepageTable = in.codepage_table;
  out.CutMode = in.cut_mode ? in.cut_mode->Value() : "";
  out.FeedLines = in.feed_lines;
  out.PrintLogo = in.print_logo.value_or(false);
  // Left unset when the body names no pin, so no pin number is made up here.
  if (in.drawer_pin) out.DrawerPin = in.drawer_pin->Value();
  out.Active = in.active;
  return out;
}

void PrintingHandlers::ListPrinters(ResponseWriter& w, Request& r, std::string establishmentId,
                            api::ListPrintersParams params) {
  if (!Printing) return notImplemented(w, r);
  runPrinting(w, r, Log.get(), [&] {
    // Inactive printers are asked for only when the request says so; leaving the parameter out
    // means false.
    auto rows = Printing->ListPrinters(r.ctx, principalOf(r).get(), establishmentId,
                                       params.IncludeInactive.value_or(false));
    api::PrinterList out;
    for (const auto& p : rows) out.items.push_back(PrinterToAPI(p));
    out.escpos_available = Printing->Available();
    out.tickets_available = Printing->TicketsAvailable();
    // The reason is set only when the service reports itself unavailable, so its presence agrees
    // with escpos_available as long as Available() does not change between the calls.
    if (!Printing->Available()) out.unavailable_reason = api::PrinterUnavailableReason("server_edition");
    writeJSON(w, 200, out);
  });
}

void PrintingHandlers::CreatePrinter(ResponseWriter& w, Request& r, std::string establishmentId,
                             api::CreatePrinterParams) {
  if (!Printing) return notImplemented(w, r);
  runPrinting(w, r, Log.get(), [&] {
    api::PrinterInput body;
    // decode is given the writer, and a false result ends the request here with nothing more
    // written and no printer created.
    if (!decode(w, r, body)) return;
    auto p = Printing->CreatePrinter(r.ctx, principalOf(r).get(), establishmentId, printerInputFromAPI(body));
    // The body is built from the printer the service returned, not from the request, so it shows
    // the values the service settled on.
    writeVersioned(w, 201, p.Version, PrinterToAPI(p));
  });
}

void PrintingHandlers::GetPrinter(ResponseWriter& w, Request& r, std::string establishmentId, std::string printerId) {
  if (!Printing) return notImplemented(w, r);
  runPrinting(w, r, Log.get(), [&] {
    auto p = Printing->GetPrinter(r.ctx, principalOf(r).get(), establishmentId, printerId);
    writeVersioned(w, 200, p.Version, PrinterToAPI(p));
  });
}

void PrintingHandlers::UpdatePrinter(ResponseWriter& w, Request& r, std::string establishmentId, std::string printerId,
                             api::UpdatePrinterParams params) {
  if (!Printing) return notImplemented(w, r);
  runPrinting(w, r, Log.get(), [&] {
    // Parsed before the body is read, so if the header makes this throw, the request ends without
    // decoding or changing anything.
    auto expected = ParseIfMatch(params.IfMatch);
    api::PrinterInput body;
    if (!decode(w, r, body)) return;
    auto p = Printing->UpdatePrinter(r.ctx, principalOf(r).get(), establishmentId, printerId, expected,
                                     printerInputFromAPI(body));
    writeVersioned(w, 200, p.Version, PrinterToAPI(p));
  });
}

void PrintingHandlers::DeletePrinter(ResponseWriter& w, Request& r, std::string establishmentId, std::string printerId,
                             api::DeletePrinterParams params) {
  if (!Printing) return notImplemented(w, r);
  runPrinting(w, r, Log.get(), [&] {
    auto expected = ParseIfMatch(params.IfMatch);
    Printing->DeletePrinter(r.ctx, principalOf(r).get(), establishmentId, printerId, expected);
    // 204 carries no body, so unlike an update there is no new version to hand back.
    w.WriteHeader(204);
  });
}

void PrintingHandlers::CheckPrinter(ResponseWriter& w, Request& r, std::string establishmentId, std::string printerId,
                            api::CheckPrinterParams) {
  if (!Printing) return notImplemented(w, r);
  runPrinting(w, r, Log.get(), [&] {
    auto c = Printing->CheckPrinter(r.ctx, principalOf(r).get(), establishmentId, printerId);
    api::PrinterCheckResult out;
    out.status = api::PrinterStatus(c.Status);
    out.checked_at = c.CheckedAt;
    // Latency is optional and is cut down to whole milliseconds, not rounded: 1.9 ms is shown as 1
    // and 0.4 ms as 0. A value of 0 therefore means a very quick reply, while an unset field means
    // that nothing was measured.
    if (c.Latency)
      out.latency_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*c.Latency).count());
    out.paper_low = c.PaperLow;
    out.cover_open = c.CoverOpen;
    // A check that ends with an error is still a 200 answer carrying the status and the error;
    // only an exception becomes a problem answer.
    if (!c.Error.empty()) out.error = printing::PanelError(c.Error);
    writeJSON(w, 200, out);
  });
}

void PrintingHandlers::TestPrinter(ResponseWriter& w, Request& r, std::string establishmentId, std::string printerId,
                           api::TestPrinterParams params) {
  if (!Printing) return notImplemented(w, r);
  runPrinting(w, r, Log.get(), [&] {
    const auto* p = principalOf(r).get();
    auto job = Printing->TestPrint(r.ctx, p, establishmentId, printerId, params.IdempotencyKey.value_or("")).Job;
    // The name lookup is an argument, so it finishes before writeJSON starts; if it throws, a
    // problem answer can still be sent.
    writeJSON(w, 202, PrintJobToAPI(job, Printing->JobPrinterName(r.ctx, p, establishmentId, job)));
  });
}

void PrintingHandlers::GetPrintRoutes(ResponseWriter& w, Request& r, std::string establishmentId) {
  if (!Printing) return notImplemented(w, r);
  runPrinting(w, r, Log.get(), [&] {
    auto set = Printing->GetRoutes(r.ctx, principalOf(r).get(), establishmentId);
    writeVersioned(w, 200, set.Version, routesToAPI(set));
  });
}

void PrintingHandlers::UpdatePrintRoutes(ResponseWriter& w, Request& r, std::string establishmentId,
                                 api::UpdatePrintRoutesParams params) {
  if (!Printing) return notImplemented(w, r);
  runPrinting(w, r, Log.get(), [&] {
    auto expected = ParseIfMatch(params.IfMatch);
    api::PrintRouteSet body;
    if (!decode(w, r, body)) return;
    std::vector<printing::Route> routes;
    routes.reserve(body.items.size());
    for (const auto& i : body.items)
      routes.push_back({i.document_kind.Value(), i.register_id, i.printer_id, i.copies.value_or(0),
                        i.kick_drawer.value_or(false)});
    // All the routes go to the service in a single call with the expected version, and the answer
    // shows the set it returns.
    auto set = Printing->UpdateRoutes(r.ctx, principalOf(r).get(), establishmentId, expected, routes);
    writeVersioned(w, 200, set.Version, routesToAPI(set));
  });
}

void PrintingHandlers::ResolvePrintRoute(ResponseWriter& w, Request& r, std::string establishmentId,
                                 api::ResolvePrintRouteParams params) {
  if (!Printing) return notImplemented(w, r);
  runPrinting(w, r, Log.get(), [&] {
    auto res = Printing->ResolveRoute(r.ctx, principalOf(r).get(), establishmentId, params.DocumentKind.Value(),
                                      QueryFilter(params.RegisterId));
    api::PrintRouteResolution out;
    out.document_kind = api::PrintDocumentKind(res.DocumentKind);
    // A route that is not ready is still a normal 200 answer. The reason and the printer are
    // filled in independently, each only when the service supplies it.
    out.ready = res.Ready;
    out.copies = res.Copies;
    out.kick_drawer = res.KickDrawer;
    if (!res.Reason.empty()) out.reason = api::PrintRouteUnreadyReason(res.Reason);
    if (res.Printer) out.printer = PrinterToAPI(*res.Printer);
    writeJSON(w, 200, out);
  });
}

void PrintingHandlers::ListPrintJobs(ResponseWriter& w, Request& r, std::string establishmentId,
                             api::ListPrintJobsParams params) {
  if (!Printing) return notImplemented(w, r);
  runPrinting(w, r, Log.get(), [&] {
    const auto limit = params.Limit.value_or(50);
    // A limit out of range is refused, not clamped: 1 and 200 pass, 0 and 201 do not. The check
    // comes before the cast to int below, so a huge value cannot be narrowed into a valid one.
    if (limit < 1 || limit > 200) throw configerr::Invalid("limit", "Deve essere tra 1 e 200.");
    auto page = Printing->ListJobs(r.ctx, principalOf(r).get(), establishmentId, listCursor(params.Cursor),
                                   static_cast<int>(limit), params.Status ? params.Status->Value() : "",
                                   params.PrinterId.value_or(""));
    api::PrintJobList out;
    for (const auto& j : page.Items) {
      // A job without a printer id and a job whose printer is not in the map both end at end(),
      // and so get an empty name. The names come with the page, which avoids a lookup for each
      // job.
      auto it = j.PrinterID ? page.PrinterNames.find(*j.PrinterID) : page.PrinterNames.end();
      out.items.push_back(PrintJobToAPI(j, it == page.PrinterNames.end() ? "" : it->second));
    }
    out.next_cursor = NonEmpty(page.NextCursor);
    writeJSON(w, 200, out);
  });
}

void PrintingHandlers::CreatePrintJob(ResponseWriter& w, Request& r, std::string establishmentId,
                              api::CreatePrintJobParams params) {
  if (!Printing) return notImplemented(w, r);
  runPrinting(w, r, Log.get(), [&] {
    api::PrintJobInput body;
    if (!decode(w, r, body)) return;
    // Also filled by position. Only the document id gets a default; register, printer, copies and
    // drawer flag are passed as sent, so the service can see which ones the request left out.
    printing::JobInput in{body.document_kind.Value(), body.document_id.value_or(""), body.register_id,
                          body.printer_id, body.copies, body.kick_drawer};
    const auto* p = principalOf(r).get();
    auto res = Printing->Enqueue(r.ctx, p, establishmentId, params.IdempotencyKey.value_or(""), in);
    // Created tells a newly queued job, answered with 202, from one that already existed, answered
    // with 200. The body has the same form in both cases.
    writeJSON(w, res.Created ? 202 : 200,
              PrintJobToAPI(res.Job, Printing->JobPrinterName(r.ctx, p, establishmentId, res.Job)));
  });
}

void PrintingHandlers::GetPrintJob(ResponseWriter& w, Request& r, std::string establishmentId, std::string printJobId) {
  if (!Printing) return notImplemented(w, r);
  runPrinting(w, r, Log.get(), [&] {
    const auto* p = principalOf(r).get();
    // The job is fetched first because the name lookup needs it; if this throws, no lookup is
    // made.
    auto job = Printing->GetJob(r.ctx, p, establishmentId, printJobId);
    writeJSON(w, 200, PrintJobToAPI(job, Printing->JobPrinterName(r.ctx, p, establishmentId, job)));
  });
}

void PrintingHandlers::RetryPrintJob(ResponseWriter& w, Request& r, std::string establishmentId, std::string printJobId,
                             api::RetryPrintJobParams) {
  if (!Printing) return notImplemented(w, r);
  runPrinting(w, r, Log.get(), [&] {
    const auto* p = principalOf(r).get();
    auto job = Printing->RetryJob(r.ctx, p, establishmentId, printJobId);
    // Answers 202 like a new job, with the state the service returned after accepting the retry.
    writeJSON(w, 202, PrintJobToAPI(job, Printing->JobPrinterName(r.ctx, p, establishmentId, job)));
  });
}

}  // namespace velmora::http::admin
