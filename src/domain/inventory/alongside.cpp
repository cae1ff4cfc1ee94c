#include "domain/inventory/alongside.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velmora::inventory {

namespace {

// A thread each took a fifth of a millisecond and more to start, on the path of every large
// read after a change: the threads stay for the next reads, and go after a minute unused.
struct Readers {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  std::size_t idle = 0;  // threads waiting for a task, those woken for one included
};

constexpr auto kIdleFor = std::chrono::seconds(60);

// Never destroyed: its threads may still wait on it while the process ends.
Readers& TheReaders() {
  static auto* readers = new Readers;
  return *readers;
}

void Serve(Readers& r) {
  std::unique_lock lock(r.mu);
  for (;;) {
    ++r.idle;
    const bool got = r.wake.wait_for(lock, kIdleFor, [&] { return !r.tasks.empty(); });
    --r.idle;
    if (!got) return;
    auto task = std::move(r.tasks.front());
    r.tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the thread waits again
    lock.lock();
  }
}

}  // namespace

void RunAlongside(std::function<void()> task) {
  auto& r = TheReaders();
  {
    std::lock_guard lock(r.mu);
    r.tasks.push_back(std::move(task));
    if (r.idle >= r.tasks.size()) {
      r.wake.notify_one();
      return;
    }
  }
  std::thread([&r] { Serve(r); }).detach();
}

}  // namespace velmora::inventory
