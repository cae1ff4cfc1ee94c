#include "domain/event/bus.h"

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
    for (const auto& [id, ch] : it->second) targets.push_back(ch);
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
    state_->subscribers[establishment_id][id] = ch;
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

std::size_t Broker::Subscribers(const std::string& establishment_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->subscribers.find(establishment_id);
  return it == state_->subscribers.end() ? 0 : it->second.size();
}

}  // namespace velmora::event
