#pragma once
// Extension ports: what an installation may plug in at start. Every member of Extensions may
// be absent; the built-ins run without any.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/http_request.h"
#include "domain/event/bus.h"
#include "domain/event/event.h"
#include "ext/auth.h"
#include "ext/errors.h"
#include "ext/fiscal.h"
#include "ext/notifier.h"
#include "ext/payment.h"

namespace velmora::http {
class Router;
}

namespace velmora::ext {

using Event = event::Event;
using EventBus = event::EventBus;
using Subscription = event::Subscription;

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual std::string Name() const = 0;
  // At least once per event. Under ctx the sink's transactions on PostgreSQL commit without
  // waiting for their WAL flush; the dispatcher's mark of the event, after them, waits for it.
  virtual void Handle(const Context& ctx, const Event& e) = 0;
};

class TenantResolver {
 public:
  virtual ~TenantResolver() = default;
  // The slug the request designates (by its host, say), or nullopt when it designates none.
  virtual std::optional<std::string> ResolveSlug(const Context& ctx, const HTTPRequestView& req) = 0;
};

// Held for extension points; the system calls nothing on them yet.
class ConcessionDataProvider {
 public:
  virtual ~ConcessionDataProvider() = default;
};

class BotProtection {
 public:
  virtual ~BotProtection() = default;
};

struct UIPluginManifest {
  std::string PageURL;
};

struct Extensions {
  std::vector<std::shared_ptr<PaymentProvider>> PaymentProviders;
  std::vector<std::shared_ptr<FiscalDriver>> FiscalDrivers;
  std::vector<std::shared_ptr<EventSink>> EventSinks;
  std::shared_ptr<ConcessionDataProvider> ConcessionData;
  std::shared_ptr<ext::TenantResolver> TenantResolver;
  std::vector<std::shared_ptr<AuthProvider>> AuthProviders;
  std::vector<std::shared_ptr<Notifier>> Notifiers;
  std::shared_ptr<ext::BotProtection> BotProtection;
  std::shared_ptr<ext::EventBus> EventBus;
  // Given the router once, after the built-in routes.
  std::function<void(http::Router&)> HTTPRoutes;
  std::vector<UIPluginManifest> AdminUIPlugins;
};

}  // namespace velmora::ext
