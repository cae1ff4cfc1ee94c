#pragma once
// Context: what every operation takes first. It carries a deadline, cancellation,
// request-scoped values and the logger. Derived contexts are cancelled with their
// parent; WithoutCancel keeps the values but not the cancellation.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <typeindex>

#include "errors/errors.h"

namespace velmora {

class Logger;

// Go-compatible texts: they reach logs and problem details unchanged.
inline const errors::Sentinel ErrCanceled("context canceled");
inline const errors::Sentinel ErrDeadlineExceeded("context deadline exceeded");

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline, the discarding logger.
  static Context Background();

  // True once cancelled or past the deadline.
  bool Done() const;
  // ErrCanceled / ErrDeadlineExceeded when Done, else nothing.
  std::exception_ptr Err() const;
  // Throws Err() when Done; long loops call it between steps.
  void Check() const;

  std::stop_token StopToken() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline, or nullopt when there is none.
  std::optional<Clock::duration> Remaining() const;

  Logger& Log() const;

  // The value stored under type T, or nullptr.
  template <class T>
  std::shared_ptr<T> Value() const {
    return std::static_pointer_cast<T>(FindValue(typeid(T)));
  }

  // Sleeps for d or until Done. Returns false when woken by cancellation or the deadline.
  bool SleepFor(Clock::duration d) const;

 // Shared state behind a context; opaque outside context.cpp.
  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<void> FindValue(std::type_index type) const;

  std::shared_ptr<State> state_;

  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  friend Context WithoutCancel(const Context& parent);
  friend Context WithLogger(const Context& parent, std::shared_ptr<Logger> logger);
  friend Context WithValueImpl(const Context& parent, std::type_index type, std::shared_ptr<void> value);
};

// Cancels its context (and the contexts derived from it). Safe to call more than once.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  explicit CancelFunc(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  std::shared_ptr<Context::State> state_;
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}
// Keeps the values and logger of parent, drops its cancellation and deadline.
Context WithoutCancel(const Context& parent);
Context WithLogger(const Context& parent, std::shared_ptr<Logger> logger);
Context WithValueImpl(const Context& parent, std::type_index type, std::shared_ptr<void> value);

template <class T>
Context WithValue(const Context& parent, std::shared_ptr<T> value) {
  return WithValueImpl(parent, typeid(T), std::static_pointer_cast<void>(std::move(value)));
}

}  // namespace velmora
