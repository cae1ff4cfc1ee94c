#pragma once
// A bounded, thread-safe queue in the manner of a buffered channel: senders never block
// (a full channel refuses the value), a receiver may wait, and closing is final.
//
// Besides blocking receives, a channel can call one listener after every value sent and on
// close, so that an event loop or a worker waiting on several sources can be woken without
// a thread parked on each channel.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"

namespace velmora {

enum class SendResult { Sent, Full, Closed };

template <class T>
class Channel {
 public:
  // capacity 0 is treated as 1: a channel that can hold nothing could never be used
  // without a waiting receiver, which this channel does not have.
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues v unless the channel is full or closed. Never blocks.
  SendResult TrySend(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return SendResult::Closed;
      if (items_.size() >= capacity_) return SendResult::Full;
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
    Signal();
    return SendResult::Sent;
  }

  // The oldest value, or nullopt when the channel is empty.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Waits for a value. nullopt once the channel is closed and drained, or when ctx ends.
  std::optional<T> Receive(const Context& ctx) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !items_.empty() || closed_; };
    auto token = ctx.StopToken();
    if (auto deadline = ctx.Deadline()) {
      cv_.wait_until(lock, token, *deadline, ready);
    } else {
      cv_.wait(lock, token, ready);
    }
    return PopLocked();
  }

  // Closes the channel: no more sends; values already queued can still be received.
  // Returns true for the call that closed it.
  bool Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      closed_ = true;
    }
    cv_.notify_all();
    Signal();
    return true;
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Capacity() const { return capacity_; }
  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // Sets (or, with an empty function, clears) the one listener called after each value sent
  // and on close. It runs on the sender's thread, outside the channel's lock; clearing waits
  // for a call in progress, so after SetListener({}) returns the old listener is never called.
  void SetListener(std::function<void()> listener) {
    std::lock_guard lock(listener_mu_);
    listener_ = std::move(listener);
  }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    return v;
  }

  void Signal() {
    std::lock_guard lock(listener_mu_);
    if (listener_) listener_();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
  std::mutex listener_mu_;
  std::function<void()> listener_;
};

}  // namespace velmora
