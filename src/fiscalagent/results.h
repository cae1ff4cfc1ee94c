#pragma once
// Where the agent keeps the final results of the jobs it ran, under each job's result key, so
// that a job handed out again is reported without printing again.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "domain/fiscalbridge/fiscalbridge.h"

namespace velmora::fiscalagent {

// The result as the device API carries it: "outcome" always, "issued_at" when set, "ref",
// "number" and "error" when not empty, "retryable" only when true, "raw" only when it is a
// JSON object.
nlohmann::json ResultToJSON(const fiscalbridge::Result& r);
// Throws when j is not a result.
fiscalbridge::Result ResultFromJSON(const nlohmann::json& j);

class ResultStore {
 public:
  virtual ~ResultStore() = default;
  virtual std::optional<fiscalbridge::Result> Get(std::string_view key) const = 0;
  virtual void Put(std::string_view key, const fiscalbridge::Result& r) = 0;
};

// Keeps the newest 2000 results.
class MemoryResults : public ResultStore {
 public:
  static constexpr std::size_t kMaxEntries = 2000;

  std::optional<fiscalbridge::Result> Get(std::string_view key) const override;
  // Never fails.
  void Put(std::string_view key, const fiscalbridge::Result& r) override;

 private:
  friend class FileResults;
  struct entry {
    fiscalbridge::Result result;
    Instant at;
    std::uint64_t seq = 0;
  };
  // Under mu_.
  void putLocked(std::string key, fiscalbridge::Result r, Instant at);
  nlohmann::json fileJSONLocked() const;

  mutable std::mutex mu_;
  std::map<std::string, entry, std::less<>> entries_;
  // Oldest first; the sequence orders equal instants by insertion.
  std::set<std::tuple<Instant, std::uint64_t, std::string>> order_;
  std::uint64_t next_seq_ = 0;
};

// A MemoryResults mirrored whole into a JSON file on every Put: written to "<path>.tmp",
// synced, then renamed over the file, so the file always holds a complete map.
class FileResults : public ResultStore {
 public:
  // A missing file is an empty store (nothing is written before the first Put). A file that
  // does not decode is renamed "<path>.corrupted" and the store starts empty. Other read
  // failures throw "fiscalbridge: read results: ...".
  static std::unique_ptr<FileResults> Open(std::filesystem::path path);

  std::optional<fiscalbridge::Result> Get(std::string_view key) const override;
  // The entry stays in memory even when writing the file fails.
  void Put(std::string_view key, const fiscalbridge::Result& r) override;

  const std::filesystem::path& Path() const { return path_; }

 private:
  explicit FileResults(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  MemoryResults mem_;
};

}  // namespace velmora::fiscalagent
