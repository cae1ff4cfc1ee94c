#pragma once
// The fiscal bridge as the device API sees it: a paired PC with a fiscal printer registers as its
// establishment's bridge, leases the queued fiscal jobs, reports each job's result and withdraws.
// The queue, the leases and the choice of the active bridge belong to the service behind `Bridge`.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/time.h"
#include "domain/auth/auth.h"
#include "ext/fiscal.h"

namespace velmora::fiscalbridge {

// The records the bridge carries are those of the fiscal-driver port, which the agent's drivers
// speak.
using DeviceStatus = ext::DeviceStatus;  // CheckedAt zero when not reported
using Line = ext::FiscalLine;
using Payment = ext::FiscalPayment;
using Document = ext::FiscalDocumentRequest;

struct Status {
  bool Registered = false;
  std::string DeviceID;
  std::string DeviceName;
  std::string Driver;
  bool Online = false;
  std::optional<Instant> LastSeenAt;
  std::optional<fiscalbridge::DeviceStatus> DeviceStatus;
  std::int64_t PendingJobs = 0;
  std::int64_t FailedJobs = 0;
};

struct Job {
  std::string ID;
  std::string Kind;  // "issue" or "void"
  int Attempt = 0;
  Instant LeaseExpiresAt{};
  std::optional<fiscalbridge::Document> Document;  // an "issue" job's document
  std::string Ref;                                 // a "void" job's reference of the document to void
};

struct Result {
  std::string Outcome;  // "succeeded" or "failed"
  std::string Ref;
  std::string Number;
  std::optional<Instant> IssuedAt;
  std::string Raw;  // JSON text, empty when none
  std::string Error;
  bool Retryable = false;
};

// A registration with the wake-ups of waiting polls; dropping it ends the registration.
using Watch = std::shared_ptr<void>;

// The bridge operations of the device API. Every call takes the caller's principal: a caller
// without one is unauthenticated, one without a device (or its establishment) forbidden, and the
// device's user must hold "cash.operate" on the device's establishment.
class Bridge {
 public:
  virtual ~Bridge() = default;

  // Makes the caller's device the establishment's only active bridge and wakes its waiting polls.
  // A driver code not matching ^[a-z0-9][a-z0-9_.-]{0,63}$ is a validation error on "driver".
  virtual Status Register(const Context& ctx, const auth::Principal* p, std::string_view driver,
                          const std::optional<DeviceStatus>& status) = 0;
  // Withdraws the caller's registration; jobs leased to it go back to the queue, due at once.
  virtual void Unregister(const Context& ctx, const auth::Principal* p) = 0;
  // Records the device as seen and leases it up to max due jobs (10 when not positive, at most
  // 50) for 60 s; while none are due it waits for a wake-up or its recheck interval, up to wait
  // (negative is 0, more than 25 s is 25 s). A cancelled ctx ends the wait with no jobs. A device
  // that is not the active bridge is a conflict.
  virtual std::vector<Job> Poll(const Context& ctx, const auth::Principal* p, std::chrono::nanoseconds wait,
                                int max) = 0;
  // Stores a leased job's result. An unknown job is the store's not-found error; a job whose
  // lease was lost accepts only the result already stored, anything else is a conflict.
  virtual void Submit(const Context& ctx, const auth::Principal* p, std::string_view job_id,
                      const Result& result) = 0;

  // For callers that wait without a thread: fn runs (on any thread, it must not block) whenever
  // the establishment's waiting polls would wake, until the returned handle is dropped.
  virtual Watch WatchPolls(std::string_view establishment_id, std::function<void()> fn) = 0;
  // How long a waiting poll goes without a wake-up before it looks at the queue again.
  virtual std::chrono::nanoseconds Recheck() const = 0;
};

}  // namespace velmora::fiscalbridge
