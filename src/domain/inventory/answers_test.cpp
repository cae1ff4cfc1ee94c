/*
 * Tests the answer cache on plain strings, with hand-made states and instants in place of a
 * database and a clock. Each build counts itself, so a number of builds or a numbered text shows
 * whether an answer was kept, shared or made again. The tests go through the life of a kept
 * answer, its eviction by size, and eight threads asking for one state at once.
 */
#include "domain/inventory/answers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora::inventory {
namespace {

using namespace std::chrono_literals;
using Cache = AnswerCache<std::string>;
using Text = Cache::Value;

// An arbitrary base: Get takes the time as an argument, so the tests move past a lapse without
// waiting.
const Instant kT = Instant{} + 1000h;

Text TextOf(std::string s) { return std::make_shared<const std::string>(std::move(s)); }
std::size_t Size(const std::string& s) { return s.size(); }

TEST(AnswerCache, AnAnswerIsKeptWhileItsStateStands) {
  Cache cache(1 << 20, Size);
  int builds = 0;
  auto get = [&](const store::InventoryState& st, Instant now) {
    return *cache.Get("board", st, now,
                      [&] { return Cache::Built{TextOf("answer " + std::to_string(++builds)), true}; });
  };
  const store::InventoryState v1{"v1", kT + 10min};
  EXPECT_EQ(get(v1, kT), "answer 1");
  EXPECT_EQ(get(v1, kT + 9min), "answer 1");
  // A hold lapsed: the same token, a later lapse.
  EXPECT_EQ(get({"v1", kT + 30min}, kT + 10min), "answer 2");
  EXPECT_EQ(get({"v2", std::nullopt}, kT + 11min), "answer 3");
  // Without a next lapse, time alone does not end an answer.
  EXPECT_EQ(get({"v2", std::nullopt}, kT + 100h), "answer 3");
  // No token: nothing to key by.
  EXPECT_EQ(get({"", std::nullopt}, kT), "answer 4");
  EXPECT_EQ(get({"", std::nullopt}, kT), "answer 5");
  // A change committed during the reads: that answer is handed out, not kept.
  const store::InventoryState v3{"v3", std::nullopt};
  EXPECT_EQ(*cache.Get("board", v3, kT, [] { return Cache::Built{TextOf("moving"), false}; }), "moving");
  EXPECT_EQ(get(v3, kT), "answer 6");
  EXPECT_EQ(get(v3, kT), "answer 6");
}

TEST(AnswerCache, TheLeastRecentlyUsedGoesFirstAndNothingLargerThanTheBoundIsKept) {
  // The key counts too: "a" with 4 characters takes 5 bytes, so two such answers fill the 10
  // exactly.
  Cache cache(10, Size);
  int builds = 0;
  const store::InventoryState st{"v", std::nullopt};
  auto get = [&](const std::string& key, std::size_t n) {
    cache.Get(key, st, kT, [&] {
      ++builds;
      return Cache::Built{TextOf(std::string(n, 'x')), true};
    });
  };
  get("a", 4);
  get("b", 4);
  get("a", 4);  // kept; b is now the older
  get("c", 4);  // b goes
  EXPECT_EQ(builds, 3);
  get("a", 4);
  get("c", 4);
  EXPECT_EQ(builds, 3);
  get("b", 4);
  EXPECT_EQ(builds, 4);
  get("big", 11);
  get("big", 11);
  // 3 bytes of key and 11 of text exceed 10, so both calls build: 4 + 2.
  EXPECT_EQ(builds, 6);
}

// The desks reloading at once after a change wait for one build; when it fails, each builds.
TEST(AnswerCache, ReadersOfOneStateShareOneBuild) {
  for (bool fails : {false, true}) {
    Cache cache(1 << 20, Size);
    std::atomic<int> builds{0}, failed{0};
    std::atomic<bool> release{false};
    const store::InventoryState st{"v", std::nullopt};
    std::vector<std::thread> readers;
    std::vector<std::string> got(8);
    for (int i = 0; i < 8; ++i)
      readers.emplace_back([&, i] {
        try {
          got[static_cast<std::size_t>(i)] = *cache.Get("board", st, kT, [&] {
            if (++builds == 1) {
              while (!release) std::this_thread::sleep_for(1ms);
              if (fails) throw std::runtime_error("database gone");
            }
            return Cache::Built{TextOf("board"), true};
          });
        } catch (const std::runtime_error&) {
          ++failed;
        }
      });
    // Time for the readers to reach Get while the first build is held.
    std::this_thread::sleep_for(50ms);
    release = true;
    for (auto& t : readers) t.join();
    if (fails) {
      EXPECT_EQ(failed, 1);
      // The seven waiters get a null value and call build directly, sharing nothing: 1 + 7.
      EXPECT_EQ(builds, 8) << "every waiter builds after the failed build";
    } else {
      EXPECT_EQ(builds, 1);
      for (const auto& g : got) EXPECT_EQ(g, "board");
    }
  }
}

}  // namespace
}  // namespace velmora::inventory
