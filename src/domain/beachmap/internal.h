#pragma once
// Error shaping shared by the map service's files.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "domain/beachmap/service.h"
#include "domain/catalog/service.h"
#include "domain/configerr/configerr.h"
#include "domain/establishment/access.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/errors.h"

namespace velmora::beachmap::internal {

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

template <class F>
auto MapFound(F&& fn) -> decltype(fn()) {
  return Found(ErrMapNotFound, std::forward<F>(fn));
}

// A store delete that rows elsewhere still name: the database refuses it, and the caller is told
// the given conflict instead of a failure of ours.
template <class F>
auto Kept(const establishment::ConflictError& in_use, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    if (store::IsForeignKeyViolation(std::current_exception())) throw in_use;
    throw;
  }
}

// "<sentinel>: detail", matching whatever the sentinel matches.
class Detailed : public errors::Error {
 public:
  Detailed(const errors::Sentinel& s, const std::string& detail) : errors::Error(s.Text() + ": " + detail), s_(&s) {}
  bool Matches(const errors::Sentinel& other) const noexcept override { return s_->Matches(other); }

 private:
  const errors::Sentinel* s_;
};

[[noreturn]] inline void Wrapf(const errors::Sentinel& s, const std::string& detail) { throw Detailed(s, detail); }

inline void CheckVersion(std::optional<std::int64_t> expected, std::int64_t stored) {
  if (expected && *expected != stored) throw configerr::VersionConflictError(stored);
}

}  // namespace velmora::beachmap::internal
