#include "core/log.h"

#include <cstdio>

#include <nlohmann/json.hpp>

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

class JSONLineSink : public LogSink {
 public:
  explicit JSONLineSink(std::FILE* out) : out_(out) {}
  void Write(const LogRecord& r) override {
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
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
  std::mutex mu_;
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
    std::string level(LogLevelName(r.level));
    for (auto& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string line = FormatRFC3339Millis(r.time) + " " + level + " " + r.message;
    for (const auto& f : r.fields) line += " " + f.key + "=" + TextValue(f.value);
    line += '\n';
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
  std::mutex mu_;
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
