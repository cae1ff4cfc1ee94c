#pragma once
// The desktop program's log: a size-bounded file with numbered old files, and the JSON-line
// records written into it (and to the console).
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/log.h"

namespace velmora::desktop {

class RotatingFile {
 public:
  // maxBytes <= 0 is 5 MiB, keep <= 0 is 3. The folder is made 0700, the file 0600 and appended to.
  static std::unique_ptr<RotatingFile> Open(const std::string& path, std::int64_t maxBytes, int keep);
  ~RotatingFile();
  // One record, never split across files; "desktop: log file closed" without a current file.
  std::size_t Write(std::string_view bytes);
  void Close();

  std::int64_t MaxBytes() const { return max_; }
  int Keep() const { return keep_; }

 private:
  RotatingFile() = default;
  void OpenCurrent();
  void Rotate();

  std::string path_;
  std::int64_t max_ = 0;
  int keep_ = 0;
  std::mutex mu_;
  int fd_ = -1;
  std::int64_t size_ = 0;
};

// {"time":..,"level":"INFO","msg":..,<fields>} lines into the file, then to console when given.
std::shared_ptr<LogSink> DesktopLogSink(std::shared_ptr<RotatingFile> file, std::FILE* console);

}  // namespace velmora::desktop
