/*
 * Turns a hold into a booking with an open checkout session, so that the customer can carry on
 * from an accepted offer. Establishment, locale and token are settled first. Then one transaction
 * callback creates the booking, stores the session and runs the caller's own step, and the quote
 * is computed after it.
 */
#include <algorithm>

#include "core/text.h"
#include "domain/checkout/service.h"
#include "errors/prefixed.h"
#include "reqctx/reqctx.h"
#include "store/checkout_sessions.h"
#include "store/establishments.h"
#include "store/holds.h"
#include "store/ids.h"

namespace velmora::checkout {

checkout::Session Service::CreateFromHold(const Context& ctx, const store::EstablishmentScope& scope,
                                          const HoldSession& in) const {
  // Creating from a hold is an optional ability of the bookings dependency. A null or plain
  // implementation ends here, before anything is read or written.
  const auto* holds = dynamic_cast<const HoldBookings*>(deps_.Bookings.get());
  if (!holds) throw configerr::ErrNotImplemented;
  store::Establishment est =
      errors::Prefixed("checkout: establishment", [&] { return store::GetEstablishment(ctx, *deps_.DB, scope); });
  // Not strict: an accepted offer still becomes a booking while online booking is off.
  const PublicEstablishment pe = establishment(ctx, est.Slug, false);

  // " IT " becomes "it" before the lookup. An empty or unsupported locale falls back to the
  // establishment's default.
  std::string locale = ToLowerASCII(TrimSpace(in.Locale));
  if (std::find(std::begin(kSupportedLocales), std::end(kSupportedLocales), locale) == std::end(kSupportedLocales)) {
    locale = est.DefaultLocale;
  }
  const Token token = NewToken();
  store::CheckoutSession row;
  row.ID = store::NewID();
  row.EstablishmentID = est.ID;
  // Only the hash is stored. The plain token exists just in the returned Session and cannot be
  // read back later.
  row.TokenHash = token.Hash;
  row.State = "open";
  row.Locale = locale;

  const audit::Actor actor{"customer", in.ActorID, reqctx::From(ctx)->ClientIP};
  booking::Detail created;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    store::Hold hold = errors::Prefixed("checkout: hold", [&] { return store::GetHold(ctx, tx, pe.Scope, in.HoldID); });
    booking::HoldBookingInput hi;
    hi.HoldID = in.HoldID;
    hi.CustomerID = in.CustomerID;
    hi.PackID = in.PackID;
    hi.Formula = DefaultFormula(hold.StartsOn, hold.EndsOn, hold.Slots);
    hi.HoldTTL = std::chrono::duration_cast<decltype(hi.HoldTTL)>(deps_.HoldTTL);
    created = holds->CreateFromHold(ctx, tx, actor, pe.Scope, hi);
    row.BookingID = created.Booking.ID;
    // The session expires with the booking's hold. A booking without a hold expiry gets the
    // configured TTL counted from now.
    row.ExpiresAt = created.Booking.HoldExpiresAt.value_or(deps_.Clock->Now() + deps_.HoldTTL);
    row.CreatedAt = row.UpdatedAt = deps_.Clock->Now();
    store::InsertCheckoutSession(ctx, tx, pe.Scope, row);
    // Runs last, when the booking and session rows are written, and receives the same tx so that
    // its work belongs to the same transaction.
    if (in.Within) in.Within(ctx, tx, created);
  });
  return {.BookingID = created.Booking.ID,
          .Token = token.Plain,
          .Status = created.Booking.Status,
          .HoldExpiresAt = row.ExpiresAt,
          .Quote = quoteOf(ctx, *deps_.DB, pe, created)};
}

}  // namespace velmora::checkout
