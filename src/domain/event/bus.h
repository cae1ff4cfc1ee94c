#pragma once
// The event bus port and the built-in in-process broker behind the live event stream.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/log.h"
#include "domain/event/event.h"

namespace velmora::event {

using EventChannel = Channel<Event>;

// One subscription: its channel of events and the cancel that ends it. Cancelling (or
// destroying the subscription) unregisters it and closes the channel, once.
class Subscription {
 public:
  Subscription() = default;
  // lagged, when given, is set by the bus that drops the subscription for falling behind.
  Subscription(std::shared_ptr<EventChannel> events, std::function<void()> cancel,
               std::shared_ptr<void> keep_alive = nullptr, std::shared_ptr<const std::atomic<bool>> lagged = nullptr)
      : events_(std::move(events)), cancel_(std::move(cancel)), keep_alive_(std::move(keep_alive)),
        lagged_(std::move(lagged)) {}
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      Cancel();
      events_ = std::move(other.events_);
      cancel_ = std::move(other.cancel_);
      keep_alive_ = std::move(other.keep_alive_);
      lagged_ = std::move(other.lagged_);
    }
    return *this;
  }
  ~Subscription() { Cancel(); }

  const std::shared_ptr<EventChannel>& Events() const { return events_; }
  // True once the bus dropped the subscription because it fell behind: its channel is closed,
  // and what it still holds is not all that came after it.
  bool Lagged() const { return lagged_ && lagged_->load(); }
  void Cancel() {
    if (cancel_) std::exchange(cancel_, nullptr)();
    keep_alive_.reset();
  }

 private:
  std::shared_ptr<EventChannel> events_;
  std::function<void()> cancel_;
  std::shared_ptr<void> keep_alive_;  // what the bus ties to the subscription's lifetime
  std::shared_ptr<const std::atomic<bool>> lagged_;
};

class EventBus {
 public:
  virtual ~EventBus() = default;
  // Never waits for a subscriber: one publisher hands out every establishment's events.
  virtual void Publish(const Context& ctx, const Event& e) = 0;
  // The subscription also ends when ctx is cancelled.
  virtual Subscription Subscribe(const Context& ctx, const std::string& establishment_id) = 0;
};

class Broker : public EventBus {
 public:
  // A subscriber's queue: a few of the stream's reads of the outbox, so that a burst reaches a
  // panel that reads at full speed whole, however fast it is published.
  static constexpr std::size_t kDefaultBuffer = 1024;
  // What a subscriber may leave unread for as long as it likes.
  static constexpr std::size_t kLeeway = 64;
  // How long a subscriber holding kLeeway events or more may take none.
  static constexpr std::chrono::milliseconds kStallGrace{1000};

  explicit Broker(std::shared_ptr<Logger> log = nullptr, std::size_t buffer = kDefaultBuffer);

  // Hands e to every subscriber of its establishment and never waits: each subscriber has a
  // queue of its own, so one that stops or falls behind costs only itself. A subscriber whose
  // queue is full, or that holds kLeeway events or more and took none for kStallGrace, is
  // dropped instead: it misses e, is unregistered, its channel closed and its subscription
  // Lagged. An event without establishment reaches nobody. Never throws.
  void Publish(const Context& ctx, const Event& e) override;
  Subscription Subscribe(const Context& ctx, const std::string& establishment_id) override;

  // Events missed by the subscribers dropped so far (one each: the event that dropped it).
  std::uint64_t Dropped() const { return state_->dropped.load(); }
  std::size_t Subscribers(const std::string& establishment_id) const;

  struct State {
    std::shared_ptr<Logger> log;
    std::size_t buffer;
    mutable std::mutex mu;
    struct Subscriber {
      std::uint64_t id = 0;
      std::shared_ptr<EventChannel> events;
      std::shared_ptr<std::atomic<bool>> lagged;
      std::atomic<std::size_t> queued = 0;                // its queue right after the last event sent
      std::chrono::steady_clock::time_point reading_at;  // last seen taking, or within its leeway
    };
    std::map<std::string, std::map<std::uint64_t, std::shared_ptr<Subscriber>>> subscribers;
    std::uint64_t next_id = 0;
    std::atomic<std::uint64_t> dropped = 0;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::event
