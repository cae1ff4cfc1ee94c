/*
 * Serves values computed from an establishment's reference rows out of memory for as long as its
 * version token stays the same. A lookup first settles which token applies, from the request's
 * context or from the database, then asks the handle's store for that key, token and type. On a
 * miss it runs the loader and reads the token again before keeping the result. The store is shared
 * between threads under a reader-writer lock, while the token remembered for a request has a mutex
 * of its own.
 */
#include "store/reference.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "store/errors.h"

namespace velmora::store {

namespace internal {

// Bounded: one value per establishment and name is kept (a new version replaces the old), and
// past the cap an arbitrary one makes room.
class ReferenceStore {
 public:
  static constexpr std::size_t kCap = 4096;

  // Returns nullptr for an unknown key, another version or another type. The type has to match
  // because the header's templates cast the untyped pointer back to T without any check.
  std::shared_ptr<const void> Find(const std::string& key, const std::string& version, std::type_index type) {
    std::shared_lock lock(mu_);
    auto it = kept_.find(key);
    if (it == kept_.end() || it->second.version != version || it->second.type != type) return nullptr;
    return it->second.value;
  }

  void Keep(std::string key, std::string version, std::type_index type, std::shared_ptr<const void> value) {
    std::unique_lock lock(mu_);
    // Room is made only for a new key. Replacing the value of a known one does not grow the map,
    // so nothing is evicted for it.
    if (kept_.size() >= kCap && !kept_.contains(key)) kept_.erase(kept_.begin());
    kept_.insert_or_assign(std::move(key), Kept{std::move(version), type, std::move(value)});
  }

 private:
  struct Kept {
    std::string version;
    std::type_index type;
    std::shared_ptr<const void> value;
  };
  std::shared_mutex mu_;
  std::unordered_map<std::string, Kept> kept_;
};

std::shared_ptr<ReferenceStore> NewReferenceStore() { return std::make_shared<ReferenceStore>(); }

namespace {

// The token a request read first, per handle and establishment.
struct Reads {
  std::mutex mu;
  const DB* db = nullptr;
  std::string establishment;
  std::optional<std::string> version;
};

std::string ReferenceKey(std::string_view establishmentID, std::string_view name) {
  std::string key;
  key.reserve(establishmentID.size() + 1 + name.size());
  // The zero byte keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would
  // share a key.
  key.append(establishmentID).append(1, '\0').append(name);
  return key;
}

}  // namespace

std::shared_ptr<const void> KeptReference(Querier& q, std::string_view establishmentID, std::string_view name,
                                          std::string_view version, std::type_index type) {
  return ReferencesOf(q.Database()).Find(ReferenceKey(establishmentID, name), std::string(version), type);
}

void KeepReference(Querier& q, std::string_view establishmentID, std::string_view name, std::string version,
                   std::type_index type, std::shared_ptr<const void> value) {
  ReferencesOf(q.Database()).Keep(ReferenceKey(establishmentID, name), std::move(version), type, std::move(value));
}

std::shared_ptr<const void> Referenced(const Context& ctx, Querier& q, std::string_view establishmentID,
                                       std::string_view name, std::type_index type,
                                       const std::function<std::shared_ptr<const void>()>& load) {
  auto& store = ReferencesOf(q.Database());
  // A transaction may have changed reference rows itself, so it reads the token afresh and does
  // not use the one remembered for the request.
  const bool outside = q.AsTx() == nullptr;
  std::string version;
  auto reads = outside ? ctx.Value<Reads>() : nullptr;
  if (reads) {
    // Held during the database read too, so threads that share the context and arrive together
    // wait for one token and do not each read their own.
    std::lock_guard lock(reads->mu);
    if (reads->version && reads->db == &q.Database() && reads->establishment == establishmentID) {
      version = *reads->version;
    } else {
      // There is a single slot, so a read for another establishment or handle replaces what was
      // remembered.
      version = ReferenceVersion(ctx, q, establishmentID);
      reads->db = &q.Database();
      reads->establishment = std::string(establishmentID);
      reads->version = version;
    }
  } else {
    version = ReferenceVersion(ctx, q, establishmentID);
  }
  auto key = ReferenceKey(establishmentID, name);
  if (auto hit = store.Find(key, version, type)) return hit;
  auto value = load();
  // Inside a transaction the token may be one of its own changes: were it rolled back, that token
  // is never seen again, so what is kept under it is never used.
  if (ReferenceVersion(ctx, q, establishmentID) == version) {
    // If the token has moved, the loaded value is still returned to this caller but not kept for
    // others.
    store.Keep(std::move(key), std::move(version), type, value);
  }
  return value;
}

}  // namespace internal

std::string ReferenceVersion(const Context& ctx, Querier& q, std::string_view establishmentID) {
  return Read("reference version", [&] {
    auto row = q.QueryRow(ctx, "SELECT version FROM reference_versions WHERE establishment_id = $1",
                          {establishmentID});
    return row ? row->Get<std::string>(0) : std::string();
  });
}

// Each call starts with an empty slot, so the first read under the new context fetches the token
// again.
Context WithReferenceReads(const Context& ctx) { return WithValue(ctx, std::make_shared<internal::Reads>()); }

}  // namespace velmora::store
