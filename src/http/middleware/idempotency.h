#pragma once
// The idempotency of POST requests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "core/log.h"
#include "http/middleware/basic.h"
#include "store/db.h"
#include "store/idempotency.h"

namespace velmora::http::middleware {

// A collection whose creation answers 201 with the body of its own read (GET path + "/" + id): a
// repeat after a lost answer is answered by that read of the row the creation named on its key.
struct CreatedCollection {
  std::string_view name;        // the last segment of the path the creation posts to
  store::EffectKind kind;       // what the creation names (store::RecordCreatedResource)
  std::string_view permission;  // the creation's: an API key that holds it may read the row
  std::string_view read;        // the read's: all that the repeat's read adds to an API key
};

struct IdempotencyOptions {
  store::DB* DB = nullptr;
  // Not read: a key's times are the database's, so that servers whose own clocks differ agree.
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<Logger> Log;             // absent: discarded
  std::chrono::nanoseconds TTL{0};         // 24 hours when not positive
  std::vector<std::string> Skip;           // path prefixes left alone
  std::int64_t MaxBody = 0;                // largest stored answer; 1 MiB when not positive
  // An unfinished claim older than this belongs to a request that died with its process and is
  // taken over by a repetition of the same request. Must exceed the server's write time-out;
  // 5 minutes when not positive.
  std::chrono::nanoseconds Lease{0};
  // The collections whose creations a repeat answers by reading the row made.
  std::span<const CreatedCollection> Created;
  // Whether the request's operation takes an Idempotency-Key; the others run untouched, the header
  // ignored. Absent: every POST does.
  std::function<bool(const api::Request&)> TakesKey;
  // Whether the request's caller may make its operation now, and so read what it made: a kept
  // answer, or the effect of a run that kept none, is given to no other caller, who is answered
  // "forbidden". Absent: every caller may.
  std::function<bool(const api::Request&)> MayRepeat;
};

// A POST with an "Idempotency-Key" to an operation that takes one runs once per caller and key; a
// repetition of the same request gets the first answer again (status, body, Content-Type, ETag,
// Location, with "Idempotent-Replayed: true"), another request with the key 422, a repetition
// while the first runs 409. Server errors and answers with Retry-After are not kept, so they may
// be repeated.
// The claim is in the request's context: an operation that names its effect on it in its own
// commit (store::RecordIdempotentEffect) is never made twice; a repetition after a run that
// stored its effect but kept no answer runs again at once to answer that effect, marked replayed;
// an effect that names a row of a created collection posted to (store::RecordCreatedResource) is
// answered by reading that row at the path + "/" + id, its 200 given as the creation's 201, with
// the read's permission. A resumed run refused otherwise than for the caller's rights answers 409
// "conflict" naming the stored effect, which stays on the key; nothing of it is kept. A claim
// lapses, and a key expires, on the database's clock, so that servers whose own clocks differ
// measure them alike; neither ends a claim still running or a stored effect.
// A creation that answers a row another request left under the same key is marked replayed too.
Middleware Idempotency(IdempotencyOptions options);
// Keeps the answer being written out of the idempotency store: for answers that show a secret once.
void NoReplay(api::ResponseWriter& w);

}  // namespace velmora::http::middleware
