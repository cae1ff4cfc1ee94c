#pragma once
// The assembled system: configuration, database, services, jobs and the HTTP handler, and the
// run that serves them until it is asked to stop.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "clock/clock.h"
#include "config/config.h"
#include "core/context.h"
#include "core/log.h"
#include "ext/ext.h"
#include "http/api/http.h"
#include "jobs/jobs.h"
#include "store/db.h"

namespace velmora::event {
class HTTPClient;
}
namespace velmora::http::server {
class Server;
class CertificateSource;
}
namespace velmora::desktop::control {
class Control;
}
namespace velmora::http::acme {
class Manager;
}

namespace velmora::app {

struct Options {
  std::shared_ptr<Logger> Log;                        // none: JSON lines on stderr at the configured level
  std::shared_ptr<clock::Clock> Clock;                // none: the system clock
  std::string Version = "dev";
  bool Signals = true;                                // stop on SIGINT / SIGTERM
  ext::Extensions Ext;
  // The update check: called with a newer version when one is found; the client the feed is
  // fetched with (none: the built-in one).
  std::function<void(const std::string& version)> UpdateNotifier;
  std::shared_ptr<event::HTTPClient> UpdateHTTPClient;
  // The desktop program's control of its own server; none in a server.
  std::shared_ptr<desktop::control::Control> Desktop;

  Options& WithDesktop(std::shared_ptr<desktop::control::Control> control) {
    Desktop = std::move(control);
    return *this;
  }
};

// PostgreSQL when DATABASE_URL says so, else the SQLite file velmora.db of the data folder.
// "app: open database: <cause>".
std::unique_ptr<store::DB> OpenDB(const Context& ctx, const config::Config& cfg);

// The configuration's SQLite file: velmora.db in the data folder, a relative folder taken from
// the working folder. Every command finds the database through this.
std::string SQLitePath(const config::Config& cfg);

class App {
 public:
  // Checks the configuration, builds the key ring, binds the listening address (":443" and
  // ":80" with automatic TLS; "app: listen <addr>: ..." when it cannot be had, before the
  // database is touched), opens the database, applies migrations (or warns when automatic
  // migration is off), wires the services and creates the bootstrap owner, all within 60 s. Any
  // failure closes the database again.
  static std::unique_ptr<App> New(config::Config cfg, Options opts);
  ~App();

  // Serves HTTP on the bound address and runs the jobs until ctx ends or a signal arrives, then
  // stops in order: servers drain (15 s in all), jobs end, the database closes.
  void Run(const Context& ctx);

  // Serves the handler on one more listening socket the caller opened (the server owns it), over
  // TLS with tls, asking accept_peer about each peer first. Until the returned stop is called or
  // Run drains; calling stop more than once is harmless.
  std::function<void(const Context&)> ServeListener(int listen_fd,
                                                     std::shared_ptr<http::server::CertificateSource> tls,
                                                     std::function<bool(const std::string& peer)> accept_peer);

  // The bound address once Run listens ("" before).
  std::string Addr() const;
  // Blocks until Run serves (or ctx ends; false then).
  bool WaitReady(const Context& ctx) const;
  store::DB& DB() { return *db_; }
  // The registered background jobs, in their fixed order.
  std::vector<std::string> JobNames() const;
  // The same jobs with their schedules, for checking the assembly.
  std::vector<jobs::Job> Jobs() const;
  // The outbox dispatcher's sinks, in the order each event reaches them.
  std::vector<std::string> SinkNames() const;

  struct Services;

 private:
  App() = default;
  void Listen();
  void Migrate(const Context& ctx);
  // Warns when the PostgreSQL server has fewer connections free than this server's pool.
  void CheckConnectionRoom(const Context& ctx);
  // The services group by group, in the order each group takes from the ones before.
  void Wire();
  void WireFoundation();
  void WireAccess();
  void WireConfiguration();
  void WirePayments();
  void WireBookings();
  void WireNotifications();
  void WireCardPayments();
  void WirePublicSite();
  void WireDesk();
  void WireDevices();
  void WireEvents();
  void WireUpdates();
  void WireJobs();
  void WireHTTP();
  void CheckBootstrapOwner() const;
  void BootstrapOwner(const Context& ctx);

  config::Config cfg_;
  Options opts_;
  std::shared_ptr<Logger> log_;
  std::unique_ptr<store::DB> db_;
  int sqlite_lock_ = -1;  // held while this process serves an SQLite database
  std::unique_ptr<Services> s_;
  http::api::Handler handler_;
  // Bound by New, served by Run; they go before the handler they call.
  std::shared_ptr<http::acme::Manager> certificates_;
  std::unique_ptr<http::server::Server> server_;
  std::unique_ptr<http::server::Server> challenges_;

  mutable std::mutex mu_;
  mutable std::condition_variable ready_cv_;
  std::string addr_;
  bool ready_ = false;
  std::vector<std::shared_ptr<http::server::Server>> extra_;
};

}  // namespace velmora::app
