/*
 * Leases background jobs and counts attempts per bucket and key in two database tables, so the
 * state is shared by all who use that database. Each change is a single SQL statement whose
 * conditions test the row and write it together, so concurrent callers need no read beforehand.
 * Time comes in as now; an end equal to now already counts as over, in the leases as in the
 * counters.
 */
#include "store/shared_state.h"

#include "store/errors.h"

namespace velmora::store {

bool TakeJobLease(const Context& ctx, Querier& q, std::string_view name, std::string_view holder, Instant now,
                  Instant until) {
  // One row changed means holder has the lease: a fresh insert or an update that passed the WHERE.
  // A refused update changes none. With b's lease ending at 10:01:00, a gets false at 10:00:59 and
  // true at 10:01:00.
  return Write("take job lease", [&] {
    return q.Exec(ctx,
                  "INSERT INTO job_leases (name, holder, expires_at) VALUES ($1, $2, $3) "
                  "ON CONFLICT (name) DO UPDATE SET holder = excluded.holder, expires_at = excluded.expires_at "
                  "WHERE job_leases.holder = excluded.holder OR job_leases.expires_at <= $4",
                  {name, holder, until, now}) == 1;
  });
}

void SetJobLeaseEnd(const Context& ctx, Querier& q, std::string_view name, std::string_view holder, Instant until) {
  Write("end job lease", [&] {
    q.Exec(ctx, "UPDATE job_leases SET expires_at = $1 WHERE name = $2 AND holder = $3", {until, name, holder});
  });
}

namespace {

RateCount AddRateCountOn(const Context& ctx, Querier& q, std::string_view bucket, std::string_view key, Instant now,
                         Instant end, std::int64_t n) {
  // With a count of 1 ending at 10:01:00, adding 2 at 10:00:30 gives 3 and keeps the end. Adding 1
  // at 10:01:01 finds the window over, so count and end both come from the values offered.
  return Write("add rate count", [&] {
    // Both assignments read the row as it was, so a lapsed window restarts in one statement.
    auto r = q.QueryOne(ctx,
                        "INSERT INTO rate_counters (bucket, key, expires_at, count) VALUES ($1, $2, $3, $4) "
                        "ON CONFLICT (bucket, key) DO UPDATE SET "
                        "count = CASE WHEN rate_counters.expires_at <= $5 THEN excluded.count "
                        "ELSE rate_counters.count + excluded.count END, "
                        "expires_at = CASE WHEN rate_counters.expires_at <= $5 THEN excluded.expires_at "
                        "ELSE rate_counters.expires_at END "
                        "RETURNING count, expires_at",
                        {bucket, key, end, n, now});
    return RateCount{r.Get<std::int64_t>(0), r.Get<Instant>(1)};
  });
}

}  // namespace

RateCount AddRateCount(const Context& ctx, Querier& q, std::string_view bucket, std::string_view key, Instant now,
                       std::chrono::nanoseconds window, std::int64_t n) {
  // The cast drops any part of the window finer than Instant can hold.
  const Instant end = now + std::chrono::duration_cast<Instant::duration>(window);
  RateCount out;
  // A count lost with a crash of the database server only forgets attempts, as a restart of a
  // single server forgets its in-memory counts: no attempt waits for a WAL flush.
  RunWithoutFlushWait(ctx, q, [&](Querier& on) { out = AddRateCountOn(ctx, on, bucket, key, now, end, n); });
  return out;
}

RateCount GetRateCount(const Context& ctx, Querier& q, std::string_view bucket, std::string_view key, Instant now) {
  return Read("get rate count", [&] {
    auto r = q.QueryRow(ctx,
                        "SELECT count, expires_at FROM rate_counters WHERE bucket = $1 AND key = $2 AND expires_at > $3",
                        {bucket, key, now});
    // A lapsed row that is still stored reads the same as no row: zero, ending now.
    return r ? RateCount{r->Get<std::int64_t>(0), r->Get<Instant>(1)} : RateCount{0, now};
  });
}

void DeleteRateCount(const Context& ctx, Querier& q, std::string_view bucket, std::string_view key) {
  RunWithoutFlushWait(ctx, q, [&](Querier& on) {
    Write("delete rate count",
          [&] { on.Exec(ctx, "DELETE FROM rate_counters WHERE bucket = $1 AND key = $2", {bucket, key}); });
  });
}

std::int64_t DeleteExpiredRateCounts(const Context& ctx, Querier& q, Instant now) {
  return Write("delete expired rate counts",
               [&] { return q.Exec(ctx, "DELETE FROM rate_counters WHERE expires_at <= $1", {now}); });
}

}  // namespace velmora::store
