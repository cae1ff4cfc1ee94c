#include "app/app.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/registry.h"
#include "clock/clock.h"
#include "crypto/keyring.h"
#include "domain/audit/audit.h"
#include "domain/apikey/service.h"
#include "domain/auth/password.h"
#include "domain/auth/ratelimit.h"
#include "domain/auth/service.h"
#include "domain/device/service.h"
#include "domain/establishment/service.h"
#include "domain/season/service.h"
#include "domain/beachmap/service.h"
#include "domain/catalog/service.h"
#include "domain/inventory/service.h"
#include "domain/booking/adapters.h"
#include "domain/booking/service.h"
#include "domain/pass/adapters.h"
#include "domain/pass/service.h"
#include "domain/cash/service.h"  // cash desk
#include "domain/findspot/booking_ports.h"
#include "domain/fiscal/service.h"
#include "domain/payment/adapters.h"  // payments
#include "domain/fiscalbridge/driver.h"
#include "domain/fiscalbridge/service.h"
#include "domain/gateway/adapters.h"  // card payments
#include "domain/online/adapters.h"  // online settings: the gateway's provider settings
#include "domain/agreements/agreements.h"
#include "domain/credit/service.h"
#include "domain/customer/service.h"
#include "domain/partner/service.h"
#include "domain/pricingcfg/service.h"
#include "domain/rollover/service.h"
#include "domain/setup/demo_ops.h"
#include "domain/setup/service.h"
#include "domain/dailysale/service.h"
#include "domain/online/service.h"  // online booking settings
#include "domain/checkout/adapters.h"  // the public site's checkout

#include "domain/notify/mail.h"     // notifications: transports
#include "domain/notify/service.h"  // notifications

#include "domain/refund/service.h"  // guaranteed refunds
#include "domain/testmode/service.h"  // test mode
#include "domain/importer/service.h"  // imports
#include "domain/importer/writers.h"  // imports
#include "http/public/test_mode_gate.h"  // the public site's test-mode gate
#include "domain/renewal/adapters.h"  // renewals
#include "domain/renewal/checkout_port.h"  // renewals: the public page
#include "domain/waitlist/adapters.h"  // waitlist
#include "domain/findspot/service.h"
#include "domain/team/service.h"
#include "domain/webhook/service.h"
#include "domain/event/bus.h"
#include "domain/event/deliverer.h"
#include "domain/event/dispatcher.h"
#include "domain/event/feed.h"
#include "domain/event/outbox.h"
#include "desktop/control/control.h"
#include "domain/meta/meta.h"
#include "domain/printing/logo_loader.h"
#include "domain/printing/service.h"
#include "domain/update/service.h"
#include "domain/report/service.h"  // reports
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "http/acme/manager.h"
#include "http/desktop/handlers.h"
#include "http/httpserver/httpserver.h"
#include "http/httpserver/tickets.h"
#include "http/server/routes.h"
#include "http/server/server.h"
#include "http/sse/sse.h"
#include "jobs/jobs.h"
#include "migrations/runner.h"
#include "store/credentials.h"
#include "store/errors.h"
#include "store/idempotency.h"
#include "store/outbox.h"
#include "store/ids.h"
#include "store/shared_state.h"
#include "store/users.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;

class RegistryDrivers : public meta::Drivers {
 public:
  explicit RegistryDrivers(std::shared_ptr<Registry> r) : r_(std::move(r)) {}
  std::vector<std::string> PaymentProviderCodes() const override { return r_->PaymentProviderCodes(); }
  std::vector<std::string> FiscalDriverCodes() const override { return r_->FiscalDriverCodes(); }

 private:
  std::shared_ptr<Registry> r_;
};

// The registry's payment providers for the payment service and the gateway.
class RegistryProviders : public payment::Providers, public gateway::Providers {
 public:
  explicit RegistryProviders(std::shared_ptr<Registry> r) : r_(std::move(r)) {}
  std::shared_ptr<ext::PaymentProvider> PaymentProvider(std::string_view code) const override {
    return r_->PaymentProvider(code);
  }

 private:
  std::shared_ptr<Registry> r_;
};

// Whether the first run is still to do, for the desktop endpoints.
class UsersCounter : public http::desktop::UsersCounter {
 public:
  explicit UsersCounter(store::DB& db) : db_(db) {}
  bool AnyUser(const Context& ctx) override { return store::HasUsers(ctx, db_); }

 private:
  store::DB& db_;
};

// The registry's payment providers for the online settings.
class OnlineProviders : public online::Providers {
 public:
  explicit OnlineProviders(std::shared_ptr<Registry> r) : r_(std::move(r)) {}
  std::shared_ptr<ext::PaymentProvider> PaymentProvider(std::string_view code) const override {
    return r_->PaymentProvider(code);
  }
  std::vector<std::string> PaymentProviderCodes() const override { return r_->PaymentProviderCodes(); }

 private:
  std::shared_ptr<Registry> r_;
};

// The refund service as the checkout's sender: a customer's cancellation sends what it reserved at once.
class CheckoutRefunds : public checkout::RefundSender {
 public:
  explicit CheckoutRefunds(std::shared_ptr<const refund::Service> r) : r_(std::move(r)) {}
  void SendNow(const Context& ctx, const store::EstablishmentScope& scope,
               const std::vector<std::string>& refund_request_ids) const override {
    r_->SendNow(ctx, scope, refund_request_ids);
  }

 private:
  std::shared_ptr<const refund::Service> r_;
};

// The device service's pairing target. A server pairs on its effective base URL with no
// fingerprint; the desktop program pairs only on its local-network address while that runs.
class Instance : public device::Instance {
 public:
  Instance(std::string base_url, std::shared_ptr<desktop::control::Control> desktop)
      : base_url_(std::move(base_url)), desktop_(std::move(desktop)) {}
  device::PairingTarget PairingTarget(const Context&) override {
    if (!desktop_) return {base_url_, ""};
    auto rt = desktop_->Runtime();
    if (rt.Desktop && rt.Desktop->Mode == meta::kDesktopModeLAN && !rt.Desktop->LANURL.empty()) {
      return {rt.Desktop->LANURL, rt.Desktop->LANFingerprint};
    }
    throw device::ErrLANModeRequired;
  }

 private:
  std::string base_url_;
  std::shared_ptr<desktop::control::Control> desktop_;
};

// The desktop control as the instance metadata's runtime.
class DesktopRuntime : public meta::RuntimeProvider {
 public:
  explicit DesktopRuntime(std::shared_ptr<desktop::control::Control> c) : c_(std::move(c)) {}
  meta::Runtime Runtime() const override { return c_->Runtime(); }

 private:
  std::shared_ptr<desktop::control::Control> c_;
};

// Stops the run on SIGINT or SIGTERM. The signals are blocked in every thread made after the
// watch starts, and one thread waits for them. Threads made earlier (the wiring starts some)
// keep their own mask, so the server program blocks both signals in main before any thread.
class SignalWatch {
 public:
  explicit SignalWatch(CancelFunc cancel) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    thread_ = std::thread([this, cancel] {
      int sig = 0;
      sigwait(&set_, &sig);
      if (sig != SIGUSR1) cancel();
    });
  }
  ~SignalWatch() {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_{};
  sigset_t old_{};
  std::thread thread_;
};

}  // namespace

// The services the HTTP handler serves (the base, which it is handed by reference) and what the
// assembly alone holds: the plumbing they share, the event dispatch and the background jobs.
struct App::Services : http::httpserver::Services {
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<crypto::KeyRing> Keys;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<event::Outbox> Outbox;
  std::shared_ptr<Registry> Drivers;  // every payment provider and fiscal driver
  std::shared_ptr<Instance> PairingTarget;
  // The two the handler holds by the ports it calls: card payments and the fiscal bridge.
  std::shared_ptr<gateway::Service> CardGateway;
  std::shared_ptr<fiscalbridge::Service> Bridge;
  std::shared_ptr<pass::Resale> Resale;  // season-pass resale: the booking service's Releases port
  std::shared_ptr<event::Deliverer> Deliverer;
  std::shared_ptr<event::Dispatcher> Dispatcher;
  std::unique_ptr<event::Feed> Feed;  // PostgreSQL: the live stream's own read of the outbox
  std::unique_ptr<jobs::Runner> Runner;
};

namespace {

namespace fs = std::filesystem;

// The data folder as an absolute path: a relative one is taken from the working folder.
fs::path DataFolder(const config::Config& cfg) {
  auto p = fs::absolute(cfg.DataDir).lexically_normal();
  return p.has_filename() ? p : p.parent_path();
}

// Takes the group's and others' rights off the folder and everything in it (links are left
// alone); answers how many entries it narrowed.
std::int64_t NarrowToOwner(const fs::path& dir) {
  std::int64_t narrowed = 0;
  auto narrow = [&](const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec || fs::is_symlink(st)) return;
    const auto mode = st.permissions() & fs::perms::all;
    if ((mode & ~fs::perms::owner_all) == fs::perms::none) return;
    fs::permissions(p, mode & fs::perms::owner_all, fs::perm_options::replace, ec);
    if (!ec) ++narrowed;
  };
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  narrow(dir);
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    narrow(it->path());
  }
  return narrowed;
}

// Customers' data is its owner's alone on a shared machine: the data folder is 0700 and what
// lies in it (and in the mail folder) loses any wider right it was given before, with a line
// saying so. A new database file is made 0600 before SQLite opens it, and SQLite gives its WAL
// and shared-memory files the database file's mode.
void MakeDataPrivate(const Context& ctx, const config::Config& cfg, bool sqlite) {
  const fs::path dir = DataFolder(cfg);
  const fs::path db = dir / "velmora.db";
  if (sqlite && !fs::exists(dir)) {
    fs::create_directories(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      throw errors::Error("create " + dir.string() + ": " + std::strerror(errno));
    }
  }
  for (const auto& folder : {dir, fs::path(cfg.MailDir)}) {
    if (folder.empty()) continue;
    if (auto n = NarrowToOwner(folder); n > 0) {
      ctx.Log().Warn("data files made private", {{"path", fs::absolute(folder).string()}, {"narrowed", n}});
    }
  }
  if (!sqlite) return;
  const int fd = ::open(db.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) throw errors::Error("create " + db.string() + ": " + std::strerror(errno));
  ::close(fd);
}

// SQLite serves one process per database file: a second server on the same file would run every
// job twice and split the limits. The lock (flock, so SQLite's own locks are untouched) goes with
// the process, however it ends.
int LockSQLite(const fs::path& db) {
  const auto path = db.string() + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw errors::Error("app: open " + path + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      throw errors::Error("app: another velmora process is serving the SQLite database " + db.string() +
                          ": SQLite takes one server per database (use PostgreSQL to run several)");
    }
    throw errors::Error("app: lock " + path + ": " + std::strerror(err));
  }
  return fd;
}

// The leases of the jobs that run once across the servers on one PostgreSQL database. Times
// come from the system clock, which the servers share, whatever clock the application runs on.
class DBLeases : public jobs::LeasePort {
 public:
  // The holder names the process, for whoever looks at the table.
  explicit DBLeases(store::DB& db) : db_(db), holder_(std::to_string(::getpid()) + "-" + store::NewID()) {}
  bool Take(const Context& ctx, std::string_view job, std::chrono::nanoseconds hold) override {
    const Instant now = clock::System()->Now();
    return store::TakeJobLease(ctx, db_, job, holder_, now, now + std::chrono::duration_cast<Instant::duration>(hold));
  }
  void Keep(const Context& ctx, std::string_view job, std::chrono::nanoseconds rest) override {
    store::SetJobLeaseEnd(ctx, db_, job, holder_,
                          clock::System()->Now() + std::chrono::duration_cast<Instant::duration>(rest));
  }

 private:
  store::DB& db_;
  std::string holder_;
};

}  // namespace

std::string SQLitePath(const config::Config& cfg) {
  return (DataFolder(cfg) / "velmora.db").string();
}

std::unique_ptr<store::DB> OpenDB(const Context& ctx, const config::Config& cfg) {
  return errors::Prefixed("app: open database", [&] {
    std::string_view url = cfg.DatabaseURL;
    const bool postgres = url.starts_with("postgres://") || url.starts_with("postgresql://");
    ctx.Log().Info("data folder", {{"path", DataFolder(cfg).string()}});
    MakeDataPrivate(ctx, cfg, !postgres);
    if (postgres) {
      store::OpenOptions o;
      o.postgresPool = static_cast<std::size_t>(cfg.EffectiveDBPoolSize());
      return store::Open(ctx, url, "", false, o);
    }
    return store::Open(ctx, "", SQLitePath(cfg), false);
  });
}

std::unique_ptr<App> App::New(config::Config cfg, Options opts) {
  std::unique_ptr<App> a(new App());
  a->cfg_ = std::move(cfg);
  a->opts_ = std::move(opts);
  if (!a->opts_.Clock) a->opts_.Clock = clock::System();
  a->log_ = a->opts_.Log ? a->opts_.Log : NewJSONLogger(a->cfg_.LogLevel);
  if (!a->cfg_.Unknown.empty()) {
    a->log_->Warn("unknown configuration variables, ignored", {{"variables", config::DescribeUnknown(a->cfg_.Unknown)}});
  }
  // Resolved once: whatever later uses the folder (the database, certificates) sees one place.
  a->cfg_.DataDir = DataFolder(a->cfg_).string();
  a->cfg_.ValidateServe();
  a->CheckBootstrapOwner();
  a->s_ = std::make_unique<Services>();
  a->s_->Clock = a->opts_.Clock;
  errors::Prefixed("app: key ring",
                   [&] { a->s_->Keys = std::make_shared<crypto::KeyRing>(crypto::NewKeyRing(a->cfg_.SecretKeys)); });
  a->Listen();
  // A start that will refuse an unmigrated database must not make one first: an empty file would
  // pass later for a database (a status with everything pending, a backup of nothing).
  if (a->cfg_.DatabaseURL.empty() && !a->cfg_.AutoMigrate && !fs::exists(SQLitePath(a->cfg_))) {
    throw errors::Error("app: no database at " + SQLitePath(a->cfg_) +
                        " and VELMORA_AUTO_MIGRATE is false: run `velmora migrate up` first");
  }
  auto [ctx, cancel] = WithTimeout(WithLogger(Context::Background(), a->log_), 60s);
  a->db_ = OpenDB(ctx, a->cfg_);
  try {
    if (!a->db_->IsPostgres()) a->sqlite_lock_ = LockSQLite(SQLitePath(a->cfg_));
    if (a->db_->IsPostgres()) a->CheckConnectionRoom(ctx);
    a->Migrate(ctx);
    a->Wire();
    a->BootstrapOwner(ctx);
  } catch (...) {
    cancel();
    a->s_.reset();
    a->db_->Close();
    if (a->sqlite_lock_ >= 0) ::close(std::exchange(a->sqlite_lock_, -1));
    throw;
  }
  cancel();
  return a;
}

App::~App() {
  s_.reset();
  if (db_) db_->Close();
  if (sqlite_lock_ >= 0) ::close(sqlite_lock_);
}

void App::Migrate(const Context& ctx) {
  auto runner = migrations::NewRunner(*db_, db_->Dialect());
  if (cfg_.AutoMigrate) {
    auto applied = runner.Up(ctx);
    if (!applied.empty()) {
      std::string versions;
      for (auto v : applied) versions += (versions.empty() ? "" : ",") + std::to_string(v);
      log_->Info("migrations applied", {{"versions", versions}});
    }
    return;
  }
  const auto list = runner.List(ctx);
  // Without a single table every request and job would fail on it: that is no server to start.
  if (!list.empty() && std::ranges::none_of(list, [](const migrations::Status& m) { return m.appliedAt.has_value(); })) {
    throw errors::Error(
        "app: the database has no schema yet and VELMORA_AUTO_MIGRATE is false: run `velmora migrate up` first");
  }
  if (std::ranges::any_of(list, [](const migrations::Status& m) { return !m.appliedAt; })) {
    log_->Warn("database has pending migrations: run `velmora migrate up`");
  }
}

// Every server on the database opens up to its pool: past the connections the server has free,
// the requests of a burst fail on "remaining connection slots are reserved". What other servers
// will open later cannot be seen here; what is taken now can.
void App::CheckConnectionRoom(const Context& ctx) {
  try {
    auto row = db_->QueryOne(ctx,
                             "SELECT current_setting('max_connections')::int, "
                             "current_setting('superuser_reserved_connections')::int + "
                             "coalesce(current_setting('reserved_connections', true)::int, 0), "
                             "(SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' "
                             "AND pid <> pg_backend_pid())");
    const auto max = row.Get<std::int64_t>(0), reserved = row.Get<std::int64_t>(1), taken = row.Get<std::int64_t>(2);
    const std::int64_t pool = cfg_.EffectiveDBPoolSize(), room = max - reserved - taken;
    if (pool <= room) return;
    log_->Warn(
        "the PostgreSQL server has fewer free connections than this server's pool: raise max_connections on the "
        "PostgreSQL server, or lower VELMORA_WORKERS and VELMORA_DB_POOL_SIZE on the servers",
        {{"pool", pool}, {"max_connections", max}, {"reserved", reserved}, {"in_use", taken}, {"free", room}});
  } catch (const std::exception& e) {
    log_->Debug("connection room not checked", {{"error", e.what()}});
  }
}

// The services group by group, each after the groups it takes from. The booking service gets its
// last ports with card payments: whatever keeps a copy of it (day tickets, placements) comes later.
void App::Wire() {
  WireFoundation();
  WireAccess();
  WireConfiguration();
  WirePayments();
  WireBookings();
  WireNotifications();
  WireCardPayments();
  WirePublicSite();
  WireDesk();
  WireDevices();
  WireEvents();
  WireUpdates();
  WireJobs();
  WireHTTP();
}

// What every area writes through: the audit trail, the outbox, the extension registry, the
// instance metadata, the live stream's bus and the webhook deliverer.
void App::WireFoundation() {
  auto& s = *s_;
  s.Audit = std::make_shared<audit::Writer>(s.Clock);
  s.Outbox = std::make_shared<event::Outbox>(s.Clock);
  // card payments: a replaced API address is for test doubles only
  if (!cfg_.StripeAPIURL.empty()) {
    log_->Warn("VELMORA_STRIPE_API_URL is set: Stripe calls go to a test double, never use in production",
               {{"url", cfg_.StripeAPIURL}});
  }
  s.Drivers = std::make_shared<Registry>(s.Clock, cfg_.StripeAPIURL, opts_.Ext);
  s.Meta = std::make_shared<meta::Service>(
      opts_.Version, s.Clock, opts_.Desktop ? std::make_shared<DesktopRuntime>(opts_.Desktop) : nullptr,
      std::make_shared<RegistryDrivers>(s.Drivers));
  // The live stream replays from the bus after a reconnect.
  s.Bus = std::make_shared<http::sse::ReplayBus>(opts_.Ext.EventBus ? opts_.Ext.EventBus
                                                                    : std::make_shared<event::Broker>(log_));
  event::DelivererOptions dopts;
  dopts.Egress.AllowPrivate = cfg_.WebhooksAllowPrivate;
  s.Deliverer = event::NewDeliverer(*db_, s.Clock, *s.Keys, nullptr, s.Audit, log_, dopts);
}

// Access: identity, the device ports over it, the team and API keys.
void App::WireAccess() {
  auto& s = *s_;
  // The one identity option the assembly sets; the rest keep the service's defaults.
  auth::Options ao;
  ao.RequireTOTPForOwners = cfg_.RequireTOTPForOwners;
  s.Auth = std::make_shared<auth::Service>(*db_, s.Clock, s.Keys, s.Audit, log_, ao);
  s.Identity = std::make_shared<device::IdentityPorts>(*s.Auth);
  s.Team = std::make_shared<team::Service>(team::Deps{db_.get(), s.Clock, s.Audit, log_, s.Auth.get()});
  s.APIKeys = std::make_shared<apikey::Service>(apikey::Deps{db_.get(), s.Clock, s.Audit, log_});
}

// Configuration: establishments, seasons, inventory, catalogue, map, agreements, customers and
// their credit, partners, pricing, the setup wizard, the season rollover and the online settings.
void App::WireConfiguration() {
  auto& s = *s_;
  // A settings update may name any fiscal driver the registry holds, the fiscal bridge's too.
  s.Establishments = std::make_shared<establishment::Service>(
      *db_, establishment::WriteDeps{s.Clock, s.Audit, s.Outbox, log_, [drivers = s.Drivers](std::string_view code) {
                                       return drivers->FiscalDriver(code) != nullptr;
                                     }});
  s.Seasons = std::make_shared<season::Service>(season::Deps{db_.get(), s.Clock, s.Audit, s.Outbox, log_});
  // Inventory: built before the map, which asks it whether spots still hold allocations. A hold
  // time-to-live that is not positive is 10 minutes (the service's own default).
  s.Inventory = std::make_shared<inventory::Service>(
      inventory::Deps{db_.get(), s.Clock, s.Audit, s.Outbox, log_, cfg_.HoldTTL});
  s.Catalog = std::make_shared<catalog::Service>(catalog::Deps{db_.get(), s.Clock, s.Audit, s.Outbox, log_});
  s.Mapping = std::make_shared<beachmap::Service>(
      beachmap::Deps{db_.get(), s.Clock, s.Audit, s.Outbox, log_, s.Inventory});
  s.Agreements = std::make_shared<agreements::Service>(agreements::Deps{db_.get(), s.Clock, s.Audit, s.Outbox});
  s.Customers = std::make_shared<customer::Service>(customer::Deps{db_.get(), s.Clock, s.Audit, s.Outbox, log_});
  s.Credits = std::make_shared<credit::Service>(credit::Deps{db_.get(), s.Clock, s.Audit, s.Outbox, log_});
  s.Customers->UseCreditLedger(s.Credits);
  s.Partners = std::make_shared<partner::Service>(partner::Deps{db_.get(), s.Clock, s.Audit, s.Outbox, log_});
  const pricingcfg::Deps pricing_deps{db_.get(), s.Clock, s.Audit, s.Outbox, log_};
  s.Pricing = std::make_shared<pricingcfg::Service>(pricing_deps);
  s.Policies = std::make_shared<pricingcfg::PolicyService>(pricing_deps);
  // The setup wizard, right after the configuration it writes.
  s.Setup = std::make_shared<setup::Service>(
      setup::Deps{db_.get(), s.Clock, s.Audit, s.Outbox, log_, s.Seasons, s.Mapping, s.Catalog, s.Pricing});
  // Season rollover: the pricing configuration copies the price list into the new season.
  s.Rollover = std::make_shared<rollover::Service>(
      rollover::Deps{db_.get(), s.Clock, s.Audit, s.Outbox, log_, rollover::PricingCopier(s.Pricing)});

  // Online booking settings: the key ring seals provider credentials; the mail transport is only
  // described here (the e-mail settings show it).
  online::Deps od;
  od.DB = db_.get();
  od.Clock = s.Clock;
  od.Audit = s.Audit;
  od.Outbox = s.Outbox;
  od.Log = log_;
  od.Keys = s.Keys;
  od.Providers = std::make_shared<OnlineProviders>(s.Drivers);
  od.BaseURL = cfg_.EffectiveBaseURL();
  od.Transport.Kind = !cfg_.SMTPURL.empty() ? "smtp" : !cfg_.MailDir.empty() ? "file" : "log";
  od.Transport.SMTPConfigured = !cfg_.SMTPURL.empty();
  od.Transport.MailFrom = cfg_.EffectiveMailFrom();
  s.Online = std::make_shared<online::Service>(std::move(od));
}

// Payments: fiscal documents, the cash desk and the payment ledger.
void App::WirePayments() {
  auto& s = *s_;
  // Fiscal documents: the drivers come from the registry; the payment ledger asks for each row's
  // document inside its own transaction.
  s.Fiscal = std::make_shared<fiscal::Service>(fiscal::Deps{db_.get(), s.Clock, s.Audit, s.Outbox, log_, s.Drivers});

  // Cash desk: registers, sessions and their figures; the payment service asks it for a
  // payment's session.
  s.Cash = std::make_shared<cash::Service>(cash::Deps{db_.get(), s.Clock, s.Audit, s.Outbox, log_});

  // Payments: the ledger over the booking ledger, the cash desk, the fiscal service, the credit
  // ledger and the registry's manual provider. It answers the booking service's payments port;
  // the booking service, once built, confirms the holds that payments cover.
  payment::Deps pd;
  pd.DB = db_.get();
  pd.Clock = s.Clock;
  pd.Audit = s.Audit;
  pd.Outbox = s.Outbox;
  pd.Log = log_;
  pd.Bookings = payment::LedgerPort(std::make_shared<booking::Ledger>(booking::LedgerDeps{s.Clock}));
  pd.Cash = payment::CashDeskPort(s.Cash);
  pd.Fiscal = payment::FiscalPort(s.Fiscal);
  pd.Credits = s.Credits;
  pd.Providers = std::make_shared<RegistryProviders>(s.Drivers);
  s.Payments = payment::NewService(std::move(pd));
}

// Bookings: the booking service, season passes, find-a-spot and the demonstration operations.
void App::WireBookings() {
  auto& s = *s_;
  // Season-pass resale: credits the holder through the customer service's ledger when a booking
  // takes a released half-day; the booking service calls it in its own transactions.
  s.Resale = pass::NewResale(pass::ResaleDeps{s.Clock, pass::CreditsPort(s.Customers), log_});

  // Bookings: the inventory, the quote and the customers through the ports, payments through the
  // payment service, the season-pass resale hook. The approval hold is not configurable: left
  // unset, it is 72 hours.
  {
    booking::Deps bd;
    bd.DB = db_.get();
    bd.Clock = s.Clock;
    bd.Audit = s.Audit;
    bd.Outbox = s.Outbox;
    bd.Log = log_;
    bd.Inventory = booking::InventoryPort(s.Inventory);
    bd.Pricer = booking::PricerPort(s.Pricing);
    bd.Customers = booking::CustomersPort(s.Customers);
    bd.Payments = payment::BookingPaymentsPort(s.Payments);
    bd.Releases = s.Resale;
    bd.HoldTTL = cfg_.HoldTTL;
    s.Bookings = std::make_shared<booking::Service>(std::move(bd));
  }
  // Payments: the booking service confirms paid holds; the credit service pays bookings from credit.
  s.Payments->SetConfirmer(payment::ConfirmerPort(s.Bookings));
  s.Credits->SetPayments(payment::CreditPaymentsPort(s.Payments));

  // Season passes: sold through the booking service, their days freed and restored by the
  // inventory, resale credit through the customer service's ledger.
  s.Passes = pass::NewService(pass::Deps{db_.get(), s.Clock, s.Audit, s.Outbox, log_,
                                         pass::BookingsPort(s.Bookings), pass::InventoryPort(s.Inventory),
                                         pass::CreditsPort(s.Customers)});

  // Find-a-spot over the store's occupancy; the booking service quotes and books its proposals.
  s.SpotFinder = std::make_shared<findspot::Service>(findspot::Deps{db_.get(), s.Clock, nullptr,
                                                                     findspot::BookingQuoter(s.Bookings, s.Pricing),
                                                                     findspot::BookingBooker(s.Bookings), log_});

  // The demonstration operations reach customers, bookings, passes and the cash desk through
  // these ports, each with the actor the caller gives.
  auto ports = std::make_shared<setup::DemoOperations>();
  ports->Customers = [c = s.Customers](const Context& ctx, store::Tx& tx, const auth::Principal* p,
                                       const store::EstablishmentScope& es, std::string_view id,
                                       const std::optional<customer::Input>& in) {
    return c->Resolve(ctx, tx, p, es, id, in);
  };
  ports->Bookings = [b = s.Bookings](const Context& ctx, store::Tx& tx, const auth::Principal* p,
                                     const store::EstablishmentScope& es, booking::CreateInput in) {
    return b->CreateInTx(ctx, tx, p, es, std::move(in));
  };
  ports->ReleaseDays = [ps = s.Passes](const Context& ctx, const auth::Principal* p, std::string_view est,
                                       std::string_view pass_id, const std::vector<calendar::Date>& days) {
    pass::ReleaseInput in;
    in.Dates = days;
    ps->Release(ctx, p, "", est, pass_id, in);
  };
  ports->OpenCash = [c = s.Cash](const Context& ctx, const auth::Principal* p, std::string_view est,
                                 money::Cents opening) {
    cash::OpenInput in;
    in.OpeningFloat = opening;
    return c->Open(ctx, p, "", est, in).ID;
  };
  ports->RecordPayment = [pay = s.Payments](const Context& ctx, const auth::Principal* p, std::string_view est,
                                            const setup::DemoPayment& dp) {
    payment::Input in;
    in.Amount = dp.Amount;
    in.Method = dp.Method;
    if (!dp.CashSessionID.empty()) in.CashSessionID = dp.CashSessionID;
    pay->RecordPayment(ctx, p, "", est, dp.BookingID, in);
  };
  ports->CloseCash = [c = s.Cash](const Context& ctx, const auth::Principal* p, std::string_view est,
                                  std::string_view session, const setup::MethodTotals& counted) {
    cash::CloseInput in;
    in.Counted = counted;
    c->Close(ctx, p, "", est, session, std::nullopt, in);
  };
  ports->CancelBooking = [b = s.Bookings](const Context& ctx, const auth::Principal* p, std::string_view est,
                                          std::string_view id, std::string_view reason) {
    booking::CancelInput in;
    in.Reason = std::string(reason);
    b->Cancel(ctx, p, est, id, in);
  };
  ports->CheckIn = [b = s.Bookings](const Context& ctx, const auth::Principal* p, std::string_view est,
                                    std::string_view id) { b->CheckIn(ctx, p, est, id, {}); };
  s.Setup->SetDemoPorts(std::move(ports));
}

// Notifications: the transport the configuration names (SMTP, a folder of .eml files, or the
// log), the online settings for each establishment's e-mail settings.
void App::WireNotifications() {
  auto& s = *s_;
  notify::Deps nd;
  nd.DB = db_.get();
  nd.Clock = s.Clock;
  nd.Audit = s.Audit;
  nd.Outbox = s.Outbox;
  nd.Log = log_;
  nd.Keys = s.Keys;
  nd.Settings = notify::OnlineEmailSettings(s.Online);
  nd.MailFrom = cfg_.EffectiveMailFrom();
  nd.BaseURL = cfg_.EffectiveBaseURL();
  nd.Notifiers = s.Drivers->Notifiers;
  nd.Transport = notify::TransportFor(cfg_.SMTPURL, cfg_.MailDir, s.Clock, log_);
  s.Notify = std::make_shared<notify::Service>(std::move(nd));
  // An endpoint switched off after its failures tells the owners, in the deliverer's transaction.
  s.Deliverer->OnEndpointDisabled([n = s.Notify](const Context& ctx, store::Querier& tx,
                                                 const store::WebhookEndpoint& endpoint, std::int64_t failures,
                                                 Instant at) { n->WebhookEndpointDisabled(ctx, tx, endpoint, failures, at); });
}

// Card payments and the guaranteed refunds sent through them.
void App::WireCardPayments() {
  auto& s = *s_;
  // Card payments: the gateway records what providers confirm through the payment ledger, with
  // the registry's drivers. It expires lapsed holds through the booking service, which has it
  // refund and cancel an expired booking's online payments (held weakly: the two hold each other).
  {
    gateway::Deps gd;
    gd.DB = db_.get();
    gd.Clock = s.Clock;
    gd.Audit = s.Audit;
    gd.Outbox = s.Outbox;
    gd.Log = log_;
    gd.Providers = std::make_shared<RegistryProviders>(s.Drivers);
    gd.Settings = online::GatewaySettings(s.Online);  // online settings
    gd.Ledger = gateway::LedgerPort(s.Payments);
    gd.BaseURL = cfg_.EffectiveBaseURL();
    s.CardGateway = gateway::NewService(std::move(gd));
  }
  s.Gateway = s.CardGateway;  // the payment notifications' route
  s.CardGateway->SetHoldExpirer(gateway::HoldExpirerPort(s.Bookings));
  s.Bookings->SetExpiredRefunder(gateway::ExpiredRefunderPort(s.CardGateway));

  // Guaranteed refunds: a cancellation reserves what card payments give back, sent through the
  // gateway until the provider confirms.
  s.Refunds = std::make_shared<refund::Service>(
      refund::Deps{db_.get(), s.Clock, s.Audit, log_, refund::GatewaySender(s.CardGateway), nullptr, cfg_.RefundMaxAttempts});
  s.Bookings->SetCancelRefunds(s.Refunds);
}

// The public site and what customers reach from it: the checkout, renewals, the waitlist and
// the test mode's previews.
void App::WirePublicSite() {
  auto& s = *s_;
  // The public site's checkout: the online settings resolve the site, the notification service makes
  // its links, QR codes and calendar files; a customer's cancellation sends what it reserved
  // through the refund service.
  {
    checkout::Deps cd;
    cd.DB = db_.get();
    cd.Clock = s.Clock;
    cd.Log = log_;
    cd.Settings = checkout::SettingsFrom(s.Online);
    cd.Inventory = checkout::InventoryFrom(s.Inventory);
    cd.Pricer = checkout::PricerFrom(s.Pricing);
    cd.Bookings = checkout::BookingsFrom(s.Bookings);
    cd.Payments = checkout::PaymentsFrom(s.CardGateway);
    cd.Notifier = checkout::NotifierFrom(s.Notify);  // manage area
    cd.Passes = checkout::PassesFrom(s.Passes);
    cd.HoldTTL = cfg_.HoldTTL;
    cd.BaseURL = cfg_.EffectiveBaseURL();
    cd.CreatesPerEstablishment = cfg_.EstablishmentCreationsPerMinute;
    s.Checkout = std::make_shared<checkout::Service>(std::move(cd));
  }
  s.Checkout->SetRefunds(std::make_shared<CheckoutRefunds>(s.Refunds));

  // Renewals: held target-season bookings through the booking service, e-mails queued by the
  // notification service, credit through the credit service, the public page through the
  // checkout's manage links.
  {
    renewal::Deps rd;
    rd.DB = db_.get();
    rd.Clock = s.Clock;
    rd.Audit = s.Audit;
    rd.Outbox = s.Outbox;
    rd.Log = log_;
    rd.Bookings = renewal::BookingsPort(s.Bookings);
    rd.Notify = s.Notify;
    rd.Credits = renewal::CreditsPort(s.Credits);
    rd.CreditApplier = renewal::CreditApplierPort(s.Credits);
    rd.Checkout = renewal::CheckoutPort(s.Checkout);
    s.Renewals = renewal::NewService(std::move(rd));
  }

  // Waitlist: offers hold places through the inventory and become checkouts; the e-mailed links
  // use the effective base URL, so they lead somewhere in development and desktop runs too.
  {
    waitlist::Deps wl;
    wl.DB = db_.get();
    wl.Clock = s.Clock;
    wl.Audit = s.Audit;
    wl.Outbox = s.Outbox;
    wl.Log = log_;
    wl.Holds = waitlist::HoldsFrom(s.Inventory);
    wl.Checkout = waitlist::CheckoutFrom(s.Checkout);
    wl.Notify = waitlist::NotifierFrom(s.Notify);
    wl.Customers = waitlist::CustomersFrom(s.Customers);
    wl.Terms = waitlist::TermsFrom(s.Online);
    wl.BaseURL = cfg_.EffectiveBaseURL();
    s.Waitlist = waitlist::NewService(std::move(wl));
  }

  // Test mode: the inventory frees what purged test bookings hold; preview links are sealed with
  // the key ring and point at the public site.
  s.TestMode = std::make_shared<testmode::Service>(db_.get(), s.Clock, s.Audit, s.Outbox, s.Keys,
                                                   testmode::InventoryReleaser(s.Inventory),
                                                   cfg_.EffectiveBaseURL(), log_);
}

// The desk: day tickets and their placement on spots, day sales, receipt printers, imports and
// reports.
void App::WireDesk() {
  auto& s = *s_;
  // Day tickets: voiding cancels through the booking service; the sales, the printers and the
  // panel share the one service.
  s.Tickets = http::httpserver::NewTickets(db_.get(), s.Clock, s.Audit, log_, s.Bookings);
  s.TicketAssign = http::httpserver::NewTicketAssign(db_.get(), s.Clock, s.Bookings);

  // Day sales: booking, desk payment and ticket of a sale in one transaction; the walk-in
  // customer through the customer service.
  {
    dailysale::Deps dd{db_.get(), s.Clock, s.Audit, log_, dailysale::CustomerPort(s.Customers)};
    dd.Bookings = dailysale::BookingPort(s.Bookings);
    dd.Payments = std::make_shared<dailysale::PaymentRecorder>(s.Payments);
    dd.Tickets = dailysale::TicketPort(s.Tickets);
    dd.AvailabilityIn = dailysale::AvailabilityOf(s.Inventory);
    s.DailySale = std::make_shared<dailysale::Service>(std::move(dd));
  }

  // Receipt printers: ESC/POS only in the desktop edition.
  {
    printing::Deps pd;
    pd.DB = db_.get();
    pd.Clock = s.Clock;
    pd.Audit = s.Audit;
    pd.Log = log_;
    pd.Available = cfg_.Edition == "desktop" || opts_.Desktop != nullptr;
    pd.Tickets = printing::TicketPort(*s.Tickets);
    pd.Logos = std::make_shared<printing::HTTPLogoLoader>(cfg_.EffectiveBaseURL());
    pd.AllowLoopback = cfg_.PrintersAllowLoopback();
    s.Printing = std::make_shared<printing::Service>(std::move(pd));
  }

  // Import jobs: uploaded files kept for preview and apply, dropped after seven days.
  s.Imports = std::make_shared<importer::Service>(importer::Deps{
      db_.get(), s.Clock, s.Audit, log_, importer::CustomerWriters(s.Customers), importer::PassWriters(s.Passes)});
  // Reports: reads only, on the database, the clock and the log.
  s.Reports = std::make_shared<report::Service>(report::Deps{db_.get(), s.Clock, log_});
}

// Devices: the fiscal bridge the paired PCs poll, and the pairing of devices, which the desktop
// program offers only on its local network.
void App::WireDevices() {
  auto& s = *s_;
  // Fiscal bridge: the server the paired PCs poll, and its driver "bridge", registered last so no
  // extension takes its code; device revocation withdraws a device's registration.
  s.Bridge = std::make_shared<fiscalbridge::Service>(fiscalbridge::Deps{db_.get(), s.Clock, s.Audit, log_, 5s});
  s.FiscalBridge = s.Bridge;
  s.Drivers->RegisterFiscalDriver(std::make_shared<fiscalbridge::Driver>(s.Bridge));

  device::Deps dd;
  dd.DB = db_.get();
  dd.Clock = s.Clock;
  dd.Audit = s.Audit;
  dd.Log = log_;
  dd.Principals = s.Identity.get();
  s.PairingTarget = std::make_shared<Instance>(cfg_.EffectiveBaseURL(), opts_.Desktop);
  dd.Instance = s.PairingTarget.get();
  dd.Bridge = s.Bridge.get();
  // A demo install hands its visitors pairing codes for one account; the desktop program never.
  if (!cfg_.DemoPairingUser.empty() && !opts_.Desktop) dd.Demo = device::DemoPairing{cfg_.DemoPairingUser, cfg_.DemoPairingEstablishment};
  s.Devices = std::make_shared<device::Service>(dd);
}

// Events: the webhook endpoints, and the outbox dispatcher once its sinks exist.
void App::WireEvents() {
  auto& s = *s_;
  webhook::Deps wd;
  wd.DB = db_.get();
  wd.Clock = s.Clock;
  wd.Audit = s.Audit;
  wd.Keys = *s.Keys;
  wd.Deliverer = webhook::AttempterOf(s.Deliverer);
  wd.Egress.AllowPrivate = cfg_.WebhooksAllowPrivate;
  if (cfg_.WebhookAttemptRetentionDays > 0) wd.AttemptRetention = std::chrono::hours(24) * cfg_.WebhookAttemptRetentionDays;
  wd.Log = log_;
  s.Webhooks = std::make_shared<webhook::Service>(wd);

  // Event sinks: the extensions' first, then "notify", "waitlist", the renewal service's last.
  auto sinks = opts_.Ext.EventSinks;
  sinks.push_back(notify::Sink(s.Notify));
  sinks.push_back(s.Waitlist);
  sinks.push_back(s.Renewals);
  // On PostgreSQL several servers may share the outbox: their dispatchers split it, and every
  // server's stream reads all of it on its own. SQLite has one process, whose dispatcher feeds it.
  const bool shared = db_->IsPostgres();
  s.Dispatcher = std::make_shared<event::Dispatcher>(*db_, s.Clock, std::move(sinks), shared ? nullptr : s.Bus,
                                                     log_, event::Dispatcher::kDefaultBatch, shared ? 4 : 1);
  if (shared) s.Feed = std::make_unique<event::Feed>(*db_, s.Bus, log_);
}

// The update check; without a feed address nothing is ever fetched. The desktop program checks
// only while its own settings allow it too; settings it cannot read count as off.
void App::WireUpdates() {
  auto& s = *s_;
  const bool desktop = opts_.Desktop != nullptr;
  const std::string kind = desktop ? "desktop" : cfg_.Install == "docker" ? "docker" : "binary";
  const std::string edition = desktop ? "desktop" : "server";
  update::Fetcher fetch;
  if (!cfg_.UpdateURL.empty()) {
    auto checker = std::make_shared<releasefeed::Checker>(releasefeed::Checker{
        cfg_.UpdateURL, opts_.Version, edition, std::string(releasefeed::BuildOS()), std::string(releasefeed::BuildArch()),
        opts_.UpdateHTTPClient});
    fetch = [checker](const Context& ctx) { return checker->Fetch(ctx); };
  }
  const bool enabled = cfg_.UpdateCheck;
  std::function<bool(const Context&)> allowed = [enabled](const Context&) { return enabled; };
  if (desktop) {
    allowed = [enabled, control = opts_.Desktop](const Context& ctx) {
      if (!enabled) return false;
      try {
        return control->Settings(ctx).UpdateCheck;
      } catch (const std::exception&) {
        return false;
      }
    };
  }
  s.Updates = update::NewService(fetch, opts_.Version, kind, std::string(releasefeed::BuildOS()),
                                 std::string(releasefeed::BuildArch()), s.Clock, allowed, opts_.UpdateNotifier, log_);
}

// The background jobs, in their fixed order.
void App::WireJobs() {
  auto& s = *s_;
  s.Runner = std::make_unique<jobs::Runner>(log_);
  s.Runner->QuietWhen([](const std::exception_ptr& e) { return store::IsUnavailable(e); });
  auto* db = db_.get();
  auto clk = s.Clock;
  for (auto& job : jobs::CoreJobs(
           s.Dispatcher, s.Deliverer,
           [db, clk](const Context& ctx) { return store::DeleteExpiredSessions(ctx, *db, clk->Now()); },
           [db](const Context& ctx) { return store::DeleteExpiredIdempotencyKeys(ctx, *db); }, log_)) {
    s.Runner->Register(std::move(job));
  }
  // Inventory: the expired-hold sweep comes right after the core jobs.
  for (auto& job : s.Inventory->Jobs()) s.Runner->Register(std::move(job));

  // Bookings: the hold expiry and the completion of ended stays come right after the inventory's sweep.
  for (auto& job : s.Bookings->Jobs()) s.Runner->Register(std::move(job));

  // Fiscal documents: the pending ones go to their driver right after the booking jobs.
  for (auto& job : s.Fiscal->Jobs()) s.Runner->Register(std::move(job));

  // Card payments: the reconciliation of open payments right after the fiscal job.
  for (auto& job : s.CardGateway->Jobs()) s.Runner->Register(std::move(job));
  // E-mail delivery right after the reconciliation.
  for (auto& job : s.Notify->Jobs()) s.Runner->Register(std::move(job));
  // Reminders right after the delivery.
  for (auto& job : s.Notify->ReminderJobs()) s.Runner->Register(std::move(job));

  for (auto& job : s.Devices->Jobs()) s.Runner->Register(std::move(job));
  // Fiscal bridge: expired leases go back right after the pairing-code cleanup.
  for (auto& job : s.Bridge->Jobs()) s.Runner->Register(std::move(job));
  for (auto& job : s.Webhooks->Jobs()) s.Runner->Register(std::move(job));
  // Renewals: proposals settled right after the webhook retention.
  for (auto& job : s.Renewals->Jobs()) s.Runner->Register(std::move(job));
  for (auto& job : s.Credits->Jobs()) s.Runner->Register(std::move(job));
  // Waitlist: due offers and ended requests right after the credit expiry.
  for (auto& job : s.Waitlist->Jobs()) s.Runner->Register(std::move(job));
  // Guaranteed refunds: sent after the credit expiry.
  for (auto& job : s.Refunds->Jobs()) s.Runner->Register(std::move(job));
  // Import files: their retention right after the refunds.
  for (auto& job : s.Imports->Jobs()) s.Runner->Register(std::move(job));
  // Receipt printers: delivery and payload retention, only where printing is available.
  for (auto& job : s.Printing->Jobs()) s.Runner->Register(std::move(job));
  // Several servers may share a PostgreSQL database: the jobs that are not claimed row by row
  // run under a lease, and the shared rate counters of ended windows are cleared.
  if (db_->IsPostgres()) {
    s.Runner->UseLeases(std::make_shared<DBLeases>(*db_));
    s.Runner->Register(jobs::Job{.Name = "ratelimits.cleanup", .Interval = 10min, .RunOnStart = true,
                                 .Run = [db, clk](const Context& ctx) {
                                   auth::DeleteExpiredRateCounts(ctx, *db, clk->Now());
                                 }});
  }
  // The update check comes last of all.
  for (auto& job : s.Updates->Jobs()) s.Runner->Register(std::move(job));
}

// The HTTP handler over the services, with its own settings.
void App::WireHTTP() {
  auto& s = *s_;
  http::httpserver::Options ho;
  ho.DB = db_.get();
  ho.Clock = s.Clock;
  ho.Log = log_;
  ho.Version = opts_.Version;
  // the public site
  ho.PublicBaseURL = cfg_.EffectiveBaseURL();
  ho.TenantResolver = opts_.Ext.TenantResolver;
  ho.PublicTestMode = http::public_site::TestModeGate(s.TestMode);
  ho.Readiness = http::server::DatabaseReadiness(*db_);
  ho.TrustedProxies = cfg_.TrustedProxies;
  // Only development runs and the desktop program are served over plain HTTP on purpose.
  ho.SecureCookies = (!cfg_.Dev && cfg_.Edition != "desktop") || cfg_.BaseURL.starts_with("https://");
  ho.PublicReadsPerMinute = cfg_.PublicReadsPerMinute;
  ho.PublicCreationsPerMinute = cfg_.PublicCreationsPerMinute;
  ho.Desktop = opts_.Desktop;  // none in a server
  ho.DesktopUsers = std::make_shared<UsersCounter>(*db_);
  handler_ = http::httpserver::New(s, std::move(ho));
}

// Before anything is written: a password the owner cannot have would otherwise stop the start
// only once the database is made.
void App::CheckBootstrapOwner() const {
  const auto& b = cfg_.BootstrapOwner;
  if (b.Email.empty()) return;
  // Said with the rest of the configuration, before any file or table is made for an owner that
  // could not be created.
  std::vector<std::exception_ptr> entries;
  if (!auth::LooksLikeEmail(store::NormalizeEmail(b.Email))) {
    entries.push_back(std::make_exception_ptr(config::EntryError(
        "VELMORA_BOOTSTRAP_OWNER_EMAIL", "VELMORA_BOOTSTRAP_OWNER_EMAIL: must be an e-mail address like name@example.com")));
  }
  try {
    auth::ValidatePassword(b.Password);
  } catch (const std::exception& e) {
    entries.push_back(std::make_exception_ptr(
        config::EntryError("VELMORA_ADMIN_PASSWORD", std::string("VELMORA_ADMIN_PASSWORD: ") + e.what())));
  }
  if (!entries.empty()) throw config::InvalidError(std::move(entries));
}

void App::BootstrapOwner(const Context& ctx) {
  const auto& b = cfg_.BootstrapOwner;
  if (b.Email.empty()) {
    // The desktop program makes its first owner in its first-run page instead.
    if (cfg_.Edition != "desktop" && !store::HasUsers(ctx, *db_)) {
      log_->Warn(
          "the database has no users, so nobody can sign in: set VELMORA_BOOTSTRAP_OWNER_EMAIL, "
          "VELMORA_BOOTSTRAP_OWNER_NAME, VELMORA_BOOTSTRAP_OWNER_ORG and VELMORA_ADMIN_PASSWORD to create the "
          "first owner at start");
    }
    return;
  }
  try {
    auto r = s_->Auth->CreateOwner(ctx, {b.Email, b.Name, b.Password, b.Organization, "", true, "bootstrap"});
    log_->Info("bootstrap owner created", {{"user_id", r.User.ID}, {"organization_id", r.Organization.ID}});
  } catch (const std::exception& e) {
    if (errors::Is(e, auth::ErrUsersExist) || errors::Is(e, auth::ErrUserExists)) {
      log_->Debug("bootstrap owner skipped: users already exist");
      return;
    }
    errors::Rethrow("app: bootstrap owner");
  }
}

std::vector<std::string> App::JobNames() const { return s_->Runner->Names(); }
std::vector<jobs::Job> App::Jobs() const { return s_->Runner->Jobs(); }
std::vector<std::string> App::SinkNames() const { return s_->Dispatcher->SinkNames(); }

std::string App::Addr() const {
  std::lock_guard lock(mu_);
  return addr_;
}

bool App::WaitReady(const Context& ctx) const {
  std::unique_lock lock(mu_);
  while (!ready_) {
    if (ctx.Done()) return false;
    ready_cv_.wait_for(lock, 50ms);
  }
  return true;
}

// Automatic TLS: certificates for the configured names, cached in the data folder.
namespace {
std::shared_ptr<http::acme::Manager> NewCertificateManager(const config::Config& cfg, std::shared_ptr<Logger> log) {
  http::acme::ManagerOptions mo;
  mo.Domains = cfg.TLSAutocertDomains;
  mo.CacheDir = (std::filesystem::path(cfg.DataDir) / "autocert").string();
  if (!cfg.ACMEDirectoryURL.empty()) mo.DirectoryURL = cfg.ACMEDirectoryURL;
  mo.CAFile = cfg.ACMECAFile;
  mo.Log = std::move(log);
  return std::make_shared<http::acme::Manager>(std::move(mo));
}
}  // namespace

// Bound before the database is opened, so an address that cannot be had stops the start before
// anything is migrated or run. The handler is wired later; nothing is served before Run.
void App::Listen() {
  http::server::RaiseFileLimit();
  http::server::Options so;
  so.Addr = cfg_.Addr;
  so.Workers = cfg_.Workers;
  // The health check answers a constant: handing it to a worker would cost more than the answer.
  so.Inline = [](const http::api::Request& r) { return r.path == "/healthz" && (r.method == "GET" || r.method == "HEAD"); };
  // Automatic TLS: the main server on :443, and :80 for challenges and redirects to HTTPS.
  if (!cfg_.TLSAutocertDomains.empty()) {
    certificates_ = NewCertificateManager(cfg_, log_);
    so.Addr = ":443";
    so.TLS = certificates_;
  }
  server_ = std::make_unique<http::server::Server>(
      so, [this](http::api::ResponseWriter& w, http::api::Request& r) { handler_(w, r); }, log_);
  std::string listening = so.Addr;
  try {
    server_->Listen();
    if (certificates_) {
      listening = ":80";
      http::server::Options co;
      co.Addr = ":80";
      challenges_ = std::make_unique<http::server::Server>(co, certificates_->HTTPHandler(), log_);
      challenges_->Listen();
    }
  } catch (const std::exception& e) {
    challenges_.reset();
    server_.reset();
    // One line that says the address once and, where the server's environment chose it, which
    // setting moves it (the desktop program picks its own port).
    std::string why = e.what();
    if (const auto said = "http: listen " + listening + ": "; why.starts_with(said)) why.erase(0, said.size());
    if (!certificates_ && cfg_.Edition != "desktop") {
      why += " (VELMORA_ADDR chooses another address and port, for instance VELMORA_ADDR=127.0.0.1:9090)";
    }
    throw errors::Error("app: listen " + listening + ": " + why);
  }
}

void App::Run(const Context& parent) {
  auto [run_ctx, stop] = WithCancel(WithLogger(parent, log_));
  std::optional<SignalWatch> signals;
  if (opts_.Signals) signals.emplace(stop);

  auto [jobs_ctx, stop_jobs] = WithCancel(WithoutCancel(run_ctx));
  s_->Runner->Start(jobs_ctx);
  if (s_->Feed) s_->Feed->Start(jobs_ctx);
  server_->Start();
  if (challenges_) challenges_->Start();
  {
    std::lock_guard lock(mu_);
    addr_ = server_->Addr();
    ready_ = true;
  }
  ready_cv_.notify_all();
  log_->Info("velmora listening",
             {{"addr", server_->Addr()}, {"version", opts_.Version}, {"database", std::string(db_->Dialect())},
              {"dev", cfg_.Dev}});

  while (!run_ctx.Done()) run_ctx.SleepFor(1h);

  log_->Info("shutting down");
  auto [shutdown_ctx, release] = WithTimeout(Context::Background(), 15s);
  server_->Shutdown(shutdown_ctx);
  if (challenges_) challenges_->Shutdown(shutdown_ctx);
  std::vector<std::shared_ptr<http::server::Server>> extra;
  {
    std::lock_guard lock(mu_);
    extra.swap(extra_);
  }
  for (auto& x : extra) x->Shutdown(shutdown_ctx);
  release();
  stop_jobs();
  if (s_->Feed) s_->Feed->Stop();
  s_->Runner->Wait();
  s_->Checkout->Wait();
}

std::function<void(const Context&)> App::ServeListener(int listen_fd,
                                                      std::shared_ptr<http::server::CertificateSource> tls,
                                                      std::function<bool(const std::string& peer)> accept_peer) {
  http::server::Options so;
  so.TLS = std::move(tls);
  so.AcceptPeer = std::move(accept_peer);
  auto srv = std::make_shared<http::server::Server>(
      so, [this](http::api::ResponseWriter& w, http::api::Request& r) { handler_(w, r); }, log_);
  srv->Adopt(listen_fd);
  srv->Start();
  {
    std::lock_guard lock(mu_);
    extra_.push_back(srv);
  }
  std::weak_ptr<http::server::Server> weak = srv;
  return [this, weak](const Context& ctx) {
    auto s = weak.lock();
    if (!s) return;
    s->Shutdown(ctx);
    std::lock_guard lock(mu_);
    std::erase(extra_, s);
  };
}

}  // namespace velmora::app
