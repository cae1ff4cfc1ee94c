/*
 * Builds contexts as a tree of shared states, each pointing at its parent. Deriving copies the
 * parent's deadline and stop source into the new state, except in WithoutCancel, so both are read
 * without a walk, while the logger and values are found by climbing the parent links. A
 * cancellable state gets its own stop source and a callback that passes the parent's stop down,
 * never up. No timer stands behind a deadline: it is compared with the clock when a context is
 * asked.
 */
#include "core/context.h"

#include <thread>

#include "core/log.h"

namespace velmora {

// Filled in before a Context is handed out; afterwards only the stop source changes, so the
// readers below take no lock.
struct Context::State {
  std::shared_ptr<State> parent;  // for values and the logger
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<Logger> logger;  // set only where it changes
  std::type_index value_type = typeid(void);
  std::shared_ptr<void> value;
  // Cancels this state when the parent's cancellation fires.
  std::optional<std::stop_callback<std::function<void()>>> link;
  bool cancellable = false;
};

namespace {

std::shared_ptr<Context::State> Root() {
  static auto root = [] {
    auto s = std::make_shared<Context::State>();
    // With no stop state, stop_possible() is false, and MakeCancellable sees from that that there
    // is nothing to link to.
    s->source = std::stop_source(std::nostopstate);
    s->logger = DiscardLogger();
    return s;
  }();
  return root;
}

}  // namespace

Context Context::Background() { return Context(Root()); }

bool Context::Done() const {
  if (state_->source.stop_possible() && state_->source.stop_requested()) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

std::exception_ptr Context::Err() const {
  if (state_->source.stop_possible() && state_->source.stop_requested()) {
    // A deadline that passed and fired the cancellation reads as a deadline.
    if (state_->deadline && Clock::now() >= *state_->deadline) {
      return std::make_exception_ptr(ErrDeadlineExceeded);
    }
    return std::make_exception_ptr(ErrCanceled);
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    return std::make_exception_ptr(ErrDeadlineExceeded);
  }
  return nullptr;
}

void Context::Check() const {
  if (auto e = Err()) std::rethrow_exception(e);
}

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

Logger& Context::Log() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->logger) return *s->logger;
  }
  return *Root()->logger;
}

std::shared_ptr<void> Context::FindValue(std::type_index type) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    // A null value is passed over, so a value of the same type further up still shows through.
    if (s->value && s->value_type == type) return s->value;
  }
  return nullptr;
}

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  auto token = StopToken();
  // The predicate never holds, so spurious wakeups go back to waiting; only a stop request or the
  // time limit ends the sleep.
  cv.wait_until(lock, token, until, [] { return false; });
  return !Done();
}

void CancelFunc::operator()() const {
  if (state_) state_->source.request_stop();
}

namespace {

std::shared_ptr<Context::State> Derive(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  s->source = parent->source;  // shares cancellation unless made cancellable
  return s;
}

void MakeCancellable(const std::shared_ptr<Context::State>& s) {
  s->source = std::stop_source();
  s->cancellable = true;
  const auto& parent = s->parent;
  if (parent->source.stop_possible()) {
    // The callback holds the stop source, not the state: the state owns the link, so capturing the
    // state would make a cycle that is never freed.
    std::stop_source own = s->source;
    s->link.emplace(parent->source.get_token(), std::function<void()>([own]() mutable { own.request_stop(); }));
  }
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = Derive(parent.state_);
  MakeCancellable(s);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto s = Derive(parent.state_);
  // A child can only shorten the deadline: with 30 s left on the parent, asking for 60 s keeps the
  // 30 s.
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  MakeCancellable(s);
  return {Context(s), CancelFunc(s)};
}

Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.state_;
  // The deadline is left unset and the parent's source is not taken, while the parent link keeps
  // values and logger reachable.
  s->source = std::stop_source(std::nostopstate);
  return Context(s);
}

Context WithLogger(const Context& parent, std::shared_ptr<Logger> logger) {
  auto s = Derive(parent.state_);
  s->logger = std::move(logger);
  return Context(s);
}

Context WithValueImpl(const Context& parent, std::type_index type, std::shared_ptr<void> value) {
  auto s = Derive(parent.state_);
  s->value_type = type;
  s->value = std::move(value);
  return Context(s);
}

}  // namespace velmora
