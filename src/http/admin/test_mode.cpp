/*
 * Answers the HTTP calls for an establishment's test mode: reading and switching it, issuing a
 * preview link and purging test bookings. Each handler first refuses when no service is set, then
 * does the rest inside run: decode the body if it needs one, call TestMode with the caller's
 * principal, convert the result. Reading and switching both answer the version, which the caller
 * can send back in If-Match to detect a change made in between.
 */
#include "domain/testmode/service.h"
#include "http/admin/system_handlers.h"
#include "http/api/contract/system_types.h"

namespace velmora::http::admin {

namespace {

api::TestMode TestModeToAPI(const testmode::Status& s) {
  api::TestMode out;
  out.enabled = s.Enabled;
  out.public_enabled = s.PublicEnabled;
  // The time and user of switching on are left out while test mode is off, even if the status
  // should still carry them.
  if (s.Enabled) {
    out.enabled_at = s.EnabledAt;
    out.enabled_by_user_id = s.EnabledByUserID;
  }
  out.stripe_test_configured = s.StripeTestConfigured;
  out.test_bookings_count = s.TestBookings;
  out.version = s.Version;
  return out;
}

}  // namespace

void SystemHandlers::GetTestMode(ResponseWriter& w, Request& r, std::string establishmentId) {
  if (!TestMode) return notImplemented(w, r);
  run(w, r, [&] {
    auto s = TestMode->Get(r.ctx, principalOf(r).get(), establishmentId);
    writeVersioned(w, 200, s.Version, TestModeToAPI(s));
  });
}

void SystemHandlers::UpdateTestMode(ResponseWriter& w, Request& r, std::string establishmentId,
                                    api::UpdateTestModeParams params) {
  if (!TestMode) return notImplemented(w, r);
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    api::TestModeInput body;
    if (!decode(w, r, body)) return;
    // A missing public_enabled counts as false, so sending only enabled also turns public test
    // bookings off.
    auto s = TestMode->Update(r.ctx, principalOf(r).get(), establishmentId, if_match,
                              testmode::Input{body.enabled, body.public_enabled.value_or(false)});
    writeVersioned(w, 200, s.Version, TestModeToAPI(s));
  });
}

void SystemHandlers::CreateTestModePreviewLink(ResponseWriter& w, Request& r, std::string establishmentId,
                                               api::CreateTestModePreviewLinkParams) {
  if (!TestMode) return notImplemented(w, r);
  run(w, r, [&] {
    auto link = TestMode->PreviewLink(r.ctx, principalOf(r).get(), establishmentId);
    api::TestModePreviewLink out;
    out.url = link.URL;
    out.token = link.Token;
    out.expires_at = link.ExpiresAt;
    // The token is shown once: no cache and no idempotent replay keeps it.
    showOnce(w);
    writeJSON(w, 200, out);
  });
}

void SystemHandlers::PurgeTestBookings(ResponseWriter& w, Request& r, std::string establishmentId,
                                       api::PurgeTestBookingsParams) {
  if (!TestMode) return notImplemented(w, r);
  run(w, r, [&] {
    api::TestBookingsPurgeRequest body;
    if (!decode(w, r, body)) return;
    // A dry run has to be asked for: an empty object deletes, while a missing body is stopped by
    // decode.
    auto res = TestMode->Purge(r.ctx, principalOf(r).get(), establishmentId, body.dry_run.value_or(false));
    api::TestBookingsPurgeResult out;
    out.bookings = res.Bookings;
    out.payments = res.Payments;
    out.deleted = res.Deleted;
    writeJSON(w, 200, out);
  });
}

}  // namespace velmora::http::admin
