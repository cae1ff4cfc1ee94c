/*
 * Takes a checkout booking from its hold to either a confirmation without payment or a payment
 * started with the provider. Pay checks the session, booking status, customer and terms, works out
 * the plan and then takes one of those two paths. Each path changes the booking and the session
 * row in one transaction. The provider is called through providerPayment only after that
 * transaction has returned. embedReturnURL vets the page a customer comes back to when the
 * checkout runs inside another site.
 */
#include <algorithm>
#include <map>

#include "core/form_escape.h"
#include "core/text.h"
#include "domain/availability/availability.h"
#include "domain/booking/status.h"
#include "domain/checkout/selection.h"
#include "domain/customer/service.h"
#include "domain/establishment/validate.h"
#include "reqctx/reqctx.h"

namespace velmora::checkout {

namespace {

// Used twice in Pay: as the time granted by each click, and as the most that repeated clicks can
// add beyond the original hold.
constexpr auto kPayWindow = std::chrono::minutes(30);
// Pay clicks of one checkout: a customer retrying a declined card needs a handful.
constexpr int kMaxPayCalls = 30;

[[noreturn]] void badReturn(std::string_view message) { throw configerr::Invalid("return_to", std::string(message)); }

constexpr std::string_view kReturnInvalid = "Pagina di ritorno non valida.";
constexpr std::string_view kReturnForeign = "La pagina di ritorno non è tra i siti autorizzati a ospitare il widget.";

}  // namespace

// Checks return_to against the allowed origins and rebuilds it with the booking id in the query.
// The fragment is dropped and parameters come out sorted by key. With booking B7, the tail
// "/p?b=2&a=1&b=3#x" becomes "/p?a=1&b=2&b=3&velmora_checkout=B7".
std::string embedReturnURL(std::string_view return_to, const std::vector<std::string>& allowed,
                           std::string_view booking_id) {
  const std::string_view url = TrimSpace(return_to);
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) badReturn(kReturnInvalid);
  const std::string scheme = ToLowerASCII(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") badReturn(kReturnInvalid);
  const std::string_view rest = url.substr(sep + 3);
  const auto auth_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, auth_end);
  // An '@' would place user info before the host, so the authority may hold only the host and an
  // optional port.
  if (authority.empty() || authority.find('@') != std::string_view::npos) badReturn(kReturnInvalid);
  std::string origin;
  try {
    origin = establishment::NormalizeEmbedOrigin(scheme + "://" + std::string(authority));
  } catch (...) {
    badReturn(kReturnForeign);
  }
  // This is an exact string match on the normalized origin, so the entries in allowed must already
  // be in the form NormalizeEmbedOrigin produces.
  if (std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) badReturn(kReturnForeign);

  std::string_view tail = rest.substr(auth_end);
  // find gives npos when there is no '#', and taking the minimum with the size turns that into
  // "keep the whole tail". The same idiom serves the path and each query pair below.
  tail = tail.substr(0, std::min(tail.find('#'), tail.size()));
  const auto qmark = tail.find('?');
  const std::string_view path = tail.substr(0, std::min(qmark, tail.size()));
  // The vector keeps repeated keys, with their values in the order they arrived.
  std::map<std::string, std::vector<std::string>> query;
  if (qmark != std::string_view::npos) {
    std::string_view q = tail.substr(qmark + 1);
    while (!q.empty()) {
      const auto amp = std::min(q.find('&'), q.size());
      const std::string_view pair = q.substr(0, amp);
      q = amp < q.size() ? q.substr(amp + 1) : std::string_view{};
      if (pair.empty()) continue;
      // std::find, not find(): GCC 12 at -O2 misreads the inlined memchr bound here (stringop-overread).
      const auto eq = static_cast<std::size_t>(std::find(pair.begin(), pair.end(), '=') - pair.begin());
      const auto key = PercentDecode(pair.substr(0, eq), true);
      const auto value = PercentDecode(eq < pair.size() ? pair.substr(eq + 1) : std::string_view{}, true);
      if (!key || !value) badReturn(kReturnInvalid);
      query[*key].push_back(*value);
    }
  }
  // Assigning instead of appending discards any velmora_checkout already in the query, so the
  // result carries exactly one, for this booking. It also means the query is never empty, so the
  // '?' added below is always followed by a parameter.
  query["velmora_checkout"] = {std::string(booking_id)};
  std::string out = std::string(url.substr(0, sep + 3)) + std::string(authority) + std::string(path) + "?";
  bool first = true;
  for (const auto& [key, values] : query) {
    for (const auto& v : values) {
      if (!first) out += '&';
      first = false;
      out += FormEscape(key) + "=" + FormEscape(v);
    }
  }
  return out;
}

// Builds the provider request from the booking, starts the payment and maps the answer to a
// PayOutcome. It writes nothing to the booking or session itself, so the caller must have recorded
// the payment state beforehand.
PayOutcome Service::providerPayment(const Context& ctx, const PublicEstablishment& pe, const booking::Detail& b,
                                    std::string_view purpose, Cents amount, std::string_view return_url,
                                    std::string_view locale) const {
  gateway::StartRequest req;
  req.BookingID = b.Booking.ID;
  req.BookingCode = b.Booking.Code;
  req.Purpose = std::string(purpose);
  req.Amount = amount;
  req.Currency = pe.Establishment.Currency;
  req.Description = pe.Establishment.Name + " · " + b.Booking.Code;
  req.Locale = std::string(locale);
  req.ReturnURL = std::string(return_url);
  // A return URL that already has a query gets '&': "?checkout=B7" becomes
  // "?checkout=B7&cancelled=1".
  req.CancelURL = req.ReturnURL + (req.ReturnURL.find('?') != std::string::npos ? "&" : "?") + "cancelled=1";
  // The placeholder customer stands for nobody in particular, so its email is not passed on as the
  // payer's.
  if (b.Customer.Email && !b.Customer.Email->empty() &&
      b.Booking.CustomerID != customer::PlaceholderID(pe.Establishment.ID)) {
    req.CustomerEmail = *b.Customer.Email;
  }
  if (!deps_.Payments) throw configerr::ErrNotImplemented;
  gateway::StartResult res;
  try {
    res = deps_.Payments->Start(ctx, *deps_.DB, pe.Scope, req);
  } catch (...) {
    // The failure is logged with its booking id and then rethrown unchanged, so the caller still
    // sees the provider's own error type.
    deps_.Log->Warn("provider payment not started",
                {{"booking_id", b.Booking.ID}, {"error", errors::Text(std::current_exception())}});
    throw;
  }
  PayOutcome out;
  // A mode other than "none" or "embedded" is reported as "redirect", which limits callers to
  // three values.
  out.Mode = res.Mode == "none" || res.Mode == "embedded" ? res.Mode : "redirect";
  out.Status = b.Booking.Status.empty() ? "pending_payment" : b.Booking.Status;
  out.RedirectURL = res.RedirectURL;
  out.ClientSecret = res.ClientSecret;
  out.PublishableKey = res.PublishableKey;
  out.Amount = res.Amount;
  out.HoldExpiresAt = b.Booking.HoldExpiresAt;
  return out;
}

// Runs the cheap refusals first and changes data only once they have passed. The plan then decides
// the path: at-desk and approval plans confirm at once, while the others go to the provider.
PayOutcome Service::Pay(const Context& ctx, std::string_view slug, std::string_view booking_id,
                        std::string_view token, const PayInput& in) const {
  auto [pe, row] = session(ctx, slug, booking_id, token);
  const std::string settlement = in.Settlement.empty() ? "online" : in.Settlement;
  if (settlement != "online" && settlement != "at_desk") throw configerr::Invalid("settlement", "Usa online o at_desk.");
  // The booking and its lines decide; the whole detail comes back from the change below.
  const booking::Detail b = deps_.Bookings->PlanDetailIn(ctx, *deps_.DB, pe.Scope, row.BookingID);
  const std::string& status = b.Booking.Status;
  if (status == "expired") throw availability::ErrHoldExpired;
  // pending_payment is accepted beside held so that a customer whose earlier attempt did not
  // complete can pay again.
  if (status != "held" && status != "pending_payment") throw booking::TransitionError(status, "pending_payment");
  // The terms resolved with the establishment for this request.
  const auto& terms = pe.Terms;
  if (b.Booking.CustomerID == customer::PlaceholderID(pe.Establishment.ID)) throw ErrDetailsRequired;
  // A booking with no recorded terms version compares as an empty string, so it fails against any
  // non-empty current version.
  if (terms && b.Booking.TermsVersion.value_or("") != terms->Version) throw ErrTermsChanged;

  const OnlineCatalog cat = loadCatalog(ctx, *deps_.DB, pe.Scope, {});
  const Plan plan = planOf(pe, cat, b);
  const audit::Actor actor{"customer", row.ID, reqctx::From(ctx)->ClientIP};
  if (plan.Name == kPlanAtDesk || plan.Name == kPlanApproval) {
    // Once an online payment has been started, the booking can no longer be confirmed without one,
    // even if the plan now asks for none.
    if (status == "pending_payment") throw booking::TransitionError(status, "confirmed");
    booking::Detail done;
    // Confirming the booking and completing the session share one transaction, so neither is
    // stored without the other.
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      done = deps_.Bookings->ConfirmWithoutPayment(ctx, tx, actor, pe.Scope, row.BookingID);
      row.State = "completed";
      row.UpdatedAt = deps_.Clock->Now();
      store::UpdateCheckoutSessionLater(ctx, tx, pe.Scope, row);
    });
    return {.Mode = "none", .Status = done.Booking.Status, .HoldExpiresAt = done.Booking.HoldExpiresAt};
  }
  if (settlement == "at_desk") throw ErrDeskPaymentNotAllowed;
  // Resolved before the transaction below, so a refused return page neither extends the hold nor
  // uses up an attempt.
  const std::string return_url =
      in.ReturnTo.empty() ? deps_.BaseURL + "/b/" + pe.Establishment.Slug + "?checkout=" + row.BookingID
                          : embedReturnURL(in.ReturnTo, pe.Establishment.AllowedEmbedOrigins, row.BookingID);

  // Live payments blocked: only a test booking may reach the provider.
  if (pe.LivePaymentsBlocked) {
    if (!b.Booking.Test) throw gateway::ErrTestModeRealBooking;
  } else if (!pe.Online) {
    throw ErrOnlinePaymentUnavailable;
  }
  // The counter rises in the transaction below: a row at 29 still passes and is stored as 30, and
  // the next click is refused.
  if (row.PaymentAttempts >= kMaxPayCalls) throw gateway::ErrTooManyAttempts;
  // Each click grants 30 minutes from now, capped at creation plus HoldTTL plus 30 minutes. With a
  // 15-minute HoldTTL and a session created at 10:00, the cap is 10:45: a click at 10:05 gives
  // 10:35, and one at 10:20 gives 10:45, not 10:50.
  const Instant until = std::min(deps_.Clock->Now() + kPayWindow, row.CreatedAt + deps_.HoldTTL + kPayWindow);
  booking::Detail paying;
  Plan due;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    paying = deps_.Bookings->StartPayment(ctx, tx, actor, pe.Scope, row.BookingID, until);
    // The plan is worked out again from the booking StartPayment returned, because the copy read
    // earlier may be out of date. The amount charged comes from this second plan, and a result
    // that no longer needs a positive online payment stops the transaction.
    due = planOf(pe, cat, paying);
    if ((due.Name != kPlanOnlineFull && due.Name != kPlanOnlineDeposit) || due.DueNow <= 0) throw ErrBookingChanged;
    row.State = "paying";
    row.PaymentAttempts += 1;
    row.UpdatedAt = deps_.Clock->Now();
    // The session expiry follows the booking's hold, and stays as it was when the booking has
    // none.
    row.ExpiresAt = paying.Booking.HoldExpiresAt.value_or(row.ExpiresAt);
    store::UpdateCheckoutSessionLater(ctx, tx, pe.Scope, row);
  });
  // The attempt is already stored at this point, so a provider failure still counts towards the
  // limit.
  return providerPayment(ctx, pe, paying, due.Name == kPlanOnlineDeposit ? "deposit" : "full", due.DueNow, return_url,
                         row.Locale);
}

}  // namespace velmora::checkout
