#include "domain/event/bus.h"

#include <algorithm>
#include <stop_token>

namespace velmora::event {

Broker::Broker(std::shared_ptr<Logger> log, std::size_t buffer) : state_(std::make_shared<State>()) {
  state_->log = log ? std::move(log) : DiscardLogger();
  state_->buffer = buffer == 0 ? kDefaultBuffer : buffer;
}

void Broker::Publish(const Context& /*ctx*/, const Event& e) {
  if (e.EstablishmentID.empty()) return;
  std::vector<std::shared_ptr<EventChannel>> targets;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->subscribers.find(e.EstablishmentID);
    if (it == state_->subscribers.end()) return;
    targets.reserve(it->second.size());
    for (const auto& [id, sub] : it->second) targets.push_back(sub.events);
  }
  // Sent outside the lock: a channel's listener may call back into the broker.
  for (const auto& ch : targets) {
    if (ch->TrySend(e) == SendResult::Full) {
      auto n = ++state_->dropped;
      state_->log->Debug("event dropped for a slow subscriber",
                         {{"establishment_id", e.EstablishmentID}, {"event_id", e.ID}, {"dropped", n}});
    }
  }
}

Subscription Broker::Subscribe(const Context& ctx, const std::string& establishment_id) {
  auto ch = std::make_shared<EventChannel>(state_->buffer);
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mu);
    id = ++state_->next_id;
    state_->subscribers[establishment_id][id] = {ch};
  }
  // Unregisters and closes once, whoever comes first: the caller or the context.
  auto cancel = [weak = std::weak_ptr<State>(state_), establishment_id, id, ch] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      if (auto it = s->subscribers.find(establishment_id); it != s->subscribers.end()) {
        it->second.erase(id);
        if (it->second.empty()) s->subscribers.erase(it);
      }
    }
    ch->Close();
  };
  std::shared_ptr<void> watch;
  if (ctx.StopToken().stop_possible()) {
    watch = std::make_shared<std::stop_callback<std::function<void()>>>(ctx.StopToken(),
                                                                        std::function<void()>(cancel));
  }
  return Subscription(ch, cancel, std::move(watch));
}

void Broker::AwaitRoom(const Context& ctx, const std::string& establishment_id) {
  const std::size_t half = std::max<std::size_t>(1, state_->buffer / 2);
  // Once waiting, until a quarter: the events then go out in runs rather than one a wake-up.
  const std::size_t low = std::max<std::size_t>(1, half / 2);
  for (;;) {
    std::uint64_t id = 0;
    std::shared_ptr<EventChannel> full;
    {
      std::lock_guard lock(state_->mu);
      auto it = state_->subscribers.find(establishment_id);
      if (it == state_->subscribers.end()) return;
      for (const auto& [sid, sub] : it->second) {
        if (!sub.stalled && sub.events->Len() >= half) {
          id = sid;
          full = sub.events;
          break;
        }
      }
    }
    if (!full) return;
    // Any event taken counts as reading; the grace starts again from it.
    auto len = full->Len();
    auto since = std::chrono::steady_clock::now();
    while (len >= low && !full->Closed()) {
      if (ctx.Done()) return;
      ctx.SleepFor(std::chrono::milliseconds(1));
      const auto now = std::chrono::steady_clock::now();
      if (const auto n = full->Len(); n < len) {
        since = now;
        len = n;
      } else if (now - since >= kStallGrace) {
        break;
      }
    }
    if (len < low || full->Closed()) continue;
    std::lock_guard lock(state_->mu);
    if (auto it = state_->subscribers.find(establishment_id); it != state_->subscribers.end()) {
      if (auto sub = it->second.find(id); sub != it->second.end()) sub->second.stalled = true;
    }
    state_->log->Debug("subscriber stopped reading", {{"establishment_id", establishment_id}});
  }
}

std::size_t Broker::Subscribers(const std::string& establishment_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->subscribers.find(establishment_id);
  return it == state_->subscribers.end() ? 0 : it->second.size();
}

}  // namespace velmora::event
