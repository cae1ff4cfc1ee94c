// The manage area's changes (a new stay, season-pass days given back) and the customer's credit.
#include "domain/checkout/service.h"
#include "domain/credit/service.h"
#include "http/admin/bookings.h"
#include "http/public/handlers.h"

namespace velmora::http::public_site {

namespace {

// The agreement code and spot-change flag of the body are not the customer's to change here.
checkout::Selection selectionOf(const api::ManageModifyRequest& b) {
  checkout::Selection s;
  s.StartsOn = b.starts_on;
  s.EndsOn = b.ends_on;
  // The API's slot names are upper-cased for the domain, so "full" arrives there as "FULL".
  s.Slots = ToUpperASCII(b.slots.Value());
  s.Formula = b.formula.Value();
  s.Lines = linesFromAPI(b.lines);
  s.Extras = extrasFromAPI(b.extras);
  // An absent promo code and one of blanks only both end up as an empty string.
  s.PromoCode = std::string(TrimSpace(b.promo_code.value_or("")));
  return s;
}

std::vector<api::CustomerCreditExpiring> expiringToAPI(const std::vector<credit::Expiring>& expiring) {
  std::vector<api::CustomerCreditExpiring> out;
  for (const auto& e : expiring) out.push_back({e.Amount, e.ExpiresOn});
  return out;
}

}  // namespace

void Handlers::ModifyManagedBooking(ResponseWriter& w, Request& r, std::string slug, std::string token,
                                    api::ModifyManagedBookingParams params) {
  // Set before the service check and before the body is read, so refusals carry the header too.
  noStore(w);
  if (!Checkout) return notImplemented(w, r);
  run(w, r, [&] {
    // Parsed inside run and before the body, so a header such as "abc" is answered with 400 before
    // the change is tried.
    const auto expected = ParseIfMatch(params.IfMatch);
    api::ManageModifyRequest body;
    if (!decode(w, r, body)) return;
    // A body without dry_run is a preview; only an explicit false changes the booking.
    const checkout::ModifyOutcome out =
        Checkout->ManageModify(r.ctx, slug, token, expected, {selectionOf(body), body.dry_run.value_or(true)});
    api::ManageModifyResult res;
    res.applied = out.Result.Applied;
    res.conflicts = admin::ConflictsToAPI(out.Result.Conflicts);
    res.violations = violationsToAPI(out.Violations);
    res.previous_total = out.Result.PreviousTotal;
    res.new_total = out.Result.NewTotal;
    if (out.Fee > 0) res.fee = out.Fee;
    // The fee counts as part of what the change costs: from 2500 to 3000 with a fee of 500 gives
    // 3000 + 500 - 2500 = 1000. The result is negative when the new total and fee stay below the
    // old total.
    res.difference = out.Result.NewTotal + out.Fee - out.Result.PreviousTotal;
    if (out.Quote) res.quote = quoteToAPI(*out.Quote);
    // With no booking in the outcome, as in a preview, the answer has neither a booking nor an
    // ETag.
    if (!out.Managed) return writeJSON(w, 200, res);
    res.booking = managedToAPI(*out.Managed);
    // The version comes from the same booking as the body, so the ETag and the version inside
    // agree.
    writeVersioned(w, 200, out.Managed->Booking.Booking.Version, res);
  });
}

void Handlers::ReleaseManagedSeasonDays(ResponseWriter& w, Request& r, std::string slug, std::string token) {
  noStore(w);
  if (!Checkout) return notImplemented(w, r);
  run(w, r, [&] {
    api::ManageReleaseRequest body;
    if (!decode(w, r, body)) return;
    checkout::ReleaseInput in;
    for (const auto& d : body.days) in.Days.push_back({d.date, ToUpperASCII(d.slots.Value())});
    in.DryRun = body.dry_run.value_or(true);
    // Single days and a range may come in one request; both are passed on. The range's slots
    // travel beside it, not inside it.
    if (const auto& rg = body.range) {
      in.Range = pass::ReleaseRange{rg->from, rg->to, rg->weekdays};
      in.RangeSlots = rg->slots ? ToUpperASCII(rg->slots->Value()) : "";
    }
    const checkout::ReleaseOutcome out = Checkout->ManageRelease(r.ctx, slug, token, in);
    api::ManageReleaseResult res;
    res.applied = out.Applied;
    res.credit_amount = out.Credit;
    for (const auto& rel : out.Released) res.released.push_back(releaseToAPI(rel));
    if (out.Managed) res.booking = managedToAPI(*out.Managed);
    writeJSON(w, 200, res);
  });
}

void Handlers::GetManagedCredits(ResponseWriter& w, Request& r, std::string slug, std::string token) {
  noStore(w);
  if (!Checkout || !Credits) return notImplemented(w, r);
  run(w, r, [&] {
    // The link decides whose credit is read: establishment and customer come from its booking, not
    // from the request.
    const checkout::Managed m = Checkout->Manage(r.ctx, slug, token);
    const auto& b = m.Booking.Booking;
    const credit::Summary s = Credits->Summary(r.ctx, b.EstablishmentID, b.CustomerID);
    writeJSON(w, 200, api::PublicCreditBalance{s.Available, expiringToAPI(s.Expiring)});
  });
}

void Handlers::ApplyManagedCredit(ResponseWriter& w, Request& r, std::string slug, std::string token,
                                  api::ApplyManagedCreditParams params) {
  noStore(w);
  if (!Checkout || !Credits) return notImplemented(w, r);
  run(w, r, [&] {
    api::PublicApplyCreditRequest body;
    // An empty body is accepted here, but a malformed one ends the request before the token is
    // looked up.
    if (!decodeOptional(w, r, body)) return;
    const checkout::Managed before = Checkout->Manage(r.ctx, slug, token);
    const auto& b = before.Booking.Booking;
    // No amount is passed as 0, which pays as much of the balance as the credit allows.
    Credits->ApplyFromLink(r.ctx, b.EstablishmentID, b.ID, body.amount.value_or(0), params.IdempotencyKey.value_or(""));
    // Read again because the credit has changed the balance and the version; the copy in before is
    // stale by now.
    const checkout::Managed after = Checkout->Manage(r.ctx, slug, token);
    api::ManageBooking view = managedToAPI(after);
    withCredit(Credits.get(), r, after, view);
    writeVersioned(w, 200, after.Booking.Booking.Version, view);
  });
}

}  // namespace velmora::http::public_site
