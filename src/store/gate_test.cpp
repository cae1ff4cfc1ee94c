// The single-writer gate's queue: first come, first served, and cancellation that loses nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "store/conn.h"

namespace velmora::store::internal {
namespace {

using namespace std::chrono_literals;

// Returns once n threads wait at the gate.
void UntilWaiting(Gate& gate, std::size_t n) {
  while (gate.Waiting() != n) std::this_thread::yield();
}

// A context that fails the test by timing out rather than hanging it when the gate is lost.
Context Bounded() { return WithTimeout(Context::Background(), 60s).first; }

TEST(Gate, HandsOnInArrivalOrderAndTheGiverQueuesBehind) {
  Gate gate;
  auto held = gate.Take(Bounded());
  std::vector<int> order;  // written only by the gate's holder
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto lease = gate.Take(Bounded());
      order.push_back(i);
    });
    UntilWaiting(gate, i + 1);
  }
  // Giving back and asking again at once is what a writer committing in parts does.
  held.Release();
  held = gate.Take(Bounded());
  order.push_back(-1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, -1}));
  EXPECT_EQ(gate.Waiting(), 0u);
}

TEST(Gate, AWaiterThatGivesUpLeavesTheQueueWithoutStallingIt) {
  Gate gate;
  auto held = gate.Take(Bounded());
  std::vector<int> order;
  auto [middle, cancelMiddle] = WithCancel(Bounded());
  std::exception_ptr middleErr, lateErr;
  std::vector<std::jthread> threads;
  auto wait = [&](int id, Context ctx, std::exception_ptr* err) {
    threads.emplace_back([&, id, ctx, err] {
      try {
        auto lease = gate.Take(ctx);
        order.push_back(id);
      } catch (...) {
        *err = std::current_exception();
      }
    });
  };
  wait(0, Bounded(), nullptr);
  UntilWaiting(gate, 1);
  wait(1, middle, &middleErr);
  UntilWaiting(gate, 2);
  wait(2, Bounded(), nullptr);
  UntilWaiting(gate, 3);
  // One that times out at the tail, then one cancelled between two others.
  wait(3, WithTimeout(Bounded(), 20ms).first, &lateErr);
  threads.back().join();
  EXPECT_EQ(gate.Waiting(), 3u);
  cancelMiddle();
  threads[1].join();
  EXPECT_EQ(gate.Waiting(), 2u);
  held.Release();
  threads.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
  EXPECT_TRUE(errors::Is(middleErr, ErrCanceled));
  EXPECT_TRUE(errors::Is(lateErr, ErrDeadlineExceeded));
  EXPECT_EQ(gate.Waiting(), 0u);
  gate.Take(Bounded());  // free again
}

// Each holder, on giving the gate back, cancels a neighbour, who is often the waiter just handed
// it: the gate must pass on, never be kept by a cancelled waiter nor held twice.
TEST(Gate, CancellationRacingAHandOffLosesNoGate) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  Gate gate;
  std::mutex mu;
  std::vector<CancelFunc> cancels(kThreads);
  std::atomic<int> inside{0}, most{0}, taken{0}, cancelled{0}, other{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto bounded = Bounded();
        for (int r = 0; r < kRounds; ++r) {
          auto [ctx, cancel] = WithCancel(bounded);
          {
            std::lock_guard lock(mu);
            cancels[t] = cancel;
          }
          try {
            auto lease = gate.Take(ctx);
            int now = ++inside;
            most = std::max(most.load(), now);
            ++taken;
            --inside;
            lease.Release();
            std::lock_guard lock(mu);
            cancels[(t + 1 + r % (kThreads - 1)) % kThreads]();
          } catch (...) {
            (errors::Is(std::current_exception(), ErrCanceled) ? cancelled : other)++;
          }
        }
      });
    }
  }
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(other.load(), 0) << "a waiter timed out: the gate was lost";
  EXPECT_EQ(taken + cancelled, kThreads * kRounds);
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(gate.Waiting(), 0u);
  gate.Take(Bounded());
}

// What benchmarks read of the gate: every take counted, the holder's time and the waiter's
// time summed (a hand-on counts once, for the one who got it).
TEST(Gate, CountsItsTakesAndTheTimeItWasHeldAndWaitedFor) {
  Gate gate;
  auto before = gate.Used();
  auto held = gate.Take(Bounded());
  std::jthread waiter([&] { auto lease = gate.Take(Bounded()); });
  UntilWaiting(gate, 1);
  std::this_thread::sleep_for(20ms);
  held.Release();
  waiter.join();
  auto used = gate.Used();
  EXPECT_EQ(used.takes - before.takes, 2u);
  EXPECT_GE(used.heldNanos - before.heldNanos, std::uint64_t{20'000'000});
  EXPECT_GE(used.waitedNanos - before.waitedNanos, std::uint64_t{20'000'000});
  EXPECT_LT(used.waitedNanos - before.waitedNanos, used.heldNanos - before.heldNanos) << "the waiter came second";
}

}  // namespace
}  // namespace velmora::store::internal
