#include "http/httpserver/httpserver.h"

#include "domain/auth/ratelimit.h"
#include "domain/auth/service.h"
#include "domain/device/service.h"
#include "domain/fiscalbridge/service.h"
#include "domain/establishment/service.h"
#include "domain/event/bus.h"
#include "domain/gateway/webhook.h"
#include "http/admin/handlers.h"
#include "http/api/contract/server.h"
#include "http/api/router.h"
#include "http/desktop/handlers.h"
#include "http/httpserver/tickets.h"
#include "http/device/handlers.h"
#include "http/public/handlers.h"
#include "http/public/profile.h"
#include "http/middleware/auth.h"
#include "http/middleware/basic.h"
#include "http/middleware/limits.h"
#include "http/middleware/security.h"
#include "http/problem/problem.h"
#include "http/server/routes.h"
#include "http/sse/sse.h"
#include "http/static/static.h"
#include "http/webhooks/handlers.h"

namespace velmora::http::httpserver {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kBodyLimit = 1 << 20;
constexpr std::int64_t kUploadLimit = 5 << 20;

// The device service's authenticators speak the middleware's port.
template <class T>
class AuthenticatorOf : public middleware::Authenticator {
 public:
  explicit AuthenticatorOf(T t) : t_(std::move(t)) {}
  auth::Principal AuthenticateAPIKey(const Context& ctx, std::string_view token) override {
    return t_.AuthenticateAPIKey(ctx, token);
  }
  auth::Principal AuthenticateSession(const Context& ctx, std::string_view token) override {
    return t_.AuthenticateSession(ctx, token);
  }

 private:
  T t_;
};

// Sessions and API keys only, when there is no device service.
class IdentityOnly : public middleware::Authenticator {
 public:
  explicit IdentityOnly(auth::Service* s) : s_(s) {}
  auth::Principal AuthenticateAPIKey(const Context& ctx, std::string_view token) override {
    if (s_ == nullptr) throw auth::ErrUnauthenticated;
    return s_->AuthenticateAPIKey(ctx, token);
  }
  auth::Principal AuthenticateSession(const Context& ctx, std::string_view token) override {
    if (s_ == nullptr) throw auth::ErrUnauthenticated;
    return s_->AuthenticateSession(ctx, token);
  }

 private:
  auth::Service* s_;
};

// The operation set of the route table: the panel's handler set plus what the server itself
// answers; every operation without a handler answers not_implemented.
class Operations : public admin::Handlers {
 public:
  Operations(const Services& d, const Options& o, std::shared_ptr<sse::Server> stream)
      : healthz_(server::Healthz(o.Version)),
        readyz_(server::Readyz(o.Readiness)),
        webhooks_(d.Gateway, o.Log, o.Clock) {
    Auth = d.Auth;
    Establishments = d.Establishments;
    Team = d.Team;
    Seasons = d.Seasons;
    Catalog = d.Catalog;
    Mapping = d.Mapping;
    Agreements = d.Agreements;
    Customers = d.Customers;
    Credits = d.Credits;
    Partners = d.Partners;
    Pricing = d.Pricing;
    Policies = d.Policies;
    Setup = d.Setup;
    SpotFinder = d.SpotFinder;
    Inventory = d.Inventory;
    Bookings = d.Bookings;
    Payments = d.Payments;
    Cash = d.Cash;  // cash desk
    Fiscal = d.Fiscal;
    // online payment reconciliation: the gateway that takes the payment notifications
    Gateway = std::dynamic_pointer_cast<gateway::Service>(d.Gateway);

    Passes = d.Passes;

    // The bridge service answers the panel's status; a device-only bridge does not.
    FiscalBridge = std::dynamic_pointer_cast<fiscalbridge::Service>(d.FiscalBridge);
    Reports = d.Reports;  // reports
    APIKeys = d.APIKeys;
    Stream = std::move(stream);
    Log = o.Log;
    SecureCookies = o.SecureCookies;
    Meta = d.Meta;
    Devices = d.Devices;
    Webhooks = d.Webhooks;
    Updates = d.Updates;

    Rollover = d.Rollover;  // season rollover

    Renewals = d.Renewals;  // renewal campaigns and proposals

    Waitlist = d.Waitlist;  // waitlist entries, offers and settings

    DailySale = d.DailySale;  // day sales

    Tickets = d.Tickets;  // day tickets
    TicketAssign = d.TicketAssign;  // ticket assignment

    Online = d.Online;  // online booking settings

    Notify = d.Notify;  // notifications

    Refunds = d.Refunds;  // guaranteed refunds

    Printing = d.Printing;  // receipt printers

    TestMode = d.TestMode;  // test mode

    Imports = d.Imports;  // import jobs

    device_.Devices = d.Devices;
    device_.FiscalBridge = d.FiscalBridge;
    device_.Log = o.Log;
    desktop_.Control = o.Desktop;
    desktop_.Auth = d.Auth;
    desktop_.Users = o.DesktopUsers;
    desktop_.Log = o.Log;
    desktop_.SecureCookies = o.SecureCookies;

    // the public site
    public_.Establishments = d.Establishments;
    public_.TenantResolver = o.TenantResolver;
    public_.Log = o.Log;
    public_.Checkout = d.Checkout;
    public_.PublicBaseURL = o.PublicBaseURL;
    public_.Credits = d.Credits;  // manage area
    public_.Renewals = d.Renewals;  // renewal page
    public_.Waitlist = d.Waitlist;  // waitlist join and personal link

    public_.TestMode = o.PublicTestMode;  // checkout
  }

  void GetHealthz(api::ResponseWriter& w, api::Request& r) override { healthz_(w, r); }
  void GetReadyz(api::ResponseWriter& w, api::Request& r) override { readyz_(w, r); }

  // Payment webhooks.
  void ReceivePaymentWebhook(api::ResponseWriter& w, api::Request& r, std::string provider,
                             std::string establishmentId) override {
    webhooks_.ReceivePaymentWebhook(w, r, std::move(provider), std::move(establishmentId));
  }

  // The device area.
  void PairDevice(api::ResponseWriter& w, api::Request& r) override { device_.PairDevice(w, r); }
  void CreateDemoPairingCode(api::ResponseWriter& w, api::Request& r) override { device_.CreateDemoPairingCode(w, r); }
  void GetCurrentDevice(api::ResponseWriter& w, api::Request& r) override { device_.GetCurrentDevice(w, r); }
  void UnpairCurrentDevice(api::ResponseWriter& w, api::Request& r) override { device_.UnpairCurrentDevice(w, r); }
  void RegisterFiscalBridge(api::ResponseWriter& w, api::Request& r) override { device_.RegisterFiscalBridge(w, r); }
  void UnregisterFiscalBridge(api::ResponseWriter& w, api::Request& r) override { device_.UnregisterFiscalBridge(w, r); }
  void PollFiscalBridgeJobs(api::ResponseWriter& w, api::Request& r, api::PollFiscalBridgeJobsParams p) override {
    device_.PollFiscalBridgeJobs(w, r, p);
  }
  void SubmitFiscalBridgeJobResult(api::ResponseWriter& w, api::Request& r, std::string jobId) override {
    device_.SubmitFiscalBridgeJobResult(w, r, std::move(jobId));
  }
  // (end of the device area)

  // The desktop area.
  void GetFirstRunStatus(api::ResponseWriter& w, api::Request& r) override { desktop_.GetFirstRunStatus(w, r); }
  void CompleteFirstRun(api::ResponseWriter& w, api::Request& r) override { desktop_.CompleteFirstRun(w, r); }
  void GetDesktopSettings(api::ResponseWriter& w, api::Request& r) override { desktop_.GetDesktopSettings(w, r); }
  void UpdateDesktopSettings(api::ResponseWriter& w, api::Request& r, api::UpdateDesktopSettingsParams p) override {
    desktop_.UpdateDesktopSettings(w, r, std::move(p));
  }
  void ListDesktopBackups(api::ResponseWriter& w, api::Request& r) override { desktop_.ListDesktopBackups(w, r); }
  void CreateDesktopBackup(api::ResponseWriter& w, api::Request& r, api::CreateDesktopBackupParams p) override {
    desktop_.CreateDesktopBackup(w, r, std::move(p));
  }
  void RestoreDesktopBackup(api::ResponseWriter& w, api::Request& r, std::string backupName,
                            api::RestoreDesktopBackupParams p) override {
    desktop_.RestoreDesktopBackup(w, r, std::move(backupName), std::move(p));
  }
  // (end of the desktop area)

  // The public site: all of its operations go to its own set.
  void GetPublicEstablishment(api::ResponseWriter& w, api::Request& r, std::string slug, api::GetPublicEstablishmentParams params) override {
    public_.GetPublicEstablishment(w, r, std::move(slug), std::move(params));
  }
  void GetPublicAgreement(api::ResponseWriter& w, api::Request& r, std::string slug, std::string agreementCode) override {
    public_.GetPublicAgreement(w, r, std::move(slug), std::move(agreementCode));
  }
  void GetPublicCalendar(api::ResponseWriter& w, api::Request& r, std::string slug, api::GetPublicCalendarParams params) override {
    public_.GetPublicCalendar(w, r, std::move(slug), std::move(params));
  }
  void GetPublicAvailability(api::ResponseWriter& w, api::Request& r, std::string slug, api::GetPublicAvailabilityParams params) override {
    public_.GetPublicAvailability(w, r, std::move(slug), std::move(params));
  }
  void GetPublicCatalog(api::ResponseWriter& w, api::Request& r, std::string slug, api::GetPublicCatalogParams params) override {
    public_.GetPublicCatalog(w, r, std::move(slug), std::move(params));
  }
  void GetPublicMap(api::ResponseWriter& w, api::Request& r, std::string slug, std::string mapId, api::GetPublicMapParams params) override {
    public_.GetPublicMap(w, r, std::move(slug), std::move(mapId), std::move(params));
  }
  void QuotePublicBooking(api::ResponseWriter& w, api::Request& r, std::string slug) override {
    public_.QuotePublicBooking(w, r, std::move(slug));
  }
  void CreatePublicBooking(api::ResponseWriter& w, api::Request& r, std::string slug, api::CreatePublicBookingParams params) override {
    public_.CreatePublicBooking(w, r, std::move(slug), std::move(params));
  }
  void GetPublicBooking(api::ResponseWriter& w, api::Request& r, std::string slug, std::string bookingId, api::GetPublicBookingParams params) override {
    public_.GetPublicBooking(w, r, std::move(slug), std::move(bookingId), std::move(params));
  }
  void UpdatePublicBooking(api::ResponseWriter& w, api::Request& r, std::string slug, std::string bookingId, api::UpdatePublicBookingParams params) override {
    public_.UpdatePublicBooking(w, r, std::move(slug), std::move(bookingId), std::move(params));
  }
  void AbandonPublicBooking(api::ResponseWriter& w, api::Request& r, std::string slug, std::string bookingId, api::AbandonPublicBookingParams params) override {
    public_.AbandonPublicBooking(w, r, std::move(slug), std::move(bookingId), std::move(params));
  }
  void PayPublicBooking(api::ResponseWriter& w, api::Request& r, std::string slug, std::string bookingId, api::PayPublicBookingParams params) override {
    public_.PayPublicBooking(w, r, std::move(slug), std::move(bookingId), std::move(params));
  }
  void GetPublicBookingQr(api::ResponseWriter& w, api::Request& r, std::string slug, std::string bookingId, api::GetPublicBookingQrParams params) override {
    public_.GetPublicBookingQr(w, r, std::move(slug), std::move(bookingId), std::move(params));
  }
  void GetPublicBookingIcs(api::ResponseWriter& w, api::Request& r, std::string slug, std::string bookingId, api::GetPublicBookingIcsParams params) override {
    public_.GetPublicBookingIcs(w, r, std::move(slug), std::move(bookingId), std::move(params));
  }
  void RequestManageLink(api::ResponseWriter& w, api::Request& r, std::string slug) override {
    public_.RequestManageLink(w, r, std::move(slug));
  }
  void GetManagedBooking(api::ResponseWriter& w, api::Request& r, std::string slug, std::string token) override {
    public_.GetManagedBooking(w, r, std::move(slug), std::move(token));
  }
  void GetManagedCredits(api::ResponseWriter& w, api::Request& r, std::string slug, std::string token) override {
    public_.GetManagedCredits(w, r, std::move(slug), std::move(token));
  }
  void ApplyManagedCredit(api::ResponseWriter& w, api::Request& r, std::string slug, std::string token, api::ApplyManagedCreditParams params) override {
    public_.ApplyManagedCredit(w, r, std::move(slug), std::move(token), std::move(params));
  }
  void CancelManagedBooking(api::ResponseWriter& w, api::Request& r, std::string slug, std::string token, api::CancelManagedBookingParams params) override {
    public_.CancelManagedBooking(w, r, std::move(slug), std::move(token), std::move(params));
  }
  void ModifyManagedBooking(api::ResponseWriter& w, api::Request& r, std::string slug, std::string token, api::ModifyManagedBookingParams params) override {
    public_.ModifyManagedBooking(w, r, std::move(slug), std::move(token), std::move(params));
  }
  void PayManagedBookingBalance(api::ResponseWriter& w, api::Request& r, std::string slug, std::string token, api::PayManagedBookingBalanceParams params) override {
    public_.PayManagedBookingBalance(w, r, std::move(slug), std::move(token), std::move(params));
  }
  void GetManagedBookingQr(api::ResponseWriter& w, api::Request& r, std::string slug, std::string token, api::GetManagedBookingQrParams params) override {
    public_.GetManagedBookingQr(w, r, std::move(slug), std::move(token), std::move(params));
  }
  void GetManagedBookingIcs(api::ResponseWriter& w, api::Request& r, std::string slug, std::string token) override {
    public_.GetManagedBookingIcs(w, r, std::move(slug), std::move(token));
  }
  void ReleaseManagedSeasonDays(api::ResponseWriter& w, api::Request& r, std::string slug, std::string token) override {
    public_.ReleaseManagedSeasonDays(w, r, std::move(slug), std::move(token));
  }
  void GetManagedRenewal(api::ResponseWriter& w, api::Request& r, std::string slug, std::string token) override {
    public_.GetManagedRenewal(w, r, std::move(slug), std::move(token));
  }
  void AcceptManagedRenewal(api::ResponseWriter& w, api::Request& r, std::string slug, std::string token, api::AcceptManagedRenewalParams params) override {
    public_.AcceptManagedRenewal(w, r, std::move(slug), std::move(token), std::move(params));
  }
  void DeclineManagedRenewal(api::ResponseWriter& w, api::Request& r, std::string slug, std::string token) override {
    public_.DeclineManagedRenewal(w, r, std::move(slug), std::move(token));
  }
  void JoinWaitlist(api::ResponseWriter& w, api::Request& r, std::string slug, api::JoinWaitlistParams params) override {
    public_.JoinWaitlist(w, r, std::move(slug), std::move(params));
  }
  void GetPublicWaitlistEntry(api::ResponseWriter& w, api::Request& r, std::string slug, std::string waitlistToken) override {
    public_.GetPublicWaitlistEntry(w, r, std::move(slug), std::move(waitlistToken));
  }
  void LeaveWaitlist(api::ResponseWriter& w, api::Request& r, std::string slug, std::string waitlistToken) override {
    public_.LeaveWaitlist(w, r, std::move(slug), std::move(waitlistToken));
  }
  void AcceptWaitlistOffer(api::ResponseWriter& w, api::Request& r, std::string slug, std::string waitlistToken, api::AcceptWaitlistOfferParams params) override {
    public_.AcceptWaitlistOffer(w, r, std::move(slug), std::move(waitlistToken), std::move(params));
  }
  void DeclineWaitlistOffer(api::ResponseWriter& w, api::Request& r, std::string slug, std::string waitlistToken) override {
    public_.DeclineWaitlistOffer(w, r, std::move(slug), std::move(waitlistToken));
  }
  // (end of the public site)

 private:
  http::device::Handlers device_;
  api::Handler healthz_;
  api::Handler readyz_;
  webhooks::Handlers webhooks_;
  desktop::Handlers desktop_;
  public_site::Handlers public_;
};

int Or(int v, int fallback) { return v > 0 ? v : fallback; }

}  // namespace

api::Handler New(const Services& s, Options o) {
  if (!o.Log) o.Log = DiscardLogger();
  if (!o.Clock) o.Clock = clock::System();
  if (!o.Static) o.Static = std::make_shared<statics::Handler>();
  // The booking page's link previews.
  if (s.Establishments) {
    o.Static->SetMeta(public_site::BookingPageMeta(s.Establishments, o.TenantResolver, o.PublicBaseURL, o.Log));
  }
  auto session_ttl = s.Auth ? s.Auth->SessionTTL() : std::chrono::nanoseconds(std::chrono::hours(24 * 7));

  // On PostgreSQL every server on the database counts into the same bucket.
  auto limiter = [&](int n, std::chrono::nanoseconds window, std::string bucket) {
    return std::make_shared<auth::RateLimiter>(o.Clock, n, window, o.DB, std::move(bucket));
  };
  auto api_keys = limiter(Or(o.APIKeyRequestsPerMinute, 300), 1min, "api_key");
  auto pair_reads = limiter(Or(o.PairingsPerMinute, 10), 1min, "pairing.reads");
  auto pair_creations = limiter(Or(o.PairingsPerMinute, 10), 1min, "pairing.creations");
  // Demo codes are handed to anyone who asks: per network and, whatever the address, overall.
  middleware::Middleware demo_limit = [](api::Handler next) { return next; };
  if (s.Devices && s.Devices->DemoPairingEnabled()) {
    demo_limit = middleware::RateLimitByIPPrefix(limiter(Or(o.DemoPairingsPerHour, 5), 1h, "pairing.demo"),
                                                 limiter(300, 1h, "pairing.demo_all"));
  }
  auto public_reads = limiter(Or(o.PublicReadsPerMinute, 60), 1min, "public.reads");
  auto public_creations = limiter(Or(o.PublicCreationsPerMinute, 10), 1min, "public.creations");

  std::shared_ptr<middleware::Authenticator> admin_auth;
  std::shared_ptr<middleware::Authenticator> device_auth;
  if (s.Devices && s.Identity) {
    admin_auth = std::make_shared<AuthenticatorOf<velmora::device::BearerAuthenticator>>(
        velmora::device::BearerAuthenticator(s.Identity.get(), s.Devices.get()));
    device_auth = std::make_shared<AuthenticatorOf<velmora::device::DeviceOnly>>(velmora::device::DeviceOnly(s.Devices.get()));
  } else {
    admin_auth = std::make_shared<IdentityOnly>(s.Auth.get());
    device_auth = std::make_shared<IdentityOnly>(nullptr);
  }

  auto router = std::make_shared<api::Router>();
  router->Use(server::HeadAsGet());
  router->Use(middleware::RequestContext(o.TrustedProxies));
  // A request refused before its route (unauthorised, rate limited) is still logged by pattern.
  router->Use(middleware::AccessLog(o.Log, [r = router.get()](const api::Request& q) {
    return r->Pattern(q.method, q.raw_path.empty() ? q.path : q.raw_path);
  }));
  router->Use(middleware::Recoverer(o.Log));
  // The desktop program serves its own machine and, in local-network mode, the local network.
  if (o.Desktop) router->Use(middleware::LocalPeersOnly());
  middleware::SecurityOptions security;
  security.Log = o.Log;
  if (s.Establishments) {
    auto est = s.Establishments;
    security.EmbedOrigins = [est](const Context& ctx, std::string_view slug) { return est->EmbedOrigins(ctx, slug); };
  }
  router->Use(middleware::SecurityHeaders(security));
  router->Use(middleware::OnPrefix(
      "/api/", {middleware::APIBody(kBodyLimit, {{"POST", middleware::IsImportUploadPath,
                                                  {"text/csv", "text/plain", "application/vnd.ms-excel"},
                                                  kUploadLimit}})}));
  router->Use(middleware::OnPrefix(
      "/api/admin/", {middleware::Authenticate(admin_auth, o.Log), middleware::APIKeyRateLimit(api_keys),
                      middleware::RequireAuth({"/api/admin/v1/auth/login", "/api/admin/v1/meta"}, "/api/admin/v1/auth/"),
                      middleware::CSRF(o.SecureCookies, session_ttl)}));
  router->Use(middleware::OnPrefix(
      "/api/device/", {middleware::OnPrefix("/api/device/v1/pair", {middleware::PublicRateLimit(pair_reads, pair_creations)}),
                       middleware::OnPrefix("/api/device/v1/demo-pairing", {demo_limit}),
                       middleware::Authenticate(device_auth, o.Log),
                       middleware::RequireAuth({"/api/device/v1/pair", "/api/device/v1/demo-pairing"}, "")}));
  if (o.Desktop) {
    // The identity service alone: device tokens do not open the desktop area.
    auto identity = std::make_shared<IdentityOnly>(s.Auth.get());
    router->Use(middleware::OnPrefix(
        "/api/desktop/", {middleware::LoopbackOnly(), middleware::Authenticate(identity, o.Log),
                          middleware::RequireAuth({"/api/desktop/v1/first-run"}, "/api/admin/v1/auth/"),
                          middleware::CSRF(o.SecureCookies, session_ttl)}));
  }
  router->Use(middleware::OnPrefix("/api/public/", {middleware::PublicRateLimit(public_reads, public_creations)}));
  middleware::IdempotencyOptions idem;
  idem.DB = o.DB;
  idem.Clock = o.Clock;
  idem.Log = o.Log;
  idem.Skip = {"/api/admin/v1/auth/", "/api/device/", "/api/desktop/"};
  if (o.DB != nullptr) router->Use(middleware::OnPrefix("/api/", {middleware::Idempotency(idem)}));

  std::shared_ptr<sse::Server> stream;
  if (s.Bus) {
    sse::Options so;
    so.Bus = s.Bus;
    so.Heartbeat = o.SSEHeartbeat;
    so.Log = o.Log;
    stream = std::make_shared<sse::Server>(so);
  }
  auto ops = std::make_shared<Operations>(s, o, stream);
  api::RouterOptions ro;
  ro.BaseRouter = router;
  ro.ErrorHandlerFunc = problem::BindError;
  auto table = api::HandlerWithOptions(*ops, ro);
  router->NotFound(server::NotFound(o.Static));
  router->MethodNotAllowed(server::MethodNotAllowed());

  // The handler owns the router and the operation set.
  return [router, ops, table](api::ResponseWriter& w, api::Request& r) { router->ServeHTTP(w, r); };
}

api::Handler New(const Deps& d) {
  Services s = d;
  auto clock = d.Clock ? d.Clock : clock::System();
  if (!s.Tickets) {
    s.Tickets = NewTickets(d.DB, clock, std::make_shared<audit::Writer>(clock), d.Log ? d.Log : DiscardLogger(), d.Bookings);
  }
  if (!s.TicketAssign && d.DB) s.TicketAssign = NewTicketAssign(d.DB, clock, d.Bookings);
  return New(s, d);
}

}  // namespace velmora::http::httpserver
