/*
 * Carries out payments through Stripe's HTTP API: creating and cancelling them, refunding, reading
 * their state and checking a key. The constructor settles the options once, and the operations
 * then share the HTTP client, clock, base address and retry count. Each operation builds a
 * short-lived Client from the caller's credentials and sends its requests through Client::Call,
 * which encodes the form, repeats where allowed and returns a JSON object. Failures of those
 * requests go through MapErr, which turns them into the errors callers can tell apart. Where an
 * operation accepts several kinds of reference, the prefix cs_, pi_ or re_ selects the endpoint.
 */
#include "domain/stripe/driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "core/form_escape.h"
#include "core/text.h"
#include "domain/stripe/internal.h"

namespace velmora::stripe {

using nlohmann::json;

// The base class is initialized before the members, so the message is formatted while type and
// code still hold their text; only afterwards are they moved into the members.
APIError::APIError(int status, std::string type, std::string code)
    : errors::Error(fmt::format("stripe: request refused (status {}, type {}, code {})", status, type, code)),
      Status(status),
      Type(std::move(type)),
      Code(std::move(code)) {}

// Looks only at the prefix, and case matters: "sk_test_abc" gives "test", while a publishable
// "pk_live_abc" gives an empty string, meaning the mode is unknown.
std::string KeyMode(std::string_view key) {
  for (std::string_view p : {"sk_live_", "rk_live_"}) {
    if (key.starts_with(p)) return "live";
  }
  for (std::string_view p : {"sk_test_", "rk_test_"}) {
    if (key.starts_with(p)) return "test";
  }
  return "";
}

namespace detail {

// Text made only of whitespace returns early, since there is no first character to start from. The
// end position is inclusive, hence the + 1: for " ab " the positions are 1 and 2 and the length is
// 2.
std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Answers are read leniently: a non-object, a missing key, a null or a value of another type gives
// an empty string instead of an exception. Callers cannot tell these cases apart.
std::string Str(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Accepts JSON integers only. A fraction such as 5.0 or a number in quotes counts as absent and
// gives 0.
std::int64_t Int(const json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Stripe sends a related object either as its bare id or, when expanded, as a full object. Both
// forms end up as the id; a null or missing field gives an empty string.
std::string IdOf(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  return Str(*it, "id");
}

// The provider's form bodies and ids in paths: unreserved bytes kept, spaces too as %20.
std::string EscapeField(std::string_view s) { return PercentEscape(s, "-_.~"); }

// Stripe accepts an expiry between 30 minutes and 24 hours after creation, so the lower limit of
// 31 leaves a minute for the request to arrive. At 10:00, a wish for 10:10 or unreadable text
// becomes 10:31, and one for two days later becomes 10:00 tomorrow.
Instant SessionExpiry(Instant now, std::string_view text) {
  const Instant earliest = now + std::chrono::minutes(31);
  const Instant latest = now + std::chrono::hours(24);
  auto t = ParseRFC3339(text);
  if (!t || *t < earliest) return earliest;
  if (*t > latest) return latest;
  return *t;
}

// Keeps only the language part and checks it against the list: "it-IT" becomes "it" and "pt_BR"
// becomes "pt". Anything else, including empty text or "ja", becomes "auto", which lets Stripe
// choose from the browser.
std::string CheckoutLocale(std::string_view text) {
  auto s = ToLowerASCII(Trim(text));
  auto cut = s.find_first_of("-_");
  if (cut != std::string::npos && cut > 0) s.resize(cut);
  static constexpr std::string_view kKnown[] = {"de", "en", "es", "fr", "it", "nl", "pl", "pt"};
  for (auto k : kKnown) {
    if (s == k) return s;
  }
  return "auto";
}

// Never returns: every path throws, and Client::Call and RefundedTotal rely on that by continuing
// as if the failure were dealt with. The failure must not be null, because it is rethrown here to
// sort it by type.
void MapErr(const Context& ctx, std::string_view op, std::exception_ptr failure) {
  const std::string prefix = "stripe: " + std::string(op);
  try {
    std::rethrow_exception(failure);
  } catch (const ProviderFailure& f) {
    // Has to come before the status checks, which would otherwise report a reused idempotency key
    // as an ordinary APIError.
    if (f.Type == "idempotency_error") throw errors::Prefix(prefix, std::make_exception_ptr(IdempotencyError()));
    if (f.Status == 401) throw errors::Prefix(prefix, std::make_exception_ptr(ErrSecretKeyRefused));
    // Separates a refusal that repeating will not change from a temporary fault. A 402 with type
    // card_error becomes an APIError with its code; a 429, any status from 500 up, or the types
    // api_error and rate_limit become ErrServiceUnavailable.
    if (f.Status < 500 && f.Status != 429 && f.Type != "api_error" && f.Type != "rate_limit") {
      throw errors::Prefix(prefix, std::make_exception_ptr(APIError(f.Status, f.Type, f.Code)));
    }
    throw errors::Prefix(fmt::format("{} (status {})", prefix, f.Status), std::make_exception_ptr(ErrServiceUnavailable));
  } catch (...) {
    // The caller gave up (or its deadline cut the transfer short): its reason, not ours.
    if (errors::Is(failure, ErrCanceled) || errors::Is(failure, ErrDeadlineExceeded)) throw errors::Prefix(prefix, failure);
    // The transfer can fail with some other exception once the context has ended. The context's
    // own reason is then reported, not an unavailable service.
    if (auto done = ctx.Err()) throw errors::Prefix(prefix, done);
    // Network failures and unreadable answers: their own texts may carry the address, not the cause.
    throw errors::Prefix(prefix, std::make_exception_ptr(ErrServiceUnavailable));
  }
}

}  // namespace detail

using detail::Form;
using detail::IdOf;
using detail::Int;
using detail::Str;

Driver::Driver(Options options) : options_(std::move(options)) {
  if (!options_.HTTPClient) {
    event::CurlClientOptions co;
    co.Timeout = kRequestTimeout;
    // Limits an answer to 1 MiB, as 1 << 20 is 1,048,576 bytes.
    co.MaxResponseBytes = 1u << 20;
    // The address is the operator's setting, not outside input: a loopback test double is allowed.
    co.Egress.AllowPrivate = true;
    options_.HTTPClient = std::make_shared<event::CurlClient>(co);
  }
  if (options_.BaseURL.empty()) options_.BaseURL = std::string(kDefaultBaseURL);
  base_ = options_.BaseURL;
  // The request paths begin with a slash, so one trailing slash is dropped to avoid a double one
  // in the joined address.
  if (base_.ends_with('/')) base_.pop_back();
  if (!options_.Clock) options_.Clock = clock::System();
  // Only an unset value gets the default of 1; an explicit 0 stays 0 and turns repeats off.
  if (!options_.MaxNetworkRetries) options_.MaxNetworkRetries = 1;
  // Holds the count between 0 and 10, so -3 becomes 0 and 25 becomes 10. The count excludes the
  // first attempt, so 10 allows up to 11 requests.
  retries_ = static_cast<int>(std::clamp<std::int64_t>(*options_.MaxNetworkRetries, 0, 10));
}

namespace detail {

// Borrows the HTTP client as a raw pointer, so the Driver must outlive this object; the methods
// below keep it as a local. A missing key and a blank one are treated alike and throw before any
// request is sent.
Client::Client(const Driver& d, std::string_view base, int retries, const ext::Credentials& creds)
    : http_(d.Settings().HTTPClient.get()), base_(base), retries_(retries) {
  auto it = creds.find("secret_key");
  key_ = it == creds.end() ? "" : Trim(it->second);
  if (key_.empty()) throw ErrMissingCredentials;
}

// Returns the parsed object of a 2xx answer and throws in all other cases. Only exceptions from
// the transport lead to another attempt; an answer with an error status, even 503, is final. The
// form is sent with POST alone, so a GET must carry its parameters in the path.
json Client::Call(const Context& ctx, std::string_view op, std::string_view method, std::string_view path,
                  const Form& form, std::string_view idempotency_key) const {
  // Headers and body are prepared once, before the loop, so a repeat carries the same
  // Idempotency-Key and the same content. That lets Stripe recognize it and return the first
  // result instead of creating a second object.
  std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + key_}};
  if (!idempotency_key.empty()) headers.emplace_back("Idempotency-Key", std::string(idempotency_key));
  std::string body;
  for (const auto& [k, v] : form) {
    if (!body.empty()) body += '&';
    // Keys are escaped as well as values, so "metadata[booking_id]" travels as
    // "metadata%5Bbooking_id%5D".
    body += EscapeField(k) + "=" + EscapeField(v);
  }
  const std::string url = base_ + std::string(path);
  const bool post = method == "POST";
  if (post) headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // A create without a key is not repeated: a lost answer may hide a created object.
  const bool repeatable = !post || !idempotency_key.empty() || path.ends_with("/cancel") || path.ends_with("/expire");
  for (int attempt = 0;; ++attempt) {
    event::HTTPResponse r;
    try {
      r = post ? http_->Post(ctx, event::HTTPPost{.URL = url, .Headers = headers, .Body = body})
               : http_->Get(ctx, event::HTTPGet{.URL = url, .Headers = headers});
    } catch (...) {
      // With retries_ at 1, attempt 0 may be followed by attempt 1, whose failure goes to MapErr.
      // There is no pause in between, and no repeat once the context is done or its deadline has
      // passed.
      if (repeatable && attempt < retries_ && !ctx.Done() && !errors::Is(std::current_exception(), ErrDeadlineExceeded)) {
        continue;
      }
      MapErr(ctx, op, std::current_exception());
    }
    // Parsing with exceptions off yields a discarded value for invalid JSON. An HTML error page
    // thus still reaches MapErr with its status, only with empty type and code.
    json j = json::parse(r.Body, nullptr, false);
    if (r.Status >= 200 && r.Status < 300) {
      // A success status without a JSON object is of no use to the callers. The plain error is not
      // a ProviderFailure, so MapErr reports it as ErrServiceUnavailable unless the context has
      // ended.
      if (!j.is_object()) MapErr(ctx, op, std::make_exception_ptr(errors::Error("unreadable answer")));
      return j;
    }
    const json err = j.is_object() && j.contains("error") ? j["error"] : json::object();
    MapErr(ctx, op, std::make_exception_ptr(ProviderFailure(r.Status, Str(err, "type"), Str(err, "code"))));
  }
}

// Escaping keeps a reference within one path segment: a slash in it becomes %2F and a question
// mark %3F.
std::string PathID(std::string_view ref) { return EscapeField(ref); }

}  // namespace detail

// "embedded" creates a PaymentIntent and returns its client secret; any other preferred mode
// creates a Checkout Session and returns an address to redirect to. The amount goes to Stripe
// unchanged, in the currency's smallest unit, so 1250 with "eur" is 12.50 euros. Credentials are
// checked before the amount.
ext::CreatePaymentResult Driver::CreatePayment(const Context& ctx, const ext::CreatePaymentRequest& req) {
  detail::Client c(*this, base_, retries_, req.Credentials);
  if (req.Amount < 1) throw errors::Error("stripe: amount must be positive");
  const std::string currency = req.Currency.empty() ? "eur" : ToLowerASCII(req.Currency);
  std::string description = detail::Trim(req.Description);
  if (description.empty()) description = "Prenotazione " + req.BookingCode;

  // The caller's entries go in first and the driver's ids after them, so the ids win on a clash.
  // "locale" and "expires_at" are left out because they steer the session and do not describe the
  // booking.
  std::map<std::string, std::string> meta;
  for (const auto& [k, v] : req.Metadata) {
    if (k != "locale" && k != "expires_at") meta[k] = v;
  }
  meta["establishment_id"] = req.EstablishmentID;
  meta["booking_id"] = req.BookingID;
  if (!req.BookingCode.empty()) meta["booking_code"] = req.BookingCode;
  // Reads the request's own metadata, since the two steering keys are not copied into meta. An
  // absent key gives an empty string, which leads to the "auto" locale or the earliest expiry.
  auto steer = [&](const char* key) {
    auto it = req.Metadata.find(key);
    return it == req.Metadata.end() ? std::string() : it->second;
  };

  Form f;
  // Appends to f, so it must run after f has been assigned in either branch; the assignment
  // replaces whatever was there.
  auto add_meta = [&](const std::string& prefix) {
    for (const auto& [k, v] : meta) f.emplace_back(prefix + "[" + k + "]", v);
  };
  ext::CreatePaymentResult out;
  if (req.PreferredMode == "embedded") {
    f = {{"amount", std::to_string(req.Amount)}, {"currency", currency}, {"description", description}};
    add_meta("metadata");
    f.emplace_back("automatic_payment_methods[enabled]", "true");
    if (!req.CustomerEmail.empty()) f.emplace_back("receipt_email", req.CustomerEmail);
    auto pi = c.Call(ctx, "create payment intent", "POST", "/v1/payment_intents", f, req.IdempotencyKey);
    out.ProviderRef = Str(pi, "id");
    out.Mode = "embedded";
    out.ClientSecret = Str(pi, "client_secret");
    return out;
  }
  const Instant expires = detail::SessionExpiry(options_.Clock->Now(), steer("expires_at"));
  // The whole sum is sent as one line item with quantity 1, so unit_amount is the total.
  f = {{"mode", "payment"},
       {"line_items[0][quantity]", "1"},
       {"line_items[0][price_data][currency]", currency},
       {"line_items[0][price_data][unit_amount]", std::to_string(req.Amount)},
       {"line_items[0][price_data][product_data][name]", description},
       {"success_url", req.ReturnURL},
       {"cancel_url", req.CancelURL},
       {"client_reference_id", req.BookingID},
       {"locale", detail::CheckoutLocale(steer("locale"))},
       {"expires_at", std::to_string(UnixSeconds(expires))}};
  add_meta("metadata");
  // Stripe does not copy a session's metadata to the PaymentIntent it creates. Sending it twice
  // lets the booking be recognized from either object.
  add_meta("payment_intent_data[metadata]");
  f.emplace_back("payment_intent_data[description]", description);
  if (!req.CustomerEmail.empty()) f.emplace_back("customer_email", req.CustomerEmail);
  auto cs = c.Call(ctx, "create checkout session", "POST", "/v1/checkout/sessions", f, req.IdempotencyKey);
  out.ProviderRef = Str(cs, "id");
  out.Mode = "redirect";
  out.RedirectURL = Str(cs, "url");
  // Uses the expiry Stripe confirms in its answer, not the one requested. If it is missing,
  // ExpiresAt stays as it was initialized.
  if (auto at = Int(cs, "expires_at"); at > 0) out.ExpiresAt = FromUnixSeconds(at);
  return out;
}

// A session is expired and an intent is cancelled, each at its own endpoint. No idempotency key is
// sent, but Call still repeats these requests because it recognizes the path endings. A refusal by
// Stripe, such as for a payment already completed, reaches the caller as an exception.
void Driver::CancelPayment(const Context& ctx, std::string_view ref, const ext::Credentials& creds) {
  detail::Client c(*this, base_, retries_, creds);
  if (ref.starts_with("cs_")) {
    c.Call(ctx, "cancel payment", "POST", "/v1/checkout/sessions/" + detail::PathID(ref) + "/expire", {}, "");
  } else if (ref.starts_with("pi_")) {
    c.Call(ctx, "cancel payment", "POST", "/v1/payment_intents/" + detail::PathID(ref) + "/cancel", {}, "");
  } else {
    throw errors::Error("stripe: cancel: unknown reference kind");
  }
}

namespace {

// Anything not known to be final counts as pending, including "requires_action" and a missing
// status, so an unfamiliar value is never reported as a finished refund.
std::string RefundStatus(std::string_view s) {
  if (s == "succeeded") return "succeeded";
  if (s == "failed" || s == "canceled") return "failed";
  return "pending";
}

// Refunds are created against a PaymentIntent, so a session reference costs one extra lookup;
// other references pass through unchanged. A session without an intent has nothing to refund and
// raises an APIError like one from Stripe, with the prefix added by hand because MapErr is not
// involved.
std::string PaymentIntentOf(const Context& ctx, const detail::Client& c, std::string_view ref) {
  if (!ref.starts_with("cs_")) return std::string(ref);
  auto cs = c.Call(ctx, "retrieve checkout session", "GET", "/v1/checkout/sessions/" + detail::PathID(ref), {}, "");
  auto pi = IdOf(cs, "payment_intent");
  if (!pi.empty()) return pi;
  throw errors::Prefix("stripe: refund",
                       std::make_exception_ptr(APIError(400, "invalid_request_error", "no_payment_intent")));
}

}  // namespace

ext::RefundResult Driver::Refund(const Context& ctx, const ext::RefundRequest& req) {
  detail::Client c(*this, base_, retries_, req.Credentials);
  if (req.Amount <= 0) throw errors::Error("stripe: refund amount must be positive");
  const auto pi = PaymentIntentOf(ctx, c, req.ProviderRef);
  Form f{{"payment_intent", pi},
         {"amount", std::to_string(req.Amount)},
         {"reason", "requested_by_customer"},
         {"metadata[establishment_id]", req.EstablishmentID},
         {"metadata[payment_id]", req.PaymentID}};
  // This POST is repeated after a transport failure only if the request carries an idempotency
  // key; otherwise a lost answer could lead to a second refund.
  auto re = c.Call(ctx, "create refund", "POST", "/v1/refunds", f, req.IdempotencyKey);
  return ext::RefundResult{.ProviderRef = Str(re, "id"), .Status = RefundStatus(Str(re, "status"))};
}

// An empty result means that nothing final has happened yet, so the caller can ask again later. An
// unknown prefix throws instead. The event time starts as the moment of this check.
std::optional<ext::PaymentEvent> Driver::PaymentStatus(const Context& ctx, std::string_view ref,
                                                       const ext::Credentials& creds) {
  detail::Client c(*this, base_, retries_, creds);
  ext::PaymentEvent ev;
  ev.OccurredAt = options_.Clock->Now();
  if (ref.starts_with("cs_")) {
    auto cs = c.Call(ctx, "retrieve checkout session", "GET", "/v1/checkout/sessions/" + detail::PathID(ref), {}, "");
    detail::FromSession(ev, cs);
    const auto status = Str(cs, "status");
    const auto paid = Str(cs, "payment_status");
    // A "complete" session alone does not prove payment: with delayed methods the customer has
    // finished while payment_status is still "unpaid". That case falls through to the empty
    // result.
    if (status == "complete" && (paid == "paid" || paid == "no_payment_required")) {
      ev.Type = "payment.succeeded";
    } else if (status == "expired") {
      ev.Type = "payment.failed";
      ev.FailureReason = "expired";
      ev.Metadata["outcome"] = "expired";
    } else {
      return std::nullopt;
    }
    return ev;
  }
  if (ref.starts_with("pi_")) {
    auto pi = c.Call(ctx, "retrieve payment intent", "GET", "/v1/payment_intents/" + detail::PathID(ref), {}, "");
    detail::FromPaymentIntent(ev, pi);
    const auto status = Str(pi, "status");
    // Only "succeeded" and "canceled" are final for an intent. States such as "processing" or
    // "requires_action" give the empty result.
    if (status == "succeeded") {
      ev.Type = "payment.succeeded";
    } else if (status == "canceled") {
      ev.Type = "payment.failed";
      ev.FailureReason = "canceled";
    } else {
      return std::nullopt;
    }
    return ev;
  }
  if (ref.starts_with("re_")) {
    auto re = c.Call(ctx, "retrieve refund", "GET", "/v1/refunds/" + detail::PathID(ref), {}, "");
    detail::FromRefund(ev, re);
    const auto status = RefundStatus(Str(re, "status"));
    if (status == "succeeded") {
      ev.Type = "payment.refunded";
      ev.Metadata["outcome"] = "refund_single";
    } else if (status == "failed") {
      ev.Type = "payment.failed";
      // A failed refund shares the type "payment.failed" with a failed payment, so the outcome
      // entry is what tells them apart.
      ev.Metadata["outcome"] = "refund_failed";
      auto why = Str(re, "failure_reason");
      ev.FailureReason = why.empty() ? "refund_failed" : why;
    } else {
      return std::nullopt;
    }
    return ev;
  }
  throw errors::Error("stripe: status: unknown reference kind");
}

// Reads the running total that Stripe keeps on the latest charge, in the smallest currency unit:
// two refunds of 500 and 300 give 800. The expand parameter, with its brackets escaped as %5B%5D,
// asks for the charge inside the same answer, which saves a second request.
std::int64_t Driver::RefundedTotal(const Context& ctx, std::string_view ref, const ext::Credentials& creds) {
  detail::Client c(*this, base_, retries_, creds);
  std::string op;
  json charge;
  if (ref.starts_with("cs_")) {
    op = "retrieve checkout session";
    auto cs = c.Call(ctx, op, "GET",
                     "/v1/checkout/sessions/" + detail::PathID(ref) + "?expand%5B%5D=payment_intent.latest_charge",
                     {}, "");
    charge = cs.value("payment_intent", json());
    // Goes one level deeper only if the intent arrived as an object, because value() throws on
    // anything else. A null intent stays null and counts as no charge; a bare id stays a string
    // and is refused below.
    if (charge.is_object()) charge = charge.value("latest_charge", json());
  } else if (ref.starts_with("pi_")) {
    op = "retrieve payment intent";
    auto pi = c.Call(ctx, op, "GET", "/v1/payment_intents/" + detail::PathID(ref) + "?expand%5B%5D=latest_charge",
                     {}, "");
    charge = pi.value("latest_charge", json());
  } else {
    throw errors::Error("stripe: refunded total: unknown reference kind");
  }
  // No charge: nothing was taken, so nothing was refunded.
  if (charge.is_null()) return 0;
  // An id where the expanded object belongs would read as nothing refunded: refuse to guess.
  if (!charge.is_object() || !charge.contains("amount_refunded") || !charge["amount_refunded"].is_number_integer()) {
    // MapErr throws, so the final return is reached only with an integer amount.
    detail::MapErr(ctx, op, std::make_exception_ptr(errors::Error("unreadable answer")));
  }
  return charge["amount_refunded"].get<std::int64_t>();
}

// Reading the account proves that Stripe accepts the key; a refused one surfaces as an exception.
// The label is the first non-empty of dashboard name, business name and account id, followed by
// the mode if the prefix reveals it, as in "Lido (test)".
std::string Driver::VerifyCredentials(const Context& ctx, const ext::Credentials& creds) {
  detail::Client c(*this, base_, retries_, creds);
  auto acct = c.Call(ctx, "retrieve account", "GET", "/v1/account", {}, "");
  std::string label;
  if (acct.contains("settings") && acct["settings"].is_object()) label = Str(acct["settings"].value("dashboard", json()), "display_name");
  if (label.empty() && acct.contains("business_profile")) label = Str(acct["business_profile"], "name");
  if (label.empty()) label = Str(acct, "id");
  auto it = creds.find("secret_key");
  const auto mode = KeyMode(it == creds.end() ? "" : it->second);
  return mode.empty() ? label : label + " (" + mode + ")";
}

}  // namespace velmora::stripe
