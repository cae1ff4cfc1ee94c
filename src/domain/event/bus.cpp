/*
 * Fans events out in memory to subscribers grouped by establishment, each with its own bounded
 * channel. Subscribe registers a channel and hands back a cancel; Publish picks its targets under
 * the state's mutex, sends after releasing it, then drops those that fell behind. The state is
 * shared, and cancels hold it only weakly, so a subscription may outlive its broker. Channels are
 * closed outside the lock on the publishing side.
 */
#include "domain/event/bus.h"

#include <stop_token>

namespace velmora::event {

Broker::Broker(std::shared_ptr<Logger> log, std::size_t buffer) : state_(std::make_shared<State>()) {
  state_->log = log ? std::move(log) : DiscardLogger();
  state_->buffer = buffer == 0 ? kDefaultBuffer : buffer;
}

void Broker::Publish(const Context& /*ctx*/, const Event& e) {
  if (e.EstablishmentID.empty()) return;
  using Subscriber = State::Subscriber;
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Subscriber>> targets, behind;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->subscribers.find(e.EstablishmentID);
    if (it == state_->subscribers.end()) return;
    targets.reserve(it->second.size());
    for (const auto& [id, sub] : it->second) {
      // Taking anything since the last event counts as reading; so does a queue within the leeway.
      const auto queued = sub->events->Len();
      // With 74 queued after the last send, a length of 73 now shows a read and renews reading_at;
      // still 74 leaves the old time standing.
      if (queued < kLeeway || queued < sub->queued.load()) {
        sub->reading_at = now;
      } else if (now - sub->reading_at >= kStallGrace) {
        // Dropped for stalling even though its queue may have room, so e is not sent to it.
        behind.push_back(sub);
        continue;
      }
      targets.push_back(sub);
    }
  }
  // Sent outside the lock: a channel's listener may call back into the broker.
  for (const auto& sub : targets) {
    if (sub->events->TrySend(e) == SendResult::Full) {
      behind.push_back(sub);
    } else {
      sub->queued = sub->events->Len();
    }
  }
  for (const auto& sub : behind) {
    {
      std::lock_guard lock(state_->mu);
      auto it = state_->subscribers.find(e.EstablishmentID);
      // Only the call that erases the entry counts and logs the drop, so concurrent publishers
      // cannot count one subscriber twice.
      if (it == state_->subscribers.end() || it->second.erase(sub->id) == 0) continue;  // gone meanwhile
      if (it->second.empty()) state_->subscribers.erase(it);
    }
    // Set before Close, so a reader woken by the closing already finds Lagged true.
    sub->lagged->store(true);
    const auto n = ++state_->dropped;
    state_->log->Debug("event subscriber dropped: it fell behind", {{"establishment_id", e.EstablishmentID},
                                                                   {"event_id", e.ID},
                                                                   {"queued", sub->events->Len()},
                                                                   {"dropped", n}});
    sub->events->Close();
  }
}

Subscription Broker::Subscribe(const Context& ctx, const std::string& establishment_id) {
  auto sub = std::make_shared<State::Subscriber>();
  sub->events = std::make_shared<EventChannel>(state_->buffer);
  sub->lagged = std::make_shared<std::atomic<bool>>(false);
  sub->reading_at = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(state_->mu);
    // Ids are not reused, so a late cancel cannot remove a newer subscription.
    sub->id = ++state_->next_id;
    state_->subscribers[establishment_id][sub->id] = sub;
  }
  // Unregisters and closes once, whoever comes first: the caller or the context.
  auto cancel = [weak = std::weak_ptr<State>(state_), establishment_id, id = sub->id, ch = sub->events] {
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
    // A context that is already cancelled runs the callback right here, so the entry must be
    // registered by now.
    watch = std::make_shared<std::stop_callback<std::function<void()>>>(ctx.StopToken(),
                                                                        std::function<void()>(cancel));
  }
  return Subscription(sub->events, cancel, std::move(watch), sub->lagged);
}

std::size_t Broker::Subscribers(const std::string& establishment_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->subscribers.find(establishment_id);
  return it == state_->subscribers.end() ? 0 : it->second.size();
}

}  // namespace velmora::event
