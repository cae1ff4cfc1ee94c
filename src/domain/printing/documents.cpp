/*
 * Turns a ticket, a payment, a cash session or a test page into the bytes sent to a receipt
 * printer. RenderDocument gathers the header and layout shared by the kinds, picks a branch by the
 * kind string, copies the stored figures into a printout document and lets the printout functions
 * encode it. Extras such as the logo, VAT number or operator name are left out when they can't be
 * read, while a missing main record ends the call with an error. Logo rasters are cached with the
 * printer, and failed loads are remembered in state shared behind a mutex.
 */
#include <array>

#include "calendar/zone.h"
#include "core/text.h"
#include "crypto/hash.h"
#include "domain/cash/service.h"
#include "domain/configerr/configerr.h"
#include "domain/printing/internal.h"
#include "domain/printing/service.h"
#include "printout/printout.h"
#include "store/bookings.h"
#include "store/cash.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/payments.h"
#include "store/print_jobs.h"
#include "store/users.h"

namespace velmora::printing {
namespace {

constexpr auto kLogoDeadline = std::chrono::seconds(3);
// After a failed load the printer goes without its logo for ten minutes, so an unreachable address
// doesn't delay each print by up to the deadline above.
constexpr auto kLogoPause = std::chrono::seconds(600);

struct DocContext {
  store::Establishment Establishment;
  std::string Zone;  // a loadable zone name, else empty (UTC)
  printout::Header Header;
};

// Wrap the reads of a document's main records in this, so that callers see the printing error for
// a missing record and not the store's.
template <class F>
auto notFoundAsPrinting(F&& f) -> decltype(f()) {
  return store::NotFoundAs(ErrPrintingNotFound, [&] { return f(); });
}

printout::Line line(std::string label, money::Cents amount) { return {std::move(label), 0, amount}; }

// The usual methods in their fixed order, then any other in code order.
std::vector<printout::Line> methodLines(std::string_view locale, const store::MethodTotals& totals) {
  // Methods missing from the totals get no line. Totals for card, cash and an unlisted "voucher"
  // come out as cash, card, voucher.
  static constexpr std::array<std::string_view, 6> kOrder{"cash", "card", "bank_transfer", "wallet", "credit", "other"};
  std::vector<printout::Line> out;
  for (auto m : kOrder)
    if (auto it = totals.find(std::string(m)); it != totals.end())
      out.push_back(line(printout::MethodLabel(locale, m), it->second));
  for (const auto& [m, amount] : totals)
    if (std::find(kOrder.begin(), kOrder.end(), m) == kOrder.end())
      out.push_back(line(printout::MethodLabel(locale, m), amount));
  return out;
}

// Yields nothing for a missing ID or a failed lookup, since a document can be printed without the
// name.
std::optional<std::string> userName(const Context& ctx, store::Querier& q, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  try {
    return store::GetUser(ctx, q, *id).Name;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Copies the printer's fixed settings only; the logo, drawer pin and reprint mark depend on the
// document and are set by RenderDocument.
printout::Layout layoutOf(const Printer& p, int copies, const std::string& locale) {
  printout::Layout l;
  l.PaperWidthMM = p.PaperWidthMM;
  l.CharsPerLine = p.CharsPerLine;
  l.Codepage = p.Codepage;
  l.CodepageTable = p.CodepageTable;
  l.CutMode = p.CutMode;
  l.FeedLines = p.FeedLines;
  l.Copies = copies;
  l.Locale = locale;
  return l;
}

}  // namespace

// Returns the raster to print, or nothing, in which case the document is printed without it. The
// cached raster is tried first, then a load, unless a recent one failed. On success the printer
// passed in is updated too.
std::optional<escpos::Raster> Service::logo(const Context& ctx, Printer& p, const store::Establishment& e) const {
  const std::string url(TrimSpace(e.Theme.LogoURL));
  if (url.empty()) return std::nullopt;
  // The paper width is part of the key because the raster is scaled for it: changing the width or
  // the address makes the cached one stale. The picture's content isn't part of it.
  const auto key = crypto::Sha256Hex(url + "|" + std::to_string(p.PaperWidthMM));
  if (p.LogoSourceSHA256 == key) {
    // A cached raster that can't be decoded falls through to a new load.
    if (auto [r, ok] = escpos::DecodeRaster(p.LogoRaster.data); ok) return r;
  }
  if (!deps_.Logos) return std::nullopt;
  const auto at = deps_.Clock->Now();
  {
    // The lock covers the map lookup only and is released before the slow load, so other prints
    // don't wait on the network.
    std::lock_guard lock(shared_->Mu);
    // Failures are kept by printer ID, so a new logo address also waits for the pause to end.
    if (auto it = shared_->LogoFailed.find(p.ID); it != shared_->LogoFailed.end() && at - it->second < kLogoPause)
      return std::nullopt;
  }
  escpos::Image img;
  try {
    auto [lctx, cancel] = WithTimeout(ctx, kLogoDeadline);
    img = deps_.Logos->LoadLogo(lctx, url);
    cancel();
  } catch (...) {
    {
      std::lock_guard lock(shared_->Mu);
      shared_->LogoFailed[p.ID] = at;
    }
    logError(ctx, "printer logo not loaded", p.ID, std::current_exception());
    return std::nullopt;
  }
  {
    std::lock_guard lock(shared_->Mu);
    shared_->LogoFailed.erase(p.ID);
  }
  auto r = escpos::Dither(img, escpos::LogoBoxDots(p.PaperWidthMM), escpos::kLogoMaxRows);
  auto cached = escpos::EncodeRaster(r);
  if (cached.empty()) return std::nullopt;
  try {
    // The printer in memory changes only after the store has accepted the raster. If saving fails,
    // this print still gets its logo and a later one loads it again.
    store::SetPrinterLogo(ctx, *deps_.DB, p.ID, store::Bytes{cached}, key);
    p.LogoRaster = store::Bytes{std::move(cached)};
    p.LogoSourceSHA256 = key;
  } catch (...) {
    logError(ctx, "printer logo not cached", p.ID, std::current_exception());
  }
  return r;
}

// Builds the printer bytes for one document. The printer isn't const because loading a logo may
// refresh its cached raster.
escpos::Bytes Service::RenderDocument(const Context& ctx, const store::EstablishmentScope& scope, Printer& printer,
                                      int copies, std::string_view kind, std::string_view document_id,
                                      bool kick_drawer) const {
  auto& q = *deps_.DB;
  DocContext dc;
  dc.Establishment = store::GetEstablishment(ctx, q, scope);
  const auto& est = dc.Establishment;
  // An unknown time zone leaves the name empty, which means UTC.
  if (calendar::LoadZone(est.Timezone)) dc.Zone = est.Timezone;
  dc.Header.Name = est.Name;
  dc.Header.Address = ticketing::FormatAddress(est.Address);
  dc.Header.Phone = est.ContactPhone;
  try {
    dc.Header.VATNumber = store::GetOrganization(ctx, q, est.OrganizationID).VATNumber.value_or("");
  } catch (const std::exception&) {
    // printed without the VAT number
  }
  const auto& locale = est.DefaultLocale;
  auto layout = layoutOf(printer, copies, locale);
  if (printer.PrintLogo) layout.Logo = logo(ctx, printer, est);
  // Zero means the drawer stays shut; a pin is used only if the caller asks for it and the printer
  // has one set. Each kind of document then decides whether to pass it on.
  const int pin = kick_drawer && printer.DrawerPin ? *printer.DrawerPin : 0;
  const std::string id(document_id);
  // Printed before by a job (since the given time); a job still queued counts, it will print.
  const auto printedBefore = [&](std::optional<Instant> since = std::nullopt) {
    return store::DocumentPrintJobExists(ctx, q, scope, kind, id, since);
  };

  if (kind == "daily_ticket") {
    if (!deps_.Tickets) throw configerr::Invalid("document_kind", "La stampa dei biglietti non è disponibile.");
    auto t = notFoundAsPrinting([&] { return deps_.Tickets->PrintableTicket(ctx, scope, id); });
    const auto& s = t.Doc;
    printout::TicketDoc doc;
    // The header stored with the ticket is used whole as soon as one of its four fields is filled.
    // Blank fields aren't topped up from today's establishment data, so the two don't mix.
    if (s.Header.Name.empty() && s.Header.Address.empty() && s.Header.VATNumber.empty() && s.Header.Phone.empty())
      doc.Header = dc.Header;
    else
      doc.Header = {s.Header.Name, s.Header.Address, s.Header.VATNumber, s.Header.Phone};
    doc.Location = s.Location.empty() ? dc.Zone : s.Location;
    doc.Number = s.Number;
    doc.Entry = s.Entry;
    // Asked once and used twice: an earlier print job marks the paper as a reprint and also keeps
    // the drawer shut.
    const bool reprint = printedBefore();
    doc.Reprint = s.Reprint || reprint;  // the ticket's own reprint mark
    doc.Voided = s.Voided;
    doc.Date = s.Date;
    if (s.IssuedAt != Instant{}) doc.IssuedAt = s.IssuedAt;
    doc.Zone = s.Zone;
    doc.Spot = s.Spot;
    doc.Holder = s.Holder;
    doc.Formula = s.Formula;
    doc.Pack = s.Pack;
    doc.PackAmount = s.PackAmount;
    for (const auto& l : s.Extras) doc.Extras.push_back({l.Label, l.Quantity, l.Amount});
    doc.Total = s.Total;
    for (const auto& v : s.VAT) doc.VAT.push_back({v.RateBP, v.Taxable, v.Tax});
    doc.PaymentMethod = s.PaymentMethod;
    doc.BookingCode = s.BookingCode;
    doc.QRPayload = s.QRPayload;
    doc.Notes = s.Notes;
    layout.DrawerPin = t.OpenDrawer && !reprint ? pin : 0;
    return printout::Ticket(doc, layout);
  }

  if (kind == "payment_receipt") {
    const auto pay = notFoundAsPrinting([&] { return store::GetPayment(ctx, q, scope, id); });
    // Refunds print as negative figures, in the line, the total and the VAT alike: a refund of
    // 1500 cents shows as -1500.
    const int sign = pay.Direction == "refund" ? -1 : 1;
    printout::ReceiptDoc doc;
    doc.Header = dc.Header;
    doc.Number = printout::ShortID(pay.ID);
    doc.Date = pay.CreatedAt;
    doc.Location = dc.Zone;
    if (pay.BookingID) {
      try {
        doc.BookingCode = store::GetBooking(ctx, q, scope, *pay.BookingID).Code;
      } catch (const std::exception&) {
        // printed without the booking code
      }
    }
    auto label = std::string(TrimSpace(pay.Description));
    if (label.empty()) label = printout::Label(locale, "payment");
    doc.Lines.push_back(line(std::move(label), sign * pay.Amount));
    doc.Total = sign * pay.Amount;
    for (const auto& v : pay.VATBreakdown) doc.VAT.push_back({v.RateBP, sign * v.Taxable, sign * v.Tax});
    doc.Credited = pay.Credited();
    doc.PaymentMethod = printout::MethodLabel(locale, pay.Method);
    doc.Operator = userName(ctx, q, pay.ReceivedByUserID).value_or("");
    // Only cash opens the drawer, for payments and refunds alike.
    layout.DrawerPin = pay.Method == "cash" ? pin : 0;
    layout.Reprint = printedBefore();
    return printout::Receipt(doc, layout);
  }

  if (kind == "cash_z") {
    const auto session = notFoundAsPrinting([&] { return store::GetCashSession(ctx, q, scope, id); });
    printout::ZDoc doc;
    doc.Header = dc.Header;
    doc.Register = session.Register;
    if (session.RegisterID) {
      try {
        if (auto name = store::GetCashRegisterName(ctx, q, scope, *session.RegisterID); !name.empty())
          doc.Register = name;
      } catch (const std::exception&) {
        // the register's code stands in
      }
    }
    doc.Session = session.ID;
    doc.OpenedAt = session.OpenedAt;
    doc.ClosedAt = session.ClosedAt;
    doc.Location = dc.Zone;
    // Someone who both opened and closed the session is listed once. The comparison is by name,
    // and an open session has no closer to add.
    for (const auto& who : {session.OpenedBy, session.ClosedBy})
      if (auto name = userName(ctx, q, who);
          name && std::find(doc.Operators.begin(), doc.Operators.end(), *name) == doc.Operators.end())
        doc.Operators.push_back(*name);
    doc.OpeningFloat = session.OpeningFloat;
    const auto movements = notFoundAsPrinting([&] { return store::ListCashMovements(ctx, q, scope, session.ID); });
    // Money taken out counts as negative: an "out" movement of 500 prints as -500.
    for (const auto& m : movements) doc.Movements.push_back(line(m.Reason, m.Kind == "out" ? -m.Amount : m.Amount));
    // The takings and their VAT split, as the printable Z report shows them.
    const auto payments = notFoundAsPrinting([&] { return store::ListSessionPayments(ctx, q, scope, session.ID); });
    const auto summary = cash::Summarize(session.OpeningFloat, payments, movements, std::nullopt);
    doc.Takings = methodLines(locale, summary.Takings);
    for (const auto& v : summary.ByVAT) doc.VAT.push_back({v.RateBP, v.Taxable, v.Tax, v.Gross});
    // A closed session prints the expected totals saved with it, while an open one gets totals
    // worked out from the payments and movements so far.
    const auto& expected = session.ClosedAt ? session.ExpectedTotals : summary.Expected;
    doc.ByMethod = methodLines(locale, expected);
    if (session.CountedTotals) doc.Counted = methodLines(locale, *session.CountedTotals);
    doc.Difference = session.Difference.value_or(0);
    layout.DrawerPin = pin;
    // Drafts show figures that still change; only the closing is reprinted as a copy.
    layout.Reprint = session.ClosedAt && printedBefore(session.ClosedAt);
    return printout::ZSummary(doc, layout);
  }

  if (kind == "test_page") {
    printout::TestDoc doc{dc.Header, printer.Name, printer.Host, printer.Port, deps_.Clock->Now(), dc.Zone};
    return printout::TestPage(doc, layout);
  }

  // Reached when no branch above knows the kind; the error names the request field, as the one for
  // unavailable tickets does.
  throw configerr::Invalid("document_kind", "Tipo di documento non valido.");
}

}  // namespace velmora::printing
