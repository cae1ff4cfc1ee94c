/*
 * Converts job results to and from JSON and keeps them by key, in memory or in memory with a file
 * behind it. The memory store pairs a map for lookup with a set ordered by age for eviction, and
 * both change together under one mutex. The file store wraps a memory store and borrows its mutex:
 * opening decodes the file into it, reading goes straight to it, and storing updates it first and
 * then writes the whole map out.
 */
#include "fiscalagent/results.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/private_file.h"
#include "errors/errors.h"

namespace velmora::fiscalagent {

namespace {

namespace fs = std::filesystem;

// Missing and null both read as empty; a value of another type throws, which rejects the result
// being decoded.
std::string optText(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::string>();
}

}  // namespace

nlohmann::json ResultToJSON(const fiscalbridge::Result& r) {
  nlohmann::json j = nlohmann::json::object();
  j["outcome"] = r.Outcome;
  if (r.IssuedAt) j["issued_at"] = FormatRFC3339Nano(*r.IssuedAt);
  if (!r.Ref.empty()) j["ref"] = r.Ref;
  if (!r.Number.empty()) j["number"] = r.Number;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (r.Retryable) j["retryable"] = true;
  if (!r.Raw.empty()) {
    // Parsing without exceptions yields a discarded value for bad text, which is not an object, so
    // such a Raw is left out instead of failing the whole result.
    auto raw = nlohmann::json::parse(r.Raw, nullptr, false);
    if (raw.is_object()) j["raw"] = std::move(raw);
  }
  return j;
}

// Strict about the outcome, the instant and the field types, but a "raw" that is not an object is
// ignored. An empty "issued_at" counts as unset.
fiscalbridge::Result ResultFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) throw errors::Error("fiscalbridge: result is not an object");
  fiscalbridge::Result r;
  r.Outcome = j.at("outcome").get<std::string>();
  if (r.Outcome != "succeeded" && r.Outcome != "failed") throw errors::Error("fiscalbridge: unknown outcome");
  if (auto at = optText(j, "issued_at"); !at.empty()) {
    auto t = ParseRFC3339(at);
    if (!t) throw errors::Error("fiscalbridge: bad issued_at");
    r.IssuedAt = *t;
  }
  r.Ref = optText(j, "ref");
  r.Number = optText(j, "number");
  r.Error = optText(j, "error");
  if (auto it = j.find("retryable"); it != j.end() && !it->is_null()) r.Retryable = it->get<bool>();
  if (auto it = j.find("raw"); it != j.end() && it->is_object()) r.Raw = it->dump();
  return r;
}

std::optional<fiscalbridge::Result> MemoryResults::Get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.result;
}

void MemoryResults::Put(std::string_view key, const fiscalbridge::Result& r) {
  std::lock_guard lock(mu_);
  putLocked(std::string(key), r, std::chrono::system_clock::now());
}

void MemoryResults::putLocked(std::string key, fiscalbridge::Result r, Instant at) {
  if (auto it = entries_.find(key); it != entries_.end()) {
    // The set is searched by the full tuple, so the old instant and sequence must be read from the
    // entry before it is erased.
    order_.erase({it->second.at, it->second.seq, key});
    entries_.erase(it);
  }
  const auto seq = next_seq_++;
  // Copies the key; the next line moves it away, so the two cannot be swapped.
  order_.emplace(at, seq, key);
  entries_.emplace(std::move(key), entry{std::move(r), at, seq});
  while (entries_.size() > kMaxEntries) {
    auto oldest = order_.begin();
    // The key is read from the set's own node, so the map entry has to go before that node does.
    entries_.erase(std::get<2>(*oldest));
    order_.erase(oldest);
  }
}

// The caller holds mu_. The shape is {"<key>": {"result": {...}, "at": "<instant>"}}, which Open
// reads back.
nlohmann::json MemoryResults::fileJSONLocked() const {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, e] : entries_) {
    j[key] = {{"result", ResultToJSON(e.result)}, {"at", FormatRFC3339Nano(e.at)}};
  }
  return j;
}

std::unique_ptr<FileResults> FileResults::Open(fs::path path) {
  std::unique_ptr<FileResults> out(new FileResults(std::move(path)));
  std::string content;
  {
    std::error_code ec;
    const auto st = fs::status(out->path_, ec);
    // Tested before ec, because a missing path may set ec as well and is not a failure here.
    if (st.type() == fs::file_type::not_found) return out;
    if (ec) throw errors::Error("fiscalbridge: read results: " + ec.message());
    // Only a file is judged; anything else at the path is not set aside.
    if (st.type() != fs::file_type::regular) throw errors::Error("fiscalbridge: read results: not a file");
    std::ifstream in(out->path_, std::ios::binary);
    if (!in.is_open()) throw errors::Error("fiscalbridge: read results: cannot open " + out->path_.string());
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) throw errors::Error("fiscalbridge: read results: cannot read " + out->path_.string());
    content = std::move(s).str();
  }

  struct loaded {
    std::string key;
    fiscalbridge::Result result;
    Instant at;
  };
  // Decoded entries wait here until the whole file has passed, so a bad one near the end leaves no
  // half-filled store.
  std::vector<loaded> entries;
  bool ok = true;
  try {
    auto j = nlohmann::json::parse(content);
    if (!j.is_null()) {
      if (!j.is_object()) throw errors::Error("not an object");
      for (const auto& [key, v] : j.items()) {
        auto at = ParseRFC3339(v.at("at").get<std::string>());
        if (!at) throw errors::Error("bad instant");
        entries.push_back({key, ResultFromJSON(v.at("result")), *at});
      }
    }
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    // Set aside for a person to look at; its jobs may print again when they come back.
    std::error_code ec;
    fs::rename(out->path_, fs::path(out->path_.string() + ".corrupted"), ec);
    return out;
  }
  // Oldest first, so that sequence numbers grow with the instants. The original instants are kept,
  // and a file with more than kMaxEntries entries loses its oldest ones on loading.
  std::sort(entries.begin(), entries.end(), [](const loaded& a, const loaded& b) { return a.at < b.at; });
  std::lock_guard lock(out->mem_.mu_);
  for (auto& e : entries) out->mem_.putLocked(std::move(e.key), std::move(e.result), e.at);
  return out;
}

std::optional<fiscalbridge::Result> FileResults::Get(std::string_view key) const { return mem_.Get(key); }

void FileResults::Put(std::string_view key, const fiscalbridge::Result& r) {
  // Held through the write, so files are written in the order of the Puts. Calling mem_.Put here
  // instead would lock the same non-recursive mutex twice.
  std::lock_guard lock(mem_.mu_);
  mem_.putLocked(std::string(key), r, std::chrono::system_clock::now());
  const std::string data = mem_.fileJSONLocked().dump();
  const auto dir = path_.parent_path();
  // A bare file name has no parent to create. Permissions are set just on a folder made here; one
  // that already exists keeps its own.
  if (!dir.empty() && !fs::exists(dir)) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  }
  try {
    WritePrivateFile(path_.string(), data);
  } catch (const FileWriteError& e) {
    if (e.Step() == "rename") throw;  // the rename's own error, as it comes
    errors::Rethrow("fiscalbridge: write results");
  }
}

}  // namespace velmora::fiscalagent
