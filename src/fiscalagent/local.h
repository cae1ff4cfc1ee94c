#pragma once
// The PC side of the fiscal bridge: the fiscal drivers the agent can run locally, and how their
// failures are classified.
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "errors/errors.h"
#include "ext/fiscal.h"

namespace velmora::fiscalagent {

inline const errors::Sentinel ErrUnknownLocalDriver("fiscalbridge: unknown local fiscal driver");

// Capability: whether the failed call may succeed when repeated. It outranks Temporary.
class Retryable {
 public:
  virtual ~Retryable() = default;
  virtual bool IsRetryable() const noexcept = 0;
};

// The first Retryable in the chain decides, else the first Temporary; otherwise only a call
// that ran out of its time is retryable.
bool IsRetryable(const std::exception_ptr& e);

// Builds a driver from its configuration (raw JSON, not necessarily valid: the factory judges).
using LocalDriverFactory =
    std::function<std::shared_ptr<ext::FiscalDriver>(std::string_view config, std::shared_ptr<clock::Clock> clock)>;

class LocalDrivers {
 public:
  // "noop" registered.
  LocalDrivers();

  // A code registered again replaces the earlier factory.
  void Register(std::string code, LocalDriverFactory factory);
  // ErrUnknownLocalDriver with the quoted code when not registered; the system clock when none.
  std::shared_ptr<ext::FiscalDriver> New(std::string_view code, std::string_view config,
                                         std::shared_ptr<clock::Clock> clock = nullptr) const;
  // Ascending.
  std::vector<std::string> Codes() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, LocalDriverFactory, std::less<>> factories_;
};

// Prints nothing: every document "issued" at once with the reference "noop_" + its key.
class NoopDriver final : public ext::FiscalDriver {
 public:
  explicit NoopDriver(std::shared_ptr<clock::Clock> clock = nullptr) : clock_(std::move(clock)) {}

  std::string Code() const override { return "noop"; }
  ext::FiscalDocumentResult Issue(const Context& ctx, const ext::FiscalDocumentRequest& req) override;
  ext::DeviceStatus Status(const Context& ctx) override;
  void Void(const Context& ctx, const std::string& ref) override;

 private:
  Instant now() const;
  std::shared_ptr<clock::Clock> clock_;
};

}  // namespace velmora::fiscalagent
