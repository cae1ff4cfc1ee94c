#pragma once
// Reads whose "not there" is the caller's own answer: an error of its area, or no value.
#include <exception>
#include <optional>
#include <string_view>

#include "errors/errors.h"
#include "store/errors.h"

namespace velmora::store {

// Runs read; a failure that is ErrNotFound (anywhere in its chain) is thrown as `missing`,
// every other failure passes unchanged:
//   auto c = store::NotFoundAs(ErrCustomerNotFound, [&] { return store::GetCustomer(...); });
template <class E, class F>
auto NotFoundAs(const E& missing, F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::exception& e) {
    if (errors::Is(e, ErrNotFound)) throw missing;
    throw;
  }
}

// The same, every other failure as "<prefix>: <cause>".
template <class E, class F>
auto NotFoundAs(const E& missing, std::string_view prefix, F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (...) {
    auto e = std::current_exception();
    if (errors::Is(e, ErrNotFound)) throw missing;
    throw errors::Prefix(prefix, e);
  }
}

// Runs read; nullopt when it finds nothing, every other failure passes unchanged.
template <class F>
auto IfFound(F&& read) -> std::optional<decltype(read())> {
  try {
    return read();
  } catch (const std::exception& e) {
    if (errors::Is(e, ErrNotFound)) return std::nullopt;
    throw;
  }
}

}  // namespace velmora::store
