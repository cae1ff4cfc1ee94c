/*
 * Decides whether a failed driver call may be repeated, and keeps a table of named factories that
 * build drivers on demand. Lookups share a lock and registration takes it exclusively, so both may
 * run from several threads. The built-in "noop" driver touches no device: it answers from the
 * clock it was given, or from the system clock when it has none.
 */
#include "fiscalagent/local.h"

#include <fmt/format.h>

#include "core/context.h"

namespace velmora::fiscalagent {

bool IsRetryable(const std::exception_ptr& e) {
  if (!e) return false;
  if (const auto* r = errors::As<Retryable>(e)) return r->IsRetryable();
  // Reached when the chain holds no Retryable; one that answers false has already returned above.
  if (const auto* t = errors::As<errors::Temporary>(e)) return t->IsTemporary();
  return errors::Is(e, ErrDeadlineExceeded);
}

LocalDrivers::LocalDrivers() {
  Register("noop", [](std::string_view, std::shared_ptr<clock::Clock> c) { return std::make_shared<NoopDriver>(c); });
}

void LocalDrivers::Register(std::string code, LocalDriverFactory factory) {
  std::unique_lock lock(mu_);
  factories_[std::move(code)] = std::move(factory);
}

std::shared_ptr<ext::FiscalDriver> LocalDrivers::New(std::string_view code, std::string_view config,
                                                     std::shared_ptr<clock::Clock> clock) const {
  // Copied out so that the factory runs without mu_ held: it may take its time, or call Register
  // on this same registry, without blocking or deadlocking.
  LocalDriverFactory factory;
  {
    std::shared_lock lock(mu_);
    auto it = factories_.find(code);
    if (it == factories_.end()) {
      throw errors::Suffix(std::make_exception_ptr(ErrUnknownLocalDriver), fmt::format("\"{}\"", code));
    }
    factory = it->second;
  }
  return factory(config, clock ? std::move(clock) : clock::System());
}

std::vector<std::string> LocalDrivers::Codes() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(factories_.size());
  for (const auto& [code, f] : factories_) out.push_back(code);
  return out;
}

Instant NoopDriver::now() const { return clock_ ? clock_->Now() : Instant(std::chrono::system_clock::now()); }

ext::FiscalDocumentResult NoopDriver::Issue(const Context&, const ext::FiscalDocumentRequest& req) {
  return {"noop_" + req.IdempotencyKey, "", now(), ""};
}

ext::DeviceStatus NoopDriver::Status(const Context&) { return {true, "nessun dispositivo fiscale collegato", now()}; }

void NoopDriver::Void(const Context&, const std::string&) {}

}  // namespace velmora::fiscalagent
