#pragma once
// The instance's side of the fiscal bridge: one paired device per establishment registers as its
// bridge, long-polls the queued fiscal jobs under 60 s leases and posts their results; failed jobs
// that may succeed later come back with a growing delay. The bridge fiscal driver queues its
// documents here through Queue; device revocation withdraws a registration through BridgeRevoker.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "core/log.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/device/service.h"
#include "domain/establishment/access.h"
#include "domain/fiscalbridge/fiscalbridge.h"
#include "domain/fiscalbridge/records.h"
#include "jobs/jobs.h"
#include "store/db.h"
#include "store/scope.h"

namespace velmora::fiscalbridge {

// A sentinel that also matches the shared one it extends ("<shared>: <detail>").
class ExtendedError : public errors::Sentinel {
 public:
  ExtendedError(const errors::Sentinel& base, std::string_view detail)
      : errors::Sentinel(base.Text() + ": " + std::string(detail)), base_(&base) {}
  bool Matches(const errors::Sentinel& s) const noexcept override {
    return errors::Sentinel::Matches(s) || base_->Matches(s);
  }

 private:
  const errors::Sentinel* base_;
};

inline const ExtendedError ErrDeviceTokenRequired(auth::ErrForbidden, "fiscal bridge operations need a device token");
inline const establishment::ConflictError ErrNotActiveBridge("il dispositivo non è il ponte fiscale attivo");
inline const establishment::ConflictError ErrJobNotAssigned("il lavoro fiscale non è più assegnato a questo dispositivo");
inline const errors::Sentinel ErrNoActiveBridge("fiscalbridge: no active bridge");

inline constexpr std::string_view JobRequeueExpiredLeases = "fiscalbridge.requeue_expired_leases";

inline constexpr std::chrono::seconds LeaseDuration{60};
inline constexpr int MaxAttempts = 5;
inline constexpr std::chrono::seconds MaxWait{25};
inline constexpr int DefaultBatch = 10;
inline constexpr int MaxBatch = 50;
inline constexpr std::chrono::seconds OnlineWindow{60};

// The retry delay after a retryable failure on the given attempt (at least 1): 15 s doubled for
// each attempt after the first, at most 10 min.
std::chrono::nanoseconds RetryDelay(int attempt);

// The bridge fiscal driver's port.
class Queue {
 public:
  virtual ~Queue() = default;
  struct Enqueued {
    std::string JobID;
    std::optional<Result> Stored;  // set when done
    bool Done = false;              // the job has ended ("succeeded" or "failed")
  };
  // Queues a job once per (establishment, kind, key); a repeated call answers the same job, and
  // once it ended its result (outcome "failed" for a failed job).
  virtual Enqueued Enqueue(const Context& ctx, std::string_view establishment_id, std::string_view kind,
                           std::string_view key, const std::string& payload_json) = 0;
  // The active bridge's printer status; ErrNoActiveBridge without one.
  virtual DeviceStatus BridgeStatus(const Context& ctx, std::string_view establishment_id) = 0;
};

struct Deps {
  store::DB* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<const audit::Writer> Audit;
  std::shared_ptr<Logger> Log;
  // The longest a waiting poll sleeps before it looks at the queue again; must be positive (the
  // application sets 5 s).
  std::chrono::nanoseconds Recheck{std::chrono::seconds(5)};
};

class Service final : public Bridge, public Queue, public device::BridgeRevoker {
 public:
  explicit Service(Deps deps);
  ~Service() override;

  fiscalbridge::Status Register(const Context& ctx, const auth::Principal* p, std::string_view driver,
                  const std::optional<DeviceStatus>& status) override;
  void Unregister(const Context& ctx, const auth::Principal* p) override;
  std::vector<Job> Poll(const Context& ctx, const auth::Principal* p, std::chrono::nanoseconds wait,
                        int max) override;
  void Submit(const Context& ctx, const auth::Principal* p, std::string_view job_id, const Result& result) override;
  Watch WatchPolls(std::string_view establishment_id, std::function<void()> fn) override;
  std::chrono::nanoseconds Recheck() const override { return deps_.Recheck; }

  // "reports.read", or failing that "cash.operate", on the establishment (id or slug).
  fiscalbridge::Status Status(const Context& ctx, const auth::Principal* p, std::string_view establishment) const;

  Enqueued Enqueue(const Context& ctx, std::string_view establishment_id, std::string_view kind, std::string_view key,
                   const std::string& payload_json) override;
  DeviceStatus BridgeStatus(const Context& ctx, std::string_view establishment_id) override;

  // Inside the revocation's transaction: the device's registration ends and the jobs leased to
  // it go back to the queue, due at once; one that has used its last attempt fails instead.
  void DeactivateDevice(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                        std::string_view device_id) override;

  // Expired leases: back to the queue, or failed once their attempts are used up.
  void RequeueExpiredLeases(const Context& ctx);

  // "fiscalbridge.requeue_expired_leases", every 30 s.
  std::vector<jobs::Job> Jobs();

 private:
  class Notifier;

  store::EstablishmentScope deviceScope(const Context& ctx, const auth::Principal* p) const;
  void touch(const Context& ctx, const store::EstablishmentScope& scope, std::string_view device_id) const;
  fiscalbridge::Status status(const Context& ctx, const store::EstablishmentScope& scope) const;

  Deps deps_;
  std::unique_ptr<Notifier> notifier_;
};

}  // namespace velmora::fiscalbridge
