#include "desktop/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/time.h"
#include "desktop/files.h"

namespace velmora::desktop {

namespace fs = std::filesystem;

std::unique_ptr<RotatingFile> RotatingFile::Open(const std::string& path, std::int64_t maxBytes, int keep) {
  std::unique_ptr<RotatingFile> f(new RotatingFile());
  f->path_ = path;
  f->max_ = maxBytes > 0 ? maxBytes : 5 * 1024 * 1024;
  f->keep_ = keep > 0 ? keep : 3;
  MakePrivateDir(fs::path(path).parent_path().string());
  f->OpenCurrent();
  return f;
}

RotatingFile::~RotatingFile() { Close(); }

void RotatingFile::OpenCurrent() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw errors::Error(fmt::format("open {}: {}", path_, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    throw errors::Error(fmt::format("stat {}: {}", path_, std::strerror(err)));
  }
  fd_ = fd;
  size_ = st.st_size;
}

void RotatingFile::Rotate() {
  if (::close(fd_) != 0) throw errors::Error(fmt::format("close {}: {}", path_, std::strerror(errno)));
  fd_ = -1;
  auto numbered = [&](int n) { return path_ + "." + std::to_string(n); };
  ::unlink(numbered(keep_).c_str());
  for (int n = keep_ - 1; n >= 1; --n) ::rename(numbered(n).c_str(), numbered(n + 1).c_str());
  if (::rename(path_.c_str(), numbered(1).c_str()) != 0) {
    throw errors::Error(fmt::format("rename {}: {}", path_, std::strerror(errno)));
  }
  OpenCurrent();
}

std::size_t RotatingFile::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) throw errors::Error("desktop: log file closed");
  if (size_ > 0 && size_ + static_cast<std::int64_t>(bytes.size()) > max_) Rotate();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      size_ += static_cast<std::int64_t>(done);
      throw errors::Error(fmt::format("write {}: {}", path_, std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += static_cast<std::int64_t>(done);
  return done;
}

void RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {

class Sink : public LogSink {
 public:
  Sink(std::shared_ptr<RotatingFile> f, std::FILE* console) : f_(std::move(f)), console_(console) {}
  void Write(const LogRecord& r) override {
    nlohmann::ordered_json j;
    j["time"] = FormatRFC3339Millis(r.time);
    j["level"] = ToUpperASCII(LogLevelName(r.level));
    j["msg"] = r.message;
    for (const auto& field : r.fields) {
      std::visit([&](const auto& v) { j[field.key] = v; }, field.value);
    }
    auto line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    try {
      if (f_) f_->Write(line);
    } catch (const std::exception&) {
      // A log that cannot be written loses the record; the program goes on.
    }
    if (console_) {
      std::lock_guard lock(mu_);
      std::fwrite(line.data(), 1, line.size(), console_);
      std::fflush(console_);
    }
  }

 private:
  std::shared_ptr<RotatingFile> f_;
  std::FILE* console_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<LogSink> DesktopLogSink(std::shared_ptr<RotatingFile> file, std::FILE* console) {
  return std::make_shared<Sink>(std::move(file), console);
}

}  // namespace velmora::desktop
