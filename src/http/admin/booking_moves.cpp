// The desk's work on bookings already made: moving lines, copying a booking onto new dates, and
// the summaries to share or print.
#include <sstream>

#include "domain/booking/service.h"
#include "domain/notify/service.h"
#include "http/admin/bookings.h"
#include "http/admin/breakdown.h"
#include "http/admin/bookings_handlers.h"
#include "printout/pages.h"

namespace velmora::http::admin {

namespace {

// The fields are filled by position, so they must follow the order in which the API struct
// declares them. The price difference is new minus previous: a booking going from 5000 to 6000
// shows 1000, and one going the other way shows -1000.
api::BookingSwapOutcome SwapOutcomeToAPI(const booking::SwapOutcome& o) {
  return api::BookingSwapOutcome{BookingDetailToAPI(o.Detail), o.FromSpotID,      o.NewTotal,
                                 o.PreviousTotal,             o.NewTotal - o.PreviousTotal, o.ToSpotID};
}

}  // namespace

void BookingsHandlers::MoveBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                                   api::MoveBookingParams params) {
  run(w, r, [&] {
    api::BookingMoveRequest body;
    if (!decode(w, r, body)) return;
    booking::MoveInput in;
    in.DryRun = body.dry_run.value_or(false);
    // DryRun has to be set before this line, since it decides whether the header is demanded: a
    // real move without If-Match is answered 428, while a dry run may leave it out.
    in.ExpectedVersion = bkRequireIfMatch(params.IfMatch, in.DryRun);
    in.LineID = body.line_id;
    in.SpotID = body.spot_id;
    in.From = body.from;
    auto res = Bookings->Move(r.ctx, principalOf(r).get(), establishmentId, bookingId, std::move(in));
    // The ETag is the version the service returned with the result, so after a real move the
    // client can send it as its next If-Match without reading the booking again.
    writeVersioned(w, 200, res.Detail.Booking.Version, bkChangeToAPI(res));
  });
}

void BookingsHandlers::SwapBookings(ResponseWriter& w, Request& r, std::string establishmentId,
                                    api::SwapBookingsParams) {
  run(w, r, [&] {
    api::BookingSwapRequest body;
    if (!decode(w, r, body)) return;
    // Expected versions travel in the body, one for each side, because a single If-Match header
    // could not speak for two bookings.
    auto side = [](const api::BookingSwapSide& s) {
      return booking::SwapSide{s.booking_id, s.line_id, s.expected_version};
    };
    booking::SwapInput in{side(body.a), side(body.b), body.from, body.dry_run.value_or(false)};
    auto res = Bookings->Swap(r.ctx, principalOf(r).get(), establishmentId, std::move(in));
    api::BookingSwapResult out;
    out.a = SwapOutcomeToAPI(res.A);
    out.b = SwapOutcomeToAPI(res.B);
    out.applied = res.Applied;
    out.conflicts = ConflictsToAPI(res.Conflicts);
    out.from = res.From;
    out.to = res.To;
    out.undo = undoToAPI(res.Undo);
    // Two bookings with a version each leave no single ETag to send, so the answer goes out
    // unversioned.
    writeJSON(w, 200, out);
  });
}

void BookingsHandlers::MoveBookingGroup(ResponseWriter& w, Request& r, std::string establishmentId,
                                        api::MoveBookingGroupParams) {
  run(w, r, [&] {
    api::GroupMoveRequest body;
    if (!decode(w, r, body)) return;
    std::vector<booking::GroupMoveItem> items;
    items.reserve(body.moves.size());
    for (const auto& m : body.moves) items.push_back({m.booking_id, m.line_id, m.spot_id, m.expected_version});
    // The whole list goes to the service in one call and in request order, so conflicts and undo
    // come back once for the group rather than once for each move.
    auto res = Bookings->GroupMove(r.ctx, principalOf(r).get(), establishmentId, items, body.from,
                                   body.dry_run.value_or(false));
    api::GroupMoveResult out;
    out.applied = res.Applied;
    out.conflicts = ConflictsToAPI(res.Conflicts);
    for (const auto& c : res.Results) out.results.push_back(bkChangeToAPI(c));
    out.undo = undoToAPI(res.Undo);
    writeJSON(w, 200, out);
  });
}

void BookingsHandlers::GetLastMove(ResponseWriter& w, Request& r, std::string establishmentId) {
  run(w, r, [&] {
    // With no move to undo the answer is still 200, with an empty object.
    writeJSON(w, 200, api::LastMove{undoToAPI(Bookings->LastMove(r.ctx, principalOf(r).get(), establishmentId))});
  });
}

void BookingsHandlers::UndoMove(ResponseWriter& w, Request& r, std::string establishmentId, std::string moveId,
                                api::UndoMoveParams) {
  run(w, r, [&] {
    api::MoveUndoResult out;
    for (const auto& d : Bookings->UndoMove(r.ctx, principalOf(r).get(), establishmentId, moveId)) {
      out.bookings.push_back(BookingDetailToAPI(d));
    }
    // Reached only when UndoMove has returned normally, so a late or repeated undo gets no body
    // that says undone.
    out.undone = true;
    writeJSON(w, 200, out);
  });
}

void BookingsHandlers::DuplicateBooking(ResponseWriter& w, Request& r, std::string establishmentId,
                                        std::string bookingId, api::DuplicateBookingParams) {
  run(w, r, [&] {
    api::BookingDuplicateRequest body;
    if (!decode(w, r, body)) return;
    booking::DuplicateInput in;
    in.StartsOn = body.starts_on;
    in.EndsOn = body.ends_on;
    // Slots, formula and status are handed on only when the request names them; otherwise the
    // input keeps its defaults and the choice is left to the service.
    if (body.slots) in.Slots = calendar::Slots(body.slots->Value());
    if (body.formula) in.Formula = std::string(body.formula->Value());
    if (body.status) in.Status = std::string(body.status->Value());
    in.DryRun = body.dry_run.value_or(false);
    auto res = Bookings->Duplicate(r.ctx, principalOf(r).get(), establishmentId, bookingId, in);
    api::BookingDuplicateResult out;
    out.applied = res.Applied;
    out.total = res.Total;
    out.conflicts = ConflictsToAPI(res.Conflicts);
    // The breakdown is sent only when the service returns a price, as it does for a dry run; the
    // total above is sent either way.
    if (res.Price) out.price = BreakdownToAPI(res.Price->Breakdown);
    // No Detail means that nothing was created: the quote goes out as 200 without a version. With
    // a Detail the answer is 201 and carries the new booking's version as its ETag.
    if (!res.Detail) {
      writeJSON(w, 200, out);
      return;
    }
    out.booking = BookingDetailToAPI(*res.Detail);
    writeVersioned(w, 201, res.Detail->Booking.Version, out);
  });
}

// The answer carries the booking's only working manage link: never cached, never replayed, not
// even a refusal.
void BookingsHandlers::CreateBookingShareSummary(ResponseWriter& w, Request& r, std::string establishmentId,
                                                 std::string bookingId) {
  // This must come before the Notify check, so that the 501 answer carries the no-store header
  // too.
  showOnce(w);
  if (!Notify) return notImplemented(w, r);
  run(w, r, [&] {
    auto s = Notify->ShareSummary(r.ctx, principalOf(r).get(), establishmentId, bookingId);
    api::BookingShareSummary out;
    out.text = s.Text;
    out.locale = s.Locale;
    out.manage_url = NonEmpty(s.ManageURL);
    out.whatsapp_url = NonEmpty(s.WhatsAppURL);
    writeJSON(w, 200, out);
  });
}

void BookingsHandlers::GetBookingSummaryPrint(ResponseWriter& w, Request& r, std::string establishmentId,
                                              std::string bookingId, api::GetBookingSummaryPrintParams params) {
  if (!Notify) return notImplemented(w, r);
  run(w, r, [&] {
    auto s = Notify->SummaryPrint(r.ctx, principalOf(r).get(), establishmentId, bookingId);
    printout::pages::BookingSummary doc;
    doc.Locale = s.Locale;
    // Only the exact text receipt80 picks the receipt; an absent value or a different one, such as
    // RECEIPT80, falls back to a4.
    doc.Paper = params.Paper && *params.Paper == "receipt80" ? "receipt80" : "a4";
    doc.Establishment = s.Establishment;
    doc.Title = s.Title;
    doc.Hint = s.Hint;
    doc.BookingCode = s.BookingCode;
    doc.QRNote = s.QRNote;
    doc.QRSVG = notify::RenderQR(s.QRPayload, "svg").first;
    for (const auto& x : s.Summary) doc.Summary.push_back({x.Label, x.Value});
    for (const auto& x : s.Totals) doc.Totals.push_back({x.Label, x.Value});
    doc.Contacts = s.Contacts;
    // The page is rendered in full into memory first, so if rendering throws, no part of it has
    // gone to the client.
    std::ostringstream page;
    printout::pages::RenderBookingSummary(page, doc);
    writePrintable(w, "riepilogo-" + s.BookingCode + ".html", page.str());
  });
}

}  // namespace velmora::http::admin
