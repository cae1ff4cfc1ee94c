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
  Subscription(std::shared_ptr<EventChannel> events, std::function<void()> cancel,
               std::shared_ptr<void> keep_alive = nullptr)
      : events_(std::move(events)), cancel_(std::move(cancel)), keep_alive_(std::move(keep_alive)) {}
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      Cancel();
      events_ = std::move(other.events_);
      cancel_ = std::move(other.cancel_);
      keep_alive_ = std::move(other.keep_alive_);
    }
    return *this;
  }
  ~Subscription() { Cancel(); }

  const std::shared_ptr<EventChannel>& Events() const { return events_; }
  void Cancel() {
    if (cancel_) std::exchange(cancel_, nullptr)();
    keep_alive_.reset();
  }

 private:
  std::shared_ptr<EventChannel> events_;
  std::function<void()> cancel_;
  std::shared_ptr<void> keep_alive_;  // what the bus ties to the subscription's lifetime
};

class EventBus {
 public:
  virtual ~EventBus() = default;
  virtual void Publish(const Context& ctx, const Event& e) = 0;
  // The subscription also ends when ctx is cancelled.
  virtual Subscription Subscribe(const Context& ctx, const std::string& establishment_id) = 0;
  // For a publisher that may hand over many events at once: waits until the establishment's
  // subscribers that are still reading have room for more. Answers at once by default.
  virtual void AwaitRoom(const Context& /*ctx*/, const std::string& /*establishment_id*/) {}
};

class Broker : public EventBus {
 public:
  static constexpr std::size_t kDefaultBuffer = 64;

  explicit Broker(std::shared_ptr<Logger> log = nullptr, std::size_t buffer = kDefaultBuffer);

  // Hands e to every subscriber of its establishment without blocking; a subscriber whose
  // channel is full misses it. An event without establishment reaches nobody. Never throws.
  void Publish(const Context& ctx, const Event& e) override;
  Subscription Subscribe(const Context& ctx, const std::string& establishment_id) override;
  // When a subscriber of the establishment holds half its channel or more, waits until it holds
  // a quarter, for as long as it keeps taking events; one that takes none for kStallGrace is left
  // behind from then on (its channel fills, and the stream ends it as lagging). So a burst
  // reaches a subscriber that reads at full speed whole, at the pace it reads.
  void AwaitRoom(const Context& ctx, const std::string& establishment_id) override;
  static constexpr std::chrono::milliseconds kStallGrace{1000};

  // Events missed by full subscriber channels so far.
  std::uint64_t Dropped() const { return state_->dropped.load(); }
  std::size_t Subscribers(const std::string& establishment_id) const;

  struct State {
    std::shared_ptr<Logger> log;
    std::size_t buffer;
    mutable std::mutex mu;
    struct Subscriber {
      std::shared_ptr<EventChannel> events;
      bool stalled = false;  // took nothing for a grace while its channel was half full
    };
    std::map<std::string, std::map<std::uint64_t, Subscriber>> subscribers;
    std::uint64_t next_id = 0;
    std::atomic<std::uint64_t> dropped = 0;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::event
