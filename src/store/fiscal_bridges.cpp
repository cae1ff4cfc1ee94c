/*
 * Keeps, per establishment, the device that acts as fiscal bridge and the queue of jobs it works
 * through. Activating a device switches the others off. Jobs are enqueued once per kind and
 * idempotency key, leased to a device for a limited time, and then completed or put back. Each
 * lease adds an attempt; once the limit is reached, a job whose lease runs out or whose device is
 * deactivated fails instead of returning to the queue. Several operations take more than one
 * statement and open no transaction themselves, so whether they are atomic depends on the Querier
 * passed in.
 */
#include "store/fiscal_bridges.h"

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/collect.h"
#include "store/errors.h"
#include "store/ids.h"
#include "store/types.h"

namespace velmora::store {

namespace {

// ScanBridge reads these by position and the insert binds nine values in this order, so a column
// added or moved here has to change in both.
constexpr std::string_view kBridgeColumns =
    "id, establishment_id, device_id, driver, active, device_status, last_seen_at, created_at, updated_at";
// Fifteen columns, read by position in ScanJob and bound in the same order when a job is enqueued.
// The lease also returns them, so all three have to agree.
constexpr std::string_view kJobColumns =
    "id, establishment_id, fiscal_document_id, kind, idempotency_key, status, payload, result, attempts, "
    "leased_device_id, lease_expires_at, next_attempt_at, completed_at, created_at, updated_at";

using OptText = std::optional<std::string>;

FiscalBridge ScanBridge(const Row& r) {
  FiscalBridge b;
  b.ID = r.Get<std::string>(0);
  b.EstablishmentID = r.Get<std::string>(1);
  b.DeviceID = r.Get<std::string>(2);
  b.Driver = r.Get<std::string>(3);
  b.Active = r.Get<bool>(4);
  b.DeviceStatus = r.Get<JSON>(5);
  b.LastSeenAt = r.Get<std::optional<Instant>>(6);
  b.CreatedAt = r.Get<Instant>(7);
  b.UpdatedAt = r.Get<Instant>(8);
  return b;
}

FiscalBridgeJob ScanJob(const Row& r) {
  FiscalBridgeJob j;
  j.ID = r.Get<std::string>(0);
  j.EstablishmentID = r.Get<std::string>(1);
  j.FiscalDocumentID = r.Get<OptText>(2);
  j.Kind = r.Get<std::string>(3);
  j.IdempotencyKey = r.Get<std::string>(4);
  j.Status = r.Get<std::string>(5);
  j.Payload = r.Get<JSON>(6);
  j.Result = r.Get<JSON>(7);
  j.Attempts = r.Get<int>(8);
  j.LeasedDeviceID = r.Get<OptText>(9);
  j.LeaseExpiresAt = r.Get<std::optional<Instant>>(10);
  j.NextAttemptAt = r.Get<Instant>(11);
  j.CompletedAt = r.Get<std::optional<Instant>>(12);
  j.CreatedAt = r.Get<Instant>(13);
  j.UpdatedAt = r.Get<Instant>(14);
  return j;
}

// Ends before the WHERE, so callers append their own condition using the alias fbj.
std::string SelectJobs() {
  return fmt::format("SELECT {} FROM fiscal_bridge_jobs AS fbj", QualifiedColumns("fbj", kJobColumns));
}

// An empty JSON value is written as an empty object, so the result of a failed job is never stored
// blank.
Value ObjectOrEmpty(const JSON& j) { return j.Empty() ? Value("{}") : Value(j.Text()); }

// The literal open-status list in the selection lets both planners walk the index of open jobs.
// The leasable condition with $n "queued", $n+1 now, $n+2 "leased", $n+3 the attempt limit.
std::string Leasable(int n) {
  // Takes four consecutive parameters. Leasable(2) gives status = $2 with next_attempt_at <= $3,
  // or status = $4 with lease_expires_at <= $3, and attempts < $5. The caller must bind its values
  // in that order. A leased job whose time has run out counts as leasable, so it can be taken
  // again before any sweep has run.
  return fmt::format(
      "((status = ${0} AND next_attempt_at <= ${1}) OR (status = ${2} AND lease_expires_at <= ${1})) "
      "AND attempts < ${3}",
      n, n + 1, n + 2, n + 3);
}

}  // namespace

ActiveFiscalBridge GetActiveFiscalBridge(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return Read("get active fiscal bridge", [&] {
    auto row = q.QueryOne(ctx,
                          fmt::format("SELECT {}, dev.name AS device_name FROM fiscal_bridges AS fb "
                                      "JOIN devices AS dev ON dev.id = fb.device_id "
                                      "WHERE fb.establishment_id = $1 AND fb.active = $2 LIMIT 1",
                                      QualifiedColumns("fb", kBridgeColumns)),
                          {scope.ID(), true});
    // Index 9 is the device name, selected right after the nine bridge columns.
    return ActiveFiscalBridge{ScanBridge(row), row.Get<std::string>(9)};
  });
}

// Switches off the establishment's other bridges, then reuses the device's own row if it has one
// or inserts a new one. Reusing the row keeps its id and creation time when a device comes back.
FiscalBridge ActivateFiscalBridge(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                  std::string_view device_id, std::string_view driver, const JSON& device_status,
                                  Instant now) {
  scope.MustBeValid();
  const std::string status = device_status.Empty() ? "{}" : device_status.Text();
  // The device itself is left out, so activating a bridge that is already active does not switch
  // it off in between.
  Write("deactivate fiscal bridges", [&] {
    q.Exec(ctx,
           "UPDATE fiscal_bridges SET active = $1, updated_at = $2 "
           "WHERE establishment_id = $3 AND active = $4 AND device_id <> $5",
           {false, now, scope.ID(), true, device_id});
  });
  // Looks for the row whether active or not; should a device have several, the newest is used.
  auto own = Read("get fiscal bridge", [&] {
    auto row = q.QueryRow(ctx,
                          fmt::format("SELECT {} FROM fiscal_bridges AS fb WHERE fb.establishment_id = $1 "
                                      "AND fb.device_id = $2 ORDER BY fb.created_at DESC LIMIT 1",
                                      QualifiedColumns("fb", kBridgeColumns)),
                          {scope.ID(), device_id});
    return row ? std::optional<FiscalBridge>(ScanBridge(*row)) : std::nullopt;
  });
  if (!own) {
    FiscalBridge b;
    b.ID = NewID();
    b.EstablishmentID = scope.ID();
    b.DeviceID = std::string(device_id);
    b.Driver = std::string(driver);
    b.Active = true;
    b.DeviceStatus = JSON(status);
    b.LastSeenAt = now;
    b.CreatedAt = now;
    b.UpdatedAt = now;
    // The nine values follow kBridgeColumns; the last three are the seen, created and updated
    // times, all equal for a new row.
    Write("insert fiscal bridge", [&] {
      q.Exec(ctx, fmt::format("INSERT INTO fiscal_bridges ({}) VALUES ({})", kBridgeColumns, Placeholders(1, 9)),
             {b.ID, b.EstablishmentID, b.DeviceID, b.Driver, true, status, now, now, now});
    });
    return b;
  }
  own->Driver = std::string(driver);
  own->Active = true;
  own->DeviceStatus = JSON(status);
  own->LastSeenAt = now;
  own->UpdatedAt = now;
  Write("activate fiscal bridge", [&] {
    q.Exec(ctx,
           "UPDATE fiscal_bridges SET driver = $1, active = $2, device_status = $3, last_seen_at = $4, "
           "updated_at = $4 WHERE id = $5",
           {own->Driver, true, status, now, own->ID});
  });
  return *own;
}

bool TouchFiscalBridge(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view device_id,
                       Instant now) {
  scope.MustBeValid();
  // False means that no active bridge of this device exists here, so a device replaced by another
  // finds out on its next call.
  return Write("touch fiscal bridge", [&] {
    return q.Exec(ctx,
                  "UPDATE fiscal_bridges SET last_seen_at = $1 "
                  "WHERE establishment_id = $2 AND device_id = $3 AND active = $4",
                  {now, scope.ID(), device_id, true}) > 0;
  });
}

// Switches the device's bridge off and settles the jobs it holds: those out of attempts fail, the
// rest go back to the queue. Both job updates run even when no active bridge was found, and only
// the bridge update decides the result.
bool DeactivateFiscalBridgeOfDevice(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    std::string_view device_id, Instant now, int max_attempts,
                                    const JSON& exhausted_result) {
  scope.MustBeValid();
  const bool deactivated = Write("deactivate fiscal bridge", [&] {
    return q.Exec(ctx,
                  "UPDATE fiscal_bridges SET active = $1, updated_at = $2 "
                  "WHERE establishment_id = $3 AND device_id = $4 AND active = $5",
                  {false, now, scope.ID(), device_id, true}) > 0;
  });
  // Given back with its attempts, a job on its last one could never be leased again, and the
  // expiry sweep only looks at leased jobs: it fails here, as the sweep would have failed it.
  Write("fail exhausted fiscal bridge jobs", [&] {
    // Has to come before the release below, which would otherwise queue these jobs too. With a
    // limit of 5, a job at 5 attempts fails here and one at 4 is released.
    q.Exec(ctx,
           "UPDATE fiscal_bridge_jobs SET status = $1, result = $2, lease_expires_at = NULL, completed_at = $3, "
           "updated_at = $3 WHERE establishment_id = $4 AND leased_device_id = $5 AND status = $6 "
           "AND attempts >= $7",
           {"failed", ObjectOrEmpty(exhausted_result), now, scope.ID(), device_id, "leased", max_attempts});
  });
  // Whatever this device still holds can be leased again at once. The attempt already counted is
  // kept.
  Write("release fiscal bridge jobs", [&] {
    q.Exec(ctx,
           "UPDATE fiscal_bridge_jobs SET status = $1, lease_expires_at = NULL, next_attempt_at = $2, updated_at = $2 "
           "WHERE establishment_id = $3 AND leased_device_id = $4 AND status = $5",
           {"queued", now, scope.ID(), device_id, "leased"});
  });
  return deactivated;
}

std::pair<FiscalBridgeJob, bool> EnqueueFiscalBridgeJob(const Context& ctx, Querier& q,
                                                         const EstablishmentScope& scope, FiscalBridgeJob j) {
  scope.MustBeValid();
  // The scope decides the establishment, whatever the caller put in the job.
  j.EstablishmentID = scope.ID();
  if (j.Payload.Empty()) j.Payload = JSON("{}");
  // A job with the same establishment, kind and idempotency key makes the insert do nothing. The
  // affected row count then tells a new job from a repeated one without raising an error.
  const bool inserted = Write("enqueue fiscal bridge job", [&] {
    return q.Exec(ctx,
                  fmt::format("INSERT INTO fiscal_bridge_jobs ({}) VALUES ({}) "
                              "ON CONFLICT (establishment_id, kind, idempotency_key) DO NOTHING",
                              kJobColumns, Placeholders(1, 15)),
                  {j.ID, j.EstablishmentID, j.FiscalDocumentID, j.Kind, j.IdempotencyKey, j.Status, j.Payload.Text(),
                   j.Result, j.Attempts, j.LeasedDeviceID, j.LeaseExpiresAt, j.NextAttemptAt, j.CompletedAt,
                   j.CreatedAt, j.UpdatedAt}) == 1;
  });
  if (inserted) return {std::move(j), true};
  // Returns the job stored first, with its own id, payload and progress; the values passed in are
  // dropped. The false beside it tells the caller so.
  auto existing = Read("get fiscal bridge job", [&] {
    return ScanJob(q.QueryOne(
        ctx, SelectJobs() + " WHERE fbj.establishment_id = $1 AND fbj.kind = $2 AND fbj.idempotency_key = $3",
        {scope.ID(), j.Kind, j.IdempotencyKey}));
  });
  return {std::move(existing), false};
}

FiscalBridgeJob GetFiscalBridgeJob(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::string_view id) {
  scope.MustBeValid();
  // An id that cannot be one is answered as not found without asking the database.
  if (!PlausibleID(id)) throw ErrNotFound;
  return Read("get fiscal bridge job", [&] {
    return ScanJob(q.QueryOne(ctx, SelectJobs() + " WHERE fbj.id = $1 AND fbj.establishment_id = $2", {id, scope.ID()}));
  });
}

// Selects candidate ids, oldest first, then takes them one by one with an update that checks the
// condition again. Two devices asking at the same time may see the same candidates, but an update
// that no longer matches returns no row. May return fewer than n jobs.
std::vector<FiscalBridgeJob> LeaseFiscalBridgeJobs(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                   int n, std::string_view device_id, Instant now, Instant lease_end,
                                                   int max_attempts) {
  scope.MustBeValid();
  std::vector<FiscalBridgeJob> out;
  if (n <= 0) return out;
  out.reserve(static_cast<std::size_t>(n));
  // Leasable(2) uses $2 to $5, which leaves $1 for the establishment and $6 for the limit.
  const std::string select = fmt::format(
      "SELECT fbj.id FROM fiscal_bridge_jobs AS fbj WHERE fbj.establishment_id = $1 "
      "AND fbj.status IN ('queued', 'leased') AND {} "
      "ORDER BY fbj.created_at ASC, fbj.id ASC LIMIT $6",
      Leasable(2));
  // Here the condition starts at $7, after the six values of the update itself. Attempts go up
  // when the job is taken, not when it ends, so a device that disappears still uses one up.
  const std::string take = fmt::format(
      "UPDATE fiscal_bridge_jobs SET status = $1, leased_device_id = $2, lease_expires_at = $3, "
      "attempts = attempts + 1, updated_at = $4 WHERE id = $5 AND establishment_id = $6 AND {} RETURNING {}",
      Leasable(7), kJobColumns);
  // Another pass is needed only when some candidates were lost. Asking for 3 and losing 1 leaves
  // 2, so the next pass selects 1. The bound of five passes keeps a busy queue from holding the
  // caller in the loop.
  for (int pass = 0; pass < 5 && static_cast<int>(out.size()) < n; ++pass) {
    std::vector<std::string> ids;
    try {
      ids = Collect<std::string>(
          ctx, q, select,
          {scope.ID(), "queued", now, "leased", max_attempts, static_cast<std::int64_t>(n - static_cast<int>(out.size()))},
          [](const Row& r) { return r.Get<std::string>(0); });
    } catch (...) {
      std::rethrow_exception(WrapRead("list leasable fiscal bridge jobs", std::current_exception()));
    }
    if (ids.empty()) break;
    bool lost = false;
    for (const auto& id : ids) {
      // The row as leased comes back with the update itself: one statement per job.
      auto taken = Write("lease fiscal bridge job", [&] {
        return q.QueryRow(ctx, take,
                          {"leased", device_id, lease_end, now, id, scope.ID(), "queued", now, "leased", max_attempts});
      });
      // Someone else took or changed the job between the select and the update; it is skipped and
      // noted, so that a replacement is looked for.
      if (!taken) {
        lost = true;
        continue;
      }
      out.push_back(ScanJob(*taken));
    }
    // With nothing lost, the select already returned all it could, and another pass is not needed.
    if (!lost) break;
  }
  return out;
}

// Ends a lease with the status the device reports, or puts the job back for a later try when that
// status is "queued". Returns false when the job is not this device's to settle.
bool CompleteFiscalBridgeJob(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                             std::string_view device_id, std::string_view status, const JSON& result,
                             Instant next_attempt, Instant now) {
  scope.MustBeValid();
  if (!PlausibleID(id)) return false;
  return Write("complete fiscal bridge job", [&] {
    // Giving back requires that the lease is still in place, since a job already queued has
    // nothing to give back. The attempt made stays counted.
    if (status == "queued") {
      return q.Exec(ctx,
                    "UPDATE fiscal_bridge_jobs SET status = $1, result = $2, lease_expires_at = NULL, updated_at = $3, "
                    "next_attempt_at = $4 WHERE id = $5 AND establishment_id = $6 AND leased_device_id = $7 "
                    "AND status = $8",
                    {status, result, now, next_attempt, id, scope.ID(), device_id, "leased"}) > 0;
    }
    // A final status is also accepted for a job that is queued again. Requeuing leaves
    // leased_device_id in place, so a device that finishes after its lease ran out can still
    // report, unless another device has leased the job since.
    return q.Exec(ctx,
                  "UPDATE fiscal_bridge_jobs SET status = $1, result = $2, lease_expires_at = NULL, updated_at = $3, "
                  "completed_at = $3 WHERE id = $4 AND establishment_id = $5 AND leased_device_id = $6 "
                  "AND status IN ($7, $8)",
                  {status, result, now, id, scope.ID(), device_id, "queued", "leased"}) > 0;
  });
}

FiscalBridgeJobCounts CountFiscalBridgeJobs(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  FiscalBridgeJobCounts c;
  Read("count fiscal bridge jobs", [&] {
    auto rows = q.Query(ctx,
                        "SELECT fbj.status AS status, COUNT(*) AS n FROM fiscal_bridge_jobs AS fbj "
                        "WHERE fbj.establishment_id = $1 AND fbj.status IN ('queued', 'leased', 'failed') "
                        "GROUP BY fbj.status",
                        {scope.ID()});
    while (auto r = rows.Next()) {
      const auto status = r->Get<std::string>(0);
      const auto n = r->Get<std::int64_t>(1);
      // Queued and leased are two groups added together: 3 queued and 2 leased give 5 pending. A
      // status with no jobs has no group and adds nothing.
      if (status == "queued" || status == "leased") c.Pending += n;
      if (status == "failed") c.Failed = n;
    }
  });
  return c;
}

std::string FiscalDocumentIDForPayment(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                       std::string_view payment_id) {
  scope.MustBeValid();
  if (!PlausibleID(payment_id)) return "";
  return Read("find fiscal document of payment", [&] {
    // A payment may have several documents; the newest wins, with the higher id deciding between
    // equal times. An empty string means there is none.
    auto row = q.QueryRow(ctx,
                          "SELECT fd.id FROM fiscal_documents AS fd WHERE fd.establishment_id = $1 "
                          "AND fd.payment_id = $2 ORDER BY fd.created_at DESC, fd.id DESC LIMIT 1",
                          {scope.ID(), payment_id});
    return row ? row->Get<std::string>(0) : std::string();
  });
}

// Sweeps expired leases across all establishments, which is why it takes no scope. Jobs at the
// attempt limit fail and the others return to the queue.
RequeuedLeases RequeueExpiredFiscalBridgeLeases(const Context& ctx, Querier& q, Instant now, int max_attempts,
                                                const JSON& failure_result) {
  RequeuedLeases out;
  // Runs first so that the requeue below finds only jobs with attempts left; in the other order
  // the exhausted ones would be queued and, being at the limit, never leased again.
  errors::Prefixed("store: fail exhausted fiscal bridge jobs", [&] {
    out.Failed = q.Exec(ctx,
                        "UPDATE fiscal_bridge_jobs SET status = $1, result = $2, lease_expires_at = NULL, "
                        "completed_at = $3, updated_at = $3 WHERE status = $4 AND lease_expires_at <= $3 "
                        "AND attempts >= $5",
                        {"failed", ObjectOrEmpty(failure_result), now, "leased", max_attempts});
  });
  errors::Prefixed("store: requeue fiscal bridge leases", [&] {
    // Needs no check on attempts, as the update above has already moved the exhausted jobs out of
    // "leased". Setting the next attempt to now makes the rest available at once.
    out.Requeued = q.Exec(ctx,
                          "UPDATE fiscal_bridge_jobs SET status = $1, lease_expires_at = NULL, next_attempt_at = $2, "
                          "updated_at = $2 WHERE status = $3 AND lease_expires_at <= $2",
                          {"queued", now, "leased"});
  });
  return out;
}

}  // namespace velmora::store
