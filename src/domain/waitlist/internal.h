#pragma once
// Steps the waitlist's source files share.
#include <string>
#include <string_view>

#include "domain/waitlist/service.h"
#include "errors/errors.h"

namespace velmora::waitlist {

// f's answer; its failure is rethrown as "prefix: <failure>".
template <class F>
auto wrapped(std::string_view prefix, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    errors::Rethrow(prefix);
  }
}

// The message of an offer hold outside its bounds.
inline std::string holdRangeText() {
  return "Tra " + std::to_string(kMinHoldMinutes) + " e " + std::to_string(kMaxHoldMinutes) + " minuti.";
}

}  // namespace velmora::waitlist
