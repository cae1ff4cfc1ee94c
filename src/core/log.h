#pragma once
// Structured logger: a message and key-value fields, levels debug/info/warn/error.
// The server writes JSON lines to stderr, the desktop text lines. Never log secrets.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace velmora {

enum class LogLevel { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// "debug", "info", "warn", "error"; nullopt for anything else.
std::optional<LogLevel> ParseLogLevel(std::string_view text);
std::string_view LogLevelName(LogLevel level);

using LogValue = std::variant<std::string, std::int64_t, double, bool>;

struct LogField {
  LogField(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  LogField(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  LogField(std::string_view k, const std::string& v) : key(k), value(v) {}
  template <class I>
    requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
  LogField(std::string_view k, I v) : key(k), value(static_cast<std::int64_t>(v)) {}
  LogField(std::string_view k, double v) : key(k), value(v) {}
  LogField(std::string_view k, bool v) : key(k), value(v) {}
  // The text of an error (exception_ptr), under the key given.
  LogField(std::string_view k, const std::exception_ptr& e);

  std::string key;
  LogValue value;
};

using LogFields = std::initializer_list<LogField>;

struct LogRecord {
  std::chrono::system_clock::time_point time;
  LogLevel level;
  std::string message;
  std::vector<LogField> fields;
};

// Where records go.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(const LogRecord& record) = 0;
};

class Logger {
 public:
  Logger(std::shared_ptr<LogSink> sink, LogLevel min_level) : sink_(std::move(sink)), min_(min_level) {}

  void Debug(std::string_view msg, LogFields fields = {}) const { Emit(LogLevel::Debug, msg, fields); }
  void Info(std::string_view msg, LogFields fields = {}) const { Emit(LogLevel::Info, msg, fields); }
  void Warn(std::string_view msg, LogFields fields = {}) const { Emit(LogLevel::Warn, msg, fields); }
  void Error(std::string_view msg, LogFields fields = {}) const { Emit(LogLevel::Error, msg, fields); }

  bool Enabled(LogLevel level) const { return sink_ && level >= min_; }
  // A logger that adds fields to every record.
  std::shared_ptr<Logger> With(LogFields fields) const;

  void Emit(LogLevel level, std::string_view msg, LogFields fields) const;

 private:
  std::shared_ptr<LogSink> sink_;
  LogLevel min_;
  std::vector<LogField> base_;
};

// JSON lines: {"time":..,"level":"info","msg":..,<fields>} on the given stream (stderr by default).
std::shared_ptr<LogSink> JSONSink(std::FILE* out = stderr);
// Text lines: "2026-07-01T10:00:00.000Z INFO message key=value ...".
std::shared_ptr<LogSink> TextSink(std::FILE* out = stderr);

std::shared_ptr<Logger> NewJSONLogger(LogLevel level, std::FILE* out = stderr);
std::shared_ptr<Logger> NewTextLogger(LogLevel level, std::FILE* out = stderr);
// The logger used when none is given: writes nothing.
std::shared_ptr<Logger> DiscardLogger();

// Test helper: keeps every record in memory.
class MemorySink : public LogSink {
 public:
  void Write(const LogRecord& record) override;
  std::vector<LogRecord> Records() const;
  // True when a record with this message was written.
  bool Has(std::string_view message) const;

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

}  // namespace velmora
