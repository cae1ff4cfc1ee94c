#pragma once
// What the route table tells the idempotency middleware: the operations that take an
// Idempotency-Key, and the creations whose answer is the read of the row made, which a repeat
// after a lost answer is answered by.
#include <array>
#include <string_view>

#include "http/middleware/idempotency.h"

namespace velmora::http::httpserver {

extern const std::array<middleware::CreatedCollection, 22> kCreatedCollections;

// Whether the POST operation of this route pattern takes an Idempotency-Key, as its description says.
bool TakesIdempotencyKey(std::string_view pattern);

}  // namespace velmora::http::httpserver
