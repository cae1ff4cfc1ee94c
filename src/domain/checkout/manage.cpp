/*
 * Lets a customer view, cancel or pay for a booking with nothing but the token in their link. Each
 * public operation starts with link(), which turns the token into an establishment, a link row and
 * a booking, or fails with a single error. managed() then builds the page, and the cancellation
 * rebuilds it once applied. Payments are guarded twice: by an in-process claim per booking, kept
 * in a set under payingMu, and by a look at the latest stored payment attempt.
 */
#include <algorithm>
#include <regex>

#include "domain/checkout/manage_internal.h"
#include "domain/gateway/webhook.h"
#include "domain/policy/resolve.h"
#include "errors/prefixed.h"
#include "reqctx/reqctx.h"
#include "store/errors.h"

namespace velmora::checkout {

namespace {

// The cheap first gate: a malformed token is refused before any lookup. The regex is static, so it
// is compiled once.
bool linkShaped(std::string_view token) {
  static const std::regex shape("^[A-Za-z0-9_-]{43}$");
  return std::regex_match(token.begin(), token.end(), shape);
}

bool notFound(const std::exception_ptr& e) {
  return errors::Is(e, configerr::ErrConfigNotFound) || errors::Is(e, store::ErrNotFound) ||
         errors::Is(e, booking::ErrBookingNotFound);
}

bool statusIn(std::string_view status, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), status) != set.end();
}

// Orders refund states by how much they should dominate a summary: the higher rank wins.
// "succeeded" and unlisted statuses rank 0, so any unfinished or failed request outweighs them.
int refundRank(std::string_view status) {
  if (status == "processing") return 1;
  if (status == "pending") return 2;
  if (status == "failed") return 3;
  return 0;
}

using internal::CustomerActor;
using internal::RulesOf;

}  // namespace

Actions manageActions(const store::Booking& b, Date today, bool can_pay, const policy::Rules& rules) {
  Actions a;
  const std::string& st = b.Status;
  const std::int64_t days_to_start = today.DaysUntil(b.StartsOn);
  a.PayBalance = can_pay && !BalanceRefusal(b);
  // Season passes, and policies without a day limit, leave Modify at its default and ModifyUntil
  // unset.
  if (rules.Modification && rules.Modification->AllowedUntilDaysBefore && !b.IsSeasonPass) {
    // The deadline day itself still counts: a start on 10 August with 3 days gives 7 August, so
    // changes are allowed on the 7th and refused on the 8th. The date is set even when the status
    // forbids changing.
    a.ModifyUntil = b.StartsOn.AddDays(-*rules.Modification->AllowedUntilDaysBefore);
    a.Modify = st == "confirmed" && !today.After(*a.ModifyUntil);
  }
  // Zero days to start passes, so cancelling is still offered on the first day.
  a.Cancel = statusIn(st, {"confirmed", "awaiting_approval"}) && days_to_start >= 0;
  if (rules.Cancellation) {
    std::optional<std::int64_t> best;
    for (const auto& t : *rules.Cancellation) {
      if (t.RefundPercent < 100 || t.As == "credit") continue;
      if (!best || t.UntilDaysBefore > *best) best = t.UntilDaysBefore;
    }
    if (best) a.CancelUntilFree = b.StartsOn.AddDays(-*best);
  }
  a.ReleaseDays = b.IsSeasonPass && statusIn(st, {"confirmed", "checked_in"}) &&
                  rules.CustomerCanReleaseSeasonDays.value_or(false);
  return a;
}

// Returns the error instead of throwing it, so that manageActions can test it and ManagePay can
// rethrow it, both under one rule. Null means there is a balance to pay. Status is checked before
// the amount.
std::exception_ptr BalanceRefusal(const store::Booking& b) {
  if (b.Status != "confirmed" && b.Status != "checked_in") {
    return std::make_exception_ptr(booking::TransitionError(b.Status, "confirmed"));
  }
  if (b.BalanceDue() <= 0) return std::make_exception_ptr(ErrNothingToPay);
  return nullptr;
}

// Folds a booking's refund requests into one line for the customer. A succeeded 3000 and a pending
// 2000 give "pending", 5000 in total, the earlier request time and no completion time. Cancelled
// requests are left out, and if no others exist the result is empty.
std::optional<ManageRefund> ManageRefundOf(const std::vector<store::RefundRequest>& requests) {
  std::optional<ManageRefund> out;
  // Below the lowest rank, so the first counted request always sets the status.
  int rank = -1;
  for (const auto& r : requests) {
    if (r.Status == "cancelled") continue;
    if (!out) out.emplace(ManageRefund{r.Status, 0, r.CreatedAt, std::nullopt});
    if (refundRank(r.Status) > rank) {
      rank = refundRank(r.Status);
      out->Status = r.Status;
    }
    out->Amount += r.Amount;
    out->RequestedAt = std::min(out->RequestedAt, r.CreatedAt);
    // The row's last change is when a succeeded request completed.
    if (r.Status == "succeeded" && (!out->CompletedAt || r.UpdatedAt > *out->CompletedAt)) {
      out->CompletedAt = r.UpdatedAt;
    }
  }
  // One completed part does not complete the whole: the time stays only when every counted request
  // ranks as succeeded.
  if (out && out->Status != "succeeded") out->CompletedAt.reset();
  return out;
}

// The order matters: the establishment gives the scope for resolving the token, and the link gives
// the booking ID. Each not-found case becomes ErrLinkNotFound, so the answer does not reveal which
// step failed. Other errors, such as a database failure, pass through unchanged.
Service::ManageLink Service::link(const Context& ctx, std::string_view slug, std::string_view token) const {
  if (!linkShaped(token)) throw ErrLinkNotFound;
  ManageLink out;
  try {
    out.Establishment = establishment(ctx, slug, false);
  } catch (...) {
    if (notFound(std::current_exception())) throw ErrLinkNotFound;
    throw;
  }
  if (!deps_.Notifier) throw ErrLinkNotFound;
  try {
    out.Link = deps_.Notifier->ResolveMagicLink(ctx, *deps_.DB, out.Establishment.Scope, token);
  } catch (...) {
    if (notFound(std::current_exception())) throw ErrLinkNotFound;
    throw;
  }
  // A link expiring exactly now is already expired.
  if (out.Link.EstablishmentID != out.Establishment.Establishment.ID || !(out.Link.ExpiresAt > deps_.Clock->Now()) ||
      out.Link.RevokedAt) {
    throw ErrLinkNotFound;
  }
  try {
    out.Booking = deps_.Bookings->DetailIn(ctx, *deps_.DB, out.Establishment.Scope, out.Link.BookingID);
  } catch (...) {
    if (notFound(std::current_exception())) throw ErrLinkNotFound;
    throw;
  }
  return out;
}

// While live payments are blocked, a test booking passes whatever pe.Online says, and a real one
// is refused. The online flag matters only when they are not blocked.
void Service::checkOnlinePayment(const PublicEstablishment& pe, const store::Booking& b) const {
  if (pe.LivePaymentsBlocked) {
    if (!b.Test) throw gateway::ErrTestModeRealBooking;
    return;
  }
  if (!pe.Online) throw ErrOnlinePaymentUnavailable;
}

void Service::checkCardPayment(const Context& ctx, const PublicEstablishment& pe, const store::Booking& b) const {
  checkOnlinePayment(pe, b);
  refuseOpenAttempt(ctx, pe.Scope, b.ID);
}

// Takes the booking by value and reads it throughout, so the move into m.Booking has to stay last.
checkout::Managed Service::managed(const Context& ctx, const PublicEstablishment& pe, const MagicLinkToken& link,
                                   booking::Detail b) const {
  Managed m;
  const policy::Rules rules = RulesOf(b.Booking);
  bool can_pay = true;
  try {
    // Any exception counts as "cannot pay", including a failed read of the last attempt, so the
    // page still loads.
    checkCardPayment(ctx, pe, b.Booking);
  } catch (...) {
    // not payable online now: the page offers no payment
    can_pay = false;
  }
  m.Allowed = manageActions(b.Booking, today(pe.Establishment), can_pay, rules);
  m.Refund = ManageRefundOf(b.RefundRequests);
  m.Link = link;
  std::tie(m.Quote, m.Labels) = summarize(ctx, *deps_.DB, pe, b);
  if (m.Allowed.Cancel) {
    booking::CancelInput in;
    // A dry run puts the booking through the real cancellation path, which yields the preview and
    // also corrects the simpler guess made by manageActions.
    in.DryRun = true;
    try {
      m.CancelPreview = deps_.Bookings->CancelAsCustomer(ctx, CustomerActor(ctx, link), pe.Scope, b.Booking.ID, in).Refund;
    } catch (...) {
      // The cancellation's own checks refuse it: neither offered nor previewed.
      m.Allowed.Cancel = false;
    }
  }
  if (b.Booking.IsSeasonPass) {
    std::vector<store::SeasonRelease> all = errors::Prefixed(
        "checkout: releases", [&] { return store::ListSeasonReleases(ctx, *deps_.DB, pe.Scope, b.Booking.ID); });
    for (auto& r : all) {
      // Revoked releases stay in the store but are not shown.
      if (!r.RevokedAt) m.Releases.push_back(std::move(r));
    }
  }
  if (statusIn(b.Booking.Status, {"confirmed", "checked_in", "completed"})) {
    m.QRPayload = std::string(kQRPrefix) + b.Booking.Code;
    if (deps_.Notifier) {
      try {
        m.QRSVG = deps_.Notifier->QR(m.QRPayload, "svg").Body;
      } catch (...) {
        // The view goes without the image.
      }
    }
  }
  m.Booking = std::move(b);
  return m;
}

checkout::Managed Service::Manage(const Context& ctx, std::string_view slug, std::string_view token) const {
  ManageLink l = link(ctx, slug, token);
  return managed(ctx, l.Establishment, l.Link, std::move(l.Booking));
}

CancelOutcome Service::ManageCancel(const Context& ctx, std::string_view slug, std::string_view token,
                                    std::optional<std::int64_t> expected, const checkout::CancelInput& in) const {
  ManageLink l = link(ctx, slug, token);
  std::string settlement;
  // An empty settlement means "policy", and "refund" is another word for it. Only "credit" is
  // passed on as it is.
  if (in.Settlement.empty() || in.Settlement == "refund" || in.Settlement == "policy") {
    settlement = "policy";
  } else if (in.Settlement == "credit") {
    settlement = "credit";
  } else {
    throw configerr::ValidationError(std::vector<configerr::FieldError>{{"settlement", "Usa refund o credit."}});
  }
  booking::CancelInput ci;
  ci.ExpectedVersion = expected;
  ci.Reason = in.Reason;
  ci.Settlement = settlement;
  ci.DryRun = in.DryRun;
  CancelOutcome out;
  out.Result = deps_.Bookings->CancelAsCustomer(ctx, CustomerActor(ctx, l.Link), l.Establishment.Scope,
                                            l.Booking.Booking.ID, ci);
  const auto& r = out.Result;
  out.RefundStatus = "none";
  if (r.Refund.Amount > 0 && r.Refund.As != "none") {
    // Holds for dry runs too, since the chosen settlement already decides the outcome.
    if (settlement == "credit") {
      out.RefundStatus = "credited";
    } else if (r.Applied) {
      Cents left = r.Refund.Amount;
      // Under "policy" part of the refund may have been recorded as credit. Of 5000 with 2000
      // credited, 3000 is left to pay out. With 5000 credited nothing is left and the status is
      // "credited".
      if (r.Recorded && r.Recorded->Method == "credit") left -= r.Recorded->Amount;
      if (left <= 0) {
        out.RefundStatus = "credited";
      } else if (r.RefundDue > 0 || r.RefundRequestIDs.empty()) {
        out.RefundStatus = "manual_due";
      } else {
        out.RefundStatus = sendRefunds(ctx, l.Establishment.Scope, r.RefundRequestIDs);
      }
    } else {
      // Nothing was applied, so this is a forecast from the payments loaded before the call: any
      // succeeded incoming payment through a provider other than "manual" predicts a provider
      // refund.
      Cents by_provider = 0;
      for (const auto& p : l.Booking.Payments) {
        if (p.Direction == "in" && p.Status == "succeeded" && !p.Provider.empty() && p.Provider != "manual") {
          by_provider += p.Amount;
        }
      }
      out.RefundStatus = by_provider > 0 ? "provider_pending" : "manual_due";
    }
  }
  if (r.Applied) {
    // Read again because l.Booking predates the cancellation. It follows sendRefunds, so the page
    // can show the refunds' latest state.
    booking::Detail fresh = deps_.Bookings->DetailIn(ctx, *deps_.DB, l.Establishment.Scope, l.Booking.Booking.ID);
    out.Managed = managed(ctx, l.Establishment, l.Link, std::move(fresh));
  }
  return out;
}

PayOutcome Service::ManagePay(const Context& ctx, std::string_view slug, std::string_view token,
                              std::string_view /*idempotency_key: replayed by the middleware*/) const {
  ManageLink l = link(ctx, slug, token);
  const store::Booking& b = l.Booking.Booking;
  if (const auto refused = BalanceRefusal(b)) std::rethrow_exception(refused);
  const Cents due = b.BalanceDue();
  checkCardPayment(ctx, l.Establishment, b);
  // Must stay a named variable: it holds the booking until this method returns, after the provider
  // call, and also on an exception. A discarded temporary would release it at once.
  const auto claim = claimPayment(b.ID);
  // Again under the claim: an attempt started since the check is found now.
  refuseOpenAttempt(ctx, l.Establishment.Scope, b.ID);
  const std::string locale = b.Locale && !b.Locale->empty() ? *b.Locale : l.Booking.Customer.Locale;
  deps_.Log->Info("balance payment requested", {{"booking_id", b.ID}, {"link_id", l.Link.ID}});
  const std::string return_url =
      deps_.BaseURL + "/b/" + l.Establishment.Establishment.Slug + "/m?paid=1&booking=" + b.ID;
  return providerPayment(ctx, l.Establishment, l.Booking, "balance", due, return_url, locale);
}

// Refuses a second payment of the same booking while the first is running. The set lives in this
// service object, so it covers requests in one process; the stored attempt covers the rest.
Service::paymentClaim Service::claimPayment(std::string_view booking_id) const {
  std::lock_guard lock(payingMu);
  if (!paying.emplace(booking_id).second) throw ErrPaymentInProgress;
  return {this, std::string(booking_id)};
}

// Uses the service through a plain pointer, so a claim must not outlive it.
Service::paymentClaim::~paymentClaim() {
  std::lock_guard lock(svc->payingMu);
  svc->paying.erase(bookingID);
}

void Service::refuseOpenAttempt(const Context& ctx, const store::EstablishmentScope& scope,
                                std::string_view booking_id) const {
  // A second click must not start a second provider payment beside one still open.
  if (!deps_.Payments) return;
  std::optional<store::PaymentIntent> last;
  try {
    last = deps_.Payments->LatestForBooking(ctx, *deps_.DB, scope, booking_id);
  } catch (...) {
    // Not found means the booking has no earlier attempt, which is fine. Other errors are
    // rethrown, because an open payment cannot be ruled out.
    if (!errors::Is(std::current_exception(), store::ErrNotFound) &&
        !errors::Is(std::current_exception(), configerr::ErrConfigNotFound)) {
      throw;
    }
  }
  // A pending payment without an expiry blocks indefinitely while it stays pending. One that
  // expires at 12:00 stops blocking at 12:00.
  if (last && last->Kind == "payment" && last->Status == "pending" &&
      (!last->ExpiresAt || *last->ExpiresAt > deps_.Clock->Now())) {
    throw ErrPaymentInProgress;
  }
}

// Reports success only if each request reads as succeeded afterwards; one that has not makes the
// whole "provider_pending". An empty list would count as success, so ManageCancel handles that
// case before calling.
std::string Service::sendRefunds(const Context& ctx, const store::EstablishmentScope& scope,
                                 const std::vector<std::string>& ids) const {
  if (!deps_.Refunds) return "provider_pending";
  // The send goes on when the client leaves: the cancellation has committed.
  deps_.Refunds->SendNow(WithoutCancel(ctx), scope, ids);
  for (const auto& id : ids) {
    try {
      if (store::GetRefundRequest(ctx, *deps_.DB, scope, id).Status != "succeeded") return "provider_pending";
    } catch (...) {
      // the cancellation has committed: a status that cannot be read stays pending
      return "provider_pending";
    }
  }
  return "provider_succeeded";
}

}  // namespace velmora::checkout
