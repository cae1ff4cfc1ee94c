/*
 * Manages the printer records of an establishment and finds out whether a printer can be reached.
 * The public printer calls start with authorize(), and the scope it returns goes into their store
 * calls. Create and update pass their input through normalize() and CheckHost() before a
 * transaction writes the row and its audit entry together. Update and delete write against the
 * version they read, and lostUpdate() explains a write that found no such row. check() asks the
 * driver, stores the outcome as health and copies it into the Printer it was given.
 */
#include "domain/printing/service.h"

#include <fmt/format.h>

#include "core/freetext.h"
#include "core/text.h"
#include "core/uuid.h"
#include "domain/auth/authorize.h"
#include "domain/configerr/configerr.h"
#include "domain/printing/internal.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/idempotency.h"

namespace velmora::printing {

Service::Service(Deps deps) : deps_(std::move(deps)), shared_(std::make_shared<Shared>()) {
  if (!deps_.Clock) deps_.Clock = std::make_shared<clock::SystemClock>();
  // Must follow the line above, because the default writer is built on the clock filled in there.
  if (!deps_.Audit) deps_.Audit = std::make_shared<audit::Writer>(deps_.Clock);
  if (!deps_.Log) deps_.Log = DiscardLogger();
  // Only an empty map gets the network driver. Drivers passed in are used as they are, without
  // AllowLoopback or Resolver being set on them.
  if (deps_.Drivers.empty()) {
    auto net = std::make_shared<NetworkDriver>();
    net->AllowLoopback = deps_.AllowLoopback;
    net->Resolver = deps_.Resolver;
    deps_.Drivers.emplace(net->Name(), std::move(net));
  }
  if (deps_.Lease <= std::chrono::nanoseconds::zero()) deps_.Lease = std::chrono::seconds(60);
  shared_->Wake = jobs::NewWakeSignal();
}

store::EstablishmentScope Service::authorize(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment, std::string_view permission) const {
  return auth::Authorize(ctx, *deps_.DB, p, establishment, permission);
}

// Create, update and check call this; list, get and delete do not, so these also work on the
// server edition.
void Service::requireAvailable() const {
  if (!deps_.Available) throw ErrPrintingUnavailable;
}

// A malformed id ends in the same error as an unknown one and never reaches the database.
Printer Service::printer(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         std::string_view id) const {
  if (!IsRowID(id)) throw ErrPrintingNotFound;
  return store::NotFoundAs(ErrPrintingNotFound, [&] { return store::GetPrinter(ctx, q, scope, id); });
}

// Writes through the caller's querier, so inside a transaction the entry commits or vanishes
// together with the change it describes.
void Service::audit(const Context& ctx, store::Querier& q, const auth::Principal* p,
                    const store::EstablishmentScope& scope, std::string_view action, std::string_view entity_type,
                    std::string_view entity_id, nlohmann::json changes) const {
  deps_.Audit->Record(ctx, q,
                      audit::Entry{scope.ID(), p ? auth::AuditActor(p, "") : audit::Actor{}, std::string(action),
                                   std::string(entity_type), std::string(entity_id), std::move(changes)});
}

void Service::logError(const Context& ctx, std::string_view message, std::string_view printer_id,
                       const std::exception_ptr& e) const {
  (void)ctx;
  deps_.Log->Warn(message, {{"printer_id", printer_id}, {"error", e}});
}

// Rethrows the exception to reach its type and message. e must not be null, since rethrowing a
// null pointer is undefined.
std::string Technical(const std::exception_ptr& e) {
  std::string text;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    text = errors::Is(x, ErrAddressNotAllowed) ? "address not allowed (not a private network address)" : x.what();
  } catch (...) {
    text = "unknown error";
  }
  return CutRunes(text, 300);
}

namespace {

nlohmann::json settings(const Printer& p) {
  return {{"name", p.Name},
          {"host", p.Host},
          {"port", p.Port},
          {"paper_width_mm", p.PaperWidthMM},
          {"chars_per_line", p.CharsPerLine},
          {"codepage", p.Codepage},
          {"cut_mode", p.CutMode},
          {"feed_lines", p.FeedLines},
          {"print_logo", p.PrintLogo},
          {"drawer_pin", p.DrawerPin ? nlohmann::json(*p.DrawerPin) : nlohmann::json("")},
          {"active", p.Active}};
}

// Defaults filled in, every field error collected.
void normalize(PrinterInput& in) {
  configerr::ValidationError v;
  // Trimmed first, so a name of blanks counts as empty. The limit below counts code points: 60
  // times "è" passes although it takes 120 bytes in UTF-8.
  in.Name = std::string(TrimSpace(in.Name));
  if (in.Name.empty())
    v.Add("name", "Obbligatorio.");
  else if (RuneCount(in.Name) > 60)
    v.Add("name", "Al massimo 60 caratteri.");
  else if (HasControlChars(in.Name))
    v.Add("name", kControlCharsMessage);
  // Validation errors about the host are merged into v, so they arrive together with those of the
  // other fields. Any other exception leaves normalize() at once.
  try {
    in.Host = NormalizeHost(in.Host);
  } catch (const configerr::ValidationError& e) {
    for (const auto& f : e.Fields()) v.Add(f.Field, f.Message);
  }
  if (in.Port == 0) in.Port = 9100;
  if (in.Port < 1 || in.Port > 65535) v.Add("port", "Deve essere tra 1 e 65535.");
  if (in.PaperWidthMM != 58 && in.PaperWidthMM != 80) v.Add("paper_width_mm", "Scegli 58 o 80 mm.");
  // Depends on the width: 58 gives 32 characters, anything else 48. A refused width such as 0
  // therefore causes no second error on the next line.
  if (in.CharsPerLine == 0) in.CharsPerLine = in.PaperWidthMM == 58 ? 32 : 48;
  if (in.CharsPerLine < 24 || in.CharsPerLine > 64) v.Add("chars_per_line", "Deve essere tra 24 e 64.");
  if (in.Codepage.empty()) in.Codepage = std::string(escpos::kDefaultCodepage);
  if (!escpos::Valid(in.Codepage)) v.Add("codepage", "Codepage non supportata.");
  if (in.CodepageTable && (*in.CodepageTable < 0 || *in.CodepageTable > 255))
    v.Add("codepage_table", "Deve essere tra 0 e 255.");
  if (in.CutMode.empty()) in.CutMode = "partial";
  if (in.CutMode != "full" && in.CutMode != "partial" && in.CutMode != "none") v.Add("cut_mode", "Valore non valido.");
  // The optional tells unset from zero: unset becomes 3, while a given 0 stays 0.
  if (!in.FeedLines) in.FeedLines = 3;
  if (*in.FeedLines < 0 || *in.FeedLines > 10) v.Add("feed_lines", "Deve essere tra 0 e 10.");
  if (in.DrawerPin && *in.DrawerPin != 2 && *in.DrawerPin != 5) v.Add("drawer_pin", "Scegli il pin 2 o 5.");
  if (!in.Active) in.Active = true;
  v.ThrowIfAny();
}

// in must have passed normalize(), because FeedLines and Active are dereferenced without a test.
void apply(Printer& p, const PrinterInput& in) {
  p.Name = in.Name;
  p.Host = in.Host;
  p.Port = in.Port;
  p.PaperWidthMM = in.PaperWidthMM;
  p.CharsPerLine = in.CharsPerLine;
  p.Codepage = in.Codepage;
  p.CodepageTable = in.CodepageTable;
  p.CutMode = in.CutMode;
  p.FeedLines = *in.FeedLines;
  p.PrintLogo = in.PrintLogo;
  p.DrawerPin = in.DrawerPin;
  p.Active = *in.Active;
}

}  // namespace

std::vector<Printer> Service::ListPrinters(const Context& ctx, const auth::Principal* p,
                                           std::string_view establishment, bool include_inactive) const {
  const auto scope = authorize(ctx, p, establishment, "cash.operate");
  return store::ListPrinters(ctx, *deps_.DB, scope, include_inactive);
}

Printer Service::GetPrinter(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                            std::string_view id) const {
  const auto scope = authorize(ctx, p, establishment, "cash.operate");
  return printer(ctx, *deps_.DB, scope, id);
}

Printer Service::CreatePrinter(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                               PrinterInput in) const {
  const auto scope = authorize(ctx, p, establishment, "establishment.configure");
  requireAvailable();
  normalize(in);
  // Needs the normalized host, and runs before the transaction so that a refused address leaves
  // nothing behind.
  CheckHost(ctx, deps_.Resolver.get(), in.Host, deps_.AllowLoopback);
  Printer row;
  row.ID = NewUUIDv7();
  row.EstablishmentID = scope.ID();
  row.Driver = "network";
  row.Status = "unknown";
  row.Version = 1;
  row.CreatedAt = row.UpdatedAt = deps_.Clock->Now();
  apply(row, in);
  try {
    // The row, its audit entry and the record of the created resource commit together, so none of
    // them can exist without the others.
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      store::InsertPrinter(ctx, tx, scope, row);
      audit(ctx, tx, p, scope, "printer.created", "printer", row.ID, settings(row));
      store::RecordCreatedResource(ctx, tx, store::effect::kPrinters, row.ID);
    });
  } catch (const std::exception& e) {
    if (errors::Is(e, store::ErrConflict)) throw ErrPrinterNameTaken();
    errors::Rethrow("printing: create printer");
  }
  return row;
}

// Reads the row again to tell the two causes of a lost write apart: a deleted printer ends in
// ErrPrintingNotFound, a changed one in a conflict that carries the current version. It never
// returns normally.
void Service::lostUpdate(const Context& ctx, const store::EstablishmentScope& scope, std::string_view id) const {
  const auto current =
      store::NotFoundAs(ErrPrintingNotFound, [&] { return store::GetPrinter(ctx, *deps_.DB, scope, id); });
  throw configerr::VersionConflictError(current.Version);
}

Printer Service::UpdatePrinter(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                               std::string_view id, std::optional<std::int64_t> expected, PrinterInput in) const {
  const auto scope = authorize(ctx, p, establishment, "establishment.configure");
  requireAvailable();
  normalize(in);
  CheckHost(ctx, deps_.Resolver.get(), in.Host, deps_.AllowLoopback);
  auto row = printer(ctx, *deps_.DB, scope, id);
  configerr::CheckVersion(expected, row.Version);
  // Taken before apply() overwrites the row; the two comparisons below need the old values as
  // well.
  const auto before = settings(row);
  if (row.PaperWidthMM != in.PaperWidthMM || row.PrintLogo != in.PrintLogo) {
    row.LogoRaster = {};
    row.LogoSourceSHA256.reset();
  }
  if (row.Host != in.Host || row.Port != in.Port) {
    row.Status = "unknown";
    row.LastError.reset();
  }
  apply(row, in);
  row.UpdatedAt = deps_.Clock->Now();
  // Kept apart from row, whose Version moves on with the write: a printer read at version 1 is
  // returned at version 2.
  const auto read_version = row.Version;
  bool lost = false;
  try {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      store::UpdatePrinter(ctx, tx, scope, row, read_version);
      audit(ctx, tx, p, scope, "printer.updated", "printer", row.ID, {{"before", before}, {"after", settings(row)}});
    });
  } catch (const std::exception& e) {
    if (errors::Is(e, store::ErrConflict)) throw ErrPrinterNameTaken();
    // ErrNotFound here means that the row read above is gone or has another version by now,
    // because someone else wrote in between. Any other failure is passed on with its context.
    if (!errors::Is(e, store::ErrNotFound)) errors::Rethrow("printing: update printer");
    lost = true;
  }
  if (lost) lostUpdate(ctx, scope, id);
  return row;
}

void Service::DeletePrinter(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                            std::string_view id, std::optional<std::int64_t> expected) const {
  const auto scope = authorize(ctx, p, establishment, "establishment.configure");
  const auto row = printer(ctx, *deps_.DB, scope, id);
  configerr::CheckVersion(expected, row.Version);
  bool lost = false;
  try {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      // Bound to the version just read, as in UpdatePrinter(). Jobs still queued for the printer
      // end up cancelled.
      store::DeletePrinter(ctx, tx, scope, row.ID, row.Version, deps_.Clock->Now());
      audit(ctx, tx, p, scope, "printer.deleted", "printer", row.ID, settings(row));
    });
  } catch (const std::exception& e) {
    if (!errors::Is(e, store::ErrNotFound)) errors::Rethrow("printing: delete printer");
    lost = true;
  }
  if (lost) lostUpdate(ctx, scope, id);
}

CheckResult Service::CheckPrinter(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                  std::string_view id) const {
  const auto scope = authorize(ctx, p, establishment, "cash.operate");
  requireAvailable();
  auto row = printer(ctx, *deps_.DB, scope, id);
  return check(ctx, row);
}

// A failure to save is logged and swallowed, so the caller of check() still gets the result of the
// check.
void Service::storeHealth(const Context& ctx, const Printer& p, const store::PrinterHealth& h) const {
  try {
    store::SetPrinterHealth(ctx, *deps_.DB, p.ID, h);
  } catch (...) {
    deps_.Log->Warn("printer health not saved", {{"printer_id", p.ID}, {"error", std::current_exception()}});
  }
}

// A driver that throws, or a missing driver, is a result and not an exception: the status becomes
// "unreachable" and the error text comes from Technical().
CheckResult Service::check(const Context& ctx, Printer& p) const {
  CheckResult r;
  r.CheckedAt = deps_.Clock->Now();
  std::exception_ptr failure;
  Status st;
  if (auto it = deps_.Drivers.find(p.Driver); it == deps_.Drivers.end()) {
    failure = std::make_exception_ptr(errors::Error("printing: no driver " + Quote(p.Driver)));
  } else {
    try {
      st = it->second->Check(ctx, Target{p.Host, p.Port});
    } catch (...) {
      failure = std::current_exception();
    }
  }
  store::PrinterHealth h{.CheckedAt = r.CheckedAt};
  if (failure) {
    r.Status = "unreachable";
    r.Error = Technical(failure);
    h.Status = "unreachable";
    h.LastError = r.Error;
  } else {
    r.Status = "reachable";
    r.Latency = st.Latency;
    r.PaperLow = st.PaperLow;
    r.CoverOpen = st.CoverOpen;
    h.Status = "reachable";
    h.Success = true;
  }
  storeHealth(ctx, p, h);
  // p mirrors the outcome even if saving it failed. A success leaves h.LastError unset, which
  // clears the old error, while a failure leaves LastSuccessAt as it was.
  p.Status = h.Status;
  p.LastCheckedAt = h.CheckedAt;
  p.LastError = h.LastError;
  if (h.Success) p.LastSuccessAt = h.CheckedAt;
  return r;
}

}  // namespace velmora::printing

namespace velmora::printing {

// Returns at most n code points and keeps a multi-byte character whole: with n = 1, the bytes C3
// A8 21 give C3 A8. A malformed byte counts as one code point, so the loop always advances.
std::string CutRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0, runes = 0;
  while (i < s.size() && runes < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: C3 shifted right by 5 is 6, so two bytes. A
    // stray continuation byte falls through to 1.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, which keeps the loop below
    // from reading past the end.
    if (i + len > s.size()) len = 1;
    // A following byte that is no continuation byte sets len to 1, which also ends this loop. For
    // E2 28, only E2 is consumed and 28 is looked at next.
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) len = 1;
    i += len;
    ++runes;
  }
  return std::string(s.substr(0, i));
}

}  // namespace velmora::printing
