/*
 * Translates payment-provider settings between the domain's structs and the API's, and answers the
 * requests that read, replace and test them. A handler first checks that the Online service is
 * there, then works inside run, handing the service the caller's principal and mapping its result
 * on the way out. Keys travel inward in full but come back as flags and last characters.
 */
#include "http/admin/payment_settings.h"

#include "http/admin/payments_handlers.h"

namespace velmora::http::admin {

api::PaymentSettings PaymentSettingsToAPI(const online::PaymentSettings& s) {
  api::PaymentSettings out;
  out.provider = s.Provider;
  out.mode = api::ProviderMode(s.Mode);
  out.available_providers = s.AvailableProviders;
  out.live_payments_blocked = s.LivePaymentsBlocked;
  out.webhook_url = s.WebhookURL;
  out.version = s.Version;
  out.stripe.configured = s.Stripe.Configured;
  out.stripe.embedded_mode = s.Stripe.EmbeddedMode;
  out.stripe.webhook_secret_configured = s.Stripe.WebhookSecretConfigured;
  // An empty string becomes an absent field, so a client sees no publishable_key member rather
  // than an empty one.
  out.stripe.publishable_key = NonEmpty(s.Stripe.PublishableKey);
  out.stripe.secret_key_last4 = NonEmpty(s.Stripe.SecretKeyLast4);
  out.stripe.verified_at = s.Stripe.VerifiedAt;
  return out;
}

api::PaymentSettingsTestResult PaymentSettingsTestResultToAPI(const online::TestResult& t) {
  api::PaymentSettingsTestResult out;
  out.ok = t.OK;
  out.provider = t.Provider;
  out.mode = api::ProviderMode(t.Mode);
  out.message = NonEmpty(t.Message);
  out.account_label = NonEmpty(t.AccountLabel);
  return out;
}

online::PaymentSettingsInput PaymentSettingsFromAPI(const api::PaymentSettingsInput& in) {
  online::PaymentSettingsInput out;
  out.Provider = in.provider;
  out.Mode = in.mode.Value();
  // Without a stripe member out.Stripe stays unset and the service keeps the stored keys. A member
  // with an empty secret_key is passed on as it is and counts as removal.
  if (in.stripe) {
    out.Stripe = online::StripeInput{.PublishableKey = in.stripe->publishable_key,
                                     .SecretKey = in.stripe->secret_key,
                                     .WebhookSecret = in.stripe->webhook_secret,
                                     .EmbeddedMode = in.stripe->embedded_mode};
  }
  return out;
}

// Every answer stays out of caches; none carries a key beyond its last four characters.

void PaymentsHandlers::GetPaymentSettings(ResponseWriter& w, Request& r, std::string establishmentId) {
  if (!Online) return notImplemented(w, r);
  run(w, r, [&] {
    auto s = Online->GetPayments(r.ctx, principalOf(r).get(), establishmentId);
    noStore(w);
    // The same version feeds the ETag and the body, so the two cannot disagree.
    writeVersioned(w, 200, s.Version, PaymentSettingsToAPI(s));
  });
}

void PaymentsHandlers::UpdatePaymentSettings(ResponseWriter& w, Request& r, std::string establishmentId,
                                             api::UpdatePaymentSettingsParams params) {
  if (!Online) return notImplemented(w, r);
  run(w, r, [&] {
    // Parsed ahead of the body, so a malformed If-Match is reported even when the body is bad too.
    auto if_match = ParseIfMatch(params.IfMatch);
    api::PaymentSettingsInput body;
    if (!decode(w, r, body)) return;
    auto s = Online->UpdatePayments(r.ctx, principalOf(r).get(), establishmentId, if_match,
                                    PaymentSettingsFromAPI(body));
    noStore(w);
    writeVersioned(w, 200, s.Version, PaymentSettingsToAPI(s));
  });
}

void PaymentsHandlers::TestPaymentSettings(ResponseWriter& w, Request& r, std::string establishmentId,
                                           api::TestPaymentSettingsParams) {
  if (!Online) return notImplemented(w, r);
  run(w, r, [&] {
    auto t = Online->TestPayments(r.ctx, principalOf(r).get(), establishmentId);
    noStore(w);
    // Written without a version: this is the outcome of a check, not a state to save against.
    writeJSON(w, 200, PaymentSettingsTestResultToAPI(t));
  });
}

}  // namespace velmora::http::admin
