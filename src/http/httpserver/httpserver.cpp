/*
 * Builds the server's single request handler out of the services and options. It fills in
 * defaults, creates the rate limiters and authenticators, registers the middleware on a router,
 * and then binds the route table to handler sets that share the same services. The registration
 * order matters: logging, recovery and security headers are set up for the whole server, and the
 * steps for the admin, device, desktop and public areas follow by path prefix, with idempotency
 * last. An optional observer, read while the handler is being built, is told of the answers given.
 * The returned handler keeps the router and the handler sets alive.
 */
#include "http/httpserver/httpserver.h"

#include <atomic>

#include "domain/auth/ratelimit.h"
#include "domain/auth/service.h"
#include "domain/device/service.h"
#include "domain/fiscalbridge/service.h"
#include "domain/establishment/service.h"
#include "domain/event/bus.h"
#include "domain/gateway/webhook.h"
#include "http/admin/access_handlers.h"
#include "http/admin/beachmap_handlers.h"
#include "http/admin/bookings_handlers.h"
#include "http/admin/customers_handlers.h"
#include "http/admin/operations_handlers.h"
#include "http/admin/passes_handlers.h"
#include "http/admin/payments_handlers.h"
#include "http/admin/pricing_handlers.h"
#include "http/admin/reports_handlers.h"
#include "http/admin/sales_handlers.h"
#include "http/admin/seasons_handlers.h"
#include "http/admin/system_handlers.h"
#include "http/admin/printing_handlers.h"
#include "http/api/contract/server.h"
#include "http/api/router.h"
#include "http/desktop/handlers.h"
#include "http/httpserver/created.h"
#include "http/httpserver/observe.h"
#include "http/httpserver/tickets.h"
#include "http/device/handlers.h"
#include "http/public/handlers.h"
#include "http/public/profile.h"
#include "http/middleware/auth.h"
#include "http/middleware/basic.h"
#include "http/middleware/idempotency.h"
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

// 1,048,576 bytes for API bodies in general; the import upload below has its own limit of
// 5,242,880 bytes.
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
  // Accepts null, in which case both methods throw ErrUnauthenticated whatever the token. New
  // relies on that to close the device area when there is no device service. The pointer is not
  // owned, so the service must outlive this object.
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

// What the server itself answers.
class Health : public api::HealthOperations {
 public:
  explicit Health(const Options& o) : healthz_(server::Healthz(o.Version)), readyz_(server::Readyz(o.Readiness)) {}
  void GetHealthz(api::ResponseWriter& w, api::Request& r) override { healthz_(w, r); }
  void GetReadyz(api::ResponseWriter& w, api::Request& r) override { readyz_(w, r); }

 private:
  api::Handler healthz_;
  api::Handler readyz_;
};

// The handler sets of the route table, each implementing its areas; an operation without one
// answers not_implemented.
class Operations {
 public:
  Operations(const Services& d, const Options& o, std::shared_ptr<sse::Server> stream)
      : health_(o), webhooks_(d.Gateway, o.Log, o.Clock) {
    // online payment reconciliation: the gateway that takes the payment notifications
    auto online_gateway = std::dynamic_pointer_cast<gateway::Service>(d.Gateway);
    access_.Auth = d.Auth;
    access_.Establishments = d.Establishments;
    access_.Team = d.Team;
    access_.APIKeys = d.APIKeys;
    access_.Devices = d.Devices;
    access_.SecureCookies = o.SecureCookies;
    access_.Log = o.Log;

    beachmap_.Mapping = d.Mapping;
    beachmap_.Inventory = d.Inventory;
    beachmap_.Log = o.Log;

    bookings_.Bookings = d.Bookings;
    bookings_.Payments = d.Payments;
    // Null when there is no gateway or when the one given is not a gateway::Service, since the
    // cast then yields an empty pointer. The webhook handlers get d.Gateway itself, without the
    // cast.
    bookings_.Gateway = online_gateway;
    bookings_.Notify = d.Notify;
    bookings_.Refunds = d.Refunds;
    bookings_.Log = o.Log;

    customers_.Customers = d.Customers;
    customers_.Credits = d.Credits;
    customers_.Partners = d.Partners;
    customers_.Reports = d.Reports;
    customers_.Log = o.Log;

    operations_.SpotFinder = d.SpotFinder;
    operations_.Inventory = d.Inventory;
    operations_.Bookings = d.Bookings;
    operations_.Log = o.Log;

    passes_.Passes = d.Passes;
    passes_.Online = d.Online;
    passes_.Renewals = d.Renewals;
    passes_.Rollover = d.Rollover;
    passes_.Waitlist = d.Waitlist;
    passes_.Log = o.Log;

    payments_.Payments = d.Payments;
    payments_.Cash = d.Cash;
    payments_.Fiscal = d.Fiscal;
    payments_.Gateway = online_gateway;
    payments_.Online = d.Online;
    payments_.Refunds = d.Refunds;
    // The bridge service answers the panel's status; a device-only bridge does not.
    payments_.FiscalBridge = std::dynamic_pointer_cast<fiscalbridge::Service>(d.FiscalBridge);
    payments_.Log = o.Log;

    pricing_.Agreements = d.Agreements;
    pricing_.Pricing = d.Pricing;
    pricing_.Policies = d.Policies;
    pricing_.Log = o.Log;

    reports_.Reports = d.Reports;
    reports_.Imports = d.Imports;
    reports_.Log = o.Log;

    sales_.DailySale = d.DailySale;
    sales_.TicketAssign = d.TicketAssign;
    sales_.Tickets = d.Tickets;
    sales_.Log = o.Log;

    seasons_.Seasons = d.Seasons;
    seasons_.Catalog = d.Catalog;
    seasons_.Pricing = d.Pricing;
    seasons_.Rollover = d.Rollover;
    seasons_.Setup = d.Setup;
    seasons_.Log = o.Log;

    system_.Establishments = d.Establishments;
    system_.Meta = d.Meta;
    system_.Notify = d.Notify;
    // The last use of stream in this constructor, so it can be moved. It is null when the server
    // has no event bus.
    system_.Stream = std::move(stream);
    system_.TestMode = d.TestMode;
    system_.Updates = d.Updates;
    system_.Webhooks = d.Webhooks;
    system_.Log = o.Log;

    printing_.Printing = d.Printing;
    printing_.Online = d.Online;
    printing_.Notify = d.Notify;
    printing_.Log = o.Log;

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

  // The sets point at members of this object, so it must stay at the same address and outlive the
  // routes built from them. New keeps it in a shared_ptr that the returned handler captures.
  api::OperationSets Sets() {
    api::OperationSets sets;
    sets.Access = &access_;
    sets.Beachmap = &beachmap_;
    sets.Bookings = &bookings_;
    sets.Customers = &customers_;
    sets.Operations = &operations_;
    sets.Passes = &passes_;
    sets.Payments = &payments_;
    sets.Pricing = &pricing_;
    sets.Reports = &reports_;
    sets.Sales = &sales_;
    sets.Seasons = &seasons_;
    sets.System = &system_;
    sets.Printing = &printing_;
    sets.Public = &public_;
    sets.Device = &device_;
    sets.Desktop = &desktop_;
    sets.Webhooks = &webhooks_;
    sets.Health = &health_;
    return sets;
  }

 private:
  admin::AccessHandlers access_;
  admin::BeachmapHandlers beachmap_;
  admin::BookingsHandlers bookings_;
  admin::CustomersHandlers customers_;
  admin::OperationsHandlers operations_;
  admin::PassesHandlers passes_;
  admin::PaymentsHandlers payments_;
  admin::PricingHandlers pricing_;
  admin::ReportsHandlers reports_;
  admin::SalesHandlers sales_;
  admin::SeasonsHandlers seasons_;
  admin::SystemHandlers system_;
  admin::PrintingHandlers printing_;
  Health health_;
  http::device::Handlers device_;
  webhooks::Handlers webhooks_;
  desktop::Handlers desktop_;
  public_site::Handlers public_;
};

// Treats zero and negative settings as not set: Or(0, 300) is 300 and Or(-1, 300) is 300, while
// Or(20, 300) is 20. A limit can therefore not be switched off by setting it to 0.
int Or(int v, int fallback) { return v > 0 ? v : fallback; }

// Atomic because it may be set on one thread while a server is built on another. New loads it
// once, so a handler keeps the observer it was built with.
std::atomic<AnswerObserver> answer_observer{nullptr};

// The first status, the media type and, of a JSON answer, its body.
class AnswerCapture final : public middleware::WrappingWriter {
 public:
  using WrappingWriter::WrappingWriter;
  void WriteHeader(int status) override {
    // Records before forwarding, while the headers are still as the handler left them.
    Start(status);
    WrappingWriter::WriteHeader(status);
  }
  void Write(std::string_view data) override {
    // A write without an earlier WriteHeader means status 200. After an explicit status this call
    // changes nothing, because Start keeps the first one.
    Start(200);
    if (json_ && !cut_) {
      // Applies to the recorded copy only; the client still gets all the data. A JSON body of
      // exactly 1,048,576 bytes is kept, and one byte more drops the whole copy, as a truncated
      // one would not parse. The cut_ flag then stops later chunks from being recorded as if they
      // were the start of the body.
      if (body_.size() + data.size() > kMaxBody) {
        cut_ = true;
        body_.clear();
      } else {
        body_.append(data);
      }
    }
    WrappingWriter::Write(data);
  }
  std::shared_ptr<api::Stream> Detach(Head head) override {
    auto s = WrappingWriter::Detach(head);
    // A held stream can return from the handler before any status is written. The flag makes
    // Status() report 0 for that case instead of assuming 200.
    if (s && head == Head::Held) held_ = true;
    return s;
  }
  // 0 while a held stream may still answer with a status of its own.
  int Status() const { return held_ ? status_ : (status_ == 0 ? 200 : status_); }
  const std::string& Media() const { return media_; }
  const std::string& Body() const { return body_; }
  std::string ProblemType() const {
    if (media_ != "application/problem+json") return {};
    // Parsing is told not to throw, so a broken, empty or dropped body gives a discarded value,
    // which is not an object, and the type comes out empty.
    auto j = nlohmann::json::parse(body_, nullptr, false);
    return j.is_object() && j.contains("type") && j["type"].is_string() ? j["type"].get<std::string>() : "";
  }

 private:
  static constexpr std::size_t kMaxBody = 1 << 20;
  void Start(int status) {
    // Zero stands for not started. The status and media type are fixed by the first call, and
    // headers set later do not alter the record.
    if (status_ != 0) return;
    status_ = status;
    const auto type = Header().Get("Content-Type");
    std::string_view media = type ? std::string_view(*type) : std::string_view();
    // Cuts the parameters off: "application/json; charset=utf-8" becomes "application/json".
    // Without a semicolon find gives npos and the whole value stays. The loop below drops spaces
    // left in front of the semicolon.
    media = media.substr(0, media.find(';'));
    while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
    media_ = media;
    json_ = media_ == "application/json" || media_ == "application/problem+json";
  }
  int status_ = 0;
  bool json_ = false;
  bool cut_ = false;
  bool held_ = false;
  std::string media_;
  std::string body_;
};

// Wraps the writer in a capture, runs the rest of the chain and reports afterwards, on the same
// thread, so a slow observer delays the request's completion. If next throws, nothing is reported.
// The router is a plain pointer because this middleware is stored in that same router; a shared
// one would form a cycle.
middleware::Middleware Observe(AnswerObserver observe, const api::Router* router) {
  return [observe, router](api::Handler next) -> api::Handler {
    return [observe, router, next = std::move(next)](api::ResponseWriter& w, api::Request& r) {
      // HEAD is reported as GET, matching how HeadAsGet has it routed. Method and path are copied
      // before next runs, since next receives the request by mutable reference.
      const std::string method = r.method == "HEAD" ? "GET" : r.method;
      const std::string path = r.raw_path.empty() ? r.path : r.raw_path;
      AnswerCapture capture(w);
      next(capture, r);
      // Nothing is reported for a held stream that has no status yet.
      if (capture.Status() == 0) return;
      // A request answered before routing has no pattern of its own, so the router is asked which
      // route it would have taken.
      const std::string pattern = r.pattern.empty() ? router->Pattern(method, path) : r.pattern;
      const std::string type = capture.ProblemType();
      observe({method, pattern, capture.Status(), capture.Media(), type, capture.Body()});
    };
  };
}

}  // namespace

// Affects only handlers built after the call, so a test program has to set its observer before it
// calls New. Null turns observing off for later handlers.
void ObserveAnswers(AnswerObserver observer) { answer_observer = observer; }

api::Handler New(const Services& s, Options o) {
  // The defaults go in first, as the code below copies these pointers into limiters, middleware
  // and handler sets. The options were taken by value, so the caller's own stay unchanged.
  if (!o.Log) o.Log = DiscardLogger();
  if (!o.Clock) o.Clock = clock::System();
  if (!o.Static) o.Static = std::make_shared<statics::Handler>();
  // The booking page's link previews.
  if (s.Establishments) {
    o.Static->SetMeta(public_site::BookingPageMeta(s.Establishments, o.TenantResolver, o.PublicBaseURL, o.Log));
  }
  // Passed to the CSRF middleware of both the admin and desktop areas. Without an auth service it
  // is 168 hours, that is seven days.
  auto session_ttl = s.Auth ? s.Auth->SessionTTL() : std::chrono::nanoseconds(std::chrono::hours(24 * 7));

  // On PostgreSQL every server on the database counts into the same bucket; a database that
  // refuses their counts is one episode for all of them.
  auto failures = std::make_shared<auth::CountFailures>();
  // Each call makes a limiter of n requests per window under its own bucket name. The name keeps
  // the counts apart, so two limiters given the same name on one database would share a count. The
  // lambda captures locals by reference and must not outlive New.
  auto limiter = [&](int n, std::chrono::nanoseconds window, std::string bucket) {
    return std::make_shared<auth::RateLimiter>(o.Clock, n, window, o.DB, std::move(bucket), failures);
  };
  auto api_keys = limiter(Or(o.APIKeyRequestsPerMinute, 300), 1min, "api_key");
  // Reads and creations share one setting but count in separate buckets: with the default, a
  // client polling its pairing has 10 reads a minute without using up the 10 creations.
  auto pair_reads = limiter(Or(o.PairingsPerMinute, 10), 1min, "pairing.reads");
  auto pair_creations = limiter(Or(o.PairingsPerMinute, 10), 1min, "pairing.creations");
  // Demo codes are handed to anyone who asks: per network and, whatever the address, overall.
  middleware::Middleware demo_limit = [](api::Handler next) { return next; };
  if (s.Devices && s.Devices->DemoPairingEnabled()) {
    // Two limits apply together: by default 5 an hour for each address prefix, and a fixed 300 an
    // hour overall. When demo pairing is off, the pass-through above stays in place.
    demo_limit = middleware::RateLimitByIPPrefix(limiter(Or(o.DemoPairingsPerHour, 5), 1h, "pairing.demo"),
                                                 limiter(300, 1h, "pairing.demo_all"), o.Log);
  }
  auto public_reads = limiter(Or(o.PublicReadsPerMinute, 60), 1min, "public.reads");
  auto public_creations = limiter(Or(o.PublicCreationsPerMinute, 10), 1min, "public.creations");

  std::shared_ptr<middleware::Authenticator> admin_auth;
  std::shared_ptr<middleware::Authenticator> device_auth;
  // Both services are needed to accept device tokens. If either is missing, the admin area falls
  // back to sessions and API keys, and the device area refuses every token. The authenticators are
  // built from plain pointers, so the services must outlive the handler.
  if (s.Devices && s.Identity) {
    admin_auth = std::make_shared<AuthenticatorOf<velmora::device::BearerAuthenticator>>(
        velmora::device::BearerAuthenticator(s.Identity.get(), s.Devices.get()));
    device_auth = std::make_shared<AuthenticatorOf<velmora::device::DeviceOnly>>(velmora::device::DeviceOnly(s.Devices.get()));
  } else {
    admin_auth = std::make_shared<IdentityOnly>(s.Auth.get());
    device_auth = std::make_shared<IdentityOnly>(nullptr);
  }

  auto router = std::make_shared<api::Router>();
  // Registered ahead of the other middleware, so that answers they give themselves, such as
  // refusals and recovered failures, are observed as well as those of the handlers.
  if (auto observe = answer_observer.load()) router->Use(Observe(observe, router.get()));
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
    // The lambda takes its own shared pointer, so it stays valid after New returns and the
    // caller's Services are gone.
    auto est = s.Establishments;
    security.EmbedOrigins = [est](const Context& ctx, std::string_view slug) { return est->EmbedOrigins(ctx, slug); };
  }
  router->Use(middleware::SecurityHeaders(security));
  // API bodies are held to 1 MiB, except for POSTs to an import upload path, which may be CSV,
  // plain text or the Excel type, up to 5 MiB.
  router->Use(middleware::OnPrefix(
      "/api/", {middleware::APIBody(kBodyLimit, {{"POST", middleware::IsImportUploadPath,
                                                  {"text/csv", "text/plain", "application/vnd.ms-excel"},
                                                  kUploadLimit}})}));
  // Order matters within the list: authentication has to identify the caller before the API key
  // limit, RequireAuth and CSRF can act on who it is.
  router->Use(middleware::OnPrefix(
      "/api/admin/", {middleware::Authenticate(admin_auth, o.Log), middleware::APIKeyRateLimit(api_keys, o.Log),
                      middleware::RequireAuth({"/api/admin/v1/auth/login", "/api/admin/v1/meta"}, "/api/admin/v1/auth/"),
                      middleware::CSRF(o.SecureCookies, session_ttl)}));
  // The pairing limits stand ahead of authentication, so pairing attempts are counted before any
  // token is looked at.
  router->Use(middleware::OnPrefix(
      "/api/device/", {middleware::OnPrefix("/api/device/v1/pair", {middleware::PublicRateLimit(pair_reads, pair_creations, o.Log)}),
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
  router->Use(middleware::OnPrefix("/api/public/", {middleware::PublicRateLimit(public_reads, public_creations, o.Log)}));
  middleware::IdempotencyOptions idem;
  idem.DB = o.DB;
  idem.Clock = o.Clock;
  idem.Log = o.Log;
  // Requests under these prefixes pass through without idempotency handling. The rest of the API,
  // the public area included, stays subject to it.
  idem.Skip = {"/api/admin/v1/auth/", "/api/device/", "/api/desktop/"};
  idem.Created = kCreatedCollections;
  // The route the router will take decides whether the key is the operation's to keep.
  idem.TakesKey = [r = router.get()](const api::Request& q) {
    return TakesIdempotencyKey(r->Pattern(q.method, q.raw_path.empty() ? q.path : q.raw_path));
  };
  // What a run made is given to a caller who may make it today.
  idem.MayRepeat = [r = router.get(), db = o.DB](const api::Request& q) {
    const auto& path = q.raw_path.empty() ? q.path : q.raw_path;
    // MayMake takes the principal from q.ctx, so this middleware has to be registered after the
    // authentication above. The same path goes to the pattern lookup and the permission check, so
    // that their segments line up.
    return MayMake(q.ctx, *db, r->Pattern(q.method, path), path);
  };
  // Without a database there is nowhere to keep keys, and the middleware is left out. This check
  // also guarantees that the lambda above never dereferences a null db.
  if (o.DB != nullptr) router->Use(middleware::OnPrefix("/api/", {middleware::Idempotency(idem)}));

  // Stays null without an event bus, and the system handlers are then given a null stream.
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
  auto table = api::HandlerWithOptions(ops->Sets(), ro);
  // Paths that match no route go to the static handler, which therefore needs its default from the
  // top of this function.
  router->NotFound(server::NotFound(o.Static));
  router->MethodNotAllowed(server::MethodNotAllowed());

  // The handler owns the router and the operation set.
  return [router, ops, table](api::ResponseWriter& w, api::Request& r) { router->ServeHTTP(w, r); };
}

// Splits the combined dependencies into services and options, fills in the two ticket services if
// the caller gave none, and passes both halves on. Only the local copy of the services changes.
// Ticket assignment also needs a database and otherwise stays null. The local variable clock does
// not hide the clock namespace in clock::System(), since a name before :: is looked up among
// namespaces and types only.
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
