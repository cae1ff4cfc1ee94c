#pragma once
// The application's one HTTP handler: the global middleware chain, the security chains of the
// four API areas, the route table bound to the operation sets, and the fallbacks.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "config/ip_prefix.h"
#include "core/log.h"
#include "http/api/http.h"

namespace velmora::store {
class DB;
}
namespace velmora::auth {
class Service;
}
namespace velmora::device {
class Service;
class IdentityPorts;
}  // namespace velmora::device
namespace velmora::establishment {
class Service;
}
namespace velmora::team {
class Service;
}
namespace velmora::season {
class Service;
}
namespace velmora::catalog {
class Service;
}
namespace velmora::beachmap {
class Service;
}
namespace velmora::inventory {
class Service;
}
namespace velmora::booking {
class Service;
}
namespace velmora::payment {
class Service;
}
// cash desk
namespace velmora::printing {
class Service;
}  // namespace velmora::printing
namespace velmora::cash {
class Service;
}
namespace velmora::fiscal {
class Service;
}
namespace velmora::agreements {
class Service;
}
namespace velmora::customer {
class Service;
}
namespace velmora::credit {
class Service;
}
namespace velmora::partner {
class Service;
}
namespace velmora::pricingcfg {
class Service;
class PolicyService;
}  // namespace velmora::pricingcfg
namespace velmora::findspot {
class Service;
}
namespace velmora::pass {
class Service;
}
namespace velmora::apikey {
class Service;
}
namespace velmora::meta {
class Service;
}
namespace velmora::webhook {
class Service;
}
namespace velmora::event {
class EventBus;
}
namespace velmora::update {
class Service;
}
namespace velmora::desktop::control {
class Control;
}
namespace velmora::gateway {
class WebhookHandler;
}
namespace velmora::http::desktop {
class UsersCounter;
}
namespace velmora::http::server {
class ReadinessChecker;
}
namespace velmora::http::statics {
class Handler;
}

// season rollover
namespace velmora::rollover {
class Service;
}
// setup wizard
namespace velmora::setup {
class Service;
}
// renewals
namespace velmora::renewal {
class Service;
}
// waitlist
namespace velmora::waitlist {
class Service;
}

// day sales
namespace velmora::dailysale {
class Service;
}

// online booking settings
namespace velmora::online {
class Service;
}

// the public site's checkout
namespace velmora::checkout {
class Service;
}
namespace velmora::ext {
class TenantResolver;
}

namespace velmora::notify {
class Service;
}

// guaranteed refunds
namespace velmora::refund {
class Service;
}

namespace velmora::fiscalbridge {
class Bridge;
}

// reports
namespace velmora::report {
class Service;
}

// test mode
namespace velmora::testmode {
class Service;
}

// imports
namespace velmora::importer {
class Service;
}

namespace velmora::ticketing {
class Service;
}
namespace velmora::ticketassign {
class Service;
}

// checkout: the public site's test-mode gate
namespace velmora::http::public_site {
class TestMode;
}

namespace velmora::http::httpserver {

// The services the handler serves: built once by the application's assembly, which owns them,
// and handed over by reference. The handler keeps its own share of each for its whole life.
struct Services {
  std::shared_ptr<auth::Service> Auth;
  std::shared_ptr<velmora::device::Service> Devices;
  std::shared_ptr<velmora::device::IdentityPorts> Identity;  // the identity service behind the device ports
  std::shared_ptr<establishment::Service> Establishments;
  std::shared_ptr<team::Service> Team;
  std::shared_ptr<season::Service> Seasons;
  std::shared_ptr<catalog::Service> Catalog;
  std::shared_ptr<beachmap::Service> Mapping;
  std::shared_ptr<agreements::Service> Agreements;
  std::shared_ptr<customer::Service> Customers;
  std::shared_ptr<credit::Service> Credits;
  std::shared_ptr<partner::Service> Partners;
  std::shared_ptr<pricingcfg::Service> Pricing;
  std::shared_ptr<pricingcfg::PolicyService> Policies;
  std::shared_ptr<setup::Service> Setup;  // setup wizard; none: its operations answer not_implemented
  std::shared_ptr<findspot::Service> SpotFinder;  // find-a-spot
  std::shared_ptr<inventory::Service> Inventory;
  std::shared_ptr<booking::Service> Bookings;  // desk bookings
  std::shared_ptr<payment::Service> Payments;  // the payment ledger
  std::shared_ptr<cash::Service> Cash;  // cash desk
  std::shared_ptr<fiscal::Service> Fiscal;     // fiscal documents
  std::shared_ptr<ticketing::Service> Tickets;  // day tickets
  std::shared_ptr<ticketassign::Service> TicketAssign;  // tickets placed on spots

  std::shared_ptr<pass::Service> Passes;  // season passes
  std::shared_ptr<apikey::Service> APIKeys;
  std::shared_ptr<meta::Service> Meta;
  std::shared_ptr<webhook::Service> Webhooks;
  std::shared_ptr<update::Service> Updates;

  std::shared_ptr<rollover::Service> Rollover;  // season rollover
  std::shared_ptr<renewal::Service> Renewals;  // renewals; none: their operations answer not_implemented
  std::shared_ptr<waitlist::Service> Waitlist;  // waitlist; none: its operations answer not_implemented
  std::shared_ptr<dailysale::Service> DailySale;  // day sales
  std::shared_ptr<online::Service> Online;  // online booking settings
  std::shared_ptr<checkout::Service> Checkout;  // the public site's checkout
  std::shared_ptr<notify::Service> Notify;  // notifications; none: their operations answer not_implemented
  std::shared_ptr<refund::Service> Refunds;  // guaranteed refunds
  std::shared_ptr<printing::Service> Printing;  // receipt printers; none: their operations answer not_implemented
  std::shared_ptr<fiscalbridge::Bridge> FiscalBridge;  // none: the bridge operations answer not_implemented
  std::shared_ptr<report::Service> Reports;  // reports; none: their operations answer not_implemented
  std::shared_ptr<testmode::Service> TestMode;  // test mode; none: its operations answer not_implemented
  std::shared_ptr<importer::Service> Imports;  // import jobs; none: their operations answer not_implemented
  std::shared_ptr<event::EventBus> Bus;
  // Payment notifications; absent: the route answers not_implemented.
  std::shared_ptr<gateway::WebhookHandler> Gateway;
};

// What the handler takes besides the services: its settings and the ports that are its own.
struct Options {
  store::DB* DB = nullptr;                 // idempotency records and, on PostgreSQL, shared rate counters
  std::shared_ptr<clock::Clock> Clock;     // none: the system clock
  std::shared_ptr<Logger> Log;             // none: discarded
  std::string Version;

  // The public site: its public address and tenant resolver (none: by slug only).
  std::string PublicBaseURL;
  std::shared_ptr<ext::TenantResolver> TenantResolver;
  std::shared_ptr<const http::public_site::TestMode> PublicTestMode;  // checkout; none: never in test mode

  std::shared_ptr<server::ReadinessChecker> Readiness;
  std::vector<config::IPPrefix> TrustedProxies;
  bool SecureCookies = false;
  std::shared_ptr<statics::Handler> Static;  // none: the built-in front-end files
  std::chrono::steady_clock::duration SSEHeartbeat{};
  int PublicReadsPerMinute = 0;      // 60 when not positive
  int PublicCreationsPerMinute = 0;  // 10 when not positive
  int PairingsPerMinute = 0;         // 10 when not positive
  int DemoPairingsPerHour = 0;       // 5 when not positive
  int APIKeyRequestsPerMinute = 0;   // 300 when not positive

  // The desktop edition: the control switches on the local-peer guard and the desktop area.
  std::shared_ptr<velmora::desktop::control::Control> Desktop;
  std::shared_ptr<desktop::UsersCounter> DesktopUsers;
};

// Built once at start from the assembly's services.
api::Handler New(const Services& services, Options options);

// The services and the options in one, for servers put together field by field (the tests and
// benchmarks). Where it names no day-ticket or placement services, New builds them over its
// database and booking service, as the application's assembly does.
struct Deps : Services, Options {};
api::Handler New(const Deps& d);

}  // namespace velmora::http::httpserver
