#pragma once
// What the cash desk's .cpp files share.
#include <exception>
#include <string_view>

#include "errors/errors.h"

namespace velmora::cash {

// The errors callers must recognise as they are (validation, conflicts, the sentinels, access).
bool PassThrough(const std::exception_ptr& e);

// Runs fn; any other failure reads "cash: <cause>".
template <class F>
auto Wrapped(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    auto e = std::current_exception();
    if (PassThrough(e)) throw;
    throw errors::Prefix("cash", e);
  }
}

}  // namespace velmora::cash
