#pragma once
// Fiscal bridges and their job queue: one registration row per device and establishment (at most
// one active), and the jobs a bridge device leases for a while, completes or gives back. Plain
// statements; none opens a transaction. Delivery is at least once: a lease that runs out makes
// the job leasable again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/json.h"
#include "store/scope.h"

namespace velmora::store {

struct FiscalBridge {
  std::string ID;
  std::string EstablishmentID;
  std::string DeviceID;
  std::string Driver;
  bool Active = true;
  JSON DeviceStatus;  // never NULL: "{}" when none
  std::optional<Instant> LastSeenAt;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// The active bridge with its device's name.
struct ActiveFiscalBridge {
  FiscalBridge Bridge;
  std::string DeviceName;
};

struct FiscalBridgeJob {
  std::string ID;
  std::string EstablishmentID;
  std::optional<std::string> FiscalDocumentID;
  std::string Kind;  // "issue" or "void"
  std::string IdempotencyKey;
  std::string Status;  // "queued", "leased", "succeeded", "failed"
  JSON Payload;        // never NULL: "{}" when empty
  JSON Result;         // NULL when empty
  int Attempts = 0;
  std::optional<std::string> LeasedDeviceID;
  std::optional<Instant> LeaseExpiresAt;
  Instant NextAttemptAt{};
  std::optional<Instant> CompletedAt;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// ErrNotFound when no bridge is active.
ActiveFiscalBridge GetActiveFiscalBridge(const Context& ctx, Querier& q, const EstablishmentScope& scope);

// In the caller's transaction: every other bridge of the establishment goes inactive first, then
// the device's row is activated (created the first time) with the driver, the status ("{}" when
// empty, replacing the stored one) and now as last seen. Two devices activating at once: the
// later write meets the one-active index, ErrConflict.
FiscalBridge ActivateFiscalBridge(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                  std::string_view device_id, std::string_view driver, const JSON& device_status,
                                  Instant now);

// Records now as the device's last sighting; false when it is not the active bridge.
bool TouchFiscalBridge(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view device_id,
                       Instant now);

// In the caller's transaction: the device's active row goes inactive, and every job leased to it
// is given back, due now with its attempts; one whose attempts reached max_attempts can never be
// leased again and fails with exhausted_result instead. True when a row was deactivated.
bool DeactivateFiscalBridgeOfDevice(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    std::string_view device_id, Instant now, int max_attempts,
                                    const JSON& exhausted_result);

// Inserts the job unless the establishment has one of the same kind and key; answers the stored
// job (the caller's row, or the existing one with its own payload) and whether it inserted.
std::pair<FiscalBridgeJob, bool> EnqueueFiscalBridgeJob(const Context& ctx, Querier& q,
                                                         const EstablishmentScope& scope, FiscalBridgeJob row);

// ErrNotFound when the establishment has no such job.
FiscalBridgeJob GetFiscalBridgeJob(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::string_view id);

// Up to n due jobs, oldest first, each taken by a compare-and-set (leased to the device until
// lease_end, attempts + 1): a job is due when "queued" with its next attempt reached, or "leased"
// with its lease ended, and its attempts below max_attempts. A job lost to a concurrent caller
// leads to a fresh selection, at most five in all. Answers the jobs as read after their lease.
std::vector<FiscalBridgeJob> LeaseFiscalBridgeJobs(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                   int n, std::string_view device_id, Instant now, Instant lease_end,
                                                   int max_attempts);

// Writes the job's outcome when the device leased it last: "queued" (a retry, due next_attempt)
// only while it is still leased; "succeeded" or "failed" while it is queued or leased. False when
// nothing changed.
bool CompleteFiscalBridgeJob(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                             std::string_view device_id, std::string_view status, const JSON& result,
                             Instant next_attempt, Instant now);

struct FiscalBridgeJobCounts {
  std::int64_t Pending = 0;  // queued and leased
  std::int64_t Failed = 0;
};
FiscalBridgeJobCounts CountFiscalBridgeJobs(const Context& ctx, Querier& q, const EstablishmentScope& scope);

// The id of the payment's latest fiscal document, or "".
std::string FiscalDocumentIDForPayment(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                       std::string_view payment_id);

struct RequeuedLeases {
  std::int64_t Requeued = 0;
  std::int64_t Failed = 0;
};
// Every establishment: expired leases whose attempts reached max_attempts fail with
// failure_result; the other expired leases go back to the queue, due now.
RequeuedLeases RequeueExpiredFiscalBridgeLeases(const Context& ctx, Querier& q, Instant now, int max_attempts,
                                                const JSON& failure_result);

}  // namespace velmora::store
