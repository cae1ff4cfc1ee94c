#pragma once

#include <cstdlib>
#include <string_view>

namespace velmora::bench {

// True when the suite runs the benchmark only to keep it working (VELMORA_BENCH_QUICK=1): fixtures
// shrink so a sanitised build finishes in seconds. Figures are read from a full release run.
inline bool Quick() {
  const char* v = std::getenv("VELMORA_BENCH_QUICK");
  return v != nullptr && std::string_view(v) != "" && std::string_view(v) != "0";
}

// n in a full run, small in a quick one.
inline long Scale(long n, long quick) { return Quick() ? quick : n; }

}  // namespace velmora::bench
