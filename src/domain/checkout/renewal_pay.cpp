// Renewal payments: the renewal service reaches a held booking through its manage link.
#include "domain/availability/availability.h"
#include "domain/checkout/manage_internal.h"

namespace velmora::checkout {

namespace {

constexpr auto kPayWindow = std::chrono::minutes(30);
constexpr std::string_view kOverBalance = "L'importo supera il saldo dovuto.";

}  // namespace

ManageRef Service::ResolveManage(const Context& ctx, std::string_view slug, std::string_view token) const {
  ManageLink l = link(ctx, slug, token);
  ManageRef out;
  out.Scope = l.Establishment.Scope;
  out.Establishment = l.Establishment.Establishment;
  out.BookingID = l.Booking.Booking.ID;
  out.LinkID = l.Link.ID;
  try {
    checkOnlinePayment(l.Establishment, l.Booking.Booking);
    out.Online = true;
  } catch (...) {
    // Reported, not raised: the page still shows the offer.
  }
  try {
    checkManagedCard(ctx, l);
  } catch (...) {
    // Kept for the caller: the page offers no card payment, the acceptance gives this refusal.
    out.CardRefusal = std::current_exception();
  }
  if (l.Establishment.Terms) {
    out.TermsVersion = l.Establishment.Terms->Version;
  } else {
    try {
      if (auto t = deps_.Settings->CurrentTerms(ctx, *deps_.DB, out.Scope)) out.TermsVersion = t->Version;
    } catch (...) {
      // Unreadable terms leave the version empty.
    }
  }
  return out;
}

void Service::checkManagedCard(const Context& ctx, const ManageLink& l) const {
  const store::Booking& b = l.Booking.Booking;
  if (b.Status == "expired") throw availability::ErrHoldExpired;
  if (b.Status != "held" && b.Status != "pending_payment") throw booking::TransitionError(b.Status, "pending_payment");
  checkCardPayment(ctx, l.Establishment, b);
}

PayOutcome Service::PayManagedAmount(const Context& ctx, std::string_view slug, std::string_view token,
                                     Cents amount, std::string_view /*idempotency_key: replayed by the caller*/) const {
  ManageLink l = link(ctx, slug, token);
  const store::Booking& b = l.Booking.Booking;
  checkManagedCard(ctx, l);
  if (amount <= 0) throw ErrNothingToPay;
  if (amount > b.BalanceDue()) throw configerr::Invalid("amount", std::string(kOverBalance));
  const auto claim = claimPayment(b.ID);
  // Again under the claim: an attempt started since the check is found now.
  refuseOpenAttempt(ctx, l.Establishment.Scope, b.ID);

  const audit::Actor actor = internal::CustomerActor(ctx, l.Link);
  booking::Detail paying;
  Cents due = 0;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    paying = deps_.Bookings->StartPayment(ctx, tx, actor, l.Establishment.Scope, b.ID, deps_.Clock->Now() + kPayWindow);
    // The guest's balance: a partner's share is not the guest's to pay online either.
    due = paying.Booking.BalanceDue();
    if (amount > due) throw configerr::Invalid("amount", std::string(kOverBalance));
  });
  const std::string locale =
      paying.Booking.Locale && !paying.Booking.Locale->empty() ? *paying.Booking.Locale : paying.Customer.Locale;
  deps_.Log->Info("renewal payment requested", {{"booking_id", b.ID}, {"link_id", l.Link.ID}});
  const std::string return_url =
      deps_.BaseURL + "/b/" + l.Establishment.Establishment.Slug + "/m?paid=1&booking=" + b.ID;
  return providerPayment(ctx, l.Establishment, paying, amount < due ? "deposit" : "full", amount, return_url, locale);
}

}  // namespace velmora::checkout
