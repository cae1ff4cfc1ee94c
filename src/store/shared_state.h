#pragma once
// What the servers on one database share beyond the business rows: the leases of background
// jobs that run once across all servers, and attempt counters by bucket and window.
#include <cstdint>
#include <string_view>

#include "store/db.h"

namespace velmora::store {

// Takes the job's lease for holder until `until` when nobody holds it, the holder holds it
// already, or its holder's time ran out at now; answers whether holder has it.
bool TakeJobLease(const Context& ctx, Querier& q, std::string_view name, std::string_view holder, Instant now,
                  Instant until);
// Moves the end of holder's lease to `until` (earlier, once a run is over); nothing when
// another holds it.
void SetJobLeaseEnd(const Context& ctx, Querier& q, std::string_view name, std::string_view holder, Instant until);

struct RateCount {
  std::int64_t Count = 0;
  Instant ExpiresAt;  // the end of the window counted
};
// Adds n to the key's count in its window and answers the count after. A window over at now
// starts again at now and ends at now + window. Outside a transaction it commits without waiting
// for its WAL flush (a count lost in a crash of the database only forgets attempts). In a
// transaction the row stays locked to its end, and a rollback takes the addition back.
RateCount AddRateCount(const Context& ctx, Querier& q, std::string_view bucket, std::string_view key, Instant now,
                       std::chrono::nanoseconds window, std::int64_t n = 1);
// The key's count in its window still open at now (0 when none).
RateCount GetRateCount(const Context& ctx, Querier& q, std::string_view bucket, std::string_view key, Instant now);
void DeleteRateCount(const Context& ctx, Querier& q, std::string_view bucket, std::string_view key);
// Removes the counters of windows over at now; answers how many.
std::int64_t DeleteExpiredRateCounts(const Context& ctx, Querier& q, Instant now);

}  // namespace velmora::store
