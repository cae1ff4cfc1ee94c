#pragma once
// The encoded answers of the inventory's large screens, each kept with the establishment's
// inventory state it was built in (store::InventoryState): the desks that reload a board on
// every change share one build of it, in this process, while no write and no lapsing hold
// anywhere has changed what the reads would give. Bounded in bytes; the least recently used
// answer goes first.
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

#include "core/time.h"
#include "store/inventory_reads.h"

namespace velmora::inventory {

class AnswerCache {
 public:
  using Text = std::shared_ptr<const std::string>;

  explicit AnswerCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // What build gives, and whether the state still is the one the build began in.
  struct Built {
    Text text;
    bool same_state = false;
  };
  // The answer kept under key in state st at now; else the one being built for it, waited for;
  // else build's, kept for the next when the state held all through the build. A failed build is
  // not shared: who waited for it builds.
  Text Get(const std::string& key, const store::InventoryState& st, Instant now, const std::function<Built()>& build);

 private:
  struct Entry {
    std::string key;
    std::string version;
    std::optional<Instant> until;
    Text text;
  };
  struct Flight {
    store::InventoryState state;
    std::shared_future<Text> text;
  };
  Text find(const std::string& key, const store::InventoryState& st, Instant now);
  // Ends key's build for st: kept when it is still the latest, and handed to who waits.
  void finish(const std::string& key, const store::InventoryState& st, const Built& built, std::promise<Text>& mine);
  void keep(const std::string& key, const store::InventoryState& st, Text text);
  void drop(std::list<Entry>::iterator it);

  std::mutex mu_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> at_;
  std::map<std::string, Flight> building_;
  std::size_t bytes_ = 0;
  const std::size_t max_bytes_;
};

}  // namespace velmora::inventory
