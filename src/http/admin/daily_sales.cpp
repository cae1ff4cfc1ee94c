// Day sales at the desk: the establishment's day-sale settings, day and entry sales.
#include "domain/dailysale/service.h"
#include "http/admin/bookings.h"
#include "http/admin/breakdown.h"
#include "http/admin/sales_handlers.h"
#include "http/admin/tickets.h"
#include "http/api/contract/sales_types.h"

namespace velmora::http::admin {

namespace {

// Turns desk requests into calls on the DailySale service and its results into API bodies. The
// helpers in the unnamed namespaces do the mapping, and a quote and its sale share them, so both
// hand the service the same date, slots and items. Handlers with a body work inside run and leave
// as soon as decode fails. Both sale handlers finish in writeSaleResult, which reads the new
// ticket back and, if that fails, builds the answer from what the sale returned.
api::DailySaleSettings settingsToAPI(const store::DailySaleSettings& s) {
  api::DailySaleSettings out;
  out.auto_print = s.AutoPrint;
  out.footer_text = api::I18nText(s.FooterText.begin(), s.FooterText.end());
  out.print_format = api::TicketPrintFormat(s.PrintFormat);
  out.version = s.Version;
  out.zone_first_enabled = s.ZoneFirstEnabled;
  return out;
}

}  // namespace

void SalesHandlers::GetDailySaleSettings(ResponseWriter& w, Request& r, std::string establishmentId) {
  // Tested before run, because the lambda dereferences DailySale.
  if (!DailySale) return notImplemented(w, r);
  run(w, r, [&] {
    auto s = DailySale->Settings(r.ctx, principalOf(r).get(), establishmentId);
    // The version goes to writeVersioned as well as into the body; a client gets it as the ETag
    // and can send it back as If-Match when it updates.
    writeVersioned(w, 200, s.Version, settingsToAPI(s));
  });
}

void SalesHandlers::UpdateDailySaleSettings(ResponseWriter& w, Request& r, std::string establishmentId,
                                            api::UpdateDailySaleSettingsParams params) {
  if (!DailySale) return notImplemented(w, r);
  run(w, r, [&] {
    // Parsed before the body, so a malformed version is answered alone even when members of the
    // body are missing too.
    const auto expected = ParseIfMatch(params.IfMatch);
    api::DailySaleSettingsUpdate body;
    if (!decode(w, r, body)) return;
    dailysale::SettingsInput in;
    in.PrintFormat = body.print_format.Value();
    in.AutoPrint = body.auto_print;
    in.ZoneFirstEnabled = body.zone_first_enabled;
    in.FooterText.insert(body.footer_text.begin(), body.footer_text.end());
    in.ExpectedVersion = expected;
    auto s = DailySale->UpdateSettings(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                       std::move(in));
    // Built from what the service returned, not from the request, so the client sees the stored
    // form: a footer sent with outer spaces comes back trimmed, under the new version.
    writeVersioned(w, 200, s.Version, settingsToAPI(s));
  });
}

// ---- day and entry sales ----

namespace {

// A missing list and an empty one both give an empty vector, so they are priced alike.
std::vector<booking::ExtraInput> extrasFromAPI(const std::optional<std::vector<api::SimulateExtra>>& extras) {
  std::vector<booking::ExtraInput> out;
  if (extras)
    for (const auto& e : *extras) out.push_back({e.extra_id, e.quantity});
  return out;
}

dailysale::SalePayment paymentFromAPI(const api::DailySalePayment& p) {
  return dailysale::SalePayment{p.method.Value(), p.cash_session_id, p.tendered_amount};
}

// Without a holder both names keep the value they had, which is empty for the fresh inputs passed
// here. With only a last name, the first name becomes empty.
void holderFromAPI(const std::optional<api::DailySaleHolder>& h, std::string& first, std::string& last) {
  if (!h) return;
  first = h->first_name.value_or("");
  last = h->last_name.value_or("");
}

// A template because the quote and the sale have separate body types with the same members.
// Payment, holder, expected total and notes exist only on the sale, so CreateDailySale fills them
// in afterwards.
template <class Body>
dailysale::SaleInput saleFromAPI(const Body& b) {
  dailysale::SaleInput in;
  // Either id may be absent and then travels as an empty string; nothing is chosen or refused at
  // this point.
  in.Target = {b.spot_id.value_or(""), b.zone_id.value_or("")};
  in.Date = b.date;
  in.Slots = b.slots.Value();
  in.PackID = b.pack_id;
  in.Extras = extrasFromAPI(b.extras);
  return in;
}

template <class Body>
dailysale::EntryInput entryFromAPI(const Body& b) {
  dailysale::EntryInput in;
  in.Date = b.date;
  in.Slots = b.slots.Value();
  // The order of the body is kept, so an error path such as items[0] points at the client's own
  // entry.
  for (const auto& it : b.items) in.Items.push_back({it.entry_ticket_type_id, it.quantity});
  return in;
}

// Fills the members that the day and the entry quote have in common; the caller adds its own,
// zone_free or remaining.
template <class Out>
void quoteToAPI(Out& out, const pricingcfg::SimulateResult& res, const std::vector<availability::Conflict>& conflicts,
                bool available) {
  out.breakdown = BreakdownToAPI(res.Breakdown);
  out.total = res.Breakdown.Total;
  out.available = available;
  out.conflicts = ConflictsToAPI(conflicts);
}

}  // namespace

void SalesHandlers::QuoteDailySale(ResponseWriter& w, Request& r, std::string establishmentId,
                                   api::QuoteDailySaleParams) {
  run(w, r, [&] {
    api::DailySaleQuoteRequest body;
    if (!decode(w, r, body)) return;
    auto q = DailySale->QuoteDaily(r.ctx, principalOf(r).get(), establishmentId, saleFromAPI(body));
    api::DailySaleQuote out;
    quoteToAPI(out, q.Result, q.Conflicts, q.Available);
    // Left out when the service gives no count, as for a quote on a single spot; a 0 would read as
    // a full zone.
    if (q.ZoneFree) out.zone_free = static_cast<int>(*q.ZoneFree);
    writeJSON(w, 200, out);
  });
}

void SalesHandlers::CreateDailySale(ResponseWriter& w, Request& r, std::string establishmentId,
                                    api::CreateDailySaleParams) {
  run(w, r, [&] {
    api::DailySaleCreate body;
    if (!decode(w, r, body)) return;
    auto in = saleFromAPI(body);
    in.Payment = paymentFromAPI(body.payment);
    holderFromAPI(body.holder, in.FirstName, in.LastName);
    // The total the client expects to charge. If 2400 is sent and the price is 2500, the sale is
    // refused as price_changed.
    in.ExpectedTotal = body.expected_total;
    in.NotesInternal = body.notes_internal.value_or("");
    auto p = principalOf(r);
    // Copied first because in is moved into CreateDaily, while writeSaleResult takes the slots by
    // reference and reads them only after the sale.
    const std::string slots = in.Slots;
    writeSaleResult(w, r, establishmentId, slots, DailySale->CreateDaily(r.ctx, p.get(), establishmentId, std::move(in)));
  });
}

void SalesHandlers::QuoteEntrySale(ResponseWriter& w, Request& r, std::string establishmentId,
                                   api::QuoteEntrySaleParams) {
  run(w, r, [&] {
    api::EntrySaleQuoteRequest body;
    if (!decode(w, r, body)) return;
    auto q = DailySale->QuoteEntry(r.ctx, principalOf(r).get(), establishmentId, entryFromAPI(body));
    api::EntrySaleQuote out;
    quoteToAPI(out, q.Result, q.Conflicts, q.Available);
    out.remaining = static_cast<int>(q.Remaining);
    writeJSON(w, 200, out);
  });
}

void SalesHandlers::CreateEntrySale(ResponseWriter& w, Request& r, std::string establishmentId,
                                    api::CreateEntrySaleParams) {
  run(w, r, [&] {
    api::EntrySaleCreate body;
    if (!decode(w, r, body)) return;
    auto in = entryFromAPI(body);
    in.Payment = paymentFromAPI(body.payment);
    holderFromAPI(body.holder, in.FirstName, in.LastName);
    in.ExpectedTotal = body.expected_total;
    // No copy of the slots is needed here, since in is passed without a move. Moving it would call
    // for the same copy as in CreateDailySale.
    writeSaleResult(w, r, establishmentId, in.Slots,
                    DailySale->CreateEntry(r.ctx, principalOf(r).get(), establishmentId, in));
  });
}

// The sale is committed: a failing read-back must not turn it into an error, which the
// idempotency layer would not keep, so a retry would sell it again.
void SalesHandlers::writeSaleResult(ResponseWriter& w, Request& r, const std::string& establishmentId,
                                    const std::string& slots, const dailysale::Result& res) const {
  ticketing::View view;
  try {
    // Reading needs its own permission: a key that may only sell gets this far with a committed
    // sale and then lands in the catch.
    view = Tickets->Get(r.ctx, principalOf(r).get(), establishmentId, res.Ticket.ID);
  } catch (const std::exception& e) {
    if (Log) Log->Error("day sale: ticket read-back failed", {{"ticket_id", res.Ticket.ID}, {"error", e.what()}});
    view = ticketing::View{};
    // Only what the sale itself returned is used, so nothing here depends on a second read. Slots
    // come from the request, and the formula is derived from them: FULL gives day.
    view.Ticket = res.Ticket;
    view.State = ticketing::StateOf(res.Ticket);
    view.NumberLabel = ticketing::NumberLabel(res.Ticket.TicketNumber);
    view.Slots = slots;
    view.Formula = dailysale::SaleFormula(slots);
  }
  api::DailySaleResult out;
  out.ticket = TicketToAPI(view);
  out.booking_id = res.BookingID;
  out.payment_id = res.PaymentID;
  // Cash paid exactly gives 0, while a card sale has no change and the member is absent from the
  // answer.
  out.change_amount = res.Change;
  writeJSON(w, 201, out);
}

}  // namespace velmora::http::admin
