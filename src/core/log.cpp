#include "core/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/time.h"
#include "errors/errors.h"

namespace velmora {

std::optional<LogLevel> ParseLogLevel(std::string_view text) {
  if (text == "debug") return LogLevel::Debug;
  if (text == "info") return LogLevel::Info;
  if (text == "warn") return LogLevel::Warn;
  if (text == "error") return LogLevel::Error;
  return std::nullopt;
}

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
  }
  return "info";
}

LogField::LogField(std::string_view k, const std::exception_ptr& e) : key(k), value(errors::Text(e)) {}

std::shared_ptr<Logger> Logger::With(LogFields fields) const {
  auto l = std::make_shared<Logger>(sink_, min_);
  l->base_ = base_;
  l->base_.insert(l->base_.end(), fields.begin(), fields.end());
  return l;
}

void Logger::Emit(LogLevel level, std::string_view msg, LogFields fields) const {
  if (!Enabled(level)) return;
  LogRecord r{std::chrono::system_clock::now(), level, std::string(msg), base_};
  r.fields.insert(r.fields.end(), fields.begin(), fields.end());
  sink_->Write(r);
}

namespace {

// Lines go to a writer thread, so that a caller never waits on the file or on other callers:
// adding a line is one atomic exchange on a lock-free stack, and the writer takes the whole
// stack at once and writes it with one call. Every line is kept; while more than kMaxQueued
// bytes wait, callers wait too. The writer gathers for a moment after each batch, so that a busy
// server wakes it about once a millisecond, not once a line.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out), thread_([this] { Run(); }) { Registry().Add(this); }
  ~LineWriter() {
    Registry().Remove(this);
    stop_.store(true);
    Wake();
    thread_.join();
  }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void Add(std::string line) {
    const auto size = line.size();
    auto* n = new Node{std::move(line), head_.load(std::memory_order_relaxed)};
    // Counted before it is pushed, so that a flush waits for every line pushed before it.
    added_.fetch_add(1);
    while (!head_.compare_exchange_weak(n->next, n)) {
    }
    if (sleeping_.load()) Wake();
    if (queued_.fetch_add(size) + size > kMaxQueued) {
      while (queued_.load() > kMaxQueued && !stop_.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  // Returns once every line added before the call is written, or after the time given.
  void Flush(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto target = added_.load();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Wake();
    while (written_.load() < target && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  // Lines not yet written when the process exits normally are written first.
  static void FlushAll() { Registry().FlushAll(); }

 private:
  struct Node {
    std::string line;
    Node* next;
  };
  static constexpr std::size_t kMaxQueued = 8u << 20;
  static constexpr auto kGather = std::chrono::milliseconds(1);

  class Writers {
   public:
    void Add(LineWriter* w) {
      std::lock_guard lock(mu_);
      if (!hooked_) {
        hooked_ = true;
        std::atexit([] { LineWriter::FlushAll(); });
      }
      live_.push_back(w);
    }
    void Remove(LineWriter* w) {
      std::lock_guard lock(mu_);
      std::erase(live_, w);
    }
    void FlushAll() {
      std::lock_guard lock(mu_);
      for (auto* w : live_) w->Flush(std::chrono::seconds(1));
    }

   private:
    std::mutex mu_;
    std::vector<LineWriter*> live_;
    bool hooked_ = false;
  };
  // Never destroyed: an exit hook and writers ending during exit still find it.
  static Writers& Registry() {
    static auto* writers = new Writers;
    return *writers;
  }

  void Wake() {
    if (sleeping_.exchange(false)) sleeping_.notify_one();
  }

  void Run() {
    std::string batch;
    std::vector<Node*> nodes;
    for (;;) {
      Node* list = head_.exchange(nullptr);
      if (list == nullptr) {
        if (stop_.load()) return;
        // Announce the sleep, then look once more: a line added meanwhile either is seen here
        // or sees the flag and wakes the writer.
        sleeping_.store(true);
        if (head_.load() == nullptr && !stop_.load()) sleeping_.wait(true);
        sleeping_.store(false);
        continue;
      }
      nodes.clear();
      for (; list != nullptr; list = list->next) nodes.push_back(list);
      batch.clear();
      for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) batch += (*it)->line;
      std::fwrite(batch.data(), 1, batch.size(), out_);
      std::fflush(out_);
      for (auto* n : nodes) delete n;
      queued_.fetch_sub(batch.size());
      written_.fetch_add(nodes.size());
      if (batch.capacity() > (1u << 20)) std::string().swap(batch);
      if (!stop_.load()) std::this_thread::sleep_for(kGather);
    }
  }

  std::FILE* out_;
  std::atomic<Node*> head_{nullptr};
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::uint64_t> added_{0};
  std::atomic<std::uint64_t> written_{0};
  std::thread thread_;
};

class JSONLineSink : public LogSink {
 public:
  explicit JSONLineSink(std::FILE* out) : out_(out) {}
  void Write(const LogRecord& r) override {
    if (RepeatsAKey(r)) return WriteDocument(r);
    std::string line;
    line.reserve(256);
    line += "{\"time\":";
    AppendJSONString(line, FormatRFC3339Millis(r.time));
    line += ",\"level\":";
    AppendJSONString(line, LogLevelName(r.level));
    line += ",\"msg\":";
    AppendJSONString(line, r.message);
    for (const auto& f : r.fields) {
      line += ',';
      AppendJSONString(line, f.key);
      line += ':';
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
              AppendJSONString(line, v);
            } else if constexpr (std::is_same_v<T, bool>) {
              line += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              line += std::to_string(v);
            } else {
              line += nlohmann::json(v).dump();
            }
          },
          f.value);
    }
    line += "}\n";
    out_.Add(std::move(line));
  }

 private:
  // A key given twice keeps its first place and its last value, as in a JSON document.
  static bool RepeatsAKey(const LogRecord& r) {
    for (std::size_t i = 0; i < r.fields.size(); ++i) {
      const auto& k = r.fields[i].key;
      if (k == "time" || k == "level" || k == "msg") return true;
      for (std::size_t j = 0; j < i; ++j) {
        if (r.fields[j].key == k) return true;
      }
    }
    return false;
  }

  void WriteDocument(const LogRecord& r) {
    // Fixed leading members, then fields in the order given.
    nlohmann::ordered_json j;
    j["time"] = FormatRFC3339Millis(r.time);
    j["level"] = LogLevelName(r.level);
    j["msg"] = r.message;
    for (const auto& f : r.fields) {
      std::visit([&](const auto& v) { j[f.key] = v; }, f.value);
    }
    std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line += '\n';
    out_.Add(std::move(line));
  }

  LineWriter out_;
};

std::string TextValue(const LogValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          bool plain = !x.empty() && x.find_first_of(" \t\n\"=") == std::string::npos;
          return plain ? x : nlohmann::json(x).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

class TextLineSink : public LogSink {
 public:
  explicit TextLineSink(std::FILE* out) : out_(out) {}
  void Write(const LogRecord& r) override {
    const std::string level = ToUpperASCII(LogLevelName(r.level));
    std::string line = FormatRFC3339Millis(r.time) + " " + level + " " + r.message;
    for (const auto& f : r.fields) line += " " + f.key + "=" + TextValue(f.value);
    line += '\n';
    out_.Add(std::move(line));
  }

 private:
  LineWriter out_;
};

}  // namespace

std::shared_ptr<LogSink> JSONSink(std::FILE* out) { return std::make_shared<JSONLineSink>(out); }
std::shared_ptr<LogSink> TextSink(std::FILE* out) { return std::make_shared<TextLineSink>(out); }

std::shared_ptr<Logger> NewJSONLogger(LogLevel level, std::FILE* out) {
  return std::make_shared<Logger>(JSONSink(out), level);
}
std::shared_ptr<Logger> NewTextLogger(LogLevel level, std::FILE* out) {
  return std::make_shared<Logger>(TextSink(out), level);
}
std::shared_ptr<Logger> DiscardLogger() {
  static auto discard = std::make_shared<Logger>(nullptr, LogLevel::Error);
  return discard;
}

void MemorySink::Write(const LogRecord& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<LogRecord> MemorySink::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

bool MemorySink::Has(std::string_view message) const {
  std::lock_guard lock(mu_);
  for (const auto& r : records_) {
    if (r.message == message) return true;
  }
  return false;
}

}  // namespace velmora
