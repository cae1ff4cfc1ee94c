#pragma once
// Steps the waitlist's source files share.
#include <string>

#include "domain/waitlist/service.h"

namespace velmora::waitlist {

// The message of an offer hold outside its bounds.
inline std::string holdRangeText() {
  return "Tra " + std::to_string(kMinHoldMinutes) + " e " + std::to_string(kMaxHoldMinutes) + " minuti.";
}

}  // namespace velmora::waitlist
