#pragma once

#include <cstdlib>
#include <string_view>

#include <benchmark/benchmark.h>

namespace velmora::bench {

// True when the suite runs the benchmark only to keep it working (VELMORA_BENCH_QUICK=1): fixtures
// shrink so a sanitised build finishes in seconds. Figures are read from a full release run.
inline bool Quick() {
  const char* v = std::getenv("VELMORA_BENCH_QUICK");
  return v != nullptr && std::string_view(v) != "" && std::string_view(v) != "0";
}

// n in a full run, small in a quick one.
inline long Scale(long n, long quick) { return Quick() ? quick : n; }

// A database benchmark without its database has nothing to measure: it runs empty under a label,
// since an error is what fails the suite's run.
inline void SkipNoDatabase(benchmark::State& state) {
  for (auto _ : state) {
  }
  state.SetLabel("skipped: VELMORA_TEST_DATABASE_URL is not set");
}

}  // namespace velmora::bench
