#pragma once
// The live stream's source when several servers share one PostgreSQL database: each server reads
// every committed event of the outbox for its own subscribers, apart from the dispatch claim, so
// that a stream on any server sees every establishment's events once and all servers in the same
// order (the order replay after a reconnect to another server relies on).
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/context.h"
#include "core/log.h"
#include "domain/event/bus.h"
#include "store/db.h"
#include "store/outbox.h"

namespace velmora::event {

class Feed {
 public:
  static constexpr std::chrono::milliseconds kDefaultPoll{200};
  static constexpr int kBatch = 500;
  // How long events may wait unread in the outbox before the running feed warns.
  static constexpr std::chrono::milliseconds kDefaultStall{5000};

  Feed(store::DB& db, std::shared_ptr<EventBus> bus, std::shared_ptr<Logger> log,
       std::chrono::milliseconds poll = kDefaultPoll, std::chrono::milliseconds stall = kDefaultStall);
  ~Feed() { Stop(); }

  // From the events committed after this call on; Pump then publishes them.
  void Begin(const Context& ctx);
  // Marks what committed since the last mark (of any server), then publishes, in the marks'
  // order, what was marked since the last read; answers how many. Store errors pass through and
  // nothing is skipped: the next read starts where the last good one ended.
  int Pump(const Context& ctx);
  // Begin, then Pump every poll interval on a thread of its own until Stop (or ctx ends); a failed
  // read is tried again at the next interval, and logged once ("event feed read failed") until a
  // round passes again ("event feed reads again"), unless the database is unavailable, which its
  // pool tells. Events committed while the position has not moved for the stall time are warned of
  // once, and the stream moving again is logged; so is a round that does not come back within
  // the stall time without moving (a bus that blocks, a read that does not end).
  void Start(const Context& ctx);
  void Stop();

 private:
  store::DB& db_;
  std::shared_ptr<EventBus> bus_;
  std::shared_ptr<Logger> log_;
  std::chrono::milliseconds poll_;
  // Between rounds, on the feed's thread.
  void WatchStall(const Context& ctx);
  // On a thread of its own, since a round that does not come back holds the feed's thread.
  void WatchRound(const Context& ctx);
  void Held(std::chrono::steady_clock::time_point now);

  std::chrono::milliseconds stall_;
  std::mutex mu_;  // one reader of the position at a time
  store::OutboxPosition at_;
  std::mutex watch_mu_;  // what both watches share, after mu_ when both are taken
  std::chrono::steady_clock::time_point moved_at_{}, checked_at_{};
  std::optional<std::chrono::steady_clock::time_point> round_at_;  // when the running round began
  bool stalled_ = false;
  CancelFunc stop_;
  std::jthread thread_, watch_;
};

}  // namespace velmora::event
