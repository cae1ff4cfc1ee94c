#pragma once
// Runs fn; any failure comes out as "<prefix>: <cause>", the cause still reachable.
#include <exception>
#include <string_view>

#include "errors/errors.h"

namespace velmora::errors {

template <class F>
auto Prefixed(std::string_view prefix, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    throw Prefix(prefix, std::current_exception());
  }
}

}  // namespace velmora::errors
