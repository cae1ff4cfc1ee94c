#pragma once
// Error shaping shared by the map service's files.
#include <exception>
#include <optional>
#include <string_view>

#include "domain/catalog/service.h"
#include "domain/configerr/configerr.h"
#include "errors/errors.h"
#include "store/errors.h"

namespace velmora::beachmap::internal {

// fn's failure as "prefix: <cause>".
template <class F>
auto Wrapped(std::string_view prefix, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    throw errors::Prefix(prefix, std::current_exception());
  }
}

// A store read whose missing row is the given not-found.
template <class F>
auto Found(const catalog::NotFoundError& not_found, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    if (errors::Is(std::current_exception(), store::ErrNotFound)) throw not_found;
    throw;
  }
}

inline void CheckVersion(std::optional<std::int64_t> expected, std::int64_t stored) {
  if (expected && *expected != stored) throw configerr::VersionConflictError(stored);
}

}  // namespace velmora::beachmap::internal
