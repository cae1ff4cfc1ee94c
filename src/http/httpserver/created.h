#pragma once
// What the route table tells the idempotency middleware: the operations that take an
// Idempotency-Key, and the creations whose answer is the read of the row made, which a repeat
// after a lost answer is answered by.
#include <array>
#include <string_view>

#include "core/context.h"
#include "http/middleware/idempotency.h"
#include "store/db.h"

namespace velmora::http::httpserver {

extern const std::array<middleware::CreatedCollection, 22> kCreatedCollections;

// Whether the POST operation of this route pattern takes an Idempotency-Key, as its description says.
bool TakesIdempotencyKey(std::string_view pattern);

// Whether the caller in ctx may make the POST operation of this route pattern now, at this path:
// every permission its description names (one of them where any does), in the establishment of
// the path, or for a route without one, as an organisation's owner holds them; an operation that
// names none is its callers' to make. The caller's repeat is given what a run of it made only then.
bool MayMake(const Context& ctx, store::Querier& db, std::string_view pattern, std::string_view path);

}  // namespace velmora::http::httpserver
