#include "domain/inventory/answers.h"

namespace velmora::inventory {

namespace {

bool Same(const store::InventoryState& a, const store::InventoryState& b) {
  return a.Version == b.Version && a.NextLapse == b.NextLapse;
}

}  // namespace

AnswerCache::Text AnswerCache::Get(const std::string& key, const store::InventoryState& st, Instant now,
                                   const std::function<Built()>& build) {
  if (st.Version.empty()) return build().text;
  std::promise<Text> mine;
  {
    std::unique_lock lock(mu_);
    if (auto hit = find(key, st, now)) return hit;
    auto [it, fresh] = building_.try_emplace(key);
    if (!fresh && Same(it->second.state, st)) {
      auto flight = it->second.text;
      lock.unlock();
      if (auto text = flight.get()) return text;
      return build().text;
    }
    // A build for an older state is left to finish; its answer is not kept.
    it->second = Flight{st, mine.get_future().share()};
  }
  Built built;
  try {
    built = build();
  } catch (...) {
    finish(key, st, Built{}, mine);
    throw;
  }
  finish(key, st, built, mine);
  return built.text;
}

void AnswerCache::finish(const std::string& key, const store::InventoryState& st, const Built& built,
                         std::promise<Text>& mine) {
  {
    std::lock_guard lock(mu_);
    auto it = building_.find(key);
    if (it != building_.end() && Same(it->second.state, st)) {
      building_.erase(it);
      if (built.text && built.same_state) keep(key, st, built.text);
    }
  }
  mine.set_value(built.text);
}

AnswerCache::Text AnswerCache::find(const std::string& key, const store::InventoryState& st, Instant now) {
  auto it = at_.find(key);
  if (it == at_.end()) return nullptr;
  auto e = it->second;
  if (e->version != st.Version || (e->until && now >= *e->until)) {
    drop(e);
    return nullptr;
  }
  order_.splice(order_.begin(), order_, e);
  return e->text;
}

void AnswerCache::keep(const std::string& key, const store::InventoryState& st, Text text) {
  if (text->size() > max_bytes_) return;
  if (auto it = at_.find(key); it != at_.end()) drop(it->second);
  while (!order_.empty() && bytes_ + text->size() > max_bytes_) drop(std::prev(order_.end()));
  bytes_ += text->size();
  order_.push_front(Entry{key, st.Version, st.NextLapse, std::move(text)});
  at_.emplace(order_.front().key, order_.begin());
}

void AnswerCache::drop(std::list<Entry>::iterator it) {
  bytes_ -= it->text->size();
  at_.erase(it->key);
  order_.erase(it);
}

}  // namespace velmora::inventory

#include "domain/inventory/service.h"

namespace velmora::inventory {

std::shared_ptr<const std::string> Service::answer(const Context& ctx, const store::EstablishmentScope& scope,
                                                   std::initializer_list<std::string_view> question,
                                                   const std::function<std::string()>& build) const {
  if (deps_.DB->AsTx()) return std::make_shared<const std::string>(build());
  // Each part with its length first: no text of a question reads as another's.
  std::string key(scope.ID());
  for (auto part : question) key.append(1, '\n').append(std::to_string(part.size())).append(1, ':').append(part);
  // The state is read before the rows and again after them.
  const Instant now = deps_.Clock->Now();
  const auto st = wrapped("inventory state", [&] { return store::InventoryStateOf(ctx, *deps_.DB, scope, now); });
  return answers_->Get(key, st, now, [&] {
    auto text = std::make_shared<const std::string>(build());
    // Kept only when no change committed during the reads, as for the reference rows.
    const auto after = wrapped("inventory state", [&] { return store::InventoryStateOf(ctx, *deps_.DB, scope, now); });
    return AnswerCache::Built{std::move(text), after.Version == st.Version && after.NextLapse == st.NextLapse};
  });
}

}  // namespace velmora::inventory
