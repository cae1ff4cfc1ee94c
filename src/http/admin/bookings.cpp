// The desk's booking operations: list, quote, create, read, change, the status actions, cancel
// and notes. Each binds, calls one operation of the booking service and maps its answer.
#include "core/text.h"
#include "http/admin/bookings.h"
#include "domain/booking/service.h"
#include "domain/booking/transitions.h"
#include "domain/policy/validate.h"
#include "domain/refund/service.h"  // guaranteed refunds
#include "http/admin/breakdown.h"
#include "http/admin/bookings_handlers.h"
#include "http/admin/query_filter.h"

namespace velmora::http::admin {

namespace {

// An action's note: the body's, trimmed, or empty. The body may be left out or blank; anything
// else that is not a BookingActionRequest (also an oversized body) is refused with one text.
bool ActionNote(ResponseWriter& w, Request& r, std::string& note) {
  api::BookingActionRequest body;
  // The note is not touched here, so the caller must pass in an empty one, as StatusAction does.
  if (TrimSpace(r.body).empty()) return true;
  if (!DecodeOrRefuse(w, r, body, kBodyInvalid, kBodyInvalid)) return false;
  note = std::string(TrimSpace(body.note.value_or("")));
  return true;
}

// Availability follows from the conflicts alone: a quote with policy violations and no conflicts
// is still available, with the violations listed beside it.
api::BookingQuote QuoteToAPI(const booking::Quote& q) {
  api::BookingQuote out;
  out.available = q.Conflicts.empty();
  out.breakdown = BreakdownToAPI(q.Result.Breakdown);
  out.conflicts = ConflictsToAPI(q.Conflicts);
  out.deposit_due = q.Result.DepositDue;
  out.policy.policy_id = NonEmpty(q.Result.Policy.PolicyID);
  // The rules go through JSON to get from the service's type to the API's. A failure on the way
  // costs part of the rules, not the whole quote.
  try {
    api::ReadJSON(Json(q.Result.Policy.Rules), out.policy.rules);
  } catch (const std::exception&) {  // keep what was read
  }
  for (const auto& v : q.Result.Violations) {
    api::PolicyViolation pv{v.Code, std::nullopt};
    // Empty parameters leave the member absent, rather than sending an empty object.
    if (!v.Params.empty()) pv.params = v.Params;
    out.policy.violations.push_back(std::move(pv));
  }
  return out;
}

api::BookingCancelResult CancelToAPI(const booking::CancelResult& c) {
  api::BookingCancelResult out;
  out.applied = c.Applied;
  out.booking = BookingDetailToAPI(c.Detail);
  out.refund.amount = c.Refund.Amount;
  out.refund.as = api::RefundPreviewAs(c.Refund.As);
  out.refund.paid_amount = c.Refund.PaidAmount;
  out.refund.refund_percent = static_cast<int>(c.Refund.RefundPercent);
  // The tier is sent only when the refund carries one. Its "as" is optional in turn, so an empty
  // text leaves it absent and no API value is built from it.
  if (const auto& t = c.Refund.Tier) {
    api::PolicyCancellationTier tier;
    tier.until_days_before = static_cast<int>(t->UntilDaysBefore);
    tier.refund_percent = static_cast<int>(t->RefundPercent);
    if (!t->As.empty()) tier.as = api::PolicyCancellationTierAs(t->As);
    out.refund.tier = std::move(tier);
  }
  return out;
}

// The five status actions: If-Match by the action's rule before the body, then the note.
template <class Action>
void StatusAction(ResponseWriter& w, Request& r, const Logger* log, const std::optional<std::string>& if_match,
                  bool header_optional, Action&& action) {
  Run(w, r, log, [&] {
    auto expected = bkRequireIfMatch(if_match, header_optional);
    std::string note;
    // On false the refusal is already written; the action must not run, or the booking would
    // change behind an error answer.
    if (!ActionNote(w, r, note)) return;
    // The callback makes the one service call that differs between the actions. Its detail carries
    // the new version, which writeVersioned sends along so that the client can give it in If-Match
    // next time.
    booking::Detail d = action(expected, note);
    writeVersioned(w, 200, d.Booking.Version, BookingDetailToAPI(d));
  });
}

// A patch body: its raw members (so a present "extras" can be told from a missing one) and the
// typed record read from them. False when the answer has been written.
bool PatchBody(ResponseWriter& w, Request& r, Json& raw, api::BookingPatch& body) {
  // The size is checked before any parsing and has its own text. A body of exactly kMaxBody bytes
  // still passes.
  if (r.body.size() > kMaxBody) {
    problem::Write(w, &r, "bad_request", {problem::Detail(kBodyTooLarge)});
    return false;
  }
  try {
    raw = FirstValue(r.body);
    // A body of null counts as an empty object, a patch that changes nothing. An array, text or
    // number is thrown as a body error and answered by the first catch below, like a fault found
    // by ReadJSON.
    if (raw.is_null()) raw = Json::object();
    if (!raw.is_object()) throw api::BodyError("", "not an object");
    api::ReadJSON(raw, body);
    return true;
  } catch (const api::BodyError& e) {
    refuseBody(w, r, e, kBodyInvalid);
  } catch (const api::MemberFaultsError&) {
    // The caught exception is handed on whole, so the shared error mapping can report the faults
    // of the members. std::current_exception gives it only inside a handler, so this call cannot
    // move out of the catch.
    problem::Error(w, r, nullptr, std::current_exception());
  } catch (const std::exception&) {
    problem::Write(w, &r, "bad_request", {problem::Detail(kBodyInvalid)});
  }
  return false;
}

}  // namespace

void BookingsHandlers::ListBookings(ResponseWriter& w, Request& r, std::string establishmentId,
                                    api::ListBookingsParams params) {
  run(w, r, [&] {
    booking::ListInput in;
    in.Limit = listLimit(params.Limit);
    in.Cursor = listCursor(params.Cursor);
    auto& f = in.Filter;
    // Dates and flags go on as optionals, so an absent flag differs from false. The text filters
    // turn absent into an empty string instead.
    f.From = params.From;
    f.To = params.To;
    f.Statuses = QueryFilter(params.Status);
    f.CustomerID = params.CustomerId.value_or("");
    f.SpotID = params.SpotId.value_or("");
    if (params.Channel) f.Channel = std::string(params.Channel->Value());
    f.SeasonPass = params.SeasonPass;
    f.BalanceDue = params.BalanceDue;
    f.Test = params.Test;
    f.Q = params.Q.value_or("");
    f.AgreementID = params.AgreementId.value_or("");
    f.PartnerID = params.PartnerId.value_or("");
    f.GroupName = params.GroupName.value_or("");
    // It throws before List is called, so a malformed agreement or partner id is answered as a
    // validation error and does not reach the service.
    uuidParams({{"agreement_id", params.AgreementId}, {"partner_id", params.PartnerId}});
    auto page = Bookings->List(r.ctx, principalOf(r).get(), establishmentId, in);
    writeJSON(w, 200, listPage<api::BookingList>(page, BookingSummaryToAPI));
  });
}

void BookingsHandlers::CreateBooking(ResponseWriter& w, Request& r, std::string establishmentId,
                                     api::CreateBookingParams) {
  run(w, r, [&] {
    api::BookingCreate body;
    if (!decode(w, r, body)) return;
    // The input is built in two steps: the first leaves out the group, the partner share and the
    // requirement check, the second fills them in. A partner share that cannot be read throws in
    // the second step, before anything is created.
    auto in = bkCreateFromAPI(body);
    bkCreateAffiliation(in, body);
    auto d = policy::Forcible([&] { return Bookings->Create(r.ctx, principalOf(r).get(), establishmentId, std::move(in)); });
    writeVersioned(w, 201, d.Booking.Version, BookingDetailToAPI(d));
  });
}

void BookingsHandlers::GetBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId) {
  run(w, r, [&] {
    auto d = Bookings->Get(r.ctx, principalOf(r).get(), establishmentId, bookingId);
    writeVersioned(w, 200, d.Booking.Version, BookingDetailToAPI(d));
  });
}

void BookingsHandlers::QuoteBooking(ResponseWriter& w, Request& r, std::string establishmentId,
                                    api::QuoteBookingParams) {
  run(w, r, [&] {
    api::BookingCreate body;
    if (!decode(w, r, body)) return;
    // Only the first mapping step of CreateBooking is used, so group, partner share and
    // requirement check play no part in a quote. No booking exists yet, so the answer carries no
    // version.
    auto q = Bookings->Quote(r.ctx, principalOf(r).get(), establishmentId, bkCreateFromAPI(body));
    writeJSON(w, 200, QuoteToAPI(q));
  });
}


void BookingsHandlers::UpdateBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                                     api::UpdateBookingParams params) {
  run(w, r, [&] {
    // The header is required whatever dry_run says, unlike in CancelBooking, and it is read before
    // the body.
    auto expected = bkRequireIfMatch(params.IfMatch, false);
    Json raw;
    api::BookingPatch body;
    if (!PatchBody(w, r, raw, body)) return;
    booking::PatchInput in;
    in.CustomerID = body.customer_id;
    in.StartsOn = body.starts_on;
    in.EndsOn = body.ends_on;
    in.NotesCustomer = body.notes_customer;
    in.NotesInternal = body.notes_internal;
    if (body.slots) in.Slots = calendar::Slots(body.slots->Value());
    if (body.formula) in.Formula = std::string(body.formula->Value());
    // LinesSet records that lines were given, so an empty list in the body is told from a body
    // without the member.
    if (body.lines) {
      in.Lines = bkLinesFromAPI(*body.lines);
      in.LinesSet = true;
    }
    // The flag comes from the raw object because the typed member alone may not show whether it
    // was sent. {"extras": null} sets ExtrasSet and leaves Extras empty, {} leaves both unset, and
    // a list of two extras sets the flag and adds two entries.
    in.ExtrasSet = raw.contains("extras");
    if (body.extras && *body.extras)
      for (const auto& x : **body.extras) in.Extras.push_back({x.extra_id, x.quantity});
    in.Force = body.force.value_or(false);
    // Force is read from the body, but the dry run from the request's parameters.
    in.DryRun = params.DryRun.value_or(false);
    bkPatchAffiliation(in, body);
    auto res = policy::Forcible(
        [&] { return Bookings->Update(r.ctx, principalOf(r).get(), establishmentId, bookingId, expected, std::move(in)); });
    writeVersioned(w, 200, res.Detail.Booking.Version, bkChangeToAPI(res));
  });
}

void BookingsHandlers::ConfirmBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                                      api::ConfirmBookingParams params) {
  // The true makes If-Match optional here, as for approving and rejecting; the service may then
  // get no expected version.
  StatusAction(w, r, Log.get(), params.IfMatch, true, [&](std::optional<std::int64_t> v, const std::string& note) {
    return Bookings->Confirm(r.ctx, principalOf(r).get(), establishmentId, bookingId, {v, note});
  });
}


void BookingsHandlers::CheckInBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                                      api::CheckInBookingParams params) {
  // The false makes If-Match required: checking in needs the version the desk last saw.
  StatusAction(w, r, Log.get(), params.IfMatch, false, [&](std::optional<std::int64_t> v, const std::string& note) {
    return Bookings->CheckIn(r.ctx, principalOf(r).get(), establishmentId, bookingId, {v, note});
  });
}


void BookingsHandlers::MarkBookingNoShow(ResponseWriter& w, Request& r, std::string establishmentId,
                                         std::string bookingId, api::MarkBookingNoShowParams params) {
  // If-Match is required, as for checking in.
  StatusAction(w, r, Log.get(), params.IfMatch, false, [&](std::optional<std::int64_t> v, const std::string& note) {
    return Bookings->MarkNoShow(r.ctx, principalOf(r).get(), establishmentId, bookingId, {v, note});
  });
}


void BookingsHandlers::ApproveBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                                      api::ApproveBookingParams params) {
  // If-Match is optional, as for confirming.
  StatusAction(w, r, Log.get(), params.IfMatch, true, [&](std::optional<std::int64_t> v, const std::string& note) {
    return Bookings->Approve(r.ctx, principalOf(r).get(), establishmentId, bookingId, {v, note});
  });
}


void BookingsHandlers::RejectBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                                     api::RejectBookingParams params) {
  // If-Match is optional, as for confirming.
  StatusAction(w, r, Log.get(), params.IfMatch, true, [&](std::optional<std::int64_t> v, const std::string& note) {
    return Bookings->Reject(r.ctx, principalOf(r).get(), establishmentId, bookingId, {v, note});
  });
}


void BookingsHandlers::CancelBooking(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                                     api::CancelBookingParams params) {
  run(w, r, [&] {
    api::BookingCancelRequest body;
    // The body comes before the header here, the reverse of the status actions, because its
    // dry_run decides whether If-Match may be missing.
    if (!decode(w, r, body)) return;
    booking::CancelInput in;
    in.DryRun = body.dry_run.value_or(false);
    // A dry run passes true and may come without the header; a real cancellation must name the
    // version it was decided on.
    in.ExpectedVersion = bkRequireIfMatch(params.IfMatch, in.DryRun);
    in.Reason = body.reason.value_or("");
    if (body.settlement) in.Settlement = std::string(body.settlement->Value());
    // An absent amount is passed on as absent, not as zero, so the service can tell "not given"
    // from "refund nothing".
    in.RefundAmount = body.refund_amount;
    if (body.refund_method) in.RefundMethod = std::string(body.refund_method->Value());
    in.Weather = body.weather.value_or(false);
    in.FromTicket = false;
    // The cancellation has to return first, since its result names the refund requests to send.
    // Where the refund service is absent the sending is skipped and the cancellation is answered
    // all the same.
    auto res = Bookings->Cancel(r.ctx, principalOf(r).get(), establishmentId, bookingId, std::move(in));
    // guaranteed refunds: what the committed cancellation reserved goes to the provider at once
    if (Refunds) Refunds->SendReserved(r.ctx, establishmentId, res.RefundRequestIDs);
    writeVersioned(w, 200, res.Detail.Booking.Version, CancelToAPI(res));
  });
}


void BookingsHandlers::AddBookingNote(ResponseWriter& w, Request& r, std::string establishmentId, std::string bookingId,
                                      api::AddBookingNoteParams) {
  run(w, r, [&] {
    api::BookingNoteInput body;
    if (!decode(w, r, body)) return;
    // An absent visibility goes on as an empty string, left for the service to interpret. No
    // expected version is passed, so a note does not depend on the version the desk last saw.
    booking::NoteInput in{body.text, body.visibility ? std::string(body.visibility->Value()) : ""};
    auto d = Bookings->AddNote(r.ctx, principalOf(r).get(), establishmentId, bookingId, std::move(in));
    writeVersioned(w, 200, d.Booking.Version, BookingDetailToAPI(d));
  });
}

}  // namespace velmora::http::admin
