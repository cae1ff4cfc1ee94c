#pragma once
// Shared by the package's own files only.
#include "errors/errors.h"

namespace velmora::online {

// The answer of an operation whose body is still to come.
inline const errors::Sentinel ErrNotBuilt("online: not built yet");

}  // namespace velmora::online
