#pragma once
// Answers of the inventory's large reads, each kept with the establishment's inventory state it
// was built in (store::InventoryState): the desks that reload a board on every change share one
// build of it, in this process, while no write and no lapsing hold anywhere has changed what the
// reads would give. Bounded in bytes; the least recently used answer goes first.
#include <cstddef>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/time.h"
#include "store/inventory_reads.h"

namespace velmora::inventory {

inline bool SameState(const store::InventoryState& a, const store::InventoryState& b) {
  return a.Version == b.Version && a.NextLapse == b.NextLapse;
}

template <class T>
class AnswerCache {
 public:
  using Value = std::shared_ptr<const T>;
  // What build gives, and whether the state still is the one the build began in.
  struct Built {
    Value value;
    bool same_state = false;
  };

  // size_of: the bytes an answer holds, as near as it matters for the bound.
  AnswerCache(std::size_t max_bytes, std::function<std::size_t(const T&)> size_of)
      : max_bytes_(max_bytes), size_of_(std::move(size_of)) {}

  // The answer kept under key in state st at now; else the one being built for it, waited for;
  // else build's, kept for the next when the state held all through the build. A failed build is
  // not shared: who waited for it builds.
  Value Get(const std::string& key, const store::InventoryState& st, Instant now, const std::function<Built()>& build) {
    if (st.Version.empty()) return build().value;
    std::promise<Value> mine;
    {
      std::unique_lock lock(mu_);
      if (auto hit = find(key, st, now)) return hit;
      auto [it, fresh] = building_.try_emplace(key);
      if (!fresh && SameState(it->second.state, st)) {
        auto flight = it->second.value;
        lock.unlock();
        if (auto value = flight.get()) return value;
        return build().value;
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
    return built.value;
  }

 private:
  struct Entry {
    std::string key;
    std::string version;
    std::optional<Instant> until;
    Value value;
    std::size_t bytes;
  };
  struct Flight {
    store::InventoryState state;
    std::shared_future<Value> value;
  };

  Value find(const std::string& key, const store::InventoryState& st, Instant now) {
    auto it = at_.find(key);
    if (it == at_.end()) return nullptr;
    auto e = it->second;
    if (e->version != st.Version || (e->until && now >= *e->until)) {
      drop(e);
      return nullptr;
    }
    order_.splice(order_.begin(), order_, e);
    return e->value;
  }

  // Ends key's build for st: kept when it is still the latest, and handed to who waits.
  void finish(const std::string& key, const store::InventoryState& st, const Built& built, std::promise<Value>& mine) {
    {
      std::lock_guard lock(mu_);
      auto it = building_.find(key);
      if (it != building_.end() && SameState(it->second.state, st)) {
        building_.erase(it);
        if (built.value && built.same_state) keep(key, st, built.value);
      }
    }
    mine.set_value(built.value);
  }

  void keep(const std::string& key, const store::InventoryState& st, Value value) {
    const std::size_t bytes = key.size() + size_of_(*value);
    if (bytes > max_bytes_) return;
    if (auto it = at_.find(key); it != at_.end()) drop(it->second);
    while (!order_.empty() && bytes_ + bytes > max_bytes_) drop(std::prev(order_.end()));
    bytes_ += bytes;
    order_.push_front(Entry{key, st.Version, st.NextLapse, std::move(value), bytes});
    at_.emplace(order_.front().key, order_.begin());
  }

  void drop(typename std::list<Entry>::iterator it) {
    bytes_ -= it->bytes;
    at_.erase(it->key);
    order_.erase(it);
  }

  std::mutex mu_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string_view, typename std::list<Entry>::iterator> at_;
  std::map<std::string, Flight> building_;
  std::size_t bytes_ = 0;
  const std::size_t max_bytes_;
  const std::function<std::size_t(const T&)> size_of_;
};

// The spot heads of each establishment in the reads' order, kept under its spots token
// (store::SpotsVersionOf): the large reads start from them after every change to a booking, and
// the spots themselves seldom change. Rows read after the token are never older than it, so no
// answer is given from spots older than the token it was asked under. No token (empty): read, not kept.
class SpotHeadsCache {
 public:
  using Heads = std::shared_ptr<const std::vector<store::SpotHead>>;

  Heads Get(const std::string& establishment, const std::string& version,
            const std::function<std::vector<store::SpotHead>()>& read) {
    if (version.empty()) return std::make_shared<const std::vector<store::SpotHead>>(read());
    {
      std::lock_guard lock(mu_);
      if (auto it = kept_.find(establishment); it != kept_.end() && it->second.version == version)
        return it->second.heads;
    }
    auto heads = std::make_shared<const std::vector<store::SpotHead>>(read());
    std::lock_guard lock(mu_);
    if (kept_.size() >= kMaxEstablishments && !kept_.contains(establishment)) kept_.erase(kept_.begin());
    kept_[establishment] = Entry{version, heads};
    return heads;
  }

 private:
  static constexpr std::size_t kMaxEstablishments = 256;
  struct Entry {
    std::string version;
    Heads heads;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> kept_;
};

}  // namespace velmora::inventory
