#pragma once
#include <string>

#include "core/uuid.h"

namespace velmora::store {

// A new row id: a UUID of version 7, 36 lower-case characters. Ids made by this process
// strictly increase, so id order is creation order.
inline std::string NewID() { return NewUUIDv7(); }

}  // namespace velmora::store
