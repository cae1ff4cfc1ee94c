#pragma once
// For tests of what a migration does to rows written before it.
#include <string_view>
#include <vector>

#include "migrations/runner.h"

namespace velmora::migrations::testing {

// The dialect's embedded set up to the migration named from on, which it leaves out.
inline std::vector<Migration> EmbeddedBefore(std::string_view dialect, std::string_view from) {
  std::vector<Migration> out;
  for (const auto& m : Embedded(dialect))
    if (m.name < from) out.push_back(m);
  return out;
}

}  // namespace velmora::migrations::testing
