// Day tickets at the desk and the entry gate: the day list and its CSV, reads, printing,
// voiding and check-in.
#include "http/admin/tickets.h"

#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "calendar/zone.h"
#include "domain/ticketing/service.h"
#include "http/admin/sales_handlers.h"

namespace velmora::http::admin {

namespace {

api::I18nText i18n(const store::I18nText& t) { return api::I18nText(t.begin(), t.end()); }

// Looks for a chunked transfer encoding, which carries no length up front. ReprintTicket uses it
// to tell "no body was sent" from "a body was announced but turned out empty".
bool chunked(const Request& r) {
  auto te = r.headers.Get("Transfer-Encoding");
  return te && te->find("chunked") != std::string::npos;
}

// Appends one CSV cell and quotes it just when a reader would otherwise misread it. Inside quotes
// each quote is doubled, so a"b becomes "a""b".
void writeField(std::string& out, std::string_view f) {
  // The separator, quotes and line breaks would split the cell, and a leading space might be
  // trimmed by a reader. A cell of just \. is quoted because PostgreSQL's COPY takes it as the end
  // of the data. The cast to unsigned char is required: isspace has undefined behaviour for
  // negative values, which the bytes of accented letters can be.
  const bool quote = f.find_first_of(";\"\r\n") != std::string_view::npos ||
                     (!f.empty() && std::isspace(static_cast<unsigned char>(f.front()))) || f == "\\.";
  if (!quote) {
    out += f;
    return;
  }
  out += '"';
  for (char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// The fields are views, so the strings behind them must live until the call returns. Temporaries
// built in the argument list do, as they last to the end of the full statement.
void writeRecord(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (auto f : fields) {
    if (!first) out += ';';
    first = false;
    writeField(out, f);
  }
  out += '\n';
}

// Picks the text for the place column: the spot's label if there is one, else the zone's name in
// the asked language, then in Italian, then the first name that is not empty. A zone named just in
// English as "Front row" still shows up in an Italian export. With no name at all the cell stays
// empty.
std::string placeOf(const ticketing::View& v, std::string_view language) {
  if (!v.SpotLabel.empty()) return v.SpotLabel;
  for (const auto& lang : {std::string(language), std::string("it")})
    if (auto it = v.ZoneName.find(lang); it != v.ZoneName.end() && !it->second.empty()) return it->second;
  for (const auto& [_, name] : v.ZoneName)
    if (!name.empty()) return name;
  return "";
}

}  // namespace

std::vector<api::VatBreakdown> vatToAPI(const std::vector<pricing::VATBreakdown>& shares) {
  std::vector<api::VatBreakdown> out;
  out.reserve(shares.size());
  // Filled by position with the tax before the taxable amount; swapping the two would exchange the
  // figures in the answer.
  for (const auto& s : shares) out.push_back({s.Rate.String(), s.Tax, s.Taxable});
  return out;
}

// Shared by reads, lists, prints and the assignment answers, so a change here shows in all of
// them. Values come from two places: the stored ticket, and the view around it with labels, names
// and VAT shares worked out by the service.
api::Ticket TicketToAPI(const ticketing::View& v) {
  const auto& t = v.Ticket;
  api::Ticket out;
  out.id = t.ID;
  out.kind = api::TicketKind(t.Kind);
  out.status = api::TicketStatus(t.Status);
  out.state = api::TicketState(v.State);
  out.ticket_date = t.TicketDate;
  out.ticket_number = t.TicketNumber;
  out.number_label = v.NumberLabel;
  out.booking_id = t.BookingID;
  out.booking_code = v.BookingCode;
  out.zone_id = t.ZoneID;
  out.zone_name = i18n(v.ZoneName);
  // NonEmpty turns an empty string into an absent member, so clients see no spot_id at all instead
  // of "". Fields such as the payment ID are passed on as they are.
  out.spot_id = NonEmpty(v.SpotID);
  out.spot_label = NonEmpty(v.SpotLabel);
  out.needs_assignment = t.NeedsAssignment;
  out.holder_name = NonEmpty(t.HolderName);
  out.slots = api::Slots(v.Slots);
  out.formula = api::Formula(v.Formula);
  // ID and name are set together, so a ticket without a pack shows neither, rather than an empty
  // name.
  if (!v.PackID.empty()) {
    out.pack_id = v.PackID;
    out.pack_name = i18n(v.PackName);
  }
  // Extras and entry items are plain lists, so they appear as empty arrays when there are none,
  // unlike the optional members.
  for (const auto& e : v.Extras) out.extras.push_back({e.ID, i18n(e.Name), e.Quantity, e.Total});
  for (const auto& e : v.EntryItems) out.entry_items.push_back({e.ID, i18n(e.Name), e.Quantity, e.Total});
  out.total_amount = t.TotalAmount;
  out.vat = vatToAPI(v.VAT);
  out.payment_method = api::TicketPaymentMethod(t.PaymentMethod);
  out.payment_id = t.PaymentID;
  out.cash_session_id = t.CashSessionID;
  out.created_by_user_id = t.CreatedByUserID;
  out.refund_payment_id = t.RefundPaymentID;
  out.print_count = t.PrintCount;
  out.voided_at = t.VoidedAt;
  out.entered_at = t.EnteredAt;
  out.void_reason = NonEmpty(t.VoidReason);
  out.version = t.Version;
  out.created_at = t.CreatedAt;
  return out;
}

api::TicketList TicketListToAPI(const ticketing::List& l) {
  api::TicketList out;
  out.items.reserve(l.Items.size());
  for (const auto& v : l.Items) out.items.push_back(TicketToAPI(v));
  // An absent cursor tells the client that this was the last page.
  out.next_cursor = NonEmpty(l.NextCursor);
  // The summary is copied as the service computed it and is not recounted from the items, which
  // may be one page or one state of the day.
  const auto& s = l.Summary;
  auto& sum = out.summary;
  sum.issued = static_cast<int>(s.Issued);
  sum.voided = static_cast<int>(s.Voided);
  sum.unassigned = static_cast<int>(s.Unassigned);
  sum.entered = static_cast<int>(s.Entered);
  sum.total_amount = s.Total;
  for (const auto& m : s.ByMethod)
    sum.by_method.push_back({m.Amount, static_cast<int>(m.Count), api::TicketPaymentMethod(m.Method)});
  sum.vat = vatToAPI(s.VAT);
  return out;
}

api::TicketPrintData TicketPrintToAPI(const ticketing::PrintData& d) {
  api::TicketPrintData out;
  const auto& e = d.Establishment;
  // Positional too: address, legal name, logo, name, VAT number. The name is the one member always
  // sent, even if empty; several of the others share a type, so a wrong order could still compile.
  out.establishment = {NonEmpty(e.Address), NonEmpty(e.LegalName), NonEmpty(e.LogoURL), e.Name, NonEmpty(e.VATNumber)};
  out.footer_text = NonEmpty(d.FooterText);
  out.format = api::TicketPrintFormat(d.Format);
  out.issued_at = d.IssuedAt;
  out.qr_payload = d.QRPayload;
  out.reprint = d.Reprint;
  out.ticket = TicketToAPI(d.View);
  return out;
}

std::string csvSafe(std::string_view text) { return GuardCSVCell(text); }

std::string euroComma(money::Cents cents) {
  // Converts to unsigned before negating, because the smallest signed value has no positive
  // counterpart and negating it as signed would overflow.
  const auto abs = cents < 0 ? -static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  // The sign is written separately since the division would lose it for small amounts: -5 gives 0
  // euros and 05 cents, so "-0,05". For -150 the parts are 1 and 50.
  return fmt::format("{}{},{}", cents < 0 ? "-" : "", abs / 100, leftPad2(static_cast<std::int64_t>(abs % 100)));
}

// Pads 0 to 9 only; larger and negative numbers are printed unchanged.
std::string leftPad2(std::int64_t n) { return n <= 9 && n >= 0 ? "0" + std::to_string(n) : std::to_string(n); }

// Appends to out without clearing it, so the caller must pass an empty string for the byte-order
// mark to come first. With no views the result is still the mark and the header row.
void WriteTicketsCSV(std::string& out, const std::vector<ticketing::View>& views, std::string_view language,
                     const calendar::Zone& zone) {
  out += "\xEF\xBB\xBF";
  writeRecord(out, {"numero", "data", "ora", "tipo", "postazione_o_zona", "stato", "importo", "metodo", "codice",
                    "nome"});
  for (const auto& v : views) {
    const auto& t = v.Ticket;
    const auto local = zone.ToLocal(t.CreatedAt);
    // Subtracting the local midnight leaves the time of day, and flooring to minutes drops the
    // seconds: 23:05:59 prints as 23:05. The zone shift must come first, or a sale at 08:00 UTC in
    // July would not show as 10:00 in Italy.
    const std::chrono::hh_mm_ss at(std::chrono::floor<std::chrono::minutes>(local - std::chrono::floor<std::chrono::days>(local)));
    // The order must match the header row above. Any kind other than entry prints as vendita and
    // any method other than card as contante, while a state without a label leaves its cell empty.
    // The place and the holder's name are free text, so they pass through csvSafe.
    writeRecord(out, {v.NumberLabel, t.TicketDate.String(),
                      fmt::format("{}:{}", leftPad2(at.hours().count()), leftPad2(at.minutes().count())),
                      t.Kind == "entry" ? "ingresso" : "vendita", csvSafe(placeOf(v, language)),
                      ticketStateLabels[v.State], euroComma(t.TotalAmount), t.PaymentMethod == "card" ? "carta" : "contante",
                      v.BookingCode, csvSafe(t.HolderName)});
  }
}

// ---- Handlers -----------------------------------------------------------------------------

void SalesHandlers::ListTickets(ResponseWriter& w, Request& r, std::string establishmentId,
                                api::ListTicketsParams params) {
  if (!Tickets) return notImplemented(w, r);
  run(w, r, [&] {
    // An explicit format parameter wins over the Accept header, and any value but exactly "csv"
    // means JSON. Accept is searched as plain text, so its q weights play no part.
    const bool csv = params.Format ? params.Format->Value() == "csv"
                                   : r.headers.Get("Accept").value_or("").find("text/csv") != std::string::npos;
    ticketing::ListInput in;
    in.Date = params.Date;
    in.State = params.State ? params.State->Value() : "";
    in.Kind = params.Kind ? params.Kind->Value() : "";
    in.ZoneID = params.ZoneId.value_or("");
    // An export takes the whole day: -1 lifts the page limit, and the limit and cursor parameters
    // are not even read. A request with format=csv and limit=0 therefore succeeds, while the same
    // limit in JSON is refused.
    if (csv) {
      in.Limit = -1;
    } else {
      in.Limit = listLimit(params.Limit);
      in.Cursor = listCursor(params.Cursor);
    }
    // Fetched before the export begins, so a refusal by the service can still be answered as a
    // normal error.
    auto list = Tickets->List(r.ctx, principalOf(r).get(), establishmentId, in);
    if (!csv) return writeJSON(w, 200, TicketListToAPI(list));
    // Column titles and labels are Italian, so zone names are asked for in Italian too. The hours
    // follow the time zone that came back with the list.
    writeExport(w, r, Log.get(), "csv", "biglietti_" + params.Date.String(), [&](std::string& out) {
      WriteTicketsCSV(out, list.Items, "it", calendar::RequireZone(list.TimeZone));
    });
  });
}

void SalesHandlers::GetTicket(ResponseWriter& w, Request& r, std::string establishmentId, std::string ticketId) {
  if (!Tickets) return notImplemented(w, r);
  // Sent without an ETag; a client takes the version for a later If-Match from the body.
  run(w, r, [&] { writeJSON(w, 200, TicketToAPI(Tickets->Get(r.ctx, principalOf(r).get(), establishmentId, ticketId))); });
}

void SalesHandlers::GetTicketByCode(ResponseWriter& w, Request& r, std::string establishmentId,
                                    std::string bookingCode) {
  if (!Tickets) return notImplemented(w, r);
  run(w, r, [&] {
    writeJSON(w, 200, TicketToAPI(Tickets->GetByCode(r.ctx, principalOf(r).get(), establishmentId, bookingCode)));
  });
}

void SalesHandlers::GetTicketPrint(ResponseWriter& w, Request& r, std::string establishmentId, std::string ticketId,
                                   api::GetTicketPrintParams params) {
  if (!Tickets) return notImplemented(w, r);
  run(w, r, [&] {
    // An empty format leaves the choice to the service, here and in ReprintTicket.
    const std::string format = params.Format ? params.Format->Value() : "";
    writeJSON(w, 200,
              TicketPrintToAPI(Tickets->Print(r.ctx, principalOf(r).get(), establishmentId, ticketId, format)));
  });
}

void SalesHandlers::ReprintTicket(ResponseWriter& w, Request& r, std::string establishmentId, std::string ticketId,
                                  api::ReprintTicketParams) {
  if (!Tickets) return notImplemented(w, r);
  run(w, r, [&] {
    api::TicketReprintRequest body;
    // The body is optional. Nothing sent means no format was chosen, but anything sent, even just
    // spaces, has to decode or the request is refused.
    if ((!r.body.empty() || chunked(r)) && !decode(w, r, body)) return;
    const std::string format = body.format ? body.format->Value() : "";
    auto d = Tickets->Reprint(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, ticketId, format);
    writeJSON(w, 200, TicketPrintToAPI(d));
  });
}

void SalesHandlers::VoidTicket(ResponseWriter& w, Request& r, std::string establishmentId, std::string ticketId,
                               api::VoidTicketParams params) {
  if (!Tickets) return notImplemented(w, r);
  run(w, r, [&] {
    // Checked before the body, as in the placement handlers, and the version in the body is never
    // used.
    const auto expected = bkRequireIfMatch(params.IfMatch, false);
    api::TicketVoidRequest body;
    if (!decode(w, r, body)) return;
    ticketing::VoidInput in;
    in.Reason = body.reason;
    // With no refund given the service gets an empty string and applies its default, which pays
    // back what was received.
    in.Refund = body.refund ? body.refund->Value() : "";
    in.ExpectedVersion = expected;
    auto v = Tickets->Void(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, ticketId, in);
    writeVersioned(w, 200, v.Ticket.Version, TicketToAPI(v));
  });
}

void SalesHandlers::CheckInEntryTicket(ResponseWriter& w, Request& r, std::string establishmentId,
                                       api::CheckInEntryTicketParams) {
  if (!Tickets) return notImplemented(w, r);
  run(w, r, [&] {
    api::GateCheckInRequest body;
    if (!decode(w, r, body)) return;
    auto g = Tickets->CheckIn(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, body.code,
                              body.manual.value_or(false));
    api::GateCheckInResult out;
    // A ticket turned away at the gate is still a 200: the result is in the outcome, for instance
    // wrong_date.
    out.outcome = api::GateCheckInResultOutcome(g.Outcome);
    // When the service found no ticket the view has an empty ID, and the member is left out
    // instead of sending a blank ticket.
    if (!g.View.Ticket.ID.empty()) out.ticket = TicketToAPI(g.View);
    writeJSON(w, 200, out);
  });
}

}  // namespace velmora::http::admin
