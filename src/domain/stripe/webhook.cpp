/*
 * Turns a signed Stripe notification into a payment event, or throws. ParseWebhook checks the
 * secret and the body size, has Verify check the signature over the raw bytes, and only then
 * parses the JSON and passes it to MapEvent. MapEvent picks a branch by event type, and the From
 * helpers fill in reference, currency, amount and metadata. A refused signature gives
 * ErrInvalidWebhookSignature, while a signed body that maps to no payment event gives
 * ErrIgnoredWebhookEvent, so callers can tell the two apart. Nothing is remembered between calls,
 * so spotting repeated notifications is left to the caller.
 */
#include <charconv>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "crypto/hash.h"
#include "domain/stripe/driver.h"
#include "domain/stripe/internal.h"

namespace velmora::stripe {

using nlohmann::json;

namespace detail {

namespace {

// "t=..., v1=..." parts, trimmed and cut at their first "=".
std::vector<std::pair<std::string, std::string>> HeaderParts(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  // The bound is inclusive, so an empty header or a trailing comma still yields one last, empty
  // part. Without a further comma, start moves past the end and the loop stops.
  for (std::size_t start = 0; start <= header.size();) {
    auto comma = header.find(',', start);
    if (comma == std::string_view::npos) comma = header.size();
    auto part = Trim(header.substr(start, comma - start));
    auto eq = part.find('=');
    if (eq == std::string::npos) {
      out.emplace_back(part, "");
    } else {
      // The part is trimmed as a whole but the name is not trimmed again: "t = 5" gives the name
      // "t ", which does not count as "t".
      out.emplace_back(part.substr(0, eq), part.substr(eq + 1));
    }
    start = comma + 1;
  }
  return out;
}

// Walks the object's metadata into the event; keys already there stay.
void CopyMetadata(ext::PaymentEvent& ev, const json& obj) {
  auto it = obj.find("metadata");
  if (it == obj.end() || !it->is_object()) return;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) continue;
    const auto value = v.get<std::string>();
    if (k == "booking_id") ev.BookingID = value;
    if (k == "establishment_id") ev.EstablishmentID = value;
    ev.Metadata.emplace(k, value);
  }
}

void Common(ext::PaymentEvent& ev, const json& obj) {
  ev.ProviderRef = Str(obj, "id");
  ev.Currency = ToUpperASCII(Str(obj, "currency"));
  CopyMetadata(ev, obj);
}

}  // namespace

std::optional<std::int64_t> SignatureTimestamp(std::string_view header) {
  for (const auto& [name, value] : HeaderParts(header)) {
    if (name != "t") continue;
    std::int64_t t = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), t);
    // The number must fill the whole value. "5s" stops early, and an empty value or one beyond 64
    // bits sets an error; the result is then nullopt, without trying a later "t".
    if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

void FromSession(ext::PaymentEvent& ev, const json& cs) {
  Common(ev, cs);
  ev.Amount = Int(cs, "amount_total");
  // Runs after Common, so a booking_id in the metadata wins over the session's own reference.
  if (ev.BookingID.empty()) ev.BookingID = Str(cs, "client_reference_id");
  if (auto pi = IdOf(cs, "payment_intent"); !pi.empty()) ev.Metadata["payment_intent"] = pi;
}

void FromPaymentIntent(ext::PaymentEvent& ev, const json& pi) {
  Common(ev, pi);
  ev.Amount = Int(pi, "amount_received");
  // An intent that has received nothing reports its requested amount: amount_received 0 with
  // amount 5000 gives 5000.
  if (ev.Amount == 0) ev.Amount = Int(pi, "amount");
  ev.Metadata["payment_intent"] = Str(pi, "id");
}

void FromRefund(ext::PaymentEvent& ev, const json& re) {
  Common(ev, re);
  ev.Amount = Int(re, "amount");
  if (auto pi = IdOf(re, "payment_intent"); !pi.empty()) ev.Metadata["payment_intent"] = pi;
}

namespace {

ext::PaymentEvent MapEvent(const json& evt) {
  ext::PaymentEvent ev;
  const auto type = Str(evt, "type");
  ev.ProviderEventID = Str(evt, "id");
  ev.OccurredAt = FromUnixSeconds(Int(evt, "created"));
  // Set before the metadata is copied: CopyMetadata keeps existing keys, so a stripe_type in the
  // object's metadata cannot replace the real one.
  ev.Metadata["stripe_type"] = type;
  // Reading a missing key of a const json is undefined, so this relies on ParseWebhook having
  // checked that data exists.
  const json& data = evt["data"];
  const json obj = data.is_object() && data.contains("object") ? data["object"] : json();
  if (!obj.is_object() || Str(obj, "id").empty()) throw ext::ErrIgnoredWebhookEvent;

  if (type == "checkout.session.completed") {
    FromSession(ev, obj);
    const auto paid = Str(obj, "payment_status");
    ev.Type = paid == "paid" || paid == "no_payment_required" ? "payment.succeeded" : "payment.pending";
  } else if (type == "checkout.session.async_payment_succeeded") {
    FromSession(ev, obj);
    ev.Type = "payment.succeeded";
  } else if (type == "checkout.session.async_payment_failed") {
    FromSession(ev, obj);
    ev.Type = "payment.failed";
    ev.FailureReason = "async_payment_failed";
  } else if (type == "checkout.session.expired") {
    FromSession(ev, obj);
    ev.Type = "payment.failed";
    ev.FailureReason = "expired";
    // Assigned after FromSession so that it overrides an outcome copied from the metadata.
    ev.Metadata["outcome"] = "expired";
  } else if (type == "payment_intent.succeeded") {
    FromPaymentIntent(ev, obj);
    ev.Type = "payment.succeeded";
  } else if (type == "payment_intent.payment_failed") {
    FromPaymentIntent(ev, obj);
    ev.Type = "payment.failed";
    ev.Metadata["outcome"] = "attempt_failed";
    std::string code;
    if (auto it = obj.find("last_payment_error"); it != obj.end()) code = Str(*it, "code");
    ev.FailureReason = code.empty() ? "payment_failed" : code;
  } else if (type == "refund.failed") {
    FromRefund(ev, obj);
    ev.Type = "payment.failed";
    ev.Metadata["outcome"] = "refund_failed";
    auto why = Str(obj, "failure_reason");
    ev.FailureReason = why.empty() ? "refund_failed" : why;
  } else if (type == "charge.refunded") {
    // A refunded charge is reported under its payment intent, not its own id. The amount is the
    // charge's running total: refunds of 3000 and then 2000 report 5000.
    const auto pi = IdOf(obj, "payment_intent");
    if (pi.empty()) throw ext::ErrIgnoredWebhookEvent;
    ev.Type = "payment.refunded";
    ev.ProviderRef = pi;
    ev.Amount = Int(obj, "amount_refunded");
    ev.Currency = ToUpperASCII(Str(obj, "currency"));
    CopyMetadata(ev, obj);
    ev.Metadata["outcome"] = "refund_total";
    ev.Metadata["payment_intent"] = pi;
    ev.Metadata["amount_captured"] = std::to_string(Int(obj, "amount_captured"));
  } else {
    throw ext::ErrIgnoredWebhookEvent;
  }
  return ev;
}

}  // namespace

}  // namespace detail

void Driver::Verify(std::string_view body, std::string_view header, std::string_view secret) const {
  std::string t_text;
  std::vector<std::string> signatures;
  bool seen_t = false;
  for (auto& [name, value] : detail::HeaderParts(header)) {
    if (name == "t" && !seen_t) {
      seen_t = true;
      t_text = value;
    } else if (name == "v1") {
      signatures.push_back(value);
    }
  }
  // The digest covers the timestamp text exactly as sent, a dot and the raw body; reformatting
  // either one would change it.
  const auto expected = crypto::HmacSha256Hex(secret, t_text + "." + std::string(body));
  bool match = false;
  // The comparison stands left of the || so that it runs for each signature, even after a match.
  for (const auto& s : signatures) match = crypto::ConstantTimeEqual(s, expected) || match;
  if (!seen_t || !match) throw ext::ErrInvalidWebhookSignature;
  const auto ts = detail::SignatureTimestamp(header);
  if (!ts) throw ext::ErrInvalidWebhookSignature;
  const auto now = UnixSeconds(options_.Clock->Now());
  const auto tol = kSignatureTolerance.count();
  if (*ts < now - tol || *ts > now + tol) throw ext::ErrInvalidWebhookSignature;
}

ext::PaymentEvent Driver::ParseWebhook(const Context&, const HTTPRequestView& req, const ext::Credentials& creds) {
  auto it = creds.find("webhook_secret");
  const auto secret = detail::Trim(it == creds.end() ? "" : it->second);
  if (secret.empty()) {
    // The joined error matches both sentinels, so a caller can tell a missing secret from a bad
    // signature.
    throw errors::Join({std::make_exception_ptr(ext::ErrInvalidWebhookSignature), std::make_exception_ptr(ErrMissingCredentials)},
                       ext::ErrInvalidWebhookSignature.Text() + ": " + ErrMissingCredentials.Text());
  }
  if (req.body.size() > kMaxWebhookBody) throw errors::WithDetail(ext::ErrInvalidWebhookSignature, "unreadable body");
  Verify(req.body, req.Header("Stripe-Signature").value_or(""), secret);
  // With exceptions off, malformed JSON gives a discarded value, which the is_object check below
  // rejects.
  const json evt = json::parse(req.body, nullptr, false);
  if (!evt.is_object() || detail::Str(evt, "id").empty() || !evt.contains("data")) throw ext::ErrIgnoredWebhookEvent;
  return detail::MapEvent(evt);
}

}  // namespace velmora::stripe
