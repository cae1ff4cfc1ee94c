#include "domain/fiscalbridge/service.h"

namespace velmora::fiscalbridge {

namespace {
[[noreturn]] void notBuilt() { throw errors::Error("fiscalbridge: not built yet"); }
}  // namespace

class Service::Notifier {};

std::chrono::nanoseconds RetryDelay(int) { notBuilt(); }

Service::Service(Deps deps) : d_(std::move(deps)), notifier_(std::make_unique<Notifier>()) {}
Service::~Service() = default;

fiscalbridge::Status Service::Register(const Context&, const auth::Principal*, std::string_view, const std::optional<DeviceStatus>&) {
  notBuilt();
}
void Service::Unregister(const Context&, const auth::Principal*) { notBuilt(); }
std::vector<Job> Service::Poll(const Context&, const auth::Principal*, std::chrono::nanoseconds, int) { notBuilt(); }
void Service::Submit(const Context&, const auth::Principal*, std::string_view, const Result&) { notBuilt(); }
Watch Service::WatchPolls(std::string_view, std::function<void()>) { notBuilt(); }
fiscalbridge::Status Service::Status(const Context&, const auth::Principal*, std::string_view) const { notBuilt(); }
Queue::Enqueued Service::Enqueue(const Context&, std::string_view, std::string_view, std::string_view,
                                 const std::string&) {
  notBuilt();
}
DeviceStatus Service::BridgeStatus(const Context&, std::string_view) { notBuilt(); }
void Service::DeactivateDevice(const Context&, store::Tx&, const store::EstablishmentScope&, std::string_view) {
  notBuilt();
}
void Service::RequeueExpiredLeases(const Context&) { notBuilt(); }
std::vector<jobs::Job> Service::Jobs() { return {}; }

}  // namespace velmora::fiscalbridge
